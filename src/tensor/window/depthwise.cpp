// DepthwiseConv2DJob, DepthwiseConv2DHalfJob and DepthwiseConv2DHalfWeightsJob:
// every channel convolved with its own kernel, plus its bias.
#include "frame/build.h"

#include <cstdint>
#include <cstring>

#include "frame/job_support.h"
#include "tensor/common/half.h"
#include "tensor/common/simd.h"
#include "tensor/window/walk.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

WindowGeometry GeometryOf(const DepthwiseConv2DJobData& d) {
  return {d.strideX,       d.strideY,     d.pad,           d.kH,          d.kW,
          d.inH,           d.inW,         d.C,             d.inBatchStride, d.inRowStride,
          d.inColStride,   d.N,           d.outW,          d.outBatchStride, d.outRowStride,
          d.outColStride};
}

// w * x + acc with one rounding in the AVX2 build, on every channel (the
// one-element lanes included), two roundings in the SSE2 build.
template <class V>
V AccumulateProduct(V w, V x, V acc) {
  if constexpr (kIsVector<V> || !kAvx2) {
    return MulAddFused(w, x, acc);
  } else {
#if QUARL_AVX2
    return {_mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(w.v), _mm_set_ss(x.v), _mm_set_ss(acc.v)))};
#else
    return w * x + acc;
#endif
  }
}

// v rounded to binary16 and widened back.
template <class V>
V RoundToHalf(V v) {
  Half h[kLanes<V>];
  Store(h, v);
  return Load<V>(h);
}

// Data: storage of X and out, Weight: of W and bias.  The f32-accumulating
// jobs (Data float) keep an f32 accumulator; the all-Half job keeps a Half
// one and rounds every product and every sum.
template <class Data, class Weight>
struct DepthwiseKernel {
  using Acc = Data;
  const WindowGeometry& g;
  const DepthwiseConv2DJobData& d;

  void Start(Acc* acc) { std::memset(acc, 0, static_cast<size_t>(g.C) * sizeof(Acc)); }
  void Add(Acc* acc, int32_t n, int32_t iy, int32_t ix, int32_t ky, int32_t kx) {
    const Data* xp = static_cast<const Data*>(d.X) +
                     PixelOffset(n, iy, ix, g.inBatchStride, g.inRowStride, g.inColStride);
    const Weight* wp = static_cast<const Weight*>(d.W) +
                       static_cast<ptrdiff_t>(ky * d.wRowStride) +
                       static_cast<ptrdiff_t>(kx * d.wColStride);
    ForChannels(g.C, [&](auto lanes, int32_t c) {
      using V = decltype(lanes);
      const V w = Load<V>(wp + c);
      const V x = Load<V>(xp + c);
      if constexpr (sizeof(Data) == 4) {
        Store(acc + c, AccumulateProduct(w, x, Load<V>(acc + c)));
      } else {
        Store(acc + c, Load<V>(acc + c) + RoundToHalf(w * x));
      }
    });
  }
  void Finish(Acc* acc, int32_t n, int32_t y, int32_t x) {
    Data* out = static_cast<Data*>(d.out) +
                PixelOffset(n, y, x, g.outBatchStride, g.outRowStride, g.outColStride);
    const Weight* bias = static_cast<const Weight*>(d.bias);
    ForChannels(g.C, [&](auto lanes, int32_t c) {
      using V = decltype(lanes);
      if constexpr (sizeof(Data) == 4) {
        Store(out + c, Load<V>(bias + c) + Load<V>(acc + c));
      } else {
        Store(out + c, Load<V>(acc + c) + Load<V>(bias + c));
      }
    });
  }
};

template <class Data, class Weight>
void RunDepthwise(void* jobData, void* ranges, int32_t jobIndex) {
  const auto* d = static_cast<const DepthwiseConv2DJobData*>(jobData);
  const WindowGeometry g = GeometryOf(*d);
  DepthwiseKernel<Data, Weight> kernel{g, *d};
  RunWindowRows(g, kernel, ranges, jobIndex);
}

}  // namespace

#define QUARL_DEPTHWISE_JOB(Job, Data, Weight)             \
  void Job(QUARL_JOB_PARAMS) {                             \
    (void)reserved1;                                       \
    (void)reserved2;                                       \
    RunDepthwise<Data, Weight>(jobData, ranges, jobIndex); \
  }
QUARL_DEPTHWISE_JOB(DepthwiseConv2DJob, float, float)
QUARL_DEPTHWISE_JOB(DepthwiseConv2DHalfJob, Half, Half)
QUARL_DEPTHWISE_JOB(DepthwiseConv2DHalfWeightsJob, float, Half)
#undef QUARL_DEPTHWISE_JOB

}  // namespace quarl::QUARL_BUILD_NS
