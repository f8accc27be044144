// binary16 <-> f32 conversions in scalar, 4-lane and 8-lane forms.  Every form
// gives the same value per element.  HalfToFloat is exact and equal in both
// builds.  FloatToHalf rounds to nearest; an exact tie rounds away from zero
// in the SSE2 build (integer method) and follows the current rounding mode,
// ties to even by default, in the AVX2 build (F16C).  NaNs narrow to a quiet
// NaN of their sign: exactly 0x7E00 | sign in the SSE2 build, the processor's
// payload in the AVX2 build.
#pragma once

#include "frame/build.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace quarl::QUARL_BUILD_NS {

using Half = uint16_t;

inline uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
inline float BitsFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// --- widening --------------------------------------------------------------

// Integer method: rebias normal values by 112; zeros and subnormals go
// through an exact f32 subtraction that normalises them; infinities and NaNs
// are rebiased once more to the f32 maximum exponent, payload kept.
inline float HalfToFloat(Half h) {
  if constexpr (kAvx2) {
    return _cvtsh_ss(h);
  } else {
    const uint32_t m = static_cast<uint32_t>(h) << 13;
    uint32_t t = m & 0x0FFFE000u;
    const uint32_t e = m & 0x0F800000u;
    if (e == 0x0F800000u) t += 0x38000000u;
    uint32_t bits;
    if (e != 0) {
      bits = t + 0x38000000u;
    } else {
      bits = FloatBits(BitsFloat(t + 0x38800000u) + BitsFloat(0xB8800000u));
    }
    return BitsFloat(bits | (static_cast<uint32_t>(h) & 0x8000u) << 16);
  }
}

// Eight binary16 patterns, none an infinity or a NaN, widened exactly by
// scaling alone: a pattern's magnitude bits shifted into an f32 (m << 13,
// with the sign moved to bit 31) are the value times 2^-112, and
// multiplying by 2^112 is exact (binary16 subnormals pass through f32
// subnormals, which the default MXCSR that the library runs under keeps).
// The widening multiply-add of 16-bit pairs does the shift of the even
// lanes and of the odd lanes in one step each (a negative pattern, read as
// a signed pair, comes out with bits 31..28 set, which the mask turns into
// the sign alone).
//
// ScaledHalfPairs gives the scaled values (value x 2^-112) of the even
// lanes and of the odd lanes; WidenFiniteHalf8 scales them back and puts
// them in lane order.
inline void ScaledHalfPairs(__m128i h, __m128& even, __m128& odd) {
  const __m128i keep = _mm_set1_epi32(static_cast<int32_t>(0x8FFFFFFFu));
  even = _mm_castsi128_ps(_mm_and_si128(_mm_madd_epi16(h, _mm_set1_epi32(1 << 13)), keep));
  odd = _mm_castsi128_ps(_mm_and_si128(_mm_madd_epi16(h, _mm_set1_epi32(1 << 29)), keep));
}

inline void WidenFiniteHalf8(__m128i h, __m128& lo, __m128& hi) {
  const __m128 scale = _mm_castsi128_ps(_mm_set1_epi32(0x77800000));  // 2^112
  __m128 even, odd;
  ScaledHalfPairs(h, even, odd);
  even = _mm_mul_ps(even, scale);
  odd = _mm_mul_ps(odd, scale);
  lo = _mm_unpacklo_ps(even, odd);
  hi = _mm_unpackhi_ps(even, odd);
}

// The scaled values (value x 2^-112, with the sign) of the four patterns in
// the upper halves of w's 32-bit lanes (the lower halves zero): shifted down
// three with the sign bit copied, then the three copies cleared.
inline __m128 ScaledUpperHalves(__m128i w) {
  return _mm_castsi128_ps(_mm_and_si128(_mm_srai_epi32(w, 3), _mm_set1_epi32(static_cast<int32_t>(0x8FFFE000u))));
}

// Lanes of eight patterns that hold an infinity or a NaN, as a 16-bit mask.
inline __m128i InfOrNanHalves(__m128i h) {
  return _mm_cmpgt_epi16(_mm_and_si128(h, _mm_set1_epi16(0x7FFF)), _mm_set1_epi16(0x7BFF));
}

