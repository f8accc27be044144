// The camera helper fills the span record's screen mapping and row
// boundaries, and the depth-bin mapping, as the light binning jobs read them.
#include "host/view_setup.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quarl::host {
namespace {

double TileX(const LightTileSpanData& d, int view, double px) {
  return (d.screenTransform[view][2] + px * d.screenTransform[view][0]) * d.tileCountsF[0];
}
double TileY(const LightTileSpanData& d, int view, double py) {
  return (d.screenTransform[view][3] + py * d.screenTransform[view][1]) * d.tileCountsF[1];
}

TEST(ViewSetupTest, ScreenCornersLandOnPixelCornersOfTheTileGrid) {
  for (bool ortho : {false, true}) {
    ViewCamera camera;
    camera.fovYDegrees = 50.0f;
    camera.aspect = 1920.0f / 1080.0f;
    camera.nearDepth = 0.25f;
    camera.orthographic = ortho;
    camera.orthoHalfHeight = 7.0f;
    TileGrid grid;  // 1920 x 1080 in 16-pixel tiles: the last row is partial
    LightTileSpanData d{};
    SetupTileSpanView(&d, 1, camera, grid);
    EXPECT_EQ(d.tileCounts[0], 120);
    EXPECT_EQ(d.tileCounts[1], 68);
    EXPECT_EQ(d.tileCountsF[0], 120.0f);
    EXPECT_EQ(d.tileCountsF[1], 68.0f);
    EXPECT_EQ(d.nearDepth, 0.25f);
    EXPECT_EQ(d.orthographic, ortho ? 1 : 0);
    const double halfH = ortho ? 7.0 : std::tan(25.0 * 3.14159265358979 / 180.0);
    const double halfW = halfH * 1920.0 / 1080.0;
    // pixel (0, 0) .. (1920, 1080) from the bottom-left corner
    EXPECT_NEAR(TileX(d, 1, -halfW), 0.0, 1e-4);
    EXPECT_NEAR(TileX(d, 1, halfW), 1920.0 / 16, 1e-4);
    EXPECT_NEAR(TileY(d, 1, -halfH), 0.0, 1e-4);
    EXPECT_NEAR(TileY(d, 1, halfH), 1080.0 / 16, 1e-4);
    // boundary k at the height where the tile row coordinate is k
    for (int k = 0; k <= 68; ++k) {
      const double yk = d.rowBottom[1] + (k * d.rowStep) * (d.rowTop[1] - d.rowBottom[1]);
      EXPECT_NEAR(TileY(d, 1, yk), k, 1e-4) << k;
    }
  }
}

TEST(ViewSetupTest, DepthBinsSpanNearToFar) {
  ViewCamera camera;
  camera.nearDepth = 0.5f;
  camera.farDepth = 2000.0f;
  for (bool linear : {true, false}) {
    LightDepthBinData d{};
    SetupDepthBins(&d, camera, 4096, linear);
    EXPECT_EQ(d.binsPerView, 4096);
    EXPECT_EQ(d.chunksPerView, 32);
    EXPECT_EQ(d.linearDepth, linear ? 1 : 0);
    auto bin = [&](double depth) { return (linear ? depth : std::log2(depth)) * d.depthScale + d.depthBias; };
    EXPECT_NEAR(bin(0.5), 0.0, 2e-3);
    EXPECT_NEAR(bin(2000.0), 4096.0, 2e-3 * 4096);
    if (!linear) {
      EXPECT_NEAR(bin(1000.0) - bin(500.0), 4096.0 / std::log2(4000.0), 1e-2);  // one doubling
    }
  }
}

}  // namespace
}  // namespace quarl::host
