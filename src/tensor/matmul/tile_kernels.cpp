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

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "tensor/common/half.h"
#include "tensor/matmul/blocks.h"
#include "tensor/matmul/kernels.h"
#include "tensor/matmul/vec.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

constexpr int kTile = 16;
constexpr int kRowVecs = kTile / kLanes;  // vectors per tile row
constexpr int kPartialSums = kAvx2 ? 8 : 4;
using Row = Vecs<kRowVecs>;

// Whether partial sum m may start at its first product instead of at +0.0
// plus that product.  In the SSE2 build (four sums, no fusing) this holds for
// s1 and s3: +0.0 + p equals p except for p = -0.0, and a sum so started
// differs from the literal one only in being -0.0 where the literal one is
// +0.0.  s1 + s3 then differs at most in the same way, and it meets
// s0 + s2, which is never -0.0 (s2 starts at +0.0, and a round-to-nearest
// sum is -0.0 only when both terms are); adding either zero to a value
// other than -0.0 gives the same bits.  So the result is unchanged, and the
// build saves two of the nineteen additions of an element's sum.
constexpr bool StartsAtFirstProduct(int m) { return !kAvx2 && (m == 1 || m == 3); }

// The first step of partial sum m: a x b onto its start value `entry`.
QUARL_KERNEL_INLINE Vec FirstStep(int m, Vec a, Vec b, Vec entry) {
  return StartsAtFirstProduct(m) ? VMul(a, b) : VMulAdd(a, b, entry);
}

// Above kMaxMainPathLd 15 times a leading dimension no longer fits in a
// signed 32-bit integer, and the kernels switch to their fallback order.
inline bool LargeLd(int32_t ld) { return !MainPathLd(ld); }

enum class Order { kPartialSums, kKOrder, kFixedTree };

// A stride known at compile time: the blocks the jobs copy have row stride
// 16, and constant strides keep the kernels' address arithmetic out of the
// loops (the arithmetic on the values is the same either way).
template <int64_t N>
using Fixed = std::integral_constant<int64_t, N>;

// Tile rows: f32, contiguous within a row.
template <class Ld = int64_t>
struct F32RowsT {
  float* c;
  Ld ldc;
  QUARL_KERNEL_INLINE Vec LoadVec(int i, int v) const { return VLoad(c + i * ldc + v * kLanes); }
  QUARL_KERNEL_INLINE void StoreVec(int i, int v, Vec x) const { VStore(c + i * ldc + v * kLanes, x); }
};

using F32Rows = F32RowsT<>;

// Tile rows: f32 with an element stride.
struct StridedRows {
  float* c;
  int64_t ldc;  // elements between rows, stride included
  int64_t sc;
  QUARL_KERNEL_INLINE Vec LoadVec(int i, int v) const {
    alignas(32) float part[kLanes];
    for (int j = 0; j < kLanes; ++j) part[j] = c[i * ldc + (v * kLanes + j) * sc];
    return VLoad(part);
  }
  QUARL_KERNEL_INLINE void StoreVec(int i, int v, Vec x) const {
    alignas(32) float part[kLanes];
    VStore(part, x);
    for (int j = 0; j < kLanes; ++j) c[i * ldc + (v * kLanes + j) * sc] = part[j];
  }
};

// Tile rows: binary16, widened on load and narrowed once on store.
template <class Ld = int64_t>
struct HalfRowsT {
  Half* c;
  Ld ldc;
  QUARL_KERNEL_INLINE Vec LoadVec(int i, int v) const {
#if QUARL_AVX2
    return LoadHalf8(c + i * ldc + v * kLanes);
#else
    return LoadHalf4(c + i * ldc + v * kLanes);
#endif
  }
  QUARL_KERNEL_INLINE void StoreVec(int i, int v, Vec x) const {
#if QUARL_AVX2
    StoreHalf8(c + i * ldc + v * kLanes, x);
#else
    StoreHalf4(c + i * ldc + v * kLanes, x);
#endif
  }
};

using HalfRows = HalfRowsT<>;

// Tile rows: f32 values that stand for binary16 ones.  Each result is
// rounded through binary16 as it is stored, so a tile kept this way across
// calls holds exactly what narrowing into a binary16 tile and widening it
// at the next call would give, without the narrowing's pattern work.
struct HalfRoundedRows {
  float* c;
  QUARL_KERNEL_INLINE Vec LoadVec(int i, int v) const { return VLoad(c + i * kTile + v * kLanes); }
  QUARL_KERNEL_INLINE void StoreVec(int i, int v, Vec x) const {
#if QUARL_AVX2
    VStore(c + i * kTile + v * kLanes, RoundThroughHalf8(x));
#else
    VStore(c + i * kTile + v * kLanes, RoundThroughHalf4(x));
#endif
  }
};

