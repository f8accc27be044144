// Activation jobs on f32 and binary16 data: ReLU, ReLU6, leaky ReLU, ELU,
// SELU, sigmoid, hard sigmoid, softplus, swish, tanh, erf and clip.  Each
// formula is evaluated in the order written, one rounding per step; that order
// fixes the NaN, signed-zero and overflow behaviour of every job.
#include "frame/build.h"

#include "tensor/common/math.h"
#include "tensor/common/simd.h"
#include "tensor/elementwise/unary.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

struct ReluOp {
  template <class V> V operator()(V x) const { return (x + Abs(x)) * Splat<V>(0.5f); }

  // On binary16 patterns: every negative value gives +0, -inf gives the
  // default NaN (-inf + inf) narrowed, 0xFE00, and others pass.  A NaN input
  // gives a quiet NaN: 0x7E00 in the SSE2 build, the input with its quiet
  // bit set in the AVX2 build.  Its sign may differ from the widening
  // form's, whose addition x + |x| returns the NaN of whichever operand the
  // compiler puts first; no result pins the sign of a NaN.
  template <class H> H OnHalves(H h) const {
    if constexpr (!kAvx2) {
      // As signed 16-bit integers the negative values are below zero and the
      // positive NaNs above +inf: a maximum and a minimum leave every number
      // its result and a NaN +0 or +inf, which or-ing in 0x7E00 (NaNs) and
      // 0xFE00 (-inf) turns into the quiet NaNs.
      const H r = MinSigned(MaxSigned(h, SplatHalf<H>(0)), SplatHalf<H>(0x7C00));
      const H special = (HalfNanMask(h) & SplatHalf<H>(0x7E00)) |
                        (EqLanes(h, SplatHalf<H>(0xFC00)) & SplatHalf<H>(0xFE00));
      return r | special;
    } else {
      H r = Select(TopBitMask(h), SplatHalf<H>(0), h);
      r = Select(EqLanes(h, SplatHalf<H>(0xFC00)), SplatHalf<H>(0xFE00), r);
      return Select(HalfNanMask(h), QuietedHalfNan(h), r);
    }
  }
};

struct Relu6Op {
  template <class V> V operator()(V x) const {
    return ((Abs(x) - Abs(x + Splat<V>(-6.0f))) + Splat<V>(6.0f)) * Splat<V>(0.5f);
  }

  // The SSE2 build computes binary16 ReLU6 on the patterns where the formula
  // is exact: for a finite value that is negative, a zero or 2^-10 and more
  // (6 - x and every later step then fit in f32), a negative value or a zero
  // gives +0 and a positive one its minimum with 6.  A block with a positive
  // value below 2^-10 (where the steps round), an infinity or a NaN takes the
  // f32 form.
  template <class H>
    requires(!kAvx2)
  H OnHalves(H h) const {
    // The positive values below 2^-10 are the patterns 1 to 0x13FF, which
    // h + 0x7FFF (wrapping) takes to the signed numbers below -27649
    // (0x93FF); the infinities and NaNs have magnitudes from 0x7C00 on.
    const H tiny = GtSigned(SplatHalf<H>(0x93FF), h + SplatHalf<H>(0x7FFF));
    const H special = GtSigned(h & SplatHalf<H>(0x7FFF), SplatHalf<H>(0x7BFF));
    if (AnyLane(tiny | special)) return ThroughFloats(h, *this);
    // As signed 16-bit integers the negative values are below zero.
    return MinSigned(MaxSigned(h, SplatHalf<H>(0)), SplatHalf<H>(0x4600));
  }
};

struct LeakyReluOp {
  static constexpr bool kHasParams = true;
  float c0, c1;
  LeakyReluOp(float p0, float p1) : c0(p0), c1(p1) {}
  template <class V> V operator()(V x) const { return x * Splat<V>(c0) + Abs(x) * Splat<V>(c1); }
};

struct EluOp {
  static constexpr bool kHasParams = true;
  float alpha;
  EluOp(float p0, float) : alpha(p0) {}
  template <class V> V operator()(V x) const {
    const V negative = (Exp(x) - Splat<V>(1.0f)) * Splat<V>(alpha);
    return Select(Le(x, Splat<V>(0.0f)), negative, x);
  }
};

