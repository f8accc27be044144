// Dense and batched products in 16x16 output tiles, one tile per job index
// with the row tile varying fastest: DenseJob and BatchedDenseJob
// (C = A x B + bias per column) over AccumulateTile16, and BatchedMatMulJob
// (four-axis operands whose batch and lane axes broadcast by modulo) over
// AccumulateTileStrided16, which reads the lane-strided operands in place.
// Edge tiles and edge operand blocks go through zero-padded scratch blocks
// taken with the Scratch allocator and left to the host.
#include "frame/build.h"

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

// One tile of C (batch `batch`) of DenseJob or BatchedDenseJob.
void DenseTile(const DenseJobData& d, int32_t batch, int32_t rowTile, int32_t colTile) {
  const int32_t M = d.a.rows, K = d.a.cols, N = d.b.cols;
  const int64_t row0 = int64_t{kTileSize} * rowTile;
  const int64_t col0 = int64_t{kTileSize} * colTile;
  float* c = d.c.data + int64_t{batch} * d.c.rows * d.c.cols;
  const bool edge = row0 + kTileSize > d.c.rows || col0 + kTileSize > d.c.cols;
  // An interior tile is accumulated in a contiguous copy and stored once at
  // the end: the same values pass through it, without the cache-set
  // conflicts of 16 rows of C a power of two apart.
  alignas(64) float local[kTileSize * kTileSize];
  float* tile = edge ? NewScratchTile() : local;
  constexpr int64_t ldt = kTileSize;

  // Every row starts as the bias row: bias[j mod biasLen] for columns below N.
  const float* bias = static_cast<const float*>(d.bias.data);
  const int32_t biasLen = d.bias.count;
  for (int32_t q = 0; q < kTileSize; ++q) {
    const float value = col0 + q < N ? bias[(col0 + q) % biasLen] : 0.0f;
    for (int32_t r = 0; r < kTileSize; ++r) tile[r * ldt + q] = value;
  }

  // Rows of a scratch tile that are never copied out need not be computed.
  const int32_t rows = edge ? ValidCount(row0, d.c.rows) : kTileSize;
  const float* a = d.a.data + int64_t{batch} * M * K;
  LazyBlock aScratch, bScratch;
  for (int64_t k0 = 0; k0 < K; k0 += kTileSize) {
    const float* aBlock = a + row0 * K + k0;
    int64_t lda = K;
    if (row0 + kTileSize > M || k0 + kTileSize > K) {
      float* s = aScratch.Get<float>(kF32BlockBytes, kAllocatorScratch);
      FillPadded(s, kTileSize, kTileSize, kTileSize, ValidCount(row0, M), ValidCount(k0, K),
                 [&](int32_t j, int32_t q) { return aBlock[j * lda + q]; });
      aBlock = s;
      lda = kTileSize;
    }
    const float* bBlock = d.b.data + k0 * N + col0;
    int64_t ldb = N;
    if (col0 + kTileSize > N || k0 + kTileSize > d.b.rows) {
      float* s = bScratch.Get<float>(kF32BlockBytes, kAllocatorScratch);
      FillPadded(s, kTileSize, kTileSize, kTileSize, ValidCount(k0, d.b.rows), ValidCount(col0, N),
                 [&](int32_t j, int32_t q) { return bBlock[j * ldb + q]; });
      bBlock = s;
      ldb = kTileSize;
    }
    // The operand lines of a later depth block, requested early enough to
    // arrive from memory in time.
    constexpr int64_t kAhead = 4 * kTileSize;
    if (k0 + kAhead < K) {
      PrefetchLines(a + row0 * K + k0 + kAhead, K, ValidCount(row0, M));
      PrefetchLines(d.b.data + (k0 + kAhead) * N + col0, N, ValidCount(k0 + kAhead, d.b.rows));
    }
    AccumulateTile16Rows(aBlock, static_cast<int32_t>(lda), bBlock, static_cast<int32_t>(ldb),
                         tile, static_cast<int32_t>(ldt), rows);
  }

  CopyRows(c + row0 * d.c.cols + col0, d.c.cols, tile, kTileSize, ValidCount(row0, d.c.rows),
           ValidCount(col0, d.c.cols));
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

}  // namespace

// C = A x B + bias; job index e is row tile e mod rowTiles, column tile
// e / rowTiles.
void DenseJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  const auto& d = *static_cast<const DenseJobData*>(jobData);
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t e = begin; e < end; ++e) DenseTile(d, 0, e % d.rowTiles, e / d.rowTiles);
  });
}

// DenseJob over a batch of A and C matrices sharing B.
void BatchedDenseJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  const auto& d = *static_cast<const DenseJobData*>(jobData);
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const int32_t tiles = d.rowTiles * d.colTiles;
    for (int32_t e = begin; e < end; ++e) {
      const int32_t t = e % tiles;
      DenseTile(d, e / tiles, t % d.rowTiles, t / d.rowTiles);
    }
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
    for (int32_t e = begin; e < end; ++e) {
      const int32_t q = e / d.cLanes;
      const int32_t t = q % tiles;
      BatchedMatMulTile(d, q / tiles, e % d.cLanes, t % d.rowTiles, t / d.rowTiles);
    }
  });
}

}  // namespace quarl::QUARL_BUILD_NS
