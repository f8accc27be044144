// Transposed-left matrix products: out[b] = bias + W^T x X[b] in 16x16
// output tiles, one tile of one batch per job index.  A tile that crosses
// the output's edge takes a scratch tile and only its valid part is written;
// operand blocks that cross an edge of X or W take scratch blocks and are
// read zero-padded, so the tile kernels always see full blocks.  Scratch is
// taken with the Scratch allocator, as one index at a time would take it,
// and left to the host; the tiles of a range are then computed together, a
// rectangle at a time, in stack copies.
#include "frame/build.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "frame/job_support.h"
#include "tensor/common/half.h"
#include "tensor/matmul/blocks.h"
#include "tensor/matmul/kernels.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

// A binary16 element copied into a scratch block or tile.  Only a NaN's
// payload can tell the two builds' copies apart.
inline Half CopyHalf(Half h) {
  if constexpr (kAvx2) {
    return h;
  } else {
    return FloatToHalf(HalfToFloat(h));
  }
}

// The element types and tile kernel of one family member.
struct F32Types {
  using X = float;
  using W = float;
  using Out = float;
  // The tiles' element type while a product runs, and the conversions from
  // and to the output's.
  using Acc = float;
  static float ToAcc(float v) { return v; }
  static float FromAcc(float v) { return v; }
  static float Bias(const void* bias, int32_t m) { return static_cast<const float*>(bias)[m]; }
  static float CopyW(float w) { return w; }
  static float CopyX(float x) { return x; }
  // Whether the kernels want the X or W blocks widened to f32 beforehand
  // (xWide, wWide: those blocks, row stride 16; null otherwise).
  static constexpr bool kWidenX = false, kWidenW = false;
  static void Kernel(const float* x, int32_t ldx, const float*, const float* w, int32_t ldw,
                     const float*, float* c, int32_t rows) {
    AccumulateTileTransposedLeft16Rows(x, ldx, w, ldw, c, kTileSize, rows);
  }
  // The transposed tile: c[i * 16 + r] += sum over k of x[k][i] * w[k][r]
  // for i < cols, in the kernel's order (the products commute).
  static constexpr bool kTransposable = true;
  static void KernelTransposed(const float* x, int32_t ldx, const float*, const float* w,
                               int32_t ldw, const float*, float* c, int32_t cols) {
    AccumulateTileTransposedLeft16Rows(w, ldw, x, ldx, c, kTileSize, cols);
  }
  // KernelTransposed with X packed (row stride 16), on the main order.
  static void KernelTransposedPacked(const float* x, const float*, const float* w, int32_t ldw,
                                     const float*, float* c, int32_t cols) {
    AccumulateTileTransposedLeft16PackedRows(x, w, ldw, c, cols);
  }
  // Column 0 of many tiles, the weights as the right operand.
  static void RowKernel(const float* x, const float* w, int64_t ldw, float* c, int32_t rows,
                        int32_t blocks, int32_t ahead) {
    AccumulateRowTiles16(x, w, ldw, c, rows, blocks, ahead);
  }
  // Whether the kernels take a broadcast left operand (see HalfTypes and
  // HalfWeightsTypes).
  static constexpr bool kSplat = false, kSplatInPlaceX = false;
};

struct HalfWeightsTypes {
  using X = float;
  using W = Half;
  using Out = float;
  using Acc = float;
  static float ToAcc(float v) { return v; }
  static float FromAcc(float v) { return v; }
  static float Bias(const void* bias, int32_t m) {
    return HalfToFloat(static_cast<const Half*>(bias)[m]);
  }
  static Half CopyW(Half w) { return CopyHalf(w); }
  static float CopyX(float x) { return x; }
  static constexpr bool kWidenX = false, kWidenW = true;
  static void Kernel(const float* x, int32_t ldx, const float*, const Half*, int32_t ldw,
                     const float* wWide, float* c, int32_t rows) {
    AccumulateTileTransposedLeft16HalfWeightsWideRows(x, ldx, wWide,
                                                      !MainPathLd(ldx) || !MainPathLd(ldw), c,
                                                      kTileSize, rows);
  }
  // The widened weights and the f32 kernel, whose main order is the same;
  // its fallback orders are not, so huge leading dimensions stay on the
  // untransposed form.
  static constexpr bool kTransposable = false;
  static void KernelTransposed(const float* x, int32_t ldx, const float*, const Half*, int32_t,
                               const float* wWide, float* c, int32_t cols) {
    AccumulateTileTransposedLeft16Rows(wWide, kTileSize, x, ldx, c, kTileSize, cols);
  }
  static void KernelTransposedPacked(const float* x, const float*, const Half*, int32_t,
                                     const float* wWide, float* c, int32_t cols) {
    AccumulateTileTransposedLeft16Rows(wWide, kTileSize, x, kTileSize, c, kTileSize, cols);
  }
  static void RowKernel(const float* x, const Half* w, int64_t ldw, float* c, int32_t rows,
                        int32_t blocks, int32_t ahead) {
    AccumulateRowTiles16HalfRight(x, w, ldw, c, rows, blocks, ahead);
  }
  static constexpr bool kSplat = false;
  // Whether the few-column tiles take an X block read in place broadcast
  // (SplatColumns16), once for all the tiles that share it, as HalfTypes
  // does for its widened blocks; KernelTransposedSplat is KernelTransposed on the main
  // order with xSplat the splat of the block's first `cols` columns.
  static constexpr bool kSplatInPlaceX = !kAvx2;
  static void KernelTransposedSplat(const float* xSplat, const float* wWide, float* c, int32_t cols) {
    AccumulateTileTransposedLeft16SplatRows(wWide, xSplat, c, cols);
  }
};

