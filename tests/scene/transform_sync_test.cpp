// TransformSyncBoundsJob in both builds: coverage of a random sorted order
// under every schedule, matrices against a double-precision reference built
// another way, change detection with scripted host answers, the static
// schedule and the equality of the two builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "host/matrix_reference.h"
#include "scene/scene_support.h"

namespace quarl::test {
namespace {

using host::TransformArray;
using host::TransformCallKind;

// Every test passes this name to Entry() to get the job's entry point, so all the runs below
// exercise the same function.
constexpr const char* kJob = "TransformSyncBoundsJob";
// Used both as a change threshold and as a host answer; every comparison with NaN is false, so
// neither counts as a change.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Bit pattern placed in outputs and past the end of the float3 arrays. The checks compare it with
// Bits() and never as a float value.
constexpr uint32_t kMarker = 0xCDCDCDCDu;

// The job's arrays for n objects.  The float3 arrays carry one marker float
// past their end to catch a 16-byte access to the last element; outputs
// start as markers.
struct SyncScene {
  // For n = 2 the positions vector holds 7 floats, and index 6 is the marker. Every object starts
  // with the identity quaternion, unit scale, dirty 0, source 0 and an identity local matrix.
  explicit SyncScene(int32_t n)
      : n(n),
        positions(3 * n + 1, 0.0f),
        rotations(4 * n, 0.0f),
        scales(3 * n + 1, 1.0f),
        dirty(n, 0),
        sources(n, 0),
        locals(16 * n, 0.0f),
        combined(16 * n, FromBits(kMarker)),
        world(16 * n, FromBits(kMarker)),
        bounds(n, BoundingSphere{{FromBits(kMarker), FromBits(kMarker), FromBits(kMarker)},
                                 FromBits(kMarker)}) {
    // The fill above wrote ordinary values here, so the markers are set afterwards. Tests check
    // that these two bit patterns are unchanged after a run.
    positions.back() = FromBits(kMarker);
    scales.back() = FromBits(kMarker);
    // Indices 0, 5, 10 and 15 (5 * k) are the diagonal of a column-major 4x4, so each local matrix
    // starts as the identity.
    for (int32_t u = 0; u < n; ++u) {
      rotations[4 * u + 3] = 1.0f;
      for (int k = 0; k < 4; ++k) locals[16 * u + 5 * k] = 1.0f;
    }
  }

  // Returns views into this scene's vectors, so a record stays valid only while the scene lives
  // and its vectors are not resized. A copied scene needs its own Data() call, which each Run
  // helper makes.
  TransformSyncBoundsData Data() {
    TransformSyncBoundsData data;
    // Fields that the lines below do not set, including padding, hold a non-zero fill instead of
    // zeros.
    std::memset(&data, 0xEE, sizeof data);
    data.cachedPositions = RefOf(positions);
    data.cachedRotations = RefOf(rotations);
    data.cachedScales = RefOf(scales);
    data.dirtyFlags = RefOf(dirty);
    data.matrixSources = RefOf(sources);
    data.localMatrices = RefOf(locals);
    data.combinedMatrices = RefOf(combined);
    data.worldMatrices = RefOf(world);
    data.bounds = RefOf(bounds);
    // The threshold is copied by value, so changing s.threshold after Data() has no effect on a
    // record already built.
    data.changeThreshold = threshold;
    return data;
  }

  // Only lane 0 of world and combined and the radius are checked, so a job that wrote only other
  // lanes would still read as unwritten.
  bool Written(int32_t u) const {
    return Bits(world[16 * u]) != kMarker || Bits(combined[16 * u]) != kMarker ||
           Bits(bounds[u].radius) != kMarker;
  }

  // The comparison is byte for byte, so NaN payloads and the signs of zeros must match too.
  // Sources and locals are not compared. The bounds memcmp covers n spheres of this scene,
  // including any padding bytes.
  bool SameAs(const SyncScene& o) const {
    return SameBytes(positions, o.positions) && SameBytes(rotations, o.rotations) &&
           SameBytes(scales, o.scales) && SameBytes(dirty, o.dirty) &&
           SameBytes(combined, o.combined) && SameBytes(world, o.world) &&
           std::memcmp(bounds.data(), o.bounds.data(), n * sizeof(BoundingSphere)) == 0;
  }

