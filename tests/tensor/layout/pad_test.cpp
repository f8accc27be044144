// Padding of the three innermost axes: the mirror and clamp rules per axis
// on short sequences, whole tensors against padded index lists built by
// concatenation (and, for constant padding, against the input scattered into
// a filled output), compact against 8-axis shapes, one worker against many
// with random range splits, guard elements around the destination.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "f16c_reference.h"
#include "index_job_support.h"

namespace quarl::test {
namespace {

enum class Mode { kEdge, kReflect, kSymmetric };

const char* JobName(Mode mode, bool half) {
  switch (mode) {
    case Mode::kEdge:
      return half ? "PadEdgeHalfJob" : "PadEdgeJob";
    case Mode::kReflect:
      return half ? "PadReflectHalfJob" : "PadReflectJob";
    case Mode::kSymmetric:
      return half ? "PadSymmetricHalfJob" : "PadSymmetricJob";
  }
  return "";
}

// The input index that each of the `out` output positions reads on one axis
// of n input elements with `before` positions padded in front: the input
// with its padding lists concatenated.  Within the input's own length a
// reflection skips the border element and a symmetric one repeats it (as
// numpy pads); positions whose mirror image still lies outside the input
// repeat the end element on the mirror's side.
std::vector<int32_t> PaddedIndices(Mode mode, int32_t n, int32_t before, int32_t out) {
  const int32_t lead = before > 0 ? before : 0;
  const int32_t after = out - n - before;
  const int32_t trail = after > 0 ? after : 0;
  std::vector<int32_t> list;
  auto repeat = [&](int32_t index, int32_t times) {
    for (int32_t t = 0; t < times; ++t) list.push_back(index);
  };
  switch (mode) {
    case Mode::kEdge:
      repeat(0, lead);
      for (int32_t x = 0; x < n; ++x) list.push_back(x);
      repeat(n - 1, trail);
      break;
    case Mode::kReflect: {
      const int32_t mirroredLead = std::min(lead, n - 1);
      const int32_t mirroredTrail = std::min(trail, n - 1);
      repeat(n - 1, lead - mirroredLead);
      for (int32_t x = mirroredLead; x >= 1; --x) list.push_back(x);
      for (int32_t x = 0; x < n; ++x) list.push_back(x);
      for (int32_t x = n - 2; x >= n - 1 - mirroredTrail; --x) list.push_back(x);
      repeat(0, trail - mirroredTrail);
      break;
    }
    case Mode::kSymmetric: {
      const int32_t mirroredLead = std::min(lead, n);
      const int32_t mirroredTrail = std::min(trail, n);
      repeat(n - 1, lead - mirroredLead);
      for (int32_t x = mirroredLead - 1; x >= 0; --x) list.push_back(x);
      for (int32_t x = 0; x < n; ++x) list.push_back(x);
      for (int32_t x = n - 1; x >= n - mirroredTrail; --x) list.push_back(x);
      repeat(0, trail - mirroredTrail);
      break;
    }
  }
  // A negative `before` crops the front instead of padding it.
  return std::vector<int32_t>(list.begin() + (lead - before), list.begin() + (lead - before) + out);
}

TensorShape8 Compact4(int32_t n, int32_t c, int32_t h, int32_t w) {
  TensorShape8 s{};
  s.dims[0] = n, s.dims[1] = c, s.dims[2] = h, s.dims[3] = w;
  s.rank = 4;
  return s;
}

// The 8-axis form (1, 1, n, 1, 1, c, h, w) with the given non-zero mask;
// `rank` is not read by the pad jobs and is left at an odd value.
TensorShape8 Axes8(int32_t n, int32_t c, int32_t h, int32_t w, uint8_t mask) {
  TensorShape8 s{};
  const int32_t dims[8] = {1, 1, n, 1, 1, c, h, w};
  std::memcpy(s.dims, dims, sizeof dims);
  s.axisMask = mask;
  s.rank = 3;
  return s;
}

struct Nchw {
  int32_t n, c, h, w;
  int32_t count() const { return n * c * h * w; }
};

// Pad counts per axis, in the order of the record fields' meanings.
struct Pads {
  int32_t c, h, w;
};

template <typename T>
std::vector<T> RandomElements(size_t count, uint32_t seed);

template <>
std::vector<uint32_t> RandomElements<uint32_t>(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> v(count);
  for (auto& x : v) x = rng();
  // NaNs with payloads, a signalling one among them, must be copied as bits.
  for (size_t i = 0; i < count; i += 7) v[i] = (i & 8) ? 0x7F800001u : 0xFFC0ABCDu;
  return v;
}

template <>
std::vector<uint16_t> RandomElements<uint16_t>(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(count);
  for (auto& x : v) x = static_cast<uint16_t>(rng());
  for (size_t i = 0; i < count; i += 7) v[i] = (i & 8) ? 0x7D01 : 0xFE3F;
  return v;
}

class PadTest : public BuildTest {
 protected:
  void RunWays(const char* job, void* record, int32_t count, int way) {
    RunOneWay(host(), Entry(job), record, count, way);
  }

