// binary16 conversions and the two conversion jobs, in both builds.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "build_fixture.h"
#include "f16c_reference.h"

namespace quarl::test {
namespace {

// Fixture whose helpers run the two conversion jobs over a whole vector through host() and return
// the destination, which starts filled with a sentinel (float bits 0xDEADBEEF, half 0xBEEF) so any
// element the job skips stays visible.
class HalfConversionTest : public BuildTest {
 protected:
  std::vector<float> Widen(const std::vector<uint16_t>& src, const host::RunOptions& options = {}) {
    std::vector<float> dst(src.size(), FromBits(0xDEADBEEF));
    UnaryJobData data{src.data(), dst.data()};
    host().Run(Entry("HalfToFloatJob"), &data, static_cast<int32_t>(src.size()), options);
    return dst;
  }
  std::vector<uint16_t> Narrow(const std::vector<float>& src, const host::RunOptions& options = {}) {
    std::vector<uint16_t> dst(src.size(), 0xBEEF);
    UnaryJobData data{src.data(), dst.data()};
    host().Run(Entry("FloatToHalfJob"), &data, static_cast<int32_t>(src.size()), options);
    return dst;
  }
  // Runs one job over [0, n) with every index as its own range, which forces
  // the element-by-element path.
  template <typename Out, typename In>
  std::vector<Out> ElementByElement(const char* job, const std::vector<In>& src, Out fill) {
    std::vector<Out> dst(src.size(), fill);
    UnaryJobData data{src.data(), dst.data()};
    std::vector<host::ScriptedRange> script;
    for (int32_t i = 0; i < static_cast<int32_t>(src.size()); ++i) script.push_back({i, i + 1, 1});
    host::Scheduler::RunScripted(Entry(job), &data, {script});
    return dst;
  }
  uint16_t NarrowOne(float f) { return Narrow({f})[0]; }
  uint32_t WidenOne(uint16_t h) { return Bits(Widen({h})[0]); }
};

// Every 16-bit pattern once, in order, so index h holds pattern h.
std::vector<uint16_t> AllHalves() {
  std::vector<uint16_t> v(65536);
  for (uint32_t i = 0; i < 65536; ++i) v[i] = static_cast<uint16_t>(i);
  return v;
}

TEST_P(HalfConversionTest, WidensEveryHalfExactly) {
  const std::vector<uint16_t> all = AllHalves();
  const std::vector<float> out = Widen(all);
  for (uint32_t h = 0; h < 65536; ++h) {
    const uint32_t got = Bits(out[h]);
    // NaN means exponent bits all ones and a non-zero fraction, e.g. 0x7E01.
    const bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0;
    if (!nan) {
      ASSERT_EQ(static_cast<double>(out[h]), HalfValue(static_cast<uint16_t>(h))) << std::hex << h;
      // Checked on its own because 0.0 == -0.0 in the value comparison above.
      ASSERT_EQ(std::signbit(out[h]), (h & 0x8000) != 0) << std::hex << h;
      if (HasF16c()) {
        ASSERT_EQ(got, Bits(F16cHalfToFloat(static_cast<uint16_t>(h)))) << std::hex << h;
      }
      continue;
    }
    // NaNs keep sign and payload; the SSE2 build keeps a signalling NaN's
    // bits as they are, the AVX2 build gives the processor's (quiet) result.
    const uint32_t kept = (h & 0x8000u) << 16 | 0x7F800000u | (h & 0x3FFu) << 13;
    if (avx2()) {
      ASSERT_EQ(got, Bits(F16cHalfToFloat(static_cast<uint16_t>(h)))) << std::hex << h;
    } else {
      ASSERT_EQ(got, kept) << std::hex << h;
    }
    // With the quiet bit forced on both sides, each build must match kept, so sign and payload
    // survive in both.
    ASSERT_EQ(got | 0x00400000u, kept | 0x00400000u) << std::hex << h;
  }
}

TEST_P(HalfConversionTest, WidensPinnedValues) {
  struct Case {
    uint16_t h;
    uint32_t bits;
  };
  // 0x03FF is the largest subnormal and 0x0400 the smallest normal; 0xFE01 is a negative NaN that
  // keeps its payload.
  const Case cases[] = {
      {0x0001, 0x33800000},  // 2^-24
      {0x03FF, Bits(6.0975552e-05f)},
      {0x0400, Bits(6.1035156e-05f)},
      {0x3C00, 0x3F800000},
      {0x7BFF, Bits(65504.0f)},
      {0x7C00, 0x7F800000},
      {0xFC00, 0xFF800000},
      {0x8000, 0x80000000},
      {0x7E00, 0x7FC00000},
      {0xFE01, 0xFFC02000},
  };
  for (const Case& c : cases) EXPECT_EQ(WidenOne(c.h), c.bits) << std::hex << c.h;
}

TEST_P(HalfConversionTest, NarrowsPinnedValues) {
  struct Case {
    uint32_t f;
    uint16_t sse2;
    uint16_t avx2;
  };
  // The builds differ only at exact ties and NaN payloads: 1 + 2^-11 lies midway between 0x3C00
  // and 0x3C01, so SSE2 rounds away to 0x3C01 and AVX2 to the even 0x3C00; 1 + 3 * 2^-11 ties
  // between 0x3C01 and 0x3C02, where both rules pick 0x3C02; 2^-25 ties between 0 and 0x0001.
  const Case cases[] = {
      {Bits(65504.0f), 0x7BFF, 0x7BFF},
      {0x477FEFFF, 0x7BFF, 0x7BFF},  // 65519.996
      {Bits(65520.0f), 0x7C00, 0x7C00},
      {Bits(1.0e6f), 0x7C00, 0x7C00},
      {Bits(3.4028235e38f), 0x7C00, 0x7C00},
      {Bits(-3.4028235e38f), 0xFC00, 0xFC00},
      {0x80000000, 0x8000, 0x8000},
      {Bits(-1e-30f), 0x8000, 0x8000},
      {Bits(1.0f + 0x1p-11f), 0x3C01, 0x3C00},
      {Bits(1.0f + 3 * 0x1p-11f), 0x3C02, 0x3C02},
      {Bits(0x1p-25f), 0x0001, 0x0000},
      {Bits(3 * 0x1p-26f), 0x0001, 0x0001},
      {Bits(0x1p-24f), 0x0001, 0x0001},
      {0x7F800000, 0x7C00, 0x7C00},
      {0xFF800000, 0xFC00, 0xFC00},
      {0xFFC00000, 0xFE00, 0xFE00},
      {0x7FC00000, 0x7E00, 0x7E00},
      {0x7FFFFFFF, 0x7E00, 0x7E00 | 0x1FF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NarrowOne(FromBits(c.f)), avx2() ? c.avx2 : c.sse2) << std::hex << c.f;
  }
  // A signalling NaN: a positive quiet NaN in both builds, exactly 0x7E00 in SSE2.
  const uint16_t snan = NarrowOne(FromBits(0x7F800001));
  // The mask keeps the sign, the exponent and the quiet bit, so any payload the AVX2 build carries
  // is ignored.
  EXPECT_EQ(snan & 0xFE00, 0x7E00);
  if (!avx2()) {
    EXPECT_EQ(snan, 0x7E00);
  }
}

TEST_P(HalfConversionTest, RoundTripsEveryHalf) {
  const std::vector<uint16_t> all = AllHalves();
  // Every finite half is exact in f32, so narrowing the widened value must give back the same
  // pattern; NaNs need only keep their sign and become quiet.
  const std::vector<uint16_t> back = Narrow(Widen(all));
  for (uint32_t h = 0; h < 65536; ++h) {
    const bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0;
    if (nan) {
      ASSERT_EQ(back[h] & 0xFE00, (h & 0x8000) | 0x7E00) << std::hex << h;
    } else {
      ASSERT_EQ(back[h], h) << std::hex << h;
    }
  }
}

// Values around every binary16 rounding boundary: each half, its midpoints to
// the neighbours and one f32 ulp either side, over the whole range.
std::vector<float> BoundaryFloats() {
  std::vector<float> v;
  for (uint32_t h = 0; h < 0x7C00; ++h) {
    const double lo = HalfValue(static_cast<uint16_t>(h));
    // Past 0x7BFF the upper neighbour is 65536, which makes the last midpoint 65520, the overflow
    // threshold.
    const double hi = h == 0x7BFF ? 65536.0 : HalfValue(static_cast<uint16_t>(h + 1));
    // The midpoint needs at most 12 significant bits, so the cast to float is exact.
    const float mid = static_cast<float>((lo + hi) / 2);
    for (float f : {static_cast<float>(lo), mid, std::nextafter(mid, 0.0f), std::nextafter(mid, INFINITY)}) {
      v.push_back(f);
      v.push_back(-f);
    }
  }
  return v;
}

TEST_P(HalfConversionTest, NarrowsRoundingBoundariesLikeTheProcessor) {
  if (!HasF16c()) GTEST_SKIP() << "no F16C oracle on this processor";
  const std::vector<float> in = BoundaryFloats();
  const std::vector<uint16_t> out = Narrow(in);
  for (size_t i = 0; i < in.size(); ++i) {
    // At exact ties the SSE2 build rounds away from zero, so its oracle is the tie-aware one.
    const uint16_t want = avx2() ? F16cFloatToHalf(in[i]) : Sse2FloatToHalfExpected(in[i]);
    ASSERT_EQ(out[i], want) << std::hexfloat << in[i];
  }
}

TEST_P(HalfConversionTest, VectorAndElementPathsAgree) {
  std::mt19937 rng(7);
  // Sizes just below, at and just past multiples of 4, 16 and 32, so whole-vector steps and
  // leftover tails of several lengths both occur.
  for (int n : {3, 4, 15, 16, 17, 31, 32, 33, 37, 100}) {
    std::vector<uint16_t> halves(n);
    std::vector<float> floats(n);
    for (int i = 0; i < n; ++i) {
      halves[i] = static_cast<uint16_t>(rng());
      // Mix exact ties, NaNs and ordinary values.
      const uint32_t r = rng();
      // r & 0x7BFF clears the sign and the lowest exponent bit, so this half is finite and
      // non-negative; the other four in five are random patterns, which may include NaNs.
      floats[i] = i % 5 == 0 ? static_cast<float>(HalfValue(static_cast<uint16_t>(r & 0x7BFF))) +
                                   static_cast<float>(HalfValue(static_cast<uint16_t>(r & 0x7BFF))) * 0x1p-11f
                             : FromBits(r);
    }
    const std::vector<float> wide = Widen(halves);
    const std::vector<float> wideElements = ElementByElement("HalfToFloatJob", halves, 0.0f);
    const std::vector<uint16_t> narrow = Narrow(floats);
    const std::vector<uint16_t> narrowElements = ElementByElement("FloatToHalfJob", floats, uint16_t{0});
    for (int i = 0; i < n; ++i) {
      // Compared as bits so NaN results count as equal when their patterns match.
      ASSERT_EQ(Bits(wide[i]), Bits(wideElements[i])) << n << " " << i;
      ASSERT_EQ(narrow[i], narrowElements[i]) << n << " " << i;
    }
  }
}

// With the streaming limit at 0 an aligned range stores its vector steps
// streaming: every output byte must be the plain stores' (ranges starting
// on and off the 32-byte grid, elements around them untouched; sources on
// and off it, so that only the destination decides).
TEST_P(HalfConversionTest, StreamedStoresGiveThePlainStoreBits) {
  StreamingLimit limit;
  constexpr int32_t n = 4099;
  std::mt19937 rng(5);
  // Five spare elements at the end for the shifted sources.
  alignas(64) static float floats[n + 5];
  alignas(64) static uint16_t halves[n + 5];
  for (float& f : floats) f = FromBits(rng());
  for (uint16_t& h : halves) h = static_cast<uint16_t>(rng());
  const struct {
    int32_t begin, srcShift, dstShift;
  } cases[] = {{0, 0, 0}, {8, 0, 0}, {16, 0, 0}, {3, 0, 0}, {0, 3, 0}, {16, 5, 0}, {0, 0, 3}};
  for (const auto& [begin, srcShift, dstShift] : cases) {
    // Rows padded to 64 bytes, so that both start on the grid.
    constexpr int32_t kRow = (n + 31) / 32 * 32;
    alignas(64) static float wide[2][kRow];
    alignas(64) static uint16_t narrow[2][kRow];
    for (int streamed = 0; streamed < 2; ++streamed) {
      // Row 0 is written with plain stores, row 1 with streaming ones.
      limit.StreamEverything(streamed != 0);
      std::fill_n(wide[streamed], n, FromBits(0xDEADBEEF));
      std::fill_n(narrow[streamed], n, uint16_t{0xBEEF});
      // Sources and destinations shifted off the 32-byte grid, one at a time.
      UnaryJobData w{halves + srcShift, wide[streamed] + dstShift};
      // The range [begin, n-5) leaves the first begin elements and the last five unwritten, so
      // stray stores near either end show up as differences; begin 3 starts 12 bytes past the grid
      // for floats.
      host::Scheduler::RunScripted(Entry("HalfToFloatJob"), &w, {{{begin, n - 5, 1}}});
      UnaryJobData f{floats + srcShift, narrow[streamed] + dstShift};
      host::Scheduler::RunScripted(Entry("FloatToHalfJob"), &f, {{{begin, n - 5, 1}}});
    }
    for (int32_t i = 0; i < n; ++i) {
      ASSERT_EQ(Bits(wide[0][i]), Bits(wide[1][i])) << "case " << begin << "/" << srcShift << "/" << dstShift << " i " << i;
      ASSERT_EQ(narrow[0][i], narrow[1][i]) << "case " << begin << "/" << srcShift << "/" << dstShift << " i " << i;
    }
  }
}

TEST_P(HalfConversionTest, ConvertsOnlyTheIndicesHandedOut) {
  // Ranges of 3 and 37 elements starting inside the array; the elements
  // around them keep their fill.
  std::vector<float> src(64);
  for (int i = 0; i < 64; ++i) src[i] = static_cast<float>(i) + 0.25f;
  for (int n : {3, 37}) {
    std::vector<uint16_t> dst(64, 0xBEEF);
    UnaryJobData data{src.data(), dst.data()};
    host::Scheduler::RunScripted(Entry("FloatToHalfJob"), &data, {{{5, 5 + n, 1}}});
    for (int i = 0; i < 64; ++i) {
      const bool inside = i >= 5 && i < 5 + n;
      // The expected value comes from the same job run over a single element.
      ASSERT_EQ(dst[i], inside ? NarrowOne(src[i]) : 0xBEEF) << n << " " << i;
    }
  }
}

TEST_P(HalfConversionTest, ManyWorkersGiveTheOneWorkerResult) {
  std::mt19937 rng(11);
  std::vector<float> floats(200003);
  for (float& f : floats) f = FromBits(rng());
  std::vector<uint16_t> halves(200003);
  for (uint16_t& h : halves) h = static_cast<uint16_t>(rng());

  std::vector<uint16_t> narrowOne(floats.size());
  std::vector<float> wideOne(halves.size());
  {
    // A separate host built with HostOptions{1} produces the reference outputs and is destroyed at
    // the end of this block.
    host::Host single(host::HostOptions{1});
    UnaryJobData n{floats.data(), narrowOne.data()};
    single.Run(Entry("FloatToHalfJob"), &n, static_cast<int32_t>(floats.size()));
    UnaryJobData w{halves.data(), wideOne.data()};
    single.Run(Entry("HalfToFloatJob"), &w, static_cast<int32_t>(halves.size()));
  }
  for (uint64_t seed : {0ull, 1ull, 99ull}) {
    host::RunOptions options;
    // Each seed sets randomSplits with batch 7, which changes how the range is divided; the output
    // must still match bit for bit.
    options.randomSplits = seed;
    options.batch = 7;
    const std::vector<uint16_t> narrow = Narrow(floats, options);
    const std::vector<float> wide = Widen(halves, options);
    ASSERT_EQ(narrow, narrowOne) << seed;
    for (size_t i = 0; i < wide.size(); ++i) ASSERT_EQ(Bits(wide[i]), Bits(wideOne[i])) << i;
  }
}

// Instantiates each TEST_P above for each build the fixture provides.
QUARL_INSTANTIATE_BUILDS(HalfConversionTest);

}  // namespace
}  // namespace quarl::test
