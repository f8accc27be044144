// Dense and batched products in 16x16 output tiles, one tile per job index
// with the row tile varying fastest: DenseJob and BatchedDenseJob
// (C = A x B + bias per column) over AccumulateTile16, and BatchedMatMulJob
// (four-axis operands whose batch and lane axes broadcast by modulo) over
// AccumulateTileStrided16, which reads the lane-strided operands in place.
// Edge tiles and edge operand blocks take their scratch blocks from the
// Scratch allocator (left to the host) as one index at a time would; the
// tiles of a range are then computed together, a rectangle at a time, in
// stack copies (BatchedMatMulJob with more than one lane: one index at a
// time, in the scratch blocks).
#include "frame/build.h"

#include <algorithm>
#include <cstdint>

#include "frame/job_support.h"
#include "tensor/matmul/blocks.h"
#include "tensor/matmul/kernels.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

constexpr int64_t kF32BlockBytes = int64_t{kTileSize} * kTileSize * sizeof(float);

float* NewScratchTile() {
  return static_cast<float*>(
      Host<MallocFn>(HostFunction::kMalloc)(kF32BlockBytes, 64, kAllocatorScratch));
}

// One tile of DenseJob or BatchedDenseJob, as one job index computes it:
//  - a tile that crosses C's edge is a scratch tile (taken first), otherwise
//    C itself; each of its rows starts as the bias row, zero from column N;
//  - depth block by depth block, an A or B block that crosses an edge is
//    copied zero-padded into the index's A or B scratch block, taken the
//    first time the index needs it; the others are used in place;
//  - the rows of C that it covers are written at the end.
// The tiles of several indices are computed together (DenseRect) in stack
// copies, after every index's scratch calls: those are, in order, the tile
// if it crosses C's edge, then the A and the B block, each at the first
// depth block that needs it.
void TakeDenseScratch(const DenseJobData& d, int32_t rowTile, int32_t colTile) {
  const int32_t M = d.a.rows, K = d.a.cols, N = d.b.cols;
  const int64_t row0 = int64_t{kTileSize} * rowTile;
  const int64_t col0 = int64_t{kTileSize} * colTile;
  if (row0 + kTileSize > d.c.rows || col0 + kTileSize > d.c.cols) NewScratchTile();
  TakeInDepthOrder(FirstPaddedBlock(row0 + kTileSize > M, K, K),
                   FirstPaddedBlock(col0 + kTileSize > N, d.b.rows, K), NewScratchTile,
                   NewScratchTile);
}

// DenseJob's and BatchedDenseJob's rectangles: at most 48 tiles, in bands of
// at most 4 row tiles (a range spanning few column tiles gives taller ones).
constexpr int32_t kDenseGroupTiles = 48;
constexpr int32_t kDenseBandRowTiles = 4;

