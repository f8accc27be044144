// The window walk shared by pooling and depthwise convolution: one job index
// y is output row y of every image; each output pixel visits its window
// positions row by row (ky outer, kx inner), skipping those outside the
// input, with one accumulator of C elements per index taken from the host.
#pragma once

#include "frame/build.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/job_support.h"
#include "tensor/common/simd.h"

namespace quarl::QUARL_BUILD_NS {

// Widest lane type of this build.
#if QUARL_AVX2
using WindowLanes = F32x8;
#else
using WindowLanes = F32x4;
#endif

// The allocator of buffers a job frees itself within the same index.
inline constexpr int32_t kJobLifetimeAllocator = 3;

// The fields of the two window records, read once.
struct WindowGeometry {
  int32_t strideX, strideY, pad, kH, kW, inH, inW, C;
  int32_t inBatchStride, inRowStride, inColStride;
  int32_t N, outW, outBatchStride, outRowStride, outColStride;
};

// Element offset of pixel (n, row, col): each coordinate-stride product is a
// 32-bit product, the terms are added as pointer offsets.
inline ptrdiff_t PixelOffset(int32_t n, int32_t row, int32_t col, int32_t batchStride,
                             int32_t rowStride, int32_t colStride) {
  return static_cast<ptrdiff_t>(n * batchStride) + static_cast<ptrdiff_t>(row * rowStride) +
         static_cast<ptrdiff_t>(col * colStride);
}

// Runs body(V, c) over channels [0, C): whole blocks of the widest lane
// type, then one channel at a time.  No channel depends on another, so the
// split does not change any value.
template <class Body>
inline void ForChannels(int32_t C, Body&& body) {
  constexpr int32_t kW = kLanes<WindowLanes>;
  int32_t c = 0;
  for (; c + kW <= C; c += kW) body(WindowLanes{}, c);
  for (; c < C; ++c) body(F32x1{}, c);
}

// Kernel: Acc (accumulator element type), Start(acc), Add(acc, n, iy, ix, ky,
// kx) for every valid position in window order, Finish(acc, n, x).
template <class Kernel>
void RunWindowRows(const WindowGeometry& g, Kernel& kernel, void* ranges, int32_t jobIndex) {
  using Acc = typename Kernel::Acc;
  const auto malloc = Host<MallocFn>(HostFunction::kMalloc);
  const auto free = Host<FreeFn>(HostFunction::kFree);
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t y = begin; y < end; ++y) {
      const int32_t bytes = g.C * static_cast<int32_t>(sizeof(Acc));
      auto* acc = static_cast<Acc*>(malloc(bytes, 64, kJobLifetimeAllocator));
      if (g.N >= 1 && g.outW >= 1) {
        for (int32_t n = 0; n < g.N; ++n) {
          for (int32_t x = 0; x < g.outW; ++x) {
            kernel.Start(acc);
            for (int32_t ky = 0; ky < g.kH; ++ky) {
              const int32_t iy = y * g.strideY + ky - g.pad;
              if (iy < 0 || iy >= g.inH) continue;
              for (int32_t kx = 0; kx < g.kW; ++kx) {
                const int32_t ix = x * g.strideX + kx - g.pad;
                if (ix < 0 || ix >= g.inW) continue;
                kernel.Add(acc, n, iy, ix, ky, kx);
              }
            }
            kernel.Finish(acc, n, y, x);
          }
        }
      }
      free(acc, kJobLifetimeAllocator);
    }
  });
}

}  // namespace quarl::QUARL_BUILD_NS
