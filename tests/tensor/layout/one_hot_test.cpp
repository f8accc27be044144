// One-hot expansion: the truncation rule on awkward index values, every mode
// against nested loops over the output's coordinates, compact against 8-axis
// index shapes, every binary16 index pattern, the on and off values as bits
// or narrowed per build, one worker against many, guard elements.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "f16c_reference.h"
#include "index_job_support.h"
#include "support/shape_records.h"

namespace quarl::test {
namespace {

// True when index value v selects position k: v is finite and its integer
// part is k (k is never near the 32-bit limits here).
bool Selects(double v, int32_t k) { return std::isfinite(v) && std::trunc(v) == k; }

// The 8-axis form with n on axis 2, h on axis 6 and w on axis 7.
TensorShape8 Axes8(int32_t n, int32_t h, int32_t w, uint8_t mask) {
  TensorShape8 s{};
  const int32_t dims[8] = {1, 1, n, 1, 1, 1, h, w};
  std::memcpy(s.dims, dims, sizeof dims);
  s.axisMask = mask;
  s.rank = 8;
  return s;
}

class OneHotTest : public BuildTest {};

TEST_P(OneHotTest, TruncatedIndicesAndExactOnOffPatterns) {
  const float indices[] = {std::numeric_limits<float>::quiet_NaN(), 3.0e9f, -0.7f, 2.9f};
  const uint32_t on = 0x7F800001u;  // a signalling NaN, written as it stands
  const uint32_t off = 0xFFC01234u;
  const std::vector<uint32_t> want = {off, off, off, off, off, off, off, off,
                                      on,  off, off, off, off, off, on,  off};
  OneHotJobData r{};
  r.indices = indices;
  r.indicesShape = Compact({4});
  r.outShape.dims[0] = -5;  // not read
  r.depth = 4;
  r.mode = 1;
  r.onValue = on;
  r.offValue = off;
  Guarded<uint32_t> dst(16);
  r.dst = dst.data();
  host().Run(Entry("OneHotJob"), &r, 16);
  for (int32_t i = 0; i < 16; ++i) EXPECT_EQ(dst.at(i), want[static_cast<size_t>(i)]) << i;
  EXPECT_TRUE(dst.GuardsIntact());
}

// Index values around every boundary of the truncation: integers inside and
// outside [0, depth), fractions of both signs, the 32-bit limits, NaN and
// infinities.
std::vector<float> IndexValues(size_t count, int32_t depth, uint32_t seed) {
  const float specials[] = {-0.7f,
                            0.9f,
                            -1.0f,
                            -0.0f,
                            2.9f,
                            3.0e9f,
                            -3.0e9f,
                            -2147483648.0f,
                            2147483520.0f,
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            static_cast<float>(depth),
                            static_cast<float>(depth) - 0.25f};
  std::mt19937 rng(seed);
  std::vector<float> v(count);
  for (auto& x : v) {
    switch (rng() % 3) {
      case 0:
        x = specials[rng() % (sizeof specials / sizeof specials[0])];
        break;
      case 1:
        x = static_cast<float>(static_cast<int32_t>(rng() % static_cast<uint32_t>(depth + 4)) - 2);
        break;
      default:
        x = static_cast<float>(static_cast<int32_t>(rng() % 4000) - 1000) / 256.0f;
        break;
    }
  }
  return v;
}

uint16_t Narrow(bool avx2, float f) {
  return avx2 ? F16cFloatToHalf(f) : Sse2FloatToHalfExpected(f);
}

// Every mode against loops over the output coordinates, for both jobs, both
// forms of the index shape and every way of running.
TEST_P(OneHotTest, EveryModeMatchesLoopsOverOutputCoordinates) {
  struct Case {
    int32_t mode;  // 1, 2 or anything else
    int32_t n, h, w, depth;
  };
  const std::vector<Case> cases = {
      {1, 37, 1, 1, 5}, {1, 1, 1, 1, 9}, {2, 3, 1, 4, 3}, {2, 5, 1, 7, 6},
      {0, 2, 3, 4, 5},  {3, 4, 5, 3, 2}, {7, 3, 2, 5, 4}, {-1, 1, 6, 6, 7},
  };
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    const int32_t elements = c.n * c.h * c.w;
    const int32_t count = elements * c.depth;
    const std::vector<float> values = IndexValues(static_cast<size_t>(elements), c.depth, rng());
    std::vector<uint16_t> halves(values.size());
    for (size_t e = 0; e < values.size(); ++e) halves[e] = Narrow(avx2(), values[e]);

    // Output (n, h, k, w), collapsing to (n, k, w) in mode 2 and (n, k) in
    // mode 1, as the index element's coordinates plus the new axis.
    std::vector<bool> hot(static_cast<size_t>(count));
    std::vector<bool> hotHalf(static_cast<size_t>(count));
    for (int32_t n = 0; n < c.n; ++n)
      for (int32_t h = 0; h < c.h; ++h)
        for (int32_t k = 0; k < c.depth; ++k)
          for (int32_t w = 0; w < c.w; ++w) {
            const size_t e = static_cast<size_t>((n * c.h + h) * c.w + w);
            const size_t i = static_cast<size_t>(((n * c.h + h) * c.depth + k) * c.w + w);
            hot[i] = Selects(values[e], k);
            hotHalf[i] = Selects(HalfValue(halves[e]), k);
          }

    const float onF = -2.5f, offF = 1.0f + 0x1p-11f;  // off is a tie when narrowed
    for (int form = 0; form < 2; ++form) {
      OneHotJobData r{};
      if (form == 0) {
        r.indicesShape = c.mode == 1 ? Compact({c.n}) : Compact({c.n, 1, c.h, c.w});
      } else {
        r.indicesShape = Axes8(c.n, c.h, c.w, 0x01);
      }
      r.depth = c.depth;
      r.mode = c.mode;
      for (bool half : {false, true}) {
        const int way = (form * 2 + (half ? 1 : 0) + c.depth) % kRunWays;
        if (half) {
          r.indices = halves.data();
          r.onValue = Bits(onF);
          r.offValue = Bits(offF);
          Guarded<uint16_t> dst(count);
          r.dst = dst.data();
          RunOneWay(host(), Entry("OneHotHalfJob"), &r, count, way);
          const uint16_t on = Narrow(avx2(), onF), off = Narrow(avx2(), offF);
          for (int32_t i = 0; i < count; ++i) {
            ASSERT_EQ(dst.at(i), hotHalf[static_cast<size_t>(i)] ? on : off)
                << "half mode " << c.mode << " form " << form << " index " << i;
          }
          ASSERT_TRUE(dst.GuardsIntact());
        } else {
          r.indices = values.data();
          r.onValue = 0x7FA00001u;
          r.offValue = 0x80000000u;
          Guarded<uint32_t> dst(count);
          r.dst = dst.data();
          RunOneWay(host(), Entry("OneHotJob"), &r, count, way);
          for (int32_t i = 0; i < count; ++i) {
            ASSERT_EQ(dst.at(i), hot[static_cast<size_t>(i)] ? 0x7FA00001u : 0x80000000u)
                << "mode " << c.mode << " form " << form << " index " << i;
          }
          ASSERT_TRUE(dst.GuardsIntact());
        }
      }
    }
  }
}

// Axes that a mode does not address are not iterated: mode 1 reads index
// element n itself, mode 2 the first row of each slab of axis 2, the other
// modes the first plane of it; the rest of the index tensor is never read.
TEST_P(OneHotTest, AxesTheModeDoesNotAddressAreNotIterated) {
  struct Case {
    int32_t mode;
    TensorShape8 shape;
    int32_t n, h, w;  // the extents the mode walks
    int32_t slab;     // elements per index on axis 2 (D3 * ... * D7)
  };
  const std::vector<Case> cases = {
      {1, Compact({3, 4}), 3, 1, 1, 4},  // (3, 4) placed as (1, 1, 3, 1, 1, 1, 1, 4)
      {2, Axes8(2, 3, 4, 0x40), 2, 1, 4, 12},
      {5,
       [] {
         TensorShape8 s = Axes8(2, 3, 4, 0x20);
         s.dims[5] = 2;
         return s;
       }(),
       2, 3, 4, 24},
  };
  constexpr int32_t kDepth = 3;
  for (const Case& c : cases) {
    const int32_t total = c.n * c.slab;
    std::mt19937 rng(static_cast<uint32_t>(total));
    std::vector<float> values(static_cast<size_t>(total));
    for (float& v : values) v = static_cast<float>(rng() % (kDepth + 1));
    OneHotJobData r{};
    r.indices = values.data();
    r.indicesShape = c.shape;
    r.depth = kDepth;
    r.mode = c.mode;
    r.onValue = 1u;
    r.offValue = 0u;
    const int32_t count = c.n * c.h * kDepth * c.w;
    Guarded<uint32_t> dst(count);
    r.dst = dst.data();
    host().Run(Entry("OneHotJob"), &r, count);
    for (int32_t n = 0; n < c.n; ++n)
      for (int32_t h = 0; h < c.h; ++h)
        for (int32_t k = 0; k < kDepth; ++k)
          for (int32_t w = 0; w < c.w; ++w) {
            const int32_t e = c.mode == 1 ? n : n * c.slab + h * c.w + w;
            const int32_t i = ((n * c.h + h) * kDepth + k) * c.w + w;
            ASSERT_EQ(dst.at(i), Selects(values[static_cast<size_t>(e)], k) ? 1u : 0u)
                << "mode " << c.mode << " output " << i;
          }
    EXPECT_TRUE(dst.GuardsIntact());
  }
}

// Every binary16 pattern as an index: only finite values whose integer part
// lies in [0, depth) select; NaNs and infinities select nothing.
TEST_P(OneHotTest, EveryHalfPatternAsAnIndex) {
  constexpr int32_t kDepth = 6;
  std::vector<uint16_t> indices(65536);
  for (uint32_t h = 0; h < 65536; ++h) indices[h] = static_cast<uint16_t>(h);
  OneHotJobData r{};
  r.indices = indices.data();
  r.indicesShape = Axes8(65536, 1, 1, 0x04);
  r.depth = kDepth;
  r.mode = 1;
  r.onValue = Bits(1.0f);
  r.offValue = Bits(0.0f);
  Guarded<uint16_t> dst(65536 * kDepth);
  r.dst = dst.data();
  host().Run(Entry("OneHotHalfJob"), &r, 65536 * kDepth);
  int32_t selected = 0;
  for (int32_t e = 0; e < 65536; ++e) {
    for (int32_t k = 0; k < kDepth; ++k) {
      const uint16_t got = dst.at(e * kDepth + k);
      const bool want = Selects(HalfValue(static_cast<uint16_t>(e)), k);
      selected += want ? 1 : 0;
      ASSERT_EQ(got, want ? 0x3C00 : 0x0000) << "index pattern " << e << " position " << k;
    }
  }
  EXPECT_GT(selected, 30000);  // the oracle itself selects: every value in (-1, 6)
  EXPECT_TRUE(dst.GuardsIntact());
}

QUARL_INSTANTIATE_BUILDS(OneHotTest);

}  // namespace
}  // namespace quarl::test
