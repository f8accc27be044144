// Arithmetic jobs on f32 and binary16 data: round (ties to even), floor,
// ceiling, negation, absolute value, reciprocal, square root, exponential
// and natural logarithm.
#include "frame/build.h"

#include "tensor/common/math.h"
#include "tensor/common/simd.h"
#include "tensor/elementwise/unary.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

// Rounding to an integer.  The AVX2 build uses the processor's rounding
// instruction.  The SSE2 build has none: it converts to int32 and back,
// rounding to nearest even (the current rounding mode, as rint) or toward
// zero, then steps one toward minus or plus infinity where floor or ceiling
// needs it; this gives the bits of the C library's rint, floor and ceil for
// every input.  Zeros keep the sign of the input; infinities, NaNs and
// magnitudes of 2^31 and more, which convert to INT32_MIN, pass unchanged.
enum class Rounding { kNearest, kDown, kUp };

#if QUARL_AVX2
template <Rounding mode>
inline constexpr int kRoundImm = mode == Rounding::kNearest ? _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC
                                 : mode == Rounding::kDown  ? _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC
                                                            : _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC;
#endif

template <Rounding mode, class V>
V RoundToIntegral(V x) {
#if QUARL_AVX2
  if constexpr (std::is_same_v<V, F32x8>) {
    return {_mm256_round_ps(x.v, kRoundImm<mode>)};
  } else if constexpr (std::is_same_v<V, F32x4>) {
    return {_mm_round_ps(x.v, kRoundImm<mode>)};
  } else {
    const __m128 v = _mm_set_ss(x.v);
    return {_mm_cvtss_f32(_mm_round_ss(v, v, kRoundImm<mode>))};
  }
#else
  const IntOf<V> t = mode == Rounding::kNearest ? RoundToInt(x) : TruncToInt(x);
  V r = ToFloat(t);
  // Truncation moved a negative non-integer up and a positive one down, so
  // one step fixes floor and ceiling: r + -1 or r + 1 where needed, r + 0
  // elsewhere (which is r: ToFloat gives +0, never -0, for zero).
  if constexpr (mode == Rounding::kDown) r = r + SelectOrZero(Gt(r, x), Splat<V>(-1.0f));
  if constexpr (mode == Rounding::kUp) r = r + SelectOrZero(Lt(r, x), Splat<V>(1.0f));
  // r's sign is the input's wherever r is not zero.
  r = OrBits(r, SignBit(x));
  // Every float that does not convert is a whole number, an infinity or a
  // NaN (kept unchanged, as the C library leaves NaNs); -2^31 converts
  // exactly and is kept too.  Most blocks hold none.
  const MaskOf<V> keep = Eq(t, SplatInt<IntOf<V>>(INT32_MIN));
  return Any(keep) ? Select(keep, x, r) : r;
#endif
}

// The same rounding on binary16 patterns, through their scaled floats
// (value x 2^-112, see ScaledFloats): adding and subtracting 1.5 x 2^-89
// rounds a scaled float to a whole multiple of 2^-112, that is the binary16
// value to an integer, nearest even, for every binary16 magnitude; one step
// is 2^-112.  Infinities and NaNs are whole multiples already and pass; the
// sign is the input's, and NaNs become the quiet NaN of the round trip.
template <Rounding mode, class F>
F RoundScaled(F g) {
  const F magic = SplatBits<F>(0x13400000u);  // 1.5 x 2^-89
  const F step = SplatBits<F>(0x07800000u);   // 2^-112
  F r = (g + magic) - magic;
  // (r + 0 turns a -0 into +0, which the callers' magnitudes do not see.)
  if constexpr (mode == Rounding::kDown) r = r - SelectOrZero(Gt(r, g), step);
  if constexpr (mode == Rounding::kUp) r = r + SelectOrZero(Lt(r, g), step);
  return r;
}

template <Rounding mode>
struct RoundOp {
  template <class V> V operator()(V x) const { return RoundToIntegral<mode>(x); }

