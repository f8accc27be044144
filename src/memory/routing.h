// Allocator routing of the native-memory jobs: an identifier whose index is
// 64 or more goes to its allocator-table slot as one AllocationRequest, any
// other to the host's Malloc/Free.  Per-build: include frame/build.h first.
#pragma once

#include <quarl/quarl.h>

#include <cstdint>

#include "frame/build.h"

namespace quarl::QUARL_BUILD_NS {

// How an identifier with an index below 64 reaches the host's Free.
enum class HostForm {
  kWholeIdentifier,  // version * 65536 + index, as stored
  kIndexOnly,        // the index alone; index 1 (NoAllocator) calls nothing
};

// Releases `pointer` with `allocator`.  A table slot is told bytesPerItem and
// log2Alignment (old count 1, new count 0); the host is given the identifier
// in `form`.
void FreeWithAllocator(AllocatorId allocator, void* pointer, int32_t bytesPerItem,
                       int64_t log2Alignment, HostForm form);

// A new 64-byte aligned block of `size` bytes from `allocator`: what a table
// slot leaves in its request's pointer, or the host's Malloc(size, 64, whole
// identifier).  The result is not tested.
void* AllocateWithAllocator(AllocatorId allocator, int32_t size);

}  // namespace quarl::QUARL_BUILD_NS
