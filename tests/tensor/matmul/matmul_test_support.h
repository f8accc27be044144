// Shared pieces of the matrix-product tests: scalar models of the summation
// orders, binary16 references, canary-guarded buffers and
// address-space reservations for huge leading dimensions.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/guarded_buffer.h"
#include "support/f16c_reference.h"

namespace quarl::test::matmul {

// --- binary16 ----------------------------------------------------------------

// Exact widening, from the format's definition.
inline float WidenHalf(uint16_t h) { return static_cast<float>(HalfValue(h)); }

// What the build's narrowing gives: the processor's ties-to-even conversion
// (AVX2) or nearest with ties away from zero (SSE2).
inline uint16_t NarrowHalf(float x, bool avx2) {
  return avx2 ? F16cFloatToHalf(x) : Sse2FloatToHalfExpected(x);
}

// --- the summation orders, one output element at a time -----------------

// Products of one element: p(k) = a[k] * b[k].
struct Terms {
  std::vector<float> a, b;
};

inline float Step(float s, float a, float b, bool fused) {
  return fused ? std::fma(a, b, s) : s + a * b;
}

// Plain k order from `c`.
inline float KOrder(float c, const Terms& t, bool fused, size_t from = 0) {
  for (size_t k = from; k < t.a.size(); ++k) c = Step(c, t.a[k], t.b[k], fused);
  return c;
}

// ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7)) and its 4-wide form:
// pairs m and m + n/2, recursively.
inline float FoldPairs(std::vector<float> s) {
  while (s.size() > 1) {
    const size_t half = s.size() / 2;
    for (size_t m = 0; m < half; ++m) s[m] = s[m] + s[m + half];
    s.resize(half);
  }
  return s[0];
}

// S running sums over the first `depth` terms, c in sum 0.
inline std::vector<float> RunningSums(float c, const Terms& t, int sums, size_t depth, bool fused) {
  std::vector<float> s(sums, 0.0f);
  s[0] = c;
  for (size_t k = 0; k < depth; ++k) s[k % sums] = Step(s[k % sums], t.a[k], t.b[k], fused);
  return s;
}

// The tile kernels' main path: 4 sums (SSE2) or 8 fused sums (AVX2).
inline float TilePartialSums(float c, const Terms& t, bool avx2) {
  return FoldPairs(RunningSums(c, t, avx2 ? 8 : 4, t.a.size(), avx2));
}

// The tiled jobs' order for one output element: the running value v takes
// every depth block of 16 terms (zero products past the end) through the
// tile kernels' main path; a binary16 tile is narrowed after every block.
inline float TiledOrder(float v, const Terms& t, bool avx2, bool halfTile = false) {
  for (size_t k0 = 0; k0 < t.a.size(); k0 += 16) {
    Terms block;
    for (size_t k = k0; k < k0 + 16; ++k) {
      block.a.push_back(k < t.a.size() ? t.a[k] : 0.0f);
      block.b.push_back(k < t.b.size() ? t.b[k] : 0.0f);
    }
    v = TilePartialSums(v, block, avx2);
    if (halfTile) v = WidenHalf(NarrowHalf(v, avx2));
  }
  return v;
}

// The SSE2 fallback of the f32 transposed-left tile kernel.
inline float FixedTree(float c, const Terms& t) {
  float p[16];
  for (int k = 0; k < 16; ++k) p[k] = t.a[k] * t.b[k];
  const float t1 = (p[2] + p[1]) + (p[0] + c);
  const float t2 = (p[5] + (p[4] + p[3])) + t1;
  const float t3 = (p[9] + (p[8] + (p[7] + p[6]))) + t2;
  const float t4 = (p[14] + (p[13] + (p[12] + (p[11] + p[10])))) + t3;
  return p[15] + t4;
}

// The block kernel's order over t.a.size() terms.
inline float BlockOrder(float c, const Terms& t, bool avx2, bool plain = false) {
  const size_t depth = t.a.size();
  const size_t sums = avx2 ? 32 : 8;
  if (plain || depth < sums) return KOrder(c, t, avx2);
  const size_t m = depth - depth % sums;
  std::vector<float> s = RunningSums(c, t, static_cast<int>(sums), m, avx2);
  if (avx2) {
    std::vector<float> lanes(8);
    for (int l = 0; l < 8; ++l) lanes[l] = (s[l] + s[8 + l]) + (s[16 + l] + s[24 + l]);
    s = lanes;
  }
  return KOrder(FoldPairs(s), t, avx2, m);
}

// --- data ------------------------------------------------------------------

// Floats of both signs spread over 2^lo .. 2^hi, with a few signed zeros.
inline std::vector<float> WideFloats(size_t n, std::mt19937& rng, int lo = -20, int hi = 20) {
  std::uniform_real_distribution<float> mant(1.0f, 2.0f);
  std::uniform_int_distribution<int> expo(lo, hi);
  std::uniform_int_distribution<int> pick(0, 31);
  std::vector<float> v(n);
  for (auto& x : v) {
    const int p = pick(rng);
    x = p == 0 ? 0.0f : p == 1 ? -0.0f : std::ldexp(mant(rng), expo(rng)) * (p & 2 ? -1.0f : 1.0f);
  }
  return v;
}

inline std::vector<float> SmallInts(size_t n, std::mt19937& rng, int range = 4) {
  std::uniform_int_distribution<int> d(-range, range);
  std::vector<float> v(n);
  for (auto& x : v) x = static_cast<float>(d(rng));
  return v;
}

// A NaN whose payload no arithmetic produces from ordinary data.
inline constexpr uint32_t kCanaryBits = 0x7FA5A5A5u;
inline float Canary() { return FromBits(kCanaryBits); }

// `size` usable elements after `pad` canary elements, the last one ending at
// a no-access page: every operand of the matrix tests catches a read or
// write past its end.
template <typename T>
using Guarded = PageGuardedBuffer<T>;

// A stretch of address space with no access, in which single rows can be
// made usable: lets a kernel run with a leading dimension of hundreds of
// millions of elements while only its 16 rows exist.
class Reservation {
 public:
  explicit Reservation(size_t bytes) : bytes_(bytes) {
    base_ = static_cast<char*>(
        mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (base_ == MAP_FAILED) base_ = nullptr;
  }
  ~Reservation() {
    if (base_) munmap(base_, bytes_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  char* base() const { return base_; }
  // Makes [p, p + bytes) readable and writable.
  void Open(const void* p, size_t bytes) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t lo = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    const uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + bytes + page - 1) & ~(page - 1);
    mprotect(reinterpret_cast<void*>(lo), hi - lo, PROT_READ | PROT_WRITE);
  }

 private:
  char* base_;
  size_t bytes_;
};

// A 16-row operand with a (possibly huge) leading dimension in its own
// reservation: row k starts at element k * ld of origin().
template <typename T>
class SparseRows {
 public:
  SparseRows(int64_t ld, int rows, int cols)
      : ld_(ld), cols_(cols),
        reservation_(static_cast<size_t>((std::llabs(ld) * (rows - 1) + cols) * sizeof(T)) + 8192) {
    origin_ = reinterpret_cast<T*>(reservation_.base() + 4096) + (ld < 0 ? -ld * (rows - 1) : 0);
    for (int k = 0; k < rows; ++k) reservation_.Open(origin_ + k * ld, cols * sizeof(T));
  }
  bool ok() const { return reservation_.base() != nullptr; }
  T* origin() const { return origin_; }
  T* row(int k) const { return origin_ + k * ld_; }

