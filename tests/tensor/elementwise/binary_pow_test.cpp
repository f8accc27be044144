// Pow against the double-precision pow of the C library: within one ulp over
// dense sweeps of bases and exponents, the same special values for every pair
// of special operands, and the binary16 jobs equal to the narrowing of the
// f32 pow for all 65536 bases.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>

#include "binary_support.h"

namespace quarl::test {
namespace {

float PowRef(float x, float y) { return static_cast<float>(std::pow(static_cast<double>(x), static_cast<double>(y))); }

class BinaryPowTest : public BinaryTest {
 protected:
  // Both paths within `ulps` of the reference (NaN exactly where it is NaN);
  // returns the worst distance seen.
  int64_t ExpectNearReference(const std::vector<float>& a, const std::vector<float>& b, int64_t ulps) {
    const auto vec = RunFlat("PowJob", a, b, Path::kAllWorkers);
    auto one = a;
    BinaryJobData inPlace{one.data(), b.data(), one.data(), 1.0f};  // element path
    host().Run(Entry("PowJob"), &inPlace, static_cast<int32_t>(a.size()));
    int64_t worst = 0;
    const int64_t bad = FirstOutsideUlps(
        static_cast<int64_t>(a.size()), [&](int64_t i) { return PowRef(a[i], b[i]); }, vec, one, ulps, worst);
    if (bad >= 0) {
      ADD_FAILURE() << "pow(" << a[bad] << " [0x" << std::hex << Bits(a[bad]) << "], " << b[bad] << " [0x"
                    << Bits(b[bad]) << std::dec << "]) gave " << vec[bad] << " / " << one[bad]
                    << ", reference " << PowRef(a[bad], b[bad]);
    }
    return worst;
  }
};

// Every pair of special and ordinary operands, both signs: the limits, the
// exact powers, the domain errors and the NaN rules are those of the C pow.
TEST_P(BinaryPowTest, SpecialOperandsAgreeWithTheCLibrary) {
  const float inf = std::numeric_limits<float>::infinity();
  const float magnitudes[] = {0.0f, 1.0f, inf, std::numeric_limits<float>::quiet_NaN(), 0.5f, 2.0f, 3.0f,
                              8.0f, 1.0f / 3.0f, 0.75f, 1.5f, 127.0f, 128.0f, 149.0f, 150.0f, 1e-45f,
                              1e-40f, 1.17549435e-38f, 3.4028235e38f, 16777216.0f, 16777215.0f, 8388609.0f,
                              0.99999994f, 1.0000001f, 1e10f, 2.5f, 4.0f, 10.0f, 65504.0f};
  std::vector<float> ops;
  for (float m : magnitudes) {
    ops.push_back(m);
    ops.push_back(-m);
  }
  std::vector<float> a, b;
  for (float x : ops) {
    for (float y : ops) {
      a.push_back(x);
      b.push_back(y);
    }
  }
  EXPECT_LE(ExpectNearReference(a, b, 1), 1);
  // The exact results are exact.
  const auto got = RunFlat("PowJob", a, b, Path::kAllWorkers);
  for (size_t i = 0; i < a.size(); ++i) {
    const double exact = std::pow(static_cast<double>(a[i]), static_cast<double>(b[i]));
    if (std::isnan(exact) || static_cast<double>(static_cast<float>(exact)) != exact) continue;
    if (std::fabs(b[i]) > 200.0f || (std::floor(b[i]) != b[i] && b[i] != 0.5f && b[i] != -0.5f)) continue;
    ASSERT_EQ(Bits(got[i]), Bits(static_cast<float>(exact))) << "pow(" << a[i] << ", " << b[i] << ")";
  }
}

// Bases over a dense sweep of positive and negative bit patterns, against
// exponents that keep many results finite; results within one ulp.
TEST_P(BinaryPowTest, DenseSweepWithinOneUlp) {
  const std::vector<float> sweep = DenseFloatSweep(13);
  const float exponents[] = {0.5f, -0.5f, 2.0f, -1.0f, 3.0f, 1.0f / 3.0f, 0.1f, -2.75f, 7.0f, 1.5f, -0.001f, 25.5f};
  std::vector<float> a, b;
  for (float y : exponents) {
    for (float x : sweep) {
      a.push_back(x);
      b.push_back(y);
    }
  }
  // Random pairs: bases over many binades and near 1, exponents up to large
  // magnitudes, integers among them.
  std::mt19937 rng(2024);
  std::uniform_real_distribution<float> logBase(-60.0f, 60.0f), nearOne(-1e-4f, 1e-4f), expo(-40.0f, 40.0f);
  for (int i = 0; i < 200000; ++i) {
    float x, y;
    switch (i % 4) {
      case 0: x = std::exp2(logBase(rng)); y = expo(rng); break;
      case 1: x = 1.0f + nearOne(rng); y = expo(rng) * 1e5f; break;
      case 2: x = -std::exp2(logBase(rng) / 4); y = std::round(expo(rng)); break;
      default: x = std::exp2(logBase(rng) / 30); y = expo(rng) * 4; break;
    }
    a.push_back(x);
    b.push_back(y);
  }
  const int64_t worst = ExpectNearReference(a, b, 1);
  RecordProperty("pow_worst_ulp", std::to_string(worst));
}

// Scalar and Const modes run the same function as flat mode.
TEST_P(BinaryPowTest, ScalarAndConstEqualFlat) {
  const std::vector<float> sweep = DenseFloatSweep(14);
  for (float y : {0.5f, -3.0f, 2.2f, std::numeric_limits<float>::quiet_NaN(), -0.0f, 1e-3f}) {
    const std::vector<float> b(sweep.size(), y);
    const auto flat = RunFlat("PowJob", sweep, b, Path::kAllWorkers);
    const auto scalar = RunScalar("PowScalarJob", sweep, y, Path::kAllWorkers);
    const auto constant = RunConst("PowConstJob", sweep, y, Path::kAllWorkers);
    for (size_t i = 0; i < sweep.size(); ++i) {
      ASSERT_TRUE(SameValue(scalar[i], flat[i])) << sweep[i] << " ^ " << y;
      ASSERT_TRUE(SameValue(constant[i], flat[i])) << sweep[i] << " ^ " << y;
    }
  }
}

// The binary16 jobs: all bases against a spread of exponents (and all
// exponents against a spread of bases), equal to the narrowed f32 pow of the
// widened operands.
TEST_P(BinaryPowTest, HalfJobsNarrowTheF32Pow) {
  const std::vector<uint16_t> all = AllHalfValues();
  std::vector<float> wide(65536);
  for (uint32_t h = 0; h < 65536; ++h) wide[h] = HalfToFloatRef(static_cast<uint16_t>(h));
  const uint16_t spread[] = {0x0000, 0x8000, 0x3C00, 0xBC00, 0x3800, 0xB800, 0x4000, 0x4200, 0xC200,
                             0x7C00, 0xFC00, 0x7E00, 0x3555, 0x4B00, 0x0001, 0x5640, 0x2E66, 0x3BFF};
  for (uint16_t other : spread) {
    const std::vector<uint16_t> rest(65536, other);
    const std::vector<float> wideRest(65536, HalfToFloatRef(other));
    const auto bases = RunFlat("PowHalfJob", all, rest, Path::kAllWorkers);
    const auto basesF32 = RunFlat("PowJob", wide, wideRest, Path::kAllWorkers);
    const auto scalar = RunScalar("PowScalarHalfJob", all, other, Path::kAllWorkers);
    const auto constant = RunConst("PowConstHalfJob", all, HalfToFloatRef(other), Path::kAllWorkers);
    const auto exps = RunFlat("PowHalfJob", rest, all, Path::kAllWorkers);
    const auto expsF32 = RunFlat("PowJob", wideRest, wide, Path::kAllWorkers);
    for (uint32_t h = 0; h < 65536; ++h) {
      const uint16_t want = ExpectedHalf(basesF32[h]);
      ASSERT_TRUE(SameHalf(bases[h], want)) << std::hex << "0x" << h << " ^ 0x" << other;
      ASSERT_TRUE(SameHalf(scalar[h], want)) << std::hex << "0x" << h << " ^ 0x" << other;
      ASSERT_TRUE(SameHalf(constant[h], want)) << std::hex << "0x" << h << " ^ 0x" << other;
      ASSERT_TRUE(SameHalf(exps[h], ExpectedHalf(expsF32[h]))) << std::hex << "0x" << other << " ^ 0x" << h;
    }
  }
}

QUARL_INSTANTIATE_BUILDS(BinaryPowTest);

}  // namespace
}  // namespace quarl::test
