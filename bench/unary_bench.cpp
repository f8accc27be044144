// Unary element-wise jobs on f32 and binary16 in both builds, on 1, 2 and all
// cores, cache resident (16 Ki elements) and large (a 64 MiB source tensor:
// 16 Mi f32 or 32 Mi binary16 elements), always out of place (an in-place run
// takes the element-by-element path by design).
//
// Every iteration runs the job and then memcpy of the same bytes (as many as
// the job reads, copied once: the job's traffic) over the same split of the
// same index count on the same workers; ratio_to_memcpy is memcpy time / job
// time, 1 meaning as fast as memcpy.
//
// Where oneDNN has the operation (ReLU, clip, round, exp, log, logistic for
// sigmoid, tanh) its element-wise forward primitive runs over the same arrays
// with as many threads of its own; ratio_to_onednn is oneDNN time / job time.
// oneDNN fixes its instruction set per process: the AVX2 build is compared
// with oneDNN capped to AVX2, the SSE2 build with oneDNN capped to SSE4.1 (the
// lowest oneDNN offers), each only in a process running at that cap.
//
// "direct" cases call the job's stub on the benchmark thread with one range
// of all elements (oneDNN with one thread): a host run costs tens of
// microseconds of thread wake-up, which hides a cache-resident kernel.
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "bench_support.h"
#include "onednn.h"

namespace quarl::bench {
namespace {

constexpr int32_t kCacheResident = 16 << 10;
constexpr size_t kLargeBytes = size_t{64} << 20;  // of the source tensor

struct UnaryOp {
  const char* name;  // the job is name + "Job" or name + "HalfJob"
  bool params;       // UnaryParamJobData with param0, param1
  float param0, param1;
  bool positive;  // inputs in (0, 8] rather than [-8, 8]
  bool hasOneDnn;
  OneDnnAlgorithm algorithm;
  float alpha, beta;  // oneDNN's parameters of the same operation
};

// clang-format off
constexpr UnaryOp kOps[] = {
    {"Relu",    false, 0, 0,   false, true,  OneDnnAlgorithm::kRelu,     0, 0},
    {"Clip",    true,  -2, 2,  false, true,  OneDnnAlgorithm::kClip,     -2, 2},
    {"Round",   false, 0, 0,   false, true,  OneDnnAlgorithm::kRound,    0, 0},
    {"Exp",     false, 0, 0,   false, true,  OneDnnAlgorithm::kExp,      0, 0},
    {"Log",     false, 0, 0,   true,  true,  OneDnnAlgorithm::kLog,      0, 0},
    {"Sigmoid", false, 0, 0,   false, true,  OneDnnAlgorithm::kLogistic, 0, 0},
    {"Tanh",    false, 0, 0,   false, true,  OneDnnAlgorithm::kTanh,     0, 0},
    {"Erf",     false, 0, 0,   false, false, OneDnnAlgorithm::kRelu,     0, 0},
    {"Sin",     false, 0, 0,   false, false, OneDnnAlgorithm::kRelu,     0, 0},
    {"Floor",   false, 0, 0,   false, false, OneDnnAlgorithm::kRelu,     0, 0},
    {"Ceil",    false, 0, 0,   false, false, OneDnnAlgorithm::kRelu,     0, 0},
    {"Sqrt",    false, 0, 0,   true,  false, OneDnnAlgorithm::kRelu,     0, 0},
    {"Reciprocal", false, 0, 0, false, false, OneDnnAlgorithm::kRelu,    0, 0},
    {"LeakyRelu", true, 0.1f, 0, false, false, OneDnnAlgorithm::kRelu,   0, 0},
};
// clang-format on

// Inputs as activations are: uniform in [-8, 8] (or their magnitudes),
// binary16 rounded toward zero from the same f32 values.
struct Arrays {
  static constexpr size_t kF32 = kLargeBytes / 4;
  static constexpr size_t kHalf = kLargeBytes / 2;
  Bytes floats{kLargeBytes};
  Bytes positiveFloats{kLargeBytes};
  Bytes halves{kLargeBytes};
  Bytes positiveHalves{kLargeBytes};
  Bytes out{kLargeBytes};
  Bytes copyFrom{kLargeBytes};
  Bytes copyTo{kLargeBytes};

  static uint16_t HalfTowardZero(float x) {
    uint32_t u = 0;
    std::memcpy(&u, &x, 4);
    const uint32_t sign = (u >> 16) & 0x8000u;
    const int32_t exponent = static_cast<int32_t>((u >> 23) & 0xFFu) - 127 + 15;
    if (exponent <= 0) return static_cast<uint16_t>(sign);  // below 2^-14: a zero
    return static_cast<uint16_t>(sign | static_cast<uint32_t>(exponent) << 10 |
                                 (u & 0x7FFFFFu) >> 13);
  }