  // The AVX2 build floors and ceils binary16 values as f32 (the processor's
  // conversions and rounding, exact for every binary16), which is faster
  // there than the pattern form.
  template <class H>
    requires(mode == Rounding::kNearest || !kAvx2)
  H OnHalves(H h) const {
    if constexpr (mode == Rounding::kNearest) {
      // Nearest is symmetric, so it rounds the magnitude alone.  A NaN gets
      // the quiet bit; the SSE2 build's round trip also drops its payload,
      // which rounding 0x7C00 (infinity) in its place does.
      const H m = h & SplatHalf<H>(0x7FFF);
      const H nan = GtSigned(m, SplatHalf<H>(0x7C00));
      H signAndQuiet = h ^ m;
      H rounded = m;
      // The SSE2 build skips the NaN steps for blocks without a NaN (the
      // usual case).
      if (kAvx2 || AnyLane(nan)) {
        signAndQuiet = signAndQuiet | (nan & SplatHalf<H>(0x0200));
        if constexpr (!kAvx2) rounded = MinSigned(m, SplatHalf<H>(0x7C00));
      }
      FloatHalfOf<H> lo, hi;
      MagnitudeFloats(rounded, lo, hi);
      return MagnitudePatterns(RoundScaled<mode>(lo), RoundScaled<mode>(hi)) | signAndQuiet;
    } else {
      FloatHalfOf<H> lo, hi;
      ScaledFloats(h, lo, hi);
      const H magnitude = ScaledMagnitudes(RoundScaled<mode>(lo), RoundScaled<mode>(hi));
      const H r = (h & SplatHalf<H>(0x8000)) | magnitude;
      // (Most blocks hold no NaN.)
      const H nan = HalfNanMask(h);
      return AnyLane(nan) ? Select(nan, QuietedHalfNan(h), r) : r;
    }
  }
};

// On binary16 patterns negation and absolute value are sign-bit operations
// too, except that a NaN becomes the quiet NaN of the round trip first.
struct NegOp {
  template <class V> V operator()(V x) const { return Neg(x); }
  template <class H> H OnHalves(H h) const {
    return Select(HalfNanMask(h), QuietedHalfNan(h), h) ^ SplatHalf<H>(0x8000);
  }
};

struct AbsOp {
  template <class V> V operator()(V x) const { return Abs(x); }
  template <class H> H OnHalves(H h) const {
    return Select(HalfNanMask(h), QuietedHalfNan(h), h) & SplatHalf<H>(0x7FFF);
  }
};

struct ReciprocalOp {
  template <class V> V operator()(V x) const { return Splat<V>(1.0f) / x; }
};

struct SqrtOp {
  template <class V> V operator()(V x) const { return Sqrt(x); }
};

struct ExpOp {
  template <class V> V operator()(V x) const { return Exp(x); }
};

struct LogOp {
  template <class V> V operator()(V x) const { return Log(x); }
};

constexpr UnaryBlocks kRoundF32{kAvx2 ? 32 : 4};
constexpr UnaryBlocks kNegF32{kAvx2 ? 32 : 8, 0, kAvx2 ? 0 : 12};
constexpr UnaryBlocks kWideF32{kAvx2 ? 32 : 8};
constexpr UnaryBlocks kSimpleHalf{kAvx2 ? 16 : 8, kAvx2 ? 8 : 0};
constexpr UnaryBlocks kReciprocalHalf{kAvx2 ? 64 : 8, kAvx2 ? 8 : 0};
constexpr UnaryBlocks kMathHalf{kAvx2 ? 16 : 4};

}  // namespace

QUARL_UNARY_JOBS(Round, RoundOp<Rounding::kNearest>, kRoundF32, kSimpleHalf)
QUARL_UNARY_JOBS(Floor, RoundOp<Rounding::kDown>, kRoundF32, kSimpleHalf)
QUARL_UNARY_JOBS(Ceil, RoundOp<Rounding::kUp>, kRoundF32, kSimpleHalf)
QUARL_UNARY_JOBS(Neg, NegOp, kNegF32, kSimpleHalf)
QUARL_UNARY_JOBS(Abs, AbsOp, kWideF32, kSimpleHalf)
QUARL_UNARY_JOBS(Reciprocal, ReciprocalOp, kRoundF32, kReciprocalHalf)
QUARL_UNARY_JOBS(Sqrt, SqrtOp, kWideF32, kMathHalf)
QUARL_UNARY_JOBS(Exp, ExpOp, kWideF32, kMathHalf)
QUARL_UNARY_JOBS(Log, LogOp, kWideF32, kMathHalf)

}  // namespace quarl::QUARL_BUILD_NS
