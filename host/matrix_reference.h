// Double-precision 4x4 matrices for checking the scene jobs' results:
// column-major, element (row r, column c) at 4 c + r, as the jobs store them.
#pragma once

#include <array>
#include <cmath>

namespace quarl::host::reference {

using M4 = std::array<double, 16>;

inline M4 Identity() {
  M4 m{};
  for (int k = 0; k < 4; ++k) m[5 * k] = 1;
  return m;
}

inline M4 Mul(const M4& a, const M4& b) {
  M4 m{};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k) m[4 * c + r] += a[4 * k + r] * b[4 * c + k];
  return m;
}

// Rotation by `angle` about the unit `axis` (Rodrigues' formula).
inline M4 AxisAngle(const double axis[3], double angle) {
  const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  const double x = axis[0], y = axis[1], z = axis[2];
  const double rows[3][3] = {{t * x * x + c, t * x * y - s * z, t * x * z + s * y},
                             {t * x * y + s * z, t * y * y + c, t * y * z - s * x},
                             {t * x * z - s * y, t * y * z + s * x, t * z * z + c}};
  M4 m = Identity();
  for (int r = 0; r < 3; ++r)
    for (int col = 0; col < 3; ++col) m[4 * col + r] = rows[r][col];
  return m;
}

// The library's orientation correction: a turn by -90 degrees about X
// (y goes to -z, z goes to y).
inline M4 TurnXMinus90() {
  M4 m = Identity();
  m[4 * 1 + 1] = 0;
  m[4 * 1 + 2] = -1;
  m[4 * 2 + 1] = 1;
  m[4 * 2 + 2] = 0;
  return m;
}

inline M4 Translation(const float p[3]) {
  M4 m = Identity();
  for (int r = 0; r < 3; ++r) m[12 + r] = p[r];
  return m;
}

inline M4 FromFloats(const float* f) {
  M4 m;
  for (int k = 0; k < 16; ++k) m[k] = f[k];
  return m;
}

}  // namespace quarl::host::reference
