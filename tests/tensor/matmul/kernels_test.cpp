// The accumulation kernels against scalar models of their summation orders,
// bit for bit, on data with a wide exponent range; the path choice at huge
// leading dimensions; and the edge values of signed zeros and overflow.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "support/build_fixture.h"
#include "tensor/matmul/kernels.h"
#include "tensor/matmul/matmul_test_support.h"

namespace quarl::test::matmul {
namespace {

struct KernelSet {
  decltype(&sse2::AccumulateTile16) tile;
  decltype(&sse2::AccumulateTileStrided16) strided;
  decltype(&sse2::AccumulateTileTransposedLeft16) tl;
  decltype(&sse2::AccumulateTileTransposedLeft16HalfWeights) tlHalfWeights;
  decltype(&sse2::AccumulateTileTransposedLeft16Half) tlHalf;
  decltype(&sse2::AccumulateBlock3x24) block;
  decltype(&sse2::AccumulateTile16Rows) tileRows;
  decltype(&sse2::AccumulateTileStrided16Rows) stridedRows;
  decltype(&sse2::AccumulateTileTransposedLeft16Rows) tlRows;
  decltype(&sse2::AccumulateTileTransposedLeft16HalfWeightsRows) tlHalfWeightsRows;
  decltype(&sse2::AccumulateTileTransposedLeft16HalfRows) tlHalfRows;
  decltype(&sse2::AccumulateTileTransposedLeft16HalfWeightsWideRows) tlHalfWeightsWideRows;
  decltype(&sse2::AccumulateTileTransposedLeft16HalfWideRows) tlHalfWideRows;
  decltype(&sse2::AccumulateTile16ColumnsRows) tileColumnsRows;
  decltype(&sse2::AccumulateTileTransposedLeft16HalfRoundedRows) tlHalfRoundedRows;
  decltype(&sse2::AccumulateTileTransposedLeft16HalfRoundedSplatRows) tlHalfRoundedSplatRows;
  decltype(&sse2::SplatBlock16) splat;
  int lanes;
};

const KernelSet kSse2Kernels{&sse2::AccumulateTile16,
                             &sse2::AccumulateTileStrided16,
                             &sse2::AccumulateTileTransposedLeft16,
                             &sse2::AccumulateTileTransposedLeft16HalfWeights,
                             &sse2::AccumulateTileTransposedLeft16Half,
                             &sse2::AccumulateBlock3x24,
                             &sse2::AccumulateTile16Rows,
                             &sse2::AccumulateTileStrided16Rows,
                             &sse2::AccumulateTileTransposedLeft16Rows,
                             &sse2::AccumulateTileTransposedLeft16HalfWeightsRows,
                             &sse2::AccumulateTileTransposedLeft16HalfRows,
                             &sse2::AccumulateTileTransposedLeft16HalfWeightsWideRows,
                             &sse2::AccumulateTileTransposedLeft16HalfWideRows,
                             &sse2::AccumulateTile16ColumnsRows,
                             &sse2::AccumulateTileTransposedLeft16HalfRoundedRows,
                             &sse2::AccumulateTileTransposedLeft16HalfRoundedSplatRows,
                             &sse2::SplatBlock16,
                             4};
const KernelSet kAvx2Kernels{&avx2::AccumulateTile16,
                             &avx2::AccumulateTileStrided16,
                             &avx2::AccumulateTileTransposedLeft16,
                             &avx2::AccumulateTileTransposedLeft16HalfWeights,
                             &avx2::AccumulateTileTransposedLeft16Half,
                             &avx2::AccumulateBlock3x24,
                             &avx2::AccumulateTile16Rows,
                             &avx2::AccumulateTileStrided16Rows,
                             &avx2::AccumulateTileTransposedLeft16Rows,
                             &avx2::AccumulateTileTransposedLeft16HalfWeightsRows,
                             &avx2::AccumulateTileTransposedLeft16HalfRows,
                             &avx2::AccumulateTileTransposedLeft16HalfWeightsWideRows,
                             &avx2::AccumulateTileTransposedLeft16HalfWideRows,
                             &avx2::AccumulateTile16ColumnsRows,
                             &avx2::AccumulateTileTransposedLeft16HalfRoundedRows,
                             &avx2::AccumulateTileTransposedLeft16HalfRoundedSplatRows,
                             &avx2::SplatBlock16,
                             8};

class MatMulKernelTest : public testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    if (avx2() && !MachineRunsAvx2()) GTEST_SKIP() << "processor cannot run the AVX2 build";
  }
  bool avx2() const { return GetParam() == Build::kAvx2; }
  const KernelSet& kernels() const { return avx2() ? kAvx2Kernels : kSse2Kernels; }
};

