// The library frame: exported initialiser and entry points, binding routines,
// static initialisers and the dispatch table, all generated from jobs.def.
#include "frame/frame.h"

#include <cstring>

#include "frame/host_functions.h"
#include "frame/processor.h"

// Default visibility keeps each marked symbol exported from the shared library, and `used` keeps
// it even when nothing in the library refers to it; the `__asm__` labels give these symbols dotted
// names, which a C++ identifier cannot carry.
#define QUARL_EXPORT extern "C" __attribute__((visibility("default"), used))

namespace quarl {

// Indexed by HostFunction value, so these entries must stay in the enum's order; BindSet looks up
// each name by that index.
const char* const kHostFunctionNames[kHostFunctionCount] = {
    QUARL_HOST_GET_WORK_STEALING_RANGE,
    QUARL_HOST_MALLOC,
    QUARL_HOST_FREE,
    QUARL_HOST_MALLOC_TRACKED,
    QUARL_HOST_FREE_TRACKED,
    QUARL_HOST_MEMCPY_STRIDE,
    QUARL_HOST_MEMCPY_REPLICATE,
    QUARL_HOST_GET_OR_CREATE_SHARED_MEMORY,
    QUARL_HOST_GET_SORTED_TO_USER_INDEX,
    QUARL_HOST_GET_SORTED_TRANSFORM_ACCESS,
    QUARL_HOST_GET_POSITION,
    QUARL_HOST_GET_ROTATION,
    QUARL_HOST_GET_LOCAL_SCALE,
    QUARL_HOST_GET_LOCAL_TO_WORLD_MATRIX,
    QUARL_HOST_ABORT,
};

// Each slot holds the callback's raw answer, cast to a typed pointer only at the call (Host<Fn> in
// job bodies, getShared here).
uint64_t g_hostFunctions[kHostFunctionCount];
// Read by every exported entry stub; the slots stay null until InitializeForLevel's last loop, so
// a job called before then does nothing.
JobEntry g_dispatchTable[kEntryPointCount];
AllocatorTableSlot* g_allocatorTable;
alignas(16) float g_orientationCorrection[4];
// INT64_MAX means no output size reaches the threshold, so streaming stores are off until
// initialisation reads the cache size.
int64_t g_streamedOutputBytes = INT64_MAX;

namespace {

using H = HostFunction;

// The lookup order of each binding set.
constexpr H kSetA[] = {H::kGetWorkStealingRange};
// Set C binds 5 host functions, set B 14 and set D 4; set A binds only the range function.
constexpr H kSetC[] = {H::kGetWorkStealingRange, H::kMalloc, H::kFree,
                       H::kMemCpyStride, H::kMemCpyReplicate};
// Abort is looked up first in sets B and D; the other slots follow the order given here.
constexpr H kSetB[] = {H::kAbort,
                       H::kGetWorkStealingRange,
                       H::kMalloc,
                       H::kFree,
                       H::kGetOrCreateSharedMemory,
                       H::kMemCpyStride,
                       H::kGetSortedToUserIndex,
                       H::kGetSortedTransformAccess,
                       H::kGetPosition,
                       H::kGetRotation,
                       H::kGetLocalScale,
                       H::kGetLocalToWorldMatrix,
                       H::kFreeTracked,
                       H::kMallocTracked};
// Set D uses the tracked allocator pair rather than Malloc and Free.
constexpr H kSetD[] = {H::kAbort, H::kGetWorkStealingRange, H::kFreeTracked,
                       H::kMallocTracked};

// Stores callback(name) into the slot of every name of the set, in order;
// nothing is tested.
template <const auto& kSet>
void BindSet(LookupCallback callback) {
  // A function in several sets is written once per binding routine that names it; the last lookup
  // wins, and slots no set names keep their earlier value.
  for (H fn : kSet) {
    g_hostFunctions[static_cast<int>(fn)] = callback(kHostFunctionNames[static_cast<int>(fn)]);
  }
}
// Non-template wrappers, so that QUARL_JOB can name them by pasting BindSet with the row's set
// letter.
void BindSetA(LookupCallback cb) { BindSet<kSetA>(cb); }
void BindSetB(LookupCallback cb) { BindSet<kSetB>(cb); }
void BindSetC(LookupCallback cb) { BindSet<kSetC>(cb); }
void BindSetD(LookupCallback cb) { BindSet<kSetD>(cb); }

constexpr unsigned char kAllocatorTableKey[16] = QUARL_ALLOCATOR_TABLE_KEY_BYTES;

void InitStaticsNone() {}

// Set B: obtain the allocator table block and store the orientation
// correction, a -90 degree turn about X.
void InitStaticsB() {
  // The key is copied into a local buffer before the call, so getShared receives a modifiable
  // pointer rather than one into the constexpr table.
  unsigned char key[16];
  std::memcpy(key, kAllocatorTableKey, sizeof key);
  // This slot is bound only by set B, and InitializeForLevel runs every binding routine before any
  // initialiser.
  auto getShared = reinterpret_cast<GetOrCreateSharedMemoryFn>(
      g_hostFunctions[static_cast<int>(H::kGetOrCreateSharedMemory)]);
  // Runs once per set-B entry point, so it is called 55 times with the same key; each call
  // overwrites g_allocatorTable with the block returned.
  g_allocatorTable = static_cast<AllocatorTableSlot*>(
      getShared(key, QUARL_ALLOCATOR_TABLE_SIZE, QUARL_ALLOCATOR_TABLE_ALIGNMENT));
  // Both nonzero components are about sqrt(1/2), so 0.5 + 0.5 gives a unit quaternion.
  g_orientationCorrection[0] = -0.70710677f;
  g_orientationCorrection[1] = 0.0f;
  g_orientationCorrection[2] = 0.0f;
  g_orientationCorrection[3] = 0.70710677f;
}
// Sets A, C and D have no statics, but each still needs its own name so QUARL_JOB can paste
// InitStatics with any set letter.
void InitStaticsA() { InitStaticsNone(); }
void InitStaticsC() { InitStaticsNone(); }
void InitStaticsD() { InitStaticsNone(); }

}  // namespace

// Per-build job functions of the jobs built so far.
#define QUARL_DECLARE_Y(name) void name(QUARL_JOB_PARAMS);
// Rows marked N declare nothing, and QUARL_FN_N later gives them a null job slot, so their entry
// stays a no-op.
#define QUARL_DECLARE_N(name)
#define QUARL_JOB(ord, name, id, set, kind, built) QUARL_DECLARE_##built(name)
// Defined locally with unnamed parameters for these declarations, then undefined so the entry-stub
// expansion below does not use it.
#define QUARL_JOB_PARAMS void*, void*, void*, void*, int32_t
namespace sse2 {
#include "frame/jobs.def"
}
namespace avx2 {
#include "frame/jobs.def"
}
#undef QUARL_JOB
#undef QUARL_JOB_PARAMS

// Exported binding routines, static initialisers and entry stubs.  The two
// builds' binding routines and initialisers behave alike: a job's routines
// of both builds belong to the same binding set.
#define QUARL_JOB(ord, name, id, set, kind, built)                                  \
  QUARL_EXPORT void Bind_##ord##_sse2(LookupCallback cb) __asm__(                    \
      "quarl.initialize.externals." id "_x64_sse2");                                 \
  void Bind_##ord##_sse2(LookupCallback cb) { BindSet##set(cb); }                    \
  QUARL_EXPORT void Bind_##ord##_avx2(LookupCallback cb) __asm__(                    \
      "quarl.initialize.externals." id "_avx2");                                     \
  void Bind_##ord##_avx2(LookupCallback cb) { BindSet##set(cb); }                    \
  QUARL_EXPORT void Statics_##ord##_sse2() __asm__("quarl.initialize.statics." id    \
                                                   "_x64_sse2");                     \
  void Statics_##ord##_sse2() { InitStatics##set(); }                                \
  QUARL_EXPORT void Statics_##ord##_avx2() __asm__("quarl.initialize.statics." id    \
                                                   "_avx2");                         \
  void Statics_##ord##_avx2() { InitStatics##set(); }                                \
  QUARL_EXPORT void Entry_##ord(void* d, void* r1, void* r2, void* rg, int32_t i)    \
      __asm__(id);                                                                   \
  void Entry_##ord(void* d, void* r1, void* r2, void* rg, int32_t i) {               \
    /* Before initialisation the slot is null and the entry does nothing. */         \
    const JobEntry fn = g_dispatchTable[ord];                                        \
    if (fn != nullptr) fn(d, r1, r2, rg, i);                                         \
  }
