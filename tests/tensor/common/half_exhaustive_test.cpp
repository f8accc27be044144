// FloatToHalfJob over all 2^32 f32 bit patterns, in both builds, against the
// processor's F16C conversion (AVX2 build) and F16C with exactly the tie and
// NaN rules of the integer method (SSE2 build).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "build_fixture.h"
#include "f16c_reference.h"

namespace quarl::test {
namespace {

class HalfExhaustiveTest : public BuildTest {};

TEST_P(HalfExhaustiveTest, NarrowsEveryFloat) {
  if (!HasF16c()) GTEST_SKIP() << "no F16C oracle on this processor";
  constexpr int64_t kChunk = int64_t{1} << 24;
  std::vector<float> src(kChunk);
  std::vector<uint16_t> dst(kChunk);
  std::vector<uint16_t> want(kChunk);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<int64_t> mismatches{0};
  std::atomic<uint32_t> firstBad{0};

  auto parallel = [&](auto&& body) {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        const int64_t lo = kChunk * t / threads;
        const int64_t hi = kChunk * (t + 1) / threads;
        body(lo, hi);
      });
    }
    for (auto& th : pool) th.join();
  };

  for (int64_t base = 0; base < (int64_t{1} << 32); base += kChunk) {
    parallel([&](int64_t lo, int64_t hi) {
      for (int64_t i = lo; i < hi; ++i) src[i] = FromBits(static_cast<uint32_t>(base + i));
    });
    UnaryJobData data{src.data(), dst.data()};
    host().Run(Entry("FloatToHalfJob"), &data, static_cast<int32_t>(kChunk));
    parallel([&](int64_t lo, int64_t hi) {
      F16cFloatToHalfArray(src.data() + lo, want.data() + lo, hi - lo);
      for (int64_t i = lo; i < hi; ++i) {
        if (avx2()) {
          if (dst[i] == want[i]) continue;
        } else {
          // The SSE2 result differs from nearest-even only for NaNs and exact
          // ties, and every tie has its low 12 f32 fraction bits clear; only
          // those inputs (and mismatches) need the slower exact oracle.
          const uint32_t mag = Bits(src[i]) & 0x7FFFFFFF;
          const bool mayDiffer = (mag & 0xFFF) == 0 || mag > 0x7F800000;
          if (!mayDiffer && dst[i] == want[i]) continue;
          if (dst[i] == Sse2FloatToHalfExpected(src[i])) continue;
        }
        if (mismatches.fetch_add(1) == 0) firstBad = Bits(src[i]);
      }
    });
    ASSERT_EQ(mismatches.load(), 0) << "first mismatch at input bits 0x" << std::hex << firstBad.load();
  }
}

QUARL_INSTANTIATE_BUILDS(HalfExhaustiveTest);

}  // namespace
}  // namespace quarl::test