// --- the tile family -------------------------------------------------------

enum class Kind { kTile, kTransposedLeft, kHalfWeights, kHalf };
enum class Path { kMain, kFallback };

// 16 rows of 16 elements, row k at origin + k * ld; everything around the
// rows holds canaries.  Huge leading dimensions live in a sparse reservation.
template <typename T>
class Rows16 {
 public:
  Rows16(int64_t ld, T canary) : ld_(ld) {
    if (std::llabs(ld) > (1 << 20)) {
      sparse_ = std::make_unique<SparseRows<T>>(ld, 16, 16);
      origin_ = sparse_->origin();
    } else {
      dense_ = std::make_unique<Guarded<T>>(15 * ld + 16, 64, canary);
      origin_ = dense_->data();
      for (size_t i = 0; i < dense_->size(); ++i) origin_[i] = canary;
    }
  }
  T& at(int row, int col) { return origin_[row * ld_ + col]; }
  T* origin() const { return origin_; }
  int32_t ld() const { return static_cast<int32_t>(ld_); }
  // Canaries between and around the rows are untouched.
  bool Intact(T canary) const {
    if (!dense_) return true;
    for (int64_t i = 0; i < static_cast<int64_t>(dense_->size()); ++i) {
      if (i % ld_ < 16) continue;
      if (std::memcmp(&origin_[i], &canary, sizeof(T)) != 0) return false;
    }
    return dense_->GuardsIntact();
  }

 private:
  int64_t ld_;
  std::unique_ptr<Guarded<T>> dense_;
  std::unique_ptr<SparseRows<T>> sparse_;
  T* origin_ = nullptr;
};

std::vector<uint16_t> HalfData(size_t n, std::mt19937& rng) {
  std::vector<uint16_t> h;
  for (float f : WideFloats(n, rng, -8, 3)) h.push_back(NarrowHalf(f, true));
  return h;
}

struct TileCase {
  Kind kind;
  int64_t ldLeft, ldRight, ldc;
  Path path;
};