// --- partial sums -------------------------------------------------------------
//
// The fold of the S partial sums is evaluated as four groups, left to right
// in the fold's tree: G0 = {s0, s4}, G1 = {s2, s6}, G2 = {s1, s5},
// G3 = {s3, s7} when S = 8 (a group's value is the sum of its pair), and
// G0 = s0, G1 = s2, G2 = s1, G3 = s3 when S = 4; the result is
// (G0 + G1) + (G2 + G3) either way.  One pass computes one group for every
// row over a chunk of columns, with the right operand of the group's depth
// steps held in registers, so each right-operand vector is loaded once per
// call; the group values wait in two small stack buffers.

constexpr int kChunkVecs = 2;                    // column vectors per pass
constexpr int kChunks = kRowVecs / kChunkVecs;   // 1 (AVX2) or 2 (SSE2)
constexpr int kGroupLeaves = kPartialSums / 4;   // partial sums per group
constexpr int kStepsPerLeaf = kTile / kPartialSums;
using Chunk = Vecs<kChunkVecs>;

// Group G's first partial sum; its second (S = 8) is 4 above.
constexpr int GroupFirst(int g) { return g == 0 ? 0 : g == 1 ? 2 : g == 2 ? 1 : 3; }

// The operands of one call: left element (i, k) at a[i * ai + k * ak],
// right element (k, j) at b[k * ldb + j].
template <class Ai = int64_t, class Ak = int64_t, class Ldb = int64_t>
struct OperandsT {
  const float* a;
  Ai ai;
  Ak ak;
  const float* b;
  Ldb ldb;
};
using Operands = OperandsT<>;

// Operands whose left values come broadcast already (SplatBlock16): left
// element (i, k) fills the vector at a[(k * 16 + i) * kLanes]; right element
// (k, j) at b[k * 16 + j].  The multiplications read each broadcast
// straight from memory, where left values in place cost a shuffle (or a
// load and a shuffle) per row and depth step.
struct SplatLeftOperands {
  const float* a;
  const float* b;
  static constexpr Fixed<kTile> ldb{};
};

// Runs group G over column chunk `chunk` of rows 0 .. rowCount - 1 and hands
// every row's group value to combine(i, value).
template <int G, class Ops, class Rows, class Combine>
QUARL_KERNEL_INLINE void GroupPass(const Ops& o, const Rows& rows, int32_t rowCount, int chunk,
                                   Combine combine) {
  constexpr int first = GroupFirst(G);
  const int v0 = chunk * kChunkVecs;
  Vec right[kGroupLeaves][kStepsPerLeaf][kChunkVecs];
  for (int l = 0; l < kGroupLeaves; ++l) {
    for (int s = 0; s < kStepsPerLeaf; ++s) {
      const float* bk = o.b + (first + 4 * l + s * kPartialSums) * o.ldb;
      for (int v = 0; v < kChunkVecs; ++v) right[l][s][v] = VLoad(bk + (v0 + v) * kLanes);
    }
  }
  // One row's group: `left(l, s)` gives the broadcast left value of leaf l,
  // step s.
  const auto row = [&](int i, auto left) QUARL_KERNEL_INLINE_LAMBDA {
    Chunk leaf[kGroupLeaves];
    for (int l = 0; l < kGroupLeaves; ++l) {
      for (int s = 0; s < kStepsPerLeaf; ++s) {
        const Vec ak = left(l, s);
        for (int v = 0; v < kChunkVecs; ++v) {
          if (s == 0) {
            // The tile value enters partial sum 0; the others start at +0.0.
            const Vec entry = (first == 0 && l == 0) ? rows.LoadVec(i, v0 + v) : VZero();
            leaf[l][v] = FirstStep(first + 4 * l, ak, right[l][s][v], entry);
          } else {
            leaf[l][v] = VMulAdd(ak, right[l][s][v], leaf[l][v]);
          }
        }
      }
    }
    if constexpr (kGroupLeaves == 2) {
      combine(i, VAdd(leaf[0], leaf[1]));
    } else {
      combine(i, leaf[0]);
    }
  };
  if constexpr (std::is_same_v<Ops, SplatLeftOperands>) {
    for (int i = 0; i < rowCount; ++i) {
      row(i, [&](int l, int s) QUARL_KERNEL_INLINE_LAMBDA {
        return VLoad(o.a + ((first + 4 * l + s * kPartialSums) * kTile + i) * kLanes);
      });
    }
  } else {
    int i = 0;
#if !QUARL_AVX2
    if constexpr (std::is_same_v<decltype(o.ai), Fixed<1>>) {
      // Left columns are contiguous: four rows' values of a step come in one
      // load, and each row's broadcast is one shuffle of it (a broadcast from
      // memory costs this build a load and a shuffle per row).
      for (; i + 4 <= rowCount; i += 4) {
        Vec quad[kGroupLeaves][kStepsPerLeaf];
        for (int l = 0; l < kGroupLeaves; ++l) {
          for (int s = 0; s < kStepsPerLeaf; ++s) {
            quad[l][s] = VLoad(o.a + i + (first + 4 * l + s * kPartialSums) * o.ak);
          }
        }
        row(i, [&](int l, int s) QUARL_KERNEL_INLINE_LAMBDA { return VLane<0>(quad[l][s]); });
        row(i + 1, [&](int l, int s) QUARL_KERNEL_INLINE_LAMBDA { return VLane<1>(quad[l][s]); });
        row(i + 2, [&](int l, int s) QUARL_KERNEL_INLINE_LAMBDA { return VLane<2>(quad[l][s]); });
        row(i + 3, [&](int l, int s) QUARL_KERNEL_INLINE_LAMBDA { return VLane<3>(quad[l][s]); });
      }
    }
#endif
    for (; i < rowCount; ++i) {
      const float* ar = o.a + i * o.ai;
      row(i, [&](int l, int s) QUARL_KERNEL_INLINE_LAMBDA {
        return VBroadcast(ar + (first + 4 * l + s * kPartialSums) * o.ak);
      });
    }
  }
}

