// The 16x16x16 tile kernels.  Every output element gets its own fixed
// summation order; the code vectorises across output columns, one vector per
// partial sum, so the order of the additions is the same whatever the vector
// width.  Orders:
//  - partial sums (main path): S = 4 (SSE2) or 8 (AVX2) running sums, the
//    tile value entering sum 0 and the others starting at +0.0; depth step k
//    goes to sum k mod S; the sums are folded pairwise, sum m with m + S/2,
//    recursively: (s0 + s2) + (s1 + s3), or
//    ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7)).
//  - plain k order: one running value starting at the tile value.
//  - fixed tree (SSE2 transposed-left f32 only, large leading dimensions).
// The AVX2 build fuses every multiply-add; the SSE2 build rounds the product
// and the sum separately.
#include "frame/build.h"

#include <cstdint>
#include <cstdlib>

#include "tensor/common/half.h"
#include "tensor/matmul/kernels.h"
#include "tensor/matmul/vec.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

constexpr int kTile = 16;
constexpr int kRowVecs = kTile / kLanes;  // vectors per tile row
constexpr int kPartialSums = kAvx2 ? 8 : 4;
using Row = Vecs<kRowVecs>;

// Above this magnitude 15 times a leading dimension no longer fits in a
// signed 32-bit integer, and the kernels switch to their fallback order.
constexpr int64_t kMaxMainPathLd = 143165576;
inline bool LargeLd(int32_t ld) { return ld > kMaxMainPathLd || ld < -kMaxMainPathLd; }

enum class Order { kPartialSums, kKOrder, kFixedTree };

// The left operand of one output row: element k at a[k * ak].  The right
// operand: 16 contiguous f32 per depth step, step k at b + k * ldb.
struct Operands {
  const float* a;
  int64_t ak;
  const float* b;
  int64_t ldb;
};

QUARL_KERNEL_INLINE Row Products(const Operands& o, int k, Row acc) {
  const Vec ak = VBroadcast(o.a + k * o.ak);
  const float* bk = o.b + k * o.ldb;
  for (int v = 0; v < kRowVecs; ++v) acc[v] = VMulAdd(ak, VLoad(bk + v * kLanes), acc[v]);
  return acc;
}

// Partial sum m of the main path: depth steps m, m + S, m + 2S, ...
template <int M>
QUARL_KERNEL_INLINE Row PartialSum(const Operands& o, const Row& tile) {
  Row s;
  if constexpr (M == 0) {
    s = tile;
  } else {
    for (int v = 0; v < kRowVecs; ++v) s[v] = VZero();
  }
  for (int k = M; k < kTile; k += kPartialSums) s = Products(o, k, s);
  return s;
}

// The fold of the partial sums First, First + Step, First + 2 Step, ...:
// the half starting at First plus the half starting at First + Step.
template <int First, int Step>
QUARL_KERNEL_INLINE Row FoldPartialSums(const Operands& o, const Row& tile) {
  if constexpr (Step == kPartialSums) {
    return PartialSum<First>(o, tile);
  } else {
    const Row lo = FoldPartialSums<First, 2 * Step>(o, tile);
    const Row hi = FoldPartialSums<First + Step, 2 * Step>(o, tile);
    return VAdd(lo, hi);
  }
}

// Only the SSE2 build uses this order.
[[maybe_unused]] QUARL_KERNEL_INLINE Row FixedTree(const Operands& o, const Row& tile) {
  Row r;
  for (int v = 0; v < kRowVecs; ++v) {
    Vec p[kTile];
    for (int k = 0; k < kTile; ++k) {
      p[k] = VMul(VBroadcast(o.a + k * o.ak), VLoad(o.b + k * o.ldb + v * kLanes));
    }
    const Vec t1 = VAdd(VAdd(p[2], p[1]), VAdd(p[0], tile[v]));
    const Vec t2 = VAdd(VAdd(p[5], VAdd(p[4], p[3])), t1);
    const Vec t3 = VAdd(VAdd(p[9], VAdd(p[8], VAdd(p[7], p[6]))), t2);
    const Vec t4 = VAdd(VAdd(p[14], VAdd(p[13], VAdd(p[12], VAdd(p[11], p[10])))), t3);
    r[v] = VAdd(p[15], t4);
  }
  return r;
}

template <Order O>
QUARL_KERNEL_INLINE Row AccumulateRow(const Operands& o, const Row& tile) {
  if constexpr (O == Order::kPartialSums) {
    return FoldPartialSums<0, 1>(o, tile);
  } else if constexpr (O == Order::kFixedTree) {
    return FixedTree(o, tile);
  } else {
    Row acc = tile;
    for (int k = 0; k < kTile; ++k) acc = Products(o, k, acc);
    return acc;
  }
}

// Tile rows: f32, contiguous within a row.
struct F32Rows {
  float* c;
  int64_t ldc;
  QUARL_KERNEL_INLINE Row Load(int i) const {
    Row r;
    for (int v = 0; v < kRowVecs; ++v) r[v] = VLoad(c + i * ldc + v * kLanes);
    return r;
  }
  QUARL_KERNEL_INLINE void Store(int i, const Row& r) const {
    for (int v = 0; v < kRowVecs; ++v) VStore(c + i * ldc + v * kLanes, r[v]);
  }
};

