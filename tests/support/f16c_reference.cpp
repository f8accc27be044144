/*
 * Wraps the processor's binary16 conversion instructions as scalar and array functions and adds an
 * exact double-precision decoder of binary16 patterns. HasF16c reports whether the processor and
 * the OS support the AVX and F16C target these functions are compiled for. Sse2FloatToHalfExpected
 * combines the truncating conversion, the nearest conversion and HalfValue to find exact ties.
 */
#include "f16c_reference.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>

namespace quarl::test {

bool HasF16c() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool osxsave = (c >> 27) & 1, avx = (c >> 28) & 1, f16c = (c >> 29) & 1;
  if (!osxsave || !avx || !f16c) return false;
  unsigned lo, hi;
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0x6) == 0x6;  // the OS saves SSE and AVX state
}

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
float FromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

__attribute__((target("avx,f16c"))) float F16cHalfToFloat(uint16_t h) {
  return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(h)));
}

__attribute__((target("avx,f16c"))) uint16_t F16cFloatToHalf(float f) {
  return static_cast<uint16_t>(
      _mm_extract_epi16(_mm_cvtps_ph(_mm_set_ss(f), _MM_FROUND_TO_NEAREST_INT), 0));
}

__attribute__((target("avx,f16c"))) uint16_t F16cFloatToHalfTruncated(float f) {
  return static_cast<uint16_t>(_mm_extract_epi16(_mm_cvtps_ph(_mm_set_ss(f), _MM_FROUND_TO_ZERO), 0));
}

__attribute__((target("avx,f16c"))) void F16cFloatToHalfArray(const float* src, uint16_t* dst,
                                                               int64_t n) {
  int64_t i = 0;
  // Eight floats per 256-bit step, then the remainder one at a time with the same nearest-even
  // rounding, so any n, including n below 8, gives the per-element result.
  for (; i + 8 <= n; i += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT));
  }
  for (; i < n; ++i) dst[i] = F16cFloatToHalf(src[i]);
}

double HalfValue(uint16_t h) {
  const int sign = h >> 15;
  const int exponent = (h >> 10) & 0x1F;
  const int fraction = h & 0x3FF;
  double v;
  if (exponent == 0) {
    v = std::ldexp(fraction, -24);
  } else if (exponent == 31) {
    v = fraction == 0 ? INFINITY : NAN;
  } else {
    // The implicit leading bit counts as 1024; e.g. 0x3C00 has exponent 15 and fraction 0, giving
    // 1024 * 2^-10 = 1.
    v = std::ldexp(1024 + fraction, exponent - 25);
  }
  return sign ? -v : v;
}

uint16_t Sse2FloatToHalfExpected(float f) {
  const uint32_t x = Bits(f);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
  const uint32_t mag = x & 0x7FFFFFFF;
  if (mag > 0x7F800000) return sign | 0x7E00;
  const float a = FromBits(mag);
  // 65520 lies halfway between 65504 (0x7BFF) and 65536, so with ties away from zero it and every
  // larger magnitude becomes infinity.
  if (a >= 65520.0f) return sign | 0x7C00;
  const uint16_t down = F16cFloatToHalfTruncated(a);
  const double lower = HalfValue(down);
  const double upper = down == 0x7BFF ? 65536.0 : HalfValue(static_cast<uint16_t>(down + 1));
  // Example: a = 1 + 2^-11 truncates to 0x3C00, whose neighbours are 1 and 1 + 2^-10; a equals
  // their mean, so 0x3C01 is returned. The neighbours and their mean are exact in double.
  if (static_cast<double>(a) == (lower + upper) / 2) return sign | static_cast<uint16_t>(down + 1);
  return F16cFloatToHalf(f);
}

}  // namespace quarl::test
