// General matrix products C = C + op(A) x op(B).
//  - GemmTiledJob: one job index owns a 16-wide strip along the larger
//    output dimension (columns on a tie) and walks its 16x16 tiles with
//    AccumulateTile16.  Its scratch lives for the index: JobLifetime blocks
//    freed at the end of the index, A first, then B, then C.  The strips of
//    a range make their scratch calls first, index by index, and are then
//    computed together, a rectangle of tiles at a time, in stack copies.
//  - GemmBlockedJob: one job index owns a row of blockM x blockN blocks
//    (rows on a tie) or a column of them, blockK deep, with
//    AccumulateBlock3x24.  Its scratch is Scratch memory left to the host.
// Operand blocks stored transposed are always repacked (GemmTiledJob keeps
// an A block by columns, as its kernel reads it); blocks that cross an edge
// are repacked zero-padded; everything else is used in place.
#include "frame/build.h"

#include <algorithm>
#include <cstdint>

#include "frame/job_support.h"
#include "tensor/matmul/blocks.h"
#include "tensor/matmul/kernels.h"
#include "tensor/matmul/vec.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

// The operands as both jobs read them.
struct GemmShape {
  int32_t M, K, N, KB;
};

GemmShape ShapeOf(const GemmJobData& d) { return {d.a.rows, d.a.cols, d.b.cols, d.b.rows}; }

// Whether GemmTiledJob's strips (its job indices) are rows of tiles, as when
// C has more rows than columns, rather than columns of tiles.
bool RowStrips(const GemmShape& s) { return s.M > s.N; }

// Zeroes `count` floats with vector stores.  The scratch buffers are reused
// for every block and sit in cache, where the string store that the C
// library's memset picks for blocks of this size was measured many times
// slower than plain vector stores.  The empty asm keeps the compiler from
// turning the loop back into a memset call.
void FillZero(float* dst, int64_t count) {
  int64_t i = 0;
  for (; i + 4 * kLanes <= count; i += 4 * kLanes) {
    for (int v = 0; v < 4; ++v) VStore(dst + i + v * kLanes, VZero());
    __asm__ volatile("" : : "r"(dst + i) : "memory");
  }
  for (; i < count; ++i) {
    dst[i] = 0.0f;
    __asm__ volatile("" : : "r"(dst + i) : "memory");
  }
}

// dst (rows x cols, row stride cols) = the operand block of PackOperand, the
// transposed layout copied in 8x8 (4x4 in the SSE2 build) register
// transposes: both the source and the destination are walked along their
// rows, so a block that spans many storage rows costs no more than a plain
// copy.  Same bytes as PackOperand.
void PackBlockedOperand(const float* data, bool transposed, int64_t ldPlain, int64_t ldTransposed,
                        int64_t r0, int64_t c0, int32_t rows, int32_t cols, int32_t validRows,
                        int32_t validCols, float* dst) {
  FillZero(dst, int64_t{rows} * cols);
  if (!transposed) {
    CopyRows(dst, cols, data + r0 * ldPlain + c0, ldPlain, validRows, validCols);
    return;
  }
  // Storage row q + c0 holds column q of the block, its elements r0 + i along it.
  const float* src = data + c0 * ldTransposed + r0;
  const int32_t fullCols = validCols - validCols % kLanes;
  const int32_t fullRows = validRows - validRows % kLanes;
  for (int32_t q = 0; q < fullCols; q += kLanes) {
    for (int32_t i = 0; i < fullRows; i += kLanes) {
      TransposeTile(src + q * ldTransposed + i, ldTransposed, dst + int64_t{i} * cols + q, cols);
    }
    for (int32_t i = fullRows; i < validRows; ++i) {
      for (int32_t x = q; x < q + kLanes; ++x) dst[int64_t{i} * cols + x] = src[x * ldTransposed + i];
    }
  }
  for (int32_t q = fullCols; q < validCols; ++q) {
    for (int32_t i = 0; i < validRows; ++i) dst[int64_t{i} * cols + q] = src[q * ldTransposed + i];
  }
}

