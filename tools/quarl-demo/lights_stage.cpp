// Stage: light binning.  A generated street at night, 1024 lights (lamps,
// traffic, spot lights, windows) and 256 boxes, seen by two eyes on a
// 1920x1080 screen of 16-pixel tiles with 4096 log-depth bins: the depth
// chain (LightDepthRangeJob, BoxDepthRangeJob, LightDepthBinJob) and the span
// chain (LightTileSpanJob, LightTileMaskJob) run on all workers.  Checked:
// every item's centre tile is in its span and mask, the bins hold each item's
// depth range (sampled in double precision) and only bins near the range the
// range job gave, the bin headers follow the masks, and the tile masks are
// exactly the bits the spans imply.  Writes a heat map of lights per tile.
#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "demo.h"
#include "host/view_setup.h"

namespace quarl::demo {

namespace {

constexpr int32_t kLights = 1024;
constexpr int32_t kBoxes = 256;
constexpr int32_t kItems = kLights + kBoxes;
constexpr int32_t kViews = 2;
constexpr int32_t kBins = 4096;
constexpr int32_t kWords = (kItems + 31) / 32;
constexpr double kPi = 3.14159265358979323846;

using Vec3 = std::array<double, 3>;

// A world-to-view transform, view = R (world - eye), R the turn about X that
// tilts the view `pitch` radians down; stored as the jobs read it and used by
// the checks as stored.
struct Eye {
  double r[3][3];
  Vec3 t;

  Eye(double eyeX, double pitch) {
    const double c = std::cos(pitch), s = std::sin(pitch);
    const double rows[3][3] = {{1, 0, 0}, {0, c, -s}, {0, s, c}};
    // Rounded once to the floats the jobs see; t = -R eye.
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) r[i][j] = static_cast<float>(rows[i][j]);
      t[i] = static_cast<float>(-rows[i][0] * eyeX);
    }
  }
  void Store(float* m) const {
    for (int c = 0; c < 3; ++c) {
      for (int i = 0; i < 3; ++i) m[4 * c + i] = static_cast<float>(r[i][c]);
      m[4 * c + 3] = 0;
    }
    for (int i = 0; i < 3; ++i) m[12 + i] = static_cast<float>(t[i]);
    m[15] = 1;
  }
  Vec3 Apply(const Vec3& p) const {
    Vec3 v;
    for (int i = 0; i < 3; ++i) v[i] = r[i][0] * p[0] + r[i][1] * p[1] + r[i][2] * p[2] + t[i];
    return v;
  }
  double Depth(const Vec3& p) const { return -Apply(p)[2]; }
};

Vec3 Position(const LightVolume& l) { return {l.position[0], l.position[1], l.position[2]}; }

LightVolume MakeLight(int32_t shape, const Vec3& p, double range, const Vec3& axis, double angle) {
  LightVolume l;
  std::memset(&l, 0, sizeof l);
  l.shape = shape;
  const double length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  for (int k = 0; k < 3; ++k) {
    l.position[k] = static_cast<float>(p[k]);
    l.coneAxis[k] = static_cast<float>(axis[k] / length);
  }
  l.range = static_cast<float>(range);
  l.coneAngle = static_cast<float>(angle);
  return l;
}

