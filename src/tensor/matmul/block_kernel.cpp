// AccumulateBlock3x24: the kernel of the blocked general product.  It walks
// 24-column strips and groups of up to four rows (three in the SSE2 build,
// whose 12-column register blocks need a spare register for the separate
// product) and keeps the running values of a whole group in registers for
// the full depth.  The grouping does not show in the result: per element the
// summation order is fixed:
//  - main order (depth >= S, S = 8 in the SSE2 build, 32 in the AVX2 build):
//    S running sums over the first m = depth - depth mod S steps, the entry
//    value in sum 0 and +0.0 in the others, step k into sum k mod S; the
//    sums are folded, then the remaining steps are added one by one.  SSE2
//    folds ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7)); AVX2 first adds
//    the four groups of eight lane by lane, t(l) = (s(l) + s(8 + l)) +
//    (s(16 + l) + s(24 + l)), then folds the t(l) the same way.
//  - plain k order for shorter depths, and for a strip whose right-operand
//    offsets would leave the signed 32-bit range.
// The code vectorises across columns, one vector per running sum, so the
// order does not depend on the vector width.
#include "frame/build.h"

#include <algorithm>
#include <cstdint>

#include "tensor/matmul/blocks.h"
#include "tensor/matmul/kernels.h"
#include "tensor/matmul/vec.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

constexpr int kStrip = 24;
constexpr int kPanelVecs = 3;  // vectors per row of one register block
constexpr int kPanel = kPanelVecs * kLanes;
constexpr int kBlockSums = kBlockRunningSums;
// Rows of a full group: in the AVX2 build four rows of three vectors fill
// twelve of the sixteen registers and keep twelve independent multiply-add
// chains in flight, enough to cover their latency on two pipes.
constexpr int kGroupRows = kAvx2 ? 4 : 3;
// Below this many rows, and with rows at least this far apart (8 KiB), a
// block is taken for one of a column of blocks of a large matrix.
constexpr int32_t kFewRows = 16;
constexpr int32_t kWideLd = 2048;
// Deepest right-operand panel copied to the stack (24 KiB in the AVX2 build).
constexpr int32_t kMaxPackedDepth = 256;

// A register block: R rows of one panel (or of its first V vectors).
template <int R, int V = kPanelVecs>
using Block = Vecs<R * V>;

struct Panel {
  const float* a;  // row 0, depth 0
  int64_t lda;
  const float* b;  // depth 0, first column of the panel
  int64_t ldb;
};

// Rows first .. first + count - 1 of a panel read later, fetched a share at
// a time by the running sums of a group.
struct RowFetch {
  const float* rows = nullptr;
  int64_t ld = 0;
  int32_t first = 0, count = 0;
  bool secondLevel = false;
};

// No rows to fetch: the running sums compile without the fetching.
struct NoFetch {};

// Fetches the two cache lines that one row of a panel (kPanel floats) can
// touch.
template <auto Hint>
QUARL_KERNEL_INLINE void PrefetchPanelRow(const float* row) {
  _mm_prefetch(reinterpret_cast<const char*>(row), Hint);
  _mm_prefetch(reinterpret_cast<const char*>(row + kPanel) - 1, Hint);
}

// Fetches rows begin .. end - 1 of a panel (`ld` elements apart), into the
// second-level cache only or into the first.
QUARL_KERNEL_INLINE void PrefetchPanelRows(const float* rows, int64_t ld, int32_t begin,
                                           int32_t end, bool secondLevel) {
  for (int32_t k = begin; k < end; ++k) {
    if (secondLevel) {
      PrefetchPanelRow<_MM_HINT_T1>(rows + k * ld);
    } else {
      PrefetchPanelRow<_MM_HINT_T0>(rows + k * ld);
    }
  }
}

// Whether the right-operand offsets j0 + ldb x k of a strip starting at
// column j0 stay in the signed 32-bit range for every step k, where span is
// ldb x (depth - 1): the condition of the main order.
inline bool StripInRange(int64_t span, int64_t j0) {
  return span <= INT32_MAX && span >= -int64_t{INT32_MAX} && j0 + span <= INT32_MAX &&
         j0 + span >= INT32_MIN;
}