  int32_t n;
  std::vector<float> positions, rotations, scales;
  std::vector<uint8_t> dirty;
  std::vector<int32_t> sources;
  std::vector<float> locals, combined, world;
  std::vector<BoundingSphere> bounds;
  // Defaults to 0. Tests set it before calling Data(), since the record copies it.
  float threshold = 0.0f;
};

// ---------------------------------------------------------------------------
// Double-precision reference: rotations from axis and angle, matrices as
// column-major 4x4.
// ---------------------------------------------------------------------------

using host::reference::AxisAngle;
using host::reference::FromFloats;
using host::reference::M4;
using host::reference::Mul;
using host::reference::Translation;
using host::reference::TurnXMinus90;
using host::reference::Identity;

// What the job stores for a rotation-and-translation matrix M (before the
// correction): world with columns 1 and 2 exchanged, combined, sphere.
struct Expected {
  // world is W with columns 1 and 2 exchanged. combined is the unexchanged W times the local
  // matrix.
  M4 world, combined;
  double centre[3], radius;
};

// Worked case: combined = identity gives h = 0.5 in rows 0..2 and 0 in row 3. a - b is then (1, 1,
// 1, 0), so sq = 3 and the radius is sqrt(3)/2. The centre is the translation column.
Expected ExpectedFor(const M4& m, const M4& local) {
  const M4 w = Mul(m, TurnXMinus90());
  Expected e;
  for (int r = 0; r < 4; ++r) {
    e.world[0 + r] = w[0 + r];
    e.world[4 + r] = w[8 + r];
    e.world[8 + r] = w[4 + r];
    e.world[12 + r] = w[12 + r];
  }
  e.combined = Mul(w, local);
  // a and b are the images of opposite corners of the box [-0.5, 0.5]^3 under combined. Row 3 also
  // enters sq, so a local matrix whose w row is not (0, 0, 0, 1) changes the radius.
  double a[4], b[4], sq = 0;
  for (int r = 0; r < 4; ++r) {
    const double h = 0.5 * (e.combined[r] + e.combined[4 + r] + e.combined[8 + r]);
    a[r] = e.combined[12 + r] + h;
    b[r] = e.combined[12 + r] - h;
    sq += (a[r] - b[r]) * (a[r] - b[r]);
  }
  for (int r = 0; r < 3; ++r) e.centre[r] = 0.5 * (a[r] + b[r]);
  e.radius = 0.5 * std::sqrt(sq);
  return e;
}

// The world lanes use an absolute tolerance. Combined, centre and radius scale it by max(1,
// |expected|), because their magnitudes grow with the random local matrices and translations.
void ExpectNear(const SyncScene& s, int32_t u, const Expected& e, double tolerance) {
  for (int k = 0; k < 16; ++k) {
    const double scale = std::max(1.0, std::abs(e.combined[k]));
    EXPECT_NEAR(s.world[16 * u + k], e.world[k], tolerance) << "world " << u << "[" << k << "]";
    EXPECT_NEAR(s.combined[16 * u + k], e.combined[k], tolerance * scale)
        << "combined " << u << "[" << k << "]";
  }
  for (int r = 0; r < 3; ++r)
    EXPECT_NEAR(s.bounds[u].center[r], e.centre[r],
                tolerance * std::max(1.0, std::abs(e.centre[r])));
  EXPECT_NEAR(s.bounds[u].radius, e.radius, tolerance * std::max(1.0, e.radius));
}

// ---------------------------------------------------------------------------
// Random scenes
// ---------------------------------------------------------------------------

struct AxisAngleRotation {
  std::array<double, 3> axis;
  double angle;
  // Only this rounded quaternion reaches the job. The reference uses axis and angle in double, so
  // the two paths share no arithmetic.
  std::array<float, 4> quaternion;  // (x, y, z, w), rounded to f32
};

// Normal draws give an axis direction with no preferred orientation. Draws shorter than 1e-3 are
// redrawn so the division cannot blow up. Angles stay within +-3.1, so angle/2 is below pi/2 and w
// = cos(angle/2) is always positive.
AxisAngleRotation RandomRotation(std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> angle(-3.1, 3.1);
  AxisAngleRotation r;
  double len = 0;
  do {
    for (double& a : r.axis) a = normal(rng);
    len = std::sqrt(r.axis[0] * r.axis[0] + r.axis[1] * r.axis[1] + r.axis[2] * r.axis[2]);
  } while (len < 1e-3);
  for (double& a : r.axis) a /= len;
  r.angle = angle(rng);
  const double s = std::sin(r.angle / 2);
  r.quaternion = {float(r.axis[0] * s), float(r.axis[1] * s), float(r.axis[2] * s),
                  float(std::cos(r.angle / 2))};
  return r;
}

// A shuffled 0..n-1, handed to TransformArray as its sorted order so that sorted and user indices
// differ.
std::vector<int32_t> RandomPermutation(int32_t n, std::mt19937_64& rng) {
  std::vector<int32_t> p(n);
  std::iota(p.begin(), p.end(), 0);
  std::shuffle(p.begin(), p.end(), rng);
  return p;
}

// Fills host states and caches with random values: about half the objects
// moved by more than the threshold in some group, dirty bytes 0..3, all four
// kinds of matrix source.
void Randomize(SyncScene& s, TransformArray& array, uint64_t seed) {
  // The seed makes a scene reproducible. Positions lie in +-10 and scales in 0.5..2.5, and the
  // host matrix is the rotation with the position as its translation, so scale never enters it.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> coord(-10.0f, 10.0f);
  std::uniform_real_distribution<float> small(-2.0f, 2.0f);
  const int32_t sources[] = {0, 1, 2, -1};
  for (int32_t u = 0; u < s.n; ++u) {
    host::TransformState& h = array.state(u);
    const AxisAngleRotation rot = RandomRotation(rng);
    for (int k = 0; k < 3; ++k) h.position[k] = coord(rng);
    h.rotation = rot.quaternion;
    for (int k = 0; k < 3; ++k) h.scale[k] = 0.5f + std::abs(small(rng));
    const M4 r = AxisAngle(rot.axis.data(), rot.angle);
    for (int k = 0; k < 16; ++k) h.matrix[k] = static_cast<float>(r[k]);
    // The host matrix's translation column is the position exactly, as a float copy.
    for (int k = 0; k < 3; ++k) h.matrix[12 + k] = h.position[k];

    // Caches: equal to the host, or off in one group.
    for (int k = 0; k < 3; ++k) s.positions[3 * u + k] = h.position[k];
    for (int k = 0; k < 4; ++k) s.rotations[4 * u + k] = h.rotation[k];
    for (int k = 0; k < 3; ++k) s.scales[3 * u + k] = h.scale[k];
    // Cases 0..2 move one lane and cases 3..5 leave the cache equal, so about half the objects are
    // off. The offsets square to 0.25, 0.0625 and 1, all above the 1e-3 threshold set at the end.
    switch (rng() % 6) {
      case 0:
        s.positions[3 * u + rng() % 3] += 0.5f;
        break;
      case 1:
        s.rotations[4 * u + rng() % 4] -= 0.25f;
        break;
      case 2:
        s.scales[3 * u + rng() % 3] += 1.0f;
        break;
      default:
        break;
    }
    s.dirty[u] = static_cast<uint8_t>(rng() % 4);
    // Draws from {0, 1, 2, -1}, so both the host-matrix source 1 and the other values are well
    // represented.
    s.sources[u] = sources[rng() % 4];
    // Only rows 0..2 are randomised. Row 3 keeps the constructor's values 0, 0, 0, 1, so these
    // local matrices are affine.
    for (int c = 0; c < 4; ++c)
      for (int r2 = 0; r2 < 3; ++r2) s.locals[16 * u + 4 * c + r2] = small(rng);
    s.locals[16 * u + 15] = 1.0f;
  }
  // The smallest deliberate squared offset, 0.0625, lies far above this, while unchanged groups
  // give exactly 0.
  s.threshold = 1e-3f;
}

// Host calls per object and kind, from the log.
struct CallCounts {
  // Calls with a non-negative object are counted per object and per kind. The rest are array-wide
  // requests, such as the sorted arrays, and go to arrayCalls. The six-slot arrays are indexed by
  // the kind's integer value.
  explicit CallCounts(const std::vector<host::TransformCall>& calls, int32_t n)
      : perObject(n, std::array<int, 6>{}) {
    for (const host::TransformCall& c : calls) {
      if (c.object >= 0) {
        ++perObject[c.object][static_cast<int>(c.kind)];
        // Both flags are ANDed only over per-object calls, so a single call that breaks the rule
        // clears them for the whole log.
        allZeroed &= c.outputZeroed;
        allCopied &= c.handleCopied;
      } else {
        ++arrayCalls[static_cast<int>(c.kind)];
      }
    }
  }
  int Of(int32_t u, TransformCallKind kind) const { return perObject[u][static_cast<int>(kind)]; }

  std::vector<std::array<int, 6>> perObject;
  int arrayCalls[6] = {};
  bool allZeroed = true;
  bool allCopied = true;
};

// A range function that counts its calls and has no range to give.
std::atomic<int> g_rangeCalls{0};
// The counter is atomic because several workers can ask for a range at once. Returning false gives
// the caller no range, and the out-parameters are left untouched.
bool NoRanges(void*, int32_t, int32_t*, int32_t*) {
  g_rangeCalls.fetch_add(1);
  return false;
}

class TransformSyncTest : public SceneTest {
 protected:
  // One scripted worker receives a single range covering every sorted index, with answer 1, so it
  // processes everything itself.
  void RunOneWorker(SyncScene& s, TransformArray& array) {
    TransformSyncBoundsData data = s.Data();
    TransformArrayContext context{array.handle(), QUARL_SCHEDULE_WORK_STEALING, 0};
    host::Scheduler::RunScripted(Entry(kJob), &data, {{{0, array.size(), 1u}}}, 0, &context);
  }