// The tiles of one rectangle of batch `batch` (rows are the minor axis, at
// most kDenseBandRowTiles of them; at most kDenseGroupTiles tiles), as their
// indices compute them: the same kernel calls on the same block values in
// the same depth order.
void DenseRect(const DenseJobData& d, int32_t batch, const TileRect& r) {
  const int32_t M = d.a.rows, K = d.a.cols, N = d.b.cols;
  const int64_t row0 = int64_t{kTileSize} * r.minor0;
  const int64_t col0 = int64_t{kTileSize} * r.major0;
  alignas(64) float tiles[kDenseGroupTiles][kTileSize * kTileSize];
  const float* bias = static_cast<const float*>(d.bias.data);
  const int32_t biasLen = d.bias.count;
  for (int32_t j = 0; j < r.majors; ++j) {
    for (int32_t q = 0; q < kTileSize; ++q) {
      const int64_t col = col0 + kTileSize * j + q;
      const float value = col < N ? bias[col % biasLen] : 0.0f;
      for (int32_t i = 0; i < r.minors; ++i) {
        if (!r.Has(i, j)) continue;
        for (int32_t row = 0; row < kTileSize; ++row) tiles[j * r.minors + i][row * kTileSize + q] = value;
      }
    }
  }
  const Panels panels{d.a.data + int64_t{batch} * M * K, K, M, K, d.b.data, d.b.rows, N,
                      row0, col0, r.minors, r.majors};
  // Rows of a tile that are never copied out need not be computed.
  const auto rows = [&](int32_t i) { return ValidCount(row0 + kTileSize * i, d.c.rows); };
  const auto has = [&](int32_t i, int32_t j) { return r.Has(i, j); };
  AccumulatePanels<kDenseGroupTiles, kDenseBandRowTiles>(panels, has, rows, tiles);
  float* c = d.c.data + int64_t{batch} * d.c.rows * d.c.cols;
  for (int32_t j = 0; j < r.majors; ++j) {
    for (int32_t i = 0; i < r.minors; ++i) {
      if (!r.Has(i, j)) continue;
      const int64_t tileRow = row0 + kTileSize * i, tileCol = col0 + kTileSize * j;
      CopyRows(c + tileRow * d.c.cols + tileCol, d.c.cols, tiles[j * r.minors + i], kTileSize,
               ValidCount(tileRow, d.c.rows), ValidCount(tileCol, d.c.cols));
    }
  }
}

// --- C with a single row ---------------------------------------------------
//
// With one row of C only row 0 of every tile is ever copied out, and each of
// its elements is summed as AccumulateTile16 sums it, depth block by depth
// block onto the running value: the row is computed for many tiles at once,
// depth block by depth block across all of them (AccumulateRowTiles16), from
// the same operand values a tile would see.  Blocks that cross an edge of B
// are read from zero-padded copies, as the tiles read them.

// Whether the single-row form applies: C has one row, and every B block a
// tile reads in place keeps AccumulateTile16 on its main order.
bool SingleRowDense(const DenseJobData& d) { return d.c.rows == 1 && MainPathLd(d.b.cols); }

// The output tiles [ct0, ct1) of row tile 0 of batch `batch` of a
// single-row DenseJob or BatchedDenseJob.
void DenseRowTiles(const DenseJobData& d, int32_t batch, int64_t ct0, int64_t ct1) {
  const int32_t M = d.a.rows, K = d.a.cols, N = d.b.cols;
  const float* aRow = M >= 1 ? d.a.data + int64_t{batch} * M * K : nullptr;
  float* cRow = d.c.data + int64_t{batch} * d.c.rows * d.c.cols;
  const float* bias = static_cast<const float*>(d.bias.data);
  // bias[col mod biasLen] for the columns, zero from N: a run that stays
  // below N and within one period of the bias is a plain copy; otherwise
  // the remainder is stepped rather than divided.
  const int64_t biasLen = d.bias.count;
  const auto init = [&](int64_t col0, int32_t n, float* dst) {
    const int64_t at0 = col0 % biasLen;
    if (col0 + n <= N && at0 + n <= biasLen) {
      std::copy(bias + at0, bias + at0 + n, dst);
      return;
    }
    int64_t at = at0;
    for (int32_t q = 0; q < n; ++q) {
      dst[q] = col0 + q < N ? bias[at] : 0.0f;
      if (++at == biasLen) at = 0;
    }
  };
  // A's row up to the depth, zeros past it (and for an A without rows).
  const auto left = [&](int64_t k0, int32_t n, float* dst) {
    const int32_t valid =
        aRow != nullptr ? static_cast<int32_t>(std::clamp<int64_t>(K - k0, 0, n)) : 0;
    if (valid > 0) std::copy(aRow + k0, aRow + k0 + valid, dst);
    std::fill(dst + valid, dst + n, 0.0f);
  };
  RowTilesProduct<float, float>(
      RowRight<float>{d.b.data, N, d.b.rows, N, K}, ct0, ct1, d.c.cols, init, left,
      [](float v) { return v; },
      [](const float* a, const float* b, int64_t ldb, float* c, int32_t cols, int32_t blocks,
         int32_t ahead) { AccumulateRowTiles16(a, b, ldb, c, cols, blocks, ahead); },
      [&](int64_t col0, const float* row, int32_t count) { std::copy(row, row + count, cRow + col0); });
}

