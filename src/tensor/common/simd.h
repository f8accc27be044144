// The SIMD layer: lane types that let one formula, written as a template over
// the lane type, run on one element (F32x1) and on a vector (F32x4, and F32x8
// in the AVX2 build) with the same operations in the same order.
//
// Every operation is one IEEE operation per lane, rounded to nearest even,
// except MulAddFused, which fuses on vector lanes of the AVX2 build only.
// Comparisons are the ordered IEEE ones (false when a lane is NaN); choices
// that must treat NaN in a particular way are spelled with Select and the
// comparison they need, or with PickLess / PickGreater, whose rule (the first
// operand when the comparison holds, else the second, NaNs included) is
// exactly that of the processor's min/max instructions.
#pragma once

#include "frame/build.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "tensor/common/half.h"

namespace quarl::QUARL_BUILD_NS {

// --- lane types ---------------------------------------------------------------

struct F32x1 { float v; };
struct M32x1 { bool v; };
struct I32x1 { int32_t v; };

struct F32x4 { __m128 v; };
struct M32x4 { __m128 v; };  // all-ones lanes are true
struct I32x4 { __m128i v; };

#if QUARL_AVX2
struct F32x8 { __m256 v; };
struct M32x8 { __m256 v; };
struct I32x8 { __m256i v; };
#endif

template <class V> struct LaneTraits;
template <> struct LaneTraits<F32x1> { static constexpr int kLanes = 1; using Mask = M32x1; using Int = I32x1; };
template <> struct LaneTraits<F32x4> { static constexpr int kLanes = 4; using Mask = M32x4; using Int = I32x4; };
#if QUARL_AVX2
template <> struct LaneTraits<F32x8> { static constexpr int kLanes = 8; using Mask = M32x8; using Int = I32x8; };
#endif

template <class V> inline constexpr int kLanes = LaneTraits<V>::kLanes;
template <class V> using MaskOf = typename LaneTraits<V>::Mask;
template <class V> using IntOf = typename LaneTraits<V>::Int;
// True for the vector lane types, false for the one-element type.
template <class V> inline constexpr bool kIsVector = kLanes<V> > 1;
// True where MulAddFused really fuses: vector lanes of the AVX2 build.
template <class V> inline constexpr bool kFuses = kAvx2 && kIsVector<V>;

// --- construction, loads and stores ---------------------------------------------

template <class V> V Splat(float c);
template <> inline F32x1 Splat<F32x1>(float c) { return {c}; }
template <> inline F32x4 Splat<F32x4>(float c) { return {_mm_set1_ps(c)}; }

template <class V> V SplatBits(uint32_t bits) { return Splat<V>(BitsFloat(bits)); }

template <class I> I SplatInt(int32_t c);
template <> inline I32x1 SplatInt<I32x1>(int32_t c) { return {c}; }
template <> inline I32x4 SplatInt<I32x4>(int32_t c) { return {_mm_set1_epi32(c)}; }

template <class V> V Load(const float* p);
template <> inline F32x1 Load<F32x1>(const float* p) { return {*p}; }
template <> inline F32x4 Load<F32x4>(const float* p) { return {_mm_loadu_ps(p)}; }
inline void Store(float* p, F32x1 a) { *p = a.v; }
inline void Store(float* p, F32x4 a) { _mm_storeu_ps(p, a.v); }

// binary16 storage: widened with HalfToFloat, narrowed with FloatToHalf.
template <class V> V Load(const Half* p);
template <> inline F32x1 Load<F32x1>(const Half* p) { return {HalfToFloat(*p)}; }
template <> inline F32x4 Load<F32x4>(const Half* p) { return {LoadHalf4(p)}; }
inline void Store(Half* p, F32x1 a) { *p = FloatToHalf(a.v); }
inline void Store(Half* p, F32x4 a) { StoreHalf4(p, a.v); }

#if QUARL_AVX2
template <> inline F32x8 Splat<F32x8>(float c) { return {_mm256_set1_ps(c)}; }
template <> inline I32x8 SplatInt<I32x8>(int32_t c) { return {_mm256_set1_epi32(c)}; }
template <> inline F32x8 Load<F32x8>(const float* p) { return {_mm256_loadu_ps(p)}; }
inline void Store(float* p, F32x8 a) { _mm256_storeu_ps(p, a.v); }
template <> inline F32x8 Load<F32x8>(const Half* p) { return {LoadHalf8(p)}; }
inline void Store(Half* p, F32x8 a) { StoreHalf8(p, a.v); }
#else
// Eight binary16 values as one 16-byte load widened in two groups of four,
// and two groups narrowed into one 16-byte store.
inline void LoadHalfPair(const Half* p, F32x4& lo, F32x4& hi) {
  HalfToFloat8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), lo.v, hi.v);
}
inline void StoreHalfPair(Half* p, F32x4 lo, F32x4 hi) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), FloatToHalf8(lo.v, hi.v));
}
#endif