 private:
  int64_t ld_;
  int cols_;
  Reservation reservation_;
  T* origin_ = nullptr;
};

}  // namespace quarl::test::matmul

namespace quarl::test::matmul {

// Tiles of 16 covering n.
inline int32_t TilesOf(int32_t n) { return (n + 15) / 16; }

// Row-major rows x cols -> its transpose, stored cols x rows.
inline std::vector<float> Transposed(const std::vector<float>& v, int32_t rows, int32_t cols) {
  std::vector<float> t(v.size());
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < cols; ++j) t[size_t(j) * rows + i] = v[size_t(i) * cols + j];
  }
  return t;
}

// Float values as binary16 (exact for the small integers the tests use).
inline std::vector<uint16_t> ToHalf(const std::vector<float>& v) {
  std::vector<uint16_t> h(v.size());
  for (size_t i = 0; i < v.size(); ++i) h[i] = F16cFloatToHalf(v[i]);
  return h;
}

// Bound on |computed - exact| for a sum of `terms` products evaluated in f32
// in any order, given the sum of |products| and |initial value|.
inline double F32SumBound(int64_t terms, double magnitude) {
  return 2.0 * static_cast<double>(terms + 2) * 0x1p-24 * magnitude + 1e-30;
}

}  // namespace quarl::test::matmul