// --- C with a few rows ------------------------------------------------------
//
// With fewer than 16 rows of C every tile is an edge tile whose lower rows are
// never copied out: the tiles of a range are computed on their valid rows
// only, in stack tiles of those rows, depth block by depth block, with the
// A block (its valid rows, zero past the depth) copied once per depth block
// for all the tiles.  The kernel calls are those of the tiles, on the same
// block values, so every element keeps its sum.

constexpr int32_t kFewRowTiles = 16;  // tiles computed together

bool FewRowsDense(const DenseJobData& d) {
  return d.c.rows > 1 && d.c.rows < kTileSize && MainPathLd(d.b.cols);
}

void DenseFewRowTiles(const DenseJobData& d, int32_t batch, int64_t ct0, int64_t ct1) {
  const int32_t M = d.a.rows, K = d.a.cols, N = d.b.cols, KB = d.b.rows;
  const int32_t rows = d.c.rows;
  ct1 = std::min<int64_t>(ct1, (int64_t{d.c.cols} + kTileSize - 1) / kTileSize);
  const float* a = d.a.data + int64_t{batch} * M * K;
  float* c = d.c.data + int64_t{batch} * d.c.rows * d.c.cols;
  const float* bias = static_cast<const float*>(d.bias.data);
  alignas(64) float tiles[kFewRowTiles][kTileSize * kTileSize];
  alignas(64) float aBlock[kTileSize * kTileSize];
  alignas(64) float bPadded[kTileSize * kTileSize];
  for (int64_t chunk = ct0; chunk < ct1; chunk += kFewRowTiles) {
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(kFewRowTiles, ct1 - chunk));
    for (int32_t i = 0; i < count; ++i) {
      const int64_t col0 = kTileSize * (chunk + i);
      for (int32_t q = 0; q < kTileSize; ++q) {
        const int64_t col = col0 + q;
        const float value = col < N ? bias[col % d.bias.count] : 0.0f;
        for (int32_t r = 0; r < rows; ++r) tiles[i][r * kTileSize + q] = value;
      }
    }
    for (int64_t k0 = 0; k0 < K; k0 += kTileSize) {
      // Rows 0 .. rows - 1 of the A block: A's rows, zero from M and past K.
      const float* src = a + k0;
      FillPadded(aBlock, kTileSize, rows, kTileSize, std::min(M, rows), ValidCount(k0, K),
                 [&](int32_t j, int32_t q) { return src[int64_t{j} * K + q]; });
      for (int32_t i = 0; i < count; ++i) {
        const int64_t col0 = kTileSize * (chunk + i);
        const float* bBlock = d.b.data + k0 * N + col0;
        int32_t ldb = N;
        if (col0 + kTileSize > N || k0 + kTileSize > KB) {
          const float* from = bBlock;
          FillPadded(bPadded, kTileSize, kTileSize, kTileSize, ValidCount(k0, KB),
                     ValidCount(col0, N),
                     [&](int32_t j, int32_t q) { return from[int64_t{j} * N + q]; });
          bBlock = bPadded;
          ldb = kTileSize;
        }
        AccumulateTile16PackedRows(aBlock, bBlock, ldb, tiles[i], rows);
      }
    }
    for (int32_t i = 0; i < count; ++i) {
      const int64_t col0 = kTileSize * (chunk + i);
      CopyRows(c + col0, d.c.cols, tiles[i], kTileSize, rows, ValidCount(col0, d.c.cols));
    }
  }
}