// The lane-wise largest magnitude pattern of `top` and h: folded over
// blocks of patterns from zero, InfOrNanHalves of it tells whether any of
// them is an infinity or a NaN.
inline __m128i MaxMagnitudeHalves(__m128i top, __m128i h) {
  return _mm_max_epi16(top, _mm_and_si128(h, _mm_set1_epi16(0x7FFF)));
}

// Eight values held as lanes 0-3 and 4-7, split into the even and the odd
// ones: the order in which ScaledHalfPairs gives eight patterns.
inline void SplitPairs(__m128 lo, __m128 hi, __m128& even, __m128& odd) {
  even = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
  odd = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}

// Four halves held in the low 64 bits of `h4`.
inline __m128 HalfToFloat4(__m128i h4) {
  if constexpr (kAvx2) {
    return _mm_cvtph_ps(h4);
  } else {
    if ((_mm_movemask_epi8(InfOrNanHalves(h4)) & 0xFF) == 0) {
      return _mm_mul_ps(ScaledUpperHalves(_mm_unpacklo_epi16(_mm_setzero_si128(), h4)),
                        _mm_castsi128_ps(_mm_set1_epi32(0x77800000)));  // x 2^112
    }
    const __m128i h = _mm_unpacklo_epi16(h4, _mm_setzero_si128());
    const __m128i m = _mm_slli_epi32(h, 13);
    __m128i t = _mm_and_si128(m, _mm_set1_epi32(0x0FFFE000));
    const __m128i e = _mm_and_si128(m, _mm_set1_epi32(0x0F800000));
    const __m128i rebias = _mm_set1_epi32(0x38000000);
    const __m128i infNan = _mm_cmpeq_epi32(e, _mm_set1_epi32(0x0F800000));
    t = _mm_add_epi32(t, _mm_and_si128(infNan, rebias));
    const __m128i normal = _mm_add_epi32(t, rebias);
    const __m128i small = _mm_castps_si128(
        _mm_add_ps(_mm_castsi128_ps(_mm_add_epi32(t, _mm_set1_epi32(0x38800000))),
                   _mm_castsi128_ps(_mm_set1_epi32(static_cast<int32_t>(0xB8800000u)))));
    const __m128i isSmall = _mm_cmpeq_epi32(e, _mm_setzero_si128());
    const __m128i bits = _mm_or_si128(_mm_and_si128(isSmall, small), _mm_andnot_si128(isSmall, normal));
    const __m128i sign = _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x8000)), 16);
    return _mm_castsi128_ps(_mm_or_si128(bits, sign));
  }
}

