// The scene jobs in both builds.
//
// TransformSyncBoundsJob/<build>/<order>/changed:C/threads:N
//   100 000 objects of a host::TransformArray (call log off, no scripted
//   answers: every getter is a plain copy out of the array's per-object
//   values) synchronised through the reference host's work-stealing
//   scheduler on N workers, the job calling the host's getters for every
//   object as an engine's job would.  <order> is the sorted-to-user map:
//   `sorted` (the identity, every array walked in order) or `random` (a
//   random permutation: the per-user arrays and the host's values are read
//   and written in random order).  changed:0 has every host value equal to
//   the cached copy (three host reads per object, nothing rebuilt);
//   changed:100 has position, rotation and scale all beyond the threshold
//   (three more reads, the matrix source read, matrices and sphere rebuilt):
//   the runs alternate between two arrays of different values.  Half of the
//   objects build from the host's matrix, half from position and rotation.
//   objects_per_second_per_core is objects / time / N.
//
// InstanceCullAndBatchJob/<build>/candidates:100000/kept:50%
//   One call of the single-run job on the benchmark thread over 100 000
//   candidates in item order, half of them kept (a quarter culled by layer,
//   a quarter by distance, in random order), then in the same iteration
//   memcpy of the bytes the job touched: every candidate reads its index, its
//   layer byte, its sphere and its cull distances (29 bytes); every kept one
//   reads 132 bytes more (matrix, 9 floats of the packed matrix, the vector,
//   the pair, the fade multiplier, the id) and writes 132 (matrix, packed
//   instance, id).  memcpy copies half of that total, so that its own reads
//   and writes match the job's; ratio_to_memcpy = memcpy time / job time.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "host/transform_array.h"

namespace quarl::bench {
namespace {

constexpr int32_t kObjects = 100000;
constexpr float kChangeThreshold = 1e-6f;

template <typename T>
ArrayRef Ref(std::vector<T>& v) {
  return ArrayRef{v.data(), static_cast<int32_t>(v.size()), 0};
}

// ---------------------------------------------------------------------------
// Transform synchronisation
// ---------------------------------------------------------------------------

std::array<float, 4> RandomQuaternion(std::mt19937& rng) {
  std::normal_distribution<float> n;
  std::array<float, 4> q{n(rng), n(rng), n(rng), n(rng)};
  const float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (float& c : q) c /= length;
  return q;
}

// T(p) R(q) as four columns, for the objects that build from the host matrix.
std::array<float, 16> MatrixOf(const std::array<float, 3>& p, const std::array<float, 4>& q) {
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  return {1 - 2 * (y * y + z * z), 2 * (x * y + z * w),     2 * (x * z - y * w),     0,
          2 * (x * y - z * w),     1 - 2 * (x * x + z * z), 2 * (y * z + x * w),     0,
          2 * (x * z + y * w),     2 * (y * z - x * w),     1 - 2 * (x * x + y * y), 0,
          p[0],                    p[1],                    p[2],                    1};
}

// Two transform arrays of the same objects in the same sorted order, `a`
// holding this frame's values and `b` the next frame's, every position,
// rotation and scale moved by far more than the threshold; and the job's
// arrays, the cached values those of `a`.
struct SyncScene {
  explicit SyncScene(bool randomOrder) {
    std::mt19937 rng(randomOrder ? 17 : 16);
    std::vector<int32_t> sortedToUser(kObjects);
    for (int32_t i = 0; i < kObjects; ++i) sortedToUser[i] = i;
    if (randomOrder) std::shuffle(sortedToUser.begin(), sortedToUser.end(), rng);
    a = std::make_unique<host::TransformArray>(sortedToUser);
    b = std::make_unique<host::TransformArray>(sortedToUser);

    std::uniform_real_distribution<float> position(-500.0f, 500.0f), scale(0.5f, 2.0f),
        step(0.05f, 0.5f);
    for (int32_t u = 0; u < kObjects; ++u) {
      host::TransformState& now = a->state(u);
      host::TransformState& next = b->state(u);
      now.position = {position(rng), position(rng), position(rng)};
      now.rotation = RandomQuaternion(rng);
      now.scale = {scale(rng), scale(rng), scale(rng)};
      now.matrix = MatrixOf(now.position, now.rotation);
      next.position = {now.position[0] + step(rng), now.position[1] - step(rng),
                       now.position[2] + step(rng)};
      next.rotation = RandomQuaternion(rng);
      next.scale = {now.scale[0] + step(rng), now.scale[1] + step(rng), now.scale[2] + step(rng)};
      next.matrix = MatrixOf(next.position, next.rotation);
    }

    positions.resize(3 * kObjects);
    rotations.resize(4 * kObjects);
    scales.resize(3 * kObjects);
    dirty.assign(kObjects, 0);
    sources.resize(kObjects);
    locals.resize(16 * kObjects);
    combined.resize(16 * kObjects);
    world.resize(16 * kObjects);
    bounds.resize(kObjects);
    for (int32_t u = 0; u < kObjects; ++u) {
      sources[u] = (u & 1) ? QUARL_MATRIX_SOURCE_HOST_MATRIX : 0;
      // A mesh's own scale and offset.
      float* local = &locals[16 * static_cast<size_t>(u)];
      for (int k = 0; k < 3; ++k) local[5 * k] = scale(rng);
      local[12] = 0.25f;
      local[15] = 1.0f;
    }
    Reset();
  }

