// Shape helpers of the broadcasting and layout jobs: placement of a compact
// shape on the eight axes, and flat index <-> coordinates.  Pure functions,
// identical in both builds; all index arithmetic is signed 32-bit and wraps
// on overflow (products and sums are formed unsigned, which is the same bits
// without undefined behaviour).
//
// The header is included by sources of both builds, outside their build
// namespaces, so everything here has internal linkage: each object keeps its
// own copy, compiled for its own instruction set, and the linker never lets
// one build call the other's.
#pragma once

#include <quarl/quarl.h>

#include <cstdint>

namespace quarl::shape8 {
namespace {

inline constexpr int kAxes = 8;

// a * b and a + b in wrapping signed 32-bit arithmetic.
inline int32_t WrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The 8-axis form of a shape.  An 8-axis shape (axisMask non-zero) comes back
// byte for byte; a compact one is placed by its rank, extents below 2 raised
// to 1.
inline TensorShape8 ToShape8(const TensorShape8& shape) {
  if (shape.axisMask != 0) return shape;
  // The axes that receive the compact extents d0, d1, ... per rank 0..8, and
  // the axis mask that rank writes.
  struct Placement {
    int count;
    int8_t axes[kAxes];
    uint8_t mask;
  };
  static constexpr Placement kPlacements[] = {
      {0, {}, 0x04},
      {1, {2}, 0x04},
      {2, {2, 7}, 0x84},
      {3, {2, 6, 7}, 0xC4},
      {4, {2, 5, 6, 7}, 0xE4},
      {5, {2, 4, 5, 6, 7}, 0xF4},
      {6, {0, 1, 2, 3, 4, 5}, 0xFF},
      {7, {0, 1, 2, 3, 4, 5, 6}, 0xFF},
      {8, {0, 1, 2, 3, 4, 5, 6, 7}, 0xFF},
  };
  static constexpr Placement kNegativeRank = {0, {}, 0xFF};
  const Placement& p = shape.rank < 0  ? kNegativeRank
                       : shape.rank > 8 ? kPlacements[8]
                                        : kPlacements[shape.rank];
  TensorShape8 out{};
  for (int k = 0; k < kAxes; ++k) out.dims[k] = 1;
  for (int e = 0; e < p.count; ++e) {
    const int32_t extent = shape.dims[e];
    out.dims[p.axes[e]] = extent < 2 ? 1 : extent;
  }
  out.axisMask = p.mask;
  out.rank = 8;
  return out;
}

// Coordinates of flat index i: c[7] = i mod D7, and for k = 6 .. 0,
// c[k] = (i / (D7 * ... * D(k+1))) mod Dk, truncating division with the
// remainder's sign that of i.  c[0] is reduced too, so an index past the
// element count wraps round to the start.
inline void UnravelIndex8(const TensorShape8& shape, int32_t i, int32_t c[kAxes]) {
  const TensorShape8 s = ToShape8(shape);
  c[7] = i % s.dims[7];
  int32_t product = s.dims[7];
  for (int k = 6; k >= 0; --k) {
    c[k] = (i / product) % s.dims[k];
    product = WrapMul(product, s.dims[k]);
  }
}

// Flat offset of coordinates c: ((c0 * D1 + c1) * D2 + c2) ... * D7 + c7.
// Coordinates are not checked against the extents; D0 takes no part.
inline int32_t RavelIndex8(const TensorShape8& shape, const int32_t c[kAxes]) {
  const TensorShape8 s = ToShape8(shape);
  int32_t offset = c[0];
  for (int k = 1; k < kAxes; ++k) offset = WrapAdd(WrapMul(offset, s.dims[k]), c[k]);
  return offset;
}

}  // namespace
}  // namespace quarl::shape8
