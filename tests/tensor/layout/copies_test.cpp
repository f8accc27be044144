// Contiguous copies and clears, strided copies, replication and buffer
// release: bytes moved unchanged, no byte outside the named range touched,
// host functions called with the exact byte amounts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "layout_test_support.h"

namespace quarl::test {
namespace {

// Each destination byte outside the copied range starts as kGuard, so any byte that still equals
// it after the job was never written.
constexpr uint8_t kGuard = 0xA5;

// Random bytes with float and binary16 NaNs (quiet, signalling, with
// payloads) mixed in at the element positions.
std::vector<uint8_t> NoisyBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  const uint32_t nans[] = {0x7F800001u, 0xFFBFFFFFu, 0x7FC00123u, 0x7D017C01u, 0xFE00FDFFu};
  // Every 12 bytes, one 4-byte pattern from nans is placed, cycling through the five; the bound i
  // + 4 <= n keeps each pattern inside the buffer, e.g. n = 20 places patterns at offsets 0 and
  // 12.
  for (size_t i = 0; i + 4 <= n; i += 12) std::memcpy(&bytes[i], &nans[(i / 12) % 5], 4);
  return bytes;
}

// RecordingTest routes the host functions through recorders, so g_calls shows whether a job called
// out to the host at all.
class CopiesTest : public RecordingTest {};

TEST_P(CopiesTest, CopiesMoveExactlyTheNamedBytes) {
  struct Case {
    const char* job;
    int32_t width;
  };
  for (const Case c : {Case{"CopyJob", 4}, Case{"CopyHalfJob", 2}}) {
    // Counts around the 16-byte steps, with the destination misaligned.
    for (int32_t count : {0, 1, 3, 4, 5, 7, 8, 9, 33, 1000}) {
      // Worked case: CopyHalfJob with count 5 gives bytes = 10; dst then has 50 bytes, the job
      // writes offsets 3 to 12, and the other 40 bytes must keep kGuard.
      const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(c.width);
      // The source has 8 spare bytes past the copied range, and seeding by count makes each case
      // repeatable.
      const std::vector<uint8_t> src = NoisyBytes(bytes + 8, static_cast<uint32_t>(count));
      std::vector<uint8_t> dst(bytes + 40, kGuard);
      // Starting the destination 3 bytes in misaligns it and leaves guard bytes before it as well
      // as after.
      CopyJobData record{src.data(), dst.data() + 3, count};
      host().RunSingle(Entry(c.job), &record);
      for (size_t i = 0; i < dst.size(); ++i) {
        const bool inside = i >= 3 && i < 3 + bytes;
        ASSERT_EQ(dst[i], inside ? src[i - 3] : kGuard) << c.job << " count " << count << " byte " << i;
      }
    }
  }
  // The contiguous copies are expected to make no host call: the recorders must see nothing.
  EXPECT_TRUE(g_calls.empty());
}

TEST_P(CopiesTest, CopyHalfKeepsEveryBinary16Pattern) {
  std::vector<uint16_t> src(65536);
  for (uint32_t i = 0; i < 65536; ++i) src[i] = static_cast<uint16_t>(i);
  // One extra element holding 0x1234 sits past the 65536 copied ones and must survive, catching
  // any write past the end.
  std::vector<uint16_t> dst(65536 + 1, 0x1234);
  CopyJobData record{src.data(), dst.data(), 65536};
  host().RunSingle(Entry("CopyHalfJob"), &record);
  EXPECT_EQ(std::memcmp(src.data(), dst.data(), 65536 * 2), 0);
  EXPECT_EQ(dst[65536], 0x1234);
}

TEST_P(CopiesTest, ClearZeroesExactlyTheNamedElements) {
  for (int32_t count : {0, 1, 3, 4, 5, 11, 64, 257}) {
    const size_t bytes = static_cast<size_t>(count) * 4;
    std::vector<uint8_t> dst(bytes + 40, kGuard);
    // Offset 5 misaligns the cleared range and leaves five guard bytes ahead of it.
    ClearBufferData record{dst.data() + 5, count};
    host().RunSingle(Entry("ClearBufferJob"), &record);
    for (size_t i = 0; i < dst.size(); ++i) {
      const bool inside = i >= 5 && i < 5 + bytes;
      ASSERT_EQ(dst[i], inside ? 0 : kGuard) << "count " << count << " byte " << i;
    }
  }
  // Clearing also makes no host call.
  EXPECT_TRUE(g_calls.empty());
}

TEST_P(CopiesTest, StridedCopiesPassByteAmountsInHostOrder) {
  struct Case {
    const char* job;
    int32_t width;
  };
  for (const Case c : {Case{"StridedCopyJob", 4}, Case{"StridedCopyHalfJob", 2}}) {
    // The calls are cleared per job, so each job must make exactly one call of its own.
    g_calls.clear();
    const std::vector<uint8_t> src = NoisyBytes(64, 7);
    std::vector<uint8_t> dst(32, kGuard);
    StridedCopyJobData record{src.data(), dst.data(), 4, 1, 3, 1};
    host().RunSingle(Entry(c.job), &record);
    ASSERT_EQ(g_calls.size(), 1u) << c.job;
    // Strides and sizes reach MemCpyStride in bytes, e.g. for StridedCopyHalfJob dstStride 2,
    // srcStride 8, size 2 and count 3.
    const RecordedHostCall expected{"MemCpyStride", dst.data(), c.width,     src.data(),
                            4 * c.width,   c.width,    3};
    EXPECT_EQ(std::string(g_calls[0].name), expected.name);
    EXPECT_EQ(g_calls[0].dst, expected.dst);
    EXPECT_EQ(g_calls[0].dstStride, expected.dstStride) << c.job;
    EXPECT_EQ(g_calls[0].src, expected.src);
    EXPECT_EQ(g_calls[0].srcStride, expected.srcStride) << c.job;
    EXPECT_EQ(g_calls[0].size, expected.size) << c.job;
    EXPECT_EQ(g_calls[0].count, expected.count);
    // Elements 0, 4 and 8 gathered side by side.
    const size_t w = static_cast<size_t>(c.width);
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(std::memcmp(&dst[k * w], &src[k * 4 * w], w), 0) << c.job << " element " << k;
    }
    // Only the first 3 * width bytes may change; the rest of dst keeps kGuard.
    for (size_t i = 3 * w; i < dst.size(); ++i) EXPECT_EQ(dst[i], kGuard) << c.job;
  }
}