// Tile rows: f32 with an element stride.
struct StridedRows {
  float* c;
  int64_t ldc;  // elements between rows, stride included
  int64_t sc;
  QUARL_KERNEL_INLINE Row Load(int i) const {
    alignas(32) float row[kTile];
    for (int j = 0; j < kTile; ++j) row[j] = c[i * ldc + j * sc];
    return F32Rows{row, 0}.Load(0);
  }
  QUARL_KERNEL_INLINE void Store(int i, const Row& r) const {
    alignas(32) float row[kTile];
    F32Rows{row, 0}.Store(0, r);
    for (int j = 0; j < kTile; ++j) c[i * ldc + j * sc] = row[j];
  }
};

// Tile rows: binary16, widened on load and narrowed once on store.
struct HalfRows {
  Half* c;
  int64_t ldc;
  QUARL_KERNEL_INLINE Row Load(int i) const {
    Row r;
    for (int v = 0; v < kRowVecs; ++v) {
#if QUARL_AVX2
      r[v] = LoadHalf8(c + i * ldc + v * kLanes);
#else
      r[v] = LoadHalf4(c + i * ldc + v * kLanes);
#endif
    }
    return r;
  }
  QUARL_KERNEL_INLINE void Store(int i, const Row& r) const {
    for (int v = 0; v < kRowVecs; ++v) {
#if QUARL_AVX2
      StoreHalf8(c + i * ldc + v * kLanes, r[v]);
#else
      StoreHalf4(c + i * ldc + v * kLanes, r[v]);
#endif
    }
  }
};

template <Order O, class Rows>
QUARL_KERNEL_INLINE void AccumulateRowsDense(const float* a, int64_t ai, int64_t ak, const float* b,
                                             const Rows& rows, int32_t rowCount) {
  for (int i = 0; i < rowCount; ++i) {
    const Operands o{a + i * ai, ak, b, kTile};
    rows.Store(i, AccumulateRow<O>(o, rows.Load(i)));
  }
}

// Copies 16 lines of 16 contiguous floats, `stride` apart, to dst (stride 16).
QUARL_KERNEL_INLINE void CopyLines(const float* src, int64_t stride, float* dst) {
  for (int k = 0; k < kTile; ++k) {
    for (int v = 0; v < kRowVecs; ++v) VStore(dst + k * kTile + v * kLanes, VLoad(src + k * stride + v * kLanes));
  }
}

// Output row i takes its left operand from a + i * ai (steps ak apart); the
// right operand's depth step k is 16 contiguous floats at b + k * ldb.
// Operand blocks with other row strides are copied first when enough rows
// are computed to repay it: the right operand so that every step's address
// is a constant offset from one base (instead of 16 addresses the row loop
// would keep), and the left operand when its 16 lines are contiguous, so
// that lines a large power of two apart do not compete for the same cache
// sets.  Copies change neither the values nor the order of the sums.
template <Order O, class Rows>
QUARL_KERNEL_INLINE void AccumulateRows(const float* a, int64_t ai, int64_t ak, const float* b, int64_t ldb,
                           const Rows& rows, int32_t rowCount) {
  constexpr int32_t kCopyFromRows = 4;
  alignas(64) float denseB[kTile * kTile];
  alignas(64) float denseA[kTile * kTile];
  if (rowCount >= kCopyFromRows) {
    if (ldb != kTile) {
      CopyLines(b, ldb, denseB);
      b = denseB;
    }
    if (ak == 1 && ai != kTile) {
      CopyLines(a, ai, denseA);
      a = denseA;
      ai = kTile;
    } else if (ai == 1 && ak != kTile) {
      CopyLines(a, ak, denseA);
      a = denseA;
      ak = kTile;
    }
  }
  if (b == denseB || ldb == kTile) {
    AccumulateRowsDense<O>(a, ai, ak, b, rows, rowCount);
  } else {
    for (int i = 0; i < rowCount; ++i) {
      const Operands o{a + i * ai, ak, b, ldb};
      rows.Store(i, AccumulateRow<O>(o, rows.Load(i)));
    }
  }
}

// Runs the main order, or the fallback order of this build when `large`.
template <Order Fallback, class Rows>
QUARL_KERNEL_INLINE void AccumulateRowsOnPath(bool large, const float* a, int64_t ai, int64_t ak,
                                 const float* b, int64_t ldb, const Rows& rows, int32_t rowCount) {
  if (large) {
    AccumulateRows<Fallback>(a, ai, ak, b, ldb, rows, rowCount);
  } else {
    AccumulateRows<Order::kPartialSums>(a, ai, ak, b, ldb, rows, rowCount);
  }
}