// Runs one tile kernel and compares every element with the model of `path`.
void CheckTileKernel(const KernelSet& k, bool avx2, const TileCase& tc, uint32_t seed) {
  std::mt19937 rng(seed);
  const bool halfLeft = tc.kind == Kind::kHalfWeights || tc.kind == Kind::kHalf;
  const bool halfAll = tc.kind == Kind::kHalf;
  const uint16_t halfCanary = 0x7D5A;
  Rows16<float> left(tc.ldLeft, Canary()), right(tc.ldRight, Canary()), c(tc.ldc, Canary());
  Rows16<uint16_t> leftH(halfLeft ? tc.ldLeft : 16, halfCanary);
  Rows16<uint16_t> rightH(halfAll ? tc.ldRight : 16, halfCanary);
  Rows16<uint16_t> cH(halfAll ? tc.ldc : 16, halfCanary);
  ASSERT_TRUE(left.origin() && right.origin() && c.origin());

  // Values: f32 views of every operand, binary16 storage where the kind has it.
  std::vector<float> lv = WideFloats(256, rng), rv = WideFloats(256, rng), cv = WideFloats(256, rng);
  std::vector<uint16_t> lh = HalfData(256, rng), rh = HalfData(256, rng), ch = HalfData(256, rng);
  if (halfLeft) {
    for (int i = 0; i < 256; ++i) lv[i] = WidenHalf(lh[i]);
  }
  if (halfAll) {
    for (int i = 0; i < 256; ++i) rv[i] = WidenHalf(rh[i]), cv[i] = WidenHalf(ch[i]);
  }
  for (int r = 0; r < 16; ++r) {
    for (int q = 0; q < 16; ++q) {
      left.at(r, q) = lv[r * 16 + q];
      right.at(r, q) = rv[r * 16 + q];
      c.at(r, q) = cv[r * 16 + q];
      if (halfLeft) leftH.at(r, q) = lh[r * 16 + q];
      if (halfAll) rightH.at(r, q) = rh[r * 16 + q], cH.at(r, q) = ch[r * 16 + q];
    }
  }

  switch (tc.kind) {
    case Kind::kTile:
      k.tile(left.origin(), left.ld(), right.origin(), right.ld(), c.origin(), c.ld());
      break;
    case Kind::kTransposedLeft:
      k.tl(right.origin(), right.ld(), left.origin(), left.ld(), c.origin(), c.ld());
      break;
    case Kind::kHalfWeights:
      k.tlHalfWeights(right.origin(), right.ld(), leftH.origin(), leftH.ld(), c.origin(), c.ld());
      break;
    case Kind::kHalf:
      k.tlHalf(rightH.origin(), rightH.ld(), leftH.origin(), leftH.ld(), cH.origin(), cH.ld());
      break;
  }

  int ordersDiffer = 0;
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) {
      Terms t;
      for (int s = 0; s < 16; ++s) {
        // Tile16: a[i][s] x b[s][j]; transposed-left: w[s][i] x x[s][j].
        t.a.push_back(tc.kind == Kind::kTile ? lv[i * 16 + s] : lv[s * 16 + i]);
        t.b.push_back(rv[s * 16 + j]);
      }
      const float entry = cv[i * 16 + j];
      const float main = TilePartialSums(entry, t, avx2);
      const float fallback = (tc.kind == Kind::kTransposedLeft && !avx2) ? FixedTree(entry, t)
                                                                          : KOrder(entry, t, avx2);
      ordersDiffer += Bits(main) != Bits(fallback);
      const float want = tc.path == Path::kMain ? main : fallback;
      if (halfAll) {
        ASSERT_EQ(cH.at(i, j), NarrowHalf(want, avx2)) << "element " << i << "," << j;
      } else {
        ASSERT_EQ(Bits(c.at(i, j)), Bits(want)) << "element " << i << "," << j;
      }
    }
  }
  // The data must tell the two orders apart, or the path check proves nothing.
  EXPECT_GT(ordersDiffer, 0);
  EXPECT_TRUE(left.Intact(Canary()) && right.Intact(Canary()));
  EXPECT_TRUE(leftH.Intact(halfCanary) && rightH.Intact(halfCanary));
  if (halfAll) {
    EXPECT_TRUE(cH.Intact(halfCanary));
  } else {
    EXPECT_TRUE(c.Intact(Canary()));
  }
}

constexpr int64_t kLastMain = 143165576;  // 15 x this still fits in 32 bits

TEST_P(MatMulKernelTest, TileKernelsFollowTheirOrdersOnBothPaths) {
  const TileCase cases[] = {
      // Leading dimensions of 16 and larger, main path.
      {Kind::kTile, 16, 16, 16, Path::kMain},
      {Kind::kTile, 19, 33, 17, Path::kMain},
      {Kind::kTransposedLeft, 16, 16, 16, Path::kMain},
      {Kind::kTransposedLeft, 21, 18, 40, Path::kMain},
      {Kind::kHalfWeights, 16, 16, 16, Path::kMain},
      {Kind::kHalfWeights, 23, 17, 19, Path::kMain},
      {Kind::kHalf, 16, 16, 16, Path::kMain},
      {Kind::kHalf, 17, 29, 31, Path::kMain},
      // The largest main-path leading dimension, and one beyond it either way.
      {Kind::kTile, 16, kLastMain, 16, Path::kMain},
      {Kind::kTile, 16, kLastMain + 1, 16, Path::kFallback},
      {Kind::kTile, 16, -(kLastMain + 1), 16, Path::kFallback},
      // A huge lda or ldc does not change the path of AccumulateTile16.
      {Kind::kTile, kLastMain + 1, 16, kLastMain + 1, Path::kMain},
      // Transposed-left kernels test both ldx and ldw.
      {Kind::kTransposedLeft, kLastMain + 1, 16, 16, Path::kFallback},
      {Kind::kTransposedLeft, 16, kLastMain + 1, 16, Path::kFallback},
      {Kind::kTransposedLeft, 16, -(kLastMain + 1), 16, Path::kFallback},
      {Kind::kHalfWeights, kLastMain + 1, 16, 16, Path::kFallback},
      {Kind::kHalfWeights, 16, kLastMain + 1, 16, Path::kFallback},
      {Kind::kHalf, kLastMain + 1, 16, 16, Path::kFallback},
      {Kind::kHalf, 16, -(kLastMain + 1), 16, Path::kFallback},
      {Kind::kHalf, 16, 16, kLastMain + 1, Path::kMain},
  };
  uint32_t seed = 1;
  for (const TileCase& tc : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(tc.kind) << " ld " << tc.ldLeft
                                    << "/" << tc.ldRight << "/" << tc.ldc);
    CheckTileKernel(kernels(), avx2(), tc, seed++);
  }
}

