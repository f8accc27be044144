// Transposed-left matrix products: out[b] = bias + W^T x X[b] in 16x16
// output tiles, one tile of one batch per job index.  Interior tiles are
// accumulated in place; a tile that crosses the output's edge is computed in
// a scratch tile and its valid part copied back.  Operand blocks that cross
// an edge of X or W are copied into zero-padded scratch blocks, so the tile
// kernels always see full blocks.  Scratch is taken with the Scratch
// allocator and left to the host.
#include "frame/build.h"

#include <cstdint>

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
  static float Bias(const void* bias, int32_t m) { return static_cast<const float*>(bias)[m]; }
  static float CopyW(float w) { return w; }
  static float CopyX(float x) { return x; }
  static void Kernel(const float* x, int32_t ldx, const float* w, int32_t ldw, float* c,
                     int32_t ldc, int32_t rows) {
    AccumulateTileTransposedLeft16Rows(x, ldx, w, ldw, c, ldc, rows);
  }
  // The transposed tile: c[i * ldc + r] += sum over k of x[k][i] * w[k][r]
  // for i < cols, in the kernel's order (the products commute).
  static constexpr bool kTransposable = true;
  static void KernelTransposed(const float* x, int32_t ldx, const float* w, int32_t ldw,
                               float* c, int32_t ldc, int32_t cols) {
    AccumulateTileTransposedLeft16Rows(w, ldw, x, ldx, c, ldc, cols);
  }
};

struct HalfWeightsTypes {
  using X = float;
  using W = Half;
  using Out = float;
  static float Bias(const void* bias, int32_t m) {
    return HalfToFloat(static_cast<const Half*>(bias)[m]);
  }
  static Half CopyW(Half w) { return CopyHalf(w); }
  static float CopyX(float x) { return x; }
  static void Kernel(const float* x, int32_t ldx, const Half* w, int32_t ldw, float* c,
                     int32_t ldc, int32_t rows) {
    AccumulateTileTransposedLeft16HalfWeightsRows(x, ldx, w, ldw, c, ldc, rows);
  }
  // The weights widened exactly and the f32 kernel, whose main order is the
  // same; its fallback orders are not, so huge leading dimensions stay on
  // the untransposed form.
  static constexpr bool kTransposable = false;
  static void KernelTransposed(const float* x, int32_t ldx, const Half* w, int32_t ldw,
                               float* c, int32_t ldc, int32_t cols) {
    alignas(64) float wide[kTileSize * kTileSize];
    for (int32_t k = 0; k < kTileSize; ++k) {
      for (int32_t v = 0; v < kTileSize; v += kLanes) {
#if QUARL_AVX2
        VStore(wide + k * kTileSize + v, LoadHalf8(w + k * ldw + v));
#else
        VStore(wide + k * kTileSize + v, LoadHalf4(w + k * ldw + v));
#endif
      }
    }
    AccumulateTileTransposedLeft16Rows(wide, kTileSize, x, ldx, c, ldc, cols);
  }
};

