// The transposed-left product jobs: out[b] = bias + W^T x X[b].
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support/build_fixture.h"
#include "tensor/matmul/matmul_test_support.h"

namespace quarl::test::matmul {
namespace {

enum class Job { kPlain, kBias, kHalfWeights, kHalf };
const char* NameOf(Job job) {
  switch (job) {
    case Job::kPlain: return "TransposedLeftMatMulJob";
    case Job::kBias: return "TransposedLeftMatMulBiasJob";
    case Job::kHalfWeights: return "TransposedLeftMatMulBiasHalfWeightsJob";
    case Job::kHalf: return "TransposedLeftMatMulBiasHalfJob";
  }
  return "";
}
constexpr Job kAllJobs[] = {Job::kPlain, Job::kBias, Job::kHalfWeights, Job::kHalf};

// One problem: X is batches x K x N, W is K x M, bias M, out batches x M x N.
struct Problem {
  int32_t batches, M, N, K;
  std::vector<float> x, w, bias;
  // Record fields that may differ from the consistent values.
  int32_t wRows = -1, outRows = -1;
};

Problem MakeProblem(int32_t batches, int32_t M, int32_t N, int32_t K, std::mt19937& rng,
                    bool small = true, int range = 4) {
  Problem p{batches, M, N, K, {}, {}, {}};
  // Wide data: exponents -6 .. range.
  auto gen = [&](size_t n) { return small ? SmallInts(n, rng, range) : WideFloats(n, rng, -6, range); };
  p.x = gen(size_t(batches) * K * N);
  p.w = gen(size_t(K) * M);
  p.bias = gen(std::max(M, 1));
  return p;
}

const float kPoison = FromBits(0x7FA5A5A5u);
const uint16_t kHalfPoison = 0x7D5A;

struct Options {
  bool oneWorker = false;
  uint64_t randomSplits = 0;
  int32_t rangeSize = 0;  // > 0: one worker, ranges of this many indices
};

class TransposedLeftTest : public BuildTest {
 protected:
  // Runs `job` on `p` with the operands at the given addresses.
  void RunOn(Job job, const Problem& p, const void* x, const void* w, const void* bias, void* out,
             const Options& o) {
    const int32_t wRows = p.wRows >= 0 ? p.wRows : p.K;
    const int32_t outRows = p.outRows >= 0 ? p.outRows : p.M;
    TransposedLeftMatMulBiasJobData d{};
    d.x = x;
    d.w = w;
    d.bias = bias;
    d.out = out;
    d.xCols = p.N;
    d.xRows = p.K;
    d.wRows = wRows;
    d.wCols = p.M;
    d.outCols = p.N;
    d.outRows = outRows;
    d.colTiles = std::max(TilesOf(p.N), 1);
    d.rowTiles = std::max(TilesOf(outRows), 1);
    TransposedLeftMatMulData plain{d.x,     d.w,       d.out,     d.xCols,    d.xRows,
                                   d.wRows, d.wCols,   d.outCols, d.outRows, d.colTiles,
                                   d.rowTiles};
    void* record = job == Job::kPlain ? static_cast<void*>(&plain) : &d;
    const int32_t count = p.batches * d.rowTiles * d.colTiles;
    RunIndices(host(), Entry(NameOf(job)), record, count, o.oneWorker, o.randomSplits, o.rangeSize);
  }

  // Runs `job` on `p` and returns the output widened to f32.  Every operand
  // sits between canaries; the canaries and the untouched bias entries are
  // checked after the run.
  std::vector<float> Run(Job job, const Problem& p, const Options& o = {}) {
    const bool halfW = job == Job::kHalfWeights || job == Job::kHalf;
    const bool halfAll = job == Job::kHalf;
    const int32_t wRows = p.wRows >= 0 ? p.wRows : p.K;
    const int32_t outRows = p.outRows >= 0 ? p.outRows : p.M;
    const size_t outSize = size_t(p.batches) * outRows * p.N;
    Guarded<float> xf(p.x.size(), 32, kPoison), wf(size_t(wRows) * p.M, 32, kPoison),
        bf(p.M, 32, kPoison), of(outSize, 32, kPoison);
    Guarded<uint16_t> xh(p.x.size(), 32, kHalfPoison), wh(size_t(wRows) * p.M, 32, kHalfPoison),
        bh(p.M, 32, kHalfPoison), oh(outSize, 32, kHalfPoison);
    std::copy(p.x.begin(), p.x.end(), xf.data());
    std::copy(p.w.begin(), p.w.begin() + wf.size(), wf.data());
    std::copy(p.bias.begin(), p.bias.begin() + p.M, bf.data());
    const auto hx = ToHalf(p.x), hw = ToHalf(p.w), hb = ToHalf(p.bias);
    std::copy(hx.begin(), hx.end(), xh.data());
    std::copy(hw.begin(), hw.begin() + wh.size(), wh.data());
    std::copy(hb.begin(), hb.begin() + p.M, bh.data());

    const void* x = halfAll ? static_cast<const void*>(xh.data()) : xf.data();
    const void* w = halfW ? static_cast<const void*>(wh.data()) : wf.data();
    const void* bias = halfW ? static_cast<const void*>(bh.data()) : bf.data();
    void* dst = halfAll ? static_cast<void*>(oh.data()) : of.data();
    RunOn(job, p, x, w, bias, dst, o);
    EXPECT_TRUE(xf.GuardsIntact() && wf.GuardsIntact() && bf.GuardsIntact() && of.GuardsIntact());
    EXPECT_TRUE(xh.GuardsIntact() && wh.GuardsIntact() && bh.GuardsIntact() && oh.GuardsIntact());
    std::vector<float> out(outSize);
    for (size_t i = 0; i < outSize; ++i) out[i] = halfAll ? WidenHalf(oh.data()[i]) : of.data()[i];
    return out;
  }

