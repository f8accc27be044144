// Scale and bias over rows: every element against the form written out in
// this file (fused alpha * bias + t in the AVX2 build, separate roundings in
// the SSE2 build), for row lengths around the vector block sizes, all three
// element-type combinations, in place, one worker against many, and the
// pinned values that tell the two builds apart.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "unary_support.h"

namespace quarl::test {
namespace {

class ScaleBiasTest : public UnaryTest {
 protected:
  float Ref(float a, float s, float b, float alpha) const {
    const float t = a * s;
    if (avx2()) return std::fma(alpha, b, t);
    const float u = alpha * b;
    return t + u;
  }

  void RunRows(const char* job, const void* in, const void* scale, const void* bias, void* out,
               int32_t rowLength, float alpha, int32_t rows, bool allWorkers) {
    ScaleBiasJobData data{in, scale, bias, out, rowLength, alpha};
    if (allWorkers) {
      host().Run(Entry(job), &data, rows, {1});
    } else {
      host::Scheduler::RunScripted(Entry(job), &data, {{{0, rows, 1}}});
    }
  }
};

const std::vector<float> kSpecials = {0.0f, -0.0f, 1.0f, -1.0f, 65504.0f,
                                      std::numeric_limits<float>::infinity(),
                                      -std::numeric_limits<float>::infinity(),
                                      std::numeric_limits<float>::quiet_NaN(), 1.0e-7f, 3.0e38f};

TEST_P(ScaleBiasTest, EveryElementFollowsTheForm) {
  constexpr int32_t kRows = 6;
  for (int32_t n : {1, 3, 4, 7, 8, 9, 15, 16, 17, 33}) {
    for (float alpha : {1.0f, -0.75f, 0.0f, 3.1f}) {
      const size_t total = static_cast<size_t>(n) * kRows;
      const auto in = MixedValues(total, 11 + n, kSpecials, 9, 40.0f);
      const auto scale = MixedValues(n, 23 + n, kSpecials, 7, 4.0f);
      const auto bias = MixedValues(n, 37 + n, kSpecials, 7, 4.0f);
      const auto inH = ToHalves(in), scaleH = ToHalves(scale), biasH = ToHalves(bias);
      for (bool allWorkers : {false, true}) {
        std::vector<float> out(total);
        RunRows("ScaleBiasJob", in.data(), scale.data(), bias.data(), out.data(), n, alpha, kRows,
                allWorkers);
        std::vector<float> outP(total);
        RunRows("ScaleBiasHalfParamsJob", in.data(), scaleH.data(), biasH.data(), outP.data(), n,
                alpha, kRows, allWorkers);
        std::vector<uint16_t> outH(total);
        RunRows("ScaleBiasHalfJob", inH.data(), scaleH.data(), biasH.data(), outH.data(), n, alpha,
                kRows, allWorkers);
        for (size_t k = 0; k < total; ++k) {
          const size_t j = k % n;
          ASSERT_TRUE(SameValue(out[k], Ref(in[k], scale[j], bias[j], alpha)))
              << "f32 n=" << n << " k=" << k << " alpha=" << alpha;
          const float wantP =
              Ref(in[k], HalfToFloatRef(scaleH[j]), HalfToFloatRef(biasH[j]), alpha);
          ASSERT_TRUE(SameValue(outP[k], wantP)) << "params n=" << n << " k=" << k;
          const float wantH = Ref(HalfToFloatRef(inH[k]), HalfToFloatRef(scaleH[j]),
                                  HalfToFloatRef(biasH[j]), alpha);
          ASSERT_TRUE(SameHalf(outH[k], ExpectedHalf(wantH))) << "half n=" << n << " k=" << k;
        }
        // In place gives the same values.
        std::vector<float> buf = in;
        RunRows("ScaleBiasJob", buf.data(), scale.data(), bias.data(), buf.data(), n, alpha, kRows,
                allWorkers);
        std::vector<uint16_t> bufH = inH;
        RunRows("ScaleBiasHalfJob", bufH.data(), scaleH.data(), biasH.data(), bufH.data(), n,
                alpha, kRows, allWorkers);
        for (size_t k = 0; k < total; ++k) {
          ASSERT_TRUE(SameValue(buf[k], out[k])) << "in place n=" << n << " k=" << k;
          ASSERT_TRUE(SameHalf(bufH[k], outH[k])) << "half in place n=" << n << " k=" << k;
        }
      }
    }
  }
}

// a = 1, s = -1, alpha = bias = 1 + 2^-12: the rounded bias product cancels
// to 2^-11; the fused one keeps 2^-24 more.  Checked in a vector block and
// in the tail of a row.
TEST_P(ScaleBiasTest, FusedBiasProductSeparatesTheBuilds) {
  const float c = 1.0f + std::ldexp(1.0f, -12);
  const int32_t n = 19;
  const std::vector<float> in(n, 1.0f), scale(n, -1.0f), bias(n, c);
  std::vector<float> out(n);
  RunRows("ScaleBiasJob", in.data(), scale.data(), bias.data(), out.data(), n, c, 1, false);
  for (float y : out) EXPECT_EQ(Bits(y), avx2() ? 0x3A000400u : 0x3A000000u);
}

TEST_P(ScaleBiasTest, ZeroAlphaWithInfiniteBiasIsNanInThatColumn) {
  const int32_t n = 11, rows = 3;
  std::vector<float> in(n * rows, 2.0f), scale(n, 1.0f), bias(n, 5.0f);
  bias[4] = std::numeric_limits<float>::infinity();
  bias[9] = std::numeric_limits<float>::infinity();
  std::vector<float> out(n * rows);
  RunRows("ScaleBiasJob", in.data(), scale.data(), bias.data(), out.data(), n, 0.0f, rows, false);
  for (int32_t k = 0; k < n * rows; ++k) {
    if (k % n == 4 || k % n == 9) {
      EXPECT_TRUE(std::isnan(out[k])) << k;
    } else {
      EXPECT_EQ(out[k], 2.0f) << k;
    }
  }
}

TEST_P(ScaleBiasTest, NonPositiveRowLengthWritesNothing) {
  const std::vector<float> in(32, 1.0f), scale(32, 1.0f), bias(32, 1.0f);
  const std::vector<uint16_t> h(32, 0x3C00);
  for (int32_t n : {0, -1, -9}) {
    std::vector<float> out(32, 7.0f);
    std::vector<uint16_t> outH(32, 0x1234);
    RunRows("ScaleBiasJob", in.data(), scale.data(), bias.data(), out.data(), n, 1.0f, 4, true);
    RunRows("ScaleBiasHalfParamsJob", in.data(), h.data(), h.data(), out.data(), n, 1.0f, 4, true);
    RunRows("ScaleBiasHalfJob", h.data(), h.data(), h.data(), outH.data(), n, 1.0f, 4, true);
    for (float y : out) EXPECT_EQ(y, 7.0f);
    for (uint16_t y : outH) EXPECT_EQ(y, 0x1234);
  }
}

// 65504 * 2 = 131008 stays f32 until the one narrowing, which overflows.
TEST_P(ScaleBiasTest, HalfResultNarrowsOnceAtTheEnd) {
  const int32_t n = 10;
  const std::vector<uint16_t> in(n, 0x7BFF), scale(n, 0x4000), bias(n, 0x0000);
  std::vector<uint16_t> out(n);
  RunRows("ScaleBiasHalfJob", in.data(), scale.data(), bias.data(), out.data(), n, 0.0f, 1, false);
  for (uint16_t y : out) EXPECT_EQ(y, 0x7C00);
  // (1 + 2^-10)^2 + 2^-11 = 1 + 2.5 * 2^-10 + 2^-20 lies above the tie
  // between 0x3C02 and 0x3C03; narrowing the product first would land on the
  // tie, which the AVX2 narrowing would round to 0x3C02.
  const std::vector<uint16_t> a(n, 0x3C01), tiny(n, 0x1000);
  RunRows("ScaleBiasHalfJob", a.data(), a.data(), tiny.data(), out.data(), n, 1.0f, 1, false);
  for (uint16_t y : out) EXPECT_EQ(y, 0x3C03);
}

QUARL_INSTANTIATE_BUILDS(ScaleBiasTest);

}  // namespace
}  // namespace quarl::test
