/* Job records: pooling and depthwise convolution over channels-innermost
 * images.  Included by <quarl/quarl.h>.
 *
 * One job index y writes output row y of every image.  Window position
 * (ky, kx) of output pixel (n, y, x) reads input pixel
 * (n, y * strideY + ky - pad, x * strideX + kx - pad); positions outside the
 * input are skipped.  One pad value serves rows and columns.  Strides count
 * elements.  Each index takes a C-element accumulator from the host (Malloc
 * with allocator 3) and frees it before it ends. */
#ifndef QUARL_WINDOW_H_
#define QUARL_WINDOW_H_

#include <quarl/quarl.h>

#ifdef __cplusplus
namespace quarl {
extern "C" {
#endif

/* AvgPool2DJob, MaxPool2DJob (f32) and their Half forms.  The average divides
 * by the number of positions inside the input; a window with none gives +0. */
typedef struct Pool2DJobData {
  const void* src;
  void* dst;
  int32_t strideX;
  int32_t strideY;
  int32_t unused24; /* filled by the host, read by no job */
  int32_t pad;
  int32_t kH;
  int32_t kW;
  int32_t inH;
  int32_t inW;
  int32_t C;
  int32_t inBatchStride;
  int32_t inRowStride;
  int32_t inColStride;
  int32_t N;
  int32_t outW;
  int32_t outBatchStride;
  int32_t outRowStride;
  int32_t outColStride;
} Pool2DJobData;
QUARL_STATIC_ASSERT(offsetof(Pool2DJobData, src) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(Pool2DJobData, dst) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(Pool2DJobData, strideX) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(Pool2DJobData, strideY) == 20, "layout");
QUARL_STATIC_ASSERT(offsetof(Pool2DJobData, unused24) == 24, "layout");
QUARL_STATIC_ASSERT(offsetof(Pool2DJobData, pad) == 28, "layout");
QUARL_STATIC_ASSERT(offsetof(Pool2DJobData, kH) == 32, "layout");
QUARL_STATIC_ASSERT(offsetof(Pool2DJobData, kW) == 36, "layout");
QUARL_STATIC_ASSERT(offsetof(Pool2DJobData, inH) == 40, "layout");
QUARL_STATIC_ASSERT(offsetof(Pool2DJobData, inW) == 44, "layout");
QUARL_STATIC_ASSERT(offsetof(Pool2DJobData, C) == 48, "layout");
QUARL_STATIC_ASSERT(offsetof(Pool2DJobData, inBatchStride) == 52, "layout");
QUARL_STATIC_ASSERT(offsetof(Pool2DJobData, inRowStride) == 56, "layout");
QUARL_STATIC_ASSERT(offsetof(Pool2DJobData, inColStride) == 60, "layout");
QUARL_STATIC_ASSERT(offsetof(Pool2DJobData, N) == 64, "layout");
QUARL_STATIC_ASSERT(offsetof(Pool2DJobData, outW) == 68, "layout");
QUARL_STATIC_ASSERT(offsetof(Pool2DJobData, outBatchStride) == 72, "layout");
QUARL_STATIC_ASSERT(offsetof(Pool2DJobData, outRowStride) == 76, "layout");
QUARL_STATIC_ASSERT(offsetof(Pool2DJobData, outColStride) == 80, "layout");
QUARL_STATIC_ASSERT(sizeof(Pool2DJobData) == 88, "layout");

/* DepthwiseConv2DJob (all f32), DepthwiseConv2DHalfJob (all Half) and
 * DepthwiseConv2DHalfWeightsJob (f32 data, Half weights and bias).  Weight
 * of channel c at (ky, kx): W[ky * wRowStride + kx * wColStride + c]. */
typedef struct DepthwiseConv2DJobData {
  const void* X;
  const void* W;
  const void* bias;
  void* out;
  int32_t strideX;
  int32_t strideY;
  int32_t unused40; /* filled by the host, read by no job */
  int32_t pad;
  int32_t inH;
  int32_t inW;
  int32_t unused56; /* filled by the host, read by no job */
  int32_t inBatchStride;
  int32_t inRowStride;
  int32_t inColStride;
  int32_t C;
  int32_t kH;
  int32_t kW;
  int32_t wRowStride;
  int32_t wColStride;
  int32_t N;
  int32_t outW;
  int32_t outBatchStride;
  int32_t outRowStride;
  int32_t outColStride;
} DepthwiseConv2DJobData;
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, X) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, W) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, bias) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, out) == 24, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, strideX) == 32, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, strideY) == 36, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, unused40) == 40, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, pad) == 44, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, inH) == 48, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, inW) == 52, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, unused56) == 56, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, inBatchStride) == 60, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, inRowStride) == 64, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, inColStride) == 68, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, C) == 72, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, kH) == 76, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, kW) == 80, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, wRowStride) == 84, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, wColStride) == 88, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, N) == 92, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, outW) == 96, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, outBatchStride) == 100, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, outRowStride) == 104, "layout");
QUARL_STATIC_ASSERT(offsetof(DepthwiseConv2DJobData, outColStride) == 108, "layout");
QUARL_STATIC_ASSERT(sizeof(DepthwiseConv2DJobData) == 112, "layout");

#ifdef __cplusplus
} /* extern "C" */
} /* namespace quarl */
#endif

#endif /* QUARL_WINDOW_H_ */
