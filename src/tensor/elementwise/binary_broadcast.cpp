// Broadcast AddScaled, Mul, Div, Min, Max and Pow jobs on f32 and binary16
// data: output index i has the coordinates (c0 .. c7) of the 8-axis form of
// the output shape, and dst[i] = op(a[ia], b[ib]) with ia = sum ck * strideA[k]
// and ib likewise.  The operations are those of the flat binary jobs, run
// one element at a time in ascending index order.
//
// Offsets are signed 32-bit sums that wrap, formed in unsigned arithmetic and
// widened with their sign to address an element.  Instead of unravelling
// every index, a range unravels its first index and then steps the
// coordinates like an odometer, adding each axis stride as its coordinate
// moves: in wrapping arithmetic that yields the offsets of the per-index
// form for every index from 0 up (an index past the element count wraps
// round to the start there too, since the outermost coordinate wraps).  A
// range that starts below 0 runs the per-index form as it stands.
#include "frame/build.h"

#include <cstdint>

#include "frame/job_support.h"
#include "tensor/common/shape8.h"
#include "tensor/elementwise/binary.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

using shape8::kAxes;

// The element at a wrapped 32-bit offset.
template <class T>
inline F32x1 LoadAt(const T* p, uint32_t offset) {
  return Load<F32x1>(p + static_cast<int32_t>(offset));
}

// Offset of coordinates c along strides s.
inline uint32_t OffsetOf(const int32_t c[kAxes], const int32_t s[kAxes]) {
  uint32_t offset = 0;
  for (int k = 0; k < kAxes; ++k) offset += static_cast<uint32_t>(c[k]) * static_cast<uint32_t>(s[k]);
  return offset;
}

template <class T, class Op>
void RunBroadcastRange(const BroadcastBinaryJobData* data, int32_t begin, int32_t end,
                       const Op& op) {
  const T* a = static_cast<const T*>(data->a);
  const T* b = static_cast<const T*>(data->b);
  T* dst = static_cast<T*>(data->dst);
  const TensorShape8 shape = shape8::ToShape8(data->outShape);
  int32_t strideA[kAxes];
  int32_t strideB[kAxes];
  for (int k = 0; k < kAxes; ++k) {
    strideA[k] = data->strideA[k];
    strideB[k] = data->strideB[k];
  }

  int32_t c[kAxes];
  if (begin < 0) {
    for (int32_t i = begin; i < end; ++i) {
      shape8::UnravelIndex8(shape, i, c);
      Store(dst + i, op(LoadAt(a, OffsetOf(c, strideA)), LoadAt(b, OffsetOf(c, strideB))));
    }
    return;
  }

  shape8::UnravelIndex8(shape, begin, c);
  uint32_t ia = OffsetOf(c, strideA);
  uint32_t ib = OffsetOf(c, strideB);
  // Only axes of extent 2 or more move; the coordinate of every other axis
  // stays 0.  The innermost moving axis runs in a tight loop.
  int axes[kAxes];
  int moving = 0;
  for (int k = 0; k < kAxes; ++k) {
    if (shape.dims[k] > 1) axes[moving++] = k;
  }
  if (moving == 0) {
    for (int32_t i = begin; i < end; ++i) Store(dst + i, op(LoadAt(a, ia), LoadAt(b, ib)));
    return;
  }
  const int inner = axes[moving - 1];
  const int32_t innerExtent = shape.dims[inner];
  const uint32_t innerA = static_cast<uint32_t>(strideA[inner]);
  const uint32_t innerB = static_cast<uint32_t>(strideB[inner]);

  int32_t i = begin;
  while (true) {
    // end - i is positive here, and so is innerExtent - c[inner].
    const int32_t rowEnd = end - i > innerExtent - c[inner] ? i + (innerExtent - c[inner]) : end;
    c[inner] += rowEnd - i;
    for (; i < rowEnd; ++i) {
      Store(dst + i, op(LoadAt(a, ia), LoadAt(b, ib)));
      ia += innerA;
      ib += innerB;
    }
    if (i == end) return;
    // The innermost axis wrapped: back to coordinate 0 there, carry outward.
    ia -= static_cast<uint32_t>(innerExtent) * innerA;
    ib -= static_cast<uint32_t>(innerExtent) * innerB;
    c[inner] = 0;
    for (int m = moving - 2; m >= 0; --m) {
      const int k = axes[m];
      const uint32_t sa = static_cast<uint32_t>(strideA[k]);
      const uint32_t sb = static_cast<uint32_t>(strideB[k]);
      ia += sa;
      ib += sb;
      if (++c[k] < shape.dims[k]) break;
      ia -= static_cast<uint32_t>(c[k]) * sa;
      ib -= static_cast<uint32_t>(c[k]) * sb;
      c[k] = 0;
    }
  }
}

template <class T, class Op>
void RunBroadcastJob(void* jobData, void* ranges, int32_t jobIndex) {
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const auto* data = static_cast<const BroadcastBinaryJobData*>(jobData);
    RunBroadcastRange<T>(data, begin, end, MakeBinaryOp<Op>(data));
  });
}

}  // namespace

// name##BroadcastJob and name##BroadcastHalfJob of one operation.
#define QUARL_BROADCAST_JOBS(name, Op, HalfOp)                 \
  void name##BroadcastJob(QUARL_JOB_PARAMS) {                  \
    (void)reserved1;                                           \
    (void)reserved2;                                           \
    RunBroadcastJob<float, Op>(jobData, ranges, jobIndex);     \
  }                                                            \
  void name##BroadcastHalfJob(QUARL_JOB_PARAMS) {              \
    (void)reserved1;                                           \
    (void)reserved2;                                           \
    RunBroadcastJob<Half, HalfOp>(jobData, ranges, jobIndex);  \
  }

QUARL_BROADCAST_JOBS(AddScaled, AddScaledOp, AddScaledOp)
QUARL_BROADCAST_JOBS(Mul, MulOp, MulOp)
QUARL_BROADCAST_JOBS(Div, DivOp, DivOp)
QUARL_BROADCAST_JOBS(Min, MinOp, MinHalfOp)
QUARL_BROADCAST_JOBS(Max, MaxOp, MaxHalfOp)
QUARL_BROADCAST_JOBS(Pow, PowOp, PowOp)

#undef QUARL_BROADCAST_JOBS

}  // namespace quarl::QUARL_BUILD_NS
