// GemmTiledJob over ranges of several strips.
#include <gtest/gtest.h>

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

// Strips without scratch of their own are computed several at a time: the
// bits are those of one strip at a time and of the scalar model of the tile
// order, and the strips that do take scratch keep their calls.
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

QUARL_INSTANTIATE_BUILDS(GemmTiledRangesTest);

}  // namespace
}  // namespace quarl::test::matmul
