// Padding of the three innermost axes (5, 6, 7) in edge, reflect, symmetric
// and constant modes, one output element per job index, 32-bit and binary16
// elements.
#include "frame/build.h"

#include <quarl/quarl.h>

#include <cstdint>

#include "frame/job_support.h"
#include "tensor/common/half.h"
#include "tensor/common/shape8.h"

namespace quarl::QUARL_BUILD_NS {
namespace {

using shape8::kAxes;
using shape8::RavelIndex8;
using shape8::ToShape8;
using shape8::UnravelIndex8;
using shape8::WrapAdd;
using shape8::WrapMul;

inline int32_t WrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

enum class Rule { kEdge, kReflect, kSymmetric };

// The input coordinate that output coordinate x (already shifted by the
// padding before) reads on an axis of n >= 1 elements.  Reflect and symmetric
// mirror once about the border; whatever still lies outside is clamped into
// [0, n - 1], so the result is always inside the input.
template <Rule rule>
inline int32_t MapCoordinate(int32_t x, int32_t n) {
  const int32_t last = n - 1;
  if constexpr (rule == Rule::kReflect) {
    if (x < 0) {
      x = WrapSub(0, x);
    } else if (x > last) {
      x = WrapSub(WrapSub(WrapMul(2, n), x), 2);
    }
  } else if constexpr (rule == Rule::kSymmetric) {
    if (x < 0) {
      x = WrapSub(WrapSub(0, x), 1);
    } else if (x > last) {
      x = WrapSub(WrapSub(WrapMul(2, n), x), 1);
    }
  }
  x = x < 1 ? 0 : x;
  return x < last ? x : last;
}

// The input offset of the element at input coordinates (x5, x6, x7) in batch
// c2; the other axes are extent 1 by the jobs' preconditions.
inline int32_t InputOffset(const TensorShape8& in, int32_t c2, int32_t x5, int32_t x6, int32_t x7) {
  const int32_t at[kAxes] = {0, 0, c2, 0, 0, x5, x6, x7};
  return RavelIndex8(in, at);
}

// The shapes are normalised once per range: ToShape8 is a pure function of
// the record, and the 8-axis form it returns passes through it unchanged.
template <Rule rule, typename T>
void PadMirrored(void* jobData, void* ranges, int32_t jobIndex) {
  const auto* record = static_cast<const PadJobData*>(jobData);
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const PadJobData& r = *record;
    const TensorShape8 out = ToShape8(r.outShape);
    const TensorShape8 in = ToShape8(r.inShape);
    const auto* src = static_cast<const T*>(r.src);
    auto* dst = static_cast<T*>(r.dst);
    for (int32_t i = begin; i < end; ++i) {
      int32_t c[kAxes];
      UnravelIndex8(out, i, c);
      const int32_t x6 = MapCoordinate<rule>(WrapSub(c[6], r.padBeforeAxis6), in.dims[6]);
      const int32_t x5 = MapCoordinate<rule>(WrapSub(c[5], r.padBeforeAxis5), in.dims[5]);
      const int32_t x7 = MapCoordinate<rule>(WrapSub(c[7], r.padBeforeAxis7), in.dims[7]);
      dst[i] = src[InputOffset(in, c[2], x5, x6, x7)];
    }
  });
}

inline bool Outside(int32_t x, int32_t extent) { return x < 0 || x >= extent; }

// An element inside the input is copy(element); every other one is
// fillOf(padValue), formed once per range.
template <typename T, typename Copy, typename FillOf>
void PadConstant(void* jobData, void* ranges, int32_t jobIndex, Copy copy, FillOf fillOf) {
  const auto* record = static_cast<const PadConstantJobData*>(jobData);
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const PadConstantJobData& r = *record;
    const TensorShape8 out = ToShape8(r.outShape);
    const TensorShape8 in = ToShape8(r.inShape);
    const auto* src = static_cast<const T*>(r.src);
    auto* dst = static_cast<T*>(r.dst);
    const T fill = fillOf(r.padValue);
    for (int32_t i = begin; i < end; ++i) {
      int32_t c[kAxes];
      UnravelIndex8(out, i, c);
      const int32_t x6 = WrapSub(c[6], r.padBeforeAxis6);
      const int32_t x5 = WrapSub(c[5], r.padBeforeAxis5);
      const int32_t x7 = WrapSub(c[7], r.padBeforeAxis7);
      if (Outside(x6, r.inExtentAxis6) || Outside(x5, r.inExtentAxis5) ||
          Outside(x7, r.inExtentAxis7)) {
        dst[i] = fill;
      } else {
        dst[i] = copy(src[InputOffset(in, c[2], x5, x6, x7)]);
      }
    }
  });
}

inline uint32_t SameBits(uint32_t bits) { return bits; }
inline Half FillHalf(uint32_t bits) { return FloatToHalf(BitsFloat(bits)); }

// The SSE2 build passes inside elements through f32, which turns every NaN
// into 0x7E00 with its sign; the AVX2 build copies them.
inline Half CopyInsideHalf(Half h) {
  if constexpr (kAvx2) {
    return h;
  } else {
    return FloatToHalf(HalfToFloat(h));
  }
}

}  // namespace

void PadEdgeJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  PadMirrored<Rule::kEdge, uint32_t>(jobData, ranges, jobIndex);
}
void PadEdgeHalfJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  PadMirrored<Rule::kEdge, Half>(jobData, ranges, jobIndex);
}
void PadReflectJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  PadMirrored<Rule::kReflect, uint32_t>(jobData, ranges, jobIndex);
}
void PadReflectHalfJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  PadMirrored<Rule::kReflect, Half>(jobData, ranges, jobIndex);
}
void PadSymmetricJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  PadMirrored<Rule::kSymmetric, uint32_t>(jobData, ranges, jobIndex);
}
void PadSymmetricHalfJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  PadMirrored<Rule::kSymmetric, Half>(jobData, ranges, jobIndex);
}
void PadConstantJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  PadConstant<uint32_t>(jobData, ranges, jobIndex, &SameBits, &SameBits);
}
void PadConstantHalfJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  PadConstant<Half>(jobData, ranges, jobIndex, &CopyInsideHalf, &FillHalf);
}

}  // namespace quarl::QUARL_BUILD_NS
