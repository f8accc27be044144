// LightTileMaskJob: per-tile item masks of one tile row of one view from the
// column spans of the span table.
#include "frame/build.h"

#include <cstring>

#include "frame/job_support.h"
#include "scene/light_spans.h"

namespace quarl::QUARL_BUILD_NS {

// Sets, in every tile of the row, the bit of each item whose span in that
// row covers the tile's column.  The row's non-empty spans are gathered once
// into two compact tracked buffers.
void LightTileMaskJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  const auto* data = static_cast<const LightTileMaskData*>(jobData);
  const auto* spans = static_cast<const TileSpan*>(data->spans.data);
  auto* masks = static_cast<uint32_t*>(data->tileMasks.data);
  const int32_t n = data->itemsPerView;
  const auto mallocTracked = Host<MallocTrackedFn>(HostFunction::kMallocTracked);
  const auto freeTracked = Host<FreeTrackedFn>(HostFunction::kFreeTracked);
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      const int32_t view = i / data->tileRowsPerView;
      const int32_t row = i % data->tileRowsPerView;
      auto* rowItems = static_cast<int16_t*>(mallocTracked(static_cast<int64_t>(n) * 2, 2, kAllocatorScratch, 0));
      auto* rowSpans = static_cast<TileSpan*>(mallocTracked(static_cast<int64_t>(n) * 4, 2, kAllocatorScratch, 0));
      if (n > 0) {
        std::memset(rowItems, 0, static_cast<size_t>(n) * 2);
        std::memset(rowSpans, 0, static_cast<size_t>(n) * 4);
      }
      int32_t collected = 0;
      if (n != 0) {
        for (int32_t j = 0; j < n; ++j) {
          const TileSpan s =
              spans[(static_cast<int64_t>(view) * n + j) * data->blockLength + 1 + row];
          if (SpanMin(s) <= SpanMax(s)) {
            rowItems[collected] = static_cast<int16_t>(j);
            rowSpans[collected] = s;
            ++collected;
          }
        }
      }
      if (data->tileColumns > 0 && collected > 0) {
        // Every tile of the row whose column lies in an item's span gets the
        // item's bit.  Walking each span's columns sets the same bits as
        // testing every (column, item) pair, in fewer steps.
        const int64_t rowTile = (static_cast<int64_t>(view) * data->tileRowsPerView + row) * data->tileColumns;
        for (int32_t k = 0; k < collected; ++k) {
          const int32_t lo = SpanMin(rowSpans[k]) > 0 ? SpanMin(rowSpans[k]) : 0;
          const int32_t hi = SpanMax(rowSpans[k]) < data->tileColumns - 1 ? SpanMax(rowSpans[k]) : data->tileColumns - 1;
          if (lo > hi) continue;
          const int16_t j = rowItems[k];
          const uint32_t bit = 1u << (j % 32);
          uint32_t* word = masks + (rowTile + lo) * data->wordsPerTile + j / 32;
          for (int32_t col = lo; col <= hi; ++col, word += data->wordsPerTile) *word |= bit;
        }
      }
      if (rowItems != nullptr) freeTracked(rowItems, kAllocatorScratch);
      if (rowSpans != nullptr) freeTracked(rowSpans, kAllocatorScratch);
    }
  });
}

}  // namespace quarl::QUARL_BUILD_NS