  // bias[m] (when the job has one and m < M) + sum over k < min(K, wRows).
  static std::vector<double> Reference(Job job, const Problem& p, std::vector<double>* magnitude) {
    const int32_t wRows = p.wRows >= 0 ? p.wRows : p.K;
    const int32_t outRows = p.outRows >= 0 ? p.outRows : p.M;
    std::vector<double> out(size_t(p.batches) * outRows * p.N);
    if (magnitude) magnitude->assign(out.size(), 0.0);
    for (int32_t b = 0; b < p.batches; ++b) {
      for (int32_t m = 0; m < outRows; ++m) {
        for (int32_t n = 0; n < p.N; ++n) {
          double s = job != Job::kPlain && m < p.M ? p.bias[m] : 0.0;
          double mag = std::fabs(s);
          for (int32_t k = 0; k < std::min(p.K, wRows) && m < p.M; ++k) {
            const double t = double(p.w[size_t(k) * p.M + m]) * p.x[(size_t(b) * p.K + k) * p.N + n];
            s += t;
            mag += std::fabs(t);
          }
          const size_t at = (size_t(b) * outRows + m) * p.N + n;
          out[at] = s;
          if (magnitude) (*magnitude)[at] = mag;
        }
      }
    }
    return out;
  }
};

// The operands rounded to binary16 where the job stores them so, so that a
// model sees what the job sees.
void RoundOperandsAsJobSees(Job job, Problem& p) {
  if (job == Job::kHalfWeights || job == Job::kHalf) {
    for (auto* v : {&p.w, &p.bias}) {
      for (float& f : *v) f = WidenHalf(F16cFloatToHalf(f));
    }
  }
  if (job == Job::kHalf) {
    for (float& f : p.x) f = WidenHalf(F16cFloatToHalf(f));
  }
}

// Every output element against the tile kernels' order applied per depth
// block (W rows from wRows on read as zeros).
void ExpectTileOrder(Job job, const Problem& p, const std::vector<float>& out, bool avx2) {
  const int32_t wRows = p.wRows >= 0 ? p.wRows : p.K;
  for (int32_t b = 0; b < p.batches; ++b) {
    for (int32_t m = 0; m < p.M; ++m) {
      for (int32_t n = 0; n < p.N; ++n) {
        Terms t;
        for (int32_t k = 0; k < p.K; ++k) {
          t.a.push_back(k < wRows ? p.w[size_t(k) * p.M + m] : 0.0f);
          t.b.push_back(p.x[(size_t(b) * p.K + k) * p.N + n]);
        }
        const float init = job == Job::kPlain ? 0.0f : p.bias[m];
        const float want = TiledOrder(init, t, avx2, job == Job::kHalf);
        const size_t at = (size_t(b) * p.M + m) * p.N + n;
        ASSERT_EQ(Bits(out[at]), Bits(want)) << "batch " << b << " row " << m << " col " << n;
      }
    }
  }
}

// Small integers make every summation order exact.
TEST_P(TransposedLeftTest, SmallIntegersGiveTheExactProductAtEverySize) {
  std::mt19937 rng(1);
  const int32_t sizes[] = {0, 1, 15, 16, 17, 33};
  for (Job job : kAllJobs) {
    for (int32_t M : sizes) {
      for (int32_t N : sizes) {
        for (int32_t K : sizes) {
          SCOPED_TRACE(testing::Message() << NameOf(job) << " M " << M << " N " << N << " K " << K);
          const Problem p = MakeProblem(2, M, N, K, rng);
          const std::vector<float> out = Run(job, p);
          const std::vector<double> ref = Reference(job, p, nullptr);
          for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], ref[i]) << "element " << i;
        }
      }
    }
  }
}

TEST_P(TransposedLeftTest, SmallIntegersStayExactOverADepthOf1024) {
  host().memory().SetGuardPages(true);
  std::mt19937 rng(2);
  for (Job job : kAllJobs) {
    SCOPED_TRACE(NameOf(job));
    // Binary16 sums stay exact while they stay within 2048.
    const Problem p = MakeProblem(1, 17, 33, 1024, rng, true, job == Job::kHalf ? 1 : 4);
    const std::vector<float> out = Run(job, p);
    const std::vector<double> ref = Reference(job, p, nullptr);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], ref[i]) << "element " << i;
  }
}

// W rows from wRows on count as zeros; output rows from wCols on get no bias.
TEST_P(TransposedLeftTest, ShortWAndTallOutputFollowTheRecord) {
  std::mt19937 rng(3);
  for (Job job : kAllJobs) {
    SCOPED_TRACE(NameOf(job));
    Problem p = MakeProblem(2, 20, 18, 37, rng);
    p.wRows = 21;
    p.outRows = 35;
    const std::vector<float> out = Run(job, p);
    const std::vector<double> ref = Reference(job, p, nullptr);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], ref[i]) << "element " << i;
  }
}

