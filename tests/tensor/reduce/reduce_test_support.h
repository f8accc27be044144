// Shared pieces of the reduction and softmax suites: the tensor view
// [outer][axisLen][innerSize], slices gathered the plain way, the scalar
// model of each build's summation order, and data generators.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tensor/elementwise/unary_support.h"

namespace quarl::test::reduce {

struct Shape {
  int32_t outer;
  int32_t axisLen;
  int32_t inner;
  int32_t Outputs() const { return outer * inner; }
  int32_t Elements() const { return outer * axisLen * inner; }
};

inline std::string Describe(const Shape& s) {
  return "outer " + std::to_string(s.outer) + ", axisLen " + std::to_string(s.axisLen) +
         ", innerSize " + std::to_string(s.inner);
}

// Shapes around every switch of the summation order (8, 12 and 32) and with
// strides 1 and above.
inline std::vector<Shape> OrderShapes() {
  return {{3, 1, 5},  {2, 7, 3},  {2, 8, 4},   {1, 9, 1},   {2, 11, 2},  {2, 12, 3},
          {1, 15, 4}, {2, 16, 1}, {1, 31, 7},  {3, 32, 1},  {2, 33, 5},  {2, 63, 2},
          {2, 64, 3}, {1, 65, 2}, {2, 100, 9}, {1, 257, 1}, {1, 1000, 3}};
}

// The values of slice i, in increasing k (element (o, k, j) of the view).
template <class T>
std::vector<T> SliceValues(const std::vector<T>& v, const Shape& s, int32_t i) {
  const int32_t o = i / s.inner;
  const int32_t j = i % s.inner;
  std::vector<T> out;
  for (int32_t k = 0; k < s.axisLen; ++k) {
    out.push_back(v[static_cast<size_t>((static_cast<int64_t>(o) * s.axisLen + k) * s.inner + j)]);
  }
  return out;
}

// The sum of v(0) .. v(n-1) with L lanes: partial sums p(k mod L) over the
// first multiple of L values, folded in the fixed tree of the build, then
// the rest in order; L = 1 is the plain sum from +0.  `partialValues` give
// v(k) for the partial sums and `orderedValues` for the values added one at
// a time (the two differ only where a value is computed differently on
// vector lanes).
inline float SumModel(const std::vector<float>& partialValues,
                      const std::vector<float>& orderedValues, int lanes) {
  const size_t n = orderedValues.size();
  size_t k = 0;
  float t = 0.0f;
  if (lanes > 1) {
    const size_t m = n / lanes * lanes;
    std::vector<float> p(lanes, 0.0f);
    for (; k < m; ++k) p[k % lanes] = p[k % lanes] + partialValues[k];
    if (lanes == 32) {
      float q[8], r[4];
      for (int j = 0; j < 8; ++j) q[j] = ((p[j] + p[8 + j]) + p[16 + j]) + p[24 + j];
      for (int j = 0; j < 4; ++j) r[j] = q[j] + q[j + 4];
      t = (r[0] + r[2]) + (r[1] + r[3]);
    } else {
      float q[4];
      for (int j = 0; j < 4; ++j) q[j] = p[j] + p[4 + j];
      t = (q[0] + q[2]) + (q[1] + q[3]);
    }
  }
  for (; k < n; ++k) t = t + orderedValues[k];
  return t;
}
inline float SumModel(const std::vector<float>& values, int lanes) {
  return SumModel(values, values, lanes);
}

// Lanes of the axis sums and means in each build.
inline int SumLanes(bool avx2, bool half, int32_t n) {
  if (avx2) return n >= 32 ? 32 : 1;
  return half && n >= 8 ? 8 : 1;
}
// Lanes of the exp-sums in each build (halfSrc: binary16 tensor).
inline int ExpSumLanes(bool avx2, bool halfSrc, int32_t n) {
  if (avx2) return n >= 32 ? 32 : 1;
  return n >= (halfSrc ? 8 : 12) ? 8 : 1;
}

// Finite floats of both signs with exponents from 2^-24 to 2^24 and random
// mantissas: sums of them round at many different points.
inline std::vector<float> WideFloats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  for (auto& x : v) {
    const uint32_t sign = rng() & 0x80000000u;
    const uint32_t exponent = 127 - 24 + rng() % 49;
    x = FromBits(sign | exponent << 23 | (rng() & 0x7FFFFFu));
  }
  return v;
}

// Finite binary16 values of both signs, subnormals and zeros included.
inline std::vector<uint16_t> FiniteHalves(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  for (auto& h : v) {
    const uint32_t sign = rng() & 0x8000u;
    h = static_cast<uint16_t>(sign | (rng() % 31) << 10 | (rng() & 0x3FFu));
  }
  return v;
}

// binary16 tensors whose slice sums depend on the order even after
// narrowing: small values (below half an f32 ulp of the large ones) with
// pairs +B, -B of large values at distances 4, 8, 32 or at random inside
// each slice.  Orders that cancel a pair before the small values meet it
// keep them; orders that add them onto B lose them.
inline std::vector<uint16_t> CancellingHalves(const Shape& s, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(static_cast<size_t>(s.Elements()));
  auto at = [&](int32_t i, int32_t k) -> uint16_t& {
    const int32_t o = i / s.inner, j = i % s.inner;
    return v[static_cast<size_t>((static_cast<int64_t>(o) * s.axisLen + k) * s.inner + j)];
  };
  for (int32_t i = 0; i < s.Outputs(); ++i) {
    for (int32_t k = 0; k < s.axisLen; ++k) {
      // 2^-24 .. 2^-7, either sign.
      at(i, k) = static_cast<uint16_t>((rng() & 0x8000u) | (rng() % 8) << 10 | (rng() & 0x3FFu));
    }
    const int32_t distances[] = {4, 8, 32, 1 + static_cast<int32_t>(rng() % 40)};
    for (int32_t pair = 0; pair < 1 + s.axisLen / 8; ++pair) {
      const int32_t d = distances[rng() % 4];
      if (d >= s.axisLen) continue;
      const int32_t k = static_cast<int32_t>(rng() % static_cast<uint32_t>(s.axisLen - d));
      // B in 2^10 .. 2^15.
      const auto big = static_cast<uint16_t>((rng() & 0x8000u) | (25 + rng() % 5) << 10 | (rng() & 0x3FFu));
      at(i, k) = big;
      at(i, k + d) = static_cast<uint16_t>(big ^ 0x8000u);
    }
  }
  return v;
}

inline std::vector<float> Widen(const std::vector<uint16_t>& h) {
  std::vector<float> f(h.size());
  for (size_t i = 0; i < h.size(); ++i) f[i] = HalfToFloatRef(h[i]);
  return f;
}

// Several workers with ragged ranges: batches of 1 .. 6 indices.
inline host::RunOptions RaggedRanges(uint64_t seed) {
  host::RunOptions options;
  options.batch = 3;
  options.randomSplits = seed;
  return options;
}

}  // namespace quarl::test::reduce