  // The host scheduler runs with batches of 7 and random splits drawn from splitSeed. The job
  // receives the array context through reserved1.
  void RunManyWorkers(SyncScene& s, TransformArray& array, uint64_t splitSeed) {
    TransformSyncBoundsData data = s.Data();
    TransformArrayContext context{array.handle(), QUARL_SCHEDULE_WORK_STEALING, 0};
    host::RunOptions options;
    options.batch = 7;
    options.randomSplits = splitSeed;
    options.reserved1 = &context;
    host().Run(Entry(kJob), &data, array.size(), options);
  }

  // The host's own scheduler in the static mode: each worker takes its
  // initial share from the pairs behind the host's ranges record.
  void RunHostStatic(SyncScene& s, TransformArray& array) {
    TransformSyncBoundsData data = s.Data();
    // Mode 0 selects the static path, in which the job takes its share from the ranges record.
    TransformArrayContext context{array.handle(), 0, 0};
    host::RunOptions options;
    options.reserved1 = &context;
    host().Run(Entry(kJob), &data, array.size(), options);
  }

  // A mode other than work stealing keeps the static path. StaticSchedule runs one job per pair,
  // on threads.
  void RunStatic(SyncScene& s, TransformArray& array, host::StaticSchedule& schedule,
                 int32_t mode = 0) {
    TransformSyncBoundsData data = s.Data();
    TransformArrayContext context{array.handle(), mode, 0};
    schedule.Run(Entry(kJob), &data, &context, /*threaded=*/true);
  }