// block += a(:, k) * b(k, :) for one depth step k.
template <int R, int V = kPanelVecs>
QUARL_KERNEL_INLINE void Step(const float* a, int64_t lda, const float* bk, Block<R, V>& block) {
  Vec bv[V];
  for (int q = 0; q < V; ++q) bv[q] = VLoad(bk + q * kLanes);
  for (int r = 0; r < R; ++r) {
    const Vec av = VBroadcast(a + r * lda);
    for (int q = 0; q < V; ++q) block[r * V + q] = VMulAdd(av, bv[q], block[r * V + q]);
  }
}

// Running sum J's share of the rows to fetch: the J-th of S nearly equal
// parts.
template <int J>
QUARL_KERNEL_INLINE void FetchShare(const NoFetch&) {}

template <int J>
QUARL_KERNEL_INLINE void FetchShare(const RowFetch& f) {
  const int32_t per = (f.count + kBlockSums - 1) / kBlockSums;
  const int32_t begin = f.first + J * per;
  PrefetchPanelRows(f.rows, f.ld, begin, std::min(f.first + f.count, begin + per), f.secondLevel);
}

// Running sum J over the depth steps J, J + S, ..., below `rounds` * S.
template <int R, int J, class F = NoFetch, int V = kPanelVecs>
QUARL_KERNEL_INLINE Block<R, V> RunningSum(const Panel& p, int64_t rounds,
                                            const Block<R, V>& entry, const F& f = {}) {
  FetchShare<J>(f);
  Block<R, V> s;
  if constexpr (J == 0) {
    s = entry;
  } else {
    for (auto& v : s) v = VZero();
  }
  const float* a = p.a + J;
  const float* b = p.b + J * p.ldb;
  const int64_t bStep = kBlockSums * p.ldb;
  for (int64_t t = 0; t < rounds; ++t, a += kBlockSums, b += bStep) Step<R, V>(a, p.lda, b, s);
  return s;
}

// Lane l of the eight-lane fold: running sum l alone (SSE2), or the four
// sums l, 8 + l, 16 + l, 24 + l added as two pairs (AVX2).
template <int R, int L, class F>
QUARL_KERNEL_INLINE Block<R> FoldLane(const Panel& p, int64_t rounds, const Block<R>& entry,
                                       const F& f) {
  if constexpr (kBlockSums == 8) {
    return RunningSum<R, L, F>(p, rounds, entry, f);
  } else {
    const Block<R> g01 =
        VAdd(RunningSum<R, L, F>(p, rounds, entry, f),
             RunningSum<R, L + 8, F>(p, rounds, entry, f));
    const Block<R> g23 =
        VAdd(RunningSum<R, L + 16, F>(p, rounds, entry, f),
             RunningSum<R, L + 24, F>(p, rounds, entry, f));
    return VAdd(g01, g23);
  }
}

// ((x0 + x4) + (x2 + x6)) + ((x1 + x5) + (x3 + x7)) over the lanes First,
// First + Step, ...
template <int R, int First, int Step, class F>
QUARL_KERNEL_INLINE Block<R> Fold(const Panel& p, int64_t rounds, const Block<R>& entry,
                                   const F& f) {
  if constexpr (Step == 8) {
    return FoldLane<R, First>(p, rounds, entry, f);
  } else {
    const Block<R> lo = Fold<R, First, 2 * Step>(p, rounds, entry, f);
    const Block<R> hi = Fold<R, First + Step, 2 * Step>(p, rounds, entry, f);
    return VAdd(lo, hi);
  }
}

// A single row has only one register block per running sum: its three
// accumulator chains alone would leave the multiply-add pipes waiting on
// their latency.  In the AVX2 build four running sums are therefore run side
// by side, twelve independent chains, and combined as (J0 + J1) + (J2 + J3),
// which is a node of the fold: the four sums l, 8 + l, 16 + l, 24 + l of one
// lane.  (The SSE2 build, whose separate products need spare registers, keeps
// one running sum at a time.)
template <int J0, int J1, int J2, int J3>
QUARL_KERNEL_INLINE Block<1> RunningSumQuad(const Panel& p, int64_t rounds, const Block<1>& entry) {
  constexpr int kJ[4] = {J0, J1, J2, J3};
  Block<1> s[4];
  for (int i = 0; i < 4; ++i) {
    if (kJ[i] == 0) {
      s[i] = entry;
    } else {
      for (auto& v : s[i]) v = VZero();
    }
  }
  const float* a = p.a;
  const float* b = p.b;
  const int64_t bStep = kBlockSums * p.ldb;
  for (int64_t t = 0; t < rounds; ++t, a += kBlockSums, b += bStep) {
    for (int i = 0; i < 4; ++i) Step<1>(a + kJ[i], p.lda, b + kJ[i] * p.ldb, s[i]);
  }
  return VAdd(VAdd(s[0], s[1]), VAdd(s[2], s[3]));
}

