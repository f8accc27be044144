// The few vector operations the matrix kernels are written with: one f32
// vector type per build (8 lanes in the AVX2 build, 4 in the SSE2 build) and
// a multiply-add that fuses exactly where this build fuses.
#pragma once

#include "frame/build.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// The kernels' helpers must melt into their callers: a call between them
// would pass register blocks through memory.
#define QUARL_KERNEL_INLINE inline __attribute__((always_inline))

namespace quarl::QUARL_BUILD_NS {

#if QUARL_AVX2
using Vec = __m256;
inline constexpr int kLanes = 8;
inline Vec VZero() { return _mm256_setzero_ps(); }
inline Vec VLoad(const float* p) { return _mm256_loadu_ps(p); }
inline void VStore(float* p, Vec v) { _mm256_storeu_ps(p, v); }
inline Vec VBroadcast(const float* p) { return _mm256_broadcast_ss(p); }
inline Vec VAdd(Vec a, Vec b) { return _mm256_add_ps(a, b); }
inline Vec VMul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
// a * b + s with one rounding.
inline Vec VMulAdd(Vec a, Vec b, Vec s) { return _mm256_fmadd_ps(a, b, s); }
inline float MulAdd(float a, float b, float s) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(s)));
}
#else
using Vec = __m128;
inline constexpr int kLanes = 4;
inline Vec VZero() { return _mm_setzero_ps(); }
inline Vec VLoad(const float* p) { return _mm_loadu_ps(p); }
inline void VStore(float* p, Vec v) { _mm_storeu_ps(p, v); }
inline Vec VBroadcast(const float* p) { return _mm_set1_ps(*p); }
inline Vec VAdd(Vec a, Vec b) { return _mm_add_ps(a, b); }
inline Vec VMul(Vec a, Vec b) { return _mm_mul_ps(a, b); }
// s + round(a * b): this build rounds the product and the sum separately.
inline Vec VMulAdd(Vec a, Vec b, Vec s) { return _mm_add_ps(s, _mm_mul_ps(a, b)); }
inline float MulAdd(float a, float b, float s) { return s + a * b; }
#endif

// dst[i * ldd + x] = src[x * lds + i] for i, x < kLanes: one square tile
// transposed in registers, bit for bit.
QUARL_KERNEL_INLINE void TransposeTile(const float* src, int64_t lds, float* dst, int64_t ldd) {
#if QUARL_AVX2
  __m256 r[8], t[8];
  for (int x = 0; x < 8; ++x) r[x] = _mm256_loadu_ps(src + x * lds);
  for (int x = 0; x < 8; x += 2) {
    t[x] = _mm256_unpacklo_ps(r[x], r[x + 1]);
    t[x + 1] = _mm256_unpackhi_ps(r[x], r[x + 1]);
  }
  for (int x = 0; x < 8; x += 4) {
    r[x] = _mm256_shuffle_ps(t[x], t[x + 2], 0x44);
    r[x + 1] = _mm256_shuffle_ps(t[x], t[x + 2], 0xEE);
    r[x + 2] = _mm256_shuffle_ps(t[x + 1], t[x + 3], 0x44);
    r[x + 3] = _mm256_shuffle_ps(t[x + 1], t[x + 3], 0xEE);
  }
  for (int x = 0; x < 4; ++x) {
    _mm256_storeu_ps(dst + x * ldd, _mm256_permute2f128_ps(r[x], r[x + 4], 0x20));
    _mm256_storeu_ps(dst + (x + 4) * ldd, _mm256_permute2f128_ps(r[x], r[x + 4], 0x31));
  }
#else
  __m128 r0 = _mm_loadu_ps(src), r1 = _mm_loadu_ps(src + lds), r2 = _mm_loadu_ps(src + 2 * lds),
         r3 = _mm_loadu_ps(src + 3 * lds);
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  _mm_storeu_ps(dst, r0);
  _mm_storeu_ps(dst + ldd, r1);
  _mm_storeu_ps(dst + 2 * ldd, r2);
  _mm_storeu_ps(dst + 3 * ldd, r3);
#endif
}

// A group of N vectors handled as one value (N column vectors of a row, or
// the rows of a register block).
template <size_t N>
struct Vecs {
  Vec v[N];
  Vec& operator[](size_t i) { return v[i]; }
  const Vec& operator[](size_t i) const { return v[i]; }
  Vec* begin() { return v; }
  Vec* end() { return v + N; }
};

template <size_t N>
QUARL_KERNEL_INLINE Vecs<N> VAdd(const Vecs<N>& a, const Vecs<N>& b) {
  Vecs<N> r;
  for (size_t v = 0; v < N; ++v) r[v] = VAdd(a[v], b[v]);
  return r;
}

}  // namespace quarl::QUARL_BUILD_NS
