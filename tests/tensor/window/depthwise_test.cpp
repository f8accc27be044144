// Depthwise convolution against plain loops in window order (std::fma where
// the AVX2 build fuses, binary16 rounding after every product and sum in the
// all-Half job), on strided tensors and weights, with padding, strides and
// empty windows; the per-row accumulator in the host's memory log; one worker
// against all workers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tensor/window/window_test_support.h"

namespace quarl::test {
namespace {

using window::Shape;
using window::Strides;

enum class Kind { kF32, kHalf, kHalfWeights };

// Weights of (ky, kx, c) at ky * wRow + kx * wCol + c, with gaps.
struct WeightStrides {
  int32_t row, col;
};
WeightStrides WeightsOf(const Shape& s) {
  const int32_t col = s.C + 3;
  return {col * (s.kW > 0 ? s.kW : 1) + 2, col};
}

// All values as float; Half tensors hold binary16 values only.
struct Problem {
  Shape s;
  std::vector<float> x, w, bias;
};

class DepthwiseTest : public BuildTest {
 protected:
  template <class D, class W>
  std::vector<D> Run(const char* job, const Problem& p, const std::vector<D>& x,
                     const std::vector<W>& w, const std::vector<W>& bias, bool oneWorker,
                     int32_t unused = 0) {
    const Shape& s = p.s;
    const Strides in = window::InStrides(s);
    const Strides out = window::OutStrides(s);
    const WeightStrides ws = WeightsOf(s);
    std::vector<D> dst(window::Elements(out, s.N), D{});
    for (auto& v : dst) v = sizeof(D) == 4 ? D(-77) : D(0x5555);
    DepthwiseConv2DJobData d{};
    d.X = x.data();
    d.W = w.data();
    d.bias = bias.data();
    d.out = dst.data();
    d.strideX = s.strideX;
    d.strideY = s.strideY;
    d.unused40 = unused;
    d.pad = s.pad;
    d.inH = s.inH;
    d.inW = s.inW;
    d.unused56 = -unused;
    d.inBatchStride = in.batch;
    d.inRowStride = in.row;
    d.inColStride = in.col;
    d.C = s.C;
    d.kH = s.kH;
    d.kW = s.kW;
    d.wRowStride = ws.row;
    d.wColStride = ws.col;
    d.N = s.N;
    d.outW = s.outW;
    d.outBatchStride = out.batch;
    d.outRowStride = out.row;
    d.outColStride = out.col;
    window::RunRows(host(), Entry(job), &d, s.outH, oneWorker, 5,
                    static_cast<int64_t>(s.C) * static_cast<int64_t>(sizeof(D)));
    return dst;
  }

  // Runs the job for kind k and returns every output element's bits.
  std::vector<uint32_t> RunKind(Kind k, const Problem& p, bool oneWorker, int32_t unused = 0) {
    std::vector<uint32_t> r;
    if (k == Kind::kF32) {
      for (float v : Run<float, float>("DepthwiseConv2DJob", p, p.x, p.w, p.bias, oneWorker, unused))
        r.push_back(Bits(v));
    } else if (k == Kind::kHalfWeights) {
      for (float v : Run<float, uint16_t>("DepthwiseConv2DHalfWeightsJob", p, p.x, Halves(p.w),
                                          Halves(p.bias), oneWorker, unused))
        r.push_back(Bits(v));
    } else {
      for (uint16_t v : Run<uint16_t, uint16_t>("DepthwiseConv2DHalfJob", p, Halves(p.x),
                                                Halves(p.w), Halves(p.bias), oneWorker, unused))
        r.push_back(v);
    }
    return r;
  }

  static std::vector<uint16_t> Halves(const std::vector<float>& f) {
    std::vector<uint16_t> h(f.size());
    for (size_t i = 0; i < f.size(); ++i) h[i] = F16cFloatToHalf(f[i]);
    return h;
  }

