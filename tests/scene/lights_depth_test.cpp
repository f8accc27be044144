// Depth chain of light binning: light and box depth ranges against dense
// sampling of the shapes, depth bins against a direct per-bin interval test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "scene/lights_test_util.h"
#include "support/build_fixture.h"
#include "support/f16c_reference.h"

namespace quarl::test {
namespace {

using namespace lights;

constexpr float kMax = 3.4028235e38f;

class LightDepthTest : public BuildTest {
 protected:
  // Runs one of the depth range jobs over views x items on all workers.
  template <typename Item>
  std::vector<DepthRange> RunRanges(const char* job, const std::vector<View>& views, std::vector<Item> items) {
    DepthRangeJobData data{};
    for (size_t v = 0; v < views.size(); ++v) views[v].Store(data.worldToView[v]);
    data.items = {items.data(), static_cast<int32_t>(items.size()), 0};
    std::vector<DepthRange> out(views.size() * items.size(), DepthRange{-1.0f, -1.0f});
    data.depthRanges = {out.data(), 0, 0};
    host().Run(Entry(job), &data, static_cast<int32_t>(out.size()));
    return out;
  }
};

std::vector<View> OneView(const View& v) { return {v}; }

TEST_P(LightDepthTest, PinnedLightsUnderIdentity) {
  const View id = IdentityView();
  struct Case {
    LightVolume light;
    float nearD, farD;
  };
  const std::vector<Case> cases = {
      {MakeLight(kLightShapeSphere, {0, 0, -3}, 5), 0, 8},
      {MakeLight(kLightShapeSphere, {0, 0, 3}, 1), 0, 0},
      {MakeLight(1, {0, 0, -3}, 5), kMax, 0},
      {MakeLight(3, {0, 0, -3}, 5), kMax, 0},
      {MakeLight(-1, {0, 0, -3}, 5), kMax, 0},
      {MakeLight(kLightShapeCone, {0, 0, -10}, 4, {0, 0, -1}, 60), 10, 14},
      {MakeLight(kLightShapeCone, {0, 0, -10}, 4, {0, 0, 1}, 60), 6, 10},
      {MakeLight(kLightShapeCone, {0, 0, -10}, 4, {1, 0, 0}, 60), 8, 12},
      {MakeLight(kLightShapeCone, {0, 0, -10}, 4, {0, 0, 0}, 60), 10, 10},
  };
  std::vector<LightVolume> items;
  for (const Case& c : cases) items.push_back(c.light);
  const auto out = RunRanges("LightDepthRangeJob", OneView(id), items);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NEAR(out[i].near, cases[i].nearD, 1e-5f * std::max(1.0f, cases[i].nearD)) << "case " << i;
    EXPECT_NEAR(out[i].far, cases[i].farD, 1e-5f * std::max(1.0f, cases[i].farD)) << "case " << i;
  }
}

TEST_P(LightDepthTest, PinnedBoxes) {
  View shifted = IdentityView();
  shifted.t = {0, 0, 5};
  std::vector<BoxVolume> boxes = {MakeBox({0, 0, -10}, {1, 1, 1}), MakeBox({0, 0, 0}, {1, 1, 1}),
                                  MakeBox({0, NAN, 0}, {1, 1, 1})};
  const auto out = RunRanges("BoxDepthRangeJob", {IdentityView(), shifted}, boxes);
  EXPECT_EQ(out[0].near, 9.0f);
  EXPECT_EQ(out[0].far, 11.0f);
  EXPECT_EQ(out[4].near, -6.0f);  // view 1, box 1: not clamped
  EXPECT_EQ(out[4].far, -4.0f);
  for (int i : {2, 5}) {
    EXPECT_EQ(out[i].near, kMax);
    EXPECT_EQ(out[i].far, -kMax);
  }
}

// Depth interval of a light by sampling, clamped as the job clamps.
void SampledDepth(const LightVolume& l, const View& view, double shrink, double* lo, double* hi) {
  *lo = std::numeric_limits<double>::infinity();
  *hi = -*lo;
  SampleLight(l, 64, shrink, [&](const Vec3& p) {
    const double d = -view.Apply(p)[2];
    *lo = std::min(*lo, d);
    *hi = std::max(*hi, d);
  });
}

TEST_P(LightDepthTest, RandomLightsMatchSampledVolumes) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pos(-30, 30), range(0.1, 12), angle(1, 180);
  const std::vector<View> views = {RandomView(rng, 5), RandomView(rng, 5)};
  std::vector<LightVolume> items;
  for (int i = 0; i < 400 / kOracleShare; ++i) {
    const int32_t shape = (i % 3 == 0) ? kLightShapeSphere : kLightShapeCone;
    items.push_back(MakeLight(shape, {pos(rng), pos(rng), pos(rng)}, range(rng), RandomUnit(rng), angle(rng)));
  }
  const auto out = RunRanges("LightDepthRangeJob", views, items);
  for (size_t v = 0; v < views.size(); ++v) {
    const View view = views[v].Rounded();
    for (size_t i = 0; i < items.size(); ++i) {
      const DepthRange got = out[v * items.size() + i];
      double lo, hi, loIn, hiIn;
      SampledDepth(items[i], view, 1.0, &lo, &hi);
      SampledDepth(items[i], view, 0.999, &loIn, &hiIn);
      const double tol = 1e-4 * (1.0 + std::fabs(lo) + std::fabs(hi));
      // Conservative: covers what the slightly shrunk volume covers ...
      EXPECT_LE(got.near, std::max(loIn, 0.0) + tol) << "view " << v << " light " << i;
      EXPECT_GE(got.far, std::max(hiIn, 0.0) - tol) << "view " << v << " light " << i;
      // ... and tight: within the sampling error of the real volume.
      const double slack = 0.002 * items[i].range + tol;
      EXPECT_GE(got.near, std::max(lo, 0.0) - slack) << "view " << v << " light " << i;
      EXPECT_LE(got.far, std::max(hi, 0.0) + slack) << "view " << v << " light " << i;
    }
  }
}