TEST_P(TransposedLeftTest, RandomDataIsWithinTheRoundingBound) {
  std::mt19937 rng(4);
  for (Job job : kAllJobs) {
    SCOPED_TRACE(NameOf(job));
    // Binary16 jobs get a narrower range so that no sum overflows.
    Problem p = MakeProblem(2, 37, 29, 300, rng, false, job == Job::kHalf ? 1 : 6);
    if (job == Job::kHalfWeights || job == Job::kHalf) {
      // The reference sees what the job sees: binary16 operands.
      for (auto* v : {&p.w, &p.bias}) {
        for (float& f : *v) f = WidenHalf(F16cFloatToHalf(f));
      }
    }
    if (job == Job::kHalf) {
      for (float& f : p.x) f = WidenHalf(F16cFloatToHalf(f));
    }
    const std::vector<float> out = Run(job, p);
    std::vector<double> mag;
    const std::vector<double> ref = Reference(job, p, &mag);
    const int64_t blocks = (p.K + 15) / 16;
    for (size_t i = 0; i < out.size(); ++i) {
      double bound = F32SumBound(p.K, mag[i]);
      // One binary16 rounding of the running value per depth block.
      if (job == Job::kHalf) bound += blocks * 0x1p-11 * mag[i] + blocks * 0x1p-24;
      ASSERT_NEAR(out[i], ref[i], bound) << "element " << i;
    }
  }
}

// Wide-range data, every element against the tile kernels' order applied
// per depth block: interior tiles, edge tiles of every width (narrow ones
// included, down to a single output column) and a depth that ends mid-block.
TEST_P(TransposedLeftTest, WideDataFollowsTheTileOrderInEveryTileShape) {
  std::mt19937 rng(9);
  struct Shape {
    int32_t M, N, K;
  };
  for (const Shape& s : {Shape{32, 1, 40}, Shape{20, 8, 33}, Shape{17, 15, 16}, Shape{40, 37, 50},
                         Shape{5, 3, 20}}) {
    for (Job job : kAllJobs) {
      SCOPED_TRACE(testing::Message() << NameOf(job) << " M " << s.M << " N " << s.N << " K "
                                      << s.K);
      Problem p = MakeProblem(2, s.M, s.N, s.K, rng, false, job == Job::kHalf ? 0 : 6);
      RoundOperandsAsJobSees(job, p);
      ExpectTileOrder(job, p, Run(job, p), avx2());
    }
  }
}

// The all-binary16 job rounds every element to binary16 after each depth
// block: sums that overflow to infinity, sums in the subnormal range, ties
// and NaNs all come out as the model that narrows and widens per block says,
// with many output columns, with one (the row form) and with a few (2 to 13,
// on output rows that end mid-tile, after 8 rows of a tile and before), and
// biases that are NaNs and infinities.  With no depth at all the output is
// the bias exactly, even a signalling NaN (which the AVX2 build copies
// unchanged).
TEST_P(TransposedLeftTest, AllHalfProductsRoundEveryBlockAcrossTheBinary16Range) {
  std::mt19937 rng(31);
  struct Shape {
    int32_t M, N, K;
  };
  for (const auto& [M, N, K] : {Shape{40, 37, 48}, Shape{40, 37, 37}, Shape{40, 1, 48}, Shape{40, 1, 37},
                                Shape{45, 8, 48}, Shape{45, 5, 37}, Shape{45, 13, 48}, Shape{37, 2, 37},
                                Shape{40, 8, 37}}) {
    SCOPED_TRACE(testing::Message() << "M " << M << " N " << N << " K " << K);
    Problem p = MakeProblem(1, M, N, K, rng, false, 0);
    p.bias[6] = NAN;
    p.bias[23] = -INFINITY;
    p.bias[34] = -NAN;
    // Row groups of W scaled into different regimes: huge (sums overflow),
    // tiny (subnormal sums), and a few NaNs and infinities.
    for (int32_t k = 0; k < K; ++k) {
      for (int32_t m = 0; m < p.M; ++m) {
        float& v = p.w[size_t(k) * p.M + m];
        if (m % 4 == 1) v *= 4096.0f;
        if (m % 4 == 2) v *= 0x1p-14f;
        if (m == 11 && k == 3) v = NAN;
        if (m == 19 && k == 20) v = INFINITY;
      }
    }
    for (float& v : p.x) v *= (v > 0 ? 64.0f : 1.0f);
    RoundOperandsAsJobSees(Job::kHalf, p);
    ExpectTileOrder(Job::kHalf, p, Run(Job::kHalf, p), avx2());
  }

  Problem p = MakeProblem(1, 20, 18, 0, rng);
  Guarded<uint16_t> x(16, 32, kHalfPoison), w(16, 32, kHalfPoison), bias(20, 32, kHalfPoison),
      out(size_t(20) * 18, 32, kHalfPoison);
  for (int32_t m = 0; m < 20; ++m) bias.data()[m] = m % 3 == 0 ? 0x7D01u : uint16_t(0x3C00u + m);
  RunOn(Job::kHalf, p, x.data(), w.data(), bias.data(), out.data(), {});
  for (int32_t m = 0; m < 20; ++m) {
    const uint16_t b = bias.data()[m];
    const uint16_t want = b == 0x7D01u && !avx2() ? uint16_t{0x7E00u} : b;
    for (int32_t n = 0; n < 18; ++n) ASSERT_EQ(out.data()[m * 18 + n], want) << m << " " << n;
  }
}

