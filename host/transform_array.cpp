/*
 * Serves the six transform host functions over every live TransformArray. Each array builds one
 * 16-byte handle per sorted index, carrying its own address, the object's user index and a check
 * value, and adds itself to a global registry that the two array-level functions search by
 * address. The four getters copy the handle from the caller's pointer and validate it. They then
 * write either the next answer scripted for that getter and object or the object's TransformState.
 * Scripts and the call log share a per-array mutex, and two atomic flags let the getters skip that
 * mutex when neither is in use. StaticSchedule lays out the ranges record that a job reads and
 * calls the job entry once per range.
 */
#include "host/transform_array.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "host/quarl_host.h"

namespace quarl::host {

namespace {

// CheckOf XORs the user index into this constant; Answer rejects a handle whose check field does
// not equal CheckOf(object).
constexpr uint32_t kHandleCheck = 0x7A3C91E5u;

uint32_t CheckOf(int32_t object) { return kHandleCheck ^ static_cast<uint32_t>(object); }

// Live arrays, for checking the array handles the library passes back.
std::mutex g_registryMutex;
// Holds every constructed, not yet destroyed array; Find scans it linearly under g_registryMutex.
std::vector<const TransformArray*> g_registry;

const char* KindName(TransformCallKind kind) {
  switch (kind) {
    case TransformCallKind::kSortedToUserIndex:
      return "GetSortedToUserIndex";
    case TransformCallKind::kSortedTransformAccess:
      return "GetSortedTransformAccess";
    case TransformCallKind::kPosition:
      return "GetPosition";
    case TransformCallKind::kRotation:
      return "GetRotation";
    case TransformCallKind::kLocalScale:
      return "GetLocalScale";
    case TransformCallKind::kLocalToWorldMatrix:
      return "GetLocalToWorldMatrix";
  }
  return "?";
}

// Maps the four getter kinds to slots 0..3 of Impl::scripts (kPosition to 0, through
// kLocalToWorldMatrix to 3); only getter kinds are passed here.
int KindSlot(TransformCallKind kind) {
  return static_cast<int>(kind) - static_cast<int>(TransformCallKind::kPosition);
}

}  // namespace

struct TransformArray::Impl {
  std::vector<int32_t> sortedToUser;
  std::vector<TransformHandle> handles;
  std::vector<TransformState> states;

  // Scripted answers per getter (position, rotation, scale, matrix) and
  // object; the getters take the lock only while some answer is scripted or
  // the log is on.
  mutable std::mutex mutex;
  // Stays true until ClearScripts, even after every queue has drained, so the getters keep taking
  // the locked path until then.
  std::atomic<bool> scripted{false};
  std::atomic<bool> logging{false};
  // Queues exist only for the objects that have answers scripted.
  std::unordered_map<int32_t, std::deque<std::array<float, 16>>> scripts[4];
  std::vector<TransformCall> calls;
};

TransformArray::TransformArray(std::vector<int32_t> sortedToUser)
    : impl_(std::make_unique<Impl>()) {
  const int32_t n = static_cast<int32_t>(sortedToUser.size());
  std::vector<bool> seen(n, false);
  for (int32_t u : sortedToUser) {
    // An out-of-range or repeated user index is reported and skipped, and construction goes on;
    // for example, {1, 1, 0} reports user index 1.
    if (u < 0 || u >= n || seen[u]) {
      ReportError("TransformArray: sorted-to-user map is not a permutation (user index " +
                  std::to_string(u) + ")");
      continue;
    }
    seen[u] = true;
  }
  impl_->sortedToUser = std::move(sortedToUser);
  impl_->states.resize(n);
  impl_->handles.resize(n);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t u = impl_->sortedToUser[i];
    // Handles follow sorted order: with sortedToUser {2, 0, 1}, handles[0] names user object 2,
    // and its owner field is this array's address.
    impl_->handles[i] = TransformHandle{reinterpret_cast<uint64_t>(this), u, CheckOf(u)};
  }
  // The array is registered only after its handles and states exist, so the host functions can
  // find it only once it is complete.
  std::lock_guard<std::mutex> lock(g_registryMutex);
  g_registry.push_back(this);
}

