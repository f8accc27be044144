// DenseJob, BatchedDenseJob and BatchedMatMulJob.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "support/build_fixture.h"
#include "tensor/matmul/matmul_test_support.h"

namespace quarl::test::matmul {
namespace {

// Guards and untouched outputs hold kCanaryBits, so an element the job never wrote can be
// recognised exactly by its bits.
const float kPoison = FromBits(kCanaryBits);

// batches x M x K matrices A, one K x N matrix B, biasLen bias values.
struct DenseProblem {
  // The bias index is j % biasLen, so a biasLen shorter than N repeats across the columns.
  int32_t batches, M, N, K, biasLen;
  std::vector<float> a, b, bias;
};

// The extents of a product, for the tables of shapes below.
struct DenseShape {
  int32_t batches, M, N, K;
};

// The three vectors are generated in braced-list order, which is evaluated left to right: a, then
// b, then bias. Reordering them changes the data that a given rng state produces. b is one K x N
// matrix shared by all batches.
DenseProblem MakeDense(int32_t batches, int32_t M, int32_t N, int32_t K, int32_t biasLen,
                       std::mt19937& rng, bool small = true) {
  auto gen = [&](size_t n) { return small ? SmallInts(n, rng) : WideFloats(n, rng, -6, 6); };
  return {batches, M, N, K, biasLen, gen(size_t(batches) * M * K), gen(size_t(K) * N), gen(biasLen)};
}

// Sums in double, starting from the bias. When magnitude is given, it receives |bias| + Σ|term|
// per element, which feeds the rounding bound. For example, with biasLen 3 and N 5, the columns
// take bias 0, 1, 2, 0, 1.
std::vector<double> DenseReference(const DenseProblem& p, std::vector<double>* magnitude = nullptr) {
  std::vector<double> c(size_t(p.batches) * p.M * p.N);
  if (magnitude) magnitude->assign(c.size(), 0.0);
  for (int32_t t = 0; t < p.batches; ++t) {
    for (int32_t i = 0; i < p.M; ++i) {
      for (int32_t j = 0; j < p.N; ++j) {
        double s = p.bias[j % p.biasLen], mag = std::fabs(s);
        for (int32_t k = 0; k < p.K; ++k) {
          const double term = double(p.a[(size_t(t) * p.M + i) * p.K + k]) * p.b[size_t(k) * p.N + j];
          s += term;
          mag += std::fabs(term);
        }
        const size_t at = (size_t(t) * p.M + i) * p.N + j;
        c[at] = s;
        if (magnitude) (*magnitude)[at] = mag;
      }
    }
  }
  return c;
}

// Four-axis operands [batch][rows][cols][lanes] with broadcast extents.
// The products of element (i, j) of batch t, in k order, for batches of
// row-major M x K left matrices stacked in `a` and one K x N right matrix.
Terms ElementTerms(const std::vector<float>& a, const std::vector<float>& b, int32_t t, int32_t i,
                   int32_t j, int32_t M, int32_t N, int32_t K) {
  // a and b hold the two factors of every k, in k order, as the order models TiledOrder and KOrder
  // take them.
  Terms terms;
  for (int32_t k = 0; k < K; ++k) {
    terms.a.push_back(a[(size_t(t) * M + i) * K + k]);
    terms.b.push_back(b[size_t(k) * N + j]);
  }
  return terms;
}

// Operands are laid out [batch][rows][cols][lanes] with lanes innermost; aBatch, aLanes, bBatch
// and bLanes are either the full extent or 1 for a broadcast operand.
struct BatchedProblem {
  int32_t batches, lanes, M, N, K;
  int32_t aBatch, aLanes, bBatch, bLanes;
  std::vector<float> a, b;
};

BatchedProblem MakeBatched(int32_t batches, int32_t lanes, int32_t M, int32_t N, int32_t K,
                           bool broadcastA, bool broadcastB, std::mt19937& rng, bool small = true) {
  // The aggregate fields are set in member order, so a broadcast operand gets 1 for both its batch
  // and its lane extent.
  BatchedProblem p{batches, lanes, M, N, K,
                   broadcastA ? 1 : batches, broadcastA ? 1 : lanes,
                   broadcastB ? 1 : batches, broadcastB ? 1 : lanes, {}, {}};
  auto gen = [&](size_t n) { return small ? SmallInts(n, rng) : WideFloats(n, rng, -6, 6); };
  p.a = gen(size_t(p.aBatch) * M * K * p.aLanes);
  p.b = gen(size_t(p.bBatch) * K * N * p.bLanes);
  return p;
}

// t % aBatch and l % aLanes map a broadcast extent of 1 to index 0, so every batch and lane reads
// the same slice. The output has the full [batch][M][N][lanes] shape, and the sums start at zero
// with no bias.
std::vector<double> BatchedReference(const BatchedProblem& p) {
  std::vector<double> c(size_t(p.batches) * p.M * p.N * p.lanes);
  for (int32_t t = 0; t < p.batches; ++t) {
    for (int32_t i = 0; i < p.M; ++i) {
      for (int32_t j = 0; j < p.N; ++j) {
        for (int32_t l = 0; l < p.lanes; ++l) {
          double s = 0;
          for (int32_t k = 0; k < p.K; ++k) {
            s += double(p.a[((size_t(t % p.aBatch) * p.M + i) * p.K + k) * p.aLanes + l % p.aLanes]) *
                 p.b[((size_t(t % p.bBatch) * p.K + k) * p.N + j) * p.bLanes + l % p.bLanes];
          }
          c[((size_t(t) * p.M + i) * p.N + j) * p.lanes + l] = s;
        }
      }
    }
  }
  return c;
}

// The three fields are handed unchanged to RunIndices. The tests use {true, 0} for one worker,
// {false, seed} for random splits and {false, 0, size} for ranges of a fixed size.
struct Schedule {
  bool oneWorker = false;
  uint64_t randomSplits = 0;
  int32_t rangeSize = 0;  // > 0: one worker, ranges of this many indices
};

class DenseTest : public BuildTest {
 protected:
  void RunJob(const char* name, void* record, int32_t count, const Schedule& s) {
    RunIndices(host(), Entry(name), record, count, s.oneWorker, s.randomSplits, s.rangeSize);
  }

