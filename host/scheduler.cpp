// The work-stealing scheduler and the scripted range function.
//
// One range function serves two kinds of record: the record of a real run
// (WorkStealingRanges) and the record of a scripted run (ScriptedRanges).
// Both start with a 32-bit tag, so the single host function the library
// binds tells them apart without any global state.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cstddef>
#include <cstring>

#include "host/internal.h"
#include "host/quarl_host.h"

namespace quarl::host {
namespace {

constexpr uint32_t kStealingTag = 0x51575352u;  // a record of Scheduler::Run
constexpr uint32_t kScriptedTag = 0x51534352u;  // a record of Scheduler::RunScripted

// One worker's share of the index space, packed as {begin (low 32 bits),
// end (high 32 bits)} so that a single compare-and-swap moves either end.
// The value is the whole state of the share, so a successful CAS is sound
// even if the share went through other values in between.
struct alignas(64) WorkerShare {
  std::atomic<uint64_t> range{0};
  uint64_t random = 0;  // batch-size generator, touched only by the owner
};

uint64_t Pack(int32_t begin, int32_t end) {
  return uint64_t{static_cast<uint32_t>(begin)} | uint64_t{static_cast<uint32_t>(end)} << 32;
}
int32_t BeginOf(uint64_t range) { return static_cast<int32_t>(static_cast<uint32_t>(range)); }
int32_t EndOf(uint64_t range) { return static_cast<int32_t>(static_cast<uint32_t>(range >> 32)); }

uint64_t SplitMix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The record of a scripted run: one script, answered in order.
struct ScriptedRanges {
  uint32_t tag;
  int32_t unused;
  const std::vector<ScriptedRange>* script;
  const int32_t* staticPairs;  // null: a scripted run has no static schedule
  size_t next;
  std::vector<RangeCall>* calls;
};
static_assert(offsetof(ScriptedRanges, staticPairs) == 16, "static-schedule pointer offset");

thread_local const void* t_workerOf = nullptr;  // the scheduler whose worker this thread is

}  // namespace

struct WorkStealingRanges {
  uint32_t tag;
  int32_t workers;
  int32_t batch;
  int32_t randomSplits;         // nonzero: batch sizes drawn from 1..2*batch
  const int32_t* staticPairs;   // offset 16: {begin, end} per job index
  WorkerShare* shares;
  // Indices not yet handed to a job.  Shares alone cannot tell "done" from
  // "a thief holds a range it has not stored yet", so the run ends only when
  // this reaches 0; after that every call answers false.
  std::atomic<int64_t> unhanded{0};

  uint32_t Next(int32_t jobIndex, int32_t* begin, int32_t* end);
};
static_assert(offsetof(WorkStealingRanges, staticPairs) == 16, "static-schedule pointer offset");

// Takes the next batch of the caller's own share; once that is empty, steals
// the upper half of the largest remaining share of another worker and makes
// it the caller's own.  False once every index has been handed out.
uint32_t WorkStealingRanges::Next(int32_t jobIndex, int32_t* begin, int32_t* end) {
  if (jobIndex < 0 || jobIndex >= workers) {
    ReportError("GetWorkStealingRange(" + internal::PointerText(this) + ", jobIndex " +
                std::to_string(jobIndex) + "): job index outside the run's " +
                std::to_string(workers) + " workers");
    return 0;
  }
  WorkerShare& own = shares[jobIndex];
  int64_t size = batch;
  if (randomSplits != 0) size = 1 + static_cast<int64_t>(SplitMix64(own.random) % (2 * uint64_t(batch)));

  uint64_t current = own.range.load();
  while (BeginOf(current) < EndOf(current)) {
    const int32_t first = BeginOf(current);
    const int32_t last = EndOf(current);
    const int32_t split = static_cast<int32_t>(std::min<int64_t>(last, first + size));
    if (own.range.compare_exchange_weak(current, Pack(split, last))) {
      unhanded.fetch_sub(split - first);
      *begin = first;
      *end = split;
      return 1;
    }
  }

  for (;;) {
    int victim = -1;
    int64_t largest = 0;
    uint64_t seen = 0;
    for (int w = 0; w < workers; ++w) {
      if (w == jobIndex) continue;
      const uint64_t range = shares[w].range.load();
      const int64_t remaining = int64_t{EndOf(range)} - BeginOf(range);
      if (remaining > largest) {
        largest = remaining;
        victim = w;
        seen = range;
      }
    }
    if (victim < 0) {
      if (unhanded.load() == 0) return 0;
      // Every share looked empty, yet some range is between a thief's steal
      // and its store (or a claim and its count): look again.
      std::this_thread::yield();
      continue;
    }
    const int32_t last = EndOf(seen);
    const int32_t middle = static_cast<int32_t>(last - (largest + 1) / 2);
    if (shares[victim].range.compare_exchange_strong(seen, Pack(BeginOf(seen), middle))) {
      const int32_t split = static_cast<int32_t>(std::min<int64_t>(last, middle + size));
      // The caller's own share is empty and nobody else grows it, so a plain
      // store cannot lose a concurrent thief's update.
      own.range.store(Pack(split, last));
      unhanded.fetch_sub(split - middle);
      *begin = middle;
      *end = split;
      return 1;
    }
  }
}

// Hand-offs between the calling thread and the workers first spin for a
// short while and only then block: a run of a few microseconds would
// otherwise wait tens of microseconds for a sleeping thread to wake, which
// is not what an engine's job system costs and would swamp the jobs' own
// time in the benchmarks.
constexpr auto kWorkerSpin = std::chrono::microseconds(200);  // after a run, waiting for the next
constexpr auto kCallerSpin = std::chrono::microseconds(500);  // waiting for the workers to finish

// Spins until done() holds or `budget` has passed; true if it holds.
template <typename Done>
bool SpinUntil(const Done& done, std::chrono::microseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (int round = 0;; ++round) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    // Let a worker that shares this core run, and look at the clock now and
    // then rather than on every turn.
    if (round % 4 == 3) std::this_thread::yield();
    if (std::chrono::steady_clock::now() >= deadline) return done();
  }
}

