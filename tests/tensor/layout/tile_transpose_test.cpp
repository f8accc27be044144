// Tile and transpose: the cases that pin the index rules, every binary16
// pattern through the tile, random shapes and permutations against plain
// coordinate loops, compact shapes against their 8-axis form, one worker
// against many, and no write outside the destination.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "shape_job_support.h"

namespace quarl::test {
namespace {

using layout::Compact;
using layout::Count;
using layout::Dims;
using layout::DimsOf;
using layout::ForEachCoord;
using layout::Full;
using layout::Guarded;
using layout::Offset;
using layout::PositionBits;
using layout::RandomBits;
using layout::RandomDims;
using layout::Strides;

// A binary16 pattern is a NaN when all five exponent bits are set and the ten fraction bits are
// not all zero; an all-ones exponent with a zero fraction is an infinity and does not match.
bool IsHalfNan(uint16_t h) { return (h & 0x7C00u) == 0x7C00u && (h & 0x03FFu) != 0; }

// Each output coordinate reads the input at that coordinate modulo the input extent, axis by axis.
// For example, an output of 4 on an axis whose input extent is 2 reads 0, 1, 0, 1. Where the
// output is smaller than the input, the modulo leaves the coordinate unchanged, so only the
// leading corner is read. element() maps the bits, which lets callers apply the build's NaN
// quieting.
template <class T, class F>
std::vector<T> TileOracle(const Dims& out, const Dims& in, const std::vector<T>& src, F&& element) {
  std::vector<T> dst(static_cast<size_t>(Count(out)));
  const Dims inStrides = Strides(in);
  // The flat index can serve as the destination position because ForEachCoord walks the output
  // shape in row-major order.
  ForEachCoord(out, [&](const Dims& c, int32_t flat) {
    Dims at;
    for (int k = 0; k < 8; ++k) at[k] = c[k] % in[k];
    dst[static_cast<size_t>(flat)] = element(src[static_cast<size_t>(Offset(inStrides, at))]);
  });
  return dst;
}

// Output axis k takes the extent of input axis perm[k]. For example, kIn23 with axes 6 and 7
// swapped gives (…, 3, 2).
Dims Permuted(const Dims& in, const Dims& perm) {
  Dims out;
  for (int k = 0; k < 8; ++k) out[k] = in[static_cast<size_t>(perm[k])];
  return out;
}

// Works as a scatter: walks the input in row-major order, forms the output coordinate d[k] =
// c[perm[k]], and stores the element at its row-major offset in the permuted shape. The
// destination has src.size() elements because a permutation keeps the element count.
template <class T>
std::vector<T> TransposeOracle(const Dims& in, const Dims& perm, const std::vector<T>& src) {
  std::vector<T> dst(src.size());
  const Dims outStrides = Strides(Permuted(in, perm));
  ForEachCoord(in, [&](const Dims& c, int32_t flat) {
    Dims d;
    for (int k = 0; k < 8; ++k) d[k] = c[static_cast<size_t>(perm[k])];
    dst[static_cast<size_t>(Offset(outStrides, d))] = src[static_cast<size_t>(flat)];
  });
  return dst;
}

// The fixture is parameterised by build through TEST_P and QUARL_INSTANTIATE_BUILDS, and avx2()
// tells which build is running.
class TileTransposeTest : public BuildTest {
 protected:
  // What the tile leaves of an element: its bits, except that the SSE2
  // build's binary16 tile passes values through f32, so every NaN comes out
  // as 0x7E00 with its sign.
  template <class T>
  T Tiled(T v) const {
    // Only binary16 elements can change; 32-bit elements are expected back with the same bits in
    // both builds.
    if constexpr (sizeof(T) == 2) {
      if (!avx2() && IsHalfNan(v)) return static_cast<T>((v & 0x8000u) | 0x7E00u);
    }
    return v;
  }

  template <class T>
  void ExpectTile(const TensorShape8& out, const TensorShape8& in, const std::vector<T>& src,
                  const std::vector<T>& expected, uint32_t seed, const std::string& what) {
    // The tile job gets one index per output element, so the index count is the output's element
    // count.
    const int32_t n = Count(DimsOf(out));
    Guarded<T> dst(static_cast<size_t>(n));
    TileJobData r{src.data(), dst.data(), out, in};
    const char* job = sizeof(T) == 4 ? "TileJob" : "TileHalfJob";
    // The reset lambda replaces the destination with a fresh guarded buffer and points r.dst at
    // its storage, so each of the three runs starts from guards and never sees the previous run's
    // output.
    layout::RunThreeWays(
        host(), Entry(job), &r, n, seed, [&] { dst = Guarded<T>(static_cast<size_t>(n)), r.dst = dst.data(); },
        [&](const char* how) {
          // Guards are checked separately from the contents, so a write outside the destination
          // fails on its own line with the job, the run and the case named.
          EXPECT_TRUE(dst.GuardsIntact()) << job << " " << how << " " << what;
          EXPECT_EQ(dst.Inner(), expected) << job << " " << how << " " << what;
        });
  }

