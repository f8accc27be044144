// InstanceCullAndBatchJob in both builds: culling against a filter written
// here, compaction order, fade, id conversion and the batch partition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "scene/scene_support.h"

namespace quarl::test {
namespace {

// A NaN maxDistance means no cap on the item's own cull distance.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int32_t kBatch = QUARL_MAX_INSTANCES_PER_BATCH;

// Per-item inputs and per-slot outputs of one call.  Outputs start filled
// with a marker byte so that untouched slots can be told apart.
struct CullScene {
  // Every item gets values derived from its index, e.g. item 2's matrix is 200..215 and its packed
  // matrix -200..-215, so ExpectSlot can tell exactly which item landed in a slot. Defaults keep
  // everything: layer 0, sphere at the origin with radius 0, cull distance 100, fade fraction 0.5,
  // multiplier 1.
  explicit CullScene(int32_t items) : items(items) {
    matrices.resize(16 * items);
    packedMatrices.resize(16 * items);
    cullDistances.resize(items, InstanceCullDistance{100.0f, 0.5f});
    packedPairs.resize(2 * items);
    packedVectors.resize(4 * items);
    layers.resize(4 * items, 0);
    fadeMultipliers.resize(items, 1.0f);
    bounds.resize(items, BoundingSphere{{0.0f, 0.0f, 0.0f}, 0.0f});
    ids.resize(items);
    for (int32_t d = 0; d < items; ++d) {
      for (int k = 0; k < 16; ++k) {
        matrices[16 * d + k] = static_cast<float>(d * 100 + k);
        packedMatrices[16 * d + k] = static_cast<float>(-(d * 100 + k));
      }
      packedPairs[2 * d] = d + 0.25f;
      packedPairs[2 * d + 1] = d + 0.5f;
      for (int k = 0; k < 4; ++k) packedVectors[4 * d + k] = d * 10.0f + k;
      ids[d] = static_cast<uint32_t>(d);
    }
  }

  // Sizes the outputs for the candidates and fills them with the marker.
  void PrepareOutputs() {
    // Sized from candidates.size(), the most slots the job can fill, not from candidateCount, so a
    // zero or negative count still leaves marker slots to inspect.
    const size_t slots = candidates.size();
    outMatrices.assign(16 * slots, FromBits(0xCDCDCDCDu));
    PackedInstance marker;
    std::memset(&marker, 0xCD, sizeof marker);
    outInstances.assign(slots, marker);
    outIds.assign(slots, FromBits(0xCDCDCDCDu));
    // A rounded-up batch count needs at most slots / kBatch + 1 entries; the one extra entry lets
    // a test see that nothing is written past the count.
    outBatches.assign(slots / kBatch + 2, InstanceBatch{-7, -7});
    // -7 shows whether the job wrote the count at all.
    batchCount = -7;
  }

  InstanceCullAndBatchData Data() {
    InstanceCullAndBatchData data;
    std::memset(&data, 0xEE, sizeof data);  // the unused bytes are not read
    data.matrices = RefOf(matrices);
    data.packedMatrices = RefOf(packedMatrices);
    data.cullDistances = RefOf(cullDistances);
    data.packedPairs = RefOf(packedPairs);
    data.packedVectors = RefOf(packedVectors);
    // The layer array is passed with one entry per item, while the storage holds four bytes per
    // item and only the first of each four is set.
    data.layers = ArrayRef{layers.data(), items, 0};
    data.fadeMultipliers = RefOf(fadeMultipliers);
    data.bounds = RefOf(bounds);
    data.ids = RefOf(ids);
    data.cameraPosition[0] = camera[0];
    data.cameraPosition[1] = camera[1];
    data.cameraPosition[2] = camera[2];
    data.layerMask = layerMask;
    data.candidates = RefOf(candidates);
    data.candidateCount = candidateCount;
    data.maxDistance = maxDistance;
    data.outMatrices = RefOf(outMatrices);
    data.outInstances = RefOf(outInstances);
    data.outIds = RefOf(outIds);
    data.outBatches = RefOf(outBatches);
    data.outBatchCount = &batchCount;
    return data;
  }