// The A block at (row0, k0), rows x depth, zero beyond M and K.
void PackA(const GemmJobData& d, const GemmShape& s, int64_t row0, int64_t k0, int32_t rows,
           int32_t depth, float* dst) {
  PackBlockedOperand(d.a.data, d.transposeA, s.K, s.M, row0, k0, rows, depth,
                     ValidCount(row0, s.M, rows), ValidCount(k0, s.K, depth), dst);
}

// The B block at (k0, col0), depth x cols, zero beyond KB and N.
void PackB(const GemmJobData& d, const GemmShape& s, int64_t k0, int64_t col0, int32_t depth,
           int32_t cols, float* dst) {
  PackBlockedOperand(d.b.data, d.transposeB, s.N, s.KB, k0, col0, depth, cols,
                     ValidCount(k0, s.KB, depth), ValidCount(col0, s.N, cols), dst);
}

// The part of C that a rows x cols block at (row0, col0) covers, copied back.
void StoreCBlock(const MatrixView& c, int64_t row0, int64_t col0, int32_t rows, int32_t cols,
                 const float* block) {
  CopyRows(c.data + row0 * c.cols + col0, c.cols, block, cols, ValidCount(row0, c.rows, rows),
           ValidCount(col0, c.cols, cols));
}

constexpr int64_t kTileBytes = int64_t{kTileSize} * kTileSize * sizeof(float);

// The tiles of one strip of GemmTiledJob.
int32_t Tiles16Along(const GemmShape& s) {
  return ((RowStrips(s) ? s.N : s.M) + kTileSize - 1) / kTileSize;
}

// The scratch calls of strip `strip`, in the order in which walking its
// tiles one at a time would make them: over the tiles in increasing t, the
// C tile when the tile crosses C's edge, then at each depth block k0 the A
// block when row0 + 16 > M, k0 + 16 > K or A is stored transposed, then the
// B block when col0 + 16 > N, k0 + 16 > KB or B is stored transposed, each
// the first time it is needed; then A, B and C freed, as far as taken.
// The blocks themselves are not used: the tiles are computed in stack
// copies holding the same values (GemmTiledRect).
void TakeTiledScratch(const GemmJobData& d, const GemmShape& s, int32_t strip) {
  const bool rowStrip = RowStrips(s);
  const int64_t fixed = int64_t{kTileSize} * strip;
  // The first depth block cut by the end of the depth, or of B's rows
  // (K when there is none).
  const int64_t aCut = s.K / kTileSize * kTileSize;
  const int64_t bCut = (s.KB > 0 ? s.KB : 0) / kTileSize * kTileSize;
  LazyBlock aScratch, bScratch, cScratch;
  const auto take = [&](LazyBlock& block, int64_t k0) {
    if (k0 < s.K) block.Get<float>(kTileBytes, kAllocatorJobLifetime);
  };
  for (int64_t t = 0; t < (rowStrip ? s.N : s.M); t += kTileSize) {
    if (aScratch.block && bScratch.block && cScratch.block) break;
    const int64_t row0 = rowStrip ? fixed : t;
    const int64_t col0 = rowStrip ? t : fixed;
    if (row0 + kTileSize > d.c.rows || col0 + kTileSize > d.c.cols) {
      cScratch.Get<float>(kTileBytes, kAllocatorJobLifetime);
    }
    // The first depth block of this tile that needs each operand's scratch.
    const int64_t aAt = row0 + kTileSize > s.M || d.transposeA ? 0 : aCut;
    const int64_t bAt = col0 + kTileSize > s.N || d.transposeB ? 0 : bCut;
    if (aAt <= bAt) {
      take(aScratch, aAt);
      take(bScratch, bAt);
    } else {
      take(bScratch, bAt);
      take(aScratch, aAt);
    }
  }
  aScratch.Release(kAllocatorJobLifetime);
  bScratch.Release(kAllocatorJobLifetime);
  cScratch.Release(kAllocatorJobLifetime);
}

