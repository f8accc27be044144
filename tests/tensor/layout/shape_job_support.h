// Shared pieces of the gather, slice, tile and transpose suites: shape
// records, a plain coordinate walk with row-major strides (the oracles' own
// index arithmetic, no division), random shapes and element bits, guarded
// destinations, and runs on one worker or on many with random range splits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "support/shape_records.h"
#include "guarded_buffer.h"
#include "build_fixture.h"
#include "host/quarl_host.h"
#include "tensor/common/shape8.h"

namespace quarl::test::layout {

using Dims = std::array<int32_t, 8>;
using test::Compact;
using test::Full;

inline Dims DimsOf(const TensorShape8& shape) {
  const TensorShape8 s = shape8::ToShape8(shape);
  Dims d;
  for (int k = 0; k < 8; ++k) d[k] = s.dims[k];
  return d;
}

inline int32_t Count(const Dims& d) {
  int32_t n = 1;
  for (int32_t e : d) n *= e;
  return n;
}

// Row-major element strides of an 8-axis shape.
inline Dims Strides(const Dims& d) {
  Dims s;
  s[7] = 1;
  for (int k = 6; k >= 0; --k) s[k] = s[k + 1] * d[k + 1];
  return s;
}

inline int32_t Offset(const Dims& strides, const Dims& c) {
  int32_t o = 0;
  for (int k = 0; k < 8; ++k) o += c[k] * strides[k];
  return o;
}

// Calls f(coordinates, flat index) for every element of `dims` in
// row-major order, counting coordinates up like an odometer.
template <class F>
void ForEachCoord(const Dims& dims, F&& f) {
  Dims c{};
  const int32_t n = Count(dims);
  for (int32_t flat = 0; flat < n; ++flat) {
    f(static_cast<const Dims&>(c), flat);
    for (int k = 7; k >= 0; --k) {
      if (++c[k] < dims[k]) break;
      c[k] = 0;
    }
  }
}

// A random shape: each axis 1 with even odds, otherwise 2 to maxExtent.
inline Dims RandomDims(std::mt19937& rng, int32_t maxExtent = 4) {
  Dims d;
  for (auto& e : d) {
    e = (rng() & 1) ? 1 : 2 + static_cast<int32_t>(rng() % static_cast<uint32_t>(maxExtent - 1));
  }
  return d;
}

// Random element bits with NaN patterns (signalling, quiet, payloads, both
// signs) mixed in, which every bit-copying job must keep.
template <class T>
std::vector<T> RandomBits(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(rng());
  if constexpr (sizeof(T) == 4) {
    const uint32_t nans[] = {0x7F800001u, 0xFFBFFFFFu, 0x7FC00123u, 0xFFC00000u};
    for (size_t i = 0; i < n; i += 7) v[i] = nans[(i / 7) % 4];
  } else {
    const uint16_t nans[] = {0x7D01u, 0xFE00u, 0x7FFFu, 0xFC01u};
    for (size_t i = 0; i < n; i += 7) v[i] = nans[(i / 7) % 4];
  }
  return v;
}

// Element bits that name their source position, so that an expected output
// can be written as a list of positions.  NaN patterns on purpose.
template <class T>
std::vector<T> PositionBits(size_t n) {
  std::vector<T> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = static_cast<T>(sizeof(T) == 4 ? 0x7F800001u + i : 0x7C01u + i);
  }
  return v;
}

// A destination of n elements with kGuardCount guard elements on each side.
inline constexpr size_t kGuardCount = 16;
template <class T>
inline constexpr T kGuard = static_cast<T>(0xA5C3E17Bu);

template <class T>
struct Guarded : GuardedBuffer<T> {
  explicit Guarded(size_t n) : GuardedBuffer<T>(n, kGuardCount, kGuard<T>) {}
};

// [0, count) cut into random pieces handed out in random order by one
// scripted worker, with empty and inverted ranges in between.
inline std::vector<std::vector<host::ScriptedRange>> ShuffledScript(int32_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<host::ScriptedRange> pieces;
  for (int32_t b = 0; b < count;) {
    const int32_t e = std::min(count, b + 1 + static_cast<int32_t>(rng() % 9));
    pieces.push_back({b, e, 1u});
    b = e;
  }
  std::shuffle(pieces.begin(), pieces.end(), rng);
  std::vector<host::ScriptedRange> script;
  for (const auto& p : pieces) {
    if (rng() % 4 == 0) script.push_back({p.end, p.begin, 1u});  // inverted: runs nothing
    if (rng() % 4 == 0) script.push_back({p.begin, p.begin, 1u});  // empty: runs nothing
    script.push_back(p);
  }
  return {script};
}

// Runs `entry` over [0, count) three ways: one worker with one range, one
// worker with shuffled pieces, all workers with random batch sizes.  The
// destination is cleared to guards before each run through `reset`, and
// after each run `check` gets the run's name.
template <class Reset, class Check>
void RunThreeWays(host::Host& host, JobEntry entry, void* record, int32_t count, uint32_t seed,
                  Reset&& reset, Check&& check) {
  reset();
  host::Scheduler::RunScripted(entry, record, {{{0, count, 1u}}});
  check("one worker");
  reset();
  host::Scheduler::RunScripted(entry, record, ShuffledScript(count, seed));
  check("shuffled ranges");
  reset();
  host.Run(entry, record, count, {3, seed | 1u, nullptr});
  check("all workers");
}

}  // namespace quarl::test::layout