// The street runs along -z; the eyes stand 2 above the ground (y = -2).
void GenerateStreet(std::vector<LightVolume>& lights, std::vector<BoxVolume>& boxes) {
  std::mt19937_64 rng(4242);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> n;
  // Distances along the street, denser near the eye.
  auto along = [&](double from, double to) { return -from * std::pow(to / from, u(rng)); };
  for (int side = 0; side < 2; ++side) {  // lamps: cones pointing down
    for (int k = 0; k < 80; ++k) {
      lights.push_back(MakeLight(kLightShapeCone, {side ? 7.0 : -7.0, 3.0, -4.0 - 6.0 * k}, 7.0,
                                 {0, -1, 0}, 100.0));
    }
  }
  for (int k = 0; k < 400; ++k) {  // traffic
    lights.push_back(MakeLight(kLightShapeSphere, {-5 + 10 * u(rng), -1.5, along(3, 400)},
                               1 + 2 * u(rng), {0, 0, -1}, 0));
  }
  for (int k = 0; k < 300; ++k) {  // spot lights on the facades
    const double x = (u(rng) < 0.5 ? -1 : 1) * (12 + 8 * u(rng));
    lights.push_back(MakeLight(kLightShapeCone, {x, -2 + 22 * u(rng), along(5, 300)},
                               4 + 8 * u(rng), {n(rng), n(rng), n(rng)}, 20 + 100 * u(rng)));
  }
  while (static_cast<int32_t>(lights.size()) < kLights) {  // windows
    const double x = (u(rng) < 0.5 ? -1 : 1) * (10 + 12 * u(rng));
    lights.push_back(MakeLight(kLightShapeSphere, {x, 2 + 25 * u(rng), along(4, 500)},
                               2 + 4 * u(rng), {0, 0, -1}, 0));
  }
  for (const double x : {-30.0, -15.0, 15.0, 30.0}) {  // the buildings' probe boxes
    for (int k = 0; k < kBoxes / 4; ++k) {
      BoxVolume b;
      std::memset(&b, 0, sizeof b);
      const double height = 5 + 20 * u(rng);
      const double c[3] = {x, -2 + height, -8.0 - 15.0 * k};
      const double e[3] = {6, height, 6.5};
      for (int i = 0; i < 3; ++i) {
        b.center[i] = static_cast<float>(c[i]);
        b.extents[i] = static_cast<float>(e[i]);
      }
      boxes.push_back(b);
    }
  }
}

// Depth interval of a light sampled in double precision (a subset of the
// true one): a sphere exactly, a cone at its apex and over its cap (depth is
// linear along each ray from the apex, so the extremes lie there).
void SampledDepth(const LightVolume& l, const Eye& eye, double* lo, double* hi) {
  const Vec3 p = Position(l);
  const double d = eye.Depth(p);
  if (l.shape == kLightShapeSphere) {
    *lo = std::max(0.0, d - l.range);
    *hi = std::max(0.0, d + l.range);
    return;
  }
  const Vec3 a{l.coneAxis[0], l.coneAxis[1], l.coneAxis[2]};
  const Vec3 helper = std::fabs(a[0]) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
  Vec3 e1{a[1] * helper[2] - a[2] * helper[1], a[2] * helper[0] - a[0] * helper[2],
          a[0] * helper[1] - a[1] * helper[0]};
  const double length = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
  for (double& c : e1) c /= length;
  const Vec3 e2{a[1] * e1[2] - a[2] * e1[1], a[2] * e1[0] - a[0] * e1[2],
                a[0] * e1[1] - a[1] * e1[0]};
  *lo = *hi = d;
  const double half = l.coneAngle * 0.5 * kPi / 180.0 * 0.999;
  for (int ring = 0; ring <= 8; ++ring) {
    const double theta = half * ring / 8;
    for (int k = 0; k < 48; ++k) {
      const double phi = 2 * kPi * k / 48;
      Vec3 q;
      for (int i = 0; i < 3; ++i) {
        const double dir = a[i] * std::cos(theta) +
                           std::sin(theta) * (e1[i] * std::cos(phi) + e2[i] * std::sin(phi));
        q[i] = p[i] + dir * l.range * 0.999;
      }
      const double qd = eye.Depth(q);
      *lo = std::min(*lo, qd);
      *hi = std::max(*hi, qd);
    }
  }
  *lo = std::max(0.0, *lo);
  *hi = std::max(0.0, *hi);
}

void BoxDepth(const BoxVolume& b, const Eye& eye, double* lo, double* hi) {
  *lo = INFINITY;
  *hi = -INFINITY;
  for (int corner = 0; corner < 8; ++corner) {
    Vec3 q;
    for (int i = 0; i < 3; ++i)
      q[i] = b.center[i] + ((corner >> i & 1) ? 1.0 : -1.0) * static_cast<double>(b.extents[i]);
    *lo = std::min(*lo, eye.Depth(q));
    *hi = std::max(*hi, eye.Depth(q));
  }
}

struct Binning {
  host::ViewCamera camera{60.0f, 16.0f / 9.0f, 0.1f, 1000.0f, false, 1.0f};
  host::TileGrid grid{1920, 1080, 16};
  std::vector<Eye> eyes{Eye(-0.032, 5 * kPi / 180), Eye(0.032, 5 * kPi / 180)};
  std::vector<LightVolume> lights;
  std::vector<BoxVolume> boxes;
  Array<DepthRange> ranges{kViews * kItems};
  Array<uint32_t> bins{static_cast<size_t>(kViews) * kBins * (kWords + 2)};
  Array<TileSpan> spans;
  Array<uint32_t> masks;
  DepthRangeJobData lightRanges{}, boxRanges{};
  LightDepthBinData binData{};
  LightTileSpanData spanData{};
  LightTileMaskData maskData{};