// Streaming forms of the vector stores: the same bytes, written around the
// caches (no read of the destination's lines first).  The address must be
// aligned to the store's width (8 bytes for four binary16 values); a range
// that streams ends with StreamFence before the job hands its results on.
inline void StreamStore(float* p, F32x4 a) { _mm_stream_ps(p, a.v); }
inline void StreamStore(Half* p, F32x4 a) {
  _mm_stream_si64(reinterpret_cast<long long*>(p), _mm_cvtsi128_si64(FloatToHalf4(a.v)));
}
#if QUARL_AVX2
inline void StreamStore(float* p, F32x8 a) { _mm256_stream_ps(p, a.v); }
inline void StreamStore(Half* p, F32x8 a) {
  _mm_stream_si128(reinterpret_cast<__m128i*>(p), FloatToHalf8(a.v));
}
#else
inline void StreamStoreHalfPair(Half* p, F32x4 lo, F32x4 hi) {
  _mm_stream_si128(reinterpret_cast<__m128i*>(p), FloatToHalf8(lo.v, hi.v));
}
// StoreHalfPair, or StreamStoreHalfPair where `stream`.
template <bool stream>
inline void StoreHalfPairAs(Half* p, F32x4 lo, F32x4 hi) {
  if constexpr (stream) {
    StreamStoreHalfPair(p, lo, hi);
  } else {
    StoreHalfPair(p, lo, hi);
  }
}
#endif
// Store, or StreamStore where `stream`.
template <bool stream, class T, class V>
inline void StoreAs(T* p, V v) {
  if constexpr (stream) {
    StreamStore(p, v);
  } else {
    Store(p, v);
  }
}
// Orders the streamed stores before every later store of this thread, so
// that whoever learns of the job's end sees them.
inline void StreamFence() { _mm_sfence(); }

// Lane k of a vector, and a vector from per-lane values (for the few steps
// that run lane by lane).
inline void StoreLanes(float* p, F32x1 a) { p[0] = a.v; }
inline void StoreLanes(float* p, F32x4 a) { _mm_storeu_ps(p, a.v); }
#if QUARL_AVX2
inline void StoreLanes(float* p, F32x8 a) { _mm256_storeu_ps(p, a.v); }
#endif

// --- float arithmetic -----------------------------------------------------------

inline F32x1 operator+(F32x1 a, F32x1 b) { return {a.v + b.v}; }
inline F32x1 operator-(F32x1 a, F32x1 b) { return {a.v - b.v}; }
inline F32x1 operator*(F32x1 a, F32x1 b) { return {a.v * b.v}; }
inline F32x1 operator/(F32x1 a, F32x1 b) { return {a.v / b.v}; }
inline F32x4 operator+(F32x4 a, F32x4 b) { return {_mm_add_ps(a.v, b.v)}; }
inline F32x4 operator-(F32x4 a, F32x4 b) { return {_mm_sub_ps(a.v, b.v)}; }
inline F32x4 operator*(F32x4 a, F32x4 b) { return {_mm_mul_ps(a.v, b.v)}; }
inline F32x4 operator/(F32x4 a, F32x4 b) { return {_mm_div_ps(a.v, b.v)}; }
#if QUARL_AVX2
inline F32x8 operator+(F32x8 a, F32x8 b) { return {_mm256_add_ps(a.v, b.v)}; }
inline F32x8 operator-(F32x8 a, F32x8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
inline F32x8 operator*(F32x8 a, F32x8 b) { return {_mm256_mul_ps(a.v, b.v)}; }
inline F32x8 operator/(F32x8 a, F32x8 b) { return {_mm256_div_ps(a.v, b.v)}; }
#endif

// The IEEE square root: a negative operand gives the processor's default NaN.
inline F32x1 Sqrt(F32x1 a) {
  return {_mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(a.v)))};
}
inline F32x4 Sqrt(F32x4 a) { return {_mm_sqrt_ps(a.v)}; }
#if QUARL_AVX2
inline F32x8 Sqrt(F32x8 a) { return {_mm256_sqrt_ps(a.v)}; }
#endif

// a * b + c: fused (one rounding) on the vector lanes of the AVX2 build,
// two roundings everywhere else.
inline F32x1 MulAddFused(F32x1 a, F32x1 b, F32x1 c) { return a * b + c; }
inline F32x4 MulAddFused(F32x4 a, F32x4 b, F32x4 c) {
#if QUARL_AVX2
  return {_mm_fmadd_ps(a.v, b.v, c.v)};
#else
  return a * b + c;
#endif
}
#if QUARL_AVX2
inline F32x8 MulAddFused(F32x8 a, F32x8 b, F32x8 c) { return {_mm256_fmadd_ps(a.v, b.v, c.v)}; }
#endif

// --- bit views ------------------------------------------------------------------

