// The allocator table as a host fills it: custom allocator functions with a
// state pointer per slot, and a recording allocator for tests.
#include "host/allocator_table.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "host/internal.h"

namespace quarl::host {
namespace {

// Byte written over every block Serve hands out, so a caller that reads a block before writing it
// sees this fixed pattern rather than leftover heap contents.
constexpr uint8_t kPoison = 0xCD;

// The request's pointer field is an integer, so it is widened to uintptr_t and reinterpreted as a
// pointer only to format it with PointerText.
std::string RequestText(uint32_t slot, const AllocationRequest& r) {
  return "allocator table slot " + std::to_string(slot) + " request {pointer " +
         internal::PointerText(reinterpret_cast<void*>(static_cast<uintptr_t>(r.pointer))) +
         ", newItemCount " + std::to_string(r.newItemCount) + ", allocator " +
         std::to_string(r.allocator) + ", bytesPerItem " + std::to_string(r.bytesPerItem) +
         ", oldItemCount " + std::to_string(r.oldItemCount) + ", log2Alignment " +
         std::to_string(r.log2Alignment) + "}";
}

}  // namespace

// The mutex guards every member except slots, which only the constructor writes.
struct AllocatorTable::Impl {
  // What a recording slot's function gets as its state.
  struct Recorder {
    Impl* table;
    uint32_t slot;
  };
  // Kept per live block so Release can check the serving slot and the destructor can report each
  // leak's size.
  struct Served {
    uint32_t slot;
    int64_t size;
  };

  // Points into the shared memory block; stays null if shared memory gave none, and Register and
  // Clear then refuse.
  AllocatorTableSlot* slots = nullptr;
  mutable std::mutex mutex;
  // Indexes this object filled, emptied again by the destructor so the shared table keeps no
  // function or state that dies with this object.
  std::set<uint32_t> registered;
  // Held by unique_ptr so the state pointer given to a slot stays valid when the map rehashes; a
  // second RegisterRecording of the same index reuses it.
  std::unordered_map<uint32_t, std::unique_ptr<Recorder>> recorders;
  std::unordered_map<void*, Served> live;
  std::vector<RecordedRequest> requests;

  static void Record(void* state, AllocationRequest* request);
  void* Serve(uint32_t slot, int64_t size, int64_t log2Alignment, const std::string& call);
  void Release(uint32_t slot, void* pointer, const std::string& call);
};

// Allocation and poisoning run outside the lock; only the map insert takes it. For example,
// log2Alignment 6 gives a 64-byte alignment, and size 0 still gets a distinct block although
// nothing is poisoned.
void* AllocatorTable::Impl::Serve(uint32_t slot, int64_t size, int64_t log2Alignment,
                                  const std::string& call) {
  if (size < 0 || log2Alignment < 0 || log2Alignment > 16) {
    ReportError(call + ": negative size or unusable alignment");
    return nullptr;
  }
  void* pointer = internal::AlignedAlloc(static_cast<size_t>(size), size_t{1} << log2Alignment);
  if (pointer == nullptr) {
    ReportError(call + ": out of memory");
    return nullptr;
  }
  std::memset(pointer, kPoison, static_cast<size_t>(size));
  std::lock_guard<std::mutex> lock(mutex);
  live[pointer] = {slot, size};
  return pointer;
}

// The decision is made under the lock, but freeing and reporting happen after it is released, so
// an error handler that calls back into this table does not find the mutex held.
void AllocatorTable::Impl::Release(uint32_t slot, void* pointer, const std::string& call) {
  std::string error;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = live.find(pointer);
    if (it == live.end()) {
      error = call + ": pointer is not a live block of this allocator table";
    } else if (it->second.slot != slot) {
      // The block is left in live and not freed, so it still counts in LiveBlocks and the
      // destructor frees it.
      error = call + ": block was served by slot " + std::to_string(it->second.slot);
    } else {
      live.erase(it);
    }
  }
  if (error.empty()) {
    std::free(pointer);
  } else {
    ReportError(error);
  }
}