  // DenseJob (batched = false, batch 0 only) or BatchedDenseJob.
  std::vector<float> RunDense(const DenseProblem& p, bool batched, const Schedule& s = {}) {
    // Every operand, inputs included, sits between 32 kPoison guard elements per side, and the
    // data is copied in, so the job works on the guarded storage.
    Guarded<float> a(p.a.size(), 32, kPoison), b(p.b.size(), 32, kPoison),
        bias(p.bias.size(), 32, kPoison), c(size_t(p.batches) * p.M * p.N, 32, kPoison);
    std::copy(p.a.begin(), p.a.end(), a.data());
    std::copy(p.b.begin(), p.b.end(), b.data());
    std::copy(p.bias.begin(), p.bias.end(), bias.data());
    DenseJobData d{};
    d.a = {a.data(), p.M, p.K};
    d.b = {b.data(), p.K, p.N};
    d.bias.data = bias.data();
    d.bias.count = p.biasLen;
    d.c = {c.data(), p.M, p.N};
    // The record's tile counts are clamped to at least 1, while the index count below uses TilesOf
    // unclamped.
    d.rowTiles = std::max(TilesOf(p.M), 1);
    d.colTiles = std::max(TilesOf(p.N), 1);
    // One index per batch, row tile and column tile. DenseJob gets a single batch's indices, so
    // only the first M * N outputs may change.
    const int32_t count = (batched ? p.batches : 1) * TilesOf(p.M) * TilesOf(p.N);
    RunJob(batched ? "BatchedDenseJob" : "DenseJob", &d, count, s);
    EXPECT_TRUE(a.GuardsIntact() && b.GuardsIntact() && bias.GuardsIntact() && c.GuardsIntact());
    // Returns the inner elements only; the guards were checked above.
    return std::vector<float>(c.data(), c.data() + c.size());
  }