struct HalfTypes {
  using X = Half;
  using W = Half;
  using Out = Half;
  // Tiles are f32 copies of the binary16 values (the kernels round every
  // result through binary16), narrowed once at the end: the same bits as
  // binary16 tiles widened and narrowed at every call.
  using Acc = float;
  static float ToAcc(Half v) { return HalfToFloat(v); }
  static Half FromAcc(float v) { return FloatToHalf(v); }
  static Half Bias(const void* bias, int32_t m) { return CopyHalf(static_cast<const Half*>(bias)[m]); }
  static Half CopyW(Half w) { return CopyHalf(w); }
  static Half CopyX(Half x) { return CopyHalf(x); }
  static constexpr bool kWidenX = true, kWidenW = true;
  static void Kernel(const Half*, int32_t ldx, const float* xWide, const Half*, int32_t ldw,
                     const float* wWide, float* c, int32_t rows) {
    AccumulateTileTransposedLeft16HalfRoundedRows(xWide, wWide,
                                                  !MainPathLd(ldx) || !MainPathLd(ldw), c, rows);
  }
  static constexpr bool kTransposable = true;
  static void KernelTransposed(const Half*, int32_t ldx, const float* xWide, const Half*,
                               int32_t ldw, const float* wWide, float* c, int32_t cols) {
    AccumulateTileTransposedLeft16HalfRoundedRows(wWide, xWide,
                                                  !MainPathLd(ldx) || !MainPathLd(ldw), c, cols);
  }
  static void KernelTransposedPacked(const Half*, const float* xWide, const Half*, int32_t,
                                     const float* wWide, float* c, int32_t cols) {
    AccumulateTileTransposedLeft16HalfRoundedRows(wWide, xWide, false, c, cols);
  }
  static void RowKernel(const float* x, const Half* w, int64_t ldw, Half* c, int32_t rows,
                        int32_t blocks, int32_t ahead) {
    AccumulateRowTiles16Half(x, w, ldw, c, rows, blocks, ahead);
  }
  // Whether the kernels on the main order take their left operand broadcast
  // (SplatBlock16), once for all the tiles that share it: the SSE2 build's
  // multiplications then read each broadcast from memory instead of
  // shuffling it out per tile.  The splat forms below are Kernel and
  // KernelTransposedPacked on the main order, with wSplat, xSplat the
  // splats of wWide, xWide.
  static constexpr bool kSplat = !kAvx2, kSplatInPlaceX = false;
  static void KernelSplat(const float* xWide, const float* wSplat, float* c, int32_t rows) {
    AccumulateTileTransposedLeft16HalfRoundedSplatRows(xWide, wSplat, c, rows);
  }
  static void KernelTransposedPackedSplat(const float* xSplat, const float* wWide, float* c,
                                          int32_t cols) {
    AccumulateTileTransposedLeft16HalfRoundedSplatRows(wWide, xSplat, c, cols);
  }
};

// The fields both records share.
struct TransposedLeftParams {
  const void* x;
  const void* w;
  bool hasBias;
  const void* bias;
  void* out;
  int32_t xCols, xRows, wRows, wCols, outCols, outRows, colTiles, rowTiles;
};

template <typename T>
constexpr int64_t kBlockBytes = int64_t{kTileSize} * kTileSize * sizeof(T);

// The floats of a splat block (SplatBlock16) in the build that splats.
constexpr int32_t kSplatFloats = kTileSize * kTileSize * 4;


// One output tile of one batch, as one job index e computes it:
//  - a tile that crosses the output's edge is a scratch tile (taken first);
//    one narrower than it is tall is computed transposed, one row per output
//    column, so that the columns it does not copy out cost nothing;
//  - row r starts at the bias of output row row0 + r (zero from wCols on);
//  - depth block by depth block, an X or W block that crosses an edge takes
//    the index's X or W scratch block the first time it needs it and is
//    copied into it zero-padded (the transposed form reads only its first
//    validCols columns, so an X block cut only by the column edge is read in
//    place); the others are read in place;
//  - the valid part of the tile is written at the end.
// The tiles of several indices are computed together (TransposedLeftRect)
// in stack copies, after every index's scratch calls.

// The value a tile row starts from: the bias of output row m, zero from
// wCols on (and without a bias).
template <typename Types>
typename Types::Out BiasOf(const TransposedLeftParams& p, int64_t m) {
  if (p.hasBias && m < p.wCols) return Types::Bias(p.bias, static_cast<int32_t>(m));
  return typename Types::Out{};
}

// An output element from its tile element: the tile's value, or with no
// depth (no kernel call) the starting value itself, which the conversion to
// and from the tiles' type might not keep (a binary16 signalling NaN).
template <typename Types>
typename Types::Out Result(const TransposedLeftParams& p, typename Types::Acc v,
                           typename Types::Out start) {
  return p.xRows > 0 ? Types::FromAcc(v) : start;
}

// The scratch calls of one tile in their order: the tile if it crosses the
// output's edge, then the X and the W block, each at the first depth block
// that needs it.
template <typename Types>
void TakeTransposedLeftScratch(const TransposedLeftParams& p, int64_t row0, int64_t col0) {
  const MallocFn malloc = Host<MallocFn>(HostFunction::kMalloc);
  if (col0 + kTileSize > p.outCols || row0 + kTileSize > p.outRows) {
    malloc(kBlockBytes<typename Types::Out>, 64, kAllocatorScratch);
  }
  TakeInDepthOrder(
      FirstPaddedBlock(col0 + kTileSize > p.xCols, p.xRows, p.xRows),
      FirstPaddedBlock(row0 + kTileSize > p.wCols, p.wRows, p.xRows),
      [&] { malloc(kBlockBytes<typename Types::X>, 64, kAllocatorScratch); },
      [&] { malloc(kBlockBytes<typename Types::W>, 64, kAllocatorScratch); });
}

// Rectangles of up to 48 tiles: 8 row tiles by 6 column tiles where the
// range allows, so that each copy of a W block serves 6 tiles and each copy
// of an X block 8 (measured 6-20% faster at 1024 and 2048 than about square
// rectangles of 16 in the AVX2 build, 5-10% in the SSE2 build: the blocks
// are copied from rows a large power of two apart).  A rectangle of more
// column tiles, which a range spanning few row tiles gives, is computed in
// bands of 6.  The stack frame is about 60 KB.
constexpr int32_t kLeftGroupTiles = 48;
constexpr int32_t kLeftGroupMajors = 8;
constexpr int32_t kLeftBandMinors = 6;

