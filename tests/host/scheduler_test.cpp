#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

#include "error_log.h"
#include "host/quarl_host.h"

namespace quarl::host {
namespace {

using test::ErrorLog;

// The range function as the library calls it: through the address the host
// answers for its name, reading the whole result register.
using RawRangeFn = uint32_t (*)(void* ranges, int32_t jobIndex, int32_t* begin, int32_t* end);

RawRangeFn RangeFunction() {
  return reinterpret_cast<RawRangeFn>(Host::Resolve(QUARL_HOST_GET_WORK_STEALING_RANGE));
}

// The {begin, end} pair of every job index that the record holds for the
// transform job's static schedule.
const int32_t* StaticPairs(void* ranges) {
  const int32_t* pairs;
  std::memcpy(&pairs, static_cast<char*>(ranges) + 16, sizeof pairs);
  return pairs;
}

// Counts how often each index of a run is handed out, and to whom.
struct CoverageJob {
  int32_t count = 0;
  int workers = 0;
  void* reserved1 = nullptr;
  std::unique_ptr<std::atomic<int>[]> hits;
  std::unique_ptr<std::atomic<int>[]> entries;  // per job index
  std::atomic<int> outside{0};                  // indices or job indices out of bounds
  std::atomic<int> wrongArguments{0};
  std::atomic<int> ranges{0};

  CoverageJob(int32_t count_, int workers_, void* reserved1_ = nullptr)
      : count(count_), workers(workers_), reserved1(reserved1_),
        hits(new std::atomic<int>[static_cast<size_t>(count_)]()),
        entries(new std::atomic<int>[static_cast<size_t>(workers_)]()) {}

