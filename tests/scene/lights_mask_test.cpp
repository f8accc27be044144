// Tile masks from the span table: the bits the spans imply, the pinned
// cases, the tracked row buffers, and the whole span chain end to end.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "host/view_setup.h"
#include "scene/lights_test_util.h"
#include "support/build_fixture.h"

namespace quarl::test {
namespace {

using namespace lights;

// Packs hi into the upper 16 bits and lo into the lower 16, each cut to 16 bits, so a negative
// column survives and reads back through int16_t; Span(1, 0) has lo above hi and covers no column.
TileSpan Span(int lo, int hi) { return (static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16) | static_cast<uint16_t>(lo); }
constexpr TileSpan E = QUARL_EMPTY_SPAN;

// Spans are stored in blocks of blockLength per view and item, and At skips each block's first
// entry, so mask row r reads entry 1 + r.
struct MaskRun {
  int views = 1, rows = 0, columns = 0, items = 0, blockLength = 0, wordsPerTile = 0;
  std::vector<TileSpan> spans;  // [view][item][blockLength]
  std::vector<uint32_t> masks;
  LightTileMaskData data{};

  TileSpan& At(int view, int item, int row) {
    return spans[(static_cast<size_t>(view) * items + item) * blockLength + 1 + row];
  }
  // Call this after spans is filled and just before running, since it takes spans.data() and
  // reassigns masks. Zeroing masks lets one MaskRun be run twice, and the 4 extra words past the
  // last tile stay zero when the job keeps within its tiles.
  void Prepare() {
    masks.assign(static_cast<size_t>(views) * rows * columns * wordsPerTile + 4, 0);
    data.spans = {spans.data(), 0, 0};
    data.tileMasks = {masks.data(), 0, 0};
    data.blockLength = blockLength;
    data.itemsPerView = items;
    data.wordsPerTile = wordsPerTile;
    data.tileColumns = columns;
    data.tileRowsPerView = rows;
  }
  // Tiles are row-major per view: ((view * rows + row) * columns + column) * wordsPerTile.
  const uint32_t* Tile(int view, int row, int column) const {
    return &masks[((static_cast<size_t>(view) * rows + row) * columns + column) * wordsPerTile];
  }
};

class LightMaskTest : public BuildTest {
 protected:
  // One task per view row, views * rows in all; oneWorker runs the same range through a single
  // scripted entry, so results can be compared against the parallel run.
  void Run(MaskRun& m, bool oneWorker = false) {
    m.Prepare();
    if (oneWorker) {
      host::Scheduler::RunScripted(Entry("LightTileMaskJob"), &m.data, {{{0, m.views * m.rows, 1}}});
    } else {
      host().Run(Entry("LightTileMaskJob"), &m.data, m.views * m.rows);
    }
  }
};

TEST_P(LightMaskTest, PinnedThreeItems) {
  MaskRun m;
  m.rows = 2;
  m.columns = 3;
  m.items = 3;
  m.blockLength = 3;
  m.wordsPerTile = 1;
  // Each item has a first entry and 2 rows. Row 0: item 0 spans columns 0..2, item 2's Span(1, 0)
  // is empty, so every column gets 0x1. Row 1: item 2 at column 0 gives 0x4, item 0 at column 1
  // gives 0x1, item 1 at column 2 gives 0x2.
  m.spans = {E, Span(0, 2), Span(1, 1), E, E, Span(2, 2), E, Span(1, 0), Span(0, 0)};
  Run(m);
  const std::vector<uint32_t> expected = {0x1, 0x1, 0x1, 0x4, 0x1, 0x2};
  for (int t = 0; t < 6; ++t) EXPECT_EQ(m.masks[t], expected[t]) << "tile " << t;
}

TEST_P(LightMaskTest, ItemFortySetsBitEightOfWordOne) {
  MaskRun m;
  m.rows = 1;
  m.columns = 2;
  m.items = 41;
  m.blockLength = 2;
  m.wordsPerTile = 2;
  m.spans.assign(41 * 2, E);
  // Item 40 falls in word 40 / 32 = 1 at bit 40 % 32 = 8; row 0, column 1 is tile 1, whose words
  // are masks[2] and masks[3].
  m.At(0, 40, 0) = Span(1, 1);
  Run(m);
  EXPECT_EQ(m.masks[0], 0u);
  EXPECT_EQ(m.masks[1], 0u);
  EXPECT_EQ(m.masks[2], 0u);
  EXPECT_EQ(m.masks[3], 1u << 8);
}

// Both row buffers are requested (n * 2 and n * 4 bytes, alignment 2,
// Scratch, 0) and freed, also for rows without spans and with n = 0.
TEST_P(LightMaskTest, RowBuffersAreTrackedAndFreed) {
  for (int items : {5, 0}) {
    MaskRun m;
    m.rows = 3;
    m.columns = 4;
    m.items = items;
    m.blockLength = 4;
    m.wordsPerTile = 1;
    // With items = 0 the table still holds one block, so spans.data() points at storage.
    m.spans.assign(static_cast<size_t>(std::max(items, 1)) * 4, E);
    if (items > 0) m.At(0, 2, 1) = Span(0, 3);
    host().memory().ClearCalls();
    Run(m, true);
    const auto calls = host().memory().Calls();
    int mallocs = 0;
    for (const auto& c : calls) {
      if (c.kind == host::MemoryCallKind::kMallocTracked) {
        ++mallocs;
        EXPECT_TRUE(c.size == items * 2 || c.size == items * 4) << c.size;
        EXPECT_EQ(c.alignment, 2);
        EXPECT_EQ(c.allocator, 2);
        EXPECT_EQ(c.reserved, 0);
      } else {
        EXPECT_EQ(c.kind, host::MemoryCallKind::kFreeTracked);
        EXPECT_EQ(c.allocator, 2);
      }
    }
    // Two buffers per row, three rows, including rows where every span is empty.
    EXPECT_EQ(mallocs, 2 * 3);
    EXPECT_EQ(host().memory().LiveBlocks(), 0u);
    for (size_t w = 0; w < m.masks.size(); ++w) {
      // Row 1 of a 4-column, 1-word grid occupies words 4..7; item 2 sets bit 2 there.
      const bool set = items > 0 && w >= 4 && w < 8;  // row 1, all columns
      EXPECT_EQ(m.masks[w], set ? (1u << 2) : 0u) << "word " << w;
    }
  }
}

// Random span tables, including spans reaching past the grid and inverted
// (empty) ones: every tile's mask is the set of items whose span covers it.
TEST_P(LightMaskTest, MasksAreTheBitsTheSpansImply) {
  std::mt19937 rng(9);
  // Columns from -3 to 40 run past both edges of the 37-column grid, and lo and hi are drawn
  // independently, so many spans are inverted; about a third of rows keep E.
  std::uniform_int_distribution<int> col(-3, 40);
  MaskRun m;
  m.views = 2;
  m.rows = 23;
  m.columns = 37;
  m.items = 150;
  // Three entries beyond the rows in each block are never read by At.
  m.blockLength = m.rows + 3;
  m.wordsPerTile = 5;
  m.spans.assign(static_cast<size_t>(m.views) * m.items * m.blockLength, E);
  for (int v = 0; v < m.views; ++v)
    for (int i = 0; i < m.items; ++i)
      for (int r = 0; r < m.rows; ++r)
        if (rng() % 3 != 0) m.At(v, i, r) = Span(col(rng), col(rng));
  Run(m);
  const std::vector<uint32_t> many = m.masks;
  // Prepare zeroes masks again, so the single-worker run starts from the same state as the first.
  Run(m, true);
  EXPECT_EQ(many, m.masks);
  for (int v = 0; v < m.views; ++v)
    for (int r = 0; r < m.rows; ++r)
      for (int c = 0; c < m.columns; ++c) {
        std::vector<uint32_t> expected(m.wordsPerTile, 0);
        for (int i = 0; i < m.items; ++i) {
          const TileSpan s = m.At(v, i, r);
          const int lo = static_cast<int16_t>(s & 0xFFFF), hi = static_cast<int16_t>(s >> 16);
          if (lo <= c && c <= hi) expected[i / 32] |= 1u << (i % 32);
        }
        const uint32_t* t = m.Tile(v, r, c);
        for (int w = 0; w < m.wordsPerTile; ++w) EXPECT_EQ(t[w], expected[w]) << v << " " << r << " " << c;
      }
  // The guard words after the last tile must stay untouched.
  for (int g = 0; g < 4; ++g) EXPECT_EQ(m.masks[m.masks.size() - 1 - g], 0u);
}

// The span chain end to end on a full-HD screen of 16-pixel tiles, two
// views: lights first, then boxes, in every tile's mask.
TEST_P(LightMaskTest, SpanChainNumbersLightsThenBoxes) {
  std::mt19937 rng(77);
  const host::TileGrid grid;  // 1920 x 1080, 16-pixel tiles: 120 x 68
  host::ViewCamera camera;
  std::vector<LightVolume> lights;
  std::vector<BoxVolume> boxes;
  std::uniform_real_distribution<double> u(-1, 1);
  for (int i = 0; i < 40; ++i) lights.push_back(MakeLight(kLightShapeSphere, {u(rng) * 20, u(rng) * 10, -25 + u(rng) * 15}, 2));
  for (int i = 0; i < 20; ++i) boxes.push_back(MakeBox({u(rng) * 20, u(rng) * 10, -25 + u(rng) * 15}, {1, 1, 1}));
  const int items = 60;
  LightTileSpanData sd{};
  IdentityView().Store(sd.worldToView[0]);
  View second = IdentityView();
  // Shifting the second view by 1 in x makes its spans differ from the first view's.
  second.t = {1.0, 0, 0};
  second.Store(sd.worldToView[1]);
  host::SetupTileSpanView(&sd, 0, camera, grid);
  host::SetupTileSpanView(&sd, 1, camera, grid);
  const int rows = grid.Rows(), columns = grid.Columns();
  ASSERT_EQ(rows, 68);
  ASSERT_EQ(columns, 120);
  // Each view and item gets one block of rows + 1 entries, matching blockLength; the span job runs
  // one task per view and item.
  std::vector<TileSpan> spans(2 * items * (rows + 1));
  sd.lights = {lights.data(), 40, 0};
  sd.boxes = {boxes.data(), 20, 0};
  sd.spans = {spans.data(), 0, 0};
  sd.itemsPerView = items;
  sd.blockLength = rows + 1;
  host().Run(Entry("LightTileSpanJob"), &sd, 2 * items);
  MaskRun m;
  m.views = 2;
  m.rows = rows;
  m.columns = columns;
  m.items = items;
  m.blockLength = rows + 1;
  m.wordsPerTile = 2;
  m.spans = spans;
  Run(m);
  int lightBits = 0, boxBits = 0;
  for (int v = 0; v < 2; ++v)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) {
        const uint32_t* t = m.Tile(v, r, c);
        for (int i = 0; i < items; ++i) {
          const TileSpan s = spans[(static_cast<size_t>(v) * items + i) * (rows + 1) + 1 + r];
          const bool in = static_cast<int16_t>(s & 0xFFFF) <= c && c <= static_cast<int16_t>(s >> 16);
          ASSERT_EQ(((t[i / 32] >> (i % 32)) & 1u) != 0, in);
          // Mask bits 0..39 are lights and 40..59 boxes, so both counts being positive shows both
          // kinds reach tiles in that order.
          if (in) (i < 40 ? lightBits : boxBits) += 1;
        }
      }
  EXPECT_GT(lightBits, 0);
  EXPECT_GT(boxBits, 0);
}

QUARL_INSTANTIATE_BUILDS(LightMaskTest);

}  // namespace
}  // namespace quarl::test