// The request is copied before anything else, so the recorded entry shows what the caller passed
// before pointer is overwritten; every request is recorded, including ones then rejected.
void AllocatorTable::Impl::Record(void* state, AllocationRequest* request) {
  auto* recorder = static_cast<Recorder*>(state);
  Impl& table = *recorder->table;
  const AllocationRequest seen = *request;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    table.requests.push_back({recorder->slot, state, seen});
  }
  const std::string call = RequestText(recorder->slot, seen);
  // With one new item the size is just bytesPerItem: bytesPerItem 48 and log2Alignment 4 give a
  // 48-byte block aligned to 16. A refused Serve writes a null pointer back.
  if (seen.oldItemCount == 0 && seen.newItemCount == 1) {
    void* block = table.Serve(recorder->slot, static_cast<int64_t>(seen.bytesPerItem),
                              seen.log2Alignment, call);
    request->pointer = reinterpret_cast<uintptr_t>(block);
  } else if (seen.oldItemCount == 1 && seen.newItemCount == 0) {
    table.Release(recorder->slot, reinterpret_cast<void*>(static_cast<uintptr_t>(seen.pointer)),
                  call);
  } else {
    // A resize such as 2 -> 3 items is reported and leaves the request untouched.
    ReportError(call + ": neither an allocation (0 -> 1) nor a release (1 -> 0)");
  }
}

// Find comes first so a block the library already created is reused; when both calls return null,
// slots stays null.
AllocatorTable::AllocatorTable(SharedMemory& shared) : impl_(std::make_unique<Impl>()) {
  static const uint8_t kKey[16] = QUARL_ALLOCATOR_TABLE_KEY_BYTES;
  void* block = shared.Find(kKey);
  if (block == nullptr) {
    block = shared.GetOrCreate(kKey, QUARL_ALLOCATOR_TABLE_SIZE, QUARL_ALLOCATOR_TABLE_ALIGNMENT);
  }
  impl_->slots = static_cast<AllocatorTableSlot*>(block);
}

// The slots are emptied before the Impl and its recorders go away, so the library cannot call
// Record with a freed state. Leaks are freed under the lock but reported only after it is
// released.
AllocatorTable::~AllocatorTable() {
  std::vector<std::string> leaks;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->slots != nullptr) {
      for (uint32_t index : impl_->registered) impl_->slots[index] = {nullptr, nullptr};
    }
    for (auto& [pointer, served] : impl_->live) {
      leaks.push_back("leak: block " + internal::PointerText(pointer) + " (size " +
                      std::to_string(served.size) + ") of allocator table slot " +
                      std::to_string(served.slot) + " is still live");
      std::free(pointer);
    }
  }
  for (const std::string& leak : leaks) ReportError(leak);
}

AllocatorTableSlot* AllocatorTable::slots() const { return impl_->slots; }

// The bounds check reads slots without the lock, since only the constructor writes it. Registering
// an index twice overwrites the slot; the set keeps one entry.
void AllocatorTable::Register(uint32_t index, CustomAllocatorFn function, void* state) {
  if (index < kFirstCustomIndex || index >= kSlotCount || impl_->slots == nullptr) {
    ReportError("allocator table: slot " + std::to_string(index) + " cannot hold a custom allocator");
    return;
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->slots[index] = {function, state};
  impl_->registered.insert(index);
}

// The lock is released before Register, which takes the same non-recursive mutex itself.
void AllocatorTable::RegisterRecording(uint32_t index) {
  void* state;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto& recorder = impl_->recorders[index];
    if (!recorder) recorder = std::make_unique<Impl::Recorder>(Impl::Recorder{impl_.get(), index});
    state = recorder.get();
  }
  Register(index, &Impl::Record, state);
}

// Unlike Register, this accepts indexes below kFirstCustomIndex, and removing the index from
// registered keeps the destructor from emptying it again.
void AllocatorTable::Clear(uint32_t index) {
  if (index >= kSlotCount || impl_->slots == nullptr) return;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->slots[index] = {nullptr, nullptr};
  impl_->registered.erase(index);
}

// Goes straight to Serve, so nothing is recorded and no recording allocator need be registered at
// index; the block must be released through the same index, by Free or by a 1 -> 0 request to that
// slot.
void* AllocatorTable::Allocate(uint32_t index, int64_t size, int64_t log2Alignment) {
  return impl_->Serve(index, size, log2Alignment,
                      "allocator table slot " + std::to_string(index) + " Allocate(size " +
                          std::to_string(size) + ")");
}

void AllocatorTable::Free(uint32_t index, void* pointer) {
  impl_->Release(index, pointer,
                 "allocator table slot " + std::to_string(index) + " Free(" +
                     internal::PointerText(pointer) + ")");
}

// Returns a copy, so callers can inspect it while recorders keep appending.
std::vector<RecordedRequest> AllocatorTable::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

void AllocatorTable::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->requests.clear();
}

// Counts blocks from both recorded requests and Allocate.
size_t AllocatorTable::LiveBlocks() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->live.size();
}

// A recorder is never removed, so this stays non-null after Clear of the same index.
void* AllocatorTable::RecordingState(uint32_t index) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->recorders.find(index);
  return it != impl_->recorders.end() ? it->second.get() : nullptr;
}

}  // namespace quarl::host
