// The host as a whole: the lookup callback and the host functions it answers.
//
// Host functions carry no context, so they route to the current Host (the
// most recently constructed live one).  GetWorkStealingRange needs none: its
// record says everything.
#include <algorithm>
#include <cstring>

#include "host/internal.h"
#include "host/quarl_host.h"
#include "host/transform_array.h"

namespace quarl::host {
namespace {

std::mutex& LiveHostsMutex() {
  static std::mutex mutex;
  return mutex;
}
// Hosts in construction order; the back is the newest still alive.
std::vector<Host*>& LiveHosts() {
  static std::vector<Host*> hosts;
  return hosts;
}
// Atomic so Current can be read from any thread without the lock; it is written only while
// LiveHostsMutex is held.
std::atomic<Host*> g_current{nullptr};

// The current host, or null after reporting that `call` found none.
Host* Require(const char* call) {
  Host* host = Host::Current();
  if (host == nullptr) ReportError(std::string(call) + " called while no Host is live");
  return host;
}

// With no live host this returns null after Require has reported; checks on the request itself are
// left to Memory.
void* HostMalloc(int64_t size, int32_t alignment, int32_t allocator) {
  Host* host = Require("Malloc");
  return host != nullptr ? host->memory().Malloc(size, alignment, allocator) : nullptr;
}

void HostFree(void* pointer, int32_t allocator) {
  if (Host* host = Require("Free")) host->memory().Free(pointer, allocator);
}

void* HostMallocTracked(int64_t size, int32_t alignment, int32_t allocator, int32_t reserved) {
  Host* host = Require("MallocTracked");
  return host != nullptr ? host->memory().MallocTracked(size, alignment, allocator, reserved) : nullptr;
}

void HostFreeTracked(void* pointer, int32_t allocator) {
  if (Host* host = Require("FreeTracked")) host->memory().FreeTracked(pointer, allocator);
}

// Element by element with memmove, so overlapping source and destination
// behave as the sequential description says.
void HostMemCpyStride(void* destination, int32_t destinationStride, const void* source,
                      int32_t sourceStride, int32_t elementSize, int32_t count) {
  if (elementSize < 0 || count < 0) {
    ReportError("MemCpyStride(" + internal::PointerText(destination) + ", " +
                std::to_string(destinationStride) + ", " + internal::PointerText(source) + ", " +
                std::to_string(sourceStride) + ", " + std::to_string(elementSize) + ", " +
                std::to_string(count) + "): negative element size or count");
    return;
  }
  // Returning before any pointer arithmetic lets callers pass null pointers when there is nothing
  // to copy.
  if (elementSize == 0 || count == 0) return;
  auto* to = static_cast<char*>(destination);
  const auto* from = static_cast<const char*>(source);
  // The counter is int64_t so k * stride is computed in 64 bits: count 100000 with stride 40000
  // reaches 4000000000, past the int32 range. Negative strides walk backwards.
  for (int64_t k = 0; k < count; ++k) {
    std::memmove(to + k * destinationStride, from + k * sourceStride, static_cast<size_t>(elementSize));
  }
}

// Writes count consecutive copies of the source: size 12 and count 3 fill bytes 0, 12 and 24 of
// the destination with the same 12 bytes.
void HostMemCpyReplicate(void* destination, const void* source, int32_t size, int32_t count) {
  if (size < 0 || count < 0) {
    ReportError("MemCpyReplicate(" + internal::PointerText(destination) + ", " +
                internal::PointerText(source) + ", " + std::to_string(size) + ", " +
                std::to_string(count) + "): negative size or count");
    return;
  }
  if (size == 0 || count == 0) return;
  auto* to = static_cast<char*>(destination);
  for (int64_t k = 0; k < count; ++k) std::memmove(to + k * size, source, static_cast<size_t>(size));
}

void* HostGetOrCreateSharedMemory(const void* key, uint32_t size, uint32_t alignment) {
  Host* host = Require("GetOrCreateSharedMemory");
  return host != nullptr ? host->shared().GetOrCreate(key, size, alignment) : nullptr;
}

// No job calls it; reaching it means the library took a path it must not.
void HostAbort(const char* message) {
  // A null message gives the bare text without a colon.
  ReportError(std::string("quarl_abort called") + (message != nullptr ? ": " + std::string(message) : ""));
}

// Function pointers go through uintptr_t because the lookup answers with a uint64_t address.
template <typename Fn>
uint64_t AddressOf(Fn function) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(function));
}

struct NamedFunction {
  const char* name;
  uint64_t address;
};

