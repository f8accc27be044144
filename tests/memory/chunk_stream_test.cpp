// Chunk streams: range buffers from a count or a length field (two entry
// points each), and disposal of all of a stream's storage.
#include <quarl/quarl.h>

#include "memory_test_util.h"

namespace quarl::test {
namespace {

using host::MemoryCallKind;
using Calls = std::vector<HostCall>;
using Requests = std::vector<Request>;

// Returns false at the first nonzero byte; a length of zero gives true.
bool AllZero(const void* p, size_t bytes) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < bytes; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

class ChunkStreamTest : public MemoryJobTest {
 protected:
  // A header whose fields the jobs must not touch are patterned.
  ChunkStreamHeader Header() {
    // Every byte starts as 0xA5, then the four fields the jobs may use are set; rangeBuffer gets a
    // non-null marker and rangeCount gets -7, so a job that never wrote them would show.
    ChunkStreamHeader h;
    std::memset(&h, 0xA5, sizeof h);
    h.chainHeads = nullptr;
    h.chainCount = 0;
    h.rangeBuffer = reinterpret_cast<void*>(uintptr_t{0x1234560});  // overwritten, not released
    h.rangeCount = -7;
    return h;
  }
  // Samples six byte offsets, up to 47, that must still hold the 0xA5 pattern after a job has run.
  static void ExpectUntouched(const ChunkStreamHeader& h) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&h);
    for (size_t i : {0, 7, 20, 31, 44, 47}) EXPECT_EQ(bytes[i], 0xA5) << "byte " << i;
  }
};

// n from the count record (both entry points) and from byte 8 of the length
// record (both entry points), through host allocators and table slots.
TEST_P(ChunkStreamTest, RangeBuffersOnEveryEntry) {
  struct Case {
    AllocatorId allocator;
    int32_t n;
  };
  // Id(i, k) packs k into the upper 16 bits above index i. Indices below 64 go to host allocators
  // and indices of 64 and above go to table slots, each with a case where n is 0.
  const Case cases[] = {{Id(2, 0), 3}, {Id(5, 3), 10}, {Id(63, 0), 1}, {Id(2, 0), 0},
                        {Id(64, 0), 3}, {Id(32767, 5), 10}, {Id(200, 0), 0}};
  table().RegisterRecording(64);
  table().RegisterRecording(200);
  table().RegisterRecording(32767);
  for (const char* job :
       {"AllocateChunkStreamRangesFromCountJob", "AllocateChunkStreamRangesFromLengthJob"}) {
    // Both jobs export two entry points, and each one is run over every case.
    const std::vector<JobEntry> entries = EntriesOf(job);
    ASSERT_EQ(entries.size(), 2u) << job;
    const bool fromLength = std::strstr(job, "Length") != nullptr;
    for (size_t e = 0; e < entries.size(); ++e) {
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << job << " entry " << e << " allocator " << c.allocator
                                        << " n " << c.n);
        ChunkStreamHeader header = Header();
        int32_t count = c.n;
        // The length job reads n from this record's length field; the count job reads the plain
        // int count instead.
        ArrayRef lengthRecord{nullptr, c.n, -1};
        ChunkStreamRangesJobData record{{&header, c.allocator, 0},
                                        fromLength ? static_cast<const void*>(&lengthRecord)
                                                   : static_cast<const void*>(&count)};
        // The index is the low 16 bits of the identifier, so Id(32767, 5) gives 32767.
        const uint32_t index = c.allocator & 0xFFFF;
        // Each range takes 24 bytes, so n = 10 asks for 240 bytes.
        const int32_t bytes = c.n * 24;
        memory().ClearCalls();
        table().ClearRequests();
        CallSingle(entries[e], &record);
        ASSERT_NE(header.rangeBuffer, nullptr);
        EXPECT_EQ(header.rangeCount, c.n);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(header.rangeBuffer) % 64, 0u);
        EXPECT_TRUE(AllZero(header.rangeBuffer, static_cast<size_t>(bytes)));
        ExpectUntouched(header);
        EXPECT_EQ(record.stream.header, &header);
        EXPECT_EQ(record.stream.allocator, c.allocator);
        // A table index gets a single table allocation and no host call, while a host index gets
        // one Malloc that carries the whole identifier.
        if (index >= 64) {
          EXPECT_TRUE(memory().Calls().empty());
          EXPECT_EQ(TableRequests(table()), Requests{Allocation(index, c.allocator, bytes)});
          // The buffer is freed here so that LiveBlocks is 0 at the end.
          table().Free(index, header.rangeBuffer);
        } else {
          EXPECT_EQ(HostCalls(memory()), Calls{MallocCall(bytes, static_cast<int32_t>(c.allocator))});
          const std::vector<host::MemoryCall> calls = memory().Calls();
          EXPECT_EQ(calls.at(0).pointer, header.rangeBuffer);
          memory().Free(header.rangeBuffer, static_cast<int32_t>(c.allocator));
        }
      }
    }
  }
  EXPECT_EQ(table().LiveBlocks(), 0u);
}