  int32_t rows() const { return grid.Rows(); }
  int32_t columns() const { return grid.Columns(); }
  int32_t blockLength() const { return grid.Rows() + 1; }
  const TileSpan* Block(int view, int item) const {
    return &spans[(static_cast<size_t>(view) * kItems + item) * blockLength()];
  }
  const uint32_t* Tile(int view, int row, int column) const {
    return &masks[((static_cast<size_t>(view) * rows() + row) * columns() + column) * kWords];
  }
  const uint32_t* Bin(int view, int bin) const {
    return &bins[(static_cast<size_t>(view) * kBins + bin) * (kWords + 2)];
  }

  Binning() {
    GenerateStreet(lights, boxes);
    spans = Array<TileSpan>(static_cast<size_t>(kViews) * kItems * blockLength());
    masks = Array<uint32_t>(static_cast<size_t>(kViews) * rows() * columns() * kWords);
    for (int v = 0; v < kViews; ++v) {
      eyes[v].Store(lightRanges.worldToView[v]);
      eyes[v].Store(boxRanges.worldToView[v]);
      eyes[v].Store(spanData.worldToView[v]);
      host::SetupTileSpanView(&spanData, v, camera, grid);
    }
    lightRanges.items = {lights.data(), kLights, 0};
    lightRanges.depthRanges = {ranges.data(), kViews * kLights, 0};
    boxRanges.items = {boxes.data(), kBoxes, 0};
    boxRanges.depthRanges = {ranges.data() + kViews * kLights, kViews * kBoxes, 0};
    binData.bins = {bins.data(), static_cast<int32_t>(bins.size()), 0};
    binData.depthRanges = {ranges.data(), kViews * kItems, 0};
    host::SetupDepthBins(&binData, camera, kBins, /*linear=*/false);
    binData.wordsPerBin = kWords;
    binData.lightCount = kLights;
    binData.boxCount = kBoxes;
    binData.viewCount = kViews;
    spanData.lights = {lights.data(), kLights, 0};
    spanData.boxes = {boxes.data(), kBoxes, 0};
    spanData.spans = {spans.data(), static_cast<int32_t>(spans.size()), 0};
    spanData.itemsPerView = kItems;
    spanData.blockLength = blockLength();
    maskData.spans = spanData.spans;
    maskData.tileMasks = {masks.data(), static_cast<int32_t>(masks.size()), 0};
    maskData.blockLength = blockLength();
    maskData.itemsPerView = kItems;
    maskData.wordsPerTile = kWords;
    maskData.tileColumns = columns();
    maskData.tileRowsPerView = rows();
  }

  // The depth range of item i (lights first) in view v, as the jobs wrote it.
  DepthRange RangeOf(int v, int i) const {
    return i < kLights ? ranges[v * kLights + i] : ranges[kViews * kLights + v * kBoxes + i - kLights];
  }
  // The bin value of a depth in double precision (log2 mapping).
  double BinValue(double depth) const {
    if (!(depth > 0)) return -INFINITY;
    return std::log2(depth) * binData.depthScale + binData.depthBias;
  }
};

void Clear(Demo& demo, const Array<uint32_t>& words) {
  const int32_t parts = 64;
  ParallelFor(demo.host, parts, [&](int32_t begin, int32_t end, int32_t) {
    const size_t first = words.size() * begin / parts, last = words.size() * end / parts;
    std::memset(words.data() + first, 0, (last - first) * sizeof(uint32_t));
  });
}

struct ChainTimes {
  double depth;
  double span;
};

