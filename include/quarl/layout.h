/* Job records: copies, clears, replication, buffer release and padded row
 * copies.  Included by <quarl/quarl.h>.  Counts, strides and lengths count
 * elements of the job's width (4 bytes, 2 bytes in the Half jobs). */
#ifndef QUARL_LAYOUT_H_
#define QUARL_LAYOUT_H_

#include <quarl/quarl.h>

#ifdef __cplusplus
namespace quarl {
extern "C" {
#endif

/* Gather, slice, tile and transpose records. */

/* Output element i = src at the coordinates of i in outShape, the coordinate
 * along `axis` replaced by indices[that coordinate] truncated toward zero.
 * indices are f32 (GatherJob) or binary16 (GatherHalfJob); an axis outside
 * 0..7 copies by coordinates.  Indices are neither wrapped nor clamped: the
 * host keeps every index a finite number whose truncation lies inside the
 * input extent of the axis, and dst apart from src and indices. */
typedef struct GatherJobData {
  const void* src;
  const void* indices;
  void* dst;
  TensorShape8 outShape;
  TensorShape8 inShape;
  int32_t axis;
} GatherJobData;
QUARL_STATIC_ASSERT(offsetof(GatherJobData, src) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(GatherJobData, indices) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(GatherJobData, dst) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(GatherJobData, outShape) == 24, "layout");
QUARL_STATIC_ASSERT(offsetof(GatherJobData, inShape) == 64, "layout");
QUARL_STATIC_ASSERT(offsetof(GatherJobData, axis) == 104, "layout");
QUARL_STATIC_ASSERT(sizeof(GatherJobData) == 112, "layout");

/* Output coordinate c along axis k reads input coordinate
 * step[k]*c + start[k] (wrapping 32-bit).  The strided slice jobs do this per
 * element; the row slice jobs per output row of the innermost output extent,
 * copied as one block from the row's first input element, so within a row
 * step[7] acts as 1.  The host keeps every sliced coordinate inside the input
 * and dst apart from src. */
typedef struct SliceJobData {
  const void* src;
  void* dst;
  TensorShape8 outShape;
  TensorShape8 inShape;
  int32_t step[8];
  int32_t start[8];
} SliceJobData;
QUARL_STATIC_ASSERT(offsetof(SliceJobData, src) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(SliceJobData, dst) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(SliceJobData, outShape) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(SliceJobData, inShape) == 56, "layout");
QUARL_STATIC_ASSERT(offsetof(SliceJobData, step) == 96, "layout");
QUARL_STATIC_ASSERT(offsetof(SliceJobData, start) == 128, "layout");
QUARL_STATIC_ASSERT(sizeof(SliceJobData) == 160, "layout");

/* Output element i = src at the coordinates of i in outShape, each taken
 * modulo the input extent of its axis.  outShape's 8-axis placement matches
 * inShape's axis by axis; dst apart from src. */
typedef struct TileJobData {
  const void* src;
  void* dst;
  TensorShape8 outShape;
  TensorShape8 inShape;
} TileJobData;
QUARL_STATIC_ASSERT(offsetof(TileJobData, src) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(TileJobData, dst) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(TileJobData, outShape) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(TileJobData, inShape) == 56, "layout");
QUARL_STATIC_ASSERT(sizeof(TileJobData) == 96, "layout");

/* Input element i, at coordinates c in inShape, is written to the output
 * coordinates d[k] = c[perm[k]] in outShape.  The host gives perm as a
 * permutation of 0..7 and outShape as the permuted input shape (extent k of
 * the output = input extent perm[k]), so every output element is written
 * once; dst apart from src. */
typedef struct TransposeJobData {
  const void* src;
  void* dst;
  TensorShape8 outShape;
  TensorShape8 inShape;
  int32_t perm[8];
} TransposeJobData;
QUARL_STATIC_ASSERT(offsetof(TransposeJobData, src) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposeJobData, dst) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposeJobData, outShape) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposeJobData, inShape) == 56, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposeJobData, perm) == 96, "layout");
QUARL_STATIC_ASSERT(sizeof(TransposeJobData) == 128, "layout");

