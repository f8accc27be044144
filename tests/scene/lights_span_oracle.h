// A brute-force footprint oracle for the tile span tests, sharing nothing
// with the rasterizers: it samples the surface of each light's or box's
// volume clipped at the near depth, and the rim of the cut, in double
// precision, projects every sample and collects the tiles they land in.
#pragma once

#include <quarl/quarl.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "scene/lights_test_util.h"

namespace quarl::test::lights {

// One view's screen as the span record describes it, in doubles.
struct ScreenView {
  View view;  // the rounded matrix the job reads
  double scaleX, scaleY, offsetX, offsetY;
  int columns, rows;
  double nearDepth;
  bool orthographic;
  bool clipLights() const { return !orthographic; }
};

inline ScreenView MakeScreenView(const LightTileSpanData& d, int v, const View& view) {
  ScreenView s;
  s.view = view.Rounded();
  s.scaleX = d.screenTransform[v][0];
  s.scaleY = d.screenTransform[v][1];
  s.offsetX = d.screenTransform[v][2];
  s.offsetY = d.screenTransform[v][3];
  s.columns = d.tileCounts[0];
  s.rows = d.tileCounts[1];
  s.nearDepth = d.nearDepth;
  s.orthographic = d.orthographic != 0;
  return s;
}

// Per tile row, the lowest and highest column that samples landed in.
struct Footprint {
  std::vector<int> lo, hi;
  explicit Footprint(int rows) : lo(rows, 1 << 30), hi(rows, -(1 << 30)) {}
  bool Empty(int row) const { return lo[row] > hi[row]; }
};

class FootprintSampler {
 public:
  // `margin`: samples closer than this (in tiles) to a tile border are
  // dropped, so float rounding in the job cannot decide a test.
  FootprintSampler(const ScreenView& s, double margin) : s_(s), margin_(margin), fp_(s.rows) {}

  // A view-space point (x, y, z); d = -z must be in front of the clip depth
  // when clipping applies (the callers clip).
  void Add(const Vec3& v) {
    const double d = -v[2];
    double px = v[0], py = v[1];
    if (!s_.orthographic) {
      if (!(d > 0)) return;
      px /= d;
      py /= d;
    }
    const double fx = (s_.offsetX + px * s_.scaleX) * s_.columns;
    const double fy = (s_.offsetY + py * s_.scaleY) * s_.rows;
    if (!std::isfinite(fx) || !std::isfinite(fy)) return;
    if (std::fabs(fx - std::round(fx)) < margin_ || std::fabs(fy - std::round(fy)) < margin_) return;
    const double col = std::floor(fx), row = std::floor(fy);
    if (col < 0 || col >= s_.columns || row < 0 || row >= s_.rows) return;
    const int r = static_cast<int>(row), c = static_cast<int>(col);
    fp_.lo[r] = std::min(fp_.lo[r], c);
    fp_.hi[r] = std::max(fp_.hi[r], c);
  }
  const Footprint& footprint() const { return fp_; }

 private:
  const ScreenView& s_;
  double margin_;
  Footprint fp_;
};

// Adds the samples of a polyline a(t), t in [0, 1], that lie at depths >=
// clip, and the points where it crosses the clip depth.
template <typename Curve>
void SampleClippedCurve(FootprintSampler& out, Curve&& a, int steps, bool clip, double clipDepth) {
  Vec3 prev = a(0.0);
  auto depth = [](const Vec3& v) { return -v[2]; };
  if (!clip || depth(prev) >= clipDepth) out.Add(prev);
  for (int i = 1; i <= steps; ++i) {
    const Vec3 cur = a(static_cast<double>(i) / steps);
    if (!clip || depth(cur) >= clipDepth) out.Add(cur);
    if (clip && (depth(prev) - clipDepth) * (depth(cur) - clipDepth) < 0) {
      const double t = (clipDepth - depth(prev)) / (depth(cur) - depth(prev));
      out.Add(Add(prev, Scale(Sub(cur, prev), t)));
    }
    prev = cur;
  }
}

// Footprint of a light (view-space sampling of its record's values).
// `shrink` < 1 pulls the volume in slightly (radius and angle) so the
// samples stay inside what the float job sees.
inline Footprint LightFootprint(const ScreenView& s, const LightVolume& l, int steps, double shrink, double margin,
                                double clipSlack) {
  FootprintSampler out(s, margin);
  const bool clip = s.clipLights();
  const double clipDepth = s.nearDepth + clipSlack;
  const double pi = 3.14159265358979323846;
  const Vec3 c = s.view.Apply(Position(l));
  const double r = static_cast<double>(l.range) * shrink;
  if (l.shape == kLightShapeSphere) {
    for (int j = 0; j < 2 * steps; ++j) {
      const double phi = 2 * pi * j / (2 * steps);
      // meridian from pole to pole
      SampleClippedCurve(
          out,
          [&](double t) {
            const double theta = pi * t;
            return Add(c, Vec3{r * std::sin(theta) * std::cos(phi), r * std::sin(theta) * std::sin(phi),
                               r * std::cos(theta)});
          },
          steps, clip, clipDepth);
    }
    return out.footprint();
  }
  if (l.shape != kLightShapeCone) return out.footprint();
  const Vec3 a = Normalize(s.view.ApplyDirection(Axis(l)));
  const Vec3 helper = std::fabs(a[0]) < 0.6 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
  const Vec3 u = Normalize(Cross(a, helper));
  const Vec3 w = Cross(a, u);
  const double h = static_cast<double>(l.coneAngle) * 0.5 * pi / 180.0 * shrink;
  for (int j = 0; j < 2 * steps; ++j) {
    const double phi = 2 * pi * j / (2 * steps);
    auto dir = [&](double theta) {
      return Add(Scale(a, std::cos(theta)),
                 Add(Scale(u, std::sin(theta) * std::cos(phi)), Scale(w, std::sin(theta) * std::sin(phi))));
    };
    // side line from the apex to the rim, then the cap's meridian to the tip
    SampleClippedCurve(out, [&](double t) { return Add(c, Scale(dir(h), r * t)); }, steps, clip, clipDepth);
    SampleClippedCurve(out, [&](double t) { return Add(c, Scale(dir(h * (1 - t)), r)); }, steps, clip, clipDepth);
  }
  return out.footprint();
}

// Footprint of a box, clipped at the near depth in both projections.
inline Footprint BoxFootprint(const ScreenView& s, const BoxVolume& b, int steps, double shrink, double margin,
                              double clipSlack) {
  FootprintSampler out(s, margin);
  const double clipDepth = s.nearDepth + clipSlack;
  const Vec3 c{b.center[0], b.center[1], b.center[2]};
  const Vec3 e{b.extents[0] * shrink, b.extents[1] * shrink, b.extents[2] * shrink};
  // Each face as lines along one of its axes; lines of both families.
  for (int axis = 0; axis < 3; ++axis) {
    for (int side = -1; side <= 1; side += 2) {
      const int ua = (axis + 1) % 3, va = (axis + 2) % 3;
      for (int family = 0; family < 2; ++family) {
        const int along = family == 0 ? ua : va, across = family == 0 ? va : ua;
        for (int i = 0; i <= steps; ++i) {
          const double q = -1.0 + 2.0 * i / steps;
          SampleClippedCurve(
              out,
              [&](double t) {
                Vec3 p = c;
                p[axis] += side * e[axis];
                p[across] += q * e[across];
                p[along] += (-1.0 + 2.0 * t) * e[along];
                return s.view.Apply(p);
              },
              steps, true, clipDepth);
        }
      }
    }
  }
  return out.footprint();
}

}  // namespace quarl::test::lights
