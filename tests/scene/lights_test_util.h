// Geometry shared by the light binning tests: view matrices, item records
// and double-precision view transforms.
#pragma once

#include <quarl/quarl.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace quarl::test::lights {

// The sampling oracles run their full item counts in the release and
// address-sanitizer suites; under the thread sanitizer, which runs them ten
// times slower and looks for races rather than geometry, a fraction does.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kOracleShare = 8;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kOracleShare = 8;
#else
inline constexpr int kOracleShare = 1;
#endif
#else
inline constexpr int kOracleShare = 1;
#endif

using Vec3 = std::array<double, 3>;

inline Vec3 Add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 Sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 Scale(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline double Dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 Cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline Vec3 Normalize(const Vec3& a) { return Scale(a, 1.0 / std::sqrt(Dot(a, a))); }

// A rigid world-to-view transform: view = R * world + t, stored column-major
// as the jobs read it (four float4 columns).
struct View {
  double r[3][3];  // r[row][col]
  Vec3 t;

  Vec3 Apply(const Vec3& p) const {
    Vec3 v;
    for (int i = 0; i < 3; ++i) v[i] = r[i][0] * p[0] + r[i][1] * p[1] + r[i][2] * p[2] + t[i];
    return v;
  }
  Vec3 ApplyDirection(const Vec3& p) const {
    Vec3 v;
    for (int i = 0; i < 3; ++i) v[i] = r[i][0] * p[0] + r[i][1] * p[1] + r[i][2] * p[2];
    return v;
  }
  // World point of view coordinates (x, y, z).
  Vec3 Inverse(const Vec3& v) const {
    const Vec3 q = Sub(v, t);
    Vec3 p;
    for (int i = 0; i < 3; ++i) p[i] = r[0][i] * q[0] + r[1][i] * q[1] + r[2][i] * q[2];
    return p;
  }
  void Store(float* m) const {
    for (int c = 0; c < 3; ++c) {
      for (int rr = 0; rr < 3; ++rr) m[c * 4 + rr] = static_cast<float>(r[rr][c]);
      m[c * 4 + 3] = 0.0f;
    }
    for (int rr = 0; rr < 3; ++rr) m[12 + rr] = static_cast<float>(t[rr]);
    m[15] = 1.0f;
  }
  // The matrix exactly as the job sees it, read back into doubles, so the
  // oracle and the job share one transform.
  View Rounded() const {
    float m[16];
    Store(m);
    View v;
    for (int c = 0; c < 3; ++c)
      for (int rr = 0; rr < 3; ++rr) v.r[rr][c] = m[c * 4 + rr];
    for (int rr = 0; rr < 3; ++rr) v.t[rr] = m[12 + rr];
    return v;
  }
};

inline View IdentityView() {
  View v{};
  for (int i = 0; i < 3; ++i) v.r[i][i] = 1.0;
  v.t = {0, 0, 0};
  return v;
}

// A random rotation (uniform quaternion) and translation within +-spread.
inline View RandomView(std::mt19937& rng, double spread) {
  std::normal_distribution<double> n(0.0, 1.0);
  double q[4] = {n(rng), n(rng), n(rng), n(rng)};
  const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (double& c : q) c /= len;
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  View v;
  v.r[0][0] = 1 - 2 * (y * y + z * z);
  v.r[0][1] = 2 * (x * y - z * w);
  v.r[0][2] = 2 * (x * z + y * w);
  v.r[1][0] = 2 * (x * y + z * w);
  v.r[1][1] = 1 - 2 * (x * x + z * z);
  v.r[1][2] = 2 * (y * z - x * w);
  v.r[2][0] = 2 * (x * z - y * w);
  v.r[2][1] = 2 * (y * z + x * w);
  v.r[2][2] = 1 - 2 * (x * x + y * y);
  std::uniform_real_distribution<double> u(-spread, spread);
  v.t = {u(rng), u(rng), u(rng)};
  return v;
}

inline Vec3 RandomUnit(std::mt19937& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  return Normalize(Vec3{n(rng), n(rng), n(rng)});
}

inline LightVolume MakeLight(int32_t shape, const Vec3& position, double range, const Vec3& axis = {0, 0, -1},
                             double angleDegrees = 0.0) {
  LightVolume l;
  std::memset(&l, 0xA5, sizeof l);  // unread bytes hold junk
  l.shape = shape;
  for (int i = 0; i < 3; ++i) {
    l.position[i] = static_cast<float>(position[i]);
    l.coneAxis[i] = static_cast<float>(axis[i]);
  }
  l.range = static_cast<float>(range);
  l.coneAngle = static_cast<float>(angleDegrees);
  return l;
}

inline BoxVolume MakeBox(const Vec3& center, const Vec3& extents) {
  BoxVolume b;
  std::memset(&b, 0x5A, sizeof b);
  for (int i = 0; i < 3; ++i) {
    b.center[i] = static_cast<float>(center[i]);
    b.extents[i] = static_cast<float>(extents[i]);
  }
  return b;
}

inline Vec3 Position(const LightVolume& l) { return {l.position[0], l.position[1], l.position[2]}; }
inline Vec3 Axis(const LightVolume& l) { return {l.coneAxis[0], l.coneAxis[1], l.coneAxis[2]}; }

// Points of a light's volume in world space, in double precision: for a
// sphere its surface and interior on shells, for a cone the apex, the rim,
// the cap and the side.  `steps` sets the density.  `shrink` scales the
// volume towards its apex or centre, so rounding of the float record cannot
// push a sample outside what the job sees.
template <typename Visit>
void SampleLight(const LightVolume& l, int steps, double shrink, Visit&& visit) {
  const Vec3 p = Position(l);
  const double r = static_cast<double>(l.range) * shrink;
  const double pi = 3.14159265358979323846;
  if (l.shape == kLightShapeSphere) {
    for (int shell = 1; shell <= 2; ++shell) {
      const double rr = r * (shell == 2 ? 1.0 : 0.5);
      for (int i = 0; i <= steps; ++i) {
        const double theta = pi * i / steps;
        for (int j = 0; j < 2 * steps; ++j) {
          const double phi = pi * j / steps;
          visit(Add(p, Vec3{rr * std::sin(theta) * std::cos(phi), rr * std::sin(theta) * std::sin(phi),
                            rr * std::cos(theta)}));
        }
      }
    }
    visit(p);
    return;
  }
  // Cone: an orthonormal frame around the axis.
  const Vec3 a = Normalize(Axis(l));
  const Vec3 helper = std::fabs(a[0]) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
  const Vec3 u = Normalize(Cross(a, helper));
  const Vec3 v = Cross(a, u);
  const double h = static_cast<double>(l.coneAngle) * 0.5 * pi / 180.0 * shrink;
  visit(p);
  for (int i = 0; i <= steps; ++i) {
    const double theta = h * i / steps;  // angle from the axis
    for (int j = 0; j < 2 * steps; ++j) {
      const double phi = pi * j / steps;
      const Vec3 dir = Add(Scale(a, std::cos(theta)),
                           Add(Scale(u, std::sin(theta) * std::cos(phi)), Scale(v, std::sin(theta) * std::sin(phi))));
      // cap point and points of the side towards the apex
      for (int k = 1; k <= 4; ++k) visit(Add(p, Scale(dir, r * k / 4.0)));
    }
  }
}

}  // namespace quarl::test::lights