TEST_P(LightDepthTest, RandomBoxesMatchCorners) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> pos(-50, 50), ext(0, 10);
  const std::vector<View> views = {RandomView(rng, 20), RandomView(rng, 20)};
  std::vector<BoxVolume> boxes;
  for (int i = 0; i < 500; ++i) boxes.push_back(MakeBox({pos(rng), pos(rng), pos(rng)}, {ext(rng), ext(rng), ext(rng)}));
  const auto out = RunRanges("BoxDepthRangeJob", views, boxes);
  for (size_t v = 0; v < views.size(); ++v) {
    const View view = views[v].Rounded();
    for (size_t i = 0; i < boxes.size(); ++i) {
      double lo = 1e300, hi = -1e300;
      for (int sx = -1; sx <= 1; sx += 2)
        for (int sy = -1; sy <= 1; sy += 2)
          for (int sz = -1; sz <= 1; sz += 2) {
            const Vec3 p{boxes[i].center[0] + sx * static_cast<double>(boxes[i].extents[0]),
                         boxes[i].center[1] + sy * static_cast<double>(boxes[i].extents[1]),
                         boxes[i].center[2] + sz * static_cast<double>(boxes[i].extents[2])};
            const double d = -view.Apply(p)[2];
            lo = std::min(lo, d);
            hi = std::max(hi, d);
          }
      const DepthRange got = out[v * boxes.size() + i];
      EXPECT_NEAR(got.near, lo, 1e-4 * (1 + std::fabs(lo)));
      EXPECT_NEAR(got.far, hi, 1e-4 * (1 + std::fabs(hi)));
    }
  }
}

// ---------------------------------------------------------------------------
// Depth bins
// ---------------------------------------------------------------------------

struct BinSetup {
  int32_t binsPerView = 0;
  int32_t wordsPerBin = 0;
  int32_t lights = 0;
  int32_t boxes = 0;
  int32_t views = 1;
  float scale = 1.0f;
  float bias = 0.0f;
  bool linear = true;
  std::vector<DepthRange> ranges;  // lights [view][light], then boxes [view][box]
};

class LightDepthBinTest : public BuildTest {
 public:
  std::vector<uint32_t> Run(const BinSetup& s) { return RunBins(s); }