  // Binds a range function that only counts its calls.
  void BindCountingRangeFunction() {
    // Only the range-function name resolves to NoRanges, and every other name falls back to
    // SceneLookup. Reinitialize() makes the library bind through the new lookup, and the counter
    // is zeroed afterwards.
    host().SetLookupOverride([](const char* name) -> uint64_t {
      if (std::strcmp(name, QUARL_HOST_GET_WORK_STEALING_RANGE) == 0)
        return reinterpret_cast<uint64_t>(&NoRanges);
      return SceneLookup(name);
    });
    Reinitialize();
    g_rangeCalls = 0;
  }
};

// Random cut points of [0, n) into pairs, some empty, plus one inverted pair.
std::vector<std::array<int32_t, 2>> RandomPairs(int32_t n, int32_t parts, std::mt19937_64& rng) {
  // Example: n = 10, parts = 3, random cuts 4 and 7 give {0, 10, 4, 7, 4}, sorted to {0, 4, 4, 7,
  // 10}. The pairs are {0,4}, {4,4}, {4,7} and {7,10}, plus the inverted {10,5}. Consecutive cuts
  // cover [0, n) exactly once.
  std::vector<int32_t> cuts = {0, n};
  for (int32_t k = 0; k + 1 < parts; ++k) cuts.push_back(static_cast<int32_t>(rng() % (n + 1)));
  // cuts[2] is the first random cut, so this needs parts >= 2.
  cuts.push_back(cuts[2]);  // a repeated cut gives an empty pair
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::array<int32_t, 2>> pairs;
  for (size_t k = 0; k + 1 < cuts.size(); ++k) pairs.push_back({cuts[k], cuts[k + 1]});
  // Inverted pair: begin above end, which must process nothing.
  pairs.push_back({n, n / 2});
  std::shuffle(pairs.begin(), pairs.end(), rng);
  return pairs;
}

TEST_P(TransformSyncTest, RandomSortedOrderEveryScheduleSameResult) {
  // 3000 objects are enough that the batches of 7 and the nine random pairs split the work many
  // ways.
  constexpr int32_t n = 3000;
  std::mt19937_64 rng(5);
  TransformArray array(RandomPermutation(n, rng));
  array.SetLogging(true);
  SyncScene initial(n);
  Randomize(initial, array, 11);

  // A negative threshold rebuilds every object: the call counts show each
  // user index was processed exactly once.
  for (float threshold : {-1.0f, 1e-3f}) {
    // -1 makes every group count as changed. 1e-3 leaves only the moved or dirty objects to
    // rebuild.
    SCOPED_TRACE(threshold);
    initial.threshold = threshold;

    // Each schedule starts from its own copy of the same initial scene, so the results can be
    // compared byte for byte.
    SyncScene one = initial;
    array.ClearCalls();
    RunOneWorker(one, array);
    const CallCounts oneCounts(array.Calls(), n);

    SyncScene many = initial;
    array.ClearCalls();
    RunManyWorkers(many, array, 77);
    const CallCounts manyCounts(array.Calls(), n);

    SyncScene fixed = initial;
    // rng keeps advancing, so each threshold gets different pairs.
    host::StaticSchedule schedule(RandomPairs(n, 9, rng));
    array.ClearCalls();
    RunStatic(fixed, array, schedule);
    const CallCounts staticCounts(array.Calls(), n);

    SyncScene shares = initial;
    array.ClearCalls();
    RunHostStatic(shares, array);
    const CallCounts shareCounts(array.Calls(), n);

    EXPECT_TRUE(one.SameAs(many));
    EXPECT_TRUE(one.SameAs(fixed));
    EXPECT_TRUE(one.SameAs(shares));
    // Every worker runs the job once and asks for the sorted arrays once.
    EXPECT_EQ(manyCounts.arrayCalls[0], host().scheduler().workers());
    // One job runs per pair, including the empty and inverted pairs, and each job asks for both
    // sorted arrays once.
    EXPECT_EQ(staticCounts.arrayCalls[0], schedule.jobs());
    EXPECT_EQ(staticCounts.arrayCalls[1], schedule.jobs());

    // The written flags come from `one`, which the SameAs checks above tie to the other three
    // runs.
    for (const CallCounts* counts : {&oneCounts, &manyCounts, &staticCounts, &shareCounts}) {
      EXPECT_TRUE(counts->allZeroed) << "every output buffer is zeroed before the call";
      EXPECT_TRUE(counts->allCopied) << "the host gets the job's copy of the handle";
      int rebuilt = 0;
      for (int32_t u = 0; u < n; ++u) {
        const int pos = counts->Of(u, TransformCallKind::kPosition);
        const int scale = counts->Of(u, TransformCallKind::kLocalScale);
        const int rot = counts->Of(u, TransformCallKind::kRotation);
        const int mat = counts->Of(u, TransformCallKind::kLocalToWorldMatrix);
        const bool written = one.Written(u);
        const bool hostMatrix = one.sources[u] == 1;
        // The first read always happens. The second happens only when the group counted as
        // changed.
        ASSERT_TRUE(pos == 1 || pos == 2) << u;
        ASSERT_TRUE(scale == 1 || scale == 2) << u;
        // A rebuild reads the host matrix or the rotation once more.
        ASSERT_EQ(mat, written && hostMatrix ? 1 : 0) << u;
        // A non-host-matrix rebuild reads the rotation once more, so that read is removed before
        // checking the one or two change-test reads.
        const int rotTests = rot - (written && !hostMatrix ? 1 : 0);
        ASSERT_TRUE(rotTests == 1 || rotTests == 2) << u;
        // With the negative threshold, every group changed and was read twice.
        if (threshold < 0) {
          ASSERT_EQ(pos, 2) << u;
          ASSERT_EQ(scale, 2) << u;
          ASSERT_EQ(rotTests, 2) << u;
        }
        // A rebuild clears the dirty byte to 0, while an object that was not rebuilt keeps its
        // initial byte, for example 2.
        ASSERT_EQ(one.dirty[u], written ? 0 : initial.dirty[u]) << u;
        rebuilt += written;
      }
      // About half the objects moved, and dirty values also force rebuilds, so n/3 is a loose
      // lower bound.
      if (threshold < 0)
        EXPECT_EQ(rebuilt, n);
      else
        EXPECT_GT(rebuilt, n / 3);
    }
    // The trailing markers show that no 16-byte access to the last float3 element wrote past the
    // array.
    EXPECT_EQ(Bits(one.positions.back()), kMarker);
    EXPECT_EQ(Bits(one.scales.back()), kMarker);
  }
}

TEST_P(TransformSyncTest, MatricesAgainstDoublePrecisionReference) {
  // Objects 2k and 2k+1 share one pose. The even one is built by source 0 from position and
  // rotation, the odd one by source 1 from the host matrix.
  constexpr int32_t pairs = 64;
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<float> coord(-10.0f, 10.0f);
  std::uniform_real_distribution<float> small(-2.0f, 2.0f);
  TransformArray array(RandomPermutation(2 * pairs, rng));
  SyncScene s(2 * pairs);
  // With nothing moved, only dirty byte 1 makes each object rebuild.
  s.threshold = 1e30f;  // nothing counts as moved; the dirty bit rebuilds
  std::vector<AxisAngleRotation> rotations;
  for (int32_t k = 0; k < pairs; ++k) {
    const AxisAngleRotation rot = RandomRotation(rng);
    rotations.push_back(rot);
    const float p[3] = {coord(rng), coord(rng), coord(rng)};
    // A general local matrix: its w row is not (0, 0, 0, 1), so the w lane
    // of the sphere's diagonal counts.
    float local[16] = {};
    for (float& v : local) v = small(rng);
    // Object 2k from position and rotation, 2k+1 from the host matrix
    // T(p) R(q), R(q) evaluated in double from the f32 quaternion.
    const float* q = rot.quaternion.data();
    // Since q is the f32 quaternion, rq is not exactly orthonormal. The reference below is built
    // from axis and angle instead, and the 2e-6 tolerance absorbs that rounding.
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double rq[16] = {1 - 2 * (y * y + z * z),
                           2 * (x * y + w * z),
                           2 * (x * z - w * y),
                           0,
                           2 * (x * y - w * z),
                           1 - 2 * (x * x + z * z),
                           2 * (y * z + w * x),
                           0,
                           2 * (x * z + w * y),
                           2 * (y * z - w * x),
                           1 - 2 * (x * x + y * y),
                           0,
                           p[0],
                           p[1],
                           p[2],
                           1};
    for (int32_t u : {2 * k, 2 * k + 1}) {
      host::TransformState& h = array.state(u);
      std::copy(p, p + 3, h.position.begin());
      h.rotation = rot.quaternion;
      // Deliberately not (1, 1, 1). If it entered a matrix, the reference comparison would fail.
      h.scale = {3.0f, 0.5f, 2.0f};  // never enters a matrix
      for (int i = 0; i < 16; ++i) h.matrix[i] = static_cast<float>(rq[i]);
      std::copy(p, p + 3, &s.positions[3 * u]);
      std::copy(q, q + 4, &s.rotations[4 * u]);
      std::copy(h.scale.begin(), h.scale.end(), &s.scales[3 * u]);
      std::copy(local, local + 16, &s.locals[16 * u]);
      s.dirty[u] = 1;
      s.sources[u] = u % 2;
    }
  }
  RunManyWorkers(s, array, 3);

  for (int32_t k = 0; k < pairs; ++k) {
    SCOPED_TRACE(k);
    const int32_t u0 = 2 * k, u1 = 2 * k + 1;
    // Positions are unchanged after the run, since nothing counted as moved, so the cache holds
    // the p used above.
    const M4 m =
        Mul(Translation(&s.positions[3 * u0]), AxisAngle(rotations[k].axis.data(), rotations[k].angle));
    const Expected e = ExpectedFor(m, FromFloats(&s.locals[16 * u0]));
    ExpectNear(s, u0, e, 2e-6);
    ExpectNear(s, u1, e, 2e-6);
    // Both sources agree closely, and both carry the position exactly.
    for (int i = 0; i < 16; ++i) {
      // The two sources differ only in how the rotation reached float, so world agrees within
      // 1e-6. Combined, multiplied by local values up to 2 in size, is allowed 1e-5.
      EXPECT_NEAR(s.world[16 * u0 + i], s.world[16 * u1 + i], 1e-6) << i;
      EXPECT_NEAR(s.combined[16 * u0 + i], s.combined[16 * u1 + i], 1e-5) << i;
    }
    for (int r = 0; r < 3; ++r) {
      // The exact equality holds because rq[12..14] are floats widened to double and rounded back
      // unchanged.
      EXPECT_EQ(Bits(s.world[16 * u0 + 12 + r]), Bits(s.positions[3 * u0 + r]));
      EXPECT_EQ(Bits(s.world[16 * u1 + 12 + r]), Bits(s.positions[3 * u1 + r]));
    }
    EXPECT_EQ(s.world[16 * u0 + 15], 1.0f);
    EXPECT_EQ(s.dirty[u0], 0);
    EXPECT_EQ(s.dirty[u1], 0);
  }
}

TEST_P(TransformSyncTest, IdentityHostMatrix) {
  // A single object in its default host state, rebuilt from the host matrix because dirty is 1.
  TransformArray array(1);
  SyncScene s(1);
  s.sources[0] = QUARL_MATRIX_SOURCE_HOST_MATRIX;
  s.dirty[0] = 1;
  RunOneWorker(s, array);

  // The diagonal expected after the correction and the column exchange.
  const double diag[4] = {1, 1, -1, 1};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      EXPECT_NEAR(s.world[4 * c + r], c == r ? diag[c] : 0.0, 1e-7) << c << "," << r;
  // The combined matrix is W itself: the world matrix with columns 1 and 2
  // exchanged back.
  const int order[4] = {0, 2, 1, 3};
  // order[c] undoes the exchange of columns 1 and 2. With an identity local matrix, the product is
  // W itself, so the values must match bit for bit.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      EXPECT_EQ(s.combined[4 * c + r], s.world[4 * order[c] + r]) << c << "," << r;
  // The translation is zero, so the centre is exactly zero.
  EXPECT_EQ(s.bounds[0].center[0], 0.0f);
  EXPECT_EQ(s.bounds[0].center[1], 0.0f);
  EXPECT_EQ(s.bounds[0].center[2], 0.0f);
  // Each of rows 0..2 of W holds one unit entry, so h = +-0.5 and a - b = +-1 in three rows. The
  // sum is 3, giving sqrt(3)/2 as in ExpectedFor.
  EXPECT_NEAR(s.bounds[0].radius, std::sqrt(3.0) / 2, 1e-6);
}

// Change detection, one group at a time: the host answers `first`, then
// `second`; the cache holds `cached`; the squared difference of first and
// cached is exactly 1.
enum class Group { kPosition, kRotation, kScale };

struct ChangeCase {
  const char* name;
  // The job counts a group as changed only when the squared difference is above this value. Equal,
  // NaN or unordered comparisons do not count.
  float threshold;
  bool moved;     // first differs from cached (else it equals it)
  bool nanFirst;  // first has a NaN component
  // Initial dirty byte. Per the rows below, values 1 and 3 force a rebuild and 2 alone does not.
  uint8_t dirty;
  bool changed;  // the group's second answer is cached
  // Expected value of Written(0) after the run.
  bool rebuilt;
  // Expected dirty byte: 0 after a rebuild, otherwise unchanged.
  uint8_t dirtyAfter;
};

const float kBelowOne = 0.99999994f;  // one ulp below 1
const float kAboveOne = 1.00000012f;  // one ulp above 1

// Each row's squared difference is exactly 1. Against threshold 1 it is not above, so nothing
// changes. Against one ulp below 1 it is, so the second answer is cached and the object rebuilt. A
// NaN difference or NaN threshold compares false, so only dirty can then rebuild.
const ChangeCase kChangeCases[] = {
    {"difference equal to threshold", 1.0f, true, false, 0, false, false, 0},
    {"difference one ulp above threshold", kBelowOne, true, false, 0, true, true, 0},
    {"difference one ulp below threshold", kAboveOne, true, false, 0, false, false, 0},
    {"NaN host value", 0.5f, true, true, 0, false, false, 0},
    {"NaN threshold, clean", kNaN, true, false, 0, false, false, 0},
    {"NaN threshold, dirty", kNaN, true, false, 1, false, true, 0},
    {"negative threshold, nothing moved", -1.0f, false, false, 0, true, true, 0},
    {"dirty 2, nothing moved", 0.5f, false, false, 2, false, false, 2},
    {"dirty 3, nothing moved", 0.5f, false, false, 3, false, true, 0},
    {"dirty 2, moved", 0.5f, true, false, 2, true, true, 0},
};

TEST_P(TransformSyncTest, ChangeDetection) {
  const TransformCallKind kinds[] = {TransformCallKind::kPosition, TransformCallKind::kRotation,
                                     TransformCallKind::kLocalScale};
  for (Group group : {Group::kPosition, Group::kRotation, Group::kScale}) {
    for (const ChangeCase& c : kChangeCases) {
      SCOPED_TRACE(testing::Message() << c.name << ", group " << static_cast<int>(group));
      // A fresh array and scene per case, so scripted answers and call logs never carry over.
      TransformArray array(1);
      array.SetLogging(true);
      SyncScene s(1);
      s.threshold = c.threshold;
      s.dirty[0] = c.dirty;
      // Cache and host state agree: (1, 2, 3), (0, 0, 0, 1), (1, 1, 1).
      const float pos[3] = {1, 2, 3}, rot[4] = {0, 0, 0, 1}, scl[3] = {1, 1, 1};
      std::copy(pos, pos + 3, s.positions.begin());
      std::copy(rot, rot + 4, s.rotations.begin());
      std::copy(scl, scl + 3, s.scales.begin());
      std::copy(pos, pos + 3, array.state(0).position.begin());
      std::copy(rot, rot + 4, array.state(0).rotation.begin());
      std::copy(scl, scl + 3, array.state(0).scale.begin());

      // Adding NaN to the first lane of `first` makes the difference NaN. Adding 0 leaves the lane
      // as it was.
      const float nan0 = c.nanFirst ? kNaN : 0.0f;
      std::vector<float> expectedCache;
      switch (group) {
        case Group::kPosition: {
          // (2, 2, 3) against the cached (1, 2, 3) gives a squared difference of 1. The second
          // answer differs from both, so the cache shows whether the second read was stored.
          const std::array<float, 3> first =
              c.moved ? std::array<float, 3>{2 + nan0, 2, 3} : std::array<float, 3>{1, 2, 3};
          array.ScriptPositions(0, {first, {5, 6, 7}});
          expectedCache = c.changed ? std::vector<float>{5, 6, 7} : std::vector<float>{1, 2, 3};
          break;
        }
        case Group::kRotation: {
          const std::array<float, 4> first =
              c.moved ? std::array<float, 4>{nan0, 0, 1, 1} : std::array<float, 4>{0, 0, 0, 1};
          array.ScriptRotations(0, {first, {0, 0, 0.6f, 0.8f}});
          expectedCache =
              c.changed ? std::vector<float>{0, 0, 0.6f, 0.8f} : std::vector<float>{0, 0, 0, 1};
          break;
        }
        case Group::kScale: {
          const std::array<float, 3> first =
              c.moved ? std::array<float, 3>{1 + nan0, 1, 2} : std::array<float, 3>{1, 1, 1};
          array.ScriptScales(0, {first, {3, 3, 3}});
          expectedCache = c.changed ? std::vector<float>{3, 3, 3} : std::vector<float>{1, 1, 1};
          break;
        }
      }
      RunOneWorker(s, array);
      const CallCounts counts(array.Calls(), 1);

      // The cache of the group under test. The other two groups' caches are not checked here.
      const float* cache = group == Group::kPosition   ? s.positions.data()
                           : group == Group::kRotation ? s.rotations.data()
                                                       : s.scales.data();
      for (size_t k = 0; k < expectedCache.size(); ++k)
        EXPECT_EQ(Bits(cache[k]), Bits(expectedCache[k])) << "cache lane " << k;
      EXPECT_EQ(s.Written(0), c.rebuilt);
      EXPECT_EQ(s.dirty[0], c.dirtyAfter);

      // A negative threshold makes every group change.
      const bool others = c.threshold < 0;
      for (int g = 0; g < 3; ++g) {
        const bool changed = g == static_cast<int>(group) ? c.changed : others;
        // The bool adds the second read. A rebuild from source 0 reads the rotation a third time,
        // and source 0 never reads the host matrix.
        int expected = 1 + changed;
        if (kinds[g] == TransformCallKind::kRotation && c.rebuilt) ++expected;  // third read
        EXPECT_EQ(counts.Of(0, kinds[g]), expected) << "calls of group " << g;
      }
      EXPECT_EQ(counts.Of(0, TransformCallKind::kLocalToWorldMatrix), 0);
      EXPECT_TRUE(counts.allZeroed);
      EXPECT_EQ(Bits(s.positions.back()), kMarker);
      EXPECT_EQ(Bits(s.scales.back()), kMarker);
    }
  }
}

// The differences are summed in a fixed order: (x, y) then z for float3,
// (z, w) and (x, y) for the rotation.  With one term 1 and two terms of
// 2^-24 the order decides whether the sum rises above 1.
TEST_P(TransformSyncTest, SummationOrderOfTheDifferences) {
  // tiny = 2^-12. For a float3, (1 + 2^-24) is a tie that rounds to 1, and adding the z term gives
  // 1 again, which is not above 1. For the rotation, the (z, w) terms give 2^-23 first, and 1 +
  // 2^-23 is exact and above 1.
  const float tiny = 1.0f / 4096;  // squares to 2^-24
  struct Row {
    Group group;
    bool changed;
  };
  for (const Row& row :
       {Row{Group::kPosition, false}, Row{Group::kRotation, true}, Row{Group::kScale, false}}) {
    SCOPED_TRACE(static_cast<int>(row.group));
    TransformArray array(1);
    array.SetLogging(true);
    SyncScene s(1);
    s.threshold = 1.0f;
    // end() - 1 leaves the trailing markers in place.
    std::fill(s.positions.begin(), s.positions.end() - 1, 0.0f);
    std::fill(s.scales.begin(), s.scales.end() - 1, 0.0f);
    std::fill(s.rotations.begin(), s.rotations.end(), 0.0f);
    array.state(0).position = {0, 0, 0};
    // Only the group under test differs from the zero cache, so only its order of summation
    // decides the outcome.
    array.state(0).rotation = {0, 0, 0, 0};
    array.state(0).scale = {0, 0, 0};
    switch (row.group) {
      case Group::kPosition:
        array.state(0).position = {1, tiny, tiny};
        break;
      case Group::kScale:
        array.state(0).scale = {1, tiny, tiny};
        break;
      case Group::kRotation:
        array.state(0).rotation = {1, 0, tiny, tiny};
        break;
    }
    RunOneWorker(s, array);
    const TransformCallKind kind = row.group == Group::kPosition   ? TransformCallKind::kPosition
                                   : row.group == Group::kRotation ? TransformCallKind::kRotation
                                                                   : TransformCallKind::kLocalScale;
    // A changed rotation rebuilds the object, which reads the rotation once more.
    const int thirdRead = row.changed && row.group == Group::kRotation ? 1 : 0;
    EXPECT_EQ(array.CallCount(kind, 0), (row.changed ? 2 : 1) + thirdRead);
    EXPECT_EQ(s.Written(0), row.changed);
  }
}

TEST_P(TransformSyncTest, RebuildReadsRotationAgainAndUsesCachedPosition) {
  std::mt19937_64 rng(41);
  TransformArray array(1);
  SyncScene s(1);
  s.threshold = 1e-4f;
  // q1 answers the change test, q2 the second read that is cached, and q3 the rebuild's third
  // read. The matrix must follow q3.
  const AxisAngleRotation q1 = RandomRotation(rng), q2 = RandomRotation(rng),
                          q3 = RandomRotation(rng);
  // The first position answer differs from the zero cache, so the second answer (-1.5, 2.25, 8) is
  // cached and becomes the translation.
  array.ScriptPositions(0, {{4, 5, 6}, {-1.5f, 2.25f, 8}});
  array.ScriptRotations(0, {q1.quaternion, q2.quaternion, q3.quaternion});
  // The scripted answers take precedence, so this value must not reach the cache or the matrix.
  array.state(0).position = {100, 100, 100};  // answered by no call
  // An identity local matrix, so the combined matrix equals W.
  for (int k = 0; k < 16; ++k) s.locals[k] = (k % 5 == 0) ? 1.0f : 0.0f;
  RunOneWorker(s, array);

  EXPECT_EQ(s.positions[0], -1.5f);
  EXPECT_EQ(s.positions[1], 2.25f);
  EXPECT_EQ(s.positions[2], 8.0f);
  // The cache keeps the second rotation answer, not the third one used for the matrix.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(Bits(s.rotations[k]), Bits(q2.quaternion[k]));
  const float p[3] = {-1.5f, 2.25f, 8};
  const Expected e = ExpectedFor(Mul(Translation(p), AxisAngle(q3.axis.data(), q3.angle)), Identity());
  ExpectNear(s, 0, e, 2e-6);
  EXPECT_EQ(s.world[12], -1.5f);
  EXPECT_EQ(s.world[13], 2.25f);
  EXPECT_EQ(s.world[14], 8.0f);
  EXPECT_EQ(s.world[15], 1.0f);
}

TEST_P(TransformSyncTest, OnlySourceOneReadsTheHostMatrix) {
  // Only 1 selects the host matrix. The other values, including the extremes, must all take the
  // position and rotation path.
  const int32_t sources[] = {0, 2, -1, INT_MIN, INT_MAX, 1};
  const int32_t n = static_cast<int32_t>(std::size(sources));
  TransformArray array(n);
  array.SetLogging(true);
  SyncScene s(n);
  for (int32_t u = 0; u < n; ++u) {
    s.sources[u] = sources[u];
    s.dirty[u] = 1;
    array.state(u).position = {1, 2, 3};
    array.state(u).rotation = {0.5f, 0.5f, -0.5f, 0.5f};
    // A non-rotation matrix with translation (7, 8, 9), so any use of it shows in the outputs.
    array.state(u).matrix = {0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 0, 7, 8, 9, 1};
    std::copy(array.state(u).position.begin(), array.state(u).position.end(), &s.positions[3 * u]);
    std::copy(array.state(u).rotation.begin(), array.state(u).rotation.end(), &s.rotations[4 * u]);
  }
  // The cache equals the host state, so every difference is 0 and only the dirty byte triggers the
  // rebuilds.
  s.threshold = 0.5f;
  RunOneWorker(s, array);
  const CallCounts counts(array.Calls(), n);
  for (int32_t u = 0; u < n; ++u) {
    SCOPED_TRACE(sources[u]);
    const bool host = sources[u] == 1;
    EXPECT_EQ(counts.Of(u, TransformCallKind::kLocalToWorldMatrix), host ? 1 : 0);
    // The host-matrix path skips the rebuild's rotation read. The other sources read the rotation
    // twice.
    EXPECT_EQ(counts.Of(u, TransformCallKind::kRotation), host ? 1 : 2);
    if (!host) {
      // Object 0 has source 0. Every other non-1 source must produce the same 64 bytes.
      EXPECT_EQ(0, std::memcmp(&s.world[16 * u], &s.world[0], 64));
      EXPECT_EQ(0, std::memcmp(&s.combined[16 * u], &s.combined[0], 64));
    }
  }
  // The host matrix path carries the matrix's translation, the other the
  // cached position.
  EXPECT_EQ(s.world[16 * (n - 1) + 12], 7.0f);
  EXPECT_EQ(s.world[12], 1.0f);
}

TEST_P(TransformSyncTest, StaticScheduleRunsOnlyItsPairAndNeverAsksForRanges) {
  // Any call to the range function would show in g_rangeCalls, which the static runs must leave at
  // 0.
  BindCountingRangeFunction();
  constexpr int32_t n = 12;
  std::mt19937_64 rng(8);
  TransformArray array(RandomPermutation(n, rng));
  array.SetLogging(true);
  // The pairs include an empty pair {9, 9} and an inverted pair {8, 4}.
  host::StaticSchedule schedule({{0, 2}, {3, 7}, {9, 9}, {8, 4}});

  for (int32_t mode : {0, 2, -1, INT_MAX}) {
    for (int32_t job = 0; job < schedule.jobs(); ++job) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << ", job index " << job);
      SyncScene s(n);
      std::fill(s.dirty.begin(), s.dirty.end(), 1);
      s.threshold = 1.0f;
      array.ClearCalls();
      TransformSyncBoundsData data = s.Data();
      TransformArrayContext context{array.handle(), mode, 0};
      // The entry is called directly with the schedule's ranges record and the job index, so each
      // job runs alone on this thread.
      Entry(kJob)(&data, &context, nullptr, schedule.ranges(), job);

      // The record lays the pairs out as begin, end for each job.
      const int32_t* pair =
          static_cast<const host::StaticRangesRecord*>(schedule.ranges())->pairs + 2 * job;
      std::vector<bool> inPair(n, false);
      // Pair bounds are sorted indices, which sortedToUser() maps to the user objects expected to
      // be written.
      for (int32_t i = pair[0]; i < pair[1]; ++i) inPair[array.sortedToUser()[i]] = true;
      for (int32_t u = 0; u < n; ++u) {
        EXPECT_EQ(s.Written(u), inPair[u]) << "user " << u;
        EXPECT_EQ(s.dirty[u], inPair[u] ? 0 : 1) << "user " << u;
      }
      const std::vector<host::TransformCall> calls = array.Calls();
      ASSERT_GE(calls.size(), 2u);
      EXPECT_EQ(calls[0].kind, TransformCallKind::kSortedToUserIndex);
      EXPECT_EQ(calls[1].kind, TransformCallKind::kSortedTransformAccess);
      // An empty or inverted pair makes only the two array-wide requests.
      if (pair[0] >= pair[1]) {
        EXPECT_EQ(calls.size(), 2u);
      }
    }
  }
  EXPECT_EQ(g_rangeCalls.load(), 0);

