// Parametric ReLU: the pinned values of its branch-free form, the slope index
// rule k * slopeStride (0, 1, larger and negative strides), rows that write
// exactly their own elements, in-place use, and the binary16 job equal to
// the narrowing of the form for all 65536 inputs.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "binary_support.h"

namespace quarl::test {
namespace {

// The form, written out: c0 = (s + 1) * 0.5, c1 = (1 - s) * 0.5,
// x * c0 + |x| * c1, every step rounded.
float PReluRef(float x, float s) {
  const float c0 = (s + 1.0f) * 0.5f;
  const float c1 = (1.0f - s) * 0.5f;
  const float p = x * c0;
  const float q = std::fabs(x) * c1;
  return p + q;
}

class PReluTest : public BinaryTest {
 protected:
  template <class T>
  void RunRows(const char* job, const T* src, const T* slope, T* dst, int32_t rowLength,
               int32_t slopeStride, std::vector<host::ScriptedRange> script) {
    PReluJobData data{src, slope, dst, rowLength, slopeStride};
    host::Scheduler::RunScripted(Entry(job), &data, {script});
  }
};

TEST_P(PReluTest, PinnedValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr uint32_t kAnyNan = 0xFFFFFFFFu;
  struct Case {
    float x, s;
    uint32_t want;
  };
  const Case cases[] = {
      {-4.0f, 0.25f, 0xBF800000u},  {4.0f, 0.25f, 0x40800000u},
      {-1.0f, 0.1f, 0xBDCCCCD0u},   {-3.0f, 0.1f, 0xBE9999A0u},  // not s * x
      {-2.0f, 0.0f, 0x00000000u},   {2.0f, 0.0f, 0x40000000u},
      {-0.0f, -1.0f, 0x00000000u},  {-0.0f, -0.5f, 0x00000000u}, {-0.0f, 0.0f, 0x00000000u},
      {-0.0f, 0.5f, 0x00000000u},   {-0.0f, 1.0f, 0x00000000u},  {-0.0f, 3.0f, 0x80000000u},
      {nan, 0.5f, kAnyNan},         {1.0f, nan, kAnyNan},
      {inf, 0.5f, 0x7F800000u},     {inf, -0.5f, 0x7F800000u},   {-inf, 0.5f, kAnyNan},
      {inf, 1.0f, kAnyNan},
  };
  for (const Case& c : cases) {
    // One row of 40 elements with one slope, so both the groups of 32 and
    // the rest of the row see the case.
    const std::vector<float> src(40, c.x);
    std::vector<float> dst(40, 99.0f);
    RunRows("PReluJob", src.data(), &c.s, dst.data(), 40, 0, {{0, 1, 1}});
    for (float y : dst) {
      if (c.want == kAnyNan) {
        ASSERT_TRUE(std::isnan(y)) << "x=" << c.x << " s=" << c.s;
      } else {
        ASSERT_EQ(Bits(y), c.want) << "x=" << c.x << " s=" << c.s;
      }
    }
  }
  const uint16_t hx = 0xC400, hs = 0x3400;
  uint16_t hy = 0;
  RunRows("PReluHalfJob", &hx, &hs, &hy, 1, 0, {{0, 1, 1}});
  EXPECT_EQ(hy, 0xBC00);
}

// Rows of several lengths and slope strides on all workers: every element of
// every row equals the form with the slope at k * slopeStride, and nothing
// outside the rows is written.
TEST_P(PReluTest, RowsAndSlopeStrides) {
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> dist(-8.0f, 8.0f);
  for (int32_t rowLength : {1, 5, 31, 32, 33, 64, 70}) {
    for (int32_t stride : {0, 1, 3, -1}) {
      const int32_t rows = 9;
      const int32_t total = rows * rowLength;
      std::vector<float> src(total);
      for (float& v : src) v = dist(rng);
      // Slopes in [-1, 2], indexed by k * stride from `origin`.
      const int64_t span = static_cast<int64_t>(total) * std::abs(stride) + 1;
      std::vector<float> slopes(span);
      for (float& v : slopes) v = dist(rng) * 0.1875f + 0.5f;
      const float* origin = stride < 0 ? slopes.data() + span - 1 : slopes.data();
      std::vector<float> dst(total + 8, 1234.5f);
      PReluJobData data{src.data(), origin, dst.data(), rowLength, stride};
      host().Run(Entry("PReluJob"), &data, rows);
      for (int32_t k = 0; k < total; ++k) {
        const float want = PReluRef(src[k], origin[static_cast<int64_t>(k) * stride]);
        ASSERT_EQ(Bits(dst[k]), Bits(want)) << "rowLength " << rowLength << " stride " << stride << " k " << k;
      }
      for (int32_t k = total; k < total + 8; ++k) ASSERT_EQ(dst[k], 1234.5f);
    }
  }
}

TEST_P(PReluTest, RowsWriteOnlyTheirElements) {
  std::vector<float> src(40), slope(40, 0.25f);
  for (int i = 0; i < 40; ++i) src[i] = static_cast<float>(i) - 20.0f;
  // Row 3 of length 5: elements 15 to 19.
  std::vector<float> dst(40, 7.0f);
  RunRows("PReluJob", src.data(), slope.data(), dst.data(), 5, 1, {{3, 4, 1}});
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(dst[i], (i >= 15 && i < 20) ? PReluRef(src[i], 0.25f) : 7.0f) << i;
  }
  // A row length of 0 or below writes nothing for any row.
  for (int32_t n : {0, -1, -7}) {
    std::vector<float> untouched(40, 7.0f);
    RunRows("PReluJob", src.data(), slope.data(), untouched.data(), n, 1, {{0, 8, 1}});
    std::vector<uint16_t> half(40, 0x1234), hsrc(40, 0xC400), hslope(40, 0x3400);
    RunRows("PReluHalfJob", hsrc.data(), hslope.data(), half.data(), n, 1, {{0, 8, 1}});
    EXPECT_EQ(untouched, std::vector<float>(40, 7.0f)) << n;
    EXPECT_EQ(half, std::vector<uint16_t>(40, 0x1234)) << n;
  }
}

// In place on the input, and (with one slope per element) on the slopes.
TEST_P(PReluTest, InPlace) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
  std::vector<float> src(70 * 6), slope(70 * 6);
  for (float& v : src) v = dist(rng);
  for (float& v : slope) v = dist(rng) * 0.25f;
  std::vector<float> want(src.size());
  for (size_t k = 0; k < src.size(); ++k) want[k] = PReluRef(src[k], slope[k]);
  auto onSrc = src;
  PReluJobData a{onSrc.data(), slope.data(), onSrc.data(), 70, 1};
  host().Run(Entry("PReluJob"), &a, 6);
  auto onSlope = slope;
  PReluJobData b{src.data(), onSlope.data(), onSlope.data(), 70, 1};
  host().Run(Entry("PReluJob"), &b, 6);
  for (size_t k = 0; k < src.size(); ++k) {
    ASSERT_EQ(Bits(onSrc[k]), Bits(want[k])) << k;
    ASSERT_EQ(Bits(onSlope[k]), Bits(want[k])) << k;
  }
}

// All binary16 inputs against a spread of slopes: the narrowed form of the
// widened values, rounded once.
TEST_P(PReluTest, HalfJobNarrowsTheFormForAllInputs) {
  const std::vector<uint16_t> all = AllHalfValues();
  for (uint16_t s : {0x0000, 0x3400, 0x2E66, 0xB800, 0x3C00, 0xBC00, 0x4200, 0x7E00, 0x3BFF, 0x0001}) {
    std::vector<uint16_t> dst(all.size());
    PReluJobData data{all.data(), &s, dst.data(), 256, 0};
    host().Run(Entry("PReluHalfJob"), &data, 256);
    for (uint32_t h = 0; h < 65536; ++h) {
      const uint16_t want = ExpectedHalf(PReluRef(HalfToFloatRef(static_cast<uint16_t>(h)), HalfToFloatRef(s)));
      ASSERT_TRUE(SameHalf(dst[h], want)) << std::hex << "x 0x" << h << " s 0x" << s;
    }
  }
}

QUARL_INSTANTIATE_BUILDS(PReluTest);

}  // namespace
}  // namespace quarl::test