// W holds every binary16 pattern once, 16 consecutive patterns down each
// column, so that most 16x16 blocks hold only zeros and normal numbers and
// the others the subnormals, infinities and NaNs, then four blocks of
// normal numbers with a single infinity, subnormal or NaN among them.  X = I
// picks every weight out as a product of its own; with eight output columns
// (the few-column form), X = the columns j .. j + 7 of I picks out rows
// j .. j + 7 of W; with one output column (the row-tile form), X = e_j picks
// out row j.  A lone NaN reaches an f32 output with its payload, quieted.
TEST_P(TransposedLeftTest, EveryBinary16WeightIsWidenedExactly) {
  std::mt19937 rng(41);
  constexpr int32_t K = 16, M = 4096 + 6 * 16;
  Guarded<uint16_t> w(size_t(K) * M, 32, kHalfPoison), bias(M, 32, kHalfPoison);
  for (int32_t k = 0; k < K; ++k) {
    for (int32_t m = 0; m < M; ++m) {
      const int32_t extra = m / 16 - 256;  // the four blocks past every pattern
      uint16_t v = uint16_t(m * 16 + k);
      if (extra >= 0) v = k == 5 && m % 16 == 7 ? uint16_t(0x7C00 | extra << 15) : uint16_t(0x3C00 + k + m);
      if (extra >= 2 && k == 5 && m % 16 == 7) v = uint16_t(0x0001 | (extra - 2) << 15);
      if (extra >= 4 && k == 5 && m % 16 == 7) v = extra == 4 ? 0x7D55 : 0xFE33;  // lone NaNs
      w.data()[size_t(k) * M + m] = v;
    }
  }
  for (int32_t m = 0; m < M; ++m) bias.data()[m] = 0;
  // (N, j): output column n picks out row j + n of W (N = 16 with X = I,
  // N = 8 with X the columns j .. j + 7 of I), or row j (N = 1, X = e_j).
  std::vector<std::pair<int32_t, int32_t>> runs{{16, 0}, {8, 0}, {8, 8}};
  for (int32_t j = 0; j < K; ++j) runs.push_back({1, j});
  for (const auto& [N, pick] : runs) {
    const Problem p = MakeProblem(1, M, N, K, rng);
    Guarded<uint16_t> xh(size_t(K) * N, 32, kHalfPoison), oh(size_t(M) * N, 32, kHalfPoison);
    Guarded<float> xf(size_t(K) * N, 32, kPoison), of(size_t(M) * N, 32, kPoison);
    const auto picked = [&, N = N, pick = pick](int32_t n) { return N == 1 ? pick : pick + n; };
    for (int32_t k = 0; k < K; ++k) {
      for (int32_t n = 0; n < N; ++n) {
        const bool one = k == picked(n);
        xf.data()[k * N + n] = one ? 1.0f : 0.0f;
        xh.data()[k * N + n] = one ? 0x3C00 : 0x0000;
      }
    }
    for (const Job job : {Job::kHalfWeights, Job::kHalf}) {
      SCOPED_TRACE(testing::Message() << NameOf(job) << " N " << N << " row " << pick);
      const bool half = job == Job::kHalf;
      RunOn(job, p, half ? static_cast<const void*>(xh.data()) : xf.data(), w.data(), bias.data(),
            half ? static_cast<void*>(oh.data()) : of.data(), {});
      for (int32_t m = 0; m < M; ++m) {
        for (int32_t n = 0; n < N; ++n) {
          Terms t;
          for (int32_t k = 0; k < K; ++k) {
            t.a.push_back(WidenHalf(w.data()[size_t(k) * M + m]));
            t.b.push_back(xf.data()[k * N + n]);
          }
          const float want = TiledOrder(0.0f, t, avx2(), half);
          const float got = half ? WidenHalf(oh.data()[m * N + n]) : of.data()[m * N + n];
          const uint16_t lone = w.data()[size_t(5) * M + m];
          if (!half && m >= 4096 + 4 * 16 && m % 16 == 7 && picked(n) == 5) {
            // The quieted f32 NaN with the binary16 payload in its top bits.
            const uint32_t nan = uint32_t(lone & 0x8000) << 16 | 0x7FC00000u | uint32_t(lone & 0x03FF) << 13;
            ASSERT_EQ(Bits(got), nan) << "column " << m;
          } else if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(got)) << "column " << m << " row " << n;
          } else {
            ASSERT_EQ(Bits(got), Bits(want)) << "column " << m << " row " << n;
          }
        }
      }
    }
    EXPECT_TRUE(xh.GuardsIntact() && oh.GuardsIntact() && xf.GuardsIntact() && of.GuardsIntact());
  }
  EXPECT_TRUE(w.GuardsIntact() && bias.GuardsIntact());
}

// Ranges that cover whole rectangles of tiles, so that operand blocks are
// shared by many tiles (and widened once for all of them where the kernel
// takes widened blocks), still give every element the tile order: interior
// tiles, edge tiles of both kinds, narrow transposed ones, a ragged depth
// and a short W.
TEST_P(TransposedLeftTest, WholeRangesFollowTheTileOrder) {
  std::mt19937 rng(12);
  struct Shape {
    int32_t batches, M, N, K, wRows;
  };
  for (const Shape& s : {Shape{2, 70, 75, 50, -1}, Shape{1, 64, 64, 64, -1},
                         Shape{2, 45, 5, 33, -1}, Shape{1, 80, 20, 48, 37},
                         Shape{1, 36, 130, 17, -1}}) {
    for (Job job : kAllJobs) {
      SCOPED_TRACE(testing::Message() << NameOf(job) << " M " << s.M << " N " << s.N << " K "
                                      << s.K << " wRows " << s.wRows);
      Problem p = MakeProblem(s.batches, s.M, s.N, s.K, rng, false, job == Job::kHalf ? 0 : 6);
      p.wRows = s.wRows;
      RoundOperandsAsJobSees(job, p);
      ExpectTileOrder(job, p, Run(job, p, {true, 0}), avx2());
    }
  }
}

