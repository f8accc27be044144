// List, headered-buffer and single-allocation disposal, and the allocator
// routing that all native-memory jobs share.
#include <quarl/quarl.h>

#include "memory_test_util.h"

namespace quarl::test {
namespace {

using host::MemoryCallKind;
using Calls = std::vector<HostCall>;
using Requests = std::vector<Request>;

// The list header as it was when the host was asked to release it.
ListHeader* g_watchedList;
// Copy of the watched header made inside the host Free, before the block is released, so a test
// can still read the fields the job left after the memory itself is gone.
ListHeader g_listAtRelease;
// Snapshots the header only when the pointer is the watched one, then forwards to the current
// host's Free so the call is still recorded and the block still released; any other pointer passes
// straight through.
void WatchingFree(void* pointer, int32_t allocator) {
  if (pointer == g_watchedList) g_listAtRelease = *g_watchedList;
  host::Host::Current()->memory().Free(pointer, allocator);
}

class ContainerJobTest : public MemoryJobTest {
 protected:
  // Binds WatchingFree as the host's Free.
  void WatchFrees() {
    // Only the Free name is redirected to WatchingFree; every other name resolves as usual through
    // Host::Resolve.
    host().SetLookupOverride([](const char* name) -> uint64_t {
      if (std::strcmp(name, QUARL_HOST_FREE) == 0) {
        return reinterpret_cast<uintptr_t>(static_cast<FreeFn>(&WatchingFree));
      }
      return host::Host::Resolve(name);
    });
    Reinitialize();
  }

