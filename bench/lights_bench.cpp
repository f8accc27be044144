// Light binning in both builds on 1, 2 and all cores: 1024 lights (a third
// spheres, the rest cones of 20 to 120 degrees) and 256 boxes in front of a
// 60-degree camera, two views (eyes 0.2 apart), a 1920x1080 screen of
// 16-pixel tiles (120 x 68) and 4096 depth bins per view on a log2 scale over
// [0.1, 1000].
//
// LightBinning/<case>/<build>/threads:N, <case> one of
//   LightDepthRangeJob  2 x 1024 indices        BoxDepthRangeJob  2 x 256
//   LightDepthBinJob    2 x 32 chunks of 128 bins
//   LightTileSpanJob    2 x 1280 indices        LightTileMaskJob  2 x 68 rows
//   depth_chain   clearing the bins' masks, then the two range jobs and the bins
//   span_chain    clearing the tile masks, then spans and masks
//   frame         both chains: the whole binning of one frame
// Each job is one run through the reference host's scheduler; a chain runs
// its steps in turn, a clear being a memset split over the same workers.
// The jobs' tracked scratch blocks come from a plain aligned allocator here
// (the reference host checks and logs every allocation under a lock, which
// an engine's allocator does not).
//
// Counters: ms_per_frame (time of one run of the case), items_per_ms (items
// binned: lights and boxes of both views, 2560, or the 2048 lights and 512
// boxes of the range jobs, per millisecond), and memcpy of the bytes the case
// touches, over the same split of each step on the same workers in the same
// iteration: memcpy_GBps and ratio_to_memcpy (memcpy time / case time).
// Bytes touched, read plus written: the item fields a job reads (36 per light,
// 24 per box) and its outputs (8 per depth range, the whole span block per
// span index); per bin chunk the ranges of its view and its bins (168 bytes
// each); per mask row its items' span entries and the row's masks; a clear
// its bytes.  memcpy copies half of a step's bytes so that its own reads and
// writes add up to them.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "host/view_setup.h"