// The result does not depend on how the indices are split among workers.
// Every operand ends at a no-access page (see Guarded): narrow and cut edge
// tiles, computed one index at a time or grouped in one range, read no
// element past the end of any operand (the fault would end the test) and
// follow the tile order.
TEST_P(TransposedLeftTest, NarrowEdgeTilesReadNothingPastTheOperands) {
  struct Shape {
    int32_t batches, M, N, K;
  };
  const Shape shapes[] = {{2, 16, 3, 16}, {1, 20, 1, 16}, {2, 33, 8, 20},
                          {1, 16, 15, 32}, {3, 17, 17, 17}, {1, 40, 5, 48}};
  std::mt19937 rng(41);
  for (const Shape& sh : shapes) {
    Problem p = MakeProblem(sh.batches, sh.M, sh.N, sh.K, rng, false, 3);
    const int32_t count = p.batches * TilesOf(p.M) * TilesOf(p.N);
    for (Job job : kAllJobs) {
      Problem seen = p;
      RoundOperandsAsJobSees(job, seen);
      for (const Options o : {Options{true, 0, 0}, Options{true, 0, count}}) {
        SCOPED_TRACE(testing::Message() << NameOf(job) << " M " << p.M << " N " << p.N << " K "
                                        << p.K << " range " << o.rangeSize);
        ExpectTileOrder(job, seen, Run(job, seen, o), avx2());
      }
    }
  }
}

TEST_P(TransposedLeftTest, OneWorkerAndManyGiveTheSameBits) {
  std::mt19937 rng(5);
  for (Job job : kAllJobs) {
    SCOPED_TRACE(NameOf(job));
    const Problem p = MakeProblem(3, 45, 70, 50, rng, false, 1);
    const std::vector<float> one = Run(job, p, {true, 0});
    for (uint64_t seed : {1u, 2u, 3u}) {
      const std::vector<float> many = Run(job, p, {false, seed});
      for (size_t i = 0; i < one.size(); ++i) ASSERT_EQ(Bits(one[i]), Bits(many[i])) << i;
    }
  }
}

// Every call the jobs make to the host's memory functions.
TEST_P(TransposedLeftTest, ScratchIsTakenLazilyWithTheTableSizesAndNeverFreed) {
  // Every block ends at an inaccessible page: a read or write past a scratch
  // block faults.
  host().memory().SetGuardPages(true);
  struct Case {
    int32_t M, N, K;
  };
  std::mt19937 rng(6);
  for (Job job : kAllJobs) {
    const int64_t outBytes = job == Job::kHalf ? 512 : 1024;
    const int64_t xBytes = job == Job::kHalf ? 512 : 1024;
    const int64_t wBytes = job == Job::kPlain || job == Job::kBias ? 1024 : 512;
    for (const Case& c : {Case{16, 16, 16}, Case{16, 17, 16}, Case{16, 16, 20}, Case{33, 20, 40},
                          Case{5, 5, 0}}) {
      SCOPED_TRACE(testing::Message() << NameOf(job) << " M " << c.M << " N " << c.N << " K " << c.K);
      host().memory().ClearCalls();
      Run(job, MakeProblem(2, c.M, c.N, c.K, rng), {true, 0});
      std::vector<int64_t> expected;
      for (int32_t b = 0; b < 2; ++b) {
        for (int32_t rt = 0; rt < TilesOf(c.M); ++rt) {
          for (int32_t ct = 0; ct < TilesOf(c.N); ++ct) {
            const bool edgeRows = 16 * rt + 16 > c.M, edgeCols = 16 * ct + 16 > c.N;
            AppendTileScratch(expected, edgeRows || edgeCols, edgeCols, edgeRows, c.K, outBytes,
                              xBytes, wBytes);
          }
        }
      }
      const std::vector<int64_t> seen = ScratchMallocSizes(host().memory().Calls());
      EXPECT_EQ(seen, expected);
    }
  }
}

