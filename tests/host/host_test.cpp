/*
 * Checks the reference host. It resolves host names to functions and answers the lookup callback,
 * with optional recording and an override. Host functions route at call time to the newest live
 * Host. The copy helpers match plain loops, abort and transform calls produce reports, Run and
 * RunSingle release Scratch memory and report leaks, and the default worker count follows the
 * machine. Most tests hold an ErrorLog, so reports are collected and counted instead of ending the
 * process; the death test resets the handler to see the default printing and aborting.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "error_log.h"
#include "host/quarl_host.h"
#include "host/transform_array.h"

namespace quarl::host {
namespace {

using test::ErrorLog;

// Fifteen host names; the first test requires each one to resolve to a distinct nonzero address.
const char* const kNames[] = {
    QUARL_HOST_GET_WORK_STEALING_RANGE, QUARL_HOST_MALLOC, QUARL_HOST_FREE,
    QUARL_HOST_MALLOC_TRACKED, QUARL_HOST_FREE_TRACKED, QUARL_HOST_MEMCPY_STRIDE,
    QUARL_HOST_MEMCPY_REPLICATE, QUARL_HOST_GET_OR_CREATE_SHARED_MEMORY,
    QUARL_HOST_GET_SORTED_TO_USER_INDEX, QUARL_HOST_GET_SORTED_TRANSFORM_ACCESS,
    QUARL_HOST_GET_POSITION, QUARL_HOST_GET_ROTATION, QUARL_HOST_GET_LOCAL_SCALE,
    QUARL_HOST_GET_LOCAL_TO_WORLD_MATRIX, QUARL_HOST_ABORT,
};

// Casts the resolved address to Fn without any check, so the caller must pick the function type
// that matches the name.
template <typename Fn>
Fn HostFunction(const char* name) {
  return reinterpret_cast<Fn>(Host::Resolve(name));
}

TEST(Host, ResolvesTheFifteenNamesToDistinctFunctions) {
  std::set<uint64_t> addresses;
  for (const char* name : kNames) {
    const uint64_t address = Host::Resolve(name);
    EXPECT_NE(address, 0u) << name;
    addresses.insert(address);
  }
  EXPECT_EQ(addresses.size(), 15u);
  // A trailing space is enough to miss, a plain C library name is not a host name, and a null name
  // also yields 0.
  EXPECT_EQ(Host::Resolve("Orvane.Collections.LowLevel.Unsafe.UnsafeUtility::Malloc "), 0u);
  EXPECT_EQ(Host::Resolve("malloc"), 0u);
  EXPECT_EQ(Host::Resolve(nullptr), 0u);
}

TEST(Host, CallbackRecordsReportsUnknownNamesAndHonoursOverride) {
  ErrorLog errors;
  Host host(HostOptions{2});
  const LookupCallback callback = Host::Callback();
  // With recording off the callback still answers exactly like Resolve; it just leaves Lookups
  // empty.
  EXPECT_EQ(callback(QUARL_HOST_MALLOC), Host::Resolve(QUARL_HOST_MALLOC));
  EXPECT_TRUE(host.Lookups().empty()) << "recording is off by default";

  host.SetRecording(true);
  for (const char* name : kNames) EXPECT_EQ(callback(name), Host::Resolve(name)) << name;
  // An unknown name answers 0 and produces one report that quotes the name.
  EXPECT_EQ(callback("NoSuch::Function"), 0u);
  auto messages = errors.Take();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("\"NoSuch::Function\""), std::string::npos) << messages[0];

  // Lookups lists names in call order and includes the unknown one.
  std::vector<std::string> expected(std::begin(kNames), std::end(kNames));
  expected.push_back("NoSuch::Function");
  EXPECT_EQ(host.Lookups(), expected);
  host.ClearLookups();
  EXPECT_TRUE(host.Lookups().empty());

  // The override answers in place of Resolve: strlen of "NoSuch::Function" is 16. Overridden calls
  // are still recorded, and no unknown-name report follows, as the final Take confirms.
  host.SetLookupOverride([](const char* name) -> uint64_t { return std::strlen(name); });
  EXPECT_EQ(callback("NoSuch::Function"), 16u);
  EXPECT_EQ(callback(QUARL_HOST_ABORT), 11u);
  EXPECT_EQ(host.Lookups(), (std::vector<std::string>{"NoSuch::Function", QUARL_HOST_ABORT}));
  // Clearing the override brings back the resolved addresses.
  host.SetLookupOverride(nullptr);
  EXPECT_EQ(callback(QUARL_HOST_ABORT), Host::Resolve(QUARL_HOST_ABORT));
  EXPECT_TRUE(errors.Take().empty());
}

// The functions are resolved before any Host exists; each call goes to Host::Current, which is the
// newest Host still alive, and reverts to the older one when the newer is destroyed.
TEST(Host, HostFunctionsRouteToTheNewestLiveHost) {
  ErrorLog errors;
  const auto malloc = HostFunction<MallocFn>(QUARL_HOST_MALLOC);
  const auto free = HostFunction<FreeFn>(QUARL_HOST_FREE);
  const auto mallocTracked = HostFunction<MallocTrackedFn>(QUARL_HOST_MALLOC_TRACKED);
  const auto freeTracked = HostFunction<FreeTrackedFn>(QUARL_HOST_FREE_TRACKED);
  const auto shared = HostFunction<GetOrCreateSharedMemoryFn>(QUARL_HOST_GET_OR_CREATE_SHARED_MEMORY);
  const uint8_t key[16] = {1, 2, 3};

  Host outer(HostOptions{1});
  EXPECT_EQ(Host::Current(), &outer);
  {
    Host inner(HostOptions{1});
    EXPECT_EQ(Host::Current(), &inner);
    // Both blocks are counted in the inner host's memory only; the outer host sees none.
    void* block = malloc(40, 32, kAllocatorJobLifetime);
    void* tracked = mallocTracked(8, 4, kAllocatorScratch, 0);
    EXPECT_EQ(inner.memory().LiveBlocks(), 2u);
    EXPECT_EQ(outer.memory().LiveBlocks(), 0u);
    free(block, kAllocatorJobLifetime);
    freeTracked(tracked, kAllocatorScratch);
    EXPECT_EQ(inner.memory().CallCount(MemoryCallKind::kMalloc, kAllocatorJobLifetime), 1);
    EXPECT_EQ(inner.memory().CallCount(MemoryCallKind::kFreeTracked, kAllocatorScratch), 1);
    // Shared memory is per host as well: the key exists in the inner host's store and not in the
    // outer one.
    void* sharedBlock = shared(key, 64, 16);
    EXPECT_EQ(inner.shared().Find(key), sharedBlock);
    EXPECT_EQ(outer.shared().Find(key), nullptr);
  }
  // With the inner host gone, the same function pointer now allocates from the outer host.
  EXPECT_EQ(Host::Current(), &outer);
  void* block = malloc(8, 8, kAllocatorJobLifetime);
  EXPECT_EQ(outer.memory().LiveBlocks(), 1u);
  free(block, kAllocatorJobLifetime);
  EXPECT_TRUE(errors.Take().empty());
}

// The cases cover gaps between elements, contiguous copies, a negative destination stride walking
// down from byte 40 (writes at 40, 36, 32, 28, 24), a zero destination stride that overwrites byte
// 3 nine times, and a count of 0.
TEST(Host, MemCpyStrideAndReplicateMatchPlainLoops) {
  ErrorLog errors;
  const auto stride = HostFunction<MemCpyStrideFn>(QUARL_HOST_MEMCPY_STRIDE);
  const auto replicate = HostFunction<MemCpyReplicateFn>(QUARL_HOST_MEMCPY_REPLICATE);
  std::vector<uint8_t> source(64);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + 1);

  struct Case {
    int32_t destinationStride, sourceStride, elementSize, count, destinationStart;
  };
  for (const Case c : {Case{4, 5, 3, 7, 0}, Case{3, 3, 3, 10, 0}, Case{8, 2, 2, 6, 1}, Case{-4, 6, 4, 5, 40},
                       Case{0, 1, 1, 9, 3}, Case{4, 4, 4, 0, 0}}) {
    // The 0xEE fill exposes any byte written outside the positions that the reference loop sets.
    std::vector<uint8_t> actual(64, 0xEE);
    std::vector<uint8_t> expected(64, 0xEE);
    stride(actual.data() + c.destinationStart, c.destinationStride, source.data(), c.sourceStride,
           c.elementSize, c.count);
    // The reference writes in the same order as the copy, so with destination stride 0 the last
    // element, source[8], wins in both.
    for (int32_t k = 0; k < c.count; ++k) {
      for (int32_t b = 0; b < c.elementSize; ++b) {
        expected[c.destinationStart + k * c.destinationStride + b] = source[k * c.sourceStride + b];
      }
    }
    EXPECT_EQ(actual, expected) << c.destinationStride << " " << c.sourceStride << " " << c.elementSize;
  }

  std::vector<uint8_t> actual(40, 0xEE);
  // Five source bytes copied seven times back to back fill bytes 2 to 36 and leave the rest at
  // 0xEE.
  replicate(actual.data() + 2, source.data(), 5, 7);
  std::vector<uint8_t> expected(40, 0xEE);
  for (int k = 0; k < 7; ++k) std::copy(source.begin(), source.begin() + 5, expected.begin() + 2 + 5 * k);
  EXPECT_EQ(actual, expected);

  // A count of 0 touches nothing, so null pointers are accepted and nothing is reported.
  stride(nullptr, 4, nullptr, 4, 4, 0);  // nothing to copy touches nothing
  replicate(nullptr, nullptr, 16, 0);
  EXPECT_TRUE(errors.Take().empty());
  // A negative count and a negative size produce one report each, two in all.
  stride(actual.data(), 1, source.data(), 1, 1, -1);
  replicate(actual.data(), source.data(), -1, 1);
  EXPECT_EQ(errors.Take().size(), 2u);
}

// The abort call, the position call with an unissued handle and the sorted-index call with 0 yield
// three reports in this order; the sorted-index call returns null.
TEST(Host, AbortReportsAndTransformNamesReachTheTransformArray) {
  ErrorLog errors;
  HostFunction<AbortFn>(QUARL_HOST_ABORT)("stop here");
  float out[16] = {};
  const unsigned char notAHandle[16] = {};
  HostFunction<GetPositionFn>(QUARL_HOST_GET_POSITION)(notAHandle, out);
  EXPECT_EQ(HostFunction<GetSortedToUserIndexFn>(QUARL_HOST_GET_SORTED_TO_USER_INDEX)(0), nullptr);
  const auto messages = errors.Take();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_NE(messages[0].find("quarl_abort"), std::string::npos) << messages[0];
  EXPECT_NE(messages[0].find("stop here"), std::string::npos) << messages[0];
  EXPECT_NE(messages[1].find("GetPosition"), std::string::npos) << messages[1];
  EXPECT_NE(messages[2].find("unknown transform array handle"), std::string::npos) << messages[2];
  // Each transform name resolves to the same address that TransformArray::Resolve gives, so the
  // host hands these names to the transform array.
  for (const char* name : {QUARL_HOST_GET_SORTED_TO_USER_INDEX, QUARL_HOST_GET_SORTED_TRANSFORM_ACCESS,
                           QUARL_HOST_GET_POSITION, QUARL_HOST_GET_ROTATION, QUARL_HOST_GET_LOCAL_SCALE,
                           QUARL_HOST_GET_LOCAL_TO_WORLD_MATRIX}) {
    EXPECT_EQ(Host::Resolve(name), TransformArray::Resolve(name)) << name;
  }
}

TEST(HostDeathTest, DefaultHandlerPrintsAndAborts) {
  // The threadsafe style re-runs the test in a fresh process, which matters because other tests in
  // this binary start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With no handler installed, a report prints with the "quarl host error: " prefix and aborts;
  // the abort host function follows the same path.
  SetErrorHandler(nullptr);
  EXPECT_DEATH(ReportError("something broke"), "quarl host error: something broke");
  EXPECT_DEATH(HostFunction<AbortFn>(QUARL_HOST_ABORT)("from a job"), "quarl host error: quarl_abort.*from a job");
}

// Shared by every worker running ScratchEntry, so its fields are atomic.
struct ScratchJob {
  std::atomic<bool> leak{false};  // leak one JobLifetime buffer
  std::atomic<int> ranges{0};
};

// A job that takes Scratch memory for every range and leaves it to the host,
// and a JobLifetime buffer it frees itself.
void ScratchEntry(void* data, void*, void*, void* ranges, int32_t jobIndex) {
  const auto malloc = HostFunction<MallocFn>(QUARL_HOST_MALLOC);
  const auto free = HostFunction<FreeFn>(QUARL_HOST_FREE);
  auto& job = *static_cast<ScratchJob*>(data);
  int32_t begin = 0;
  int32_t end = 0;
  // Both bounds start at 0, and each worker pulls ranges until the range function answers false.
  while (Scheduler::GetWorkStealingRange(ranges, jobIndex, &begin, &end)) {
    ++job.ranges;
    // Scratch is never freed by the job. At 64 bytes per index the total is 64 times the item
    // count however the work is split, for example 64000 for 1000 items.
    malloc(64 * (end - begin), 64, kAllocatorScratch);
    void* buffer = malloc(32, 64, kAllocatorJobLifetime);
    // exchange(false) clears the flag as it reads it, so exactly one range, the first to see it
    // set, keeps its buffer.
    if (!job.leak.exchange(false)) free(buffer, kAllocatorJobLifetime);
  }
}

// Four workers run 1000 items. Each range makes one Scratch Malloc, so that count must equal the
// ranges counter, and the host releases all Scratch at the end of Run.
TEST(Host, RunReleasesScratchAndReportsLeaks) {
  ErrorLog errors;
  Host host(HostOptions{4});
  EXPECT_EQ(host.scheduler().workers(), 4);
  ScratchJob job;
  host.Run(&ScratchEntry, &job, 1000, RunOptions{10, 0, nullptr});
  EXPECT_EQ(host.memory().LiveBlocks(), 0u);
  EXPECT_EQ(host.memory().CallCount(MemoryCallKind::kMalloc, kAllocatorScratch), job.ranges.load());
  EXPECT_EQ(host.memory().BytesAllocated(kAllocatorScratch), 64 * 1000);
  EXPECT_TRUE(errors.Take().empty());

  job.leak = true;
  // The one kept JobLifetime buffer is reported as a leak naming allocator 3, yet LiveBlocks still
  // drops to 0, so the run releases it after reporting.
  host.Run(&ScratchEntry, &job, 50);
  EXPECT_EQ(host.memory().LiveBlocks(), 0u);
  const auto messages = errors.Take();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("leak"), std::string::npos) << messages[0];
  EXPECT_NE(messages[0].find("allocator 3"), std::string::npos) << messages[0];
}

struct SingleCall {
  int calls = 0;
  std::thread::id thread;
  bool nullArguments = false;
};

// Records how it was called and leaves a 100-byte Scratch block for the host to release.
void SingleEntry(void* data, void* reserved1, void* reserved2, void* ranges, int32_t jobIndex) {
  auto& call = *static_cast<SingleCall*>(data);
  ++call.calls;
  call.thread = std::this_thread::get_id();
  call.nullArguments = reserved1 == nullptr && reserved2 == nullptr && ranges == nullptr && jobIndex == 0;
  HostFunction<MallocFn>(QUARL_HOST_MALLOC)(100, 64, kAllocatorScratch);
}

// RunSingle calls the entry exactly once on the calling thread, with null reserved pointers, null
// ranges and job index 0, then releases the Scratch block, so LiveBlocks is 0 and nothing is
// reported.
TEST(Host, RunSingleCallsOnceOnTheCallingThread) {
  ErrorLog errors;
  Host host(HostOptions{3});
  SingleCall call;
  host.RunSingle(&SingleEntry, &call);
  EXPECT_EQ(call.calls, 1);
  EXPECT_EQ(call.thread, std::this_thread::get_id());
  EXPECT_TRUE(call.nullArguments);
  EXPECT_EQ(host.memory().LiveBlocks(), 0u);
  EXPECT_TRUE(errors.Take().empty());
}

TEST(Host, DefaultWorkerCountIsTheMachines) {
  Host host;
  // hardware_concurrency may return 0, so the expectation floors it at 1.
  EXPECT_EQ(host.scheduler().workers(), std::max(1, static_cast<int>(std::thread::hardware_concurrency())));
}

}  // namespace
}  // namespace quarl::host
