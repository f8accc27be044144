/* Job records: matrix products.  Included by <quarl/quarl.h>.
 *
 * No job checks its record; the preconditions listed with each record are
 * the host's to keep.  Every element offset a job forms must stay below 2^31
 * elements, and no output may overlap an input. */
#ifndef QUARL_MATMUL_H_
#define QUARL_MATMUL_H_

#include <quarl/quarl.h>

#ifdef __cplusplus
namespace quarl {
extern "C" {
#endif

/* A row-major f32 matrix: element (i, j) at data[i * cols + j].  When a job
 * reads an operand transposed, rows and cols are still the logical shape of
 * the operand as it enters the product, and element (i, j) is at
 * data[j * rows + i]. */
typedef struct MatrixView {
  float* data;
  int32_t rows;
  int32_t cols;
} MatrixView;
QUARL_STATIC_ASSERT(offsetof(MatrixView, data) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(MatrixView, rows) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(MatrixView, cols) == 12, "layout");
QUARL_STATIC_ASSERT(sizeof(MatrixView) == 16, "layout");

/* TransposedLeftMatMulJob: out[b] = W^T x X[b] for every batch b, with W
 * (K x M, shared) and X[b] (K x N) row-major f32; the output M x N per batch
 * is overwritten.  Run batch count x rowTiles x colTiles indices; the column
 * tile varies fastest.  W rows from wRows on, W columns from wCols on and X
 * columns from xCols on count as zeros; output elements beyond outRows or
 * outCols are never written.
 * Preconditions: rowTiles >= 1 and colTiles >= 1. */
typedef struct TransposedLeftMatMulData {
  const void* x;
  const void* w;
  void* out;
  int32_t xCols;   /* N */
  int32_t xRows;   /* K, the depth */
  int32_t wRows;
  int32_t wCols;   /* M */
  int32_t outCols;
  int32_t outRows;
  int32_t colTiles; /* ceil(N / 16) */
  int32_t rowTiles; /* ceil(M / 16) */
} TransposedLeftMatMulData;
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulData, x) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulData, w) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulData, out) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulData, xCols) == 24, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulData, xRows) == 28, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulData, wRows) == 32, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulData, wCols) == 36, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulData, outCols) == 40, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulData, outRows) == 44, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulData, colTiles) == 48, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulData, rowTiles) == 52, "layout");
QUARL_STATIC_ASSERT(sizeof(TransposedLeftMatMulData) == 56, "layout");

/* TransposedLeftMatMulBiasJob (all f32), TransposedLeftMatMulBiasHalfWeightsJob
 * (W and bias binary16, X and out f32) and TransposedLeftMatMulBiasHalfJob
 * (all binary16): as above with out[b][m][n] starting at bias[m] for
 * m < wCols (zero beyond).  The all-binary16 job rounds every output element
 * to binary16 once per 16 steps of depth.
 * Preconditions: as above, and bias holds at least wCols values. */
typedef struct TransposedLeftMatMulBiasJobData {
  const void* x;
  const void* w;
  const void* bias;
  void* out;
  int32_t xCols;
  int32_t xRows;
  int32_t wRows;
  int32_t wCols;
  int32_t outCols;
  int32_t outRows;
  int32_t colTiles;
  int32_t rowTiles;
} TransposedLeftMatMulBiasJobData;
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulBiasJobData, x) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulBiasJobData, w) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulBiasJobData, bias) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulBiasJobData, out) == 24, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulBiasJobData, xCols) == 32, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulBiasJobData, xRows) == 36, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulBiasJobData, wRows) == 40, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulBiasJobData, wCols) == 44, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulBiasJobData, outCols) == 48, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulBiasJobData, outRows) == 52, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulBiasJobData, colTiles) == 56, "layout");
QUARL_STATIC_ASSERT(offsetof(TransposedLeftMatMulBiasJobData, rowTiles) == 60, "layout");
QUARL_STATIC_ASSERT(sizeof(TransposedLeftMatMulBiasJobData) == 64, "layout");

/* DenseJob: C = A x B + bias, bias[j mod biasLen] added to column j.
 * BatchedDenseJob: the same for A and C matrices following each other
 * (every M x K and c.rows x c.cols elements) with one shared B.
 * Run rowTiles x colTiles indices (DenseJob) or batch count x rowTiles x
 * colTiles (BatchedDenseJob); the row tile varies fastest.  C is
 * overwritten.
 * Preconditions: rowTiles >= 1, colTiles >= 1 (BatchedDenseJob), bias.count
 * (biasLen) >= 1, bias.data holds f32 values. */
typedef struct DenseJobData {
  MatrixView a;  /* M x K */
  MatrixView b;  /* K x N, rows from b.rows on count as zeros */
  ArrayRef bias;
  MatrixView c;  /* M x N */
  int32_t rowTiles;
  int32_t colTiles; /* read by BatchedDenseJob only */
} DenseJobData;
QUARL_STATIC_ASSERT(offsetof(DenseJobData, a) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(DenseJobData, b) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(DenseJobData, bias) == 32, "layout");
QUARL_STATIC_ASSERT(offsetof(DenseJobData, c) == 48, "layout");
QUARL_STATIC_ASSERT(offsetof(DenseJobData, rowTiles) == 64, "layout");
QUARL_STATIC_ASSERT(offsetof(DenseJobData, colTiles) == 68, "layout");
QUARL_STATIC_ASSERT(sizeof(DenseJobData) == 72, "layout");

