/*
 * Shared benchmark helpers: picking and initialising a build of the static library, finding job
 * entries by name, and registering each job's cases with Google Benchmark. CaseRunner ties these
 * together. Its constructor initialises the build against its own host's callback, or against
 * ScriptedLookup for direct cases. RunJob then either hands the job to the host's scheduler or
 * calls it on the benchmark thread with a one-shot RangeScript that ScriptedRange uses up. Bytes
 * supplies zeroed 64-byte-aligned buffers.
 */
#include "bench_support.h"

#include <cpuid.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "frame/processor.h"

namespace quarl::bench {

const char* BuildName(Build build) { return build == Build::kAvx2 ? "avx2" : "sse2"; }

int LevelOf(Build build) { return build == Build::kAvx2 ? 6 : 1; }

std::vector<Build> RunnableBuilds() {
  std::vector<Build> builds{Build::kSse2};
  // AVX2 is added only when UsesAvx2Build accepts this processor's level, so SSE2 is always first.
  if (UsesAvx2Build(GetProcessorLevel())) builds.push_back(Build::kAvx2);
  return builds;
}

bool MachineHasF16c() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // F16C is VEX-encoded: it needs the AVX register state enabled too.
  if (!(c & (1u << 29)) || !(c & (1u << 27)) || !(c & (1u << 28))) return false;
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0u));
  return (lo & 6u) == 6u;
}

void InitializeBuild(Build build, LookupCallback callback) {
  // Resetting before each initialise lets a later case switch build or lookup callback.
  ResetFrameForTesting();
  InitializeForLevel(callback, LevelOf(build));
}

int OrdinalOf(const char* jobName) {
  for (int i = 0; i < QUARL_JOB_COUNT; ++i) {
    if (std::strcmp(quarlJobTable[i].name, jobName) == 0) return i;
  }
  std::fprintf(stderr, "quarl_bench: no entry point %s\n", jobName);
  std::abort();
}

JobEntry EntryOf(const char* jobName) { return kEntryStubs[OrdinalOf(jobName)]; }

std::vector<int> ThreadCounts() {
  const int all = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  // With 8 hardware threads this gives {1, 2, 8}; with 2, sort and unique leave {1, 2}; a reported
  // 0 becomes 1 through max, also giving {1, 2}.
  std::vector<int> counts{1, 2, all};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

void RegisterJobCases(const std::string& job, Build build, int32_t cacheResident, int32_t large,
                      const JobCase& body) {
  std::vector<int> workerCounts = ThreadCounts();
  // Worker count 0 goes first and means the direct call on the benchmark thread.
  workerCounts.insert(workerCounts.begin(), 0);
  for (const int workers : workerCounts) {
    for (const int32_t elements : {cacheResident, large}) {
      // The direct case runs only at the cache-resident size.
      if (workers == 0 && elements != cacheResident) continue;
      const std::string name =
          job + "/" + BuildName(build) +
          (workers == 0 ? std::string("/direct") : "/threads:" + std::to_string(workers)) +
          "/elements:" + std::to_string(elements);
      benchmark::RegisterBenchmark(
          name.c_str(),
          [body, workers, elements](benchmark::State& state) { body(state, workers, elements); })
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond)
          ->MinTime(0.1);
    }
  }
}

CaseRunner::CaseRunner(Build build, int workers, int32_t elements)
    : direct_(workers == 0), elements_(elements), host_(host::HostOptions{direct_ ? 1 : workers}) {
  // direct_ is declared before host_, so it is already set here; direct cases still get a
  // one-worker host.
  InitializeBuild(build, direct_ ? ScriptedLookup : host::Host::Callback());
}

void CaseRunner::RunJob(JobEntry entry, void* jobData) {
  if (direct_) {
    // Reset every run because ScriptedRange counts left down: one answer of [0, elements), then
    // false.
    script_ = RangeScript{1, 0, elements_};
    entry(jobData, nullptr, nullptr, &script_, 0);
  } else {
    host_.scheduler().Run(entry, jobData, elements_);
  }
}

bool ScriptedRange(void* ranges, int32_t, int32_t* begin, int32_t* end) {
  auto* script = static_cast<RangeScript*>(ranges);
  if (script->left == 0) return false;
  --script->left;
  *begin = script->begin;
  *end = script->end;
  return true;
}

uint64_t ScriptedLookup(const char* name) {
  if (std::strcmp(name, QUARL_HOST_GET_WORK_STEALING_RANGE) == 0) {
    // Only the range function is replaced; every other name goes to the reference host.
    return reinterpret_cast<uint64_t>(&ScriptedRange);
  }
  return host::Host::Resolve(name);
}

// The allocation rounds size up to a multiple of 64, so 100 bytes allocates 128, but only the
// first size bytes are zeroed.
Bytes::Bytes(size_t size)
    : data_(static_cast<uint8_t*>(std::aligned_alloc(64, (size + 63) / 64 * 64))), size_(size) {
  if (!data_) {
    std::fprintf(stderr, "quarl_bench: out of memory\n");
    std::abort();
  }
  std::memset(data_.get(), 0, size);
}

}  // namespace quarl::bench