namespace quarl::bench {
namespace {

constexpr int32_t kLights = 1024;
constexpr int32_t kBoxes = 256;
constexpr int32_t kItems = kLights + kBoxes;
constexpr int32_t kViews = 2;
constexpr int32_t kBins = 4096;
constexpr int32_t kWords = (kItems + 31) / 32;

// Tracked scratch from the C allocator: the jobs ask for 2- and 4-byte
// alignment, which malloc gives.
void* PlainMallocTracked(int64_t size, int32_t alignment, int32_t, int32_t) {
  const size_t bytes = size > 0 ? static_cast<size_t>(size) : 1;
  if (alignment <= static_cast<int32_t>(alignof(std::max_align_t))) return std::malloc(bytes);
  return std::aligned_alloc(static_cast<size_t>(alignment),
                            (bytes + alignment - 1) / alignment * alignment);
}
void PlainFreeTracked(void* pointer, int32_t) { std::free(pointer); }

uint64_t PlainAllocatorLookup(const char* name) {
  if (std::strcmp(name, QUARL_HOST_MALLOC_TRACKED) == 0)
    return reinterpret_cast<uint64_t>(static_cast<MallocTrackedFn>(&PlainMallocTracked));
  if (std::strcmp(name, QUARL_HOST_FREE_TRACKED) == 0)
    return reinterpret_cast<uint64_t>(static_cast<FreeTrackedFn>(&PlainFreeTracked));
  return host::Host::Resolve(name);
}

// Column-major world-to-view matrix of an eye at x = eyeX looking along -z.
void StoreEye(float* m, float eyeX) {
  std::memset(m, 0, 16 * sizeof(float));
  m[0] = m[5] = m[10] = m[15] = 1.0f;
  m[12] = -eyeX;
}

struct LightScene {
  LightScene() {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float tanHalf = std::tan(30.0f * 3.14159265f / 180.0f);
    auto inFrustum = [&](float depth) {
      const float y = (2.0f * unit(rng) - 1.0f) * depth * tanHalf * 1.1f;
      const float x = (2.0f * unit(rng) - 1.0f) * depth * tanHalf * camera.aspect * 1.1f;
      return std::array<float, 3>{x, y, -depth};
    };
    // Depths from 1 to 200, denser near the eye.
    auto depth = [&] { return std::exp(unit(rng) * std::log(200.0f)); };
    lights.resize(kLights);
    for (int32_t i = 0; i < kLights; ++i) {
      LightVolume& l = lights[i];
      std::memset(&l, 0, sizeof l);
      l.shape = (i % 3 == 0) ? kLightShapeSphere : kLightShapeCone;
      const float d = depth();
      const auto p = inFrustum(d);
      std::memcpy(l.position, p.data(), 12);
      std::normal_distribution<float> n;
      float a[3] = {n(rng), n(rng), n(rng)};
      const float length = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
      for (int k = 0; k < 3; ++k) l.coneAxis[k] = a[k] / length;
      l.range = 0.5f + d * 0.08f * unit(rng);
      l.coneAngle = 20.0f + 100.0f * unit(rng);
    }
    boxes.resize(kBoxes);
    for (BoxVolume& b : boxes) {
      std::memset(&b, 0, sizeof b);
      const float d = depth();
      const auto p = inFrustum(d);
      std::memcpy(b.center, p.data(), 12);
      for (int k = 0; k < 3; ++k) b.extents[k] = 0.2f + d * 0.04f * unit(rng);
    }
    ranges.resize(kViews * kItems);
    bins.resize(static_cast<size_t>(kViews) * kBins * (kWords + 2));
    spans.resize(static_cast<size_t>(kViews) * kItems * BlockLength());
    masks.resize(static_cast<size_t>(kViews) * grid.Rows() * grid.Columns() * kWords);

    for (int v = 0; v < kViews; ++v) {
      float m[16];
      StoreEye(m, v == 0 ? -0.1f : 0.1f);
      std::memcpy(lightRanges.worldToView[v], m, sizeof m);
      std::memcpy(boxRanges.worldToView[v], m, sizeof m);
      std::memcpy(spanData.worldToView[v], m, sizeof m);
      host::SetupTileSpanView(&spanData, v, camera, grid);
    }
    lightRanges.items = ArrayRef{lights.data(), kLights, 0};
    lightRanges.depthRanges = ArrayRef{ranges.data(), kViews * kLights, 0};
    boxRanges.items = ArrayRef{boxes.data(), kBoxes, 0};
    boxRanges.depthRanges = ArrayRef{ranges.data() + kViews * kLights, kViews * kBoxes, 0};

    binData.bins = ArrayRef{bins.data(), static_cast<int32_t>(bins.size()), 0};
    binData.depthRanges = ArrayRef{ranges.data(), static_cast<int32_t>(ranges.size()), 0};
    host::SetupDepthBins(&binData, camera, kBins, /*linear=*/false);
    binData.wordsPerBin = kWords;
    binData.lightCount = kLights;
    binData.boxCount = kBoxes;
    binData.viewCount = kViews;

    spanData.lights = ArrayRef{lights.data(), kLights, 0};
    spanData.boxes = ArrayRef{boxes.data(), kBoxes, 0};
    spanData.spans = ArrayRef{spans.data(), static_cast<int32_t>(spans.size()), 0};
    spanData.itemsPerView = kItems;
    spanData.blockLength = BlockLength();

    maskData.spans = spanData.spans;
    maskData.tileMasks = ArrayRef{masks.data(), static_cast<int32_t>(masks.size()), 0};
    maskData.blockLength = BlockLength();
    maskData.itemsPerView = kItems;
    maskData.wordsPerTile = kWords;
    maskData.tileColumns = grid.Columns();
    maskData.tileRowsPerView = grid.Rows();
  }

  int32_t BlockLength() const { return grid.Rows() + 1; }

