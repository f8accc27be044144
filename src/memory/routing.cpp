/*
 * Both routines choose their route from the identifier's low 16 bits. An index of 64 or more is
 * sent to its allocator-table slot as one zero-initialised AllocationRequest. Any other index goes
 * to the host's Free or Malloc. The table route reads g_allocatorTable, so it needs the
 * initialiser to have set it.
 */
#include "frame/build.h"

#include "memory/routing.h"

#include "frame/job_support.h"

namespace quarl::QUARL_BUILD_NS {
namespace {

// Indices from here on name allocator-table slots.
constexpr uint32_t kFirstTableIndex = 64;
constexpr uint32_t kAllocatorIndexMask = 0xFFFFu;

// Example: identifier 0x00030041 has version 3 and index 65, so it takes the table route.
uint32_t IndexOf(AllocatorId allocator) { return allocator & kAllocatorIndexMask; }

// Calls the custom allocator of the identifier's slot with a request built
// here; the function's result, if any, is not used.
void CallTableSlot(AllocatorId allocator, AllocationRequest* request) {
  const AllocatorTableSlot& slot = g_allocatorTable[IndexOf(allocator)];
  slot.function(slot.state, request);
}

}  // namespace

void FreeWithAllocator(AllocatorId allocator, void* pointer, int32_t bytesPerItem,
                       int64_t log2Alignment, HostForm form) {
  const uint32_t index = IndexOf(allocator);
  if (index >= kFirstTableIndex) {
    AllocationRequest request{};
    request.pointer = reinterpret_cast<uintptr_t>(pointer);
    // New count 0 with old count 1 marks a release; AllocateWithAllocator sends the reverse
    // counts.
    request.newItemCount = 0;
    request.allocator = allocator;
    request.bytesPerItem = bytesPerItem;
    request.oldItemCount = 1;
    request.log2Alignment = log2Alignment;
    CallTableSlot(allocator, &request);
    return;
  }
  const FreeFn hostFree = Host<FreeFn>(HostFunction::kFree);
  // The whole identifier keeps its version bits, while kIndexOnly strips them and skips
  // NoAllocator.
  if (form == HostForm::kWholeIdentifier) {
    hostFree(pointer, static_cast<int32_t>(allocator));
  } else if (index != kAllocatorNone) {
    hostFree(pointer, static_cast<int32_t>(index));
  }
}

void* AllocateWithAllocator(AllocatorId allocator, int32_t size) {
  if (IndexOf(allocator) >= kFirstTableIndex) {
    AllocationRequest request{};
    request.pointer = 0;
    request.newItemCount = 1;
    request.allocator = allocator;
    request.bytesPerItem = size;
    request.oldItemCount = 0;
    request.log2Alignment = 6;
    CallTableSlot(allocator, &request);
    // The slot reports its block only by writing request.pointer, so a slot that writes nothing
    // yields null.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(request.pointer));
  }
  // The alignment of 64 bytes matches the log2 alignment of 6 sent on the table route.
  return Host<MallocFn>(HostFunction::kMalloc)(static_cast<int64_t>(size), 64,
                                               static_cast<int32_t>(allocator));
}

}  // namespace quarl::QUARL_BUILD_NS
