// Pinned values of the activation and arithmetic jobs, and the exact
// operations against plain scalar references over a dense f32 sweep and all
// 65536 binary16 inputs.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "unary_support.h"

namespace quarl::test {
namespace {

// Infinity is written through numeric_limits so it can be a constexpr, while the two NaNs below
// come from bit patterns so that their exact sign and payload are known.
constexpr float kInf = std::numeric_limits<float>::infinity();
// The default positive quiet NaN pattern. SoftplusJob, TanhJob and LogJob rows expect exactly this
// pattern back, even for other NaN inputs.
const float kNan = FromBits(0x7FC00000u);
// A NaN with the sign bit set and a nonzero payload. The Softplus, Tanh and Log rows use it to
// show that those jobs drop both the sign and the payload; the atan check below uses it to show
// that AtanJob keeps the sign.
const float kNegNan = FromBits(0xFFC00001u);

// Any NaN is accepted where the expected value is this pattern.
constexpr uint32_t kAnyNan = 0x7FFFFFFFu;

// One pinned case: the job name, its two float parameters, a single input, and the result bits
// that both execution paths must produce.
struct Pinned {
  const char* job;
  float p0, p1;
  float x;
  // Because kAnyNan is itself a NaN pattern, no row can require exactly 0x7FFFFFFF; such a row
  // would accept any NaN instead.
  uint32_t expected;  // bits, or kAnyNan
};

// A short alias for Bits, so that expected values in the tables can be written as floats.
uint32_t B(float f) { return Bits(f); }

// Adds to the unary fixture a checker that compares pinned rows bit for bit on two different
// execution paths.
class UnaryValuesTest : public UnaryTest {
 protected:
  // Checks one row on the vector path (64 copies in one range, out of place)
  // and on the element path (in place).
  void Check(const Pinned& row) {
    // 64 identical copies give the single-range run vector blocks to process, so the pinned value
    // is checked on the vector path as well as on any tail.
    const std::vector<float> src(64, row.x);
    // One scripted range [0, 64) on this thread, out of place.
    const auto vec = RunOneRange(row.job, src, row.p0, row.p1);
    // RunInPlace takes its buffer by value, so src stays unchanged and can be passed to both runs;
    // the in-place run takes the element-by-element path.
    const auto one = RunInPlace(row.job, src, row.p0, row.p1);
    // Every copy is checked, not just the first, so that a lane-dependent difference inside a
    // block also shows up.
    for (int i = 0; i < 64; ++i) {
      for (float got : {vec[i], one[i]}) {
        if (row.expected == kAnyNan) {
          EXPECT_TRUE(std::isnan(got)) << row.job << "(" << row.x << ") = " << got;
        } else {
          // The message prints the input bits and the result bits in hex, because NaNs and signed
          // zeros look alike when printed as decimals.
          EXPECT_EQ(Bits(got), row.expected)
              << row.job << "(" << row.x << ", bits 0x" << std::hex << Bits(row.x) << ") = " << got
              << " (0x" << Bits(got) << ")";
        }
      }
    }
  }
};

TEST_P(UnaryValuesTest, ActivationValues) {
  // Several Relu6 rows follow from the rounding in Relu6Ref's (|x| - |x-6| + 6) / 2. For x = 1e8
  // the float spacing is 8, so x-6 rounds to 99999992, and (8 + 6) / 2 = 7. For x = 1e9, x-6
  // rounds back to 1e9, which gives (0 + 6) / 2 = 3.
  const Pinned rows[] = {
      {"ReluJob", 0, 0, -3.0f, B(0.0f)},
      {"ReluJob", 0, 0, -0.0f, B(0.0f)},
      {"ReluJob", 0, 0, -kInf, kAnyNan},
      {"ReluJob", 0, 0, kInf, B(kInf)},
      {"ReluJob", 0, 0, 3.0e38f, B(kInf)},
      {"ReluJob", 0, 0, kNan, kAnyNan},
      {"ReluJob", 0, 0, 2.5f, B(2.5f)},
      {"Relu6Job", 0, 0, 5.5f, B(5.5f)},
      {"Relu6Job", 0, 0, 7.0f, B(6.0f)},
      {"Relu6Job", 0, 0, -3.0f, B(0.0f)},
      {"Relu6Job", 0, 0, -0.0f, B(0.0f)},
      {"Relu6Job", 0, 0, 0.1f, 0x3DCCCCC0u},
      {"Relu6Job", 0, 0, -2.1f, B(-2.3841858e-07f)},
      {"Relu6Job", 0, 0, -5.9f, B(2.3841858e-07f)},
      {"Relu6Job", 0, 0, 1e-8f, B(0.0f)},
      {"Relu6Job", 0, 0, 1e8f, B(7.0f)},
      {"Relu6Job", 0, 0, 1e9f, B(3.0f)},
      {"Relu6Job", 0, 0, -134217728.0f, B(3.0f)},
      {"Relu6Job", 0, 0, kInf, kAnyNan},
      {"Relu6Job", 0, 0, -kInf, kAnyNan},
      {"Relu6Job", 0, 0, kNan, kAnyNan},
      {"LeakyReluJob", 0.6f, 0.4f, -0.0f, B(0.0f)},
      {"LeakyReluJob", 0.6f, 0.4f, kInf, B(kInf)},
      {"LeakyReluJob", 0.6f, 0.4f, -kInf, kAnyNan},
      {"LeakyReluJob", 1.0f, 0.0f, kInf, kAnyNan},
      {"LeakyReluJob", 0.6f, 0.4f, kNan, kAnyNan},
      {"LeakyReluJob", 0.6f, 0.4f, -2.0f, B(-2.0f * 0.6f + 2.0f * 0.4f)},
      {"EluJob", 1.0f, 0, kNan, kAnyNan},
      {"EluJob", 0.5f, 0, -kInf, B(-0.5f)},
      {"EluJob", 1.0f, 0, -0.0f, B(0.0f)},
      {"EluJob", 1.0f, 0, kInf, B(kInf)},
      {"EluJob", 2.0f, 0, -105.0f, B(-2.0f)},
      {"EluJob", 2.0f, 0, 3.0f, B(3.0f)},
      {"SeluJob", 1.6732632f, 1.050701f, kNan, kAnyNan},
      {"SeluJob", 1.6732632f, 1.050701f, -kInf, B(-1.6732632f * 1.050701f)},
      {"SeluJob", 1.6732632f, 1.050701f, -0.0f, B(0.0f)},
      {"SeluJob", 1.6732632f, 1.050701f, kInf, B(kInf)},
      {"SeluJob", 1.6732632f, 1.050701f, 2.0f, B(2.0f * 1.050701f)},
      {"SigmoidJob", 0, 0, 0.0f, B(0.5f)},
      {"SigmoidJob", 0, 0, -0.0f, B(0.5f)},
      {"SigmoidJob", 0, 0, kInf, B(1.0f)},
      {"SigmoidJob", 0, 0, -kInf, B(0.0f)},
      {"SigmoidJob", 0, 0, -89.0f, B(0.0f)},
      {"SigmoidJob", 0, 0, kNan, kAnyNan},
      {"HardSigmoidJob", 0.2f, 0.5f, kNan, B(1.0f)},
      {"HardSigmoidJob", 0.2f, 0.5f, -0.0f, B(0.5f)},
      {"HardSigmoidJob", 0.2f, 0.5f, kInf, B(1.0f)},
      {"HardSigmoidJob", 0.2f, 0.5f, -kInf, B(0.0f)},
      {"HardSigmoidJob", 0.2f, 0.5f, -100.0f, B(0.0f)},
      {"HardSigmoidJob", 0.2f, -0.0f, -0.0f, B(0.0f)},
      {"HardSigmoidJob", 0.2f, 2.0f, -0.0f, B(1.0f)},
      {"HardSigmoidJob", 0.2f, 0.5f, 1.0f, B(1.0f * 0.2f + 0.5f)},
      {"SoftplusJob", 0, 0, kNan, 0x7FC00000u},
      {"SoftplusJob", 0, 0, kNegNan, 0x7FC00000u},
      {"SoftplusJob", 0, 0, 0.0f, B(0.6931472f)},
      {"SoftplusJob", 0, 0, -0.0f, B(0.6931472f)},
      {"SoftplusJob", 0, 0, 100.0f, B(kInf)},
      {"SoftplusJob", 0, 0, -20.0f, B(0.0f)},
      {"SoftplusJob", 0, 0, kInf, B(kInf)},
      {"SoftplusJob", 0, 0, -kInf, B(0.0f)},
      {"SwishJob", 0, 0, kNan, kAnyNan},
      {"SwishJob", 0, 0, -0.0f, B(-0.0f)},
      {"SwishJob", 0, 0, kInf, B(kInf)},
      {"SwishJob", 0, 0, -kInf, kAnyNan},
      {"SwishJob", 0, 0, -89.0f, B(-0.0f)},
      {"TanhJob", 0, 0, 20.0f, B(1.0f)},
      {"TanhJob", 0, 0, 18.8f, B(1.0f)},
      {"TanhJob", 0, 0, -19.0f, B(-1.0f)},
      {"TanhJob", 0, 0, -0.0f, B(-0.0f)},
      {"TanhJob", 0, 0, 0.0f, B(0.0f)},
      {"TanhJob", 0, 0, kNan, 0x7FC00000u},
      {"TanhJob", 0, 0, kNegNan, 0x7FC00000u},
      {"TanhJob", 0, 0, kInf, B(1.0f)},
      {"TanhJob", 0, 0, -kInf, B(-1.0f)},
      {"ErfJob", 0, 0, 0.0f, B(0.0f)},
      {"ErfJob", 0, 0, -0.0f, B(0.0f)},
      {"ErfJob", 0, 0, 4.0f, B(1.0f)},
      {"ErfJob", 0, 0, 10.5f, B(1.0f)},
      {"ErfJob", 0, 0, -10.5f, B(-1.0f)},
      {"ErfJob", 0, 0, -kInf, B(-1.0f)},
      {"ErfJob", 0, 0, kInf, B(1.0f)},
      {"ErfJob", 0, 0, kNan, kAnyNan},
      {"ClipJob", -1.0f, 2.0f, kNan, B(2.0f)},
      {"ClipJob", -1.0f, kNan, kNan, B(-1.0f)},
      {"ClipJob", -1.0f, kNan, 5.0f, B(5.0f)},
      {"ClipJob", kNan, 1.0f, 0.5f, B(0.5f)},
      {"ClipJob", kNan, 1.0f, 3.0f, B(1.0f)},
      {"ClipJob", 2.0f, 1.0f, kNan, B(2.0f)},
      {"ClipJob", 2.0f, 1.0f, 0.0f, B(2.0f)},
      {"ClipJob", 2.0f, 1.0f, 1.5f, B(2.0f)},
      {"ClipJob", 2.0f, 1.0f, 5.0f, B(2.0f)},
      {"ClipJob", -1.0f, 1.0f, -0.0f, B(-0.0f)},
      {"ClipJob", -1.0f, 1.0f, kInf, B(1.0f)},
      {"ClipJob", -1.0f, 1.0f, -kInf, B(-1.0f)},
      {"ClipJob", -1.0f, 1.0f, 0.25f, B(0.25f)},
  };
  // Check records failures with EXPECT, so one bad row does not stop the others from running.
  for (const Pinned& row : rows) Check(row);
}

// Round rows pin ties-to-even: 0.5 gives 0, 2.5 gives 2, and -0.5 gives -0. The Neg and Abs rows
// pin that these jobs only flip or clear the sign bit and keep the NaN payload. SqrtJob expects
// the sign-set default NaN for negative inputs, while LogJob expects the positive one.
TEST_P(UnaryValuesTest, ArithmeticValues) {
  const Pinned rows[] = {
      {"RoundJob", 0, 0, 0.5f, B(0.0f)},
      {"RoundJob", 0, 0, 1.5f, B(2.0f)},
      {"RoundJob", 0, 0, 2.5f, B(2.0f)},
      {"RoundJob", 0, 0, -0.5f, B(-0.0f)},
      {"RoundJob", 0, 0, -1.5f, B(-2.0f)},
      {"RoundJob", 0, 0, -0.3f, B(-0.0f)},
      {"RoundJob", 0, 0, 8388609.0f, B(8388609.0f)},
      {"RoundJob", 0, 0, kInf, B(kInf)},
      {"RoundJob", 0, 0, -kInf, B(-kInf)},
      {"RoundJob", 0, 0, kNan, kAnyNan},
      {"FloorJob", 0, 0, -0.5f, B(-1.0f)},
      {"FloorJob", 0, 0, 0.7f, B(0.0f)},
      {"FloorJob", 0, 0, -0.0f, B(-0.0f)},
      {"FloorJob", 0, 0, -kInf, B(-kInf)},
      {"FloorJob", 0, 0, kNan, kAnyNan},
      {"CeilJob", 0, 0, -0.5f, B(-0.0f)},
      {"CeilJob", 0, 0, 0.2f, B(1.0f)},
      {"CeilJob", 0, 0, kInf, B(kInf)},
      {"CeilJob", 0, 0, kNan, kAnyNan},
      {"NegJob", 0, 0, FromBits(0x7FC00001u), 0xFFC00001u},
      {"NegJob", 0, 0, FromBits(0x7F800001u), 0xFF800001u},
      {"NegJob", 0, 0, 0.0f, B(-0.0f)},
      {"NegJob", 0, 0, 1.5f, B(-1.5f)},
      {"AbsJob", 0, 0, -0.0f, B(0.0f)},
      {"AbsJob", 0, 0, FromBits(0xFFC00001u), 0x7FC00001u},
      {"AbsJob", 0, 0, FromBits(0xFF800001u), 0x7F800001u},
      {"AbsJob", 0, 0, -kInf, B(kInf)},
      {"ReciprocalJob", 0, 0, 0.0f, B(kInf)},
      {"ReciprocalJob", 0, 0, -0.0f, B(-kInf)},
      {"ReciprocalJob", 0, 0, kInf, B(0.0f)},
      {"ReciprocalJob", 0, 0, -kInf, B(-0.0f)},
      {"ReciprocalJob", 0, 0, kNan, kAnyNan},
      {"ReciprocalJob", 0, 0, 3.0f, B(1.0f / 3.0f)},
      {"ReciprocalJob", 0, 0, 1.0e38f, B(1.0f / 1.0e38f)},
      {"SqrtJob", 0, 0, -1.0f, 0xFFC00000u},
      {"SqrtJob", 0, 0, -kInf, 0xFFC00000u},
      {"SqrtJob", 0, 0, -0.0f, B(-0.0f)},
      {"SqrtJob", 0, 0, kInf, B(kInf)},
      {"SqrtJob", 0, 0, kNan, kAnyNan},
      {"SqrtJob", 0, 0, 2.0f, B(1.41421354f)},
      {"ExpJob", 0, 0, 0.0f, B(1.0f)},
      {"ExpJob", 0, 0, -0.0f, B(1.0f)},
      {"ExpJob", 0, 0, 1.0f, B(2.7182817f)},
      {"ExpJob", 0, 0, -105.0f, B(0.0f)},
      {"ExpJob", 0, 0, -104.5f, B(0.0f)},
      {"ExpJob", 0, 0, 89.0f, B(kInf)},
      {"ExpJob", 0, 0, 102.0f, B(kInf)},
      {"ExpJob", 0, 0, 1000.0f, B(kInf)},
      {"ExpJob", 0, 0, -kInf, B(0.0f)},
      {"ExpJob", 0, 0, kInf, B(kInf)},
      {"ExpJob", 0, 0, kNan, kAnyNan},
      {"LogJob", 0, 0, 0.0f, 0xFF800000u},
      {"LogJob", 0, 0, -0.0f, 0xFF800000u},
      {"LogJob", 0, 0, -1.0f, 0x7FC00000u},
      {"LogJob", 0, 0, -kInf, 0x7FC00000u},
      {"LogJob", 0, 0, kNegNan, 0x7FC00000u},
      {"LogJob", 0, 0, FromBits(0x7F800001u), 0x7FC00000u},
      {"LogJob", 0, 0, FromBits(0x80000001u), 0x7FC00000u},
      {"LogJob", 0, 0, kInf, B(kInf)},
      {"LogJob", 0, 0, 1.0f, B(0.0f)},
      {"LogJob", 0, 0, 2.0f, B(0.6931472f)},
  };
  // Each row runs through both paths, in the same way as the activation rows.
  for (const Pinned& row : rows) Check(row);
}

// The exact-bit rows cover domain edges and overflow; the Near table further down covers interior
// values, whose last bits are not pinned.
TEST_P(UnaryValuesTest, TrigonometricAndHyperbolicValues) {
  // The float closest to pi/2. AsinJob(±1), AcosJob(0) and AtanJob(±inf) must all hit it exactly.
  const float halfPi = 1.5707964f;
  const Pinned rows[] = {
      {"SinhJob", 0, 0, 1e-10f, B(0.0f)},
      {"SinhJob", 0, 0, -0.0f, B(0.0f)},
      {"SinhJob", 0, 0, 89.0f, B(kInf)},
      {"SinhJob", 0, 0, -89.0f, B(-kInf)},
      {"CoshJob", 0, 0, 0.0f, B(1.0f)},
      {"CoshJob", 0, 0, 89.0f, B(kInf)},
      {"CoshJob", 0, 0, -89.0f, B(kInf)},
      {"AsinhJob", 0, 0, -0.0f, B(0.0f)},
      {"AsinhJob", 0, 0, -4096.0f, B(-kInf)},
      {"AsinhJob", 0, 0, 1e20f, B(kInf)},
      {"AsinhJob", 0, 0, -1e20f, B(kInf)},
      {"AcoshJob", 0, 0, 1.0f, B(0.0f)},
      {"AcoshJob", 0, 0, 0.5f, kAnyNan},
      {"AcoshJob", 0, 0, -2.0f, kAnyNan},
      {"AcoshJob", 0, 0, -5000.0f, B(-kInf)},
      {"AcoshJob", 0, 0, 1e20f, B(kInf)},
      {"AtanhJob", 0, 0, 1.0f, B(kInf)},
      {"AtanhJob", 0, 0, -1.0f, B(-kInf)},
      {"AtanhJob", 0, 0, 2.0f, kAnyNan},
      {"AtanhJob", 0, 0, -0.0f, B(0.0f)},
      {"AtanhJob", 0, 0, 1e-10f, B(0.0f)},
      {"AsinJob", 0, 0, 1.0f, B(halfPi)},
      {"AsinJob", 0, 0, -1.0f, B(-halfPi)},
      {"AsinJob", 0, 0, 1.5f, kAnyNan},
      {"AsinJob", 0, 0, -1.0000001f, kAnyNan},
      {"AsinJob", 0, 0, -0.0f, B(-0.0f)},
      {"AsinJob", 0, 0, kNan, kAnyNan},
      {"AcosJob", 0, 0, 1.0f, B(0.0f)},
      {"AcosJob", 0, 0, -1.0f, B(3.1415927f)},
      {"AcosJob", 0, 0, 0.0f, B(halfPi)},
      {"AcosJob", 0, 0, -0.0f, B(halfPi)},
      {"AcosJob", 0, 0, 1.0000001f, kAnyNan},
      {"AtanJob", 0, 0, kInf, B(halfPi)},
      {"AtanJob", 0, 0, -kInf, B(-halfPi)},
      {"AtanJob", 0, 0, -0.0f, B(-0.0f)},
      {"AtanJob", 0, 0, 1.0f, B(0.78539819f)},
      {"SinJob", 0, 0, kInf, kAnyNan},
      {"SinJob", 0, 0, -kInf, kAnyNan},
      {"SinJob", 0, 0, kNan, kAnyNan},
      {"SinJob", 0, 0, -0.0f, B(-0.0f)},
      {"CosJob", 0, 0, kInf, kAnyNan},
      {"CosJob", 0, 0, -kInf, kAnyNan},
      {"CosJob", 0, 0, kNan, kAnyNan},
      {"CosJob", 0, 0, -0.0f, B(1.0f)},
      {"TanJob", 0, 0, kInf, kAnyNan},
      {"TanJob", 0, 0, -kInf, kAnyNan},
      {"TanJob", 0, 0, kNan, kAnyNan},
  };
  // These are the same two-path checks as above, applied to the trigonometric rows.
  for (const Pinned& row : rows) Check(row);
  // A NaN keeps its sign through atan.
  const auto atanNan = RunAll("AtanJob", std::vector<float>{kNegNan, kNan});
  // Only the NaN-ness and the sign are checked; the payload that AtanJob returns is left open.
  EXPECT_TRUE(std::isnan(atanNan[0]) && std::signbit(atanNan[0]));
  EXPECT_TRUE(std::isnan(atanNan[1]) && !std::signbit(atanNan[1]));

  // A tolerance case, for results that are checked to an absolute distance rather than to exact
  // bits.
  struct Near {
    const char* job;
    float x, value, tolerance;
  };
  // The SinhJob tolerance is scaled to its result, about 1.7e38, while the inverse-hyperbolic
  // cases use absolute tolerances of about 1e-6 to 1e-5.
  const Near near[] = {
      {"SinhJob", 88.72f, 1.6966e38f, 0.0002e38f},
      {"AsinhJob", 1.0f, 0.881374f, 1e-6f},
      {"AcoshJob", 2.0f, 1.31696f, 1e-5f},
      {"AtanhJob", 0.5f, 0.549306f, 1e-6f},
  };
  for (const Near& row : near) {
    const std::vector<float> src(64, row.x);
    // The braced list builds both result vectors before the loop, so the out-of-place single-range
    // run and the in-place run are checked by the same code.
    for (const auto& out : {RunOneRange(row.job, src), RunInPlace(row.job, src)}) {
      for (float got : out) EXPECT_NEAR(got, row.value, row.tolerance) << row.job << "(" << row.x << ")";
    }
  }
}

// Expected values are full 16-bit patterns, so "any NaN" needs its own flag instead of a sentinel
// pattern.
struct PinnedHalf {
  const char* job;
  uint16_t x;
  uint16_t expected;
  bool anyNan;
};

// Every half row gets the parameters -1 and 2. These are ClipHalfJob's bounds, which is why its
// NaN input expects 0x4000, that is 2.
TEST_P(UnaryValuesTest, HalfValues) {
  const PinnedHalf rows[] = {
      {"Relu6HalfJob", 0x7C00, 0, true},
      {"Relu6HalfJob", 0x0001, 0x0000, false},
      {"Relu6HalfJob", 0x0005, 0x0008, false},
      {"Relu6HalfJob", 0x4700, 0x4600, false},  // 7 -> 6
      {"NegHalfJob", 0x3C00, 0xBC00, false},
      {"NegHalfJob", 0x0000, 0x8000, false},
      {"NegHalfJob", 0x7E00, 0xFE00, false},
      {"AbsHalfJob", 0xFC00, 0x7C00, false},
      {"AbsHalfJob", 0xFE00, 0x7E00, false},
      {"ReciprocalHalfJob", 0x0001, 0x7C00, false},
      {"ReciprocalHalfJob", 0x8001, 0xFC00, false},
      {"SqrtHalfJob", 0xBC00, 0xFE00, false},
      {"ExpHalfJob", 0x4A00, 0x7C00, false},   // exp(12)
      {"ExpHalfJob", 0xCC80, 0x0000, false},   // exp(-18)
      {"LogHalfJob", 0xBC00, 0x7E00, false},   // log(-1)
      {"LogHalfJob", 0x0000, 0xFC00, false},
      {"RoundHalfJob", 0x4100, 0x4000, false},  // 2.5 -> 2
      {"RoundHalfJob", 0xB800, 0x8000, false},  // -0.5 -> -0
      {"TanhHalfJob", 0x7E00, 0x7E00, false},
      {"ClipHalfJob", 0x7E00, 0x4000, false},   // NaN -> hi = 2
      {"AsinHalfJob", 0x3C00, 0x3E48, false},   // asin(1) -> 1.5703125
      {"SinhHalfJob", 0x4A00, 0x7C00, false},   // sinh(12) is beyond binary16
      {"SinHalfJob", 0x7C00, 0, true},
  };
  for (const PinnedHalf& row : rows) {
    const std::vector<uint16_t> src(64, row.x);
    // The single-range path, with 64 copies of the input half pattern.
    const auto vec = RunOneRange(row.job, src, -1.0f, 2.0f);
    // The in-place element path, using the same parameters.
    const auto one = RunInPlace(row.job, src, -1.0f, 2.0f);
    for (int i = 0; i < 64; ++i) {
      for (uint16_t got : {vec[i], one[i]}) {
        if (row.anyNan) {
          EXPECT_TRUE(IsHalfNan(got)) << row.job << " 0x" << std::hex << row.x;
        } else {
          EXPECT_EQ(got, row.expected) << row.job << " 0x" << std::hex << row.x << " gave 0x" << got;
        }
      }
    }
  }
  // 1 / 65504 is a binary16 subnormal.
  const auto r = RunOneRange("ReciprocalHalfJob", std::vector<uint16_t>(8, 0x7BFF));
  // The reference is narrowed with the rounding of the build under test, because the SSE2 and AVX2
  // builds may round differently.
  EXPECT_EQ(r[0], ExpectedHalf(1.0f / 65504.0f));
  // Nonzero bit patterns below 0x0400 are positive binary16 subnormals; this bound and the next
  // one pin the result into that range.
  EXPECT_LT(r[0], 0x0400);
  EXPECT_GT(r[0], 0x0000);
  // Relu6 on binary16 is a clamp to [0, 6] for every finite input from 2^-11 up.
  const auto relu6 = RunAll("Relu6HalfJob", AllHalfValues());
  for (uint32_t h = 0; h < 65536; ++h) {
    const double v = HalfValue(static_cast<uint16_t>(h));
    // Infinities, NaNs and positive values under 1/2048 are skipped. The pinned rows show that the
    // tiny ones do not come back unchanged: 0x0001 gives 0 and 0x0005 gives 0x0008.
    if (!std::isfinite(v) || (v > 0 && v < 1.0 / 2048)) continue;
    // Negative values clamp to 0, and values above 6 clamp to 6. The comparison is done in double,
    // where every binary16 value is exact.
    const double clamped = v < 0 ? 0.0 : (v > 6 ? 6.0 : v);
    // ASSERT stops at the first mismatch, so a systematic fault produces one message instead of
    // thousands.
    ASSERT_EQ(HalfValue(relu6[h]), clamped) << std::hex << h;
  }
}

// The exact operations against a scalar reference written here.
struct ExactOp {
  // The base name; the tests add "Job" or "HalfJob" to it, so one table drives both the f32 and
  // the binary16 checks.
  const char* job;
  float p0, p1;
  // All references share one signature; operations without parameters ignore p0 and p1.
  float (*ref)(float x, float p0, float p1);
};

// nearbyint rounds in the current rounding mode, which by default is ties-to-even, matching the
// RoundJob rows.
float RoundRef(float x, float, float) { return std::nearbyint(x); }
float FloorRef(float x, float, float) { return std::floor(x); }
float CeilRef(float x, float, float) { return std::ceil(x); }
// Flips only the sign bit, so NaN payloads, signalling NaNs included, pass through unchanged.
float NegRef(float x, float, float) { return FromBits(Bits(x) ^ 0x80000000u); }
// Clears only the sign bit, with the same payload rule as NegRef.
float AbsRef(float x, float, float) { return FromBits(Bits(x) & 0x7FFFFFFFu); }
float ReciprocalRef(float x, float, float) { return 1.0f / x; }
float SqrtRef(float x, float, float) { return std::sqrt(x); }
// -inf gives NaN, and inputs at or above the threshold give infinity; for example 3.0e38 gives
// inf, as in the pinned ReluJob row.
float ReluRef(float x, float, float) {
  // This branch must come before the comparison below, since -inf <= 0 would otherwise return 0.
  if (x == -INFINITY) return NAN;
  // -0 <= 0 holds, so -0 gives +0. A NaN fails both comparisons and comes back unchanged.
  return x <= 0 ? 0.0f : (x >= 1.7014118e38f ? INFINITY : x);
}
// Each operation is a separate float step, so every intermediate result is rounded as in the job.
// Inf or NaN inputs give NaN, since inf - inf appears.
float Relu6Ref(float x, float, float) {
  const float ax = std::fabs(x);
  const float b = std::fabs(x - 6.0f);
  const float s = ax - b;
  const float t = s + 6.0f;
  return t * 0.5f;
}
// Computes x*c0 + |x|*c1. With 0.6 and 0.4, x = -2 gives -1.2 + 0.8, about -0.4. With -inf the
// terms are -inf and +inf, giving NaN. With c0 = 1, c1 = 0 and x = +inf, inf*0 is NaN, so the sum
// is NaN.
float LeakyRef(float x, float c0, float c1) {
  const float a = x * c0;
  const float b = std::fabs(x) * c1;
  return a + b;
}
// Applies the upper bound first. A NaN fails v < 1 and becomes 1, and -0 fails v > 0 and becomes
// +0, as the pinned HardSigmoid rows expect.
float HardSigmoidRef(float x, float alpha, float beta) {
  const float m = x * alpha;
  float v = m + beta;
  if (!(v < 1.0f)) v = 1.0f;
  return v > 0.0f ? v : 0.0f;
}
// Applies hi, then lo. A NaN x takes hi, and if hi is NaN too it then takes lo. When lo > hi every
// input ends at lo; for example, with lo = 2 and hi = 1, x = 5 gives h = 1 and then 2. -0 and +0
// compare equal, so zero bounds never replace a zero of the other sign.
float ClipRef(float x, float lo, float hi) {
  const float h = (hi < x || std::isnan(x)) ? hi : x;
  return (lo > h || std::isnan(h)) ? lo : h;
}

// The same table is run against the dense f32 sweep and against every binary16 input.
const ExactOp kExactOps[] = {
    {"Relu", 0, 0, ReluRef},
    {"Relu6", 0, 0, Relu6Ref},
    {"LeakyRelu", 0.6f, 0.4f, LeakyRef},
    {"LeakyRelu", -0.25f, 1.25f, LeakyRef},
    {"HardSigmoid", 0.2f, 0.5f, HardSigmoidRef},
    {"HardSigmoid", -1.5f, 0.25f, HardSigmoidRef},
    {"Clip", -1.5f, 2.25f, ClipRef},
    {"Clip", 3.0f, -3.0f, ClipRef},
    // Bounds where the comparisons' NaN and signed-zero rules decide.
    {"Clip", 0.0f, 6.0f, ClipRef},
    {"Clip", -0.0f, 6.0f, ClipRef},
    {"Clip", -2.0f, 0.0f, ClipRef},
    {"Clip", -2.0f, -0.0f, ClipRef},
    {"Clip", -0.0f, 0.0f, ClipRef},
    {"Clip", 0.0f, -0.0f, ClipRef},
    {"Clip", kNan, 1.0f, ClipRef},
    {"Clip", -1.0f, kNan, ClipRef},
    {"Clip", 1.0f, 1.0f, ClipRef},
    {"Clip", -INFINITY, INFINITY, ClipRef},
    {"Round", 0, 0, RoundRef},
    {"Floor", 0, 0, FloorRef},
    {"Ceil", 0, 0, CeilRef},
    {"Neg", 0, 0, NegRef},
    {"Abs", 0, 0, AbsRef},
    {"Reciprocal", 0, 0, ReciprocalRef},
    {"Sqrt", 0, 0, SqrtRef},
};

// DenseFloatSweep(12) yields 2^20 spread-out bit patterns plus 27 points × 2 signs × 17 neighbours
// = 918 extra values.
TEST_P(UnaryValuesTest, ExactOperationsOverDenseSweep) {
  const std::vector<float> sweep = DenseFloatSweep(12);
  for (const ExactOp& op : kExactOps) {
    // The name is built once per operation, because RunAll and RunInPlace take a C string.
    const std::string job = std::string(op.job) + "Job";
    const auto out = RunAll(job.c_str(), sweep, op.p0, op.p1);
    const auto in = RunInPlace(job.c_str(), sweep, op.p0, op.p1);
    // Holds the first failing index that any thread records. This need not be the smallest failing
    // index.
    std::atomic<int64_t> bad{-1};
    ParallelFor(static_cast<int64_t>(sweep.size()), [&](int64_t lo, int64_t hi) {
      for (int64_t i = lo; i < hi; ++i) {
        // SameValue accepts any two NaNs, so this sweep does not pin NaN payloads.
        const float want = op.ref(sweep[i], op.p0, op.p1);
        if (!SameValue(out[i], want) || !SameValue(in[i], want)) {
          int64_t none = -1;
          bad.compare_exchange_strong(none, i);
          // A thread that finds a failure stops scanning its own range; the other threads keep
          // going.
          return;
        }
      }
    });
    // Reports one failure per operation and moves on, so a single wrong operation does not hide
    // results for the rest of the table.
    if (bad >= 0) {
      const float x = sweep[bad];
      ADD_FAILURE() << job << " x=" << x << " (0x" << std::hex << Bits(x) << ") gave " << out[bad]
                    << " / " << in[bad] << ", want " << op.ref(x, op.p0, op.p1);
    }
  }
}

// Each binary16 input is widened exactly, passed through the f32 reference, and narrowed with the
// build's own rounding; the job must match that result bit for bit, up to the NaN payload.
TEST_P(UnaryValuesTest, ExactOperationsOverAllHalves) {
  const std::vector<uint16_t> all = AllHalfValues();
  for (const ExactOp& op : kExactOps) {
    const std::string job = std::string(op.job) + "HalfJob";
    const auto out = RunAll(job.c_str(), all, op.p0, op.p1);
    const auto in = RunInPlace(job.c_str(), all, op.p0, op.p1);
    for (uint32_t h = 0; h < 65536; ++h) {
      // NaNs keep their sign and payload when widened, so NegRef and AbsRef act on the original
      // payload bits.
      const float x = HalfToFloatRef(static_cast<uint16_t>(h));
      // The reference result is narrowed as the build narrows, so a double rounding in the job has
      // to match this one.
      const uint16_t want = ExpectedHalf(op.ref(x, op.p0, op.p1));
      // ASSERT stops the whole test at the first mismatching half pattern.
      ASSERT_TRUE(SameHalf(out[h], want)) << job << " 0x" << std::hex << h << " gave 0x" << out[h]
                                          << " want 0x" << want;
      ASSERT_TRUE(SameHalf(in[h], want)) << job << " 0x" << std::hex << h;
    }
  }
}

// Instantiates the parameterized fixture through the shared build macro, so each TEST_P above runs
// once for every parameter that the macro supplies.
QUARL_INSTANTIATE_BUILDS(UnaryValuesTest);

}  // namespace
}  // namespace quarl::test