// Job indices [begin, end) of DenseJob (tiles = 0: batch 0, unbounded
// column tiles) or of BatchedDenseJob (tiles = rowTiles x colTiles per
// batch): the scratch calls of every index first, in index order, then the
// tiles, a rectangle at a time within each batch.
void DenseRange(const DenseJobData& d, int32_t tiles, int32_t begin, int32_t end) {
  // Tile t (e mod tiles, or e) is row tile t mod rowTiles, column tile
  // t / rowTiles: both stepped along the range rather than divided per index.
  const int32_t t0 = tiles > 0 ? begin % tiles : begin;
  int32_t rowTile = t0 % d.rowTiles, colTile = t0 / d.rowTiles;
  for (int32_t e = begin; e < end; ++e) {
    TakeDenseScratch(d, rowTile, colTile);
    if (++rowTile == d.rowTiles) {
      rowTile = 0;
      ++colTile;
      if (tiles > 0 && colTile == d.colTiles) colTile = 0;
    }
  }
  for (int32_t e = begin; e < end;) {
    const int32_t batch = tiles > 0 ? e / tiles : 0;
    const int32_t stop =
        tiles > 0 ? static_cast<int32_t>(std::min<int64_t>(end, (int64_t{batch} + 1) * tiles)) : end;
    const int64_t t0 = tiles > 0 ? e % tiles : e;
    if (SingleRowDense(d) || FewRowsDense(d)) {
      // Only the tiles of row tile 0 write anything: column tiles
      // ceil(t0 / rowTiles) .. ceil(t1 / rowTiles) - 1.
      const int64_t t1 = t0 + (stop - e);
      const int64_t ct0 = (t0 + d.rowTiles - 1) / d.rowTiles;
      const int64_t ct1 = (t1 + d.rowTiles - 1) / d.rowTiles;
      if (d.c.rows == 1) {
        DenseRowTiles(d, batch, ct0, ct1);
      } else {
        DenseFewRowTiles(d, batch, ct0, ct1);
      }
    } else {
      // One row tile by up to 48 column tiles: each A block is copied once
      // for 48 tiles, and B, whose blocks each serve one tile, is read in
      // place while consecutive rectangles walk down the same column panel
      // (measured faster than 4 x 4 rectangles, whose B blocks are copied,
      // and 2-12% faster than 16 column tiles at 1024 and 2048).
      ForEachTileBand<kDenseGroupTiles>(t0, t0 + (stop - e), d.rowTiles, kDenseGroupTiles, false,
                                        kDenseBandRowTiles,
                                        [&](const TileRect& band) { DenseRect(d, batch, band); });
    }
    e = stop;
  }
}

