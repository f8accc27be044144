// Trigonometric and hyperbolic jobs on f32 and binary16 data.  sin, cos,
// tan, asin, acos and atan are the standard functions with full-range
// argument reduction; the hyperbolic jobs evaluate their exp/log formulas in
// the order written, one rounding per step and no fusing outside exp and log.
#include "frame/build.h"

#include "tensor/common/math.h"
#include "tensor/common/simd.h"
#include "tensor/common/trig.h"
#include "tensor/elementwise/unary.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

struct SinOp {
  template <class V> V operator()(V x) const { return SinCos<false>(x); }
};

struct CosOp {
  template <class V> V operator()(V x) const { return SinCos<true>(x); }
};

// No vector form: these jobs run element by element in both builds.
struct TanOp {
  F32x1 operator()(F32x1 x) const { return {TanOne(x.v)}; }
};
struct AsinOp {
  F32x1 operator()(F32x1 x) const { return {AsinOne(x.v)}; }
};
struct AcosOp {
  F32x1 operator()(F32x1 x) const { return {AcosOne(x.v)}; }
};
struct AtanOp {
  F32x1 operator()(F32x1 x) const { return {AtanOne(x.v)}; }
};

// (exp(x) - exp(-x)) * 0.5: overflows with exp(|x|), before the halving.
struct SinhOp {
  template <class V> V operator()(V x) const {
    const V e1 = Exp(x);
    const V e2 = Exp(Neg(x));
    return (e1 - e2) * Splat<V>(0.5f);
  }
};

struct CoshOp {
  template <class V> V operator()(V x) const {
    const V e1 = Exp(x);
    const V e2 = Exp(Neg(x));
    return (e1 + e2) * Splat<V>(0.5f);
  }
};

// log(sqrt(x * x + 1) + x), with no odd-symmetry step for negative x.
struct AsinhOp {
  template <class V> V operator()(V x) const {
    const V t = x * x + Splat<V>(1.0f);
    const V s = Sqrt(t);
    return Log(s + x);
  }
};

struct AcoshOp {
  template <class V> V operator()(V x) const {
    const V t = x * x - Splat<V>(1.0f);
    const V s = Sqrt(t);
    return Log(s + x);
  }
};

// log((x + 1) / (1 - x)) * 0.5 with a true division.
struct AtanhOp {
  template <class V> V operator()(V x) const {
    const V one = Splat<V>(1.0f);
    const V q = (x + one) / (one - x);
    return Log(q) * Splat<V>(0.5f);
  }
};

constexpr UnaryBlocks kSinCosF32{kAvx2 ? 32 : 8};
constexpr UnaryBlocks kSinCosHalf{kAvx2 ? 16 : 4};
constexpr UnaryBlocks kHyperbolic{kAvx2 ? 8 : 4};
constexpr UnaryBlocks kAtanhHalf{4};
constexpr UnaryBlocks kNone{};

}  // namespace

QUARL_UNARY_JOBS(Sin, SinOp, kSinCosF32, kSinCosHalf)
QUARL_UNARY_JOBS(Cos, CosOp, kSinCosF32, kSinCosHalf)
QUARL_UNARY_JOBS(Tan, TanOp, kNone, kNone)
QUARL_UNARY_JOBS(Asin, AsinOp, kNone, kNone)
QUARL_UNARY_JOBS(Acos, AcosOp, kNone, kNone)
QUARL_UNARY_JOBS(Atan, AtanOp, kNone, kNone)
QUARL_UNARY_JOBS(Sinh, SinhOp, kHyperbolic, kHyperbolic)
QUARL_UNARY_JOBS(Cosh, CoshOp, kHyperbolic, kHyperbolic)
QUARL_UNARY_JOBS(Asinh, AsinhOp, kHyperbolic, kHyperbolic)
QUARL_UNARY_JOBS(Acosh, AcoshOp, kHyperbolic, kHyperbolic)
QUARL_UNARY_JOBS(Atanh, AtanhOp, kHyperbolic, kAtanhHalf)

}  // namespace quarl::QUARL_BUILD_NS