ChainTimes RunFrame(Demo& demo, Binning& b, JobEntry lightRange, JobEntry boxRange, JobEntry bin,
                    JobEntry span, JobEntry mask) {
  const auto t0 = std::chrono::steady_clock::now();
  Clear(demo, b.bins);
  demo.host.Run(lightRange, &b.lightRanges, kViews * kLights);
  demo.host.Run(boxRange, &b.boxRanges, kViews * kBoxes);
  demo.host.Run(bin, &b.binData, kViews * b.binData.chunksPerView);
  const auto t1 = std::chrono::steady_clock::now();
  Clear(demo, b.masks);
  demo.host.Run(span, &b.spanData, kViews * kItems);
  demo.host.Run(mask, &b.maskData, kViews * b.rows());
  const auto t2 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(),
          std::chrono::duration<double>(t2 - t1).count()};
}

bool Has(const uint32_t* words, int item) { return (words[item / 32] >> (item % 32) & 1u) != 0; }

// Checks of one item in one view: centre tile, depth bins.
void CheckItem(const Binning& b, int v, int i, WorkerTally& tally, MismatchLog& log) {
  const Eye& eye = b.eyes[v];
  const bool light = i < kLights;
  const Vec3 centre = light ? Position(b.lights[i])
                            : Vec3{b.boxes[i - kLights].center[0], b.boxes[i - kLights].center[1],
                                   b.boxes[i - kLights].center[2]};
  auto fail = [&](const std::string& what) {
    ++tally.mismatches;
    log.Add(std::string(light ? "light " : "box ") + std::to_string(i) + " view " +
            std::to_string(v) + ": " + what);
  };

  // The centre's tile, when the centre lies in front of the near depth,
  // inside the grid and clear of tile borders.
  const Vec3 c = eye.Apply(centre);
  const double d = -c[2];
  if (d > b.camera.nearDepth * 1.01) {
    const float* screen = b.spanData.screenTransform[v];
    const double fx = (screen[2] + c[0] / d * screen[0]) * b.columns();
    const double fy = (screen[3] + c[1] / d * screen[1]) * b.rows();
    const bool clear = std::fabs(fx - std::round(fx)) > 1e-3 && std::fabs(fy - std::round(fy)) > 1e-3;
    if (clear && fx >= 0 && fx < b.columns() && fy >= 0 && fy < b.rows()) {
      const int column = static_cast<int>(fx), row = static_cast<int>(fy);
      const TileSpan* block = b.Block(v, i);
      const int16_t lo = static_cast<int16_t>(block[1 + row] & 0xFFFF);
      const int16_t hi = static_cast<int16_t>(block[1 + row] >> 16);
      const int16_t top = static_cast<int16_t>(block[0] >> 16);
      const int16_t bottom = static_cast<int16_t>(block[0] & 0xFFFF);
      ++tally.checked;
      ++tally.special;
      if (!(lo <= column && column <= hi && bottom <= row && row <= top)) {
        fail("centre tile (" + std::to_string(column) + ", " + std::to_string(row) +
             ") outside its spans");
      } else if (!Has(b.Tile(v, row, column), i)) {
        fail("centre tile (" + std::to_string(column) + ", " + std::to_string(row) +
             ") lacks its bit");
      }
    }
  }

  // Depth: the job's range holds the sampled one; the bins of the sampled
  // range (clear of bin borders) hold the item; no bin far from the job's
  // range does.
  double lo, hi;
  if (light) {
    SampledDepth(b.lights[i], eye, &lo, &hi);
  } else {
    BoxDepth(b.boxes[i - kLights], eye, &lo, &hi);
  }
  const DepthRange got = b.RangeOf(v, i);
  ++tally.checked;
  if (!(got.near <= lo + 1e-4 * (1 + std::fabs(lo)) && got.far >= hi - 1e-4 * (1 + std::fabs(hi)))) {
    char text[128];
    std::snprintf(text, sizeof text, "depth range %.6g..%.6g misses %.6g..%.6g", got.near, got.far, lo,
                  hi);
    fail(text);
  }
  constexpr double kBorder = 1e-3;
  const double first = std::max(0.0, std::floor(b.BinValue(lo) + kBorder));
  const double last = std::min(kBins - 1.0, std::floor(b.BinValue(hi) - kBorder));
  const double allowedFirst = std::max(0.0, std::trunc(b.BinValue(got.near)) - 1);
  const double allowedLast = std::trunc(b.BinValue(got.far)) + 1;
  int missing = 0, stray = 0;
  for (int bin = 0; bin < kBins; ++bin) {
    const bool has = Has(b.Bin(v, bin) + 2, i);
    if (bin >= first && bin <= last && !has) ++missing;
    if (has && (bin < allowedFirst || bin > allowedLast)) ++stray;
  }
  ++tally.checked;
  if (missing || stray) {
    fail(std::to_string(missing) + " bins of its depth range without it, " + std::to_string(stray) +
         " bins beyond its range with it");
  }
}