// One tile of one batch and lane of BatchedMatMulJob.
void BatchedMatMulTile(const BatchedMatMulData& d, int32_t batch, int32_t lane, int32_t rowTile,
                       int32_t colTile) {
  const int64_t row0 = int64_t{kTileSize} * rowTile;
  const int64_t col0 = int64_t{kTileSize} * colTile;
  // Element (i, k) of this index's A at a[(i * aCols + k) * aLanes], (k, j)
  // of B at b[(k * bCols + j) * bLanes], (i, j) of C at c[(i * cCols + j) * cLanes].
  const float* a = d.a + int64_t{batch % d.aBatch} * d.aRows * d.aCols * d.aLanes + lane % d.aLanes;
  const float* b = d.b + int64_t{batch % d.bBatch} * d.bRows * d.bCols * d.bLanes + lane % d.bLanes;
  float* c = d.c + int64_t{batch} * d.cRows * d.cCols * d.cLanes + lane;

  const bool edge = row0 + kTileSize > d.cRows || col0 + kTileSize > d.cCols;
  float* tile = edge ? NewScratchTile() : c + (row0 * d.cCols + col0) * d.cLanes;
  const int32_t ldt = edge ? kTileSize : d.cCols;
  const int32_t st = edge ? 1 : d.cLanes;
  for (int64_t r = 0; r < kTileSize; ++r) {
    for (int64_t q = 0; q < kTileSize; ++q) tile[(r * ldt + q) * st] = 0.0f;
  }

  const int32_t rows = edge ? ValidCount(row0, d.cRows) : kTileSize;
  LazyBlock aScratch, bScratch;
  for (int64_t k0 = 0; k0 < d.aCols; k0 += kTileSize) {
    const float* aBlock = a + (row0 * d.aCols + k0) * d.aLanes;
    int32_t lda = d.aCols, sa = d.aLanes;
    if (row0 + kTileSize > d.aRows || k0 + kTileSize > d.aCols) {
      float* s = aScratch.Get<float>(kF32BlockBytes, kAllocatorScratch);
      FillPadded(s, kTileSize, kTileSize, kTileSize, ValidCount(row0, d.aRows),
                 ValidCount(k0, d.aCols),
                 [&](int32_t j, int32_t q) { return aBlock[(int64_t{j} * lda + q) * sa]; });
      aBlock = s;
      lda = kTileSize;
      sa = 1;
    }
    const float* bBlock = b + (k0 * d.bCols + col0) * d.bLanes;
    int32_t ldb = d.bCols, sb = d.bLanes;
    if (col0 + kTileSize > d.bCols || k0 + kTileSize > d.bRows) {
      float* s = bScratch.Get<float>(kF32BlockBytes, kAllocatorScratch);
      FillPadded(s, kTileSize, kTileSize, kTileSize, ValidCount(k0, d.bRows),
                 ValidCount(col0, d.bCols),
                 [&](int32_t j, int32_t q) { return bBlock[(int64_t{j} * ldb + q) * sb]; });
      bBlock = s;
      ldb = kTileSize;
      sb = 1;
    }
    AccumulateTileStrided16Rows(aBlock, lda, sa, bBlock, ldb, sb, tile, ldt, st, rows);
  }

  if (edge) {
    const int32_t rows = ValidCount(row0, d.cRows), cols = ValidCount(col0, d.cCols);
    for (int64_t r = 0; r < rows; ++r) {
      for (int64_t q = 0; q < cols; ++q) {
        c[((row0 + r) * d.cCols + col0 + q) * d.cLanes] = tile[r * kTileSize + q];
      }
    }
  }
}

// The scratch calls that BatchedMatMulTile makes, in its order: the tile if
// it crosses C's edge, then the A and the B block, each at the first depth
// block that needs it.
void TakeBatchedMatMulScratch(const BatchedMatMulData& d, int32_t rowTile, int32_t colTile) {
  const int64_t row0 = int64_t{kTileSize} * rowTile;
  const int64_t col0 = int64_t{kTileSize} * colTile;
  if (row0 + kTileSize > d.cRows || col0 + kTileSize > d.cCols) NewScratchTile();
  bool aTaken = false, bTaken = false;
  for (int64_t k0 = 0; k0 < d.aCols && !(aTaken && bTaken); k0 += kTileSize) {
    if (!aTaken && (row0 + kTileSize > d.aRows || k0 + kTileSize > d.aCols)) {
      NewScratchTile();
      aTaken = true;
    }
    if (!bTaken && (col0 + kTileSize > d.bCols || k0 + kTileSize > d.bRows)) {
      NewScratchTile();
      bTaken = true;
    }
  }
}

// BatchedMatMulJob with one lane groups its tiles in rectangles of up to 48:
// 4 row tiles by 12 column tiles where the range allows, so that one copy of
// an A block serves 12 tiles and one of a B block 4 (measured 14-21% faster
// at 1024 and 2048 than about square rectangles of 16: copying blocks from
// rows a large power of two apart costs more than the stack tiles' trips to
// the second-level cache).  A rectangle of more row tiles, which a range
// spanning few column tiles gives, is computed in bands of 4.
constexpr int32_t kMatMulGroupTiles = 48;
constexpr int32_t kMatMulGroupMajors = 12;
constexpr int32_t kMatMulBandMinors = 4;

