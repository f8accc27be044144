// What the tiled matrix-product jobs share: scratch blocks taken from the
// host the first time an index needs them, and zero-padded copies of the
// operand blocks that cross a matrix edge.
#pragma once

#include "frame/build.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "frame/job_support.h"
#include "tensor/common/half.h"
#include "tensor/matmul/kernels.h"
#include "tensor/matmul/vec.h"

namespace quarl::QUARL_BUILD_NS {

inline constexpr int32_t kTileSize = 16;

// Running sums per element in the main order of AccumulateBlock3x24.
inline constexpr int32_t kBlockRunningSums = kAvx2 ? 32 : 8;

// Leading dimensions up to this keep every tile kernel on its main order, so
// a block read in place and its contiguous copy give the same sums.
inline constexpr int64_t kMaxMainPathLd = 143165576;
inline bool MainPathLd(int64_t ld) { return ld <= kMaxMainPathLd && ld >= -kMaxMainPathLd; }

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

// The first depth block (k0, a multiple of 16 below `depth`) that reads an
// operand block zero-padded, so that a tile takes that operand's scratch
// block there: the first block when the tile's panel crosses an edge the
// depth does not move (`cut`), else the first reaching past the operand's
// `rows`; -1 when no block below the depth does.  The answer of a walk over
// the depth blocks, without the walk.
inline int64_t FirstPaddedBlock(bool cut, int64_t rows, int64_t depth) {
  const int64_t k0 = cut ? 0 : std::max<int64_t>(rows, 0) / kTileSize * kTileSize;
  return k0 < depth ? k0 : -1;
}

// Calls takeFirst() and takeSecond() for the operands whose first padded
// blocks are kFirst and kSecond (-1: none), in depth order, the first
// operand first where both start at the same block.
template <class TakeFirst, class TakeSecond>
inline void TakeInDepthOrder(int64_t kFirst, int64_t kSecond, TakeFirst takeFirst,
                             TakeSecond takeSecond) {
  if (kFirst >= 0 && (kSecond < 0 || kFirst <= kSecond)) {
    takeFirst();
    if (kSecond >= 0) takeSecond();
    return;
  }
  if (kSecond >= 0) takeSecond();
  if (kFirst >= 0) takeFirst();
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

// Share `part` of `parts` of the first lines of `lines` rows, `ld` elements
// apart from `first`: the tiles of one row or column of a rectangle each ask
// for a few of an operand block's lines, so that the requests are spread
// over a depth block rather than issued in one burst.
template <typename T>
inline void PrefetchShare(const T* first, int64_t ld, int32_t lines, int32_t part, int32_t parts) {
  const int32_t share = (kTileSize + parts - 1) / parts;
  const int32_t from = std::min(lines, part * share);
  if (from < lines) PrefetchLines(first + from * ld, ld, std::min(share, lines - from));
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

// Widens a 16x16 binary16 block (row stride ld) into a contiguous f32 block,
// exactly, with the conversion the binary16 tile kernels apply.
inline void WidenBlock16(const Half* src, int64_t ld, float* dst) {
  for (int32_t k = 0; k < kTileSize; ++k) WidenHalves(src + k * ld, kTileSize, dst + k * kTileSize);
}

// As WidenBlock16, reading only the first `cols` elements of each row (a
// block cut by the matrix's right edge, read in place) and writing zeros in
// the other columns.
inline void WidenBlock16Cols(const Half* src, int64_t ld, int32_t cols, float* dst) {
  if (cols >= kTileSize) {
    WidenBlock16(src, ld, dst);
    return;
  }
  for (int32_t k = 0; k < kTileSize; ++k) {
    int32_t q = 0;
    for (; q < cols; ++q) dst[k * kTileSize + q] = HalfToFloat(src[k * ld + q]);
    for (; q < kTileSize; ++q) dst[k * kTileSize + q] = 0.0f;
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


// --- several job indices at once -------------------------------------------
//
// Consecutive job indices are computed together, a rectangle of tiles at a
// time, depth block by depth block: each operand block is then read once for
// all the tiles of the rectangle that use it instead of once per tile, and
// the rows of an operand panel are read across several tiles at once.  Every
// tile still gets its kernel calls, on the same block values, in increasing
// depth, so its values do not change.

// A rectangle of tiles t = major * minorTiles + minor, minor in
// [minor0, minor0 + minors), major in [major0, major0 + majors), of which
// only those with t in [t0, t1) belong to the group.
struct TileRect {
  int32_t minor0, minors, major0, majors;
  int64_t t0, t1, minorTiles;
  bool Has(int32_t i, int32_t j) const {
    const int64_t t = (int64_t{major0} + j) * minorTiles + minor0 + i;
    return t >= t0 && t < t1;
  }
};

// Visits the tiles [t0, t1) (t0 < t1) of one matrix in rectangles of at most
// GroupTiles tiles, each tile once, in increasing major.  A rectangle spans
// `majorsWanted` majors where the run allows (GroupTiles: a single minor),
// and more where the minor axis has few tiles.
template <int32_t GroupTiles, class Group>
inline void ForEachTileRect(int64_t t0, int64_t t1, int32_t minorTiles, Group group,
                            int32_t majorsWanted) {
  const int64_t first = t0 / minorTiles, last = (t1 - 1) / minorTiles;
  const int64_t spanned = last - first + 1;
  const int32_t wanted = static_cast<int32_t>(std::min<int64_t>({majorsWanted, GroupTiles, spanned}));
  const int32_t minors = std::min(minorTiles, GroupTiles / wanted);
  const int32_t majors = static_cast<int32_t>(std::min<int64_t>(GroupTiles / minors, spanned));
  for (int64_t mj = first; mj <= last; mj += majors) {
    for (int32_t mn = 0; mn < minorTiles; mn += minors) {
      const TileRect rect{mn, std::min(minors, minorTiles - mn), static_cast<int32_t>(mj),
                          static_cast<int32_t>(std::min<int64_t>(majors, last - mj + 1)),
                          t0, t1, minorTiles};
      const int64_t lo = mj * minorTiles + mn;
      const int64_t hi = (mj + rect.majors - 1) * minorTiles + mn + rect.minors;
      if (hi > t0 && lo < t1) group(rect);
    }
  }
}

// Visits rectangle r in bands of at most `most` minors (alongMajors false)
// or majors (true), in increasing minor or major: the same tiles, each
// once, for rectangles whose stack blocks are sized for fewer of them.
template <class F>
inline void ForEachBand(const TileRect& r, bool alongMajors, int32_t most, F f) {
  const int32_t count = alongMajors ? r.majors : r.minors;
  for (int32_t b = 0; b < count; b += most) {
    const int32_t n = std::min(most, count - b);
    f(alongMajors ? TileRect{r.minor0, r.minors, r.major0 + b, n, r.t0, r.t1, r.minorTiles}
                  : TileRect{r.minor0 + b, n, r.major0, r.majors, r.t0, r.t1, r.minorTiles});
  }
}

// The rectangles of ForEachTileRect<GroupTiles>, each in the bands of
// ForEachBand: what the tiled products compute at a time.
template <int32_t GroupTiles, class Group>
inline void ForEachTileBand(int64_t t0, int64_t t1, int32_t minorTiles, int32_t majorsWanted,
                            bool alongMajors, int32_t most, Group group) {
  ForEachTileRect<GroupTiles>(
      t0, t1, minorTiles, [&](const TileRect& r) { ForEachBand(r, alongMajors, most, group); },
      majorsWanted);
}

// The operands of a rectangle of AccumulateTile16 tiles: A row panel i is
// the 16 rows from row0 + 16 i of `a` (aRows x K, row stride lda), B column
// panel j the 16 columns from col0 + 16 j of `b` (bRows x bCols, row stride
// bCols); rows and columns beyond them read as zeros.  An operand stored
// transposed holds element (r, k) of A at a[k * lda + r] and element (k, q)
// of B at b[q * bRows + k].
struct Panels {
  const float* a;
  int64_t lda;
  int32_t aRows, K;
  const float* b;
  int32_t bRows, bCols;
  int64_t row0, col0;
  int32_t rowTiles, colTiles;
  bool transposeA = false, transposeB = false;
};

// tiles[j * rowTiles + i] += A panel i x B panel j for every (i, j) with
// has(i, j), on the first rows(i) tile rows, as the single-tile jobs sum
// them: AccumulateTile16 depth block by depth block onto the running tile,
// with a block that crosses an edge zero-padded and given row stride 16,
// any other used in place.  The A blocks pass through a contiguous copy, as
// AccumulateTile16 copies them itself.  A block of an operand stored
// transposed is always such a copy: B turned row-major, A kept by columns
// for a kernel that reads it that way, with the same sums.
// At most RowTiles row panels and GroupTiles column panels.
template <int32_t GroupTiles, int32_t RowTiles, class Has, class Rows>
inline void AccumulatePanels(const Panels& p, Has has, Rows rows,
                             float (*tiles)[kTileSize * kTileSize]) {
  alignas(64) float aBlocks[RowTiles][kTileSize * kTileSize];
  alignas(64) float bPadded[kTileSize * kTileSize];
  // Only the panels of the tiles present are read: the others may lie
  // outside the operands.
  // Tiles per row and per column of the rectangle.
  int32_t rowUsed[RowTiles] = {}, colUsed[GroupTiles] = {};
  for (int32_t j = 0; j < p.colTiles; ++j) {
    for (int32_t i = 0; i < p.rowTiles; ++i) {
      if (has(i, j)) ++rowUsed[i], ++colUsed[j];
    }
  }
  const int64_t ldb = p.bCols;
  for (int64_t k0 = 0; k0 < p.K; k0 += kTileSize) {
    for (int32_t i = 0; i < p.rowTiles; ++i) {
      if (!rowUsed[i]) continue;
      const int64_t r0 = p.row0 + int64_t{kTileSize} * i;
      // A transposed A block is kept by columns, as it is stored: element
      // (r, k) at aBlocks[i][k * 16 + r].
      const float* src = p.transposeA ? p.a + k0 * p.lda + r0 : p.a + r0 * p.lda + k0;
      const int32_t lines = p.transposeA ? ValidCount(k0, p.K) : ValidCount(r0, p.aRows);
      const int32_t width = p.transposeA ? ValidCount(r0, p.aRows) : ValidCount(k0, p.K);
      if (lines < kTileSize || width < kTileSize) {
        FillPadded(aBlocks[i], kTileSize, kTileSize, kTileSize, lines, width,
                   [&](int32_t j, int32_t q) { return src[j * p.lda + q]; });
      } else {
        CopyRows(aBlocks[i], kTileSize, src, p.lda, kTileSize, kTileSize);
      }
    }
    for (int32_t j = 0; j < p.colTiles; ++j) {
      if (!colUsed[j]) continue;
      const int64_t c0 = p.col0 + int64_t{kTileSize} * j;
      const float* bBlock = p.b + k0 * ldb + c0;
      int32_t ldbBlock = p.bCols;
      if (p.transposeB) {
        // Storage row c0 + q holds column q of the block.
        const float* src = p.b + c0 * p.bRows + k0;
        const int32_t depth = ValidCount(k0, p.bRows), width = ValidCount(c0, p.bCols);
        if (depth < kTileSize || width < kTileSize) {
          FillPadded(bPadded, kTileSize, kTileSize, kTileSize, depth, width,
                     [&](int32_t r, int32_t q) { return src[q * int64_t{p.bRows} + r]; });
        } else {
          TransposeBlock16(src, p.bRows, bPadded);
        }
        bBlock = bPadded;
        ldbBlock = kTileSize;
      } else if (c0 + kTileSize > p.bCols || k0 + kTileSize > p.bRows) {
        const float* src = bBlock;
        FillPadded(bPadded, kTileSize, kTileSize, kTileSize, ValidCount(k0, p.bRows),
                   ValidCount(c0, p.bCols), [&](int32_t r, int32_t q) { return src[r * ldb + q]; });
        bBlock = bPadded;
        ldbBlock = kTileSize;
      } else if (MainPathLd(ldb) && colUsed[j] > 2) {
        // Rows of B a power of two apart would compete for the same cache
        // sets while every tile of the column reads them.
        CopyRows(bPadded, kTileSize, bBlock, ldb, kTileSize, kTileSize);
        bBlock = bPadded;
        ldbBlock = kTileSize;
      }
      for (int32_t i = 0; i < p.rowTiles; ++i) {
        if (!has(i, j)) continue;
        // A share of the operand lines of the next depth block, requested
        // ahead.
        const int64_t next = k0 + kTileSize;
        if (next < p.K) {
          const int64_t r0 = p.row0 + int64_t{kTileSize} * i;
          // The storage lines of the next A block and their stride.
          const float* aLine = p.transposeA ? p.a + next * p.lda + r0 : p.a + r0 * p.lda + next;
          const int32_t aLines = !p.transposeA ? ValidCount(r0, p.aRows)
                                 : r0 < p.aRows    ? ValidCount(next, p.K)
                                                   : 0;
          PrefetchShare(aLine, p.lda, aLines, j, p.colTiles);
          if (p.transposeB) {
            if (next < p.bRows) {
              PrefetchShare(p.b + c0 * p.bRows + next, p.bRows, ValidCount(c0, p.bCols), i, p.rowTiles);
            }
          } else if (c0 + kTileSize <= p.bCols) {
            PrefetchShare(p.b + next * ldb + c0, ldb, ValidCount(next, p.bRows), i, p.rowTiles);
          }
        }
        float* const tile = tiles[j * p.rowTiles + i];
        if (p.transposeA) {
          AccumulateTile16ColumnsRows(aBlocks[i], bBlock, ldbBlock, tile, kTileSize, rows(i));
        } else {
          AccumulateTile16Rows(aBlocks[i], kTileSize, bBlock, ldbBlock, tile, kTileSize, rows(i));
        }
      }
    }
  }
}

// --- one output row across many tiles ------------------------------------------
//
// When only row 0 of a run of 16x16 tiles is ever copied out (a product
// with a single output row), that row is computed for all the tiles at
// once, depth block by depth block across them, from the operand values
// the tiles would read: the left values of each depth block (row 0 of the
// left operand's block, zero past the depth) and the right operand's block,
// read in place where it crosses no edge and from a zero-padded copy where
// it does.

inline constexpr int32_t kRowChunkTiles = 128;  // tiles of one row computed together
inline constexpr int32_t kRowPieceBlocks = 64;  // depth blocks of left values gathered at a time

// The right operand: element (k, j) at b[k * ldb + j] for k < rows and
// j < cols, zero elsewhere; `depth` steps in all (the product's depth).
template <typename T>
struct RowRight {
  const T* b;
  int64_t ldb;
  int32_t rows, cols;
  int64_t depth;
};

// Computes row 0 of the tiles [tile0, tile1) (columns 16 tile0 .. 16 tile1 - 1):
//  - init(col0, n, dst) writes the start values of columns col0 .. col0 + n - 1
//    to dst;
//  - left(k0, n, dst) writes the left values of depth steps k0 .. k0 + n - 1
//    (zero from the depth on) to dst, as f32;
//  - copyB(element) is the value a zero-padded right block holds for an
//    element it copies;
//  - kernel(left, b, ldb, row, cols, blocks, ahead) is the row kernel of
//    the product's tile kernel;
//  - store(col0, row, count) writes the first `count` values of a chunk.
template <typename Right, typename Out, class Init, class Left, class CopyB, class Kernel,
          class Store>
inline void RowTilesProduct(const RowRight<Right>& r, int64_t tile0, int64_t tile1, int64_t outCols,
                            Init init, Left left, CopyB copyB, Kernel kernel, Store store) {
  tile1 = std::min<int64_t>(tile1, (outCols + kTileSize - 1) / kTileSize);
  if (tile0 >= tile1) return;
  const int64_t blocks = r.depth > 0 ? (r.depth + kTileSize - 1) / kTileSize : 0;
  // Depth blocks that end within the right operand's rows, and the tiles
  // below fullTiles, read it in place (whether the depth ends within the
  // block only changes the left values).
  const int64_t inPlaceBlocks = std::min<int64_t>(blocks, std::max(0, r.rows) / kTileSize);
  const int64_t fullTiles = r.cols / kTileSize;
  // A right operand too large to stay in the caches streams from memory in
  // short row pieces (one range's columns): its rows are requested two depth
  // blocks ahead (measured best of one to four).
  constexpr int64_t kStreamedBytes = int64_t{16} << 20;
  const int32_t ahead =
      int64_t{r.rows} * r.ldb * static_cast<int64_t>(sizeof(Right)) > kStreamedBytes ? 2 : 0;
  alignas(64) Out row[kRowChunkTiles * kTileSize];
  alignas(64) float values[kRowPieceBlocks * kTileSize];
  alignas(64) Right pad[kTileSize * kTileSize];
  for (int64_t chunk = tile0; chunk < tile1; chunk += kRowChunkTiles) {
    const int32_t tiles = static_cast<int32_t>(std::min<int64_t>(kRowChunkTiles, tile1 - chunk));
    const int64_t col0 = kTileSize * chunk;
    const int32_t cols = kTileSize * tiles;
    init(col0, cols, row);
    const int32_t inPlaceTiles = static_cast<int32_t>(std::clamp<int64_t>(fullTiles - chunk, 0, tiles));
    for (int64_t t0 = 0; t0 < blocks; t0 += kRowPieceBlocks) {
      const int32_t piece = static_cast<int32_t>(std::min<int64_t>(kRowPieceBlocks, blocks - t0));
      left(kTileSize * t0, kTileSize * piece, values);
      const int32_t inPlace = static_cast<int32_t>(std::clamp<int64_t>(inPlaceBlocks - t0, 0, piece));
      if (inPlace > 0 && inPlaceTiles > 0) {
        kernel(values, r.b + kTileSize * t0 * r.ldb + col0, r.ldb, row, kTileSize * inPlaceTiles,
               inPlace, ahead);
      }
      for (int32_t blk = 0; blk < piece; ++blk) {
        for (int32_t i = blk < inPlace ? inPlaceTiles : 0; i < tiles; ++i) {
          const int64_t k0 = kTileSize * (t0 + blk), c0 = col0 + kTileSize * i;
          const Right* src = r.b + k0 * r.ldb + c0;
          FillPadded(pad, kTileSize, kTileSize, kTileSize, ValidCount(k0, r.rows),
                     ValidCount(c0, r.cols),
                     [&](int32_t j, int32_t q) { return copyB(src[j * r.ldb + q]); });
          kernel(values + kTileSize * blk, pad, kTileSize, row + kTileSize * i, kTileSize, 1, 0);
        }
      }
    }
    store(col0, row, ValidCount(col0, outCols, cols));
  }
}

}  // namespace quarl::QUARL_BUILD_NS