 protected:
  // Runs LightDepthBinJob over every chunk; mask words start as `fill`.
  std::vector<uint32_t> RunBins(const BinSetup& s, bool oneWorker = false, uint32_t fill = 0) {
    const int32_t chunks = (s.binsPerView + 127) / 128;
    std::vector<uint32_t> bins(static_cast<size_t>(s.views) * s.binsPerView * (s.wordsPerBin + 2), fill);
    for (size_t b = 0; b < bins.size(); b += s.wordsPerBin + 2) bins[b] = bins[b + 1] = 0xDEADBEEF;
    LightDepthBinData data{};
    data.bins = {bins.data(), 0, 0};
    data.depthRanges = {const_cast<DepthRange*>(s.ranges.data()), 0, 0};
    data.depthScale = s.scale;
    data.depthBias = s.bias;
    data.binsPerView = s.binsPerView;
    data.wordsPerBin = s.wordsPerBin;
    data.lightCount = s.lights;
    data.boxCount = s.boxes;
    data.chunksPerView = chunks;
    data.viewCount = s.views;
    data.linearDepth = s.linear ? 1 : 0;
    if (oneWorker) {
      host::Scheduler::RunScripted(Entry("LightDepthBinJob"), &data, {{{0, s.views * chunks, 1}}});
    } else {
      host().Run(Entry("LightDepthBinJob"), &data, s.views * chunks);
    }
    return bins;
  }
};

// Bins [first, last] that a depth range reaches under the linear mapping
// with scale 1 and bias 0, for the pinned cases.
std::vector<int> MarkedBins(const std::vector<uint32_t>& bins, int wordsPerBin, int binsPerView, int view, int item) {
  std::vector<int> out;
  for (int b = 0; b < binsPerView; ++b) {
    const uint32_t* bin = &bins[(static_cast<size_t>(view) * binsPerView + b) * (wordsPerBin + 2)];
    if (bin[2 + item / 32] & (1u << (item % 32))) out.push_back(b);
  }
  return out;
}

std::vector<int> Iota(int first, int last) {
  std::vector<int> v;
  for (int b = first; b <= last; ++b) v.push_back(b);
  return v;
}