  // Mode 1 takes the range function, and the sorted arrays are asked for
  // first even when it has no range to give.
  SyncScene s(n);
  std::fill(s.dirty.begin(), s.dirty.end(), 1);
  array.ClearCalls();
  TransformSyncBoundsData data = s.Data();
  TransformArrayContext context{array.handle(), QUARL_SCHEDULE_WORK_STEALING, 0};
  Entry(kJob)(&data, &context, nullptr, schedule.ranges(), 1);
  // A single request that returns false ends the run, after the sorted arrays were fetched and
  // before any object was touched.
  EXPECT_EQ(g_rangeCalls.load(), 1);
  EXPECT_EQ(array.Calls().size(), 2u);
  for (int32_t u = 0; u < n; ++u) EXPECT_FALSE(s.Written(u));
}

TEST_P(TransformSyncTest, WorkStealingRangesInSortedOrder) {
  // Every object is dirty, so any index handed out is rebuilt, and each one is read exactly once
  // for position.
  constexpr int32_t n = 10;
  std::mt19937_64 rng(13);
  TransformArray array(RandomPermutation(n, rng));
  array.SetLogging(true);
  SyncScene s(n);
  std::fill(s.dirty.begin(), s.dirty.end(), 1);
  TransformSyncBoundsData data = s.Data();
  TransformArrayContext context{array.handle(), QUARL_SCHEDULE_WORK_STEALING, 0};
  // Empty and inverted ranges run nothing; only the low byte of the answer
  // counts, so the last entry ends the run.
  const auto requests = host::Scheduler::RunScripted(
      Entry(kJob), &data, {{{3, 3, 1u}, {6, 5, 1u}, {5, 8, 0xFF01u}, {0, 10, 0x100u}}}, 0,
      &context);
  // The first two ranges are empty or inverted, and only the third processes sorted indices 5..7.
  // The fourth answer's low byte is 0, so [0, 10) is never run.
  EXPECT_EQ(requests.size(), 4u);
  std::vector<int32_t> order;
  // The order of the position reads is the order of processing, which must follow the sorted
  // order.
  for (const host::TransformCall& c : array.Calls())
    if (c.kind == TransformCallKind::kPosition) order.push_back(c.object);
  const auto& perm = array.sortedToUser();
  EXPECT_EQ(order, (std::vector<int32_t>{perm[5], perm[6], perm[7]}));
  for (int32_t u = 0; u < n; ++u) {
    const bool done = u == perm[5] || u == perm[6] || u == perm[7];
    EXPECT_EQ(s.Written(u), done) << u;
  }
}

