// Disposal of pooled block chains: which blocks go back to the host, the
// order of the pool's stack, the header's release, and many workers
// disposing into one pool while another thread takes blocks from it.
#include <quarl/quarl.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "memory_test_util.h"

namespace quarl::test {
namespace {

using host::MemoryCallKind;
using Calls = std::vector<HostCall>;

constexpr int32_t kBlockBytes = 64;

void* LinkOf(const void* block) {
  void* next;
  std::memcpy(&next, block, sizeof next);
  return next;
}
void SetLink(void* block, void* next) { std::memcpy(block, &next, sizeof next); }

// The blocks of the pool's stack from the top down to (not including) `bottom`.
std::vector<void*> StackOf(const BlockPool& pool, const void* bottom = nullptr) {
  std::vector<void*> blocks;
  for (void* b = pool.top; b != bottom && b != nullptr; b = LinkOf(b)) blocks.push_back(b);
  return blocks;
}

class BlockChainTest : public MemoryJobTest {
 protected:
  // `count` LongLived blocks linked in order, their tails poisoned with a
  // pattern the job must leave alone.
  std::vector<void*> Blocks(int count) {
    std::vector<void*> blocks;
    for (int i = 0; i < count; ++i) {
      void* b = memory().Malloc(kBlockBytes, 64, kAllocatorLongLived);
      std::memset(static_cast<char*>(b) + 8, 0x40 + (i & 31), kBlockBytes - 8);
      blocks.push_back(b);
    }
    for (int i = 0; i < count; ++i) SetLink(blocks[i], i + 1 < count ? blocks[i + 1] : nullptr);
    return blocks;
  }
  BlockChainHeader* HostHeader(AllocatorId allocator, void* first) {
    auto* h = static_cast<BlockChainHeader*>(
        memory().Malloc(sizeof(BlockChainHeader), 64, static_cast<int32_t>(allocator)));
    h->firstBlock = first;
    return h;
  }
  void FreeBlocks(const std::vector<void*>& blocks) {
    for (void* b : blocks) memory().Free(b, kAllocatorLongLived);
  }
};

// allocatedCount 5 over keepCount 3: the first two blocks go back to the host,
// the other three are pushed in chain order onto the existing stack.
TEST_P(BlockChainTest, ReleasesAboveTheKeepLimitThenPushes) {
  const std::vector<void*> previous = Blocks(1);
  const std::vector<void*> b = Blocks(5);
  BlockChainHeader* header = HostHeader(Id(5, 3), b[0]);
  BlockPool pool{previous[0], 5, 3};
  DisposePooledBlockChainData record{header, &pool, Id(5, 3), 0};
  memory().ClearCalls();
  CallSingle(Entry("DisposePooledBlockChainJob"), &record);

  EXPECT_EQ(HostCalls(memory()), (Calls{FreeCall(b[0], 4), FreeCall(b[1], 4), FreeCall(header, 196613)}));
  EXPECT_EQ(pool.allocatedCount, 3);
  EXPECT_EQ(pool.keepCount, 3);
  EXPECT_EQ(StackOf(pool), (std::vector<void*>{b[4], b[3], b[2], previous[0]}));
  for (int i = 2; i < 5; ++i) {
    for (int k = 8; k < kBlockBytes; ++k) ASSERT_EQ(static_cast<uint8_t*>(b[i])[k], 0x40 + i);
  }
  EXPECT_EQ(record.chain, header);
  EXPECT_EQ(record.pool, &pool);
  FreeBlocks({b[2], b[3], b[4], previous[0]});
}

TEST_P(BlockChainTest, KeepLimitCases) {
  struct Case {
    int32_t allocated, keep, chain, released;
  };
  const Case cases[] = {
      {4, 4, 4, 0},    // at the limit: everything is kept
      {4, 0, 4, 4},    // keep nothing: everything goes back, the count ends at 0
      {2, 7, 2, 0},    // below the limit
      {10, 3, 4, 4},   // far above: the whole chain goes back
      {9, 8, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.allocated << " over " << c.keep << ", chain " << c.chain);
    const std::vector<void*> b = Blocks(c.chain);
    BlockChainHeader* header = HostHeader(Id(6, 0), b[0]);
    BlockPool pool{nullptr, c.allocated, c.keep};
    DisposePooledBlockChainData record{header, &pool, Id(6, 0), 0};
    memory().ClearCalls();
    CallSingle(Entry("DisposePooledBlockChainJob"), &record);
    Calls expected;
    for (int i = 0; i < c.released; ++i) expected.push_back(FreeCall(b[i], 4));
    expected.push_back(FreeCall(header, 6));
    EXPECT_EQ(HostCalls(memory()), expected);
    EXPECT_EQ(pool.allocatedCount, c.allocated - c.released);
    const std::vector<void*> kept(b.rbegin(), b.rend() - c.released);
    EXPECT_EQ(StackOf(pool), kept);
    FreeBlocks(kept);
  }
}

// An empty chain leaves the pool unread (a null pool would fault) and
// releases only the header, here through a table slot.
TEST_P(BlockChainTest, EmptyChainReleasesOnlyTheHeader) {
  table().RegisterRecording(64);
  auto* header = static_cast<BlockChainHeader*>(table().Allocate(64, sizeof(BlockChainHeader)));
  header->firstBlock = nullptr;
  DisposePooledBlockChainData record{header, nullptr, Id(64, 2), 0};
  host().RunSingle(Entry("DisposePooledBlockChainJob"), &record);
  EXPECT_EQ(TableRequests(table()), std::vector<Request>{Release(64, header, Id(64, 2), 32, 6)});
  EXPECT_TRUE(memory().Calls().empty());
  EXPECT_EQ(table().LiveBlocks(), 0u);
}

TEST_P(BlockChainTest, HeaderThroughTheTableBlocksToTheHost) {
  table().RegisterRecording(32767);
  const std::vector<void*> b = Blocks(3);
  auto* header = static_cast<BlockChainHeader*>(table().Allocate(32767, sizeof(BlockChainHeader)));
  header->firstBlock = b[0];
  BlockPool pool{nullptr, 4, 2};
  DisposePooledBlockChainData record{header, &pool, Id(32767, 0), 0};
  memory().ClearCalls();
  CallSingle(Entry("DisposePooledBlockChainJob"), &record);
  EXPECT_EQ(HostCalls(memory()), (Calls{FreeCall(b[0], 4), FreeCall(b[1], 4)}));
  EXPECT_EQ(TableRequests(table()), std::vector<Request>{Release(32767, header, Id(32767, 0), 32, 6)});
  EXPECT_EQ(StackOf(pool), std::vector<void*>{b[2]});
  FreeBlocks({b[2]});
}

// Several workers dispose chains into one pool at once while another thread
// pops blocks off its stack.  Every block must end exactly once on the
// stack, with the popper or back at the host, and the count must come down
// to exactly the keep limit: a block is only kept while the count is at or
// below it.
TEST_P(BlockChainTest, ConcurrentDisposalIntoOnePool) {
  constexpr int kWorkers = 6;
  constexpr int kChainsPerWorker = 40;
  table().RegisterRecording(90);
  std::mt19937 random(1234);

  struct Chain {
    BlockChainHeader* header;
    AllocatorId allocator;
  };
  std::vector<std::vector<Chain>> work(kWorkers);
  std::vector<void*> all;
  for (int w = 0; w < kWorkers; ++w) {
    for (int c = 0; c < kChainsPerWorker; ++c) {
      const std::vector<void*> b = Blocks(static_cast<int>(random() % 12));
      all.insert(all.end(), b.begin(), b.end());
      void* first = b.empty() ? nullptr : b[0];
      if (c % 2 == 0) {
        work[w].push_back({HostHeader(Id(7, 1), first), Id(7, 1)});
      } else {
        auto* h = static_cast<BlockChainHeader*>(table().Allocate(90, sizeof(BlockChainHeader)));
        h->firstBlock = first;
        work[w].push_back({h, Id(90, 0)});
      }
    }
  }
  const int32_t total = static_cast<int32_t>(all.size());
  // Blocks held elsewhere count too; the limit falls inside the disposed
  // blocks so that workers contend for the last releases.
  const int32_t initial = total + 25;
  const int32_t keep = initial - total / 2;
  BlockPool pool{nullptr, initial, keep};
  memory().ClearCalls();

  std::atomic<bool> start{false};
  std::atomic<int> running{kWorkers};
  std::vector<void*> popped;
  std::thread popper([&] {
    std::atomic_ref<void*> top(pool.top);
    while (!start.load()) std::this_thread::yield();
    bool last = false;
    while (!last) {
      last = running.load() == 0;
      void* b = top.load(std::memory_order_acquire);
      // The only popper, and popped blocks never return: no ABA.
      while (b != nullptr &&
             !top.compare_exchange_weak(b, LinkOf(b), std::memory_order_acquire)) {
      }
      if (b != nullptr) {
        popped.push_back(b);
        if (popped.size() % 7 == 0 && !last) std::this_thread::yield();
        if (popped.size() > static_cast<size_t>(total) / 3) break;  // leave some on the stack
      }
    }
  });
  std::vector<std::thread> workers;
  const JobEntry entry = Entry("DisposePooledBlockChainJob");
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      while (!start.load()) std::this_thread::yield();
      for (const Chain& chain : work[w]) {
        DisposePooledBlockChainData record{chain.header, &pool, chain.allocator, 0};
        entry(&record, nullptr, nullptr, nullptr, w);
      }
      running.fetch_sub(1);
    });
  }
  start.store(true);
  for (std::thread& t : workers) t.join();
  popper.join();

  std::map<void*, int> seen;
  for (void* b : all) seen[b] = 0;
  std::vector<void*> released;
  int headerFrees = 0;
  for (const host::MemoryCall& c : memory().Calls()) {
    ASSERT_EQ(c.kind, MemoryCallKind::kFree);
    if (c.allocator == kAllocatorLongLived) {
      released.push_back(c.pointer);
    } else {
      EXPECT_EQ(c.allocator, static_cast<int32_t>(Id(7, 1)));
      ++headerFrees;
    }
  }
  const std::vector<void*> stacked = StackOf(pool);
  const std::vector<void*>* lists[] = {&released, &popped, &stacked};
  for (const std::vector<void*>* list : lists) {
    for (void* b : *list) {
      ASSERT_EQ(seen.count(b), 1u) << "a block that was in no chain";
      ++seen[b];
    }
  }
  for (const auto& [block, times] : seen) ASSERT_EQ(times, 1) << "block " << block;
  EXPECT_EQ(static_cast<int32_t>(released.size()), initial - keep);
  EXPECT_EQ(pool.allocatedCount, keep);
  EXPECT_EQ(headerFrees, kWorkers * kChainsPerWorker / 2);
  EXPECT_EQ(table().LiveBlocks(), 0u);
  EXPECT_EQ(table().Requests().size(), static_cast<size_t>(kWorkers * kChainsPerWorker / 2));
  FreeBlocks(popped);
  FreeBlocks(stacked);
}

