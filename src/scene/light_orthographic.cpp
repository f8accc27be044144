// RasterizeOrthographicLight: tile spans of a light in an orthographic view
// (projection (x, y), no near clipping).
#include "frame/build.h"

#include <cmath>
#include <initializer_list>

#include "scene/light_spans.h"

namespace quarl::QUARL_BUILD_NS {

void RasterizeOrthographicLight(SpanContext& ctx, int32_t item) {
  const LightVolume& light = static_cast<const LightVolume*>(ctx.data->lights.data)[item];
  const bool sphere = light.shape == kLightShapeSphere;
  const bool cone = light.shape == kLightShapeCone;
  const float* m = ctx.matrix;
  const ViewPoint c = TransformPoint(m, light.position[0], light.position[1], light.position[2]);
  const float cx = c.x, cy = c.y;
  const float r = light.range;
  const float ax0 = light.coneAxis[0], ay0 = light.coneAxis[1], az0 = light.coneAxis[2];
  const float vx = (m[0] * ax0 + m[4] * ay0) + m[8] * az0;
  const float vy = (m[1] * ax0 + m[5] * ay0) + m[9] * az0;
  const float vd = -((m[2] * ax0 + m[6] * ay0) + m[10] * az0);
  const float len = std::sqrt((vx * vx + vy * vy) + vd * vd);
  const float ax = vx / len, ay = vy / len, ad = vd / len;
  const float cosH = std::cos((light.coneAngle * 0.5f) * 0.017453292f);
  const float rc = r * cosH;
  const float bx = cx + rc * ax;
  const float by = cy + rc * ay;
  const float rho = std::sqrt(r * r - rc * rc);
  // In-cone test of a point (x, y) at the light's depth.
  auto inCone = [&](float x, float y) {
    const float ux = x - cx, uy = y - cy;
    const float l = std::sqrt((ux * ux + uy * uy) + 0.0f * 0.0f);
    return ((ux / l) * ax + (uy / l) * ay) + (0.0f / l) * ad >= cosH;
  };
  // Direction of the rim circle's greatest y (resp. x): the view axis less
  // its part along the cone axis.  For an axis exactly along that view axis
  // the rim has one y (resp. x) everywhere and any direction across the
  // axis in the image plane serves.
  auto unit = [](float x, float y, float d, float fx, float fy) {
    const float l = std::sqrt((x * x + y * y) + d * d);
    struct {
      float x, y;
    } u{x / l, y / l};
    if (!(l > 0.0f)) u = {fx, fy};
    return u;
  };
  const auto uY = unit(-ax * ay, 1.0f - ay * ay, -ad * ay, 1.0f, 0.0f);

  MarkSpanPoint(ctx, cx, cy);
  for (const auto& [px, py] : {std::pair{cx, cy - r}, std::pair{cx, cy + r}, std::pair{cx - r, cy},
                               std::pair{cx + r, cy}}) {
    if (sphere || inCone(px, py)) MarkSpanPoint(ctx, px, py);
  }
  float s1x = 0, s1y = 0, s2x = 0, s2y = 0;
  if (cone) {
    const auto uX = unit(1.0f - ax * ax, -ax * ay, -ax * ad, 0.0f, 1.0f);
    MarkSpanPoint(ctx, bx - rho * uY.x, by - rho * uY.y);
    MarkSpanPoint(ctx, bx + rho * uY.x, by + rho * uY.y);
    MarkSpanPoint(ctx, bx - rho * uX.x, by - rho * uX.y);
    MarkSpanPoint(ctx, bx + rho * uX.x, by + rho * uX.y);
    // Tangent points of the projected rim seen from the projected apex.
    const float k = 1.0f / (ay * ay + ax * ax);
    const float rho2 = rho * rho;
    const float lift = rho2 / rc + rc;
    const float pull = (rho2 * k) / rc;
    const float x0 = (cx + lift * ax) - pull * ax;
    const float y0 = (cy + lift * ay) - pull * ay;
    const float ox = pull * ax, oy = pull * ay;
    const float rt = std::sqrt((rho2 * rho2) / (rc * rc) + rho2);
    const float s = std::sqrt((rt * rt - (ox * ox + oy * oy)) * k);
    s1x = x0 - s * ay - cx;
    s1y = y0 + s * ax - cy;
    s2x = x0 + s * ay - cx;
    s2y = y0 - s * ax - cy;
  }
  const float inv1 = 1.0f / s1y, inv2 = 1.0f / s2y;
  SweepRowBoundaries(ctx, [&](float yk, CrossingSpan& span) {
    const float y = yk - cy;
    const float hw = std::sqrt(r * r - y * y);
    for (float x : {cx - hw, cx + hw}) {
      if (sphere || inCone(x, yk)) span.Add(x);
    }
    if (!cone) return;
    if (by - rho * uY.y <= yk && yk <= by + rho * uY.y) {
      const float tau = (yk - by) / uY.y;
      const float xm = uY.x * tau + bx;
      const float half = std::sqrt(rho * rho - tau * tau) * (-ad / std::sqrt(ax * ax + ad * ad));
      span.Add(xm - half);
      span.Add(xm + half);
    }
    const float t1 = inv1 * y;
    if (t1 >= 0.0f && t1 <= 1.0f) span.Add(t1 * s1x + cx);
    const float t2 = inv2 * y;
    if (t2 >= 0.0f && t2 <= 1.0f) span.Add(t2 * s2x + cx);
  });
}

}  // namespace quarl::QUARL_BUILD_NS
