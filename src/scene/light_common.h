// Small numeric helpers shared by the light binning jobs.
#pragma once

#include "frame/build.h"

#include <immintrin.h>

#include <cstdint>

#include "tensor/common/half.h"

namespace quarl::QUARL_BUILD_NS {

// Truncation toward zero to a 32-bit integer; NaN and values outside the
// 32-bit range give -2147483648 (the processor's integer-indefinite value).
inline int32_t TruncToInt(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }

// a * b + c: one rounding in the AVX2 build, two in the SSE2 build.
inline float MulAdd(float a, float b, float c) {
#if QUARL_AVX2
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
#else
  return a * b + c;
#endif
}

// A point of view space: x, y and the depth d = -z.
struct ViewPoint {
  float x, y, d;
};

// The world-to-view transform of a point, columns summed in the order
// ((c0 x + c1 y) + c2 z) + c3 per lane; m holds four float4 columns.  The
// record fields it reads need not be 16-byte aligned.
inline ViewPoint TransformPoint(const float* m, float px, float py, float pz) {
  float v[3];
  for (int lane = 0; lane < 3; ++lane) {
    v[lane] = ((m[lane] * px + m[4 + lane] * py) + m[8 + lane] * pz) + m[12 + lane];
  }
  return {v[0], v[1], -v[2]};
}

}  // namespace quarl::QUARL_BUILD_NS
