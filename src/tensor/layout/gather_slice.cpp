// Gather and slice jobs: every output element (or output row) reads the input
// at coordinates computed from its own output coordinates.  Elements move bit
// for bit, 32 bits wide or 16 bits wide in the Half jobs; only the binary16
// gather indices of GatherHalfJob are converted, to find a coordinate.
#include "frame/build.h"

#include <quarl/quarl.h>

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "frame/job_support.h"
#include "tensor/common/half.h"
#include "tensor/common/shape8.h"

namespace quarl::QUARL_BUILD_NS {
namespace {

using shape8::kAxes;

// f32 to signed 32-bit, truncating toward zero, by the processor's truncating
// conversion: defined for every input (NaN and out-of-range values give
// INT32_MIN), the plain truncation for every value in range.
inline int32_t TruncateToInt32(float v) { return _mm_cvttss_si32(_mm_set_ss(v)); }

inline float IndexValue(float v) { return v; }
inline float IndexValue(Half h) { return HalfToFloat(h); }

// T is the element (uint32_t or uint16_t), Index the stored gather index
// (float or Half).
template <typename T, typename Index>
void Gather(const GatherJobData* record, void* ranges, int32_t jobIndex) {
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    // The 8-axis forms, once per range: the index helpers would place a
    // compact shape the same way on every call.
    const TensorShape8 out = shape8::ToShape8(record->outShape);
    const TensorShape8 in = shape8::ToShape8(record->inShape);
    const int32_t axis = record->axis;
    const bool gathers = axis >= 0 && axis < kAxes;
    const T* src = static_cast<const T*>(record->src);
    const Index* indices = static_cast<const Index*>(record->indices);
    T* dst = static_cast<T*>(record->dst);
    for (int32_t i = begin; i < end; ++i) {
      int32_t c[kAxes];
      shape8::UnravelIndex8(out, i, c);
      if (gathers) c[axis] = TruncateToInt32(IndexValue(indices[c[axis]]));
      dst[i] = src[shape8::RavelIndex8(in, c)];
    }
  });
}

// Input coordinates of output coordinates c, in place: step * c + start per
// axis, wrapping.
inline void SliceCoordinates(const int32_t step[kAxes], const int32_t start[kAxes],
                             int32_t c[kAxes]) {
  for (int k = 0; k < kAxes; ++k) c[k] = shape8::WrapAdd(shape8::WrapMul(step[k], c[k]), start[k]);
}

template <typename T>
void StridedSlice(const SliceJobData* record, void* ranges, int32_t jobIndex) {
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const TensorShape8 out = shape8::ToShape8(record->outShape);
    const TensorShape8 in = shape8::ToShape8(record->inShape);
    const T* src = static_cast<const T*>(record->src);
    T* dst = static_cast<T*>(record->dst);
    for (int32_t i = begin; i < end; ++i) {
      int32_t c[kAxes];
      shape8::UnravelIndex8(out, i, c);
      SliceCoordinates(record->step, record->start, c);
      dst[i] = src[shape8::RavelIndex8(in, c)];
    }
  });
}

// One output row per index: the row's rowLength elements are copied as one
// block from the input element that the row's first output element maps to.
// The row length is the innermost extent of the output's 8-axis form (dims[7]
// of an 8-axis shape, the last extent of a compact rank-4 one).
template <typename T>
void SliceRows(const SliceJobData* record, void* ranges, int32_t jobIndex) {
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const TensorShape8 out = shape8::ToShape8(record->outShape);
    const TensorShape8 in = shape8::ToShape8(record->inShape);
    const int32_t rowLength = out.dims[7];
    if (rowLength <= 0) return;  // no row to copy (and no extent to divide by)
    // In 64 bits: a row of 2^29 or more 32-bit elements is still one block.
    const size_t rowBytes = static_cast<size_t>(rowLength) * sizeof(T);
    const T* src = static_cast<const T*>(record->src);
    T* dst = static_cast<T*>(record->dst);
    for (int32_t row = begin; row < end; ++row) {
      const int32_t first = shape8::WrapMul(row, rowLength);
      int32_t c[kAxes];
      shape8::UnravelIndex8(out, first, c);
      SliceCoordinates(record->step, record->start, c);
      std::memcpy(dst + first, src + shape8::RavelIndex8(in, c), rowBytes);
    }
  });
}

}  // namespace

void GatherJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  Gather<uint32_t, float>(static_cast<const GatherJobData*>(jobData), ranges, jobIndex);
}

void GatherHalfJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  Gather<uint16_t, Half>(static_cast<const GatherJobData*>(jobData), ranges, jobIndex);
}

void StridedSliceJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  StridedSlice<uint32_t>(static_cast<const SliceJobData*>(jobData), ranges, jobIndex);
}

void StridedSliceHalfJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  StridedSlice<uint16_t>(static_cast<const SliceJobData*>(jobData), ranges, jobIndex);
}

void SliceRowsJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  SliceRows<uint32_t>(static_cast<const SliceJobData*>(jobData), ranges, jobIndex);
}

void SliceRowsHalfJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  SliceRows<uint16_t>(static_cast<const SliceJobData*>(jobData), ranges, jobIndex);
}

}  // namespace quarl::QUARL_BUILD_NS
