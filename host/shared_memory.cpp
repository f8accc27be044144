// Process-wide blocks by 16-byte key, as the library's static initialisers
// ask for them.
#include <cstdlib>
#include <cstring>

#include "host/internal.h"
#include "host/quarl_host.h"

namespace quarl::host {
namespace {

using Key = std::array<uint8_t, 16>;

// Copies exactly 16 bytes from `key`, so every caller must pass a pointer to at least 16 readable
// bytes; the copy becomes the map key, and the caller's buffer is not kept.
Key KeyOf(const void* key) {
  Key bytes;
  std::memcpy(bytes.data(), key, bytes.size());
  return bytes;
}

// Writes two lowercase hex digits per byte, high nibble first, so a byte of 0x3a becomes "3a" and
// a 16-byte key becomes 32 characters.
std::string KeyText(const Key& key) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : key) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

struct SharedBlock {
  void* pointer;
  uint32_t size;
  uint32_t alignment;
};

}  // namespace

// One mutex guards both the block map and the request log, so a request's log entry and its lookup
// or insertion happen together.
struct SharedMemory::Impl {
  mutable std::mutex mutex;
  std::map<Key, SharedBlock> blocks;
  std::vector<SharedMemoryRequest> requests;
};

SharedMemory::SharedMemory() : impl_(std::make_unique<Impl>()) {}

// Any pointer handed out by GetOrCreate stops being valid once this destructor has run.
SharedMemory::~SharedMemory() {
  for (auto& [key, block] : impl_->blocks) std::free(block.pointer);
}

// The first call for a key allocates `size` zeroed bytes at `alignment`; later calls with the same
// key get that same pointer as long as they ask for no more bytes and an alignment the block
// already meets.
void* SharedMemory::GetOrCreate(const void* key, uint32_t size, uint32_t alignment) {
  if (key == nullptr) {
    ReportError("GetOrCreateSharedMemory(key 0x0, size " + std::to_string(size) + ", alignment " +
                std::to_string(alignment) + "): null key");
    return nullptr;
  }
  const Key bytes = KeyOf(key);
  const std::string call = "GetOrCreateSharedMemory(key " + KeyText(bytes) + ", size " +
                           std::to_string(size) + ", alignment " + std::to_string(alignment) + ")";
  std::string error;
  void* pointer = nullptr;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The request is logged before it is checked, so rejected calls also appear in Requests().
    impl_->requests.push_back({bytes, size, alignment});
    // x & (x - 1) clears the lowest set bit, so it is zero only for powers of two: 8 & 7 = 0
    // passes, while 12 & 11 = 8 is rejected.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
      error = call + ": alignment is not a nonzero power of two";
    } else if (auto it = impl_->blocks.find(bytes); it != impl_->blocks.end()) {
      const SharedBlock& block = it->second;
      // When the size or alignment check fails, the error is reported but the existing pointer is
      // still returned.
      pointer = block.pointer;
      if (size > block.size) {
        error = call + ": the block under this key has only " + std::to_string(block.size) +
                " bytes";
      } else if (reinterpret_cast<uintptr_t>(pointer) % alignment != 0) {
        error = call + ": the block under this key, " + internal::PointerText(pointer) +
                ", is not aligned to " + std::to_string(alignment);
      }
    } else {
      pointer = internal::AlignedAlloc(size, alignment);
      if (pointer == nullptr) {
        error = call + ": out of memory";
      } else {
        std::memset(pointer, 0, size);
        impl_->blocks.emplace(bytes, SharedBlock{pointer, size, alignment});
      }
    }
  }
  // The error is reported only after the lock is released, so the mutex is not held while the
  // report runs.
  if (!error.empty()) ReportError(error);
  return pointer;
}

std::vector<SharedMemoryRequest> SharedMemory::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

void SharedMemory::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->requests.clear();
}

void* SharedMemory::Find(const void* key) const {
  const Key bytes = KeyOf(key);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->blocks.find(bytes);
  return it == impl_->blocks.end() ? nullptr : it->second.pointer;
}

}  // namespace quarl::host
