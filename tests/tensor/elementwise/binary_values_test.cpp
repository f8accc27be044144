// Pinned values of the binary jobs: NaN operands and signed zeros of the
// minimum and maximum (with the AVX2 binary16 ordering), division by zero,
// the two roundings of AddScaled, the special cases of pow, and Scalar mode
// reading b[0] again for every element.
#include <gtest/gtest.h>

#include <limits>

#include "binary_support.h"

namespace quarl::test {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNan = FromBits(0x7FC00000u);
// Two NaNs told apart by sign and payload.
const float kNanA = FromBits(0x7FC00123u);
const float kNanB = FromBits(0xFFC00456u);
constexpr uint32_t kAnyNan = 0xFFFFFFFFu;  // expected: some NaN

struct F32Case {
  const char* op;  // the flat job is op + "Job", Scalar op + "ScalarJob"
  float x, y;
  uint32_t want;  // bits, or kAnyNan
  float alpha = 1.0f;
};

const F32Case kF32Cases[] = {
    {"Min", kNan, 2.0f, 0x40000000u},
    {"Min", 2.0f, kNan, 0x40000000u},
    {"Min", 0.0f, -0.0f, 0x80000000u},
    {"Min", -0.0f, 0.0f, 0x00000000u},
    {"Min", kNanA, kNanB, 0x7FC00123u},
    {"Min", -kInf, kNan, 0xFF800000u},
    {"Min", 3.0f, -1.0f, 0xBF800000u},
    {"Max", 0.0f, -0.0f, 0x80000000u},
    {"Max", -0.0f, 0.0f, 0x00000000u},
    {"Max", kNanA, kNanB, 0x7FC00123u},
    {"Max", kNan, 2.0f, 0x40000000u},
    {"Max", 2.0f, kNan, 0x40000000u},
    {"Max", 3.0f, -1.0f, 0x40400000u},
    {"Div", 1.0f, 0.0f, 0x7F800000u},
    {"Div", 1.0f, -0.0f, 0xFF800000u},
    {"Div", -1.0f, 0.0f, 0xFF800000u},
    {"Div", -1.0f, -0.0f, 0x7F800000u},
    {"Div", 0.0f, 0.0f, kAnyNan},
    {"Div", kInf, -kInf, kAnyNan},
    {"Div", -0.0f, -5.0f, 0x00000000u},
    {"Div", 1.0f, 3.0f, 0x3EAAAAABu},  // correctly rounded, no estimate
    {"Mul", -0.0f, 5.0f, 0x80000000u},
    {"Mul", kInf, 0.0f, kAnyNan},
    {"Mul", 3.0e38f, 10.0f, 0x7F800000u},
    {"AddScaled", 5.0f, 3.0f, 0x40000000u, -1.0f},
    {"AddScaled", 5.0f, 3.0f, 0x41000000u, 1.0f},
    // The product rounds to 1 + 2^-11 before the sum: exactly +0 (a fused
    // multiply-add would leave 2^-24).
    {"AddScaled", -(1.0f + 0x1p-11f), 1.0f + 0x1p-12f, 0x00000000u, 1.0f + 0x1p-12f},
    {"AddScaled", kInf, kInf, kAnyNan, -1.0f},
    {"Pow", kNan, 0.0f, 0x3F800000u},
    {"Pow", kNan, -0.0f, 0x3F800000u},
    {"Pow", 1.0f, kNan, 0x3F800000u},
    {"Pow", 2.0f, kNan, kAnyNan},
    {"Pow", kNan, 1.0f, kAnyNan},
    {"Pow", -8.0f, 0.5f, kAnyNan},
    {"Pow", -8.0f, 1.0f / 3.0f, kAnyNan},
    {"Pow", 0.0f, -1.0f, 0x7F800000u},
    {"Pow", -0.0f, -1.0f, 0xFF800000u},
    {"Pow", -0.0f, -2.0f, 0x7F800000u},
    {"Pow", -0.0f, 3.0f, 0x80000000u},
    {"Pow", -0.0f, 0.5f, 0x00000000u},
    {"Pow", 0.0f, -kInf, 0x7F800000u},
    {"Pow", -2.0f, 3.0f, 0xC1000000u},
    {"Pow", 2.0f, 3.0f, 0x41000000u},
    {"Pow", -2.0f, 2.0f, 0x40800000u},
    {"Pow", -1.0f, kInf, 0x3F800000u},
    {"Pow", -1.0f, -kInf, 0x3F800000u},
    {"Pow", 0.5f, kInf, 0x00000000u},
    {"Pow", 0.5f, -kInf, 0x7F800000u},
    {"Pow", 2.0f, kInf, 0x7F800000u},
    {"Pow", -2.0f, -kInf, 0x00000000u},
    {"Pow", kInf, -2.0f, 0x00000000u},
    {"Pow", kInf, 0.5f, 0x7F800000u},
    {"Pow", -kInf, 3.0f, 0xFF800000u},
    {"Pow", -kInf, -3.0f, 0x80000000u},
    {"Pow", -kInf, 2.0f, 0x7F800000u},
    {"Pow", -kInf, 0.5f, 0x7F800000u},
    {"Pow", 2.0f, 128.0f, 0x7F800000u},
    {"Pow", -2.0f, 127.0f, 0xFF000000u},
    {"Pow", 2.0f, -149.0f, 0x00000001u},   // the smallest subnormal, exactly
    {"Pow", 2.0f, -150.0f, 0x00000000u},   // half of it: ties to even
    {"Pow", 0x1p-149f, 0.5f, 0x1A3504F3u},  // subnormal base
    {"Pow", 4.0f, 0.5f, 0x40000000u},
    {"Pow", -3.0f, 16777216.0f, 0x7F800000u},  // a large even exponent
    {"Pow", -1.0f, 16777217.0f, 0x3F800000u},  // 2^24 + 1 rounds to 2^24: even
    {"Pow", -1.0f, 16777215.0f, 0xBF800000u},
    {"Pow", 10.0f, -3.0f, 0x3A83126Fu},
};

class BinaryValuesTest : public BinaryTest {};

// Every case on the vector path, the element path and, for Pow, in Const
// mode; the inputs are repeated past several blocks.
TEST_P(BinaryValuesTest, F32Cases) {
  const int n = 75;
  for (const F32Case& c : kF32Cases) {
    const std::vector<float> a(n, c.x), b(n, c.y);
    std::vector<std::vector<float>> results;
    for (Path path : {Path::kOneRange, Path::kEachAlone}) {
      results.push_back(RunFlat(std::string(c.op) + "Job", a, b, path, c.alpha));
      results.push_back(RunScalar(std::string(c.op) + "ScalarJob", a, c.y, path, c.alpha));
      if (std::string(c.op) == "Pow") results.push_back(RunConst("PowConstJob", a, c.y, path));
    }
    for (const auto& r : results) {
      for (int i = 0; i < n; ++i) {
        if (c.want == kAnyNan) {
          ASSERT_TRUE(std::isnan(r[i])) << c.op << "(" << c.x << ", " << c.y << ") gave " << r[i];
        } else {
          ASSERT_EQ(Bits(r[i]), c.want) << c.op << "(" << c.x << ", " << c.y << ") at " << i;
        }
      }
    }
  }
}

struct HalfCase {
  const char* op;
  uint16_t x, y;
  uint16_t sse2, avx2;  // expected bits per build
  float alpha = 1.0f;
};

const HalfCase kHalfCases[] = {
    {"Max", 0x0000, 0x8000, 0x8000, 0x0000},
    {"Max", 0x8000, 0x0000, 0x0000, 0x0000},
    {"Min", 0x8000, 0x0000, 0x0000, 0x8000},
    {"Min", 0x0000, 0x8000, 0x8000, 0x8000},
    {"Min", 0x7E00, 0x3C00, 0x3C00, 0x3C00},
    {"Max", 0x7E00, 0x3C00, 0x3C00, 0x3C00},
    {"Min", 0x3C00, 0x7E00, 0x3C00, 0x3C00},
    // Two NaNs: the first operand's NaN (narrowed to 0x7E00 with its sign by
    // the SSE2 build), the second's in the AVX2 build.
    {"Min", 0x7E01, 0xFE02, 0x7E00, 0xFE02},
    {"Max", 0xFE02, 0x7E01, 0xFE00, 0x7E01},
    // Other pairs of different signs agree.
    {"Min", 0xBC00, 0x3C00, 0xBC00, 0xBC00},
    {"Max", 0xBC00, 0x3C00, 0x3C00, 0x3C00},
    {"Max", 0x7C00, 0xFC00, 0x7C00, 0x7C00},
    {"Div", 0x3C00, 0x0000, 0x7C00, 0x7C00},
    {"Div", 0x3C00, 0x8000, 0xFC00, 0xFC00},
    {"Mul", 0x7BFF, 0x4000, 0x7C00, 0x7C00},
    // b * alpha stays an f32: 2 + 1.0087890625 * 0.75 = 2.756591796875,
    // narrowed once (rounding the product first would give 0x4184).
    {"AddScaled", 0x4000, 0x3C09, 0x4183, 0x4183, 0.75f},
    {"Pow", 0x4400, 0x3800, 0x4000, 0x4000},
    {"Pow", 0x7E00, 0x0000, 0x3C00, 0x3C00},
    {"Pow", 0xC000, 0x4200, 0xC800, 0xC800},
};

TEST_P(BinaryValuesTest, HalfCases) {
  const int n = 75;
  for (const HalfCase& c : kHalfCases) {
    const std::vector<uint16_t> a(n, c.x), b(n, c.y);
    const uint16_t want = avx2() ? c.avx2 : c.sse2;
    for (Path path : {Path::kOneRange, Path::kEachAlone}) {
      const auto flat = RunFlat(std::string(c.op) + "HalfJob", a, b, path, c.alpha);
      const auto scalar = RunScalar(std::string(c.op) + "ScalarHalfJob", a, c.y, path, c.alpha);
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(flat[i], want) << c.op << std::hex << " 0x" << c.x << ", 0x" << c.y << " "
                                 << PathName(path) << " at " << std::dec << i;
        ASSERT_EQ(scalar[i], want) << c.op << "Scalar" << std::hex << " 0x" << c.x << ", 0x"
                                   << c.y << " " << PathName(path);
      }
    }
  }
}