// Ranges of several indices compute their tiles together: whatever the
// range sizes, the bits and the scratch calls are those of one index at a
// time.  Interior runs with edges among them, a depth that ends mid-block or
// not, a short W, and the one- and eight-column layer shapes.
TEST_P(TransposedLeftTest, RangesOfEverySizeGiveTheBitsAndCallsOfSingleIndices) {
  std::mt19937 rng(10);
  struct Shape {
    int32_t batches, M, N, K, wRows;
  };
  for (const Shape& sh : {Shape{2, 70, 50, 40, -1}, Shape{2, 48, 64, 64, -1},
                          Shape{1, 300, 1, 70, -1}, Shape{1, 260, 8, 32, -1},
                          Shape{3, 16, 33, 17, -1}, Shape{2, 40, 40, 40, 30},
                          Shape{1, 40, 130, 20, -1}}) {
    for (Job job : kAllJobs) {
      SCOPED_TRACE(testing::Message() << NameOf(job) << " M " << sh.M << " N " << sh.N << " K "
                                      << sh.K << " wRows " << sh.wRows);
      Problem p = MakeProblem(sh.batches, sh.M, sh.N, sh.K, rng, false, job == Job::kHalf ? 0 : 6);
      p.wRows = sh.wRows;
      host().memory().ClearCalls();
      const std::vector<float> single = Run(job, p, {false, 0, 1});
      const std::vector<int64_t> singleCalls = ScratchMallocSizes(host().memory().Calls());
      {
        // The calls of one index after the other, column tile fastest (a
        // short W takes its block where its rows end, maybe before X's).
        const int64_t outBytes = job == Job::kHalf ? 512 : 1024;
        const int64_t xBytes = job == Job::kHalf ? 512 : 1024;
        const int64_t wBytes = job == Job::kPlain || job == Job::kBias ? 1024 : 512;
        std::vector<int64_t> expected;
        for (int32_t b = 0; b < p.batches; ++b) {
          for (int32_t rt = 0; rt < TilesOf(p.M); ++rt) {
            for (int32_t ct = 0; ct < TilesOf(p.N); ++ct) {
              const bool edgeRows = 16 * rt + 16 > p.M, edgeCols = 16 * ct + 16 > p.N;
              AppendTileScratch(expected, edgeRows || edgeCols, edgeCols, edgeRows, p.K, outBytes,
                                xBytes, wBytes, sh.wRows);
            }
          }
        }
        EXPECT_EQ(singleCalls, expected);
      }
      for (const int32_t size : {2, 3, 5, 16, 100000}) {
        host().memory().ClearCalls();
        const std::vector<float> ranged = Run(job, p, {false, 0, size});
        EXPECT_EQ(ScratchMallocSizes(host().memory().Calls()), singleCalls) << "ranges of " << size;
        for (size_t i = 0; i < single.size(); ++i) {
          ASSERT_EQ(Bits(ranged[i]), Bits(single[i])) << "ranges of " << size << ", element " << i;
        }
      }
    }
  }
}

// In the all-binary16 job (and the binary16-weight one with fewer than 16
// output columns), where two different NaNs meet in one partial sum
// (a quiet NaN of X and the processor's default NaN of infinity x 0, depth
// steps 4 apart), the NaN that comes out does not depend on how the indices
// are split into ranges: tiles of many columns, of eight and of a few,
// interior and edge ones.  (The f32 jobs' SSE2 kernels on blocks in place and
// on copies may pick different NaNs.)
TEST_P(TransposedLeftTest, MeetingNaNsComeOutAlikeInEveryRangeSplit) {
  std::mt19937 rng(14);
  struct Shape {
    int32_t M, N;
  };
  for (const Shape s : {Shape{40, 40}, Shape{33, 8}, Shape{40, 5}}) {
    Problem p = MakeProblem(1, s.M, s.N, 20, rng, true, 2);
    for (int32_t q = 0; q < s.N; q += 3) {
      p.x[q] = std::numeric_limits<float>::quiet_NaN();       // X[0][q]
      p.x[4 * s.N + q] = 0.0f;                                  // X[4][q]
    }
    for (int32_t m = 0; m < s.M; m += 5) p.w[4 * s.M + m] = INFINITY;  // W[4][m]
    // binary16 weights too where the output has fewer than 16 columns.
    for (const Job job : {Job::kHalf, Job::kHalfWeights}) {
      if (job == Job::kHalfWeights && s.N >= 16) continue;
      SCOPED_TRACE(testing::Message() << NameOf(job) << " M " << s.M << " N " << s.N);
      const std::vector<float> single = Run(job, p, {false, 0, 1});
      for (const Options& o : {Options{true, 0, 0}, Options{false, 0, 3}, Options{false, 7}}) {
        const std::vector<float> ranged = Run(job, p, o);
        for (size_t i = 0; i < single.size(); ++i) {
          ASSERT_EQ(Bits(ranged[i]), Bits(single[i]))
              << "ranges of " << o.rangeSize << ", split " << o.randomSplits << ", element " << i;
        }
      }
    }
  }
}

// Outputs with one column or a few: long columns, depths of many blocks with
// a ragged last one, a W too large for the caches, a short W; every element
// follows the tile order, with the range covering the whole output or split
// at random.
TEST_P(TransposedLeftTest, FewColumnProductsFollowTheTileOrderAtDepthAndLength) {
  std::mt19937 rng(13);
  struct Shape {
    int32_t batches, M, N, K, wRows;
  };
  for (const Shape& sh : {Shape{1, 2100, 1, 1030, -1}, Shape{2, 70, 1, 1030, 1000},
                          Shape{1, 1040, 1, 4100, -1}, Shape{2, 300, 5, 90, 50},
                          Shape{1, 33, 15, 1100, -1}}) {
    for (Job job : kAllJobs) {
      // The W too large for the caches in f32 only.
      if (sh.K > 4000 && job != Job::kBias) continue;
      Problem p = MakeProblem(sh.batches, sh.M, sh.N, sh.K, rng, false, job == Job::kHalf ? 0 : 6);
      p.wRows = sh.wRows;
      RoundOperandsAsJobSees(job, p);
      for (const Options& o : {Options{false, 0, 100000}, Options{false, 17}}) {
        SCOPED_TRACE(testing::Message() << NameOf(job) << " M " << sh.M << " N " << sh.N << " K "
                                        << sh.K << " wRows " << sh.wRows
                                        << (o.rangeSize ? " one range" : " random splits"));
        ExpectTileOrder(job, p, Run(job, p, o), avx2());
      }
    }
  }
}