// The allocation takes whatever the custom allocator left in the request;
// no block at all leaves the stream without ranges.
namespace answer {
void* g_block;
// Ignores the requested size and reports g_block as the allocation.
void Fixed(void*, AllocationRequest* request) {
  request->pointer = reinterpret_cast<uintptr_t>(g_block);
}
}  // namespace answer

TEST_P(ChunkStreamTest, RangeBufferIsWhatTheAllocatorLeft) {
  // 48 bytes is two ranges of 24; the 0xEE fill shows that the job zeroes the block it is given.
  alignas(64) static uint8_t block[48];
  std::memset(block, 0xEE, sizeof block);
  table().Register(100, &answer::Fixed, nullptr);
  for (void* answered : {static_cast<void*>(block), static_cast<void*>(nullptr)}) {
    answer::g_block = answered;
    ChunkStreamHeader header = Header();
    const int32_t n = 2;
    ChunkStreamRangesJobData record{{&header, Id(100, 0), 0}, &n};
    host().RunSingle(Entry("AllocateChunkStreamRangesFromCountJob"), &record);
    EXPECT_EQ(header.rangeBuffer, answered);
    if (answered != nullptr) {
      EXPECT_EQ(header.rangeCount, 2);
      EXPECT_TRUE(AllZero(block, sizeof block));
    } else {
      // A null answer leaves rangeBuffer null and rangeCount 0.
      EXPECT_EQ(header.rangeCount, 0);
    }
  }
}

TEST_P(ChunkStreamTest, DisposeThroughTheHost) {
  const AllocatorId id = Id(5, 0);
  const int32_t a = static_cast<int32_t>(id);
  auto block = [&] { return memory().Malloc(16, 64, a); };
  void* b1 = block();
  void* b2 = block();
  // The first 8 bytes of a block link to the next one, so b1 leads to b2, and b2's zeroed link
  // ends the chain.
  std::memcpy(b1, &b2, sizeof b2);
  std::memset(b2, 0, 8);
  // The null second head has no chain to free, although chainCount counts it.
  void* heads[2] = {b1, nullptr};
  auto* header = static_cast<ChunkStreamHeader*>(memory().Malloc(sizeof(ChunkStreamHeader), 64, a));
  header->chainHeads = heads;
  header->chainCount = 2;
  header->rangeBuffer = memory().Malloc(48, 64, a);
  header->rangeCount = 2;
  void* const ranges = header->rangeBuffer;
  ChunkStream stream{header, id, 0x77};
  memory().ClearCalls();
  host().RunSingle(Entry("DisposeChunkStreamJob"), &stream);
  // Chain blocks go in chain order, then the range buffer, then the header, each with index 5.
  EXPECT_EQ(HostCalls(memory()),
            (Calls{FreeCall(b1, 5), FreeCall(b2, 5), FreeCall(ranges, 5), FreeCall(header, 5)}));
  EXPECT_EQ(stream.header, nullptr);
  // Disposal clears the header and resets the allocator to Id(1, 0), but leaves the third field as
  // it was.
  EXPECT_EQ(stream.allocator, Id(1, 0));
  EXPECT_EQ(stream.untouched, 0x77u);
  // The heads array is neither freed nor written.
  EXPECT_EQ(heads[0], b1);  // the heads array is not the stream's
}

