/*
 * Checks the host's Memory allocator. Blocks honour any power-of-two alignment, come filled with a
 * poison byte and stay fully writable, with or without guard pages. The call log and counters
 * follow each Malloc, MallocTracked, Free and FreeTracked. Each misuse returns null or is reported
 * once, naming the call, pointer and allocator. EndRun releases every block but reports leaks for
 * all except untracked Scratch. Calls stay consistent across threads, the Scratch arena mode hands
 * out disjoint blocks and starts over each run, and guard pages fault on the first byte past the
 * aligned end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "error_log.h"
#include "host/internal.h"
#include "host/quarl_host.h"

namespace quarl::host {
namespace {

using internal::PointerText;
using test::ErrorLog;

bool AllBytesAre(const void* pointer, size_t size, uint8_t value) {
  const auto* bytes = static_cast<const uint8_t*>(pointer);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

bool ContainsAll(const std::string& text, const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    if (text.find(part) == std::string::npos) return false;
  }
  return true;
}

// Sizes run from 0 to just past three pages and alignments up to four pages; every block must be
// aligned, filled with 0xCD and writable to its last byte.
TEST(HostMemory, BlocksHonourAlignmentAndArePoisoned) {
  ErrorLog errors;
  // The page size comes from sysconf, so the page-multiple alignments and sizes match the running
  // system.
  const int32_t page = static_cast<int32_t>(sysconf(_SC_PAGESIZE));
  for (bool guard : {false, true}) {
    Memory memory;
    memory.SetGuardPages(guard);
    for (int32_t alignment : {1, 2, 4, 8, 16, 32, 64, 128, 256, page, 2 * page, 4 * page}) {
      for (int64_t size : {0, 1, 3, 24, 64, 100, 5000, 3 * page + 5}) {
        SCOPED_TRACE(testing::Message() << "guard " << guard << ", alignment " << alignment
                                        << ", size " << size);
        void* block = memory.Malloc(size, alignment, kAllocatorJobLifetime);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % static_cast<uintptr_t>(alignment), 0u);
        // For size 0 this checks nothing, so the block is only required to be non-null.
        EXPECT_TRUE(AllBytesAre(block, static_cast<size_t>(size), 0xCD));
        std::memset(block, 0x11, static_cast<size_t>(size));  // the whole block is writable
        memory.Free(block, kAllocatorJobLifetime);
      }
    }
    EXPECT_EQ(memory.LiveBlocks(), 0u);
  }
  EXPECT_TRUE(errors.Take().empty());
}

// SetPoisonByte replaces the default fill for later blocks, tracked ones included.
TEST(HostMemory, PoisonByteCanBeChanged) {
  Memory memory;
  memory.SetPoisonByte(0x5A);
  void* block = memory.MallocTracked(333, 4, kAllocatorScratch, 0);
  EXPECT_TRUE(AllBytesAre(block, 333, 0x5A));
  memory.FreeTracked(block, kAllocatorScratch);
}

TEST(HostMemory, CallLogCountsAndBytes) {
  ErrorLog errors;
  Memory memory;
  void* a = memory.Malloc(10, 8, kAllocatorScratch);
  void* b = memory.Malloc(20, 16, kAllocatorJobLifetime);
  void* c = memory.MallocTracked(30, 4, kAllocatorScratch, 0);
  memory.Free(b, kAllocatorJobLifetime);
  memory.FreeTracked(c, kAllocatorScratch);

  // The log holds one entry per call in call order, with its kind, pointer, size, alignment and
  // allocator; the tracked call's extra argument is kept as reserved.
  const std::vector<MemoryCall> calls = memory.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].kind, MemoryCallKind::kMalloc);
  EXPECT_EQ(calls[0].pointer, a);
  EXPECT_EQ(calls[0].size, 10);
  EXPECT_EQ(calls[0].alignment, 8);
  EXPECT_EQ(calls[0].allocator, kAllocatorScratch);
  EXPECT_EQ(calls[1].pointer, b);
  EXPECT_EQ(calls[2].kind, MemoryCallKind::kMallocTracked);
  EXPECT_EQ(calls[2].pointer, c);
  EXPECT_EQ(calls[2].reserved, 0);
  EXPECT_EQ(calls[3].kind, MemoryCallKind::kFree);
  EXPECT_EQ(calls[3].pointer, b);
  EXPECT_EQ(calls[3].allocator, kAllocatorJobLifetime);
  EXPECT_EQ(calls[4].kind, MemoryCallKind::kFreeTracked);
  EXPECT_EQ(calls[4].pointer, c);

  EXPECT_EQ(memory.CallCount(MemoryCallKind::kMalloc), 2);
  EXPECT_EQ(memory.CallCount(MemoryCallKind::kMalloc, kAllocatorJobLifetime), 1);
  EXPECT_EQ(memory.CallCount(MemoryCallKind::kMalloc, kAllocatorLongLived), 0);
  EXPECT_EQ(memory.CallCount(MemoryCallKind::kFree, kAllocatorScratch), 0);
  EXPECT_EQ(memory.CallCount(MemoryCallKind::kFreeTracked, kAllocatorScratch), 1);
  // BytesAllocated sums requested sizes of all allocations, freed or not: 10 + 20 + 30 = 60
  // overall and 10 + 30 = 40 for Scratch.
  EXPECT_EQ(memory.BytesAllocated(), 60);
  EXPECT_EQ(memory.BytesAllocated(kAllocatorScratch), 40);
  EXPECT_EQ(memory.LiveBlocks(), 1u);

  // ClearCalls empties the log and zeroes the counts but leaves live blocks alone; only `a` is
  // still live.
  memory.ClearCalls();
  EXPECT_TRUE(memory.Calls().empty());
  EXPECT_EQ(memory.CallCount(MemoryCallKind::kMalloc), 0);
  EXPECT_EQ(memory.LiveBlocks(), 1u);
  memory.EndRun();  // `a` is Scratch from Malloc: released without a report
  EXPECT_EQ(memory.LiveBlocks(), 0u);
  EXPECT_TRUE(errors.Take().empty());
}

// Name of one misuse case, used as the test name.
struct Misuse {
  const char* name;
  // Performs the misuse and returns the parts that each expected message must
  // contain, one list per message.
  std::function<std::vector<std::vector<std::string>>(Memory&)> run;
};

const Misuse kMisuses[] = {
    {"ZeroAlignment",
     [](Memory& m) {
       // Alignment 0 is refused with a null result and a report that quotes the whole call.
       EXPECT_EQ(m.Malloc(16, 0, 2), nullptr);
       return std::vector<std::vector<std::string>>{
           {"Malloc(size 16, alignment 0, allocator 2)", "power of two"}};
     }},
    {"AlignmentNotPowerOfTwo",
     [](Memory& m) {
       EXPECT_EQ(m.MallocTracked(16, 12, 2, 0), nullptr);
       return std::vector<std::vector<std::string>>{
           {"MallocTracked(size 16, alignment 12, allocator 2, 0)", "power of two"}};
     }},
    {"NegativeAlignment",
     [](Memory& m) {
       // A negative alignment is refused the same way, with the negative value shown in the
       // report.
       EXPECT_EQ(m.Malloc(16, -8, 3), nullptr);
       return std::vector<std::vector<std::string>>{{"alignment -8", "power of two"}};
     }},
    {"NegativeSize",
     [](Memory& m) {
       // A negative size is refused before any block is made.
       EXPECT_EQ(m.Malloc(-1, 8, 3), nullptr);
       return std::vector<std::vector<std::string>>{{"Malloc(size -1, alignment 8, allocator 3)", "negative size"}};
     }},
    {"WrongAllocator",
     [](Memory& m) {
       void* p = m.Malloc(64, 16, 2);
       m.Free(p, 3);
       return std::vector<std::vector<std::string>>{
           {"Free(" + PointerText(p) + ", allocator 3): block was allocated with allocator 2"}};
     }},
    {"WholeIdentifierIsNotItsIndex",
     [](Memory& m) {
       // The allocator value 3 * 65536 + 5 = 196613 is compared whole, so freeing with 5 is a
       // mismatch and the report shows 196613.
       void* p = m.Malloc(64, 16, 3 * 65536 + 5);
       m.Free(p, 5);
       return std::vector<std::vector<std::string>>{
           {"Free(" + PointerText(p) + ", allocator 5): block was allocated with allocator 196613"}};
     }},
    {"TrackedBlockFreedWithFree",
     [](Memory& m) {
       void* p = m.MallocTracked(32, 4, 2, 0);
       m.Free(p, 2);
       return std::vector<std::vector<std::string>>{
           {"Free(" + PointerText(p) + ", allocator 2)", "allocated with MallocTracked"}};
     }},
    {"UntrackedBlockFreedWithFreeTracked",
     [](Memory& m) {
       void* p = m.Malloc(32, 4, 2);
       m.FreeTracked(p, 2);
       return std::vector<std::vector<std::string>>{
           {"FreeTracked(" + PointerText(p) + ", allocator 2)", "allocated with Malloc"}};
     }},
    {"WrongFamilyAndAllocator",
     [](Memory& m) {
       // Wrong family and wrong allocator are two faults and give two reports for one call.
       void* p = m.MallocTracked(32, 4, 2, 0);
       m.Free(p, 4);
       return std::vector<std::vector<std::string>>{
           {"Free(" + PointerText(p) + ", allocator 4)", "MallocTracked"},
           {"Free(" + PointerText(p) + ", allocator 4)", "allocator 2"}};
     }},
    {"DoubleFree",
     [](Memory& m) {
       void* p = m.Malloc(8, 8, 3);
       m.Free(p, 3);
       m.Free(p, 3);
       return std::vector<std::vector<std::string>>{{"Free(" + PointerText(p) + ", allocator 3)", "double free"}};
     }},
    {"DoubleFreeTracked",
     [](Memory& m) {
       void* p = m.MallocTracked(8, 8, 2, 0);
       m.FreeTracked(p, 2);
       m.FreeTracked(p, 2);
       return std::vector<std::vector<std::string>>{{"FreeTracked(" + PointerText(p) + ", allocator 2)", "double free"}};
     }},
    {"UnknownPointer",
     [](Memory& m) {
       static int notABlock;
       m.Free(&notABlock, 3);
       return std::vector<std::vector<std::string>>{
           {"Free(" + PointerText(&notABlock) + ", allocator 3)", "not a live block"}};
     }},
    {"InteriorPointer",
     [](Memory& m) {
       // The interior pointer is reported; the block itself is then freed correctly, so no leak
       // follows.
       auto* p = static_cast<char*>(m.Malloc(64, 16, 3));
       m.Free(p + 16, 3);
       m.Free(p, 3);
       return std::vector<std::vector<std::string>>{{"Free(" + PointerText(p + 16) + ", allocator 3)", "not a live block"}};
     }},
    {"NullPointer",
     [](Memory& m) {
       // A null pointer is reported as 0x0 and treated as not live.
       m.FreeTracked(nullptr, 2);
       return std::vector<std::vector<std::string>>{{"FreeTracked(0x0, allocator 2)", "not a live block"}};
     }},
    {"FreeAfterEndRunReleasedScratch",
     [](Memory& m) {
       // EndRun releases the untracked Scratch block, so a later Free of it counts as a double
       // free.
       void* p = m.Malloc(8, 64, 2);
       m.EndRun();
       m.Free(p, 2);
       return std::vector<std::vector<std::string>>{{"Free(" + PointerText(p) + ", allocator 2)", "double free"}};
     }},
};

// Runs each entry of kMisuses on a fresh Memory and ErrorLog.
class HostMemoryMisuse : public testing::TestWithParam<Misuse> {};

TEST_P(HostMemoryMisuse, IsReportedOnceNamingCallPointerAndAllocator) {
  ErrorLog errors;
  Memory memory;
  const auto expected = GetParam().run(memory);
  const auto messages = errors.Take();
  // The first message is printed when the counts differ, to show what was reported instead.
  ASSERT_EQ(messages.size(), expected.size()) << (messages.empty() ? "" : messages[0]);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(ContainsAll(messages[i], expected[i])) << messages[i];
  }
  // A mismatched release still ends the block: no second report as a leak.
  memory.EndRun();
  EXPECT_TRUE(errors.Take().empty());
  EXPECT_EQ(memory.LiveBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostMemoryMisuse, testing::ValuesIn(kMisuses),
                         [](const testing::TestParamInfo<Misuse>& info) { return info.param.name; });

// Five untracked Scratch blocks go silently, while the tracked Scratch block, the JobLifetime
// block and the block with allocator 65536 + Scratch (65538) are each reported; the LongLived
// block was freed. Eight live blocks means 5 + 1 + 1 + 1.
TEST(HostMemory, EndRunReleasesScratchAndReportsLeaks) {
  ErrorLog errors;
  Memory memory;
  std::vector<void*> scratch;
  for (int i = 0; i < 5; ++i) scratch.push_back(memory.Malloc(100 + i, 64, kAllocatorScratch));
  void* tracked = memory.MallocTracked(48, 4, kAllocatorScratch, 0);
  void* lifetime = memory.Malloc(16, 64, kAllocatorJobLifetime);
  void* versioned = memory.Malloc(24, 8, 65536 + kAllocatorScratch);  // not the Scratch code itself
  void* freed = memory.Malloc(8, 8, kAllocatorLongLived);
  memory.Free(freed, kAllocatorLongLived);
  EXPECT_EQ(memory.LiveBlocks(), 8u);

  // EndRun releases every live block, reported or not.
  memory.EndRun();
  EXPECT_EQ(memory.LiveBlocks(), 0u);
  // One report per leaked block, in allocation order.
  const std::vector<std::string> messages = errors.Take();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(ContainsAll(messages[0], {"leak", PointerText(tracked), "size 48", "allocator 2", "MallocTracked"}))
      << messages[0];
  EXPECT_TRUE(ContainsAll(messages[1], {"leak", PointerText(lifetime), "allocator 3", "from Malloc"})) << messages[1];
  EXPECT_TRUE(ContainsAll(messages[2], {"leak", PointerText(versioned), "allocator 65538", "from Malloc"}))
      << messages[2];

  // A second EndRun finds nothing live and reports nothing.
  memory.EndRun();  // nothing left
  EXPECT_TRUE(errors.Take().empty());
}

// Eight threads each allocate 500 blocks with allocators 2 to 4 and alignments 1 to 128. Each
// block is freed at once or at the end, so Malloc and Free counts both reach 4000 and nothing is
// left live.
TEST(HostMemory, ConcurrentCallsAreConsistent) {
  ErrorLog errors;
  Memory memory;
  constexpr int kThreads = 8;
  constexpr int kBlocksPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&memory, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      std::vector<std::pair<void*, int32_t>> held;
      for (int i = 0; i < kBlocksPerThread; ++i) {
        const int32_t allocator = 2 + static_cast<int32_t>(random() % 3);
        const int32_t alignment = 1 << (random() % 8);
        auto* block = static_cast<uint8_t*>(memory.Malloc(1 + random() % 200, alignment, allocator));
        // Sizes are at least 1, so writing the first byte is always in bounds and shows the block
        // is writable.
        block[0] = static_cast<uint8_t>(t);
        held.emplace_back(block, allocator);
        if (random() % 2 == 0) {
          memory.Free(held.back().first, held.back().second);
          held.pop_back();
        }
      }
      for (auto& [block, allocator] : held) memory.Free(block, allocator);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(memory.LiveBlocks(), 0u);
  EXPECT_EQ(memory.CallCount(MemoryCallKind::kMalloc), kThreads * kBlocksPerThread);
  EXPECT_EQ(memory.CallCount(MemoryCallKind::kFree), kThreads * kBlocksPerThread);
  EXPECT_TRUE(errors.Take().empty());
}

// Arena mode: Scratch blocks from many threads are aligned, writable and
// disjoint (each thread fills its own with its own byte and finds them intact),
// across chunk growth; they are counted but not logged or live; after EndRun the
// arena is reused from its start; other allocators still take checked blocks.
TEST(HostMemory, ScratchArenaHandsOutDisjointAlignedBlocksAndResetsPerRun) {
  ErrorLog errors;
  Memory memory;
  // From here untracked Scratch Mallocs come from the arena; other allocators and tracked Scratch
  // do not.
  memory.SetScratchArena(true);
  constexpr int kThreads = 8;
  constexpr int kBlocksPerThread = 400;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    std::vector<std::thread> threads;
    std::atomic<int64_t> bytes{0};
    std::atomic<int> bad{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(static_cast<unsigned>(t + 10 * run));
        std::vector<std::pair<uint8_t*, size_t>> held;
        for (int i = 0; i < kBlocksPerThread; ++i) {
          // Alignments run from 1 to 4096. One block in eight is 20000 to 69999 bytes; the rest
          // are under 300, including 0.
          const int32_t alignment = 1 << (random() % 13);
          const size_t size = random() % 8 == 0 ? 20000 + random() % 50000 : random() % 300;
          auto* block = static_cast<uint8_t*>(memory.Malloc(static_cast<int64_t>(size), alignment, kAllocatorScratch));
          // A null or misaligned block is counted as bad; only non-null blocks are then written.
          if (block == nullptr || reinterpret_cast<uintptr_t>(block) % static_cast<uintptr_t>(alignment) != 0) ++bad;
          if (block == nullptr) continue;
          // Each thread fills with its own nonzero byte. The check runs after all of that thread's
          // blocks exist, so a block shared with another thread would show that thread's byte.
          std::memset(block, t + 1, size);
          held.emplace_back(block, size);
          bytes += static_cast<int64_t>(size);
        }
        for (const auto& [block, size] : held) {
          if (!AllBytesAre(block, size, static_cast<uint8_t>(t + 1))) ++bad;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(memory.CallCount(MemoryCallKind::kMalloc, kAllocatorScratch), kThreads * kBlocksPerThread);
    EXPECT_EQ(memory.BytesAllocated(kAllocatorScratch), bytes.load());
    // Arena blocks are counted in calls and bytes but appear neither in the log nor among live
    // blocks.
    EXPECT_TRUE(memory.Calls().empty());
    EXPECT_EQ(memory.LiveBlocks(), 0u);
    // EndRun resets the arena and ClearCalls zeroes the counts, so the next run's equalities start
    // from 0.
    memory.EndRun();
    memory.ClearCalls();
    EXPECT_EQ(memory.CallCount(MemoryCallKind::kMalloc), 0);
  }
  // After a run the arena starts over: the first block lands where the first
  // block of the previous run did.
  void* first = memory.Malloc(64, 64, kAllocatorScratch);
  memory.EndRun();
  // The same address as before EndRun shows the arena restarted from its start.
  EXPECT_EQ(memory.Malloc(64, 64, kAllocatorScratch), first);
  // Other allocators, and tracked Scratch blocks, keep the checked path.
  void* lifetime = memory.Malloc(32, 16, kAllocatorJobLifetime);
  void* tracked = memory.MallocTracked(32, 16, kAllocatorScratch, 0);
  // The JobLifetime block is still poisoned with 0xCD, which shows it took the checked path.
  EXPECT_TRUE(AllBytesAre(lifetime, 32, 0xCD));
  EXPECT_EQ(memory.LiveBlocks(), 2u);
  memory.Free(lifetime, kAllocatorJobLifetime);
  memory.FreeTracked(tracked, kAllocatorScratch);
  memory.EndRun();
  EXPECT_TRUE(errors.Take().empty());
  // A job must not release an arena block.
  void* scratch = memory.Malloc(8, 8, kAllocatorScratch);
  // An arena block is not a live block, so releasing it is reported.
  memory.Free(scratch, kAllocatorScratch);
  const std::vector<std::string> messages = errors.Take();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(ContainsAll(messages[0], {PointerText(scratch), "not a live block"})) << messages[0];
}

// Writes one byte at `offset` from a fresh guard-page block.
void TouchGuarded(int64_t size, int32_t alignment, int64_t offset, bool tracked) {
  Memory memory;
  memory.SetGuardPages(true);
  auto* block = static_cast<volatile uint8_t*>(
      tracked ? memory.MallocTracked(size, alignment, kAllocatorScratch, 0)
              : memory.Malloc(size, alignment, kAllocatorScratch));
  // The volatile write keeps the store in place, so an out-of-bounds byte really touches memory.
  block[offset] = 1;
  if (tracked) {
    memory.FreeTracked(const_cast<uint8_t*>(block), kAllocatorScratch);
  } else {
    // Untracked Scratch is released by EndRun rather than by Free.
    memory.EndRun();
  }
}

TEST(HostMemoryDeathTest, OverrunPastTheEndFaults) {
  // Each death case runs in a fresh process under the threadsafe style.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int32_t page = static_cast<int32_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    int64_t size;
    int32_t alignment;
  };
  // Sizes that are multiples of the alignment end exactly at the guard page.
  for (const Case c : {Case{1, 1}, Case{24, 8}, Case{64, 64}, Case{page, page}, Case{4 * page, 2 * page}}) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", alignment " << c.alignment);
    // Run outside EXPECT_DEATH, so a fault on the last valid byte would end the whole test.
    TouchGuarded(c.size, c.alignment, c.size - 1, false);  // the last byte is fine
    EXPECT_DEATH(TouchGuarded(c.size, c.alignment, c.size, false), "");
    // Tracked blocks get the same guard after their end.
    EXPECT_DEATH(TouchGuarded(c.size, c.alignment, c.size, true), "");
  }
  // Otherwise the slack up to the next multiple of the alignment is readable
  // and the first byte after it faults.
  TouchGuarded(10, 16, 15, false);
  // Size 10 with alignment 16 leaves bytes 10 to 15 as readable slack, so byte 16 is the first to
  // fault.
  EXPECT_DEATH(TouchGuarded(10, 16, 16, false), "");
}

}  // namespace
}  // namespace quarl::host
