// GemmTiledJob over ranges of several strips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "support/build_fixture.h"
#include "tensor/matmul/matmul_test_support.h"

namespace quarl::test::matmul {
namespace {

class GemmTiledRangesTest : public BuildTest {
 protected:
  // C = c + A x B (nothing stored transposed) with ranges of rangeSize strips.
  std::vector<float> Run(int32_t M, int32_t N, int32_t K, const std::vector<float>& a,
                         const std::vector<float>& b, const std::vector<float>& c,
                         int32_t rangeSize) {
    std::vector<float> out = c;
    GemmJobData d{};
    d.a = {const_cast<float*>(a.data()), M, K};
    d.b = {const_cast<float*>(b.data()), K, N};
    d.c = {out.data(), M, N};
    const int32_t count = M > N ? TilesOf(M) : TilesOf(N);
    RunIndices(host(), Entry("GemmTiledJob"), &d, count, false, 0, rangeSize);
    return out;
  }
};

// The strips of a range are computed several at a time: the bits are those
// of one strip at a time and of the scalar model of the tile order, and every
// strip keeps its scratch calls.
TEST_P(GemmTiledRangesTest, RangesOfEverySizeGiveTheBitsAndCallsOfSingleStrips) {
  std::mt19937 rng(11);
  struct Shape {
    int32_t M, N, K;
  };
  for (const Shape& s : {Shape{48, 80, 32}, Shape{96, 32, 48}, Shape{64, 64, 16}, Shape{40, 72, 32},
                         Shape{48, 80, 40}, Shape{48, 88, 32}, Shape{100, 48, 16}}) {
    SCOPED_TRACE(testing::Message() << "M " << s.M << " N " << s.N << " K " << s.K);
    const std::vector<float> a = WideFloats(size_t(s.M) * s.K, rng, -6, 6);
    const std::vector<float> b = WideFloats(size_t(s.K) * s.N, rng, -6, 6);
    const std::vector<float> c = WideFloats(size_t(s.M) * s.N, rng, -6, 6);
    host().memory().ClearCalls();
    const std::vector<float> single = Run(s.M, s.N, s.K, a, b, c, 1);
    const std::vector<host::MemoryCall> singleCalls = host().memory().Calls();
    for (int32_t i = 0; i < s.M; ++i) {
      for (int32_t j = 0; j < s.N; ++j) {
        Terms t;
        for (int32_t k = 0; k < s.K; ++k) {
          t.a.push_back(a[size_t(i) * s.K + k]);
          t.b.push_back(b[size_t(k) * s.N + j]);
        }
        const size_t at = size_t(i) * s.N + j;
        ASSERT_EQ(Bits(single[at]), Bits(TiledOrder(c[at], t, avx2()))) << i << " " << j;
      }
    }
    for (const int32_t size : {2, 3, 5, 100000}) {
      host().memory().ClearCalls();
      const std::vector<float> ranged = Run(s.M, s.N, s.K, a, b, c, size);
      const std::vector<host::MemoryCall> calls = host().memory().Calls();
      ASSERT_EQ(calls.size(), singleCalls.size()) << "ranges of " << size;
      for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].kind, singleCalls[i].kind) << i;
        EXPECT_EQ(calls[i].size, singleCalls[i].size) << i;
        EXPECT_EQ(calls[i].allocator, singleCalls[i].allocator) << i;
      }
      for (size_t i = 0; i < single.size(); ++i) {
        ASSERT_EQ(Bits(ranged[i]), Bits(single[i])) << "ranges of " << size << ", element " << i;
      }
    }
  }
}

// The scratch calls of indices [0, count), one strip at a time as the job
// defines them: over the strip's tiles in increasing t, the C tile when the
// tile crosses C's edge, then per depth block the A block and the B block
// when they cross an edge or are stored transposed, each taken once; at the
// end of the index A, B and C freed, as far as taken.
std::vector<Call> StripByStripCalls(int32_t M, int32_t N, int32_t K, int32_t KB, bool ta, bool tb,
                                    int32_t count) {
  using Kind = host::MemoryCallKind;
  std::vector<Call> calls;
  int blocks = 0;
  const auto take = [&](int& block) {
    if (block < 0) block = blocks++, calls.push_back({Kind::kMalloc, 1024, 3, block});
  };
  for (int32_t s = 0; s < count; ++s) {
    int a = -1, b = -1, c = -1;
    const bool rowStrip = M > N;
    for (int32_t t = 0; t < (rowStrip ? N : M); t += 16) {
      const int32_t row0 = rowStrip ? 16 * s : t, col0 = rowStrip ? t : 16 * s;
      if (row0 + 16 > M || col0 + 16 > N) take(c);
      for (int32_t k0 = 0; k0 < K; k0 += 16) {
        if (row0 + 16 > M || k0 + 16 > K || ta) take(a);
        if (col0 + 16 > N || k0 + 16 > KB || tb) take(b);
      }
    }
    for (const int block : {a, b, c}) {
      if (block >= 0) calls.push_back({Kind::kFree, 0, 3, block});
    }
  }
  return calls;
}

