// RasterizePerspectiveLight: tile spans of a sphere or cone light in a
// perspective view, clipped at the near depth.
#include "frame/build.h"

#include <cmath>
#include <initializer_list>

#include "scene/light_spans.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

constexpr float kFloatMax = 3.4028235e38f;

// A view-space vector (x, y, d), d the depth.
struct V3 {
  float x, y, d;
};

V3 Add(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.d + b.d}; }
V3 Sub(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.d - b.d}; }
V3 Mul(float s, V3 a) { return {s * a.x, s * a.y, s * a.d}; }
float Dot(V3 a, V3 b) { return (a.x * b.x + a.y * b.y) + a.d * b.d; }
V3 Cross(V3 a, V3 b) { return {a.y * b.d - a.d * b.y, a.d * b.x - a.x * b.d, a.x * b.y - a.y * b.x}; }
V3 Normalize(V3 v) {
  const float len = std::sqrt((v.x * v.x + v.y * v.y) + v.d * v.d);
  return {v.x / len, v.y / len, v.d / len};
}

// Arctangent by a degree-17 odd polynomial on [0, 1] and the reflection
// pi/2 - atan(1/a) above it; the AVX2 build fuses its multiply-adds.
}  // namespace

float PolyAtan(float v) {
  const float a = std::fabs(v);
  const bool reflect = a > 1.0f;
  const float q = reflect ? 1.0f / a : a;
  const float z = q * q;
  const float z2 = z * z;
  const float z4 = z2 * z2;
  const float p01 = MulAdd(0.19992696f, z, -0.33333102f);
  const float p23 = MulAdd(0.10634793f, z, -0.14202736f);
  const float p45 = MulAdd(0.04250499f, z, -0.07489009f);
  const float p67 = MulAdd(0.002823639f, z, -0.015956903f);
  const float poly = MulAdd(z4, MulAdd(z2, p67, p45), MulAdd(z2, p23, p01));
  const float p = MulAdd(q, z * poly, q);
  return std::copysign(reflect ? 1.5707964f - p : p, v);
}

namespace {

// The half-angle solutions of a cos t + b sin t = c for the direction
// A + s (cos t N + sin t K) of the cone's side that points, in the (y, d)
// plane, from P towards the line {y = qy, d = qd}.
void SolveConeCrossingAngles(float qd, V3 p, V3 axis, float s, V3 n, V3 k, float qy, float* theta1, float* theta2) {
  auto cross2 = [](float uy, float ud, V3 v) { return uy * v.d - ud * v.y; };
  const float hy = p.y - qy;
  const float hd = p.d - qd;
  const float a = s * cross2(hy, hd, n);
  const float b = s * cross2(hy, hd, k);
  const float c = -cross2(hy, hd, axis);
  const float x = a + c;
  const float y = b;
  const float root = std::sqrt(a * a + b * b - c * c);
  float t1 = (y + root) / x;
  float t2 = (y - root) / x;
  // With a + c exactly 0 one root is t = pi and the other reads 0 / 0; the
  // product of the tangents, (c - a) / (c + a), gives that one instead.
  if (t1 != t1 && root == root) t1 = (c - a) / (y - root);
  if (t2 != t2 && root == root) t2 = (c - a) / (y + root);
  *theta1 = 2.0f * PolyAtan(t1);
  *theta2 = 2.0f * PolyAtan(t2);
}

}  // namespace

