// The host's allocator table: slots in the shared block under the library's
// key, recording allocators that serve and check blocks, and their reports.
#include "host/allocator_table.h"

#include <gtest/gtest.h>

#include "error_log.h"

namespace quarl::host::test {
namespace {

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The table's slot array must be the very block the shared memory holds under the library's key,
// 16-byte aligned, so the library can find it by that key alone.
TEST(AllocatorTable, SlotsLiveInTheSharedBlockUnderTheKey) {
  SharedMemory shared;
  const uint8_t key[16] = QUARL_ALLOCATOR_TABLE_KEY_BYTES;
  void* block = nullptr;
  {
    AllocatorTable table(shared);
    block = shared.Find(key);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(static_cast<void*>(table.slots()), block);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    // The slot numbers 64 and 32767 are far apart; each must get its own recording state, which is
    // checked two lines below.
    table.RegisterRecording(64);
    table.RegisterRecording(32767);
    EXPECT_NE(table.slots()[64].function, nullptr);
    EXPECT_EQ(table.slots()[64].state, table.RecordingState(64));
    EXPECT_NE(table.slots()[32767].state, table.slots()[64].state);
  }
  // A second table finds the same block; the first cleared its slots.
  AllocatorTable again(shared);
  EXPECT_EQ(static_cast<void*>(again.slots()), block);
  EXPECT_EQ(again.slots()[64].function, nullptr);
  EXPECT_EQ(again.slots()[32767].state, nullptr);
}

TEST(AllocatorTable, RecordsAndServesRequests) {
  SharedMemory shared;
  AllocatorTable table(shared);
  table.RegisterRecording(100);
  const AllocatorTableSlot slot = table.slots()[100];
  AllocationRequest allocate{0, 1, 0x30064, 72, 0, 6};
  // A request with pointer 0 and item count 1 is served as an allocation, and the slot writes the
  // new block's address back into the request.
  slot.function(slot.state, &allocate);
  ASSERT_NE(allocate.pointer, 0u);
  EXPECT_EQ(allocate.pointer % 64, 0u);
  EXPECT_EQ(table.LiveBlocks(), 1u);
  // The live pointer with new item count 0 and old count 1 is served as a release, which brings
  // LiveBlocks back to zero.
  AllocationRequest release{allocate.pointer, 0, 0x30064, 24, 1, 6};
  slot.function(slot.state, &release);
  EXPECT_EQ(table.LiveBlocks(), 0u);
  // Requests keeps a copy of each request taken before the slot answers it, so the first entry
  // still shows pointer 0.
  const std::vector<RecordedRequest> seen = table.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].slot, 100u);
  EXPECT_EQ(seen[0].request.pointer, 0u);  // as received, before the answer
  EXPECT_EQ(seen[0].request.bytesPerItem, 72);
  EXPECT_EQ(seen[1].request.pointer, allocate.pointer);
  EXPECT_EQ(seen[1].request.oldItemCount, 1);
}

// A block from slot 70 released through slot 71, an unknown pointer, a request that is neither
// kind, and a registration with a null function are each reported once; a block still live when
// the table is destroyed is reported as a leak.
TEST(AllocatorTable, ReportsMisuse) {
  ErrorLog log;
  SharedMemory shared;
  {
    AllocatorTable table(shared);
    table.RegisterRecording(70);
    table.RegisterRecording(71);
    const AllocatorTableSlot slot70 = table.slots()[70];
    const AllocatorTableSlot slot71 = table.slots()[71];

    // Allocate serves a block for slot 70 directly, so the release below can go through another
    // slot.
    void* block = table.Allocate(70, 32);
    AllocationRequest wrongSlot{reinterpret_cast<uintptr_t>(block), 0, 71, 32, 1, 6};
    slot71.function(slot71.state, &wrongSlot);
    std::vector<std::string> errors = log.Take();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(Contains(errors[0], "served by slot 70")) << errors[0];

    int local = 0;
    AllocationRequest unknown{reinterpret_cast<uintptr_t>(&local), 0, 70, 4, 1, 2};
    slot70.function(slot70.state, &unknown);
    // These fields are reported as neither an allocation nor a release; the message is the second
    // one taken below.
    AllocationRequest neither{0, 2, 70, 4, 0, 2};
    slot70.function(slot70.state, &neither);
    // A null function and state for slot 12 are reported with that slot number.
    table.Register(12, nullptr, nullptr);
    errors = log.Take();
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_TRUE(Contains(errors[0], "not a live block")) << errors[0];
    EXPECT_TRUE(Contains(errors[1], "neither an allocation")) << errors[1];
    EXPECT_TRUE(Contains(errors[2], "slot 12")) << errors[2];
    // `block` is still live when the table goes away.
  }
  // Leaving the scope destroyed the table, and the block from slot 70 was never released.
  const std::vector<std::string> errors = log.Take();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(Contains(errors[0], "leak")) << errors[0];
}

}  // namespace
}  // namespace quarl::host::test