inline I32x1 AsInt(F32x1 a) { return {static_cast<int32_t>(FloatBits(a.v))}; }
inline F32x1 AsFloat(I32x1 a) { return {BitsFloat(static_cast<uint32_t>(a.v))}; }
inline I32x4 AsInt(F32x4 a) { return {_mm_castps_si128(a.v)}; }
inline F32x4 AsFloat(I32x4 a) { return {_mm_castsi128_ps(a.v)}; }
#if QUARL_AVX2
inline I32x8 AsInt(F32x8 a) { return {_mm256_castps_si256(a.v)}; }
inline F32x8 AsFloat(I32x8 a) { return {_mm256_castsi256_ps(a.v)}; }
#endif

// --- integer lanes --------------------------------------------------------------

inline I32x1 operator+(I32x1 a, I32x1 b) {
  return {static_cast<int32_t>(static_cast<uint32_t>(a.v) + static_cast<uint32_t>(b.v))};
}
inline I32x1 operator-(I32x1 a, I32x1 b) {
  return {static_cast<int32_t>(static_cast<uint32_t>(a.v) - static_cast<uint32_t>(b.v))};
}
inline I32x1 operator&(I32x1 a, I32x1 b) { return {a.v & b.v}; }
inline I32x1 operator|(I32x1 a, I32x1 b) { return {a.v | b.v}; }
inline I32x1 operator^(I32x1 a, I32x1 b) { return {a.v ^ b.v}; }
template <int k> I32x1 ShiftLeft(I32x1 a) { return {static_cast<int32_t>(static_cast<uint32_t>(a.v) << k)}; }
template <int k> I32x1 ShiftRightArith(I32x1 a) { return {a.v >> k}; }
template <int k> I32x1 ShiftRightLogical(I32x1 a) { return {static_cast<int32_t>(static_cast<uint32_t>(a.v) >> k)}; }

inline I32x4 operator+(I32x4 a, I32x4 b) { return {_mm_add_epi32(a.v, b.v)}; }
inline I32x4 operator-(I32x4 a, I32x4 b) { return {_mm_sub_epi32(a.v, b.v)}; }
inline I32x4 operator&(I32x4 a, I32x4 b) { return {_mm_and_si128(a.v, b.v)}; }
inline I32x4 operator|(I32x4 a, I32x4 b) { return {_mm_or_si128(a.v, b.v)}; }
inline I32x4 operator^(I32x4 a, I32x4 b) { return {_mm_xor_si128(a.v, b.v)}; }
template <int k> I32x4 ShiftLeft(I32x4 a) { return {_mm_slli_epi32(a.v, k)}; }
template <int k> I32x4 ShiftRightArith(I32x4 a) { return {_mm_srai_epi32(a.v, k)}; }
template <int k> I32x4 ShiftRightLogical(I32x4 a) { return {_mm_srli_epi32(a.v, k)}; }

#if QUARL_AVX2
inline I32x8 operator+(I32x8 a, I32x8 b) { return {_mm256_add_epi32(a.v, b.v)}; }
inline I32x8 operator-(I32x8 a, I32x8 b) { return {_mm256_sub_epi32(a.v, b.v)}; }
inline I32x8 operator&(I32x8 a, I32x8 b) { return {_mm256_and_si256(a.v, b.v)}; }
inline I32x8 operator|(I32x8 a, I32x8 b) { return {_mm256_or_si256(a.v, b.v)}; }
inline I32x8 operator^(I32x8 a, I32x8 b) { return {_mm256_xor_si256(a.v, b.v)}; }
template <int k> I32x8 ShiftLeft(I32x8 a) { return {_mm256_slli_epi32(a.v, k)}; }
template <int k> I32x8 ShiftRightArith(I32x8 a) { return {_mm256_srai_epi32(a.v, k)}; }
template <int k> I32x8 ShiftRightLogical(I32x8 a) { return {_mm256_srli_epi32(a.v, k)}; }
#endif

// Float-to-integer conversions.  Out-of-range and NaN lanes give INT32_MIN
// (the processor's integer indefinite); callers select those lanes away.
// RoundToInt rounds to nearest, ties to even; TruncToInt rounds toward zero.
inline I32x1 RoundToInt(F32x1 a) { return {_mm_cvtss_si32(_mm_set_ss(a.v))}; }
inline I32x1 TruncToInt(F32x1 a) { return {_mm_cvttss_si32(_mm_set_ss(a.v))}; }
inline F32x1 ToFloat(I32x1 a) { return {static_cast<float>(a.v)}; }
inline I32x4 RoundToInt(F32x4 a) { return {_mm_cvtps_epi32(a.v)}; }
inline I32x4 TruncToInt(F32x4 a) { return {_mm_cvttps_epi32(a.v)}; }
inline F32x4 ToFloat(I32x4 a) { return {_mm_cvtepi32_ps(a.v)}; }
#if QUARL_AVX2
inline I32x8 RoundToInt(F32x8 a) { return {_mm256_cvtps_epi32(a.v)}; }
inline I32x8 TruncToInt(F32x8 a) { return {_mm256_cvttps_epi32(a.v)}; }
inline F32x8 ToFloat(I32x8 a) { return {_mm256_cvtepi32_ps(a.v)}; }
#endif