TEST_P(TransformSyncTest, BothBuildsGiveTheSameBytes) {
  // One comparison covers both builds; it runs under the AVX2 instance.
  if (!avx2()) GTEST_SKIP() << "runs under the AVX2 instance";
  constexpr int32_t n = 2000;
  std::mt19937_64 rng(31);
  TransformArray array(RandomPermutation(n, rng));
  SyncScene initial(n);
  Randomize(initial, array, 32);
  SyncScene a = initial, b = initial;
  // Different split seeds make the byte equality also cover differences in scheduling.
  InitializeBuild(Build::kSse2);
  RunManyWorkers(a, array, 1);
  InitializeBuild(Build::kAvx2);
  RunManyWorkers(b, array, 2);
  // Restores the test's own build for the tests that follow.
  Reinitialize();
  EXPECT_TRUE(a.SameAs(b));
}

// ---------------------------------------------------------------------------
// Literal f32 model: every product and sum rounded on its own, in the order
// the job documents (tests build with -ffp-contract=off, and each expression
// below is evaluated left to right).
// ---------------------------------------------------------------------------

using Vec4 = std::array<float, 4>;
using Mat4 = std::array<Vec4, 4>;  // columns

// ((a.c0 * v.x + a.c1 * v.y) + a.c2 * v.z) + a.c3 * v.w, lane by lane.
Vec4 ModelTransform(const Mat4& a, const Vec4& v) {
  // Each lane k is the product of row k of a with v, summed in the fixed grouping shown.
  Vec4 r;
  for (int k = 0; k < 4; ++k) r[k] = ((a[0][k] * v[0] + a[1][k] * v[1]) + a[2][k] * v[2]) + a[3][k] * v[3];
  return r;
}

