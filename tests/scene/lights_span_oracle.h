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

  // Distance in tiles between the projections of two points in front.
  double TileDistance(const Vec3& a, const Vec3& b) const {
    double ax = a[0], ay = a[1], bx = b[0], by = b[1];
    if (!s_.orthographic) {
      ax /= -a[2];
      ay /= -a[2];
      bx /= -b[2];
      by /= -b[2];
    }
    const double dx = (bx - ax) * s_.scaleX * s_.columns, dy = (by - ay) * s_.scaleY * s_.rows;
    return std::sqrt(dx * dx + dy * dy);
  }

  // Samples the curve c(t) between two kept points, halving until the
  // projected steps are below 0.4 tiles.
  template <typename C>
  void Refine(C& c, double t0, const Vec3& p0, double t1, const Vec3& p1, bool clip, double clipDepth, int level = 0) {
    if (level >= 16 || !(TileDistance(p0, p1) > 0.4)) return;
    const double tm = 0.5 * (t0 + t1);
    const Vec3 pm = c(tm);
    if (clip && -pm[2] < clipDepth) return;
    Add(pm);
    Refine(c, t0, p0, tm, pm, clip, clipDepth, level + 1);
    Refine(c, tm, pm, t1, p1, clip, clipDepth, level + 1);
  }

  // Adds samples of the curve c(t), t in [0, 1], at depths >= clipDepth (all
  // of it without clipping), refined on screen, and the points where it
  // crosses the clip depth, which it returns.
  template <typename C>
  std::vector<Vec3> SampleCurve(C&& c, int steps, bool clip, double clipDepth) {
    std::vector<Vec3> crossings;
    auto kept = [&](const Vec3& v) { return !clip || -v[2] >= clipDepth; };
    double tPrev = 0.0;
    Vec3 prev = c(0.0);
    if (kept(prev)) Add(prev);
    for (int i = 1; i <= steps; ++i) {
      const double t = static_cast<double>(i) / steps;
      const Vec3 cur = c(t);
      const bool kp = kept(prev), kc = kept(cur);
      if (kc) Add(cur);
      if (kp && kc) {
        Refine(c, tPrev, prev, t, cur, clip, clipDepth);
      } else if (kp != kc) {
        // bisect for the crossing on the curve itself
        double lo = tPrev, hi = t;
        for (int k = 0; k < 40; ++k) {
          const double mid = 0.5 * (lo + hi);
          (kept(c(mid)) == kp ? lo : hi) = mid;
        }
        const double tc = kp ? lo : hi;
        const Vec3 x = c(tc);
        Add(x);
        crossings.push_back(x);
        if (kp) {
          Refine(c, tPrev, prev, tc, x, clip, clipDepth);
        } else {
          Refine(c, tc, x, t, cur, clip, clipDepth);
        }
      }
      prev = cur;
      tPrev = t;
    }
    return crossings;
  }

  // A straight segment between two kept points, refined on screen.
  void Segment(const Vec3& a, const Vec3& b) {
    auto line = [&](double t) {
      return Vec3{a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t};
    };
    Add(a);
    Add(b);
    Refine(line, 0.0, a, 1.0, b, false, 0.0);
  }

 private:
  const ScreenView& s_;
  double margin_;
  Footprint fp_;
};