TEST_P(MatMulKernelTest, StridedTileSumsInKOrderWithEveryStride) {
  struct Strides {
    int32_t lda, sa, ldb, sb, ldc, sc;
  };
  const Strides cases[] = {{16, 1, 16, 1, 16, 1}, {17, 2, 16, 3, 18, 1}, {16, 3, 20, 1, 16, 4},
                           {19, 1, 16, 2, 21, 2}, {16, 4, 17, 4, 16, 3}};
  std::mt19937 rng(7);
  for (const Strides& s : cases) {
    SCOPED_TRACE(testing::Message() << s.lda << " " << s.sa << " " << s.ldb << " " << s.sb << " "
                                    << s.ldc << " " << s.sc);
    const auto span = [](int32_t ld, int32_t st) { return static_cast<size_t>((15 * ld + 16) * st); };
    Guarded<float> a(span(s.lda, s.sa), 32, Canary()), b(span(s.ldb, s.sb), 32, Canary()),
        c(span(s.ldc, s.sc), 32, Canary());
    std::vector<float> av = WideFloats(256, rng), bv = WideFloats(256, rng), cv = WideFloats(256, rng);
    for (int i = 0; i < 16; ++i) {
      for (int j = 0; j < 16; ++j) {
        a.data()[(i * s.lda + j) * s.sa] = av[i * 16 + j];
        b.data()[(i * s.ldb + j) * s.sb] = bv[i * 16 + j];
        c.data()[(i * s.ldc + j) * s.sc] = cv[i * 16 + j];
      }
    }
    const std::vector<float> before(c.data(), c.data() + c.size());
    kernels().strided(a.data(), s.lda, s.sa, b.data(), s.ldb, s.sb, c.data(), s.ldc, s.sc);
    std::vector<bool> isTile(c.size(), false);
    for (int i = 0; i < 16; ++i) {
      for (int j = 0; j < 16; ++j) {
        Terms t;
        for (int k = 0; k < 16; ++k) t.a.push_back(av[i * 16 + k]), t.b.push_back(bv[k * 16 + j]);
        const size_t at = (i * s.ldc + j) * s.sc;
        isTile[at] = true;
        ASSERT_EQ(Bits(c.data()[at]), Bits(KOrder(cv[i * 16 + j], t, avx2())));
      }
    }
    for (size_t i = 0; i < c.size(); ++i) {
      if (!isTile[i]) {
        ASSERT_EQ(Bits(c.data()[i]), Bits(before[i])) << "wrote element " << i;
      }
    }
    EXPECT_TRUE(a.GuardsIntact() && b.GuardsIntact() && c.GuardsIntact());
  }
}

// With unit strides the strided kernel equals AccumulateTile16 on its
// k-order path, reached through a huge ldb.
TEST_P(MatMulKernelTest, UnitStridesMatchTheKOrderPathOfTile16) {
  std::mt19937 rng(11);
  SparseRows<float> b(kLastMain + 1, 16, 16);
  ASSERT_TRUE(b.ok());
  std::vector<float> a = WideFloats(256, rng), bDense = WideFloats(256, rng), c = WideFloats(256, rng);
  for (int k = 0; k < 16; ++k) std::memcpy(b.row(k), &bDense[k * 16], 64);
  std::vector<float> viaTile = c, viaStrided = c;
  kernels().tile(a.data(), 16, b.origin(), static_cast<int32_t>(kLastMain + 1), viaTile.data(), 16);
  kernels().strided(a.data(), 16, 1, bDense.data(), 16, 1, viaStrided.data(), 16, 1);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(Bits(viaTile[i]), Bits(viaStrided[i])) << i;
}