// ((t0 + t4) + (t2 + t6)) + ((t1 + t5) + (t3 + t7)): the eight-lane fold of
// values already combined per lane.
template <class T>
QUARL_KERNEL_INLINE T FoldEightLanes(const T (&t)[8]) {
  return VAdd(VAdd(VAdd(t[0], t[4]), VAdd(t[2], t[6])), VAdd(VAdd(t[1], t[5]), VAdd(t[3], t[7])));
}

// The fold of Fold<1, 0, 1> in the AVX2 build, from the quads.  Kept out of
// line: inlined, its eight quads would crowd the register allocation of the
// full row groups around them.
[[maybe_unused]] __attribute__((noinline)) Block<1> FoldOneRow(const Panel& p, int64_t rounds,
                                                               const Block<1>& entry) {
  Block<1> t[8];
  t[0] = RunningSumQuad<0, 8, 16, 24>(p, rounds, entry);
  t[1] = RunningSumQuad<1, 9, 17, 25>(p, rounds, entry);
  t[2] = RunningSumQuad<2, 10, 18, 26>(p, rounds, entry);
  t[3] = RunningSumQuad<3, 11, 19, 27>(p, rounds, entry);
  t[4] = RunningSumQuad<4, 12, 20, 28>(p, rounds, entry);
  t[5] = RunningSumQuad<5, 13, 21, 29>(p, rounds, entry);
  t[6] = RunningSumQuad<6, 14, 22, 30>(p, rounds, entry);
  t[7] = RunningSumQuad<7, 15, 23, 31>(p, rounds, entry);
  return FoldEightLanes(t);
}

template <int R, class F = NoFetch>
QUARL_KERNEL_INLINE void AccumulateGroup(const Panel& p, float* c, int64_t ldc, int32_t depth,
                                         bool runningSums, const F& f = {}) {
  // The next group's C rows head its first running sum: fetch them while
  // this group computes.
  for (int r = R; r < 2 * R; ++r) PrefetchPanelRow<_MM_HINT_T0>(c + r * ldc);
  Block<R> block;
  for (int r = 0; r < R; ++r) {
    for (int q = 0; q < kPanelVecs; ++q) block[r * kPanelVecs + q] = VLoad(c + r * ldc + q * kLanes);
  }
  int64_t k = 0;
  if (runningSums) {
    const int64_t rounds = depth / kBlockSums;
    if constexpr (R == 1 && kAvx2) {
      block = FoldOneRow(p, rounds, block);
    } else {
      block = Fold<R, 0, 1>(p, rounds, block, f);
    }
    k = rounds * kBlockSums;
  }
  for (; k < depth; ++k) Step<R>(p.a + k, p.lda, p.b + k * p.ldb, block);
  for (int r = 0; r < R; ++r) {
    for (int q = 0; q < kPanelVecs; ++q) VStore(c + r * ldc + q * kLanes, block[r * kPanelVecs + q]);
  }
}

