// Flat and Scalar-mode AddScaled, Mul, Div, Min and Max jobs on f32 and
// binary16 data.
#include "frame/build.h"

#include "tensor/elementwise/binary.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

constexpr UnaryBlocks kSimpleF32{kAvx2 ? 32 : 8, 0, kAvx2 ? 32 : 12};
constexpr UnaryBlocks kDivF32{kAvx2 ? 8 : 4};
constexpr UnaryBlocks kAddScaledHalf{kAvx2 ? 16 : 8};
constexpr UnaryBlocks kMulDivHalf{kAvx2 ? 64 : 8, kAvx2 ? 8 : 0};
constexpr UnaryBlocks kMinMaxHalf{kAvx2 ? 16 : 8, kAvx2 ? 8 : 0};

}  // namespace

QUARL_BINARY_JOBS(AddScaled, AddScaledOp, AddScaledOp, kSimpleF32, kAddScaledHalf)
QUARL_BINARY_JOBS(Mul, MulOp, MulOp, kSimpleF32, kMulDivHalf)
QUARL_BINARY_JOBS(Div, DivOp, DivOp, kDivF32, kMulDivHalf)
QUARL_BINARY_JOBS(Min, MinOp, MinHalfOp, kSimpleF32, kMinMaxHalf)
QUARL_BINARY_JOBS(Max, MaxOp, MaxHalfOp, kSimpleF32, kMinMaxHalf)

}  // namespace quarl::QUARL_BUILD_NS