  void SetLayer(int32_t d, uint8_t layer) { layers[4 * d] = layer; }

  int32_t items;
  std::vector<float> matrices, packedMatrices, packedPairs, packedVectors, fadeMultipliers;
  std::vector<InstanceCullDistance> cullDistances;
  std::vector<uint8_t> layers = {};  // 4 bytes per item, only the first is the layer
  std::vector<BoundingSphere> bounds;
  std::vector<uint32_t> ids;
  float camera[3] = {0.0f, 0.0f, 0.0f};
  uint32_t layerMask = 0xFFFFFFFFu;
  std::vector<int32_t> candidates;
  int32_t candidateCount = 0;
  float maxDistance = kNaN;

  std::vector<float> outMatrices, outIds;
  std::vector<PackedInstance> outInstances;
  std::vector<InstanceBatch> outBatches;
  int32_t batchCount = -7;
};

// The candidates a direct reading of the rules keeps, in order.
std::vector<int32_t> KeptByFilter(const CullScene& s) {
  std::vector<int32_t> kept;
  // Only the first candidateCount candidates are read, so a zero or negative count keeps none.
  for (int32_t k = 0; k < s.candidateCount; ++k) {
    const int32_t d = s.candidates[k];
    // The layer is taken modulo 32 before it picks a mask bit: layer 37 tests bit 5.
    const int layer = s.layers[4 * d] % 32;
    if ((s.layerMask & (1u << layer)) == 0) continue;
    const BoundingSphere& b = s.bounds[d];
    const float dx = s.camera[0] - b.center[0];
    const float dy = s.camera[1] - b.center[1];
    const float dz = s.camera[2] - b.center[2];
    // Summed as dz² + (dy² + dx²), in that order and in single precision; another order can change
    // the last bit and so the outcome when distance and limit are equal.
    const float dist = std::sqrt(dz * dz + (dy * dy + dx * dx));
    float reach = s.cullDistances[d].distance;
    // The cap replaces the item's distance when the item's is not below it, which includes a NaN
    // item distance, since NaN < cap is false; with a NaN cap the item's distance stands.
    if (!std::isnan(s.maxDistance) && !(reach < s.maxDistance)) reach = s.maxDistance;
    const float limit = reach + b.radius;
    // NaN in distance or limit keeps the item, and so does equality: distance 5 against limit 5
    // passes.
    if (std::isnan(dist) || std::isnan(limit) || dist <= limit) kept.push_back(d);
  }
  return kept;
}

// The fade in double precision from the item's inputs.
double FadeReference(const CullScene& s, int32_t d) {
  const BoundingSphere& b = s.bounds[d];
  // Distance and limit are recomputed in double so the fade the job produces in float can be
  // checked within a tolerance.
  double sq = 0;
  for (int k = 0; k < 3; ++k)
    sq += (double(s.camera[k]) - b.center[k]) * (double(s.camera[k]) - b.center[k]);
  const double dist = std::sqrt(sq);
  double reach = s.cullDistances[d].distance;
  if (!std::isnan(s.maxDistance))
    reach = std::isnan(reach) ? s.maxDistance : std::min<double>(reach, s.maxDistance);
  const double limit = reach + b.radius;
  // Reaches 1 at dist = fraction * limit and 0 at dist = limit. E.g. dist 10, limit 12, fraction
  // 0.5: (12 - 10) / (0.5 * 12) = 1/3.
  double fade = (limit - dist) / ((1.0 - s.cullDistances[d].fadeFraction) * limit);
  // A NaN fade (0/0 when dist equals the limit with fraction 1, or NaN inputs) counts as 1, as
  // does anything above 1 such as +inf from a zero denominator; negatives, e.g. with a fraction
  // above 1, clamp to 0. The multiplier applies after clamping, so the result can exceed 1.
  if (std::isnan(fade) || fade > 1) fade = 1;
  if (fade < 0) fade = 0;
  return fade * s.fadeMultipliers[d];
}

class InstanceCullTest : public SceneTest {
 protected:
  void Run(CullScene& s) {
    InstanceCullAndBatchData data = s.Data();
    // A single-run job: the other arguments are not read.
    Entry("InstanceCullAndBatchJob")(&data, reinterpret_cast<void*>(0x1),
                                     reinterpret_cast<void*>(0x2), reinterpret_cast<void*>(0x3),
                                     -5);
  }

