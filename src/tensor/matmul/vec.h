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
#define QUARL_KERNEL_INLINE_LAMBDA __attribute__((always_inline))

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
// Lane L of v in every lane (one shuffle that leaves v as it is).
template <int L>
inline Vec VLane(Vec v) { return _mm_castsi128_ps(_mm_shuffle_epi32(_mm_castps_si128(v), L * 0x55)); }
inline Vec VAdd(Vec a, Vec b) { return _mm_add_ps(a, b); }
inline Vec VMul(Vec a, Vec b) { return _mm_mul_ps(a, b); }
// s + round(a * b): this build rounds the product and the sum separately.
inline Vec VMulAdd(Vec a, Vec b, Vec s) { return _mm_add_ps(s, _mm_mul_ps(a, b)); }
inline float MulAdd(float a, float b, float s) { return s + a * b; }
#endif

// Transposes the kLanes x kLanes square held in v[0 .. kLanes - 1]: lane j
// of v[i] becomes lane i of v[j].
#if QUARL_AVX2
inline void TransposeSquare(Vec* v) {
  const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
  const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
  const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
  const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  v[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  v[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  v[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  v[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  v[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  v[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  v[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  v[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}
#else
inline void TransposeSquare(Vec* v) { _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]); }
#endif

// dst[i * ldd + x] = src[x * lds + i] for i, x < kLanes: one square tile
// transposed in registers, bit for bit.
QUARL_KERNEL_INLINE void TransposeTile(const float* src, int64_t lds, float* dst, int64_t ldd) {
  Vec v[kLanes];
  for (int x = 0; x < kLanes; ++x) v[x] = VLoad(src + x * lds);
  TransposeSquare(v);
  for (int i = 0; i < kLanes; ++i) VStore(dst + i * ldd, v[i]);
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
