// Parametric ReLU on f32 and binary16 data: each job index is a row of
// rowLength elements; element k takes the slope at index k * slopeStride and
// gives x * c0 + |x| * c1 with c0 = (s + 1) * 0.5 and c1 = (1 - s) * 0.5,
// every step one f32 operation (no fusing, no comparison).
#include "frame/build.h"

#include <cstdint>

#include "frame/job_support.h"
#include "tensor/common/half.h"
#include "tensor/common/simd.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

template <class T>
void RunPReluRows(void* jobData, void* ranges, int32_t jobIndex) {
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const auto* data = static_cast<const PReluJobData*>(jobData);
    const T* src = static_cast<const T*>(data->src);
    const T* slope = static_cast<const T*>(data->slope);
    T* dst = static_cast<T*>(data->dst);
    const int32_t n = data->rowLength;
    const int64_t stride = data->slopeStride;
    if (n < 1) return;
    for (int32_t r = begin; r < end; ++r) {
      // Signed 32-bit products (the host keeps them in range); computed
      // with wrapping so that nothing is undefined if it does not.
      const int32_t base = static_cast<int32_t>(static_cast<uint32_t>(r) * static_cast<uint32_t>(n));
      const int32_t slopeBase =
          static_cast<int32_t>(static_cast<uint32_t>(base) * static_cast<uint32_t>(stride));
      for (int32_t j = 0; j < n; ++j) {
        // Both inputs are read before the store, so dst may be src, or slope
        // when slopeStride is 1.
        const F32x1 s = Load<F32x1>(slope + (static_cast<int64_t>(slopeBase) + j * stride));
        const F32x1 x = Load<F32x1>(src + (static_cast<int64_t>(base) + j));
        const F32x1 c0 = (s + Splat<F32x1>(1.0f)) * Splat<F32x1>(0.5f);
        const F32x1 c1 = (Splat<F32x1>(1.0f) - s) * Splat<F32x1>(0.5f);
        Store(dst + (static_cast<int64_t>(base) + j), x * c0 + Abs(x) * c1);
      }
    }
  });
}

}  // namespace

void PReluJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  RunPReluRows<float>(jobData, ranges, jobIndex);
}

void PReluHalfJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  RunPReluRows<Half>(jobData, ranges, jobIndex);
}

}  // namespace quarl::QUARL_BUILD_NS
