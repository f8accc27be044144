// The accumulation kernels under every matrix-product job, declared for both
// builds so that the jobs of one build and the library's tests can call them.
// Each kernel adds a block product into an output block in a summation order
// that is fixed per output element (see tile_kernels.cpp, block_kernel.cpp).
// Leading dimensions and strides are counted in elements; element offsets
// are formed in 64-bit arithmetic.
#pragma once

#include <cstdint>

#define QUARL_MATMUL_KERNEL_DECLARATIONS                                                   \
  /* c[i*ldc + j] += sum over k < 16 of a[i*lda + k] * b[k*ldb + j], i, j < 16. */        \
  void AccumulateTile16(const float* a, int32_t lda, const float* b, int32_t ldb, float* c, \
                        int32_t ldc);                                                       \
  /* As AccumulateTile16 with every offset of an operand scaled by its element stride, */  \
  /* always summed in plain k order. */                                                     \
  void AccumulateTileStrided16(const float* a, int32_t lda, int32_t sa, const float* b,     \
                               int32_t ldb, int32_t sb, float* c, int32_t ldc, int32_t sc); \
  /* c[r*ldc + i] += sum over k < 16 of w[k*ldw + r] * x[k*ldx + i]. */                     \
  void AccumulateTileTransposedLeft16(const float* x, int32_t ldx, const float* w,          \
                                      int32_t ldw, float* c, int32_t ldc);                  \
  /* As above with binary16 weights, each widened exactly. */                              \
  void AccumulateTileTransposedLeft16HalfWeights(const float* x, int32_t ldx,               \
                                                 const uint16_t* w, int32_t ldw, float* c,  \
                                                 int32_t ldc);                              \
  /* All binary16: c is widened, accumulated in f32 and narrowed once. */                  \
  void AccumulateTileTransposedLeft16Half(const uint16_t* x, int32_t ldx, const uint16_t* w, \
                                          int32_t ldw, uint16_t* c, int32_t ldc);           \
  /* The same five kernels on the first `rows` output rows only (1 to 16): the rows */       \
  /* they compute get exactly the values of the full kernel (where two NaNs meet, either */    \
  /* may come out, as in any of these kernels), the others are untouched. */                  \
  /* The jobs use them for edge tiles whose lower rows are never copied out. */               \
  void AccumulateTile16Rows(const float* a, int32_t lda, const float* b, int32_t ldb,       \
                            float* c, int32_t ldc, int32_t rows);                            \
  void AccumulateTileStrided16Rows(const float* a, int32_t lda, int32_t sa, const float* b, \
                                   int32_t ldb, int32_t sb, float* c, int32_t ldc,          \
                                   int32_t sc, int32_t rows);                               \
  void AccumulateTileTransposedLeft16Rows(const float* x, int32_t ldx, const float* w,      \
                                          int32_t ldw, float* c, int32_t ldc, int32_t rows); \
  void AccumulateTileTransposedLeft16HalfWeightsRows(const float* x, int32_t ldx,           \
                                                     const uint16_t* w, int32_t ldw,        \
                                                     float* c, int32_t ldc, int32_t rows);  \
  void AccumulateTileTransposedLeft16HalfRows(const uint16_t* x, int32_t ldx,               \
                                              const uint16_t* w, int32_t ldw, uint16_t* c,  \
                                              int32_t ldc, int32_t rows);                   \
  /* The two binary16 kernels on operands already widened: x and w are 16x16 f32 blocks */  \
  /* of row stride 16 holding exactly the widened binary16 operand values, and large */      \
  /* selects the order the binary16 kernel takes when a leading dimension it was given */    \
  /* exceeds the main path's limit.  Same values as the kernels they stand for. */           \
  void AccumulateTileTransposedLeft16HalfWeightsWideRows(const float* x, int32_t ldx,       \
                                                         const float* w, bool large,        \
                                                         float* c, int32_t ldc,             \
                                                         int32_t rows);                     \
  void AccumulateTileTransposedLeft16HalfWideRows(const float* x, const float* w,           \
                                                  bool large, uint16_t* c, int32_t ldc,     \
                                                  int32_t rows);                            \
  /* The same with the tile kept in f32 (row stride 16), every element holding the */       \
  /* value of its binary16: each result is rounded through binary16 as it is stored. */      \
  void AccumulateTileTransposedLeft16HalfRoundedRows(const float* x, const float* w,        \
                                                     bool large, float* c, int32_t rows);    \
  /* dst[(k*16 + i)*L + l] = src[k*16 + i] for l < L, L the build's lanes per vector */      \
  /* (4 or 8): a 16x16 block with every element broadcast to a whole vector. */               \
  void SplatBlock16(const float* src, float* dst);                                          \
  /* AccumulateTileTransposedLeft16HalfRoundedRows(x, w, false, c, rows) with w given */     \
  /* as SplatBlock16 of it: the same sums in the same order (up to which of two NaNs */       \
  /* comes out). */                                                                            \
  void AccumulateTileTransposedLeft16HalfRoundedSplatRows(const float* x, const float* wSplat, \
                                                          float* c, int32_t rows);          \
  /* dst[(k*16 + i)*L + l] = src[k*ld + i] for k < 16, i < n: the first n columns of */   \
  /* a 16-row block read in place, broadcast as SplatBlock16 does (the rest untouched). */   \
  void SplatColumns16(const float* src, int64_t ld, int32_t n, float* dst);               \
  /* AccumulateTileTransposedLeft16Rows(w, 16, x, ldx, c, 16, rows) on its main order */     \
  /* with x given as SplatColumns16(x, ldx, rows): the same sums in the same order (up */    \
  /* to which of two NaNs comes out). */                                                       \
  void AccumulateTileTransposedLeft16SplatRows(const float* w, const float* xSplat, float* c, \
                                               int32_t rows);                               \
  /* AccumulateTile16Rows with the left block stored by columns: element (i, k) at */       \
  /* aColumns[k*16 + i].  The same sums, on the same path, as AccumulateTile16Rows given */   \
  /* that block row-major with row stride 16 (up to which of two NaNs comes out). */          \
  void AccumulateTile16ColumnsRows(const float* aColumns, const float* b, int32_t ldb,       \
                                   float* c, int32_t ldc, int32_t rows);                     \
  /* The main order of AccumulateTile16 with a = a left block of row stride 16 and */        \
  /* c a tile of row stride 16 (a packed left block and a stack tile), on the first */       \
  /* `rows` rows; the caller keeps ldb on the main path. */                                  \
  void AccumulateTile16PackedRows(const float* a, const float* b, int32_t ldb, float* c,       \
                                  int32_t rows);                                              \
  /* c[i*16 + r] += sum over k < 16 of x[k*16 + i] * w[k*ldw + r] for i < rows: the */         \
  /* transposed tile of AccumulateTileTransposedLeft16 on its main order, X packed */          \
  /* with row stride 16; the caller keeps ldw on the main path. */                           \
  void AccumulateTileTransposedLeft16PackedRows(const float* x, const float* w, int32_t ldw,   \
                                                float* c, int32_t rows);                      \
  /* One output row of the 16x16 tile products, many tiles wide, on the tile kernels' */     \
  /* main order: for every depth block t < blocks in increasing t, c[j] (j < cols, a */        \
  /* multiple of 16) takes the main-path sum of a[16t + k] * b[(16t + k) * ldb + j] over */    \
  /* k < 16 onto its running value, exactly as AccumulateTile16 and the transposed-left */    \
  /* kernels sum that element.  The right operand in binary16 is widened exactly; a */        \
  /* binary16 row is widened before and narrowed after every depth block, as the */           \
  /* all-binary16 kernel rounds its tile.  With ahead > 0 the rows of the depth block */    \
  /* `ahead` blocks further on are requested ahead of their use (no effect on values). */     \
  void AccumulateRowTiles16(const float* a, const float* b, int64_t ldb, float* c,            \
                            int32_t cols, int32_t blocks, int32_t ahead);                     \
  void AccumulateRowTiles16HalfRight(const float* a, const uint16_t* b, int64_t ldb,          \
                                     float* c, int32_t cols, int32_t blocks, int32_t ahead);  \
  void AccumulateRowTiles16Half(const float* a, const uint16_t* b, int64_t ldb, uint16_t* c,  \
                                int32_t cols, int32_t blocks, int32_t ahead);                 \
  /* One row of AccumulateBlock3x24 in its main order (depth >= 8 in the SSE2 build,   */  \
  /* 32 in the AVX2 build) over `width` columns, a whole number of vectors: each       */  \
  /* column gets the sums of the call on the 24-column strip that holds it.            */  \
  void AccumulateRowMainOrder(const float* a, const float* b, int64_t ldb, float* c,           \
                              int32_t width, int32_t depth);                                  \
  /* Whether AccumulateBlock3x24 on `rows` rows over `width` columns walks two full row */    \
  /* groups running sum by running sum (AccumulatePairedGroups): eight rows in the AVX2 */    \
  /* build, the main order, rows of b less than 8 KiB apart. */                               \
  bool PairedGroupsMainOrder(int32_t rows, int32_t ldb, int32_t depth, int32_t width);      \
  /* Those rows over `width` columns, a whole number of vectors: each column gets the */     \
  /* sums of the call on the 24-column strip that holds it, and only these columns of */     \
  /* b and c are read and written. */                                                         \
  void AccumulatePairedGroups(const float* a, int32_t lda, const float* b, int32_t ldb,      \
                              float* c, int32_t ldc, int32_t width, int32_t depth);          \
  /* c[r*ldc + j] += sum over k < depth of a[r*lda + k] * b[k*ldb + j] for r < rowCount */  \
  /* and j below colCount rounded up to whole 24-column strips (24 when colCount < 25). */  \
  void AccumulateBlock3x24(const float* a, int32_t lda, const float* b, int32_t ldb,        \
                           float* c, int32_t ldc, int32_t rowCount, int32_t depth,          \
                           int32_t colCount);

namespace quarl::sse2 {
QUARL_MATMUL_KERNEL_DECLARATIONS
}  // namespace quarl::sse2

namespace quarl::avx2 {
QUARL_MATMUL_KERNEL_DECLARATIONS
}  // namespace quarl::avx2

#undef QUARL_MATMUL_KERNEL_DECLARATIONS