// 0 .. 1 to a black, purple, red, orange, pale yellow ramp.
std::array<uint8_t, 3> HeatColour(double t) {
  static const double stops[5][3] = {
      {0, 0, 0}, {70, 15, 110}, {200, 40, 50}, {250, 150, 20}, {255, 250, 200}};
  t = std::clamp(t, 0.0, 1.0) * 4;
  const int k = std::min(3, static_cast<int>(t));
  const double f = t - k;
  std::array<uint8_t, 3> rgb;
  for (int i = 0; i < 3; ++i)
    rgb[i] = static_cast<uint8_t>(std::lround(stops[k][i] + (stops[k + 1][i] - stops[k][i]) * f));
  return rgb;
}

// Lights per tile of view 0, each tile 6 x 6 pixels, the screen's top row
// first, the colour following the square root of the count (the tiles
// around the vanishing point hold far more than the rest); under it a
// colour bar from 0 to the largest count.
bool WriteHeatMap(const Binning& b, const std::string& path, int* maxCount, double* mean,
                  double* emptyShare) {
  const int rows = b.rows(), columns = b.columns();
  std::vector<int> counts(static_cast<size_t>(rows) * columns);
  int64_t total = 0, empty = 0;
  *maxCount = 1;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const uint32_t* t = b.Tile(0, r, c);
      int n = 0;
      for (int w = 0; w < kLights / 32; ++w) n += __builtin_popcount(t[w]);
      counts[static_cast<size_t>(r) * columns + c] = n;
      *maxCount = std::max(*maxCount, n);
      total += n;
      empty += n == 0;
    }
  *mean = static_cast<double>(total) / counts.size();
  *emptyShare = static_cast<double>(empty) / counts.size();

  constexpr int kTile = 6, kGap = 4, kBar = 12;
  const int width = columns * kTile, height = rows * kTile + kGap + kBar;
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3, 0);
  auto put = [&](int x, int y, const std::array<uint8_t, 3>& colour) {
    std::memcpy(&rgb[(static_cast<size_t>(y) * width + x) * 3], colour.data(), 3);
  };
  for (int y = 0; y < rows * kTile; ++y) {
    const int r = rows - 1 - y / kTile;  // tile row 0 is the bottom of the screen
    for (int x = 0; x < width; ++x)
      put(x, y, HeatColour(std::sqrt(static_cast<double>(counts[static_cast<size_t>(r) * columns + x / kTile]) /
                                     *maxCount)));
  }
  for (int y = rows * kTile + kGap; y < height; ++y)
    for (int x = 0; x < width; ++x) put(x, y, HeatColour(std::sqrt(static_cast<double>(x) / (width - 1))));
  std::string error;
  if (!WritePng(path, width, height, rgb, &error)) {
    std::printf("  cannot write %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool RunLightBinningStage(Demo& demo) {
  Binning b;
  std::printf(
      "a street at night: %d lights (160 lamps, 400 traffic lights, 300 spot lights, 164\n"
      "windows) and %d boxes, two eyes 0.064 apart, %dx%d pixels in %d x %d tiles of %d, %d\n"
      "log-depth bins over [%.1f, %.0f]; both chains on %d workers\n",
      kLights, kBoxes, b.grid.width, b.grid.height, b.columns(), b.rows(), b.grid.tileSize, kBins,
      b.camera.nearDepth, b.camera.farDepth, demo.host.scheduler().workers());
  const JobEntry lightRange = demo.Entry("LightDepthRangeJob");
  const JobEntry boxRange = demo.Entry("BoxDepthRangeJob");
  const JobEntry bin = demo.Entry("LightDepthBinJob");
  const JobEntry span = demo.Entry("LightTileSpanJob");
  const JobEntry mask = demo.Entry("LightTileMaskJob");
  ChainTimes best{1e30, 1e30};
  for (int run = 0; run < demo.repeats; ++run) {
    const ChainTimes t = RunFrame(demo, b, lightRange, boxRange, bin, span, mask);
    best.depth = std::min(best.depth, t.depth);
    best.span = std::min(best.span, t.span);
  }

  // Per item and view: centre tile, depth range and bins.
  MismatchLog log;
  const WorkerTally items = demo.Check(
      kViews * kItems,
      [&](int32_t begin, int32_t end, WorkerTally& tally, MismatchLog& mismatches) {
        for (int32_t k = begin; k < end; ++k) CheckItem(b, k / kItems, k % kItems, tally, mismatches);
      },
      log);

  // The tile masks are the bits the spans imply; the bin headers follow
  // the bin masks.
  const WorkerTally rows = demo.Check(
      kViews * b.rows(),
      [&](int32_t begin, int32_t end, WorkerTally& tally, MismatchLog& mismatches) {
        std::vector<uint32_t> expected(static_cast<size_t>(b.columns()) * kWords);
        for (int32_t k = begin; k < end; ++k) {
          const int v = k / b.rows(), r = k % b.rows();
          std::fill(expected.begin(), expected.end(), 0u);
          for (int i = 0; i < kItems; ++i) {
            const TileSpan s = b.Block(v, i)[1 + r];
            const int lo = std::max(0, static_cast<int>(static_cast<int16_t>(s & 0xFFFF)));
            const int hi = std::min(b.columns() - 1, static_cast<int>(static_cast<int16_t>(s >> 16)));
            for (int c = lo; c <= hi; ++c) expected[c * kWords + i / 32] |= 1u << (i % 32);
          }
          ++tally.checked;
          if (std::memcmp(expected.data(), b.Tile(v, r, 0), expected.size() * 4) != 0) {
            ++tally.mismatches;
            mismatches.Add("view " + std::to_string(v) + " tile row " + std::to_string(r) +
                           ": masks differ from the spans");
          }
        }
      },
      log);
  const WorkerTally headers = demo.Check(
      kViews * kBins,
      [&](int32_t begin, int32_t end, WorkerTally& tally, MismatchLog& mismatches) {
        for (int32_t k = begin; k < end; ++k) {
          const uint32_t* bin = b.Bin(k / kBins, k % kBins);
          uint32_t header[2] = {QUARL_EMPTY_BIN_HEADER, QUARL_EMPTY_BIN_HEADER};
          for (int i = 0; i < kItems; ++i) {
            if (!Has(bin + 2, i)) continue;
            uint32_t& h = header[i < kLights ? 0 : 1];
            const uint32_t low = std::min<uint32_t>(h & 0xFFFFu, i);
            const uint32_t high = std::max<uint32_t>(h >> 16, i);
            h = high << 16 | low;
          }
          ++tally.checked;
          if (bin[0] != header[0] || bin[1] != header[1]) {
            ++tally.mismatches;
            mismatches.Add("view " + std::to_string(k / kBins) + " bin " +
                           std::to_string(k % kBins) + ": headers do not follow the mask");
          }
        }
      },
      log);
  std::printf("  verified %" PRId64 " item checks (%" PRId64 " centre tiles), %" PRId64
              " tile rows, %" PRId64 " bins: %" PRId64 " mismatches\n",
              items.checked, items.special, rows.checked, headers.checked,
              items.mismatches + rows.mismatches + headers.mismatches);
  for (const std::string& line : log.lines()) std::printf("    MISMATCH %s\n", line.c_str());

  std::printf("  best of %d frames: depth chain %.3f ms (%.0f items/ms), span chain %.3f ms "
              "(%.0f items/ms), both %.3f ms\n",
              demo.repeats, best.depth * 1e3, kViews * kItems / (best.depth * 1e3), best.span * 1e3,
              kViews * kItems / (best.span * 1e3), (best.depth + best.span) * 1e3);

  int maxCount = 0;
  double mean = 0, emptyShare = 0;
  const bool written = WriteHeatMap(b, demo.heatmapPath, &maxCount, &mean, &emptyShare);
  if (written) {
    std::printf("  heat map of lights per tile (view 0): %s\n"
                "    up to %d lights in a tile, %.1f on average, %.0f%% of tiles without any\n",
                demo.heatmapPath.c_str(), maxCount, mean, emptyShare * 100);
  }
  return written && items.mismatches == 0 && rows.mismatches == 0 && headers.mismatches == 0 &&
         rows.checked == kViews * b.rows() && headers.checked == kViews * kBins;
}

}  // namespace quarl::demo
