// The precision conversion jobs in both builds, on 1, 2 and all cores, cache
// resident (16 Ki elements) and large (16 Mi elements: 64 MiB of f32, beyond
// L2 everywhere and beyond L3 on most machines).  Every iteration also runs the
// anchors over the same split of the same index count on the same workers:
//   memcpy   copies 3 bytes per element, the job's traffic (2 + 4 bytes read
//            and written per element);
//   f16c     a plain F16C loop over the job's own arrays;
//   avx2     (SSE2 build only) the AVX2 build's job function on the same data.
// Counters ratio_to_X are the job's speed over the anchor's (anchor time / job
// time): 1 means as fast as the anchor, 0.5 half as fast.
//
// A run through the reference host costs tens of microseconds of thread
// wake-up, which hides a cache-resident kernel; the "direct" cases call the
// job's stub on the benchmark thread with one range of all elements (and the
// anchors as one plain loop), which shows the kernel itself.
#include <immintrin.h>

#include <cstring>
#include <string>

#include "bench_support.h"

namespace quarl::bench {
namespace {

constexpr int32_t kCacheResident = 16 << 10;  // 32 KiB of binary16, 64 KiB of f32
constexpr int32_t kLarge = 16 << 20;          // 32 MiB of binary16, 64 MiB of f32
constexpr int64_t kTrafficPerElement = 2 + 4;

// The arrays of every case, for the largest size; smaller cases use a prefix.
struct Arrays {
  Bytes halves{kLarge * sizeof(uint16_t)};  // HalfToFloatJob input
  Bytes floats{kLarge * sizeof(float)};     // FloatToHalfJob input
  Bytes wide{kLarge * sizeof(float)};       // HalfToFloatJob output
  Bytes narrow{kLarge * sizeof(uint16_t)};  // FloatToHalfJob output
  Bytes copyFrom{kLarge * kTrafficPerElement / 2};
  Bytes copyTo{kLarge * kTrafficPerElement / 2};

  Arrays() {
    // Every binary16 pattern in turn; f32 values spread over the binary16
    // normal range (magnitudes 2^-14 to 2^16, both signs), as tensor data is.
    uint32_t state = 12345;
    for (int32_t i = 0; i < kLarge; ++i) {
      halves.as<uint16_t>()[i] = static_cast<uint16_t>(i);
      state = state * 1664525u + 1013904223u;
      const uint32_t bits =
          (state & 0x80000000u) | (113u + (state >> 8) % 30u) << 23 | (state * 2654435761u >> 9);
      std::memcpy(floats.as<float>() + i, &bits, 4);
    }
  }
};

Arrays& SharedArrays() {
  static Arrays arrays;
  return arrays;
}

__attribute__((target("avx,f16c"))) void F16cWiden(const uint16_t* src, float* dst, int32_t begin,
                                                   int32_t end) {
  int32_t i = begin;
  for (; i + 8 <= end; i += 8) {
    _mm256_storeu_ps(dst + i,
                     _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
  }
  for (; i < end; ++i) dst[i] = _cvtsh_ss(src[i]);
}

__attribute__((target("avx,f16c"))) void F16cNarrow(const float* src, uint16_t* dst, int32_t begin,
                                                    int32_t end) {
  int32_t i = begin;
  for (; i + 8 <= end; i += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT));
  }
  for (; i < end; ++i) dst[i] = static_cast<uint16_t>(_cvtss_sh(src[i], _MM_FROUND_TO_NEAREST_INT));
}

struct ConvertCase {
  bool widen;  // HalfToFloatJob, else FloatToHalfJob
  Build build;
  int workers;  // 0: called directly on the benchmark thread, one range
  int32_t elements;
};

void BenchConvert(benchmark::State& state, const ConvertCase& c) {
  Arrays& a = SharedArrays();
  CaseRunner runner(c.build, c.workers, c.elements);
  const char* job = c.widen ? "HalfToFloatJob" : "FloatToHalfJob";
  const JobEntry entry = EntryOf(job);
  UnaryJobData record = c.widen ? UnaryJobData{a.halves.as<uint16_t>(), a.wide.as<float>()}
                                : UnaryJobData{a.floats.as<float>(), a.narrow.as<uint16_t>()};
  // The other build's function, callable directly: both builds share the
  // bound host-function table.
  const JobEntry avx2Entry = c.build == Build::kSse2 && RunnableBuilds().size() == 2
                                 ? kAvx2Routines.jobs[OrdinalOf(job)]
                                 : nullptr;
  const bool f16c = MachineHasF16c();

  const uint8_t* from = a.copyFrom.as<uint8_t>();
  uint8_t* to = a.copyTo.as<uint8_t>();
  constexpr int64_t kCopied = kTrafficPerElement / 2;
  auto copy = [=](int32_t begin, int32_t end) {
    std::memcpy(to + begin * kCopied, from + begin * kCopied,
                static_cast<size_t>(end - begin) * kCopied);
  };
  auto f16cLoop = [&](int32_t begin, int32_t end) {
    if (c.widen) {
      F16cWiden(a.halves.as<uint16_t>(), a.wide.as<float>(), begin, end);
    } else {
      F16cNarrow(a.floats.as<float>(), a.narrow.as<uint16_t>(), begin, end);
    }
  };

  double jobTime = 0, copyTime = 0, f16cTime = 0, avx2Time = 0;
  for (auto _ : state) {
    const double t0 = Now();
    runner.RunJob(entry, &record);
    const double t1 = Now();
    runner.RunLoop(copy);
    const double t2 = Now();
    if (f16c) runner.RunLoop(f16cLoop);
    const double t3 = Now();
    if (avx2Entry) runner.RunJob(avx2Entry, &record);
    const double t4 = Now();
    benchmark::ClobberMemory();
    state.SetIterationTime(t1 - t0);
    jobTime += t1 - t0;
    copyTime += t2 - t1;
    f16cTime += t3 - t2;
    avx2Time += t4 - t3;
  }
  const double runs = static_cast<double>(state.iterations());
  const double traffic = static_cast<double>(c.elements) * kTrafficPerElement;
  state.SetItemsProcessed(state.iterations() * c.elements);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(traffic));
  state.counters["memcpy_GBps"] = traffic * runs / copyTime * 1e-9;
  state.counters["ratio_to_memcpy"] = copyTime / jobTime;
  if (f16c) state.counters["ratio_to_f16c"] = f16cTime / jobTime;
  if (avx2Entry) state.counters["ratio_to_avx2"] = avx2Time / jobTime;
}

}  // namespace

void RegisterConvertBenchmarks() {
  for (const bool widen : {true, false}) {
    for (const Build build : RunnableBuilds()) {
      RegisterJobCases(widen ? "HalfToFloatJob" : "FloatToHalfJob", build, kCacheResident, kLarge,
                       [widen, build](benchmark::State& state, int workers, int32_t elements) {
                         BenchConvert(state, ConvertCase{widen, build, workers, elements});
                       });
    }
  }
}

}  // namespace quarl::bench