// Tiles of one rectangle: the operand blocks of a general product are copied
// (transposed where stored so), and a larger rectangle shares each copy
// among more tiles.  With B read in place, one row tile across up to 48
// column tiles (2-9% faster at 1024 and 2048 than 24).  With B stored
// transposed, whose every block is a transposing copy, 8 strips by 6 tiles
// of the other axis (10-14% faster at 1024 and 2048 than 4 by 6).  Either is
// computed in bands of at most 8 row tiles, so that the A blocks kept on the
// stack stay few (the frame is then about 59 KB).
constexpr int32_t kGemmGroupTiles = 48;
constexpr int32_t kGemmTransposedMajors = 8;
constexpr int32_t kGemmBandRowTiles = 8;

// The tiles of one rectangle of strips (the strips are the major axis), as
// walking each strip's tiles one at a time computes them: each tile starts
// as the part of C it covers, zero beyond C's edges, and takes its depth
// blocks in increasing k0, each operand block zero-padded beyond the
// operand's edges; only the part inside C is written back.
// At most kGemmGroupTiles tiles and kGemmBandRowTiles row tiles.
void GemmTiledRect(const GemmJobData& d, const GemmShape& s, const TileRect& r) {
  const bool rowStrip = RowStrips(s);
  const int32_t rowTiles = rowStrip ? r.majors : r.minors;
  const int32_t colTiles = rowStrip ? r.minors : r.majors;
  const int64_t row0 = int64_t{kTileSize} * (rowStrip ? r.major0 : r.minor0);
  const int64_t col0 = int64_t{kTileSize} * (rowStrip ? r.minor0 : r.major0);
  const auto has = [&](int32_t i, int32_t j) { return rowStrip ? r.Has(j, i) : r.Has(i, j); };
  // Rows of a tile that are never copied back need not be computed.
  const auto rows = [&](int32_t i) { return ValidCount(row0 + kTileSize * i, d.c.rows); };
  alignas(64) float tiles[kGemmGroupTiles][kTileSize * kTileSize];
  for (int32_t j = 0; j < colTiles; ++j) {
    for (int32_t i = 0; i < rowTiles; ++i) {
      if (!has(i, j)) continue;
      const int64_t tileRow = row0 + kTileSize * i, tileCol = col0 + kTileSize * j;
      const int32_t validRows = rows(i), validCols = ValidCount(tileCol, d.c.cols);
      float* const tile = tiles[j * rowTiles + i];
      if (validRows < kTileSize || validCols < kTileSize) FillZero(tile, kTileSize * kTileSize);
      CopyRows(tile, kTileSize, d.c.data + tileRow * d.c.cols + tileCol, d.c.cols, validRows,
               validCols);
    }
  }
  const Panels panels{d.a.data, d.transposeA ? s.M : s.K, s.M, s.K, d.b.data, s.KB, s.N, row0, col0,
                      rowTiles, colTiles, d.transposeA != 0, d.transposeB != 0};
  AccumulatePanels<kGemmGroupTiles, kGemmBandRowTiles>(panels, has, rows, tiles);
  for (int32_t j = 0; j < colTiles; ++j) {
    for (int32_t i = 0; i < rowTiles; ++i) {
      if (!has(i, j)) continue;
      StoreCBlock(d.c, row0 + kTileSize * i, col0 + kTileSize * j, kTileSize, kTileSize,
                  tiles[j * rowTiles + i]);
    }
  }
}

// The rectangles of job indices [begin, end) of GemmTiledJob: at most
// kGemmGroupTiles tiles across up to `majors` strips, computed in bands of at
// most kGemmBandRowTiles row tiles (the majors with row strips).
void GemmTiledRects(const GemmJobData& d, const GemmShape& s, int32_t begin, int32_t end,
                    int32_t majors) {
  const bool rowStrip = RowStrips(s);
  const int32_t along = Tiles16Along(s);
  ForEachTileBand<kGemmGroupTiles>(int64_t{begin} * along, int64_t{end} * along, along, majors,
                                   rowStrip, kGemmBandRowTiles,
                                   [&](const TileRect& band) { GemmTiledRect(d, s, band); });
}