TEST_P(LightDepthBinTest, PinnedLinearCases) {
  BinSetup s;
  s.binsPerView = 200;
  s.wordsPerBin = 2;
  s.lights = 4;
  s.boxes = 34;  // item 37 is the last box, in mask word 1
  s.ranges.assign(s.lights + s.boxes, DepthRange{kMax, 0.0f});
  s.ranges[0] = {1.5f, 3.5f};
  s.ranges[1] = {100.0f, 150.5f};
  s.ranges[2] = {5.0f, 3e9f};
  s.ranges[3] = {kMax, 0.0f};
  s.ranges[4] = {-5.0f, 1.0f};       // box 0, item 4
  s.ranges[4 + 29] = {60.0f, 60.0f};  // box 29, item 33
  const auto bins = RunBins(s);
  EXPECT_EQ(MarkedBins(bins, 2, 200, 0, 0), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(MarkedBins(bins, 2, 200, 0, 1), Iota(100, 150));  // across both chunks
  EXPECT_EQ(MarkedBins(bins, 2, 200, 0, 2), Iota(5, 199));
  EXPECT_TRUE(MarkedBins(bins, 2, 200, 0, 3).empty());
  EXPECT_EQ(MarkedBins(bins, 2, 200, 0, 4), (std::vector<int>{0, 1}));
  EXPECT_EQ(bins[0 * 4 + 1], 0x00040004u);  // bin 0 box header
  EXPECT_EQ(bins[1 * 4 + 1], 0x00040004u);
  EXPECT_EQ(bins[60 * 4 + 3], 1u << 1);  // item 33: bit 1 of word 1
  EXPECT_EQ(bins[60 * 4 + 1], 0x00210021u);
  EXPECT_EQ(bins[2 * 4 + 0], 0x00000000u);     // bin 2: light 0 only
  EXPECT_EQ(bins[120 * 4 + 0], 0x00020001u);   // lights 1 and 2
  EXPECT_EQ(bins[199 * 4 + 0], 0x00020002u);   // last bin of the second chunk
  EXPECT_EQ(bins[0 * 4 + 0], QUARL_EMPTY_BIN_HEADER);
  // bin 4: no item
  EXPECT_EQ(bins[4 * 4 + 0], QUARL_EMPTY_BIN_HEADER);
  EXPECT_EQ(bins[4 * 4 + 1], QUARL_EMPTY_BIN_HEADER);
  EXPECT_EQ(bins[4 * 4 + 2], 0u);
  EXPECT_EQ(bins[4 * 4 + 3], 0u);
}

TEST_P(LightDepthBinTest, PinnedLogCases) {
  BinSetup s;
  s.binsPerView = 64;
  s.wordsPerBin = 1;
  s.lights = 2;
  s.boxes = 1;
  s.linear = false;
  s.scale = 10.0f;
  s.bias = 5.0f;
  s.ranges = {{0.0f, 1.0f}, {2.0f, INFINITY}, {-3.0f, -1.0f}};
  const auto bins = RunBins(s);
  EXPECT_EQ(MarkedBins(bins, 1, 64, 0, 0), Iota(0, 5));
  EXPECT_EQ(MarkedBins(bins, 1, 64, 0, 1), Iota(15, 63));
  EXPECT_TRUE(MarkedBins(bins, 1, 64, 0, 2).empty());
  // A bin nobody reaches keeps empty headers and its (pre-set) mask.
  s.ranges = {{kMax, 0.0f}, {kMax, 0.0f}, {kMax, 0.0f}};
  const auto untouched = RunBins(s, false, 0x12345678u);
  for (int b = 0; b < 64; ++b) {
    EXPECT_EQ(untouched[b * 3 + 0], QUARL_EMPTY_BIN_HEADER);
    EXPECT_EQ(untouched[b * 3 + 1], QUARL_EMPTY_BIN_HEADER);
    EXPECT_EQ(untouched[b * 3 + 2], 0x12345678u);
  }
}

// Mapped bin value in double precision (exact log2) and whether it lies so
// close to an integer that float rounding may put it on either side.
double MappedValue(double x, bool linear, double scale, double bias) {
  const double f = linear ? x : (x == 0 ? -INFINITY : (x < 0 || std::isnan(x) ? NAN : std::log2(x)));
  return f * scale + bias;
}
bool NearBorder(double x, bool linear, double scale, double bias) {
  const double v = MappedValue(x, linear, scale, bias);
  if (!std::isfinite(v)) return false;
  const double f = linear ? x : std::log2(x);
  // two ulp of the mapped float value plus two of the product
  const double ulpF = std::ldexp(1.0, std::ilogb(std::max(std::fabs(f), 1e-30)) - 23);
  const double ulpV = std::ldexp(1.0, std::ilogb(std::max(std::fabs(v), 1e-30)) - 23);
  return std::fabs(v - std::round(v)) <= 2 * ulpF * std::fabs(scale) + 2 * ulpV;
}
int64_t TruncSat(double v) {
  if (std::isnan(v) || v < -2147483648.0) return INT32_MIN;
  if (v >= 2147483648.0) return INT32_MAX;
  return static_cast<int64_t>(std::trunc(v));
}

TEST_P(LightDepthBinTest, RandomRangesMatchDirectIntervalTest) {
  std::mt19937 rng(3);
  for (bool linear : {true, false}) {
    BinSetup s;
    s.binsPerView = 300;
    s.views = 2;
    s.lights = 70;
    s.boxes = 45;
    s.wordsPerBin = (s.lights + s.boxes + 31) / 32;
    s.linear = linear;
    s.scale = linear ? 0.37f : 41.3f;
    s.bias = linear ? -2.0f : -30.0f;
    std::uniform_real_distribution<double> u(0, 1);
    auto depth = [&]() -> float {
      const double t = u(rng);
      if (t < 0.05) return 0.0f;
      if (t < 0.1) return -static_cast<float>(u(rng) * 5);
      if (t < 0.12) return 1e-39f;  // subnormal
      return static_cast<float>(std::exp2(u(rng) * 14 - 3));
    };
    for (int i = 0; i < s.views * (s.lights + s.boxes); ++i) {
      float a = depth(), b = depth();
      if (u(rng) < 0.9 && a > b) std::swap(a, b);
      s.ranges.push_back({a, b});
    }
    const auto bins = RunBins(s);
    const auto single = RunBins(s, true);
    EXPECT_EQ(bins, single) << "one worker and many differ";
    int checked = 0;
    for (int view = 0; view < s.views; ++view) {
      std::vector<uint32_t> lightHeader(s.binsPerView, QUARL_EMPTY_BIN_HEADER), boxHeader = lightHeader;
      std::vector<bool> uncertain(s.binsPerView, false);
      for (int item = 0; item < s.lights + s.boxes; ++item) {
        const bool isBox = item >= s.lights;
        const DepthRange r = isBox ? s.ranges[s.views * s.lights + view * s.boxes + (item - s.lights)]
                                   : s.ranges[view * s.lights + item];
        const int64_t lo = TruncSat(MappedValue(r.near, linear, s.scale, s.bias));
        const int64_t hi = TruncSat(MappedValue(r.far, linear, s.scale, s.bias));
        const bool nearBorderLo = NearBorder(r.near, linear, s.scale, s.bias);
        const bool nearBorderHi = NearBorder(r.far, linear, s.scale, s.bias);
        const auto marked = MarkedBins(bins, s.wordsPerBin, s.binsPerView, view, item);
        for (int b = 0; b < s.binsPerView; ++b) {
          const bool expected = lo <= b && b <= hi;
          const bool got = std::binary_search(marked.begin(), marked.end(), b);
          const bool border = (nearBorderLo && std::abs(b - lo) <= 1) || (nearBorderHi && std::abs(b - hi) <= 1);
          if (border) {
            uncertain[b] = true;
            continue;
          }
          ++checked;
          EXPECT_EQ(got, expected) << (linear ? "linear" : "log") << " view " << view << " item " << item << " bin "
                                   << b << " range " << r.near << ".." << r.far;
          if (got) {
            auto& h = isBox ? boxHeader[b] : lightHeader[b];
            const uint32_t low = std::min<uint32_t>(h & 0xFFFF, item), high = std::max<uint32_t>(h >> 16, item);
            h = (high << 16) | low;
          }
        }
      }
      for (int b = 0; b < s.binsPerView; ++b) {
        if (uncertain[b]) continue;
        const uint32_t* bin = &bins[(static_cast<size_t>(view) * s.binsPerView + b) * (s.wordsPerBin + 2)];
        EXPECT_EQ(bin[0], lightHeader[b]) << "view " << view << " bin " << b;
        EXPECT_EQ(bin[1], boxHeader[b]) << "view " << view << " bin " << b;
      }
    }
    EXPECT_GT(checked, 50000);
  }
}

// The log recipe against the exact logarithm across all binades, subnormal
// depths included: with 4096 bins per doubling the bin of one depth pins its
// logarithm to about 2^-12, far tighter than the bins the chain uses.
TEST_P(LightDepthBinTest, LogMappingFollowsExactLogarithm) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-148.9, 127.9);
  BinSetup s;
  s.binsPerView = 1;
  s.wordsPerBin = 1;
  s.lights = 1;
  s.linear = false;
  s.scale = 4096.0f;
  int checked = 0;
  for (int i = 0; i < 400; ++i) {
    const float x = static_cast<float>(std::exp2(u(rng)));
    const double v = std::log2(static_cast<double>(x)) * 4096.0;
    const double bias = -std::floor(v);
    const double frac = v + bias;
    if (frac < 0.2 || frac > 0.8) continue;  // within rounding of a border
    s.bias = static_cast<float>(bias);
    s.ranges = {{x, x}};
    EXPECT_EQ(RunBins(s)[2], 1u) << "depth " << x;
    ++checked;
  }
  EXPECT_GT(checked, 150);
}