template <class Ops, class Rows>
QUARL_KERNEL_INLINE void PartialSumsRows(const Ops& o, const Rows& rows, int32_t rowCount) {
  Chunk left[kTile];   // G0, then G0 + G1
  Chunk right[kTile];  // G2
  for (int chunk = 0; chunk < kChunks; ++chunk) {
    const int v0 = chunk * kChunkVecs;
    GroupPass<0>(o, rows, rowCount, chunk, [&](int i, const Chunk& g) { left[i] = g; });
    GroupPass<1>(o, rows, rowCount, chunk,
                 [&](int i, const Chunk& g) { left[i] = VAdd(left[i], g); });
    GroupPass<2>(o, rows, rowCount, chunk, [&](int i, const Chunk& g) { right[i] = g; });
    GroupPass<3>(o, rows, rowCount, chunk, [&](int i, const Chunk& g) {
      const Chunk sum = VAdd(left[i], VAdd(right[i], g));
      for (int v = 0; v < kChunkVecs; ++v) rows.StoreVec(i, v0 + v, sum[v]);
    });
  }
}

// --- plain k order ---------------------------------------------------------------

// Rows i0 .. i0 + R - 1, one running value per element, in blocks of R rows
// that share each right-operand load.
template <int R, class Rows>
QUARL_KERNEL_INLINE void KOrderBlock(const Operands& o, const Rows& rows, int i0) {
  Row acc[R];
  for (int r = 0; r < R; ++r) {
    for (int v = 0; v < kRowVecs; ++v) acc[r][v] = rows.LoadVec(i0 + r, v);
  }
  for (int k = 0; k < kTile; ++k) {
    Vec bk[kRowVecs];
    for (int v = 0; v < kRowVecs; ++v) bk[v] = VLoad(o.b + k * o.ldb + v * kLanes);
    for (int r = 0; r < R; ++r) {
      const Vec ak = VBroadcast(o.a + (i0 + r) * o.ai + k * o.ak);
      for (int v = 0; v < kRowVecs; ++v) acc[r][v] = VMulAdd(ak, bk[v], acc[r][v]);
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int v = 0; v < kRowVecs; ++v) rows.StoreVec(i0 + r, v, acc[r][v]);
  }
}

template <class Rows>
QUARL_KERNEL_INLINE void KOrderRows(const Operands& o, const Rows& rows, int32_t rowCount) {
  constexpr int kBlock = kAvx2 ? 4 : 2;
  int i = 0;
  for (; i + kBlock <= rowCount; i += kBlock) KOrderBlock<kBlock>(o, rows, i);
  for (; i < rowCount; ++i) KOrderBlock<1>(o, rows, i);
}

// --- fixed tree --------------------------------------------------------------------

// Only the SSE2 build uses this order.
template <class Rows>
[[maybe_unused]] QUARL_KERNEL_INLINE void FixedTreeRows(const Operands& o, const Rows& rows,
                                                        int32_t rowCount) {
  for (int i = 0; i < rowCount; ++i) {
    for (int v = 0; v < kRowVecs; ++v) {
      Vec p[kTile];
      for (int k = 0; k < kTile; ++k) {
        p[k] = VMul(VBroadcast(o.a + i * o.ai + k * o.ak), VLoad(o.b + k * o.ldb + v * kLanes));
      }
      const Vec t1 = VAdd(VAdd(p[2], p[1]), VAdd(p[0], rows.LoadVec(i, v)));
      const Vec t2 = VAdd(VAdd(p[5], VAdd(p[4], p[3])), t1);
      const Vec t3 = VAdd(VAdd(p[9], VAdd(p[8], VAdd(p[7], p[6]))), t2);
      const Vec t4 = VAdd(VAdd(p[14], VAdd(p[13], VAdd(p[12], VAdd(p[11], p[10])))), t3);
      rows.StoreVec(i, v, VAdd(p[15], t4));
    }
  }
}

template <Order O, class Rows>
QUARL_KERNEL_INLINE void AccumulateRows(const Operands& o, const Rows& rows, int32_t rowCount) {
  if constexpr (O == Order::kPartialSums) {
    PartialSumsRows(o, rows, rowCount);
  } else if constexpr (O == Order::kFixedTree) {
    FixedTreeRows(o, rows, rowCount);
  } else {
    KOrderRows(o, rows, rowCount);
  }
}

