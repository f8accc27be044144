// ForEachTileRect, the grouping under the tiled products' ranges, against a
// brute-force count over small runs: every tile of [t0, t1) is visited exactly
// once, no other tile is, and no rectangle holds more tiles than the arrays
// its callers size by GroupTiles, for every rectangle shape they ask for.
// The same for the bands ForEachBand cuts those rectangles into: together
// they hold every tile once, and none spans more minors (or majors) than the
// stack blocks its callers size by the band limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The header's SSE2 form, compiled here in a namespace of the test's own
// (the grouping is the same in both builds).
#define QUARL_BUILD_NS tile_rect_sse2
#define QUARL_AVX2 0
#include "tensor/matmul/blocks.h"

namespace quarl::test {
namespace {

using quarl::QUARL_BUILD_NS::ForEachBand;
using quarl::QUARL_BUILD_NS::ForEachTileRect;
using quarl::QUARL_BUILD_NS::TileRect;

// How the rectangles are cut before use: none (most 0), or into bands of at
// most `most` majors (alongMajors) or minors.
struct Bands {
  int32_t most = 0;
  bool alongMajors = false;
};

// The first fault found for one run, or an empty string.
template <int32_t GroupTiles>
std::string RunFault(int64_t t0, int64_t t1, int32_t minorTiles, int32_t majorsWanted,
                     Bands bands = {}) {
  std::vector<int> visits(static_cast<size_t>(t1 + minorTiles * int64_t{GroupTiles}), 0);
  std::string fault;
  int64_t rects = 0, lastMajor = -1;
  // One rectangle as its caller gets it: r itself, or a band of `rect`, the
  // bands of a rectangle in increasing minor or major from `bandFrom` on.
  int32_t bandFrom = 0;
  const auto check = [&](const TileRect& r, const TileRect& rect) {
    const int32_t banded = bands.alongMajors ? r.majors : r.minors;
    if (r.minors < 1 || r.majors < 1 || int64_t{r.minors} * r.majors > GroupTiles ||
        (bands.most > 0 && banded > bands.most) || r.minor0 < rect.minor0 ||
        r.minor0 + r.minors > rect.minor0 + rect.minors || r.major0 < rect.major0 ||
        r.major0 + r.majors > rect.major0 + rect.majors || r.minor0 < 0 ||
        r.minor0 + r.minors > minorTiles || rect.major0 < lastMajor ||
        (bands.alongMajors ? r.major0 : r.minor0) < bandFrom || r.t0 != t0 || r.t1 != t1 ||
        r.minorTiles != minorTiles) {
      if (fault.empty()) {
        fault = "rectangle minors " + std::to_string(r.minor0) + "+" + std::to_string(r.minors) +
                " majors " + std::to_string(r.major0) + "+" + std::to_string(r.majors);
      }
      return;
    }
    lastMajor = rect.major0;
    bandFrom = bands.alongMajors ? r.major0 + r.majors : r.minor0 + r.minors;
    for (int32_t j = 0; j < r.majors; ++j) {
      for (int32_t i = 0; i < r.minors; ++i) {
        const int64_t t = (int64_t{r.major0} + j) * minorTiles + r.minor0 + i;
        const bool inRun = t >= t0 && t < t1;
        if (r.Has(i, j) != inRun && fault.empty()) fault = "Has wrong at tile " + std::to_string(t);
        if (inRun) ++visits[static_cast<size_t>(t)];
      }
    }
  };
  try {
    ForEachTileRect<GroupTiles>(
        t0, t1, minorTiles,
        [&](const TileRect& rect) {
          // No sound grouping has more rectangles than the tiles of the
          // majors the run touches; one that never ends is stopped here.
          if (++rects > t1 - t0 + 2 * int64_t{minorTiles}) throw std::runtime_error("endless grouping");
          bandFrom = bands.alongMajors ? rect.major0 : rect.minor0;
          if (bands.most == 0) {
            check(rect, rect);
            return;
          }
          int32_t pieces = 0;
          ForEachBand(rect, bands.alongMajors, bands.most, [&](const TileRect& band) {
            if (++pieces > GroupTiles) throw std::runtime_error("endless bands");
            check(band, rect);
          });
        },
        majorsWanted);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  for (int64_t t = 0; t < static_cast<int64_t>(visits.size()) && fault.empty(); ++t) {
    const int want = t >= t0 && t < t1 ? 1 : 0;
    if (visits[static_cast<size_t>(t)] != want) {
      fault = "tile " + std::to_string(t) + " visited " + std::to_string(visits[static_cast<size_t>(t)]) +
              " times";
    }
  }
  return fault;
}

TEST(TileRectTest, EveryTileOnceInRectanglesThatFitTheGroup) {
  for (const int32_t majorsWanted : {1, 4, 16, 24, 100}) {
    for (int32_t minorTiles = 1; minorTiles <= 30; ++minorTiles) {
      for (int64_t t0 = 0; t0 < 60; t0 += 1 + t0 / 8) {
        for (int64_t t1 = t0 + 1; t1 <= t0 + 130; t1 += 1 + (t1 - t0) / 16) {
          const std::string f16 = RunFault<16>(t0, t1, minorTiles, majorsWanted);
          ASSERT_EQ(f16, "") << "GroupTiles 16, t0 " << t0 << " t1 " << t1 << " minor tiles "
                             << minorTiles << " majors wanted " << majorsWanted;
          const std::string f24 = RunFault<24>(t0, t1, minorTiles, majorsWanted);
          ASSERT_EQ(f24, "") << "GroupTiles 24, t0 " << t0 << " t1 " << t1 << " minor tiles "
                             << minorTiles << " majors wanted " << majorsWanted;
        }
      }
    }
  }
}

// The rectangles of 48 tiles and their bands, as the dense, batched, tiled
// and transposed-left products ask for them (and the other band axis and
// limits besides): minor axes both shorter and longer than a rectangle.
TEST(TileRectTest, BandsOfRectanglesOf48HoldEveryTileOnceWithinTheirLimit) {
  const Bands kBands[] = {{4, false}, {6, false}, {8, false}, {8, true}, {1, true}, {48, false}};
  for (const int32_t majorsWanted : {1, 8, 12, 48}) {
    for (const Bands bands : kBands) {
      for (int32_t minorTiles = 1; minorTiles <= 100; minorTiles += 1 + minorTiles / 16) {
        for (int64_t t0 = 0; t0 < 200; t0 += 1 + t0 / 6) {
          for (int64_t t1 = t0 + 1; t1 <= t0 + 250; t1 += 1 + (t1 - t0) / 10) {
            const std::string f = RunFault<48>(t0, t1, minorTiles, majorsWanted, bands);
            ASSERT_EQ(f, "") << "t0 " << t0 << " t1 " << t1 << " minor tiles " << minorTiles
                             << " majors wanted " << majorsWanted << " bands of " << bands.most
                             << (bands.alongMajors ? " majors" : " minors");
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarl::test