// Every storage order, edge tiles, ragged depths, B with fewer or more rows
// than the depth, strips of rows and of columns, in ranges of many strips:
// each index makes exactly its own scratch calls in index order, and every
// element has the bits of the tile order on the blocks the job defines
// (A zero from K on, B zero from KB on; rows of B between K and KB are read,
// so an infinity there meets a zero of A and gives NaN).
TEST_P(GemmTiledRangesTest, StoredTransposedStripsInRangesKeepTheirCallsAndBits) {
  host().memory().SetGuardPages(true);
  std::mt19937 rng(12);
  struct Shape {
    int32_t M, N, K, KB;
  };
  const Shape shapes[] = {{40, 72, 37, 37}, {90, 33, 48, 40}, {64, 64, 32, 48}, {50, 10, 16, 16},
                          {17, 100, 70, 70}, {48, 80, 40, 21}, {100, 47, 9, 30}, {33, 47, 0, 0}};
  const std::vector<std::vector<int32_t>> splits = {{1}, {2, 3, 1, 5}, {100000}};
  for (const Shape& s : shapes) {
    const std::vector<float> a = WideFloats(size_t(s.M) * s.K, rng, -6, 6);
    std::vector<float> b = WideFloats(size_t(s.KB) * s.N, rng, -6, 6);
    for (int32_t k = s.K; k < s.KB; ++k) b[size_t(k) * s.N + rng() % s.N] = INFINITY;
    const std::vector<float> c = WideFloats(size_t(s.M) * s.N, rng, -6, 6);
    std::vector<float> want(c.size());
    const int32_t depth = (s.K + 15) / 16 * 16;
    for (int32_t i = 0; i < s.M; ++i) {
      for (int32_t j = 0; j < s.N; ++j) {
        Terms t;
        for (int32_t k = 0; k < depth; ++k) {
          t.a.push_back(k < s.K ? a[size_t(i) * s.K + k] : 0.0f);
          t.b.push_back(k < s.KB ? b[size_t(k) * s.N + j] : 0.0f);
        }
        want[size_t(i) * s.N + j] = TiledOrder(c[size_t(i) * s.N + j], t, avx2());
      }
    }
    const int32_t count = s.M > s.N ? TilesOf(s.M) : TilesOf(s.N);
    for (int tr = 0; tr < 4; ++tr) {
      const bool ta = (tr & 1) != 0, tb = (tr & 2) != 0;
      const std::vector<float> aStored = ta ? Transposed(a, s.M, s.K) : a;
      const std::vector<float> bStored = tb ? Transposed(b, s.KB, s.N) : b;
      for (const std::vector<int32_t>& sizes : splits) {
        // One range of every strip and one index beyond them, which takes
        // its scratch but writes nothing.
        const int32_t indices = sizes.size() == 1 && sizes[0] > count ? count + 1 : count;
        const std::vector<Call> wantCalls =
            StripByStripCalls(s.M, s.N, s.K, s.KB, ta, tb, indices);
        SCOPED_TRACE(testing::Message() << "M " << s.M << " N " << s.N << " K " << s.K << " KB "
                                        << s.KB << " transposes " << tr << " first range "
                                        << sizes[0]);
        std::vector<host::ScriptedRange> script;
        for (int32_t begin = 0, r = 0; begin < indices; ++r) {
          const int32_t end = std::min(indices, begin + sizes[r % sizes.size()]);
          script.push_back({begin, end, 1});
          begin = end;
        }
        // Every operand ends at a no-access page, after canaries.
        Guarded<float> aBuf(aStored.size(), 32, Canary()), bBuf(bStored.size(), 32, Canary()),
            cBuf(c.size(), 32, Canary());
        std::copy(aStored.begin(), aStored.end(), aBuf.data());
        std::copy(bStored.begin(), bStored.end(), bBuf.data());
        std::copy(c.begin(), c.end(), cBuf.data());
        GemmJobData d{};
        d.a = {aBuf.data(), s.M, s.K};
        d.b = {bBuf.data(), s.KB, s.N};
        d.c = {cBuf.data(), s.M, s.N};
        d.transposeA = ta;
        d.transposeB = tb;
        host().memory().ClearCalls();
        host::Scheduler::RunScripted(Entry("GemmTiledJob"), &d, {script});
        host().memory().EndRun();
        EXPECT_EQ(CallsOf(host().memory().Calls()), wantCalls);
        EXPECT_TRUE(aBuf.GuardsIntact() && bBuf.GuardsIntact() && cBuf.GuardsIntact());
        const float* out = cBuf.data();
        for (size_t i = 0; i < want.size(); ++i) {
          if (std::isnan(want[i])) {
            ASSERT_TRUE(std::isnan(out[i])) << "element " << i;
          } else {
            ASSERT_EQ(Bits(out[i]), Bits(want[i])) << "element " << i;
          }
        }
      }
    }
  }
}

QUARL_INSTANTIATE_BUILDS(GemmTiledRangesTest);

}  // namespace
}  // namespace quarl::test::matmul