TEST_P(ChunkStreamTest, DisposeThroughTheTable) {
  table().RegisterRecording(64);
  const AllocatorId id = Id(64, 9);
  void* chains[3][2];
  for (auto& chain : chains) {
    chain[0] = table().Allocate(64, 16);
    chain[1] = table().Allocate(64, 16);
    std::memcpy(chain[0], &chain[1], sizeof(void*));
    std::memset(chain[1], 0, 8);
  }
  // The null head in second place is skipped, and the chains in the other three places are
  // released in order.
  void* heads[4] = {chains[0][0], nullptr, chains[1][0], chains[2][0]};
  auto* header = static_cast<ChunkStreamHeader*>(table().Allocate(64, sizeof(ChunkStreamHeader)));
  header->chainHeads = heads;
  header->chainCount = 4;
  header->rangeBuffer = nullptr;
  ChunkStream stream{header, id, 0};
  host().RunSingle(Entry("DisposeChunkStreamJob"), &stream);
  Requests expected;
  for (auto& chain : chains) {
    expected.push_back(Release(64, chain[0], id, 16, 6));
    expected.push_back(Release(64, chain[1], id, 16, 6));
  }
  // The header's release records 48 bytes, while each chain block records 16.
  expected.push_back(Release(64, header, id, 48, 6));
  EXPECT_EQ(TableRequests(table()), expected);
  EXPECT_EQ(table().LiveBlocks(), 0u);
  EXPECT_EQ(stream.header, nullptr);
  EXPECT_EQ(stream.allocator, Id(1, 0));
  EXPECT_TRUE(memory().Calls().empty());
}

TEST_P(ChunkStreamTest, DisposeOfNothing) {
  // Without a header the value stays as it is.
  ChunkStream empty{nullptr, Id(5, 0), 0};
  host().RunSingle(Entry("DisposeChunkStreamJob"), &empty);
  EXPECT_EQ(empty.header, nullptr);
  EXPECT_EQ(empty.allocator, Id(5, 0));
  EXPECT_TRUE(memory().Calls().empty());

  // No chains and no range buffer: only the header, whole identifier.
  auto* header =
      static_cast<ChunkStreamHeader*>(memory().Malloc(sizeof(ChunkStreamHeader), 64, 196613));
  header->chainHeads = nullptr;
  header->chainCount = 0;
  header->rangeBuffer = nullptr;
  ChunkStream stream{header, Id(5, 3), 0};
  memory().ClearCalls();
  host().RunSingle(Entry("DisposeChunkStreamJob"), &stream);
  EXPECT_EQ(HostCalls(memory()), Calls{FreeCall(header, 196613)});
  EXPECT_EQ(stream.header, nullptr);
  EXPECT_EQ(stream.allocator, Id(1, 0));
}

// A range buffer made by the allocation job is released by the disposal.
TEST_P(ChunkStreamTest, AllocateThenDispose) {
  table().RegisterRecording(77);
  const AllocatorId id = Id(77, 0);
  auto* header = static_cast<ChunkStreamHeader*>(table().Allocate(77, sizeof(ChunkStreamHeader)));
  header->chainHeads = nullptr;
  header->chainCount = 0;
  ListHeader list{};
  // A length of 10 asks for 10 × 24 = 240 bytes.
  list.length = 10;
  ChunkStreamRangesJobData record{{header, id, 0}, &list};
  host().RunSingle(Entry("AllocateChunkStreamRangesFromLengthJob"), &record);
  void* const ranges = header->rangeBuffer;
  host().RunSingle(Entry("DisposeChunkStreamJob"), &record.stream);
  // The range buffer's release records 24 bytes, not the 240 that were allocated.
  EXPECT_EQ(TableRequests(table()), (Requests{Allocation(77, id, 240), Release(77, ranges, id, 24, 6),
                                              Release(77, header, id, 48, 6)}));
  EXPECT_EQ(table().LiveBlocks(), 0u);
}

QUARL_INSTANTIATE_BUILDS(ChunkStreamTest);

}  // namespace
}  // namespace quarl::test
