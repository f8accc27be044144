// Stage: a scene of moving objects.  100 000 objects in a host transform
// array (a random sorted order) move, spin and grow over a few frames; each
// frame TransformSyncBoundsJob brings their matrices and bounding spheres up
// to date through the work-stealing scheduler, and InstanceCullAndBatchJob
// then culls and batches them for a camera.  Every object and every
// candidate is checked against a direct double-precision reference.
#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "demo.h"
#include "host/matrix_reference.h"
#include "host/transform_array.h"

namespace quarl::demo {

namespace {

constexpr int32_t kObjects = 100000;
// Every per-object array in Scene and CullInputs is sized from this count. The cull outputs are
// sized from the number of candidates instead.
constexpr int kMovingFrames = 4;  // frame 0 builds everything, 1..3 move
// Handed to the sync job as changeThreshold in Scene::Data. The checks here never read it
// directly.
constexpr float kThreshold = 1e-6f;
// Relative error allowed against the reference: a few f32 roundings of
// products of magnitude up to about the scene size.
constexpr double kTolerance = 1e-6;

using host::reference::AxisAngle;
using host::reference::M4;
using host::reference::Mul;
using host::reference::TurnXMinus90;

// Scene draws rng() % 8: values 0 to 3 give kMoving (half), 4 gives kSpinning, 5 gives kGrowing,
// and 6 and 7 give kStill.
enum class Kind : uint8_t { kMoving, kSpinning, kGrowing, kStill };

// How one object moves, in double precision; frame f's values are exact
// functions of f.
struct Motion {
  Kind kind;
  bool hostMatrix;  // builds from the host's local-to-world matrix
  // position and scale are frame 0's values. velocity is added once per frame, and only for
  // kMoving.
  double position[3], velocity[3];
  // axis is normalised when drawn, so the quaternion built from it is a unit one. spin is added to
  // angle once per frame, for kMoving and kSpinning alike.
  double axis[3], angle, spin;
  // Only kGrowing uses growth. It multiplies scale by 1 + frame * growth, so growth 0.05 at frame
  // 2 gives a factor of 1.1.
  double scale[3], growth;
};

// Float values as the host stores them. The angle stays in double, so the reference matrix is
// built from the exact angle rather than from the rounded quaternion.
struct Pose {
  std::array<float, 3> position;
  std::array<float, 4> rotation;
  std::array<float, 3> scale;
  double angle;  // about the motion's axis
};

// Each field is a closed form in frame, so any frame can be rebuilt at check time without
// replaying earlier ones. For example, velocity 1.5 at frame 3 moves the object by 4.5. The
// rotation is stored x, y, z, w, with w = cos(angle/2) last.
Pose PoseAt(const Motion& m, int frame) {
  const bool moves = m.kind == Kind::kMoving;
  const bool turns = moves || m.kind == Kind::kSpinning;
  const bool grows = m.kind == Kind::kGrowing;
  Pose p;
  for (int k = 0; k < 3; ++k) {
    p.position[k] = static_cast<float>(m.position[k] + (moves ? frame * m.velocity[k] : 0.0));
    p.scale[k] = static_cast<float>(m.scale[k] * (grows ? 1.0 + frame * m.growth : 1.0));
  }
  p.angle = m.angle + (turns ? frame * m.spin : 0.0);
  const double s = std::sin(p.angle / 2);
  p.rotation = {static_cast<float>(m.axis[0] * s), static_cast<float>(m.axis[1] * s),
                static_cast<float>(m.axis[2] * s), static_cast<float>(std::cos(p.angle / 2))};
  return p;
}

// T(p) R(axis, angle): the object's local-to-world matrix.
M4 LocalToWorld(const Motion& m, const Pose& p) {
  // Pose.scale takes no part in this matrix. Only rotation and translation go in.
  M4 w = AxisAngle(m.axis, p.angle);
  // Elements 12 to 14 hold the translation. It is the float position widened, so it matches the
  // host's stored value exactly.
  for (int r = 0; r < 3; ++r) w[12 + r] = p.position[r];
  return w;
}

// Owns the host transform array, each object's motion, and every buffer the sync job reads or
// writes. The culling later reuses the combined matrices, world matrices and bounds.
struct Scene {
  explicit Scene(uint64_t seed) {
    std::mt19937_64 rng(seed);
    // A shuffled permutation of the object indices is handed to the transform array.
    std::vector<int32_t> order(kObjects);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    array = std::make_unique<host::TransformArray>(order);

    std::uniform_real_distribution<double> coord(-300, 300), speed(-2, 2), unit(0, 1);
    std::normal_distribution<double> normal;
    motions.resize(kObjects);
    for (int32_t u = 0; u < kObjects; ++u) {
      Motion& m = motions[u];
      // The same generator continues into the axis, position and local-scale draws, so the whole
      // scene follows from the one seed.
      const uint64_t pick = rng() % 8;
      m.kind = pick < 4 ? Kind::kMoving : pick == 4 ? Kind::kSpinning
                                      : pick == 5   ? Kind::kGrowing
                                                    : Kind::kStill;
      // About one object in three builds from the host's matrix.
      m.hostMatrix = rng() % 3 == 0;
      double length = 0;
      // Normalised Gaussian samples give a direction with no preferred axis. Samples shorter than
      // 1e-3 are redrawn, so the division below never divides by a near-zero length.
      do {
        for (double& a : m.axis) a = normal(rng);
        length = std::sqrt(m.axis[0] * m.axis[0] + m.axis[1] * m.axis[1] + m.axis[2] * m.axis[2]);
      } while (length < 1e-3);
      for (int k = 0; k < 3; ++k) {
        m.axis[k] /= length;
        m.position[k] = coord(rng);
        m.velocity[k] = speed(rng);
        m.scale[k] = 0.5 + 2.5 * unit(rng);
      }
      // The start angle lies in (-3.1, 3.1), inside plus or minus pi.
      m.angle = (2 * unit(rng) - 1) * 3.1;
      m.spin = 0.05 + 0.2 * unit(rng);
      m.growth = 0.1 * unit(rng) + 0.01;
    }

    // Strides per object are 3 floats for positions, 4 for rotations, 3 for scales and 16 for each
    // matrix.
    positions = Array<float>(3 * kObjects);
    rotations = Array<float>(4 * kObjects);
    scales = Array<float>(3 * kObjects);
    dirty = Array<uint8_t>(kObjects);
    sources = Array<int32_t>(kObjects);
    locals = Array<float>(16 * kObjects);
    combined = Array<float>(16 * kObjects);
    world = Array<float>(16 * kObjects);
    bounds = Array<BoundingSphere>(kObjects);
    for (int32_t u = 0; u < kObjects; ++u) {
      sources[u] = motions[u].hostMatrix ? QUARL_MATRIX_SOURCE_HOST_MATRIX : 0;
      // The mesh's own scale, its pivot at the base.
      float* l = &locals[16 * static_cast<size_t>(u)];
      std::fill(l, l + 16, 0.0f);
      // Elements 0, 5 and 10 take scales in [0.5, 1.5). Every other element stays zero except the
      // two set below.
      for (int k = 0; k < 3; ++k) l[5 * k] = static_cast<float>(0.5 + unit(rng));
      // Element 13 lifts the mesh by half its y scale. For example, a scale of 1.2 gives 0.6.
      l[13] = 0.5f * l[5];
      l[15] = 1.0f;
    }
    // The caches start at zero. Frame 0 forces every object, so this content never decides whether
    // an object is rebuilt.
    std::memset(positions.data(), 0, positions.bytes());
    std::memset(rotations.data(), 0, rotations.bytes());
    std::memset(scales.data(), 0, scales.bytes());
  }

