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

// Round to nearest on binary16 magnitudes, through their scaled floats
// (value x 2^-112, see MagnitudeFloats): adding and subtracting 1.5 x 2^-89
// rounds a scaled float to a whole multiple of 2^-112, that is the binary16
// value to an integer, in the current rounding mode (nearest even by
// default), for every binary16 magnitude.  Infinities and NaNs are whole
// multiples already and pass.
template <class F>
F RoundScaled(F g) {
  const F magic = SplatBits<F>(0x13400000u);  // 1.5 x 2^-89
  return (g + magic) - magic;
}

// Floor (kDown) or ceiling (kUp) of signed scaled floats (see ScaledFloats)
// in fixed point, whatever the caller's rounding direction.  With
// M = +6144 x 2^-112 (floor) or -6144 x 2^-112 (ceiling), t = g + M lies in
// the binade of M for |x| < 2048, where the step of t is 2^-11 (times
// 2^-112) and its low 11 fraction bits hold the part of x below the units,
// in two's complement about M.  Clearing them rounds |t| down, which is
// M + floor(x) for t > 0 and M + ceil(x) for t < 0, and t - M is then exact.
// t = g + M is exact for every x that is a multiple of 2^-11 (all
// |x| >= 0.5).  Below that it rounds, in the caller's direction, to a
// neighbouring step, which keeps the result unless x is within 2^-11 of
// zero on the far side (-2^-11 < x < 0 for floor, 0 < x < 2^-11 for
// ceiling), where t can round to M itself: the caller fixes those.  From
// 2048 up every binary16 is a whole number and so is t, and the cleared
// bits are zero: such x, the infinities and the NaNs (as scaled floats)
// come back unchanged.  The sign of a zero result is the caller's to set.
template <Rounding mode, class F>
F DirectedScaled(F g) {
  const F offset = SplatBits<F>(mode == Rounding::kDown ? 0x0DC00000u : 0x8DC00000u);
  const F t = g + offset;
  return AsFloat(AsInt(t) & SplatInt<IntOf<F>>(static_cast<int32_t>(0xFFFFF800u))) - offset;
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
      return MagnitudePatterns(RoundScaled(lo), RoundScaled(hi)) | signAndQuiet;
    } else {
      // The result has the input's sign, zeros included (floor(-0) = -0,
      // ceil(-0.5) = -0).
      FloatHalfOf<H> lo, hi;
      ScaledFloats(h, lo, hi);
      H r = (h & SplatHalf<H>(0x8000)) |
            ScaledMagnitudes(DirectedScaled<mode>(lo), DirectedScaled<mode>(hi));
      // Blocks with a NaN, a zero or a magnitude below 2^-11 look again: the
      // doubled pattern, h + h mod 2^16, is in [0xF802, 0xFFFE] or
      // [0, 0x1FFE], one signed range once rotated by 0x87FE.  Such blocks
      // are rare, zeros aside, and zeros need nothing: the second test
      // drops them (they are among the rare lanes, so ^ clears them).
      const H twice = h + h;
      const H rare = GtSigned(SplatHalf<H>(0xA7FE), twice + SplatHalf<H>(0x87FE));
      if (AnyLane(rare) && AnyLane(rare ^ EqLanes(twice, SplatHalf<H>(0)))) {
        constexpr bool down = mode == Rounding::kDown;
        // -2^-11 < x < 0 (floor) or 0 < x < 2^-11 (ceiling): -1 or 1.
        const H nearZero = down ? GtSigned(SplatHalf<H>(0x9000), h) & GtSigned(h, SplatHalf<H>(0x8000))
                                : GtSigned(SplatHalf<H>(0x1000), h) & GtSigned(h, SplatHalf<H>(0x0000));
        r = Select(nearZero, SplatHalf<H>(down ? 0xBC00 : 0x3C00), r);
        r = Select(HalfNanMask(h), QuietedHalfNan(h), r);
      }
      return r;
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

constexpr UnaryBlocks kRoundF32{.large = kAvx2 ? 32 : 4, .stream = true};
constexpr UnaryBlocks kNegF32{.large = kAvx2 ? 32 : 8, .minimum = kAvx2 ? 0 : 12, .stream = true};
constexpr UnaryBlocks kWideF32{.large = kAvx2 ? 32 : 8, .stream = true};
constexpr UnaryBlocks kMathF32{kAvx2 ? 32 : 8};
constexpr UnaryBlocks kSimpleHalf{.large = kAvx2 ? 16 : 8, .small = kAvx2 ? 8 : 0, .stream = true};
constexpr UnaryBlocks kReciprocalHalf{.large = kAvx2 ? 64 : 8, .small = kAvx2 ? 8 : 0, .stream = true};
constexpr UnaryBlocks kSqrtHalf{.large = kAvx2 ? 16 : 4, .stream = true};
constexpr UnaryBlocks kMathHalf{kAvx2 ? 16 : 4};

}  // namespace

QUARL_UNARY_JOBS(Round, RoundOp<Rounding::kNearest>, kRoundF32, kSimpleHalf)
QUARL_UNARY_JOBS(Floor, RoundOp<Rounding::kDown>, kRoundF32, kSimpleHalf)
QUARL_UNARY_JOBS(Ceil, RoundOp<Rounding::kUp>, kRoundF32, kSimpleHalf)
QUARL_UNARY_JOBS(Neg, NegOp, kNegF32, kSimpleHalf)
QUARL_UNARY_JOBS(Abs, AbsOp, kWideF32, kSimpleHalf)
QUARL_UNARY_JOBS(Reciprocal, ReciprocalOp, kRoundF32, kReciprocalHalf)
QUARL_UNARY_JOBS(Sqrt, SqrtOp, kWideF32, kSqrtHalf)
QUARL_UNARY_JOBS(Exp, ExpOp, kMathF32, kMathHalf)
QUARL_UNARY_JOBS(Log, LogOp, kMathF32, kMathHalf)

}  // namespace quarl::QUARL_BUILD_NS
