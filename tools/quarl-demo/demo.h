// quarl-demo: loads the shared library like an engine, runs real work through
// the reference host's work-stealing scheduler stage by stage, checks every
// output against an independent oracle and prints how fast it ran beside the
// machine's own memory bandwidth.
#pragma once

#include <quarl/quarl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/quarl_host.h"

namespace quarl::demo {

// ---------------------------------------------------------------------------
// The processor, as the kernel and as CPUID report it
// ---------------------------------------------------------------------------

struct Processor {
  // Feature mask in the library's bit layout, only the bits that decide the
  // level (POPCNT, SSE2, SSE3, SSE4.1, SSE4.2, AVX, AVX2, FMA, F16C).
  uint32_t features = 0;
  int level = 0;           // 0..6 from the level table, as the library picks it
  bool avx2Build = false;  // the build the library runs: AVX2 for level 6
  bool f16c = false;       // F16C present and its register state enabled
  std::string vendor;
  // What /proc/cpuinfo lists of the same features, and the level they give;
  // kernelLevel is -1 when the file cannot be read.
  std::vector<std::string> kernelFlags;
  int kernelLevel = -1;
};

Processor DetectProcessor();
// The level of a mask in the library's bit layout.
int LevelOfFeatures(uint32_t features);

// ---------------------------------------------------------------------------
// Binary16 oracles
// ---------------------------------------------------------------------------

// The processor's own conversions; callable only when Processor::f16c.
float F16cHalfToFloat(uint16_t h);
uint16_t F16cFloatToHalfNearest(float x);     // round to nearest, ties to even
uint16_t F16cFloatToHalfTowardZero(float x);  // truncating

// Plain conversions written from the binary16 definition in double
// precision, for processors without F16C.  The widening gives a NaN of the
// input's sign and payload; the narrowing rounds to nearest with the tie rule
// asked for and gives 0x7E00 | sign for every NaN.
float ReferenceHalfToFloat(uint16_t h);
uint16_t ReferenceFloatToHalf(float x, bool tiesAwayFromZero);

// True when x lies exactly half-way between two adjacent finite binary16
// magnitudes below 65536 (the ties the two builds round differently).
bool IsHalfTie(float x);

uint32_t Bits(float f);
float FromBits(uint32_t u);
// A fixed pseudo-random value per index (the splitmix64 finaliser), for inputs.
uint64_t Mix(uint64_t x);

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// A 64-byte aligned array of trivially copyable elements (not initialised).
template <typename T>
class Array {
 public:
  Array() = default;
  explicit Array(size_t count)
      : data_(static_cast<T*>(std::aligned_alloc(64, (count * sizeof(T) + 63) / 64 * 64))),
        count_(count) {
    if (!data_) host::ReportError("quarl-demo: out of memory");
  }
  T* data() const { return data_.get(); }
  size_t size() const { return count_; }
  size_t bytes() const { return count_ * sizeof(T); }
  T& operator[](size_t i) const { return data_.get()[i]; }

 private:
  std::unique_ptr<T, FreeDeleter> data_;
  size_t count_ = 0;
};

// ---------------------------------------------------------------------------
// Running work on the host's workers
// ---------------------------------------------------------------------------

// Runs body(begin, end, worker) over [0, count) on every worker of the host,
// through the same scheduler and the same split as a library job of that
// count.  The demo uses it to generate inputs, verify outputs and measure
// the memcpy anchor.
using RangeBody = std::function<void(int32_t begin, int32_t end, int32_t worker)>;
void ParallelFor(host::Host& host, int32_t count, const RangeBody& body);

// Seconds of the fastest of `repeats` runs of each function, the runs of the
// two taken in turn so both see the same machine state.
struct PairedTiming {
  double job = 0;
  double anchor = 0;
};
PairedTiming TimePaired(int repeats, const std::function<void()>& job,
                        const std::function<void()>& anchor);

// A counter per worker, padded so workers do not share cache lines.
struct alignas(64) WorkerTally {
  int64_t checked = 0;
  int64_t mismatches = 0;
  int64_t special = 0;  // cases a stage singles out (ties, NaNs, ...)
  double worst = 0;     // the largest error a stage measured (Check keeps the maximum)
};

// Collects the first few mismatches a verification finds, from any worker.
class MismatchLog {
 public:
  void Add(std::string line);
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  static constexpr size_t kKept = 8;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// ---------------------------------------------------------------------------
// The demo as a whole and its stages
// ---------------------------------------------------------------------------

struct Demo {
  const host::Library& library;
  host::Host& host;
  const Processor& processor;
  bool f16cOracle;  // verify against F16C (else against the plain reference)
  int repeats;      // timed runs per measurement

  // Times `repeats` runs of a parallel-for job over `count` indices against
  // as many runs of memcpy with the same traffic over the same split (every
  // index copying trafficPerIndex / 2 bytes between two buffers kept for
  // this), taken in turn; returns the fastest of each.  `runs` overrides
  // `repeats` when positive.
  PairedTiming TimeAgainstMemcpy(JobEntry entry, void* jobData, int32_t count,
                                 int64_t trafficPerIndex, int runs = 0);
  // Runs check(begin, end, tally, log) over [0, count) on every worker and
  // sums what the workers counted.
  using CheckBody =
      std::function<void(int32_t begin, int32_t end, WorkerTally& tally, MismatchLog& log)>;
  WorkerTally Check(int32_t count, const CheckBody& check, MismatchLog& log);

  // The job's entry point; reports an error when the library lacks it.
  JobEntry Entry(const char* jobName) const;

  // Buffers of at least `bytes` each for the memcpy anchor, touched once.
  void ReserveCopyBuffers(size_t bytes);
  Array<uint8_t> copyFrom;
  Array<uint8_t> copyTo;

  // Where the light-binning stage writes its heat map (--heatmap PATH).
  std::string heatmapPath = "out/light-heatmap.png";
};

// One stage: runs its work, verifies it, prints its report and returns true
// when every check passed.
struct Stage {
  const char* name;
  bool (*run)(Demo& demo);
};

// Prints a stage's verification and throughput lines; true when every one
// of `elements` outputs was checked and none mismatched.
struct StageReport {
  const char* oracle;       // what the outputs were checked against
  const char* specialName;  // what WorkerTally::special counted
  WorkerTally total;
  int64_t elements;
  double trafficBytes;  // read plus written by one run
  PairedTiming timing;
};
bool PrintReport(const StageReport& report, const MismatchLog& log, int repeats);

// Writes an 8-bit RGB image (rows top first, 3 bytes per pixel) as a PNG
// file, creating the file's directory; on failure returns false and says why.
bool WritePng(const std::string& path, int32_t width, int32_t height,
              const std::vector<uint8_t>& rgb, std::string* error);

// The stages, in the order they run.
bool RunHalfToFloatStage(Demo& demo);
bool RunFloatToHalfStage(Demo& demo);
bool RunActivationStage(Demo& demo);
bool RunSceneStage(Demo& demo);
bool RunLightBinningStage(Demo& demo);

}  // namespace quarl::demo