TEST_P(CopiesTest, ReplicateLeavesCountCopiesOfTheBlock) {
  const std::vector<uint32_t> src = {0x7F800001u, 0xFFC00000u, 0x80000000u};
  // Thirteen elements: four copies of the 3-element block fill 12, and the last keeps 0xDEADBEEF
  // to catch overrun.
  std::vector<uint32_t> dst(13, 0xDEADBEEFu);
  ReplicateBlockData record{src.data(), dst.data(), 3, 4};
  host().RunSingle(Entry("ReplicateBlockJob"), &record);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(std::string(g_calls[0].name), "MemCpyReplicate");
  EXPECT_EQ(g_calls[0].dst, dst.data());
  EXPECT_EQ(g_calls[0].src, src.data());
  // Size is the block's length in bytes, 3 elements of 4 bytes, not an element count.
  EXPECT_EQ(g_calls[0].size, 12);
  EXPECT_EQ(g_calls[0].count, 4);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(dst[i], src[i % 3]) << i;
  EXPECT_EQ(dst[12], 0xDEADBEEFu);
}

TEST_P(CopiesTest, FreeBufferPairReleasesNonNullPointersInOrder) {
  // a and b only supply distinct addresses; RecordingFree records them without releasing anything.
  int a = 0;
  int b = 0;
  struct Case {
    void* first;
    void* second;
    std::vector<void*> freed;
  };
  const Case cases[] = {
      {nullptr, nullptr, {}},
      {nullptr, &b, {&b}},
      {&a, nullptr, {&a}},
      {&a, &b, {&a, &b}},
  };
  for (const Case& c : cases) {
    g_calls.clear();
    FreeBufferPairData record{c.first, c.second, 0x00030047};
    host().RunSingle(Entry("FreeBufferPairJob"), &record);
    // A null pointer produces no Free call, and non-null ones are freed first before second.
    ASSERT_EQ(g_calls.size(), c.freed.size());
    for (size_t i = 0; i < c.freed.size(); ++i) {
      EXPECT_EQ(std::string(g_calls[i].name), "Free");
      EXPECT_EQ(g_calls[i].dst, c.freed[i]);
      // RecordingFree stores the allocator argument in the dstStride field.
      EXPECT_EQ(g_calls[i].dstStride, 0x00030047);  // the allocator, unchanged
    }
    EXPECT_EQ(record.first, c.first);  // the record is left as it was
    EXPECT_EQ(record.second, c.second);
  }
}

// TEST_P suites run only once instantiated, which this macro does for CopiesTest.
QUARL_INSTANTIATE_BUILDS(CopiesTest);

}  // namespace
}  // namespace quarl::test
