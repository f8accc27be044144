// Disposal of a chain of pool blocks into its shared, lock-free pool.
#include "frame/build.h"

#include <quarl/quarl.h>

#include <atomic>
#include <cstring>

#include "frame/job_support.h"
#include "memory/routing.h"

namespace quarl::QUARL_BUILD_NS {
namespace {

// A block's first 8 bytes: the next block of its chain, or the block below
// it on the pool's stack.
void* LinkOf(const void* block) {
  void* next;
  std::memcpy(&next, block, sizeof next);
  return next;
}
void SetLink(void* block, void* next) { std::memcpy(block, &next, sizeof next); }

// True when the block goes back to the host: the pool holds more blocks than
// it keeps, and this worker's decrement is the one that took the count down
// from above the limit.  A decrement that lost the race is undone.
bool ReleaseToHost(BlockPool* pool) {
  std::atomic_ref<int32_t> allocated(pool->allocatedCount);
  const int32_t keep = pool->keepCount;
  if (allocated.load(std::memory_order_relaxed) <= keep) return false;
  const int32_t old = allocated.fetch_sub(1, std::memory_order_seq_cst);
  if (old > keep) return true;
  allocated.fetch_add(1, std::memory_order_seq_cst);
  return false;
}

// Pushes a block onto the pool's stack.  The link is written before the
// exchange that publishes the block, so a thread that pops it sees its link.
void PushBlock(BlockPool* pool, void* block) {
  std::atomic_ref<void*> top(pool->top);
  void* expected = top.load(std::memory_order_relaxed);
  do {
    SetLink(block, expected);
  } while (!top.compare_exchange_strong(expected, block, std::memory_order_seq_cst,
                                      std::memory_order_seq_cst));
}

}  // namespace

// Returns every block of the chain to the pool (or, above the pool's keep
// limit, to the host's LongLived allocator), then releases the header.
void DisposePooledBlockChainJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2, (void)ranges, (void)jobIndex;
  const auto* record = static_cast<const DisposePooledBlockChainData*>(jobData);
  BlockChainHeader* chain = record->chain;
  void* block = chain->firstBlock;
  if (block != nullptr) {
    const FreeFn hostFree = Host<FreeFn>(HostFunction::kFree);
    while (block != nullptr) {
      // Once the block is released or pushed it belongs to someone else.
      void* const next = LinkOf(block);
      if (ReleaseToHost(record->pool)) {
        hostFree(block, kAllocatorLongLived);
      } else {
        PushBlock(record->pool, block);
      }
      block = next;
    }
  }
  FreeWithAllocator(record->allocator, chain, static_cast<int32_t>(sizeof(BlockChainHeader)), 6,
                    HostForm::kWholeIdentifier);
}

}  // namespace quarl::QUARL_BUILD_NS
