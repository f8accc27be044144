// Arithmetic jobs on f32 and binary16 data: round (ties to even), floor,
// ceiling, negation, absolute value, reciprocal, square root, exponential
// and natural logarithm.
#include "frame/build.h"

#include <cmath>

#include "tensor/common/math.h"
#include "tensor/common/simd.h"
#include "tensor/elementwise/unary.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

// Rounding to an integer.  The AVX2 build uses the processor's rounding
// instruction; the SSE2 build has none and calls the library function once
// per element, lane by lane inside a vector block.  Zeros keep the sign of
// the input, magnitudes of 2^23 and more, infinities and NaNs pass.
enum class Rounding { kNearest, kDown, kUp };

template <Rounding mode>
float RoundOne(float x) {
  if constexpr (kAvx2) {
    constexpr int imm = mode == Rounding::kNearest ? _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC
                        : mode == Rounding::kDown  ? _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC
                                                   : _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC;
    const __m128 v = _mm_set_ss(x);
    return _mm_cvtss_f32(_mm_round_ss(v, v, imm));
  } else {
    if constexpr (mode == Rounding::kNearest) return std::rint(x);
    if constexpr (mode == Rounding::kDown) return std::floor(x);
    return std::ceil(x);
  }
}

template <Rounding mode>
struct RoundOp {
  template <class V> V operator()(V x) const {
#if QUARL_AVX2
    constexpr int imm = mode == Rounding::kNearest ? _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC
                        : mode == Rounding::kDown  ? _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC
                                                   : _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC;
    if constexpr (std::is_same_v<V, F32x8>) return {_mm256_round_ps(x.v, imm)};
    if constexpr (std::is_same_v<V, F32x4>) return {_mm_round_ps(x.v, imm)};
#endif
    return MapLanes(x, RoundOne<mode>);
  }
};

struct NegOp {
  template <class V> V operator()(V x) const { return Neg(x); }
};

struct AbsOp {
  template <class V> V operator()(V x) const { return Abs(x); }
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
