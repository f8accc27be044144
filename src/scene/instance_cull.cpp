// Instance culling and batching: InstanceCullAndBatchJob.
#include <quarl/quarl.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "frame/build.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

template <typename T>
inline T* Elements(const ArrayRef& array) {
  return static_cast<T*>(array.data);
}

// (limit - dist) / ((1 - fadeFraction) * limit) clamped to [0, 1], then
// scaled.  The clamps are ordered comparisons, so a NaN quotient becomes 1.
inline float FadeOf(float limit, float dist, float fadeFraction, float multiplier) {
  float fade = (limit - dist) / ((1.0f - fadeFraction) * limit);
  fade = fade < 1.0f ? fade : 1.0f;  // NaN becomes 1
  fade = fade > 0.0f ? fade : 0.0f;
  return fade * multiplier;
}

}  // namespace

// Culls the candidates by layer and distance, writes the survivors to
// consecutive slots and cuts the slots into batches of at most 250.
void InstanceCullAndBatchJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  (void)ranges;
  (void)jobIndex;
  const auto& data = *static_cast<const InstanceCullAndBatchData*>(jobData);

  const auto* matrices = Elements<const uint8_t>(data.matrices);
  const auto* packedMatrices = Elements<const float>(data.packedMatrices);
  const auto* cullDistances = Elements<const InstanceCullDistance>(data.cullDistances);
  const auto* packedPairs = Elements<const float>(data.packedPairs);
  const auto* packedVectors = Elements<const float>(data.packedVectors);
  const auto* layers = Elements<const uint8_t>(data.layers);
  const auto* fadeMultipliers = Elements<const float>(data.fadeMultipliers);
  const auto* bounds = Elements<const BoundingSphere>(data.bounds);
  const auto* ids = Elements<const uint32_t>(data.ids);
  const auto* candidates = Elements<const int32_t>(data.candidates);
  auto* outMatrices = Elements<uint8_t>(data.outMatrices);
  auto* outInstances = Elements<PackedInstance>(data.outInstances);
  auto* outIds = Elements<float>(data.outIds);
  auto* outBatches = Elements<InstanceBatch>(data.outBatches);

  const float camX = data.cameraPosition[0];
  const float camY = data.cameraPosition[1];
  const float camZ = data.cameraPosition[2];
  const uint32_t layerMask = data.layerMask;
  const float maxDistance = data.maxDistance;
  const bool capped = !std::isnan(maxDistance);

  int32_t slot = 0;
  int32_t start = 0;
  int32_t batches = 0;
  for (int32_t k = 0; k < data.candidateCount; ++k) {
    const int64_t d = candidates[k];
    const uint32_t layer = layers[d * 4] & 31u;
    if (((layerMask >> layer) & 1u) == 0) continue;

    const BoundingSphere& s = bounds[d];
    const float dx = camX - s.center[0];
    const float dy = camY - s.center[1];
    const float dz = camZ - s.center[2];
    const float dist = std::sqrt(dz * dz + (dy * dy + dx * dx));

    const InstanceCullDistance c = cullDistances[d];
    // Without a cap the item's own distance decides; with one, a NaN item
    // distance fails the comparison and the cap is taken.
    const float reach =
        !capped ? c.distance : (c.distance < maxDistance ? c.distance : maxDistance);
    const float limit = reach + s.radius;
    if (dist > limit) continue;  // a NaN distance or limit keeps the item

    std::memcpy(outMatrices + static_cast<int64_t>(slot) * 64, matrices + d * 64, 64);
    PackedInstance& out = outInstances[slot];
    const float* p = packedMatrices + d * 16;
    const float* v = packedVectors + d * 4;
    const float* q = packedPairs + d * 2;
    for (int r = 0; r < 3; ++r) {
      out.rows[r][0] = p[r * 4 + 0];
      out.rows[r][1] = p[r * 4 + 1];
      out.rows[r][2] = p[r * 4 + 2];
      out.rows[r][3] = v[r];
    }
    out.rows[3][0] = FadeOf(limit, dist, c.fadeFraction, fadeMultipliers[d]);
    out.rows[3][1] = q[0];
    out.rows[3][2] = q[1];
    out.rows[3][3] = v[3];
    outIds[slot] = static_cast<float>(ids[d]);  // unsigned, rounded to nearest

    ++slot;
    if (slot - start >= QUARL_MAX_INSTANCES_PER_BATCH) {
      outBatches[batches++] = InstanceBatch{start, slot};
      start = slot;
    }
  }
  if (slot != start) outBatches[batches++] = InstanceBatch{start, slot};
  *data.outBatchCount = batches;
}

}  // namespace quarl::QUARL_BUILD_NS
