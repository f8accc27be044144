/* Job records: axis reductions and the softmax steps.  Included by
 * <quarl/quarl.h>.
 *
 * A tensor is viewed as [outer][axisLen][innerSize]; the reduced slice of
 * output index i = o * innerSize + j is the axisLen elements
 * src[(o * axisLen + k) * innerSize + j], k = 0 .. axisLen - 1.  No record
 * carries the outer count: the host runs outer * innerSize indices for the
 * reductions and exp-sums, outer * axisLen * innerSize for the finalisations.
 *
 * Softmax and log-softmax are three runs in order: ReduceMaxAxisJob (or its
 * Half form) writes the per-slice maxima, an ExpSum job the per-slice sums of
 * exp(x - max), and a finalisation job the result tensor.
 *
 * The jobs check nothing.  What the caller must keep: innerSize >= 1 whenever
 * axisLen >= 1 (and axisLen >= 1 in the finalisations); no output overlaps an
 * input; every element offset stays below 2^31. */
#ifndef QUARL_REDUCE_H_
#define QUARL_REDUCE_H_

#include <quarl/quarl.h>

#ifdef __cplusplus
namespace quarl {
extern "C" {
#endif

/* ReduceSumAxisJob, ReduceMeanAxisJob, ReduceMaxAxisJob and their Half forms:
 * dst[i] = sum, mean or maximum of slice i; src and dst hold f32, or Half in
 * the Half jobs.  axisLen <= 0 gives +0 (sum, mean) or -3.4028235e38 (max;
 * minus infinity in the Half job) for every index. */
typedef struct AxisReductionJobData {
  const void* src;
  void* dst;
  int32_t innerSize;
  int32_t axisLen;
} AxisReductionJobData;
QUARL_STATIC_ASSERT(offsetof(AxisReductionJobData, src) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(AxisReductionJobData, dst) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(AxisReductionJobData, innerSize) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(AxisReductionJobData, axisLen) == 20, "layout");
QUARL_STATIC_ASSERT(sizeof(AxisReductionJobData) == 24, "layout");

/* ExpSumAxisJob (src, max, dst f32), ExpSumAxisHalfMaxJob (max Half) and
 * ExpSumAxisHalfJob (all Half): dst[i] = sum over slice i of
 * exp(x - max[i]).  axisLen <= 0 gives +0 for every index. */
typedef struct ExpSumJobData {
  const void* src;
  const void* max;
  void* dst;
  int32_t innerSize;
  int32_t axisLen;
} ExpSumJobData;
QUARL_STATIC_ASSERT(offsetof(ExpSumJobData, src) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(ExpSumJobData, max) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(ExpSumJobData, dst) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(ExpSumJobData, innerSize) == 24, "layout");
QUARL_STATIC_ASSERT(offsetof(ExpSumJobData, axisLen) == 28, "layout");
QUARL_STATIC_ASSERT(sizeof(ExpSumJobData) == 32, "layout");

/* SoftmaxFinalizeJob and LogSoftmaxFinalizeJob (all f32), their HalfStats
 * forms (sumExp and max Half, x and dst f32) and their Half forms (all
 * Half): for element e of slice r, dst[e] = exp(x[e] - max[r]) / sumExp[r]
 * or (x[e] - max[r]) - ln(sumExp[r]). */
typedef struct SoftmaxFinalizeJobData {
  const void* x;
  const void* sumExp;
  const void* max;
  void* dst;
  int32_t innerSize;
  int32_t axisLen;
} SoftmaxFinalizeJobData;
QUARL_STATIC_ASSERT(offsetof(SoftmaxFinalizeJobData, x) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(SoftmaxFinalizeJobData, sumExp) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(SoftmaxFinalizeJobData, max) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(SoftmaxFinalizeJobData, dst) == 24, "layout");
QUARL_STATIC_ASSERT(offsetof(SoftmaxFinalizeJobData, innerSize) == 32, "layout");
QUARL_STATIC_ASSERT(offsetof(SoftmaxFinalizeJobData, axisLen) == 36, "layout");
QUARL_STATIC_ASSERT(sizeof(SoftmaxFinalizeJobData) == 40, "layout");

#ifdef __cplusplus
} /* extern "C" */
} /* namespace quarl */
#endif

#endif
