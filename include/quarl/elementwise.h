/* Job records: elementwise jobs.  Included by <quarl/quarl.h>. */
#ifndef QUARL_ELEMENTWISE_H_
#define QUARL_ELEMENTWISE_H_

#include <quarl/quarl.h>
#include <quarl/shape.h>

#ifdef __cplusplus
namespace quarl {
extern "C" {
#endif

/* Flat unary jobs with parameters: dst[i] = op(src[i]; param0, param1).
 * The parameters are f32 in the binary16 jobs too. */
typedef struct UnaryParamJobData {
  const void* src;
  void* dst;
  float param0;
  float param1;
} UnaryParamJobData;
QUARL_STATIC_ASSERT(offsetof(UnaryParamJobData, src) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(UnaryParamJobData, dst) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(UnaryParamJobData, param0) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(UnaryParamJobData, param1) == 20, "layout");
QUARL_STATIC_ASSERT(sizeof(UnaryParamJobData) == 24, "layout");

/* Flat and Scalar-mode binary jobs: dst[i] = op(a[i], b[i]) or
 * op(a[i], b[0]).  alpha is read by the AddScaled jobs only (f32 in the
 * binary16 jobs too); the other jobs read nothing from offset 24 on. */
typedef struct BinaryJobData {
  const void* a;
  const void* b;
  void* dst;
  float alpha;
} BinaryJobData;
QUARL_STATIC_ASSERT(offsetof(BinaryJobData, a) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(BinaryJobData, b) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(BinaryJobData, dst) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(BinaryJobData, alpha) == 24, "layout");
QUARL_STATIC_ASSERT(sizeof(BinaryJobData) == 32, "layout");

/* Parametric ReLU over rows of rowLength elements: element k uses the slope
 * at index k * slopeStride. */
typedef struct PReluJobData {
  const void* src;
  const void* slope;
  void* dst;
  int32_t rowLength;
  int32_t slopeStride;
} PReluJobData;
QUARL_STATIC_ASSERT(offsetof(PReluJobData, src) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(PReluJobData, slope) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(PReluJobData, dst) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(PReluJobData, rowLength) == 24, "layout");
QUARL_STATIC_ASSERT(offsetof(PReluJobData, slopeStride) == 28, "layout");
QUARL_STATIC_ASSERT(sizeof(PReluJobData) == 32, "layout");

/* Per-column scale and bias over rows of rowLength elements (one job index
 * per row): out = in * scale[j] + alpha * bias[j].  Element types per job:
 * f32 throughout, binary16 throughout, or f32 data with binary16 scale and
 * bias; alpha is f32 in every job. */
typedef struct ScaleBiasJobData {
  const void* in;
  const void* scale;
  const void* bias;
  void* out;
  int32_t rowLength;
  float alpha;
} ScaleBiasJobData;
QUARL_STATIC_ASSERT(offsetof(ScaleBiasJobData, in) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(ScaleBiasJobData, scale) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(ScaleBiasJobData, bias) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(ScaleBiasJobData, out) == 24, "layout");
QUARL_STATIC_ASSERT(offsetof(ScaleBiasJobData, rowLength) == 32, "layout");
QUARL_STATIC_ASSERT(offsetof(ScaleBiasJobData, alpha) == 36, "layout");
QUARL_STATIC_ASSERT(sizeof(ScaleBiasJobData) == 40, "layout");

/* One LSTM time step, element-wise (one job index per element of the new
 * state, j = 0 .. batch * hidden - 1).  Gate order: input, cell candidate,
 * forget, output.  X0..X3 and Y are [time][batch][hidden]; R0..R3 and cPrev
 * are [rBatch][hidden] with rBatch = batch or 1 (one row for all); Cout and
 * Hout are [batch][hidden]. */
typedef struct LstmCellStepData {
  const float* X0;
  const float* X1;
  const float* X2;
  const float* X3;
  const float* R0;
  const float* R1;
  const float* R2;
  const float* R3;
  const float* cPrev;
  float* Y;
  float* Cout;
  float* Hout;
  int32_t tY;
  int32_t tX;
  int32_t batch;
  int32_t hidden;
  int32_t rBatch;
} LstmCellStepData;
QUARL_STATIC_ASSERT(offsetof(LstmCellStepData, X0) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(LstmCellStepData, X1) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(LstmCellStepData, X2) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(LstmCellStepData, X3) == 24, "layout");
QUARL_STATIC_ASSERT(offsetof(LstmCellStepData, R0) == 32, "layout");
QUARL_STATIC_ASSERT(offsetof(LstmCellStepData, R1) == 40, "layout");
QUARL_STATIC_ASSERT(offsetof(LstmCellStepData, R2) == 48, "layout");
QUARL_STATIC_ASSERT(offsetof(LstmCellStepData, R3) == 56, "layout");
QUARL_STATIC_ASSERT(offsetof(LstmCellStepData, cPrev) == 64, "layout");
QUARL_STATIC_ASSERT(offsetof(LstmCellStepData, Y) == 72, "layout");
QUARL_STATIC_ASSERT(offsetof(LstmCellStepData, Cout) == 80, "layout");
QUARL_STATIC_ASSERT(offsetof(LstmCellStepData, Hout) == 88, "layout");
QUARL_STATIC_ASSERT(offsetof(LstmCellStepData, tY) == 96, "layout");
QUARL_STATIC_ASSERT(offsetof(LstmCellStepData, tX) == 100, "layout");
QUARL_STATIC_ASSERT(offsetof(LstmCellStepData, batch) == 104, "layout");
QUARL_STATIC_ASSERT(offsetof(LstmCellStepData, hidden) == 108, "layout");
QUARL_STATIC_ASSERT(offsetof(LstmCellStepData, rBatch) == 112, "layout");
QUARL_STATIC_ASSERT(sizeof(LstmCellStepData) == 120, "layout");

/* Broadcast binary jobs: dst[i] = op(a[ia], b[ib]) with (c0 .. c7) the
 * coordinates of output index i in the 8-axis form of outShape and
 * ia = c0 * strideA[0] + ... + c7 * strideA[7] (ib likewise), in elements,
 * with no base offset; a broadcast axis has stride 0.  Strides pair with the
 * axes of the 8-axis form also when outShape is compact.  alpha is read by
 * the AddScaled jobs only (f32 in the binary16 job too); the other jobs read
 * nothing from offset 128 on, so their record may end there. */
typedef struct BroadcastBinaryJobData {
  const void* a;
  const void* b;
  void* dst;
  TensorShape8 outShape;
  int32_t strideA[8];
  int32_t strideB[8];
  float alpha;
} BroadcastBinaryJobData;
QUARL_STATIC_ASSERT(offsetof(BroadcastBinaryJobData, a) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(BroadcastBinaryJobData, b) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(BroadcastBinaryJobData, dst) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(BroadcastBinaryJobData, outShape) == 24, "layout");
QUARL_STATIC_ASSERT(offsetof(BroadcastBinaryJobData, strideA) == 64, "layout");
QUARL_STATIC_ASSERT(offsetof(BroadcastBinaryJobData, strideB) == 96, "layout");
QUARL_STATIC_ASSERT(offsetof(BroadcastBinaryJobData, alpha) == 128, "layout");
QUARL_STATIC_ASSERT(sizeof(BroadcastBinaryJobData) == 136, "layout");

#ifdef __cplusplus
} /* extern "C" */
} /* namespace quarl */
#endif

#endif
