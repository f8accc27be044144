// Fills the per-view screen and depth-bin constants of the light binning
// records from a camera, as every host needs them.
#pragma once

#include <quarl/quarl.h>

#include <cstdint>

namespace quarl::host {

// A camera looking along -z in view space with y up.  A perspective camera
// sees projected points (x / d, y / d) within tan(fovY / 2) vertically and
// aspect times that horizontally; an orthographic one sees (x, y) within
// orthoHalfHeight vertically.
struct ViewCamera {
  float fovYDegrees = 60.0f;
  float aspect = 16.0f / 9.0f;  // width / height of the visible area
  float nearDepth = 0.1f;
  float farDepth = 1000.0f;
  bool orthographic = false;
  float orthoHalfHeight = 1.0f;
};

// The screen in pixels cut into square tiles; the last column and row may be
// partial.
struct TileGrid {
  int32_t width = 1920;
  int32_t height = 1080;
  int32_t tileSize = 16;
  int32_t Columns() const { return (width + tileSize - 1) / tileSize; }
  int32_t Rows() const { return (height + tileSize - 1) / tileSize; }
};

// Sets, for `view` (0 or 1), screenTransform, rowBottom and rowTop of the
// span record, and the grid-wide fields (tileCounts, tileCountsF, rowStep,
// nearDepth and the orthographic flag, all taken from this camera).  Tile
// row 0 is at the bottom of the screen, column 0 at the left; a point at
// pixel (px, py) from the bottom-left corner lands in tile
// (px / tileSize, py / tileSize).
void SetupTileSpanView(LightTileSpanData* data, int32_t view, const ViewCamera& camera, const TileGrid& grid);

// Depth-bin mapping: binCount bins spread over [nearDepth, farDepth], evenly
// in depth (linear) or in log2 of depth.
struct DepthBinMapping {
  float depthScale;
  float depthBias;
};
DepthBinMapping ComputeDepthBinMapping(const ViewCamera& camera, int32_t binCount, bool linear);

// Fills depthScale, depthBias, binsPerView, chunksPerView and linearDepth.
void SetupDepthBins(LightDepthBinData* data, const ViewCamera& camera, int32_t binCount, bool linear);

}  // namespace quarl::host