// Column j of the product is a applied to column j of b.
Mat4 ModelProduct(const Mat4& a, const Mat4& b) {
  return {ModelTransform(a, b[0]), ModelTransform(a, b[1]), ModelTransform(a, b[2]),
          ModelTransform(a, b[3])};
}

// Rotation matrix of an unnormalised quaternion: doubled components as the
// factors, the 1 subtracted from last; w row and column (0, 0, 0, 1).
Mat4 ModelRotation(float x, float y, float z, float w) {
  // Doubling by addition is exact, so the rounding in this model comes only from the products and
  // sums below.
  const float x2 = x + x, y2 = y + y, z2 = z + z;
  const float xx = x * x2, yy = y * y2, zz = z * z2;
  const float xy = x * y2, xz = x * z2, yz = y * z2;
  const float wx = w * x2, wy = w * y2, wz = w * z2;
  // Columns of the rotation, matching the column-major layout used elsewhere in this file.
  return {Vec4{1.0f - (yy + zz), xy + wz, xz - wy, 0.0f},
          Vec4{xy - wz, 1.0f - (xx + zz), yz + wx, 0.0f},
          Vec4{xz + wy, yz - wx, 1.0f - (xx + yy), 0.0f}, Vec4{0.0f, 0.0f, 0.0f, 1.0f}};
}

