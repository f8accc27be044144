// Exp-sums and the softmax / log-softmax finalisations: bit-exact against
// models built from the library's exponential and logarithm on the path each
// value takes (vector lanes for the partial sums, one element elsewhere),
// and the whole chains against a double-precision softmax.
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

constexpr double kF32Eps = 1.0 / (1 << 24);  // half an f32 ulp at 1
constexpr double kF16Eps = 1.0 / (1 << 11);  // half a binary16 ulp at 1

class SoftmaxTest : public UnaryTest {
 protected:
  // exp of every value on the vector lanes of ExpJob (the array is padded to
  // whole vector blocks of both builds).
  std::vector<float> ExpOnLanes(std::vector<float> d) {
    const size_t n = d.size();
    d.resize((n + 31) / 32 * 32, 0.0f);
    auto e = RunOneRange("ExpJob", d);
    e.resize(n);
    return e;
  }
  std::vector<float> ExpOneByOne(const std::vector<float>& d) { return RunEachAlone("ExpJob", d); }
  std::vector<float> LogOneByOne(const std::vector<float>& s) { return RunEachAlone("LogJob", s); }

  template <class T>
  void ExpSum(const char* job, const std::vector<T>& src, const void* max, void* dst,
              const Shape& shape, const host::RunOptions& options = {}) {
    ExpSumJobData data{src.data(), max, dst, shape.inner, shape.axisLen};
    host().Run(Entry(job), &data, shape.Outputs(), options);
  }
  template <class X, class S>
  std::vector<X> Finalize(const char* job, const std::vector<X>& x, const std::vector<S>& sumExp,
                          const std::vector<S>& max, const Shape& shape,
                          const host::RunOptions& options = {}) {
    std::vector<X> dst(x.size());
    SoftmaxFinalizeJobData data{x.data(), sumExp.data(), max.data(), dst.data(), shape.inner,
                                shape.axisLen};
    host().Run(Entry(job), &data, shape.Elements(), options);
    return dst;
  }
  template <class T>
  std::vector<T> ReduceMax(const char* job, const std::vector<T>& src, const Shape& shape) {
    std::vector<T> dst(static_cast<size_t>(shape.Outputs()));
    AxisReductionJobData data{src.data(), dst.data(), shape.inner, shape.axisLen};
    host().Run(Entry(job), &data, shape.Outputs());
    return dst;
  }
  std::vector<uint16_t> Narrow(const std::vector<float>& f) {
    std::vector<uint16_t> h;
    for (float x : f) h.push_back(ExpectedHalf(x));
    return h;
  }
};

// The statistics index of element e: slice o * innerSize + j.
int32_t StatsIndex(const Shape& s, int32_t e) {
  return e % s.inner + s.inner * (e / s.inner / s.axisLen);
}

// True slice maxima of NaN-free data.
std::vector<float> TrueMax(const std::vector<float>& x, const Shape& shape) {
  std::vector<float> m;
  for (int32_t i = 0; i < shape.Outputs(); ++i) {
    float best = -INFINITY;
    for (float v : reduce::SliceValues(x, shape, i)) best = std::max(best, v);
    m.push_back(best);
  }
  return m;
}