struct Scheduler::Impl {
  int workers = 1;
  // Worker 0 is the thread that calls Run; these are workers 1 .. workers - 1.
  std::vector<std::thread> threads;

  // A run is published by writing `entry`, `jobData`, `reserved1`, the
  // record and `pending` and then bumping `generation` (release); a worker
  // that sees the new generation (acquire) sees all of them.
  std::atomic<uint64_t> generation{0};
  std::atomic<int> pending{0};  // workers 1.. still inside the current run
  std::atomic<bool> stop{false};
  JobEntry entry = nullptr;
  void* jobData = nullptr;
  void* reserved1 = nullptr;

  // Sleeping sides block on these; every change of the value a sleeper
  // waits for is made or followed under `mutex`, so no wake-up is lost.
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;

  WorkStealingRanges record{};
  std::unique_ptr<WorkerShare[]> shares;
  std::vector<int32_t> staticPairs;

  std::mutex runMutex;  // one run at a time

  void WorkerMain(int index);
  void CallJob(int index) {
    const void* const outer = t_workerOf;
    t_workerOf = this;
    entry(jobData, reserved1, nullptr, &record, index);
    t_workerOf = outer;
  }
};

void Scheduler::Impl::WorkerMain(int index) {
  uint64_t seen = 0;
  for (;;) {
    const auto published = [&] {
      return stop.load(std::memory_order_acquire) ||
             generation.load(std::memory_order_acquire) != seen;
    };
    if (!SpinUntil(published, kWorkerSpin)) {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, published);
    }
    if (stop.load(std::memory_order_acquire)) return;
    seen = generation.load(std::memory_order_acquire);
    CallJob(index);
    if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // The caller may be between its last look at `pending` and its sleep;
      // taking the mutex orders this notification after that sleep began.
      { std::lock_guard<std::mutex> lock(mutex); }
      done.notify_all();
    }
  }
}

Scheduler::Scheduler(int workers) : impl_(std::make_unique<Impl>()) {
  if (workers < 1) {
    ReportError("Scheduler(" + std::to_string(workers) + "): needs at least one worker");
    workers = 1;
  }
  impl_->workers = workers;
  impl_->shares = std::make_unique<WorkerShare[]>(static_cast<size_t>(workers));
  impl_->staticPairs.assign(2 * static_cast<size_t>(workers), 0);
  WorkStealingRanges& record = impl_->record;
  record.tag = kStealingTag;
  record.workers = workers;
  record.staticPairs = impl_->staticPairs.data();
  record.shares = impl_->shares.get();
  impl_->threads.reserve(static_cast<size_t>(workers - 1));
  for (int w = 1; w < workers; ++w) impl_->threads.emplace_back([this, w] { impl_->WorkerMain(w); });
}

Scheduler::~Scheduler() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stop.store(true, std::memory_order_release);
  }
  impl_->wake.notify_all();
  for (std::thread& thread : impl_->threads) thread.join();
}