  // Sets the host's values of every object to frame `frame`.
  void SetFrame(int frame) {
    // Both the TRS values and the full matrix are written for every object, so either matrix
    // source finds the current frame. The matrix has no scale in it.
    for (int32_t u = 0; u < kObjects; ++u) {
      const Pose p = PoseAt(motions[u], frame);
      host::TransformState& s = array->state(u);
      s.position = p.position;
      s.rotation = p.rotation;
      s.scale = p.scale;
      const M4 m = LocalToWorld(motions[u], p);
      for (int k = 0; k < 16; ++k) s.matrix[k] = static_cast<float>(m[k]);
    }
  }

  // The position, rotation and scale views count floats. The matrix, flag and bounds views count
  // objects.
  TransformSyncBoundsData Data() const {
    TransformSyncBoundsData d{};
    d.cachedPositions = {positions.data(), 3 * kObjects, 0};
    d.cachedRotations = {rotations.data(), 4 * kObjects, 0};
    d.cachedScales = {scales.data(), 3 * kObjects, 0};
    d.dirtyFlags = {dirty.data(), kObjects, 0};
    d.matrixSources = {sources.data(), kObjects, 0};
    d.localMatrices = {locals.data(), kObjects, 0};
    d.combinedMatrices = {combined.data(), kObjects, 0};
    d.worldMatrices = {world.data(), kObjects, 0};
    d.bounds = {bounds.data(), kObjects, 0};
    d.changeThreshold = kThreshold;
    return d;
  }