// Widens a 16x16 binary16 block (row stride ld) into a contiguous f32 block.
QUARL_KERNEL_INLINE void WidenBlock(const Half* src, int64_t ld, float* dst) {
  for (int k = 0; k < kTile; ++k) {
    for (int v = 0; v < kRowVecs; ++v) {
#if QUARL_AVX2
      VStore(dst + k * kTile + v * kLanes, LoadHalf8(src + k * ld + v * kLanes));
#else
      VStore(dst + k * kTile + v * kLanes, LoadHalf4(src + k * ld + v * kLanes));
#endif
    }
  }
}

}  // namespace

void AccumulateTile16Rows(const float* a, int32_t lda, const float* b, int32_t ldb, float* c,
                          int32_t ldc, int32_t rows) {
  AccumulateRowsOnPath<Order::kKOrder>(LargeLd(ldb), a, lda, 1, b, ldb, F32Rows{c, ldc}, rows);
}

void AccumulateTileStrided16Rows(const float* a, int32_t lda, int32_t sa, const float* b,
                                 int32_t ldb, int32_t sb, float* c, int32_t ldc, int32_t sc,
                                 int32_t rows) {
  // A strided right operand is gathered once into contiguous rows; the
  // elements read and the order of the sums stay the same.
  alignas(64) float packed[kTile * kTile];
  const float* right = b;
  int64_t rowStride = static_cast<int64_t>(ldb) * sb;
  if (sb != 1) {
    for (int k = 0; k < kTile; ++k) {
      for (int j = 0; j < kTile; ++j) packed[k * kTile + j] = b[k * rowStride + int64_t{j} * sb];
    }
    right = packed;
    rowStride = kTile;
  }
  const int64_t ai = static_cast<int64_t>(lda) * sa;
  const int64_t ci = static_cast<int64_t>(ldc) * sc;
  if (sc == 1) {
    AccumulateRows<Order::kKOrder>(a, ai, sa, right, rowStride, F32Rows{c, ci}, rows);
  } else {
    AccumulateRows<Order::kKOrder>(a, ai, sa, right, rowStride, StridedRows{c, ci, sc}, rows);
  }
}

void AccumulateTileTransposedLeft16Rows(const float* x, int32_t ldx, const float* w, int32_t ldw,
                                        float* c, int32_t ldc, int32_t rows) {
  constexpr Order kFallback = kAvx2 ? Order::kKOrder : Order::kFixedTree;
  AccumulateRowsOnPath<kFallback>(LargeLd(ldx) || LargeLd(ldw), w, 1, ldw, x, ldx,
                                  F32Rows{c, ldc}, rows);
}

void AccumulateTileTransposedLeft16HalfWeightsRows(const float* x, int32_t ldx, const Half* w,
                                                   int32_t ldw, float* c, int32_t ldc,
                                                   int32_t rows) {
  alignas(64) float wide[kTile * kTile];
  WidenBlock(w, ldw, wide);
  AccumulateRowsOnPath<Order::kKOrder>(LargeLd(ldx) || LargeLd(ldw), wide, 1, kTile, x, ldx,
                                       F32Rows{c, ldc}, rows);
}

void AccumulateTileTransposedLeft16HalfRows(const Half* x, int32_t ldx, const Half* w, int32_t ldw,
                                            Half* c, int32_t ldc, int32_t rows) {
  alignas(64) float wideX[kTile * kTile];
  alignas(64) float wideW[kTile * kTile];
  WidenBlock(x, ldx, wideX);
  WidenBlock(w, ldw, wideW);
  AccumulateRowsOnPath<Order::kKOrder>(LargeLd(ldx) || LargeLd(ldw), wideW, 1, kTile, wideX,
                                       kTile, HalfRows{c, ldc}, rows);
}

void AccumulateTile16(const float* a, int32_t lda, const float* b, int32_t ldb, float* c,
                      int32_t ldc) {
  AccumulateTile16Rows(a, lda, b, ldb, c, ldc, kTile);
}

void AccumulateTileStrided16(const float* a, int32_t lda, int32_t sa, const float* b,
                             int32_t ldb, int32_t sb, float* c, int32_t ldc, int32_t sc) {
  AccumulateTileStrided16Rows(a, lda, sa, b, ldb, sb, c, ldc, sc, kTile);
}

void AccumulateTileTransposedLeft16(const float* x, int32_t ldx, const float* w, int32_t ldw,
                                    float* c, int32_t ldc) {
  AccumulateTileTransposedLeft16Rows(x, ldx, w, ldw, c, ldc, kTile);
}

void AccumulateTileTransposedLeft16HalfWeights(const float* x, int32_t ldx, const Half* w,
                                               int32_t ldw, float* c, int32_t ldc) {
  AccumulateTileTransposedLeft16HalfWeightsRows(x, ldx, w, ldw, c, ldc, kTile);
}

void AccumulateTileTransposedLeft16Half(const Half* x, int32_t ldx, const Half* w, int32_t ldw,
                                        Half* c, int32_t ldc) {
  AccumulateTileTransposedLeft16HalfRows(x, ldx, w, ldw, c, ldc, kTile);
}

}  // namespace quarl::QUARL_BUILD_NS
