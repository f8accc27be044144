// Shared pieces of the native-memory job tests: every entry point of a job,
// the host calls of a run in a comparable form, and identifiers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "build_fixture.h"
#include "host/allocator_table.h"

namespace quarl::test {

// version * 65536 + index.
constexpr AllocatorId Id(uint32_t index, uint32_t version) { return version << 16 | index; }

// Every exported entry point of a job (two for the jobs reachable twice).
inline std::vector<JobEntry> EntriesOf(const char* jobName) {
  std::vector<JobEntry> entries;
  for (int i = 0; i < QUARL_JOB_COUNT; ++i) {
    if (std::strcmp(quarlJobTable[i].name, jobName) == 0) entries.push_back(kEntryStubs[i]);
  }
  return entries;
}

// Calls a single-run job on this thread without ending the host's run, for
// jobs that leave blocks live on purpose.
inline void CallSingle(JobEntry entry, void* jobData) { entry(jobData, nullptr, nullptr, nullptr, 0); }

// One host Malloc or Free as a test states it.
struct HostCall {
  host::MemoryCallKind kind;
  const void* pointer;  // the argument of a Free; null (unchecked) for a Malloc
  int64_t size;         // Malloc only
  int32_t allocator;
  bool operator==(const HostCall&) const = default;
};
inline HostCall FreeCall(const void* pointer, int32_t allocator) {
  return {host::MemoryCallKind::kFree, pointer, 0, allocator};
}
inline HostCall MallocCall(int64_t size, int32_t allocator) {
  return {host::MemoryCallKind::kMalloc, nullptr, size, allocator};
}
inline std::ostream& operator<<(std::ostream& out, const HostCall& c) {
  return out << (c.kind == host::MemoryCallKind::kFree ? "Free(" : "Malloc(") << c.pointer << ", "
             << c.size << ", " << c.allocator << ")";
}

// The host's Malloc/Free calls since the last ClearCalls, each with 64-byte
// alignment checked for Malloc.
inline std::vector<HostCall> HostCalls(const host::Memory& memory) {
  std::vector<HostCall> calls;
  for (const host::MemoryCall& c : memory.Calls()) {
    if (c.kind == host::MemoryCallKind::kMalloc) {
      EXPECT_EQ(c.alignment, 64);
      calls.push_back({c.kind, nullptr, c.size, c.allocator});
    } else {
      calls.push_back({c.kind, c.pointer, 0, c.allocator});
    }
  }
  return calls;
}

// A table request as a test states it.
struct Request {
  uint32_t slot;
  uint64_t pointer;
  int32_t newItemCount;
  AllocatorId allocator;
  int32_t bytesPerItem;
  int32_t oldItemCount;
  int64_t log2Alignment;
  bool operator==(const Request&) const = default;
};
inline Request Release(uint32_t slot, const void* pointer, AllocatorId allocator,
                       int32_t bytesPerItem, int64_t log2Alignment) {
  return {slot, reinterpret_cast<uintptr_t>(pointer), 0, allocator, bytesPerItem, 1, log2Alignment};
}
inline Request Allocation(uint32_t slot, AllocatorId allocator, int32_t size) {
  return {slot, 0, 1, allocator, size, 0, 6};
}
inline std::ostream& operator<<(std::ostream& out, const Request& r) {
  return out << "slot " << r.slot << " {0x" << std::hex << r.pointer << std::dec << ", "
             << r.newItemCount << ", " << r.allocator << ", " << r.bytesPerItem << ", "
             << r.oldItemCount << ", " << r.log2Alignment << "}";
}

// The recorded requests, each checked to carry the state of its slot's
// recording allocator.
inline std::vector<Request> TableRequests(const host::AllocatorTable& table) {
  std::vector<Request> requests;
  for (const host::RecordedRequest& r : table.Requests()) {
    EXPECT_EQ(r.state, table.RecordingState(r.slot));
    const AllocationRequest& q = r.request;
    requests.push_back({r.slot, q.pointer, q.newItemCount, q.allocator, q.bytesPerItem,
                        q.oldItemCount, q.log2Alignment});
  }
  return requests;
}

// A BuildTest with an allocator table whose recording allocators the tests
// register.
class MemoryJobTest : public BuildTest {
 protected:
  void SetUp() override {
    BuildTest::SetUp();
    if (IsSkipped()) return;
    table_ = std::make_unique<host::AllocatorTable>(host().shared());
    ASSERT_EQ(g_allocatorTable, table_->slots()) << "the library reads another table";
  }
  void TearDown() override {
    table_.reset();
    BuildTest::TearDown();
  }
  host::AllocatorTable& table() { return *table_; }
  host::Memory& memory() { return host().memory(); }

 private:
  std::unique_ptr<host::AllocatorTable> table_;
};

}  // namespace quarl::test
