// Tile and transpose jobs.  Tile: one index per output element, which takes
// the input element at its coordinates modulo the input extents.  Transpose:
// one index per input element, read in order and written to its permuted
// position.  32-bit elements, or 16-bit ones in the Half jobs.
#include "frame/build.h"

#include <quarl/quarl.h>

#include <cstdint>

#include "frame/job_support.h"
#include "tensor/common/half.h"
#include "tensor/common/shape8.h"

namespace quarl::QUARL_BUILD_NS {
namespace {

using shape8::kAxes;

// How a tiled element is moved: bit for bit, except binary16 in the SSE2
// build, which passes through f32 (every value unchanged, every NaN
// 0x7E00 with its sign).
inline uint32_t TileElement(uint32_t v) { return v; }
inline Half TileElement(Half h) {
  if constexpr (kAvx2) {
    return h;
  } else {
    return FloatToHalf(HalfToFloat(h));
  }
}

// The input extents come from the 8-axis form of inShape: for the 8-axis
// shapes with rank 8 (and the compact rank-8 shapes with every extent at
// least 1) that the host gives, these are the extents as stored; a compact
// inShape of lower rank is placed like outShape instead of leaving the
// unused extents of the record as divisors.
template <typename T>
void Tile(const TileJobData* record, void* ranges, int32_t jobIndex) {
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const TensorShape8 out = shape8::ToShape8(record->outShape);
    const TensorShape8 in = shape8::ToShape8(record->inShape);
    const T* src = static_cast<const T*>(record->src);
    T* dst = static_cast<T*>(record->dst);
    for (int32_t i = begin; i < end; ++i) {
      int32_t c[kAxes];
      shape8::UnravelIndex8(out, i, c);
      for (int k = 0; k < kAxes; ++k) c[k] %= in.dims[k];
      dst[i] = TileElement(src[shape8::RavelIndex8(in, c)]);
    }
  });
}

template <typename T>
void TransposeScatter(const TransposeJobData* record, void* ranges, int32_t jobIndex) {
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const TensorShape8 out = shape8::ToShape8(record->outShape);
    const TensorShape8 in = shape8::ToShape8(record->inShape);
    int32_t perm[kAxes];
    for (int k = 0; k < kAxes; ++k) perm[k] = record->perm[k];
    const T* src = static_cast<const T*>(record->src);
    T* dst = static_cast<T*>(record->dst);
    for (int32_t i = begin; i < end; ++i) {
      int32_t c[kAxes];
      shape8::UnravelIndex8(in, i, c);
      int32_t d[kAxes];
      for (int k = 0; k < kAxes; ++k) d[k] = c[perm[k]];
      dst[shape8::RavelIndex8(out, d)] = src[i];
    }
  });
}

}  // namespace

void TileJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  Tile<uint32_t>(static_cast<const TileJobData*>(jobData), ranges, jobIndex);
}

void TileHalfJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  Tile<Half>(static_cast<const TileJobData*>(jobData), ranges, jobIndex);
}

void TransposeScatterJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  TransposeScatter<uint32_t>(static_cast<const TransposeJobData*>(jobData), ranges, jobIndex);
}

void TransposeScatterHalfJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  TransposeScatter<uint16_t>(static_cast<const TransposeJobData*>(jobData), ranges, jobIndex);
}

}  // namespace quarl::QUARL_BUILD_NS