/* Contiguous copy of count elements from src to dst (no overlap). */
typedef struct CopyJobData {
  const void* src;
  void* dst;
  int32_t count;
} CopyJobData;
QUARL_STATIC_ASSERT(offsetof(CopyJobData, src) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(CopyJobData, dst) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(CopyJobData, count) == 16, "layout");
QUARL_STATIC_ASSERT(sizeof(CopyJobData) == 24, "layout");

/* count blocks of elementSize elements, block k from src + k*srcStride to
 * dst + k*dstStride, copied by the host's MemCpyStride. */
typedef struct StridedCopyJobData {
  const void* src;
  void* dst;
  int32_t srcStride;
  int32_t dstStride;
  int32_t count;
  int32_t elementSize;
} StridedCopyJobData;
QUARL_STATIC_ASSERT(offsetof(StridedCopyJobData, src) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(StridedCopyJobData, dst) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(StridedCopyJobData, srcStride) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(StridedCopyJobData, dstStride) == 20, "layout");
QUARL_STATIC_ASSERT(offsetof(StridedCopyJobData, count) == 24, "layout");
QUARL_STATIC_ASSERT(offsetof(StridedCopyJobData, elementSize) == 28, "layout");
QUARL_STATIC_ASSERT(sizeof(StridedCopyJobData) == 32, "layout");

/* count 32-bit elements at dst set to zero. */
typedef struct ClearBufferData {
  void* dst;
  int32_t count;
} ClearBufferData;
QUARL_STATIC_ASSERT(offsetof(ClearBufferData, dst) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(ClearBufferData, count) == 8, "layout");
QUARL_STATIC_ASSERT(sizeof(ClearBufferData) == 16, "layout");

/* count copies of the blockLength 32-bit elements at src, side by side at
 * dst, written by the host's MemCpyReplicate. */
typedef struct ReplicateBlockData {
  const void* src;
  void* dst;
  int32_t blockLength;
  int32_t count;
} ReplicateBlockData;
QUARL_STATIC_ASSERT(offsetof(ReplicateBlockData, src) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(ReplicateBlockData, dst) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(ReplicateBlockData, blockLength) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(ReplicateBlockData, count) == 20, "layout");
QUARL_STATIC_ASSERT(sizeof(ReplicateBlockData) == 24, "layout");

/* Up to two host allocations (null pointers are skipped), both released
 * with the same allocator value. */
typedef struct FreeBufferPairData {
  void* first;
  void* second;
  int32_t allocator;
} FreeBufferPairData;
QUARL_STATIC_ASSERT(offsetof(FreeBufferPairData, first) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(FreeBufferPairData, second) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(FreeBufferPairData, allocator) == 16, "layout");
QUARL_STATIC_ASSERT(sizeof(FreeBufferPairData) == 24, "layout");

/* Destination rows of 32-bit elements assembled from source rows: per slice,
 * padBefore zero blocks, copied blocks (every blockStep-th source block),
 * padAfter zero blocks.  A source row g = row*rowStep + rowOffset outside
 * [0, srcRows) gives a zero row of dstRowBlocks blocks per slice.  The
 * source base is src + srcStartA*srcStartB elements. */
