// Single-precision sin, cos, tan, asin, acos and atan.
//
// The argument is reduced and the kernels are evaluated in double precision,
// then rounded once to f32, which keeps every result within about half an
// ulp plus a tiny fraction.  Reduction by multiples of pi/2: a two-part
// Cody-Waite step below 2^20 and an exact integer product with the bits of
// 2/pi (Payne-Hanek) above, so every finite argument up to 3.4e38 is reduced
// correctly.  The vector forms run the Cody-Waite step and the kernels on
// double lanes and send the rare lanes of 2^20 and more (and infinities and
// NaNs) through the element form.
#pragma once

#include "frame/build.h"

#include <cmath>

#include "tensor/common/simd.h"

namespace quarl::QUARL_BUILD_NS {

inline constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
inline constexpr double kHalfPi = 0x1.921fb54442d18p+0;
inline constexpr double kQuarterPi = 0x1.921fb54442d18p-1;
// pi/2 = kHalfPiHigh + kHalfPiLow; kHalfPiHigh has 33 significant bits, so
// n * kHalfPiHigh is exact for |n| < 2^20.
inline constexpr double kHalfPiHigh = 0x1.921fb544p+0;
inline constexpr double kHalfPiLow = 0x1.0b4611a626331p-34;
// Adding and subtracting 1.5 * 2^52 rounds a double below 2^51 to an integer.
inline constexpr double kRoundMagic = 6755399441055744.0;
// Below this magnitude the Cody-Waite step is exact enough.
inline constexpr float kMediumLimit = 1048576.0f;
// Below this magnitude sin(x) and tan(x) round to x itself.
inline constexpr float kTinyAngle = 0x1p-12f;

// x = n * pi/2 + r with n an integer held in a double and |r| <= about pi/4.
template <class D>
D ReduceHalfPiMedium(D x, D& n) {
  const D magic = SplatDouble<D>(kRoundMagic);
  n = (x * SplatDouble<D>(kTwoOverPi) + magic) - magic;
  return (x - n * SplatDouble<D>(kHalfPiHigh)) - n * SplatDouble<D>(kHalfPiLow);
}

// sin(r) and cos(r) for |r| <= pi/4 + a little: Taylor polynomials whose
// truncation error stays below 1e-10 of the result.
template <class D>
D SinKernel(D r) {
  const D z = r * r;
  D p = SplatDouble<D>(-1.0 / 39916800.0);
  p = p * z + SplatDouble<D>(1.0 / 362880.0);
  p = p * z + SplatDouble<D>(-1.0 / 5040.0);
  p = p * z + SplatDouble<D>(1.0 / 120.0);
  p = p * z + SplatDouble<D>(-1.0 / 6.0);
  return r + r * z * p;
}

template <class D>
D CosKernel(D r) {
  const D z = r * r;
  D p = SplatDouble<D>(-1.0 / 3628800.0);
  p = p * z + SplatDouble<D>(1.0 / 40320.0);
  p = p * z + SplatDouble<D>(-1.0 / 720.0);
  p = p * z + SplatDouble<D>(1.0 / 24.0);
  p = p * z + SplatDouble<D>(-0.5);
  return SplatDouble<D>(1.0) + z * p;
}

// 2/pi as a binary fraction, 32 bits per word, most significant first.
// Seven words reach bit 224, beyond the last bit the largest float needs.
inline constexpr uint32_t kTwoOverPiBits[7] = {0xA2F9836Eu, 0x4E441529u, 0xFC2757D1u, 0xF534DDC0u,
                                               0xDB629599u, 0x3C439041u, 0xFE5163ABu};

// Reduction of a finite |x| >= 2^20 (any finite float works): x * 2/pi mod 4
// from the exact product of the 24-bit significand with 96 bits of 2/pi,
// taken from the first bit that can still reach the two integer bits.
inline double ReduceHalfPiLarge(float x, int32_t& quadrant) {
  using U128 = unsigned __int128;
  const uint32_t bits = FloatBits(x);
  const int32_t e = static_cast<int32_t>((bits >> 23) & 0xFFu) - 150;  // x = m * 2^e
  const uint64_t m = (bits & 0x007FFFFFu) | 0x00800000u;
  // Bits k <= e - 2 of 2/pi contribute multiples of 4: skip them.
  const int32_t first = e - 1 > 1 ? e - 1 : 1;
  const int32_t pos = first - 1;
  const int32_t word = pos >> 5;
  const int32_t shift = pos & 31;
  U128 window = static_cast<U128>(kTwoOverPiBits[word]) << 96 |
                static_cast<U128>(kTwoOverPiBits[word + 1]) << 64 |
                static_cast<U128>(kTwoOverPiBits[word + 2]) << 32 | kTwoOverPiBits[word + 3];
  window = (window << shift) >> 32;  // 96 bits starting at bit `first`
  const U128 product = window * m;   // below 2^120
  const int32_t point = first + 95 - e;  // binary point of the product
  int32_t q = static_cast<int32_t>(product >> point) & 3;
  // The fraction as a signed 64-bit fixed-point number in [-1/2, 1/2).
  const int64_t f = static_cast<int64_t>(static_cast<uint64_t>((product << (128 - point)) >> 64));
  if (f < 0) ++q;
  double r = static_cast<double>(f) * 0x1p-64 * kHalfPi;
  if (bits & 0x80000000u) {
    r = -r;
    q = -q;
  }
  quadrant = q;
  return r;
}

// Finite x: r and quadrant with x = quadrant * pi/2 + r.
inline double ReduceHalfPi(float x, int32_t& quadrant) {
  if (FloatBits(x) << 1 < FloatBits(kMediumLimit) << 1) {
    F64x1 n;
    const F64x1 r = ReduceHalfPiMedium(F64x1{x}, n);
    quadrant = static_cast<int32_t>(n.v);
    return r.v;
  }
  return ReduceHalfPiLarge(x, quadrant);
}

inline bool IsFiniteFloat(float x) { return (FloatBits(x) & 0x7F800000u) != 0x7F800000u; }

// sin(x), or cos(x) as sin over the next quadrant; NaN for infinities and NaN.
inline float SinCosOne(float x, bool cosine) {
  if (!IsFiniteFloat(x)) return x - x;
  if (!cosine && FloatBits(x) << 1 < FloatBits(kTinyAngle) << 1) return x;
  int32_t q;
  const F64x1 r{ReduceHalfPi(x, q)};
  if (cosine) ++q;
  const double v = (q & 1) ? CosKernel(r).v : SinKernel(r).v;
  return static_cast<float>((q & 2) ? -v : v);
}

inline float TanOne(float x) {
  if (!IsFiniteFloat(x)) return x - x;
  if (FloatBits(x) << 1 < FloatBits(kTinyAngle) << 1) return x;
  int32_t q;
  const F64x1 r{ReduceHalfPi(x, q)};
  const double s = SinKernel(r).v;
  const double c = CosKernel(r).v;
  return static_cast<float>((q & 1) ? -c / s : s / c);
}

// sin or cos on any lane type; vector lanes go through double halves.
template <bool kCosine, class V>
V SinCos(V x) {
  if constexpr (!kIsVector<V>) {
    return {SinCosOne(x.v, kCosine)};
  } else {
    using D = typename DoubleHalfOf<V>::Type;
    using I = IntOf<V>;
    D lo, hi, nlo, nhi;
    SplitDouble(x, lo, hi);
    const D rlo = ReduceHalfPiMedium(lo, nlo);
    const D rhi = ReduceHalfPiMedium(hi, nhi);
    const V s = JoinFloat(SinKernel(rlo), SinKernel(rhi));
    const V c = JoinFloat(CosKernel(rlo), CosKernel(rhi));
    I q = JoinInt(nlo, nhi);
    if constexpr (kCosine) q = q + SplatInt<I>(1);
    const auto odd = Eq(q & SplatInt<I>(1), SplatInt<I>(1));
    const I negate = ShiftLeft<30>(q & SplatInt<I>(2));
    V result = AsFloat(AsInt(Select(odd, c, s)) ^ negate);
    const V a = Abs(x);
    if constexpr (!kCosine) result = Select(Lt(a, Splat<V>(kTinyAngle)), x, result);
    // Large, infinite and NaN lanes: the element form, lane by lane.
    const int large = LaneBits(Ge(a, Splat<V>(kMediumLimit)) | IsNan(x));
    if (large != 0) {
      alignas(32) float in[kLanes<V>];
      alignas(32) float out[kLanes<V>];
      StoreLanes(in, x);
      StoreLanes(out, result);
      for (int k = 0; k < kLanes<V>; ++k) {
        if (large & (1 << k)) out[k] = SinCosOne(in[k], kCosine);
      }
      result = Load<V>(static_cast<const float*>(out));
    }
    return result;
  }
}

// atan(t) for t >= 0 (t = +inf included), in double.
inline double AtanNonNegative(double t) {
  double base = 0.0;
  bool invert = false;
  if (t > 1.0) {
    t = 1.0 / t;
    invert = true;
  }
  // tan(pi/8): above it, atan(t) = pi/4 + atan((t - 1) / (t + 1)).
  if (t > 0.41421356237309503) {
    base = kQuarterPi;
    t = (t - 1.0) / (t + 1.0);
  }
  // |t| <= tan(pi/8): the alternating series t (1 - z/3 + z^2/5 - ...) with
  // z = t^2 up to t^25; the first term left out is below 5e-12 of the sum.
  const double z = t * t;
  double p = 1.0 / 25.0;
  for (int k = 23; k >= 1; k -= 2) p = 1.0 / k - z * p;
  double a = base + t * p;
  if (invert) a = kHalfPi - a;
  return a;
}

// atan with the sign of x (atan(-0) = -0); a NaN stays a NaN of its sign.
inline double AtanSigned(double x) {
  if (x != x) return x + x;
  const double a = AtanNonNegative(x < 0 ? -x : x);
  return (x < 0 || (x == 0 && std::signbit(x))) ? -a : a;
}

inline float AtanOne(float x) { return static_cast<float>(AtanSigned(x)); }

// asin(x) = atan(x / sqrt((1 - x)(1 + x))): +-pi/2 at +-1, NaN beyond.
inline float AsinOne(float x) {
  const double d = static_cast<double>(x);
  const double c = (1.0 - d) * (1.0 + d);
  const double root = _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(c)));
  return static_cast<float>(AtanSigned(d / root));
}

// acos(x) = 2 atan(sqrt((1 - x) / (1 + x))): +0 at 1, pi at -1, NaN beyond.
inline float AcosOne(float x) {
  const double d = static_cast<double>(x);
  const double q = (1.0 - d) / (1.0 + d);
  const double root = _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(q)));
  return static_cast<float>(2.0 * AtanSigned(root));
}

}  // namespace quarl::QUARL_BUILD_NS
