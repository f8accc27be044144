// The strided slices of the axis reductions and the one summation order that
// the sums, means and exp-sums share.
//
// A slice is the axisLen elements of one output index i = o * innerSize + j,
// read in increasing k from offset j + (axisLen * innerSize) * o, each next
// one innerSize further.  Offsets are 32-bit two's-complement values, as the
// host computes them.
//
// SumAxisLanes with L lanes (L = 1 when the partial path is off):
//   - L = 1: S = +0, then S += v(k) in order.
//   - L = 32 (AVX2) or 8 (SSE2): partial sums p(k mod L) over the first
//     m = n - n % L values, folded pairwise in a fixed tree, then the tail
//     v(m) .. v(n - 1) added in order onto the folded total.
// Every addition is one f32 operation, so the order fixes every bit.
#pragma once

#include "frame/build.h"

#include <immintrin.h>

#include <cstdint>

#include "tensor/common/half.h"
#include "tensor/common/simd.h"

namespace quarl::QUARL_BUILD_NS {

// Wrapping signed 32-bit arithmetic (the host's offsets).
inline int32_t AddWrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t MulWrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// One vector step of the partial path: kSumGroups vectors of SumLanes,
// kSumStep = L values.  AVX2: four 8-lane accumulators (L = 32); SSE2: two
// 4-lane accumulators (L = 8).
#if QUARL_AVX2
using SumLanes = F32x8;
#else
using SumLanes = F32x4;
#endif
inline constexpr int kSumGroups = kAvx2 ? 4 : 2;
inline constexpr int32_t kSumStep = kLanes<SumLanes> * kSumGroups;

// (x0 + x2) + (x1 + x3) of four lanes.
inline float FoldQuad(__m128 x) {
  const __m128 r = _mm_add_ps(x, _mm_movehl_ps(x, x));
  return _mm_cvtss_f32(_mm_add_ss(r, _mm_shuffle_ps(r, r, 1)));
}

// The partial sums p(0) .. p(L - 1) (group g holds p(g * lanes) onward)
// folded into one value.
inline float FoldPartials(const SumLanes (&p)[kSumGroups]) {
#if QUARL_AVX2
  // q(j) = ((p(j) + p(8 + j)) + p(16 + j)) + p(24 + j); r(j) = q(j) + q(j + 4).
  const __m256 q = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(p[0].v, p[1].v), p[2].v), p[3].v);
  return FoldQuad(_mm_add_ps(_mm256_castps256_ps128(q), _mm256_extractf128_ps(q, 1)));
#else
  // q(j) = p(j) + p(4 + j).
  return FoldQuad(_mm_add_ps(p[0].v, p[1].v));
#endif
}

// Reads one slice in order, widening binary16 elements.
template <class T>
struct SliceReader {
  const T* src;
  int32_t offset;
  int32_t stride;

  float Next() {
    const float v = Load<F32x1>(src + offset).v;
    offset = AddWrap(offset, stride);
    return v;
  }
  // The next kSumStep elements, widened, kLanes<SumLanes> per vector.
  void NextStep(SumLanes (&v)[kSumGroups]) {
    alignas(32) T gathered[kSumStep];
    for (int32_t l = 0; l < kSumStep; ++l) {
      gathered[l] = src[offset];
      offset = AddWrap(offset, stride);
    }
    for (int g = 0; g < kSumGroups; ++g) v[g] = Load<SumLanes>(gathered + g * kLanes<SumLanes>);
  }
};

// The slice of output index i of a tensor viewed as [outer][axisLen][innerSize].
// Requires axisLen >= 1 and innerSize >= 1.
template <class T>
inline SliceReader<T> SliceOf(const T* src, int32_t i, int32_t innerSize, int32_t axisLen) {
  const int32_t o = i / innerSize;
  const int32_t j = i % innerSize;
  return {src, AddWrap(j, MulWrap(MulWrap(axisLen, innerSize), o)), innerSize};
}

// The sum of the n values that `reader` yields (Next() one at a time,
// NextStep() kSumStep at a time), in the order of SumAxisLanes; `partial`
// selects the partial sums of this build, otherwise the sum is sequential.
template <class Reader>
inline float SumAxisLanes(Reader& reader, int32_t n, bool partial) {
  int32_t k = 0;
  float total = 0.0f;
  if (partial) {
    SumLanes p[kSumGroups];
    for (auto& lanes : p) lanes = Splat<SumLanes>(0.0f);
    for (const int32_t m = n - n % kSumStep; k < m; k += kSumStep) {
      SumLanes v[kSumGroups];
      reader.NextStep(v);
      for (int g = 0; g < kSumGroups; ++g) p[g] = p[g] + v[g];
    }
    total = FoldPartials(p);
  }
  for (; k < n; ++k) total = total + reader.Next();
  return total;
}

}  // namespace quarl::QUARL_BUILD_NS