/* BatchedMatMulJob: C[b][i][j][l] = sum over k < aCols of
 * A[b mod aBatch][i][k][l mod aLanes] x B[b mod bBatch][k][j][l mod bLanes]
 * on [batch][rows][cols][lanes] arrays (lanes innermost).  Run cLanes x
 * batch count x rowTiles x colTiles indices; the lane varies fastest, then
 * the row tile.  C is overwritten; B rows from bRows on count as zeros.
 * The record is 76 bytes: it is packed to 4-byte alignment.
 * Preconditions: rowTiles, colTiles, cLanes, aBatch, aLanes, bBatch and
 * bLanes are >= 1. */
#pragma pack(push, 4)
typedef struct BatchedMatMulData {
  const float* a;
  const float* b;
  float* c;
  int32_t aBatch;
  int32_t aLanes;
  int32_t aRows; /* M */
  int32_t aCols; /* K */
  int32_t bBatch;
  int32_t bLanes;
  int32_t bRows;
  int32_t bCols; /* N */
  int32_t cLanes;
  int32_t cRows;
  int32_t cCols;
  int32_t rowTiles;
  int32_t colTiles;
} BatchedMatMulData;
#pragma pack(pop)
QUARL_STATIC_ASSERT(offsetof(BatchedMatMulData, a) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(BatchedMatMulData, b) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(BatchedMatMulData, c) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(BatchedMatMulData, aBatch) == 24, "layout");
QUARL_STATIC_ASSERT(offsetof(BatchedMatMulData, aLanes) == 28, "layout");
QUARL_STATIC_ASSERT(offsetof(BatchedMatMulData, aRows) == 32, "layout");
QUARL_STATIC_ASSERT(offsetof(BatchedMatMulData, aCols) == 36, "layout");
QUARL_STATIC_ASSERT(offsetof(BatchedMatMulData, bBatch) == 40, "layout");
QUARL_STATIC_ASSERT(offsetof(BatchedMatMulData, bLanes) == 44, "layout");
QUARL_STATIC_ASSERT(offsetof(BatchedMatMulData, bRows) == 48, "layout");
QUARL_STATIC_ASSERT(offsetof(BatchedMatMulData, bCols) == 52, "layout");
QUARL_STATIC_ASSERT(offsetof(BatchedMatMulData, cLanes) == 56, "layout");
QUARL_STATIC_ASSERT(offsetof(BatchedMatMulData, cRows) == 60, "layout");
QUARL_STATIC_ASSERT(offsetof(BatchedMatMulData, cCols) == 64, "layout");
QUARL_STATIC_ASSERT(offsetof(BatchedMatMulData, rowTiles) == 68, "layout");
QUARL_STATIC_ASSERT(offsetof(BatchedMatMulData, colTiles) == 72, "layout");
QUARL_STATIC_ASSERT(sizeof(BatchedMatMulData) == 76, "layout");

/* GemmTiledJob and GemmBlockedJob: C = C + op(A) x op(B), with
 * M = a.rows, K = a.cols, N = b.cols; rows of op(B) from b.rows on count as
 * zeros.  A transpose flag of 1 means the operand is stored transposed
 * (op(A)(i, k) at a.data[k * M + i], op(B)(k, j) at b.data[j * b.rows + k]).
 * GemmTiledJob works in 16x16 tiles: run ceil(M / 16) indices when M > N,
 * else ceil(N / 16).  GemmBlockedJob works in blockM x blockN blocks blockK
 * deep: run ceil(M / blockM) indices when M >= N, else ceil(N / blockN).
 * Preconditions: transposeA and transposeB are 0 or 1; for GemmBlockedJob
 * blockM >= 1, blockK >= 1 and blockN a positive multiple of 24 (its kernel
 * writes whole 24-column strips), and the three block sizes times each other
 * times 4 fit in a signed 32-bit integer. */
typedef struct GemmJobData {
  MatrixView a;
  MatrixView b;
  MatrixView c;
  uint8_t transposeA;
  uint8_t transposeB;
  uint8_t unused[2];
  int32_t blockM; /* GemmBlockedJob only */
  int32_t blockN;
  int32_t blockK;
} GemmJobData;
QUARL_STATIC_ASSERT(offsetof(GemmJobData, a) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(GemmJobData, b) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(GemmJobData, c) == 32, "layout");
QUARL_STATIC_ASSERT(offsetof(GemmJobData, transposeA) == 48, "layout");
QUARL_STATIC_ASSERT(offsetof(GemmJobData, transposeB) == 49, "layout");
QUARL_STATIC_ASSERT(offsetof(GemmJobData, unused) == 50, "layout");
QUARL_STATIC_ASSERT(offsetof(GemmJobData, blockM) == 52, "layout");
QUARL_STATIC_ASSERT(offsetof(GemmJobData, blockN) == 56, "layout");
QUARL_STATIC_ASSERT(offsetof(GemmJobData, blockK) == 60, "layout");
QUARL_STATIC_ASSERT(sizeof(GemmJobData) == 64, "layout");

#ifdef __cplusplus
} /* extern "C" */
} /* namespace quarl */
#endif

#endif