TransformArray::TransformArray(int32_t count)
    : TransformArray([count] {
        std::vector<int32_t> identity(std::max<int32_t>(count, 0));
        for (int32_t i = 0; i < static_cast<int32_t>(identity.size()); ++i) identity[i] = i;
        return identity;
      }()) {}

TransformArray::~TransformArray() {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  // Removes every registry entry equal to this array, so the array-level functions report its
  // handle as unknown after destruction.
  g_registry.erase(std::remove(g_registry.begin(), g_registry.end(), this), g_registry.end());
}

uint64_t TransformArray::handle() const { return reinterpret_cast<uint64_t>(this); }
int32_t TransformArray::size() const { return static_cast<int32_t>(impl_->states.size()); }
const std::vector<int32_t>& TransformArray::sortedToUser() const { return impl_->sortedToUser; }
const TransformHandle* TransformArray::sortedHandles() const { return impl_->handles.data(); }
TransformState& TransformArray::state(int32_t user) { return impl_->states.at(user); }
const TransformState& TransformArray::state(int32_t user) const { return impl_->states.at(user); }

namespace {

// Copies the N floats of each answer into the front of a zero-filled 16-float array, keeping their
// order.
template <size_t N>
std::deque<std::array<float, 16>> Widen(std::vector<std::array<float, N>> answers) {
  std::deque<std::array<float, 16>> out;
  for (const auto& a : answers) {
    std::array<float, 16> wide{};
    std::copy(a.begin(), a.end(), wide.begin());
    out.push_back(wide);
  }
  return out;
}

}  // namespace

// Under the lock, rejects a user index outside [0, size()), replaces any queue already held for
// this getter and object, and sets the scripted flag.
#define QUARL_TRANSFORM_SCRIPT(Method, Kind, N)                                          \
  void TransformArray::Method(int32_t user, std::vector<std::array<float, N>> answers) { \
    std::lock_guard<std::mutex> lock(impl_->mutex);                                      \
    if (user < 0 || user >= size()) {                                                    \
      ReportError(#Method ": no object " + std::to_string(user));                        \
      return;                                                                            \
    }                                                                                    \
    impl_->scripts[KindSlot(TransformCallKind::Kind)][user] = Widen(std::move(answers)); \
    impl_->scripted = true;                                                              \
  }
QUARL_TRANSFORM_SCRIPT(ScriptPositions, kPosition, 3)
QUARL_TRANSFORM_SCRIPT(ScriptRotations, kRotation, 4)
QUARL_TRANSFORM_SCRIPT(ScriptScales, kLocalScale, 3)
QUARL_TRANSFORM_SCRIPT(ScriptMatrices, kLocalToWorldMatrix, 16)
#undef QUARL_TRANSFORM_SCRIPT

void TransformArray::ClearScripts() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (auto& perObject : impl_->scripts) perObject.clear();
  impl_->scripted = false;
}

// Only the atomic flag changes here; calls already in progress may or may not be logged.
void TransformArray::SetLogging(bool on) { impl_->logging = on; }

std::vector<TransformCall> TransformArray::Calls() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->calls;
}

void TransformArray::ClearCalls() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->calls.clear();
}

// A negative `user` counts calls on any object; because array-level calls are logged with object
// -1, a nonnegative `user` never counts them.
int64_t TransformArray::CallCount(TransformCallKind kind, int32_t user) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return std::count_if(impl_->calls.begin(), impl_->calls.end(), [&](const TransformCall& c) {
    return c.kind == kind && (user < 0 || c.object == user);
  });
}

void TransformArray::Log(const TransformCall& call) {
  // The flag is read before the lock, so calls made while logging is off cost no locking.
  if (!impl_->logging) return;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->calls.push_back(call);
}

TransformArray* TransformArray::Find(uint64_t handle, TransformCallKind kind) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  for (const TransformArray* array : g_registry) {
    // The handle is the array's address taken as an integer, so a plain comparison identifies it.
    if (array->handle() == handle) return const_cast<TransformArray*>(array);
  }
  ReportError(std::string(KindName(kind)) + ": unknown transform array handle " +
              std::to_string(handle));
  return nullptr;
}