// ---------------------------------------------------------------------------
// Literal f32 model of the bin mapping: each step its own rounding in the
// SSE2 build, std::fma where the AVX2 build fuses (the multiply-adds of the
// polynomial, of the logarithm's last step and of the bin mapping).  Tests
// build with -ffp-contract=off, so the unfused statements are not contracted.
// ---------------------------------------------------------------------------

// a * b + c, fused or rounded twice.
float ModelMulAdd(float a, float b, float c, bool fused) {
  if (fused) return std::fma(a, b, c);
  const float product = a * b;
  return product + c;
}

float ModelLog2(float x, bool fused) {
  if (x == 0.0f) return -INFINITY;
  if (x < 0.0f || std::isnan(x)) return NAN;
  if (x == INFINITY) return INFINITY;
  float scaled = x;
  int a = 0;
  if (x < FromBits(0x00800000u)) {  // below 2^-126
    scaled = x * std::ldexp(1.0f, 64);
    a = -64;
  }
  const float probe = scaled * FromBits(0x3FAAAAABu);
  const uint32_t k = (Bits(probe) >> 23) & 0xFFu;
  const float m = FromBits(Bits(scaled) - (k << 23) + 0x3F800000u);
  const float num = m - 1.0f;
  const float den = m + 1.0f;
  const float t = num / den;
  const float t2 = t * t;
  const float inner = ModelMulAdd(t2, FromBits(0x3EDFF40Du), FromBits(0x3F13947Bu), fused);
  const float p = ModelMulAdd(inner, t2, FromBits(0x3F7638AFu), fused);
  const float exponentPart = static_cast<float>(static_cast<int>(k) - 127 + a);
  const float head = ModelMulAdd(t, FromBits(0x4038AA3Bu), exponentPart, fused);
  const float t3 = t * t2;
  return ModelMulAdd(t3, p, head, fused);
}