// The tiles of one rectangle (at most kMatMulBandMinors row tiles) of batch
// `batch` of a BatchedMatMulJob with one lane (rows are the minor axis), as
// BatchedMatMulTile computes each of them, in stack copies: the strided
// kernel sums in plain k order, so a tile in place and its copy, and a block
// in place and its contiguous copy, give the same values.
void BatchedMatMulRect(const BatchedMatMulData& d, int32_t batch, const TileRect& r) {
  const float* a = d.a + int64_t{batch % d.aBatch} * d.aRows * d.aCols * d.aLanes;
  const float* b = d.b + int64_t{batch % d.bBatch} * d.bRows * d.bCols * d.bLanes;
  float* c = d.c + int64_t{batch} * d.cRows * d.cCols * d.cLanes;
  const int64_t row0 = int64_t{kTileSize} * r.minor0;
  const int64_t col0 = int64_t{kTileSize} * r.major0;
  alignas(64) float tiles[kMatMulGroupTiles][kTileSize * kTileSize];
  std::fill_n(&tiles[0][0], int64_t{r.minors} * r.majors * kTileSize * kTileSize, 0.0f);
  alignas(64) float aBlocks[kMatMulBandMinors][kTileSize * kTileSize];
  alignas(64) float bBlock[kTileSize * kTileSize];
  bool rowUsed[kMatMulBandMinors] = {}, colUsed[kMatMulGroupTiles] = {};
  for (int32_t j = 0; j < r.majors; ++j) {
    for (int32_t i = 0; i < r.minors; ++i) {
      if (r.Has(i, j)) rowUsed[i] = colUsed[j] = true;
    }
  }
  for (int64_t k0 = 0; k0 < d.aCols; k0 += kTileSize) {
    for (int32_t i = 0; i < r.minors; ++i) {
      if (!rowUsed[i]) continue;
      const int64_t r0 = row0 + kTileSize * i;
      const bool cut = r0 + kTileSize > d.aRows || k0 + kTileSize > d.aCols;
      const float* src = a + (r0 * d.aCols + k0) * d.aLanes;
      if (!cut && d.aLanes == 1) {
        CopyRows(aBlocks[i], kTileSize, src, d.aCols, kTileSize, kTileSize);
        continue;
      }
      FillPadded(aBlocks[i], kTileSize, kTileSize, kTileSize,
                 cut ? ValidCount(r0, d.aRows) : kTileSize, cut ? ValidCount(k0, d.aCols) : kTileSize,
                 [&](int32_t jj, int32_t q) { return src[(int64_t{jj} * d.aCols + q) * d.aLanes]; });
    }
    for (int32_t j = 0; j < r.majors; ++j) {
      if (!colUsed[j]) continue;
      const int64_t c0 = col0 + kTileSize * j;
      const bool cut = c0 + kTileSize > d.bCols || k0 + kTileSize > d.bRows;
      const float* src = b + (k0 * d.bCols + c0) * d.bLanes;
      if (!cut && d.bLanes == 1) {
        CopyRows(bBlock, kTileSize, src, d.bCols, kTileSize, kTileSize);
      } else {
        FillPadded(bBlock, kTileSize, kTileSize, kTileSize, cut ? ValidCount(k0, d.bRows) : kTileSize,
                   cut ? ValidCount(c0, d.bCols) : kTileSize,
                   [&](int32_t jj, int32_t q) { return src[(int64_t{jj} * d.bCols + q) * d.bLanes]; });
      }
      for (int32_t i = 0; i < r.minors; ++i) {
        if (!r.Has(i, j)) continue;
        const int64_t r0 = row0 + kTileSize * i;
        const int64_t next = k0 + kTileSize;
        if (next < d.aCols) {
          // A share of the next depth block's operand rows, requested ahead.
          if (r0 < d.aRows) {
            PrefetchShare(a + (r0 * d.aCols + next) * d.aLanes, int64_t{d.aCols} * d.aLanes,
                          ValidCount(r0, d.aRows), j, r.majors);
          }
          if (c0 < d.bCols && next < d.bRows) {
            PrefetchShare(b + (next * d.bCols + c0) * d.bLanes, int64_t{d.bCols} * d.bLanes,
                          ValidCount(next, d.bRows), i, r.minors);
          }
        }
        const bool edge = r0 + kTileSize > d.cRows || c0 + kTileSize > d.cCols;
        AccumulateTileStrided16Rows(aBlocks[i], kTileSize, 1, bBlock, kTileSize, 1,
                                    tiles[j * r.minors + i], kTileSize, 1,
                                    edge ? ValidCount(r0, d.cRows) : kTileSize);
      }
    }
  }
  for (int32_t j = 0; j < r.majors; ++j) {
    for (int32_t i = 0; i < r.minors; ++i) {
      if (!r.Has(i, j)) continue;
      const int64_t r0 = row0 + kTileSize * i, c0 = col0 + kTileSize * j;
      const float* tile = tiles[j * r.minors + i];
      const int32_t rows = ValidCount(r0, d.cRows), cols = ValidCount(c0, d.cCols);
      for (int64_t rr = 0; rr < rows; ++rr) {
        for (int64_t q = 0; q < cols; ++q) {
          c[((r0 + rr) * d.cCols + c0 + q) * d.cLanes] = tile[rr * kTileSize + q];
        }
      }
    }
  }
}

}  // namespace