// The tiles of one rectangle of batch `batch` (columns are the minor axis,
// at most kLeftBandMinors of them; at most kLeftGroupTiles tiles), as their
// indices compute them: the same kernel calls on the same block values in
// the same depth order.
template <typename Types>
void TransposedLeftRect(const TransposedLeftParams& p, int32_t batch, const TileRect& r) {
  using X = typename Types::X;
  using W = typename Types::W;
  using Out = typename Types::Out;
  using Acc = typename Types::Acc;
  constexpr int32_t kBlock = kTileSize * kTileSize;
  alignas(64) Acc tiles[kLeftGroupTiles][kBlock];
  // The zero-padded blocks: one per column of X, then the W block of the
  // row being computed.
  static_assert(sizeof(X) <= sizeof(float) && sizeof(W) <= sizeof(float));
  alignas(64) unsigned char padBytes[(kLeftBandMinors + 1) * kBlock * sizeof(float)];
  const auto xPad = [&](int32_t j) { return reinterpret_cast<X*>(padBytes) + j * kBlock; };
  W* const wPadded = reinterpret_cast<W*>(padBytes + kLeftBandMinors * kBlock * sizeof(X));
  // The widened blocks, for the kernels that take them: X column block j as
  // most of its tiles read it, and the current W block.
  alignas(64) float xWide[Types::kWidenX ? kLeftBandMinors : 1][Types::kWidenX ? kBlock : 1];
  alignas(64) float wWide[Types::kWidenW ? kBlock : 1];
  constexpr bool kSplat = Types::kSplat;
  alignas(64) float wSplat[kSplat ? kSplatFloats : 1];
  // Tiles per row and per column of the rectangle: a block read by only one
  // or two tiles is not worth a copy.
  int32_t rowUsed[kLeftGroupTiles] = {}, colUsed[kLeftBandMinors] = {};
  for (int32_t i = 0; i < r.majors; ++i) {
    for (int32_t j = 0; j < r.minors; ++j) {
      if (r.Has(j, i)) ++rowUsed[i], ++colUsed[j];
    }
  }
  const auto rowOf = [&](int32_t i) { return int64_t{kTileSize} * (r.major0 + i); };
  const auto colOf = [&](int32_t j) { return int64_t{kTileSize} * (r.minor0 + j); };
  const auto edge = [&](int32_t i, int32_t j) {
    return colOf(j) + kTileSize > p.outCols || rowOf(i) + kTileSize > p.outRows;
  };
  const auto validRows = [&](int32_t i) { return ValidCount(rowOf(i), p.outRows); };
  const auto validCols = [&](int32_t j) { return ValidCount(colOf(j), p.outCols); };
  const auto transposed = [&](int32_t i, int32_t j) {
    return edge(i, j) && validCols(j) < validRows(i) &&
           (Types::kTransposable || (p.xCols <= kMaxMainPathLd && p.wCols <= kMaxMainPathLd));
  };

  for (int32_t i = 0; i < r.majors; ++i) {
    for (int32_t j = 0; j < r.minors; ++j) {
      if (!r.Has(j, i)) continue;
      Acc* tile = tiles[i * r.minors + j];
      const bool t = transposed(i, j);
      for (int32_t row = 0; row < kTileSize; ++row) {
        const Acc init = Types::ToAcc(BiasOf<Types>(p, rowOf(i) + row));
        for (int32_t q = 0; q < kTileSize; ++q) tile[t ? q * kTileSize + row : row * kTileSize + q] = init;
      }
    }
  }

  const X* x = static_cast<const X*>(p.x) + int64_t{batch} * p.xRows * p.xCols;
  const W* w = static_cast<const W*>(p.w);
  int32_t present = 0;
  for (int32_t i = 0; i < r.majors; ++i) present += rowUsed[i];
  const int32_t ahead = present >= 16 ? 1 : present >= 8 ? 2 : 4;
  for (int64_t k0 = 0; k0 < p.xRows; k0 += kTileSize) {
    // The operand lines of a later depth block, requested early enough to
    // arrive in time and late enough to stay in the first-level cache: the
    // fewer the tiles, the shorter a depth block's work, the further ahead.
    const int64_t next = k0 + kTileSize * ahead;
    if (next < p.xRows) {
      for (int32_t j = 0; j < r.minors; ++j) {
        if (colUsed[j] && colOf(j) < p.xCols) {
          PrefetchLines(x + next * p.xCols + colOf(j), p.xCols, ValidCount(next, p.xRows));
        }
      }
      for (int32_t i = 0; i < r.majors; ++i) {
        if (rowUsed[i] && rowOf(i) < p.wCols) {
          PrefetchLines(w + next * p.wCols + rowOf(i), p.wCols, ValidCount(next, p.wRows));
        }
      }
    }
    const bool depthCut = k0 + kTileSize > p.xRows;
    // With both leading dimensions on the main order, blocks read in place
    // are read from contiguous copies instead: rows a power of two apart
    // would compete for the same cache sets while every tile reads them.
    const bool copyWhole = MainPathLd(p.xCols) && MainPathLd(p.wCols);
    // Whether a tile reads X column block j from its zero-padded copy.
    const auto padded = [&](int32_t i, int32_t j) {
      return (colOf(j) + kTileSize > p.xCols || depthCut) &&
             (!transposed(i, j) || depthCut || validCols(j) > ValidCount(colOf(j), p.xCols));
    };
    bool xPadded[kLeftBandMinors] = {};  // whether X column block j has its padded copy
    for (int32_t j = 0; j < r.minors; ++j) {
      if (!colUsed[j]) continue;
      const X* src = x + k0 * p.xCols + colOf(j);
      const bool cut = colOf(j) + kTileSize > p.xCols || depthCut;
      bool needPadded = false;
      for (int32_t i = 0; i < r.majors; ++i) needPadded = needPadded || (r.Has(j, i) && padded(i, j));
      xPadded[j] = needPadded;
      if (needPadded) {
        FillPadded(xPad(j), kTileSize, kTileSize, kTileSize, ValidCount(k0, p.xRows),
                   ValidCount(colOf(j), p.xCols),
                   [&](int32_t jj, int32_t q) { return Types::CopyX(src[jj * int64_t{p.xCols} + q]); });
      } else if (!cut && copyWhole && colUsed[j] > 2 && !Types::kWidenX) {
        // (A widened block is a contiguous copy already.)
        CopyRows(xPad(j), kTileSize, src, p.xCols, kTileSize, kTileSize);
      }
      if constexpr (Types::kWidenX) {
        if (needPadded) {
          WidenBlock16(xPad(j), kTileSize, xWide[j]);
        } else {
          // Tiles that read a cut block in place read only its valid
          // columns; widening more would read past the end of X.
          WidenBlock16Cols(src, p.xCols, ValidCount(colOf(j), p.xCols), xWide[j]);
        }
      }
    }
    for (int32_t i = 0; i < r.majors; ++i) {
      if (!rowUsed[i]) continue;
      const bool wCut = rowOf(i) + kTileSize > p.wCols || k0 + kTileSize > p.wRows;
      const W* wBlock = w + k0 * p.wCols + rowOf(i);
      int32_t ldw = p.wCols;
      if (wCut) {
        const W* src = wBlock;
        FillPadded(wPadded, kTileSize, kTileSize, kTileSize, ValidCount(k0, p.wRows),
                   ValidCount(rowOf(i), p.wCols),
                   [&](int32_t jj, int32_t q) { return Types::CopyW(src[jj * int64_t{p.wCols} + q]); });
        wBlock = wPadded;
        ldw = kTileSize;
      } else if (copyWhole && rowUsed[i] > 2) {
        if (!Types::kWidenW) CopyRows(wPadded, kTileSize, wBlock, p.wCols, kTileSize, kTileSize);
        wBlock = wPadded;
        ldw = kTileSize;
      }
      if constexpr (Types::kWidenW) {
        // From the block as the tiles read it, the unpadded one in place.
        WidenBlock16(wCut ? wBlock : w + k0 * p.wCols + rowOf(i), wCut ? kTileSize : p.wCols,
                     wWide);
      }
      // The splat serves the row's tiles on the main order, however few:
      // where two NaNs meet, the splat kernel and the other one may give
      // different ones, so a tile takes the same kernel whichever tiles
      // share its range.
      bool splat = false;
      if constexpr (kSplat) {
        bool plain = false;
        for (int32_t j = 0; j < r.minors; ++j) plain = plain || (r.Has(j, i) && !transposed(i, j));
        splat = plain && MainPathLd(ldw);
        if (splat) SplatBlock16(wWide, wSplat);
      }
      for (int32_t j = 0; j < r.minors; ++j) {
        if (!r.Has(j, i)) continue;
        const bool t = transposed(i, j);
        const X* xBlock = x + k0 * p.xCols + colOf(j);
        int32_t ldx = p.xCols;
        const bool xCut = colOf(j) + kTileSize > p.xCols || depthCut;
        if (xCut ? padded(i, j) : (copyWhole && colUsed[j] > 2)) {
          xBlock = xPad(j);
          ldx = kTileSize;
        }
        const float* xw = nullptr;
        alignas(64) float xOwn[Types::kWidenX ? kBlock : 1];
        if constexpr (Types::kWidenX) {
          // A tile that reads a padded column block in place widens its own.
          xw = xWide[j];
          if (xCut && !padded(i, j) && xPadded[j]) {
            WidenBlock16Cols(xBlock, ldx, ValidCount(colOf(j), p.xCols), xOwn);
            xw = xOwn;
          }
        }
        Acc* tile = tiles[i * r.minors + j];
        const float* ww = Types::kWidenW ? wWide : nullptr;
        if (t) {
          Types::KernelTransposed(xBlock, ldx, xw, wBlock, ldw, ww, tile, validCols(j));
        } else if (splat && MainPathLd(ldx)) {
          if constexpr (kSplat) {
            Types::KernelSplat(xw, wSplat, tile, edge(i, j) ? validRows(i) : kTileSize);
          }
        } else {
          Types::Kernel(xBlock, ldx, xw, wBlock, ldw, ww, tile,
                        edge(i, j) ? validRows(i) : kTileSize);
        }
      }
    }
  }

  Out* out = static_cast<Out*>(p.out) + int64_t{batch} * p.outCols * p.outRows;
  for (int32_t i = 0; i < r.majors; ++i) {
    for (int32_t j = 0; j < r.minors; ++j) {
      if (!r.Has(j, i)) continue;
      const Acc* tile = tiles[i * r.minors + j];
      Out* dst = out + rowOf(i) * p.outCols + colOf(j);
      const bool t = transposed(i, j);
      if constexpr (std::is_same_v<Acc, Out>) {
        if (!t) {
          CopyRows(dst, p.outCols, tile, kTileSize, validRows(i), validCols(j));
          continue;
        }
      } else {
        if (!t && p.xRows > 0 && validCols(j) == kTileSize) {
          // Whole rows narrow four values at a time (the same narrowing).
          for (int32_t row = 0; row < validRows(i); ++row) {
            for (int32_t q = 0; q < kTileSize; q += 4) {
              StoreHalf4(dst + row * p.outCols + q, _mm_loadu_ps(tile + row * kTileSize + q));
            }
          }
          continue;
        }
      }
      for (int32_t row = 0; row < validRows(i); ++row) {
        const Out bias = BiasOf<Types>(p, rowOf(i) + row);
        for (int32_t q = 0; q < validCols(j); ++q) {
          dst[row * p.outCols + q] =
              Result<Types>(p, tile[t ? q * kTileSize + row : row * kTileSize + q], bias);
        }
      }
    }
  }
}