// --- sign-bit operations (exact for every bit pattern, NaN payloads kept) ---

template <class V> V Abs(V a) { return AsFloat(AsInt(a) & SplatInt<IntOf<V>>(0x7FFFFFFF)); }
template <class V> V Neg(V a) { return AsFloat(AsInt(a) ^ SplatInt<IntOf<V>>(INT32_MIN)); }
// The sign bit of `a` alone (as a float bit pattern).
template <class V> V SignBit(V a) { return AsFloat(AsInt(a) & SplatInt<IntOf<V>>(INT32_MIN)); }
// `magnitude` with the bits of `sign` or-ed in (apply a sign bit).
template <class V> V OrBits(V magnitude, V sign) { return AsFloat(AsInt(magnitude) | AsInt(sign)); }

// --- comparisons and masks ------------------------------------------------------

inline M32x1 Lt(F32x1 a, F32x1 b) { return {a.v < b.v}; }
inline M32x1 Le(F32x1 a, F32x1 b) { return {a.v <= b.v}; }
inline M32x1 Gt(F32x1 a, F32x1 b) { return {a.v > b.v}; }
inline M32x1 Ge(F32x1 a, F32x1 b) { return {a.v >= b.v}; }
inline M32x1 Eq(F32x1 a, F32x1 b) { return {a.v == b.v}; }
inline M32x1 IsNan(F32x1 a) { return {a.v != a.v}; }
inline M32x1 operator|(M32x1 a, M32x1 b) { return {a.v || b.v}; }
inline M32x1 operator&(M32x1 a, M32x1 b) { return {a.v && b.v}; }
inline M32x1 Lt(I32x1 a, I32x1 b) { return {a.v < b.v}; }
inline M32x1 Eq(I32x1 a, I32x1 b) { return {a.v == b.v}; }
inline F32x1 Select(M32x1 m, F32x1 a, F32x1 b) { return m.v ? a : b; }
// a where m is set, +0 elsewhere.
inline F32x1 SelectOrZero(M32x1 m, F32x1 a) { return {m.v ? a.v : 0.0f}; }
inline I32x1 Select(M32x1 m, I32x1 a, I32x1 b) { return m.v ? a : b; }
// (a < b) ? a : b and (a > b) ? a : b, lane by lane.
inline F32x1 PickLess(F32x1 a, F32x1 b) { return a.v < b.v ? a : b; }
inline F32x1 PickGreater(F32x1 a, F32x1 b) { return a.v > b.v ? a : b; }
inline bool Any(M32x1 m) { return m.v; }
inline bool All(M32x1 m) { return m.v; }
inline int LaneBits(M32x1 m) { return m.v ? 1 : 0; }

inline M32x4 Lt(F32x4 a, F32x4 b) { return {_mm_cmplt_ps(a.v, b.v)}; }
inline M32x4 Le(F32x4 a, F32x4 b) { return {_mm_cmple_ps(a.v, b.v)}; }
inline M32x4 Gt(F32x4 a, F32x4 b) { return {_mm_cmpgt_ps(a.v, b.v)}; }
inline M32x4 Ge(F32x4 a, F32x4 b) { return {_mm_cmpge_ps(a.v, b.v)}; }
inline M32x4 Eq(F32x4 a, F32x4 b) { return {_mm_cmpeq_ps(a.v, b.v)}; }
inline M32x4 IsNan(F32x4 a) { return {_mm_cmpunord_ps(a.v, a.v)}; }
inline M32x4 operator|(M32x4 a, M32x4 b) { return {_mm_or_ps(a.v, b.v)}; }
inline M32x4 operator&(M32x4 a, M32x4 b) { return {_mm_and_ps(a.v, b.v)}; }
inline M32x4 Lt(I32x4 a, I32x4 b) { return {_mm_castsi128_ps(_mm_cmplt_epi32(a.v, b.v))}; }
inline M32x4 Eq(I32x4 a, I32x4 b) { return {_mm_castsi128_ps(_mm_cmpeq_epi32(a.v, b.v))}; }
inline F32x4 Select(M32x4 m, F32x4 a, F32x4 b) {
  if constexpr (kAvx2) {
    return {_mm_blendv_ps(b.v, a.v, m.v)};
  } else {
    return {_mm_or_ps(_mm_and_ps(m.v, a.v), _mm_andnot_ps(m.v, b.v))};
  }
}
inline I32x4 Select(M32x4 m, I32x4 a, I32x4 b) { return AsInt(Select(m, AsFloat(a), AsFloat(b))); }
inline F32x4 SelectOrZero(M32x4 m, F32x4 a) { return {_mm_and_ps(m.v, a.v)}; }
inline F32x4 PickLess(F32x4 a, F32x4 b) { return {_mm_min_ps(a.v, b.v)}; }
inline F32x4 PickGreater(F32x4 a, F32x4 b) { return {_mm_max_ps(a.v, b.v)}; }
inline bool Any(M32x4 m) { return _mm_movemask_ps(m.v) != 0; }
inline bool All(M32x4 m) { return _mm_movemask_ps(m.v) == 0xF; }
inline int LaneBits(M32x4 m) { return _mm_movemask_ps(m.v); }