struct SeluOp {
  static constexpr bool kHasParams = true;
  float alpha, gamma;
  SeluOp(float p0, float p1) : alpha(p0), gamma(p1) {}
  template <class V> V operator()(V x) const {
    const V a = Splat<V>(alpha);
    const V g = Splat<V>(gamma);
    const V negative = (Exp(x) * a - a) * g;
    return Select(Le(x, Splat<V>(0.0f)), negative, x * g);
  }
};

struct SigmoidOp {
  template <class V> V operator()(V x) const {
    return Splat<V>(1.0f) / (Exp(Neg(x)) + Splat<V>(1.0f));
  }
};

struct HardSigmoidOp {
  static constexpr bool kHasParams = true;
  float alpha, beta;
  HardSigmoidOp(float p0, float p1) : alpha(p0), beta(p1) {}
  template <class V> V operator()(V x) const {
    const V one = Splat<V>(1.0f);
    const V zero = Splat<V>(0.0f);
    V v = x * Splat<V>(alpha) + Splat<V>(beta);
    // v < 1 ? v : 1, then v > 0 ? v : 0 (NaN gives 1, then 1).
    v = PickLess(v, one);
    return PickGreater(v, zero);
  }
};

struct SoftplusOp {
  template <class V> V operator()(V x) const { return Log(Exp(x) + Splat<V>(1.0f)); }
};

struct SwishOp {
  template <class V> V operator()(V x) const { return x / (Exp(Neg(x)) + Splat<V>(1.0f)); }
};

struct TanhOp {
  template <class V> V operator()(V x) const { return Tanh(x); }
};

// erf by the five-term rational approximation in t = 1 / (1 + 0.3275911 |x|).
struct ErfOp {
  template <class V> V operator()(V x) const {
    const V one = Splat<V>(1.0f);
    const V a = Abs(x);
    const V t = one / (a * SplatBits<V>(0x3EA7BA05u) + one);
    const V t2 = t * t;
    const V t3 = t * t2;
    const V t4 = t3 * t;
    const V t5 = t * t4;
    V p = t * SplatBits<V>(0x3E827906u) + t2 * SplatBits<V>(0xBE91A98Eu);
    p = p + t3 * SplatBits<V>(0x3FB5F0E3u);
    p = p + t4 * SplatBits<V>(0xBFBA00E3u);
    p = p + t5 * SplatBits<V>(0x3F87DC22u);
    // a * (-a), written as the negated square: the same value for every a.
    const V e = Exp(Neg(a * a));
    const V zero = Splat<V>(0.0f);
    // +-1 with the sign of x for x < 0 or x > 0; +0 for zeros and NaN.
    const V s = Select(Lt(x, zero) | Gt(x, zero), OrBits(one, SignBit(x)), zero);
    // A NaN x meets two NaNs of opposite signs in e * p; the result is fixed
    // here rather than left to the compiler's operand order: x quieted, with
    // a positive sign in the vector blocks and a negative one element by
    // element.
    const V quiet = a + a;
    return Select(IsNan(x), kIsVector<V> ? quiet : Neg(quiet), s * (one - e * p));
  }
};

// binary16 patterns in value order: the key of h is h for a positive sign
// and h ^ 0x7FFF (negative, -0 just below +0) for a negative one, as a signed
// 16-bit number; the keys of the non-NaN patterns run from -31745 (-inf) to
// 31744 (+inf).
inline int32_t KeyOfHalf(Half h) { return static_cast<int16_t>(h & 0x8000u ? h ^ 0x7FFFu : h); }
inline float ValueOfKey(int32_t key) {
  const auto h = static_cast<Half>(key < 0 ? (key & 0xFFFF) ^ 0x7FFF : key);
  return HalfToFloat(h);
}
constexpr int32_t kLowestKey = -31745;
constexpr int32_t kHighestKey = 31744;