  template <class T>
  void ExpectTranspose(const TensorShape8& out, const TensorShape8& in, const Dims& perm,
                       const std::vector<T>& src, const std::vector<T>& expected, uint32_t seed,
                       const std::string& what) {
    // The transpose job gets one index per source element, unlike the tile, which counts output
    // elements.
    const int32_t n = static_cast<int32_t>(src.size());
    Guarded<T> dst(src.size());
    TransposeJobData r{src.data(), dst.data(), out, in, {}};
    // The permutation is copied element by element into the record's own array.
    for (int k = 0; k < 8; ++k) r.perm[k] = perm[k];
    const char* job = sizeof(T) == 4 ? "TransposeScatterJob" : "TransposeScatterHalfJob";
    layout::RunThreeWays(
        host(), Entry(job), &r, n, seed, [&] { dst = Guarded<T>(src.size()), r.dst = dst.data(); },
        [&](const char* how) {
          EXPECT_TRUE(dst.GuardsIntact()) << job << " " << how << " " << what;
          EXPECT_EQ(dst.Inner(), expected) << job << " " << how << " " << what;
        });
  }

  // Both widths of the tile on shapes whose output is given as source
  // positions.
  void ExpectTilePositions(const TensorShape8& out, const TensorShape8& in, size_t srcCount,
                           const std::vector<size_t>& positions, const char* what) {
    // Element i of each source is a NaN pattern plus i, so a position list fully describes the
    // expected output. The 32-bit expectations skip Tiled because 32-bit bits pass through
    // unchanged.
    const auto src32 = PositionBits<uint32_t>(srcCount);
    const auto src16 = PositionBits<uint16_t>(srcCount);  // NaNs: the SSE2 build quiets them
    std::vector<uint32_t> want32;
    std::vector<uint16_t> want16;
    for (size_t p : positions) want32.push_back(src32[p]), want16.push_back(Tiled(src16[p]));
    // The seeds 3 and 4 only drive the shuffled script and the random batch sizes; the data is the
    // same for both.
    ExpectTile(out, in, src32, want32, 3, what);
    ExpectTile(out, in, src16, want16, 4, what);
  }