#if QUARL_AVX2
inline M32x8 Lt(F32x8 a, F32x8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ)}; }
inline M32x8 Le(F32x8 a, F32x8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LE_OQ)}; }
inline M32x8 Gt(F32x8 a, F32x8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ)}; }
inline M32x8 Ge(F32x8 a, F32x8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GE_OQ)}; }
inline M32x8 Eq(F32x8 a, F32x8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_EQ_OQ)}; }
inline M32x8 IsNan(F32x8 a) { return {_mm256_cmp_ps(a.v, a.v, _CMP_UNORD_Q)}; }
inline M32x8 operator|(M32x8 a, M32x8 b) { return {_mm256_or_ps(a.v, b.v)}; }
inline M32x8 operator&(M32x8 a, M32x8 b) { return {_mm256_and_ps(a.v, b.v)}; }
inline M32x8 Lt(I32x8 a, I32x8 b) { return {_mm256_castsi256_ps(_mm256_cmpgt_epi32(b.v, a.v))}; }
inline M32x8 Eq(I32x8 a, I32x8 b) { return {_mm256_castsi256_ps(_mm256_cmpeq_epi32(a.v, b.v))}; }
inline F32x8 Select(M32x8 m, F32x8 a, F32x8 b) { return {_mm256_blendv_ps(b.v, a.v, m.v)}; }
inline I32x8 Select(M32x8 m, I32x8 a, I32x8 b) { return AsInt(Select(m, AsFloat(a), AsFloat(b))); }
inline F32x8 SelectOrZero(M32x8 m, F32x8 a) { return {_mm256_and_ps(m.v, a.v)}; }
inline F32x8 PickLess(F32x8 a, F32x8 b) { return {_mm256_min_ps(a.v, b.v)}; }
inline F32x8 PickGreater(F32x8 a, F32x8 b) { return {_mm256_max_ps(a.v, b.v)}; }
inline bool Any(M32x8 m) { return _mm256_movemask_ps(m.v) != 0; }
inline bool All(M32x8 m) { return _mm256_movemask_ps(m.v) == 0xFF; }
inline int LaneBits(M32x8 m) { return _mm256_movemask_ps(m.v); }
#endif

// Bounds that let a NaN through: AtLeast(x, lo) is (x < lo) ? lo : x and
// AtMost(x, hi) is (x > hi) ? hi : x, so a NaN x comes back unchanged (the
// processor's max and min return their second operand when one is NaN).
inline F32x1 AtLeast(F32x1 x, F32x1 lo) { return x.v < lo.v ? lo : x; }
inline F32x1 AtMost(F32x1 x, F32x1 hi) { return x.v > hi.v ? hi : x; }
inline F32x4 AtLeast(F32x4 x, F32x4 lo) { return {_mm_max_ps(lo.v, x.v)}; }
inline F32x4 AtMost(F32x4 x, F32x4 hi) { return {_mm_min_ps(hi.v, x.v)}; }
#if QUARL_AVX2
inline F32x8 AtLeast(F32x8 x, F32x8 lo) { return {_mm256_max_ps(lo.v, x.v)}; }
inline F32x8 AtMost(F32x8 x, F32x8 hi) { return {_mm256_min_ps(hi.v, x.v)}; }
#endif

// --- 16-bit lanes: binary16 bit patterns --------------------------------------
// For operations whose binary16 result can be computed on the bit patterns
// themselves.  Masks are lanes of all ones (true) or zeros; comparisons are
// on the patterns as signed 16-bit integers.

struct U16x1 { uint16_t v; };
struct U16x8 { __m128i v; };
#if QUARL_AVX2
struct U16x16 { __m256i v; };
#endif

template <class H> struct HalfLaneTraits;
template <> struct HalfLaneTraits<U16x1> { static constexpr int kLanes = 1; using Float = F32x1; };
template <> struct HalfLaneTraits<U16x8> { static constexpr int kLanes = 8; using Float = F32x4; };
#if QUARL_AVX2
template <> struct HalfLaneTraits<U16x16> { static constexpr int kLanes = 16; using Float = F32x8; };
#endif
template <class H> inline constexpr int kHalfLanes = HalfLaneTraits<H>::kLanes;
// The float lanes that hold half of the 16-bit lanes (all of them for U16x1).
template <class H> using FloatHalfOf = typename HalfLaneTraits<H>::Float;

template <class H> H SplatHalf(uint16_t c);
template <> inline U16x1 SplatHalf<U16x1>(uint16_t c) { return {c}; }
template <> inline U16x8 SplatHalf<U16x8>(uint16_t c) { return {_mm_set1_epi16(static_cast<int16_t>(c))}; }