// The largest key whose value is at most c (c not NaN).  The nearest
// binary16 value is at most one step from it, past a pair of zeros.
inline int32_t LastKeyAtMost(float c) {
  int32_t k = KeyOfHalf(FloatToHalf(c));
  while (k > kLowestKey && ValueOfKey(k) > c) --k;
  while (k < kHighestKey && ValueOfKey(k + 1) <= c) ++k;
  return k;
}
// The smallest key whose value is at least c (c not NaN).
inline int32_t FirstKeyAtLeast(float c) {
  int32_t k = KeyOfHalf(FloatToHalf(c));
  while (k < kHighestKey && ValueOfKey(k) < c) ++k;
  while (k > kLowestKey && ValueOfKey(k - 1) >= c) --k;
  return k;
}

// The key of every lane of x (an involution: it maps keys back to patterns).
template <class H>
inline H HalfKeys(H x) {
  return x ^ (TopBitMask(x) & SplatHalf<H>(0x7FFF));
}

// Binary16 clip with a narrowed hi that is a positive pattern (+0
// included) and a narrowed lo that is a negative one (-0 included), when
// the bounds clamp as keys (ClipOp::clampsKeys), as most clips do: the clamp
// on the patterns themselves.  As signed integers every negative pattern
// lies below the positive hi, and the positive ones (their NaNs above +inf)
// keep their order, so a signed minimum with hi clamps the positive side;
// as unsigned integers every positive pattern lies below the negative lo
// and the negative ones grow with their magnitude, so an unsigned minimum
// with lo (a - (a -sat b)) clamps the negative side.  The negative NaNs
// (patterns -1023 .. -1 as signed integers) reach lo there and are moved on
// to hi.
struct ClipAcrossZero {
  Half lo, hi;
  template <class H> H OnHalves(H x) const {
    H r = MinSigned(x, SplatHalf<H>(hi));
    r = r - SubSaturated(r, SplatHalf<H>(lo));
    const H negativeNan = GtSigned(x, SplatHalf<H>(0xFC00)) & GtSigned(SplatHalf<H>(0), x);
    return r + (negativeNan & SplatHalf<H>(static_cast<uint16_t>(hi - lo)));
  }
};

