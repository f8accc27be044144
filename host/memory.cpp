// Checked host allocations: every block is recorded with the call, allocator
// and family (Malloc or MallocTracked) that produced it, so that each release
// can be matched against its allocation.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "host/internal.h"
#include "host/quarl_host.h"

namespace quarl::host {
namespace {

using internal::PointerText;

struct Block {
  int64_t size;
  int32_t alignment;
  int32_t allocator;
  bool tracked;
  // Guard-page blocks own a whole mapping; heap blocks are the pointer itself.
  void* mapping;
  size_t mappingLength;
  uint64_t serial;  // allocation order, for reports in that order
};

const char* AllocationName(bool tracked) { return tracked ? "MallocTracked" : "Malloc"; }
const char* ReleaseName(bool tracked) { return tracked ? "FreeTracked" : "Free"; }

bool IsPowerOfTwo(int32_t value) { return value > 0 && (value & (value - 1)) == 0; }

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

size_t RoundUp(size_t value, size_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// RoundUp to a power of two, without the division: the arena's blocks come
// one or two per job index, and a divide is most of the cost of carving one.
size_t AlignUp(size_t value, size_t powerOfTwo) {
  return (value + powerOfTwo - 1) & ~(powerOfTwo - 1);
}

void ReleaseStorage(void* pointer, const Block& block) {
  if (block.mapping != nullptr) {
    munmap(block.mapping, block.mappingLength);
  } else {
    std::free(pointer);
  }
}

// One chunk of the Scratch arena: blocks are carved from it by an atomic
// bump of `used`, so workers allocate without taking the host's lock.
struct ArenaChunk {
  char* base;
  size_t size;
  std::atomic<size_t> used{0};
};

constexpr size_t kArenaFirstChunk = size_t{1} << 20;

// A thread carves its blocks from a slab of the current chunk, taken with
// one atomic bump, and counts them in counters only it writes: a block
// costs no atomic read-modify-write, as in an engine's per-thread scratch
// allocator.  Larger blocks bump the chunk directly.
constexpr size_t kArenaSlab = size_t{64} << 10;
constexpr size_t kArenaSlabBlock = kArenaSlab / 4;

struct ArenaCounters {
  // Counted by one thread only; ClearCalls sets them to zero between runs.
  std::atomic<int64_t> calls{0}, bytes{0};
  void Count(int64_t size) {
    calls.store(calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    bytes.store(bytes.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
  }
};

// Each Memory has its own number, never reused, so that a thread's slab and
// counters of a destroyed Memory are never taken for a new one's.
std::atomic<uint64_t> g_nextMemoryId{1};

struct ThreadArena {
  uint64_t memory = 0, epoch = 0;  // the slab's Memory and arena epoch
  char* next = nullptr;
  char* end = nullptr;
  uint64_t countersMemory = 0;
  ArenaCounters* counters = nullptr;
};
thread_local ThreadArena t_arena;

void ReportAll(const std::vector<std::string>& messages) {
  for (const std::string& message : messages) ReportError(message);
}

}  // namespace

struct Memory::Impl {
  mutable std::mutex mutex;
  std::unordered_map<void*, Block> live;
  // Addresses released and not handed out again since: a second release of
  // one of them is a double free rather than an unknown pointer.
  std::unordered_set<void*> released;
  std::vector<MemoryCall> calls;
  uint64_t allocations = 0;
  std::atomic<bool> guardPages{false};
  std::atomic<uint8_t> poison{0xCD};

  std::atomic<bool> scratchArena{false};
  std::atomic<ArenaChunk*> arena{nullptr};
  std::vector<std::unique_ptr<ArenaChunk>> arenaChunks;  // under `mutex`
  const uint64_t id = g_nextMemoryId.fetch_add(1);
  // Advanced whenever the chunks are reset or freed: slabs of an older
  // epoch are not used again.
  std::atomic<uint64_t> arenaEpoch{1};
  std::vector<std::unique_ptr<ArenaCounters>> arenaCounters;  // under `mutex`

  // align: a power of two.
  void* ArenaAllocate(size_t bytes, size_t align);
  void* ChunkAllocate(size_t bytes, size_t align);
  ArenaCounters& ThreadCounters();
  void ResetArena();
  void FreeArena();
  void* Allocate(bool tracked, int64_t size, int32_t alignment, int32_t allocator, int32_t reserved);
  // Records the refused call, reports why and returns null.
  [[gnu::cold]] void* Refuse(bool tracked, int64_t size, int32_t alignment, int32_t allocator,
                             int32_t reserved, const char* why);
  void Release(bool tracked, void* pointer, int32_t allocator);
};

void* Memory::Impl::Refuse(bool tracked, int64_t size, int32_t alignment, int32_t allocator,
                           int32_t reserved, const char* why) {
  const MemoryCallKind kind = tracked ? MemoryCallKind::kMallocTracked : MemoryCallKind::kMalloc;
  {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({kind, nullptr, size, alignment, allocator, reserved});
  }
  std::string text = std::string(AllocationName(tracked)) + "(size " + std::to_string(size) +
                     ", alignment " + std::to_string(alignment) + ", allocator " +
                     std::to_string(allocator);
  if (tracked) text += ", " + std::to_string(reserved);
  ReportError(text + "): " + why);
  return nullptr;
}

void* Memory::Impl::Allocate(bool tracked, int64_t size, int32_t alignment, int32_t allocator,
                             int32_t reserved) {
  const MemoryCallKind kind = tracked ? MemoryCallKind::kMallocTracked : MemoryCallKind::kMalloc;
  if (!IsPowerOfTwo(alignment)) {
    return Refuse(tracked, size, alignment, allocator, reserved,
                  "alignment is not a nonzero power of two");
  }
  if (size < 0) return Refuse(tracked, size, alignment, allocator, reserved, "negative size");

  const size_t bytes = static_cast<size_t>(size);
  const size_t align = static_cast<size_t>(alignment);
  if (!tracked && allocator == kAllocatorScratch && scratchArena.load(std::memory_order_relaxed) &&
      !guardPages.load(std::memory_order_relaxed)) {
    void* pointer = ArenaAllocate(bytes, align);
    if (pointer == nullptr) {
      return Refuse(tracked, size, alignment, allocator, reserved,
                    "out of memory (scratch arena)");
    }
    ThreadCounters().Count(size);
    return pointer;
  }
  Block block{size, alignment, allocator, tracked, nullptr, 0, 0};
  void* pointer = nullptr;
  if (guardPages.load()) {
    // The block is placed as late as its alignment allows before a PROT_NONE
    // page, so its end meets that page exactly when the size is a multiple of
    // the alignment; otherwise up to alignment - 1 bytes (and less than a
    // page) of slack lie between them.
    const size_t page = PageSize();
    const size_t length = RoundUp(bytes, page) + std::max(align, page) + page;
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
      return Refuse(tracked, size, alignment, allocator, reserved,
                    "out of memory (guard-page mapping failed)");
    }
    const uintptr_t first = RoundUp(reinterpret_cast<uintptr_t>(mapping), align);
    const uintptr_t guard = RoundUp(first + bytes, page);
    if (mprotect(reinterpret_cast<void*>(guard), page, PROT_NONE) != 0) {
      munmap(mapping, length);
      return Refuse(tracked, size, alignment, allocator, reserved,
                    "mprotect of the guard page failed");
    }
    pointer = reinterpret_cast<void*>(first + (guard - first - bytes) / align * align);
    block.mapping = mapping;
    block.mappingLength = length;
  } else {
    pointer = internal::AlignedAlloc(bytes, align);
    if (pointer == nullptr) {
      return Refuse(tracked, size, alignment, allocator, reserved, "out of memory");
    }
  }
  std::memset(pointer, poison.load(), bytes);

  std::lock_guard<std::mutex> lock(mutex);
  released.erase(pointer);
  block.serial = allocations++;
  live.emplace(pointer, block);
  calls.push_back({kind, pointer, size, alignment, allocator, reserved});
  return pointer;
}

ArenaCounters& Memory::Impl::ThreadCounters() {
  ThreadArena& t = t_arena;
  if (t.countersMemory != id) {
    std::lock_guard<std::mutex> lock(mutex);
    arenaCounters.push_back(std::make_unique<ArenaCounters>());
    t.counters = arenaCounters.back().get();
    t.countersMemory = id;
  }
  return *t.counters;
}

void* Memory::Impl::ArenaAllocate(size_t bytes, size_t align) {
  if (bytes + align - 1 > kArenaSlabBlock) return ChunkAllocate(bytes, align);
  ThreadArena& t = t_arena;
  const uint64_t epoch = arenaEpoch.load(std::memory_order_relaxed);
  const auto alignUp = [align](char* p) {
    return reinterpret_cast<char*>(AlignUp(reinterpret_cast<uintptr_t>(p), align));
  };
  char* start = alignUp(t.next);
  if (t.memory != id || t.epoch != epoch || start > t.end ||
      bytes > static_cast<size_t>(t.end - start)) {
    char* slab = static_cast<char*>(ChunkAllocate(kArenaSlab, 64));
    if (slab == nullptr) return nullptr;
    t.memory = id;
    t.epoch = epoch;
    t.end = slab + kArenaSlab;
    start = alignUp(slab);
  }
  t.next = start + bytes;
  return start;
}

void* Memory::Impl::ChunkAllocate(size_t bytes, size_t align) {
  // Room for the block wherever the bump lands, so every block fits once its
  // start is rounded up to the alignment.
  const size_t need = bytes + align - 1;
  for (;;) {
    ArenaChunk* chunk = arena.load(std::memory_order_acquire);
    if (chunk != nullptr) {
      const size_t offset = chunk->used.fetch_add(need, std::memory_order_relaxed);
      if (offset <= chunk->size && need <= chunk->size - offset) {
        return reinterpret_cast<void*>(AlignUp(reinterpret_cast<uintptr_t>(chunk->base + offset), align));
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (arena.load(std::memory_order_relaxed) != chunk) continue;  // another thread grew it
    // A full chunk stays allocated (its blocks are live until the run ends);
    // the next one is at least twice as large.
    const size_t size = std::max({kArenaFirstChunk, chunk != nullptr ? 2 * chunk->size : 0, need});
    auto fresh = std::make_unique<ArenaChunk>();
    fresh->base = static_cast<char*>(internal::AlignedAlloc(size, PageSize()));
    if (fresh->base == nullptr) return nullptr;
    fresh->size = size;
    arena.store(fresh.get(), std::memory_order_release);
    arenaChunks.push_back(std::move(fresh));
  }
}

// After a run no worker holds an arena block: the arena starts empty again,
// as one chunk as large as all of this run's chunks together.
void Memory::Impl::ResetArena() {
  std::lock_guard<std::mutex> lock(mutex);
  arenaEpoch.fetch_add(1);
  if (arenaChunks.empty()) return;
  if (arenaChunks.size() == 1) {
    arenaChunks.front()->used.store(0, std::memory_order_relaxed);
    return;
  }
  size_t total = 0;
  for (const auto& chunk : arenaChunks) total += chunk->size;
  FreeArena();
  auto fresh = std::make_unique<ArenaChunk>();
  fresh->base = static_cast<char*>(internal::AlignedAlloc(total, PageSize()));
  if (fresh->base == nullptr) return;  // the next allocation starts a chunk again
  fresh->size = total;
  arena.store(fresh.get(), std::memory_order_relaxed);
  arenaChunks.push_back(std::move(fresh));
}

void Memory::Impl::FreeArena() {
  arenaEpoch.fetch_add(1);
  for (const auto& chunk : arenaChunks) std::free(chunk->base);
  arenaChunks.clear();
  arena.store(nullptr, std::memory_order_relaxed);
}

void Memory::Impl::Release(bool tracked, void* pointer, int32_t allocator) {
  const MemoryCallKind kind = tracked ? MemoryCallKind::kFreeTracked : MemoryCallKind::kFree;
  const std::string call = std::string(ReleaseName(tracked)) + "(" + PointerText(pointer) +
                           ", allocator " + std::to_string(allocator) + ")";
  std::vector<std::string> errors;
  Block block{};
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({kind, pointer, 0, 0, allocator, 0});
    auto it = live.find(pointer);
    if (it == live.end()) {
      errors.push_back(call + (released.count(pointer) != 0
                                   ? ": double free (the block was already released)"
                                   : ": pointer is not a live block of this host"));
    } else {
      block = it->second;
      found = true;
      if (block.tracked != tracked) {
        errors.push_back(call + ": block was allocated with " + AllocationName(block.tracked) +
                         " and must be released with " + ReleaseName(block.tracked));
      }
      if (block.allocator != allocator) {
        errors.push_back(call + ": block was allocated with allocator " +
                         std::to_string(block.allocator));
      }
      // A mismatched release still ends the block's life, so one mistake is
      // reported once rather than again as a leak.
      live.erase(it);
      released.insert(pointer);
    }
  }
  if (found) ReleaseStorage(pointer, block);
  ReportAll(errors);
}

Memory::Memory() : impl_(std::make_unique<Impl>()) {}

Memory::~Memory() {
  for (auto& [pointer, block] : impl_->live) ReleaseStorage(pointer, block);
  impl_->FreeArena();
}

void* Memory::Malloc(int64_t size, int32_t alignment, int32_t allocator) {
  return impl_->Allocate(false, size, alignment, allocator, 0);
}

void Memory::Free(void* pointer, int32_t allocator) { impl_->Release(false, pointer, allocator); }

void* Memory::MallocTracked(int64_t size, int32_t alignment, int32_t allocator, int32_t reserved) {
  return impl_->Allocate(true, size, alignment, allocator, reserved);
}

void Memory::FreeTracked(void* pointer, int32_t allocator) { impl_->Release(true, pointer, allocator); }

std::vector<MemoryCall> Memory::Calls() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->calls;
}

void Memory::ClearCalls() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->calls.clear();
  for (const auto& counters : impl_->arenaCounters) {
    counters->calls.store(0);
    counters->bytes.store(0);
  }
}

int64_t Memory::CallCount(MemoryCallKind kind, int32_t allocator) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  int64_t count = 0;
  for (const MemoryCall& call : impl_->calls) {
    if (call.kind == kind && (allocator == -1 || call.allocator == allocator)) ++count;
  }
  if (kind == MemoryCallKind::kMalloc && (allocator == -1 || allocator == kAllocatorScratch)) {
    for (const auto& counters : impl_->arenaCounters) count += counters->calls.load();
  }
  return count;
}

int64_t Memory::BytesAllocated(int32_t allocator) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  int64_t bytes = 0;
  for (const MemoryCall& call : impl_->calls) {
    const bool allocation =
        call.kind == MemoryCallKind::kMalloc || call.kind == MemoryCallKind::kMallocTracked;
    if (allocation && call.pointer != nullptr && (allocator == -1 || call.allocator == allocator)) {
      bytes += call.size;
    }
  }
  if (allocator == -1 || allocator == kAllocatorScratch) {
    for (const auto& counters : impl_->arenaCounters) bytes += counters->bytes.load();
  }
  return bytes;
}

