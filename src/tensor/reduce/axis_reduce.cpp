// Axis reductions: ReduceSumAxisJob, ReduceMeanAxisJob, ReduceMaxAxisJob and
// their binary16 forms.  One output element per index; binary16 elements are
// widened as they are read, every step is f32, and the result is narrowed
// once.
#include "frame/build.h"

#include <cstdint>

#include "frame/job_support.h"
#include "tensor/common/half.h"
#include "tensor/common/simd.h"
#include "tensor/reduce/axis_sum.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

constexpr uint32_t kLowestFloatBits = 0xFF7FFFFFu;  // -3.4028235e38

// From which slice length the sums take the partial path in this build: f32
// sums stay sequential in the SSE2 build, for every length up to INT32_MAX
// (hence a 64-bit bound above them all).
template <class T>
constexpr int64_t kSumPartialFrom = kAvx2 ? 32 : (sizeof(T) == 2 ? 8 : INT64_MAX);

enum class Reduction { kSum, kMean, kMax };

template <Reduction op, class T>
float ReduceSlice(SliceReader<T> slice, int32_t axisLen) {
  if constexpr (op == Reduction::kMax) {
    // Keeps the running value only when it is greater: a NaN element
    // replaces it, and of equal values the later one stays.
    float m = BitsFloat(kLowestFloatBits);
    for (int32_t k = 0; k < axisLen; ++k) {
      const float v = slice.Next();
      m = m > v ? m : v;
    }
    return m;
  } else {
    const float s = SumAxisLanes(slice, axisLen, axisLen >= kSumPartialFrom<T>);
    if constexpr (op == Reduction::kMean) {
      const float rcp = 1.0f / static_cast<float>(axisLen);
      return s * rcp;
    } else {
      return s;
    }
  }
}

template <Reduction op, class T>
void RunAxisReduction(void* jobData, void* ranges, int32_t jobIndex) {
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const auto* data = static_cast<const AxisReductionJobData*>(jobData);
    const auto* src = static_cast<const T*>(data->src);
    T* dst = static_cast<T*>(data->dst);
    const int32_t innerSize = data->innerSize;
    const int32_t axisLen = data->axisLen;
    for (int32_t i = begin; i < end; ++i) {
      if (axisLen <= 0) {
        // The empty slice: +0, or the lowest f32 (minus infinity once
        // narrowed) for the maximum.
        Store(dst + i, F32x1{op == Reduction::kMax ? BitsFloat(kLowestFloatBits) : 0.0f});
        continue;
      }
      const float r = ReduceSlice<op>(SliceOf(src, i, innerSize, axisLen), axisLen);
      Store(dst + i, F32x1{r});
    }
  });
}

}  // namespace

#define QUARL_AXIS_REDUCTION_JOB(Job, op, T)                                \
  void Job(QUARL_JOB_PARAMS) {                                              \
    (void)reserved1;                                                        \
    (void)reserved2;                                                        \
    RunAxisReduction<Reduction::op, T>(jobData, ranges, jobIndex);          \
  }

QUARL_AXIS_REDUCTION_JOB(ReduceSumAxisJob, kSum, float)
QUARL_AXIS_REDUCTION_JOB(ReduceSumAxisHalfJob, kSum, Half)
QUARL_AXIS_REDUCTION_JOB(ReduceMeanAxisJob, kMean, float)
QUARL_AXIS_REDUCTION_JOB(ReduceMeanAxisHalfJob, kMean, Half)
QUARL_AXIS_REDUCTION_JOB(ReduceMaxAxisJob, kMax, float)
QUARL_AXIS_REDUCTION_JOB(ReduceMaxAxisHalfJob, kMax, Half)

#undef QUARL_AXIS_REDUCTION_JOB

}  // namespace quarl::QUARL_BUILD_NS