// The row-limited forms compute their rows exactly as the full kernels and
// leave the others alone.
TEST_P(MatMulKernelTest, RowLimitedKernelsMatchTheFullKernelsOnTheirRows) {
  std::mt19937 rng(13);
  const KernelSet& k = kernels();
  const std::vector<float> a = WideFloats(256, rng), b = WideFloats(256, rng), c = WideFloats(256, rng);
  const std::vector<uint16_t> ah = HalfData(256, rng), bh = HalfData(256, rng), ch = HalfData(256, rng);
  const std::vector<float> spread = WideFloats((15 * 17 + 16) * 2, rng);  // lda 17, stride 2
  for (int32_t rows : {1, 5, 15, 16}) {
    SCOPED_TRACE(rows);
    auto check = [&](const auto& full, const auto& part, const auto& entry) {
      for (int i = 0; i < 256; ++i) {
        const auto& want = i / 16 < rows ? full[i] : entry[i];
        ASSERT_EQ(std::memcmp(&part[i], &want, sizeof want), 0) << i;
      }
    };
    std::vector<float> full = c, part = c;
    k.tile(a.data(), 16, b.data(), 16, full.data(), 16);
    k.tileRows(a.data(), 16, b.data(), 16, part.data(), 16, rows);
    check(full, part, c);
    full = part = c;
    k.strided(spread.data(), 17, 2, b.data(), 16, 1, full.data(), 16, 1);
    k.stridedRows(spread.data(), 17, 2, b.data(), 16, 1, part.data(), 16, 1, rows);
    check(full, part, c);
    full = part = c;
    k.tl(a.data(), 16, b.data(), 16, full.data(), 16);
    k.tlRows(a.data(), 16, b.data(), 16, part.data(), 16, rows);
    check(full, part, c);
    full = part = c;
    k.tlHalfWeights(a.data(), 16, bh.data(), 16, full.data(), 16);
    k.tlHalfWeightsRows(a.data(), 16, bh.data(), 16, part.data(), 16, rows);
    check(full, part, c);
    std::vector<uint16_t> fullH = ch, partH = ch;
    k.tlHalf(ah.data(), 16, bh.data(), 16, fullH.data(), 16);
    k.tlHalfRows(ah.data(), 16, bh.data(), 16, partH.data(), 16, rows);
    check(fullH, partH, ch);
  }
}

// The binary16 kernels on operands the caller widened give the bits of the
// kernels that widen them, on the main order and on the order chosen for a
// huge leading dimension, full tiles and row-limited ones.
TEST_P(MatMulKernelTest, WidenedOperandKernelsMatchTheBinary16Kernels) {
  std::mt19937 rng(14);
  const KernelSet& k = kernels();
  const std::vector<float> x = WideFloats(256, rng), c = WideFloats(256, rng);
  const std::vector<uint16_t> xh = HalfData(256, rng), wh = HalfData(256, rng), ch = HalfData(256, rng);
  std::vector<float> xw(256), ww(256);
  for (int i = 0; i < 256; ++i) xw[i] = WidenHalf(xh[i]), ww[i] = WidenHalf(wh[i]);
  for (const bool large : {false, true}) {
    // A huge leading dimension of w selects the fallback order: w's rows
    // sit in a reservation for the reference call.
    Rows16<uint16_t> wRows(large ? kLastMain + 1 : 16, 0);
    for (int r = 0; r < 16; ++r) {
      for (int q = 0; q < 16; ++q) wRows.at(r, q) = wh[r * 16 + q];
    }
    for (int32_t rows : {3, 16}) {
      SCOPED_TRACE(testing::Message() << "large " << large << " rows " << rows);
      std::vector<float> want = c, got = c;
      k.tlHalfWeightsRows(x.data(), 16, wRows.origin(), wRows.ld(), want.data(), 16, rows);
      k.tlHalfWeightsWideRows(x.data(), 16, ww.data(), large, got.data(), 16, rows);
      for (int i = 0; i < 256; ++i) ASSERT_EQ(Bits(got[i]), Bits(want[i])) << i;
      std::vector<uint16_t> wantH = ch, gotH = ch;
      k.tlHalfRows(xh.data(), 16, wRows.origin(), wRows.ld(), wantH.data(), 16, rows);
      k.tlHalfWideRows(xw.data(), ww.data(), large, gotH.data(), 16, rows);
      EXPECT_EQ(gotH, wantH);
    }
  }
}

