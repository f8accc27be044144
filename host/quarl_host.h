// The reference host: a small, strict stand-in for the engine that loads and
// drives the library.  Tests, benchmarks and the demo use it.  It checks every
// call it can see and reports misuse through the error handler, naming the
// call, the pointer and the allocator.
#pragma once

#include <quarl/quarl.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarl::host {

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// Receives every misuse the host detects.  The default handler prints the
// message to stderr and aborts the process; tests install one that fails the
// running test.
using ErrorHandler = std::function<void(const std::string& message)>;
void SetErrorHandler(ErrorHandler handler);  // null restores the default
void ReportError(const std::string& message);

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

enum class MemoryCallKind { kMalloc, kFree, kMallocTracked, kFreeTracked };

struct MemoryCall {
  MemoryCallKind kind;
  void* pointer;       // returned block (allocations) or the argument (frees)
  int64_t size;        // allocations only
  int32_t alignment;   // allocations only
  int32_t allocator;
  int32_t reserved;    // MallocTracked's fourth argument
};

// Malloc/Free/MallocTracked/FreeTracked with checks: alignment a nonzero power
// of two, the block fulfils it, a free names the allocator the block came
// from and a live block of the same family (tracked or not), no double free.
// New blocks are filled with the poison byte.  Thread-safe.
class Memory {
 public:
  Memory();
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  void* Malloc(int64_t size, int32_t alignment, int32_t allocator);
  void Free(void* pointer, int32_t allocator);
  void* MallocTracked(int64_t size, int32_t alignment, int32_t allocator, int32_t reserved);
  void FreeTracked(void* pointer, int32_t allocator);

  // Every call in order (a log under a lock).
  std::vector<MemoryCall> Calls() const;
  void ClearCalls();
  // Calls of one kind with one allocator; allocator -1 counts all.
  int64_t CallCount(MemoryCallKind kind, int32_t allocator = -1) const;
  int64_t BytesAllocated(int32_t allocator = -1) const;  // sum of sizes
  size_t LiveBlocks() const;

  // End of a job run: releases the Scratch (2) blocks allocated with Malloc
  // that the job left to the host, and reports every other block still live
  // (a leak) before releasing it.
  void EndRun();

  // Guard-page mode: every block is placed as late as its alignment allows
  // before a PROT_NONE page, so a read or write past its end faults.  The
  // check is exact when the size is a multiple of the alignment; otherwise up
  // to alignment - 1 bytes of slack precede the guard page.  Off by default;
  // applies to blocks allocated while it is on.
  void SetGuardPages(bool on);
  void SetPoisonByte(uint8_t value);

  // Arena mode, as an engine's per-frame scratch allocator works: Malloc with
  // the Scratch allocator (2) carves blocks from a bump arena without the
  // host's lock, does not poison them and does not log the call (CallCount
  // and BytesAllocated still count it); EndRun empties the arena.  The
  // blocks are not live blocks of the host, so a Free of one is reported as
  // an unknown pointer.  Guard-page mode takes precedence.  Off by default;
  // the benchmarks turn it on, the tests keep the checking allocator.
  void SetScratchArena(bool on);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Shared memory by 16-byte key
// ---------------------------------------------------------------------------

struct SharedMemoryRequest {
  std::array<uint8_t, 16> key;
  uint32_t size;
  uint32_t alignment;
};

// GetOrCreateSharedMemory: the first request for a key creates a zeroed block
// of that size and alignment; later requests with that key return the same
// block (a request for a larger size than the block's is reported).
class SharedMemory {
 public:
  SharedMemory();
  ~SharedMemory();
  void* GetOrCreate(const void* key, uint32_t size, uint32_t alignment);
  std::vector<SharedMemoryRequest> Requests() const;
  void ClearRequests();
  // The block under a key, or null.
  void* Find(const void* key) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Scheduler
// ---------------------------------------------------------------------------

// One answer of a scripted range function: `result` is the raw value left in
// the return register (only its low byte means true/false to the library).
struct ScriptedRange {
  int32_t begin;
  int32_t end;
  uint32_t result;
};

struct RangeCall {  // what a scripted run saw the job pass in
  void* ranges;
  int32_t jobIndex;
};

// The host's record behind the WorkStealingRanges pointer.  Opaque to jobs,
// except that the pointer at byte offset 16 leads to one {begin, end} pair of
// int32 per job index (each worker's initial share of the run), which the
// static schedule of the transform job reads.
struct WorkStealingRanges;

struct RunOptions {
  int32_t batch = 0;        // indices a worker takes at a time; 0: the whole share on one
                            // worker, a quarter of a share on several
  uint64_t randomSplits = 0;  // nonzero: seed of random batch sizes (1..2*batch)
  void* reserved1 = nullptr;  // passed as the entry's second argument
};

// N workers: the thread that calls Run is worker 0, and N - 1 persistent
// threads are workers 1 .. N - 1.  Run() hands every worker its contiguous
// share of [0, count), taken in batches; a worker whose share is done steals
// half of the largest remaining share.  The jobIndex a job sees is its worker
// number.  Runs are sequential: Run returns when every worker has returned.
class Scheduler {
 public:
  explicit Scheduler(int workers);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  int workers() const;
  void Run(JobEntry entry, void* jobData, int32_t count, const RunOptions& options = {});