namespace quarl::test::matmul {

// The Malloc sizes one index of a 16x16-tile job takes, in order: the output
// tile when it crosses the output edge, then, in order of first need over the
// depth blocks, one block of each operand when some depth block crosses one
// of that operand's edges (its own edge, or a ragged end of the depth; for
// the second operand, the end of its secondRows rows when that is given).
inline void AppendTileScratch(std::vector<int64_t>& sizes, bool edgeOut, bool edgeFirst,
                              bool edgeSecond, int32_t depth, int64_t outBytes,
                              int64_t firstBytes, int64_t secondBytes, int32_t secondRows = -1) {
  if (edgeOut) sizes.push_back(outBytes);
  const int32_t secondEnd = secondRows >= 0 ? secondRows : depth;
  bool haveFirst = false, haveSecond = false;
  for (int32_t k0 = 0; k0 < depth; k0 += 16) {
    const bool ragged = k0 + 16 > depth;
    if (!haveFirst && (edgeFirst || ragged)) sizes.push_back(firstBytes), haveFirst = true;
    if (!haveSecond && (edgeSecond || k0 + 16 > secondEnd)) {
      sizes.push_back(secondBytes), haveSecond = true;
    }
  }
}

}  // namespace quarl::test::matmul

#include "host/quarl_host.h"

namespace quarl::test::matmul {

// Runs `count` indices of a job: on the calling thread as one range, or on
// all the host's workers (with random range sizes when `randomSplits` is set),
// then ends the run.
// rangeSize > 0: on the calling thread, in consecutive ranges of rangeSize
// indices (the last one shorter).
inline void RunIndices(host::Host& h, JobEntry entry, void* record, int32_t count, bool oneWorker,
                       uint64_t randomSplits = 0, int32_t rangeSize = 0) {
  if (rangeSize > 0) {
    std::vector<host::ScriptedRange> script;
    for (int32_t b = 0; b < count; b += rangeSize) {
      script.push_back({b, b + rangeSize < count ? b + rangeSize : count, 1});
    }
    host::Scheduler::RunScripted(entry, record, {script});
    h.memory().EndRun();
  } else if (oneWorker) {
    host::Scheduler::RunScripted(entry, record, {{{0, count, 1}}});
    h.memory().EndRun();
  } else {
    host::RunOptions o;
    if (randomSplits) o.batch = 1, o.randomSplits = randomSplits;
    h.Run(entry, record, count, o);
  }
}

// The sizes of the memory calls, which must all be Malloc(size, 64, Scratch).
inline std::vector<int64_t> ScratchMallocSizes(const std::vector<host::MemoryCall>& calls) {
  std::vector<int64_t> sizes;
  for (const host::MemoryCall& call : calls) {
    EXPECT_EQ(call.kind, host::MemoryCallKind::kMalloc) << "a job freed or used tracked memory";
    EXPECT_EQ(call.alignment, 64);
    EXPECT_EQ(call.allocator, 2);
    sizes.push_back(call.size);
  }
  return sizes;
}

// A memory call with its block named by the order of allocation, so that
// sequences compare without their addresses.
struct Call {
  host::MemoryCallKind kind;
  int64_t size;  // allocations only
  int32_t allocator;
  int block;  // which allocation a call belongs to, in order of allocation
  bool operator==(const Call&) const = default;
};

inline std::vector<Call> CallsOf(const std::vector<host::MemoryCall>& calls) {
  std::vector<Call> out;
  std::vector<void*> blocks;
  for (const auto& c : calls) {
    int block = -1;
    if (c.kind == host::MemoryCallKind::kMalloc) {
      block = static_cast<int>(blocks.size());
      blocks.push_back(c.pointer);
    } else {
      // The latest allocation at that address: a freed address can come back.
      for (size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i] == c.pointer) block = static_cast<int>(i);
      }
    }
    out.push_back({c.kind, c.kind == host::MemoryCallKind::kMalloc ? c.size : 0, c.allocator, block});
  }
  return out;
}

}  // namespace quarl::test::matmul
