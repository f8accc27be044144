// The per-index state of LightTileSpanJob and the marking steps its three
// rasterizers share: MarkSpanPoint, the crossing-column rule and the
// row-boundary sweep.
#pragma once

#include "frame/build.h"

#include <cstdint>

#include <quarl/quarl.h>

#include "scene/light_common.h"

namespace quarl::QUARL_BUILD_NS {

// Working values of one job index: the item's block, the view's constants
// and the row range marked so far.
struct SpanContext {
  const LightTileSpanData* data;
  TileSpan* block;     // the item's SpanBlock; entry 1 + r is tile row r
  const float* matrix;  // the view's worldToView, four float4 columns
  int32_t view;
  float scaleX, scaleY, offsetX, offsetY;
  float columnsF, rowsF;
  int32_t columns, rows;
  float rowBottom, rowTop, rowStep;
  float nearDepth;
  int16_t minRow;
  int16_t maxRow;
  // Some marked point lay below row 0 or above the last row: the grid's
  // outer boundary on that side is swept too, since the outline crosses it.
  bool belowGrid;
  bool aboveGrid;
};

inline int16_t SpanMin(TileSpan s) { return static_cast<int16_t>(s & 0xFFFFu); }
inline int16_t SpanMax(TileSpan s) { return static_cast<int16_t>(s >> 16); }
inline TileSpan MakeSpan(int32_t lo, int32_t hi) {
  return (static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16) | static_cast<uint16_t>(lo);
}

// Widens a span with [lo, hi] (signed 16-bit comparisons).
inline void WidenSpan(TileSpan& s, int16_t lo, int16_t hi) {
  const int16_t mn = SpanMin(s) < lo ? SpanMin(s) : lo;
  const int16_t mx = SpanMax(s) > hi ? SpanMax(s) : hi;
  s = MakeSpan(mn, mx);
}

// Marks the projected point (px, py): extends the row range (points off the
// grid extend it to the border row) and widens the span of the point's row.
void MarkSpanPoint(SpanContext& ctx, float px, float py);

// The grid column of an outline crossing at projected x, clamped into the
// grid; NaN gives the last column.
int32_t CrossingColumn(const SpanContext& ctx, float x);

// Projected height of row boundary k.
float RowBoundary(const SpanContext& ctx, int32_t k);

// The columns where an outline crosses one row boundary.
struct CrossingSpan {
  const SpanContext& ctx;
  bool outer = false;  // a grid border: NaN crossings there mean none
  int16_t lo = 32767;
  int16_t hi = -32768;
  void Add(float x) {
    if (outer && x != x) return;
    const int16_t c = static_cast<int16_t>(CrossingColumn(ctx, x));
    lo = c < lo ? c : lo;
    hi = c > hi ? c : hi;
  }
};

// Clamps the row range to the grid, then for every row boundary inside it
// calls crossings(y_k, span) and widens the two rows beside the boundary with
// the span's columns.  When the item reaches past the grid's bottom or top,
// boundary 0 or `rows` is swept as well (widening its one grid row), so that
// rows the outline leaves through the grid border keep their columns.
// Finally writes the header (minRow, maxRow).
template <typename Crossings>
void SweepRowBoundaries(SpanContext& ctx, Crossings&& crossings) {
  if (ctx.minRow < 0) ctx.minRow = 0;
  if (ctx.maxRow > ctx.rows - 1) ctx.maxRow = static_cast<int16_t>(ctx.rows - 1);
  auto sweep = [&](int32_t k) {
    CrossingSpan span{ctx, k == 0 || k == ctx.rows};
    crossings(RowBoundary(ctx, k), span);
    if (k < ctx.rows) WidenSpan(ctx.block[1 + k], span.lo, span.hi);
    if (k > 0) WidenSpan(ctx.block[k], span.lo, span.hi);
  };
  if (ctx.maxRow >= ctx.minRow + 1) {
    for (int32_t k = ctx.minRow + 1; k <= ctx.maxRow; ++k) sweep(k);
  }
  if (ctx.minRow <= ctx.maxRow) {
    if (ctx.belowGrid && ctx.minRow == 0) sweep(0);
    if (ctx.aboveGrid && ctx.maxRow == ctx.rows - 1) sweep(ctx.rows);
  }
  ctx.block[0] = MakeSpan(ctx.minRow, ctx.maxRow);
}

// Arctangent of the light rasterizers: a polynomial on [0, 1], reflected
// above it; exact at 0 and +-infinity, NaN for NaN.
float PolyAtan(float v);

// The three rasterizers: each fills the item's block for ctx's view.
void RasterizeBox(SpanContext& ctx, int32_t item);
void RasterizePerspectiveLight(SpanContext& ctx, int32_t item);
void RasterizeOrthographicLight(SpanContext& ctx, int32_t item);

}  // namespace quarl::QUARL_BUILD_NS
