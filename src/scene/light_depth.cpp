// Depth chain of light binning: LightDepthRangeJob and BoxDepthRangeJob give
// every (view, item) the interval of view depths it covers, and
// LightDepthBinJob sorts those intervals into per-view depth bins.
#include "frame/build.h"

#include <cmath>
#include <cstdint>

#include "frame/job_support.h"
#include "scene/light_common.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

constexpr float kFloatMax = 3.4028235e38f;

// Depth interval of one light under view matrix m, clamped to >= 0 (NaN
// becomes 0).  Shapes other than sphere and cone give the empty (max, 0).
DepthRange LightDepth(const float* m, const LightVolume& light) {
  const float r = light.range;
  const ViewPoint apex = TransformPoint(m, light.position[0], light.position[1], light.position[2]);
  const float d = apex.d;
  float nearD;
  float farD;
  if (light.shape == kLightShapeSphere) {
    nearD = d - r;
    farD = d + r;
  } else if (light.shape == kLightShapeCone) {
    const float h = (light.coneAngle * 0.017453292f) * 0.5f;
    const float ch = std::cos(h);
    const float sh = std::sin(h);
    const float rc = r * ch;
    const float bx = light.position[0] + light.coneAxis[0] * rc;
    const float by = light.position[1] + light.coneAxis[1] * rc;
    const float bz = light.position[2] + light.coneAxis[2] * rc;
    const ViewPoint base = TransformPoint(m, bx, by, bz);
    const float dB = base.d;
    const float vbz = -base.d;
    // Axis in view space, apex to rim centre; az uses view z, not depth.
    const float ax = base.x - apex.x;
    const float ay = base.y - apex.y;
    const float az = vbz - (-apex.d);
    const float lz = dB - d;
    const float rimRadius = (sh * rc) / std::sin(1.5707964f - h);
    const float s = std::sqrt(1.0f - (lz * lz) / ((ax * ax + ay * ay) + az * az));
    const float q = rc * ch;
    nearD = d - r;
    if (q > -lz) {
      const float n = dB - rimRadius * s;
      nearD = std::isnan(n) ? d : ((d < n) ? d : n);
    }
    farD = d + r;
    if (q > lz) {
      const float f = rimRadius * s - vbz;
      farD = std::isnan(f) ? d : ((d > f) ? d : f);
    }
  } else {
    nearD = kFloatMax;
    farD = -kFloatMax;
  }
  nearD = (nearD > 0.0f) ? nearD : 0.0f;
  farD = (farD > 0.0f) ? farD : 0.0f;
  return {nearD, farD};
}

// Depth interval of the eight corners of a box under view matrix m; corners
// with a NaN depth are skipped and nothing is clamped.
DepthRange BoxDepth(const float* m, const BoxVolume& box) {
  float nearD = kFloatMax;
  float farD = -kFloatMax;
  for (int corner = 0; corner < 8; ++corner) {
    const float px = box.center[0] + ((corner & 4) ? box.extents[0] : -box.extents[0]);
    const float py = box.center[1] + ((corner & 2) ? box.extents[1] : -box.extents[1]);
    const float pz = box.center[2] + ((corner & 1) ? box.extents[2] : -box.extents[2]);
    const float t = -(((m[2] * px + m[6] * py) + m[10] * pz) + m[14]);
    if (std::isnan(t)) continue;
    nearD = (nearD < t) ? nearD : t;
    farD = (farD > t) ? farD : t;
  }
  return {nearD, farD};
}

// Runs depth(matrix, item) for every index i = view * n + item handed out.
template <typename Item, typename Depth>
void ForEachItemDepth(void* jobData, void* ranges, int32_t jobIndex, Depth depth) {
  const auto* data = static_cast<const DepthRangeJobData*>(jobData);
  const auto* items = static_cast<const Item*>(data->items.data);
  auto* out = static_cast<DepthRange*>(data->depthRanges.data);
  const int32_t n = data->items.count;
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      const int32_t view = i / n;
      out[i] = depth(data->worldToView[view], items[i % n]);
    }
  });
}

// ---------------------------------------------------------------------------
// Depth bins
// ---------------------------------------------------------------------------

