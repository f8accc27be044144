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

// Rounding of binary16 values to integers through their scaled floats
// (value x 2^-112, see ScaledFloats): adding and subtracting 1.5 x 2^-89
// rounds a scaled float to a whole multiple of 2^-112, that is the binary16
// value to an integer, in the SSE unit's current direction (nearest even
// unless a DirectedRounding is in force), for every binary16 value.
// Infinities and NaNs are whole multiples already and pass.
template <class F>
F RoundScaled(F g) {
  const F magic = SplatBits<F>(0x13400000u);  // 1.5 x 2^-89
  return (g + magic) - magic;
}

#if !QUARL_AVX2
// Floor or ceiling of binary16 patterns while the SSE unit rounds toward
// minus or plus infinity (see DirectedRounding): RoundScaled then rounds
// their signed scaled floats straight down or up.  The sign is the input's
// (a zero result keeps it), and NaNs become the quiet NaN of the round trip.
struct DirectedScaledRounding {
  template <class H> H OnHalves(H h) const {
    FloatHalfOf<H> lo, hi;
    ScaledFloats(h, lo, hi);
    const H r = ScaledMagnitudes(RoundScaled(lo), RoundScaled(hi)) | (h & SplatHalf<H>(0x8000));
    // (Most blocks hold no NaN.)
    const H nan = HalfNanMask(h);
    return AnyLane(nan) ? Select(nan, QuietedHalfNan(h), r) : r;
  }
};

// Sets the SSE unit's rounding direction for the object's lifetime and then
// puts the caller's control and status word back.  Only arithmetic that is
// meant to round that way may run meanwhile: no host call, no other job code.
class DirectedRounding {
 public:
  explicit DirectedRounding(Rounding mode) : saved_(_mm_getcsr()) {
    const unsigned direction = mode == Rounding::kDown ? _MM_ROUND_DOWN : _MM_ROUND_UP;
    _mm_setcsr((saved_ & ~static_cast<unsigned>(_MM_ROUND_MASK)) | direction);
  }
  ~DirectedRounding() { _mm_setcsr(saved_); }
  DirectedRounding(const DirectedRounding&) = delete;
  DirectedRounding& operator=(const DirectedRounding&) = delete;

 private:
  unsigned saved_;
};
#endif

template <Rounding mode>
struct RoundOp {
  template <class V> V operator()(V x) const { return RoundToIntegral<mode>(x); }

  // Round to nearest works on the binary16 patterns in both builds.  The
  // SSE2 build floors and ceils them on the patterns too, one range at a
  // time with the rounding direction set for it; the AVX2 build does so as
  // f32 (the processor's conversions and rounding, exact for every
  // binary16), which is faster there than a pattern form.
  template <class H>
    requires(mode == Rounding::kNearest)
  H OnHalves(H h) const {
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
  }

#if !QUARL_AVX2
  template <class F>
    requires(mode != Rounding::kNearest)
  void WithPatternForm(F&& f) const {
    const DirectedRounding direction(mode);
    f(DirectedScaledRounding{});
  }
#endif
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