// Joins the clip-depth crossings of neighbouring curves with straight
// chords, which lie in the cut face of the convex clipped volume.
inline void JoinCrossings(FootprintSampler& out, const std::vector<std::vector<Vec3>>& crossings, bool closed) {
  const size_t n = crossings.size();
  for (size_t i = 0; i + (closed ? 0 : 1) < n; ++i) {
    for (const Vec3& p : crossings[i])
      for (const Vec3& q : crossings[(i + 1) % n]) out.Segment(p, q);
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
    std::vector<std::vector<Vec3>> ring;
    for (int j = 0; j < 2 * steps; ++j) {
      const double phi = 2 * pi * j / (2 * steps);
      // meridian from pole to pole
      ring.push_back(out.SampleCurve(
          [&](double t) {
            const double theta = pi * t;
            return Add(c, Vec3{r * std::sin(theta) * std::cos(phi), r * std::sin(theta) * std::sin(phi),
                               r * std::cos(theta)});
          },
          steps, clip, clipDepth));
    }
    JoinCrossings(out, ring, true);
    return out.footprint();
  }
  if (l.shape != kLightShapeCone) return out.footprint();
  const Vec3 a = Normalize(s.view.ApplyDirection(Axis(l)));
  const Vec3 helper = std::fabs(a[0]) < 0.6 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
  const Vec3 u = Normalize(Cross(a, helper));
  const Vec3 w = Cross(a, u);
  const double h = static_cast<double>(l.coneAngle) * 0.5 * pi / 180.0 * shrink;
  std::vector<std::vector<Vec3>> side, cap;
  for (int j = 0; j < 2 * steps; ++j) {
    const double phi = 2 * pi * j / (2 * steps);
    auto dir = [&](double theta) {
      return Add(Scale(a, std::cos(theta)),
                 Add(Scale(u, std::sin(theta) * std::cos(phi)), Scale(w, std::sin(theta) * std::sin(phi))));
    };
    // side line from the apex to the rim, then the cap's meridian to the tip
    side.push_back(out.SampleCurve([&](double t) { return Add(c, Scale(dir(h), r * t)); }, steps, clip, clipDepth));
    cap.push_back(out.SampleCurve([&](double t) { return Add(c, Scale(dir(h * (1 - t)), r)); }, steps, clip, clipDepth));
  }
  JoinCrossings(out, side, true);
  JoinCrossings(out, cap, true);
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
        std::vector<std::vector<Vec3>> cut;
        for (int i = 0; i <= steps; ++i) {
          const double q = -1.0 + 2.0 * i / steps;
          cut.push_back(out.SampleCurve(
              [&](double t) {
                Vec3 p = c;
                p[axis] += side * e[axis];
                p[across] += q * e[across];
                p[along] += (-1.0 + 2.0 * t) * e[along];
                return s.view.Apply(p);
              },
              steps, true, clipDepth));
        }
        JoinCrossings(out, cut, false);
      }
    }
  }
  return out.footprint();
}

// ---------------------------------------------------------------------------
// Rays through the tiles: every tile whose sample rays meet the clipped
// volume is covered.  Catches tiles inside the outline that no surface
// sample reaches (an outline far beyond the screen).
// ---------------------------------------------------------------------------

// A handful of ray parameters, without allocation.
struct Breaks {
  double t[8];
  int n = 0;
  void push_back(double v) { t[n++] = v; }
  bool empty() const { return n == 0; }
};

// The parameters along the ray o + t v where the quadratic a t^2 + b t + c
// changes sign.
inline void QuadraticRoots(double a, double b, double c, Breaks* out) {
  if (std::fabs(a) < 1e-300) {
    if (b != 0) out->push_back(-c / b);
    return;
  }
  const double disc = b * b - 4 * a * c;
  if (disc < 0) return;
  const double q = -0.5 * (b + std::copysign(std::sqrt(disc), b));
  out->push_back(q / a);
  if (q != 0) out->push_back(c / q);
}

// True when some point o + t v with t in [tMin, tMax] satisfies inside():
// tests the midpoints between the sign changes of the volume's bounding
// functions, listed in `breaks`.
template <typename Inside>
bool RayMeets(const Vec3& o, const Vec3& v, double tMin, double tMax, Breaks breaks, Inside&& inside) {
  breaks.push_back(tMin);
  breaks.push_back(tMax);
  for (int i = 1; i < breaks.n; ++i)  // insertion sort of at most 8
    for (int j = i; j > 0 && breaks.t[j - 1] > breaks.t[j]; --j) std::swap(breaks.t[j - 1], breaks.t[j]);
  for (int i = 0; i + 1 < breaks.n; ++i) {
    const double lo = std::max(breaks.t[i], tMin), hi = std::min(breaks.t[i + 1], tMax);
    if (!(lo < hi)) continue;
    const double t = 0.5 * (lo + hi);
    if (inside(Add(o, Scale(v, t)))) return true;
  }
  return false;
}