  // Checks slot j against item d.
  void ExpectSlot(const CullScene& s, int32_t j, int32_t d) {
    // The 16-float matrix is copied byte for byte: 64 bytes.
    EXPECT_EQ(0, std::memcmp(&s.outMatrices[16 * j], &s.matrices[16 * d], 64)) << "slot " << j;
    const PackedInstance& p = s.outInstances[j];
    // Rows 0-2 take three floats from the matching row of the item's packed matrix and their last
    // column from packed vector r; comparing bits means even a NaN must move unchanged.
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(Bits(p.rows[r][c]), Bits(s.packedMatrices[16 * d + 4 * r + c]));
      EXPECT_EQ(Bits(p.rows[r][3]), Bits(s.packedVectors[4 * d + r]));
    }
    // Row 3 holds the fade in column 0, checked by the tests themselves, then the two packed pairs
    // and the fourth packed vector.
    EXPECT_EQ(Bits(p.rows[3][1]), Bits(s.packedPairs[2 * d]));
    EXPECT_EQ(Bits(p.rows[3][2]), Bits(s.packedPairs[2 * d + 1]));
    EXPECT_EQ(Bits(p.rows[3][3]), Bits(s.packedVectors[4 * d + 3]));
    // The id becomes a float by way of double, i.e. read as unsigned and rounded to nearest.
    EXPECT_EQ(s.outIds[j], static_cast<float>(static_cast<double>(s.ids[d])));
  }
};

CullScene RandomScene(uint64_t seed, int32_t items, int32_t candidates) {
  // A fixed seed makes the scene repeatable, which BothBuildsGiveTheSameBytes relies on to feed
  // both builds the same input.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> coord(-100.0f, 100.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  CullScene s(items);
  for (int32_t d = 0; d < items; ++d) {
    // Any byte value, so layers above 31 exercise the modulo.
    s.SetLayer(d, static_cast<uint8_t>(rng()));
    s.bounds[d] = BoundingSphere{{coord(rng), coord(rng), coord(rng)}, 5.0f * unit(rng)};
    // About one item in 16 gets a NaN cull distance.
    const float distance = rng() % 16 == 0 ? kNaN : 150.0f * unit(rng);
    // Fractions stay below 0.9, away from the zero-denominator case at 1.
    s.cullDistances[d] = InstanceCullDistance{distance, 0.9f * unit(rng)};
    s.fadeMultipliers[d] = 0.5f + unit(rng);
    s.ids[d] = static_cast<uint32_t>(rng());
  }
  s.camera[0] = 3.0f;
  s.camera[1] = -7.0f;
  s.camera[2] = 11.0f;
  // Bits 0 and 4 are forced on so some layers always pass.
  s.layerMask = static_cast<uint32_t>(rng()) | 0x11u;
  s.maxDistance = 120.0f;
  for (int32_t k = 0; k < candidates; ++k)
    s.candidates.push_back(static_cast<int32_t>(rng() % items));
  s.candidateCount = candidates;
  s.PrepareOutputs();
  return s;
}

TEST_P(InstanceCullTest, MatchesDirectFilterInCandidateOrder) {
  for (float maxDistance : {120.0f, kNaN}) {
    // Rebuilt from the same seed, so the two passes differ only in the cap.
    CullScene s = RandomScene(17, 2000, 3000);
    s.maxDistance = maxDistance;
    Run(s);
    const std::vector<int32_t> kept = KeptByFilter(s);
    // Guards that the scene culls some candidates but not nearly all, so the comparison has
    // content.
    ASSERT_GT(kept.size(), 100u);
    ASSERT_LT(kept.size(), 2900u);
    const int32_t n = static_cast<int32_t>(kept.size());
    for (int32_t j = 0; j < n; ++j) {
      ExpectSlot(s, j, kept[j]);
      // Fade is checked against the double reference within 1e-4, since the job computes in float.
      EXPECT_NEAR(s.outInstances[j].rows[3][0], FadeReference(s, kept[j]), 1e-4) << "slot " << j;
    }
    // Slots past the last one kept are not written.
    for (size_t j = n; j < s.outIds.size(); ++j) ASSERT_EQ(Bits(s.outIds[j]), 0xCDCDCDCDu);
    // Rounded-up count: n = 1 gives one batch, n = kBatch gives one, n = kBatch + 1 gives two.
    EXPECT_EQ(s.batchCount, (n + kBatch - 1) / kBatch);
  }
}

// One item under test against a camera at the origin; fade is compared only when the item is kept.
struct EdgeCase {
  const char* name;
  uint8_t layer;
  uint32_t layerMask;
  float centre[3];
  float radius;
  float cullDistance;
  float fadeFraction;
  float maxDistance;
  float multiplier;
  bool kept;
  float fade;  // expected when kept
};

// The camera sits at the origin; (3, 4, 0) is at distance 5 exactly.
const EdgeCase kEdgeCases[] = {
    {"layer 37 tests bit 5", 37, 1u << 5, {3, 4, 0}, 0, 10, 0.5f, kNaN, 1, true, 1.0f},
    {"layer 37 without bit 5", 37, ~(1u << 5), {3, 4, 0}, 0, 10, 0.5f, kNaN, 1, false, 0},
    {"layer 5 with bit 5", 5, 1u << 5, {3, 4, 0}, 0, 10, 0.5f, kNaN, 1, true, 1.0f},
    {"no cap, inside", 0, 1, {6, 8, 0}, 0, 12, 0.5f, kNaN, 1, true, 2.0f / 6.0f},
    {"no cap, outside", 0, 1, {6, 8, 0}, 0, 9.5f, 0.5f, kNaN, 1, false, 0},
    {"cap below item distance", 0, 1, {6, 8, 0}, 0, 50, 0.5f, 12, 1, true, 2.0f / 6.0f},
    {"cap below item distance culls", 0, 1, {6, 8, 0}, 0, 50, 0.5f, 9, 1, false, 0},
    {"item distance below cap", 0, 1, {6, 8, 0}, 0, 12, 0.5f, 50, 1, true, 2.0f / 6.0f},
    {"NaN item distance takes the cap", 0, 1, {6, 8, 0}, 0, kNaN, 0.5f, 12, 1, true, 2.0f / 6.0f},
    {"NaN item distance, cap culls", 0, 1, {6, 8, 0}, 0, kNaN, 0.5f, 9, 1, false, 0},
    {"both NaN keeps with fade 1", 0, 1, {600, 800, 0}, 0, kNaN, 0.5f, kNaN, 0.25f, true, 0.25f},
    {"radius extends the limit", 0, 1, {6, 8, 0}, 1.5f, 9, 0.5f, kNaN, 1, true, 0.5f / 5.25f},
    {"distance equal to the limit", 0, 1, {3, 4, 0}, 0, 5, 0.5f, kNaN, 1, true, 0.0f},
    {"equal with zero denominator", 0, 1, {3, 4, 0}, 0, 5, 1.0f, kNaN, 1, true, 1.0f},
    {"fraction 1 strictly inside", 0, 1, {3, 4, 0}, 0, 7, 1.0f, kNaN, 3, true, 3.0f},
    {"fraction above 1 clamps to 0", 0, 1, {3, 4, 0}, 0, 7, 2.0f, kNaN, 1, true, 0.0f},
    {"full fade up to the fraction", 0, 1, {3, 4, 0}, 0, 10, 0.5f, kNaN, 2, true, 2.0f},
    {"NaN centre keeps with fade 1", 0, 1, {kNaN, 0, 0}, 0, 1, 0.5f, kNaN, 1, true, 1.0f},
    {"NaN radius keeps with fade 1", 0, 1, {600, 0, 0}, kNaN, 1, 0.5f, kNaN, 1, true, 1.0f},
};

TEST_P(InstanceCullTest, EdgeCases) {
  for (const EdgeCase& c : kEdgeCases) {
    SCOPED_TRACE(c.name);
    CullScene s(3);
    // Item 1 is under test between two that are always kept.
    s.SetLayer(1, c.layer);
    // Items 0 and 2 keep the defaults on layer 4, whose bit is always in the mask, so only item 1
    // can drop out and the expected order is 0, 1, 2 or 0, 2.
    s.SetLayer(0, 4);
    s.SetLayer(2, 4);
    s.layerMask = c.layerMask | (1u << 4);
    s.bounds[1] = BoundingSphere{{c.centre[0], c.centre[1], c.centre[2]}, c.radius};
    s.cullDistances[1] = InstanceCullDistance{c.cullDistance, c.fadeFraction};
    s.fadeMultipliers[1] = c.multiplier;
    s.maxDistance = c.maxDistance;
    s.candidates = {0, 1, 2};
    s.candidateCount = 3;
    s.PrepareOutputs();
    Run(s);
    const std::vector<int32_t> expected =
        c.kept ? std::vector<int32_t>{0, 1, 2} : std::vector<int32_t>{0, 2};
    for (size_t j = 0; j < expected.size(); ++j)
      ExpectSlot(s, static_cast<int32_t>(j), expected[j]);
    if (c.kept) {
      // Fade of item 1 in row 3 column 0; e.g. "radius extends the limit": dist 10, limit 9 + 1.5
      // = 10.5, fade 0.5 / (0.5 * 10.5) = 0.5 / 5.25.
      EXPECT_FLOAT_EQ(s.outInstances[1].rows[3][0], c.fade);
    }
    // The two or three visible instances form a single batch covering them all.
    EXPECT_EQ(s.batchCount, 1);
    EXPECT_EQ(s.outBatches[0].start, 0);
    EXPECT_EQ(s.outBatches[0].end, static_cast<int32_t>(expected.size()));
  }
}

TEST_P(InstanceCullTest, IdsConvertAsUnsignedToNearest) {
  // Values around 2^24, where floats stop holding every integer, and around 2^31 and 2^32.
  const uint32_t ids[] = {0u,          1u,          16777216u,   16777217u,   16777219u,
                          0x7FFFFFFFu, 0x80000000u, 0xFFFFFF7Fu, 0xFFFFFF80u, 0xFFFFFFFFu};
  const int32_t n = static_cast<int32_t>(std::size(ids));
  CullScene s(n);
  for (int32_t d = 0; d < n; ++d) {
    s.ids[d] = ids[d];
    s.candidates.push_back(d);
  }
  s.candidateCount = n;
  s.PrepareOutputs();
  Run(s);
  for (int32_t d = 0; d < n; ++d) {
    EXPECT_EQ(s.outIds[d], static_cast<float>(static_cast<double>(ids[d]))) << ids[d];
  }
  // 2^24 + 1 lies halfway between 2^24 and 2^24 + 2 and rounds to the even 2^24.
  EXPECT_EQ(s.outIds[3], 16777216.0f);
  // 0xFFFFFFFF rounds up to 2^32.
  EXPECT_EQ(s.outIds[n - 1], 4294967296.0f);
  // 0x80000000 converts as unsigned to +2^31, not as a negative int32.
  EXPECT_EQ(s.outIds[6], 2147483648.0f);
}

TEST_P(InstanceCullTest, BatchPartition) {
  for (int32_t visible : {0, 1, 249, 250, 251, 499, 500, 501, 777}) {
    SCOPED_TRACE(visible);
    // Every third candidate is on a hidden layer.
    CullScene s(4);
    s.SetLayer(3, 9);
    s.layerMask = ~(1u << 9);
    // Candidates run 0, 1, 3, 0, 1, 3, ...; item 3 sits on masked-out layer 9, so candidates are
    // added until `visible` of them are kept.
    for (int32_t k = 0, kept = 0; kept < visible; ++k) {
      const int32_t d = k % 3 == 2 ? 3 : k % 3;
      s.candidates.push_back(d);
      kept += d != 3;
    }
    s.candidateCount = static_cast<int32_t>(s.candidates.size());
    s.PrepareOutputs();
    Run(s);

    ASSERT_EQ(s.batchCount, (visible + kBatch - 1) / kBatch);
    int32_t next = 0;
    for (int32_t b = 0; b < s.batchCount; ++b) {
      EXPECT_EQ(s.outBatches[b].start, next);
      const int32_t size = s.outBatches[b].end - s.outBatches[b].start;
      // Every batch but the last is full; the last holds the remainder, from 1 to kBatch.
      if (b + 1 < s.batchCount) {
        EXPECT_EQ(size, kBatch);
      }
      EXPECT_GE(size, 1);
      EXPECT_LE(size, kBatch);
      next = s.outBatches[b].end;
    }
    EXPECT_EQ(next, visible);
    // The entry after the last batch keeps the -7 marker.
    EXPECT_EQ(s.outBatches[s.batchCount].start, -7) << "no batch past the count";
    // Kept slots still match the filter in candidate order.
    const std::vector<int32_t> filter = KeptByFilter(s);
    ASSERT_EQ(static_cast<int32_t>(filter.size()), visible);
    for (int32_t j = 0; j < visible; ++j) ExpectSlot(s, j, filter[j]);
  }
}

TEST_P(InstanceCullTest, NoCandidatesWritesOnlyTheCount) {
  // Zero and negative counts both mean no candidates, even though the candidates array holds two.
  for (int32_t count : {0, -1, -300}) {
    CullScene s(2);
    s.candidates = {0, 1};
    s.PrepareOutputs();
    // Set after PrepareOutputs, which sizes the outputs from the array, so two marker slots exist
    // to check.
    s.candidateCount = count;
    Run(s);
    // Only the count is written, as 0; batch, id and matrix slots keep their markers.
    EXPECT_EQ(s.batchCount, 0);
    EXPECT_EQ(s.outBatches[0].start, -7);
    EXPECT_EQ(Bits(s.outIds[0]), 0xCDCDCDCDu);
    EXPECT_EQ(Bits(s.outMatrices[0]), 0xCDCDCDCDu);
  }
}

TEST_P(InstanceCullTest, BothBuildsGiveTheSameBytes) {
  // One comparison covers both builds; it runs under the AVX2 instance.
  if (!avx2()) GTEST_SKIP() << "runs under the AVX2 instance";
  // Identical scenes from one seed, one for each build.
  CullScene a = RandomScene(99, 1500, 2500);
  CullScene b = RandomScene(99, 1500, 2500);
  // SSE2 runs first and AVX2 second, each on its own copy of the scene.
  InitializeBuild(Build::kSse2);
  Run(a);
  InitializeBuild(Build::kAvx2);
  Run(b);
  Reinitialize();
  EXPECT_TRUE(SameBytes(a.outMatrices, b.outMatrices));
  // memcmp compares every byte, so even NaN bit patterns must agree.
  EXPECT_EQ(0, std::memcmp(a.outInstances.data(), b.outInstances.data(),
                           a.outInstances.size() * sizeof(PackedInstance)));
  EXPECT_TRUE(SameBytes(a.outIds, b.outIds));
  EXPECT_EQ(a.batchCount, b.batchCount);
  EXPECT_EQ(0, std::memcmp(a.outBatches.data(), b.outBatches.data(),
                           a.outBatches.size() * sizeof(InstanceBatch)));
}

// Instantiates the fixture for each build; the AVX2 instance is the one the cross-build comparison
// runs in.
QUARL_INSTANTIATE_BUILDS(InstanceCullTest);

}  // namespace
}  // namespace quarl::test