int32_t ModelToBin(float v) {
  if (std::isnan(v) || v < -2147483648.0f) return INT32_MIN;
  if (v >= 2147483648.0f) return INT32_MAX;
  return static_cast<int32_t>(v);  // truncates toward zero
}

int32_t ModelBin(float depth, bool linear, float scale, float bias, bool fused) {
  const float f = linear ? depth : ModelLog2(depth, fused);
  return ModelToBin(ModelMulAdd(f, scale, bias, fused));
}

// Runs the job with light i covering (depths[i], depths[i]) and checks that
// it marks exactly the model's bin when that is a bin of the view, and
// nothing otherwise.  Returns the number of depths that landed in a bin.
int CheckBinsAgainstModel(LightDepthBinTest& test, const std::vector<float>& depths, bool linear,
                          float scale, float bias, bool fused, int32_t binsPerView) {
  BinSetup s;
  s.binsPerView = binsPerView;
  s.lights = static_cast<int32_t>(depths.size());
  s.wordsPerBin = (s.lights + 31) / 32;
  s.linear = linear;
  s.scale = scale;
  s.bias = bias;
  for (float x : depths) s.ranges.push_back({x, x});
  const std::vector<uint32_t> bins = test.Run(s);
  std::vector<std::vector<int32_t>> marked(depths.size());
  const int32_t stride = s.wordsPerBin + 2;
  for (int32_t b = 0; b < binsPerView; ++b)
    for (int32_t w = 0; w < s.wordsPerBin; ++w)
      for (uint32_t word = bins[static_cast<size_t>(b) * stride + 2 + w]; word != 0; word &= word - 1)
        marked[32 * w + __builtin_ctz(word)].push_back(b);
  int inRange = 0, failures = 0;
  for (size_t i = 0; i < depths.size(); ++i) {
    const int32_t bin = ModelBin(depths[i], linear, scale, bias, fused);
    std::vector<int32_t> expected;
    if (bin >= 0 && bin < binsPerView) {
      expected.push_back(bin);
      ++inRange;
    }
    if (marked[i] != expected && ++failures <= 10)
      ADD_FAILURE() << (linear ? "linear" : "log") << " depth " << depths[i] << " (0x" << std::hex
                    << Bits(depths[i]) << std::dec << "), scale " << scale << ", bias " << bias
                    << ": model bin " << bin << ", job marked "
                    << (marked[i].empty() ? -1 : marked[i][0]) << " (" << marked[i].size()
                    << " bins)";
  }
  return inRange;
}