// --- an output with a single column -----------------------------------------
//
// With one output column only column 0 of every tile is ever copied out:
// output rows row0 .. row0 + 15 of a tile are the row of the transposed tile
// that AccumulateRowTiles16 computes, with the X column as the left values
// and W as the right operand, from the values the tiles would read.  Every
// element is summed in the tile kernels' main order, onto its running value
// depth block by depth block.

// Whether the single-column form applies: one output column, and every
// block a tile reads in place keeps its tile kernel on the main order.
bool SingleColumn(const TransposedLeftParams& p) {
  return p.outCols == 1 && MainPathLd(p.xCols) && MainPathLd(p.wCols);
}

// The output tiles of row tiles [rt0, rt1) of batch `batch`.
template <typename Types>
void TransposedLeftColumn(const TransposedLeftParams& p, int32_t batch, int64_t rt0, int64_t rt1) {
  using X = typename Types::X;
  using W = typename Types::W;
  using Out = typename Types::Out;
  const X* x = static_cast<const X*>(p.x) + int64_t{batch} * p.xRows * p.xCols;
  Out* out = static_cast<Out*>(p.out) + int64_t{batch} * p.outCols * p.outRows;
  const auto init = [&](int64_t m0, int32_t n, Out* dst) {
    if (p.hasBias && m0 + n <= p.wCols) {
      // Every row has its bias: a plain loop over them, which vectorises.
      for (int32_t q = 0; q < n; ++q) dst[q] = Types::Bias(p.bias, static_cast<int32_t>(m0 + q));
      return;
    }
    for (int32_t q = 0; q < n; ++q) dst[q] = BiasOf<Types>(p, m0 + q);
  };
  // Column 0 of the X blocks as the tiles read it, widened as they widen it:
  // a block cut by the depth from its zero-padded copy, any other in place
  // (it crosses only the column edge, and TransposedLeftRect reads such a
  // block in place for its transposed tiles).
  const auto left = [&](int64_t k0, int32_t n, float* dst) {
    if constexpr (std::is_same_v<X, float>) {
      // f32 values are copied as they are: X's column up to its rows, zeros
      // past them.
      const int64_t rows = p.xCols > 0 ? p.xRows : 0;
      const int32_t valid = static_cast<int32_t>(std::clamp<int64_t>(rows - k0, 0, n));
      if (valid > 0 && p.xCols == 1) {
        std::copy(x + k0, x + k0 + valid, dst);
      } else {
        for (int32_t k = 0; k < valid; ++k) dst[k] = x[(k0 + k) * p.xCols];
      }
      std::fill(dst + valid, dst + n, 0.0f);
    } else {
      const auto value = [&](int32_t k) {
        const int64_t depth = k0 + k;
        if (depth >= p.xRows || p.xCols <= 0) return X{};
        const X v = x[depth * p.xCols];
        return depth / kTileSize * kTileSize + kTileSize > p.xRows ? Types::CopyX(v) : v;
      };
      static_assert(Types::kWidenX, "binary16 X values are widened as the tiles widen them");
      alignas(64) X column[kTileSize * kTileSize];
      for (int32_t k1 = 0; k1 < n; k1 += kTileSize * kTileSize) {
        const int32_t count = std::min(n - k1, kTileSize * kTileSize);
        for (int32_t k = 0; k < count; ++k) column[k] = value(k1 + k);
        for (int32_t k = count; k < kTileSize * kTileSize; ++k) column[k] = X{};
        alignas(64) float wide[kTileSize * kTileSize];
        WidenBlock16(column, kTileSize, wide);
        std::copy(wide, wide + count, dst + k1);
      }
    }
  };
  RowTilesProduct<W, Out>(
      RowRight<W>{static_cast<const W*>(p.w), p.wCols, p.wRows, p.wCols, p.xRows}, rt0, rt1,
      p.outRows, init, left, [](W w) { return Types::CopyW(w); },
      [](const float* a, const W* w, int64_t ldw, Out* c, int32_t rows, int32_t blocks,
         int32_t ahead) { Types::RowKernel(a, w, ldw, c, rows, blocks, ahead); },
      // The output's single column is contiguous.
      [&](int64_t row0, const Out* values, int32_t count) {
        std::copy(values, values + count, out + row0);
      });
}