// Runs the main order, or the fallback order of this build when `large`.
template <Order Fallback, class Rows>
QUARL_KERNEL_INLINE void AccumulateRowsOnPath(bool large, const Operands& o, const Rows& rows,
                                              int32_t rowCount) {
  if (large) {
    AccumulateRows<Fallback>(o, rows, rowCount);
  } else {
    AccumulateRows<Order::kPartialSums>(o, rows, rowCount);
  }
}

// --- one output row across many tiles --------------------------------------------
//
// The partial sums of PartialSumsRows for a single tile row, walked depth
// block by depth block across the whole row: each block's 16 left values are
// broadcast once for all the columns, and the groups of one block run over a
// few column vectors at a time.  Per element the additions are those of the
// tile kernels' main path, in the same order.

// A value of a binary16 row kept as the f32 it widens to.  Storing one
// rounds it through binary16, so such a row kept across depth blocks holds
// exactly what narrowing it after every block and widening it at the next
// would give, without the narrowing's pattern work.
struct HalfAsFloat {
  float v;
};
static_assert(sizeof(HalfAsFloat) == sizeof(float), "rows of them are loaded as float vectors");

template <class T>
QUARL_KERNEL_INLINE Vec LoadWide(const T* p) {
  if constexpr (std::is_same_v<T, float>) {
    return VLoad(p);
  } else if constexpr (std::is_same_v<T, HalfAsFloat>) {
    return VLoad(&p->v);
  } else {
#if QUARL_AVX2
    return LoadHalf8(p);
#else
    return LoadHalf4(p);
#endif
  }
}

template <class T>
QUARL_KERNEL_INLINE void StoreWide(T* p, Vec v) {
  if constexpr (std::is_same_v<T, float>) {
    VStore(p, v);
  } else if constexpr (std::is_same_v<T, HalfAsFloat>) {
#if QUARL_AVX2
    VStore(&p->v, RoundThroughHalf8(v));
#else
    VStore(&p->v, RoundThroughHalf4(v));
#endif
  } else {
#if QUARL_AVX2
    StoreHalf8(p, v);
#else
    StoreHalf4(p, v);
#endif
  }
}

// One depth block over n columns (a multiple of 16) of the row c, left
// values a[0 .. 15], right operand rows b + k * ldb: pass 0 forms the groups
// G0 and G1 and leaves G0 + G1 in `left`; pass 1 forms G2 and G3 and stores
// (G0 + G1) + (G2 + G3).  A pass keeps its eight left values and the
// pointers to its eight rows of b in registers across the columns.
template <int Pass, class B, class C>
QUARL_KERNEL_INLINE void RowPassSlice(const float* a, const B* b, int64_t ldb, C* c, int32_t n,
                                      float* left, int64_t fetch) {
  constexpr int kVecs = kTile / kLanes;  // one tile's columns per step
  Vec av[2][kGroupLeaves][kStepsPerLeaf];
  const B* rows[2][kGroupLeaves][kStepsPerLeaf];
  for (int h = 0; h < 2; ++h) {
    const int first = GroupFirst(2 * Pass + h);
    for (int l = 0; l < kGroupLeaves; ++l) {
      for (int s = 0; s < kStepsPerLeaf; ++s) {
        const int k = first + 4 * l + s * kPartialSums;
        av[h][l][s] = VBroadcast(a + k);
        rows[h][l][s] = b + k * ldb;
      }
    }
  }
  for (int32_t j = 0; j < n; j += kTile) {
    // With fetch != 0, this pass's rows `fetch` elements further on, one
    // cache line of each per 64 bytes of columns, into the second-level
    // cache (measured faster than the first-level cache, which the
    // requested rows would crowd while the current ones are read).
    if (fetch != 0 && (j * sizeof(B)) % 64 == 0) {
      for (int h = 0; h < 2; ++h) {
        for (int l = 0; l < kGroupLeaves; ++l) {
          for (int s = 0; s < kStepsPerLeaf; ++s) {
            _mm_prefetch(reinterpret_cast<const char*>(rows[h][l][s] + fetch + j), _MM_HINT_T1);
          }
        }
      }
    }
    for (int v = 0; v < kVecs; ++v) {
      const int32_t col = j + v * kLanes;
      Vec g[2];
      for (int h = 0; h < 2; ++h) {
        Vec leaf[kGroupLeaves];
        for (int l = 0; l < kGroupLeaves; ++l) {
          // The running value enters partial sum 0; the others start at +0.0.
          const Vec entry = (Pass == 0 && h == 0 && l == 0) ? LoadWide(c + col) : VZero();
          for (int s = 0; s < kStepsPerLeaf; ++s) {
            const Vec p = LoadWide(rows[h][l][s] + col);
            leaf[l] = s == 0 ? FirstStep(GroupFirst(2 * Pass + h) + 4 * l, av[h][l][s], p, entry)
                             : VMulAdd(av[h][l][s], p, leaf[l]);
          }
        }
        g[h] = leaf[0];
        if constexpr (kGroupLeaves == 2) g[h] = VAdd(leaf[0], leaf[1]);
      }
      if constexpr (Pass == 0) {
        VStore(left + col, VAdd(g[0], g[1]));
      } else {
        StoreWide(c + col, VAdd(VLoad(left + col), VAdd(g[0], g[1])));
      }
    }
  }
}