// Job indices [begin, end) of GemmTiledJob: the scratch calls of every
// index first, in index order, then the tiles of all the strips together, a
// rectangle of tiles at a time.
void GemmTiledRange(const GemmJobData& d, const GemmShape& s, int32_t begin, int32_t end) {
  if (begin >= end) return;
  for (int32_t e = begin; e < end; ++e) TakeTiledScratch(d, s, e);
  if (d.transposeB) {
    // Every B block is a transposing copy: rectangles of 8 strips by up to
    // 6 tiles share each copy of either operand among several tiles.
    GemmTiledRects(d, s, begin, end, kGemmTransposedMajors);
  } else {
    // With B read in place, rectangles of one row tile (one minor when the
    // strips are columns, one major when they are rows): each A block is
    // copied once for all the rectangle's tiles and each B block serves one
    // tile, as in DenseJob.
    GemmTiledRects(d, s, begin, end, RowStrips(s) ? 1 : kGemmGroupTiles);
  }
}

// The scratch buffers of one blocked line, and the operand block each of
// them holds: a block that consecutive kernel calls share is packed once.
struct BlockedLine {
  const GemmJobData& d;
  const GemmShape& s;
  LazyBlock aScratch, bScratch, cScratch;
  int64_t aRow = -1, aDepth = -1;  // the A block packed now (row0, k0)
  int64_t bDepth = -1, bCol = -1;  // the B block packed now (k0, col0)
};

// C block += A block (row0, k0) x B block (k0, col0), operands packed into
// scratch where they cross an edge or are stored transposed.
void BlockedCall(BlockedLine& line, int64_t row0, int64_t col0, int64_t k0, float* cBlock,
                 int64_t ldc, int32_t rowCount, int32_t colCount) {
  const GemmJobData& d = line.d;
  const GemmShape& s = line.s;
  const int32_t bm = d.blockM, bn = d.blockN, bk = d.blockK;
  const float* aBlock = d.a.data + row0 * s.K + k0;
  int64_t lda = s.K;
  if (row0 + bm > s.M || k0 + bk > s.K || d.transposeA) {
    float* p = line.aScratch.Get<float>(int64_t{bm * bk * 4}, kAllocatorScratch);
    if (line.aRow != row0 || line.aDepth != k0) {
      PackA(d, s, row0, k0, bm, bk, p);
      line.aRow = row0;
      line.aDepth = k0;
    }
    aBlock = p;
    lda = bk;
  }
  const float* bBlock = d.b.data + k0 * s.N + col0;
  int64_t ldb = s.N;
  if (col0 + bn > s.N || k0 + bk > s.KB || d.transposeB) {
    float* p = line.bScratch.Get<float>(int64_t{bk * bn * 4}, kAllocatorScratch);
    if (line.bDepth != k0 || line.bCol != col0) {
      PackB(d, s, k0, col0, bk, bn, p);
      line.bDepth = k0;
      line.bCol = col0;
    }
    bBlock = p;
    ldb = bn;
  }
  AccumulateBlock3x24(aBlock, static_cast<int32_t>(lda), bBlock, static_cast<int32_t>(ldb),
                      cBlock, static_cast<int32_t>(ldc), rowCount, bk, colCount);
}