  // Whole tensors with random extents and pads (wide ones and crops among
  // them) against the padded index lists, for every shape form and way of
  // running.
  template <typename T>
  void CheckMirrorModes(uint32_t seed);
};

// Output position -> input index along one axis, for every mirror rule and
// each of the three padded axes, including padding wider than the input.
TEST_P(PadTest, MirrorAndClampRulesOnEachAxis) {
  struct Case {
    Mode mode;
    int32_t n, before, out;
    std::vector<int32_t> want;
  };
  const std::vector<Case> cases = {
      {Mode::kEdge, 4, 2, 9, {0, 0, 0, 1, 2, 3, 3, 3, 3}},
      {Mode::kReflect, 4, 2, 9, {2, 1, 0, 1, 2, 3, 2, 1, 0}},
      {Mode::kSymmetric, 4, 2, 9, {1, 0, 0, 1, 2, 3, 3, 2, 1}},
      {Mode::kEdge, 2, 5, 7, {0, 0, 0, 0, 0, 0, 1}},
      {Mode::kReflect, 2, 5, 7, {1, 1, 1, 1, 1, 0, 1}},
      {Mode::kSymmetric, 2, 5, 7, {1, 1, 1, 1, 0, 0, 1}},
      // Wider than the input after it; a one-element axis; cropping.
      {Mode::kReflect, 3, 0, 8, {0, 1, 2, 1, 0, 0, 0, 0}},
      {Mode::kSymmetric, 3, 0, 8, {0, 1, 2, 2, 1, 0, 0, 0}},
      {Mode::kReflect, 1, 2, 4, {0, 0, 0, 0}},
      {Mode::kSymmetric, 1, 1, 3, {0, 0, 0}},
      {Mode::kEdge, 5, -2, 2, {2, 3}},
      {Mode::kReflect, 5, -1, 6, {1, 2, 3, 4, 3, 2}},
  };
  for (const Case& c : cases) {
    // The list builder itself must agree with the table.
    ASSERT_EQ(PaddedIndices(c.mode, c.n, c.before, c.out), c.want);
    for (int axis : {5, 6, 7}) {
      for (bool half : {false, true}) {
        // Input elements are their own indices, with a high marker.
        std::vector<uint32_t> src32(static_cast<size_t>(c.n));
        std::vector<uint16_t> src16(static_cast<size_t>(c.n));
        for (int32_t x = 0; x < c.n; ++x) {
          src32[static_cast<size_t>(x)] = 0x7F800100u + static_cast<uint32_t>(x);
          src16[static_cast<size_t>(x)] = static_cast<uint16_t>(0x7C10 + x);
        }
        Nchw in{1, 1, 1, 1};
        Nchw out{1, 1, 1, 1};
        PadJobData r{};
        if (axis == 5) in.c = c.n, out.c = c.out, r.padBeforeAxis5 = c.before;
        if (axis == 6) in.h = c.n, out.h = c.out, r.padBeforeAxis6 = c.before;
        if (axis == 7) in.w = c.n, out.w = c.out, r.padBeforeAxis7 = c.before;
        r.outShape = Compact4(out.n, out.c, out.h, out.w);
        r.inShape = Compact4(in.n, in.c, in.h, in.w);
        r.reserved = 0x7FFFFFFF;
        Guarded<uint32_t> dst32(c.out);
        Guarded<uint16_t> dst16(c.out);
        r.src = half ? static_cast<const void*>(src16.data()) : src32.data();
        r.dst = half ? static_cast<void*>(dst16.data()) : dst32.data();
        host().Run(Entry(JobName(c.mode, half)), &r, c.out);
        for (int32_t i = 0; i < c.out; ++i) {
          const int32_t want = c.want[static_cast<size_t>(i)];
          if (half) {
            ASSERT_EQ(dst16.at(i), src16[static_cast<size_t>(want)])
                << JobName(c.mode, half) << " axis " << axis << " n " << c.n << " position " << i;
          } else {
            ASSERT_EQ(dst32.at(i), src32[static_cast<size_t>(want)])
                << JobName(c.mode, half) << " axis " << axis << " n " << c.n << " position " << i;
          }
        }
        ASSERT_TRUE(half ? dst16.GuardsIntact() : dst32.GuardsIntact());
      }
    }
  }
}

template <typename T>
void PadTest::CheckMirrorModes(uint32_t seed) {
  std::mt19937 rng(seed);
  const bool half = sizeof(T) == 2;
  for (int trial = 0; trial < 18; ++trial) {
    const Mode mode = static_cast<Mode>(trial % 3);
    const Nchw in{1 + static_cast<int32_t>(rng() % 3), 1 + static_cast<int32_t>(rng() % 4),
                  1 + static_cast<int32_t>(rng() % 5), 1 + static_cast<int32_t>(rng() % 6)};
    auto padPair = [&](int32_t n, int32_t& before, int32_t& outExtent) {
      before = static_cast<int32_t>(rng() % (2 * n + 3)) - (rng() % 4 == 0 ? n : 0);
      const int32_t after = static_cast<int32_t>(rng() % (2 * n + 3)) - (rng() % 4 == 0 ? n : 0);
      outExtent = std::max(1, n + before + after);
    };
    Pads pads{};
    Nchw out{in.n, 0, 0, 0};
    padPair(in.c, pads.c, out.c);
    padPair(in.h, pads.h, out.h);
    padPair(in.w, pads.w, out.w);
    const std::vector<T> src = RandomElements<T>(static_cast<size_t>(in.count()), seed + trial);

    std::vector<T> want(static_cast<size_t>(out.count()));
    const std::vector<int32_t> cs = PaddedIndices(mode, in.c, pads.c, out.c);
    const std::vector<int32_t> hs = PaddedIndices(mode, in.h, pads.h, out.h);
    const std::vector<int32_t> ws = PaddedIndices(mode, in.w, pads.w, out.w);
    for (int32_t n = 0; n < out.n; ++n)
      for (int32_t c = 0; c < out.c; ++c)
        for (int32_t h = 0; h < out.h; ++h)
          for (int32_t w = 0; w < out.w; ++w) {
            const int32_t from = ((n * in.c + cs[c]) * in.h + hs[h]) * in.w + ws[w];
            want[static_cast<size_t>(((n * out.c + c) * out.h + h) * out.w + w)] =
                src[static_cast<size_t>(from)];
          }

    for (int form = 0; form < 4; ++form) {
      PadJobData r{};
      r.outShape = (form & 1) ? Axes8(out.n, out.c, out.h, out.w, 0x01)
                              : Compact4(out.n, out.c, out.h, out.w);
      r.inShape =
          (form & 2) ? Axes8(in.n, in.c, in.h, in.w, 0xE4) : Compact4(in.n, in.c, in.h, in.w);
      r.padBeforeAxis5 = pads.c;
      r.padBeforeAxis6 = pads.h;
      r.padBeforeAxis7 = pads.w;
      Guarded<T> dst(out.count());
      r.src = src.data();
      r.dst = dst.data();
      const int way = (trial + form) % kRunWays;
      RunWays(JobName(mode, half), &r, out.count(), way);
      for (int32_t i = 0; i < out.count(); ++i) {
        ASSERT_EQ(dst.at(i), want[static_cast<size_t>(i)])
            << JobName(mode, half) << " trial " << trial << " form " << form << " way " << way
            << " index " << i;
      }
      ASSERT_TRUE(dst.GuardsIntact()) << JobName(mode, half) << " trial " << trial;
    }
  }
}

TEST_P(PadTest, MirrorModesMatchPaddedIndexLists) {
  CheckMirrorModes<uint32_t>(11);
  CheckMirrorModes<uint16_t>(23);
}

// A compact output shape of rank 3 (C, H, W) puts C on the batch axis:
// only H and W are padded, and C must match the input's batch extent.
TEST_P(PadTest, CompactRankThreeOutputPadsTheTwoInnerAxes) {
  const Nchw in{3, 1, 2, 4};
  const std::vector<uint32_t> src = RandomElements<uint32_t>(24, 5);
  PadJobData r{};
  r.outShape.dims[0] = 3, r.outShape.dims[1] = 5, r.outShape.dims[2] = 6;
  r.outShape.rank = 3;
  r.inShape = Axes8(in.n, in.c, in.h, in.w, 0x80);
  r.padBeforeAxis6 = 2;
  r.padBeforeAxis7 = 1;
  r.padBeforeAxis5 = 7;  // axis 5 has extent 1 on both sides: clamped away
  Guarded<uint32_t> dst(90);
  r.src = src.data();
  r.dst = dst.data();
  host().Run(Entry("PadSymmetricJob"), &r, 90);
  const std::vector<int32_t> hs = PaddedIndices(Mode::kSymmetric, 2, 2, 5);
  const std::vector<int32_t> ws = PaddedIndices(Mode::kSymmetric, 4, 1, 6);
  for (int32_t n = 0; n < 3; ++n)
    for (int32_t h = 0; h < 5; ++h)
      for (int32_t w = 0; w < 6; ++w) {
        ASSERT_EQ(dst.at((n * 5 + h) * 6 + w),
                  src[static_cast<size_t>((n * 2 + hs[h]) * 4 + ws[w])])
            << n << " " << h << " " << w;
      }
  EXPECT_TRUE(dst.GuardsIntact());
}

// Constant padding: the input scattered into an output filled with the pad
// value, for 32-bit bits (NaN patterns included) and binary16.
struct ConstantCase {
  uint32_t padValue;
  uint16_t halfSse2;  // the fill each build narrows padValue to
  uint16_t halfAvx2;
};

uint16_t InsideHalf(bool avx2, uint16_t h) {
  const bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0;
  return (!avx2 && nan) ? static_cast<uint16_t>(0x7E00 | (h & 0x8000)) : h;
}

TEST_P(PadTest, ConstantModeScattersTheInputIntoTheFill) {
  const std::vector<ConstantCase> fills = {
      {Bits(-7.5f), 0xC780, 0xC780},
      {Bits(1.0f + 0x1p-11f), 0x3C01, 0x3C00},  // a tie: away from zero, to even
      {0x7F800001u, 0x7E00, HasF16c() ? F16cFloatToHalf(FromBits(0x7F800001u)) : uint16_t{0}},
      {Bits(1.0e6f), 0x7C00, 0x7C00},
      {0x80000000u, 0x8000, 0x8000},
  };
  std::mt19937 rng(77);
  for (int trial = 0; trial < 15; ++trial) {
    const ConstantCase fill = fills[static_cast<size_t>(trial) % fills.size()];
    const Nchw in{1 + static_cast<int32_t>(rng() % 3), 1 + static_cast<int32_t>(rng() % 4),
                  1 + static_cast<int32_t>(rng() % 5), 1 + static_cast<int32_t>(rng() % 6)};
    Pads pads{};
    Nchw out{in.n, 0, 0, 0};
    auto padPair = [&](int32_t n, int32_t& before, int32_t& outExtent) {
      before = static_cast<int32_t>(rng() % 5) - 1;
      outExtent = std::max(1, n + before + static_cast<int32_t>(rng() % 5) - 1);
    };
    padPair(in.c, pads.c, out.c);
    padPair(in.h, pads.h, out.h);
    padPair(in.w, pads.w, out.w);
    const std::vector<uint32_t> src32 =
        RandomElements<uint32_t>(static_cast<size_t>(in.count()), trial);
    const std::vector<uint16_t> src16 =
        RandomElements<uint16_t>(static_cast<size_t>(in.count()), trial);

    std::vector<uint32_t> want32(static_cast<size_t>(out.count()), fill.padValue);
    std::vector<uint16_t> want16(static_cast<size_t>(out.count()),
                                 avx2() ? fill.halfAvx2 : fill.halfSse2);
    for (int32_t n = 0; n < in.n; ++n)
      for (int32_t c = 0; c < in.c; ++c)
        for (int32_t h = 0; h < in.h; ++h)
          for (int32_t w = 0; w < in.w; ++w) {
            const int32_t oc = c + pads.c, oh = h + pads.h, ow = w + pads.w;
            if (oc < 0 || oc >= out.c || oh < 0 || oh >= out.h || ow < 0 || ow >= out.w) continue;
            const size_t to = static_cast<size_t>(((n * out.c + oc) * out.h + oh) * out.w + ow);
            const size_t from = static_cast<size_t>(((n * in.c + c) * in.h + h) * in.w + w);
            want32[to] = src32[from];
            want16[to] = InsideHalf(avx2(), src16[from]);
          }

    for (int form = 0; form < 4; ++form) {
      for (bool half : {false, true}) {
        PadConstantJobData r{};
        r.outShape = (form & 1) ? Axes8(out.n, out.c, out.h, out.w, 0xFF)
                                : Compact4(out.n, out.c, out.h, out.w);
        r.inShape =
            (form & 2) ? Axes8(in.n, in.c, in.h, in.w, 0x10) : Compact4(in.n, in.c, in.h, in.w);
        r.padBeforeAxis5 = pads.c, r.padBeforeAxis6 = pads.h, r.padBeforeAxis7 = pads.w;
        r.inExtentAxis5 = in.c, r.inExtentAxis6 = in.h, r.inExtentAxis7 = in.w;
        r.padValue = fill.padValue;
        r.reserved = -1;
        Guarded<uint32_t> dst32(out.count());
        Guarded<uint16_t> dst16(out.count());
        r.src = half ? static_cast<const void*>(src16.data()) : src32.data();
        r.dst = half ? static_cast<void*>(dst16.data()) : dst32.data();
        const char* job = half ? "PadConstantHalfJob" : "PadConstantJob";
        RunWays(job, &r, out.count(), (trial + form) % kRunWays);
        for (int32_t i = 0; i < out.count(); ++i) {
          if (half) {
            ASSERT_EQ(dst16.at(i), want16[static_cast<size_t>(i)])
                << job << " trial " << trial << " index " << i;
          } else {
            ASSERT_EQ(dst32.at(i), want32[static_cast<size_t>(i)])
                << job << " trial " << trial << " index " << i;
          }
        }
        ASSERT_TRUE(half ? dst16.GuardsIntact() : dst32.GuardsIntact());
      }
    }
  }
}

// Every binary16 pattern as an inside element: the SSE2 build of the
// constant job turns NaNs into 0x7E00 with their sign and keeps every other
// value; the AVX2 build and the edge job copy the bits.
TEST_P(PadTest, HalfInsideElementsOverEveryPattern) {
  std::vector<uint16_t> src(65536);
  for (uint32_t i = 0; i < 65536; ++i) src[i] = static_cast<uint16_t>(i);
  const Nchw in{1, 1, 256, 256};
  const Nchw out{1, 1, 258, 257};
  PadConstantJobData rc{};
  rc.outShape = Compact4(out.n, out.c, out.h, out.w);
  rc.inShape = Compact4(in.n, in.c, in.h, in.w);
  rc.padBeforeAxis6 = 1;
  rc.inExtentAxis5 = 1, rc.inExtentAxis6 = 256, rc.inExtentAxis7 = 256;
  rc.padValue = Bits(2.0f);
  Guarded<uint16_t> dstc(out.count());
  rc.src = src.data();
  rc.dst = dstc.data();
  host().Run(Entry("PadConstantHalfJob"), &rc, out.count());

  PadJobData re{};
  re.outShape = rc.outShape;
  re.inShape = rc.inShape;
  re.padBeforeAxis6 = 1;
  Guarded<uint16_t> dste(out.count());
  re.src = src.data();
  re.dst = dste.data();
  host().Run(Entry("PadEdgeHalfJob"), &re, out.count());

  for (int32_t h = 0; h < out.h; ++h) {
    for (int32_t w = 0; w < out.w; ++w) {
      const int32_t i = h * out.w + w;
      const bool inside = h >= 1 && h <= 256 && w < 256;
      const uint16_t x =
          src[static_cast<size_t>(std::min(std::max(h - 1, 0), 255) * 256 + std::min(w, 255))];
      ASSERT_EQ(dstc.at(i), inside ? InsideHalf(avx2(), x) : uint16_t{0x4000}) << h << " " << w;
      ASSERT_EQ(dste.at(i), x) << h << " " << w;
    }
  }
  EXPECT_TRUE(dstc.GuardsIntact());
  EXPECT_TRUE(dste.GuardsIntact());
}

QUARL_INSTANTIATE_BUILDS(PadTest);

}  // namespace
}  // namespace quarl::test