  void ExpectTransposePositions(const TensorShape8& out, const TensorShape8& in, const Dims& perm,
                                const std::vector<size_t>& positions, const char* what) {
    // The source has exactly as many elements as there are positions, and the 16-bit expectations
    // are not passed through Tiled because these cases expect the transpose to copy the NaN bits
    // unchanged.
    const auto src32 = PositionBits<uint32_t>(positions.size());
    const auto src16 = PositionBits<uint16_t>(positions.size());
    std::vector<uint32_t> want32;
    std::vector<uint16_t> want16;
    for (size_t p : positions) want32.push_back(src32[p]), want16.push_back(src16[p]);
    ExpectTranspose(out, in, perm, src32, want32, 5, what);
    ExpectTranspose(out, in, perm, src16, want16, 6, what);
  }
};

// kIn23 is a 2 x 3 input on the last two axes; kIdentity keeps every axis in place.
constexpr Dims kIn23 = {1, 1, 1, 1, 1, 1, 2, 3};
constexpr Dims kIdentity = {0, 1, 2, 3, 4, 5, 6, 7};

TEST_P(TileTransposeTest, TileRepeatsTheInputAlongEveryAxis) {
  std::vector<size_t> twice;  // (2, 3) repeated twice along both axes
  // The output is 4 x 6. For i, the output row is i / 6 and the column is i % 6, and the source
  // position is (row % 2) * 3 + column % 3. For example, i = 10 gives row 1, column 4, and source
  // 1 * 3 + 1 = 4.
  for (size_t i = 0; i < 24; ++i) twice.push_back(((i / 6) % 2) * 3 + (i % 6) % 3);
  const TensorShape8 out46 = Full({1, 1, 1, 1, 1, 1, 4, 6});
  const TensorShape8 in23OnAxes2And7 = Full({1, 1, 2, 1, 1, 1, 1, 3});
  struct Case {
    const char* what;
    TensorShape8 out;
    TensorShape8 in;
    std::vector<size_t> positions;
  };
  // Every compact, full or mixed form of the same 4 x 6 over 2 x 3 tile is expected to give the
  // same twice list.
  const Case cases[] = {
      {"8-axis shapes", out46, Full(kIn23), twice},
      {"compact output over an input on its axes", Compact({4, 6}), in23OnAxes2And7, twice},
      {"compact rank-8 input", out46, Compact({1, 1, 1, 1, 1, 1, 2, 3}), twice},
      // A compact input of lower rank is placed like the output.
      {"compact input and output", Compact({4, 6}), Compact({2, 3}), twice},
      {"equal shapes copy", Full(kIn23), Full(kIn23), {0, 1, 2, 3, 4, 5}},
      {"output smaller than the input", Full({1, 1, 1, 1, 1, 1, 1, 2}), Full(kIn23), {0, 1}},
  };
  // Every case has a 2 x 3 input, so the source holds 6 elements.
  for (const Case& c : cases) ExpectTilePositions(c.out, c.in, 6, c.positions, c.what);
}

// The 256 x 256 equal shapes make the tile a copy of all 65536 binary16 patterns, run once on all
// workers. The spot checks show a NaN quieted to 0x7E00 with its sign kept, while negative
// infinity and the smallest subnormal stay unchanged.
TEST_P(TileTransposeTest, TileHalfKeepsEveryValueAndQuietsNaNsOnlyInTheSse2Build) {
  std::vector<uint16_t> all(65536);
  for (uint32_t h = 0; h < 65536; ++h) all[h] = static_cast<uint16_t>(h);
  const TensorShape8 shape = Full({1, 1, 1, 1, 1, 1, 256, 256});
  Guarded<uint16_t> dst(65536);
  TileJobData r{all.data(), dst.data(), shape, shape};
  host().Run(Entry("TileHalfJob"), &r, 65536);
  ASSERT_TRUE(dst.GuardsIntact());
  const std::vector<uint16_t> got = dst.Inner();
  EXPECT_EQ(got[0x7D01], avx2() ? 0x7D01 : 0x7E00);
  EXPECT_EQ(got[0xFD01], avx2() ? 0xFD01 : 0xFE00);
  EXPECT_EQ(got[0xFC00], 0xFC00);
  EXPECT_EQ(got[0x0001], 0x0001);
  // The loop uses ASSERT, so it stops at the first wrong pattern and prints that pattern in hex.
  for (uint32_t h = 0; h < 65536; ++h) {
    const uint16_t want = !avx2() && IsHalfNan(static_cast<uint16_t>(h))
                              ? static_cast<uint16_t>((h & 0x8000u) | 0x7E00u)
                              : static_cast<uint16_t>(h);
    ASSERT_EQ(got[h], want) << std::hex << h;
  }
}

TEST_P(TileTransposeTest, TileMatchesCoordinateLoopsOnRandomShapes) {
  std::mt19937 rng(41);
  for (int trial = 0; trial < 40; ++trial) {
    // With a maximum extent of 3, each input axis is 1, 2 or 3.
    const Dims in = RandomDims(rng, 3);
    Dims out;
    do {
      // The output axis is in * (1 or 2) + (0 or 1) - (0 to in - 1), which spans 1 to 2 * in + 1.
      // For example, with in = 3 the output axis is 1 to 7, so outputs can be smaller than the
      // input, equal, a multiple or ragged. Draws repeat until the total is at most 20000.
      for (int k = 0; k < 8; ++k) {
        out[k] = in[k] * (1 + static_cast<int32_t>(rng() % 2)) + static_cast<int32_t>(rng() % 2) -
                 static_cast<int32_t>(rng() % static_cast<uint32_t>(in[k]));
      }
    } while (Count(out) > 20000);
    const std::string what = "trial " + std::to_string(trial);
    // The 32-bit data uses the trial as its seed and the 16-bit data uses trial + 100, so the two
    // widths get different bits.
    const auto src32 = RandomBits<uint32_t>(static_cast<size_t>(Count(in)), static_cast<uint32_t>(trial));
    // For uint32_t, Tiled returns v unchanged; for uint16_t, the oracle expects the SSE2 build's
    // quieted NaNs.
    ExpectTile(Full(out), Full(in), src32, TileOracle(out, in, src32, [&](uint32_t v) { return Tiled(v); }),
               static_cast<uint32_t>(trial), what);
    const auto src16 = RandomBits<uint16_t>(src32.size(), static_cast<uint32_t>(trial) + 100);
    ExpectTile(Full(out), Full(in), src16, TileOracle(out, in, src16, [&](uint16_t v) { return Tiled(v); }),
               static_cast<uint32_t>(trial), what);
  }
}

// Each case's out must equal its input shape permuted. The "outer axes" case keeps the same memory
// layout as the 2 x 3 matrix, so it expects the same positions: output (r, c) reads input c * 3 +
// r.
TEST_P(TileTransposeTest, TransposePermutesTheAxes) {
  struct Case {
    const char* what;
    TensorShape8 out;
    TensorShape8 in;
    Dims perm;
    std::vector<size_t> positions;
  };
  const Case cases[] = {
      {"2 x 3 matrix", Full({1, 1, 1, 1, 1, 1, 3, 2}), Full(kIn23), {0, 1, 2, 3, 4, 5, 7, 6}, {0, 3, 1, 4, 2, 5}},
      {"identity copies", Full(kIn23), Full(kIn23), kIdentity, {0, 1, 2, 3, 4, 5}},
      {"compact shapes swap axes 2 and 7", Compact({3, 2}), Compact({2, 3}), {0, 1, 7, 3, 4, 5, 6, 2},
       {0, 3, 1, 4, 2, 5}},
      {"outer axes", Full({3, 1, 1, 1, 1, 1, 1, 2}), Full({2, 1, 1, 1, 1, 1, 1, 3}), {7, 1, 2, 3, 4, 5, 6, 0},
       {0, 3, 1, 4, 2, 5}},
  };
  for (const Case& c : cases) ExpectTransposePositions(c.out, c.in, c.perm, c.positions, c.what);
}

TEST_P(TileTransposeTest, TransposeMatchesCoordinateLoopsOnRandomPermutations) {
  std::mt19937 rng(43);
  for (int trial = 0; trial < 40; ++trial) {
    Dims in;
    // Extents of 1 to 5 can reach 5^8 elements, so shapes are redrawn until there are at most
    // 20000.
    do {
      in = RandomDims(rng, 5);
    } while (Count(in) > 20000);
    Dims perm = kIdentity;
    // Shuffling the identity gives a random permutation of all eight axes.
    std::shuffle(perm.begin(), perm.end(), rng);
    const std::string what = "trial " + std::to_string(trial);
    // The output shape comes from the same Permuted call that the oracle uses internally.
    const TensorShape8 out = Full(Permuted(in, perm));
    const auto src32 = RandomBits<uint32_t>(static_cast<size_t>(Count(in)), static_cast<uint32_t>(trial));
    ExpectTranspose(out, Full(in), perm, src32, TransposeOracle(in, perm, src32), static_cast<uint32_t>(trial),
                    what);
    const auto src16 = RandomBits<uint16_t>(src32.size(), static_cast<uint32_t>(trial) + 100);
    ExpectTranspose(out, Full(in), perm, src16, TransposeOracle(in, perm, src16), static_cast<uint32_t>(trial),
                    what);
  }
}

TEST_P(TileTransposeTest, CompactShapesOfEveryRankWorkLikeTheir8AxisForm) {
  std::mt19937 rng(47);
  for (int32_t rank = 0; rank <= 8; ++rank) {
    std::vector<int32_t> extents(static_cast<size_t>(rank));
    for (auto& e : extents) {
      // r = 0 gives 0 and r = 1 gives -3; r = 2 to 5 gives 1 + r % 3, that is 3, 1, 2 or 3.
      const uint32_t r = rng() % 6;
      e = r == 0 ? 0 : r == 1 ? -3 : 1 + static_cast<int32_t>(r % 3);  // 0 and -3 stand for 1
    }
    const TensorShape8 compact = Compact(extents);
    // DimsOf turns the compact shape into the 8-axis extents that the oracles and Count work on.
    const Dims in = DimsOf(compact);
    const std::string what = "compact rank " + std::to_string(rank);
    const auto src = RandomBits<uint32_t>(static_cast<size_t>(Count(in)), static_cast<uint32_t>(rank));

    // Transpose of a compact input into its permuted 8-axis form.
    Dims perm = kIdentity;
    std::shuffle(perm.begin(), perm.end(), rng);
    const auto transposed = TransposeOracle(in, perm, src);
    // The compact input and its Full form must give the same expected output; only the run seed
    // differs.
    ExpectTranspose(Full(Permuted(in, perm)), compact, perm, src, transposed, 7, what);
    ExpectTranspose(Full(Permuted(in, perm)), Full(in), perm, src, transposed, 8, what + " as 8-axis");

    // Tile of the compact input into a compact output of the same rank,
    // each extent grown by up to 2.
    std::vector<int32_t> grown(extents.size());
    for (size_t k = 0; k < grown.size(); ++k) {
      // Taking std::max with 1 turns the 0 and -3 extents into 1 before each axis grows by 0, 1 or
      // 2.
      grown[k] = std::max(extents[k], 1) + static_cast<int32_t>(rng() % 3);
    }
    const Dims out = DimsOf(Compact(grown));
    // The identity element function fits here because 32-bit bits pass through the tile unchanged
    // in every build.
    const auto tiled = TileOracle(out, in, src, [](uint32_t v) { return v; });
    ExpectTile(Compact(grown), compact, src, tiled, 9, what);
    ExpectTile(Full(out), Full(in), src, tiled, 10, what + " as 8-axis");
  }
}

// Registers TileTransposeTest once for each build.
QUARL_INSTANTIATE_BUILDS(TileTransposeTest);

}  // namespace
}  // namespace quarl::test