// Base-2 logarithm by the fixed recipe below (within about an ulp); the
// steps decide on which side of a bin border a depth falls, so they are
// followed exactly, with the AVX2 build fusing the multiply-adds.
float Log2Depth(float x) {
  if (x == 0.0f) return -INFINITY;
  if (!(x >= 0.0f)) return NAN;  // negative or NaN
  if (x == INFINITY) return INFINITY;
  float scaled = x;
  int32_t adjust = 0;
  if (x < 1.1754944e-38f) {
    scaled = x * 18446744073709551616.0f;  // 2^64
    adjust = -64;
  }
  const int32_t k = static_cast<int32_t>((FloatBits(scaled * BitsFloat(0x3FAAAAABu)) >> 23) & 0xFFu);
  const float m = BitsFloat(FloatBits(scaled) - (static_cast<uint32_t>(k) << 23) + 0x3F800000u);
  const float t = (m - 1.0f) / (m + 1.0f);
  const float t2 = t * t;
  const float p = MulAdd(MulAdd(t2, BitsFloat(0x3EDFF40Du), BitsFloat(0x3F13947Bu)), t2,
                         BitsFloat(0x3F7638AFu));
  const float e = static_cast<float>(k - 127 + adjust);
  return MulAdd(t * t2, p, MulAdd(t, BitsFloat(0x4038AA3Bu), e));
}

// Truncation toward zero that saturates: NaN, -infinity and values below
// -2^31 give -2^31, +infinity and values from 2^31 up give 2^31 - 1.
int32_t SaturatingTrunc(float x) {
  if (x >= 2147483648.0f) return INT32_MAX;
  return TruncToInt(x);
}

struct BinMapping {
  float scale;
  float bias;
  bool linear;
};

int32_t BinOf(const BinMapping& map, float depth) {
  const float f = map.linear ? depth : Log2Depth(depth);
  return SaturatingTrunc(MulAdd(f, map.scale, map.bias));
}

// Header word of a bin widened with item n: lowest item in the low 16 bits,
// highest in the high 16 bits.
uint32_t WidenHeader(uint32_t header, uint32_t n) {
  uint32_t low = header & 0xFFFFu;
  uint32_t high = header >> 16;
  low = n < low ? n : low;
  high = n > high ? n : high;
  return (high << 16) | low;
}

}  // namespace

// depthRanges[i] = the clamped depth interval of light i % n in view i / n.
void LightDepthRangeJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  ForEachItemDepth<LightVolume>(jobData, ranges, jobIndex, LightDepth);
}

// depthRanges[i] = the depth interval of box i % n's corners in view i / n.
void BoxDepthRangeJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  ForEachItemDepth<BoxVolume>(jobData, ranges, jobIndex, BoxDepth);
}

// Rewrites the headers of one 128-bin chunk of one view and sets the mask
// bit of every light and box whose depth interval reaches a bin of it.
void LightDepthBinJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  const auto* data = static_cast<const LightDepthBinData*>(jobData);
  auto* words = static_cast<uint32_t*>(data->bins.data);
  const auto* depthRanges = static_cast<const DepthRange*>(data->depthRanges.data);
  const BinMapping map{data->depthScale, data->depthBias, data->linearDepth != 0};
  const int32_t lights = data->lightCount;
  const int32_t boxes = data->boxCount;
  const int64_t binWords = static_cast<int64_t>(data->wordsPerBin) + 2;
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      const int32_t view = i / data->chunksPerView;
      const int32_t chunk = i % data->chunksPerView;
      const int32_t first = chunk * QUARL_BINS_PER_CHUNK;
      const int32_t stop = first + QUARL_BINS_PER_CHUNK;
      const int32_t last = (stop < data->binsPerView ? stop : data->binsPerView) - 1;
      uint32_t* base = words + static_cast<int64_t>(view) * data->binsPerView * binWords;
      for (int32_t b = first; b <= last; ++b) {
        base[b * binWords] = QUARL_EMPTY_BIN_HEADER;
        base[b * binWords + 1] = QUARL_EMPTY_BIN_HEADER;
      }
      // header 0 collects lights, header 1 boxes.
      auto mark = [&](const DepthRange& range, int32_t item, int header) {
        int32_t start = BinOf(map, range.near);
        int32_t finish = BinOf(map, range.far);
        start = start > first ? start : first;
        finish = finish < last ? finish : last;
        for (int32_t b = start; b <= finish; ++b) {
          uint32_t* bin = base + b * binWords;
          bin[header] = WidenHeader(bin[header], static_cast<uint32_t>(item));
          bin[2 + item / 32] |= 1u << (item % 32);
        }
      };
      for (int32_t l = 0; l < lights; ++l) mark(depthRanges[view * lights + l], l, 0);
      const DepthRange* boxRanges = depthRanges + data->viewCount * lights + view * boxes;
      for (int32_t k = 0; k < boxes; ++k) mark(boxRanges[k], lights + k, 1);
    }
  });
}

}  // namespace quarl::QUARL_BUILD_NS