// Two full groups of one panel read in place, running sum by running sum:
// each running sum is computed for both groups before the next one, so the
// few rows of the panel it reads (rows j + S t) stay in the first-level
// cache for the second group, and the panel need not be copied first (its
// stores cost as much as the arithmetic of a few groups).  Each group folds
// its running sums as they come, in the fold's order, into partial sums
// kept on the stack.
constexpr int kInterleavedGroups = 2;
constexpr int kFoldQuads = kBlockSums / 8;  // running sums added per lane of the fold
constexpr int kFoldLaneOrder[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The partial sums of one group's fold.
template <int V = kPanelVecs>
struct FoldStateOf {
  Block<kGroupRows, V> low, high;  // s(l) + s(8 + l) and s(16 + l) + s(24 + l) (AVX2)
  Block<kGroupRows, V> p1, p2, p3;  // nodes of the eight-lane fold
};
using FoldState = FoldStateOf<>;

// Running sum number I in the fold's order: lane kFoldLaneOrder[I / Q],
// quad position I mod Q.
template <int I>
constexpr int FoldSum() {
  return kFoldLaneOrder[I / kFoldQuads] + 8 * (I % kFoldQuads);
}

template <int I, int V>
QUARL_KERNEL_INLINE void FoldIn(FoldStateOf<V>& f, const Block<kGroupRows, V>& s) {
  constexpr int q = I % kFoldQuads;
  constexpr int pos = I / kFoldQuads;
  Block<kGroupRows, V> t;
  if constexpr (kFoldQuads == 1) {
    t = s;
  } else if constexpr (q == 0) {
    f.low = s;
    return;
  } else if constexpr (q == 1) {
    f.low = VAdd(f.low, s);
    return;
  } else if constexpr (q == 2) {
    f.high = s;
    return;
  } else {
    t = VAdd(f.low, VAdd(f.high, s));
  }
  // ((t0 + t4) + (t2 + t6)) + ((t1 + t5) + (t3 + t7)), lanes in the order 0 4 2 6 1 5 3 7.
  if constexpr (pos == 0) f.p1 = t;
  if constexpr (pos == 1) f.p1 = VAdd(f.p1, t);
  if constexpr (pos == 2) f.p2 = t;
  if constexpr (pos == 3) f.p1 = VAdd(f.p1, VAdd(f.p2, t));
  if constexpr (pos == 4) f.p2 = t;
  if constexpr (pos == 5) f.p2 = VAdd(f.p2, t);
  if constexpr (pos == 6) f.p3 = t;
  if constexpr (pos == 7) f.p1 = VAdd(f.p1, VAdd(f.p2, VAdd(f.p3, t)));
}

template <int I>
QUARL_KERNEL_INLINE void InterleavedSums(const Panel* panels, int groups, int64_t rounds,
                                         const Block<kGroupRows>* entries, FoldState* states,
                                         const RowFetch& next) {
  if constexpr (I < kBlockSums) {
    FetchShare<I>(next);
    for (int g = 0; g < groups; ++g) {
      FoldIn<I>(states[g], RunningSum<kGroupRows, FoldSum<I>()>(panels[g], rounds, entries[g]));
    }
    InterleavedSums<I + 1>(panels, groups, rounds, entries, states, next);
  }
}

// The folded sums of both groups of a panel of V vectors, the tail steps
// added, stored.
template <int V>
QUARL_KERNEL_INLINE void FinishWidePanel(const float* a, int64_t lda, const float* b, int64_t ldb,
                                         float* c, int64_t ldc, int32_t depth, int64_t rounds,
                                         const FoldStateOf<V>* states) {
  for (int g = 0; g < kInterleavedGroups; ++g) {
    Block<kGroupRows, V> block = states[g].p1;
    const float* ag = a + g * kGroupRows * lda;
    for (int64_t k = rounds * kBlockSums; k < depth; ++k) {
      Step<kGroupRows, V>(ag + k, lda, b + k * ldb, block);
    }
    float* cg = c + g * kGroupRows * ldc;
    for (int r = 0; r < kGroupRows; ++r) {
      for (int q = 0; q < V; ++q) VStore(cg + r * ldc + q * kLanes, block[r * V + q]);
    }
  }
}

// The kInterleavedGroups full groups from row 0, main order.
void AccumulateGroupsInterleaved(const float* a, int64_t lda, const float* b, int64_t ldb,
                                 float* c, int64_t ldc, int32_t depth, const RowFetch& next) {
  constexpr int groups = kInterleavedGroups;
  Panel panels[groups];
  Block<kGroupRows> entries[groups];
  FoldState states[groups];
  for (int g = 0; g < groups; ++g) {
    panels[g] = {a + g * kGroupRows * lda, lda, b, ldb};
    const float* cg = c + g * kGroupRows * ldc;
    for (int r = 0; r < kGroupRows; ++r) {
      for (int q = 0; q < kPanelVecs; ++q) entries[g][r * kPanelVecs + q] = VLoad(cg + r * ldc + q * kLanes);
    }
  }
  const int64_t rounds = depth / kBlockSums;
  InterleavedSums<0>(panels, groups, rounds, entries, states, next);
  FinishWidePanel<kPanelVecs>(a, lda, b, ldb, c, ldc, depth, rounds, states);
}

// Two full groups across many strips, main order, running sum outermost:
// each running sum is computed for every register block of a chunk of
// strips (both groups of a panel in turn) before the next one, and each
// block folds it, in the fold's order, into its partial sums on the stack.
// A running sum thus reads its rows of B (j + S t) across the whole chunk,
// and the next one the rows just below them: eight nearly sequential
// streams, which the hardware fetches ahead.  Panel by panel, every row is a
// short run a page or so from the last, which it does not follow, and
// fetching the next panel in software cost more than a third of the
// arithmetic even with B already cached.  Chunks of 10 strips (240 columns)
// keep the partial sums to about 38 KB in the AVX2 build (21 and 42 strips
// measured no faster at 512 and 1024 columns).
constexpr int kWideChunkPanels = 10 * kStrip / kPanel;

template <int J, int V>
QUARL_KERNEL_INLINE Block<kGroupRows, V> GroupRunningSum(const Panel& p, int64_t rounds,
                                                         const float* c, int64_t ldc) {
  Block<kGroupRows, V> entry;
  if constexpr (J == 0) {
    for (int r = 0; r < kGroupRows; ++r) {
      for (int q = 0; q < V; ++q) entry[r * V + q] = VLoad(c + r * ldc + q * kLanes);
    }
  } else {
    for (auto& v : entry) v = VZero();
  }
  return RunningSum<kGroupRows, J, NoFetch, V>(p, rounds, entry);
}

// Running sum number I (in the fold's order) of both groups of the panel
// of V vectors at b, folded into their states.
template <int I, int V>
QUARL_KERNEL_INLINE void WidePanelSum(const float* a, int64_t lda, const float* b, int64_t ldb,
                                      const float* c, int64_t ldc, int64_t rounds,
                                      FoldStateOf<V>* states) {
  for (int g = 0; g < kInterleavedGroups; ++g) {
    const Panel p{a + g * kGroupRows * lda, lda, b, ldb};
    FoldIn<I>(states[g],
              GroupRunningSum<FoldSum<I>(), V>(p, rounds, c + g * kGroupRows * ldc, ldc));
  }
}

// The state of a last panel of TailV < kPanelVecs vectors (none when 0).
template <int TailV>
using TailState = FoldStateOf<(TailV > 0 ? TailV : 1)>;

template <int I, int TailV>
QUARL_KERNEL_INLINE void WideChunkSums(const float* a, int64_t lda, const float* b, int64_t ldb,
                                       const float* c, int64_t ldc, int panels, int64_t rounds,
                                       FoldState* states, TailState<TailV>* tail) {
  if constexpr (I < kBlockSums) {
    for (int n = 0; n < panels; ++n) {
      WidePanelSum<I, kPanelVecs>(a, lda, b + n * kPanel, ldb, c + n * kPanel, ldc, rounds,
                                  states + n * kInterleavedGroups);
    }
    if constexpr (TailV > 0) {
      WidePanelSum<I, TailV>(a, lda, b + panels * kPanel, ldb, c + panels * kPanel, ldc, rounds,
                             tail);
    }
    WideChunkSums<I + 1, TailV>(a, lda, b, ldb, c, ldc, panels, rounds, states, tail);
  }
}

// The kInterleavedGroups full groups from row 0 across `panels` whole
// panels and a last one of TailV vectors, main order: the same sums per
// element as AccumulateGroupsInterleaved on the panel (or the strip) that
// holds it.
template <int TailV>
void AccumulateGroupsWide(const float* a, int64_t lda, const float* b, int64_t ldb, float* c,
                          int64_t ldc, int32_t depth, int32_t panels) {
  FoldState states[kWideChunkPanels * kInterleavedGroups];
  TailState<TailV> tail[kInterleavedGroups];
  const int64_t rounds = depth / kBlockSums;
  for (int32_t n0 = 0;; n0 += kWideChunkPanels) {
    const int count = std::min<int32_t>(kWideChunkPanels, panels - n0);
    const bool last = n0 + count == panels;
    const float* bc = b + int64_t{n0} * kPanel;
    float* cc = c + int64_t{n0} * kPanel;
    if (last) {
      WideChunkSums<0, TailV>(a, lda, bc, ldb, cc, ldc, count, rounds, states, tail);
    } else {
      WideChunkSums<0, 0>(a, lda, bc, ldb, cc, ldc, count, rounds, states, nullptr);
    }
    for (int n = 0; n < count; ++n) {
      FinishWidePanel<kPanelVecs>(a, lda, bc + n * kPanel, ldb, cc + n * kPanel, ldc, depth,
                                  rounds, states + n * kInterleavedGroups);
    }
    if (last) {
      if constexpr (TailV > 0) {
        FinishWidePanel<TailV>(a, lda, bc + count * kPanel, ldb, cc + count * kPanel, ldc, depth,
                               rounds, tail);
      }
      return;
    }
  }
}

// The group of the last `rows` rows, fewer than a full group.
template <int R>
QUARL_KERNEL_INLINE void LastGroup(int32_t rows, const Panel& p, float* c, int64_t ldc,
                                   int32_t depth, bool runningSums) {
  if constexpr (R > 0) {
    if (rows == R) {
      AccumulateGroup<R>(p, c, ldc, depth, runningSums);
    } else {
      LastGroup<R - 1>(rows, p, c, ldc, depth, runningSums);
    }
  }
}

// A single row in the main order, across a chunk of columns: for each
// running sum j and each group of column vectors, the sum is held in
// registers over every round (rows j + S t, t ascending), which is the order
// of the register blocks, then parked in a stack buffer until all S are
// done; they are then folded and finished with the remaining steps exactly
// as the register blocks do.  Wide chunks and groups read long runs of each
// row of a wide matrix (chunks of 240 columns, 30 KB of sums in the AVX2
// build) instead of one strip's 24 columns, a page or more from the last
// row.
constexpr int32_t kRowChunk = 240;
constexpr int kRowChunkVecs = kRowChunk / kLanes;
// Column vectors of a group (measured): 120 columns in the AVX2 build, as
// many independent chains as the registers hold; 48 in the SSE2 build, whose
// longer runs of each row outweigh the sums that then live on the stack.
constexpr int kRowGroupVecs = kAvx2 ? 5 * kPanelVecs : 4 * kPanelVecs;

// A running sum reads every S-th row of the block (8 rows of a 256-deep
// block in the AVX2 build, 32 in the SSE2 build); where rows lie 16 KiB or
// more apart (a matrix streamed from memory), the rows of the next running
// sum, each one row further on, are requested into the second-level cache as
// these are read.  Measured in the SSE2 build +18-25% at 4096 and 8192
// columns, nothing at 2048 and -17% at 1024; in the AVX2 build +3-10% at
// 4096 columns, and -15 to -25% at 1024, where the matrix comes from the
// last-level cache.
constexpr int64_t kFetchNextSumLd = 4096;

// Running sum j of G column vectors: `a` and `b` are at step j.
template <int G>
QUARL_KERNEL_INLINE void RowRunningSum(const float* a, const float* b, int64_t ldb,
                                       int32_t rounds, const float* entry, Vec* out) {
  Vec s[G];
  for (int g = 0; g < G; ++g) s[g] = entry ? VLoad(entry + g * kLanes) : VZero();
  const int64_t step = kBlockSums * ldb;
  const bool fetchNext = ldb >= kFetchNextSumLd;
  for (int32_t t = 0; t < rounds; ++t, b += step, a += kBlockSums) {
    if (fetchNext) {
      for (int q = 0; q < G * kLanes; q += kPanel) PrefetchPanelRow<_MM_HINT_T1>(b + ldb + q);
    }
    const Vec av = VBroadcast(a);
    for (int g = 0; g < G; ++g) s[g] = VMulAdd(av, VLoad(b + g * kLanes), s[g]);
  }
  for (int g = 0; g < G; ++g) out[g] = s[g];
}

// The last group of a chunk, of `vecs` < kRowGroupVecs vectors, as one
// group.
template <int G>
QUARL_KERNEL_INLINE void LastRowRunningSum(int vecs, const float* a, const float* b, int64_t ldb,
                                           int32_t rounds, const float* entry, Vec* out) {
  if constexpr (G > 0) {
    if (vecs == G) {
      RowRunningSum<G>(a, b, ldb, rounds, entry, out);
    } else {
      LastRowRunningSum<G - 1>(vecs, a, b, ldb, rounds, entry, out);
    }
  }
}

// `vecs` <= kRowChunkVecs vectors of columns; depth >= S.
void AccumulateRowChunk(const float* a, const float* b, int64_t ldb, float* c, int vecs,
                        int32_t depth) {
  alignas(64) Vec sums[kBlockSums][kRowChunkVecs];
  const int32_t rounds = depth / kBlockSums;
  for (int j = 0; j < kBlockSums; ++j) {
    const float* bj = b + j * ldb;
    int v = 0;
    for (; v + kRowGroupVecs <= vecs; v += kRowGroupVecs) {
      RowRunningSum<kRowGroupVecs>(a + j, bj + v * kLanes, ldb, rounds,
                                   j == 0 ? c + v * kLanes : nullptr, sums[j] + v);
    }
    if (v < vecs) {
      LastRowRunningSum<kRowGroupVecs - 1>(vecs - v, a + j, bj + v * kLanes, ldb, rounds,
                                           j == 0 ? c + v * kLanes : nullptr, sums[j] + v);
    }
  }
  const int32_t main = rounds * kBlockSums;
  for (int v = 0; v < vecs; ++v) {
    Vec t[8];
    for (int l = 0; l < 8; ++l) {
      if constexpr (kBlockSums == 8) {
        t[l] = sums[l][v];
      } else {
        t[l] = VAdd(VAdd(sums[l][v], sums[8 + l][v]), VAdd(sums[16 + l][v], sums[24 + l][v]));
      }
    }
    Vec total = FoldEightLanes(t);
    const float* bt = b + main * ldb + v * kLanes;
    for (int32_t k = main; k < depth; ++k, bt += ldb) total = VMulAdd(VBroadcast(a + k), VLoad(bt), total);
    VStore(c + v * kLanes, total);
  }
}

// The 24-column strips of AccumulateBlock3x24 below `width`, register block
// by register block.  Kept apart from the single-row form so that the two
// stack buffers are never on the stack at once.
__attribute__((noinline)) void AccumulateStrips(const float* a, int32_t lda, const float* b,
                                                int32_t ldb, float* c, int32_t ldc,
                                                int32_t rowCount, int32_t depth, int32_t width,
                                                int64_t span) {
  for (int32_t j0 = 0; j0 < width; j0 += kStrip) {
    // Strips whose right-operand offsets leave the signed 32-bit range keep
    // the plain order.
    const bool runningSums = StripInRange(span, j0) && depth >= kBlockSums;
    for (int32_t col = j0; col < j0 + kStrip; col += kPanel) {
      // A panel that several row groups read is copied to contiguous rows
      // first when it is short enough for the stack: rows of a wide matrix
      // lie a large power of two apart and would compete for cache sets.
      const float* panel = b + col;
      int64_t ldp = ldb;
      // Two full groups of a matrix whose rows are less than a page apart
      // share each running sum's rows of the panel in place (measured faster
      // than copying the panel; with rows further apart, or more groups, the
      // copy and its fetching ahead win).
      if (runningSums && rowCount == kInterleavedGroups * kGroupRows && ldb < kWideLd) {
        const RowFetch next{b + col + kPanel, ldb, 0, depth, false};
        AccumulateGroupsInterleaved(a, lda, panel, ldp, c + col, ldc, depth, next);
        continue;
      }
      alignas(64) float packed[kMaxPackedDepth * kPanel];
      if (rowCount > kGroupRows && depth <= kMaxPackedDepth && ldb != kPanel) {
        for (int32_t k = 0; k < depth; ++k) {
          for (int q = 0; q < kPanelVecs; ++q) {
            VStore(packed + k * kPanel + q * kLanes, VLoad(panel + k * ldp + q * kLanes));
          }
        }
        panel = packed;
        ldp = kPanel;
      }
      // While the groups work on this panel, the rows of the next one (the
      // next strip, or past the last strip the same columns of the next
      // block along a row of blocks) are fetched a few at a time: they lie a
      // page or more apart, which the hardware prefetchers do not follow, so
      // the copy above would otherwise wait on every row.  A block of few
      // rows of a wide matrix is one of a column of blocks, walked down the
      // depth: past its last strip come the first strip's columns of the
      // next depth block.  In the main order each group spreads its share
      // of the rows over its running sums: issued at once, the requests
      // would hold up the arithmetic until most of them had been served.
      // Rows 8 KiB or more apart go to the second-level cache only
      // (measured faster there).
      const bool nextDepth = j0 + kStrip >= width && rowCount < kFewRows && ldb >= kWideLd;
      const float* next = nextDepth ? b + int64_t{depth} * ldb : b + col + kPanel;
      const bool fetchNext = panel == packed;
      const int32_t rowsPerGroup = fetchNext ? depth / (rowCount / kGroupRows) + 1 : 0;
      int32_t fetched = 0;
      int32_t r = 0;
      for (; r + kGroupRows <= rowCount; r += kGroupRows) {
        const int32_t until = std::min(depth, fetched + rowsPerGroup);
        const Panel group{a + int64_t{r} * lda, lda, panel, ldp};
        float* const cg = c + int64_t{r} * ldc + col;
        if (runningSums) {
          const RowFetch share{next, ldb, fetched, until - fetched, ldb >= kWideLd};
          fetched = until;
          AccumulateGroup<kGroupRows>(group, cg, ldc, depth, runningSums, share);
          continue;
        }
        // The plain order: the group's share at once, into the second-level
        // cache when only the next call reads it.
        PrefetchPanelRows(next, ldb, fetched, until, nextDepth);
        fetched = until;
        AccumulateGroup<kGroupRows>(group, cg, ldc, depth, runningSums);
      }
      if (r < rowCount) {
        LastGroup<kGroupRows - 1>(rowCount - r, {a + int64_t{r} * lda, lda, panel, ldp},
                                  c + int64_t{r} * ldc + col, ldc, depth, runningSums);
      }
    }
  }
}

}  // namespace