  // Caches as `a` holds them.
  void Reset() {
    for (int32_t u = 0; u < kObjects; ++u) {
      const host::TransformState& s = a->state(u);
      std::memcpy(&positions[3 * static_cast<size_t>(u)], s.position.data(), 12);
      std::memcpy(&rotations[4 * static_cast<size_t>(u)], s.rotation.data(), 16);
      std::memcpy(&scales[3 * static_cast<size_t>(u)], s.scale.data(), 12);
    }
  }

  TransformSyncBoundsData Data() {
    TransformSyncBoundsData data{};
    data.cachedPositions = Ref(positions);
    data.cachedRotations = Ref(rotations);
    data.cachedScales = Ref(scales);
    data.dirtyFlags = Ref(dirty);
    data.matrixSources = Ref(sources);
    data.localMatrices = Ref(locals);
    data.combinedMatrices = Ref(combined);
    data.worldMatrices = Ref(world);
    data.bounds = Ref(bounds);
    data.changeThreshold = kChangeThreshold;
    return data;
  }

  std::unique_ptr<host::TransformArray> a, b;
  std::vector<float> positions, rotations, scales;
  std::vector<uint8_t> dirty;
  std::vector<int32_t> sources;
  std::vector<float> locals, combined, world;
  std::vector<BoundingSphere> bounds;
};

SyncScene& SharedSyncScene(bool randomOrder) {
  static SyncScene sorted(false);
  static SyncScene random(true);
  return randomOrder ? random : sorted;
}

void BenchTransformSync(benchmark::State& state, Build build, bool randomOrder, bool changed,
                        int workers) {
  SyncScene& scene = SharedSyncScene(randomOrder);
  scene.Reset();
  host::Host host(host::HostOptions{workers});
  // The reference host answers the transform functions from its arrays.
  InitializeBuild(build);
  const JobEntry entry = EntryOf("TransformSyncBoundsJob");
  TransformSyncBoundsData data = scene.Data();
  TransformArrayContext context{scene.a->handle(), QUARL_SCHEDULE_WORK_STEALING, 0};
  host::RunOptions options;
  options.reserved1 = &context;

  bool next = false;
  for (auto _ : state) {
    // changed:100 reads the other array every run: all values moved.
    if (changed) next = !next;
    context.transformArray = (next ? scene.b : scene.a)->handle();
    const double t0 = Now();
    host.scheduler().Run(entry, &data, kObjects, options);
    state.SetIterationTime(Now() - t0);
  }
  // One more run with nothing changed: a run that rebuilt would show here.
  if (!changed) {
    std::memset(scene.bounds.data(), 0, scene.bounds.size() * sizeof(BoundingSphere));
    host.scheduler().Run(entry, &data, kObjects, options);
    if (scene.bounds[kObjects / 2].radius != 0.0f) state.SkipWithError("objects were rebuilt");
  } else if (!(scene.bounds[kObjects / 2].radius > 0.0f)) {
    state.SkipWithError("objects were not rebuilt");
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
  state.counters["objects_per_second_per_core"] = benchmark::Counter(
      static_cast<double>(kObjects) / workers, benchmark::Counter::kIsIterationInvariantRate);
}

// ---------------------------------------------------------------------------
// Instance culling and batching
// ---------------------------------------------------------------------------

constexpr int32_t kCandidates = 100000;
constexpr int64_t kBytesPerCandidate = 4 + 1 + 16 + 8;
constexpr int64_t kBytesPerKept = (64 + 36 + 16 + 8 + 4 + 4) + (64 + 64 + 4);

struct CullScene {
  CullScene() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), any(-1.0f, 1.0f);
    matrices.resize(16 * kCandidates);
    packedMatrices.resize(16 * kCandidates);
    cullDistances.resize(kCandidates);
    packedPairs.resize(2 * kCandidates);
    packedVectors.resize(4 * kCandidates);
    layers.assign(4 * kCandidates, 0);
    fadeMultipliers.resize(kCandidates);
    bounds.resize(kCandidates);
    ids.resize(kCandidates);
    candidates.resize(kCandidates);
    for (int32_t d = 0; d < kCandidates; ++d) {
      for (int k = 0; k < 16; ++k) {
        matrices[16 * d + k] = any(rng);
        packedMatrices[16 * d + k] = any(rng);
      }
      for (int k = 0; k < 4; ++k) packedVectors[4 * d + k] = any(rng);
      packedPairs[2 * d] = unit(rng);
      packedPairs[2 * d + 1] = unit(rng);
      fadeMultipliers[d] = 1.0f;
      ids[d] = rng();
      candidates[d] = d;
      cullDistances[d] = InstanceCullDistance{100.0f + 100.0f * unit(rng), 0.75f};
      // Layers 0..15 are visible, 16..31 not.
      const uint32_t fate = rng() % 4;  // 0, 1: kept; 2: far; 3: hidden layer
      layers[4 * d] = static_cast<uint8_t>(fate == 3 ? 16 + rng() % 16 : rng() % 16);
      const float reach = cullDistances[d].distance;
      const float radius = 2.0f * unit(rng);
      const float distance = fate == 2 ? reach + radius + 10.0f + 100.0f * unit(rng)
                                       : (reach + radius) * 0.95f * unit(rng);
      // A random direction from the camera at the origin.
      float dir[3] = {any(rng), any(rng), any(rng)};
      const float length = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]) + 1e-6f;
      bounds[d] = BoundingSphere{{dir[0] / length * distance, dir[1] / length * distance,
                                  dir[2] / length * distance},
                                 radius};
      if (fate < 2) ++kept;
    }
    outMatrices.resize(16 * kCandidates);
    outInstances.resize(kCandidates);
    outIds.resize(kCandidates);
    outBatches.resize(kCandidates / QUARL_MAX_INSTANCES_PER_BATCH + 1);
    touched = kCandidates * kBytesPerCandidate + kept * kBytesPerKept;
    copyFrom = std::make_unique<Bytes>(touched / 2);
    copyTo = std::make_unique<Bytes>(touched / 2);
  }

  InstanceCullAndBatchData Data() {
    InstanceCullAndBatchData data{};
    data.matrices = Ref(matrices);
    data.packedMatrices = Ref(packedMatrices);
    data.cullDistances = Ref(cullDistances);
    data.packedPairs = Ref(packedPairs);
    data.packedVectors = Ref(packedVectors);
    data.layers = ArrayRef{layers.data(), kCandidates, 0};
    data.fadeMultipliers = Ref(fadeMultipliers);
    data.bounds = Ref(bounds);
    data.ids = Ref(ids);
    data.layerMask = 0x0000FFFFu;
    data.candidates = Ref(candidates);
    data.candidateCount = kCandidates;
    data.maxDistance = NAN;
    data.outMatrices = Ref(outMatrices);
    data.outInstances = Ref(outInstances);
    data.outIds = Ref(outIds);
    data.outBatches = Ref(outBatches);
    data.outBatchCount = &batchCount;
    return data;
  }

  std::vector<float> matrices, packedMatrices, packedPairs, packedVectors, fadeMultipliers;
  std::vector<InstanceCullDistance> cullDistances;
  std::vector<uint8_t> layers;
  std::vector<BoundingSphere> bounds;
  std::vector<uint32_t> ids;
  std::vector<int32_t> candidates;
  std::vector<float> outMatrices, outIds;
  std::vector<PackedInstance> outInstances;
  std::vector<InstanceBatch> outBatches;
  int32_t batchCount = 0;
  int64_t kept = 0;
  int64_t touched = 0;  // bytes read plus written by one call
  std::unique_ptr<Bytes> copyFrom, copyTo;
};

