#include "host/view_setup.h"

#include <cmath>

namespace quarl::host {

void SetupTileSpanView(LightTileSpanData* data, int32_t view, const ViewCamera& camera, const TileGrid& grid) {
  const int32_t columns = grid.Columns();
  const int32_t rows = grid.Rows();
  // Half the visible extent in projected units.
  const double halfHeight = camera.orthographic
                                ? static_cast<double>(camera.orthoHalfHeight)
                                : std::tan(static_cast<double>(camera.fovYDegrees) * 0.5 * 3.14159265358979323846 / 180.0);
  const double halfWidth = halfHeight * camera.aspect;
  // The share of the tile grid that the pixels fill (the last tile may be
  // partial), so that tile coordinate = pixel / tileSize.
  const double fillX = static_cast<double>(grid.width) / (static_cast<double>(columns) * grid.tileSize);
  const double fillY = static_cast<double>(grid.height) / (static_cast<double>(rows) * grid.tileSize);
  const double scaleX = fillX / (2.0 * halfWidth);
  const double scaleY = fillY / (2.0 * halfHeight);
  const double offsetX = 0.5 * fillX;
  const double offsetY = 0.5 * fillY;
  float* screen = data->screenTransform[view];
  screen[0] = static_cast<float>(scaleX);
  screen[1] = static_cast<float>(scaleY);
  screen[2] = static_cast<float>(offsetX);
  screen[3] = static_cast<float>(offsetY);
  // Boundary k at the projected y where (offsetY + y scaleY) rows = k, i.e.
  // y = (k / rows - offsetY) / scaleY: linear in k from rowBottom (k = 0)
  // to rowTop (k = rows, k rowStep = 1).
  data->rowStep = 1.0f / static_cast<float>(rows);
  data->rowBottom[view] = static_cast<float>(-offsetY / scaleY);
  data->rowTop[view] = static_cast<float>((1.0 - offsetY) / scaleY);
  data->tileCounts[0] = columns;
  data->tileCounts[1] = rows;
  data->tileCountsF[0] = static_cast<float>(columns);
  data->tileCountsF[1] = static_cast<float>(rows);
  data->nearDepth = camera.nearDepth;
  data->orthographic = camera.orthographic ? 1 : 0;
}

DepthBinMapping ComputeDepthBinMapping(const ViewCamera& camera, int32_t binCount, bool linear) {
  const double n = camera.nearDepth;
  const double f = camera.farDepth;
  double scale;
  double bias;
  if (linear) {
    scale = binCount / (f - n);
    bias = -n * scale;
  } else {
    scale = binCount / std::log2(f / n);
    bias = -std::log2(n) * scale;
  }
  return {static_cast<float>(scale), static_cast<float>(bias)};
}

void SetupDepthBins(LightDepthBinData* data, const ViewCamera& camera, int32_t binCount, bool linear) {
  const DepthBinMapping map = ComputeDepthBinMapping(camera, binCount, linear);
  data->depthScale = map.depthScale;
  data->depthBias = map.depthBias;
  data->binsPerView = binCount;
  data->chunksPerView = (binCount + QUARL_BINS_PER_CHUNK - 1) / QUARL_BINS_PER_CHUNK;
  data->linearDepth = linear ? 1 : 0;
}

}  // namespace quarl::host