#if !QUARL_AVX2
// --- SSE2: binary16 rows read as scaled floats -----------------------------------
//
// A finite binary16 w read by ScaledHalfPairs is the float w x 2^-112,
// exactly.  When every left value of a depth block is below 2^16 in
// magnitude, a x 2^112 is exact and finite too, so (a x 2^112) x
// (w x 2^-112) is the same real number as a x w and rounds to the same
// float (in the subnormal range as well: the library runs without
// flushing).  The passes of such a block multiply the scaled left values
// by the weights as they load them, instead of widening the rows into a
// stack block first; eight columns whose weights hold an infinity or a NaN
// are recomputed from the exactly widened weights and the left values
// themselves.  ScaledHalfPairs gives eight columns as their even and their
// odd lanes: the running row is turned into that order as it is loaded and
// back as it is stored, and the half-sums wait in `left` in it.  Every
// product and addition is the one RowPassSlice makes.

static_assert(kGroupLeaves == 1, "a group is a single partial sum in this build");

// Eight values split into pair order (SplitPairs, half.h) as they are
// loaded, and put back as they are stored.
template <class C>
QUARL_KERNEL_INLINE void LoadPairs(const C* c, Vec& even, Vec& odd) {
  SplitPairs(LoadWide(c), LoadWide(c + kLanes), even, odd);
}

template <class C>
QUARL_KERNEL_INLINE void StorePairs(C* c, Vec even, Vec odd) {
  StoreWide(c, _mm_unpacklo_ps(even, odd));
  StoreWide(c + kLanes, _mm_unpackhi_ps(even, odd));
}

// One group's partial sum over columns j .. j + 7 of its rows, onto the
// start values `entry`: from the scaled weights (and the largest magnitude
// pattern seen into `top`), or from the exactly widened ones.
template <bool Scaled>
QUARL_KERNEL_INLINE void GroupPairs(int first, const Vec* av, const Half* const* rows, int32_t j,
                                    const Vec* entry, Vec* sum, __m128i& top) {
  for (int s = 0; s < kStepsPerLeaf; ++s) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[s] + j));
    Vec w[2];
    if constexpr (Scaled) {
      top = MaxMagnitudeHalves(top, h);
      ScaledHalfPairs(h, w[0], w[1]);
    } else {
      Vec lo, hi;
      HalfToFloat8(h, lo, hi);
      SplitPairs(lo, hi, w[0], w[1]);
    }
    for (int q = 0; q < 2; ++q) {
      sum[q] = s == 0 ? FirstStep(first, av[s], w[q], entry[q]) : VMulAdd(av[s], w[q], sum[q]);
    }
  }
}

// RowPassSlice for binary16 rows, with `scaled` the left values x 2^112.
template <int Pass, class C>
QUARL_KERNEL_INLINE void RowPassSliceScaledHalves(const float* a, const float* scaled,
                                                  const Half* b, int64_t ldb, C* c, int32_t n,
                                                  float* left, int64_t fetch) {
  Vec av[2][kStepsPerLeaf];
  const Half* rows[2][kStepsPerLeaf];
  int first[2];
  for (int h = 0; h < 2; ++h) {
    first[h] = GroupFirst(2 * Pass + h);
    for (int s = 0; s < kStepsPerLeaf; ++s) {
      av[h][s] = VBroadcast(scaled + first[h] + s * kPartialSums);
      rows[h][s] = b + (first[h] + s * kPartialSums) * ldb;
    }
  }
  for (int32_t j = 0; j < n; j += 2 * kLanes) {
    if (fetch != 0 && (j * sizeof(Half)) % 64 == 0) {
      for (int h = 0; h < 2; ++h) {
        for (int s = 0; s < kStepsPerLeaf; ++s) {
          _mm_prefetch(reinterpret_cast<const char*>(rows[h][s] + fetch + j), _MM_HINT_T1);
        }
      }
    }
    // The running value enters partial sum 0 (group 0, pass 0).
    Vec entry[2][2] = {{VZero(), VZero()}, {VZero(), VZero()}};
    if constexpr (Pass == 0) LoadPairs(c + j, entry[0][0], entry[0][1]);
    Vec g[2][2];
    __m128i top = _mm_setzero_si128();
    for (int h = 0; h < 2; ++h) GroupPairs<true>(first[h], av[h], rows[h], j, entry[h], g[h], top);
    if (_mm_movemask_epi8(InfOrNanHalves(top)) != 0) {
      for (int h = 0; h < 2; ++h) {
        Vec plain[kStepsPerLeaf];
        for (int s = 0; s < kStepsPerLeaf; ++s) plain[s] = VBroadcast(a + first[h] + s * kPartialSums);
        GroupPairs<false>(first[h], plain, rows[h], j, entry[h], g[h], top);
      }
    }
    const Vec even = VAdd(g[0][0], g[1][0]), odd = VAdd(g[0][1], g[1][1]);
    if constexpr (Pass == 0) {
      VStore(left + j, even);
      VStore(left + j + kLanes, odd);
    } else {
      StorePairs(c + j, VAdd(VLoad(left + j), even), VAdd(VLoad(left + j + kLanes), odd));
    }
  }
}

