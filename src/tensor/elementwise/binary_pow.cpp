// Pow jobs on f32 and binary16 data: flat, Scalar mode, and Const mode with
// the exponent held in the record (the unary frame with src alone).
#include "frame/build.h"

#include "tensor/elementwise/binary.h"
#include "tensor/elementwise/unary.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

constexpr UnaryBlocks kPowF32{kAvx2 ? 32 : 8};
constexpr UnaryBlocks kPowHalf{kAvx2 ? 16 : 4};

// pow(x, param0); param0 stays an f32 in the binary16 job.
struct PowConstOp {
  static constexpr bool kHasParams = true;
  float exponent;
  PowConstOp(float p0, float) : exponent(p0) {}
  template <class V> V operator()(V x) const { return Pow(x, Splat<V>(exponent)); }
};

}  // namespace

QUARL_BINARY_JOBS(Pow, PowOp, PowOp, kPowF32, kPowHalf)

void PowConstJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  RunUnaryJob<kPowF32, float, PowConstOp>(jobData, ranges, jobIndex);
}

void PowConstHalfJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  RunUnaryJob<kPowHalf, Half, PowConstOp>(jobData, ranges, jobIndex);
}

}  // namespace quarl::QUARL_BUILD_NS
