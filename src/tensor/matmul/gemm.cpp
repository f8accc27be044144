// General matrix products C = C + op(A) x op(B).
//  - GemmTiledJob: one job index owns a 16-wide strip along the larger
//    output dimension (columns on a tie) and walks its 16x16 tiles with
//    AccumulateTile16.  Its scratch lives for the index: JobLifetime blocks
//    freed at the end of the index, A first, then B, then C.
//  - GemmBlockedJob: one job index owns a row of blockM x blockN blocks
//    (rows on a tie) or a column of them, blockK deep, with
//    AccumulateBlock3x24.  Its scratch is Scratch memory left to the host.
// Operands stored transposed are always repacked row-major; blocks that cross
// an edge are repacked zero-padded; everything else is used in place.
#include "frame/build.h"

#include <cstdint>
#include <cstring>

#include "frame/job_support.h"
#include "tensor/matmul/blocks.h"
#include "tensor/matmul/kernels.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

// The operands as both jobs read them.
struct GemmShape {
  int32_t M, K, N, KB;
};

GemmShape ShapeOf(const GemmJobData& d) { return {d.a.rows, d.a.cols, d.b.cols, d.b.rows}; }

// dst (rows x cols, row stride cols) = op(X)(r0 + i, c0 + q) for i < validRows
// and q < validCols, zero elsewhere, where op(X)(i, q) is at
// data[i * ldPlain + q], or at data[q * ldTransposed + i] when the operand is
// stored transposed; a transposed operand is read along its storage rows.
void PackOperand(const float* data, bool transposed, int64_t ldPlain, int64_t ldTransposed,
                 int64_t r0, int64_t c0, int32_t rows, int32_t cols, int32_t validRows,
                 int32_t validCols, float* dst) {
  std::memset(dst, 0, sizeof(float) * rows * cols);
  if (transposed) {
    for (int64_t q = 0; q < validCols; ++q) {
      for (int64_t i = 0; i < validRows; ++i) dst[i * cols + q] = data[(c0 + q) * ldTransposed + r0 + i];
    }
  } else {
    CopyRows(dst, cols, data + r0 * ldPlain + c0, ldPlain, validRows, validCols);
  }
}

// The A block at (row0, k0), rows x depth, zero beyond M and K.
void PackA(const GemmJobData& d, const GemmShape& s, int64_t row0, int64_t k0, int32_t rows,
           int32_t depth, float* dst) {
  PackOperand(d.a.data, d.transposeA, s.K, s.M, row0, k0, rows, depth, ValidCount(row0, s.M, rows),
              ValidCount(k0, s.K, depth), dst);
}

// The B block at (k0, col0), depth x cols, zero beyond KB and N.
void PackB(const GemmJobData& d, const GemmShape& s, int64_t k0, int64_t col0, int32_t depth,
           int32_t cols, float* dst) {
  PackOperand(d.b.data, d.transposeB, s.N, s.KB, k0, col0, depth, cols,
              ValidCount(k0, s.KB, depth), ValidCount(col0, s.N, cols), dst);
}

// The part of C that a rows x cols block at (row0, col0) covers: copied into
// the zeroed scratch block before the product, and back after it.
void LoadCBlock(const MatrixView& c, int64_t row0, int64_t col0, int32_t rows, int32_t cols,
                float* block) {
  if (int64_t{rows} * cols > 0) std::memset(block, 0, sizeof(float) * rows * cols);
  CopyRows(block, cols, c.data + row0 * c.cols + col0, c.cols, ValidCount(row0, c.rows, rows),
           ValidCount(col0, c.cols, cols));
}
void StoreCBlock(const MatrixView& c, int64_t row0, int64_t col0, int32_t rows, int32_t cols,
                 const float* block) {
  CopyRows(c.data + row0 * c.cols + col0, c.cols, block, cols, ValidCount(row0, c.rows, rows),
           ValidCount(col0, c.cols, cols));
}

constexpr int64_t kTileBytes = int64_t{kTileSize} * kTileSize * sizeof(float);

