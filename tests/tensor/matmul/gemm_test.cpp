// GemmTiledJob and GemmBlockedJob: C = C + op(A) x op(B).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "support/build_fixture.h"
#include "tensor/matmul/matmul_test_support.h"

namespace quarl::test::matmul {
namespace {

const float kPoison = FromBits(kCanaryBits);

// op(A) is M x K, op(B) K x N; a and b hold them row-major (logical form).
struct GemmProblem {
  int32_t M, N, K;
  std::vector<float> a, b, c;
};

GemmProblem MakeGemm(int32_t M, int32_t N, int32_t K, std::mt19937& rng, bool small = true) {
  auto gen = [&](size_t n) { return small ? SmallInts(n, rng) : WideFloats(n, rng, -6, 6); };
  return {M, N, K, gen(size_t(M) * K), gen(size_t(K) * N), gen(size_t(M) * N)};
}

std::vector<double> GemmReference(const GemmProblem& p, std::vector<double>* magnitude = nullptr) {
  std::vector<double> c(p.c.size());
  if (magnitude) magnitude->assign(c.size(), 0.0);
  for (int32_t i = 0; i < p.M; ++i) {
    for (int32_t j = 0; j < p.N; ++j) {
      double s = p.c[size_t(i) * p.N + j], mag = std::fabs(s);
      for (int32_t k = 0; k < p.K; ++k) {
        const double t = double(p.a[size_t(i) * p.K + k]) * p.b[size_t(k) * p.N + j];
        s += t;
        mag += std::fabs(t);
      }
      c[size_t(i) * p.N + j] = s;
      if (magnitude) (*magnitude)[size_t(i) * p.N + j] = mag;
    }
  }
  return c;
}

struct Blocks {
  int32_t m, n, k;
};
constexpr Blocks kTiled{0, 0, 0};  // blockM 0 selects GemmTiledJob

struct GemmRun {
  bool transposeA = false, transposeB = false;
  Blocks blocks = kTiled;
  bool oneWorker = false;
  uint64_t randomSplits = 0;
};

class GemmTest : public BuildTest {
 protected:
  std::vector<float> Run(const GemmProblem& p, const GemmRun& r) {
    const std::vector<float> aStored = r.transposeA ? Transposed(p.a, p.M, p.K) : p.a;
    const std::vector<float> bStored = r.transposeB ? Transposed(p.b, p.K, p.N) : p.b;
    Guarded<float> a(aStored.size(), 32, kPoison), b(bStored.size(), 32, kPoison),
        c(p.c.size(), 32, kPoison);
    std::copy(aStored.begin(), aStored.end(), a.data());
    std::copy(bStored.begin(), bStored.end(), b.data());
    std::copy(p.c.begin(), p.c.end(), c.data());
    GemmJobData d{};
    d.a = {a.data(), p.M, p.K};
    d.b = {b.data(), p.K, p.N};
    d.c = {c.data(), p.M, p.N};
    d.transposeA = r.transposeA;
    d.transposeB = r.transposeB;
    d.blockM = r.blocks.m;
    d.blockN = r.blocks.n;
    d.blockK = r.blocks.k;
    const bool tiled = r.blocks.m == 0;
    int32_t count;
    if (tiled) {
      count = p.M > p.N ? TilesOf(p.M) : TilesOf(p.N);
    } else {
      count = p.M >= p.N ? (p.M + r.blocks.m - 1) / r.blocks.m : (p.N + r.blocks.n - 1) / r.blocks.n;
    }
    const char* name = tiled ? "GemmTiledJob" : "GemmBlockedJob";
    RunIndices(host(), Entry(name), &d, count, r.oneWorker, r.randomSplits);
    EXPECT_TRUE(a.GuardsIntact() && b.GuardsIntact() && c.GuardsIntact());
    return std::vector<float>(c.data(), c.data() + c.size());
  }
};

constexpr int32_t kSizes[] = {0, 1, 15, 16, 17, 33};
constexpr Blocks kBlockChoices[] = {{5, 24, 7}, {16, 48, 16}, {33, 72, 31}, {1, 24, 40}};

TEST_P(GemmTest, SmallIntegersGiveTheExactProductAtEverySize) {
  std::mt19937 rng(1);
  int variant = 0;
  for (int32_t M : kSizes) {
    for (int32_t N : kSizes) {
      for (int32_t K : kSizes) {
        const GemmProblem p = MakeGemm(M, N, K, rng);
        const std::vector<double> ref = GemmReference(p);
        for (int t = 0; t < 4; ++t) {
          for (const Blocks& blocks : {kTiled, kBlockChoices[variant++ % 4]}) {
            SCOPED_TRACE(testing::Message() << "M " << M << " N " << N << " K " << K << " transposes "
                                            << t << " blocks " << blocks.m << "x" << blocks.n << "x"
                                            << blocks.k);
            const std::vector<float> out = Run(p, {(t & 1) != 0, (t & 2) != 0, blocks});
            for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(out[i], ref[i]) << "element " << i;
          }
        }
      }
    }
  }
}

TEST_P(GemmTest, SmallIntegersStayExactOverADepthOf1024) {
  host().memory().SetGuardPages(true);
  std::mt19937 rng(2);
  const GemmProblem p = MakeGemm(17, 33, 1024, rng);
  const std::vector<double> ref = GemmReference(p);
  for (const Blocks& blocks : {kTiled, Blocks{8, 24, 256}, Blocks{17, 48, 1000}}) {
    const std::vector<float> out = Run(p, {true, false, blocks});
    for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(out[i], ref[i]) << blocks.k << " " << i;
  }
}

TEST_P(GemmTest, RandomDataIsWithinTheRoundingBound) {
  std::mt19937 rng(3);
  const GemmProblem p = MakeGemm(45, 38, 301, rng, false);
  std::vector<double> mag;
  const std::vector<double> ref = GemmReference(p, &mag);
  for (const Blocks& blocks : {kTiled, Blocks{9, 24, 64}, Blocks{32, 48, 301}}) {
    const std::vector<float> out = Run(p, {false, true, blocks});
    for (size_t i = 0; i < ref.size(); ++i) {
      ASSERT_NEAR(out[i], ref[i], F32SumBound(p.K, mag[i])) << blocks.k << " " << i;
    }
  }
}

// Storage order, block shape and the split among workers do not show in the
// result; only blockK fixes the blocked job's order.
TEST_P(GemmTest, TransposesBlockShapesAndSplitsLeaveTheBitsAlone) {
  std::mt19937 rng(4);
  for (const auto& [M, N] : {std::pair{70, 53}, std::pair{41, 90}}) {
    const GemmProblem p = MakeGemm(M, N, 77, rng, false);
    const std::vector<float> tiled = Run(p, {false, false, kTiled, true});
    const std::vector<float> blocked = Run(p, {false, false, {8, 48, 32}, true});
    for (int t = 1; t < 4; ++t) {
      EXPECT_EQ(Run(p, {(t & 1) != 0, (t & 2) != 0, kTiled}), tiled) << "tiled, transposes " << t;
      EXPECT_EQ(Run(p, {(t & 1) != 0, (t & 2) != 0, {8, 48, 32}}), blocked) << "transposes " << t;
    }
    for (const Blocks& shape : {Blocks{1, 24, 32}, Blocks{3, 72, 32}, Blocks{29, 96, 32}}) {
      EXPECT_EQ(Run(p, {false, false, shape}), blocked) << shape.m << "x" << shape.n;
    }
    for (uint64_t seed : {1u, 2u}) {
      EXPECT_EQ(Run(p, {false, false, kTiled, false, seed}), tiled);
      EXPECT_EQ(Run(p, {true, true, {5, 24, 32}, false, seed}), blocked);
    }
  }
}

// Products wide enough for rectangles of one row tile across many column
// tiles, with the strips along the columns (M <= N) and along the rows
// (M > N), ragged at both edges, and tall or narrow enough that the
// rectangles of a transposed B are computed in bands of row tiles: every
// element follows the tile order, for every storage order, on one worker and
// with random splits.
TEST_P(GemmTest, WideTiledProductsFollowTheTileOrder) {
  std::mt19937 rng(9);
  for (const auto& [M, N, K] : {std::tuple{40, 410, 37}, std::tuple{430, 400, 21},
                                std::tuple{200, 210, 19}, std::tuple{300, 40, 23}}) {
    const GemmProblem p = MakeGemm(M, N, K, rng, false);
    std::vector<float> want(p.c.size());
    for (int32_t i = 0; i < M; ++i) {
      for (int32_t j = 0; j < N; ++j) {
        Terms t;
        for (int32_t k = 0; k < K; ++k) {
          t.a.push_back(p.a[size_t(i) * K + k]);
          t.b.push_back(p.b[size_t(k) * N + j]);
        }
        want[size_t(i) * N + j] = TiledOrder(p.c[size_t(i) * N + j], t, avx2());
      }
    }
    for (int tr = 0; tr < 4; ++tr) {
      for (const uint64_t seed : {0u, 3u}) {
        const std::vector<float> got = Run(p, {(tr & 1) != 0, (tr & 2) != 0, kTiled, seed == 0, seed});
        for (size_t e = 0; e < want.size(); ++e) {
          ASSERT_EQ(Bits(got[e]), Bits(want[e]))
              << M << "x" << N << "x" << K << " transposes " << tr << " splits " << seed << " element " << e;
        }
      }
    }
  }
}

// What the blocked job gives element (i, j): the block kernel's order over
// each depth block of blockK in increasing k0, onto C's previous value; depth
// positions past K add the products of the zero padding.
std::vector<float> BlockedModel(const GemmProblem& p, int32_t blockK, bool avx2) {
  std::vector<float> out = p.c;
  for (int32_t i = 0; i < p.M; ++i) {
    for (int32_t j = 0; j < p.N; ++j) {
      float v = p.c[size_t(i) * p.N + j];
      for (int32_t k0 = 0; k0 < p.K; k0 += blockK) {
        Terms t;
        for (int32_t k = k0; k < k0 + blockK; ++k) {
          t.a.push_back(k < p.K ? p.a[size_t(i) * p.K + k] : 0.0f);
          t.b.push_back(k < p.K ? p.b[size_t(k) * p.N + j] : 0.0f);
        }
        v = BlockOrder(v, t, avx2);
      }
      out[size_t(i) * p.N + j] = v;
    }
  }
  return out;
}

// Bit for bit against the model on data with a wide exponent range and
// signed zeros: block rows and block columns, lines whose blocks all lie
// inside the matrices, lines ending in edge blocks and lines of edge blocks
// only, several depth blocks with a partial last one, every storage order,
// one worker and many.
TEST_P(GemmTest, BlockedProductFollowsTheKernelOrderPerDepthBlock) {
  std::mt19937 rng(8);
  struct Case {
    int32_t M, N, K;
    Blocks blocks;
  };
  const Case cases[] = {
      {70, 53, 77, {8, 24, 32}},     {70, 53, 77, {12, 48, 31}}, {70, 53, 300, {19, 72, 64}},
      {41, 90, 300, {33, 24, 256}},  {41, 90, 77, {9, 48, 40}},  {64, 48, 64, {16, 24, 16}},
      {48, 96, 96, {24, 24, 32}},    {37, 37, 33, {37, 24, 33}}, {96, 30, 257, {32, 24, 256}},
      // Few rows in one block row: block columns wholly inside the matrices
      // computed together, a depth block at a time (one row: over several
      // walks of the rows), then the edge column.
      {1, 530, 64, {1, 48, 32}},     {1, 600, 128, {1, 24, 64}}, {1, 500, 72, {1, 48, 36}},
      {1, 500, 36, {1, 48, 12}},     {1, 290, 70, {1, 96, 35}},  {8, 200, 64, {8, 48, 32}},
      {5, 130, 62, {5, 24, 31}},     {12, 300, 96, {12, 72, 32}},  {1, 100, 40, {1, 24, 32}},
      {8, 100, 40, {8, 24, 32}},
      // One row whose edge column is whole vectors, walked in place with the
      // other columns: edges of 40 and 16 columns (five and two vectors, not
      // whole strips), a last chunk of five vectors past four full ones, tail
      // steps past the running sums, and an edge column alone.
      {1, 520, 64, {1, 48, 32}},     {1, 304, 96, {1, 48, 48}},  {1, 1000, 128, {1, 48, 64}},
      {1, 40, 70, {1, 48, 35}},
      // Eight rows, two full groups walked running sum by running sum across
      // the strips: 44 strips in chunks of 10 and a last one of 4, with tail
      // steps past the running sums; block rows of eight whose blocks lie
      // inside C.  The edge column (44 columns in the first case, through
      // scratch) joins the walk in place where its columns are whole
      // vectors: edges of 32, 16, 8 and 40 columns (a strip and one vector,
      // two vectors, one, a strip and two), right after one full chunk of 10
      // strips (272 columns) or two (520), and an edge column alone.
      {8, 1100, 80, {8, 48, 40}},    {16, 600, 64, {8, 48, 32}}, {40, 30, 70, {8, 24, 35}},
      {8, 512, 64, {8, 48, 32}},     {8, 1024, 96, {8, 48, 48}}, {8, 200, 70, {8, 48, 35}},
      {8, 136, 64, {8, 48, 64}},     {8, 520, 40, {8, 48, 40}},  {8, 1096, 40, {8, 48, 40}},
      {8, 40, 70, {8, 48, 35}},     {8, 272, 64, {8, 48, 32}},
  };
  for (const Case& c : cases) {
    const GemmProblem p = MakeGemm(c.M, c.N, c.K, rng, false);
    const std::vector<float> want = BlockedModel(p, c.blocks.k, avx2());
    for (int t = 0; t < 4; ++t) {
      for (const bool oneWorker : {true, false}) {
        SCOPED_TRACE(testing::Message() << "M " << c.M << " N " << c.N << " K " << c.K << " blocks "
                                        << c.blocks.m << "x" << c.blocks.n << "x" << c.blocks.k
                                        << " transposes " << t << " one worker " << oneWorker);
        const std::vector<float> out = Run(p, {(t & 1) != 0, (t & 2) != 0, c.blocks, oneWorker});
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(Bits(out[i]), Bits(want[i])) << i;
      }
    }
  }
}

// Depth blocks shorter than the running sums keep the plain k order, whose
// sum of -0 and products -0 is -0 (the running sums would give +0).
TEST_P(GemmTest, ShortDepthBlocksOfOneRowKeepTheirPlainOrder) {
  GemmProblem p;
  p.M = 1;
  p.N = 48;
  p.K = 14;
  p.a.assign(p.K, 1.0f);
  p.b.assign(size_t(p.K) * p.N, -0.0f);
  p.c.assign(p.N, -0.0f);
  for (const bool oneWorker : {true, false}) {
    const std::vector<float> out = Run(p, {false, false, {1, 24, 7}, oneWorker});
    for (int32_t j = 0; j < p.N; ++j) ASSERT_EQ(Bits(out[j]), 0x80000000u) << j;
  }
}

// With C = 0 the tiled product equals DenseJob with a zero bias: both add the
// same blocks with the same tile kernel.
TEST_P(GemmTest, TiledProductEqualsTheDenseProduct) {
  std::mt19937 rng(5);
  GemmProblem p = MakeGemm(37, 50, 45, rng, false);
  p.c.assign(p.c.size(), 0.0f);
  const std::vector<float> gemm = Run(p, {});
  std::vector<float> out(p.c.size(), kPoison);
  float zero = 0.0f;
  DenseJobData d{};
  d.a = {p.a.data(), p.M, p.K};
  d.b = {p.b.data(), p.K, p.N};
  d.bias.data = &zero;
  d.bias.count = 1;
  d.c = {out.data(), p.M, p.N};
  d.rowTiles = TilesOf(p.M);
  d.colTiles = TilesOf(p.N);
  host().Run(Entry("DenseJob"), &d, TilesOf(p.M) * TilesOf(p.N));
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(Bits(out[i]), Bits(gemm[i])) << i;
}

TEST_P(GemmTest, TiledScratchLivesForOneIndexAndIsFreedAThenBThenC) {
  // Every block ends at an inaccessible page: a read or write past a scratch
  // block faults.
  host().memory().SetGuardPages(true);
  using K = host::MemoryCallKind;
  std::mt19937 rng(6);
  struct Case {
    int32_t M, N, Kd;
    bool ta, tb;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      // Interior tiles only: nothing taken.
      {16, 16, 16, false, false, {}},
      // A transposed is always repacked, even when full.
      {16, 16, 16, true, false, {{K::kMalloc, 1024, 3, 0}, {K::kFree, 0, 3, 0}}},
      // Strips of columns on a tie; only the last tile of each strip crosses
      // the bottom edge: C tile, then the A block; freed A, then C.
      {40, 40, 16, false, false,
       {{K::kMalloc, 1024, 3, 0}, {K::kMalloc, 1024, 3, 1}, {K::kFree, 0, 3, 1}, {K::kFree, 0, 3, 0},
        {K::kMalloc, 1024, 3, 2}, {K::kMalloc, 1024, 3, 3}, {K::kFree, 0, 3, 3}, {K::kFree, 0, 3, 2},
        // The last strip crosses the right edge too: C tile, B block, and at
        // the bottom the A block.
        {K::kMalloc, 1024, 3, 4}, {K::kMalloc, 1024, 3, 5}, {K::kMalloc, 1024, 3, 6},
        {K::kFree, 0, 3, 6}, {K::kFree, 0, 3, 5}, {K::kFree, 0, 3, 4}}},
      // M = 50 > N = 10: strips of rows; every tile is an edge tile.  B
      // (10 columns) is repacked for every index, A only for the last.
      {50, 10, 16, false, false,
       {{K::kMalloc, 1024, 3, 0}, {K::kMalloc, 1024, 3, 1}, {K::kFree, 0, 3, 1}, {K::kFree, 0, 3, 0},
        {K::kMalloc, 1024, 3, 2}, {K::kMalloc, 1024, 3, 3}, {K::kFree, 0, 3, 3}, {K::kFree, 0, 3, 2},
        {K::kMalloc, 1024, 3, 4}, {K::kMalloc, 1024, 3, 5}, {K::kFree, 0, 3, 5}, {K::kFree, 0, 3, 4},
        {K::kMalloc, 1024, 3, 6}, {K::kMalloc, 1024, 3, 7}, {K::kMalloc, 1024, 3, 8},
        {K::kFree, 0, 3, 7}, {K::kFree, 0, 3, 8}, {K::kFree, 0, 3, 6}}},
      // K = 0 leaves C alone but edge tiles still pass through the scratch tile.
      {20, 5, 0, false, false,
       {{K::kMalloc, 1024, 3, 0}, {K::kFree, 0, 3, 0}, {K::kMalloc, 1024, 3, 1}, {K::kFree, 0, 3, 1}}},
      // M = 0: nothing at all.
      {0, 30, 16, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "M " << c.M << " N " << c.N << " K " << c.Kd);
    const GemmProblem p = MakeGemm(c.M, c.N, c.Kd, rng);
    host().memory().ClearCalls();
    const std::vector<float> out = Run(p, {c.ta, c.tb, kTiled, true});
    EXPECT_EQ(CallsOf(host().memory().Calls()), c.calls);
    const std::vector<double> ref = GemmReference(p);
    for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(out[i], ref[i]) << i;
  }
}

TEST_P(GemmTest, BlockedScratchIsTakenOncePerIndexAndNeverFreed) {
  host().memory().SetGuardPages(true);
  std::mt19937 rng(7);
  // M = N = 60 chooses block rows; blockN = 48 makes the second block of
  // every row a scratch block whose kernel call covers 12 columns.
  const GemmProblem p = MakeGemm(60, 60, 16, rng);
  host().memory().ClearCalls();
  const std::vector<float> out = Run(p, {false, false, {16, 48, 16}, true});
  const std::vector<int64_t> sizes = ScratchMallocSizes(host().memory().Calls());
  // Rows 0..47: C and B blocks for the right-hand block.  Rows 48..59: C,
  // then A for the left block, then B for the right one (C is reused).
  const std::vector<int64_t> expected{3072, 3072, 3072, 3072, 3072, 3072, 3072, 1024, 3072};
  EXPECT_EQ(sizes, expected);
  const std::vector<double> ref = GemmReference(p);
  for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(out[i], ref[i]) << i;

  // A stored transposed and a partial last depth block (K = 40): every A
  // block is packed, B only for the last depth block.  Rows 0..47: A at the
  // first block, B at its last depth block, then C for the right-hand block.
  // Rows 48..59: C first, as every block of the line is an edge block.
  host().memory().ClearCalls();
  const GemmProblem q = MakeGemm(60, 60, 40, rng);
  const std::vector<float> outT = Run(q, {true, false, {16, 48, 16}, true});
  const std::vector<int64_t> expectedT{1024, 3072, 3072, 1024, 3072, 3072,
                                       1024, 3072, 3072, 3072, 1024, 3072};
  EXPECT_EQ(ScratchMallocSizes(host().memory().Calls()), expectedT);
  const std::vector<double> refT = GemmReference(q);
  for (size_t i = 0; i < refT.size(); ++i) ASSERT_EQ(outT[i], refT[i]) << i;

  // A few rows in one block row: the columns inside the matrices take
  // nothing, the edge column C and then B, on one worker and on many.  A
  // single row's edge column joins the row walk in place and still takes the
  // same two blocks, though it uses neither; so do eight rows whose edge
  // column is whole vectors (136 and 1100 columns, the latter past a chunk of
  // the walk of the running sums across the strips).
  struct LineCase {
    int32_t M, N;
    std::vector<int64_t> sizes;
  };
  for (const LineCase& c : {LineCase{8, 130, {1536, 6144}}, LineCase{8, 136, {1536, 6144}},
                            LineCase{8, 1096, {1536, 6144}}, LineCase{1, 136, {192, 6144}}}) {
    for (const bool oneWorker : {true, false}) {
      SCOPED_TRACE(testing::Message() << "M " << c.M << " one worker " << oneWorker);
      host().memory().ClearCalls();
      const GemmProblem few = MakeGemm(c.M, c.N, 64, rng);
      const std::vector<float> outFew = Run(few, {false, false, {c.M, 48, 32}, oneWorker});
      EXPECT_EQ(ScratchMallocSizes(host().memory().Calls()), c.sizes);
      const std::vector<double> refFew = GemmReference(few);
      for (size_t i = 0; i < refFew.size(); ++i) ASSERT_EQ(outFew[i], refFew[i]) << i;
    }
  }

  // A single row with ranges that reach past the last block column (index
  // 2 is the edge column of N = 136, indices 3 and 4 lie wholly beyond N):
  // every index handed out, and only those, takes its C and then its B
  // block, whether or not it writes anything, however the ranges are cut.
  {
    const GemmProblem row = MakeGemm(1, 136, 64, rng);
    const std::vector<double> refRow = GemmReference(row);
    struct PastCase {
      std::vector<std::vector<host::ScriptedRange>> scripts;
      int pairs;  // indices from 2 on that the ranges hand out
    };
    const PastCase pastCases[] = {
        {{{{0, 5, 1u}}}, 3},
        {{{{0, 3, 1u}}, {{3, 5, 1u}}}, 3},
        {{{{0, 3, 1u}}, {{4, 5, 1u}}}, 2},
        {{{{0, 2, 1u}}, {{2, 4, 1u}}}, 2},
        {{{{0, 3, 1u}, {4, 5, 1u}}}, 2},
    };
    for (size_t n = 0; n < std::size(pastCases); ++n) {
      SCOPED_TRACE(testing::Message() << "ranges past the last column, case " << n);
      std::vector<float> c = row.c;
      std::vector<float> a = row.a, b = row.b;
      GemmJobData d{};
      d.a = {a.data(), 1, 64};
      d.b = {b.data(), 64, 136};
      d.c = {c.data(), 1, 136};
      d.blockM = 1;
      d.blockN = 48;
      d.blockK = 32;
      host().memory().ClearCalls();
      host::Scheduler::RunScripted(Entry("GemmBlockedJob"), &d, pastCases[n].scripts);
      std::vector<int64_t> expected;
      for (int i = 0; i < pastCases[n].pairs; ++i) expected.insert(expected.end(), {192, 6144});
      EXPECT_EQ(ScratchMallocSizes(host().memory().Calls()), expected);
      host().memory().EndRun();
      for (size_t i = 0; i < refRow.size(); ++i) ASSERT_EQ(c[i], refRow[i]) << i;
    }
  }

  // Nothing to compute: no index reads, writes or allocates.
  host().memory().ClearCalls();
  Run(MakeGemm(0, 20, 5, rng), {false, false, {4, 24, 4}, true});
  Run(MakeGemm(20, 0, 5, rng), {false, false, {4, 24, 4}, true});
  EXPECT_TRUE(host().memory().Calls().empty());
}

QUARL_INSTANTIATE_BUILDS(GemmTest);

}  // namespace
}  // namespace quarl::test::matmul