// C = A x B + bias; job index e is row tile e mod rowTiles, column tile
// e / rowTiles.
void DenseJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  const auto& d = *static_cast<const DenseJobData*>(jobData);
  ForEachRange(ranges, jobIndex,
               [&](int32_t begin, int32_t end) { DenseRange(d, 0, begin, end); });
}

// DenseJob over a batch of A and C matrices sharing B.
void BatchedDenseJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  const auto& d = *static_cast<const DenseJobData*>(jobData);
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    DenseRange(d, d.rowTiles * d.colTiles, begin, end);
  });
}

// Batched product of [batch][rows][cols][lanes] operands; the lane varies
// fastest, then the row tile, then the column tile, then the batch.
void BatchedMatMulJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  const auto& d = *static_cast<const BatchedMatMulData*>(jobData);
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const int32_t tiles = d.rowTiles * d.colTiles;
    if (d.cLanes != 1) {
      for (int32_t e = begin; e < end; ++e) {
        const int32_t q = e / d.cLanes;
        const int32_t t = q % tiles;
        BatchedMatMulTile(d, q / tiles, e % d.cLanes, t % d.rowTiles, t / d.rowTiles);
      }
      return;
    }
    // One lane: consecutive indices are neighbouring tiles of one batch,
    // computed together after the scratch calls of the whole range.
    for (int32_t e = begin; e < end; ++e) {
      const int32_t t = e % tiles;
      TakeBatchedMatMulScratch(d, t % d.rowTiles, t / d.rowTiles);
    }
    for (int32_t e = begin; e < end;) {
      const int32_t batch = e / tiles;
      const int32_t stop =
          static_cast<int32_t>(std::min<int64_t>(end, (int64_t{batch} + 1) * tiles));
      const int64_t t0 = e % tiles;
      ForEachTileBand<kMatMulGroupTiles>(
          t0, t0 + (stop - e), d.rowTiles, kMatMulGroupMajors, false, kMatMulBandMinors,
          [&](const TileRect& band) { BatchedMatMulRect(d, batch, band); });
      e = stop;
    }
  });
}

}  // namespace quarl::QUARL_BUILD_NS