  void ExpectEveryIndexOnceAndEveryWorkerOnce() const {
    EXPECT_EQ(outside.load(), 0);
    EXPECT_EQ(wrongArguments.load(), 0);
    int wrong = 0;
    for (int32_t i = 0; i < count; ++i) wrong += hits[i].load() != 1;
    EXPECT_EQ(wrong, 0) << "indices not handed out exactly once";
    for (int w = 0; w < workers; ++w) EXPECT_EQ(entries[w].load(), 1) << "worker " << w;
  }
};

void CoverageEntry(void* data, void* reserved1, void* reserved2, void* ranges, int32_t jobIndex) {
  auto& job = *static_cast<CoverageJob*>(data);
  if (jobIndex < 0 || jobIndex >= job.workers) {
    ++job.outside;
    return;
  }
  ++job.entries[jobIndex];
  if (reserved1 != job.reserved1 || reserved2 != nullptr) ++job.wrongArguments;
  const RawRangeFn next = RangeFunction();
  int32_t begin = 0;
  int32_t end = 0;
  while ((next(ranges, jobIndex, &begin, &end) & 0xFFu) != 0) {
    ++job.ranges;
    for (int32_t i = begin; i < end; ++i) {
      if (i < 0 || i >= job.count) {
        ++job.outside;
      } else {
        ++job.hits[i];
      }
    }
  }
  // Once the run is exhausted it stays exhausted.
  if ((next(ranges, jobIndex, &begin, &end) & 0xFFu) != 0) ++job.wrongArguments;
}

class SchedulerCoverage : public testing::TestWithParam<std::tuple<int, int32_t, uint64_t>> {};

TEST_P(SchedulerCoverage, EveryIndexExactlyOnce) {
  const auto [workers, count, seed] = GetParam();
  ErrorLog errors;
  Scheduler scheduler(workers);
  EXPECT_EQ(scheduler.workers(), workers);
  int marker = 0;
  CoverageJob job(count, workers, &marker);
  RunOptions options;
  options.randomSplits = seed;
  options.reserved1 = &marker;
  scheduler.Run(&CoverageEntry, &job, count, options);
  job.ExpectEveryIndexOnceAndEveryWorkerOnce();
  EXPECT_TRUE(errors.Take().empty());
}

INSTANTIATE_TEST_SUITE_P(Runs, SchedulerCoverage,
                         testing::Combine(testing::Values(1, 2, 8),
                                          testing::Values(0, 1, 7, 1000, 100003),
                                          testing::Values(uint64_t{0}, uint64_t{0x5eed})));

TEST(Scheduler, ExplicitBatchesWithRandomSplitsCoverEveryIndex) {
  for (int32_t batch : {1, 3, 1000, 1 << 30}) {
    SCOPED_TRACE(batch);
    Scheduler scheduler(4);
    CoverageJob job(5000, 4);
    scheduler.Run(&CoverageEntry, &job, 5000, RunOptions{batch, 99, nullptr});
    job.ExpectEveryIndexOnceAndEveryWorkerOnce();
  }
}

// With the default batch a single worker takes its share in one range (there
// is nobody to steal from); several workers take smaller batches.
TEST(Scheduler, DefaultBatchIsTheWholeShareOnOneWorker) {
  for (const int workers : {1, 2}) {
    SCOPED_TRACE(workers);
    Scheduler scheduler(workers);
    CoverageJob job(5000, workers);
    scheduler.Run(&CoverageEntry, &job, 5000);
    job.ExpectEveryIndexOnceAndEveryWorkerOnce();
    if (workers == 1) {
      EXPECT_EQ(job.ranges.load(), 1);
    } else {
      EXPECT_GE(job.ranges.load(), 2 * 4);
    }
  }
}

TEST(Scheduler, WorkersPersistAcrossManyRuns) {
  Scheduler scheduler(8);
  for (int run = 0; run < 200; ++run) {
    const int32_t count = run * 37 % 2000;
    CoverageJob job(count, 8);
    scheduler.Run(&CoverageEntry, &job, count, RunOptions{0, uint64_t(run % 3), nullptr});
    job.ExpectEveryIndexOnceAndEveryWorkerOnce();
    if (testing::Test::HasFailure()) break;
  }
}

// Worker 0 is the calling thread, the others are distinct threads of their
// own; runs are still complete when the workers have gone to sleep between
// runs and when the caller has to sleep until a slow worker finishes.
struct ThreadJob {
  std::thread::id ids[3];
  std::atomic<int> hits{0};
  bool slowWorker = false;
};

void ThreadEntry(void* data, void*, void*, void* ranges, int32_t jobIndex) {
  auto& job = *static_cast<ThreadJob*>(data);
  job.ids[jobIndex] = std::this_thread::get_id();
  if (job.slowWorker && jobIndex == 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int32_t begin = 0;
  int32_t end = 0;
  while (Scheduler::GetWorkStealingRange(ranges, jobIndex, &begin, &end)) job.hits += end - begin;
}

TEST(Scheduler, CallerIsWorkerZeroAndSleepingSidesWake) {
  Scheduler scheduler(3);
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    ThreadJob job;
    job.slowWorker = run % 2 == 1;
    scheduler.Run(&ThreadEntry, &job, 500, RunOptions{1, 0, nullptr});
    EXPECT_EQ(job.hits.load(), 500);
    EXPECT_EQ(job.ids[0], std::this_thread::get_id());
    EXPECT_NE(job.ids[1], job.ids[0]);
    EXPECT_NE(job.ids[2], job.ids[0]);
    EXPECT_NE(job.ids[1], job.ids[2]);
    // Long enough for the workers to stop spinning and block.
    if (run % 3 == 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Records the ranges that one worker is handed, in order.
struct RangeLog {
  std::vector<std::pair<int32_t, int32_t>> ranges;
};

void RangeLogEntry(void* data, void*, void*, void* ranges, int32_t jobIndex) {
  auto& log = *static_cast<RangeLog*>(data);
  int32_t begin = 0;
  int32_t end = 0;
  while (Scheduler::GetWorkStealingRange(ranges, jobIndex, &begin, &end)) log.ranges.emplace_back(begin, end);
}

TEST(Scheduler, OneWorkerTakesFixedBatchesInOrder) {
  Scheduler scheduler(1);
  RangeLog log;
  scheduler.Run(&RangeLogEntry, &log, 100, RunOptions{7, 0, nullptr});
  std::vector<std::pair<int32_t, int32_t>> expected;
  for (int32_t begin = 0; begin < 100; begin += 7) expected.emplace_back(begin, std::min(begin + 7, 100));
  EXPECT_EQ(log.ranges, expected);
}

TEST(Scheduler, RandomSplitsAreDeterministicPerSeed) {
  Scheduler scheduler(1);
  auto run = [&](uint64_t seed) {
    RangeLog log;
    scheduler.Run(&RangeLogEntry, &log, 3000, RunOptions{5, seed, nullptr});
    return log.ranges;
  };
  const auto first = run(42);
  EXPECT_EQ(run(42), first);
  EXPECT_NE(run(43), first);

  std::set<int32_t> sizes;
  int32_t next = 0;
  for (const auto& [begin, end] : first) {
    EXPECT_EQ(begin, next);
    const int32_t size = end - begin;
    EXPECT_GE(size, 1);
    EXPECT_LE(size, 10);
    sizes.insert(size);
    next = end;
  }
  EXPECT_EQ(next, 3000);
  EXPECT_GE(sizes.size(), 5u) << "batch sizes hardly vary";
}

// Worker 0 takes one range of its share and then waits until other workers
// have run all the rest of that share, which only stealing can bring about.
struct StealJob {
  std::unique_ptr<std::atomic<int>[]> runner;  // worker + 1 per index
  std::atomic<int32_t> stolen{0};              // indices of worker 0's share run by others
  std::atomic<int32_t> shareBegin{0};
  std::atomic<int32_t> shareEnd{0};
  explicit StealJob(int32_t count) : runner(new std::atomic<int>[static_cast<size_t>(count)]()) {}
};

void StealEntry(void* data, void*, void*, void* ranges, int32_t jobIndex) {
  auto& job = *static_cast<StealJob*>(data);
  const int32_t* share = StaticPairs(ranges);  // worker 0's share comes first
  job.shareBegin = share[0];
  job.shareEnd = share[1];
  int32_t begin = 0;
  int32_t end = 0;
  bool first = true;
  while (Scheduler::GetWorkStealingRange(ranges, jobIndex, &begin, &end)) {
    for (int32_t i = begin; i < end; ++i) {
      job.runner[i].store(jobIndex + 1);
      if (jobIndex != 0 && i >= share[0] && i < share[1]) ++job.stolen;
    }
    if (jobIndex == 0 && first) {
      first = false;
      const int32_t rest = (share[1] - share[0]) - (end - begin);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (job.stolen < rest && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
}

TEST(Scheduler, IdleWorkersStealFromASlowOne) {
  constexpr int32_t kCount = 4000;
  Scheduler scheduler(4);
  StealJob job(kCount);
  scheduler.Run(&StealEntry, &job, kCount, RunOptions{1, 0, nullptr});
  const int32_t shareBegin = job.shareBegin;
  const int32_t shareEnd = job.shareEnd;
  ASSERT_GT(shareEnd - shareBegin, 100);
  // Worker 0 held its first index all along (if it started before the others
  // had taken everything); the others took the rest.
  EXPECT_GE(job.stolen.load(), shareEnd - shareBegin - 1);
  for (int32_t i = 0; i < kCount; ++i) ASSERT_NE(job.runner[i].load(), 0) << "index " << i << " never ran";
}

// The static schedule of the transform job: each job index reads its own pair
// and never calls the range function.
struct StaticJob {
  std::unique_ptr<std::atomic<int>[]> hits;
  int32_t count;
};

void StaticEntry(void* data, void*, void*, void* ranges, int32_t jobIndex) {
  auto& job = *static_cast<StaticJob*>(data);
  const int32_t* pair = StaticPairs(ranges) + 2 * jobIndex;
  for (int32_t i = pair[0]; i < pair[1]; ++i) ++job.hits[i];
}

TEST(Scheduler, StaticPairsPartitionTheRun) {
  for (int workers : {1, 3, 8}) {
    Scheduler scheduler(workers);
    for (int32_t count : {0, 7, 1000}) {
      SCOPED_TRACE(testing::Message() << workers << " workers, count " << count);
      StaticJob job{std::unique_ptr<std::atomic<int>[]>(new std::atomic<int>[static_cast<size_t>(count) + 1]()),
                    count};
      scheduler.Run(&StaticEntry, &job, count);
      for (int32_t i = 0; i < count; ++i) ASSERT_EQ(job.hits[i].load(), 1) << i;
    }
  }
}

void NestedRunEntry(void* data, void*, void*, void*, int32_t) {
  auto& scheduler = *static_cast<Scheduler*>(data);
  CoverageJob inner(10, scheduler.workers());
  scheduler.Run(&CoverageEntry, &inner, 10);
}

TEST(Scheduler, MisuseIsReported) {
  ErrorLog errors;
  Scheduler scheduler(2);

  scheduler.Run(&NestedRunEntry, &scheduler, 1);
  auto messages = errors.Take();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].find("own workers"), std::string::npos) << messages[0];

  CoverageJob job(5, 2);
  scheduler.Run(&CoverageEntry, &job, -5);
  messages = errors.Take();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("negative count"), std::string::npos) << messages[0];
  EXPECT_EQ(job.entries[0].load(), 0);

  // Job indices outside the run, records that are not the host's, nulls.
  struct Probe {
    void* ranges = nullptr;
  } probe;
  scheduler.Run(
      [](void* data, void*, void*, void* ranges, int32_t jobIndex) {
        if (jobIndex == 0) static_cast<Probe*>(data)->ranges = ranges;
      },
      &probe, 10);
  int32_t begin = 0;
  int32_t end = 0;
  const RawRangeFn next = RangeFunction();
  EXPECT_EQ(next(probe.ranges, 2, &begin, &end), 0u);
  EXPECT_EQ(next(probe.ranges, -1, &begin, &end), 0u);
  uint64_t foreign[4] = {};
  EXPECT_EQ(next(foreign, 0, &begin, &end), 0u);
  EXPECT_EQ(next(nullptr, 0, &begin, &end), 0u);
  EXPECT_EQ(next(probe.ranges, 0, nullptr, &end), 0u);
  messages = errors.Take();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_NE(messages[0].find("jobIndex 2"), std::string::npos) << messages[0];
  EXPECT_NE(messages[2].find("not a ranges record"), std::string::npos) << messages[2];
  EXPECT_NE(messages[3].find("null argument"), std::string::npos) << messages[3];
}

// Asks for ranges until the low byte of the answer says stop, recording the
// raw answers.
struct Seen {
  void* ranges;
  int32_t jobIndex;
  int32_t begin;
  int32_t end;
  uint32_t result;
  bool operator==(const Seen&) const = default;
};

struct ScriptJob {
  std::vector<Seen> seen;
  std::vector<void*> reserved1;
};

void ScriptEntry(void* data, void* reserved1, void*, void* ranges, int32_t jobIndex) {
  auto& job = *static_cast<ScriptJob*>(data);
  job.reserved1.push_back(reserved1);
  const RawRangeFn next = RangeFunction();
  for (;;) {
    int32_t begin = -99;
    int32_t end = -99;
    const uint32_t result = next(ranges, jobIndex, &begin, &end);
    job.seen.push_back({ranges, jobIndex, begin, end, result});
    if ((result & 0xFFu) == 0) return;
  }
}

TEST(Scheduler, ScriptedRangesAnswerAsWritten) {
  const std::vector<std::vector<ScriptedRange>> scripts = {
      {{0, 0, 1}, {5, 6, 0x201}, {9, 3, 1}, {2, 4, 0x100}, {7, 8, 1}},
      {},
      {{-5, 7, 0xFFFFFF01u}},
  };
  ScriptJob job;
  int marker = 0;
  const std::vector<RangeCall> calls = Scheduler::RunScripted(&ScriptEntry, &job, scripts, 10, &marker);

  ASSERT_EQ(job.seen.size(), 7u);
  EXPECT_EQ(job.reserved1, (std::vector<void*>{&marker, &marker, &marker}));
  void* r0 = job.seen[0].ranges;
  void* r1 = job.seen[4].ranges;
  void* r2 = job.seen[5].ranges;
  const std::vector<Seen> expected = {
      {r0, 10, 0, 0, 1},       {r0, 10, 5, 6, 0x201}, {r0, 10, 9, 3, 1},     {r0, 10, 2, 4, 0x100},
      {r1, 11, -99, -99, 0},   {r2, 12, -5, 7, 0xFFFFFF01u},                 {r2, 12, -99, -99, 0},
  };
  EXPECT_EQ(job.seen, expected);

  ASSERT_EQ(calls.size(), 7u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].ranges, expected[i].ranges) << i;
    EXPECT_EQ(calls[i].jobIndex, expected[i].jobIndex) << i;
  }

  // The bool form reads the low byte only.
  const std::vector<std::vector<ScriptedRange>> raw = {{{1, 2, 0x100}}, {{1, 2, 0x201}}};
  std::vector<bool> answers;
  Scheduler::RunScripted(
      [](void* data, void*, void*, void* ranges, int32_t jobIndex) {
        int32_t begin = 0;
        int32_t end = 0;
        static_cast<std::vector<bool>*>(data)->push_back(
            Scheduler::GetWorkStealingRange(ranges, jobIndex, &begin, &end));
      },
      &answers, raw);
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace quarl::host
