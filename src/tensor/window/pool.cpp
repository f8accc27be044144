// AvgPool2DJob, AvgPool2DHalfJob, MaxPool2DJob and MaxPool2DHalfJob.
#include "frame/build.h"

#include <cstdint>
#include <cstring>

#include "frame/job_support.h"
#include "tensor/common/half.h"
#include "tensor/common/simd.h"
#include "tensor/window/walk.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

// Fills WindowGeometry positionally, so the field order here must follow the struct's declaration:
// strides, pad, kernel size, input height and width, C, input strides, N, outW, then output
// strides. There is no output height; the rows to produce come from the ranges record.
WindowGeometry GeometryOf(const Pool2DJobData& d) {
  return {d.strideX,       d.strideY,     d.pad,         d.kH,  d.kW,   d.inH,
          d.inW,           d.C,           d.inBatchStride, d.inRowStride, d.inColStride,
          d.N,             d.outW,        d.outBatchStride, d.outRowStride, d.outColStride};
}

// What the average and maximum kernels share: the pixel addresses.
template <class T>
struct PoolPixels {
  // A reference: the kernel must not outlive the geometry that RunPool keeps on its stack for the
  // whole walk.
  const WindowGeometry& g;
  const T* src;
  T* dst;

  // The kernels read C consecutive elements from this address, one per channel.
  const T* In(int32_t n, int32_t iy, int32_t ix) const {
    return src + PixelOffset(n, iy, ix, g.inBatchStride, g.inRowStride, g.inColStride);
  }
  T* Out(int32_t n, int32_t y, int32_t x) const {
    return dst + PixelOffset(n, y, x, g.outBatchStride, g.outRowStride, g.outColStride);
  }
};

// Sum in the element type (a Half sum is rounded after every addition), then
// times 1 / max(count, 1).
template <class T>
struct AvgKernel {
  using Acc = T;
  PoolPixels<T> px;
  // Counts only positions inside the input, so padding is left out of the divisor. For example, a
  // 3x3 window at a corner with pad 1 sees 4 positions and divides by 4.
  int32_t count = 0;

  // All-zero bytes are +0 in both f32 and binary16, so one memset serves both element types.
  void Start(T* acc) {
    std::memset(acc, 0, static_cast<size_t>(px.g.C) * sizeof(T));
    count = 0;
  }
  // The window position (ky, kx) is ignored because every position weighs the same.
  void Add(T* acc, int32_t n, int32_t iy, int32_t ix, int32_t, int32_t) {
    const T* v = px.In(n, iy, ix);
    ForChannels(px.g.C, [&](auto lanes, int32_t c) {
      using V = decltype(lanes);
      Store(acc + c, Load<V>(acc + c) + Load<V>(v + c));
    });
    ++count;
  }
  void Finish(T* acc, int32_t n, int32_t y, int32_t x) {
    // A window that lies wholly in padding has count 0 and a zero sum; r is then 1, so the output
    // is 0. With count 4, r is 0.25.
    const float r = 1.0f / static_cast<float>(count > 1 ? count : 1);
    T* out = px.Out(n, y, x);
    ForChannels(px.g.C, [&](auto lanes, int32_t c) {
      using V = decltype(lanes);
      // For Half, the lanes are f32, so the sum is widened, scaled in f32 and rounded to binary16
      // once on the store.
      Store(out + c, Load<V>(acc + c) * Splat<V>(r));
    });
  }
};

// Running maximum that keeps the running value only when it is greater than
// the new one, on f32 lanes (bit patterns kept by the blend).
template <class V>
void MaxStep(float* acc, const float* v) {
  const V a = Load<V>(acc);
  const V b = Load<V>(v);
  // Ties and NaNs take the new value, because Gt is false for both. For example, acc = +0 and v =
  // -0 leaves -0.
  StoreLanes(acc, Select(Gt(a, b), a, b));
}