  host::ViewCamera camera{60.0f, 16.0f / 9.0f, 0.1f, 1000.0f, false, 1.0f};
  host::TileGrid grid{1920, 1080, 16};
  std::vector<LightVolume> lights;
  std::vector<BoxVolume> boxes;
  std::vector<DepthRange> ranges;
  std::vector<uint32_t> bins, masks;
  std::vector<TileSpan> spans;
  DepthRangeJobData lightRanges{}, boxRanges{};
  LightDepthBinData binData{};
  LightTileSpanData spanData{};
  LightTileMaskData maskData{};
};

LightScene& SharedScene() {
  static LightScene scene;
  return scene;
}

// One step of a case: a job run over `count` indices, or (entry null) a
// clear of `clear` words split over the workers.
struct Step {
  JobEntry entry;
  void* data;
  int32_t count;
  double touched;  // bytes read plus written
  uint32_t* clear = nullptr;
  size_t clearWords = 0;
};

struct BinningCase {
  const char* name;
  bool depth;  // includes the depth chain
  bool span;   // includes the span chain
  const char* job;  // a single job, or null for a chain
};

constexpr BinningCase kCases[] = {
    {"LightDepthRangeJob", false, false, "LightDepthRangeJob"},
    {"BoxDepthRangeJob", false, false, "BoxDepthRangeJob"},
    {"LightDepthBinJob", false, false, "LightDepthBinJob"},
    {"LightTileSpanJob", false, false, "LightTileSpanJob"},
    {"LightTileMaskJob", false, false, "LightTileMaskJob"},
    {"depth_chain", true, false, nullptr},
    {"span_chain", false, true, nullptr},
    {"frame", true, true, nullptr},
};

std::vector<Step> StepsOf(const BinningCase& c, LightScene& s) {
  const int32_t rows = s.grid.Rows();
  const int32_t columns = s.grid.Columns();
  const int32_t chunks = s.binData.chunksPerView;
  const double binBytes = 4.0 * (kWords + 2);
  const Step lightRange{EntryOf("LightDepthRangeJob"), &s.lightRanges, kViews * kLights,
                        kViews * kLights * (36.0 + 8.0)};
  const Step boxRange{EntryOf("BoxDepthRangeJob"), &s.boxRanges, kViews * kBoxes,
                      kViews * kBoxes * (24.0 + 8.0)};
  const Step bin{EntryOf("LightDepthBinJob"), &s.binData, kViews * chunks,
                 kViews * (chunks * kItems * 8.0 + kBins * binBytes)};
  const Step span{EntryOf("LightTileSpanJob"), &s.spanData, kViews * kItems,
                  kViews * (kLights * 36.0 + kBoxes * 24.0 + kItems * 4.0 * s.BlockLength())};
  const Step mask{EntryOf("LightTileMaskJob"), &s.maskData, kViews * rows,
                  kViews * rows * (kItems * 4.0 + columns * kWords * 4.0)};
  // The bins' mask words and the tile masks start cleared; the bin job
  // rewrites the headers itself, the clear covers them too.
  const Step clearBins{nullptr, nullptr, kViews * chunks, 4.0 * s.bins.size(), s.bins.data(),
                       s.bins.size()};
  const Step clearMasks{nullptr, nullptr, kViews * rows, 4.0 * s.masks.size(), s.masks.data(),
                        s.masks.size()};
  if (c.job != nullptr) {
    for (const Step& step : {lightRange, boxRange, bin, span, mask}) {
      if (step.entry == EntryOf(c.job)) return {step};
    }
  }
  std::vector<Step> steps;
  if (c.depth) steps.insert(steps.end(), {clearBins, lightRange, boxRange, bin});
  if (c.span) steps.insert(steps.end(), {clearMasks, span, mask});
  return steps;
}

void BenchBinning(benchmark::State& state, const BinningCase& c, Build build, int workers) {
  LightScene& s = SharedScene();
  host::Host host(host::HostOptions{workers});
  InitializeBuild(build, PlainAllocatorLookup);
  host::Scheduler& scheduler = host.scheduler();
  const std::vector<Step> steps = StepsOf(c, s);

  double touched = 0;
  for (const Step& step : steps) touched += step.touched;
  Bytes from(static_cast<size_t>(touched / 2) + 64);
  Bytes to(static_cast<size_t>(touched / 2) + 64);

  // The memcpy anchor of each step: half its bytes over its index count.
  struct Copy {
    const uint8_t* from;
    uint8_t* to;
    double perIndex;
    void operator()(int32_t begin, int32_t end) const {
      const auto first = static_cast<size_t>(begin * perIndex);
      const auto last = static_cast<size_t>(end * perIndex);
      std::memcpy(to + first, from + first, last - first);
    }
  };
  struct Clear {
    uint32_t* words;
    size_t count;
    int32_t parts;
    void operator()(int32_t begin, int32_t end) const {
      const size_t first = count * begin / parts;
      const size_t last = count * end / parts;
      std::memset(words + first, 0, (last - first) * sizeof(uint32_t));
    }
  };
  std::vector<Copy> copies;
  std::vector<Clear> clears;
  size_t offset = 0;
  for (const Step& step : steps) {
    copies.push_back(Copy{from.as<uint8_t>() + offset, to.as<uint8_t>() + offset,
                          step.touched / 2 / step.count});
    clears.push_back(Clear{step.clear, step.clearWords, step.count});
    offset += static_cast<size_t>(step.touched / 2);
  }

  auto runCase = [&] {
    for (size_t k = 0; k < steps.size(); ++k) {
      if (steps[k].entry != nullptr) {
        scheduler.Run(steps[k].entry, steps[k].data, steps[k].count);
      } else {
        ParallelFor(scheduler, steps[k].count, clears[k]);
      }
    }
  };
  // The inputs each job reads come from one full frame first.
  for (const Step& step : StepsOf(BinningCase{"frame", true, true, nullptr}, s)) {
    if (step.entry != nullptr) {
      scheduler.Run(step.entry, step.data, step.count);
    } else {
      std::memset(step.clear, 0, step.clearWords * sizeof(uint32_t));
    }
  }

  double jobTime = 0, copyTime = 0;
  for (auto _ : state) {
    const double t0 = Now();
    runCase();
    const double t1 = Now();
    for (size_t k = 0; k < steps.size(); ++k) ParallelFor(scheduler, steps[k].count, copies[k]);
    const double t2 = Now();
    benchmark::ClobberMemory();
    state.SetIterationTime(t1 - t0);
    jobTime += t1 - t0;
    copyTime += t2 - t1;
  }

  // Every light's and box's bits somewhere: the binning ran.
  int64_t bits = 0;
  for (const uint32_t w : s.masks) bits += __builtin_popcount(w);
  if (bits < kViews * kItems) state.SkipWithError("tile masks hold too few items");

  const double runs = static_cast<double>(state.iterations());
  const double items = c.job == nullptr ? kViews * kItems
                       : std::strcmp(c.job, "LightDepthRangeJob") == 0 ? kViews * kLights
                       : std::strcmp(c.job, "BoxDepthRangeJob") == 0   ? kViews * kBoxes
                                                                       : kViews * kItems;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(items));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(touched));
  state.counters["ms_per_frame"] = jobTime / runs * 1e3;
  state.counters["items_per_ms"] = items * runs / (jobTime * 1e3);
  state.counters["memcpy_GBps"] = touched * runs / copyTime * 1e-9;
  state.counters["ratio_to_memcpy"] = copyTime / jobTime;
  state.counters["touched_MiB"] = touched / (1 << 20);
}

}  // namespace

void RegisterLightsBenchmarks() {
  for (const BinningCase& c : kCases) {
    for (const Build build : RunnableBuilds()) {
      for (const int workers : ThreadCounts()) {
        const std::string name = std::string("LightBinning/") + c.name + "/" + BuildName(build) +
                                 "/threads:" + std::to_string(workers);
        benchmark::RegisterBenchmark(
            name.c_str(),
            [&c, build, workers](benchmark::State& state) { BenchBinning(state, c, build, workers); })
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(0.1);
      }
    }
  }
}

}  // namespace quarl::bench
