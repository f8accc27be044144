// Shared pieces of the pooling and depthwise convolution tests: window
// shapes, strided tensors, the binary16 rounding of the build under test,
// the accumulator checks on the host's memory log and the two ways to run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "support/build_fixture.h"
#include "support/f16c_reference.h"

namespace quarl::test::window {

struct Shape {
  int32_t N, inH, inW, C, kH, kW, strideY, strideX, pad, outH, outW;
};

// Element strides with gaps, so that a job that assumes packed tensors fails.
struct Strides {
  int32_t col, row, batch;
};
inline Strides InStrides(const Shape& s) {
  const int32_t col = s.C + 1;
  const int32_t row = col * s.inW + 3;
  return {col, row, row * s.inH + 5};
}
inline Strides OutStrides(const Shape& s) {
  const int32_t col = s.C + 2;
  const int32_t row = col * s.outW + 1;
  return {col, row, row * s.outH + 7};
}
inline size_t Elements(const Strides& st, int32_t N) {
  return static_cast<size_t>(st.batch) * static_cast<size_t>(N < 1 ? 1 : N) + 16;
}

// The window positions of output pixel (y, x) inside the input, in window
// order, as (iy, ix, ky, kx).
struct Position {
  int32_t iy, ix, ky, kx;
};
inline std::vector<Position> WindowOf(const Shape& s, int32_t y, int32_t x) {
  std::vector<Position> p;
  for (int32_t ky = 0; ky < s.kH; ++ky) {
    const int32_t iy = y * s.strideY + ky - s.pad;
    if (iy < 0 || iy >= s.inH) continue;
    for (int32_t kx = 0; kx < s.kW; ++kx) {
      const int32_t ix = x * s.strideX + kx - s.pad;
      if (ix >= 0 && ix < s.inW) p.push_back({iy, ix, ky, kx});
    }
  }
  return p;
}

inline size_t At(const Strides& st, int32_t n, int32_t r, int32_t c) {
  return static_cast<size_t>(n) * st.batch + static_cast<size_t>(r) * st.row +
         static_cast<size_t>(c) * st.col;
}

// Narrowing to binary16 as the build under test rounds.
inline uint16_t Narrow(bool avx2, float f) {
  return avx2 ? F16cFloatToHalf(f) : Sse2FloatToHalfExpected(f);
}
inline float Widen(uint16_t h) { return F16cHalfToFloat(h); }

// The host's memory log after one run of outH indices: one Malloc of
// bytes with alignment 64 and allocator 3 per index, each freed with
// allocator 3, nothing else.
inline void ExpectAccumulatorCalls(const std::vector<host::MemoryCall>& calls, int32_t outH,
                                   int64_t bytes) {
  int mallocs = 0;
  int frees = 0;
  for (const auto& c : calls) {
    ASSERT_EQ(c.allocator, 3);
    if (c.kind == host::MemoryCallKind::kMalloc) {
      ++mallocs;
      EXPECT_EQ(c.size, bytes);
      EXPECT_EQ(c.alignment, 64);
    } else {
      ASSERT_EQ(c.kind, host::MemoryCallKind::kFree);
      ++frees;
    }
  }
  EXPECT_EQ(mallocs, outH);
  EXPECT_EQ(frees, outH);
}

inline std::vector<std::vector<host::ScriptedRange>> OneWorkerScript(int32_t count) {
  return {{{0, count, 1u}}};
}

// Runs a window job over its outH output rows, on one scripted worker or on
// all workers with random one- or two-row batches drawn from `seed`, and
// checks the accumulator buffers it took and freed (accumulatorBytes each).
inline void RunRows(host::Host& h, JobEntry entry, void* data, int32_t outH, bool oneWorker,
                    uint64_t seed, int64_t accumulatorBytes) {
  h.memory().ClearCalls();
  if (oneWorker) {
    host::Scheduler::RunScripted(entry, data, OneWorkerScript(outH));
  } else {
    h.Run(entry, data, outH, {1, seed, nullptr});
  }
  ExpectAccumulatorCalls(h.memory().Calls(), outH, accumulatorBytes);
  h.memory().EndRun();
}

}  // namespace quarl::test::window
