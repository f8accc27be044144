// The exp-sum and finalisation steps of softmax and log-softmax:
// ExpSumAxisJob, ExpSumAxisHalfMaxJob, ExpSumAxisHalfJob and the Softmax /
// LogSoftmax finalisation jobs in f32, HalfStats and Half storage.
//
// The maxima come from the maximum reduction of the same tensor; nothing here
// checks that they do.
#include "frame/build.h"

#include <cstdint>

#include "frame/job_support.h"
#include "tensor/common/half.h"
#include "tensor/common/math.h"
#include "tensor/common/simd.h"
#include "tensor/reduce/axis_sum.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

// Yields exp(x(k) - m) for the elements x(k) of one slice: on vector lanes
// for the partial sums, one at a time for the sequential path and the tail.
template <class T>
struct ExpSliceReader {
  SliceReader<T> slice;
  float m;

  float Next() { return Exp(F32x1{slice.Next() - m}).v; }
  void NextStep(SumLanes (&v)[kSumGroups]) {
    slice.NextStep(v);
    const SumLanes mv = Splat<SumLanes>(m);
    for (auto& lanes : v) lanes = Exp(lanes - mv);
  }
};

// Src: storage of the tensor, Max: of the maxima, Dst: of the sums.
// partialFromSse2: from which slice length the SSE2 build takes the partial
// path (the AVX2 build does from 32).
template <class Src, class Max, class Dst, int32_t partialFromSse2>
void RunExpSum(void* jobData, void* ranges, int32_t jobIndex) {
  constexpr int32_t partialFrom = kAvx2 ? 32 : partialFromSse2;
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const auto* data = static_cast<const ExpSumJobData*>(jobData);
    const auto* src = static_cast<const Src*>(data->src);
    const auto* max = static_cast<const Max*>(data->max);
    Dst* dst = static_cast<Dst*>(data->dst);
    const int32_t innerSize = data->innerSize;
    const int32_t axisLen = data->axisLen;
    for (int32_t i = begin; i < end; ++i) {
      if (axisLen <= 0) {
        Store(dst + i, F32x1{0.0f});
        continue;
      }
      ExpSliceReader<Src> reader{SliceOf(src, i, innerSize, axisLen), Load<F32x1>(max + i).v};
      Store(dst + i, F32x1{SumAxisLanes(reader, axisLen, axisLen >= partialFrom)});
    }
  });
}

// X: storage of the tensor and the result, Stats: of the sums and maxima.
// One element at a time, the same operations in both builds.
template <bool logSoftmax, class X, class Stats>
void RunFinalize(void* jobData, void* ranges, int32_t jobIndex) {
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const auto* data = static_cast<const SoftmaxFinalizeJobData*>(jobData);
    const auto* x = static_cast<const X*>(data->x);
    const auto* sumExp = static_cast<const Stats*>(data->sumExp);
    const auto* max = static_cast<const Stats*>(data->max);
    X* dst = static_cast<X*>(data->dst);
    const int32_t innerSize = data->innerSize;
    const int32_t axisLen = data->axisLen;
    for (int32_t e = begin; e < end; ++e) {
      // The statistics index o * innerSize + j of the slice holding e.
      const int32_t r = AddWrap(e % innerSize, MulWrap(innerSize, (e / innerSize) / axisLen));
      const F32x1 d = Load<F32x1>(x + e) - Load<F32x1>(max + r);
      const F32x1 s = Load<F32x1>(sumExp + r);
      if constexpr (logSoftmax) {
        Store(dst + e, d - Log(s));
      } else {
        Store(dst + e, Exp(d) / s);
      }
    }
  });
}

}  // namespace

#define QUARL_EXP_SUM_JOB(Job, Src, Max, Dst, partialFromSse2)              \
  void Job(QUARL_JOB_PARAMS) {                                              \
    (void)reserved1;                                                        \
    (void)reserved2;                                                        \
    RunExpSum<Src, Max, Dst, partialFromSse2>(jobData, ranges, jobIndex);   \
  }

QUARL_EXP_SUM_JOB(ExpSumAxisJob, float, float, float, 12)
QUARL_EXP_SUM_JOB(ExpSumAxisHalfMaxJob, float, Half, float, 12)
QUARL_EXP_SUM_JOB(ExpSumAxisHalfJob, Half, Half, Half, 8)

#undef QUARL_EXP_SUM_JOB

#define QUARL_FINALIZE_JOB(Job, logSoftmax, X, Stats)                       \
  void Job(QUARL_JOB_PARAMS) {                                              \
    (void)reserved1;                                                        \
    (void)reserved2;                                                        \
    RunFinalize<logSoftmax, X, Stats>(jobData, ranges, jobIndex);           \
  }

QUARL_FINALIZE_JOB(SoftmaxFinalizeJob, false, float, float)
QUARL_FINALIZE_JOB(SoftmaxFinalizeHalfStatsJob, false, float, Half)
QUARL_FINALIZE_JOB(SoftmaxFinalizeHalfJob, false, Half, Half)
QUARL_FINALIZE_JOB(LogSoftmaxFinalizeJob, true, float, float)
QUARL_FINALIZE_JOB(LogSoftmaxFinalizeHalfStatsJob, true, float, Half)
QUARL_FINALIZE_JOB(LogSoftmaxFinalizeHalfJob, true, Half, Half)

#undef QUARL_FINALIZE_JOB

}  // namespace quarl::QUARL_BUILD_NS
