// What the benchmark suites share: picking a build of the static library,
// finding entry points, running plain loops on the host's workers with the
// same split as a job (the anchors), and the thread counts to measure.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "host/quarl_host.h"

namespace quarl::bench {

enum class Build { kSse2, kAvx2 };

const char* BuildName(Build build);
// The processor level that selects a build: 1 (SSE2) or 6 (AVX2).
int LevelOf(Build build);
// The builds this processor can run, SSE2 first.
std::vector<Build> RunnableBuilds();
bool MachineHasF16c();

// Initialises the static library for `build`, answering lookups with
// `callback` (the reference host's by default).
void InitializeBuild(Build build, LookupCallback callback = host::Host::Callback());

// Entry ordinal of a job's (first) entry point; aborts when there is none.
int OrdinalOf(const char* jobName);
// The exported stub of a job, as a host calls it.
JobEntry EntryOf(const char* jobName);

// 1, 2 and every core, without repeats.
std::vector<int> ThreadCounts();

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A parallel-for entry running body(begin, end) on every range the host's
// range function hands out, like a library job.
template <typename Body>
void RangeEntry(void* jobData, void*, void*, void* ranges, int32_t jobIndex) {
  Body& body = *static_cast<Body*>(jobData);
  int32_t begin = 0;
  int32_t end = 0;
  while (host::Scheduler::GetWorkStealingRange(ranges, jobIndex, &begin, &end)) {
    if (begin < end) body(begin, end);
  }
}

// Runs body over [0, count) on the scheduler's workers with the split of a
// job run of `count` indices.
template <typename Body>
void ParallelFor(host::Scheduler& scheduler, int32_t count, Body& body) {
  scheduler.Run(&RangeEntry<Body>, &body, count);
}

// A range function of the benchmark's own for calling a job directly on the
// benchmark thread: its `ranges` record answers `left` more times the range
// [begin, end), then false.
struct RangeScript {
  int64_t left;
  int32_t begin;
  int32_t end;
};
bool ScriptedRange(void* ranges, int32_t jobIndex, int32_t* begin, int32_t* end);
// The reference host's answers, except ScriptedRange for the range function.
uint64_t ScriptedLookup(const char* name);

// One case's runs: a host with `workers` workers and `build` initialised
// against it, or, for workers == 0, one worker and the scripted range function,
// the job then called directly on the benchmark thread with one range of all
// elements.  Plain loops run with the same split of the same count.
class CaseRunner {
 public:
  CaseRunner(Build build, int workers, int32_t elements);
  bool direct() const { return direct_; }
  void RunJob(JobEntry entry, void* jobData);
  template <typename Body>
  void RunLoop(Body& body) {
    if (direct_) {
      body(0, elements_);
    } else {
      ParallelFor(host_.scheduler(), elements_, body);
    }
  }

 private:
  bool direct_;
  int32_t elements_;
  host::Host host_;
  RangeScript script_{};
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// 64-byte aligned bytes, every page touched once.
class Bytes {
 public:
  explicit Bytes(size_t size);
  template <typename T>
  T* as() const {
    return reinterpret_cast<T*>(data_.get());
  }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t, FreeDeleter> data_;
  size_t size_;
};

// Registers the cases of one job in one build: for every worker count (0, the
// job called directly on the benchmark thread, then ThreadCounts()) and both
// sizes, except the direct call at `large`.  Named
// <job>/<build>/direct|threads:N/elements:E; manually timed, in microseconds,
// for at least 0.1 s.
using JobCase = std::function<void(benchmark::State& state, int workers, int32_t elements)>;
void RegisterJobCases(const std::string& job, Build build, int32_t cacheResident, int32_t large,
                      const JobCase& body);

// Registration of each suite; called by main.
void RegisterConvertBenchmarks();
void RegisterEntryBenchmarks();
void RegisterUnaryBenchmarks();
void RegisterSceneBenchmarks();
void RegisterLightsBenchmarks();

}  // namespace quarl::bench