// --- an output with a few columns --------------------------------------------
//
// With fewer than 16 output columns every tile is an edge tile narrower than
// it is tall, computed transposed on its valid columns only (as
// TransposedLeftRect computes it).  Here the tiles of a range share each
// depth block's X block, copied once for all of them, and are computed in
// stack tiles of their valid columns; each gets the kernel calls of its
// tile on the same block values.

constexpr int32_t kFewColumnTiles = 16;  // tiles computed together

bool FewColumns(const TransposedLeftParams& p) {
  return p.outCols > 1 && p.outCols < kTileSize && MainPathLd(p.xCols) && MainPathLd(p.wCols);
}

// start[r] = the tile value row0 + r starts from (BiasOf, in the tiles'
// type), r < 16.  Sixteen binary16 biases convert four at a time, with the
// conversions of CopyHalf and ToAcc (every form gives each element's value).
template <typename Types>
void RowStarts(const TransposedLeftParams& p, int64_t row0, typename Types::Acc* start) {
  if constexpr (std::is_same_v<Types, HalfTypes>) {
    if (p.hasBias && row0 + kTileSize <= p.wCols) {
      const Half* bias = static_cast<const Half*>(p.bias) + row0;
      for (int32_t r = 0; r < kTileSize; r += 4) {
        const __m128i h = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bias + r));
        _mm_storeu_ps(start + r, HalfToFloat4(kAvx2 ? h : FloatToHalf4(HalfToFloat4(h))));
      }
      return;
    }
  }
  for (int32_t r = 0; r < kTileSize; ++r) start[r] = Types::ToAcc(BiasOf<Types>(p, row0 + r));
}

// Eight tile values narrowed with FloatToHalf, in lane order.
inline __m128i NarrowHalf8(const float* v) {
#if QUARL_AVX2
  return FloatToHalf8(_mm256_loadu_ps(v));
#else
  return FloatToHalf8(_mm_loadu_ps(v), _mm_loadu_ps(v + 4));
#endif
}

// The 8x8 square of 16-bit lanes in v[0 .. 7] transposed: lane j of v[i]
// becomes lane i of v[j].
inline void TransposeHalves8(__m128i* v) {
  __m128i t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm_unpacklo_epi16(v[2 * i], v[2 * i + 1]);
    t[2 * i + 1] = _mm_unpackhi_epi16(v[2 * i], v[2 * i + 1]);
  }
  for (int i = 0; i < 2; ++i) {
    for (int h = 0; h < 2; ++h) {
      u[4 * i + 2 * h] = _mm_unpacklo_epi32(t[4 * i + h], t[4 * i + h + 2]);
      u[4 * i + 2 * h + 1] = _mm_unpackhi_epi32(t[4 * i + h], t[4 * i + h + 2]);
    }
  }
  for (int j = 0; j < 4; ++j) {
    v[2 * j] = _mm_unpacklo_epi64(u[j], u[j + 4]);
    v[2 * j + 1] = _mm_unpackhi_epi64(u[j], u[j + 4]);
  }
}