// The 16 left values of a depth block x 2^112 into `scaled`, if every one
// is below 2^16 in magnitude (so that all are exact and finite).
QUARL_KERNEL_INLINE bool ScaleLeftValues(const float* a, float* scaled) {
  bool small = true;
  for (int k = 0; k < kTile; ++k) {
    small &= std::fabs(a[k]) < 0x1p16f;
    scaled[k] = a[k] * 0x1p112f;
  }
  return small;
}
#endif

// The 16 rows of n binary16 values at b (row stride ld) widened into dst
// (row stride n), fetching the same columns `fetch` elements further on.
[[maybe_unused]] QUARL_KERNEL_INLINE void WidenRows(const Half* b, int64_t ld, int32_t n,
                                                  int64_t fetch, float* dst) {
  for (int k = 0; k < kTile; ++k) {
    const Half* row = b + k * ld;
    if (fetch != 0) {
      for (int32_t q = 0; q < n; q += 32) {
        _mm_prefetch(reinterpret_cast<const char*>(row + fetch + q), _MM_HINT_T1);
      }
    }
    WidenHalves(row, n, dst + k * n);
  }
}

// The longest row RowTilesProduct hands the row kernels.
constexpr int32_t kMaxRowCols = kRowChunkTiles * kTileSize;

template <class B, class C>
QUARL_KERNEL_INLINE void RowTiles(const float* a, const B* b, int64_t ldb, C* c, int32_t cols,
                                  int32_t blocks, int32_t ahead) {
  if constexpr (!kAvx2 && std::is_same_v<C, Half>) {
    // The SSE2 build narrows in software: a binary16 row crossing several
    // depth blocks is widened once, kept as HalfAsFloat values and narrowed
    // once (exactly: each value is a binary16 value by then).
    if (blocks > 1 && cols <= kMaxRowCols) {
      alignas(64) HalfAsFloat row[kMaxRowCols];
      WidenHalves(c, cols, &row[0].v);
      RowTiles(a, b, ldb, row, cols, blocks, ahead);
      for (int32_t q = 0; q < cols; q += kLanes) StoreHalf4(c + q, VLoad(&row[q].v));
      return;
    }
  }
  // The SSE2 build widens binary16 in software.  Each element of B is used
  // once here: a depth block whose left values all scale exactly reads the
  // rows as scaled floats (RowPassSliceScaledHalves); any other has a
  // slice's rows widened into a stack block first, eight at a time (by
  // scaling wherever none of the eight is an infinity or a NaN), and the
  // passes read them as f32: the same values.
  constexpr bool kWidenFirst = !kAvx2 && std::is_same_v<B, Half>;
  // Columns whose first half-sums wait on the stack.  A right operand that
  // stays in the caches is read best in whole-row slices (a pass's eight
  // rows each read in one run: 1024 and 2048 columns measured 4-20% faster
  // than 512); one streamed from memory with its rows requested ahead, in
  // 512-column slices (longer ones measured up to 10% slower).
  constexpr int32_t kSlice = kWidenFirst ? 256 : kMaxRowCols;
  constexpr int32_t kStreamedSlice = kWidenFirst ? 256 : 512;
  const int32_t slice = ahead > 0 ? kStreamedSlice : kSlice;
  alignas(64) float left[kSlice];
  alignas(64) float wide[kWidenFirst ? kTile * kSlice : 1];
  for (int32_t t = 0; t < blocks; ++t) {
    const float* at = a + t * kTile;
    const B* bt = b + int64_t{t} * kTile * ldb;
    // The rows of a later block: short pieces of rows a page or more apart
    // are not followed by the hardware prefetchers.
    const int64_t fetch = ahead > 0 && t + ahead < blocks ? int64_t{ahead} * kTile * ldb : 0;
#if !QUARL_AVX2
    alignas(16) float scaled[kTile];
    const bool scaledLeft = kWidenFirst && ScaleLeftValues(at, scaled);
#endif
    for (int32_t j = 0; j < cols; j += slice) {
      const int32_t n = cols - j < slice ? cols - j : slice;
      if constexpr (kWidenFirst) {
#if !QUARL_AVX2
        if (scaledLeft) {
          RowPassSliceScaledHalves<0>(at, scaled, bt + j, ldb, c + j, n, left, fetch);
          RowPassSliceScaledHalves<1>(at, scaled, bt + j, ldb, c + j, n, left, fetch);
          continue;
        }
#endif
        WidenRows(bt + j, ldb, n, fetch, wide);
        RowPassSlice<0>(at, static_cast<const float*>(wide), n, c + j, n, left, 0);
        RowPassSlice<1>(at, static_cast<const float*>(wide), n, c + j, n, left, 0);
      } else {
        RowPassSlice<0>(at, bt + j, ldb, c + j, n, left, fetch);
        RowPassSlice<1>(at, bt + j, ldb, c + j, n, left, fetch);
      }
    }
  }
}