template <class H> H LoadHalves(const Half* p);
template <> inline U16x1 LoadHalves<U16x1>(const Half* p) { return {*p}; }
template <> inline U16x8 LoadHalves<U16x8>(const Half* p) {
  return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))};
}
inline void StoreHalves(Half* p, U16x1 a) { *p = a.v; }
inline void StoreHalves(Half* p, U16x8 a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a.v); }
inline void StreamHalves(Half* p, U16x8 a) { _mm_stream_si128(reinterpret_cast<__m128i*>(p), a.v); }

inline U16x1 operator&(U16x1 a, U16x1 b) { return {static_cast<uint16_t>(a.v & b.v)}; }
inline U16x1 operator|(U16x1 a, U16x1 b) { return {static_cast<uint16_t>(a.v | b.v)}; }
inline U16x1 operator^(U16x1 a, U16x1 b) { return {static_cast<uint16_t>(a.v ^ b.v)}; }
inline U16x1 operator+(U16x1 a, U16x1 b) { return {static_cast<uint16_t>(a.v + b.v)}; }
inline U16x1 operator-(U16x1 a, U16x1 b) { return {static_cast<uint16_t>(a.v - b.v)}; }
inline U16x1 GtSigned(U16x1 a, U16x1 b) {
  return {static_cast<uint16_t>(static_cast<int16_t>(a.v) > static_cast<int16_t>(b.v) ? 0xFFFF : 0)};
}
inline U16x1 EqLanes(U16x1 a, U16x1 b) { return {static_cast<uint16_t>(a.v == b.v ? 0xFFFF : 0)}; }
// All ones where the lane's top bit is set.
inline U16x1 TopBitMask(U16x1 a) { return {static_cast<uint16_t>(a.v & 0x8000u ? 0xFFFF : 0)}; }
inline U16x1 Select(U16x1 m, U16x1 a, U16x1 b) { return {static_cast<uint16_t>((m.v & a.v) | (~m.v & b.v))}; }
// Whether any lane of a lane mask (all ones or all zeros per lane) is set.
inline bool AnyLane(U16x1 m) { return m.v != 0; }
// Lane-wise minimum and maximum of the patterns as signed 16-bit integers.
inline U16x1 MinSigned(U16x1 a, U16x1 b) {
  return static_cast<int16_t>(a.v) < static_cast<int16_t>(b.v) ? a : b;
}
inline U16x1 MaxSigned(U16x1 a, U16x1 b) {
  return static_cast<int16_t>(a.v) > static_cast<int16_t>(b.v) ? a : b;
}
// a - b as unsigned 16-bit integers, 0 where b > a.
inline U16x1 SubSaturated(U16x1 a, U16x1 b) { return {static_cast<uint16_t>(a.v > b.v ? a.v - b.v : 0)}; }

inline U16x8 operator&(U16x8 a, U16x8 b) { return {_mm_and_si128(a.v, b.v)}; }
inline U16x8 operator|(U16x8 a, U16x8 b) { return {_mm_or_si128(a.v, b.v)}; }
inline U16x8 operator^(U16x8 a, U16x8 b) { return {_mm_xor_si128(a.v, b.v)}; }
inline U16x8 operator+(U16x8 a, U16x8 b) { return {_mm_add_epi16(a.v, b.v)}; }
inline U16x8 operator-(U16x8 a, U16x8 b) { return {_mm_sub_epi16(a.v, b.v)}; }
inline U16x8 GtSigned(U16x8 a, U16x8 b) { return {_mm_cmpgt_epi16(a.v, b.v)}; }
inline U16x8 EqLanes(U16x8 a, U16x8 b) { return {_mm_cmpeq_epi16(a.v, b.v)}; }
inline U16x8 TopBitMask(U16x8 a) { return {_mm_srai_epi16(a.v, 15)}; }
inline U16x8 Select(U16x8 m, U16x8 a, U16x8 b) {
  return {_mm_or_si128(_mm_and_si128(m.v, a.v), _mm_andnot_si128(m.v, b.v))};
}
inline U16x8 MinSigned(U16x8 a, U16x8 b) { return {_mm_min_epi16(a.v, b.v)}; }
inline U16x8 MaxSigned(U16x8 a, U16x8 b) { return {_mm_max_epi16(a.v, b.v)}; }
inline U16x8 SubSaturated(U16x8 a, U16x8 b) { return {_mm_subs_epu16(a.v, b.v)}; }
inline bool AnyLane(U16x8 m) { return _mm_movemask_epi8(m.v) != 0; }