// Keep nothing, with every worker's chains racing to the host: all blocks
// are released exactly once and the count ends at 0.
TEST_P(BlockChainTest, ConcurrentReleaseOfEveryBlock) {
  constexpr int kWorkers = 4;
  constexpr int kChainLength = 50;
  std::vector<BlockChainHeader*> headers;
  std::vector<void*> all;
  for (int w = 0; w < kWorkers; ++w) {
    const std::vector<void*> b = Blocks(kChainLength);
    all.insert(all.end(), b.begin(), b.end());
    headers.push_back(HostHeader(Id(8, 0), b[0]));
  }
  BlockPool pool{nullptr, kWorkers * kChainLength, 0};
  memory().ClearCalls();
  std::atomic<bool> start{false};
  std::vector<std::thread> workers;
  const JobEntry entry = Entry("DisposePooledBlockChainJob");
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      while (!start.load()) std::this_thread::yield();
      DisposePooledBlockChainData record{headers[w], &pool, Id(8, 0), 0};
      entry(&record, nullptr, nullptr, nullptr, w);
    });
  }
  start.store(true);
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(pool.allocatedCount, 0);
  EXPECT_EQ(pool.top, nullptr);
  EXPECT_EQ(memory().CallCount(MemoryCallKind::kFree, kAllocatorLongLived), kWorkers * kChainLength);
  EXPECT_EQ(memory().LiveBlocks(), 0u);  // the host saw no double free either
}

