// Tile spans of lights and boxes against a brute-force sampling oracle, the
// span table format, the tracked allocations and the pinned cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "host/view_setup.h"
#include "scene/lights_span_oracle.h"
#include "scene/lights_test_util.h"
#include "support/build_fixture.h"

namespace quarl::test {
namespace {

using namespace lights;

int16_t Lo(TileSpan s) { return static_cast<int16_t>(s & 0xFFFF); }
int16_t Hi(TileSpan s) { return static_cast<int16_t>(s >> 16); }

// A span table run: lights then boxes, one or two views.
struct SpanScene {
  std::vector<LightVolume> lights;
  std::vector<BoxVolume> boxes;
  std::vector<View> views;
  LightTileSpanData data{};
  std::vector<TileSpan> spans;
  int32_t blockLength = 0;

  int32_t items() const { return static_cast<int32_t>(lights.size() + boxes.size()); }
  int32_t count() const { return items() * static_cast<int32_t>(views.size()); }
  const TileSpan* Block(int view, int item) const { return &spans[(static_cast<size_t>(view) * items() + item) * blockLength]; }

  void Prepare(const host::ViewCamera& camera, const host::TileGrid& grid, int extraEntries = 3) {
    data = {};
    for (size_t v = 0; v < views.size(); ++v) {
      views[v].Store(data.worldToView[v]);
      host::SetupTileSpanView(&data, static_cast<int32_t>(v), camera, grid);
    }
    blockLength = grid.Rows() + 1 + extraEntries;
    data.lights = {lights.data(), static_cast<int32_t>(lights.size()), 0};
    data.boxes = {boxes.data(), static_cast<int32_t>(boxes.size()), 0};
    data.itemsPerView = items();
    data.blockLength = blockLength;
    spans.assign(static_cast<size_t>(count()) * blockLength, 0x12345678u);
    data.spans = {spans.data(), 0, 0};
  }
};

class LightSpanTest : public BuildTest {
 protected:
  void Run(SpanScene& s, bool oneWorker = false) {
    s.spans.assign(s.spans.size(), 0x12345678u);
    if (oneWorker) {
      host::Scheduler::RunScripted(Entry("LightTileSpanJob"), &s.data, {{{0, s.count(), 1}}});
    } else {
      host().Run(Entry("LightTileSpanJob"), &s.data, s.count());
    }
  }
};

host::ViewCamera Camera(bool ortho) {
  host::ViewCamera c;
  c.fovYDegrees = 60.0f;
  c.aspect = 1.5f;
  c.nearDepth = 0.5f;
  c.orthographic = ortho;
  c.orthoHalfHeight = 8.0f;
  return c;
}
host::TileGrid SmallGrid() {
  host::TileGrid g;
  g.width = 24 * 16;
  g.height = 16 * 16 - 5;  // a partial last row
  g.tileSize = 16;
  return g;
}

// Over-coverage of one block against the outer footprint, in tiles beyond
// each row end.
struct Coverage {
  long missing = 0;
  long rowEnds = 0;
  long extra = 0;
  int worstExtra = 0;
  std::vector<std::string> failures;
};

void CheckBlock(const TileSpan* block, int rows, const Footprint& inner, const Footprint& outer, const std::string& what,
                int index, Coverage* cov) {
  for (int r = 0; r < rows; ++r) {
    const TileSpan s = block[1 + r];
    if (!inner.Empty(r) && !(Lo(s) <= inner.lo[r] && inner.hi[r] <= Hi(s))) {
      ++cov->missing;
      if (cov->failures.size() < 400) {
        char buf[200];
        std::snprintf(buf, sizeof buf, "%s %d row %d: covered %d..%d, span %d..%d", what.c_str(), index, r,
                      inner.lo[r], inner.hi[r], Lo(s), Hi(s));
        cov->failures.push_back(buf);
      }
    }
    if (Lo(s) > Hi(s)) continue;
    int extra;
    if (outer.Empty(r)) {
      extra = Hi(s) - Lo(s) + 1;
      cov->rowEnds += 1;
    } else {
      extra = std::max(0, outer.lo[r] - Lo(s)) + std::max(0, Hi(s) - outer.hi[r]);
      cov->rowEnds += 2;
    }
    cov->extra += extra;
    cov->worstExtra = std::max(cov->worstExtra, extra);
  }
  // Header: the rows that hold columns lie within it.
  for (int r = 0; r < rows; ++r) {
    if (Lo(block[1 + r]) <= Hi(block[1 + r])) {
      if (!(Lo(block[0]) <= r && r <= Hi(block[0]))) {
        ++cov->missing;
        if (cov->failures.size() < 12) cov->failures.push_back(what + " header misses a row");
      }
    }
  }
}

// Random lights and boxes around one view's frustum: in front, straddling
// the near depth and the grid border, beside and behind the eye.
void FillRandomScene(std::mt19937& rng, SpanScene& s, int lights, int boxes, bool ortho) {
  std::uniform_real_distribution<double> u(0, 1);
  const View& v = s.views[0];
  auto viewPoint = [&]() -> Vec3 {
    const double pick = u(rng);
    double d;
    if (ortho) {
      d = -10 + 40 * u(rng);
      const double x = (u(rng) * 2 - 1) * 8 * 1.5 * 1.4, y = (u(rng) * 2 - 1) * 8 * 1.4;
      return {x, y, -d};
    }
    if (pick < 0.3) d = 0.5 + (u(rng) * 2 - 1) * 2.0;  // around the near depth
    else if (pick < 0.4) d = -u(rng) * 6;               // behind the eye
    else d = 0.5 + u(rng) * 40;
    const double spread = std::max(std::fabs(d), 1.0) * std::tan(30.0 * 3.14159265 / 180.0) * 1.4;
    return {(u(rng) * 2 - 1) * spread * 1.5, (u(rng) * 2 - 1) * spread, -d};
  };
  for (int i = 0; i < lights; ++i) {
    const Vec3 p = v.Inverse(viewPoint());
    const double range = std::exp(u(rng) * 3.5 - 1.5);  // 0.22 .. 7.4
    const int32_t shape = (i % 3 == 0) ? kLightShapeSphere : kLightShapeCone;
    const double angle = (i % 7 == 0) ? 180.0 : 2 + 178 * u(rng);
    s.lights.push_back(MakeLight(shape, p, range, RandomUnit(rng), angle));
  }
  for (int i = 0; i < boxes; ++i) {
    const Vec3 p = v.Inverse(viewPoint());
    s.boxes.push_back(MakeBox(p, {std::exp(u(rng) * 3 - 1.5), std::exp(u(rng) * 3 - 1.5), std::exp(u(rng) * 3 - 1.5)}));
  }
}

// Oracle footprints for all items of one view, computed on all cores.
void Footprints(const SpanScene& s, const ScreenView& sv, bool inner, std::vector<Footprint>* out) {
  out->assign(s.items(), Footprint(sv.rows));
  const int workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = w; i < s.items(); i += workers) {
        const double shrink = inner ? 0.998 : 1.002;
        const double margin = inner ? 0.01 : 0.0;
        const double slack = inner ? 1e-3 : -1e-3;
        if (i < static_cast<int>(s.lights.size())) {
          (*out)[i] = LightFootprint(sv, s.lights[i], 40, shrink, margin, slack);
          LightRays(sv, s.lights[i], shrink, slack, &(*out)[i]);
        } else {
          const BoxVolume& box = s.boxes[i - s.lights.size()];
          (*out)[i] = BoxFootprint(sv, box, 24, shrink, margin, slack);
          BoxRays(sv, box, shrink, slack, &(*out)[i]);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

Coverage CheckScene(const SpanScene& s, int view, const char* label) {
  const ScreenView sv = MakeScreenView(s.data, view, s.views[view]);
  std::vector<Footprint> inner, outer;
  Footprints(s, sv, true, &inner);
  Footprints(s, sv, false, &outer);
  Coverage cov;
  for (int i = 0; i < s.items(); ++i) {
    const bool light = i < static_cast<int>(s.lights.size());
    char what[256];
    if (light) {
      const LightVolume& l = s.lights[i];
      const Vec3 c = sv.view.Apply(Position(l));
      const Vec3 a = Normalize(sv.view.ApplyDirection(Axis(l)));
      std::snprintf(what, sizeof what, "light (shape %d, view centre %.3f %.3f depth %.3f, range %.3f, axis %.3f %.3f %.3f depth, angle %.1f)",
                    l.shape, c[0], c[1], -c[2], l.range, a[0], a[1], -a[2], l.coneAngle);
    } else {
      const BoxVolume& b = s.boxes[i - s.lights.size()];
      const Vec3 c = sv.view.Apply(Vec3{b.center[0], b.center[1], b.center[2]});
      std::snprintf(what, sizeof what, "box (view centre %.3f %.3f depth %.3f, extents %.3f %.3f %.3f)", c[0], c[1], -c[2],
                    b.extents[0], b.extents[1], b.extents[2]);
    }
    CheckBlock(s.Block(view, i), sv.rows, inner[i], outer[i], what, i, &cov);
  }
  for (const auto& f : cov.failures) ADD_FAILURE() << label << ": " << f;
  return cov;
}

void ReportCoverage(const char* label, const Coverage& c) {
  std::printf("[ coverage ] %s: %ld missing rows, %.3f extra tiles per row end (worst row %d)\n", label, c.missing,
              c.rowEnds ? static_cast<double>(c.extra) / c.rowEnds : 0.0, c.worstExtra);
}

TEST_P(LightSpanTest, RandomPerspectiveItemsCoverEverySampledTile) {
  std::mt19937 rng(101);
  SpanScene s;
  s.views = {RandomView(rng, 10), RandomView(rng, 10)};
  FillRandomScene(rng, s, 1500 / kOracleShare, 500 / kOracleShare, false);
  // The second view sees the scene from elsewhere: items land anywhere.
  s.Prepare(Camera(false), SmallGrid());
  Run(s);
  Coverage total;
  for (int v = 0; v < 2; ++v) {
    const Coverage c = CheckScene(s, v, v == 0 ? "perspective view 0" : "perspective view 1");
    total.missing += c.missing;
    total.extra += c.extra;
    total.rowEnds += c.rowEnds;
    total.worstExtra = std::max(total.worstExtra, c.worstExtra);
  }
  ReportCoverage("perspective", total);
  EXPECT_EQ(total.missing, 0);
  EXPECT_LT(static_cast<double>(total.extra) / total.rowEnds, 0.5);
  EXPECT_LE(total.worstExtra, 8);
}

TEST_P(LightSpanTest, RandomOrthographicItemsCoverEverySampledTile) {
  std::mt19937 rng(202);
  SpanScene s;
  s.views = {RandomView(rng, 10)};
  FillRandomScene(rng, s, 1500 / kOracleShare, 500 / kOracleShare, true);
  s.Prepare(Camera(true), SmallGrid());
  Run(s);
  const Coverage c = CheckScene(s, 0, "orthographic");
  ReportCoverage("orthographic", c);
  EXPECT_EQ(c.missing, 0);
  EXPECT_LT(static_cast<double>(c.extra) / c.rowEnds, 0.5);
  EXPECT_LE(c.worstExtra, 8);
}

// Grids of one row or one column (no inner row boundary, or every span a
// single column) and a full-HD grid of 16-pixel tiles.
TEST_P(LightSpanTest, OtherGridsCoverEverySampledTile) {
  struct GridCase {
    int width, height, tile;
  };
  std::mt19937 rng(606);
  for (const GridCase g : {GridCase{384, 16, 16}, GridCase{16, 240, 16}, GridCase{16, 16, 16}, GridCase{1920, 1080, 16}}) {
    for (bool ortho : {false, true}) {
      host::TileGrid grid;
      grid.width = g.width;
      grid.height = g.height;
      grid.tileSize = g.tile;
      SpanScene s;
      s.views = {RandomView(rng, 10)};
      const int share = g.width == 1920 ? 4 : 1;
      FillRandomScene(rng, s, 300 / share / kOracleShare, 100 / share / kOracleShare, ortho);
      s.Prepare(Camera(ortho), grid);
      Run(s);
      char label[64];
      std::snprintf(label, sizeof label, "%dx%d tiles, %s", grid.Columns(), grid.Rows(), ortho ? "orthographic" : "perspective");
      const Coverage c = CheckScene(s, 0, label);
      EXPECT_EQ(c.missing, 0) << label;
    }
  }
}

// Cones with axes exactly along the view axes and apexes on them, under the
// identity view, where cross products vanish and crossings are exact.
TEST_P(LightSpanTest, AxisAlignedConesCoverEverySampledTile) {
  for (bool ortho : {false, true}) {
    SpanScene s;
    s.views = {IdentityView()};
    const std::vector<Vec3> axes = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    const std::vector<Vec3> apexes = {{0, 0, -3}, {0, 0, -0.5}, {0, 0, -0.2}, {0, 0, 1}, {1, 0, -3},
                                      {0, 1, -3}, {1, 1, -2}, {0, -1, -0.6}, {-2, 0, -0.5}, {0, 0, -12}};
    for (const Vec3& a : axes)
      for (const Vec3& p : apexes)
        for (double angle : {20.0, 90.0, 150.0, 180.0})
          for (double range : {1.0, 4.0}) s.lights.push_back(MakeLight(kLightShapeCone, p, range, a, angle));
    s.Prepare(Camera(ortho), SmallGrid());
    Run(s);
    const Coverage c = CheckScene(s, 0, ortho ? "aligned orthographic" : "aligned perspective");
    ReportCoverage(ortho ? "aligned orthographic" : "aligned perspective", c);
    EXPECT_EQ(c.missing, 0);
  }
}

TEST_P(LightSpanTest, OneWorkerAndManyAgree) {
  std::mt19937 rng(303);
  for (bool ortho : {false, true}) {
    SpanScene s;
    s.views = {RandomView(rng, 10), RandomView(rng, 10)};
    FillRandomScene(rng, s, 300, 100, ortho);
    s.Prepare(Camera(ortho), SmallGrid());
    Run(s);
    const std::vector<TileSpan> many = s.spans;
    Run(s, true);
    EXPECT_EQ(many, s.spans);
  }
}

// The block format: header, one span per row, the rest EmptySpan, and
// nothing outside the block written.
TEST_P(LightSpanTest, BlocksHoldHeaderRowsAndEmptyTail) {
  std::mt19937 rng(404);
  SpanScene s;
  s.views = {RandomView(rng, 10), RandomView(rng, 10)};
  FillRandomScene(rng, s, 200, 60, false);
  // NaN and infinite coordinates stay within their blocks too.
  const double inf = INFINITY, nan = NAN;
  for (int shape : {kLightShapeSphere, kLightShapeCone}) {
    s.lights.push_back(MakeLight(shape, {nan, 0, -5}, 1, {0, 0, -1}, 60));
    s.lights.push_back(MakeLight(shape, {0, 0, -5}, inf, {0, 0, -1}, 60));
    s.lights.push_back(MakeLight(shape, {inf, -inf, -5}, 1, {nan, 0, 1}, 60));
    s.lights.push_back(MakeLight(shape, {0, 0, -5}, nan, {0, 1, 0}, nan));
  }
  s.boxes.push_back(MakeBox({nan, 0, -5}, {1, 1, 1}));
  s.boxes.push_back(MakeBox({0, 0, -5}, {inf, 1, 1}));
  s.boxes.push_back(MakeBox({inf, -inf, -inf}, {1, 1, 1}));
  const host::TileGrid grid = SmallGrid();
  s.Prepare(Camera(false), grid, 5);
  // Guard words after the table.
  s.spans.resize(s.spans.size() + 8, 0x12345678u);
  s.data.spans = {s.spans.data(), 0, 0};
  Run(s);
  const int rows = grid.Rows();
  for (int v = 0; v < 2; ++v) {
    for (int i = 0; i < s.items(); ++i) {
      const TileSpan* b = s.Block(v, i);
      int minRow = 32767, maxRow = -32768;
      for (int r = 0; r < rows; ++r) {
        const TileSpan e = b[1 + r];
        if (Lo(e) > Hi(e)) {
          EXPECT_EQ(e, QUARL_EMPTY_SPAN);
          continue;
        }
        EXPECT_GE(Lo(e), 0);
        EXPECT_LT(Hi(e), grid.Columns());
        minRow = std::min(minRow, r);
        maxRow = std::max(maxRow, r);
      }
      if (b[0] != QUARL_EMPTY_SPAN) {
        EXPECT_GE(Lo(b[0]), 0);
        EXPECT_LE(Hi(b[0]), rows - 1);
        EXPECT_LE(Lo(b[0]), Hi(b[0]));
      }
      if (minRow <= maxRow) {
        EXPECT_LE(Lo(b[0]), minRow);
        EXPECT_GE(Hi(b[0]), maxRow);
      }
      for (int e = rows + 1; e < s.blockLength; ++e) EXPECT_EQ(b[e], QUARL_EMPTY_SPAN);
    }
  }
  for (size_t g = s.spans.size() - 8; g < s.spans.size(); ++g) EXPECT_EQ(s.spans[g], 0x12345678u);
}

// Three tracked blocks per box (96 and 160 bytes, then 8 per hull point),
// alignment 4, allocator Scratch, fourth argument 0, all freed; none for
// lights.
TEST_P(LightSpanTest, BoxesTakeThreeTrackedBlocksLightsNone) {
  SpanScene s;
  s.views = {IdentityView()};
  s.lights = {MakeLight(kLightShapeSphere, {0, 0, -5}, 1), MakeLight(kLightShapeCone, {0, 0, -5}, 2, {0, 0, -1}, 40)};
  s.boxes = {MakeBox({0, 0, -6}, {1, 1, 1}), MakeBox({0, 0, 10}, {1, 1, 1}) /* behind the near depth */};
  s.Prepare(Camera(false), SmallGrid());
  host().memory().ClearCalls();
  host::Scheduler::RunScripted(Entry("LightTileSpanJob"), &s.data, {{{0, 2, 1}}});
  EXPECT_TRUE(host().memory().Calls().empty()) << "lights allocate nothing";
  for (int box = 2; box < 4; ++box) {
    host().memory().ClearCalls();
    host::Scheduler::RunScripted(Entry("LightTileSpanJob"), &s.data, {{{box, box + 1, 1}}});
    const auto calls = host().memory().Calls();
    ASSERT_EQ(calls.size(), 6u);
    std::vector<int64_t> sizes;
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(calls[c].kind, host::MemoryCallKind::kMallocTracked);
      EXPECT_EQ(calls[c].alignment, 4);
      EXPECT_EQ(calls[c].allocator, 2);
      EXPECT_EQ(calls[c].reserved, 0);
      sizes.push_back(calls[c].size);
    }
    EXPECT_EQ(sizes[0], 96);
    EXPECT_EQ(sizes[1], 160);
    // a box in front keeps its 8 corners; one behind keeps none
    EXPECT_EQ(sizes[2], box == 2 ? 64 : 0);
    // freed hull, points, corners, in that order
    for (int c = 3; c < 6; ++c) {
      EXPECT_EQ(calls[c].kind, host::MemoryCallKind::kFreeTracked);
      EXPECT_EQ(calls[c].allocator, 2);
    }
    EXPECT_EQ(calls[3].pointer, calls[2].pointer);
    EXPECT_EQ(calls[4].pointer, calls[1].pointer);
    EXPECT_EQ(calls[5].pointer, calls[0].pointer);
  }
  EXPECT_EQ(host().memory().LiveBlocks(), 0u);
}

// ---------------------------------------------------------------------------
// Pinned cases
// ---------------------------------------------------------------------------

// A hand-made screen: projected (px, py) lands at tile (px + 4, py + 3) on
// an 8 x 6 grid; row boundary k at py = k - 3.
LightTileSpanData HandScreen(bool ortho) {
  LightTileSpanData d{};
  for (int v = 0; v < 2; ++v) {
    IdentityView().Store(d.worldToView[v]);
    d.screenTransform[v][0] = 1.0f / 8;
    d.screenTransform[v][1] = 1.0f / 6;
    d.screenTransform[v][2] = 0.5f;
    d.screenTransform[v][3] = 0.5f;
    d.rowBottom[v] = -3.0f;
    d.rowTop[v] = 3.0f;
  }
  d.rowStep = 1.0f / 6;
  d.tileCounts[0] = 8;
  d.tileCounts[1] = 6;
  d.tileCountsF[0] = 8;
  d.tileCountsF[1] = 6;
  d.nearDepth = 1.0f;
  d.orthographic = ortho ? 1 : 0;
  return d;
}

struct PinnedRun {
  std::vector<LightVolume> lights;
  std::vector<BoxVolume> boxes;
  std::vector<TileSpan> spans;
  LightTileSpanData d;
};

class LightSpanPinnedTest : public LightSpanTest {
 protected:
  const TileSpan* RunPinned(PinnedRun& p, bool ortho) {
    p.d = HandScreen(ortho);
    const int items = static_cast<int>(p.lights.size() + p.boxes.size());
    p.d.lights = {p.lights.data(), static_cast<int32_t>(p.lights.size()), 0};
    p.d.boxes = {p.boxes.data(), static_cast<int32_t>(p.boxes.size()), 0};
    p.d.itemsPerView = items;
    p.d.blockLength = 8;
    p.spans.assign(static_cast<size_t>(items) * 8, 0x12345678u);
    p.d.spans = {p.spans.data(), 0, 0};
    host().Run(Entry("LightTileSpanJob"), &p.d, items);
    return p.spans.data();
  }
};

std::vector<TileSpan> Rows(const TileSpan* block, int rows = 6) { return {block + 1, block + 1 + rows}; }
TileSpan Span(int lo, int hi) { return (static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16) | static_cast<uint16_t>(lo); }
constexpr TileSpan E = QUARL_EMPTY_SPAN;

TEST_P(LightSpanPinnedTest, BoxesInsideTheGrid) {
  for (bool ortho : {false, true}) {
    PinnedRun p;
    // Under the orthographic flag too, items past the lights are boxes.
    p.lights = {MakeLight(kLightShapeSphere, {0, 0, -5}, 0.1)};
    // An ortho box: x in [-1.5, 0.5], y in [-0.5, 1.5] -> columns 2..4,
    // rows 2..4.  In perspective place it at depth 2 with twice the size.
    const double z = ortho ? -5 : -2;
    const double k = ortho ? 1 : 2;
    p.boxes = {MakeBox({-0.5 * k, 0.5 * k, z}, {1.0 * k, 1.0 * k, ortho ? 1.0 : 0.25}),
               MakeBox({0, 0, 5}, {1, 1, 1}),                    // wholly behind the near depth
               MakeBox({0.25 * k, 0.25 * k, z}, {0, 0, 0})};   // one point
    const TileSpan* b = RunPinned(p, ortho);
    if (ortho) {
      EXPECT_EQ(b[8], Span(2, 4));
      EXPECT_EQ(Rows(b + 8), (std::vector<TileSpan>{E, E, Span(2, 4), Span(2, 4), Span(2, 4), E}));
    } else {
      // near face at depth 1.75 (x/d up to 1.5/1.75); the projection spans
      // columns 2..4 and rows 2..4 still
      EXPECT_EQ(b[8], Span(2, 4));
      EXPECT_EQ(Rows(b + 8), (std::vector<TileSpan>{E, E, Span(2, 4), Span(2, 4), Span(2, 4), E}));
    }
    for (int e = 0; e < 8; ++e) EXPECT_EQ(b[16 + e], E) << "box behind the near depth";
    EXPECT_EQ(b[24], Span(3, 3));
    EXPECT_EQ(Rows(b + 24), (std::vector<TileSpan>{E, E, E, Span(4, 4), E, E}));
  }
}

TEST_P(LightSpanPinnedTest, BoxStraddlingTheNearDepthUsesEdgeCrossings) {
  PinnedRun p;
  // Corners at depths 0.5 and 3, x in [0.5, 1.5], y in [0.5, 1.5]: the kept
  // face projects to [0.17, 0.5]^2, the near crossings to [0.5, 1.5]^2.
  p.boxes = {MakeBox({1, 1, -1.75}, {0.5, 0.5, 1.25})};
  const TileSpan* b = RunPinned(p, false);
  EXPECT_EQ(b[0], Span(3, 4));
  EXPECT_EQ(Rows(b), (std::vector<TileSpan>{E, E, E, Span(4, 5), Span(4, 5), E}));
}

TEST_P(LightSpanPinnedTest, HullEdgeOnARowBoundaryTakesTheLastColumn) {
  PinnedRun p;
  // Orthographic box x, y in [0, 1]: rows 3..4, columns 4..5; its top edge
  // lies on boundary 4 (y = 1), where the crossing is 0 / 0 and becomes the
  // last column for rows 3 and 4.
  p.boxes = {MakeBox({0.5, 0.5, -5}, {0.5, 0.5, 0.5})};
  const TileSpan* b = RunPinned(p, true);
  EXPECT_EQ(b[0], Span(3, 4));
  EXPECT_EQ(Rows(b), (std::vector<TileSpan>{E, E, E, Span(4, 7), Span(4, 7), E}));
}

TEST_P(LightSpanPinnedTest, TilePositionsInMinusOneToZeroCountAsInside) {
  PinnedRun p;
  // A single-point box at projected (-4.5, -3.5): fx = fy = -0.5.
  p.boxes = {MakeBox({-4.5, -3.5, -1}, {0, 0, 0})};
  const TileSpan* b = RunPinned(p, true);
  EXPECT_EQ(b[0], Span(0, 0));
  EXPECT_EQ(b[1], Span(0, 0));
}

TEST_P(LightSpanPinnedTest, FilteredAndHiddenLightsStayEmpty) {
  PinnedRun p;
  p.lights = {MakeLight(1, {0, 0, -5}, 1), MakeLight(3, {0, 0, -5}, 1), MakeLight(-1, {0, 0, -5}, 1),
              MakeLight(kLightShapeCone, {0, 0, 5}, 2, {0, 0, 1}, 60),  // wholly behind
              MakeLight(kLightShapeSphere, {0, 0, 5}, 2)};              // wholly behind
  const TileSpan* b = RunPinned(p, false);
  for (int i = 0; i < 5; ++i)
    for (int e = 0; e < 8; ++e) EXPECT_EQ(b[i * 8 + e], E) << "light " << i << " entry " << e;
}

TEST_P(LightSpanPinnedTest, OrthographicLights) {
  PinnedRun p;
  // Sphere of radius 1 at (0.5, 0.5): rows 2..4, columns 3..5 (extremes
  // at x = -0.5 and 1.5, y = -0.5 and 1.5).
  p.lights = {MakeLight(kLightShapeSphere, {0.5, 0.5, -5}, 1),
              // Shape 1: the centre and the sphere's parts within 45 degrees
              // of +x; no rim.
              MakeLight(1, {0.5, 0.5, -5}, 1, {1, 0, 0}, 90),
              // Far behind the camera: no clipping in orthographic views.
              MakeLight(kLightShapeSphere, {0.5, 0.5, 50}, 1)};
  const TileSpan* b = RunPinned(p, true);
  const std::vector<TileSpan> sphereRows{E, E, Span(3, 5), Span(3, 5), Span(3, 5), E};
  EXPECT_EQ(b[0], Span(2, 4));
  EXPECT_EQ(Rows(b), sphereRows);
  EXPECT_EQ(Rows(b + 16), sphereRows);
  // shape 1: centre (column 4, row 3) and the extreme (1.5, 0.5) -> column 5
  EXPECT_EQ(b[8], Span(3, 3));
  EXPECT_EQ(Rows(b + 8), (std::vector<TileSpan>{E, E, E, Span(4, 5), E, E}));
}

TEST_P(LightSpanPinnedTest, PerspectiveSphereInFront) {
  PinnedRun p;
  // Centre (0, 0, 4), radius 2: the silhouette's tangent half-angle is 30
  // degrees, projected extremes +-tan(30) = +-0.577: columns 3..4, rows 2..3.
  p.lights = {MakeLight(kLightShapeSphere, {0, 0, -4}, 2)};
  const TileSpan* b = RunPinned(p, false);
  EXPECT_EQ(b[0], Span(2, 3));
  EXPECT_EQ(Rows(b), (std::vector<TileSpan>{E, E, Span(3, 4), Span(3, 4), E, E}));
}

TEST_P(LightSpanPinnedTest, SphereStraddlingTheNearDepthKeepsItsProjectedTop) {
  PinnedRun p;
  // Centre (0, -2) at depth 1.33, radius 0.95, near depth 1: the near
  // section's top (y = -1.109 at depth 1) has the larger view y, but the
  // tangent point (-1.204 at depth 1.848) projects higher, to -0.651, in
  // row 2 (rows are py + 3).
  p.lights = {MakeLight(kLightShapeSphere, {0, -2, -1.33}, 0.95)};
  const TileSpan* b = RunPinned(p, false);
  EXPECT_GE(Hi(b[0]), 2);
  EXPECT_LE(Lo(b[3]), 4);
  EXPECT_GE(Hi(b[3]), 4);
}

TEST_P(LightSpanPinnedTest, SphereContainingTheEyeCoversTheNearSection) {
  PinnedRun p;
  // Radius 3 around the eye: the near section has radius sqrt(8) = 2.83:
  // rows 0..5, and columns 1..6 in the rows through its middle.
  p.lights = {MakeLight(kLightShapeSphere, {0, 0, 0}, 3)};
  const TileSpan* b = RunPinned(p, false);
  EXPECT_EQ(b[0], Span(0, 5));
  for (int r = 1; r < 5; ++r) {
    EXPECT_LE(Lo(b[1 + r]), 1) << r;
    EXPECT_GE(Hi(b[1 + r]), 6) << r;
  }
}

// Items whose outline reaches past 2^31 tiles above the grid (an infinite
// range, or a huge one, around a centre in view): every row and column of
// the grid is covered, as for any item that contains the whole view.
TEST_P(LightSpanPinnedTest, ItemsBeyondTheTileRangeCoverTheWholeGrid) {
  const std::vector<TileSpan> fullRows(6, Span(0, 7));
  for (bool ortho : {false, true}) {
    for (double range : {static_cast<double>(INFINITY), 1e10}) {
      PinnedRun p;
      p.lights = {MakeLight(kLightShapeSphere, {0, 0, -5}, range)};
      // A box reaching far beyond the view on every side (infinite extents
      // give NaN corners through the matrix's zero entries, so finite only).
      if (std::isfinite(range)) p.boxes = {MakeBox({0, 0, -5}, {range, range, 1})};
      const TileSpan* b = RunPinned(p, ortho);
      for (int item = 0; item < static_cast<int>(p.lights.size() + p.boxes.size()); ++item) {
        const char* what = ortho ? "orthographic" : "perspective";
        EXPECT_EQ(b[item * 8], Span(0, 5)) << what << " item " << item << " range " << range;
        EXPECT_EQ(Rows(b + item * 8), fullRows) << what << " item " << item << " range " << range;
      }
    }
  }
}

// PolyAtan in both builds against the double-precision arctangent.
}  // namespace
}  // namespace quarl::test
namespace quarl::sse2 {
float PolyAtan(float v);
}
namespace quarl::avx2 {
float PolyAtan(float v);
}
namespace quarl::test {
namespace {

TEST_P(LightSpanPinnedTest, PolyAtanFollowsTheArctangent) {
  auto atanOf = [&](float v) { return avx2() ? quarl::avx2::PolyAtan(v) : quarl::sse2::PolyAtan(v); };
  EXPECT_EQ(atanOf(0.0f), 0.0f);
  EXPECT_TRUE(std::signbit(atanOf(-0.0f)));
  EXPECT_EQ(atanOf(INFINITY), 1.5707964f);
  EXPECT_EQ(atanOf(-INFINITY), -1.5707964f);
  EXPECT_TRUE(std::isnan(atanOf(NAN)));
  // 1 takes the direct branch: the polynomial at q = 1.
  EXPECT_NEAR(atanOf(1.0f), 0.78539816, 1e-6);
  for (int i = -4000; i <= 4000; ++i) {
    const float v = std::sinh(i / 400.0f);
    EXPECT_NEAR(atanOf(v), std::atan(static_cast<double>(v)), 2e-6) << v;
    EXPECT_EQ(atanOf(-v), -atanOf(v));
  }
}

QUARL_INSTANTIATE_BUILDS(LightSpanTest);
QUARL_INSTANTIATE_BUILDS(LightSpanPinnedTest);

}  // namespace
}  // namespace quarl::test

namespace quarl::test {
namespace {

using namespace lights;

// Boxes and orthographic lights have no build-specific step: the SSE2 and
// AVX2 builds give the same spans bit for bit.
TEST(LightSpanBuildsTest, BoxesAndOrthographicLightsMatchAcrossBuilds) {
  if (!MachineRunsAvx2()) GTEST_SKIP() << "processor cannot run the AVX2 build";
  HostErrorsFailTest errors;
  host::Host host;
  std::mt19937 rng(505);
  for (bool ortho : {false, true}) {
    SpanScene s;
    s.views = {RandomView(rng, 10), RandomView(rng, 10)};
    FillRandomScene(rng, s, ortho ? 300 : 0, 300, ortho);
    s.Prepare(Camera(ortho), SmallGrid());
    std::vector<TileSpan> results[2];
    for (int b = 0; b < 2; ++b) {
      ResetFrameForTesting();
      InitializeForLevel(host::Host::Callback(), LevelOf(b == 0 ? Build::kSse2 : Build::kAvx2));
      s.spans.assign(s.spans.size(), 0x12345678u);
      host.Run(EntryOf("LightTileSpanJob"), &s.data, s.count());
      results[b] = s.spans;
    }
    EXPECT_EQ(results[0], results[1]) << (ortho ? "orthographic" : "perspective boxes");
  }
  ResetFrameForTesting();
}

}  // namespace
}  // namespace quarl::test