  Arrays() {
    uint32_t state = 2463534242u;
    for (size_t i = 0; i < kHalf; ++i) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      const float x = static_cast<float>(state) * 0x1p-28f - 8.0f;
      const float magnitude = x < 0 ? -x : x;
      const float positive = magnitude > 0 ? magnitude : 1.0f;
      if (i < kF32) {
        floats.as<float>()[i] = x;
        positiveFloats.as<float>()[i] = positive;
      }
      halves.as<uint16_t>()[i] = HalfTowardZero(x);
      positiveHalves.as<uint16_t>()[i] = HalfTowardZero(positive);
    }
  }
};

Arrays& SharedArrays() {
  static Arrays arrays;
  return arrays;
}

struct UnaryCase {
  const UnaryOp* op;
  bool half;
  Build build;
  int workers;  // 0: called directly on the benchmark thread, one range
  int32_t elements;
};

// The instruction set oneDNN must run with to be this build's comparison.
const char* OneDnnIsaFor(Build build) { return build == Build::kAvx2 ? "avx2" : "sse41"; }

struct OneDnnResult {
  double seconds = 0;  // per run, 0 when not measured
  std::string label;
};

// Mean time of oneDNN's primitive over the case's arrays, runs repeated for
// at least 0.05 s, then a pause so that its spinning threads go to sleep
// before the job is timed.
OneDnnResult MeasureOneDnn(const UnaryCase& c, const void* src, void* dst) {
  OneDnnResult result;
  if (!c.op->hasOneDnn) {
    result.label = "onednn: no such operation";
    return result;
  }
  if (!OneDnnBuiltIn()) {
    result.label = "onednn: not built in";
    return result;
  }
  const std::string isa = OneDnnIsa();
  if (isa != OneDnnIsaFor(c.build)) {
    result.label = "onednn: runs " + isa + " here, compared only at " + OneDnnIsaFor(c.build);
    return result;
  }
  const int wanted = c.workers == 0 ? 1 : c.workers;
  const int threads = SetOneDnnThreads(wanted);
  std::string why;
  const std::unique_ptr<OneDnnEltwise> eltwise = OneDnnEltwise::Create(
      c.op->algorithm, c.half, c.op->alpha, c.op->beta, src, dst, c.elements, &why);
  if (!eltwise) {
    result.label = "onednn: " + why;
    return result;
  }
  eltwise->Run();
  int64_t runs = 0;
  const double start = Now();
  double elapsed = 0;
  do {
    eltwise->Run();
    ++runs;
    elapsed = Now() - start;
  } while (elapsed < 0.05 || runs < 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  result.seconds = elapsed / static_cast<double>(runs);
  result.label = "onednn " + eltwise->Implementation() + ", " +
                 (threads < 0 ? "its own thread count (cannot be set)"
                              : std::to_string(threads) + " threads") +
                 (threads >= 0 && threads != wanted ? " (not matched)" : "");
  return result;
}

// MeasureOneDnn once per case: the benchmark library calls a case's function
// again for every trial of its iteration count.
OneDnnResult TimeOneDnn(const UnaryCase& c, const void* src, void* dst) {
  static std::map<std::tuple<const UnaryOp*, bool, Build, int, int32_t>, OneDnnResult> measured;
  const auto key = std::make_tuple(c.op, c.half, c.build, c.workers, c.elements);
  const auto found = measured.find(key);
  if (found != measured.end()) return found->second;
  return measured[key] = MeasureOneDnn(c, src, dst);
}

void BenchUnary(benchmark::State& state, const UnaryCase& c) {
  Arrays& a = SharedArrays();
  CaseRunner runner(c.build, c.workers, c.elements);
  const std::string job = std::string(c.op->name) + (c.half ? "HalfJob" : "Job");
  const JobEntry entry = EntryOf(job.c_str());
  const Bytes& source = c.half ? (c.op->positive ? a.positiveHalves : a.halves)
                               : (c.op->positive ? a.positiveFloats : a.floats);
  UnaryParamJobData paramRecord{source.as<uint8_t>(), a.out.as<uint8_t>(), c.op->param0,
                                c.op->param1};
  UnaryJobData plainRecord{source.as<uint8_t>(), a.out.as<uint8_t>()};
  void* record = c.op->params ? static_cast<void*>(&paramRecord) : &plainRecord;

  const OneDnnResult onednn = TimeOneDnn(c, source.as<uint8_t>(), a.out.as<uint8_t>());

  const int64_t elementBytes = c.half ? 2 : 4;
  const uint8_t* from = a.copyFrom.as<uint8_t>();
  uint8_t* to = a.copyTo.as<uint8_t>();
  auto copy = [=](int32_t begin, int32_t end) {
    std::memcpy(to + begin * elementBytes, from + begin * elementBytes,
                static_cast<size_t>(end - begin) * elementBytes);
  };
  double jobTime = 0, copyTime = 0;
  for (auto _ : state) {
    const double t0 = Now();
    runner.RunJob(entry, record);
    const double t1 = Now();
    runner.RunLoop(copy);
    const double t2 = Now();
    benchmark::ClobberMemory();
    state.SetIterationTime(t1 - t0);
    jobTime += t1 - t0;
    copyTime += t2 - t1;
  }
  const double runs = static_cast<double>(state.iterations());
  const double traffic = static_cast<double>(c.elements) * 2 * elementBytes;
  state.SetItemsProcessed(state.iterations() * c.elements);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(traffic));
  state.counters["memcpy_GBps"] = traffic * runs / copyTime * 1e-9;
  state.counters["ratio_to_memcpy"] = copyTime / jobTime;
  if (onednn.seconds > 0) {
    state.counters["onednn_items_per_second"] = c.elements / onednn.seconds;
    state.counters["ratio_to_onednn"] = onednn.seconds * runs / jobTime;
  }
  state.SetLabel(onednn.label);
}

}  // namespace

void RegisterUnaryBenchmarks() {
  for (const UnaryOp& op : kOps) {
    for (const bool half : {false, true}) {
      const auto large = static_cast<int32_t>(kLargeBytes / (half ? 2 : 4));
      for (const Build build : RunnableBuilds()) {
        RegisterJobCases(
            std::string(op.name) + (half ? "HalfJob" : "Job"), build, kCacheResident, large,
            [&op, half, build](benchmark::State& state, int workers, int32_t elements) {
              BenchUnary(state, UnaryCase{&op, half, build, workers, elements});
            });
      }
    }
  }
}

}  // namespace quarl::bench