// The first n (1 to 8) 16-bit lanes of v stored at dst, nothing past them.
inline void StoreFirstHalves(Half* dst, __m128i v, int32_t n) {
  if (n == 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    return;
  }
  if (n & 4) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), v);
    v = _mm_srli_si128(v, 8);
    dst += 4;
  }
  if (n & 2) {
    const int32_t pair = _mm_cvtsi128_si32(v);
    std::memcpy(dst, &pair, sizeof pair);
    v = _mm_srli_si128(v, 4);
    dst += 2;
  }
  if (n & 1) *dst = static_cast<Half>(_mm_cvtsi128_si32(v));
}

// Pair order: each eight rows of a column kept as their even rows, then
// their odd ones (the order in which ScaledHalfPairs gives eight binary16
// weights).  The row held at position j of a column, and the position of
// row r.
constexpr int32_t PairRow(int32_t j) { return j / 8 * 8 + (j % 8 < 4 ? 2 * (j % 8) : 2 * (j % 8) - 7); }
constexpr int32_t PairSlot(int32_t r) { return r / 8 * 8 + (r % 2 == 0 ? r % 8 / 2 : 4 + r % 8 / 2); }

// dst[r * ld + q] = FloatToHalf(tile[q * 16 + s]) for r < rows and q < cols,
// with s = r, or s = PairSlot(r) when `paired` (a transposed stack tile of
// binary16 values narrowed into its output rows): 8x8 squares narrowed a
// column at a time and turned into rows in registers.
void StoreTransposedHalfTile(const float* tile, int32_t rows, int32_t cols, Half* dst, int64_t ld,
                             bool paired) {
  for (int32_t q0 = 0; q0 < cols; q0 += 8) {
    const int32_t n = std::min(8, cols - q0);
    for (int32_t r0 = 0; r0 < rows; r0 += 8) {
      __m128i v[8];
      for (int32_t c = 0; c < 8; ++c) {
        v[c] = c < n ? NarrowHalf8(tile + (q0 + c) * kTileSize + r0) : _mm_setzero_si128();
      }
      TransposeHalves8(v);
      for (int32_t j = 0; j < 8; ++j) {
        const int32_t r = r0 + (paired ? PairRow(j) : j);
        if (r < rows) StoreFirstHalves(dst + r * ld + q0, v[j], n);
      }
    }
  }
}

// The SSE2 build's few-column all-binary16 products read their weights as
// scaled floats, which saves the widening's multiplication and shuffles on
// every weight.  A finite binary16 w read by ScaledHalfPairs is the float
// w x 2^-112 exactly, and x x 2^112 is exact for every binary16 x (a finite
// one is below 2^16 in magnitude, so the product stays below the f32
// maximum), so (x x 2^112) x (w x 2^-112) is the same real number as x x w
// and rounds to the same float, in the subnormal range too (the library
// runs without flushing).  An infinite x stays infinite, and a NaN x comes
// out of the scaling quieted with its sign and payload, as the product
// itself would quiet it.  A weight block that holds an infinity or a NaN is
// widened exactly instead and meets the unscaled X values.  Either way the
// block is kept in pair order, and so are the tiles' rows: every element
// keeps its own sums.

// Sixteen f32 values in pair order, in place.
inline void ToPairOrder(float* v) {
  for (int32_t h = 0; h < kTileSize; h += 8) {
    __m128 even, odd;
    SplitPairs(_mm_loadu_ps(v + h), _mm_loadu_ps(v + h + 4), even, odd);
    _mm_storeu_ps(v + h, even);
    _mm_storeu_ps(v + h + 4, odd);
  }
}

// dst (row stride 16) = the 16x16 binary16 block at w (row stride ld) read
// by ScaledHalfPairs, each row in pair order; false if the block holds an
// infinity or a NaN (dst is then not meant to be used).
[[maybe_unused]] inline bool WidenBlock16ScaledPairs(const Half* w, int64_t ld, float* dst) {
  __m128i top = _mm_setzero_si128();
  for (int32_t k = 0; k < kTileSize; ++k) {
    for (int32_t h = 0; h < kTileSize; h += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k * ld + h));
      top = MaxMagnitudeHalves(top, v);
      __m128 even, odd;
      ScaledHalfPairs(v, even, odd);
      _mm_storeu_ps(dst + k * kTileSize + h, even);
      _mm_storeu_ps(dst + k * kTileSize + h + 4, odd);
    }
  }
  return _mm_movemask_epi8(InfOrNanHalves(top)) == 0;
}

// WidenBlock16 with each row in pair order.
[[maybe_unused]] inline void WidenBlock16Pairs(const Half* w, int64_t ld, float* dst) {
  WidenBlock16(w, ld, dst);
  for (int32_t k = 0; k < kTileSize; ++k) ToPairOrder(dst + k * kTileSize);
}

// dst (row stride 16) = the first n (8 or 16) columns of the 16-row block x
// (row stride 16) times 2^112.
[[maybe_unused]] inline void ScaleBlock16(const float* x, int32_t n, float* dst) {
  const __m128 scale = _mm_castsi128_ps(_mm_set1_epi32(0x77800000));  // 2^112
  for (int32_t k = 0; k < kTileSize; ++k) {
    for (int32_t i = 0; i < n; i += 4) {
      _mm_storeu_ps(dst + k * kTileSize + i, _mm_mul_ps(_mm_loadu_ps(x + k * kTileSize + i), scale));
    }
  }
}