// Consecutive floats around anchors in every kind of binade (subnormal, the
// smallest normals, around 1, where the reduction switches exponent near
// 1.5 * 2^e, the largest finite): with a power-of-two scale fitted to the
// spread of the logarithms, neighbouring bins are a few ulps of f apart, so
// the bin index shows the logarithm's last bits; a second, non-dyadic scale
// makes the rounding of the bin mapping itself count.
TEST_P(LightDepthBinTest, LogBinsEqualLiteralF32Model) {
  constexpr int32_t kBins = 16384;
  constexpr int kSweep = 1024;
  const bool fused = avx2();
  const float anchors[] = {FromBits(0x00000001u), FromBits(0x00000400u), FromBits(0x00700000u), FromBits(0x00800000u),
                           std::ldexp(1.0f, -100), std::ldexp(1.5f, -100), std::ldexp(1.5f, -1),
                           0.75f, 1.0f, 1.4142135f, 1.5f, 2.0f, 3.0f, 1000.0f,
                           std::ldexp(1.5f, 40), std::ldexp(1.0f, 127), FromBits(0x7F7FFC00u)};
  int landed = 0;
  for (float anchor : anchors) {
    std::vector<float> depths;
    for (int j = -kSweep / 2; j < kSweep / 2; ++j) {
      const int64_t bits = static_cast<int64_t>(Bits(anchor)) + j;
      if (bits > 0 && bits < 0x7F800000) depths.push_back(FromBits(static_cast<uint32_t>(bits)));
    }
    float lo = INFINITY, hi = -INFINITY;
    for (float x : depths) {
      lo = std::min(lo, ModelLog2(x, fused));
      hi = std::max(hi, ModelLog2(x, fused));
    }
    const int shift = static_cast<int>(std::floor(std::log2((kBins - 64) / (double(hi) - lo))));
    for (float factor : {1.0f, 0.7390851f}) {
      SCOPED_TRACE(testing::Message() << "anchor " << anchor << ", factor " << factor);
      const float scale = std::ldexp(factor, shift);
      const float bias = 32.0f - static_cast<float>(std::floor(double(lo) * scale));
      landed += CheckBinsAgainstModel(*this, depths, false, scale, bias, fused, kBins);
    }
  }
  EXPECT_GT(landed, 30000);

  // Random depths of every binade, plus zeros, negatives, infinities and
  // NaN, under a mapping that spreads all logarithms over the bins.
  std::mt19937 rng(17);
  for (int run = 0; run < 16; ++run) {
    std::vector<float> depths;
    for (int i = 0; i < kSweep; ++i) depths.push_back(FromBits(rng() % 0x7F800001u));
    for (float special : {0.0f, -0.0f, -1.0f, -INFINITY, INFINITY, NAN, FromBits(0x80000001u)})
      depths.push_back(special);
    CheckBinsAgainstModel(*this, depths, false, 57.3f, 8600.0f, fused, kBins);
  }
}

// Linear mode: consecutive depths whose product with the scale sits next to
// an integer, with the bias moving that integer onto the border between
// bins 0 and 1, where one rounding or two decide the bin.
TEST_P(LightDepthBinTest, LinearBinsEqualLiteralF32Model) {
  const bool fused = avx2();
  std::mt19937 rng(29);
  std::uniform_real_distribution<double> logDepth(-10, 30), logScale(-6, 6);
  int landed = 0;
  for (int run = 0; run < 64; ++run) {
    const float anchor = static_cast<float>(std::exp2(logDepth(rng)));
    const float scale = static_cast<float>(std::exp2(logScale(rng)));
    const double product = double(anchor) * scale;
    if (product > 1e7) continue;  // keep the bias an exact f32 integer
    const float bias = static_cast<float>(1.0 - std::nearbyint(product));
    std::vector<float> depths;
    for (int j = -256; j < 256; ++j) depths.push_back(FromBits(Bits(anchor) + j));
    landed += CheckBinsAgainstModel(*this, depths, true, scale, bias, fused, 4);
  }
  EXPECT_GT(landed, 10000);
}

QUARL_INSTANTIATE_BUILDS(LightDepthTest);
QUARL_INSTANTIATE_BUILDS(LightDepthBinTest);

}  // namespace
}  // namespace quarl::test