void BenchInstanceCull(benchmark::State& state, Build build) {
  static CullScene scene;
  host::Host host(host::HostOptions{1});
  InitializeBuild(build);
  const JobEntry entry = EntryOf("InstanceCullAndBatchJob");
  InstanceCullAndBatchData data = scene.Data();
  const size_t copied = static_cast<size_t>(scene.touched / 2);
  double jobTime = 0, copyTime = 0;
  for (auto _ : state) {
    const double t0 = Now();
    entry(&data, nullptr, nullptr, nullptr, 0);
    const double t1 = Now();
    std::memcpy(scene.copyTo->as<uint8_t>(), scene.copyFrom->as<uint8_t>(), copied);
    const double t2 = Now();
    benchmark::ClobberMemory();
    state.SetIterationTime(t1 - t0);
    jobTime += t1 - t0;
    copyTime += t2 - t1;
  }
  const int64_t batches = (scene.kept + QUARL_MAX_INSTANCES_PER_BATCH - 1) /
                          QUARL_MAX_INSTANCES_PER_BATCH;
  if (scene.batchCount != batches) state.SkipWithError("unexpected batch count");
  const double runs = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kCandidates);
  state.SetBytesProcessed(state.iterations() * scene.touched);
  state.counters["kept"] = static_cast<double>(scene.kept);
  state.counters["memcpy_GBps"] = static_cast<double>(scene.touched) * runs / copyTime * 1e-9;
  state.counters["ratio_to_memcpy"] = copyTime / jobTime;
}

}  // namespace

void RegisterSceneBenchmarks() {
  for (const Build build : RunnableBuilds()) {
    for (const bool randomOrder : {false, true}) {
      for (const bool changed : {false, true}) {
        for (const int workers : ThreadCounts()) {
          const std::string name = std::string("TransformSyncBoundsJob/") + BuildName(build) +
                                   (randomOrder ? "/random" : "/sorted") +
                                   (changed ? "/changed:100" : "/changed:0") +
                                   "/threads:" + std::to_string(workers);
          benchmark::RegisterBenchmark(name.c_str(),
                                       [=](benchmark::State& state) {
                                         BenchTransformSync(state, build, randomOrder, changed,
                                                            workers);
                                       })
              ->UseManualTime()
              ->Unit(benchmark::kMicrosecond)
              ->MinTime(0.1);
        }
      }
    }
  }
  for (const Build build : RunnableBuilds()) {
    const std::string name = std::string("InstanceCullAndBatchJob/") + BuildName(build) +
                             "/candidates:" + std::to_string(kCandidates) + "/kept:50%";
    benchmark::RegisterBenchmark(name.c_str(),
                                 [=](benchmark::State& state) { BenchInstanceCull(state, build); })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.1);
  }
}

}  // namespace quarl::bench
