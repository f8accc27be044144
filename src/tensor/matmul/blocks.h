// What the tiled matrix-product jobs share: scratch blocks taken from the
// host the first time an index needs them, and zero-padded copies of the
// operand blocks that cross a matrix edge.
#pragma once

#include "frame/build.h"

#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "frame/job_support.h"
#include "tensor/matmul/vec.h"

namespace quarl::QUARL_BUILD_NS {

inline constexpr int32_t kTileSize = 16;

// A scratch block of one job index, allocated on first use and then reused
// by the index's later blocks.
struct LazyBlock {
  void* block = nullptr;

  template <typename T>
  T* Get(int64_t bytes, int32_t allocator) {
    if (block == nullptr) block = Host<MallocFn>(HostFunction::kMalloc)(bytes, 64, allocator);
    return static_cast<T*>(block);
  }
  // Returns the block to the host, if one was taken.
  void Release(int32_t allocator) {
    if (block != nullptr) Host<FreeFn>(HostFunction::kFree)(block, allocator);
    block = nullptr;
  }
};

// How many of the 16 positions starting at `start` lie below `limit`.
inline int32_t ValidCount(int64_t start, int64_t limit, int32_t size = kTileSize) {
  const int64_t n = limit - start;
  return n <= 0 ? 0 : n >= size ? size : static_cast<int32_t>(n);
}

// dst (rows x cols, row stride ld) = element(j, q) for j < validRows and
// q < validCols, zero elsewhere.
template <typename T, typename Element>
inline void FillPadded(T* dst, int64_t ld, int32_t rows, int32_t cols, int32_t validRows,
                       int32_t validCols, Element element) {
  for (int32_t j = 0; j < rows; ++j) {
    T* row = dst + j * ld;
    int32_t q = 0;
    if (j < validRows) {
      for (; q < validCols; ++q) row[q] = element(j, q);
    }
    if (j == validRows && ld == cols) {
      // The remaining rows are contiguous zeros.
      std::memset(row, 0, sizeof(T) * cols * (rows - j));
      break;
    }
    for (; q < cols; ++q) row[q] = T{};
  }
}

// Asks for the first cache line of `lines` rows, `ld` elements apart, ahead
// of their use; a null pointer asks for nothing.
template <typename T>
inline void PrefetchLines(const T* p, int64_t ld, int32_t lines) {
  if (p == nullptr) return;
  for (int32_t j = 0; j < lines; ++j) {
    _mm_prefetch(reinterpret_cast<const char*>(p + j * ld), _MM_HINT_T0);
  }
}

// dst[i * 16 + q] = src[q * ld + i] for i, q < 16: a full 16x16 block
// transposed, in vector-sized squares.
inline void TransposeBlock16(const float* src, int64_t ld, float* dst) {
  for (int32_t q0 = 0; q0 < kTileSize; q0 += kLanes) {
    for (int32_t i0 = 0; i0 < kTileSize; i0 += kLanes) {
      Vec v[kLanes];
      for (int32_t q = 0; q < kLanes; ++q) v[q] = VLoad(src + (q0 + q) * ld + i0);
      TransposeSquare(v);
      for (int32_t i = 0; i < kLanes; ++i) VStore(dst + (i0 + i) * kTileSize + q0, v[i]);
    }
  }
}

// dst[j * ldDst + q] = src[j * ldSrc + q] for j < rows and q < cols.
template <typename T>
inline void CopyRows(T* dst, int64_t ldDst, const T* src, int64_t ldSrc, int32_t rows,
                     int32_t cols) {
  for (int32_t j = 0; j < rows; ++j) {
    for (int32_t q = 0; q < cols; ++q) dst[j * ldDst + q] = src[j * ldSrc + q];
  }
}

}  // namespace quarl::QUARL_BUILD_NS