// Every element of C gets its depth blocks in increasing k0, whatever the
// order of the blocks.  The leading blocks of the line that lie wholly inside
// C, A and B (all but the last one or two, usually) are walked depth block by
// depth block, so the operand block they share (A of a block row, B of a
// block column) is packed once and stays in cache for all of them; the
// remaining blocks go through the C scratch buffer one after the other.
void GemmBlockedLine(const GemmJobData& d, const GemmShape& s, int32_t line) {
  const int32_t bm = d.blockM, bn = d.blockN, bk = d.blockK;
  const bool blockRow = s.M >= s.N;
  BlockedLine state{d, s, {}, {}, {}};
  const int64_t first = blockRow ? int64_t{line} * bm : int64_t{line} * bn;
  const int64_t end = blockRow ? s.N : s.M;
  const int64_t step = blockRow ? bn : bm;
  const auto rowOf = [&](int64_t t) { return blockRow ? first : t; };
  const auto colOf = [&](int64_t t) { return blockRow ? t : first; };
  // Blocks whose C part is used in place and whose operands cross no edge:
  // a prefix of the line, as both limits only grow along it.
  int64_t inner = 0;
  while (inner < end) {
    const int64_t row0 = rowOf(inner), col0 = colOf(inner);
    if (row0 + bm > d.c.rows || col0 + bn > d.c.cols || row0 + bm > s.M || col0 + bn > s.N) break;
    inner += step;
  }
  for (int64_t k0 = 0; k0 < s.K; k0 += bk) {
    for (int64_t t = 0; t < inner; t += step) {
      const int64_t row0 = rowOf(t), col0 = colOf(t);
      BlockedCall(state, row0, col0, k0, d.c.data + row0 * d.c.cols + col0, d.c.cols, bm, bn);
    }
  }
  for (int64_t t = inner; t < end; t += step) {
    const int64_t row0 = rowOf(t), col0 = colOf(t);
    float* cBlock = d.c.data + row0 * d.c.cols + col0;
    int64_t ldc = d.c.cols;
    const bool inPlace = row0 + bm <= d.c.rows && col0 + bn <= d.c.cols;
    if (!inPlace) {
      cBlock = state.cScratch.Get<float>(int64_t{bm * bn * 4}, kAllocatorScratch);
      if (int64_t{bm} * bn > 0) FillZero(cBlock, int64_t{bm} * bn);
      CopyRows(cBlock, bn, d.c.data + row0 * d.c.cols + col0, d.c.cols,
               ValidCount(row0, d.c.rows, bm), ValidCount(col0, d.c.cols, bn));
      ldc = bn;
    }
    const int32_t colCount = static_cast<int32_t>(col0 + bn <= s.N ? bn : s.N - col0);
    // Rows of a scratch block that are never copied back need not be computed.
    const int32_t rowCount = inPlace ? bm : ValidCount(row0, d.c.rows, bm);
    for (int64_t k0 = 0; k0 < s.K; k0 += bk) {
      BlockedCall(state, row0, col0, k0, cBlock, ldc, rowCount, colCount);
    }
    if (!inPlace) StoreCBlock(d.c, row0, col0, bm, bn, cBlock);
  }
}