// Copies `lines` lines of 16 contiguous floats, `stride` apart, to dst (stride 16).
QUARL_KERNEL_INLINE void CopyLines(const float* src, int64_t stride, float* dst, int32_t lines) {
  for (int k = 0; k < lines; ++k) {
    for (int v = 0; v < kRowVecs; ++v) {
      VStore(dst + k * kTile + v * kLanes, VLoad(src + k * stride + v * kLanes));
    }
  }
}

}  // namespace

void AccumulateTile16Rows(const float* a, int32_t lda, const float* b, int32_t ldb, float* c,
                          int32_t ldc, int32_t rows) {
  // Every left-operand line is read by several passes: lines a large power
  // of two apart would compete for the same cache sets, so they are copied
  // into one contiguous block first (values and order of the sums unchanged).
  alignas(64) float dense[kTile * kTile];
  if (lda != kTile && rows >= 4) {
    CopyLines(a, lda, dense, rows);
    a = dense;
    lda = kTile;
  }
  if (lda == kTile && ldb == kTile && ldc == kTile) {
    PartialSumsRows(OperandsT<Fixed<kTile>, Fixed<1>, Fixed<kTile>>{a, {}, {}, b, {}},
                    F32RowsT<Fixed<kTile>>{c, {}}, rows);
    return;
  }
  AccumulateRowsOnPath<Order::kKOrder>(LargeLd(ldb), Operands{a, lda, 1, b, ldb}, F32Rows{c, ldc},
                                       rows);
}

void AccumulateTile16ColumnsRows(const float* aColumns, const float* b, int32_t ldb, float* c,
                                 int32_t ldc, int32_t rows) {
  if (ldb == kTile && ldc == kTile) {
    PartialSumsRows(OperandsT<Fixed<1>, Fixed<kTile>, Fixed<kTile>>{aColumns, {}, {}, b, {}},
                    F32RowsT<Fixed<kTile>>{c, {}}, rows);
    return;
  }
  AccumulateRowsOnPath<Order::kKOrder>(LargeLd(ldb), Operands{aColumns, 1, kTile, b, ldb},
                                       F32Rows{c, ldc}, rows);
}

void AccumulateTileStrided16Rows(const float* a, int32_t lda, int32_t sa, const float* b,
                                 int32_t ldb, int32_t sb, float* c, int32_t ldc, int32_t sc,
                                 int32_t rows) {
  // A strided right operand is gathered once into contiguous rows, and so
  // is one whose rows lie far apart, since every block of rows reads it
  // again; the elements read and the order of the sums stay the same.
  alignas(64) float packed[kTile * kTile];
  const float* right = b;
  int64_t rowStride = static_cast<int64_t>(ldb) * sb;
  if (sb != 1 || (rowStride != kTile && rows >= 4)) {
    for (int k = 0; k < kTile; ++k) {
      for (int j = 0; j < kTile; ++j) packed[k * kTile + j] = b[k * rowStride + int64_t{j} * sb];
    }
    right = packed;
    rowStride = kTile;
  }
  const int64_t ai = static_cast<int64_t>(lda) * sa;
  const int64_t ci = static_cast<int64_t>(ldc) * sc;
  const Operands o{a, ai, sa, right, rowStride};
  if (sc == 1) {
    AccumulateRows<Order::kKOrder>(o, F32Rows{c, ci}, rows);
  } else {
    AccumulateRows<Order::kKOrder>(o, StridedRows{c, ci, sc}, rows);
  }
}

void AccumulateTileTransposedLeft16Rows(const float* x, int32_t ldx, const float* w, int32_t ldw,
                                        float* c, int32_t ldc, int32_t rows) {
  constexpr Order kFallback = kAvx2 ? Order::kKOrder : Order::kFixedTree;
  if (ldx == kTile && ldw == kTile && ldc == kTile) {
    PartialSumsRows(OperandsT<Fixed<1>, Fixed<kTile>, Fixed<kTile>>{w, {}, {}, x, {}},
                    F32RowsT<Fixed<kTile>>{c, {}}, rows);
    return;
  }
  AccumulateRowsOnPath<kFallback>(LargeLd(ldx) || LargeLd(ldw), Operands{w, 1, ldw, x, ldx},
                                  F32Rows{c, ldc}, rows);
}

void AccumulateTileTransposedLeft16HalfWeightsRows(const float* x, int32_t ldx, const Half* w,
                                                   int32_t ldw, float* c, int32_t ldc,
                                                   int32_t rows) {
  alignas(64) float wide[kTile * kTile];
  WidenBlock16(w, ldw, wide);
  AccumulateTileTransposedLeft16HalfWeightsWideRows(x, ldx, wide, LargeLd(ldx) || LargeLd(ldw), c,
                                                    ldc, rows);
}

void AccumulateTileTransposedLeft16HalfRows(const Half* x, int32_t ldx, const Half* w, int32_t ldw,
                                            Half* c, int32_t ldc, int32_t rows) {
  alignas(64) float wideX[kTile * kTile];
  alignas(64) float wideW[kTile * kTile];
  WidenBlock16(x, ldx, wideX);
  WidenBlock16(w, ldw, wideW);
  AccumulateTileTransposedLeft16HalfWideRows(wideX, wideW, LargeLd(ldx) || LargeLd(ldw), c, ldc,
                                             rows);
}

