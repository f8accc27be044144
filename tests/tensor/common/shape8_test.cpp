// Shape placement and flat index <-> coordinate helpers.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "support/shape_records.h"
#include "tensor/common/shape8.h"

namespace quarl::test {
namespace {

using shape8::RavelIndex8;
using shape8::ToShape8;
using shape8::UnravelIndex8;
using Dims = std::array<int32_t, 8>;

Dims DimsOf(const TensorShape8& s) {
  Dims d;
  for (int k = 0; k < 8; ++k) d[k] = s.dims[k];
  return d;
}
Dims Unravel(const TensorShape8& s, int32_t i) {
  Dims c;
  UnravelIndex8(s, i, c.data());
  return c;
}

TEST(Shape8Test, CompactShapesArePlacedByRank) {
  struct Case {
    TensorShape8 compact;
    Dims dims;
    uint8_t mask;
  };
  const Case cases[] = {
      {Compact({}), {1, 1, 1, 1, 1, 1, 1, 1}, 0x04},
      {Compact({5}), {1, 1, 5, 1, 1, 1, 1, 1}, 0x04},
      {Compact({3, 4}), {1, 1, 3, 1, 1, 1, 1, 4}, 0x84},
      {Compact({3, 4, 5}), {1, 1, 3, 1, 1, 1, 4, 5}, 0xC4},
      {Compact({2, 3, 4, 5}), {1, 1, 2, 1, 1, 3, 4, 5}, 0xE4},
      {Compact({2, 3, 4, 5, 6}), {1, 1, 2, 1, 3, 4, 5, 6}, 0xF4},
      {Compact({2, 3, 4, 5, 6, 7}), {2, 3, 4, 5, 6, 7, 1, 1}, 0xFF},
      {Compact({2, 3, 4, 5, 6, 7, 8}), {2, 3, 4, 5, 6, 7, 8, 1}, 0xFF},
      {Compact({2, 3, 4, 5, 6, 7, 8, 9}), {2, 3, 4, 5, 6, 7, 8, 9}, 0xFF},
      // Ranks above 8 read the eight stored extents; negative ranks none.
      {Compact({2, 3, 4, 5, 6, 7, 8, 9}, 9), {2, 3, 4, 5, 6, 7, 8, 9}, 0xFF},
      {Compact({2, 3, 4, 5, 6, 7, 8, 9}, -1), {1, 1, 1, 1, 1, 1, 1, 1}, 0xFF},
      // Extents below 2 become 1; entries past the rank are not read.
      {Compact({0, -3}), {1, 1, 1, 1, 1, 1, 1, 1}, 0x84},
      {Compact({7, 9, 11}, 1), {1, 1, 7, 1, 1, 1, 1, 1}, 0x04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rank " << c.compact.rank);
    TensorShape8 in = c.compact;
    in.reserved[0] = 0x5A;  // not a mask bit: the compact form is told by axisMask alone
    const TensorShape8 out = ToShape8(in);
    EXPECT_EQ(DimsOf(out), c.dims);
    EXPECT_EQ(out.axisMask, c.mask);
    EXPECT_EQ(out.rank, 8);
    EXPECT_EQ(out.reserved[0] | out.reserved[1] | out.reserved[2], 0);
  }
}

TEST(Shape8Test, EightAxisShapeIsReturnedByteForByte) {
  TensorShape8 in = Full({4, 1, 2, 3, 1, 1, 2, 5}, 0x01, 3);
  in.reserved[1] = 0x77;
  const TensorShape8 out = ToShape8(in);
  EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
  // Its extents are used as they stand, rank 3 notwithstanding.
  EXPECT_EQ(Unravel(in, 4 * 1 * 2 * 3 * 2 * 5 - 1), (Dims{3, 0, 1, 2, 0, 0, 1, 4}));
}

TEST(Shape8Test, PinnedIndices) {
  EXPECT_EQ(Unravel(Compact({}), 12345), (Dims{}));
  EXPECT_EQ(Unravel(Compact({5}), 3), (Dims{0, 0, 3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Unravel(Compact({3, 4}), 7), (Dims{0, 0, 1, 0, 0, 0, 0, 3}));
  const Dims c37 = Unravel(Compact({2, 3, 4, 5}), 37);
  EXPECT_EQ(c37, (Dims{0, 0, 0, 0, 0, 1, 3, 2}));
  EXPECT_EQ(RavelIndex8(Compact({2, 3, 4, 5}), c37.data()), 37);
  // One past the last element wraps round to the start.
  EXPECT_EQ(Unravel(Full({1, 1, 2, 1, 1, 3, 4, 5}), 120), (Dims{}));
  // The outermost extent takes no part in the offset.
  const Dims c0 = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(RavelIndex8(Full({9, 2, 3, 1, 1, 1, 4, 5}), c0.data()), 2 * 3 * 4 * 5);
  EXPECT_EQ(RavelIndex8(Full({1, 2, 3, 1, 1, 1, 4, 5}), c0.data()), 2 * 3 * 4 * 5);
}

TEST(Shape8Test, UnravelMatchesNestedLoopsAndRavelInvertsIt) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> extent(1, 4);
  for (int trial = 0; trial < 200; ++trial) {
    Dims d;
    for (auto& e : d) e = extent(rng);
    const TensorShape8 s = Full(d, static_cast<uint8_t>(1 + trial % 255));
    // Row-major nested loops, axis 7 fastest, give the coordinates of each index.
    int32_t i = 0;
    Dims c{};
    for (c[0] = 0; c[0] < d[0]; ++c[0])
      for (c[1] = 0; c[1] < d[1]; ++c[1])
        for (c[2] = 0; c[2] < d[2]; ++c[2])
          for (c[3] = 0; c[3] < d[3]; ++c[3])
            for (c[4] = 0; c[4] < d[4]; ++c[4])
              for (c[5] = 0; c[5] < d[5]; ++c[5])
                for (c[6] = 0; c[6] < d[6]; ++c[6])
                  for (c[7] = 0; c[7] < d[7]; ++c[7], ++i) {
                    ASSERT_EQ(Unravel(s, i), c) << "index " << i;
                    ASSERT_EQ(RavelIndex8(s, c.data()), i);
                  }
  }
}

TEST(Shape8Test, SignedArithmeticRules) {
  const TensorShape8 s = Full({1, 1, 1, 1, 1, 1, 3, 4});
  // Truncating division, remainder with the sign of the index.
  EXPECT_EQ(Unravel(s, -5), (Dims{0, 0, 0, 0, 0, 0, -1, -1}));
  // Coordinates out of their range move the offset by whole strides.
  const Dims c = {0, 0, 0, 0, 0, 0, -1, 6};
  EXPECT_EQ(RavelIndex8(s, c.data()), -4 + 6);
  // Offsets wrap in 32 bits.
  const TensorShape8 big = Full({1, 1, 1, 1, 1, 1, 65536, 65536});
  const Dims far = {0, 0, 0, 0, 0, 0, 32768, 1};
  EXPECT_EQ(RavelIndex8(big, far.data()), INT32_MIN + 1);
}

}  // namespace
}  // namespace quarl::test