std::vector<float> UniformFloats(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// The three exp-sum jobs equal SumAxisLanes of exp(x - max) bit for bit:
// values of the partial sums from the vector exponential, the others from
// the one-element exponential.
TEST_P(SoftmaxTest, ExpSumsFollowTheBuildsOrder) {
  uint32_t seed = 100;
  for (const Shape& shape : reduce::OrderShapes()) {
    SCOPED_TRACE(reduce::Describe(shape));
    const size_t n = static_cast<size_t>(shape.Elements());
    const auto xf = UniformFloats(n, -40.0f, 12.0f, seed++);
    const auto maxF = TrueMax(xf, shape);
    const auto maxH = Narrow(maxF);
    const auto xh = Narrow(UniformFloats(n, -12.0f, 6.0f, seed++));
    const auto xhw = reduce::Widen(xh);
    const auto maxHH = ReduceMax("ReduceMaxAxisHalfJob", xh, shape);

    std::vector<float> sumF(static_cast<size_t>(shape.Outputs()));
    std::vector<float> sumFH(sumF.size());
    std::vector<uint16_t> sumH(sumF.size());
    ExpSum("ExpSumAxisJob", xf, maxF.data(), sumF.data(), shape, reduce::RaggedRanges(seed));
    ExpSum("ExpSumAxisHalfMaxJob", xf, maxH.data(), sumFH.data(), shape,
           reduce::RaggedRanges(seed));
    ExpSum("ExpSumAxisHalfJob", xh, maxHH.data(), sumH.data(), shape, reduce::RaggedRanges(seed));

    struct Variant {
      const char* job;
      const std::vector<float>* x;  // widened tensor
      std::vector<float> m;         // widened maxima
      bool halfSrc;
      const std::vector<float>* sums;      // f32 results
      const std::vector<uint16_t>* halfs;  // binary16 results
    };
    const std::vector<Variant> variants = {
        {"ExpSumAxisJob", &xf, maxF, false, &sumF, nullptr},
        {"ExpSumAxisHalfMaxJob", &xf, reduce::Widen(maxH), false, &sumFH, nullptr},
        {"ExpSumAxisHalfJob", &xhw, reduce::Widen(maxHH), true, nullptr, &sumH}};
    for (const Variant& v : variants) {
      SCOPED_TRACE(v.job);
      // All differences of all slices, slice by slice.
      std::vector<float> d;
      for (int32_t i = 0; i < shape.Outputs(); ++i) {
        for (float x : reduce::SliceValues(*v.x, shape, i)) d.push_back(x - v.m[i]);
      }
      const auto lanes = ExpOnLanes(d);
      const auto one = ExpOneByOne(d);
      const int L = reduce::ExpSumLanes(avx2(), v.halfSrc, shape.axisLen);
      for (int32_t i = 0; i < shape.Outputs(); ++i) {
        const auto from = static_cast<ptrdiff_t>(i) * shape.axisLen;
        const std::vector<float> lanesI(lanes.begin() + from, lanes.begin() + from + shape.axisLen);
        const std::vector<float> oneI(one.begin() + from, one.begin() + from + shape.axisLen);
        const float s = reduce::SumModel(lanesI, oneI, L);
        if (v.halfSrc) {
          EXPECT_EQ((*v.halfs)[i], ExpectedHalf(s)) << "index " << i;
        } else {
          EXPECT_EQ(Bits((*v.sums)[i]), Bits(s)) << "index " << i;
        }
      }
    }
  }
}

// The binary16 exp-sum switches to partial sums at 8 elements in the SSE2
// build and at 32 in the AVX2 build.  Slices of one value a = exp(x0) and
// n - 1 values just below half an f32 ulp of it tell the orders apart
// through the narrowing when a lies a few f32 ulps below a binary16
// midpoint: added one by one the small values are lost, in partial sums
// they add up first.  The candidates x0 run over every binary16 value in
// [-1, 0); the test keeps those that separate the orders.
TEST_P(SoftmaxTest, HalfExpSumsSwitchOrderAtTheirLength) {
  // The small value: the largest exp(x) of a binary16 x near -17.4 below
  // 2^-25 on both paths.
  std::vector<uint16_t> smallCandidates;
  for (uint16_t h = 0xCC40; h <= 0xCC80; ++h) smallCandidates.push_back(h);
  const auto smallW = reduce::Widen(smallCandidates);
  const auto smallLanes = ExpOnLanes(smallW);
  const auto smallOne = ExpOneByOne(smallW);
  int pick = -1;
  for (size_t c = 0; c < smallCandidates.size(); ++c) {
    const float limit = std::ldexp(1.0f, -25);
    if (smallLanes[c] < limit && smallOne[c] < limit &&
        (pick < 0 || smallOne[c] > smallOne[static_cast<size_t>(pick)])) {
      pick = static_cast<int>(c);
    }
  }
  ASSERT_GE(pick, 0);
  const uint16_t small = smallCandidates[static_cast<size_t>(pick)];

  std::vector<uint16_t> mains;
  for (uint16_t h = 0x8001; h <= 0xBC00; ++h) mains.push_back(h);
  const auto mainW = reduce::Widen(mains);
  const auto mainLanes = ExpOnLanes(mainW);
  const auto mainOne = ExpOneByOne(mainW);

  for (int32_t n = 7; n <= 12; ++n) {
    SCOPED_TRACE("axisLen " + std::to_string(n));
    // Slice c: mains[c], then n - 1 small values; the maxima are +0.
    std::vector<uint16_t> chosen;
    std::vector<float> expected;
    int separating = 0;
    for (size_t c = 0; c < mains.size(); ++c) {
      std::vector<float> lanes(static_cast<size_t>(n), smallLanes[static_cast<size_t>(pick)]);
      std::vector<float> one(static_cast<size_t>(n), smallOne[static_cast<size_t>(pick)]);
      lanes[0] = mainLanes[c];
      one[0] = mainOne[c];
      const uint16_t plain = ExpectedHalf(reduce::SumModel(lanes, one, 1));
      const bool separates = plain != ExpectedHalf(reduce::SumModel(lanes, one, 8));
      separating += separates ? 1 : 0;
      // Every separating slice and every 64th other one.
      if (separates || c % 64 == 0) {
        chosen.push_back(mains[c]);
        expected.push_back(reduce::SumModel(lanes, one, reduce::ExpSumLanes(avx2(), true, n)));
      }
    }
    if (n >= 8) {
      EXPECT_GT(separating, 0);
    }
    const Shape shape{static_cast<int32_t>(chosen.size()), n, 1};
    std::vector<uint16_t> x;
    for (uint16_t h : chosen) {
      x.push_back(h);
      for (int32_t k = 1; k < n; ++k) x.push_back(small);
    }
    const std::vector<uint16_t> max(chosen.size(), 0x0000);
    std::vector<uint16_t> sums(chosen.size());
    ExpSum("ExpSumAxisHalfJob", x, max.data(), sums.data(), shape, reduce::RaggedRanges(4));
    for (size_t c = 0; c < chosen.size(); ++c) {
      EXPECT_EQ(sums[c], ExpectedHalf(expected[c])) << "x0 " << chosen[c];
    }
  }
}

// The partial sums take their values from the vector exponential, the
// sequential path and the tail from the one-element exponential: on
// differences where the two differ in the last bit, the sums show which
// one was used.
TEST_P(SoftmaxTest, ExpSumsTakeEachValueFromItsPath) {
  // The AVX2 build fuses the vector exponential's multiply-adds, so the two
  // paths disagree on a few differences of a sweep; without fusing (SSE2)
  // they agree on the sweep and the test checks the order alone.
  std::vector<float> sweep;
  for (int k = 1; k <= 100000; ++k) sweep.push_back(static_cast<float>(k) * -3.0e-5f);
  const auto sweepLanes = ExpOnLanes(sweep);
  const auto sweepOne = ExpOneByOne(sweep);
  std::vector<float> differing;
  for (size_t k = 0; k < sweep.size(); ++k) {
    if (Bits(sweepLanes[k]) != Bits(sweepOne[k])) differing.push_back(sweep[k]);
  }
  if (avx2()) {
    ASSERT_GT(differing.size(), 16u) << "too few differences where the two paths disagree";
  }
  if (differing.empty()) differing.push_back(-1.0f);
  // Slices of 44: partial sums over 32 (AVX2) or 40 (SSE2) values, then a
  // tail; every fourth value one of the disagreeing differences.
  const int32_t n = 44;
  const int32_t slices = 16;
  std::vector<float> d;
  for (int32_t i = 0; i < slices; ++i) {
    for (int32_t k = 0; k < n; ++k) {
      const size_t c = static_cast<size_t>(i * n + k);
      d.push_back(k % 4 == 0 ? differing[c / 4 % differing.size()] : sweep[c * 37 % 100000]);
    }
  }
  const Shape shape{slices, n, 1};
  const std::vector<float> max(static_cast<size_t>(slices), 0.0f);
  std::vector<float> sums(max.size());
  ExpSum("ExpSumAxisJob", d, max.data(), sums.data(), shape, reduce::RaggedRanges(8));
  const auto lanes = ExpOnLanes(d);
  const auto one = ExpOneByOne(d);
  const int L = reduce::ExpSumLanes(avx2(), false, n);
  int telling = 0;
  for (int32_t i = 0; i < slices; ++i) {
    const std::vector<float> lanesI(lanes.begin() + i * n, lanes.begin() + (i + 1) * n);
    const std::vector<float> oneI(one.begin() + i * n, one.begin() + (i + 1) * n);
    const float s = reduce::SumModel(lanesI, oneI, L);
    EXPECT_EQ(Bits(sums[i]), Bits(s)) << "slice " << i;
    telling += Bits(s) != Bits(reduce::SumModel(oneI, oneI, L)) ? 1 : 0;
    telling += Bits(s) != Bits(reduce::SumModel(lanesI, lanesI, L)) ? 1 : 0;
  }
  if (avx2()) {
    EXPECT_GT(telling, 0);
  }
}

// The finalisations, one element at a time: exp(x - max) / sum and
// (x - max) - ln(sum) with each array widened where it is binary16 and the
// result narrowed once.  The statistics differ per slice, so a wrong slice
// index shows.
TEST_P(SoftmaxTest, FinalizationsComputeEachElement) {
  uint32_t seed = 300;
  for (const Shape& shape : {Shape{3, 1, 4}, Shape{2, 5, 3}, Shape{4, 7, 1}, Shape{1, 9, 6},
                             Shape{3, 33, 2}}) {
    SCOPED_TRACE(reduce::Describe(shape));
    const size_t n = static_cast<size_t>(shape.Elements());
    const size_t outputs = static_cast<size_t>(shape.Outputs());
    const auto xf = UniformFloats(n, -20.0f, 8.0f, seed++);
    const auto mf = UniformFloats(outputs, -2.0f, 6.0f, seed++);
    auto sf = UniformFloats(outputs, 1.0f, 300.0f, seed++);
    // Sums at the edges of the logarithm and the division.
    const float edges[] = {0.0f, INFINITY, FromBits(0x7FC00000u), -1.0f, 1.0f, 1.0e-30f};
    for (size_t k = 0; k < outputs && k < std::size(edges); ++k) sf[k * 7 % outputs] = edges[k];
    const auto xh = Narrow(xf);
    const auto mh = Narrow(mf);
    const auto sh = Narrow(sf);

    struct Variant {
      const char* job;
      bool log;
      bool halfX;
      bool halfStats;
    };
    const Variant variants[] = {{"SoftmaxFinalizeJob", false, false, false},
                                {"SoftmaxFinalizeHalfStatsJob", false, false, true},
                                {"SoftmaxFinalizeHalfJob", false, true, true},
                                {"LogSoftmaxFinalizeJob", true, false, false},
                                {"LogSoftmaxFinalizeHalfStatsJob", true, false, true},
                                {"LogSoftmaxFinalizeHalfJob", true, true, true}};
    for (const Variant& v : variants) {
      SCOPED_TRACE(v.job);
      const auto xw = v.halfX ? reduce::Widen(xh) : xf;
      const auto mw = v.halfStats ? reduce::Widen(mh) : mf;
      const auto sw = v.halfStats ? reduce::Widen(sh) : sf;
      std::vector<float> d(n);
      for (int32_t e = 0; e < shape.Elements(); ++e) d[e] = xw[e] - mw[StatsIndex(shape, e)];
      const auto ed = ExpOneByOne(d);
      const auto ls = LogOneByOne(sw);
      std::vector<float> expected(n);
      for (int32_t e = 0; e < shape.Elements(); ++e) {
        const int32_t r = StatsIndex(shape, e);
        expected[e] = v.log ? d[e] - ls[r] : ed[e] / sw[r];
      }
      const auto opts = reduce::RaggedRanges(seed);
      if (v.halfX) {
        const auto got = Finalize(v.job, xh, sh, mh, shape, opts);
        for (size_t e = 0; e < n; ++e) {
          EXPECT_TRUE(SameHalf(got[e], ExpectedHalf(expected[e])))
              << "element " << e << ": " << got[e] << " vs " << ExpectedHalf(expected[e]);
        }
      } else {
        const auto got = v.halfStats ? Finalize(v.job, xf, sh, mh, shape, opts)
                                     : Finalize(v.job, xf, sf, mf, shape, opts);
        for (size_t e = 0; e < n; ++e) {
          EXPECT_TRUE(SameValue(got[e], expected[e]))
              << "element " << e << ": " << got[e] << " vs " << expected[e];
        }
      }
    }
  }
}

// Double-precision softmax and log-softmax of f32 data.
struct DoubleSoftmax {
  std::vector<double> softmax, logSoftmax;
};
DoubleSoftmax ReferenceSoftmax(const std::vector<float>& x, const Shape& shape) {
  DoubleSoftmax ref{std::vector<double>(x.size()), std::vector<double>(x.size())};
  const auto m = TrueMax(x, shape);
  std::vector<double> sums(static_cast<size_t>(shape.Outputs()), 0.0);
  for (int32_t e = 0; e < shape.Elements(); ++e) {
    sums[StatsIndex(shape, e)] += std::exp(static_cast<double>(x[e]) - m[StatsIndex(shape, e)]);
  }
  for (int32_t e = 0; e < shape.Elements(); ++e) {
    const int32_t r = StatsIndex(shape, e);
    const double d = static_cast<double>(x[e]) - m[r];
    ref.softmax[e] = std::exp(d) / sums[r];
    ref.logSoftmax[e] = d - std::log(sums[r]);
  }
  return ref;
}

// The f32 chain, the mixed chain (binary16 statistics between the steps)
// and the binary16 chain against double precision.  Bounds: every f32 step
// within a few rounding errors (the difference x - max carries |x - max|
// of them into exp, the sum one per term); binary16 statistics and results
// add one binary16 rounding each.
TEST_P(SoftmaxTest, ChainsMatchDoublePrecision) {
  uint32_t seed = 500;
  for (const Shape& shape : {Shape{2, 10, 3}, Shape{3, 12, 1}, Shape{1, 40, 5}, Shape{2, 100, 2},
                             Shape{1, 1000, 1}}) {
    SCOPED_TRACE(reduce::Describe(shape));
    const size_t n = static_cast<size_t>(shape.Elements());
    const size_t outputs = static_cast<size_t>(shape.Outputs());
    const double terms = shape.axisLen;

    // f32 chain.
    const auto x = UniformFloats(n, -15.0f, 15.0f, seed++);
    const auto ref = ReferenceSoftmax(x, shape);
    const auto mx = ReduceMax("ReduceMaxAxisJob", x, shape);
    std::vector<float> sums(outputs);
    ExpSum("ExpSumAxisJob", x, mx.data(), sums.data(), shape);
    const auto soft = Finalize("SoftmaxFinalizeJob", x, sums, mx, shape);
    const auto logSoft = Finalize("LogSoftmaxFinalizeJob", x, sums, mx, shape);

    // Mixed chain: f32 data, maxima and sums narrowed between the steps.
    const auto mxH = Narrow(mx);
    std::vector<float> sumsF(outputs);
    ExpSum("ExpSumAxisHalfMaxJob", x, mxH.data(), sumsF.data(), shape);
    const auto sumsH = Narrow(sumsF);
    const auto softMixed = Finalize("SoftmaxFinalizeHalfStatsJob", x, sumsH, mxH, shape);
    const auto logMixed = Finalize("LogSoftmaxFinalizeHalfStatsJob", x, sumsH, mxH, shape);

    // binary16 chain on the narrowed data, against the double softmax of the
    // narrowed data.
    const auto xh = Narrow(x);
    const auto refH = ReferenceSoftmax(reduce::Widen(xh), shape);
    const auto mh = ReduceMax("ReduceMaxAxisHalfJob", xh, shape);
    std::vector<uint16_t> sh(outputs);
    ExpSum("ExpSumAxisHalfJob", xh, mh.data(), sh.data(), shape);
    const auto softH = reduce::Widen(Finalize("SoftmaxFinalizeHalfJob", xh, sh, mh, shape));
    const auto logH = reduce::Widen(Finalize("LogSoftmaxFinalizeHalfJob", xh, sh, mh, shape));

    for (size_t e = 0; e < n; ++e) {
      SCOPED_TRACE("element " + std::to_string(e));
      const double d = std::abs(static_cast<double>(x[e]) - mx[StatsIndex(shape, static_cast<int32_t>(e))]);
      const double f32Rel = (d + terms + 8.0) * kF32Eps;
      EXPECT_NEAR(soft[e], ref.softmax[e], ref.softmax[e] * f32Rel + 1e-44);
      EXPECT_NEAR(logSoft[e], ref.logSoftmax[e],
                  (std::abs(ref.logSoftmax[e]) + d + 4.0) * 4 * kF32Eps + terms * kF32Eps);
      // The binary16 maximum is off the true one by at most one binary16
      // rounding, which softmax cancels; the binary16 sum adds one.
      EXPECT_NEAR(softMixed[e], ref.softmax[e], ref.softmax[e] * (f32Rel + 2 * kF16Eps) + 1e-44);
      EXPECT_NEAR(logMixed[e], ref.logSoftmax[e],
                  (std::abs(ref.logSoftmax[e]) + d + 4.0) * 4 * kF32Eps + 2 * kF16Eps);
      EXPECT_NEAR(softH[e], refH.softmax[e], refH.softmax[e] * 3 * kF16Eps + 6.0e-8);
      EXPECT_NEAR(logH[e], refH.logSoftmax[e], std::abs(refH.logSoftmax[e]) * 2 * kF16Eps + 2 * kF16Eps);
    }
  }
}

// Slices with known sums: equal elements, minus infinities, a binary16 sum
// that does not fit.
TEST_P(SoftmaxTest, HandWorkedChains) {
  // Ten zeros: exp(0) is exactly 1, the sum exactly 10.
  {
    const Shape shape{1, 10, 1};
    const std::vector<float> x(10, 0.0f);
    const auto mx = ReduceMax("ReduceMaxAxisJob", x, shape);
    std::vector<float> sum(1);
    ExpSum("ExpSumAxisJob", x, mx.data(), sum.data(), shape);
    EXPECT_EQ(sum[0], 10.0f);
    const auto soft = Finalize("SoftmaxFinalizeJob", x, sum, mx, shape);
    const auto logSoft = Finalize("LogSoftmaxFinalizeJob", x, sum, mx, shape);
    for (int k = 0; k < 10; ++k) {
      EXPECT_EQ(Bits(soft[k]), Bits(1.0f / 10.0f));
      EXPECT_LE(UlpDistance(logSoft[k], static_cast<float>(-std::log(10.0))), 2);
    }
    const std::vector<uint16_t> xh(10, 0x0000);
    const auto mh = ReduceMax("ReduceMaxAxisHalfJob", xh, shape);
    std::vector<uint16_t> sh(1);
    ExpSum("ExpSumAxisHalfJob", xh, mh.data(), sh.data(), shape);
    EXPECT_EQ(sh[0], 0x4900);  // 10
    const auto softH = Finalize("SoftmaxFinalizeHalfJob", xh, sh, mh, shape);
    for (uint16_t v : softH) EXPECT_EQ(v, ExpectedHalf(0.1f));
  }
  // A slice of minus infinities between ordinary slices: NaN for each of its
  // elements in both chains, the neighbours untouched.
  {
    const Shape shape{3, 4, 2};
    std::vector<float> x = UniformFloats(24, -3.0f, 3.0f, 9);
    for (int k = 0; k < 4; ++k) x[(1 * 4 + k) * 2 + 1] = -INFINITY;  // slice o = 1, j = 1
    const auto mx = ReduceMax("ReduceMaxAxisJob", x, shape);
    EXPECT_EQ(Bits(mx[3]), 0xFF7FFFFFu);
    std::vector<float> sum(6);
    ExpSum("ExpSumAxisJob", x, mx.data(), sum.data(), shape);
    EXPECT_EQ(Bits(sum[3]), 0u);
    const auto xh = Narrow(x);
    const auto mh = ReduceMax("ReduceMaxAxisHalfJob", xh, shape);
    EXPECT_EQ(mh[3], 0xFC00);
    std::vector<uint16_t> sh(6);
    ExpSum("ExpSumAxisHalfJob", xh, mh.data(), sh.data(), shape);
    EXPECT_TRUE(IsHalfNan(sh[3]));
    const auto outputs = {Finalize("SoftmaxFinalizeJob", x, sum, mx, shape),
                          Finalize("LogSoftmaxFinalizeJob", x, sum, mx, shape),
                          reduce::Widen(Finalize("SoftmaxFinalizeHalfJob", xh, sh, mh, shape)),
                          reduce::Widen(Finalize("LogSoftmaxFinalizeHalfJob", xh, sh, mh, shape))};
    for (const auto& out : outputs) {
      for (int32_t e = 0; e < shape.Elements(); ++e) {
        EXPECT_EQ(std::isnan(out[e]), StatsIndex(shape, e) == 3) << "element " << e;
      }
    }
  }
  // 4097 equal binary16 values: the f32 sum 4097 is stored as 4096, so every
  // element gets 1 / 4096.
  {
    const Shape shape{1, 4097, 1};
    const std::vector<uint16_t> xh(4097, 0x3E00);  // 1.5
    const auto mh = ReduceMax("ReduceMaxAxisHalfJob", xh, shape);
    std::vector<uint16_t> sh(1);
    ExpSum("ExpSumAxisHalfJob", xh, mh.data(), sh.data(), shape);
    EXPECT_EQ(sh[0], 0x6C00);  // 4096
    const auto softH = Finalize("SoftmaxFinalizeHalfJob", xh, sh, mh, shape);
    for (uint16_t v : softH) ASSERT_EQ(v, 0x0C00);
  }
}

// axisLen 0 or negative: every sum is +0 and the maxima are not read.
TEST_P(SoftmaxTest, EmptyAxisExpSumIsZero) {
  constexpr int32_t kCount = 29;
  for (int32_t axisLen : {0, -4}) {
    std::vector<uint32_t> f(kCount, 0xDEADBEEFu);
    for (const char* job : {"ExpSumAxisJob", "ExpSumAxisHalfMaxJob"}) {
      SCOPED_TRACE(std::string(job) + ", axisLen " + std::to_string(axisLen));
      ExpSumJobData data{nullptr, nullptr, f.data(), 3, axisLen};
      host().Run(Entry(job), &data, kCount, reduce::RaggedRanges(2));
      for (uint32_t v : f) EXPECT_EQ(v, 0u);
      std::fill(f.begin(), f.end(), 0xDEADBEEFu);
    }
    std::vector<uint16_t> h(kCount, 0xBEEF);
    ExpSumJobData data{nullptr, nullptr, h.data(), 0, axisLen};
    host().Run(Entry("ExpSumAxisHalfJob"), &data, kCount, reduce::RaggedRanges(2));
    for (uint16_t v : h) EXPECT_EQ(v, 0u);
  }
}

// One worker with one range and many workers with ragged ranges agree.
TEST_P(SoftmaxTest, OneWorkerMatchesMany) {
  const Shape shape{5, 70, 11};
  const auto x = UniformFloats(static_cast<size_t>(shape.Elements()), -10.0f, 10.0f, 77);
  const auto mx = TrueMax(x, shape);
  const auto mxH = Narrow(mx);
  const auto xh = Narrow(x);
  const auto mh = Narrow(TrueMax(reduce::Widen(xh), shape));
  auto both = [&](auto run) {
    const auto one = run(true);
    const auto many = run(false);
    ASSERT_EQ(one.size(), many.size());
    for (size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i], many[i]) << i;
  };
  auto run = [&](const char* job, void* data, int32_t count, bool one) {
    if (one) {
      host::Scheduler::RunScripted(Entry(job), data, {{{0, count, 1}}});
    } else {
      host().Run(Entry(job), data, count, reduce::RaggedRanges(13));
    }
  };
  for (const char* job : {"ExpSumAxisJob", "ExpSumAxisHalfMaxJob"}) {
    SCOPED_TRACE(job);
    both([&](bool one) {
      std::vector<uint32_t> out(static_cast<size_t>(shape.Outputs()));
      const void* max = std::string(job) == "ExpSumAxisJob" ? static_cast<const void*>(mx.data())
                                                            : static_cast<const void*>(mxH.data());
      ExpSumJobData data{x.data(), max, out.data(), shape.inner, shape.axisLen};
      run(job, &data, shape.Outputs(), one);
      return out;
    });
  }
  both([&](bool one) {
    std::vector<uint16_t> out(static_cast<size_t>(shape.Outputs()));
    ExpSumJobData data{xh.data(), mh.data(), out.data(), shape.inner, shape.axisLen};
    run("ExpSumAxisHalfJob", &data, shape.Outputs(), one);
    return out;
  });
  const std::vector<float> sums(static_cast<size_t>(shape.Outputs()), 37.5f);
  const auto sumsH = Narrow(sums);
  for (const char* job : {"SoftmaxFinalizeJob", "LogSoftmaxFinalizeJob"}) {
    SCOPED_TRACE(job);
    both([&](bool one) {
      std::vector<uint32_t> out(x.size());
      SoftmaxFinalizeJobData data{x.data(), sums.data(), mx.data(), out.data(), shape.inner,
                                  shape.axisLen};
      run(job, &data, shape.Elements(), one);
      return out;
    });
  }
  for (const char* job : {"SoftmaxFinalizeHalfStatsJob", "LogSoftmaxFinalizeHalfStatsJob"}) {
    SCOPED_TRACE(job);
    both([&](bool one) {
      std::vector<uint32_t> out(x.size());
      SoftmaxFinalizeJobData data{x.data(), sumsH.data(), mxH.data(), out.data(), shape.inner,
                                  shape.axisLen};
      run(job, &data, shape.Elements(), one);
      return out;
    });
  }
  for (const char* job : {"SoftmaxFinalizeHalfJob", "LogSoftmaxFinalizeHalfJob"}) {
    SCOPED_TRACE(job);
    both([&](bool one) {
      std::vector<uint16_t> out(x.size());
      SoftmaxFinalizeJobData data{xh.data(), sumsH.data(), mh.data(), out.data(), shape.inner,
                                  shape.axisLen};
      run(job, &data, shape.Elements(), one);
      return out;
    });
  }
}

QUARL_INSTANTIATE_BUILDS(SoftmaxTest);

}  // namespace
}  // namespace quarl::test