  // A list header from the host with `allocator`, holding a buffer of
  // `length` elements from the same allocator (or none).
  ListHeader* HostList(int32_t hostAllocator, AllocatorId allocator, bool withData) {
    // The header comes from the host at alignment 8 under `hostAllocator`, independent of the
    // identifier stored in it, so a test can pair any host allocator with any identifier.
    auto* list = static_cast<ListHeader*>(memory().Malloc(sizeof(ListHeader), 8, hostAllocator));
    // 40 bytes at alignment 4 hold the 10 four-byte elements that length claims.
    list->data = withData ? memory().Malloc(40, 4, hostAllocator) : nullptr;
    list->length = 10;
    // Non-zero counts and a patterned tail let a test tell which fields the job clears and which
    // bytes it leaves alone.
    list->secondCount = 16;
    list->allocator = allocator;
    std::memset(list->untouched, 0x5A, sizeof list->untouched);
    return list;
  }
};

// Host allocators get the whole identifier or the index alone, and index 1 is
// "no allocator" only in the index-only form.
TEST_P(ContainerJobTest, HostFormsOfTheIdentifier) {
  struct Case {
    const char* job;
    AllocatorId allocator;
    int32_t expected;  // the host Free's allocator; 0 with `none`
    bool none;         // no call at all
  };
  // Id(5, 3) is 3 * 65536 + 5 = 196613: FreeBufferJob hands the host all of it, FreeAllocationJob
  // only 5. Index 1 means no call only for FreeAllocationJob, whatever the version, while
  // FreeBufferJob passes 1 on. Id(63, 0x8000) sets the top bit, so the whole identifier reaches
  // the host as a negative int32.
  const Case cases[] = {
      {"FreeBufferJob", Id(5, 3), 196613, false},
      {"FreeAllocationJob", Id(5, 3), 5, false},
      {"FreeBufferJob", Id(1, 0), 1, false},
      {"FreeAllocationJob", Id(1, 0), 0, true},
      {"FreeAllocationJob", Id(1, 9), 0, true},
      {"FreeBufferJob", Id(63, 0), 63, false},
      {"FreeAllocationJob", Id(63, 2), 63, false},
      {"FreeBufferJob", Id(0, 0), 0, false},
      {"FreeAllocationJob", Id(0, 4), 0, false},
      {"FreeBufferJob", Id(63, 0x8000), static_cast<int32_t>(Id(63, 0x8000)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.job << " allocator " << c.allocator);
    memory().ClearCalls();
    // The block is made under the allocator the expected Free names, or under 1 when no call is
    // expected.
    void* block = memory().Malloc(16, 64, c.none ? 1 : c.expected);
    // Drops the Malloc record so that only the calls the job makes are compared.
    memory().ClearCalls();
    PointerWithAllocator record{block, c.allocator, 0xDEADBEEF};
    CallSingle(Entry(c.job), &record);
    EXPECT_EQ(HostCalls(memory()), c.none ? Calls{} : Calls{FreeCall(block, c.expected)});
    // The job leaves its record as it found it: pointer and identifier are not cleared.
    EXPECT_EQ(record.pointer, block);
    EXPECT_EQ(record.allocator, c.allocator);
    // With no call the block is still live, so the test releases it itself under 1 before the leak
    // check.
    if (c.none) memory().Free(block, 1);
    EXPECT_EQ(memory().LiveBlocks(), 0u);
  }
  // Indices below 64 never reach the allocator table.
  EXPECT_TRUE(table().Requests().empty());
}

// Indices from 64 to 32767 go to their table slot whatever the form; the
// request names the block, the whole identifier and the job's alignment.
TEST_P(ContainerJobTest, TableIndicesReachTheirSlot) {
  struct Case {
    const char* job;
    AllocatorId allocator;
    int64_t log2Alignment;
  };
  // FreeBufferJob asks for 2^6 = 64-byte alignment and FreeAllocationJob for 2^0; the version
  // never changes the slot, even 0xFFFF with index 300.
  const Case cases[] = {
      {"FreeBufferJob", Id(64, 0), 6},      {"FreeAllocationJob", Id(64, 0), 0},
      {"FreeBufferJob", Id(32767, 0), 6},   {"FreeAllocationJob", Id(32767, 11), 0},
      {"FreeBufferJob", Id(300, 0xFFFF), 6}, {"FreeAllocationJob", Id(300, 1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.job << " allocator " << c.allocator);
    // The slot is the low 16 bits of the identifier, the index alone.
    const uint32_t slot = c.allocator & 0xFFFF;
    table().RegisterRecording(slot);
    table().ClearRequests();
    void* block = table().Allocate(slot, 16);
    PointerWithAllocator record{block, c.allocator, 0};
    CallSingle(Entry(c.job), &record);
    // A release request: new count 0, old count 1, one byte per item, carrying the whole
    // identifier rather than the index.
    EXPECT_EQ(TableRequests(table()), Requests{Release(slot, block, c.allocator, 1, c.log2Alignment)});
    EXPECT_EQ(table().LiveBlocks(), 0u);
  }
  // Table indices make no host call.
  EXPECT_TRUE(memory().Calls().empty());
}

// A null pointer makes neither job route anything: no host call and no table request for a host
// index, index 1 or a table index.
TEST_P(ContainerJobTest, NullAllocationMakesNoCall) {
  table().RegisterRecording(64);
  for (const char* job : {"FreeBufferJob", "FreeAllocationJob"}) {
    for (AllocatorId allocator : {Id(5, 0), Id(1, 0), Id(64, 0)}) {
      PointerWithAllocator record{nullptr, allocator, 0};
      host().RunSingle(Entry(job), &record);
    }
  }
  EXPECT_TRUE(memory().Calls().empty());
  EXPECT_TRUE(table().Requests().empty());
}

TEST_P(ContainerJobTest, DisposeListReleasesBufferThenHeader) {
  struct Case {
    AllocatorId allocator;
    int32_t hostAllocator;  // what the index-only form hands the host
    bool withData;
  };
  // Whenever the whole identifier is at least 2 the buffer is freed first, then the header, both
  // through the index alone.
  const Case cases[] = {
      {Id(5, 0), 5, true},
      {Id(5, 3), 5, true},
      {Id(5, 0), 5, false},
      {Id(0, 7), 0, true},   // 458752: at least 2, so the buffer goes too
      {Id(9, 40000), 9, true},  // a high version is an allocator like any other
  };
  // Installed once for all cases; g_watchedList is repointed for each case below.
  WatchFrees();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "allocator " << c.allocator << " data " << c.withData);
    ListHeader* list = HostList(c.hostAllocator, c.allocator, c.withData);
    // Saved before the run because the job nulls list->data.
    void* const data = list->data;
    uint8_t untouched[12];
    std::memcpy(untouched, list->untouched, sizeof untouched);
    memory().ClearCalls();
    DisposeListData record{list};
    g_watchedList = list;
    // Filling the snapshot with 0xFF makes the zero checks fail if the header is never released,
    // since then no snapshot is taken.
    std::memset(&g_listAtRelease, 0xFF, sizeof g_listAtRelease);
    host().RunSingle(Entry("DisposeListJob"), &record);
    // The header is freed by now, so its fields are read only from the snapshot taken at release.
    const ListHeader& seen = g_listAtRelease;

    Calls expected;
    // Buffer before header, each with the index-only form of the allocator.
    if (c.withData) expected.push_back(FreeCall(data, c.hostAllocator));
    expected.push_back(FreeCall(list, c.hostAllocator));
    EXPECT_EQ(HostCalls(memory()), expected);
    // The job zeroes pointer, counts and identifier before it hands the header to Free, and leaves
    // the twelve untouched bytes as they were.
    EXPECT_EQ(seen.data, nullptr);
    EXPECT_EQ(seen.length, 0);
    EXPECT_EQ(seen.secondCount, 0);
    EXPECT_EQ(seen.allocator, 0u);
    EXPECT_EQ(std::memcmp(seen.untouched, untouched, sizeof untouched), 0);
    // The record still names the header, though that block is gone.
    EXPECT_EQ(record.list, list);
  }
}

// Below 2 the buffer stays and the allocator keeps its value; index 1 also
// releases no header, index 0 hands the header to the host as 0.
TEST_P(ContainerJobTest, DisposeListWithoutAnAllocator) {
  // Id(1, 0) is 1 and Id(0, 0) is 0, so the whole identifier and the index-only form are the same
  // value here.
  for (const AllocatorId allocator : {Id(1, 0), Id(0, 0)}) {
    SCOPED_TRACE(testing::Message() << "allocator " << allocator);
    const int32_t hostAllocator = static_cast<int32_t>(allocator);
    ListHeader* list = HostList(hostAllocator, allocator, true);
    void* const data = list->data;
    memory().ClearCalls();
    DisposeListData record{list};
    CallSingle(Entry("DisposeListJob"), &record);
    // Index 1: the fields are cleared except the identifier, nothing is freed, and the test frees
    // the header itself.
    if (allocator == Id(1, 0)) {
      EXPECT_EQ(HostCalls(memory()), Calls{});
      EXPECT_EQ(list->data, nullptr);
      EXPECT_EQ(list->length, 0);
      EXPECT_EQ(list->secondCount, 0);
      EXPECT_EQ(list->allocator, Id(1, 0));
      memory().Free(list, 1);
    } else {
      // Index 0: the header alone goes to the host, with allocator 0; the buffer is left.
      EXPECT_EQ(HostCalls(memory()), Calls{FreeCall(list, 0)});
    }
    // In both cases the buffer is still live, so the test releases it.
    memory().Free(data, hostAllocator);  // not the job's to release
    EXPECT_EQ(memory().LiveBlocks(), 0u);
  }
}

// {index 1, version 2} is at least 2: the allocator is cleared, but the
// index-only form of index 1 releases neither block.
TEST_P(ContainerJobTest, DisposeListNoAllocatorWithVersion) {
  ListHeader* list = HostList(1, Id(1, 2), true);
  void* const data = list->data;
  memory().ClearCalls();
  DisposeListData record{list};
  CallSingle(Entry("DisposeListJob"), &record);
  EXPECT_EQ(HostCalls(memory()), Calls{});
  EXPECT_EQ(list->data, nullptr);
  EXPECT_EQ(list->length, 0);
  EXPECT_EQ(list->allocator, 0u);
  // Both blocks are still live after the job and are freed here under allocator 1.
  memory().Free(data, 1);
  memory().Free(list, 1);
}

TEST_P(ContainerJobTest, DisposeListThroughTheTable) {
  // Slot 70 records requests; the header is allocated at alignment 2^3 and the buffer at 2^2.
  table().RegisterRecording(70);
  for (const bool withData : {true, false}) {
    SCOPED_TRACE(withData);
    table().ClearRequests();
    auto* list = static_cast<ListHeader*>(table().Allocate(70, sizeof(ListHeader), 3));
    list->data = withData ? table().Allocate(70, 40, 2) : nullptr;
    void* const data = list->data;
    list->length = 10;
    list->allocator = Id(70, 12);
    DisposeListData record{list};
    host().RunSingle(Entry("DisposeListJob"), &record);
    Requests expected;
    // The buffer goes first, as 4-byte items at 2^2 alignment, then the header as one 32-byte item
    // at 2^3, both carrying the whole identifier Id(70, 12).
    if (withData) expected.push_back(Release(70, data, Id(70, 12), 4, 2));
    expected.push_back(Release(70, list, Id(70, 12), 32, 3));
    EXPECT_EQ(TableRequests(table()), expected);
    EXPECT_EQ(table().LiveBlocks(), 0u);
  }
  EXPECT_TRUE(memory().Calls().empty());
}

TEST_P(ContainerJobTest, DisposeHeaderedBufferOnBothEntries) {
  // The job is exported twice, and each entry must behave the same.
  const std::vector<JobEntry> entries = EntriesOf("DisposeHeaderedBufferJob");
  ASSERT_EQ(entries.size(), 2u);
  table().RegisterRecording(64);
  for (JobEntry entry : entries) {
    for (const bool withBuffer : {true, false}) {
      SCOPED_TRACE(testing::Message() << "buffer " << withBuffer);
      // Host allocator, whole identifier.
      memory().ClearCalls();
      const AllocatorId hostId = Id(5, 3);
      auto* header = static_cast<HeaderedBufferHeader*>(
          memory().Malloc(sizeof(HeaderedBufferHeader), 64, static_cast<int32_t>(hostId)));
      header->buffer = withBuffer ? memory().Malloc(100, 64, static_cast<int32_t>(hostId)) : nullptr;
      void* const buffer = header->buffer;
      memory().ClearCalls();
      PointerWithAllocator record{header, hostId, 0};
      host().RunSingle(entry, &record);
      Calls expected;
      // On this path the host gets the whole identifier, 196613, for buffer and header alike.
      if (withBuffer) expected.push_back(FreeCall(buffer, 196613));
      expected.push_back(FreeCall(header, 196613));
      EXPECT_EQ(HostCalls(memory()), expected);
      // The record is left unchanged.
      EXPECT_EQ(record.pointer, header);
      EXPECT_EQ(record.allocator, hostId);

      // Table slot.
      table().ClearRequests();
      header = static_cast<HeaderedBufferHeader*>(table().Allocate(64, sizeof(HeaderedBufferHeader)));
      header->buffer = withBuffer ? table().Allocate(64, 100) : nullptr;
      void* const tableBuffer = header->buffer;
      // Reassigning the record reuses it for the table path with a new header.
      record = {header, Id(64, 1), 0};
      host().RunSingle(entry, &record);
      Requests requests;
      if (withBuffer) requests.push_back(Release(64, tableBuffer, Id(64, 1), 1, 6));
      // The buffer goes as 1-byte items and the header as 8256-byte items, both at 2^6 alignment.
      requests.push_back(Release(64, header, Id(64, 1), 8256, 6));
      EXPECT_EQ(TableRequests(table()), requests);
      EXPECT_EQ(table().LiveBlocks(), 0u);
    }
  }
}

QUARL_INSTANTIATE_BUILDS(ContainerJobTest);

}  // namespace
}  // namespace quarl::test