// A product of few rows (a layer applied to a few inputs) with blockM = M
// runs as block columns of one block each.  When every block of a column
// lies inside C, A and B, a column's kernel calls take nothing from the host
// and touch only its own C columns, so consecutive columns of a range can be
// computed together, depth block by depth block: the A block stays in cache
// for all of them, and B is read a band of rows at a time, whose pages are
// then reused by the next column instead of each column walking all of B's
// rows alone.  A single row goes further: each depth block is one row-by-row
// walk across all the columns (AccumulateRowMainOrder), which reads B in
// long runs of each row, the edge column included where its columns are
// whole vectors; eight rows in the AVX2 build, one walk of the running sums
// across the columns (AccumulatePairedGroups), take in their edge column
// the same way.  Every C element still gets exactly the kernel's
// sums, depth block after depth block in increasing k0.  Returns the first
// index past the columns it computed (`begin` if the product is not of that
// kind).
int32_t GemmBlockedInnerColumns(const GemmJobData& d, const GemmShape& s, int32_t begin,
                                int32_t end) {
  const int32_t bn = d.blockN, bk = d.blockK;
  if (s.N <= s.M || d.blockM != s.M || d.c.rows < s.M || d.transposeA || d.transposeB || bn < 24 ||
      bn % 24 != 0 || bk < 1 || s.K < 1 || s.K % bk != 0 || s.K > s.KB || begin < 0) {
    return begin;
  }
  const int32_t inside = std::min(s.N, d.c.cols) / bn;  // columns wholly inside C and B
  const int32_t last = std::min(end, inside);
  // The kernel's main order holds for every strip of a block when its
  // right-operand offsets stay in the signed 32-bit range.
  const bool mainOrder = bk >= kBlockRunningSums && int64_t{s.N} * (bk - 1) + bn <= INT32_MAX;
  // A single row's block column cut by the right edge of C and B (the last
  // index that writes), when this range holds it and its columns are whole
  // vectors, joins the row walk in place.  Through its scratch blocks it
  // would take the same sums per column (the main order: its packed rows lie
  // nearer than the matrix's), but every depth block would first copy its
  // rows of B, each a page or more from the last, once the walk has left
  // them (on a 1 x 512 layer that copy took nearly a fifth of the job).  It
  // still takes the scratch blocks it would have used, C then B, and leaves
  // them unused.  A range that starts past it (indices beyond N, which write
  // nothing) is left to the lines, each taking its own blocks.  Eight rows in
  // the AVX2 build do the same where their walk of the running sums across
  // the columns (AccumulatePairedGroups) holds: the edge column through
  // scratch cost about 4% of an 8 x 512 layer.
  const bool edgeInPlace = mainOrder && int64_t{bn} * bk <= INT32_MAX && begin <= inside &&
                           end > inside && d.c.cols == s.N && s.N % bn != 0 && s.N % kLanes == 0;
  const int64_t first = int64_t{begin} * bn;
  const bool rowEdge = edgeInPlace && s.M == 1;
  const bool pairEdge =
      edgeInPlace && PairedGroupsMainOrder(s.M, s.N, bk, s.N - static_cast<int32_t>(first));
  if (begin >= last && !rowEdge && !pairEdge) return begin;
  if (rowEdge || pairEdge) {
    LazyBlock cScratch, bScratch;
    cScratch.Get<float>(int64_t{d.blockM * bn * 4}, kAllocatorScratch);
    bScratch.Get<float>(int64_t{bk * bn * 4}, kAllocatorScratch);
    const int32_t width = s.N - static_cast<int32_t>(first);
    for (int64_t k0 = 0; k0 < s.K; k0 += bk) {
      const float* b = d.b.data + k0 * s.N + first;
      if (rowEdge) {
        AccumulateRowMainOrder(d.a.data + k0, b, s.N, d.c.data + first, width, bk);
      } else {
        AccumulatePairedGroups(d.a.data + k0, s.K, b, s.N, d.c.data + first, d.c.cols, width, bk);
      }
    }
    return inside + 1;
  }
  const int32_t width = (last - begin) * bn;  // the columns computed here
  // Several rows: one kernel call per depth block across all the columns,
  // whose strips are those of the blocks' calls, so that each strip's next
  // one, whose rows the kernel fetches ahead, is the next to be computed.
  // Only where every strip's offsets stay in range, as in the blocks' calls.
  const bool wide = int64_t{s.N} * bk <= INT32_MAX;
  for (int64_t k0 = 0; k0 < s.K; k0 += bk) {
    const float* a = d.a.data + k0;
    const float* b = d.b.data + k0 * s.N;
    if (s.M == 1 && mainOrder) {
      AccumulateRowMainOrder(a, b + first, s.N, d.c.data + first, width, bk);
      continue;
    }
    if (wide) {
      AccumulateBlock3x24(a, s.K, b + first, s.N, d.c.data + first, d.c.cols, s.M, bk, width);
      continue;
    }
    for (int64_t col0 = first; col0 < int64_t{last} * bn; col0 += bn) {
      AccumulateBlock3x24(a, s.K, b + col0, s.N, d.c.data + col0, d.c.cols, s.M, bk, bn);
    }
  }
  return last;
}

}  // namespace

// C += op(A) x op(B) in 16x16 tiles; job index s is strip s.
void GemmTiledJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  const auto& d = *static_cast<const GemmJobData*>(jobData);
  const GemmShape s = ShapeOf(d);
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    if (s.M < 1 || s.N < 1) return;
    GemmTiledRange(d, s, begin, end);
  });
}

// C += op(A) x op(B) in host-sized blocks; job index s is block row or
// block column s.
void GemmBlockedJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  const auto& d = *static_cast<const GemmJobData*>(jobData);
  const GemmShape s = ShapeOf(d);
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    if (s.M < 1 || s.N < 1) return;
    for (int32_t e = GemmBlockedInnerColumns(d, s, begin, end); e < end; ++e) {
      GemmBlockedLine(d, s, e);
    }
  });
}

}  // namespace quarl::QUARL_BUILD_NS
