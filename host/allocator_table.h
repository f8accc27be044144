// The host's side of the allocator table: registers custom allocator
// functions in its slots and, for tests, a recording allocator that logs
// every AllocationRequest it receives and serves and checks blocks like the
// host's Memory does.
#pragma once

#include <quarl/quarl.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "host/quarl_host.h"

namespace quarl::host {

// One request as a table slot's function received it, before the function
// answered it (so an allocation's pointer is what the caller passed in).
struct RecordedRequest {
  uint32_t slot;
  void* state;
  AllocationRequest request;
};

// Fills and reads the allocator table block that the host's shared memory
// holds under the library's key (creating it if the library has not asked
// for it yet).  Slots this object registers are cleared again when it is
// destroyed; blocks its recording allocators served and that are still live
// then are reported as leaks.  Thread-safe.
class AllocatorTable {
 public:
  explicit AllocatorTable(SharedMemory& shared);
  ~AllocatorTable();
  AllocatorTable(const AllocatorTable&) = delete;
  AllocatorTable& operator=(const AllocatorTable&) = delete;

  static constexpr uint32_t kFirstCustomIndex = 64;
  static constexpr uint32_t kSlotCount = QUARL_ALLOCATOR_TABLE_SLOTS;

  AllocatorTableSlot* slots() const;

  // Puts {function, state} into slot `index` (64 .. 32767).
  void Register(uint32_t index, CustomAllocatorFn function, void* state);
  // Registers the recording allocator in slot `index`.  It records every
  // request, then answers: 0 -> 1 items allocates newItemCount * bytesPerItem
  // bytes aligned to 2^log2Alignment (poison-filled) into request.pointer;
  // 1 -> 0 items releases request.pointer, which must be a live block that
  // this slot served.  Any other request is reported.
  void RegisterRecording(uint32_t index);
  // Empties slot `index`.
  void Clear(uint32_t index);

  // A block served by the recording allocator of slot `index` without a
  // request being recorded, for setting up containers; and its release.
  void* Allocate(uint32_t index, int64_t size, int64_t log2Alignment = 6);
  void Free(uint32_t index, void* pointer);

  // Every request the recording allocators received, in order.
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  // Blocks served by the recording allocators and not released yet.
  size_t LiveBlocks() const;

  // The state pointer that the recording allocator of slot `index` is given.
  void* RecordingState(uint32_t index) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarl::host