const int32_t* TransformArray::GetSortedToUserIndex(uint64_t transformArray) {
  TransformArray* array = Find(transformArray, TransformCallKind::kSortedToUserIndex);
  if (array == nullptr) return nullptr;
  // The two flags describe getter arguments only; array-level calls always log them as true.
  array->Log({TransformCallKind::kSortedToUserIndex, -1, true, true});
  return array->impl_->sortedToUser.data();
}

const void* TransformArray::GetSortedTransformAccess(uint64_t transformArray) {
  TransformArray* array = Find(transformArray, TransformCallKind::kSortedTransformAccess);
  if (array == nullptr) return nullptr;
  array->Log({TransformCallKind::kSortedTransformAccess, -1, true, true});
  return array->impl_->handles.data();
}

// Writes the N floats a getter answers for the object behind `transform`:
// the next scripted answer if one is queued, else the object's state.
template <size_t N>
void TransformArray::Answer(TransformCallKind kind, const void* transform, float* out) {
  // Copying through memcpy reads the handle without requiring the caller's pointer to be suitably
  // aligned for TransformHandle.
  TransformHandle h;
  std::memcpy(&h, transform, sizeof h);
  auto* array = reinterpret_cast<TransformArray*>(h.owner);
  if (array == nullptr || h.check != CheckOf(h.object) || h.object < 0 ||
      h.object >= static_cast<int32_t>(array->impl_->states.size())) {
    ReportError(std::string(KindName(kind)) + ": not a handle of a transform array");
    return;
  }
  Impl& impl = *array->impl_;
  const TransformState& s = impl.states[h.object];
  const float* value = nullptr;
  switch (kind) {
    case TransformCallKind::kPosition:
      value = s.position.data();
      break;
    case TransformCallKind::kRotation:
      value = s.rotation.data();
      break;
    case TransformCallKind::kLocalScale:
      value = s.scale.data();
      break;
    default:
      value = s.matrix.data();
      break;
  }

  // Without scripts and log the answer comes straight from the state.
  if (!impl.scripted && !impl.logging) {
    std::memcpy(out, value, N * sizeof(float));
    return;
  }
  // Captures whether the output held only zero bytes before it is overwritten; three 0.0f floats
  // give 12 zero bytes and count as zeroed, but -0.0f has its sign bit set and does not.
  const auto* outBytes = reinterpret_cast<const uint8_t*>(out);
  const bool zeroed =
      std::all_of(outBytes, outBytes + N * sizeof(float), [](uint8_t b) { return b == 0; });
  const auto* own = reinterpret_cast<const uint8_t*>(impl.handles.data());
  const auto* arg = static_cast<const uint8_t*>(transform);
  // True when the argument's address lies outside this array's own handle storage, meaning the
  // caller passed a copy of the handle rather than an element of sortedHandles().
  const bool copied = arg < own || arg >= own + impl.handles.size() * sizeof(TransformHandle);

  std::lock_guard<std::mutex> lock(impl.mutex);
  auto& queues = impl.scripts[KindSlot(kind)];
  const auto queue = queues.find(h.object);
  std::array<float, 16> scripted;
  // Each scripted answer is used once, front first; when the queue is empty, the object's state
  // answers instead.
  if (queue != queues.end() && !queue->second.empty()) {
    scripted = queue->second.front();
    queue->second.pop_front();
    value = scripted.data();
  }
  // The log entry is added under the same lock that pops the script, so log order matches the
  // order in which answers were taken.
  if (impl.logging) impl.calls.push_back({kind, h.object, zeroed, copied});
  std::memcpy(out, value, N * sizeof(float));
}

void TransformArray::GetPosition(const void* transform, float* position) {
  Answer<3>(TransformCallKind::kPosition, transform, position);
}
void TransformArray::GetRotation(const void* transform, float* rotation) {
  Answer<4>(TransformCallKind::kRotation, transform, rotation);
}
void TransformArray::GetLocalScale(const void* transform, float* scale) {
  Answer<3>(TransformCallKind::kLocalScale, transform, scale);
}
void TransformArray::GetLocalToWorldMatrix(const void* transform, float* matrix) {
  Answer<16>(TransformCallKind::kLocalToWorldMatrix, transform, matrix);
}

