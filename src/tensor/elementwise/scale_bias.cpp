// Per-column scale and bias over rows: out[r][j] = in[r][j] * scale[j] +
// alpha * bias[j].  The SSE2 build rounds both products and the sum; the
// AVX2 build rounds the scale product and then adds alpha * bias with one
// fused multiply-add, on the vector blocks and the remaining elements alike,
// so the block structure never changes a value.
#include "frame/build.h"

#include <cstdint>

#include "frame/job_support.h"
#include "tensor/common/half.h"
#include "tensor/common/simd.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

#if QUARL_AVX2
using RowBlock = F32x8;
#else
using RowBlock = F32x4;
#endif

// alpha * b + t: one rounding in the AVX2 build (every lane count), two in
// the SSE2 build.
inline F32x1 BiasAdd(F32x1 alpha, F32x1 b, F32x1 t) {
#if QUARL_AVX2
  return {_mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(alpha.v), _mm_set_ss(b.v), _mm_set_ss(t.v)))};
#else
  return t + alpha * b;
#endif
}
inline RowBlock BiasAdd(RowBlock alpha, RowBlock b, RowBlock t) {
  if constexpr (kAvx2) {
    return MulAddFused(alpha, b, t);
  } else {
    return t + alpha * b;
  }
}

template <class V, class Data, class Param>
V ScaleBiasValue(const Data* in, const Param* scale, const Param* bias, V alpha) {
  const V t = Load<V>(in) * Load<V>(scale);
  return BiasAdd(alpha, Load<V>(bias), t);
}

// Rows of TIn elements with TParam scale and bias.  Each block is loaded in
// full before it is stored, so out may be in.
template <class TIn, class TParam>
void RunScaleBias(void* jobData, void* ranges, int32_t jobIndex) {
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const auto* data = static_cast<const ScaleBiasJobData*>(jobData);
    const TIn* in = static_cast<const TIn*>(data->in);
    const TParam* scale = static_cast<const TParam*>(data->scale);
    const TParam* bias = static_cast<const TParam*>(data->bias);
    TIn* out = static_cast<TIn*>(data->out);
    const int32_t n = data->rowLength;
    if (n < 1) return;
    const F32x1 alpha1 = Splat<F32x1>(data->alpha);
    const RowBlock alphaV = Splat<RowBlock>(data->alpha);
    constexpr int32_t kBlock = kLanes<RowBlock>;
    for (int32_t r = begin; r < end; ++r) {
      // r * rowLength in signed 32-bit arithmetic (the host keeps it in
      // range); wrapping so nothing is undefined if it does not.
      const int32_t base = static_cast<int32_t>(static_cast<uint32_t>(r) * static_cast<uint32_t>(n));
      const TIn* src = in + base;
      TIn* dst = out + base;
      int32_t j = 0;
      // j <= n - kBlock rather than j + kBlock <= n: a row may hold up to
      // 2^31 - 1 elements, where j + kBlock would overflow.
      for (; j <= n - kBlock; j += kBlock) {
        Store(dst + j, ScaleBiasValue<RowBlock>(src + j, scale + j, bias + j, alphaV));
      }
      for (; j < n; ++j) {
        Store(dst + j, ScaleBiasValue<F32x1>(src + j, scale + j, bias + j, alpha1));
      }
    }
  });
}

}  // namespace

void ScaleBiasJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  RunScaleBias<float, float>(jobData, ranges, jobIndex);
}

void ScaleBiasHalfJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  RunScaleBias<Half, Half>(jobData, ranges, jobIndex);
}

void ScaleBiasHalfParamsJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  RunScaleBias<float, Half>(jobData, ranges, jobIndex);
}

}  // namespace quarl::QUARL_BUILD_NS
