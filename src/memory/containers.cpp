// Disposal of lists, headered buffers and single allocations: each block goes
// back through the allocator its container names.
#include "frame/build.h"

#include <quarl/quarl.h>

#include "memory/routing.h"

namespace quarl::QUARL_BUILD_NS {

// Releases a list's element buffer (when its allocator, as a 32-bit value, is
// at least 2) and then its header; the header is left cleared before its
// release.
void DisposeListJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2, (void)ranges, (void)jobIndex;
  ListHeader* list = static_cast<DisposeListData*>(jobData)->list;
  const AllocatorId allocator = list->allocator;
  // Compared unsigned: an identifier with a version of 32768 or more is an
  // ordinary allocator whose buffer must be released like any other, not one
  // below NoAllocator.
  if (allocator >= 2) {
    if (list->data != nullptr) {
      FreeWithAllocator(allocator, list->data, 4, 2, HostForm::kIndexOnly);
    }
    list->allocator = 0;
  }
  list->data = nullptr;
  list->length = 0;
  list->secondCount = 0;
  FreeWithAllocator(allocator, list, static_cast<int32_t>(sizeof(ListHeader)), 3,
                    HostForm::kIndexOnly);
}

// Releases a headered buffer's byte buffer (when present) and its header.
void DisposeHeaderedBufferJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2, (void)ranges, (void)jobIndex;
  const auto* record = static_cast<const PointerWithAllocator*>(jobData);
  auto* header = static_cast<HeaderedBufferHeader*>(record->pointer);
  if (header->buffer != nullptr) {
    FreeWithAllocator(record->allocator, header->buffer, 1, 6, HostForm::kWholeIdentifier);
  }
  FreeWithAllocator(record->allocator, header, static_cast<int32_t>(sizeof(HeaderedBufferHeader)),
                    6, HostForm::kWholeIdentifier);
}

// Releases one 64-byte aligned allocation; the host gets the whole identifier.
void FreeBufferJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2, (void)ranges, (void)jobIndex;
  const auto* record = static_cast<const PointerWithAllocator*>(jobData);
  if (record->pointer == nullptr) return;
  FreeWithAllocator(record->allocator, record->pointer, 1, 6, HostForm::kWholeIdentifier);
}

// Releases one allocation of byte alignment; the host gets the index alone.
void FreeAllocationJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2, (void)ranges, (void)jobIndex;
  const auto* record = static_cast<const PointerWithAllocator*>(jobData);
  if (record->pointer == nullptr) return;
  FreeWithAllocator(record->allocator, record->pointer, 1, 0, HostForm::kIndexOnly);
}

}  // namespace quarl::QUARL_BUILD_NS