#include "frame/jobs.def"
#undef QUARL_JOB

#define QUARL_FN_Y(ns, name) &ns::name
#define QUARL_FN_N(ns, name) nullptr

// Three brace lists, one per BuildRoutines field, each generated from jobs.def in row order, so
// index i of bind, statics and jobs all refer to entry ordinal i.
const BuildRoutines kSse2Routines = {
#define QUARL_JOB(ord, name, id, set, kind, built) &Bind_##ord##_sse2,
    {
#include "frame/jobs.def"
    },
#undef QUARL_JOB
#define QUARL_JOB(ord, name, id, set, kind, built) &Statics_##ord##_sse2,
    {
#include "frame/jobs.def"
    },
#undef QUARL_JOB
#define QUARL_JOB(ord, name, id, set, kind, built) QUARL_FN_##built(sse2, name),
    {
#include "frame/jobs.def"
    },
#undef QUARL_JOB
};

const BuildRoutines kAvx2Routines = {
#define QUARL_JOB(ord, name, id, set, kind, built) &Bind_##ord##_avx2,
    {
#include "frame/jobs.def"
    },
#undef QUARL_JOB
#define QUARL_JOB(ord, name, id, set, kind, built) &Statics_##ord##_avx2,
    {
#include "frame/jobs.def"
    },
#undef QUARL_JOB
#define QUARL_JOB(ord, name, id, set, kind, built) QUARL_FN_##built(avx2, name),
    {
#include "frame/jobs.def"
    },
#undef QUARL_JOB
};

