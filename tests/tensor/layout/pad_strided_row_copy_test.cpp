// Padded strided row copies: every destination row (all slices) against a
// plain element loop, zero rows for source rows out of range, guard elements
// between rows and slices untouched, the host's strided copy called with
// byte amounts.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "layout_test_support.h"

namespace quarl::test {
namespace {

constexpr uint32_t kGuard = 0xDEADBEEFu;

// What `dst` holds after `rows` destination rows are written, element by
// element.
std::vector<uint32_t> Expected(const PadStridedRowCopyData& r, const std::vector<uint32_t>& src,
                               std::vector<uint32_t> dst, int32_t rows) {
  const int32_t L = r.blockLength;
  for (int32_t b = 0; b < rows && r.sliceCount > 0; ++b) {
    const int32_t g = b * r.rowStep + r.rowOffset;
    for (int32_t s = 0; s < r.sliceCount; ++s) {
      const int32_t d = b * r.dstRowStride + s * r.dstSliceStride;
      if (g < 0 || g >= r.srcRows) {
        for (int32_t e = 0; e < L * r.dstRowBlocks; ++e) dst[d + e] = 0;
        continue;
      }
      const int32_t t = r.srcStartA * r.srcStartB + g * r.srcRowStride + s * r.srcSliceStride;
      int32_t out = d;
      for (int32_t e = 0; e < L * r.padBefore; ++e) dst[out++] = 0;
      for (int32_t c = 0; c < r.copied; ++c) {
        for (int32_t e = 0; e < L; ++e) dst[out++] = src[t + c * r.blockStep * L + e];
      }
      for (int32_t e = 0; e < L * r.padAfter; ++e) dst[out++] = 0;
    }
  }
  return dst;
}

std::vector<uint32_t> SourceBits(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> v(n);
  for (auto& x : v) x = rng();
  // NaNs with payloads and a signalling NaN among them, kept bit for bit.
  for (size_t i = 0; i < n; i += 5) v[i] = (i & 1) ? 0x7F800001u : 0xFFC0ABCDu;
  return v;
}

class PadStridedRowCopyTest : public RecordingTest {};

TEST_P(PadStridedRowCopyTest, ZeroRowsOutsideTheSourceAndContiguousCopiesInside) {
  // Rows 0 and 3 read source rows -1 and 5 (zero rows); rows 1 and 2 copy
  // source rows 1 and 3.  Slices are 16 elements apart, leaving guards.
  PadStridedRowCopyData r{};
  r.sliceCount = 2;
  r.blockLength = 3;
  r.srcRows = 4;
  r.srcSliceStride = 9;
  r.srcRowStride = 20;
  r.srcStartA = 2;
  r.srcStartB = 3;
  r.dstRowBlocks = 4;
  r.dstSliceStride = 16;
  r.dstRowStride = 40;
  r.blockStep = 1;
  r.rowStep = 2;
  r.rowOffset = -1;
  r.padBefore = 1;
  r.padAfter = 1;
  r.copied = 2;
  const std::vector<uint32_t> src = SourceBits(6 + 4 * 20, 3);
  std::vector<uint32_t> dst(4 * 40, kGuard);
  r.src = src.data();
  r.dst = dst.data();
  const std::vector<uint32_t> expected = Expected(r, src, dst, 4);
  host().Run(Entry("PadStridedRowCopyJob"), &r, 4);
  EXPECT_EQ(dst, expected);
  EXPECT_TRUE(g_calls.empty());  // block step 1 needs no host copy
  // The oracle's zero rows really are zero and the guards survive.
  for (int32_t s = 0; s < 2; ++s) {
    for (int32_t e = 0; e < 12; ++e) {
      EXPECT_EQ(dst[s * 16 + e], 0u);
      EXPECT_EQ(dst[3 * 40 + s * 16 + e], 0u);
    }
    EXPECT_EQ(dst[s * 16 + 12], kGuard);
  }
}

TEST_P(PadStridedRowCopyTest, SteppedBlocksGoThroughTheHostStridedCopy) {
  PadStridedRowCopyData r{};
  r.sliceCount = 2;
  r.blockLength = 3;
  r.srcRows = 1;
  r.srcSliceStride = 18;
  r.srcRowStride = 0;
  r.srcStartA = 1;
  r.srcStartB = 1;
  r.dstRowBlocks = 5;
  r.dstSliceStride = 20;
  r.dstRowStride = 40;
  r.blockStep = 2;
  r.rowStep = 1;
  r.rowOffset = 0;
  r.padBefore = 1;
  r.padAfter = 1;
  r.copied = 3;
  const std::vector<uint32_t> src = SourceBits(1 + 2 * 18, 9);
  std::vector<uint32_t> dst(40, kGuard);
  r.src = src.data();
  r.dst = dst.data();
  const std::vector<uint32_t> expected = Expected(r, src, dst, 1);
  host().Run(Entry("PadStridedRowCopyJob"), &r, 1);
  EXPECT_EQ(dst, expected);
  // Blocks at 0, 6 and 12 of each slice, side by side after three zeros.
  EXPECT_EQ(dst[3], src[1]);
  EXPECT_EQ(dst[6], src[1 + 6]);
  EXPECT_EQ(dst[9], src[1 + 12]);
  ASSERT_EQ(g_calls.size(), 2u);
  for (int32_t s = 0; s < 2; ++s) {
    const RecordedHostCall expectedCall{"MemCpyStride", dst.data() + s * 20 + 3, 12,
                                src.data() + 1 + s * 18, 24, 12, 3};
    EXPECT_EQ(std::string(g_calls[s].name), expectedCall.name);
    EXPECT_EQ(g_calls[s].dst, expectedCall.dst) << s;
    EXPECT_EQ(g_calls[s].dstStride, 12);
    EXPECT_EQ(g_calls[s].src, expectedCall.src) << s;
    EXPECT_EQ(g_calls[s].srcStride, 24);
    EXPECT_EQ(g_calls[s].size, 12);
    EXPECT_EQ(g_calls[s].count, 3);
  }
}

TEST_P(PadStridedRowCopyTest, ManyRowsOnAllWorkersMatchTheElementLoop) {
  for (const int32_t blockStep : {1, 3}) {
    PadStridedRowCopyData r{};
    r.sliceCount = 3;
    r.blockLength = 4;
    r.srcRows = 150;
    r.copied = 5;
    r.padBefore = 2;
    r.padAfter = 1;
    r.dstRowBlocks = 8;
    r.blockStep = blockStep;
    r.srcSliceStride = 4 * 5 * blockStep + 2;
    r.srcRowStride = 3 * r.srcSliceStride + 1;
    r.srcStartA = 7;
    r.srcStartB = 5;
    r.dstSliceStride = 4 * 8 + 3;
    r.dstRowStride = 3 * r.dstSliceStride + 2;
    r.rowStep = 1;
    r.rowOffset = -20;  // the first 20 and the last 30 rows are zero rows
    const int32_t rows = 200;
    const std::vector<uint32_t> src =
        SourceBits(static_cast<size_t>(35 + 150 * r.srcRowStride), 17);
    std::vector<uint32_t> dst(static_cast<size_t>(rows * r.dstRowStride), kGuard);
    r.src = src.data();
    r.dst = dst.data();
    const std::vector<uint32_t> expected = Expected(r, src, dst, rows);
    host().Run(Entry("PadStridedRowCopyJob"), &r, rows, host::RunOptions{3, 11});
    EXPECT_EQ(dst, expected) << "block step " << blockStep;
  }
}

TEST_P(PadStridedRowCopyTest, NoSlicesLeavesTheDestinationUntouched) {
  for (const int32_t slices : {0, -2}) {
    PadStridedRowCopyData r{};
    r.sliceCount = slices;
    r.blockLength = 2;
    r.srcRows = 4;
    r.dstRowBlocks = 2;
    r.dstRowStride = 4;
    r.blockStep = 2;
    r.rowStep = 1;
    r.copied = 2;
    const std::vector<uint32_t> src = SourceBits(64, 1);
    std::vector<uint32_t> dst(32, kGuard);
    r.src = src.data();
    r.dst = dst.data();
    host().Run(Entry("PadStridedRowCopyJob"), &r, 8);
    EXPECT_EQ(dst, std::vector<uint32_t>(32, kGuard));
    EXPECT_TRUE(g_calls.empty());
  }
}

QUARL_INSTANTIATE_BUILDS(PadStridedRowCopyTest);

}  // namespace
}  // namespace quarl::test