  std::vector<uint32_t> Expected(Kind k, const Problem& p) {
    const Shape& s = p.s;
    const Strides in = window::InStrides(s);
    const Strides out = window::OutStrides(s);
    const WeightStrides ws = WeightsOf(s);
    std::vector<uint32_t> r(window::Elements(out, s.N),
                            k == Kind::kHalf ? 0x5555u : Bits(-77.0f));
    for (int32_t n = 0; n < s.N; ++n)
      for (int32_t y = 0; y < s.outH; ++y)
        for (int32_t x = 0; x < s.outW; ++x)
          for (int32_t c = 0; c < s.C; ++c) {
            float acc = 0.0f;
            for (const auto& pos : window::WindowOf(s, y, x)) {
              const float xv = p.x[window::At(in, n, pos.iy, pos.ix) + c];
              const float wv = p.w[static_cast<size_t>(pos.ky) * ws.row +
                                   static_cast<size_t>(pos.kx) * ws.col + c];
              if (k == Kind::kHalf) {
                const float prod = window::Widen(window::Narrow(avx2(), wv * xv));
                acc = window::Widen(window::Narrow(avx2(), acc + prod));
              } else {
                acc = avx2() ? std::fma(wv, xv, acc) : acc + wv * xv;
              }
            }
            const size_t o = window::At(out, n, y, x) + c;
            r[o] = k == Kind::kHalf ? window::Narrow(avx2(), acc + p.bias[c])
                                    : Bits(p.bias[c] + acc);
          }
    return r;
  }
};

const Shape kShapes[] = {
    // N inH inW C kH kW sY sX pad outH outW
    {1, 4, 4, 1, 3, 3, 1, 1, 1, 4, 4},
    {2, 5, 6, 3, 2, 2, 2, 2, 0, 2, 3},
    {1, 7, 5, 9, 3, 2, 2, 1, 1, 4, 5},
    {2, 3, 3, 17, 3, 3, 1, 1, 2, 5, 5},
    {1, 4, 4, 8, 2, 2, 1, 1, 3, 6, 6},    // rows and columns wholly in the padding
    {1, 4, 4, 5, 0, 3, 1, 1, 0, 3, 3},    // kH 0: the bias alone
    {1, 4, 4, 4, 3, -2, 1, 1, 0, 2, 2},   // kW negative
    {3, 6, 6, 33, 4, 3, 1, 2, 1, 4, 3},
    {1, 3, 3, 0, 2, 2, 1, 1, 0, 2, 2},    // C 0
    {0, 3, 3, 4, 2, 2, 1, 1, 0, 2, 2},    // N 0
    {1, 3, 3, 4, 2, 2, 1, 1, 0, 2, 0},    // outW 0
};

// Values exactly representable in binary16 (so every job reads the same
// numbers): small integers, or reals on a 1/64 grid; the bias holds -0.0.
Problem Make(const Shape& s, bool integers, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(integers ? -6 : -200, integers ? 6 : 200);
  auto value = [&] { return integers ? static_cast<float>(d(rng)) : d(rng) / 64.0f; };
  Problem p{s, {}, {}, {}};
  p.x.resize(window::Elements(window::InStrides(s), s.N));
  for (auto& v : p.x) v = value();
  const WeightStrides ws = WeightsOf(s);
  p.w.resize(static_cast<size_t>(ws.row) * (s.kH > 0 ? s.kH : 1) + 8);
  for (auto& v : p.w) v = value();
  p.bias.resize(static_cast<size_t>(s.C) + 1);
  for (auto& v : p.bias) v = value();
  if (!p.bias.empty()) p.bias[0] = -0.0f;
  return p;
}

TEST_P(DepthwiseTest, AllJobsMatchWindowOrderLoopsOnBothWorkerCounts) {
  uint32_t seed = 11;
  for (const Shape& s : kShapes) {
    for (bool integers : {true, false}) {
      const Problem p = Make(s, integers, seed++);
      for (Kind k : {Kind::kF32, Kind::kHalf, Kind::kHalfWeights}) {
        const auto expected = Expected(k, p);
        for (bool one : {true, false}) {
          SCOPED_TRACE(testing::Message() << "C=" << s.C << " k=" << s.kH << "x" << s.kW
                                          << " pad=" << s.pad << " kind=" << static_cast<int>(k)
                                          << " integers=" << integers << " one=" << one);
          EXPECT_EQ(RunKind(k, p, one), expected);
        }
      }
    }
  }
}

// w * x + (-w) * x: unfused both products round to the same value and the sum
// is 0; fused, the second step adds the exact product to the rounded one and
// leaves -2^-30.  The weights are binary16 values, so the job with binary16
// weights reads the same numbers.
TEST_P(DepthwiseTest, F32AccumulationFusesOnlyInTheAvx2Build) {
  const Shape s{1, 1, 2, 11, 1, 2, 1, 1, 0, 1, 1};
  const Strides in = window::InStrides(s);
  const WeightStrides ws = WeightsOf(s);
  const float w = 1.0f + 0x1p-10f;
  const float x = 1.0f + 0x1p-20f;
  Problem p{s, {}, {}, {}};
  p.x.assign(window::Elements(in, 1), 0.0f);
  p.w.assign(static_cast<size_t>(ws.row) + 8, 0.0f);
  p.bias.assign(12, 0.0f);
  for (int32_t c = 0; c < 11; ++c) {
    p.x[window::At(in, 0, 0, 0) + c] = x;
    p.x[window::At(in, 0, 0, 1) + c] = x;
    p.w[c] = w;
    p.w[ws.col + c] = -w;
  }
  const float fused = std::fma(-w, x, w * x);
  ASSERT_EQ(fused, -0x1p-30f);
  for (Kind k : {Kind::kF32, Kind::kHalfWeights}) {
    const auto out = RunKind(k, p, true);
    for (int32_t c = 0; c < 11; ++c) EXPECT_EQ(out[c], Bits(avx2() ? fused : 0.0f)) << c;
  }
}

TEST_P(DepthwiseTest, HalfJobRoundsEveryProductAndSum) {
  const Shape s{1, 1, 4, 9, 1, 4, 1, 1, 0, 1, 1};
  Problem p{s, {}, {}, {}};
  p.x.assign(window::Elements(window::InStrides(s), 1), 0.0f);
  p.w.assign(static_cast<size_t>(WeightsOf(s).row) + 8, 0.0f);
  p.bias.assign(10, 0.0f);
  const Strides in = window::InStrides(s);
  const float wv[] = {32, 1, 1, 1};
  const float xv[] = {64, 0.5f, 0.5f, 0.5f};
  for (int32_t i = 0; i < 4; ++i)
    for (int32_t c = 0; c < 9; ++c) {
      p.x[window::At(in, 0, 0, i) + c] = xv[i];
      p.w[static_cast<size_t>(i) * WeightsOf(s).col + c] = wv[i];
    }
  auto out = RunKind(Kind::kHalf, p, true);
  for (int32_t c = 0; c < 9; ++c) EXPECT_EQ(out[c], 0x6800u) << c;

  // (1 + 2^-10)^2 = 1 + 2^-9 + 2^-20 is rounded to 0x3C02 before it is added.
  const Shape s1{1, 1, 1, 9, 1, 1, 1, 1, 0, 1, 1};
  Problem q{s1, {}, {}, {}};
  q.x.assign(window::Elements(window::InStrides(s1), 1), 1.0f + 0x1p-10f);
  q.w.assign(static_cast<size_t>(WeightsOf(s1).row) + 8, 1.0f + 0x1p-10f);
  q.bias.assign(10, 0.0f);
  out = RunKind(Kind::kHalf, q, true);
  for (int32_t c = 0; c < 9; ++c) EXPECT_EQ(out[c], 0x3C02u) << c;
}

TEST_P(DepthwiseTest, UnreadFieldsChangeNothing) {
  const Problem p = Make({1, 5, 5, 6, 3, 3, 2, 2, 1, 3, 3}, false, 3);
  for (Kind k : {Kind::kF32, Kind::kHalf, Kind::kHalfWeights})
    EXPECT_EQ(RunKind(k, p, true, 0), RunKind(k, p, true, 123456));
}

QUARL_INSTANTIATE_BUILDS(DepthwiseTest);

}  // namespace
}  // namespace quarl::test