// Each function is converted to the library's typedef first, so a signature
// that drifts from the public header fails to compile.  The range function is
// the exception on purpose: it returns the whole 32-bit result (the library
// reads only its low byte), which scripted runs use to hand out raw values.
const NamedFunction kHostFunctions[] = {
    {QUARL_HOST_GET_WORK_STEALING_RANGE, AddressOf(&Scheduler::GetWorkStealingRangeRaw)},
    {QUARL_HOST_MALLOC, AddressOf(static_cast<MallocFn>(&HostMalloc))},
    {QUARL_HOST_FREE, AddressOf(static_cast<FreeFn>(&HostFree))},
    {QUARL_HOST_MALLOC_TRACKED, AddressOf(static_cast<MallocTrackedFn>(&HostMallocTracked))},
    {QUARL_HOST_FREE_TRACKED, AddressOf(static_cast<FreeTrackedFn>(&HostFreeTracked))},
    {QUARL_HOST_MEMCPY_STRIDE, AddressOf(static_cast<MemCpyStrideFn>(&HostMemCpyStride))},
    {QUARL_HOST_MEMCPY_REPLICATE, AddressOf(static_cast<MemCpyReplicateFn>(&HostMemCpyReplicate))},
    {QUARL_HOST_GET_OR_CREATE_SHARED_MEMORY,
     AddressOf(static_cast<GetOrCreateSharedMemoryFn>(&HostGetOrCreateSharedMemory))},
    {QUARL_HOST_GET_SORTED_TO_USER_INDEX,
     AddressOf(static_cast<GetSortedToUserIndexFn>(&TransformArray::GetSortedToUserIndex))},
    {QUARL_HOST_GET_SORTED_TRANSFORM_ACCESS,
     AddressOf(static_cast<GetSortedTransformAccessFn>(&TransformArray::GetSortedTransformAccess))},
    {QUARL_HOST_GET_POSITION, AddressOf(static_cast<GetPositionFn>(&TransformArray::GetPosition))},
    {QUARL_HOST_GET_ROTATION, AddressOf(static_cast<GetRotationFn>(&TransformArray::GetRotation))},
    {QUARL_HOST_GET_LOCAL_SCALE, AddressOf(static_cast<GetLocalScaleFn>(&TransformArray::GetLocalScale))},
    {QUARL_HOST_GET_LOCAL_TO_WORLD_MATRIX,
     AddressOf(static_cast<GetLocalToWorldMatrixFn>(&TransformArray::GetLocalToWorldMatrix))},
    {QUARL_HOST_ABORT, AddressOf(static_cast<AbortFn>(&HostAbort))},
};
// Adding or dropping a row without updating this count stops the build.
static_assert(sizeof kHostFunctions / sizeof kHostFunctions[0] == 15, "one row per host function");

}  // namespace

struct Host::Impl {
  Memory memory;
  SharedMemory shared;
  Scheduler scheduler;

  // Atomic so SetRecording needs no lock; Lookup reads it while holding the mutex anyway.
  std::atomic<bool> recording{false};
  mutable std::mutex mutex;  // guards lookups and override
  std::vector<std::string> lookups;
  std::function<uint64_t(const char*)> override;

  explicit Impl(int workers) : scheduler(workers) {}

  static uint64_t Lookup(const char* name);
};

// Static because LookupCallback is a plain function pointer; the host comes from Current instead
// of a context argument.
uint64_t Host::Impl::Lookup(const char* name) {
  const std::string text = name != nullptr ? name : "(null)";
  Host* host = Host::Current();
  if (host == nullptr) {
    ReportError("lookup of \"" + text + "\" while no Host is live");
    return 0;
  }
  Impl& impl = *host->impl_;
  std::function<uint64_t(const char*)> override;
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    // Names are recorded before they are resolved, so unknown names also appear in Lookups.
    if (impl.recording.load()) impl.lookups.push_back(text);
    override = impl.override;
  }
  // The override is copied under the lock and called outside it, so it may call back into this
  // host without deadlock; its result, even 0, is returned without a report.
  if (override) return override(name);
  const uint64_t address = Resolve(name);
  if (address == 0) ReportError("lookup of unknown host function \"" + text + "\"");
  return address;
}

// Workers 0 means one per hardware thread, at least one because hardware_concurrency may return 0.
// The host is published only after impl_ exists, so Current never yields a host without one.
Host::Host(const HostOptions& options) {
  int workers = options.workers;
  if (workers == 0) workers = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  impl_ = std::make_unique<Impl>(workers);
  std::lock_guard<std::mutex> lock(LiveHostsMutex());
  LiveHosts().push_back(this);
  g_current.store(this);
}

// The newest remaining host becomes current: after constructing A then B, destroying B makes A
// current again, while destroying A leaves B current.
Host::~Host() {
  std::lock_guard<std::mutex> lock(LiveHostsMutex());
  auto& hosts = LiveHosts();
  hosts.erase(std::remove(hosts.begin(), hosts.end(), this), hosts.end());
  g_current.store(hosts.empty() ? nullptr : hosts.back());
}

Host* Host::Current() { return g_current.load(); }

LookupCallback Host::Callback() { return &Impl::Lookup; }

void Host::SetRecording(bool on) { impl_->recording.store(on); }

std::vector<std::string> Host::Lookups() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->lookups;
}

void Host::ClearLookups() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->lookups.clear();
}

void Host::SetLookupOverride(std::function<uint64_t(const char* name)> override) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->override = std::move(override);
}

// A linear strcmp over the fifteen rows; null or unknown names give 0.
uint64_t Host::Resolve(const char* name) {
  if (name == nullptr) return 0;
  for (const NamedFunction& function : kHostFunctions) {
    if (std::strcmp(function.name, name) == 0) return function.address;
  }
  return 0;
}

Memory& Host::memory() { return impl_->memory; }
SharedMemory& Host::shared() { return impl_->shared; }
Scheduler& Host::scheduler() { return impl_->scheduler; }

// EndRun follows the scheduler: it resets the scratch arena and frees, and reports as leaks,
// blocks still live other than untracked Scratch ones.
void Host::Run(JobEntry entry, void* jobData, int32_t count, const RunOptions& options) {
  impl_->scheduler.Run(entry, jobData, count, options);
  impl_->memory.EndRun();
}

// The entry runs directly on the calling thread, with null for its three pointer arguments and
// zero for the last, and the run ends the same way as in Run.
void Host::RunSingle(JobEntry entry, void* jobData) {
  entry(jobData, nullptr, nullptr, nullptr, 0);
  impl_->memory.EndRun();
}

}  // namespace quarl::host