// The scaled floats of binary16 patterns: the f32 with bits
// sign << 31 | (h & 0x7FFF) << 13, whose value is exactly the binary16 value
// times 2^-112 for every finite h (binary16 subnormals become f32
// subnormals); infinities and NaNs become finite values that are whole
// multiples of 2^-112.  The 8-lane form puts the even lanes in `lo` and the
// odd lanes in `hi` (ScaledHalfPairs), an order that ScaledMagnitudes undoes.
inline void ScaledFloats(U16x1 h, F32x1& lo, F32x1& hi) {
  const uint32_t u = h.v;
  lo.v = hi.v = BitsFloat((u & 0x8000u) << 16 | (u & 0x7FFFu) << 13);
}
inline void ScaledFloats(U16x8 h, F32x4& lo, F32x4& hi) { ScaledHalfPairs(h.v, lo.v, hi.v); }
// The binary16 magnitude patterns (bits 27..13) of scaled floats whose bits
// 30..28 and 12..0 are clear, as ScaledFloats gives them and as they stay
// when rounded to whole binary16 values, without the sign.
inline U16x1 ScaledMagnitudes(F32x1 lo, F32x1) {
  return {static_cast<uint16_t>((FloatBits(lo.v) & 0x7FFFFFFFu) >> 13)};
}
inline U16x8 ScaledMagnitudes(F32x4 lo, F32x4 hi) {
  // Even lanes: bits 27..13 down to 14..0, the sign shifted out on the way;
  // odd lanes: up to 30..16, the sign shifted out (their bits 12..0 land in
  // the even lane's bits 15..3, so they must be clear).
  const __m128i even = _mm_srli_epi32(_mm_slli_epi32(_mm_castps_si128(lo.v), 4), 17);
  return {_mm_or_si128(even, _mm_slli_epi32(_mm_castps_si128(hi.v), 3))};
}

// The same view of binary16 magnitudes (patterns with the sign bit clear):
// the f32 with bits m << 13, and back (bits >> 13, which must fit 15 bits).
// Cheaper than the signed form: one multiply-add of 16-bit pairs widens the
// even lanes into `lo` and one the odd lanes into `hi` (m < 2^15, so the
// signed products are exact), and two shifts and an or interleave them back.
inline void MagnitudeFloats(U16x1 m, F32x1& lo, F32x1& hi) {
  lo.v = hi.v = BitsFloat(uint32_t{m.v} << 13);
}
inline U16x1 MagnitudePatterns(F32x1 lo, F32x1) {
  return {static_cast<uint16_t>(FloatBits(lo.v) >> 13)};
}
inline void MagnitudeFloats(U16x8 m, F32x4& lo, F32x4& hi) {
  lo.v = _mm_castsi128_ps(_mm_madd_epi16(m.v, _mm_set1_epi32(1 << 13)));
  hi.v = _mm_castsi128_ps(_mm_madd_epi16(m.v, _mm_set1_epi32(1 << 29)));
}
inline U16x8 MagnitudePatterns(F32x4 lo, F32x4 hi) {
  return {_mm_or_si128(_mm_srli_epi32(_mm_castps_si128(lo.v), 13),
                       _mm_slli_epi32(_mm_castps_si128(hi.v), 3))};
}

#if QUARL_AVX2
template <> inline U16x16 SplatHalf<U16x16>(uint16_t c) {
  return {_mm256_set1_epi16(static_cast<int16_t>(c))};
}
template <> inline U16x16 LoadHalves<U16x16>(const Half* p) {
  return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))};
}
inline void StoreHalves(Half* p, U16x16 a) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), a.v); }
inline void StreamHalves(Half* p, U16x16 a) {
  _mm256_stream_si256(reinterpret_cast<__m256i*>(p), a.v);
}
inline U16x16 operator&(U16x16 a, U16x16 b) { return {_mm256_and_si256(a.v, b.v)}; }
inline U16x16 operator|(U16x16 a, U16x16 b) { return {_mm256_or_si256(a.v, b.v)}; }
inline U16x16 operator^(U16x16 a, U16x16 b) { return {_mm256_xor_si256(a.v, b.v)}; }
inline U16x16 operator+(U16x16 a, U16x16 b) { return {_mm256_add_epi16(a.v, b.v)}; }
inline U16x16 operator-(U16x16 a, U16x16 b) { return {_mm256_sub_epi16(a.v, b.v)}; }
inline U16x16 GtSigned(U16x16 a, U16x16 b) { return {_mm256_cmpgt_epi16(a.v, b.v)}; }
inline U16x16 EqLanes(U16x16 a, U16x16 b) { return {_mm256_cmpeq_epi16(a.v, b.v)}; }
inline U16x16 TopBitMask(U16x16 a) { return {_mm256_srai_epi16(a.v, 15)}; }
inline U16x16 Select(U16x16 m, U16x16 a, U16x16 b) { return {_mm256_blendv_epi8(b.v, a.v, m.v)}; }
inline U16x16 MinSigned(U16x16 a, U16x16 b) { return {_mm256_min_epi16(a.v, b.v)}; }
inline U16x16 MaxSigned(U16x16 a, U16x16 b) { return {_mm256_max_epi16(a.v, b.v)}; }
inline U16x16 SubSaturated(U16x16 a, U16x16 b) { return {_mm256_subs_epu16(a.v, b.v)}; }
inline bool AnyLane(U16x16 m) { return _mm256_movemask_epi8(m.v) != 0; }
inline void MagnitudeFloats(U16x16 m, F32x8& lo, F32x8& hi) {
  lo.v = _mm256_castsi256_ps(_mm256_madd_epi16(m.v, _mm256_set1_epi32(1 << 13)));
  hi.v = _mm256_castsi256_ps(_mm256_madd_epi16(m.v, _mm256_set1_epi32(1 << 29)));
}
inline U16x16 MagnitudePatterns(F32x8 lo, F32x8 hi) {
  return {_mm256_or_si256(_mm256_srli_epi32(_mm256_castps_si256(lo.v), 13),
                          _mm256_slli_epi32(_mm256_castps_si256(hi.v), 3))};
}
#endif