  std::vector<float> RunBatched(const BatchedProblem& p, const Schedule& s = {}) {
    Guarded<float> a(p.a.size(), 32, kPoison), b(p.b.size(), 32, kPoison),
        c(size_t(p.batches) * p.M * p.N * p.lanes, 32, kPoison);
    std::copy(p.a.begin(), p.a.end(), a.data());
    std::copy(p.b.begin(), p.b.end(), b.data());
    BatchedMatMulData d{};
    d.a = a.data();
    d.b = b.data();
    d.c = c.data();
    d.aBatch = p.aBatch;
    d.aLanes = p.aLanes;
    d.aRows = p.M;
    d.aCols = p.K;
    d.bBatch = p.bBatch;
    d.bLanes = p.bLanes;
    d.bRows = p.K;
    d.bCols = p.N;
    d.cLanes = p.lanes;
    d.cRows = p.M;
    d.cCols = p.N;
    d.rowTiles = std::max(TilesOf(p.M), 1);
    d.colTiles = std::max(TilesOf(p.N), 1);
    // One index per lane, batch, row tile and column tile of C.
    RunJob("BatchedMatMulJob", &d, p.lanes * p.batches * TilesOf(p.M) * TilesOf(p.N), s);
    EXPECT_TRUE(a.GuardsIntact() && b.GuardsIntact() && c.GuardsIntact());
    return std::vector<float>(c.data(), c.data() + c.size());
  }
};

// The sizes cover empty, single, around one 16-wide tile (15, 16, 17) and more than two tiles
// (33).
constexpr int32_t kSizes[] = {0, 1, 15, 16, 17, 33};

// Across the 216 size combinations, variant cycles the bias length through 1, 3 and N, sets
// broadcastA when it is odd and broadcastB when variant % 4 >= 2, and sets the lane count to 2 +
// variant % 3. For example, variant 3 gives bias length 1, both operands broadcast and 2 lanes.
TEST_P(DenseTest, SmallIntegersGiveTheExactProductAtEverySize) {
  std::mt19937 rng(1);
  int variant = 0;
  for (int32_t M : kSizes) {
    for (int32_t N : kSizes) {
      for (int32_t K : kSizes) {
        // Bias lengths 1, 3 and N in turn.
        const int32_t biasLens[] = {1, 3, std::max(N, 1)};
        const int32_t biasLen = biasLens[variant % 3];
        SCOPED_TRACE(testing::Message() << "M " << M << " N " << N << " K " << K << " bias " << biasLen);
        const DenseProblem p = MakeDense(2, M, N, K, biasLen, rng);
        const std::vector<double> ref = DenseReference(p);
        const std::vector<float> batched = RunDense(p, true);
        // Comparing float with double exactly is meaningful here because small-integer inputs keep
        // every partial sum exact in float.
        for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(batched[i], ref[i]) << "batched " << i;
        const std::vector<float> single = RunDense(p, false);
        // With two batches, the first half of ref is batch 0, which is the only batch DenseJob
        // computes.
        for (size_t i = 0; i < ref.size() / 2; ++i) ASSERT_EQ(single[i], ref[i]) << "dense " << i;
        // DenseJob writes batch 0 only.
        for (size_t i = ref.size() / 2; i < ref.size(); ++i) ASSERT_EQ(Bits(single[i]), kCanaryBits);

        const bool broadcastA = variant % 2 != 0, broadcastB = variant % 4 >= 2;
        const BatchedProblem q = MakeBatched(3, 2 + variant % 3, M, N, K, broadcastA, broadcastB, rng);
        const std::vector<double> qref = BatchedReference(q);
        const std::vector<float> qout = RunBatched(q);
        for (size_t i = 0; i < qref.size(); ++i) ASSERT_EQ(qout[i], qref[i]) << "batched matmul " << i;
        ++variant;
      }
    }
  }
}

// A depth of 1024 on sizes with edge tiles, run with guard pages on so that an access past a block
// ends at an inaccessible page.
TEST_P(DenseTest, SmallIntegersStayExactOverADepthOf1024) {
  host().memory().SetGuardPages(true);
  std::mt19937 rng(2);
  const DenseProblem p = MakeDense(2, 17, 33, 1024, 3, rng);
  const std::vector<double> ref = DenseReference(p);
  const std::vector<float> out = RunDense(p, true);
  for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(out[i], ref[i]) << i;
  const BatchedProblem q = MakeBatched(2, 3, 17, 20, 1024, true, false, rng);
  const std::vector<double> qref = BatchedReference(q);
  const std::vector<float> qout = RunBatched(q);
  for (size_t i = 0; i < qref.size(); ++i) ASSERT_EQ(qout[i], qref[i]) << i;
}

TEST_P(DenseTest, RandomDataIsWithinTheRoundingBound) {
  std::mt19937 rng(3);
  // The tolerance grows with K and with the element's sum of absolute terms.
  const DenseProblem p = MakeDense(2, 37, 45, 333, 45, rng, false);
  std::vector<double> mag;
  const std::vector<double> ref = DenseReference(p, &mag);
  const std::vector<float> out = RunDense(p, true);
  for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(out[i], ref[i], F32SumBound(p.K, mag[i])) << i;
}

TEST_P(DenseTest, OneWorkerAndManyGiveTheSameBits) {
  std::mt19937 rng(4);
  const DenseProblem p = MakeDense(3, 50, 61, 70, 61, rng, false);
  const BatchedProblem q = MakeBatched(3, 3, 40, 35, 50, false, true, rng, false);
  // The one-worker results are the baseline; the same problems then run twice with random splits
  // and must match bit for bit.
  const std::vector<float> one = RunDense(p, true, {true, 0});
  const std::vector<float> qOne = RunBatched(q, {true, 0});
  for (uint64_t seed : {5u, 6u}) {
    const std::vector<float> many = RunDense(p, true, {false, seed});
    for (size_t i = 0; i < one.size(); ++i) ASSERT_EQ(Bits(one[i]), Bits(many[i])) << i;
    const std::vector<float> qMany = RunBatched(q, {false, seed});
    for (size_t i = 0; i < qOne.size(); ++i) ASSERT_EQ(Bits(qOne[i]), Bits(qMany[i])) << i;
  }
}

// A lane-strided product gives the same bits as the same lane on its own,
// and every batch of BatchedDenseJob equals DenseJob on that batch.
TEST_P(DenseTest, LanesAndBatchesMatchTheirSeparateProducts) {
  // Lanes are innermost, so stepping by q.lanes from l picks out lane l of A and B. The lane's
  // output element i sits at i * q.lanes + l in the full result.
  std::mt19937 rng(5);
  const BatchedProblem q = MakeBatched(2, 3, 21, 34, 40, false, false, rng, false);
  const std::vector<float> all = RunBatched(q);
  for (int32_t l = 0; l < q.lanes; ++l) {
    BatchedProblem one = q;
    one.lanes = one.aLanes = one.bLanes = 1;
    one.a.clear();
    one.b.clear();
    for (size_t i = l; i < q.a.size(); i += q.lanes) one.a.push_back(q.a[i]);
    for (size_t i = l; i < q.b.size(); i += q.lanes) one.b.push_back(q.b[i]);
    const std::vector<float> lane = RunBatched(one);
    for (size_t i = 0; i < lane.size(); ++i) ASSERT_EQ(Bits(lane[i]), Bits(all[i * q.lanes + l])) << i;
  }

  const DenseProblem p = MakeDense(3, 30, 19, 41, 7, rng, false);
  const std::vector<float> batched = RunDense(p, true);
  for (int32_t t = 0; t < p.batches; ++t) {
    DenseProblem one = p;
    one.batches = 1;
    // Copies batch t's rows of A; B and the bias stay shared, so the single run must match batch t
    // of the batched run bit for bit.
    one.a.assign(p.a.begin() + size_t(t) * p.M * p.K, p.a.begin() + size_t(t + 1) * p.M * p.K);
    const std::vector<float> single = RunDense(one, false);
    for (size_t i = 0; i < single.size(); ++i) {
      ASSERT_EQ(Bits(single[i]), Bits(batched[size_t(t) * p.M * p.N + i])) << t << " " << i;
    }
  }
}

// W^T x X by the transposed-left job equals A x B by the dense job with
// A = W^T stored plainly: the two tile kernels share their order.
TEST_P(DenseTest, TransposedLeftProductEqualsTheDenseProduct) {
  // Bias 0.0 on the dense side gives the transposed-left product, which has no bias, the same
  // terms, so the bits must match.
  std::mt19937 rng(6);
  const int32_t M = 35, N = 29, K = 50;
  DenseProblem p = MakeDense(1, M, N, K, 1, rng, false);
  p.bias = {0.0f};
  std::vector<float> w(size_t(K) * M);  // K x M, w[k][m] = a[m][k]
  for (int32_t m = 0; m < M; ++m) {
    for (int32_t k = 0; k < K; ++k) w[size_t(k) * M + m] = p.a[size_t(m) * K + k];
  }
  // out is a plain vector filled with kPoison, so an element the job skips would keep those bits
  // and fail the comparison.
  std::vector<float> out(size_t(M) * N, kPoison);
  TransposedLeftMatMulData d{p.b.data(), w.data(), out.data(), N, K, K, M, N, M, TilesOf(N), TilesOf(M)};
  host().Run(Entry("TransposedLeftMatMulJob"), &d, TilesOf(M) * TilesOf(N));
  const std::vector<float> dense = RunDense(p, false);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(Bits(out[i]), Bits(dense[i])) << i;
}

TEST_P(DenseTest, ScratchIsTakenLazilyAndNeverFreed) {
  // Every block ends at an inaccessible page: a read or write past a scratch
  // block faults.
  host().memory().SetGuardPages(true);
  struct Case {
    int32_t M, N, K;
  };
  std::mt19937 rng(7);
  // The cases are one whole tile, edge rows and columns, edge columns only with a depth of 40, and
  // a depth of zero.
  for (const Case& c : {Case{16, 16, 16}, Case{20, 20, 16}, Case{32, 17, 40}, Case{5, 40, 0}}) {
    SCOPED_TRACE(testing::Message() << "M " << c.M << " N " << c.N << " K " << c.K);
    for (int job = 0; job < 2; ++job) {
      // Calls are cleared before each job, so seen holds only that run's scratch requests, in
      // order, from one worker.
      host().memory().ClearCalls();
      std::vector<int64_t> expected;
      if (job == 0) {
        RunDense(MakeDense(2, c.M, c.N, c.K, 1, rng), true, {true, 0});
        // Row tile fastest, batch slowest.
        for (int32_t t = 0; t < 2; ++t) {
          for (int32_t ct = 0; ct < TilesOf(c.N); ++ct) {
            for (int32_t rt = 0; rt < TilesOf(c.M); ++rt) {
              // A tile is at an edge when its 16 rows or columns run past M or N. For example,
              // with M = 20, row tile 1 covers rows 16 to 31 and is an edge.
              const bool edgeRows = 16 * rt + 16 > c.M, edgeCols = 16 * ct + 16 > c.N;
              AppendTileScratch(expected, edgeRows || edgeCols, edgeRows, edgeCols, c.K, 1024, 1024, 1024);
            }
          }
        }
      } else {
        RunBatched(MakeBatched(1, 2, c.M, c.N, c.K, false, false, rng), {true, 0});
        for (int32_t ct = 0; ct < TilesOf(c.N); ++ct) {
          for (int32_t rt = 0; rt < TilesOf(c.M); ++rt) {
            // BatchedMatMulJob's expected order has the lane fastest, then the row tile, then the
            // column tile, for its one batch.
            for (int32_t lane = 0; lane < 2; ++lane) {
              const bool edgeRows = 16 * rt + 16 > c.M, edgeCols = 16 * ct + 16 > c.N;
              AppendTileScratch(expected, edgeRows || edgeCols, edgeRows, edgeCols, c.K, 1024, 1024, 1024);
            }
          }
        }
      }
      const std::vector<int64_t> seen = ScratchMallocSizes(host().memory().Calls());
      EXPECT_EQ(seen, expected) << (job == 0 ? "BatchedDenseJob" : "BatchedMatMulJob");
    }
  }
}

// Ranges of several indices compute their tiles together: whatever the
// range sizes, every element gets the tile order of one index at a time and
// the scratch calls are those of one index after the other.  Shapes with
// interior tiles, edge rows and columns, a depth that ends mid-block or not,
// and a single row or eight (the layer shapes, all edge tiles).
TEST_P(DenseTest, RangesOfEverySizeGiveTheBitsAndCallsOfSingleIndices) {
  std::mt19937 rng(8);
  for (const DenseShape& sh : {DenseShape{2, 50, 70, 40}, DenseShape{2, 64, 48, 64},
                               DenseShape{1, 1, 300, 70}, DenseShape{1, 8, 260, 32},
                               DenseShape{3, 33, 16, 17}, DenseShape{1, 40, 300, 24},
                               DenseShape{1, 100, 40, 20}, DenseShape{2, 90, 230, 33}}) {
    const DenseProblem p = MakeDense(sh.batches, sh.M, sh.N, sh.K, sh.N, rng, false);
    for (const bool batched : {false, true}) {
      SCOPED_TRACE(testing::Message() << (batched ? "BatchedDenseJob" : "DenseJob") << " M "
                                      << sh.M << " N " << sh.N << " K " << sh.K);
      host().memory().ClearCalls();
      // Ranges of one index are the baseline for both the bits and the sequence of scratch calls.
      const std::vector<float> single = RunDense(p, batched, {false, 0, 1});
      const std::vector<int64_t> singleCalls = ScratchMallocSizes(host().memory().Calls());
      const int32_t batches = batched ? p.batches : 1;
      // The calls of one index after the other, row tile fastest.
      std::vector<int64_t> expected;
      for (int32_t t = 0; t < batches; ++t) {
        for (int32_t ct = 0; ct < TilesOf(p.N); ++ct) {
          for (int32_t rt = 0; rt < TilesOf(p.M); ++rt) {
            const bool edgeRows = 16 * rt + 16 > p.M, edgeCols = 16 * ct + 16 > p.N;
            AppendTileScratch(expected, edgeRows || edgeCols, edgeRows, edgeCols, p.K, 1024, 1024, 1024);
          }
        }
      }
      EXPECT_EQ(singleCalls, expected);
      // The tile order of one index, from the scalar model.
      for (int32_t t = 0; t < batches; ++t) {
        for (int32_t i = 0; i < p.M; ++i) {
          for (int32_t j = 0; j < p.N; ++j) {
            const Terms terms = ElementTerms(p.a, p.b, t, i, j, p.M, p.N, p.K);
            const size_t at = (size_t(t) * p.M + i) * p.N + j;
            // Each element must carry the bits that TiledOrder gives for its bias and terms in
            // this build.
            ASSERT_EQ(Bits(single[at]), Bits(TiledOrder(p.bias[j % p.biasLen], terms, avx2())))
                << "batch " << t << " row " << i << " col " << j;
          }
        }
      }
      // A size of 100000 exceeds every index count here, so that run hands out everything as one
      // range.
      for (const int32_t size : {2, 3, 5, 16, 100000}) {
        host().memory().ClearCalls();
        const std::vector<float> ranged = RunDense(p, batched, {false, 0, size});
        EXPECT_EQ(ScratchMallocSizes(host().memory().Calls()), singleCalls) << "ranges of " << size;
        for (size_t i = 0; i < single.size(); ++i) {
          ASSERT_EQ(Bits(ranged[i]), Bits(single[i])) << "ranges of " << size << ", element " << i;
        }
      }
      // Random splits must give the same bits as single indices.
      const std::vector<float> many = RunDense(p, batched, {false, 9});
      for (size_t i = 0; i < single.size(); ++i) ASSERT_EQ(Bits(many[i]), Bits(single[i])) << i;
    }

    // BatchedMatMulJob with one lane (B shared by the batches): plain k order.
    SCOPED_TRACE(testing::Message() << "BatchedMatMulJob M " << sh.M << " N " << sh.N << " K "
                                    << sh.K);
    // One lane with broadcast B, so every batch shares a single K x N right matrix.
    const BatchedProblem q = MakeBatched(sh.batches, 1, sh.M, sh.N, sh.K, false, true, rng, false);
    host().memory().ClearCalls();
    const std::vector<float> single = RunBatched(q, {false, 0, 1});
    std::vector<int64_t> expected;
    for (int32_t t = 0; t < q.batches; ++t) {
      for (int32_t ct = 0; ct < TilesOf(q.N); ++ct) {
        for (int32_t rt = 0; rt < TilesOf(q.M); ++rt) {
          const bool edgeRows = 16 * rt + 16 > q.M, edgeCols = 16 * ct + 16 > q.N;
          AppendTileScratch(expected, edgeRows || edgeCols, edgeRows, edgeCols, q.K, 1024, 1024, 1024);
        }
      }
    }
    EXPECT_EQ(ScratchMallocSizes(host().memory().Calls()), expected);
    for (int32_t t = 0; t < q.batches; ++t) {
      for (int32_t i = 0; i < q.M; ++i) {
        for (int32_t j = 0; j < q.N; ++j) {
          const Terms terms = ElementTerms(q.a, q.b, t, i, j, q.M, q.N, q.K);
          const size_t at = (size_t(t) * q.M + i) * q.N + j;
          // Without a bias, the model starts the k-order sum from 0.0f.
          ASSERT_EQ(Bits(single[at]), Bits(KOrder(0.0f, terms, avx2())))
              << "batch " << t << " row " << i << " col " << j;
        }
      }
    }
    for (const int32_t size : {2, 3, 5, 16, 100000}) {
      host().memory().ClearCalls();
      const std::vector<float> ranged = RunBatched(q, {false, 0, size});
      EXPECT_EQ(ScratchMallocSizes(host().memory().Calls()), expected) << "ranges of " << size;
      for (size_t i = 0; i < single.size(); ++i) {
        ASSERT_EQ(Bits(ranged[i]), Bits(single[i])) << "ranges of " << size << ", element " << i;
      }
    }
  }
}

// C with one row or a few rows, deep and wide: rows longer than the jobs
// compute at a time, depths of many blocks with a ragged last one, and a B
// too large for the caches; every element follows the tile order of one
// index, with the range covering the whole row or split at random.
TEST_P(DenseTest, FewRowProductsFollowTheTileOrderAtDepthAndWidth) {
  std::mt19937 rng(11);
  // The shapes cover C wider than 2000 columns, depths of 1030 and 4100 that end mid-block, and a
  // 15-row C.
  for (const DenseShape& sh : {DenseShape{1, 1, 2100, 1030}, DenseShape{2, 1, 70, 1030},
                               DenseShape{1, 1, 1040, 4100}, DenseShape{2, 3, 300, 90},
                               DenseShape{1, 15, 33, 1100}}) {
    const DenseProblem p = MakeDense(sh.batches, sh.M, sh.N, sh.K, 7, rng, false);
    std::vector<float> want(size_t(sh.batches) * sh.M * sh.N);
    for (int32_t t = 0; t < p.batches; ++t) {
      for (int32_t i = 0; i < p.M; ++i) {
        for (int32_t j = 0; j < p.N; ++j) {
          const Terms terms = ElementTerms(p.a, p.b, t, i, j, p.M, p.N, p.K);
          want[(size_t(t) * p.M + i) * p.N + j] = TiledOrder(p.bias[j % p.biasLen], terms, avx2());
        }
      }
    }
    // The first schedule hands out one range larger than any index count, and the second uses
    // random splits.
    for (const Schedule& s : {Schedule{false, 0, 100000}, Schedule{false, 13}}) {
      SCOPED_TRACE(testing::Message() << "M " << sh.M << " N " << sh.N << " K " << sh.K
                                      << (s.rangeSize ? " one range" : " random splits"));
      const std::vector<float> out = RunDense(p, true, s);
      for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(Bits(out[i]), Bits(want[i])) << i;
    }
  }
}

// Products that are all -0.0 onto a bias of -0.0: the tile order's partial
// sums that start at +0.0 make every element +0.0, in each form the jobs
// take (one row, a few rows, whole and edge tiles).
TEST_P(DenseTest, NegativeZeroProductsGivePositiveZeroInEveryForm) {
  std::mt19937 rng(5);
  for (const DenseShape& sh : {DenseShape{1, 1, 40, 48}, DenseShape{2, 3, 40, 48},
                               DenseShape{1, 17, 40, 48}}) {
    DenseProblem p = MakeDense(sh.batches, sh.M, sh.N, sh.K, 3, rng);
    // Every factor of A is made non-negative while B is all -0.0, so each product is -0.0.
    for (float& v : p.a) v = std::fabs(v);  // +0.0 or positive: every product is -0.0
    std::fill(p.b.begin(), p.b.end(), -0.0f);
    std::fill(p.bias.begin(), p.bias.end(), -0.0f);
    for (const bool batched : {false, true}) {
      // DenseJob writes batch 0 only, so with more than one batch the rest would keep kPoison and
      // fail the zero check.
      if (!batched && sh.batches > 1) continue;
      SCOPED_TRACE(testing::Message() << "M " << sh.M << (batched ? " batched" : ""));
      const std::vector<float> out = RunDense(p, batched);
      // Bits 0 is +0.0; -0.0 would have the sign bit set.
      for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(Bits(out[i]), 0u) << i;
    }
  }
}

// Registers DenseTest once for each build.
QUARL_INSTANTIATE_BUILDS(DenseTest);

}  // namespace
}  // namespace quarl::test::matmul