// The storage rows that hold the 16 x 16 block of op(X) at (r0, c0), as
// PackOperand reads them, requested ahead of their use.
void PrefetchOperand(const float* data, bool transposed, int64_t ldPlain, int64_t ldTransposed,
                     int64_t r0, int64_t c0, int32_t validRows, int32_t validCols) {
  if (transposed) {
    PrefetchLines(data + c0 * ldTransposed + r0, ldTransposed, validCols);
  } else {
    PrefetchLines(data + r0 * ldPlain + c0, ldPlain, validRows);
  }
}

// The 16 x 16 block of op(X) at (r0, c0) in dst, as PackOperand gives it; a
// full transposed block is turned in vector squares.
void PackTile(const float* data, bool transposed, int64_t ldPlain, int64_t ldTransposed,
              int64_t r0, int64_t c0, int32_t validRows, int32_t validCols, float* dst) {
  if (transposed && validRows == kTileSize && validCols == kTileSize) {
    TransposeBlock16(data + c0 * ldTransposed + r0, ldTransposed, dst);
  } else {
    PackOperand(data, transposed, ldPlain, ldTransposed, r0, c0, kTileSize, kTileSize, validRows,
                validCols, dst);
  }
}

void GemmTiledStrip(const GemmJobData& d, const GemmShape& s, int32_t strip) {
  const bool rowStrip = s.M > s.N;
  const int64_t fixed = int64_t{kTileSize} * strip;
  LazyBlock aScratch, bScratch, cScratch;
  for (int64_t t = 0; t < (rowStrip ? s.N : s.M); t += kTileSize) {
    const int64_t row0 = rowStrip ? fixed : t;
    const int64_t col0 = rowStrip ? t : fixed;
    float* const cTile = d.c.data + row0 * d.c.cols + col0;
    const bool edge = row0 + kTileSize > d.c.rows || col0 + kTileSize > d.c.cols;
    // An interior tile is accumulated in a contiguous copy and stored back
    // once: the same values, without the cache-set conflicts of 16 rows of C
    // a power of two apart.
    alignas(64) float local[kTileSize * kTileSize];
    float* tile = local;
    if (edge) {
      tile = cScratch.Get<float>(kTileBytes, kAllocatorJobLifetime);
      LoadCBlock(d.c, row0, col0, kTileSize, kTileSize, tile);
    } else {
      CopyRows(local, kTileSize, cTile, d.c.cols, kTileSize, kTileSize);
    }
    // Rows of a scratch tile that are never copied back need not be computed.
    const int32_t rows = edge ? ValidCount(row0, d.c.rows) : kTileSize;
    const int32_t validRows = ValidCount(row0, s.M), validCols = ValidCount(col0, s.N);
    for (int64_t k0 = 0; k0 < s.K; k0 += kTileSize) {
      constexpr int64_t kAhead = 4 * kTileSize;
      if (k0 + kAhead < s.K) {
        PrefetchOperand(d.a.data, d.transposeA, s.K, s.M, row0, k0 + kAhead, validRows,
                        ValidCount(k0 + kAhead, s.K));
        PrefetchOperand(d.b.data, d.transposeB, s.N, s.KB, k0 + kAhead, col0,
                        ValidCount(k0 + kAhead, s.KB), validCols);
      }
      const float* aBlock = d.a.data + row0 * s.K + k0;
      int64_t lda = s.K;
      if (row0 + kTileSize > s.M || k0 + kTileSize > s.K || d.transposeA) {
        float* p = aScratch.Get<float>(kTileBytes, kAllocatorJobLifetime);
        PackTile(d.a.data, d.transposeA, s.K, s.M, row0, k0, validRows, ValidCount(k0, s.K), p);
        aBlock = p;
        lda = kTileSize;
      }
      const float* bBlock = d.b.data + k0 * s.N + col0;
      int64_t ldb = s.N;
      if (col0 + kTileSize > s.N || k0 + kTileSize > s.KB || d.transposeB) {
        float* p = bScratch.Get<float>(kTileBytes, kAllocatorJobLifetime);
        PackTile(d.b.data, d.transposeB, s.N, s.KB, k0, col0, ValidCount(k0, s.KB), validCols, p);
        bBlock = p;
        ldb = kTileSize;
      }
      AccumulateTile16Rows(aBlock, static_cast<int32_t>(lda), bBlock, static_cast<int32_t>(ldb),
                           tile, kTileSize, rows);
    }
    if (edge) {
      StoreCBlock(d.c, row0, col0, kTileSize, kTileSize, tile);
    } else {
      CopyRows(cTile, d.c.cols, local, kTileSize, kTileSize, kTileSize);
    }
  }
  aScratch.Release(kAllocatorJobLifetime);
  bScratch.Release(kAllocatorJobLifetime);
  cScratch.Release(kAllocatorJobLifetime);
}