// The rounded binary16 tile kernel given its left block broadcast gives the
// bits of the kernel given the block itself, on every row count, with tile
// values that keep to the normal range and ones that leave it (overflow,
// subnormal and zero sums, infinities among the operands, which make the
// processor's one default NaN where they meet).
TEST_P(MatMulKernelTest, SplatLeftBlockMatchesTheBlockItself) {
  std::mt19937 rng(15);
  const KernelSet& k = kernels();
  const auto widened = [&](std::vector<uint16_t> h) {
    std::vector<float> f(h.size());
    for (size_t i = 0; i < h.size(); ++i) f[i] = WidenHalf(h[i]);
    return f;
  };
  std::vector<float> w = widened(HalfData(256, rng));
  std::vector<float> splat(256 * static_cast<size_t>(k.lanes));
  k.splat(w.data(), splat.data());
  for (int e = 0; e < 256; ++e) {
    for (int l = 0; l < k.lanes; ++l) ASSERT_EQ(Bits(splat[e * k.lanes + l]), Bits(w[e])) << e;
  }
  const std::vector<float> x = widened(HalfData(256, rng));
  struct Case {
    const char* name;
    std::vector<float> x, w, c;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", x, w, widened(HalfData(256, rng))});
  {
    // Sums near 65504 and near zero, exact zeros, binary16 subnormals.
    std::vector<float> c = widened(HalfData(256, rng));
    for (int i = 0; i < 256; i += 3) c[i] = i % 2 ? 65504.0f : -65504.0f;
    for (int i = 1; i < 256; i += 7) c[i] = 0.0f;
    for (int i = 2; i < 256; i += 11) c[i] = std::ldexp(static_cast<float>(i), -24);
    std::vector<float> xs = x;
    for (int i = 0; i < 16; ++i) xs[5 * 16 + i] = 0.0f;  // depth 5 contributes nothing
    cases.push_back({"edges", xs, w, c});
  }
  {
    std::vector<float> xs = x, ws = w;
    xs[3 * 16 + 2] = std::numeric_limits<float>::infinity();
    ws[1 * 16 + 4] = -std::numeric_limits<float>::infinity();
    cases.push_back({"specials", xs, ws, widened(HalfData(256, rng))});
  }
  for (const Case& t : cases) {
    std::vector<float> tSplat(256 * static_cast<size_t>(k.lanes));
    k.splat(t.w.data(), tSplat.data());
    for (int32_t rows : {1, 3, 8, 16}) {
      SCOPED_TRACE(testing::Message() << t.name << " rows " << rows);
      std::vector<float> want = t.c, got = t.c;
      k.tlHalfRoundedRows(t.x.data(), t.w.data(), false, want.data(), rows);
      k.tlHalfRoundedSplatRows(t.x.data(), tSplat.data(), got.data(), rows);
      for (int i = 0; i < 256; ++i) ASSERT_EQ(Bits(got[i]), Bits(want[i])) << i;
    }
  }
}

// A left block given by columns gives the bits of the same block given by
// rows, with the right operand contiguous, in place with a wider row stride,
// or so far apart that the fallback order applies; full and row-limited.
TEST_P(MatMulKernelTest, ColumnStoredLeftBlockMatchesTheRowStoredOne) {
  std::mt19937 rng(15);
  const KernelSet& k = kernels();
  const std::vector<float> a = WideFloats(256, rng), c = WideFloats(256, rng);
  std::vector<float> columns(256);
  for (int i = 0; i < 16; ++i) {
    for (int q = 0; q < 16; ++q) columns[q * 16 + i] = a[i * 16 + q];
  }
  const std::vector<float> bValues = WideFloats(256, rng);
  for (const int64_t ldb : {int64_t{16}, int64_t{40}, kLastMain, kLastMain + 1}) {
    Rows16<float> b(ldb, Canary());
    for (int r = 0; r < 16; ++r) {
      for (int q = 0; q < 16; ++q) b.at(r, q) = bValues[r * 16 + q];
    }
    for (const int32_t ldc : {16, 20}) {
      for (const int32_t rows : {1, 7, 16}) {
        SCOPED_TRACE(testing::Message() << "ldb " << ldb << " ldc " << ldc << " rows " << rows);
        std::vector<float> want(16 * ldc), got(16 * ldc);
        for (int i = 0; i < 16; ++i) {
          for (int q = 0; q < ldc; ++q) want[i * ldc + q] = q < 16 ? c[i * 16 + q] : Canary();
        }
        got = want;
        k.tileRows(a.data(), 16, b.origin(), b.ld(), want.data(), ldc, rows);
        k.tileColumnsRows(columns.data(), b.origin(), b.ld(), got.data(), ldc, rows);
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(Bits(got[i]), Bits(want[i])) << i;
      }
    }
    EXPECT_TRUE(b.Intact(Canary()));
  }
}

TEST_P(MatMulKernelTest, IdentityBlockCopiesTheRightOperand) {
  std::mt19937 rng(3);
  std::vector<float> a(256, 0.0f), b = WideFloats(256, rng), c(256, 0.0f);
  for (auto& x : b) x = x == 0.0f ? 1.5f : x;  // no negative zeros
  for (int i = 0; i < 16; ++i) a[i * 17] = 1.0f;
  kernels().tile(a.data(), 16, b.data(), 16, c.data(), 16);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(Bits(c[i]), Bits(b[i])) << i;
}

// c = -0 with all products -0 gives +0 on the partial-sum paths and -0 on
// the k-order paths; with products +0 every path gives +0.
TEST_P(MatMulKernelTest, SignedZerosFollowThePath) {
  SparseRows<float> bHuge(kLastMain + 1, 16, 16);
  ASSERT_TRUE(bHuge.ok());
  for (const float bValue : {-0.0f, 0.0f}) {
    std::vector<float> a(256, 1.0f), b(256, bValue);
    for (int k = 0; k < 16; ++k) {
      for (int j = 0; j < 16; ++j) bHuge.row(k)[j] = bValue;
    }
    std::vector<float> mainC(256, -0.0f), kOrderC(256, -0.0f), stridedC(256, -0.0f);
    kernels().tile(a.data(), 16, b.data(), 16, mainC.data(), 16);
    kernels().tile(a.data(), 16, bHuge.origin(), static_cast<int32_t>(kLastMain + 1),
                   kOrderC.data(), 16);
    kernels().strided(a.data(), 16, 1, b.data(), 16, 1, stridedC.data(), 16, 1);
    const uint32_t kOrderBits = bValue == 0.0f && std::signbit(bValue) ? 0x80000000u : 0u;
    for (int i = 0; i < 256; ++i) {
      ASSERT_EQ(Bits(mainC[i]), 0u);
      ASSERT_EQ(Bits(kOrderC[i]), kOrderBits);
      ASSERT_EQ(Bits(stridedC[i]), kOrderBits);
    }
    std::vector<float> tlC(256, -0.0f);
    kernels().tl(b.data(), 16, a.data(), 16, tlC.data(), 16);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(Bits(tlC[i]), 0u);
  }
}

TEST_P(MatMulKernelTest, HalfTileOverflowsToInfinity) {
  std::vector<uint16_t> x(256, 0), w(256, 0), c(256, 0x7BFF);  // 65504
  x[0] = 0x5000;  // 32 in column 0 at depth 0
  w[0] = 0x3C00;  // 1 in row 0 at depth 0
  kernels().tlHalf(x.data(), 16, w.data(), 16, c.data(), 16);
  EXPECT_EQ(c[0], 0x7C00);
  for (int i = 1; i < 256; ++i) ASSERT_EQ(c[i], 0x7BFF) << i;
}

// --- the block kernel ------------------------------------------------------

struct BlockCase {
  int32_t rowCount, depth, colCount;
  int32_t ldbPad = 5;  // ldb = touched columns + ldbPad
};

// Columns the kernel touches for a column count.
int32_t TouchedColumns(int32_t colCount) {
  const int32_t w = colCount < 25 ? 24 : colCount;
  return (w + 23) / 24 * 24;
}

TEST_P(MatMulKernelTest, BlockKernelFollowsItsOrderAndTouchesWholeStrips) {
  std::vector<BlockCase> cases;
  for (int32_t depth : {0, 1, 7, 8, 9, 16, 31, 32, 33, 63, 64, 71, 100}) {
    for (int32_t rows : {1, 2, 3, 4, 5, 6, 7}) cases.push_back({rows, depth, 47});
  }
  for (int32_t cols : {-3, 0, 1, 12, 23, 24, 25, 47, 48, 49, 73}) {
    cases.push_back({5, 40, cols});
    cases.push_back({3, 9, cols});
  }
  // Several row groups and the last, shorter one (1 to 3 rows) after them,
  // at the depths around the copy of the right-operand panel (up to 256
  // deep, when more than one group reads it) and with the panel read in
  // place because its rows are already contiguous (ldb of one strip).
  for (int32_t rows : {8, 9, 10, 11, 12, 13}) {
    for (int32_t depth : {32, 64, 255, 256, 257}) cases.push_back({rows, depth, 47});
  }
  for (int32_t cols : {1, 12, 23, 25, 47}) {
    cases.push_back({9, 256, cols});
    cases.push_back({14, 31, cols});
  }
  for (int32_t depth : {31, 64, 256}) {
    cases.push_back({11, depth, 24, 0});
    cases.push_back({10, depth, 12, 0});
  }
  // A single row over many strips, past the width that one walk of the rows
  // covers.
  for (int32_t depth : {8, 33, 100, 257}) {
    for (int32_t cols : {240, 241, 500}) cases.push_back({1, depth, cols});
  }
  std::mt19937 rng(5);
  for (const BlockCase& bc : cases) {
    SCOPED_TRACE(testing::Message() << "rows " << bc.rowCount << " depth " << bc.depth << " cols "
                                    << bc.colCount << " ldb pad " << bc.ldbPad);
    const int32_t touched = TouchedColumns(bc.colCount);
    const int32_t lda = bc.depth + 3, ldb = touched + bc.ldbPad, ldc = touched + 7;
    const int32_t depthRows = std::max(bc.depth, 1);
    Guarded<float> a(bc.rowCount * lda, 64, Canary()), b(depthRows * ldb, 64, Canary()),
        c((bc.rowCount + 1) * ldc, 64, Canary());
    std::vector<float> av = WideFloats(a.size(), rng), bv = WideFloats(b.size(), rng),
                       cv = WideFloats(c.size(), rng);
    // Elements the kernel must not read hold canaries.
    for (int32_t i = 0; i < static_cast<int32_t>(a.size()); ++i) {
      a.data()[i] = i % lda < bc.depth ? av[i] : Canary();
    }
    for (int32_t i = 0; i < static_cast<int32_t>(b.size()); ++i) {
      b.data()[i] = i / ldb < bc.depth && i % ldb < touched ? bv[i] : Canary();
    }
    std::copy(cv.begin(), cv.end(), c.data());
    kernels().block(a.data(), lda, b.data(), ldb, c.data(), ldc, bc.rowCount, bc.depth, bc.colCount);
    for (int32_t i = 0; i < static_cast<int32_t>(c.size()); ++i) {
      const int32_t r = i / ldc, j = i % ldc;
      float want = cv[i];
      if (r < bc.rowCount && j < touched) {
        Terms t;
        for (int32_t k = 0; k < bc.depth; ++k) {
          t.a.push_back(av[r * lda + k]);
          t.b.push_back(bv[k * ldb + j]);
        }
        want = BlockOrder(cv[i], t, avx2());
      }
      ASSERT_EQ(Bits(c.data()[i]), Bits(want)) << "row " << r << " column " << j;
    }
    EXPECT_TRUE(a.GuardsIntact() && b.GuardsIntact() && c.GuardsIntact());
  }
}

// A strip whose offsets j0 + ldb x (depth - 1) leave the 32-bit range sums in
// plain k order while an earlier strip of the same call keeps the main order.
TEST_P(MatMulKernelTest, BlockKernelFallsBackPerStrip) {
  const int32_t depth = 32, ldb = 69273666;  // 31 x ldb = 2^31 - 2
  std::mt19937 rng(9);
  SparseRows<float> b(ldb, depth, 48);
  ASSERT_TRUE(b.ok());
  std::vector<float> a = WideFloats(3 * depth, rng), bv = WideFloats(depth * 48, rng);
  for (int k = 0; k < depth; ++k) std::memcpy(b.row(k), &bv[k * 48], 48 * 4);
  // Three rows (register blocks) and one (the single-row form).
  for (const int32_t rows : {3, 1}) {
  SCOPED_TRACE(rows);
  std::vector<float> c = WideFloats(3 * 48, rng);
  const std::vector<float> entry = c;
  kernels().block(a.data(), depth, b.origin(), ldb, c.data(), 48, rows, depth, 48);
  int differ = 0;
  for (int r = 0; r < rows; ++r) {
    for (int j = 0; j < 48; ++j) {
      Terms t;
      for (int k = 0; k < depth; ++k) t.a.push_back(a[r * depth + k]), t.b.push_back(bv[k * 48 + j]);
      const float mainOrder = BlockOrder(entry[r * 48 + j], t, avx2());
      const float plain = BlockOrder(entry[r * 48 + j], t, avx2(), true);
      differ += Bits(mainOrder) != Bits(plain);
      ASSERT_EQ(Bits(c[r * 48 + j]), Bits(j < 24 ? mainOrder : plain)) << r << "," << j;
    }
  }
  EXPECT_GT(differ, 0);
  }
}

QUARL_INSTANTIATE_BUILDS(MatMulKernelTest);

}  // namespace
}  // namespace quarl::test::matmul