typedef struct PadStridedRowCopyData {
  const void* src;
  void* dst;
  int32_t sliceCount;
  int32_t blockLength;
  int32_t srcRows;
  int32_t srcSliceStride;
  int32_t srcRowStride;
  int32_t srcStartA;
  int32_t dstRowBlocks;
  int32_t dstSliceStride;
  int32_t dstRowStride;
  int32_t blockStep;
  int32_t rowStep;
  int32_t rowOffset;
  int32_t padBefore;
  int32_t padAfter;
  int32_t srcStartB;
  int32_t copied;
} PadStridedRowCopyData;
QUARL_STATIC_ASSERT(offsetof(PadStridedRowCopyData, src) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(PadStridedRowCopyData, dst) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(PadStridedRowCopyData, sliceCount) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(PadStridedRowCopyData, blockLength) == 20, "layout");
QUARL_STATIC_ASSERT(offsetof(PadStridedRowCopyData, srcRows) == 24, "layout");
QUARL_STATIC_ASSERT(offsetof(PadStridedRowCopyData, srcSliceStride) == 28, "layout");
QUARL_STATIC_ASSERT(offsetof(PadStridedRowCopyData, srcRowStride) == 32, "layout");
QUARL_STATIC_ASSERT(offsetof(PadStridedRowCopyData, srcStartA) == 36, "layout");
QUARL_STATIC_ASSERT(offsetof(PadStridedRowCopyData, dstRowBlocks) == 40, "layout");
QUARL_STATIC_ASSERT(offsetof(PadStridedRowCopyData, dstSliceStride) == 44, "layout");
QUARL_STATIC_ASSERT(offsetof(PadStridedRowCopyData, dstRowStride) == 48, "layout");
QUARL_STATIC_ASSERT(offsetof(PadStridedRowCopyData, blockStep) == 52, "layout");
QUARL_STATIC_ASSERT(offsetof(PadStridedRowCopyData, rowStep) == 56, "layout");
QUARL_STATIC_ASSERT(offsetof(PadStridedRowCopyData, rowOffset) == 60, "layout");
QUARL_STATIC_ASSERT(offsetof(PadStridedRowCopyData, padBefore) == 64, "layout");
QUARL_STATIC_ASSERT(offsetof(PadStridedRowCopyData, padAfter) == 68, "layout");
QUARL_STATIC_ASSERT(offsetof(PadStridedRowCopyData, srcStartB) == 72, "layout");
QUARL_STATIC_ASSERT(offsetof(PadStridedRowCopyData, copied) == 76, "layout");
QUARL_STATIC_ASSERT(sizeof(PadStridedRowCopyData) == 80, "layout");

/* Pad, one-hot and random fill records. */
/* Padding of the three innermost axes (5, 6, 7) of a tensor, one output
 * element per job index: edge, reflect and symmetric jobs.  The pad counts
 * stand in the order axis 6, axis 5, axis 7; the padding after the input
 * follows from the output extents.  Reflect and symmetric mirror once and
 * then clamp into the input, so padding wider than the input repeats the
 * end element on the side where the mirror image lies.
 * Preconditions: in the 8-axis form of both shapes axes 0, 1, 3 and 4 have
 * extent 1 and the two agree on axis 2; inShape is 8-axis or compact of
 * rank 4, with extents of at least 1; element counts below 2^31; dst does
 * not overlap src. */
typedef struct PadJobData {
  const void* src;
  void* dst;
  TensorShape8 outShape;
  TensorShape8 inShape;
  int32_t padBeforeAxis6;
  int32_t padBeforeAxis5;
  int32_t padBeforeAxis7;
  int32_t reserved; /* not read */
} PadJobData;
QUARL_STATIC_ASSERT(offsetof(PadJobData, src) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(PadJobData, dst) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(PadJobData, outShape) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(PadJobData, inShape) == 56, "layout");
QUARL_STATIC_ASSERT(offsetof(PadJobData, padBeforeAxis6) == 96, "layout");
QUARL_STATIC_ASSERT(offsetof(PadJobData, padBeforeAxis5) == 100, "layout");
QUARL_STATIC_ASSERT(offsetof(PadJobData, padBeforeAxis7) == 104, "layout");
QUARL_STATIC_ASSERT(offsetof(PadJobData, reserved) == 108, "layout");
QUARL_STATIC_ASSERT(sizeof(PadJobData) == 112, "layout");

/* Constant padding: an output element whose input coordinates (axis 6, 5,
 * 7) lie inside [0, inExtentAxisK) is copied from the input, any other gets
 * padValue: its 32 bits unchanged in PadConstantJob, read as an f32 and
 * narrowed in PadConstantHalfJob.
 * Preconditions: as for PadJobData, except that inShape may take any form;
 * the three inExtent fields are the input's extents of those axes. */