int Scheduler::workers() const { return impl_->workers; }

void Scheduler::Run(JobEntry entry, void* jobData, int32_t count, const RunOptions& options) {
  const auto call = [&] { return "Scheduler::Run(count " + std::to_string(count) + ")"; };
  if (t_workerOf == impl_.get()) {
    ReportError(call() + ": called from one of the scheduler's own workers");
    return;
  }
  if (entry == nullptr) return ReportError(call() + ": null entry point");
  if (count < 0) return ReportError(call() + ": negative count");
  if (options.batch < 0) return ReportError(call() + ": negative batch " + std::to_string(options.batch));

  std::lock_guard<std::mutex> run(impl_->runMutex);
  Impl& s = *impl_;
  const int workers = s.workers;
  WorkStealingRanges& record = s.record;
  // One worker has nobody to steal from: its whole share is one range.
  // Several take a quarter of a share at a time, so that a worker that
  // finishes early finds work left to steal while every range still spans
  // enough indices for a job to share operand blocks across them (matrix
  // products on two workers measured 1.5 times one worker with a sixteenth
  // of a share and 1.8 to 2 times with a quarter).
  record.batch = options.batch > 0 ? options.batch
                 : workers == 1   ? std::max(1, count)
                                  : std::max(1, count / (workers * 4));
  record.randomSplits = options.randomSplits != 0;
  record.unhanded.store(count);
  for (int w = 0; w < workers; ++w) {
    const auto first = static_cast<int32_t>(int64_t{count} * w / workers);
    const auto last = static_cast<int32_t>(int64_t{count} * (w + 1) / workers);
    s.shares[w].range.store(Pack(first, last));
    s.shares[w].random = options.randomSplits ^ (0xD1B54A32D192ED03ull * uint64_t(w + 1));
    s.staticPairs[2 * w] = first;
    s.staticPairs[2 * w + 1] = last;
  }
  s.entry = entry;
  s.jobData = jobData;
  s.reserved1 = options.reserved1;
  if (workers > 1) {
    s.pending.store(workers - 1, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.generation.fetch_add(1, std::memory_order_release);
    }
    s.wake.notify_all();
  }
  s.CallJob(0);
  if (workers > 1) {
    const auto finished = [&] { return s.pending.load(std::memory_order_acquire) == 0; };
    if (!SpinUntil(finished, kCallerSpin)) {
      std::unique_lock<std::mutex> lock(s.mutex);
      s.done.wait(lock, finished);
    }
  }
}

std::vector<RangeCall> Scheduler::RunScripted(JobEntry entry, void* jobData,
                                              const std::vector<std::vector<ScriptedRange>>& scripts,
                                              int32_t jobIndexBase, void* reserved1) {
  std::vector<RangeCall> calls;
  for (size_t k = 0; k < scripts.size(); ++k) {
    ScriptedRanges record{kScriptedTag, 0, &scripts[k], nullptr, 0, &calls};
    entry(jobData, reserved1, nullptr, &record, jobIndexBase + static_cast<int32_t>(k));
  }
  return calls;
}

uint32_t Scheduler::GetWorkStealingRangeRaw(void* ranges, int32_t jobIndex, int32_t* begin,
                                            int32_t* end) {
  const auto call = [&] {
    return "GetWorkStealingRange(" + internal::PointerText(ranges) + ", jobIndex " +
           std::to_string(jobIndex) + ", " + internal::PointerText(begin) + ", " +
           internal::PointerText(end) + ")";
  };
  if (ranges == nullptr || begin == nullptr || end == nullptr) {
    ReportError(call() + ": null argument");
    return 0;
  }
  uint32_t tag;
  std::memcpy(&tag, ranges, sizeof tag);
  if (tag == kStealingTag) return static_cast<WorkStealingRanges*>(ranges)->Next(jobIndex, begin, end);
  if (tag != kScriptedTag) {
    ReportError(call() + ": not a ranges record of this host");
    return 0;
  }
  auto& record = *static_cast<ScriptedRanges*>(ranges);
  record.calls->push_back({ranges, jobIndex});
  if (record.next >= record.script->size()) return 0;
  const ScriptedRange& answer = (*record.script)[record.next++];
  *begin = answer.begin;
  *end = answer.end;
  return answer.result;
}

bool Scheduler::GetWorkStealingRange(void* ranges, int32_t jobIndex, int32_t* begin, int32_t* end) {
  return (GetWorkStealingRangeRaw(ranges, jobIndex, begin, end) & 0xFFu) != 0;
}

}  // namespace quarl::host