struct HalfTypes {
  using X = Half;
  using W = Half;
  using Out = Half;
  static Half Bias(const void* bias, int32_t m) { return CopyHalf(static_cast<const Half*>(bias)[m]); }
  static Half CopyW(Half w) { return CopyHalf(w); }
  static Half CopyX(Half x) { return CopyHalf(x); }
  static void Kernel(const Half* x, int32_t ldx, const Half* w, int32_t ldw, Half* c,
                     int32_t ldc, int32_t rows) {
    AccumulateTileTransposedLeft16HalfRows(x, ldx, w, ldw, c, ldc, rows);
  }
  static constexpr bool kTransposable = true;
  static void KernelTransposed(const Half* x, int32_t ldx, const Half* w, int32_t ldw, Half* c,
                               int32_t ldc, int32_t cols) {
    AccumulateTileTransposedLeft16HalfRows(w, ldw, x, ldx, c, ldc, cols);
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

// Leading dimensions up to this keep every tile kernel on its main order.
constexpr int64_t kMaxMainPathLd = 143165576;

// One output tile of one batch: job index e.
template <typename Types>
void TransposedLeftTile(const TransposedLeftParams& p, int32_t e) {
  using X = typename Types::X;
  using W = typename Types::W;
  using Out = typename Types::Out;
  const int32_t tiles = p.rowTiles * p.colTiles;
  const int32_t batch = e / tiles;
  const int32_t t = e % tiles;
  const int64_t row0 = int64_t{kTileSize} * (t / p.colTiles);
  const int64_t col0 = int64_t{kTileSize} * (t % p.colTiles);

  Out* out = static_cast<Out*>(p.out) + int64_t{batch} * p.outCols * p.outRows;
  const bool edge = col0 + kTileSize > p.outCols || row0 + kTileSize > p.outRows;
  const int32_t validRows = ValidCount(row0, p.outRows), validCols = ValidCount(col0, p.outCols);
  // A tile narrower than it is tall is computed transposed, one row per
  // output column, so that the columns it does not copy out cost nothing.
  const bool transposed =
      edge && validCols < validRows &&
      (Types::kTransposable || (p.xCols <= kMaxMainPathLd && p.wCols <= kMaxMainPathLd));
  // Interior and transposed tiles are accumulated in a contiguous copy that
  // is stored once at the end; an edge tile still takes its scratch tile.
  alignas(64) Out local[kTileSize * kTileSize];
  Out* tile = local;
  if (edge) {
    Out* scratch = static_cast<Out*>(
        Host<MallocFn>(HostFunction::kMalloc)(kBlockBytes<Out>, 64, kAllocatorScratch));
    if (!transposed) tile = scratch;
  }

  // Row r starts at the bias of output row row0 + r (zero beyond wCols).
  for (int32_t r = 0; r < kTileSize; ++r) {
    Out init{};
    if (p.hasBias && row0 + r < p.wCols) init = Types::Bias(p.bias, static_cast<int32_t>(row0 + r));
    for (int32_t q = 0; q < kTileSize; ++q) tile[transposed ? q * kTileSize + r : r * kTileSize + q] = init;
  }

  // Rows of a scratch tile that are never copied out need not be computed.
  const int32_t rows = edge ? validRows : kTileSize;
  const X* x = static_cast<const X*>(p.x) + int64_t{batch} * p.xRows * p.xCols;
  const W* w = static_cast<const W*>(p.w);
  LazyBlock xScratch, wScratch;
  for (int64_t k0 = 0; k0 < p.xRows; k0 += kTileSize) {
    constexpr int64_t kAhead = 4 * kTileSize;
    if (k0 + kAhead < p.xRows) {
      PrefetchLines(x + (k0 + kAhead) * p.xCols + col0, p.xCols, ValidCount(k0 + kAhead, p.xRows));
      if (row0 < p.wCols) {
        PrefetchLines(w + (k0 + kAhead) * p.wCols + row0, p.wCols, ValidCount(k0 + kAhead, p.wRows));
      }
    }
    const X* xBlock = x + k0 * p.xCols + col0;
    int64_t ldx = p.xCols;
    if (col0 + kTileSize > p.xCols || k0 + kTileSize > p.xRows) {
      X* s = xScratch.Get<X>(kBlockBytes<X>, kAllocatorScratch);
      // The transposed form reads only the first validCols columns, so a
      // block cut only by the column edge is read in place.
      if (!transposed || k0 + kTileSize > p.xRows || validCols > ValidCount(col0, p.xCols)) {
        FillPadded(s, kTileSize, kTileSize, kTileSize, ValidCount(k0, p.xRows),
                   ValidCount(col0, p.xCols),
                   [&](int32_t j, int32_t q) { return Types::CopyX(xBlock[j * ldx + q]); });
        xBlock = s;
        ldx = kTileSize;
      }
    }
    const W* wBlock = w + k0 * p.wCols + row0;
    int64_t ldw = p.wCols;
    if (row0 + kTileSize > p.wCols || k0 + kTileSize > p.wRows) {
      W* s = wScratch.Get<W>(kBlockBytes<W>, kAllocatorScratch);
      FillPadded(s, kTileSize, kTileSize, kTileSize, ValidCount(k0, p.wRows),
                 ValidCount(row0, p.wCols),
                 [&](int32_t j, int32_t q) { return Types::CopyW(wBlock[j * ldw + q]); });
      wBlock = s;
      ldw = kTileSize;
    }
    if (transposed) {
      Types::KernelTransposed(xBlock, static_cast<int32_t>(ldx), wBlock, static_cast<int32_t>(ldw),
                              tile, kTileSize, validCols);
    } else {
      Types::Kernel(xBlock, static_cast<int32_t>(ldx), wBlock, static_cast<int32_t>(ldw), tile,
                    kTileSize, rows);
    }
  }

  Out* dst = out + row0 * p.outCols + col0;
  if (transposed) {
    for (int32_t r = 0; r < validRows; ++r) {
      for (int32_t q = 0; q < validCols; ++q) dst[r * p.outCols + q] = tile[q * kTileSize + r];
    }
  } else {
    CopyRows(dst, p.outCols, tile, kTileSize, validRows, validCols);
  }
}

template <typename Types>
void RunTransposedLeft(const TransposedLeftParams& p, void* ranges, int32_t jobIndex) {
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t e = begin; e < end; ++e) TransposedLeftTile<Types>(p, e);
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