// The output tiles of row tiles [rt0, rt1) of batch `batch`.
template <typename Types>
void TransposedLeftFewColumns(const TransposedLeftParams& p, int32_t batch, int64_t rt0,
                              int64_t rt1) {
  using X = typename Types::X;
  using W = typename Types::W;
  using Out = typename Types::Out;
  constexpr int32_t kBlock = kTileSize * kTileSize;
  rt1 = std::min<int64_t>(rt1, (int64_t{p.outRows} + kTileSize - 1) / kTileSize);
  const int32_t cols = p.outCols;
  const X* x = static_cast<const X*>(p.x) + int64_t{batch} * p.xRows * p.xCols;
  const W* w = static_cast<const W*>(p.w);
  Out* out = static_cast<Out*>(p.out) + int64_t{batch} * p.outCols * p.outRows;
  // Tile i holds output column q of its rows at tiles[i][q * 16 + r], or in
  // pair order (PairSlot) in the SSE2 build's all-binary16 form.
  using Acc = typename Types::Acc;
  alignas(64) Acc tiles[kFewColumnTiles][kBlock];
  alignas(64) X xBlock[kBlock];
  alignas(64) W wPad[kBlock];
  alignas(64) float xWide[Types::kWidenX ? kBlock : 1];
  alignas(64) float wWide[Types::kWidenW ? kBlock : 1];
  constexpr bool kSplat = Types::kSplat || Types::kSplatInPlaceX;
  alignas(64) float xSplat[kSplat ? kSplatFloats : 1];
  // The SSE2 build's all-binary16 form reads the weights as scaled floats
  // (see WidenBlock16ScaledPairs): xSplat then splats the X values x 2^112,
  // and xPlainSplat the X values themselves, for weight blocks that hold an
  // infinity or a NaN, made the first time one needs it.
  constexpr bool kScaled = !kAvx2 && std::is_same_v<Types, HalfTypes>;
  [[maybe_unused]] alignas(64) float xPlainSplat[kScaled ? kSplatFloats : 1];
  [[maybe_unused]] alignas(64) float xScaled[kScaled ? kBlock : 1];
  for (int64_t chunk = rt0; chunk < rt1; chunk += kFewColumnTiles) {
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(kFewColumnTiles, rt1 - chunk));
    for (int32_t i = 0; i < count; ++i) {
      alignas(16) Acc start[kTileSize];
      RowStarts<Types>(p, kTileSize * (chunk + i), start);
      if constexpr (kScaled) ToPairOrder(start);
      for (int32_t q = 0; q < cols; ++q) std::copy(start, start + kTileSize, tiles[i] + q * kTileSize);
    }
    for (int64_t k0 = 0; k0 < p.xRows; k0 += kTileSize) {
      // The X block as the tiles read it.  A block cut by the depth, or
      // narrower than the output (X columns from xCols on read as zeros),
      // goes through its zero-padded copy.  The transposed tiles read only
      // its first `cols` columns, so any other f32 block holds the values of
      // X itself there and is read in place, as TransposedLeftRect reads it
      // for a transposed tile (a binary16 one is widened from X itself).
      const X* src = x + k0 * p.xCols;
      const bool padded = k0 + kTileSize > p.xRows || p.xCols < cols;
      const bool inPlace = !Types::kWidenX && !padded;
      [[maybe_unused]] int32_t wide = 0;
      if constexpr (Types::kWidenX) {
        // The transposed tiles read the first `cols` columns of the widened
        // block only: the first `wide` (8 or 16) are widened, from X itself
        // where its rows hold that many, else from the zero-padded copy.
        wide = cols <= 8 ? 8 : kTileSize;
        const X* from = src;
        int64_t ld = p.xCols;
        if (padded || p.xCols < wide) {
          FillPadded(xBlock, kTileSize, kTileSize, kTileSize, ValidCount(k0, p.xRows),
                     ValidCount(0, p.xCols), [&](int32_t j, int32_t q) {
                       const X v = src[j * int64_t{p.xCols} + q];
                       return padded ? Types::CopyX(v) : v;
                     });
          from = xBlock;
          ld = kTileSize;
        }
        for (int32_t k = 0; k < kTileSize; ++k) WidenHalves(from + k * ld, wide, xWide + k * kTileSize);
      } else if (!inPlace) {
        FillPadded(xBlock, kTileSize, kTileSize, kTileSize, ValidCount(k0, p.xRows),
                   ValidCount(0, p.xCols), [&](int32_t j, int32_t q) {
                     const X v = src[j * int64_t{p.xCols} + q];
                     return padded ? Types::CopyX(v) : v;
                   });
      }
      // The splat of the X block serves the tiles, however few (see
      // TransposedLeftRect): the first `cols` columns of the widened copy, or
      // of an f32 block read in place (on the main order: FewColumns(p) holds).
      bool splat = false;
      if constexpr (Types::kSplat) {
        splat = !inPlace;
        if constexpr (kScaled) {
          ScaleBlock16(xWide, wide, xScaled);
          SplatColumns16(xScaled, kTileSize, cols, xSplat);
        } else if (splat) {
          SplatColumns16(xWide, kTileSize, cols, xSplat);
        }
      } else if constexpr (Types::kSplatInPlaceX) {
        splat = inPlace;
        if (splat) SplatColumns16(src, p.xCols, cols, xSplat);
      }
      [[maybe_unused]] bool plainSplat = false;
      // The W lines of a later depth block, requested as in TransposedLeftRect.
      const int64_t next = k0 + kTileSize * (count >= 16 ? 1 : count >= 8 ? 2 : 4);
      for (int32_t i = 0; i < count && next < p.wRows; ++i) {
        const int64_t row0 = kTileSize * (chunk + i);
        if (row0 < p.wCols) PrefetchLines(w + next * p.wCols + row0, p.wCols, ValidCount(next, p.wRows));
      }
      for (int32_t i = 0; i < count; ++i) {
        const int64_t row0 = kTileSize * (chunk + i);
        const W* wBlock = w + k0 * p.wCols + row0;
        int32_t ldw = p.wCols;
        if (row0 + kTileSize > p.wCols || k0 + kTileSize > p.wRows) {
          const W* from = wBlock;
          FillPadded(wPad, kTileSize, kTileSize, kTileSize, ValidCount(k0, p.wRows),
                     ValidCount(row0, p.wCols),
                     [&](int32_t j, int32_t q) { return Types::CopyW(from[j * int64_t{p.wCols} + q]); });
          wBlock = wPad;
          ldw = kTileSize;
        }
        if constexpr (kScaled) {
          const float* left = xSplat;
          if (!WidenBlock16ScaledPairs(wBlock, ldw, wWide)) {
            WidenBlock16Pairs(wBlock, ldw, wWide);
            if (!plainSplat) SplatColumns16(xWide, kTileSize, cols, xPlainSplat);
            plainSplat = true;
            left = xPlainSplat;
          }
          Types::KernelTransposedPackedSplat(left, wWide, tiles[i], cols);
          continue;
        }
        if constexpr (Types::kWidenW) WidenBlock16(wBlock, ldw, wWide);
        if (inPlace && splat) {
          if constexpr (Types::kSplatInPlaceX) Types::KernelTransposedSplat(xSplat, wWide, tiles[i], cols);
        } else if (inPlace) {
          Types::KernelTransposed(src, p.xCols, nullptr, wBlock, ldw,
                                  Types::kWidenW ? wWide : nullptr, tiles[i], cols);
        } else if (splat) {
          if constexpr (Types::kSplat) Types::KernelTransposedPackedSplat(xSplat, wWide, tiles[i], cols);
        } else {
          Types::KernelTransposedPacked(xBlock, Types::kWidenX ? xWide : nullptr, wBlock, ldw,
                                        Types::kWidenW ? wWide : nullptr, tiles[i], cols);
        }
      }
    }
    for (int32_t i = 0; i < count; ++i) {
      const int64_t row0 = kTileSize * (chunk + i);
      Out* dst = out + row0 * p.outCols;
      if constexpr (std::is_same_v<Out, Half>) {
        if (p.xRows > 0) {
          StoreTransposedHalfTile(tiles[i], ValidCount(row0, p.outRows), cols, dst, p.outCols, kScaled);
          continue;
        }
      }
      for (int32_t r = 0; r < ValidCount(row0, p.outRows); ++r) {
        const Out bias = BiasOf<Types>(p, row0 + r);
        for (int32_t q = 0; q < cols; ++q) {
          dst[r * p.outCols + q] =
              Result<Types>(p, tiles[i][q * kTileSize + (kScaled ? PairSlot(r) : r)], bias);
        }
      }
    }
  }
}