// Lock-free stand-ins for the host while workers race at the keep limit:
// frees of LongLived blocks are only counted and logged, and the headers'
// table slot does nothing, so the job's atomics are all the workers do.
namespace race {
constexpr int kLogCapacity = 4096;
std::atomic<int> g_released{0};
void* g_log[kLogCapacity];
std::atomic<int> g_headerReleases{0};
void CountingFree(void* pointer, int32_t allocator) {
  if (allocator != kAllocatorLongLived) {
    host::Host::Current()->memory().Free(pointer, allocator);
    return;
  }
  const int slot = g_released.fetch_add(1);
  if (slot < kLogCapacity) g_log[slot] = pointer;
}
void NoOpAllocator(void*, AllocationRequest*) { g_headerReleases.fetch_add(1); }
}  // namespace race

// Many rounds in which every worker disposes a chain at the same moment into
// a pool just above its limit.  Exactly count - keep blocks may go back to
// the host: a worker whose decrement lost the race must undo it and keep its
// block, so the count never ends below the limit nor drifts from the blocks
// released.
TEST_P(BlockChainTest, WorkersRacingAtTheKeepLimit) {
  const int workers = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8);
  constexpr int kChainLength = 6;
  constexpr int kRounds = 400;
  host().SetLookupOverride([](const char* name) -> uint64_t {
    if (std::strcmp(name, QUARL_HOST_FREE) == 0) {
      return reinterpret_cast<uintptr_t>(static_cast<FreeFn>(&race::CountingFree));
    }
    return host::Host::Resolve(name);
  });
  Reinitialize();
  table().Register(80, &race::NoOpAllocator, nullptr);

  const int total = workers * kChainLength;
  std::vector<void*> storage(static_cast<size_t>(total));
  for (void*& b : storage) b = std::aligned_alloc(64, kBlockBytes);
  std::vector<BlockChainHeader> headers(static_cast<size_t>(workers));
  BlockPool pool{};

  std::atomic<int> round{-1};
  std::atomic<int> finished{0};
  const JobEntry entry = Entry("DisposePooledBlockChainJob");
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        while (round.load() < r) std::this_thread::yield();
        DisposePooledBlockChainData record{&headers[static_cast<size_t>(w)], &pool, Id(80, 0), 0};
        entry(&record, nullptr, nullptr, nullptr, w);
        finished.fetch_add(1);
      }
    });
  }
  std::mt19937 random(99);
  bool ok = true;
  for (int r = 0; r < kRounds && ok; ++r) {
    for (int w = 0; w < workers; ++w) {
      for (int i = 0; i < kChainLength; ++i) {
        const size_t k = static_cast<size_t>(w * kChainLength + i);
        SetLink(storage[k], i + 1 < kChainLength ? storage[k + 1] : nullptr);
      }
      headers[static_cast<size_t>(w)].firstBlock = storage[static_cast<size_t>(w * kChainLength)];
    }
    const int32_t keep = static_cast<int32_t>(random() % 50);
    const int32_t over = 1 + static_cast<int32_t>(random() % (total - 1));
    pool = BlockPool{nullptr, keep + over, keep};
    race::g_released.store(0);
    finished.store(0);
    round.store(r);
    while (finished.load() < workers) std::this_thread::yield();
    const int released = race::g_released.load();
    std::map<void*, int> seen;
    for (int i = 0; i < released && i < race::kLogCapacity; ++i) ++seen[race::g_log[i]];
    for (void* b : StackOf(pool)) ++seen[b];
    bool once = seen.size() == storage.size();
    for (const auto& [block, times] : seen) once = once && times == 1;
    EXPECT_EQ(released, over) << "round " << r;
    EXPECT_EQ(pool.allocatedCount, keep) << "round " << r;
    EXPECT_TRUE(once) << "round " << r << ": a block was lost or duplicated";
    ok = released == over && pool.allocatedCount == keep && once;
  }
  // Let the workers run out the remaining rounds on empty chains if a round
  // failed early.
  for (BlockChainHeader& h : headers) h.firstBlock = nullptr;
  round.store(kRounds);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(race::g_headerReleases.load() % workers, 0);
  for (void* b : storage) std::free(b);
  table().Clear(80);
}

QUARL_INSTANTIATE_BUILDS(BlockChainTest);

}  // namespace
}  // namespace quarl::test