// Builds the name-to-address table on each call; a null or unrecognised name gives 0.
uint64_t TransformArray::Resolve(const char* name) {
  struct Entry {
    const char* name;
    uint64_t address;
  };
  const Entry entries[] = {
      {QUARL_HOST_GET_SORTED_TO_USER_INDEX,
       reinterpret_cast<uint64_t>(static_cast<GetSortedToUserIndexFn>(&GetSortedToUserIndex))},
      {QUARL_HOST_GET_SORTED_TRANSFORM_ACCESS,
       reinterpret_cast<uint64_t>(
           static_cast<GetSortedTransformAccessFn>(&GetSortedTransformAccess))},
      {QUARL_HOST_GET_POSITION,
       reinterpret_cast<uint64_t>(static_cast<GetPositionFn>(&GetPosition))},
      {QUARL_HOST_GET_ROTATION,
       reinterpret_cast<uint64_t>(static_cast<GetRotationFn>(&GetRotation))},
      {QUARL_HOST_GET_LOCAL_SCALE,
       reinterpret_cast<uint64_t>(static_cast<GetLocalScaleFn>(&GetLocalScale))},
      {QUARL_HOST_GET_LOCAL_TO_WORLD_MATRIX,
       reinterpret_cast<uint64_t>(static_cast<GetLocalToWorldMatrixFn>(&GetLocalToWorldMatrix))},
  };
  if (name == nullptr) return 0;
  for (const Entry& e : entries) {
    if (std::strcmp(e.name, name) == 0) return e.address;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Static schedule
// ---------------------------------------------------------------------------

StaticSchedule::StaticSchedule(std::vector<std::array<int32_t, 2>> pairs)
    : record_(std::make_unique<StaticRangesRecord>()) {
  // Stores the pairs interleaved as begin, end, begin, end; record_->pairs points into this
  // buffer, which is never resized afterwards.
  for (const auto& p : pairs) {
    flat_.push_back(p[0]);
    flat_.push_back(p[1]);
  }
  // The host-owned prefix of the record is zeroed, and only the pairs pointer that follows it is
  // set.
  std::memset(record_->hostOwned, 0, sizeof record_->hostOwned);
  record_->pairs = flat_.data();
}

StaticSchedule::StaticSchedule(StaticSchedule&& other) noexcept
    : flat_(std::move(other.flat_)), record_(std::move(other.record_)) {}

// k is 64-bit so that count * k cannot overflow 32 bits; for count 10 and jobs 3 the pairs are
// [0,3), [3,6), [6,10). A jobs value of zero or less gives no pairs.
StaticSchedule StaticSchedule::Even(int32_t count, int32_t jobs) {
  std::vector<std::array<int32_t, 2>> pairs;
  for (int64_t k = 0; k < jobs; ++k) {
    pairs.push_back(
        {static_cast<int32_t>(count * k / jobs), static_cast<int32_t>(count * (k + 1) / jobs)});
  }
  return StaticSchedule(std::move(pairs));
}

int32_t StaticSchedule::jobs() const { return static_cast<int32_t>(flat_.size() / 2); }

void* StaticSchedule::ranges() { return record_.get(); }

void StaticSchedule::Run(JobEntry entry, void* jobData, void* reserved1, bool threaded) {
  if (!threaded) {
    // Serial path: runs job index k in order on the calling thread, passing nullptr as the third
    // argument and the record as the fourth.
    for (int32_t k = 0; k < jobs(); ++k) entry(jobData, reserved1, nullptr, ranges(), k);
    return;
  }
  std::vector<std::thread> threads;
  for (int32_t k = 0; k < jobs(); ++k) {
    // Starts one thread per pair before joining any of them, so all jobs can run at once; Run
    // returns only after every thread has been joined.
    threads.emplace_back([=, this] { entry(jobData, reserved1, nullptr, record_.get(), k); });
  }
  for (auto& t : threads) t.join();
}

}  // namespace quarl::host