  std::unique_ptr<host::TransformArray> array;
  std::vector<Motion> motions;
  Array<float> positions, rotations, scales;
  Array<uint8_t> dirty;
  Array<int32_t> sources;
  Array<float> locals, combined, world;
  Array<BoundingSphere> bounds;
};

// Largest |got - expected| / (1 + |scale|) over a run of values.
double RelativeError(double got, double expected, double scale) {
  // The 1 + |scale| denominator keeps values near zero from giving huge ratios. For example, got
  // 100.0001, expected 100 and scale 100 give 1e-4 / 101, about 9.9e-7.
  return std::fabs(got - expected) / (1.0 + std::fabs(scale));
}

// Checks object u after a sync of frame `frame`: the caches hold the host's
// values, the dirty byte says whether it was rebuilt as it should have been,
// and the matrices and sphere match the reference.
void CheckObject(const Scene& s, int32_t u, int frame, uint8_t expectedDirty, WorkerTally& tally,
                 MismatchLog& log) {
  const Motion& m = s.motions[u];
  const Pose p = PoseAt(m, frame);
  const host::TransformState& h = s.array->state(u);
  ++tally.checked;
  std::string wrong;
  // The comparison is bitwise, so the caches must hold the host's exact floats: 12 bytes is 3
  // floats and 16 bytes is 4.
  if (std::memcmp(&s.positions[3 * static_cast<size_t>(u)], h.position.data(), 12) != 0 ||
      std::memcmp(&s.rotations[4 * static_cast<size_t>(u)], h.rotation.data(), 16) != 0 ||
      std::memcmp(&s.scales[3 * static_cast<size_t>(u)], h.scale.data(), 12) != 0) {
    wrong = "cached values are not the host's";
  }
  // A wrong dirty byte replaces any cache message, so only the last reason found is logged.
  if (s.dirty[u] != expectedDirty) {
    wrong = "dirty byte " + std::to_string(s.dirty[u]) + ", expected " +
            std::to_string(expectedDirty);
  }
  // RunSceneStage requires this count to equal the number of objects it expected to be rebuilt.
  if (s.dirty[u] == 0) ++tally.special;  // rebuilt

  // The reference world matrix is local-to-world times a turn of -90 degrees about x. The combined
  // matrix is that times the object's own local matrix read back from the buffer.
  const M4 w = Mul(LocalToWorld(m, p), TurnXMinus90());
  M4 local;
  for (int k = 0; k < 16; ++k) local[k] = s.locals[16 * static_cast<size_t>(u) + k];
  const M4 c = Mul(w, local);
  const double size = std::fabs(p.position[0]) + std::fabs(p.position[1]) + std::fabs(p.position[2]);
  double worst = 0;
  const float* gotWorld = &s.world[16 * static_cast<size_t>(u)];
  const float* gotCombined = &s.combined[16 * static_cast<size_t>(u)];
  // The job's world matrix stores the reference's columns 1 and 2 swapped. The combined matrix is
  // compared column for column.
  static constexpr int kStoredColumn[4] = {0, 2, 1, 3};  // columns 1 and 2 exchanged
  for (int col = 0; col < 4; ++col) {
    // Only the translation column's tolerance grows with the object's distance. For example,
    // position (200, -100, 50) gives size 350 and scale 354.
    const double scale = col == 3 ? size + 4 : 4;
    for (int r = 0; r < 4; ++r) {
      worst = std::max(worst, RelativeError(gotWorld[4 * col + r], w[4 * kStoredColumn[col] + r], scale));
      worst = std::max(worst, RelativeError(gotCombined[4 * col + r], c[4 * col + r], scale));
    }
  }
  // half is the squared length of the sum of the combined matrix's three axis columns. With unit
  // axes it is 3, giving a radius of 0.5 * sqrt(3), about 0.866.
  double half = 0;
  for (int r = 0; r < 4; ++r) {
    const double e = c[r] + c[4 + r] + c[8 + r];
    half += e * e;
  }
  const BoundingSphere& b = s.bounds[u];
  // The sphere comes from two opposite corners in world space, so both its
  // centre and its radius carry rounding of the object's distance from the
  // origin.
  for (int r = 0; r < 3; ++r) worst = std::max(worst, RelativeError(b.center[r], c[12 + r], size + 4));
  worst = std::max(worst, RelativeError(b.radius, 0.5 * std::sqrt(half), size + 4));
  tally.worst = std::max(tally.worst, worst);
  // A precision failure is reported only when no other reason has been found, though worst still
  // feeds the tally.
  if (worst > kTolerance && wrong.empty()) {
    char text[96];
    std::snprintf(text, sizeof text, "matrices or sphere off by %.2e (relative)", worst);
    wrong = text;
  }
  if (wrong.empty()) return;
  ++tally.mismatches;
  log.Add("object " + std::to_string(u) + " frame " + std::to_string(frame) + ": " + wrong);
}

// ---------------------------------------------------------------------------
// Culling
// ---------------------------------------------------------------------------

struct CullInputs {
  Array<InstanceCullDistance> distances{kObjects};
  Array<float> pairs{2 * kObjects};
  Array<float> vectors{4 * kObjects};
  Array<uint32_t> layers{kObjects};  // 4-byte elements, the layer in the first byte
  Array<float> fades{kObjects};
  Array<uint32_t> ids{kObjects};
  std::vector<int32_t> candidates;
  float camera[3] = {10.0f, 2.0f, -30.0f};
  // Every layer passes except 3 and 17.
  uint32_t layerMask = ~((1u << 3) | (1u << 17));
  float maxDistance = 350.0f;
};

// The reference's verdict on one candidate, in double precision from the
// job's float inputs.
struct CullVerdict {
  // keep is false with fade 0 when the layer bit is clear, before any distance is measured.
  bool keep;
  bool borderline;  // within rounding of the limit: either answer is right
  double fade;
};

// A candidate is kept when its sphere centre lies within min(own distance, cap) plus the sphere
// radius of the camera. The fade is (limit - dist) / ((1 - fadeFraction) * limit), clamped to [0,
// 1] and then scaled by the item's multiplier.
CullVerdict Judge(const CullInputs& in, const BoundingSphere& b, int32_t d) {
  CullVerdict v{false, false, 0};
  // The layer is the low 5 bits, so a stored value of 0xABCD11 means layer 17, which the mask
  // rejects.
  if ((in.layerMask >> (in.layers[d] & 31u) & 1u) == 0) return v;
  double sq = 0;
  for (int k = 0; k < 3; ++k) {
    const double e = static_cast<double>(in.camera[k]) - b.center[k];
    sq += e * e;
  }
  const double dist = std::sqrt(sq);
  const double own = in.distances[d].distance;
  // A NaN own distance is replaced by the cap.
  const double reach = std::isnan(own) ? in.maxDistance : std::min<double>(own, in.maxDistance);
  const double limit = reach + b.radius;
  v.keep = dist <= limit;
  // Distances within 1e-5 of the limit, relative, count as borderline.
  v.borderline = std::fabs(dist - limit) <= 1e-5 * limit;
  // For example, limit 200, fadeFraction 0.75 and dist 175 give 25 / 50 = 0.5. Any dist of 150 or
  // less clamps to 1.
  double fade = (limit - dist) / ((1.0 - in.distances[d].fadeFraction) * limit);
  fade = std::clamp(fade, 0.0, 1.0);
  v.fade = fade * in.fades[d];
  return v;
}

}  // namespace

// Runs five sync frames, checking every object after each. It then culls the last frame's results
// once, checks them against Judge, and times the cull beside a memcpy. It returns true only if all
// of that passed.
bool RunSceneStage(Demo& demo) {
  const int workers = demo.host.scheduler().workers();
  std::printf(
      "%d objects in a transform array of random sorted order (half moving, an eighth\n"
      "spinning, an eighth growing, the rest still; a third built from the host's matrix),\n"
      "synchronised by TransformSyncBoundsJob on %d workers over %d frames and one more\n"
      "with nothing changed, then culled by layer and distance and batched by\n"
      "InstanceCullAndBatchJob; references in double precision\n",
      kObjects, workers, kMovingFrames);
  // The fixed seed makes the scene, and so the expected counts, the same on every run.
  Scene s(20240601);
  const JobEntry sync = demo.Entry("TransformSyncBoundsJob");
  TransformSyncBoundsData data = s.Data();
  // The array's handle and a work-stealing schedule go to the run through options.reserved1.
  TransformArrayContext context{s.array->handle(), QUARL_SCHEDULE_WORK_STEALING, 0};
  host::RunOptions options;
  options.reserved1 = &context;

  bool ok = true;
  double bestFrame = 1e30;
  int64_t checked = 0, wrong = 0;
  double worst = 0;
  for (int frame = 0; frame <= kMovingFrames; ++frame) {
    // The last frame repeats the one before: no value changes.
    const int pose = std::min(frame, kMovingFrames - 1);
    s.SetFrame(pose);
    // Frame 0 forces every object; later frames force every fifth still
    // object (dirty 3) and leave bit 1 set elsewhere (dirty 2 does not force).
    std::vector<uint8_t> expected(kObjects);
    int64_t rebuilt = 0;
    for (int32_t u = 0; u < kObjects; ++u) {
      // Kinds other than kStill change some value every frame, so they count as changed, except on
      // the repeat frame.
      const bool still = s.motions[u].kind == Kind::kStill || frame == kMovingFrames;
      // For example, at frame 2 a still object 10 gets dirty 3 and is expected rebuilt, with the
      // byte left 0. A still object 7 gets 2 and keeps it. A moving object gets 2 and is expected
      // rebuilt because its values changed.
      const bool forced = frame == 0 || (s.motions[u].kind == Kind::kStill && u % 5 == 0);
      s.dirty[u] = frame == 0 ? 1 : forced ? 3 : 2;
      expected[u] = (forced || !still) ? 0 : 2;
      rebuilt += expected[u] == 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    demo.host.Run(sync, &data, kObjects, options);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Only frames 1 to 3 count for the best time. Frame 0 rebuilds everything, and frame 4 changes
    // nothing.
    if (frame > 0 && frame < kMovingFrames) bestFrame = std::min(bestFrame, seconds);

    MismatchLog log;
    const WorkerTally t = demo.Check(
        kObjects,
        [&](int32_t begin, int32_t end, WorkerTally& tally, MismatchLog& mismatches) {
          // Objects are checked against pose rather than frame, so frame 4 is held to frame 3's
          // values.
          for (int32_t u = begin; u < end; ++u) CheckObject(s, u, pose, expected[u], tally, mismatches);
        },
        log);
    std::printf("  frame %d: %6.2f ms, %6" PRId64 " objects rebuilt (%" PRId64
                " expected), %" PRId64 " mismatches, worst relative error %.1e\n",
                frame, seconds * 1e3, t.special, rebuilt, t.mismatches, t.worst);
    for (const std::string& line : log.lines()) std::printf("    MISMATCH %s\n", line.c_str());
    // A frame passes only with no mismatch, every object checked, and exactly the expected number
    // rebuilt.
    ok = ok && t.mismatches == 0 && t.checked == kObjects && t.special == rebuilt;
    checked += t.checked;
    wrong += t.mismatches;
    worst = std::max(worst, t.worst);
  }
  std::printf("  verified %" PRId64 " object states: %" PRId64
              " mismatches, worst relative error %.1e (bound %.0e)\n",
              checked, wrong, worst, kTolerance);
  std::printf("  sync with the host's getters: best moving frame %.2f ms, %.1f M objects/s, "
              "%.1f M objects/s per worker\n",
              bestFrame * 1e3, kObjects / bestFrame * 1e-6, kObjects / bestFrame * 1e-6 / workers);

  // Culling: three quarters of the objects as candidates in random order.
  CullInputs in;
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int32_t d = 0; d < kObjects; ++d) {
    // Every 101st item (0, 101, 202 and so on) has a NaN distance, which Judge replaces with the
    // 350 cap. Other distances span 150 to 400, so some are capped too.
    in.distances[d] = InstanceCullDistance{d % 101 == 0 ? NAN : 150.0f + 250.0f * unit(rng),
                                           0.5f + 0.4f * unit(rng)};
    in.pairs[2 * d] = unit(rng);
    in.pairs[2 * d + 1] = unit(rng);
    for (int k = 0; k < 4; ++k) in.vectors[4 * d + k] = unit(rng) - 0.5f;
    in.layers[d] = static_cast<uint32_t>(rng() % 32) | 0xABCD00u;  // only the low 5 bits count
    // Every fourth item fades at half strength.
    in.fades[d] = d % 4 == 0 ? 0.5f : 1.0f;
    // 16d + 3 never exceeds 1599987, so each id survives the float conversion and can be matched
    // by equality.
    in.ids[d] = 16u * static_cast<uint32_t>(d) + 3u;  // below 2^24: exact in f32
    // About three quarters of the items become candidates.
    if (rng() % 4 != 0) in.candidates.push_back(d);
  }
  std::shuffle(in.candidates.begin(), in.candidates.end(), rng);
  const auto n = static_cast<int32_t>(in.candidates.size());
  Array<float> outMatrices(16 * static_cast<size_t>(n));
  Array<PackedInstance> outInstances(n);
  Array<float> outIds(n);
  // n / QUARL_MAX_INSTANCES_PER_BATCH + 1 batches cover even the case where every candidate is
  // kept.
  Array<InstanceBatch> outBatches(n / QUARL_MAX_INSTANCES_PER_BATCH + 1);
  // The count starts at -1, so a count the job never writes fails the batch check.
  int32_t batchCount = -1;
  InstanceCullAndBatchData cull{};
  // The cull reads the sync outputs of the last frame, which is pose 3.
  cull.matrices = {s.combined.data(), kObjects, 0};
  cull.packedMatrices = {s.world.data(), kObjects, 0};
  cull.cullDistances = {in.distances.data(), kObjects, 0};
  cull.packedPairs = {in.pairs.data(), kObjects, 0};
  cull.packedVectors = {in.vectors.data(), kObjects, 0};
  cull.layers = {in.layers.data(), kObjects, 0};
  cull.fadeMultipliers = {in.fades.data(), kObjects, 0};
  cull.bounds = {s.bounds.data(), kObjects, 0};
  cull.ids = {in.ids.data(), kObjects, 0};
  std::memcpy(cull.cameraPosition, in.camera, sizeof in.camera);
  cull.layerMask = in.layerMask;
  cull.candidates = {in.candidates.data(), n, 0};
  cull.candidateCount = n;
  cull.maxDistance = in.maxDistance;
  cull.outMatrices = {outMatrices.data(), n, 0};
  cull.outInstances = {outInstances.data(), n, 0};
  cull.outIds = {outIds.data(), n, 0};
  cull.outBatches = {outBatches.data(), static_cast<int32_t>(outBatches.size()), 0};
  cull.outBatchCount = &batchCount;
  const JobEntry cullJob = demo.Entry("InstanceCullAndBatchJob");
  demo.host.RunSingle(cullJob, &cull);

  // Walk the candidates in order beside the slots: every kept candidate
  // takes the next slot, a borderline one may or may not.
  MismatchLog log;
  int64_t mismatches = 0, borderline = 0, kept = 0;
  double worstFade = 0;
  auto fail = [&](const std::string& line) {
    ++mismatches;
    log.Add(line);
  };
  int32_t slot = 0;
  // slot only advances past a candidate found in it, so kept candidates must fill the slots in
  // candidate order.
  for (int32_t k = 0; k < n; ++k) {
    const int32_t d = in.candidates[k];
    const CullVerdict v = Judge(in, s.bounds[d], d);
    borderline += v.borderline;
    // Ids are distinct, so a match means this candidate is in the next unfilled slot. The slot < n
    // test keeps the read inside the outputs.
    const bool here = slot < n && outIds[slot] == static_cast<float>(in.ids[d]);
    if (v.borderline ? !here : v.keep != here) {
      if (v.keep != here) fail("candidate " + std::to_string(k) + " (item " + std::to_string(d) +
                               (v.keep ? ") should be kept" : ") should be culled"));
      continue;
    }
    if (!here) continue;
    ++kept;
    const PackedInstance& p = outInstances[slot];
    const float* world = &s.world[16 * static_cast<size_t>(d)];
    // The matrix copy must equal the combined matrix bitwise. Rows 0 to 2 of the packed instance
    // hold the first three floats of each of the world matrix's first three stored columns,
    // followed by that row's vector element.
    bool same = std::memcmp(&outMatrices[16 * static_cast<size_t>(slot)],
                            &s.combined[16 * static_cast<size_t>(d)], 64) == 0;
    for (int r = 0; r < 3; ++r) {
      same = same && p.rows[r][0] == world[4 * r] && p.rows[r][1] == world[4 * r + 1] &&
             p.rows[r][2] == world[4 * r + 2] && p.rows[r][3] == in.vectors[4 * d + r];
    }
    // Row 3 carries the fade first, then the two pair values, then the last vector element.
    same = same && p.rows[3][1] == in.pairs[2 * d] && p.rows[3][2] == in.pairs[2 * d + 1] &&
           p.rows[3][3] == in.vectors[4 * d + 3];
    // The fade is compared with a tolerance of 1e-5 rather than bitwise, because the reference is
    // computed in double.
    const double fadeError = std::fabs(p.rows[3][0] - v.fade);
    worstFade = std::max(worstFade, fadeError);
    if (!same) fail("slot " + std::to_string(slot) + ": packed data of item " + std::to_string(d));
    if (fadeError > 1e-5) fail("slot " + std::to_string(slot) + ": fade off by " + std::to_string(fadeError));
    ++slot;
  }
  // Slots are split into full batches and one partial batch. For example, two and a half batches'
  // worth of slots gives three batches, the last one half full.
  const int32_t expectedBatches =
      (slot + QUARL_MAX_INSTANCES_PER_BATCH - 1) / QUARL_MAX_INSTANCES_PER_BATCH;
  if (batchCount != expectedBatches) {
    fail("batch count " + std::to_string(batchCount) + ", expected " + std::to_string(expectedBatches));
  } else {
    for (int32_t b = 0; b < batchCount; ++b) {
      const int32_t start = b * QUARL_MAX_INSTANCES_PER_BATCH;
      const int32_t end = std::min(slot, start + QUARL_MAX_INSTANCES_PER_BATCH);
      if (outBatches[b].start != start || outBatches[b].end != end)
        fail("batch " + std::to_string(b) + " is not [" + std::to_string(start) + ", " +
             std::to_string(end) + ")");
    }
  }
  std::printf("  culling %d candidates: %" PRId64 " kept in %d batches (%" PRId64
              " within rounding of their limit), %" PRId64 " mismatches, worst fade error %.1e\n",
              n, kept, batchCount, borderline, mismatches, worstFade);
  for (const std::string& line : log.lines()) std::printf("    MISMATCH %s\n", line.c_str());

  // The cull on one thread beside memcpy of its bytes: each candidate reads
  // 29 bytes, each kept one reads and writes 264 more.
  const int64_t touched = int64_t{n} * 29 + kept * 264;
  // Copying touched / 2 bytes reads and writes touched bytes in all.
  demo.ReserveCopyBuffers(static_cast<size_t>(touched / 2));
  const PairedTiming timing = TimePaired(
      demo.repeats, [&] { cullJob(&cull, nullptr, nullptr, nullptr, 0); },
      [&] { std::memcpy(demo.copyTo.data(), demo.copyFrom.data(), static_cast<size_t>(touched / 2)); });
  std::printf("  culling, best of %d: %.2f ms, %.1f M candidates/s; memcpy of the same %.1f MiB: "
              "%.2f ms (job / memcpy bandwidth %.2f)\n",
              demo.repeats, timing.job * 1e3, n / timing.job * 1e-6,
              static_cast<double>(touched) / (1 << 20), timing.anchor * 1e3,
              timing.anchor / timing.job);
  // Success needs the sync checks, a clean cull and at least one kept candidate, so a cull that
  // keeps nothing fails.
  return ok && mismatches == 0 && kept > 0;
}

}  // namespace quarl::demo
