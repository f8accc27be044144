// The host-function table: one slot per host function, shared by all jobs and
// both builds, written only by the binding routines.
#pragma once

#include <cstdint>

namespace quarl {

enum class HostFunction : int {
  kGetWorkStealingRange,
  kMalloc,
  kFree,
  kMallocTracked,
  kFreeTracked,
  kMemCpyStride,
  kMemCpyReplicate,
  kGetOrCreateSharedMemory,
  kGetSortedToUserIndex,
  kGetSortedTransformAccess,
  kGetPosition,
  kGetRotation,
  kGetLocalScale,
  kGetLocalToWorldMatrix,
  kAbort,
};
inline constexpr int kHostFunctionCount = 15;

// The fully qualified host name of each HostFunction, indexed by its value.
extern const char* const kHostFunctionNames[kHostFunctionCount];

// Slot values as the lookup callback returned them; null while unbound.
extern uint64_t g_hostFunctions[kHostFunctionCount];

}  // namespace quarl