// --- double lanes ---------------------------------------------------------------
// For steps that need more than single precision: a float vector splits into
// double halves and joins back, rounding each lane once.

struct F64x1 { double v; };
struct F64x2 { __m128d v; };
#if QUARL_AVX2
struct F64x4 { __m256d v; };
#endif

template <class D> D SplatDouble(double c);
template <> inline F64x1 SplatDouble<F64x1>(double c) { return {c}; }
template <> inline F64x2 SplatDouble<F64x2>(double c) { return {_mm_set1_pd(c)}; }
inline F64x1 operator+(F64x1 a, F64x1 b) { return {a.v + b.v}; }
inline F64x1 operator-(F64x1 a, F64x1 b) { return {a.v - b.v}; }
inline F64x1 operator*(F64x1 a, F64x1 b) { return {a.v * b.v}; }
inline F64x2 operator+(F64x2 a, F64x2 b) { return {_mm_add_pd(a.v, b.v)}; }
inline F64x2 operator-(F64x2 a, F64x2 b) { return {_mm_sub_pd(a.v, b.v)}; }
inline F64x2 operator*(F64x2 a, F64x2 b) { return {_mm_mul_pd(a.v, b.v)}; }
inline F64x1 operator/(F64x1 a, F64x1 b) { return {a.v / b.v}; }
inline F64x2 operator/(F64x2 a, F64x2 b) { return {_mm_div_pd(a.v, b.v)}; }

// The double lanes that hold half of a float vector.
template <class V> struct DoubleHalfOf;
template <> struct DoubleHalfOf<F32x4> { using Type = F64x2; };

inline void SplitDouble(F32x4 a, F64x2& lo, F64x2& hi) {
  lo.v = _mm_cvtps_pd(a.v);
  hi.v = _mm_cvtps_pd(_mm_movehl_ps(a.v, a.v));
}
inline F32x4 JoinFloat(F64x2 lo, F64x2 hi) {
  return {_mm_movelh_ps(_mm_cvtpd_ps(lo.v), _mm_cvtpd_ps(hi.v))};
}
// Lanes that hold integers of magnitude below 2^31, as 32-bit lanes.
inline I32x4 JoinInt(F64x2 lo, F64x2 hi) {
  return {_mm_unpacklo_epi64(_mm_cvtpd_epi32(lo.v), _mm_cvtpd_epi32(hi.v))};
}

#if QUARL_AVX2
template <> inline F64x4 SplatDouble<F64x4>(double c) { return {_mm256_set1_pd(c)}; }
inline F64x4 operator+(F64x4 a, F64x4 b) { return {_mm256_add_pd(a.v, b.v)}; }
inline F64x4 operator-(F64x4 a, F64x4 b) { return {_mm256_sub_pd(a.v, b.v)}; }
inline F64x4 operator*(F64x4 a, F64x4 b) { return {_mm256_mul_pd(a.v, b.v)}; }
inline F64x4 operator/(F64x4 a, F64x4 b) { return {_mm256_div_pd(a.v, b.v)}; }
template <> struct DoubleHalfOf<F32x8> { using Type = F64x4; };
inline void SplitDouble(F32x8 a, F64x4& lo, F64x4& hi) {
  lo.v = _mm256_cvtps_pd(_mm256_castps256_ps128(a.v));
  hi.v = _mm256_cvtps_pd(_mm256_extractf128_ps(a.v, 1));
}
inline F32x8 JoinFloat(F64x4 lo, F64x4 hi) {
  return {_mm256_set_m128(_mm256_cvtpd_ps(hi.v), _mm256_cvtpd_ps(lo.v))};
}
inline I32x8 JoinInt(F64x4 lo, F64x4 hi) {
  return {_mm256_set_m128i(_mm256_cvtpd_epi32(hi.v), _mm256_cvtpd_epi32(lo.v))};
}
#endif

// --- lane-by-lane application -----------------------------------------------------

// Applies the scalar function f to every lane of a (for steps that the
// processor has no vector instruction for in this build).
template <class V, class F>
V MapLanes(V a, F&& f) {
  if constexpr (kIsVector<V>) {
    alignas(32) float lanes[kLanes<V>];
    StoreLanes(lanes, a);
    for (int k = 0; k < kLanes<V>; ++k) lanes[k] = f(lanes[k]);
    return Load<V>(static_cast<const float*>(lanes));
  } else {
    return {f(a.v)};
  }
}

}  // namespace quarl::QUARL_BUILD_NS
