// Single-precision exp, log and tanh written once over the lane types of the
// SIMD layer, so the element-by-element path (F32x1) and the vector blocks
// (F32x4, F32x8) share one formula.  Accuracy: within about 1 ulp of the
// correctly rounded result; subnormal results are delivered, not flushed.
//
// Differences between the two paths are deliberate: on vector lanes the AVX2
// build fuses the multiply-adds, and the power-of-two step of exp is picked
// with ties to even on vector lanes and ties away from zero on one element.
#pragma once

#include "frame/build.h"

#include "tensor/common/simd.h"

namespace quarl::QUARL_BUILD_NS {

inline constexpr uint32_t kQuietNanBits = 0x7FC00000u;
inline constexpr uint32_t kInfBits = 0x7F800000u;
inline constexpr uint32_t kNegInfBits = 0xFF800000u;

// a * b + c, fused exactly where MulAddFused fuses when `kVectorForm`, and
// always rounded twice otherwise (the element-by-element form on any lanes).
template <bool kVectorForm, class V>
V MulAddForm(V a, V b, V c) {
  if constexpr (kVectorForm) {
    return MulAddFused(a, b, c);
  } else {
    return a * b + c;
  }
}

// Horner step p * x + c, fused where the build's vector exp and log fuse.
template <class V, bool kVectorForm = kIsVector<V>>
V Horner(V p, V x, float c) {
  return MulAddForm<kVectorForm>(p, x, Splat<V>(c));
}

// 2^n for n in [-126, 127], built from its exponent bits.
template <class V>
V PowerOfTwo(IntOf<V> n) {
  return AsFloat(ShiftLeft<23>(n + SplatInt<IntOf<V>>(127)));
}

// The steps of exp.  kOneStep: the caller guarantees that |x| < kExpOneStepBound
// (no NaN), so the bounds never bite and y * 2^n is a normal number, which
// adding n to y's exponent field gives exactly; the two-step scaling gives
// the same bits there.
inline constexpr float kExpOneStepBound = 86.0f;

template <class V, bool kVectorForm, bool kOneStep>
[[gnu::always_inline]] inline V ExpSteps(V x) {
  using I = IntOf<V>;
  if constexpr (!kOneStep) {
    // Clamping x to [-104, overflowAbove] gives the same result as forcing
    // +0 below and +inf above: the steps below yield exactly +0 at -104 (the
    // result is below half the smallest subnormal) and +inf at either upper
    // bound, and a NaN passes both bounds.
    const float overflowAbove = kVectorForm ? 100.0f : 104.0f;
    x = AtMost(AtLeast(x, Splat<V>(-104.0f)), Splat<V>(overflowAbove));
  }
  const V t = x * Splat<V>(1.44269504f);
  I n;
  if constexpr (kVectorForm) {
    n = RoundToInt(t);
  } else {
    n = TruncToInt(t + OrBits(Splat<V>(0.5f), SignBit(t)));
  }
  const V fn = ToFloat(n);
  // ln 2 in two parts; n times the first part is exact for |n| < 512.
  V r = MulAddForm<kVectorForm>(fn, Splat<V>(-0.693359375f), x);
  r = MulAddForm<kVectorForm>(fn, Splat<V>(2.12194440e-4f), r);
  const V z = r * r;
  V p = Splat<V>(1.9875691500e-4f);
  p = Horner<V, kVectorForm>(p, r, 1.3981999507e-3f);
  p = Horner<V, kVectorForm>(p, r, 8.3334519073e-3f);
  p = Horner<V, kVectorForm>(p, r, 4.1665795894e-2f);
  p = Horner<V, kVectorForm>(p, r, 1.6666665459e-1f);
  p = Horner<V, kVectorForm>(p, r, 5.0000001201e-1f);
  const V y = MulAddForm<kVectorForm>(p, z, r) + Splat<V>(1.0f);
  if constexpr (kOneStep) {
    // |n| <= 124 here and y lies in [0.7, 1.5).
    return AsFloat(AsInt(y) + ShiftLeft<23>(n));
  } else {
    // n spans [-150, 150]: scale in two steps so that every factor is a
    // normal power of two and only the last product rounds (into the
    // subnormals, or to infinity).  y lies in [0.7, 1.5), so y * 2^n1 is
    // normal and exact, and adding n1 to y's exponent field computes it.
    const I n1 = ShiftRightArith<1>(n);
    const V scaled = AsFloat(AsInt(y) + ShiftLeft<23>(n1));
    return scaled * PowerOfTwo<V>(n - n1);
  }
}

// exp(x).  +inf when x > 104 (element form) or x > 100 (vector form), which
// covers every overflowing x; +0 below -104; NaN stays NaN.  The vector form
// is the default on vector lanes; the element form may be asked for on any
// lanes and then gives the element-by-element bits in every lane.  Vectors
// whose lanes all lie within kExpOneStepBound take the shorter steps.
// Always inlined: a call per vector would cost more than the steps save.
template <class V, bool kVectorForm = kIsVector<V>>
[[gnu::always_inline]] inline V Exp(V x) {
  if constexpr (kIsVector<V>) {
    if (All(Lt(Abs(x), Splat<V>(kExpOneStepBound)))) return ExpSteps<V, kVectorForm, true>(x);
  }
  return ExpSteps<V, kVectorForm, false>(x);
}

// ln(x).  ln(+-0) = -inf, ln(+inf) = +inf, and the positive quiet NaN
// 0x7FC00000 for every negative or NaN argument.  Subnormal arguments are
// scaled by 2^64 first.
template <class V>
V Log(V x) {
  using I = IntOf<V>;
  const auto tiny = Lt(x, Splat<V>(1.17549435e-38f));
  const V xs = Select(tiny, x * Splat<V>(18446744073709551616.0f), x);
  const I bits = AsInt(xs);
  // xs = m * 2^e with m in [0.5, 1).
  I e = ShiftRightLogical<23>(bits) - SplatInt<I>(126);
  e = Select(tiny, e - SplatInt<I>(64), e);
  const V m = AsFloat((bits & SplatInt<I>(0x007FFFFF)) | SplatInt<I>(0x3F000000));
  // Keep the reduced argument within [sqrt(1/2) - 1, sqrt(2) - 1).
  const auto low = Lt(m, Splat<V>(0.707106781186547524f));
  e = Select(low, e - SplatInt<I>(1), e);
  const V f = Select(low, m + m, m) - Splat<V>(1.0f);
  const V z = f * f;
  V p = Splat<V>(7.0376836292e-2f);
  p = Horner(p, f, -1.1514610310e-1f);
  p = Horner(p, f, 1.1676998740e-1f);
  p = Horner(p, f, -1.2420140846e-1f);
  p = Horner(p, f, 1.4249322787e-1f);
  p = Horner(p, f, -1.6668057665e-1f);
  p = Horner(p, f, 2.0000714765e-1f);
  p = Horner(p, f, -2.4999993993e-1f);
  p = Horner(p, f, 3.3333331174e-1f);
  V y = p * f * z;
  const V fe = ToFloat(e);
  y = MulAddFused(fe, Splat<V>(-2.12194440e-4f), y);
  y = MulAddFused(z, Splat<V>(-0.5f), y);
  V result = MulAddFused(fe, Splat<V>(0.693359375f), f + y);
  result = Select(Eq(x, SplatBits<V>(kInfBits)), x, result);
  result = Select(Eq(x, Splat<V>(0.0f)), SplatBits<V>(kNegInfBits), result);
  result = Select(Lt(x, Splat<V>(0.0f)) | IsNan(x), SplatBits<V>(kQuietNanBits), result);
  return result;
}

// tanh(x): magnitude exactly 1 above 18.714973, the sign of x applied by its
// sign bit (tanh(-0) = -0), and 0x7FC00000 for a NaN argument.  It uses the
// element form of exp on every lane type, so vector blocks give exactly the
// element-by-element bits.
template <class V>
V Tanh(V x) {
  const V a = Abs(x);
  // Small magnitudes: odd polynomial; larger ones: 1 - 2 / (exp(2a) + 1).
  const V s = a * a;
  V p = Splat<V>(-5.70498872745e-3f);
  p = p * s + Splat<V>(2.06390887954e-2f);
  p = p * s + Splat<V>(-5.37397155531e-2f);
  p = p * s + Splat<V>(1.33314422036e-1f);
  p = p * s + Splat<V>(-3.33332819422e-1f);
  const V small = p * s * a + a;
  const V e = Exp<V, false>(a + a);
  const V large = Splat<V>(1.0f) - Splat<V>(2.0f) / (e + Splat<V>(1.0f));
  V magnitude = Select(Lt(a, Splat<V>(0.625f)), small, large);
  magnitude = Select(Gt(a, Splat<V>(18.714973f)), Splat<V>(1.0f), magnitude);
  const V result = OrBits(magnitude, SignBit(x));
  return Select(IsNan(x), SplatBits<V>(kQuietNanBits), result);
}

}  // namespace quarl::QUARL_BUILD_NS