size_t Memory::LiveBlocks() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->live.size();
}

void Memory::EndRun() {
  impl_->ResetArena();
  std::vector<std::pair<void*, Block>> blocks;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    blocks.assign(impl_->live.begin(), impl_->live.end());
    impl_->live.clear();
    for (const auto& entry : blocks) impl_->released.insert(entry.first);
  }
  std::sort(blocks.begin(), blocks.end(),
            [](const auto& a, const auto& b) { return a.second.serial < b.second.serial; });
  std::vector<std::string> leaks;
  for (const auto& [pointer, block] : blocks) {
    if (block.allocator == kAllocatorScratch && !block.tracked) continue;
    leaks.push_back("leak: block " + PointerText(pointer) + " (size " + std::to_string(block.size) +
                    ", alignment " + std::to_string(block.alignment) + ", allocator " +
                    std::to_string(block.allocator) + ") from " + AllocationName(block.tracked) +
                    " is still live at the end of the run");
  }
  for (const auto& [pointer, block] : blocks) ReleaseStorage(pointer, block);
  ReportAll(leaks);
}

void Memory::SetGuardPages(bool on) { impl_->guardPages.store(on); }

void Memory::SetPoisonByte(uint8_t value) { impl_->poison.store(value); }

void Memory::SetScratchArena(bool on) { impl_->scratchArena.store(on); }

}  // namespace quarl::host
