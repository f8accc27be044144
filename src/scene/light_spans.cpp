// LightTileSpanJob: the screen-tile footprint of every light and box of up
// to two views as per-row column spans, with the shared marking steps and
// the box rasterizer.
#include "frame/build.h"

#include <cstring>

#include "frame/job_support.h"
#include "scene/light_spans.h"

namespace quarl::QUARL_BUILD_NS {

void MarkSpanPoint(SpanContext& ctx, float px, float py) {
  const float fx = (ctx.offsetX + px * ctx.scaleX) * ctx.columnsF;
  const float fy = (ctx.offsetY + py * ctx.scaleY) * ctx.rowsF;
  const int32_t column = TruncToInt(fx);
  const int32_t row = TruncToInt(fy);
  // min(row, rows - 1), taken on the height before it is truncated: a point
  // so far above the grid that its row leaves the 32-bit range (truncated,
  // -2147483648) still extends the range to the last row, or the rows
  // between it and the rest of the outline would never be swept.
  int32_t rc = fy >= static_cast<float>(ctx.rows - 1) ? ctx.rows - 1 : row;
  if (rc < 1) rc = 0;
  if (rc < ctx.minRow) ctx.minRow = static_cast<int16_t>(rc);
  if (rc > ctx.maxRow) ctx.maxRow = static_cast<int16_t>(rc);
  if (fy < 0.0f) ctx.belowGrid = true;
  if (fy >= ctx.rowsF) ctx.aboveGrid = true;
  if (row < 0 || row >= ctx.rows) return;
  int32_t c;
  if (column >= 0 && column < ctx.columns) {
    c = column;
  } else if (fx < 0.0f) {
    // A point beside the grid in a grid row: the outline runs from it into
    // the grid through the border column, which it therefore covers.
    c = 0;
  } else if (fx >= ctx.columnsF) {
    c = ctx.columns - 1;
  } else {
    return;  // NaN x
  }
  WidenSpan(ctx.block[1 + row], static_cast<int16_t>(c), static_cast<int16_t>(c));
}

int32_t CrossingColumn(const SpanContext& ctx, float x) {
  float fx = (ctx.offsetX + x * ctx.scaleX) * ctx.columnsF;
  const float last = static_cast<float>(ctx.columns - 1);
  fx = (fx != fx) ? last : (fx < last ? fx : last);
  fx = fx > 0.0f ? fx : 0.0f;
  return TruncToInt(fx);
}

float RowBoundary(const SpanContext& ctx, int32_t k) {
  return ctx.rowBottom + (static_cast<float>(k) * ctx.rowStep) * (ctx.rowTop - ctx.rowBottom);
}

namespace {

// A corner and its three neighbours: each box edge once, visited row by row.
constexpr int32_t kBoxCornerEdges[4][4] = {{0, 4, 2, 1}, {3, 7, 1, 2}, {5, 1, 7, 4}, {6, 2, 4, 7}};

struct Point2 {
  float x, y;
};

}  // namespace

// Outlines the box's view-space corners, clipped at the near depth, by the
// convex hull of their projections and sweeps the hull's edges.
void RasterizeBox(SpanContext& ctx, int32_t item) {
  const LightTileSpanData& data = *ctx.data;
  const BoxVolume& box = static_cast<const BoxVolume*>(data.boxes.data)[item - data.lights.count];
  const auto mallocTracked = Host<MallocTrackedFn>(HostFunction::kMallocTracked);
  const auto freeTracked = Host<FreeTrackedFn>(HostFunction::kFreeTracked);
  auto* corners = static_cast<ViewPoint*>(mallocTracked(96, 4, kAllocatorScratch, 0));
  std::memset(corners, 0, 96);
  auto* points = static_cast<Point2*>(mallocTracked(160, 4, kAllocatorScratch, 0));
  std::memset(points, 0, 160);
  const bool ortho = data.orthographic != 0;
  const float nearDepth = ctx.nearDepth;
  int32_t count = 0;
  int32_t leftmost = 0;
  auto append = [&](float x, float y, float d) {
    points[count] = ortho ? Point2{x, y} : Point2{x / d, y / d};
    if (count > 0 && points[count].x < points[leftmost].x) leftmost = count;
    ++count;
  };
  for (int32_t k = 0; k < 8; ++k) {
    const float px = box.center[0] + ((k & 4) ? box.extents[0] : -box.extents[0]);
    const float py = box.center[1] + ((k & 2) ? box.extents[1] : -box.extents[1]);
    const float pz = box.center[2] + ((k & 1) ? box.extents[2] : -box.extents[2]);
    corners[k] = TransformPoint(ctx.matrix, px, py, pz);
    if (corners[k].d >= nearDepth) append(corners[k].x, corners[k].y, corners[k].d);
  }
  for (const auto& row : kBoxCornerEdges) {
    const ViewPoint& a = corners[row[0]];
    const bool aBehind = a.d < nearDepth;
    for (int e = 1; e < 4; ++e) {
      const ViewPoint& n = corners[row[e]];
      if (aBehind == (n.d < nearDepth)) continue;
      const float t = (nearDepth - a.d) / (n.d - a.d);
      append(a.x + t * (n.x - a.x), a.y + t * (n.y - a.y), a.d + t * (n.d - a.d));
    }
  }
  auto* hull = static_cast<Point2*>(mallocTracked(static_cast<int64_t>(count) * 8, 4, kAllocatorScratch, 0));
  if (count > 0) std::memset(hull, 0, static_cast<size_t>(count) * 8);
  if (count > 0) {
    // Gift wrapping from the leftmost point; never more than count vertices.
    int32_t cur = leftmost;
    int32_t s = 0;
    int32_t vertices = 0;
    for (;;) {
      const Point2 p = points[cur];
      MarkSpanPoint(ctx, p.x, p.y);
      hull[s] = p;
      int32_t cand = 0;
      float rx = points[0].x - p.x;
      float ry = points[0].y - p.y;
      for (int32_t j = 0; j < count; ++j) {
        const float sx = points[j].x - p.x;
        const float sy = points[j].y - p.y;
        bool take;
        if (cand == cur) {
          take = true;
        } else {
          const float cr = sy * rx - sx * ry;
          take = cr > 0.0f || (cr == 0.0f && sy * sy + sx * sx > ry * ry + rx * rx);
        }
        if (take) {
          cand = j;
          rx = sx;
          ry = sy;
        }
      }
      if (cand == leftmost || s + 1 >= count) {
        vertices = s + 1;
        break;
      }
      cur = cand;
      ++s;
    }
    SweepRowBoundaries(ctx, [&](float yk, CrossingSpan& span) {
      auto edge = [&](const Point2& a, const Point2& b) {
        const float t = (yk - a.y) / (b.y - a.y);
        if (t < 0.0f || t > 1.0f) return;
        span.Add(a.x + (b.x - a.x) * t);
      };
      for (int32_t m = 1; m < vertices; ++m) edge(hull[m - 1], hull[m]);
      edge(hull[vertices - 1], hull[0]);
    });
  }
  if (hull != nullptr) freeTracked(hull, kAllocatorScratch);
  if (points != nullptr) freeTracked(points, kAllocatorScratch);
  freeTracked(corners, kAllocatorScratch);
}

// Fills the SpanBlock of every (view, item) index handed out.
void LightTileSpanJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  const auto* data = static_cast<const LightTileSpanData*>(jobData);
  auto* spans = static_cast<TileSpan*>(data->spans.data);
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      SpanContext ctx;
      ctx.data = data;
      ctx.view = i / data->itemsPerView;
      const int32_t item = i % data->itemsPerView;
      ctx.block = spans + static_cast<int64_t>(i) * data->blockLength;
      ctx.matrix = data->worldToView[ctx.view];
      const float* screen = data->screenTransform[ctx.view];
      ctx.scaleX = screen[0];
      ctx.scaleY = screen[1];
      ctx.offsetX = screen[2];
      ctx.offsetY = screen[3];
      ctx.columnsF = data->tileCountsF[0];
      ctx.rowsF = data->tileCountsF[1];
      ctx.columns = data->tileCounts[0];
      ctx.rows = data->tileCounts[1];
      ctx.rowBottom = data->rowBottom[ctx.view];
      ctx.rowTop = data->rowTop[ctx.view];
      ctx.rowStep = data->rowStep;
      ctx.nearDepth = data->nearDepth;
      ctx.minRow = 32767;
      ctx.maxRow = -32768;
      ctx.belowGrid = false;
      ctx.aboveGrid = false;
      for (int32_t e = 0; e < data->blockLength; ++e) ctx.block[e] = QUARL_EMPTY_SPAN;
      if (item >= data->lights.count) {
        RasterizeBox(ctx, item);
      } else if (data->orthographic != 0) {
        RasterizeOrthographicLight(ctx, item);
      } else {
        RasterizePerspectiveLight(ctx, item);
      }
    }
  });
}

}  // namespace quarl::QUARL_BUILD_NS