// The scratch calls of every index of the range first, in index order; then
// the tiles, a rectangle at a time within each batch.
template <typename Types>
void RunTransposedLeft(const TransposedLeftParams& p, void* ranges, int32_t jobIndex) {
  const int32_t tiles = p.rowTiles * p.colTiles;
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    // Tile t = e mod tiles is row tile t / colTiles, column tile t mod
    // colTiles: both stepped along the range rather than divided per index.
    int32_t rowTile = begin % tiles / p.colTiles, colTile = begin % tiles % p.colTiles;
    for (int32_t e = begin; e < end; ++e) {
      TakeTransposedLeftScratch<Types>(p, int64_t{kTileSize} * rowTile,
                                       int64_t{kTileSize} * colTile);
      if (++colTile == p.colTiles) {
        colTile = 0;
        if (++rowTile == p.rowTiles) rowTile = 0;
      }
    }
    for (int32_t e = begin; e < end;) {
      const int32_t batch = e / tiles;
      const int32_t stop =
          static_cast<int32_t>(std::min<int64_t>(end, (int64_t{batch} + 1) * tiles));
      const int64_t t0 = e % tiles;
      if (SingleColumn(p) || FewColumns(p)) {
        // Only the tiles of column tile 0 write anything: row tiles
        // ceil(t0 / colTiles) .. ceil(t1 / colTiles) - 1.
        const int64_t t1 = t0 + (stop - e);
        const int64_t rt0 = (t0 + p.colTiles - 1) / p.colTiles;
        const int64_t rt1 = (t1 + p.colTiles - 1) / p.colTiles;
        if (p.outCols == 1) {
          TransposedLeftColumn<Types>(p, batch, rt0, rt1);
        } else {
          TransposedLeftFewColumns<Types>(p, batch, rt0, rt1);
        }
      } else {
        ForEachTileBand<kLeftGroupTiles>(
            t0, t0 + (stop - e), p.colTiles, kLeftGroupMajors, false, kLeftBandMinors,
            [&](const TileRect& band) { TransposedLeftRect<Types>(p, batch, band); });
      }
      e = stop;
    }
  });
}

TransposedLeftParams ParamsOf(const TransposedLeftMatMulData& d) {
  return {d.x,       d.w,       false, nullptr,   d.out,     d.xCols,    d.xRows,
          d.wRows,   d.wCols,   d.outCols, d.outRows, d.colTiles, d.rowTiles};
}

TransposedLeftParams ParamsOf(const TransposedLeftMatMulBiasJobData& d) {
  return {d.x,       d.w,       true, d.bias,    d.out,     d.xCols,    d.xRows,
          d.wRows,   d.wCols,   d.outCols, d.outRows, d.colTiles, d.rowTiles};
}

}  // namespace

// out[b] = W^T x X[b], all f32.
void TransposedLeftMatMulJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  RunTransposedLeft<F32Types>(ParamsOf(*static_cast<const TransposedLeftMatMulData*>(jobData)),
                              ranges, jobIndex);
}

// out[b] = bias + W^T x X[b], all f32.
void TransposedLeftMatMulBiasJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  RunTransposedLeft<F32Types>(
      ParamsOf(*static_cast<const TransposedLeftMatMulBiasJobData*>(jobData)), ranges, jobIndex);
}

// As TransposedLeftMatMulBiasJob with binary16 W and bias.
void TransposedLeftMatMulBiasHalfWeightsJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  RunTransposedLeft<HalfWeightsTypes>(
      ParamsOf(*static_cast<const TransposedLeftMatMulBiasJobData*>(jobData)), ranges, jobIndex);
}

// All binary16; the tile is rounded to binary16 after every 16 steps of depth.
void TransposedLeftMatMulBiasHalfJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  RunTransposedLeft<HalfTypes>(
      ParamsOf(*static_cast<const TransposedLeftMatMulBiasJobData*>(jobData)), ranges, jobIndex);
}

}  // namespace quarl::QUARL_BUILD_NS