// Products that are all -0.0 onto a bias of -0.0 give +0.0 (the tile order's
// partial sums that start at +0.0), with one, a few and many columns.
TEST_P(TransposedLeftTest, NegativeZeroProductsGivePositiveZeroInEveryForm) {
  std::mt19937 rng(7);
  for (const int32_t n : {1, 5, 40}) {
    for (Job job : kAllJobs) {
      Problem p = MakeProblem(1, 35, n, 48, rng);
      for (float& v : p.x) v = std::fabs(v);
      std::fill(p.w.begin(), p.w.end(), -0.0f);
      std::fill(p.bias.begin(), p.bias.end(), -0.0f);
      SCOPED_TRACE(testing::Message() << NameOf(job) << " N " << n);
      const std::vector<float> out = Run(job, p, Options{});
      for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(Bits(out[i]), 0u) << i;
    }
  }
}

// The same record fields as ShortWAndTallOutputFollowTheRecord with one and
// with a few output columns.
TEST_P(TransposedLeftTest, ShortWAndTallOutputFollowTheRecordInNarrowOutputs) {
  std::mt19937 rng(14);
  for (Job job : kAllJobs) {
    for (const int32_t N : {1, 5}) {
      SCOPED_TRACE(testing::Message() << NameOf(job) << " N " << N);
      Problem p = MakeProblem(2, 20, N, 37, rng);
      p.wRows = 21;
      p.outRows = 35;
      const std::vector<float> out = Run(job, p, {false, 0, 100000});
      const std::vector<double> ref = Reference(job, p, nullptr);
      for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], ref[i]) << "element " << i;
    }
  }
}

// An output with one column or a few gives, bit for bit, the columns of the
// same product with 17 output columns (whose first tile is computed as a
// full one), with signaling NaNs among the X values of a full depth block and
// of the cut last one: the narrow forms read the same values in the same
// order, and a NaN reaches the same outputs with the same bits.
TEST_P(TransposedLeftTest, NarrowOutputsGiveTheBitsOfTheSameColumnsOfAWideOne) {
  std::mt19937 rng(15);
  constexpr int32_t M = 40, K = 37, kWide = 17;
  const uint32_t kF32Signaling = 0x7FA00001u;
  const uint16_t kHalfSignaling = 0x7D01u;
  for (Job job : kAllJobs) {
    const bool halfW = job == Job::kHalfWeights || job == Job::kHalf;
    const bool halfAll = job == Job::kHalf;
    Problem wide = MakeProblem(1, M, kWide, K, rng, false, 3);
    RoundOperandsAsJobSees(job, wide);
    std::vector<float> xf = wide.x;
    std::vector<uint16_t> xh = ToHalf(wide.x);
    // Signaling NaNs in X rows of a full depth block and of the cut one.
    for (const int32_t k : {3, 35}) {
      for (const int32_t q : {0, 2}) {
        xf[size_t(k) * kWide + q] = FromBits(kF32Signaling);
        xh[size_t(k) * kWide + q] = kHalfSignaling;
      }
    }
    const std::vector<uint16_t> wh = ToHalf(wide.w), bh = ToHalf(wide.bias);
    const auto run = [&](int32_t N) {
      Problem p = wide;
      p.N = N;
      std::vector<float> xn(size_t(K) * N), outF(size_t(M) * N, kPoison);
      std::vector<uint16_t> xnh(size_t(K) * N), outH(size_t(M) * N, kHalfPoison);
      for (int32_t k = 0; k < K; ++k) {
        for (int32_t q = 0; q < N; ++q) {
          xn[size_t(k) * N + q] = xf[size_t(k) * kWide + q];
          xnh[size_t(k) * N + q] = xh[size_t(k) * kWide + q];
        }
      }
      RunOn(job, p, halfAll ? static_cast<const void*>(xnh.data()) : xn.data(),
            halfW ? static_cast<const void*>(wh.data()) : wide.w.data(),
            halfW ? static_cast<const void*>(bh.data()) : wide.bias.data(),
            halfAll ? static_cast<void*>(outH.data()) : outF.data(), {false, 0, 100000});
      std::vector<uint32_t> bits(size_t(M) * N);
      for (size_t i = 0; i < bits.size(); ++i) bits[i] = halfAll ? outH[i] : Bits(outF[i]);
      return bits;
    };
    const std::vector<uint32_t> all = run(kWide);
    for (const int32_t N : {1, 5}) {
      SCOPED_TRACE(testing::Message() << NameOf(job) << " N " << N);
      const std::vector<uint32_t> narrow = run(N);
      for (int32_t m = 0; m < M; ++m) {
        for (int32_t q = 0; q < N; ++q) {
          ASSERT_EQ(narrow[size_t(m) * N + q], all[size_t(m) * kWide + q]) << "row " << m << " col " << q;
        }
      }
    }
  }
}

// One output column with binary16 weights, left values on both sides of
// 2^16 (below it the SSE2 build multiplies them scaled by 2^112 with the
// weights read as scaled floats): subnormal left values and products, the
// largest values below the bound, the bound itself, huge, infinite and NaN
// values each in one depth block, against the tile order.
TEST_P(TransposedLeftTest, OneColumnHalfWeightProductsAcrossTheLeftRange) {
  std::mt19937 rng(23);
  constexpr int32_t M = 40, K = 37;
  struct Case {
    const char* name;
    int32_t at;  // the depth step of a lone value, or -1
    float value;
  };
  const float kSnan = FromBits(0x7FA00001u);
  for (const Case& c : {Case{"subnormal", -1, 0x1p-130f}, Case{"below the bound", -1, 0.0f},
                        Case{"the bound", 20, 65536.0f}, Case{"huge", 3, -1e30f},
                        Case{"infinite", 33, INFINITY}, Case{"NaN", 18, kSnan}}) {
    Problem p = MakeProblem(1, M, 1, K, rng, false, 6);
    for (int32_t k = 0; k < K; ++k) {
      float& x = p.x[k];
      if (c.at < 0 && c.value != 0.0f) x *= c.value;
      if (c.at < 0 && c.value == 0.0f) x = (k % 2 ? -1.0f : 1.0f) * (65536.0f - 0x1p-8f * (1 + k % 4));
      if (k == c.at) x = c.value;
    }
    for (int32_t k = 0; k < K; ++k) {
      for (int32_t m = 0; m < M; ++m) {
        float& w = p.w[size_t(k) * M + m];
        if (m % 4 == 1) w *= 0x1p-20f;  // binary16 subnormals
        if (m % 4 == 2) w *= 0x1p9f;
        if (m == 7 && k == 3) w = -65504.0f;
      }
    }
    for (Job job : {Job::kHalfWeights, Job::kHalf}) {
      SCOPED_TRACE(testing::Message() << NameOf(job) << " " << c.name);
      Problem q = p;
      RoundOperandsAsJobSees(job, q);
      ExpectTileOrder(job, q, Run(job, q), avx2());
    }
  }
}