bool PairedGroupsMainOrder(int32_t rows, int32_t ldb, int32_t depth, int32_t width) {
  const int64_t span = int64_t{ldb} * (depth - 1);
  return kAvx2 && rows == kInterleavedGroups * kGroupRows && depth >= kBlockSums && ldb < kWideLd &&
         width > 0 && StripInRange(span, 0) && StripInRange(span, (width - 1) / kStrip * int64_t{kStrip});
}

void AccumulatePairedGroups(const float* a, int32_t lda, const float* b, int32_t ldb, float* c,
                            int32_t ldc, int32_t width, int32_t depth) {
  const int32_t panels = width / kPanel;
  switch (width % kPanel / kLanes) {
    case 0:
      AccumulateGroupsWide<0>(a, lda, b, ldb, c, ldc, depth, panels);
      break;
    case 1:
      AccumulateGroupsWide<1>(a, lda, b, ldb, c, ldc, depth, panels);
      break;
    default:
      AccumulateGroupsWide<2>(a, lda, b, ldb, c, ldc, depth, panels);
      break;
  }
}

void AccumulateRowMainOrder(const float* a, const float* b, int64_t ldb, float* c, int32_t width,
                            int32_t depth) {
  for (int64_t c0 = 0; c0 < width; c0 += kRowChunk) {
    const int vecs = static_cast<int>(std::min<int64_t>(kRowChunk, width - c0)) / kLanes;
    AccumulateRowChunk(a, b + c0, ldb, c + c0, vecs, depth);
  }
}