void AccumulateTileTransposedLeft16HalfWeightsWideRows(const float* x, int32_t ldx,
                                                       const float* w, bool large, float* c,
                                                       int32_t ldc, int32_t rows) {
  if (!large && ldx == kTile && ldc == kTile) {
    PartialSumsRows(OperandsT<Fixed<1>, Fixed<kTile>, Fixed<kTile>>{w, {}, {}, x, {}},
                    F32RowsT<Fixed<kTile>>{c, {}}, rows);
    return;
  }
  AccumulateRowsOnPath<Order::kKOrder>(large, Operands{w, 1, kTile, x, ldx}, F32Rows{c, ldc},
                                       rows);
}

void AccumulateTileTransposedLeft16HalfWideRows(const float* x, const float* w, bool large,
                                                Half* c, int32_t ldc, int32_t rows) {
  if (!large && ldc == kTile) {
    PartialSumsRows(OperandsT<Fixed<1>, Fixed<kTile>, Fixed<kTile>>{w, {}, {}, x, {}},
                    HalfRowsT<Fixed<kTile>>{c, {}}, rows);
    return;
  }
  AccumulateRowsOnPath<Order::kKOrder>(large, Operands{w, 1, kTile, x, kTile}, HalfRows{c, ldc},
                                       rows);
}

void AccumulateTileTransposedLeft16HalfRoundedRows(const float* x, const float* w, bool large,
                                                   float* c, int32_t rows) {
  if (!large) {
    PartialSumsRows(OperandsT<Fixed<1>, Fixed<kTile>, Fixed<kTile>>{w, {}, {}, x, {}},
                    HalfRoundedRows{c}, rows);
    return;
  }
  AccumulateRowsOnPath<Order::kKOrder>(large, Operands{w, 1, kTile, x, kTile}, HalfRoundedRows{c},
                                       rows);
}

void AccumulateTileTransposedLeft16HalfRoundedSplatRows(const float* x, const float* wSplat,
                                                        float* c, int32_t rows) {
  PartialSumsRows(SplatLeftOperands{wSplat, x}, HalfRoundedRows{c}, rows);
}

void SplatColumns16(const float* src, int64_t ld, int32_t n, float* dst) {
  for (int k = 0; k < kTile; ++k) {
    const float* row = src + k * ld;
    float* out = dst + k * kTile * kLanes;
    int32_t i = 0;
#if !QUARL_AVX2
    // Four columns per load, each broadcast by one shuffle (a broadcast from
    // memory costs this build a load and a shuffle per value).
    for (; i + 4 <= n; i += 4) {
      const Vec v = VLoad(row + i);
      VStore(out + i * kLanes, VLane<0>(v));
      VStore(out + (i + 1) * kLanes, VLane<1>(v));
      VStore(out + (i + 2) * kLanes, VLane<2>(v));
      VStore(out + (i + 3) * kLanes, VLane<3>(v));
    }
#endif
    for (; i < n; ++i) VStore(out + i * kLanes, VBroadcast(row + i));
  }
}

void SplatBlock16(const float* src, float* dst) { SplatColumns16(src, kTile, kTile, dst); }

void AccumulateTileTransposedLeft16SplatRows(const float* w, const float* xSplat, float* c,
                                             int32_t rows) {
  PartialSumsRows(SplatLeftOperands{xSplat, w}, F32RowsT<Fixed<kTile>>{c, {}}, rows);
}

void AccumulateTile16PackedRows(const float* a, const float* b, int32_t ldb, float* c,
                                int32_t rows) {
  PartialSumsRows(OperandsT<Fixed<kTile>, Fixed<1>>{a, {}, {}, b, ldb}, F32RowsT<Fixed<kTile>>{c, {}},
                  rows);
}

void AccumulateTileTransposedLeft16PackedRows(const float* x, const float* w, int32_t ldw,
                                              float* c, int32_t rows) {
  PartialSumsRows(OperandsT<Fixed<1>, Fixed<kTile>>{x, {}, {}, w, ldw},
                  F32RowsT<Fixed<kTile>>{c, {}}, rows);
}

void AccumulateRowTiles16(const float* a, const float* b, int64_t ldb, float* c, int32_t cols,
                          int32_t blocks, int32_t ahead) {
  RowTiles(a, b, ldb, c, cols, blocks, ahead);
}

void AccumulateRowTiles16HalfRight(const float* a, const Half* b, int64_t ldb, float* c,
                                   int32_t cols, int32_t blocks, int32_t ahead) {
  RowTiles(a, b, ldb, c, cols, blocks, ahead);
}

void AccumulateRowTiles16Half(const float* a, const Half* b, int64_t ldb, Half* c, int32_t cols,
                              int32_t blocks, int32_t ahead) {
  RowTiles(a, b, ldb, c, cols, blocks, ahead);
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