// The same on binary16 bits, compared in f32: the chosen bits are copied, so
// a NaN's payload survives.
inline void MaxStep(F32x1, Half* acc, const Half* v) {
  // Same rule as the vector step: v's bits replace acc's unless acc compares strictly greater.
  if (!(HalfToFloat(*acc) > HalfToFloat(*v))) *acc = *v;
}
inline void MaxStepHalf8(Half* acc, const Half* v) {
  // Lane masks are all ones or zero, so the signed pack gives 0xFFFF / 0.
#if QUARL_AVX2
  const __m256i m = _mm256_castps_si256(Gt(Load<F32x8>(acc), Load<F32x8>(v)).v);
  // The pack takes the low four lanes, then the high four, so mask k lines up with Half channel k.
  const __m128i keep = _mm_packs_epi32(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
#else
  // Without AVX2, the eight halves are widened as two groups of four and compared group by group.
  F32x4 aLo, aHi, bLo, bHi;
  LoadHalfPair(acc, aLo, aHi);
  LoadHalfPair(v, bLo, bHi);
  const __m128i keep = _mm_packs_epi32(_mm_castps_si128(Gt(aLo, bLo).v),
                                       _mm_castps_si128(Gt(aHi, bHi).v));
#endif
  // The raw 16-bit patterns are blended, not the widened floats, so no value passes through a
  // narrowing conversion.
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(acc),
                   _mm_or_si128(_mm_and_si128(keep, a), _mm_andnot_si128(keep, b)));
}

template <class T>
struct MaxKernel {
  using Acc = T;
  PoolPixels<T> px;
  // Stays true until the first position inside the input, so acc is never compared before it holds
  // data.
  bool empty = true;

  void Start(T*) { empty = true; }
  void Add(T* acc, int32_t n, int32_t iy, int32_t ix, int32_t, int32_t) {
    const T* v = px.In(n, iy, ix);
    const int32_t C = px.g.C;
    if (empty) {
      // The first valid position is copied bit for bit and becomes the running maximum.
      std::memcpy(acc, v, static_cast<size_t>(C) * sizeof(T));
      empty = false;
      return;
    }
    if constexpr (sizeof(T) == 4) {
      ForChannels(C, [&](auto lanes, int32_t c) { MaxStep<decltype(lanes)>(acc + c, v + c); });
    } else {
      // Blocks of eight channels, then one at a time. For example, C = 19 gives blocks at 0 and 8,
      // then channels 16, 17 and 18.
      int32_t c = 0;
      for (; c + 8 <= C; c += 8) MaxStepHalf8(acc + c, v + c);
      for (; c < C; ++c) MaxStep(F32x1{}, acc + c, v + c);
    }
  }
  void Finish(T* acc, int32_t n, int32_t y, int32_t x) {
    const size_t bytes = static_cast<size_t>(px.g.C) * sizeof(T);
    // A window with no position inside the input writes zeros.
    if (empty) std::memset(acc, 0, bytes);
    std::memcpy(px.Out(n, y, x), acc, bytes);
  }
};

// Kernel<T> is aggregate-initialised from a PoolPixels {g, src, dst}; count and empty take their
// defaults.
template <template <class> class Kernel, class T>
void RunPool(void* jobData, void* ranges, int32_t jobIndex) {
  const auto* d = static_cast<const Pool2DJobData*>(jobData);
  const WindowGeometry g = GeometryOf(*d);
  Kernel<T> kernel{{g, static_cast<const T*>(d->src), static_cast<T*>(d->dst)}};
  RunWindowRows(g, kernel, ranges, jobIndex);
}

}  // namespace

// Each job ignores the two reserved parameters and forwards the rest.
#define QUARL_POOL_JOB(Job, Kernel, T)                 \
  void Job(QUARL_JOB_PARAMS) {                         \
    (void)reserved1;                                   \
    (void)reserved2;                                   \
    RunPool<Kernel, T>(jobData, ranges, jobIndex);     \
  }
// Average and maximum pooling, each for float and for Half data.
QUARL_POOL_JOB(AvgPool2DJob, AvgKernel, float)
QUARL_POOL_JOB(AvgPool2DHalfJob, AvgKernel, Half)
QUARL_POOL_JOB(MaxPool2DJob, MaxKernel, float)
QUARL_POOL_JOB(MaxPool2DHalfJob, MaxKernel, Half)
#undef QUARL_POOL_JOB

}  // namespace quarl::QUARL_BUILD_NS
