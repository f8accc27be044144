// The reference host's scene transforms: a transform array in a sorted order
// of its own with per-object handles and values, the six transform host
// functions the library binds, and the static-schedule ranges record of the
// transform synchronisation job.
#pragma once

#include <quarl/quarl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quarl::host {

// What the getters answer for one object once its scripted answers are used
// up.  Plain values, read by workers concurrently; change them only between
// runs.
struct TransformState {
  std::array<float, 3> position{0.0f, 0.0f, 0.0f};
  std::array<float, 4> rotation{0.0f, 0.0f, 0.0f, 1.0f};  // quaternion x, y, z, w
  std::array<float, 3> scale{1.0f, 1.0f, 1.0f};
  std::array<float, 16> matrix{1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f,
                               0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};  // columns
};

enum class TransformCallKind : uint8_t {
  kSortedToUserIndex,
  kSortedTransformAccess,
  kPosition,
  kRotation,
  kLocalScale,
  kLocalToWorldMatrix,
};

// One host-function call as the transform array saw it.
struct TransformCall {
  TransformCallKind kind;
  int32_t object;     // user index of the object; -1 for the two array calls
  bool outputZeroed;  // getters: the output held only zero bytes on entry
  bool handleCopied;  // getters: the handle argument was not the host's own
                      // array element but a copy of it
};

// The 16-byte handle of one object, in the sorted handle array.
struct TransformHandle {
  uint64_t owner;  // the TransformArray
  int32_t object;  // user index
  uint32_t check;  // guards against handles the host never gave out
};
static_assert(sizeof(TransformHandle) == 16, "handles are 16 bytes");

// A set of scene objects held in a sorted order: sortedToUser[i] is the user
// index of the object at sorted index i, and sortedHandles()[i] its handle.
// The host functions below answer for every live array; they check the array
// handle and the object handles they get, and the getters write exactly the
// bytes of their output (12, 16 or 64).
class TransformArray {
 public:
  // `sortedToUser` must be a permutation of 0..n-1 (reported otherwise).
  explicit TransformArray(std::vector<int32_t> sortedToUser);
  // n objects whose sorted order is their user order.
  explicit TransformArray(int32_t count);
  ~TransformArray();
  TransformArray(const TransformArray&) = delete;
  TransformArray& operator=(const TransformArray&) = delete;

  // The value for TransformArrayContext::transformArray.
  uint64_t handle() const;
  int32_t size() const;
  const std::vector<int32_t>& sortedToUser() const;
  const TransformHandle* sortedHandles() const;

  TransformState& state(int32_t user);
  const TransformState& state(int32_t user) const;

  // Answers for the next calls of one getter on object `user`, in order;
  // when they are used up, state(user) answers again.  Replaces any answers
  // still queued for that getter and object.
  void ScriptPositions(int32_t user, std::vector<std::array<float, 3>> answers);
  void ScriptRotations(int32_t user, std::vector<std::array<float, 4>> answers);
  void ScriptScales(int32_t user, std::vector<std::array<float, 3>> answers);
  void ScriptMatrices(int32_t user, std::vector<std::array<float, 16>> answers);
  void ClearScripts();

  // Call log, off by default (the getters then take no lock unless answers
  // are scripted).
  void SetLogging(bool on);
  std::vector<TransformCall> Calls() const;
  void ClearCalls();
  // Calls of one kind, on one object or (user -1) on any.
  int64_t CallCount(TransformCallKind kind, int32_t user = -1) const;

  // The six host functions, with the signatures the library calls them by.
  static const int32_t* GetSortedToUserIndex(uint64_t transformArray);
  static const void* GetSortedTransformAccess(uint64_t transformArray);
  static void GetPosition(const void* transform, float* position);
  static void GetRotation(const void* transform, float* rotation);
  static void GetLocalScale(const void* transform, float* scale);
  static void GetLocalToWorldMatrix(const void* transform, float* matrix);

  // The address of the host function for one of the six transform names,
  // 0 for every other name.
  static uint64_t Resolve(const char* name);

 private:
  struct Impl;
  template <size_t N>
  static void Answer(TransformCallKind kind, const void* transform, float* out);
  static TransformArray* Find(uint64_t handle, TransformCallKind kind);
  void Log(const TransformCall& call);

  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Static schedule
// ---------------------------------------------------------------------------

// The ranges record of a static-schedule run: at QUARL_STATIC_RANGES_OFFSET
// a pointer to one {begin, end} pair per job index.  The bytes before it are
// the host's and stay zero here.
struct StaticRangesRecord {
  uint8_t hostOwned[QUARL_STATIC_RANGES_OFFSET];
  const int32_t* pairs;
};
static_assert(offsetof(StaticRangesRecord, pairs) == QUARL_STATIC_RANGES_OFFSET,
              "the job reads the pairs pointer at this offset");

class StaticSchedule {
 public:
  // Pair k is the range of job index k.
  explicit StaticSchedule(std::vector<std::array<int32_t, 2>> pairs);
  // [0, count) cut into `jobs` contiguous pairs of near-equal size.
  static StaticSchedule Even(int32_t count, int32_t jobs);
  StaticSchedule(const StaticSchedule&) = delete;
  StaticSchedule& operator=(const StaticSchedule&) = delete;
  StaticSchedule(StaticSchedule&& other) noexcept;

  int32_t jobs() const;
  // The record to pass as the entry's fourth argument.
  void* ranges();

  // Calls entry once per pair with jobIndex = pair number: each on its own
  // thread at once when `threaded`, otherwise in order on the calling thread.
  void Run(JobEntry entry, void* jobData, void* reserved1, bool threaded = true);

 private:
  std::vector<int32_t> flat_;
  std::unique_ptr<StaticRangesRecord> record_;
};

}  // namespace quarl::host
