// The fixed costs around a job: one call of an exported entry point, one
// range handed out, and one whole host run of a single index.
//   EntryCall/null_slot         a stub whose job is not built: load, test, return
//   EntryCall/single_index/B    HalfToFloatJob through its stub over a range
//                               function answering [0, 1), then false
//   EmptyRange/B/ranges:N       the same with N empty ranges, then false;
//                               per_range is the time per empty answer
//   HostRun/single_index/threads:N
//                               one index through the reference host's
//                               scheduler (wake N workers, wait for all)
#include <cstring>
#include <string>

#include "bench_support.h"

namespace quarl::bench {
namespace {

void BenchNullSlot(benchmark::State& state) {
  host::Host host(host::HostOptions{1});
  InitializeBuild(RunnableBuilds().back());
  int ordinal = -1;
  for (int i = 0; i < kEntryPointCount && ordinal < 0; ++i) {
    if (g_dispatchTable[i] == nullptr) ordinal = i;
  }
  if (ordinal < 0) {
    state.SkipWithError("every entry point has a job");
    return;
  }
  const JobEntry stub = kEntryStubs[ordinal];
  for (auto _ : state) {
    stub(nullptr, nullptr, nullptr, nullptr, 0);
    benchmark::ClobberMemory();
  }
  state.SetLabel(quarlJobTable[ordinal].name);
}

// HalfToFloatJob over `ranges` answers of [begin, end), then false.
void BenchScripted(benchmark::State& state, Build build, int64_t ranges, int32_t begin,
                   int32_t end) {
  host::Host host(host::HostOptions{1});
  InitializeBuild(build, ScriptedLookup);
  alignas(64) uint16_t src[16] = {0x3C00};
  alignas(64) float dst[16] = {};
  UnaryJobData record{src, dst};
  const JobEntry stub = EntryOf("HalfToFloatJob");
  RangeScript script{};
  for (auto _ : state) {
    script = RangeScript{ranges, begin, end};
    stub(&record, nullptr, nullptr, &script, 0);
    benchmark::ClobberMemory();
  }
  if (begin < end && dst[0] != 1.0f) state.SkipWithError("the job did not run");
  if (ranges > 1) {
    state.counters["per_range"] = benchmark::Counter(
        static_cast<double>(ranges),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  }
}

void BenchHostRun(benchmark::State& state, int workers) {
  host::Host host(host::HostOptions{workers});
  InitializeBuild(RunnableBuilds().back());
  uint16_t src[1] = {0x3C00};
  float dst[1] = {};
  UnaryJobData record{src, dst};
  const JobEntry stub = EntryOf("HalfToFloatJob");
  for (auto _ : state) host.scheduler().Run(stub, &record, 1);
  if (dst[0] != 1.0f) state.SkipWithError("the job did not run");
}

}  // namespace

void RegisterEntryBenchmarks() {
  benchmark::RegisterBenchmark("EntryCall/null_slot", BenchNullSlot)->MinTime(0.05);
  for (const Build build : RunnableBuilds()) {
    const std::string b = BuildName(build);
    auto singleIndex = [build](benchmark::State& s) { BenchScripted(s, build, 1, 0, 1); };
    benchmark::RegisterBenchmark(("EntryCall/single_index/" + b).c_str(), singleIndex)
        ->MinTime(0.05);
    for (const int64_t ranges : {1, 64}) {
      benchmark::RegisterBenchmark(
          ("EmptyRange/" + b + "/ranges:" + std::to_string(ranges)).c_str(),
          [build, ranges](benchmark::State& s) { BenchScripted(s, build, ranges, 0, 0); })
          ->MinTime(0.05);
    }
  }
  for (const int workers : ThreadCounts()) {
    benchmark::RegisterBenchmark(
        ("HostRun/single_index/threads:" + std::to_string(workers)).c_str(),
        [workers](benchmark::State& s) { BenchHostRun(s, workers); })
        ->UseRealTime()
        ->MinTime(0.05);
  }
}

}  // namespace quarl::bench