inline __m128 LoadHalf4(const Half* p) {
  return HalfToFloat4(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

#if !QUARL_AVX2
// Eight halves: by scaling alone when none is an infinity or a NaN, else as
// a low and a high group of four.
inline void HalfToFloat8(__m128i h8, __m128& lo, __m128& hi) {
  if (_mm_movemask_epi8(InfOrNanHalves(h8)) == 0) {
    WidenFiniteHalf8(h8, lo, hi);
    return;
  }
  lo = HalfToFloat4(h8);
  hi = HalfToFloat4(_mm_unpackhi_epi64(h8, h8));
}
#endif

// dst[0 .. count) = HalfToFloat of src[0 .. count), count a multiple of 8.
// The SSE2 build widens each eight by scaling where none of them is an
// infinity or a NaN.
inline void WidenHalves(const Half* src, int64_t count, float* dst) {
  for (int64_t i = 0; i < count; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
#if QUARL_AVX2
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
#else
    __m128 lo, hi;
    HalfToFloat8(h, lo, hi);
    _mm_storeu_ps(dst + i, lo);
    _mm_storeu_ps(dst + i + 4, hi);
#endif
  }
}

// --- narrowing -------------------------------------------------------------

inline Half FloatToHalf(float f) {
  if constexpr (kAvx2) {
    // Rounding from the current mode (imm 4), which the library never changes.
    return static_cast<Half>(_cvtss_sh(f, _MM_FROUND_CUR_DIRECTION));
  } else {
    const uint32_t x = FloatBits(f);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t mag = x & 0x7FFFFFFFu;
    uint32_t r;
    if (mag >= 0x7F800000u) {
      r = mag > 0x7F800000u ? 0x7E00u : 0x7C00u;
    } else {
      // Scale by 2^-112 (exact; binary16 subnormals land on f32 subnormals),
      // then add half a binary16 unit and truncate: nearest, ties away.
      const float s = BitsFloat(x & 0x7FFFF000u) * BitsFloat(0x07800000u);
      r = (FloatBits(s) + 0x1000u) >> 13;
      if (r > 0x7C00u) r = 0x7C00u;
    }
    return static_cast<Half>(r | sign);
  }
}

#if !QUARL_AVX2
// The integer method on four lanes; each lane's result in its low 16 bits.
// The integer method's pattern of each magnitude m = bits & 0x7FFFF000:
// m scaled by 2^-112 (exact; binary16 subnormals land on f32 subnormals),
// half a binary16 unit added and the 13 bits below it dropped (nearest, ties
// away); above 0x7C00 for magnitudes that overflow.
inline __m128i RoundedScaledMagnitudes(__m128i m) {
  const __m128 s = _mm_mul_ps(_mm_castsi128_ps(m), _mm_castsi128_ps(_mm_set1_epi32(0x07800000)));
  return _mm_srli_epi32(_mm_add_epi32(_mm_castps_si128(s), _mm_set1_epi32(0x1000)), 13);
}

inline __m128i FloatToHalf4Lanes(__m128 v) {
  const __m128i x = _mm_castps_si128(v);
  const __m128i sign = _mm_and_si128(_mm_srli_epi32(x, 16), _mm_set1_epi32(0x8000));
  const __m128i mag = _mm_and_si128(x, _mm_set1_epi32(0x7FFFFFFF));
  __m128i r = RoundedScaledMagnitudes(_mm_and_si128(x, _mm_set1_epi32(0x7FFFF000)));
  const __m128i inf = _mm_set1_epi32(0x7C00);
  const __m128i over = _mm_cmpgt_epi32(r, inf);
  r = _mm_or_si128(_mm_and_si128(over, inf), _mm_andnot_si128(over, r));
  // Signed lane comparisons are exact here because the sign is cleared.
  const __m128i infOrNan = _mm_cmpgt_epi32(mag, _mm_set1_epi32(0x7F7FFFFF));
  const __m128i nan = _mm_cmpgt_epi32(mag, _mm_set1_epi32(0x7F800000));
  const __m128i special = _mm_or_si128(_mm_and_si128(nan, _mm_set1_epi32(0x7E00)), _mm_andnot_si128(nan, inf));
  r = _mm_or_si128(_mm_and_si128(infOrNan, special), _mm_andnot_si128(infOrNan, r));
  return _mm_or_si128(r, sign);
}

// Keeps the low 16 bits of every 32-bit lane of `lo` then `hi`, packed.
inline __m128i PackLow16(__m128i lo, __m128i hi) {
  // Sign-extending the low halves first makes the saturating pack exact.
  lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
  hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
  return _mm_packs_epi32(lo, hi);
}

// Two groups of four narrow and pack into 16 bytes.  Where every magnitude
// is below 65520 (no overflow, infinity or NaN) the integer method needs
// neither its clamp nor its special values: the scaled magnitude rounded and
// shifted is the pattern (at most 0x7BFF, so the signed pack is exact), and
// the signs are the top bits of the lanes' upper halves.
inline __m128i FloatToHalf8(__m128 lo, __m128 hi) {
  const __m128i keep = _mm_set1_epi32(0x7FFFF000);
  const __m128i limit = _mm_set1_epi32(0x477FF000);  // 65520
  const __m128i ml = _mm_and_si128(_mm_castps_si128(lo), keep);
  const __m128i mh = _mm_and_si128(_mm_castps_si128(hi), keep);
  const __m128i fits = _mm_and_si128(_mm_cmpgt_epi32(limit, ml), _mm_cmpgt_epi32(limit, mh));
  if (_mm_movemask_epi8(fits) != 0xFFFF) {
    return PackLow16(FloatToHalf4Lanes(lo), FloatToHalf4Lanes(hi));
  }
  const __m128i signs = _mm_packs_epi32(_mm_srai_epi32(_mm_castps_si128(lo), 16),
                                        _mm_srai_epi32(_mm_castps_si128(hi), 16));
  return _mm_or_si128(_mm_packs_epi32(RoundedScaledMagnitudes(ml), RoundedScaledMagnitudes(mh)),
                      _mm_and_si128(signs, _mm_set1_epi16(static_cast<int16_t>(0x8000))));
}
#endif

// Four halves in the low 64 bits of the result.
inline __m128i FloatToHalf4(__m128 v) {
#if QUARL_AVX2
  return _mm_cvtps_ph(v, _MM_FROUND_CUR_DIRECTION);
#else
  return FloatToHalf8(v, v);
#endif
}

inline void StoreHalf4(Half* p, __m128 v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), FloatToHalf4(v));
}

