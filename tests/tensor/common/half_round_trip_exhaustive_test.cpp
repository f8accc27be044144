// RoundThroughHalf4 (the SSE2 build's narrow-and-widen of four lanes, with
// its shortcut for lanes whose binary16 is a normal number) against the full
// narrowing and widening it stands for, over all 2^32 f32 bit patterns.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

// The header's SSE2 form, compiled here in a namespace of the test's own.
#define QUARL_BUILD_NS half_round_trip_sse2
#define QUARL_AVX2 0
#include "tensor/common/half.h"

namespace quarl::test {
namespace {

using quarl::QUARL_BUILD_NS::FloatToHalf4;
using quarl::QUARL_BUILD_NS::HalfToFloat4;
using quarl::QUARL_BUILD_NS::RoundThroughHalf4;

TEST(HalfRoundTripExhaustive, EqualsNarrowThenWidenForEveryFloat) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<int64_t> mismatches{0};
  std::atomic<int64_t> shortcutGroups{0};
  std::atomic<uint32_t> firstBad{0};
  constexpr uint64_t kGroups = (uint64_t{1} << 32) / 4;
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      int64_t shortcut = 0;
      for (uint64_t g = kGroups * t / threads; g < kGroups * (t + 1) / threads; ++g) {
        const uint32_t base = static_cast<uint32_t>(g * 4);
        const __m128 v = _mm_castsi128_ps(_mm_setr_epi32(static_cast<int32_t>(base), static_cast<int32_t>(base + 1),
                                                         static_cast<int32_t>(base + 2), static_cast<int32_t>(base + 3)));
        alignas(16) uint32_t got[4];
        alignas(16) uint32_t want[4];
        _mm_store_ps(reinterpret_cast<float*>(got), RoundThroughHalf4(v));
        _mm_store_ps(reinterpret_cast<float*>(want), HalfToFloat4(FloatToHalf4(v)));
        // Groups of four normal binary16 values take the shortcut.
        const uint32_t mag = base & 0x7FFFFFFFu;
        shortcut += mag >= 0x38800000u && mag + 3 < 0x477FF000u;
        if (std::memcmp(got, want, sizeof got) != 0 && mismatches.fetch_add(1) == 0) firstBad = base;
      }
      shortcutGroups += shortcut;
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(mismatches.load(), 0) << "first mismatching group at bits 0x" << std::hex << firstBad.load();
  EXPECT_GT(shortcutGroups.load(), int64_t{1} << 26);
}

// Consecutive patterns never put a zero beside a value of another kind, so
// every four-lane mix of zeros, the ends of the shortcut's range, values just
// outside it, subnormals, infinities and NaNs is checked as well.
TEST(HalfRoundTripExhaustive, MixedLanesEqualNarrowThenWiden) {
  const uint32_t kinds[] = {
      0x00000000u, 0x80000000u,  // zeros
      0x38800000u, 0xB8800000u,  // 2^-14, the smallest normal binary16
      0x387FFFFFu, 0x387FF000u,  // just below it (binary16 subnormals)
      0x33000000u, 0x00001000u,  // 2^-25, a float subnormal
      0x3F800000u, 0xC0490FDBu,  // 1, -pi
      0x477FEFFFu, 0x477FF000u,  // just below 65520, 65520 (overflows)
      0x7F800000u, 0xFF800000u,  // infinities
      0x7FC00000u, 0xFF800001u,  // NaNs
  };
  constexpr int kKinds = sizeof kinds / sizeof kinds[0];
  int mismatches = 0;
  for (int i = 0; i < kKinds * kKinds * kKinds * kKinds; ++i) {
    const uint32_t lanes[4] = {kinds[i % kKinds], kinds[i / kKinds % kKinds],
                               kinds[i / (kKinds * kKinds) % kKinds], kinds[i / (kKinds * kKinds * kKinds)]};
    const __m128 v = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes)));
    alignas(16) uint32_t got[4];
    alignas(16) uint32_t want[4];
    _mm_store_ps(reinterpret_cast<float*>(got), RoundThroughHalf4(v));
    _mm_store_ps(reinterpret_cast<float*>(want), HalfToFloat4(FloatToHalf4(v)));
    if (std::memcmp(got, want, sizeof got) != 0 && ++mismatches <= 5) {
      ADD_FAILURE() << std::hex << "lanes 0x" << lanes[0] << " 0x" << lanes[1] << " 0x" << lanes[2]
                    << " 0x" << lanes[3];
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace quarl::test