void GemmBlockedLine(const GemmJobData& d, const GemmShape& s, int32_t line) {
  const int32_t bm = d.blockM, bn = d.blockN, bk = d.blockK;
  const bool blockRow = s.M >= s.N;
  LazyBlock aScratch, bScratch, cScratch;
  const int64_t first = blockRow ? int64_t{line} * bm : int64_t{line} * bn;
  for (int64_t t = 0; t < (blockRow ? s.N : s.M); t += blockRow ? bn : bm) {
    const int64_t row0 = blockRow ? first : t;
    const int64_t col0 = blockRow ? t : first;
    float* cBlock = d.c.data + row0 * d.c.cols + col0;
    int64_t ldc = d.c.cols;
    const bool inPlace = row0 + bm <= d.c.rows && col0 + bn <= d.c.cols;
    if (!inPlace) {
      cBlock = cScratch.Get<float>(int64_t{bm * bn * 4}, kAllocatorScratch);
      LoadCBlock(d.c, row0, col0, bm, bn, cBlock);
      ldc = bn;
    }
    const int32_t colCount = static_cast<int32_t>(col0 + bn <= s.N ? bn : s.N - col0);
    // Rows of a scratch block that are never copied back need not be computed.
    const int32_t rowCount = inPlace ? bm : ValidCount(row0, d.c.rows, bm);
    for (int64_t k0 = 0; k0 < s.K; k0 += bk) {
      const float* aBlock = d.a.data + row0 * s.K + k0;
      int64_t lda = s.K;
      if (row0 + bm > s.M || k0 + bk > s.K || d.transposeA) {
        float* p = aScratch.Get<float>(int64_t{bm * bk * 4}, kAllocatorScratch);
        PackA(d, s, row0, k0, bm, bk, p);
        aBlock = p;
        lda = bk;
      }
      const float* bBlock = d.b.data + k0 * s.N + col0;
      int64_t ldb = s.N;
      if (col0 + bn > s.N || k0 + bk > s.KB || d.transposeB) {
        float* p = bScratch.Get<float>(int64_t{bk * bn * 4}, kAllocatorScratch);
        PackB(d, s, k0, col0, bk, bn, p);
        bBlock = p;
        ldb = bn;
      }
      AccumulateBlock3x24(aBlock, static_cast<int32_t>(lda), bBlock, static_cast<int32_t>(ldb),
                          cBlock, static_cast<int32_t>(ldc), rowCount, bk, colCount);
    }
    if (!inPlace) StoreCBlock(d.c, row0, col0, bm, bn, cBlock);
  }
}

// Runs `perIndex` for every job index handed out; an empty product has
// nothing to do at any index.
template <void (*PerIndex)(const GemmJobData&, const GemmShape&, int32_t)>
void RunGemm(const void* jobData, void* ranges, int32_t jobIndex) {
  const auto& d = *static_cast<const GemmJobData*>(jobData);
  const GemmShape s = ShapeOf(d);
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    if (s.M < 1 || s.N < 1) return;
    for (int32_t e = begin; e < end; ++e) PerIndex(d, s, e);
  });
}

}  // namespace

// C += op(A) x op(B) in 16x16 tiles; job index s is strip s.
void GemmTiledJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  RunGemm<GemmTiledStrip>(jobData, ranges, jobIndex);
}

// C += op(A) x op(B) in host-sized blocks; job index s is block row or
// block column s.
void GemmBlockedJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  RunGemm<GemmBlockedLine>(jobData, ranges, jobIndex);
}

}  // namespace quarl::QUARL_BUILD_NS