void RasterizePerspectiveLight(SpanContext& ctx, int32_t item) {
  const LightVolume& light = static_cast<const LightVolume*>(ctx.data->lights.data)[item];
  if (light.shape != kLightShapeCone && light.shape != kLightShapeSphere) return;
  const bool cone = light.shape == kLightShapeCone;
  const float nearD = ctx.nearDepth;
  const float* m = ctx.matrix;
  auto mark = [&](V3 p) { MarkSpanPoint(ctx, p.x / p.d, p.y / p.d); };
  auto markAtNear = [&](V3 p) { MarkSpanPoint(ctx, p.x / nearD, p.y / nearD); };

  const ViewPoint cv = TransformPoint(m, light.position[0], light.position[1], light.position[2]);
  const V3 c{cv.x, cv.y, cv.d};
  const float cx = c.x, cy = c.y, dC = c.d;
  const float r = light.range;
  // Nothing of the volume lies in front of the near depth.
  if (dC + r < nearD) return;
  if (dC >= nearD) mark(c);

  float ax = light.coneAxis[0], ay = light.coneAxis[1], az = light.coneAxis[2];
  float vx = (m[0] * ax + m[4] * ay) + m[8] * az;
  float vy = (m[1] * ax + m[5] * ay) + m[9] * az;
  float vz = (m[2] * ax + m[6] * ay) + m[10] * az;
  const float axisLength = std::sqrt((vx * vx + vy * vy) + vz * vz);
  const float azNorm = vz / axisLength;
  const V3 ad{vx / axisLength, vy / axisLength, -azNorm};
  const float cosH = std::cos((light.coneAngle * 0.5f) * 0.017453292f);
  const float r2 = r * r;
  const float nearOffset = nearD - dC;
  const float rhoN = std::sqrt(r2 - nearOffset * nearOffset);
  const float rc = r * cosH;
  const V3 b = Add(c, Mul(rc, ad));
  const float rho = std::sqrt(r2 - rc * rc);
  const float tanH = rho / rc;
  auto inCone = [&](V3 p) { return Dot(Normalize(Sub(p, c)), ad) >= cosH; };
  // A point of the side, w from the apex, lies on the cone's own nappe and
  // not beyond the rim.  An opening angle of 180 degrees puts h at or just
  // past a right angle in f32 (cosH <= 0): the side is then the flat disc of
  // the rim, whose points the two comparisons would split by rounding, so
  // such a cone takes every side point within the range of the apex.
  const bool flatSide = !(cosH > 0.0f);
  auto inNappe = [&](V3 w) {
    if (Dot(Normalize(w), ad) >= 0.0f && Dot(w, ad) <= rc) return true;
    return flatSide && Dot(w, w) <= r2;
  };
  auto markSpherePoint = [&](V3 p) {
    if (!cone || inCone(p)) mark(p);
  };

  // Extremes of the sphere in one plane through its centre: (u, d) are the
  // plane's in-plane coordinate and the depth, cu the centre's.  Candidates
  // are the near section's ends (when the near depth cuts the sphere) and
  // the tangent points from the eye in front of it.  hi/lo keep the largest
  // and smallest view coordinate; every real candidate is reported too.
  struct Extreme {
    float u, d;
  };
  auto sphereExtremes = [&](float cu, Extreme* hi, Extreme* lo, Extreme* candidates, int* count) {
    const float len = std::sqrt(cu * cu + dC * dC);
    const float uu = cu / len, ud = dC / len;
    const float tangentRoot = std::sqrt(len * len - r2);
    const float h = (r * tangentRoot) / len;
    const float g = (tangentRoot * h) / r;
    *count = 0;
    if (dC - r < nearD) {
      *hi = {cu + rhoN, nearD};
      *lo = {cu - rhoN, nearD};
      candidates[(*count)++] = *hi;
      candidates[(*count)++] = *lo;
    } else {
      *hi = {-kFloatMax, 1.0f};
      *lo = {kFloatMax, 1.0f};
    }
    if (len * len >= r2) {
      const Extreme t[2] = {{g * uu - h * ud, g * ud + h * uu}, {g * uu + h * ud, g * ud - h * uu}};
      for (const Extreme& e : t) {
        if (e.d < nearD) continue;
        candidates[(*count)++] = e;
        if (hi->u < e.u) *hi = e;
        if (e.u < lo->u) *lo = e;
      }
    }
  };
  Extreme up, lo, right, left;
  Extreme vertical[4], horizontal[4];
  int verticalCount, horizontalCount;
  sphereExtremes(cy, &up, &lo, vertical, &verticalCount);
  sphereExtremes(cx, &right, &left, horizontal, &horizontalCount);
  markSpherePoint({cx, up.u, up.d});
  markSpherePoint({cx, lo.u, lo.d});
  markSpherePoint({right.u, cy, right.d});
  markSpherePoint({left.u, cy, left.d});
  // The larger view y is not always the larger projected y when one end is
  // at the near depth and the other a tangent point behind it in depth:
  // mark every candidate, each a point of the clipped sphere.
  for (int i = 0; i < verticalCount; ++i) markSpherePoint({cx, vertical[i].u, vertical[i].d});
  for (int i = 0; i < horizontalCount; ++i) markSpherePoint({horizontal[i].u, cy, horizontal[i].d});

  V3 rimU{}, rimV{}, n{}, k{}, s1{}, s2{};
  bool crosses = false;
  if (cone) {
    // Rim extremes in y (e = x) and in x (e = y).
    for (int axisIndex = 0; axisIndex < 2; ++axisIndex) {
      const bool ex = axisIndex == 0;
      const V3 e = ex ? V3{1, 0, 0} : V3{0, 1, 0};
      const float ade = ex ? ad.x : ad.y;
      V3 u = std::fabs(std::fabs(ade) - 1.0f) < 1e-6f ? (ex ? V3{0, 1, 0} : V3{1, 0, 0}) : Normalize(Cross(ad, e));
      const V3 v = Cross(ad, u);
      if (ex) {
        rimU = u;
        rimV = v;
      }
      const float up_ = ex ? u.y : u.x;
      const float vp = ex ? v.y : v.x;
      const float bp = ex ? b.y : b.x;
      const float s1v = std::sqrt(vp * vp + v.d * v.d);
      if (s1v < 1e-6f) {
        const V3 p1 = Add(b, Mul(rho, u));
        const V3 p2 = Sub(b, Mul(rho, u));
        if (p1.d >= nearD) mark(p1);
        if (p2.d >= nearD) mark(p2);
        continue;
      }
      const float s0 = std::sqrt(up_ * up_ + u.d * u.d);
      const float alpha = -(up_ * bp + u.d * b.d) / s0;
      const float beta = -(vp * bp + v.d * b.d) / s1v;
      const float rs1 = rho * s1v;
      const float s0r = s0 * rho;
      const float mm = beta / (rs1 * rs1);
      const float kk = alpha / (s0r * s0r);
      const float q = 1.0f / ((mm * mm) * (rs1 * rs1));
      const float a2 = (kk * kk) * q + 1.0f / (s0r * s0r);
      const float b2 = (-2.0f * kk) * q;
      const float disc = b2 * b2 - (4.0f * a2) * (q - 1.0f);
      const float zs[2] = {(std::sqrt(disc) - b2) / (2.0f * a2), (-b2 - std::sqrt(disc)) / (2.0f * a2)};
      for (float z : zs) {
        const V3 p = Add(Add(b, Mul(z / s0, u)), Mul((1.0f - kk * z) / (mm * s1v), v));
        if (p.d >= nearD) mark(p);
      }
    }

    // Where the rim circle meets the near plane.
    {
      const V3 w = Normalize(V3{ad.y, -ad.x, 0.0f});
      const V3 q = Cross(w, ad);
      const float s = (nearD - b.d) / q.d;
      if (std::fabs(s) <= rho) {
        const V3 m0 = Add(b, Mul(s, q));
        const float hc = std::sqrt(rho * rho - s * s);
        mark(Add(m0, Mul(hc, w)));
        mark(Sub(m0, Mul(hc, w)));
      }
    }

    // Section of the cone's side by the near plane: its extremes in y, x.
    const float rimSpread = rho * std::sqrt(1.0f - azNorm * azNorm);
    const float rimLow = b.d - rimSpread;
    const float rimHigh = b.d + rimSpread;
    const float lowest = (dC != dC) ? rimLow : (dC < rimLow ? dC : rimLow);
    const float highest = (dC != dC) ? rimHigh : (dC > rimHigh ? dC : rimHigh);
    crosses = lowest <= nearD && nearD <= highest;
    n = Normalize(Cross(ad, c));
    if (n.x + n.y + n.d == 0.0f) n = {1.0f, 0.0f, 0.0f};
    if (n.x != n.x || n.y != n.y || n.d != n.d) {
      // The axis points along the line of sight through the apex: any unit
      // vector across the axis spans the side's directions.
      const float fx = std::fabs(ad.x), fy = std::fabs(ad.y), fd = std::fabs(ad.d);
      const V3 e = (fx <= fy && fx <= fd) ? V3{1, 0, 0} : (fy <= fd ? V3{0, 1, 0} : V3{0, 0, 1});
      n = Normalize(Cross(ad, e));
    }
    k = Cross(ad, n);
    auto sidePoint = [&](float theta) {
      const V3 dir = Add(ad, Mul(tanH, Add(Mul(std::cos(theta), n), Mul(std::sin(theta), k))));
      const float f = (nearD - dC) / dir.d;
      return Add(c, Mul(f, dir));
    };
    if (crosses) {
      for (int coord = 0; coord < 2; ++coord) {
        const float adc = coord == 0 ? ad.y : ad.x;
        const float nc = coord == 0 ? n.y : n.x;
        const float kc = coord == 0 ? k.y : k.x;
        const float yc = ad.d * nc - adc * n.d;
        const float xa = adc * k.d - ad.d * kc;
        const float xc = tanH * (kc * n.d - nc * k.d);
        const float xSum = xa + xc;
        const float t1 = ad.d * kc - adc * k.d;
        const float t2 = adc * n.d - ad.d * nc;
        const float t3 = nc * k.d - kc * n.d;
        const float disc = (t1 * t1 + t2 * t2) - (tanH * tanH) * (t3 * t3);
        const float root = std::sqrt(disc);
        float tan1 = (yc + root) / xSum;
        float tan2 = (yc - root) / xSum;
        // A zero denominator turns one root into 0 / 0: take it from the
        // product of the two tangents instead.
        if (tan1 != tan1 && root == root) tan1 = (xc - xa) / (yc - root);
        if (tan2 != tan2 && root == root) tan2 = (xc - xa) / (yc + root);
        for (float theta : {2.0f * PolyAtan(tan1), 2.0f * PolyAtan(tan2)}) {
          const V3 p = sidePoint(theta);
          if (inNappe(V3{p.x - cx, p.y - cy, nearD - dC})) markAtNear(p);
        }
      }
    }

    // Silhouette lines of the side, seen from outside the cone.
    if (Dot(Normalize(Mul(-1.0f, c)), ad) < cosH) {
      const float cad = Dot(c, ad);
      const float s = cad == 0.0f ? 1e-6f : -cad;
      const float sgn = s < 0.0f ? -1.0f : 1.0f;
      const V3 e = Add(c, Mul(s, ad));
      const float rhoE = (std::fabs(s) * rho) / rc;
      const float ek = Dot(e, k);
      const float a0 = -Dot(n, e) / ek;
      const float a1 = (rhoE * rhoE) / ek;
      const float root = std::sqrt(4.0f * (a0 * a0) + 4.0f);
      const float w0 = 2.0f / root;
      const float w1 = (2.0f * a0) / root;
      const float delta = (a0 + a1) * w0 - w1;
      const float hc = std::sqrt(rhoE * rhoE - delta * delta);
      const float n1 = delta * w1 + hc * w0, k1 = hc * w1 - delta * w0;
      const float n2 = delta * w1 - hc * w0, k2 = -delta * w0 - hc * w1;
      if (std::fabs(s) >= 1e-3f * std::sqrt(Dot(c, c))) {
        const V3 t1 = Add(Add(e, Mul(n1, n)), Mul(k1, k));
        const V3 t2 = Add(Add(e, Mul(n2, n)), Mul(k2, k));
        s1 = Mul(sgn * r, Normalize(Sub(t1, c)));
        s2 = Mul(sgn * r, Normalize(Sub(t2, c)));
      } else {
        // The axis point nearest the eye is (almost) the apex, so the
        // tangent points lie within rounding of it: take their offsets from
        // the apex directly instead of subtracting two nearly equal points.
        s1 = Mul(sgn * r, Normalize(Add(Add(Mul(s, ad), Mul(n1, n)), Mul(k1, k))));
        s2 = Mul(sgn * r, Normalize(Add(Add(Mul(s, ad), Mul(n2, n)), Mul(k2, k))));
      }
    }
    for (float yb : {ctx.rowBottom, ctx.rowTop}) {
      const float t = (yb * dC - cy) / (s1.y - yb * s1.d);
      if (t >= 0.0f && t <= 1.0f) {
        const V3 p = Add(c, Mul(t, s1));
        if (p.d >= nearD) mark(p);
      }
    }
  }

  SweepRowBoundaries(ctx, [&](float yk, CrossingSpan& span) {
    if (cone) {
      for (const V3& s : {s1, s2}) {
        const float t = (yk * dC - cy) / (s.y - yk * s.d);
        if (t >= 0.0f && t <= 1.0f) {
          const float d = dC + t * s.d;
          if (d >= nearD) span.Add((cx + t * s.x) / d);
        }
      }
      const float h0 = Dot(ad, b);
      const V3 e1{1.0f, yk, 1.0f}, e2{-1.0f, yk, 1.0f};
      const V3 q1 = Mul(h0 / Dot(ad, e1), e1);
      const V3 q2 = Mul(h0 / Dot(ad, e2), e2);
      float q1u = Dot(Sub(q1, b), rimU), q1v = Dot(Sub(q1, b), rimV);
      const float q2u = Dot(Sub(q2, b), rimU), q2v = Dot(Sub(q2, b), rimV);
      float du = q2u - q1u, dv = q2v - q1v;
      float dl = std::sqrt(du * du + dv * dv);
      if (!(dl > 1e-3f * (std::fabs(q1u) + std::fabs(q1v)) && dl < kFloatMax)) {
        // Q1 and Q2 nearly coincide (the line passes close to the eye) or do
        // not exist (it never reaches x = +-1): take the line as the
        // intersection of the rim plane with the boundary plane y = y_k d.
        const V3 boundaryNormal{0.0f, 1.0f, -yk};
        const V3 dir = Cross(ad, boundaryNormal);
        const V3 q0 = Mul(h0 / Dot(dir, dir), Cross(boundaryNormal, dir));
        q1u = Dot(Sub(q0, b), rimU);
        q1v = Dot(Sub(q0, b), rimV);
        du = Dot(dir, rimU);
        dv = Dot(dir, rimV);
        dl = std::sqrt(du * du + dv * dv);
      }
      const float deltaU = du / dl, deltaV = dv / dl;
      const float dist = q1u * deltaV - q1v * deltaU;
      if (dist <= rho) {
        const float hc = std::sqrt(rho * rho - dist * dist);
        const float pu[2] = {dist * deltaV + hc * deltaU, dist * deltaV - hc * deltaU};
        const float pv[2] = {dist * -deltaU + hc * deltaV, dist * -deltaU - hc * deltaV};
        for (int i = 0; i < 2; ++i) {
          const V3 p = Add(Add(b, Mul(pu[i], rimU)), Mul(pv[i], rimV));
          if (p.d >= nearD) span.Add(p.x / p.d);
        }
      }
      if (crosses) {
        float theta1, theta2;
        SolveConeCrossingAngles(nearD, c, ad, tanH, n, k, yk * nearD, &theta1, &theta2);
        for (float theta : {theta1, theta2}) {
          const V3 dir = Add(ad, Mul(tanH, Add(Mul(std::cos(theta), n), Mul(std::sin(theta), k))));
          // The side line meets the boundary at the near depth; when it runs
          // (almost) within the near plane, as for an apex on it, the depth
          // equation reads 0 / 0 and the height equation gives the reach.
          const bool level = std::fabs(dir.d) < 1e-3f * std::fabs(dir.y);
          const float f = level ? (yk * nearD - cy) / dir.y : (nearD - dC) / dir.d;
          const float px = cx + f * dir.x;
          if (inNappe(V3{px - cx, yk * nearD - cy, nearD - dC})) span.Add(px / nearD);
        }
      }
    }
    // The sphere's section by the boundary plane: tangent points from the
    // eye, or the ends of its chord at the near depth.
    const float yn = yk * nearD;
    const float dy = yn - cy;
    const float hw = std::sqrt(rhoN * rhoN - dy * dy);
    V3 first{cx - hw, yn, nearD};
    V3 second{cx + hw, yn, nearD};
    const float planeNorm = std::sqrt(yk * yk + 1.0f);
    const float sn = (cy - yk * dC) / planeNorm;
    if (sn * sn <= r2) {
      const V3 mv{0.0f, yk / planeNorm, 1.0f / planeNorm};
      const float cm = Dot(c, mv);
      const float radius = std::sqrt(r2 - sn * sn);
      const float len = std::sqrt(cm * cm + cx * cx);
      if (len * len >= radius * radius) {
        const float u0 = cm / len, u1 = cx / len;
        const float g = std::sqrt(len * len - radius * radius);
        const float hh = (radius * g) / len;
        const float along = (g * hh) / radius;
        const float a1 = u1 * hh + along * u0;
        const float a2 = along * u0 - u1 * hh;
        const V3 p1{along * u1 - u0 * hh, a1 * mv.y, a1 * mv.d};
        const V3 p2{u0 * hh + along * u1, a2 * mv.y, a2 * mv.d};
        if (p1.d >= nearD) first = p1;
        if (p2.d >= nearD) second = p2;
      }
    }
    for (const V3& p : {first, second}) {
      if (!cone || inCone(p)) span.Add(p.x / p.d);
    }
  });
}

}  // namespace quarl::QUARL_BUILD_NS