void AccumulateBlock3x24(const float* a, int32_t lda, const float* b, int32_t ldb, float* c,
                         int32_t ldc, int32_t rowCount, int32_t depth, int32_t colCount) {
  if (depth <= 0) return;  // every element would be stored back unchanged
  const int32_t width = colCount < 25 ? kStrip : colCount;
  const int64_t span = int64_t{ldb} * (depth - 1);
  const int32_t strips = (width + kStrip - 1) / kStrip;
  if (rowCount == 1 && depth >= kBlockSums && StripInRange(span, 0) &&
      StripInRange(span, (strips - 1) * int64_t{kStrip})) {
    AccumulateRowMainOrder(a, b, ldb, c, strips * kStrip, depth);
    return;
  }
  // Two full groups of a matrix whose rows are less than 8 KiB apart, which
  // AccumulateStrips would walk panel by panel, go running sum by running
  // sum across the strips instead (in the AVX2 build measured 1.4-1.5 times
  // as fast on cached rows, 10-25% faster on eight-row products of 512 and
  // 1024 columns).
  if (PairedGroupsMainOrder(rowCount, ldb, depth, strips * kStrip)) {
    AccumulatePairedGroups(a, lda, b, ldb, c, ldc, strips * kStrip, depth);
    return;
  }
  AccumulateStrips(a, lda, b, ldb, c, ldc, rowCount, depth, width, span);
}

}  // namespace quarl::QUARL_BUILD_NS