TEST_P(BinaryValuesTest, PowConstHalf) {
  const std::vector<uint16_t> all = AllHalfValues();
  for (Path path : {Path::kOneRange, Path::kEachAlone}) {
    // The exponent 0 gives 1 for every input, NaNs included.
    const auto one = RunConst("PowConstHalfJob", all, 0.0f, path);
    for (uint32_t h = 0; h < 65536; ++h) ASSERT_EQ(one[h], 0x3C00) << std::hex << h;
    const auto root = RunConst("PowConstHalfJob", std::vector<uint16_t>{0x4400}, 0.5f, path);
    EXPECT_EQ(root[0], 0x4000);
  }
  // The exponent stays an f32: 32768^(1/3) is 32; with 1/3 rounded to
  // binary16 (0.33325195) it would come out as 0x4FFE.
  const auto cube = RunConst("PowConstHalfJob", std::vector<uint16_t>{0x7800}, 1.0f / 3.0f,
                             Path::kEachAlone);
  EXPECT_EQ(cube[0], 0x5000);
}

// Scalar mode reads b[0] again for every element on the element path: with
// b pointing into the array that is being overwritten, later elements see
// the stored value.
TEST_P(BinaryValuesTest, ScalarOperandIsReadPerElement) {
  std::vector<float> a = {1, 2, 3, 4};
  BinaryJobData data{a.data(), a.data() + 1, a.data(), 1.0f};
  host::Scheduler::RunScripted(Entry("MulScalarJob"), &data, {{{0, 4, 1}}});
  EXPECT_EQ(a, (std::vector<float>{2, 4, 12, 16}));
}

QUARL_INSTANTIATE_BUILDS(BinaryValuesTest);

}  // namespace
}  // namespace quarl::test