typedef struct PadConstantJobData {
  const void* src;
  void* dst;
  TensorShape8 outShape;
  TensorShape8 inShape;
  int32_t padBeforeAxis6;
  int32_t padBeforeAxis5;
  int32_t padBeforeAxis7;
  int32_t inExtentAxis6;
  int32_t inExtentAxis5;
  int32_t inExtentAxis7;
  uint32_t padValue; /* bits; an f32 in PadConstantHalfJob */
  int32_t reserved;  /* not read */
} PadConstantJobData;
QUARL_STATIC_ASSERT(offsetof(PadConstantJobData, src) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(PadConstantJobData, dst) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(PadConstantJobData, outShape) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(PadConstantJobData, inShape) == 56, "layout");
QUARL_STATIC_ASSERT(offsetof(PadConstantJobData, padBeforeAxis6) == 96, "layout");
QUARL_STATIC_ASSERT(offsetof(PadConstantJobData, padBeforeAxis5) == 100, "layout");
QUARL_STATIC_ASSERT(offsetof(PadConstantJobData, padBeforeAxis7) == 104, "layout");
QUARL_STATIC_ASSERT(offsetof(PadConstantJobData, inExtentAxis6) == 108, "layout");
QUARL_STATIC_ASSERT(offsetof(PadConstantJobData, inExtentAxis5) == 112, "layout");
QUARL_STATIC_ASSERT(offsetof(PadConstantJobData, inExtentAxis7) == 116, "layout");
QUARL_STATIC_ASSERT(offsetof(PadConstantJobData, padValue) == 120, "layout");
QUARL_STATIC_ASSERT(offsetof(PadConstantJobData, reserved) == 124, "layout");
QUARL_STATIC_ASSERT(sizeof(PadConstantJobData) == 128, "layout");

/* One-hot expansion of a tensor of class indices (f32, or binary16 in
 * OneHotHalfJob), one output element per job index: on where the position
 * on the new axis of length depth equals the index truncated toward zero,
 * off elsewhere.  mode 1: indices (N) give (N, depth); mode 2: (N, W) give
 * (N, depth, W); any other mode: (N, H, W) give (N, H, depth, W), with N on
 * axis 2, H on axis 6 and W on axis 7 of indicesShape.  on and off are bit
 * patterns in OneHotJob and f32 values, narrowed, in OneHotHalfJob.
 * Preconditions: depth >= 1; in modes other than 1 indicesShape is 8-axis or
 * compact of rank 4; the axes a mode does not address have extent 1. */
typedef struct OneHotJobData {
  const void* indices;
  void* dst;
  TensorShape8 outShape; /* not read */
  TensorShape8 indicesShape;
  int32_t depth;
  int32_t mode;
  uint32_t onValue;  /* bits; an f32 in OneHotHalfJob */
  uint32_t offValue; /* bits; an f32 in OneHotHalfJob */
} OneHotJobData;
QUARL_STATIC_ASSERT(offsetof(OneHotJobData, indices) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(OneHotJobData, dst) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(OneHotJobData, outShape) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(OneHotJobData, indicesShape) == 56, "layout");
QUARL_STATIC_ASSERT(offsetof(OneHotJobData, depth) == 96, "layout");
QUARL_STATIC_ASSERT(offsetof(OneHotJobData, mode) == 100, "layout");
QUARL_STATIC_ASSERT(offsetof(OneHotJobData, onValue) == 104, "layout");
QUARL_STATIC_ASSERT(offsetof(OneHotJobData, offValue) == 108, "layout");
QUARL_STATIC_ASSERT(sizeof(OneHotJobData) == 112, "layout");

/* Pseudo-random fills from a 32-bit xorshift stream (shifts 13, 17, 5) whose
 * state lives here: every range of indices starts from state and writes the
 * advanced state back, so consecutive ranges, and consecutive runs, continue
 * one stream.  Uniform jobs store v * scale + offset with v in [0, 1); normal
 * jobs store (u * scale) * m + offset from the polar method.  offset and
 * scale stay f32 in the binary16 jobs.  One stream needs the ranges of a run
 * to follow one another, as they do on one worker; ranges run at the same
 * time each start from the state they find, so their values may repeat one
 * another's.  A zero state stays zero: every element then gets offset. */
typedef struct RandomJobData {
  void* dst;
  uint32_t state;
  float offset; /* low end of the interval, or the mean */
  float scale;  /* width of the interval, or the standard deviation */
} RandomJobData;
QUARL_STATIC_ASSERT(offsetof(RandomJobData, dst) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(RandomJobData, state) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(RandomJobData, offset) == 12, "layout");
QUARL_STATIC_ASSERT(offsetof(RandomJobData, scale) == 16, "layout");
QUARL_STATIC_ASSERT(sizeof(RandomJobData) == 24, "layout");

#ifdef __cplusplus
}  /* extern "C" */
}  /* namespace quarl */
#endif

#endif /* QUARL_LAYOUT_H_ */