// Row order again, so kEntryStubs[i] forwards through g_dispatchTable[i].
const JobEntry kEntryStubs[kEntryPointCount] = {
#define QUARL_JOB(ord, name, id, set, kind, built) &Entry_##ord,
#include "frame/jobs.def"
#undef QUARL_JOB
};

// The counts the rest of the library relies on.
namespace {
#define QUARL_JOB(ord, name, id, set, kind, built) +1
constexpr int kRows = 0
#include "frame/jobs.def"
    ;
#undef QUARL_JOB
// #set stringises the row's set token and its first character picks the set; set D is counted as
// the remainder.
#define QUARL_JOB(ord, name, id, set, kind, built) +(#set[0] == 'A')
constexpr int kRowsA = 0
#include "frame/jobs.def"
    ;
#undef QUARL_JOB
#define QUARL_JOB(ord, name, id, set, kind, built) +(#set[0] == 'B')
constexpr int kRowsB = 0
#include "frame/jobs.def"
    ;
#undef QUARL_JOB
#define QUARL_JOB(ord, name, id, set, kind, built) +(#set[0] == 'C')
constexpr int kRowsC = 0
#include "frame/jobs.def"
    ;
#undef QUARL_JOB
#define QUARL_JOB(ord, name, id, set, kind, built) +(#kind[0] == 'S')
constexpr int kRowsSingle = 0
#include "frame/jobs.def"
    ;
#undef QUARL_JOB
// A string literal of 32 characters has size 33, counting its terminator.
#define QUARL_JOB(ord, name, id, set, kind, built) +(sizeof(id) == 33)
constexpr int kRowsWithFullIds = 0
#include "frame/jobs.def"
    ;
#undef QUARL_JOB
}  // namespace
static_assert(kRows == kEntryPointCount, "191 entry points");
static_assert(kRowsA == kBindingSetA && kRowsB == kBindingSetB && kRowsC == kBindingSetC &&
                  kRows - kRowsA - kRowsB - kRowsC == kBindingSetD,
              "binding sets of 100, 55, 34 and 2 entry points");
static_assert(kRowsSingle == kSingleRunEntryPoints &&
                  kRows - kRowsSingle == kParallelForEntryPoints,
              "172 parallel-for and 19 single-run entry points");
static_assert(kRowsWithFullIds == kEntryPointCount, "identifiers of 32 hex digits");

// Example: a level for which UsesAvx2Build is true selects kAvx2Routines, so both the binding
// routines and the job functions come from the avx2 namespace.
void InitializeForLevel(LookupCallback callback, int32_t level) {
  const BuildRoutines& build = UsesAvx2Build(level) ? kAvx2Routines : kSse2Routines;
  // Every host function is bound before any static initialiser runs, and every
  // static initialiser has run before a job can be reached.
  for (int i = 0; i < kEntryPointCount; ++i) build.bind[i](callback);
  for (int i = 0; i < kEntryPointCount; ++i) build.statics[i]();
  // LargestCacheBytes returns 0 when no cache of at least 256 KiB is reported; that case keeps the
  // INT64_MAX default, so stores are never streamed.
  const int64_t cache = LargestCacheBytes(HardwareProcessorQuery());
  g_streamedOutputBytes = cache > 0 ? cache : INT64_MAX;
  // The dispatch table is filled last, so an entry reached during initialisation still finds a
  // null slot instead of a job whose host functions and statics are not yet ready.
  for (int i = 0; i < kEntryPointCount; ++i) g_dispatchTable[i] = build.jobs[i];
}

// GetProcessorLevel detects features into g_processor once; later calls reuse the stored mask.
void Initialize(LookupCallback callback) { InitializeForLevel(callback, GetProcessorLevel()); }

// Puts every global back to its value at load, including INT64_MAX for the streaming threshold.
void ResetFrameForTesting() {
  for (auto& slot : g_hostFunctions) slot = 0;
  for (auto& slot : g_dispatchTable) slot = nullptr;
  g_allocatorTable = nullptr;
  for (float& q : g_orientationCorrection) q = 0.0f;
  g_streamedOutputBytes = INT64_MAX;
}

void SetStreamedOutputBytesForTesting(int64_t bytes) { g_streamedOutputBytes = bytes; }

}  // namespace quarl

QUARL_EXPORT void QuarlInitialize(quarl::LookupCallback callback) __asm__("quarl.initialize");
// The C++-named Initialize does the work; this is only the exported symbol under the name the host
// looks up.
void QuarlInitialize(quarl::LookupCallback callback) { quarl::Initialize(callback); }