  // Calls entry once per script on the calling thread, with jobIndex =
  // jobIndexBase + script number, answering its range requests from the
  // script in order; after the script is used up the answer is false (0).
  // Returns the requests seen, in order.
  static std::vector<RangeCall> RunScripted(JobEntry entry, void* jobData,
                                            const std::vector<std::vector<ScriptedRange>>& scripts,
                                            int32_t jobIndexBase = 4, void* reserved1 = nullptr);

  // The range function for both the records of Run and those of RunScripted
  // (each record starts with a tag that says which it is), with the library's
  // reading of the result: its low byte.
  static bool GetWorkStealingRange(void* ranges, int32_t jobIndex, int32_t* begin, int32_t* end);
  // The same function with its whole 32-bit result (a scripted answer's raw
  // `result`): this is the address the host answers for the
  // GetWorkStealingRange name.
  static uint32_t GetWorkStealingRangeRaw(void* ranges, int32_t jobIndex, int32_t* begin,
                                          int32_t* end);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// The host as a whole and its lookup callback
// ---------------------------------------------------------------------------

struct HostOptions {
  int workers = 0;  // 0: std::thread::hardware_concurrency()
};

// Owns one Memory, SharedMemory and Scheduler and answers lookups with its
// host functions.  The host functions carry no context, so one Host at a time
// is current (the most recently constructed live one); its callback() routes
// to it.  quarl_abort reports an error when it is ever called.
class Host {
 public:
  explicit Host(const HostOptions& options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  static Host* Current();

  // The lookup callback: resolves the 15 host-function names (unknown names
  // answer 0 and are reported as errors unless an override answers them).
  static LookupCallback Callback();

  // Recording mode: every name asked of the callback, in order.
  void SetRecording(bool on);
  std::vector<std::string> Lookups() const;
  void ClearLookups();
  // Answers lookups instead of the host's own functions while set.
  void SetLookupOverride(std::function<uint64_t(const char* name)> override);
  // The address this host answers for a name (0 for unknown names).
  static uint64_t Resolve(const char* name);

  Memory& memory();
  SharedMemory& shared();
  Scheduler& scheduler();

  // One parallel-for run over [0, count) on all workers, then Memory::EndRun.
  void Run(JobEntry entry, void* jobData, int32_t count, const RunOptions& options = {});
  // A single-run job, called once on the calling thread, then Memory::EndRun.
  void RunSingle(JobEntry entry, void* jobData);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// The shared library, loaded like an engine loads it
// ---------------------------------------------------------------------------

class Library {
 public:
  // dlopen()s the library; reports an error when it cannot.
  explicit Library(const std::string& path);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Calls the exported quarl.initialize with `callback`.
  void Initialize(LookupCallback callback) const;
  // Entry point of a job by name (the first of two for the jobs that have
  // two), resolved through its identifier in the job table; null if absent.
  JobEntry Entry(const char* jobName) const;
  void* Symbol(const char* exportName) const;

 private:
  void* handle_;
};

// Where the shared library of this build tree lives (QUARL_LIBRARY_PATH
// environment variable first, then the path compiled in), for tests and tools.
std::string DefaultLibraryPath();

}  // namespace quarl::host
