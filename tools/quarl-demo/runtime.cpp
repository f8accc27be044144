// The demo's own work on the host's workers (input generation, verification,
// the memcpy anchor), timing and the report lines the stages share.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "demo.h"

namespace quarl::demo {

namespace {

// A parallel-for entry of the same form as the library's jobs: it takes
// ranges from the host's range function until none is left.
void RangeBodyEntry(void* jobData, void*, void*, void* ranges, int32_t jobIndex) {
  // jobData is the RangeBody that ParallelFor passes; the loop keeps claiming ranges for this
  // jobIndex until the scheduler reports none left, and skips empty ranges. Check indexes its
  // per-worker tallies with the third argument.
  const RangeBody& body = *static_cast<const RangeBody*>(jobData);
  int32_t begin = 0;
  int32_t end = 0;
  while (host::Scheduler::GetWorkStealingRange(ranges, jobIndex, &begin, &end)) {
    if (begin < end) body(begin, end, jobIndex);
  }
}

double Seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// A fixed sequence of add, xor-shift and multiply steps, so the same input always gives the same
// 64 bits; the stages use this to make repeatable generated data.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

void ParallelFor(host::Host& host, int32_t count, const RangeBody& body) {
  // The const_cast only fits the void* job-data slot; RangeBodyEntry casts it back to const and
  // never modifies the body.
  host.Run(RangeBodyEntry, const_cast<RangeBody*>(&body), count);
}

PairedTiming TimePaired(int repeats, const std::function<void()>& job,
                        const std::function<void()>& anchor) {
  // Each side runs once untimed, and then the repeats alternate job and anchor, keeping the
  // minimum of each separately.
  job();  // warm-up: page tables, caches, worker wake-up paths
  anchor();
  PairedTiming best{1e30, 1e30};
  for (int r = 0; r < repeats; ++r) {
    best.job = std::min(best.job, Seconds(job));
    best.anchor = std::min(best.anchor, Seconds(anchor));
  }
  return best;
}

void MismatchLog::Add(std::string line) {
  // Check bodies on several workers call this at once. Lines beyond kKept are dropped, although
  // the caller's mismatch counts still include them.
  std::lock_guard<std::mutex> lock(mutex_);
  if (lines_.size() < kKept) lines_.push_back(std::move(line));
}

void Demo::ReserveCopyBuffers(size_t bytes) {
  // The buffers only grow, and growing drops the old contents. Each worker touches its own pages
  // first, in 4096-byte steps with the last one clipped: for example, 10000 bytes gives 3 pages,
  // and the last covers bytes 8192 to 9999.
  if (copyFrom.size() >= bytes) return;
  copyFrom = Array<uint8_t>(bytes);
  copyTo = Array<uint8_t>(bytes);
  const int32_t pages = static_cast<int32_t>((bytes + 4095) / 4096);
  ParallelFor(host, pages, [&](int32_t begin, int32_t end, int32_t) {
    const size_t from = static_cast<size_t>(begin) * 4096;
    const size_t to = std::min(bytes, static_cast<size_t>(end) * 4096);
    std::memset(copyFrom.data() + from, 0x5A, to - from);
    std::memset(copyTo.data() + from, 0, to - from);
  });
}

PairedTiming Demo::TimeAgainstMemcpy(JobEntry entry, void* jobData, int32_t count,
                                     int64_t trafficPerIndex, int runs) {
  // trafficPerIndex counts bytes read plus bytes written, and memcpy both reads and writes each
  // byte it copies, so it copies half. For example, 6 bytes of traffic per index becomes a 3-byte
  // copy. A runs value of zero or less falls back to the demo's repeats.
  const int64_t copied = trafficPerIndex / 2;
  ReserveCopyBuffers(static_cast<size_t>(count) * copied);
  const uint8_t* from = copyFrom.data();
  uint8_t* to = copyTo.data();
  const RangeBody copy = [=](int32_t begin, int32_t end, int32_t) {
    std::memcpy(to + begin * copied, from + begin * copied,
                static_cast<size_t>(end - begin) * copied);
  };
  return TimePaired(
      runs > 0 ? runs : repeats, [&] { host.Run(entry, jobData, count); },
      [&] { ParallelFor(host, count, copy); });
}

WorkerTally Demo::Check(int32_t count, const CheckBody& check, MismatchLog& log) {
  // There is one tally per worker, so the counts need no lock; the merged result adds up the
  // counts and keeps the largest worst.
  std::vector<WorkerTally> tallies(host.scheduler().workers());
  ParallelFor(host, count, [&](int32_t begin, int32_t end, int32_t worker) {
    check(begin, end, tallies[worker], log);
  });
  WorkerTally total;
  for (const WorkerTally& t : tallies) {
    total.checked += t.checked;
    total.mismatches += t.mismatches;
    total.special += t.special;
    total.worst = std::max(total.worst, t.worst);
  }
  return total;
}

JobEntry Demo::Entry(const char* jobName) const {
  const JobEntry entry = library.Entry(jobName);
  // A missing entry is reported through host::ReportError.
  if (!entry)
    host::ReportError(std::string("quarl-demo: the library has no entry point ") + jobName);
  return entry;
}

bool PrintReport(const StageReport& r, const MismatchLog& log, int repeats) {
  std::printf("  verified against %s: %" PRId64 " elements, %" PRId64 " %s, %" PRId64
              " mismatches\n",
              r.oracle, r.total.checked, r.total.special, r.specialName, r.total.mismatches);
  for (const std::string& line : log.lines()) std::printf("    MISMATCH %s\n", line.c_str());
  const double jobGBs = r.trafficBytes / r.timing.job * 1e-9;
  const double copyGBs = r.trafficBytes / r.timing.anchor * 1e-9;
  std::printf("  best of %d: %8.2f ms  %7.3f G elements/s  %6.2f GB/s (bytes read + written)\n",
              repeats, r.timing.job * 1e3, static_cast<double>(r.elements) / r.timing.job * 1e-9,
              jobGBs);
  std::printf("  memcpy of the same %.0f MiB traffic, same split: %8.2f ms  %6.2f GB/s\n",
              r.trafficBytes / (1 << 20), r.timing.anchor * 1e3, copyGBs);
  std::printf("  job bandwidth / memcpy bandwidth: %.2f\n", jobGBs / copyGBs);
  // A stage passes only with no mismatches and every element checked, so a check body that skipped
  // elements also fails.
  return r.total.mismatches == 0 && r.total.checked == r.elements;
}

}  // namespace quarl::demo
