// LSTM cell step: values against a double-precision form of the step, the
// index rules (shared recurrent row, input and output time steps), the
// exact cases of saturated gates, NaN confined to its element, and one
// worker against many.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "unary_support.h"

namespace quarl::test {
namespace {

struct LstmCase {
  int32_t batch, hidden, rBatch, time, tX, tY;
  std::vector<float> X[4], R[4], cPrev;
  std::vector<float> Y, Cout, Hout;

  LstmCase(int32_t b, int32_t h, int32_t rb, int32_t t, int32_t x, int32_t y, uint32_t seed,
           float range = 4.0f)
      : batch(b), hidden(h), rBatch(rb), time(t), tX(x), tY(y) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-range, range);
    auto fill = [&](std::vector<float>& v, size_t n) {
      v.resize(n);
      for (float& e : v) e = dist(rng);
    };
    for (auto& v : X) fill(v, static_cast<size_t>(t) * b * h);
    for (auto& v : R) fill(v, static_cast<size_t>(rb) * h);
    fill(cPrev, static_cast<size_t>(rb) * h);
    Y.assign(static_cast<size_t>(t) * b * h, 1234.0f);
    Cout.assign(static_cast<size_t>(b) * h, 1234.0f);
    Hout.assign(static_cast<size_t>(b) * h, 1234.0f);
  }

  LstmCellStepData Record() {
    return {X[0].data(), X[1].data(), X[2].data(), X[3].data(), R[0].data(), R[1].data(),
            R[2].data(), R[3].data(), cPrev.data(), Y.data(),    Cout.data(), Hout.data(),
            tY,          tX,          batch,       hidden,      rBatch};
  }
  int32_t Count() const { return batch * hidden; }
  size_t Xi(int32_t j) const { return static_cast<size_t>(j) + static_cast<size_t>(hidden) * batch * tX; }
  size_t Yi(int32_t j) const { return static_cast<size_t>(j) + static_cast<size_t>(hidden) * batch * tY; }
  size_t Ri(int32_t j) const { return static_cast<size_t>(j % hidden + hidden * ((j / hidden) % rBatch)); }
};

double SigmoidD(double v) { return 1.0 / (std::exp(-v) + 1.0); }

class LstmTest : public BuildTest {
 protected:
  void RunAll(LstmCase& c) {
    LstmCellStepData d = c.Record();
    host().Run(Entry("LstmCellStepJob"), &d, c.Count(), {3});
  }
  void RunOneRange(LstmCase& c) {
    LstmCellStepData d = c.Record();
    host::Scheduler::RunScripted(Entry("LstmCellStepJob"), &d, {{{0, c.Count(), 1}}});
  }
};

// Every element near the step computed in double from the same f32 sums,
// Y and Hout equal bit for bit, and nothing else in Y written.
TEST_P(LstmTest, ValuesFollowTheStep) {
  LstmCase c(5, 13, 5, 3, 2, 0, 7);
  RunAll(c);
  for (int32_t j = 0; j < c.Count(); ++j) {
    const size_t xi = c.Xi(j), ri = c.Ri(j);
    double a[4];
    for (int k = 0; k < 4; ++k) a[k] = static_cast<double>(c.X[k][xi] + c.R[k][ri]);
    const double i = SigmoidD(a[0]), g = std::tanh(a[1]), f = SigmoidD(a[2]), o = SigmoidD(a[3]);
    const double cw = i * g + f * c.cPrev[ri];
    const double hw = o * std::tanh(static_cast<double>(c.Cout[j]));
    EXPECT_NEAR(c.Cout[j], cw, 1e-6 * (std::fabs(i * g) + std::fabs(f * c.cPrev[ri])) + 1e-30) << j;
    EXPECT_NEAR(c.Hout[j], hw, 1e-6 * o + 1e-30) << j;
    EXPECT_EQ(Bits(c.Y[c.Yi(j)]), Bits(c.Hout[j])) << j;
  }
  for (size_t k = 0; k < c.Y.size(); ++k) {
    if (k >= c.Yi(0) && k < c.Yi(c.Count())) continue;
    EXPECT_EQ(c.Y[k], 1234.0f) << k;
  }
}

// A shared recurrent row gives the results of that row replicated for every
// batch row; one worker and many agree bit for bit.
TEST_P(LstmTest, SharedRecurrentRowAndWorkers) {
  LstmCase shared(3, 9, 1, 2, 1, 1, 21);
  LstmCase full = shared;
  full.rBatch = 3;
  for (auto* v : {&full.R[0], &full.R[1], &full.R[2], &full.R[3], &full.cPrev}) {
    const std::vector<float> row = *v;
    for (int r = 1; r < 3; ++r) v->insert(v->end(), row.begin(), row.end());
  }
  LstmCase one = shared;
  RunAll(shared);
  RunAll(full);
  RunOneRange(one);
  for (int32_t j = 0; j < shared.Count(); ++j) {
    EXPECT_EQ(Bits(shared.Cout[j]), Bits(full.Cout[j])) << j;
    EXPECT_EQ(Bits(shared.Hout[j]), Bits(full.Hout[j])) << j;
    EXPECT_EQ(Bits(shared.Cout[j]), Bits(one.Cout[j])) << j;
    EXPECT_EQ(Bits(shared.Hout[j]), Bits(one.Hout[j])) << j;
  }
}

// Gate values that are exact: all zero, a saturated input gate with the
// forget gate at 0.5 or 1, and a NaN in the cell candidate.
TEST_P(LstmTest, ExactGateCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  LstmCase c(1, 6, 1, 1, 0, 0, 3);
  // j: 0 all zero; 1 a0 = -200, a2 = 0; 2 a0 = -200, a2 = 200; 3 NaN in X1;
  // 4 and 5 ordinary neighbours of the NaN.
  for (auto& v : c.R) v.assign(6, 0.0f);
  for (int k = 0; k < 4; ++k) c.X[k][0] = 0.0f;
  c.cPrev[0] = 0.0f;
  c.X[0][1] = -200.0f; c.X[2][1] = 0.0f; c.cPrev[1] = 1.375f;
  c.X[0][2] = -200.0f; c.X[2][2] = 200.0f; c.cPrev[2] = -2.7182817f;
  c.X[1][3] = nan;
  LstmCase clean = c;
  clean.X[1][3] = 0.5f;
  RunAll(c);
  RunAll(clean);
  EXPECT_EQ(Bits(c.Cout[0]), 0u);
  EXPECT_EQ(Bits(c.Hout[0]), 0u);
  EXPECT_EQ(c.Cout[1], 1.375f * 0.5f);
  EXPECT_EQ(c.Cout[2], -2.7182817f);
  EXPECT_TRUE(std::isnan(c.Cout[3]));
  EXPECT_TRUE(std::isnan(c.Hout[3]));
  EXPECT_TRUE(std::isnan(c.Y[3]));
  for (int j : {0, 1, 2, 4, 5}) {
    EXPECT_EQ(Bits(c.Cout[j]), Bits(clean.Cout[j])) << j;
    EXPECT_EQ(Bits(c.Hout[j]), Bits(clean.Hout[j])) << j;
  }
}

QUARL_INSTANTIATE_BUILDS(LstmTest);

}  // namespace
}  // namespace quarl::test