// X narrower than the output (xCols < outCols): the columns from xCols on
// hold only the bias, in every output width (one column, a few, many).  X
// ends at a no-access page, so a tile that read those columns in place would
// fault on the last row of the last batch.
TEST_P(TransposedLeftTest, OutputColumnsBeyondXHoldOnlyTheBias) {
  std::mt19937 rng(16);
  constexpr int32_t batches = 2, M = 40;
  struct Widths {
    int32_t xCols, outCols;
  };
  for (const Widths& wd : {Widths{0, 1}, Widths{3, 8}, Widths{1, 15}, Widths{10, 40}}) {
    for (const int32_t K : {32, 37}) {
      for (Job job : kAllJobs) {
        SCOPED_TRACE(testing::Message() << NameOf(job) << " xCols " << wd.xCols << " outCols "
                                        << wd.outCols << " K " << K);
        const bool halfW = job == Job::kHalfWeights || job == Job::kHalf;
        const bool halfAll = job == Job::kHalf;
        const std::vector<float> x = SmallInts(size_t(batches) * K * wd.xCols, rng);
        const std::vector<float> w = SmallInts(size_t(K) * M, rng), bias = SmallInts(M, rng);
        const size_t outSize = size_t(batches) * M * wd.outCols;
        Guarded<float> xf(x.size(), 32, kPoison), wf(w.size(), 32, kPoison), bf(M, 32, kPoison),
            of(outSize, 32, kPoison);
        Guarded<uint16_t> xh(x.size(), 32, kHalfPoison), wh(w.size(), 32, kHalfPoison),
            bh(M, 32, kHalfPoison), oh(outSize, 32, kHalfPoison);
        std::copy(x.begin(), x.end(), xf.data());
        std::copy(w.begin(), w.end(), wf.data());
        std::copy(bias.begin(), bias.end(), bf.data());
        const auto hx = ToHalf(x), hw = ToHalf(w), hb = ToHalf(bias);
        std::copy(hx.begin(), hx.end(), xh.data());
        std::copy(hw.begin(), hw.end(), wh.data());
        std::copy(hb.begin(), hb.end(), bh.data());
        TransposedLeftMatMulBiasJobData d{};
        d.x = halfAll ? static_cast<const void*>(xh.data()) : xf.data();
        d.w = halfW ? static_cast<const void*>(wh.data()) : wf.data();
        d.bias = halfW ? static_cast<const void*>(bh.data()) : bf.data();
        d.out = halfAll ? static_cast<void*>(oh.data()) : of.data();
        d.xCols = wd.xCols;
        d.xRows = K;
        d.wRows = K;
        d.wCols = M;
        d.outCols = wd.outCols;
        d.outRows = M;
        d.colTiles = TilesOf(wd.outCols);
        d.rowTiles = TilesOf(M);
        TransposedLeftMatMulData plain{d.x,       d.w,        d.out,     d.xCols,
                                       d.xRows,   d.wRows,    d.wCols,   d.outCols,
                                       d.outRows, d.colTiles, d.rowTiles};
        void* record = job == Job::kPlain ? static_cast<void*>(&plain) : &d;
        const int32_t count = batches * d.rowTiles * d.colTiles;
        RunIndices(host(), Entry(NameOf(job)), record, count, false, 0, count);
        EXPECT_TRUE(xf.GuardsIntact() && wf.GuardsIntact() && bf.GuardsIntact() &&
                    of.GuardsIntact());
        EXPECT_TRUE(xh.GuardsIntact() && wh.GuardsIntact() && bh.GuardsIntact() &&
                    oh.GuardsIntact());
        for (int32_t b = 0; b < batches; ++b) {
          for (int32_t m = 0; m < M; ++m) {
            for (int32_t n = 0; n < wd.outCols; ++n) {
              double want = job == Job::kPlain ? 0.0 : bias[m];
              for (int32_t k = 0; k < K && n < wd.xCols; ++k) {
                want += double(w[size_t(k) * M + m]) * x[(size_t(b) * K + k) * wd.xCols + n];
              }
              const size_t at = (size_t(b) * M + m) * wd.outCols + n;
              const float got = halfAll ? WidenHalf(oh.data()[at]) : of.data()[at];
              ASSERT_EQ(got, want) << "batch " << b << " row " << m << " col " << n;
            }
          }
        }
      }
    }
  }
}

QUARL_INSTANTIATE_BUILDS(TransposedLeftTest);

}  // namespace
}  // namespace quarl::test::matmul
