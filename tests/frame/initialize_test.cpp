// The initialiser, the binding routines, the static initialisers and the
// entry stubs, driven with a recording lookup callback and a recording
// GetOrCreateSharedMemory instead of a host.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/host_functions.h"
#include "frame/processor.h"
#include "tests/support/expected_jobs.h"

namespace quarl {
namespace {

namespace ex = test::expected;

// The 15 host functions: the slot the jobs read and the name bound into it.
const struct {
  // A slot index in the host-function table, and the name bound into that slot.
  HostFunction slot;
  const char* name;
} kHostSlots[] = {
    {HostFunction::kGetWorkStealingRange, ex::kGetWorkStealingRange},
    {HostFunction::kMalloc, ex::kMalloc},
    {HostFunction::kFree, ex::kFree},
    {HostFunction::kMallocTracked, ex::kMallocTracked},
    {HostFunction::kFreeTracked, ex::kFreeTracked},
    {HostFunction::kMemCpyStride, ex::kMemCpyStride},
    {HostFunction::kMemCpyReplicate, ex::kMemCpyReplicate},
    {HostFunction::kGetOrCreateSharedMemory, ex::kGetOrCreateSharedMemory},
    {HostFunction::kGetSortedToUserIndex, ex::kGetSortedToUserIndex},
    {HostFunction::kGetSortedTransformAccess, ex::kGetSortedTransformAccess},
    {HostFunction::kGetPosition, ex::kGetPosition},
    {HostFunction::kGetRotation, ex::kGetRotation},
    {HostFunction::kGetLocalScale, ex::kGetLocalScale},
    {HostFunction::kGetLocalToWorldMatrix, ex::kGetLocalToWorldMatrix},
    {HostFunction::kAbort, ex::kAbort},
};

struct SharedRequest {
  std::array<unsigned char, 16> key;
  uint32_t size;
  uint32_t alignment;
  // These three fields let the tests check when each request happened relative to binding and
  // dispatch, and which block it got back.
  size_t lookupsBefore;   // callback requests made before this one
  bool dispatchWritten;   // any dispatch slot non-null at the time
  void* returned;
};

// What the fake host saw.  The callback is a plain function pointer, so the
// record is global.
struct Record {
  std::vector<std::string> lookups;
  std::vector<SharedRequest> shared;
} g_record;

// Sixty-four distinct 16-aligned blocks. Request k gets block k % 64, so the 55 requests of one
// initialisation all get different blocks.
alignas(16) unsigned char g_blocks[64][16];

void* FakeGetOrCreateSharedMemory(const void* key, uint32_t size, uint32_t alignment) {
  SharedRequest request{};
  std::memcpy(request.key.data(), key, 16);
  request.size = size;
  request.alignment = alignment;
  request.lookupsBefore = g_record.lookups.size();
  // Set if any dispatch slot was already non-null when this request arrived.
  for (JobEntry slot : g_dispatchTable) request.dispatchWritten |= slot != nullptr;
  // A different block on every call, so that the stored pointer shows which
  // call it came from.
  request.returned = g_blocks[g_record.shared.size() % 64];
  g_record.shared.push_back(request);
  return request.returned;
}

// A distinct value per name; the shared-memory function answers for real.
uint64_t ValueFor(const std::string& name) {
  // The shared-memory name gets the real fake. Slot i of any other name gets 0x5A5A000000000000 +
  // 0x1000 * (i + 1); for example, index 0 gets 0x5A5A000000001000. These values are non-zero, so
  // they differ from an unbound slot.
  if (name == ex::kGetOrCreateSharedMemory) {
    return reinterpret_cast<uint64_t>(&FakeGetOrCreateSharedMemory);
  }
  for (size_t i = 0; i < std::size(kHostSlots); ++i) {
    if (name == kHostSlots[i].name) return 0x5A5A000000000000ull + 0x1000 * (i + 1);
  }
  // An unknown name fails the test and binds 0.
  ADD_FAILURE() << "looked up an unknown name: " << name;
  return 0;
}

// Records every name in request order before answering it.
uint64_t RecordingLookup(const char* name) {
  g_record.lookups.emplace_back(name);
  return ValueFor(name);
}

// Compares bit patterns, not floats, so signed zeros and NaNs are told apart.
std::array<uint32_t, 4> OrientationBits() {
  std::array<uint32_t, 4> bits;
  std::memcpy(bits.data(), g_orientationCorrection, sizeof bits);
  return bits;
}
// The exact bits the set-B static initialisers are expected to store.
constexpr std::array<uint32_t, 4> kOrientationBits = {0xBF3504F3u, 0u, 0u, 0x3F3504F3u};

std::array<unsigned char, 16> TableKey() {
  const unsigned char bytes[16] = QUARL_ALLOCATOR_TABLE_KEY_BYTES;
  std::array<unsigned char, 16> key;
  std::memcpy(key.data(), bytes, 16);
  return key;
}

// The key must equal the configured 16 bytes, with size 524288 and alignment 16.
void ExpectTableRequest(const SharedRequest& r) {
  EXPECT_EQ(r.key, TableKey());
  EXPECT_EQ(r.size, 524288u);
  EXPECT_EQ(r.alignment, 16u);
}

class FrameTest : public testing::Test {
 protected:
  // Resetting before and after keeps each test free of global state left by the previous one.
  void SetUp() override {
    ResetFrameForTesting();
    g_record = {};
  }
  void TearDown() override {
    ResetFrameForTesting();
    g_record = {};
  }
};

// ---------------------------------------------------------------------------
// One initialisation, per way of choosing the build
// ---------------------------------------------------------------------------

// A level passed to InitializeForLevel, or -100: Initialize, which detects.
class InitializeTest : public FrameTest, public testing::WithParamInterface<int> {
 protected:
  // -100 selects Initialize, which detects the level itself; any other parameter is passed as the
  // level.
  void Run() {
    if (GetParam() == -100) {
      Initialize(&RecordingLookup);
    } else {
      InitializeForLevel(&RecordingLookup, GetParam());
    }
  }
  // Which routine table the level should select, following UsesAvx2Build.
  const BuildRoutines& Chosen() const {
    const int level = GetParam() == -100 ? GetProcessorLevel() : GetParam();
    return UsesAvx2Build(level) ? kAvx2Routines : kSse2Routines;
  }
};

TEST_P(InitializeTest, LooksUpEveryNameOfEverySetInOrder) {
  Run();
  const std::vector<std::string> expected = ex::InitializationLookups();
  // The counts below sum to 1048. GetWorkStealingRange's 191 is one per entry point, so every set
  // looks it up.
  ASSERT_EQ(expected.size(), 1048u);
  EXPECT_EQ(g_record.lookups, expected);

  std::map<std::string, int> counts;
  for (const std::string& name : g_record.lookups) ++counts[name];
  const std::map<std::string, int> expectedCounts = {
      {ex::kGetWorkStealingRange, 191},
      {ex::kMalloc, 89},
      {ex::kFree, 89},
      {ex::kMemCpyStride, 89},
      {ex::kAbort, 57},
      {ex::kMallocTracked, 57},
      {ex::kFreeTracked, 57},
      {ex::kGetOrCreateSharedMemory, 55},
      {ex::kGetSortedToUserIndex, 55},
      {ex::kGetSortedTransformAccess, 55},
      {ex::kGetPosition, 55},
      {ex::kGetRotation, 55},
      {ex::kGetLocalScale, 55},
      {ex::kGetLocalToWorldMatrix, 55},
      {ex::kMemCpyReplicate, 34},
  };
  EXPECT_EQ(counts, expectedCounts);
}

TEST_P(InitializeTest, RequestsTheAllocatorTableOncePerSetBEntry) {
  Run();
  ASSERT_EQ(g_record.shared.size(), 55u);
  for (const SharedRequest& r : g_record.shared) {
    ExpectTableRequest(r);
    // Every binding routine ran before the first static initialiser, and no
    // dispatch slot is written before the last one.
    EXPECT_EQ(r.lookupsBefore, 1048u);
    EXPECT_FALSE(r.dispatchWritten);
  }
  // Each request overwrites the stored pointer, so the table is the last request's block, block
  // 54.
  EXPECT_EQ(static_cast<void*>(g_allocatorTable), g_record.shared.back().returned);
  EXPECT_EQ(OrientationBits(), kOrientationBits);
}

TEST_P(InitializeTest, HostFunctionSlotsHoldTheCallbackAnswers) {
  Run();
  for (const auto& s : kHostSlots) {
    SCOPED_TRACE(s.name);
    // Both the name table and the slot value must agree with kHostSlots.
    EXPECT_STREQ(kHostFunctionNames[static_cast<int>(s.slot)], s.name);
    EXPECT_EQ(g_hostFunctions[static_cast<int>(s.slot)], ValueFor(s.name));
  }
}

TEST_P(InitializeTest, DispatchSlotsHoldTheChosenBuild) {
  Run();
  const BuildRoutines& chosen = Chosen();
  // Unbuilt jobs are null in the chosen table, so their slots must stay null too.
  for (int i = 0; i < kEntryPointCount; ++i) {
    EXPECT_EQ(g_dispatchTable[i], chosen.jobs[i]) << quarlJobTable[i].name;
  }
}

// The streaming limit of the unary jobs is the largest cache the processor
// describes, whichever build runs; before initialisation nothing streams.
TEST_P(InitializeTest, StreamingLimitIsTheLargestCache) {
  // Before initialisation the limit is INT64_MAX. Afterwards it is the largest cache, or INT64_MAX
  // when no positive size is reported.
  EXPECT_EQ(g_streamedOutputBytes, INT64_MAX);
  Run();
  const int64_t cache = LargestCacheBytes(HardwareProcessorQuery());
  EXPECT_EQ(g_streamedOutputBytes, cache > 0 ? cache : INT64_MAX);
}

TEST_P(InitializeTest, SecondInitializationRepeatsEverything) {
  Run();
  // The record is cleared before the second run, so its requests again use blocks 0 to 54 and the
  // table pointer comes out equal to the first run's.
  const Record first = g_record;
  std::vector<uint64_t> hostSlots(std::begin(g_hostFunctions), std::end(g_hostFunctions));
  std::vector<JobEntry> dispatch(std::begin(g_dispatchTable), std::end(g_dispatchTable));
  const void* table = g_allocatorTable;

  g_record = {};
  Run();
  EXPECT_EQ(g_record.lookups, first.lookups);
  ASSERT_EQ(g_record.shared.size(), 55u);
  for (const SharedRequest& r : g_record.shared) ExpectTableRequest(r);
  EXPECT_EQ(std::vector<uint64_t>(std::begin(g_hostFunctions), std::end(g_hostFunctions)),
            hostSlots);
  EXPECT_EQ(std::vector<JobEntry>(std::begin(g_dispatchTable), std::end(g_dispatchTable)),
            dispatch);
  EXPECT_EQ(static_cast<const void*>(g_allocatorTable), table);
  EXPECT_EQ(OrientationBits(), kOrientationBits);
}

// Test names such as Level5 or Detected.
INSTANTIATE_TEST_SUITE_P(Levels, InitializeTest, testing::Values(0, 1, 5, 6, 7, -100),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == -100 ? std::string("Detected")
                                                     : "Level" + std::to_string(info.param);
                         });

// ---------------------------------------------------------------------------
// The routines one by one
// ---------------------------------------------------------------------------

const BuildRoutines* const kBuilds[] = {&kSse2Routines, &kAvx2Routines};

TEST_F(FrameTest, EachBindingRoutineLooksUpItsSet) {
  const std::vector<ex::Entry> order = ex::EntryOrder();
  ASSERT_EQ(order.size(), size_t{kEntryPointCount});
  for (const BuildRoutines* build : kBuilds) {
    for (int i = 0; i < kEntryPointCount; ++i) {
      SCOPED_TRACE(order[i].job + " at " + std::to_string(i) +
                   (build == &kAvx2Routines ? " (avx2)" : " (sse2)"));
      // Each routine starts from a reset frame, so only the slots of names in its own set may
      // become non-zero.
      ResetFrameForTesting();
      g_record = {};
      build->bind[i](&RecordingLookup);
      const std::vector<std::string> names = ex::SetNames(order[i].set);
      EXPECT_EQ(g_record.lookups, names);
      EXPECT_TRUE(g_record.shared.empty());
      for (const auto& s : kHostSlots) {
        const bool looked = std::find(names.begin(), names.end(), s.name) != names.end();
        EXPECT_EQ(g_hostFunctions[static_cast<int>(s.slot)], looked ? ValueFor(s.name) : 0u)
            << s.name;
      }
    }
  }
}

TEST_F(FrameTest, StaticInitializersOfSetsACDDoNothing) {
  const std::vector<ex::Entry> order = ex::EntryOrder();
  // Bind everything a set-B routine looks up, so a stray shared-memory
  // request would be seen.
  const auto firstB = std::find_if(order.begin(), order.end(),
                                   [](const ex::Entry& e) { return e.set == 'B'; });
  ASSERT_NE(firstB, order.end());
  // Binding one set-B routine makes the fake shared-memory function reachable, so a stray request
  // from another set would be recorded.
  kSse2Routines.bind[firstB - order.begin()](&RecordingLookup);
  const std::vector<uint64_t> hostSlots(std::begin(g_hostFunctions), std::end(g_hostFunctions));
  for (const BuildRoutines* build : kBuilds) {
    for (int i = 0; i < kEntryPointCount; ++i) {
      if (order[i].set == 'B') continue;
      SCOPED_TRACE(order[i].job);
      // A non-B initialiser must leave every global as it found it: no request, a null table, zero
      // orientation, unchanged slots and null dispatch.
      build->statics[i]();
      EXPECT_TRUE(g_record.shared.empty());
      EXPECT_EQ(g_allocatorTable, nullptr);
      EXPECT_EQ(OrientationBits(), (std::array<uint32_t, 4>{}));
      EXPECT_EQ(std::vector<uint64_t>(std::begin(g_hostFunctions), std::end(g_hostFunctions)),
                hostSlots);
      for (JobEntry slot : g_dispatchTable) EXPECT_EQ(slot, nullptr);
    }
  }
}

TEST_F(FrameTest, StaticInitializersOfSetBStoreTableAndOrientation) {
  const std::vector<ex::Entry> order = ex::EntryOrder();
  for (const BuildRoutines* build : kBuilds) {
    for (int i = 0; i < kEntryPointCount; ++i) {
      if (order[i].set != 'B') continue;
      SCOPED_TRACE(order[i].job);
      ResetFrameForTesting();
      build->bind[i](&RecordingLookup);
      // The record is cleared after binding, so only what the static initialiser does is checked.
      g_record = {};
      build->statics[i]();
      ASSERT_EQ(g_record.shared.size(), 1u);
      ExpectTableRequest(g_record.shared[0]);
      EXPECT_TRUE(g_record.lookups.empty());
      EXPECT_EQ(static_cast<void*>(g_allocatorTable), g_record.shared[0].returned);
      EXPECT_EQ(OrientationBits(), kOrientationBits);
    }
  }
}

// ---------------------------------------------------------------------------
// Entry stubs
// ---------------------------------------------------------------------------

void* const kJunk = reinterpret_cast<void*>(0x10);  // faults if dereferenced

TEST_F(FrameTest, StubWithNullSlotReturnsAtOnce) {
  // kJunk faults if it is used, so a stub with a null slot must return without reading its
  // arguments. This is checked in three states: never initialised, reset after initialisation, and
  // initialised but with the job not built.
  for (int i = 0; i < kEntryPointCount; ++i) kEntryStubs[i](kJunk, kJunk, kJunk, kJunk, -1);

  InitializeForLevel(&RecordingLookup, 1);
  ResetFrameForTesting();
  for (int i = 0; i < kEntryPointCount; ++i) kEntryStubs[i](kJunk, kJunk, kJunk, kJunk, 7);

  // After initialisation, the entry points of jobs not built yet.
  InitializeForLevel(&RecordingLookup, 1);
  for (int i = 0; i < kEntryPointCount; ++i) {
    if (g_dispatchTable[i] == nullptr) kEntryStubs[i](kJunk, kJunk, kJunk, kJunk, 7);
  }
}

// What RecordingJob last received, and how many times it was called.
struct ForwardedCall {
  int calls = 0;
  void* args[4] = {};
  int32_t jobIndex = 0;
} g_forwarded;

void RecordingJob(void* jobData, void* reserved1, void* reserved2, void* ranges,
                  int32_t jobIndex) {
  ++g_forwarded.calls;
  g_forwarded.args[0] = jobData;
  g_forwarded.args[1] = reserved1;
  g_forwarded.args[2] = reserved2;
  g_forwarded.args[3] = ranges;
  g_forwarded.jobIndex = jobIndex;
}

TEST_F(FrameTest, StubForwardsItsArgumentsToItsOwnSlot) {
  const std::set<JobEntry> distinct(std::begin(kEntryStubs), std::end(kEntryStubs));
  EXPECT_EQ(distinct.size(), size_t{kEntryPointCount});
  // Pointer patterns with high, low and null bits set, so each argument can be told apart when
  // forwarded.
  void* const a[4] = {reinterpret_cast<void*>(0x1111222233334444ull),
                      reinterpret_cast<void*>(0xFFFFFFFFFFFFFFF0ull), nullptr,
                      reinterpret_cast<void*>(0x00007FFF00001230ull)};
  for (int i = 0; i < kEntryPointCount; ++i) {
    SCOPED_TRACE(quarlJobTable[i].name);
    ResetFrameForTesting();
    g_dispatchTable[i] = &RecordingJob;
    // The job index is forwarded unchanged, including negative and extreme values.
    for (int32_t jobIndex : {INT32_MIN, -1, 0, 63, INT32_MAX}) {
      g_forwarded = {};
      kEntryStubs[i](a[0], a[1], a[2], a[3], jobIndex);
      ASSERT_EQ(g_forwarded.calls, 1);
      for (int k = 0; k < 4; ++k) EXPECT_EQ(g_forwarded.args[k], a[k]);
      EXPECT_EQ(g_forwarded.jobIndex, jobIndex);
    }
    g_forwarded = {};
    // After the reset, only slot i is set, so the neighbouring stub must find its own slot null
    // and not call anything.
    kEntryStubs[(i + 1) % kEntryPointCount](a[0], a[1], a[2], a[3], 0);
    EXPECT_EQ(g_forwarded.calls, 0) << "a stub read another entry point's slot";
  }
}

// ---------------------------------------------------------------------------
// The builds' tables
// ---------------------------------------------------------------------------

// Both builds of a job are built together, and they are different functions.
TEST(BuildTables, BuiltJobsExistInBothBuilds) {
  int built = 0;
  for (int i = 0; i < kEntryPointCount; ++i) {
    SCOPED_TRACE(quarlJobTable[i].name);
    // A job is built for both builds or for neither, and when built, the two functions differ.
    EXPECT_EQ(kSse2Routines.jobs[i] == nullptr, kAvx2Routines.jobs[i] == nullptr);
    if (kSse2Routines.jobs[i] != nullptr) {
      ++built;
      EXPECT_NE(kSse2Routines.jobs[i], kAvx2Routines.jobs[i]);
    }
    // Binding routines and static initialisers exist for every entry, built or not.
    EXPECT_NE(kSse2Routines.bind[i], nullptr);
    EXPECT_NE(kAvx2Routines.bind[i], nullptr);
    EXPECT_NE(kSse2Routines.statics[i], nullptr);
    EXPECT_NE(kAvx2Routines.statics[i], nullptr);
  }
  EXPECT_GT(built, 0);
}

// The two entry points of a job have their own stubs and slots and dispatch
// to the same job function.
TEST(BuildTables, TwoEntryPointsOfAJobShareItsFunction) {
  for (const std::string& job : ex::TwoEntryPointJobs()) {
    SCOPED_TRACE(job);
    std::vector<int> rows;
    for (int i = 0; i < kEntryPointCount; ++i) {
      if (job == quarlJobTable[i].name) rows.push_back(i);
    }
    // A job listed here must appear in exactly two rows of the table.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(kEntryStubs[rows[0]], kEntryStubs[rows[1]]);
    EXPECT_STRNE(quarlJobTable[rows[0]].identifier, quarlJobTable[rows[1]].identifier);
    for (const BuildRoutines* build : kBuilds) {
      // In each build, both rows point to the same job function, while the stubs and identifiers
      // differ.
      EXPECT_EQ(build->jobs[rows[0]], build->jobs[rows[1]]);
    }
  }
}

}  // namespace
}  // namespace quarl
