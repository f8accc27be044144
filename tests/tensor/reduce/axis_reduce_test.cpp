// The axis sums, means and maxima on f32 and binary16 tensors, against
// scalar models of each build's summation order, exact integer sums and an
// independent statement of the running-maximum rule.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tensor/reduce/reduce_test_support.h"

namespace quarl::test {
namespace {

using reduce::Shape;

constexpr uint32_t kLowestBits = 0xFF7FFFFFu;  // -3.4028235e38

class AxisReduceTest : public UnaryTest {
 protected:
  // One run of `job` over every output index of `shape`.
  template <class T>
  std::vector<T> Reduce(const char* job, const std::vector<T>& src, const Shape& shape,
                        const host::RunOptions& options = {}) {
    std::vector<T> dst(static_cast<size_t>(shape.Outputs()));
    AxisReductionJobData data{src.data(), dst.data(), shape.inner, shape.axisLen};
    host().Run(Entry(job), &data, shape.Outputs(), options);
    return dst;
  }
  // The same on this thread in one range [0, outputs).
  template <class T>
  std::vector<T> ReduceOneRange(const char* job, const std::vector<T>& src, const Shape& shape) {
    std::vector<T> dst(static_cast<size_t>(shape.Outputs()));
    AxisReductionJobData data{src.data(), dst.data(), shape.inner, shape.axisLen};
    host::Scheduler::RunScripted(Entry(job), &data, {{{0, shape.Outputs(), 1}}});
    return dst;
  }
};

// Sums and means equal the build's summation order bit for bit, on data whose
// sums round differently in every order.
TEST_P(AxisReduceTest, SumsAndMeansFollowTheBuildsOrder) {
  uint32_t seed = 1;
  int orderSensitive = 0;
  for (const Shape& shape : reduce::OrderShapes()) {
    SCOPED_TRACE(reduce::Describe(shape));
    const auto f = reduce::WideFloats(static_cast<size_t>(shape.Elements()), seed++);
    const auto h = reduce::FiniteHalves(static_cast<size_t>(shape.Elements()), seed++);
    const auto hw = reduce::Widen(h);
    const auto sumF = Reduce("ReduceSumAxisJob", f, shape, reduce::RaggedRanges(seed));
    const auto meanF = Reduce("ReduceMeanAxisJob", f, shape, reduce::RaggedRanges(seed));
    const auto sumH = Reduce("ReduceSumAxisHalfJob", h, shape, reduce::RaggedRanges(seed));
    const auto meanH = Reduce("ReduceMeanAxisHalfJob", h, shape, reduce::RaggedRanges(seed));
    const int lanesF = reduce::SumLanes(avx2(), false, shape.axisLen);
    const int lanesH = reduce::SumLanes(avx2(), true, shape.axisLen);
    const float rcp = 1.0f / static_cast<float>(shape.axisLen);
    for (int32_t i = 0; i < shape.Outputs(); ++i) {
      SCOPED_TRACE("index " + std::to_string(i));
      const auto sliceF = reduce::SliceValues(f, shape, i);
      const auto sliceH = reduce::SliceValues(hw, shape, i);
      const float sF = reduce::SumModel(sliceF, lanesF);
      const float sH = reduce::SumModel(sliceH, lanesH);
      EXPECT_EQ(Bits(sumF[i]), Bits(sF));
      EXPECT_EQ(Bits(meanF[i]), Bits(sF * rcp));
      EXPECT_EQ(sumH[i], ExpectedHalf(sH));
      EXPECT_EQ(meanH[i], ExpectedHalf(sH * rcp));
      if (shape.axisLen >= 32 &&
          Bits(reduce::SumModel(sliceF, 1)) != Bits(reduce::SumModel(sliceF, 32))) {
        ++orderSensitive;
      }
    }
  }
  // The data tells the orders apart, so a wrong order cannot pass.
  EXPECT_GT(orderSensitive, 10);
}

// The binary16 sums and means keep the order of the build through the one
// narrowing: on slices whose sums change with the order by more than a
// binary16 rounding.
TEST_P(AxisReduceTest, HalfSumsFollowTheBuildsOrder) {
  uint32_t seed = 40;
  int sensitive8 = 0, sensitive32 = 0;
  for (const Shape& shape : reduce::OrderShapes()) {
    SCOPED_TRACE(reduce::Describe(shape));
    const auto h = reduce::CancellingHalves(shape, seed++);
    const auto hw = reduce::Widen(h);
    const auto sum = Reduce("ReduceSumAxisHalfJob", h, shape, reduce::RaggedRanges(seed));
    const auto mean = Reduce("ReduceMeanAxisHalfJob", h, shape, reduce::RaggedRanges(seed));
    const int lanes = reduce::SumLanes(avx2(), true, shape.axisLen);
    const float rcp = 1.0f / static_cast<float>(shape.axisLen);
    for (int32_t i = 0; i < shape.Outputs(); ++i) {
      const auto slice = reduce::SliceValues(hw, shape, i);
      const float s = reduce::SumModel(slice, lanes);
      EXPECT_EQ(sum[i], ExpectedHalf(s)) << "index " << i;
      EXPECT_EQ(mean[i], ExpectedHalf(s * rcp)) << "index " << i;
      const uint16_t plain = ExpectedHalf(reduce::SumModel(slice, 1));
      if (shape.axisLen >= 8 && shape.axisLen < 32 &&
          plain != ExpectedHalf(reduce::SumModel(slice, 8))) {
        ++sensitive8;
      }
      if (shape.axisLen >= 32 && plain != ExpectedHalf(reduce::SumModel(slice, 32))) {
        ++sensitive32;
      }
    }
  }
  EXPECT_GT(sensitive8, 5);
  EXPECT_GT(sensitive32, 5);
}

// Small integers sum exactly in any order: the plain integer sum.
TEST_P(AxisReduceTest, SmallIntegersSumExactly) {
  std::mt19937 rng(7);
  for (const Shape& shape : {Shape{2, 5, 3}, Shape{3, 8, 2}, Shape{2, 13, 1}, Shape{1, 32, 4},
                             Shape{2, 77, 3}, Shape{1, 2048, 1}}) {
    SCOPED_TRACE(reduce::Describe(shape));
    std::vector<int> ints(static_cast<size_t>(shape.Elements()));
    for (auto& x : ints) x = static_cast<int>(rng() % 33) - 16;
    std::vector<float> f(ints.begin(), ints.end());
    std::vector<uint16_t> h;
    for (float x : f) h.push_back(F16cFloatToHalf(x));
    const auto sumF = Reduce("ReduceSumAxisJob", f, shape);
    const auto sumH = Reduce("ReduceSumAxisHalfJob", h, shape);
    const auto meanF = Reduce("ReduceMeanAxisJob", f, shape);
    const auto meanH = Reduce("ReduceMeanAxisHalfJob", h, shape);
    for (int32_t i = 0; i < shape.Outputs(); ++i) {
      int exact = 0;
      for (float x : reduce::SliceValues(f, shape, i)) exact += static_cast<int>(x);
      const float s = static_cast<float>(exact);
      // The mean is the sum times the rounded reciprocal, never a quotient.
      const float mean = s * (1.0f / static_cast<float>(shape.axisLen));
      EXPECT_EQ(Bits(sumF[i]), Bits(s)) << "index " << i;
      EXPECT_EQ(sumH[i], ExpectedHalf(s)) << "index " << i;
      EXPECT_EQ(Bits(meanF[i]), Bits(mean)) << "index " << i;
      EXPECT_EQ(meanH[i], ExpectedHalf(mean)) << "index " << i;
    }
  }
}

// The running maximum, stated without the running loop: the elements after
// the last NaN decide (a NaN as the last element is the result); among them
// the greatest value wins, of equal values the last; with no NaN, nothing
// below -3.4028235e38 replaces that start value.  Returns the index of the
// winning element, or -1 for the start value.
int RunningMaxWinner(const std::vector<float>& v) {
  int lastNan = -1;
  for (int k = 0; k < static_cast<int>(v.size()); ++k) {
    if (std::isnan(v[k])) lastNan = k;
  }
  if (lastNan == static_cast<int>(v.size()) - 1) return lastNan;
  int winner = -1;
  float best = lastNan < 0 ? -FLT_MAX : -INFINITY;
  for (int k = lastNan + 1; k < static_cast<int>(v.size()); ++k) {
    if (v[k] >= best) {
      best = v[k];
      winner = k;
    }
  }
  return winner;
}

TEST_P(AxisReduceTest, MaxFollowsTheRunningMaximumRule) {
  const float nan = FromBits(0x7FC00000u);
  const float fPool[] = {nan,       FromBits(0xFFC00001u), FromBits(0x7F800001u), 0.0f, -0.0f,
                         INFINITY,  -INFINITY,             -FLT_MAX,              1.0f, -1.0f,
                         2.0f,      1.0f,                  -0.0f,                 0.0f, -3.0f};
  const uint16_t hPool[] = {0x7E00, 0xFE01, 0x7C01, 0x0000, 0x8000, 0x7C00, 0xFC00, 0xFBFF,
                            0x3C00, 0xBC00, 0x4000, 0x3C00, 0x8000, 0x0000, 0xC200};
  std::mt19937 rng(11);
  for (const Shape& shape : {Shape{40, 1, 3}, Shape{30, 2, 5}, Shape{20, 3, 4}, Shape{20, 6, 7},
                             Shape{10, 17, 3}, Shape{4, 40, 2}}) {
    SCOPED_TRACE(reduce::Describe(shape));
    std::vector<float> f(static_cast<size_t>(shape.Elements()));
    std::vector<uint16_t> h(f.size());
    for (size_t e = 0; e < f.size(); ++e) {
      // Mostly NaN-free slices, so that every position of a NaN occurs.
      const uint32_t pick = rng() % 15;
      const uint32_t draw = pick < 3 && rng() % 3 != 0 ? 3 + rng() % 12 : pick;
      f[e] = fPool[draw];
      h[e] = hPool[draw];
    }
    const auto maxF = Reduce("ReduceMaxAxisJob", f, shape, reduce::RaggedRanges(5));
    const auto maxH = Reduce("ReduceMaxAxisHalfJob", h, shape, reduce::RaggedRanges(5));
    const auto hw = reduce::Widen(h);
    for (int32_t i = 0; i < shape.Outputs(); ++i) {
      SCOPED_TRACE("index " + std::to_string(i));
      const auto sliceF = reduce::SliceValues(f, shape, i);
      const int wf = RunningMaxWinner(sliceF);
      EXPECT_EQ(Bits(maxF[i]), wf < 0 ? kLowestBits : Bits(sliceF[wf]));
      const auto sliceH = reduce::SliceValues(hw, shape, i);
      const int wh = RunningMaxWinner(sliceH);
      // The winner's own bits, a NaN quieted by the narrowing.
      EXPECT_EQ(maxH[i], wh < 0 ? uint16_t{0xFC00} : ExpectedHalf(sliceH[wh]));
    }
  }
}

// Cases whose results follow from the definitions by hand.
TEST_P(AxisReduceTest, HandWorkedSlices) {
  const float nan = FromBits(0x7FC00000u);
  struct Case {
    const char* job;
    std::vector<float> slice;
    uint32_t sse2;
    uint32_t avx2;
  };
  std::vector<float> bigPlus31(32, 1.0f), bigPlus30(31, 1.0f);
  bigPlus31[0] = bigPlus30[0] = 16777216.0f;
  const std::vector<Case> cases = {
      // Each 1.0 is lost against 2^24 in order; 28 of them survive as
      // whole partial sums in the 32-lane order.
      {"ReduceSumAxisJob", bigPlus31, Bits(16777216.0f), Bits(16777244.0f)},
      {"ReduceSumAxisJob", bigPlus30, Bits(16777216.0f), Bits(16777216.0f)},
      {"ReduceSumAxisJob", std::vector<float>(40, -0.0f), 0, 0},
      {"ReduceSumAxisJob", {-0.0f}, 0, 0},
      {"ReduceMeanAxisJob", std::vector<float>(33, -0.0f), 0, 0},
      {"ReduceMeanAxisJob", {3.0f, 3.0f, 3.0f}, Bits(3.0f), Bits(3.0f)},
      {"ReduceMaxAxisJob", std::vector<float>(5, -0.0f), 0x80000000u, 0x80000000u},
      {"ReduceMaxAxisJob", {0.0f, -0.0f}, 0x80000000u, 0x80000000u},
      {"ReduceMaxAxisJob", {-0.0f, 0.0f}, 0, 0},
      {"ReduceMaxAxisJob", {5.0f, nan, 1.0f}, Bits(1.0f), Bits(1.0f)},
      {"ReduceMaxAxisJob", {5.0f, 1.0f, nan}, 0x7FC00000u, 0x7FC00000u},
      {"ReduceMaxAxisJob", {-INFINITY, -INFINITY}, kLowestBits, kLowestBits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.job) + ", " + std::to_string(c.slice.size()) + " elements");
    const auto dst = Reduce(c.job, c.slice, Shape{1, static_cast<int32_t>(c.slice.size()), 1});
    EXPECT_EQ(Bits(dst[0]), avx2() ? c.avx2 : c.sse2);
  }
  struct HalfCase {
    const char* job;
    std::vector<uint16_t> slice;
    uint16_t expected;
  };
  std::vector<uint16_t> small(8, 0x0400);  // 2048 then seven times 2^-14
  small[0] = 0x6800;
  const std::vector<HalfCase> halfCases = {
      // Narrowed once: 2048 + 7 * 2^-14 is 2048 in binary16.
      {"ReduceSumAxisHalfJob", small, 0x6800},
      {"ReduceSumAxisHalfJob", std::vector<uint16_t>(9, 0x8000), 0x0000},
      {"ReduceMeanAxisHalfJob", std::vector<uint16_t>(32, 0x8000), 0x0000},
      {"ReduceMaxAxisHalfJob", std::vector<uint16_t>(3, 0x8000), 0x8000},
      {"ReduceMaxAxisHalfJob", {0xFC00, 0xFC00}, 0xFC00},
      {"ReduceMaxAxisHalfJob", {0x4500, 0x7E00, 0x3C00}, 0x3C00},
      // A sum beyond the binary16 range: the infinity of its sign.
      {"ReduceSumAxisHalfJob", {0xFBFF, 0xFBFF}, 0xFC00},
  };
  for (const auto& c : halfCases) {
    SCOPED_TRACE(std::string(c.job) + ", " + std::to_string(c.slice.size()) + " elements");
    const auto dst = Reduce(c.job, c.slice, Shape{1, static_cast<int32_t>(c.slice.size()), 1});
    EXPECT_EQ(dst[0], c.expected);
  }
}

// axisLen 0 or negative: every index gets the empty result; neither the
// source nor innerSize is used.
TEST_P(AxisReduceTest, EmptyAxisGivesTheEmptyResult) {
  struct Job {
    const char* name;
    bool half;
    uint32_t empty;
  };
  const Job jobs[] = {{"ReduceSumAxisJob", false, 0},      {"ReduceMeanAxisJob", false, 0},
                      {"ReduceMaxAxisJob", false, kLowestBits}, {"ReduceSumAxisHalfJob", true, 0},
                      {"ReduceMeanAxisHalfJob", true, 0},  {"ReduceMaxAxisHalfJob", true, 0xFC00}};
  constexpr int32_t kCount = 37;
  for (const Job& job : jobs) {
    for (int32_t axisLen : {0, -1, INT32_MIN}) {
      for (int32_t inner : {0, 5, -3}) {
        SCOPED_TRACE(std::string(job.name) + ", axisLen " + std::to_string(axisLen) +
                     ", innerSize " + std::to_string(inner));
        std::vector<uint32_t> f(kCount, 0xDEADBEEFu);
        std::vector<uint16_t> h(kCount, 0xBEEF);
        void* dst = job.half ? static_cast<void*>(h.data()) : static_cast<void*>(f.data());
        AxisReductionJobData data{nullptr, dst, inner, axisLen};
        host().Run(Entry(job.name), &data, kCount, reduce::RaggedRanges(3));
        for (int32_t i = 0; i < kCount; ++i) {
          if (job.half) {
            EXPECT_EQ(h[i], job.empty) << "index " << i;
          } else {
            EXPECT_EQ(f[i], job.empty) << "index " << i;
          }
        }
      }
    }
  }
}

// One worker with one range and many workers with ragged ranges write the
// same tensor.
TEST_P(AxisReduceTest, OneWorkerMatchesMany) {
  const Shape shape{7, 45, 13};
  const auto f = reduce::WideFloats(static_cast<size_t>(shape.Elements()), 21);
  const auto h = reduce::FiniteHalves(static_cast<size_t>(shape.Elements()), 22);
  for (const char* job : {"ReduceSumAxisJob", "ReduceMeanAxisJob", "ReduceMaxAxisJob"}) {
    SCOPED_TRACE(job);
    const auto one = ReduceOneRange(job, f, shape);
    const auto many = Reduce(job, f, shape, reduce::RaggedRanges(9));
    for (int32_t i = 0; i < shape.Outputs(); ++i) EXPECT_EQ(Bits(one[i]), Bits(many[i])) << i;
  }
  for (const char* job : {"ReduceSumAxisHalfJob", "ReduceMeanAxisHalfJob", "ReduceMaxAxisHalfJob"}) {
    SCOPED_TRACE(job);
    const auto one = ReduceOneRange(job, h, shape);
    const auto many = Reduce(job, h, shape, reduce::RaggedRanges(9));
    for (int32_t i = 0; i < shape.Outputs(); ++i) EXPECT_EQ(one[i], many[i]) << i;
  }
}

QUARL_INSTANTIATE_BUILDS(AxisReduceTest);

}  // namespace
}  // namespace quarl::test