struct ClipOp {
  static constexpr bool kHasParams = true;
  float lo, hi;
  // For binary16 patterns: the narrowed bounds, and the bounds as keys
  // (hi < x exactly when key(x) > hiKey, lo > x exactly when key(x) < loKey,
  // never for a NaN bound), and whether a lane that takes hi goes on to lo.
  Half loHalf, hiHalf;
  int16_t hiKey, loKey;
  bool hiGivesLo;
  // True when clip is a clamp of the keys to [key(loHalf), key(hiHalf)]
  // (NaN x giving hiHalf): the bounds are numbers with lo <= hi, each
  // narrowed bound's key is the bound's own key or its neighbour outside
  // [loKey, hiKey] (so the inputs between them are themselves the narrowed
  // bound), and the narrowed bounds keep their order.  Signed-zero bounds
  // that narrow to the other zero fail the second condition.
  bool clampsKeys;
  // Whether ClipAcrossZero computes OnHalves.
  bool clampsAcrossZero;
  int32_t hiHalfKey, loHalfKey;
  // hi is neither NaN nor a zero: the f32 steps are one PickLess and one
  // PickGreater (any lo).
  bool pickForm;
  ClipOp(float p0, float p1) : lo(p0), hi(p1) {
    pickForm = hi == hi && hi != 0.0f;
    loHalf = FloatToHalf(lo);
    hiHalf = FloatToHalf(hi);
    hiKey = static_cast<int16_t>(hi != hi ? INT16_MAX : LastKeyAtMost(hi));
    loKey = static_cast<int16_t>(lo != lo ? INT16_MIN : FirstKeyAtLeast(lo));
    hiGivesLo = hi != hi || lo > hi;
    hiHalfKey = KeyOfHalf(hiHalf);
    loHalfKey = KeyOfHalf(loHalf);
    clampsKeys = lo == lo && hi == hi && lo <= hi && (hiHalfKey == hiKey || hiHalfKey == hiKey + 1) &&
                 (loHalfKey == loKey || loHalfKey == loKey - 1) && loHalfKey <= hiHalfKey;
    clampsAcrossZero = clampsKeys && (hiHalf & 0x8000) == 0 && (loHalf & 0x8000) != 0;
  }
  template <class V> V operator()(V x) const {
    const V l = Splat<V>(lo);
    const V h = Splat<V>(hi);
    if (pickForm) {
      // With hi a number other than zero, (hi < x or x is NaN) ? hi : x is
      // (x < hi) ? x : hi (the two differ only where x equals hi, and then x
      // has hi's bits), and it is never NaN, so the second step's NaN test
      // never holds and it is (lo > upper) ? lo : upper.
      return PickGreater(l, PickLess(x, h));
    }
    const V upper = Select(Lt(h, x) | IsNan(x), h, x);
    return Select(Gt(l, upper) | IsNan(upper), l, upper);
  }
  template <class F> void WithPatternForm(F&& f) const {
    if (clampsAcrossZero) {
      f(ClipAcrossZero{loHalf, hiHalf});
    } else {
      f(*this);
    }
  }
  // The f32 steps decide between x, hi and lo by comparisons only, and a
  // binary16 x narrows back to itself, so the result is x, hiHalf or loHalf.
  template <class H> H OnHalves(H x) const {
    const H key = HalfKeys(x);
    const H hiPattern = SplatHalf<H>(hiHalf);
    if (clampsKeys) {
      // Keys less 1023 (wrapping): the numbers keep their order in
      // [-32768, 30721] and the NaNs of either sign land above them, in
      // [30722, 32767], so the clamp itself sends a NaN to hiHalf.
      const H shift = SplatHalf<H>(1023);
      const H top = SplatHalf<H>(static_cast<uint16_t>(hiHalfKey - 1023));
      const H bottom = SplatHalf<H>(static_cast<uint16_t>(loHalfKey - 1023));
      return HalfKeys(MaxSigned(MinSigned(key - shift, top), bottom) + shift);
    }
    const H takesHi = HalfNanMask(x) | GtSigned(key, SplatHalf<H>(static_cast<uint16_t>(hiKey)));
    const H belowLo = GtSigned(SplatHalf<H>(static_cast<uint16_t>(loKey)), key);
    const H takesLo = Select(takesHi, SplatHalf<H>(hiGivesLo ? 0xFFFF : 0), belowLo);
    return Select(takesLo, SplatHalf<H>(loHalf), Select(takesHi, hiPattern, x));
  }
};

constexpr UnaryBlocks kSimpleF32{.large = kAvx2 ? 32 : 8, .stream = true};
constexpr UnaryBlocks kSimpleHalf{.large = kAvx2 ? 16 : 8, .stream = true};
constexpr UnaryBlocks kExpF32{kAvx2 ? 8 : 4};
constexpr UnaryBlocks kExpHalf{kAvx2 ? 8 : 4};
constexpr UnaryBlocks kExpHalfNarrow{4};
constexpr UnaryBlocks kNone{};

}  // namespace

QUARL_UNARY_JOBS(Relu, ReluOp, kSimpleF32, kSimpleHalf)
QUARL_UNARY_JOBS(Relu6, Relu6Op, kSimpleF32, kSimpleHalf)
QUARL_UNARY_JOBS(LeakyRelu, LeakyReluOp, kSimpleF32, kSimpleHalf)
QUARL_UNARY_JOBS(HardSigmoid, HardSigmoidOp, kSimpleF32, kSimpleHalf)
QUARL_UNARY_JOBS(Clip, ClipOp, kSimpleF32, kSimpleHalf)
QUARL_UNARY_JOBS(Elu, EluOp, kNone, kNone)
QUARL_UNARY_JOBS(Selu, SeluOp, kNone, kNone)
QUARL_UNARY_JOBS(Tanh, TanhOp, kExpF32, kExpHalf)
QUARL_UNARY_JOBS(Sigmoid, SigmoidOp, kExpF32, kExpHalfNarrow)
QUARL_UNARY_JOBS(Swish, SwishOp, kExpF32, kExpHalfNarrow)
QUARL_UNARY_JOBS(Softplus, SoftplusOp, kExpF32, kExpHalf)
QUARL_UNARY_JOBS(Erf, ErfOp, kExpF32, kExpHalf)

}  // namespace quarl::QUARL_BUILD_NS