// Casts `raysPerSide`^2 rays through the inner part of every tile of `fp`'s
// grid and widens each hit tile into the footprint.
template <typename Meets>
void CastTileRays(const ScreenView& s, int raysPerSide, Footprint* fp, Meets&& meets) {
  for (int row = 0; row < s.rows; ++row) {
    for (int col = 0; col < s.columns; ++col) {
      if (!fp->Empty(row) && fp->lo[row] <= col && col <= fp->hi[row]) continue;
      bool hit = false;
      for (int i = 0; i < raysPerSide && !hit; ++i) {
        for (int j = 0; j < raysPerSide && !hit; ++j) {
          const double fx = col + 0.1 + 0.8 * (i + 0.5) / raysPerSide;
          const double fy = row + 0.1 + 0.8 * (j + 0.5) / raysPerSide;
          const double px = (fx / s.columns - s.offsetX) / s.scaleX;
          const double py = (fy / s.rows - s.offsetY) / s.scaleY;
          // view-space ray: perspective from the eye through (px, py) at
          // depth 1, orthographic along -z from (px, py)
          const Vec3 o = s.orthographic ? Vec3{px, py, 0} : Vec3{0, 0, 0};
          const Vec3 v = s.orthographic ? Vec3{0, 0, -1} : Vec3{px, py, -1};
          hit = meets(o, v);
        }
      }
      if (hit) {
        fp->lo[row] = std::min(fp->lo[row], col);
        fp->hi[row] = std::max(fp->hi[row], col);
      }
    }
  }
}

// Adds the ray hits of a light (shrunk as in LightFootprint) to fp.
inline void LightRays(const ScreenView& s, const LightVolume& l, double shrink, double clipSlack, Footprint* fp) {
  const double pi = 3.14159265358979323846;
  const Vec3 c = s.view.Apply(Position(l));
  const double r = static_cast<double>(l.range) * shrink;
  const bool cone = l.shape == kLightShapeCone;
  if (!cone && l.shape != kLightShapeSphere) return;
  const Vec3 a = cone ? Normalize(s.view.ApplyDirection(Axis(l))) : Vec3{0, 0, 0};
  const double h = std::min(static_cast<double>(l.coneAngle) * 0.5 * pi / 180.0, pi / 2) * shrink;
  const double ch = std::cos(h);
  const double tMin = s.orthographic ? -1e9 : s.nearDepth + clipSlack;
  auto inside = [&](const Vec3& p) {
    const Vec3 w = Sub(p, c);
    const double ww = Dot(w, w);
    if (ww > r * r) return false;
    if (!cone) return true;
    return Dot(w, a) >= ch * std::sqrt(ww);
  };
  CastTileRays(s, 4, fp, [&](const Vec3& o, const Vec3& v) {
    Breaks breaks;
    const Vec3 w = Sub(o, c);
    QuadraticRoots(Dot(v, v), 2 * Dot(v, w), Dot(w, w) - r * r, &breaks);
    if (breaks.empty()) return false;  // the ray misses the sphere
    if (cone) {
      const double vn = Dot(v, a), wn = Dot(w, a);
      QuadraticRoots(vn * vn - ch * ch * Dot(v, v), 2 * (vn * wn - ch * ch * Dot(v, w)), wn * wn - ch * ch * Dot(w, w),
                     &breaks);
      if (vn != 0) breaks.push_back(-wn / vn);
    }
    return RayMeets(o, v, tMin, 1e9, breaks, inside);
  });
}

// Adds the ray hits of a box (shrunk about its centre) to fp.
inline void BoxRays(const ScreenView& s, const BoxVolume& b, double shrink, double clipSlack, Footprint* fp) {
  const double tMin = s.orthographic ? s.nearDepth + clipSlack : s.nearDepth + clipSlack;
  CastTileRays(s, 4, fp, [&](const Vec3& o, const Vec3& v) {
    // the ray in world space; its view depth grows by 1 per unit of t
    const Vec3 ow = s.view.Inverse(o);
    const Vec3 vw = Sub(s.view.Inverse(v), s.view.Inverse(Vec3{0, 0, 0}));
    double lo = tMin, hi = 1e9;
    for (int k = 0; k < 3; ++k) {
      const double e = b.extents[k] * shrink;
      const double l0 = b.center[k] - e - ow[k], l1 = b.center[k] + e - ow[k];
      if (vw[k] == 0) {
        if (l0 > 0 || l1 < 0) return false;
        continue;
      }
      double t0 = l0 / vw[k], t1 = l1 / vw[k];
      if (t0 > t1) std::swap(t0, t1);
      lo = std::max(lo, t0);
      hi = std::min(hi, t1);
    }
    return lo <= hi;
  });
}

}  // namespace quarl::test::lights