// HalfToFloat4(FloatToHalf4(v)): every lane rounded to the nearest binary16
// value, as an f32.  Where every lane is zero or lies in [2^-14, 65520) (its
// binary16 is a normal number, reached without overflow), the SSE2 build's
// narrowing is adding half a binary16 unit to the magnitude and clearing the
// 13 bits below it, which the bit pattern does directly: the scaling by
// 2^-112 and back cancels, and the sign rides along untouched.
inline __m128 RoundThroughHalf4(__m128 v) {
  if constexpr (!kAvx2) {
    // The range test on the magnitude's bits, one compare: a - 2^-14 below
    // 65520 - 2^-14 as unsigned numbers, which the offset by 2^31 turns into
    // a signed comparison.  Zeros fail it and are let through on a second
    // look, which sums of nonzero terms seldom need.
    constexpr uint32_t kLow = 0x38800000u;   // 2^-14
    constexpr uint32_t kHigh = 0x477FF000u;  // 65520
    const __m128i a = _mm_and_si128(_mm_castps_si128(v), _mm_set1_epi32(0x7FFFFFFF));
    __m128i plain = _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int32_t>(0x80000000u + (kHigh - kLow))),
                                    _mm_add_epi32(a, _mm_set1_epi32(static_cast<int32_t>(0x80000000u - kLow))));
    const auto fast = [&] {
      const __m128i rounded = _mm_add_epi32(_mm_castps_si128(v), _mm_set1_epi32(0x1000));
      return _mm_castsi128_ps(_mm_and_si128(rounded, _mm_set1_epi32(static_cast<int32_t>(0xFFFFE000u))));
    };
    if (__builtin_expect(_mm_movemask_ps(_mm_castsi128_ps(plain)) == 0xF, 1)) return fast();
    plain = _mm_or_si128(plain, _mm_cmpeq_epi32(a, _mm_setzero_si128()));
    if (_mm_movemask_ps(_mm_castsi128_ps(plain)) == 0xF) return fast();
  }
  return HalfToFloat4(FloatToHalf4(v));
}

// --- eight lanes -------------------------------------------------------------

#if QUARL_AVX2
inline __m256 HalfToFloat8(__m128i h8) { return _mm256_cvtph_ps(h8); }
inline __m256 LoadHalf8(const Half* p) {
  return HalfToFloat8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline __m128i FloatToHalf8(__m256 v) { return _mm256_cvtps_ph(v, _MM_FROUND_CUR_DIRECTION); }
inline void StoreHalf8(Half* p, __m256 v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), FloatToHalf8(v));
}
// HalfToFloat8(FloatToHalf8(v)).
inline __m256 RoundThroughHalf8(__m256 v) { return HalfToFloat8(FloatToHalf8(v)); }
#endif

}  // namespace quarl::QUARL_BUILD_NS