struct ModelOutput {
  std::array<float, 16> world, combined;
  std::array<float, 4> sphere;
};

// Rebuilds one object as a literal f32 model of the job. W comes from the host matrix times R(c),
// or from the quaternion product q*c with the cached position as translation. The combined matrix
// is W times local. The sphere comes from the corners of the transformed box [-0.5, 0.5]^3.
ModelOutput ModelRebuild(const host::TransformState& h, const float* cachedPosition, bool hostMatrix,
                         const float* local) {
  // The constant quaternion is given as exact bit patterns rather than decimal literals.
  const float cx = FromBits(0xBF3504F3u), cy = 0.0f, cz = 0.0f, cw = FromBits(0x3F3504F3u);
  Mat4 w;
  if (hostMatrix) {
    Mat4 m;
    for (int c = 0; c < 4; ++c)
      for (int k = 0; k < 4; ++k) m[c][k] = h.matrix[4 * c + k];
    w = ModelProduct(m, ModelRotation(cx, cy, cz, cw));
  } else {
    const float qx = h.rotation[0], qy = h.rotation[1], qz = h.rotation[2], qw = h.rotation[3];
    const float rx = ((qw * cx + qx * cw) + qy * cz) - qz * cy;
    const float ry = ((qw * cy - qx * cz) + qy * cw) + qz * cx;
    const float rz = ((qw * cz + qx * cy) - qy * cx) + qz * cw;
    const float rw = ((qw * cw - qx * cx) - qy * cy) - qz * cz;
    w = ModelRotation(rx, ry, rz, rw);
    // This path takes its translation from the cached position, not from the host state's
    // position.
    w[3] = {cachedPosition[0], cachedPosition[1], cachedPosition[2], 1.0f};
  }
  Mat4 l;
  for (int c = 0; c < 4; ++c)
    for (int k = 0; k < 4; ++k) l[c][k] = local[4 * c + k];
  const Mat4 cm = ModelProduct(w, l);

  ModelOutput out;
  // World is stored with columns 1 and 2 exchanged. Combined uses the unexchanged W.
  const int stored[4] = {0, 2, 1, 3};
  for (int c = 0; c < 4; ++c)
    for (int k = 0; k < 4; ++k) {
      out.world[4 * c + k] = w[stored[c]][k];
      out.combined[4 * c + k] = cm[c][k];
    }
  float e[4];
  for (int k = 0; k < 4; ++k) {
    const float h0 = 0.5f * cm[0][k], h1 = 0.5f * cm[1][k], h2 = 0.5f * cm[2][k];
    const float a = ((h0 + h1) + h2) + cm[3][k];
    // Written as a negated running sum rather than t - (h0 + h1 + h2), because the two round
    // differently.
    const float b = ((-h0 - h1) - h2) + cm[3][k];
    if (k < 3) out.sphere[k] = (a + b) * 0.5f;
    e[k] = a - b;
  }
  // Sums (z, w) first, then (x, y), the same pairing used for the rotation difference.
  out.sphere[3] = 0.5f * std::sqrt((e[2] * e[2] + e[3] * e[3]) + (e[0] * e[0] + e[1] * e[1]));
  return out;
}

// Bits equal, or both NaN (which NaN a lane carries is not part of the
// contract).
bool SameFloat(float a, float b) { return Bits(a) == Bits(b) || (std::isnan(a) && std::isnan(b)); }

TEST_P(TransformSyncTest, MatricesAndSpheresEqualLiteralF32Model) {
  constexpr int32_t n = 400;
  std::mt19937_64 rng(97);
  std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
  std::uniform_int_distribution<int> exponent(-40, 40);
  // Signed values over 80 binades, with some signed zeros and exact ones.
  auto wide = [&]() -> float {
    // Two draws in 16 give signed zeros or +-1. The rest have magnitudes spread from 2^-40 to
    // 2^41.
    const uint64_t pick = rng() % 16;
    const float sign = (rng() & 1) ? -1.0f : 1.0f;
    if (pick == 0) return sign * 0.0f;
    if (pick == 1) return sign;
    return sign * std::ldexp(mantissa(rng), exponent(rng));
  };
  TransformArray array(RandomPermutation(n, rng));
  SyncScene s(n);
  // The difference of equal finite values is 0, which is never above infinity, so only dirty byte
  // 1 rebuilds.
  s.threshold = INFINITY;  // nothing counts as moved; the dirty bit rebuilds
  for (int32_t u = 0; u < n; ++u) {
    host::TransformState& h = array.state(u);
    for (float& v : h.position) v = wide();
    for (float& v : h.rotation) v = wide();
    for (float& v : h.scale) v = wide();
    for (float& v : h.matrix) v = wide();
    std::copy(h.position.begin(), h.position.end(), &s.positions[3 * u]);
    std::copy(h.rotation.begin(), h.rotation.end(), &s.rotations[4 * u]);
    std::copy(h.scale.begin(), h.scale.end(), &s.scales[3 * u]);
    for (int k = 0; k < 16; ++k) s.locals[16 * u + k] = wide();
    s.dirty[u] = 1;
    // Cycles through 1, -1 and 0 with u % 3 = 0, 1, 2.
    s.sources[u] = (u % 3 == 0) ? 1 : static_cast<int32_t>(u % 3) - 2;  // 1, -1, 0
  }
  RunManyWorkers(s, array, 5);

  int mismatches = 0;
  // Every mismatch is counted, but only the first 20 are reported, so a systematic fault does not
  // flood the log.
  auto check = [&](int32_t u, const char* what, int k, float got, float want) {
    if (SameFloat(got, want)) return;
    if (++mismatches <= 20)
      ADD_FAILURE() << "user " << u << " source " << s.sources[u] << " " << what << "[" << k
                    << "] 0x" << std::hex << Bits(got) << ", model 0x" << Bits(want);
  };
  for (int32_t u = 0; u < n; ++u) {
    // The cached position is unchanged after the run, so it still equals the host position the job
    // used.
    const ModelOutput m = ModelRebuild(array.state(u), &s.positions[3 * u], s.sources[u] == 1,
                                       &s.locals[16 * u]);
    for (int k = 0; k < 16; ++k) {
      check(u, "world", k, s.world[16 * u + k], m.world[k]);
      check(u, "combined", k, s.combined[16 * u + k], m.combined[k]);
    }
    for (int k = 0; k < 3; ++k) check(u, "centre", k, s.bounds[u].center[k], m.sphere[k]);
    check(u, "radius", 0, s.bounds[u].radius, m.sphere[3]);
  }
  EXPECT_EQ(mismatches, 0);
}

// Instantiates each test once per build; BothBuildsGiveTheSameBytes skips itself outside the AVX2
// instance.
QUARL_INSTANTIATE_BUILDS(TransformSyncTest);

}  // namespace
}  // namespace quarl::test
