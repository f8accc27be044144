// The binary element-wise operations and the frame of the flat and
// Scalar-mode binary jobs: dst[i] = op(a[i], b[i]) or op(a[i], b[0]) for
// every index the host hands out, on f32 or binary16 storage.
//
// The result under any overlap of dst with the operands is that of the
// element-by-element loop in ascending order that reads both operands of i
// just before storing dst[i].  The vector path runs only where it gives that
// result:
// - flat mode: the range holds the job's minimum and dst starts neither
//   within one largest block's bytes after `a` nor after `b` (dst - a and
//   dst - b as unsigned 64-bit numbers), so in-place runs on either operand
//   take the element path;
// - Scalar mode: the range holds the minimum and the destination bytes of the
//   range overlap neither the range's bytes of `a` nor the element at `b`.
//   Only then is b[0] read once for the range; the element path reads it
//   again for every element.
// binary16 operands are widened, the operation runs in f32 and the result is
// narrowed once.
//
// An operation is a struct with `template <class V> V operator()(V x, V y)
// const` over the lane types of the SIMD layer, x the first operand; one that
// reads `alpha` declares `static constexpr bool kHasAlpha = true` and is
// constructed from it.
#pragma once

#include "frame/build.h"

#include <cstdint>
#include <type_traits>

#include "frame/job_support.h"
#include "tensor/common/half.h"
#include "tensor/common/math.h"
#include "tensor/common/simd.h"
#include "tensor/elementwise/unary.h"

namespace quarl::QUARL_BUILD_NS {

// --- operations ---------------------------------------------------------------

// x + y * alpha with two roundings: the product is an f32 before the sum.
struct AddScaledOp {
  static constexpr bool kHasAlpha = true;
  float alpha;
  explicit AddScaledOp(float a) : alpha(a) {}
  template <class V> V operator()(V x, V y) const { return x + y * Splat<V>(alpha); }
};

struct MulOp {
  template <class V> V operator()(V x, V y) const { return x * y; }
};

// The IEEE division, never a reciprocal estimate.
struct DivOp {
  template <class V> V operator()(V x, V y) const { return x / y; }
};

// (y is NaN or x < y) ? x : y: a NaN yields the other operand, two NaNs the
// first, equal operands (+0 and -0 too) the second.
struct MinOp {
  template <class V> V operator()(V x, V y) const { return Select(IsNan(y) | Lt(x, y), x, y); }
};

// (y is NaN or x > y) ? x : y.
struct MaxOp {
  template <class V> V operator()(V x, V y) const { return Select(IsNan(y) | Gt(x, y), x, y); }
};

// The sign-bit ordering of the AVX2 binary16 minimum and maximum: a NaN x
// yields y (two NaNs give y), a NaN y yields x; operands of different sign
// bits order by the sign bit alone, so -0 is below +0; operands of equal
// sign bits compare as numbers.
template <bool kMax>
struct SignOrderedOp {
  template <class V> V operator()(V x, V y) const {
    using I = IntOf<V>;
    const I zero = SplatInt<I>(0);
    const auto signsDiffer = Lt(AsInt(x) ^ AsInt(y), zero);
    const auto xNegative = Lt(AsInt(x), zero);
    V r;
    if constexpr (kMax) {
      r = Select(signsDiffer, Select(xNegative, y, x), Select(Gt(y, x), y, x));
    } else {
      r = Select(signsDiffer, Select(xNegative, x, y), Select(Lt(x, y), x, y));
    }
    r = Select(IsNan(y), x, r);
    return Select(IsNan(x), y, r);
  }
};

// The minimum and maximum of the binary16 jobs in this build.
using MinHalfOp = std::conditional_t<kAvx2, SignOrderedOp<false>, MinOp>;
using MaxHalfOp = std::conditional_t<kAvx2, SignOrderedOp<true>, MaxOp>;

// --- pow --------------------------------------------------------------------------
// pow(x, y) = 2^(y log2|x|) with log2|x|, the product and the power of two
// evaluated in double precision and rounded once to f32 (also into the
// subnormals), so results lie within about half an ulp plus a tiny fraction;
// a power-of-two base with an integer exponent is exact.  No step fuses.
// The special cases are then chosen lane by lane.  Vector lanes run the same
// operations through double halves, so both paths and both builds agree bit
// for bit.

inline constexpr double kLn2 = 0x1.62e42fefa39efp-1;
inline constexpr double kLog2E = 0x1.71547652b82fep+0;

// The double lanes under a float lane type, and how many of them it takes.
template <class V> struct PowDoubles {
  using Type = typename DoubleHalfOf<V>::Type;
  static constexpr int kCount = 2;
};
template <> struct PowDoubles<F32x1> {
  using Type = F64x1;
  static constexpr int kCount = 1;
};

template <class V, class D>
inline void ToDoubles(V v, D* d) {
  if constexpr (kIsVector<V>) {
    SplitDouble(v, d[0], d[1]);
  } else {
    d[0] = F64x1{static_cast<double>(v.v)};
  }
}

// Rounds every double lane once to f32.
template <class V, class D>
inline V ToFloats(const D* d) {
  if constexpr (kIsVector<V>) {
    return JoinFloat(d[0], d[1]);
  } else {
    return F32x1{static_cast<float>(d[0].v)};
  }
}

// log2(m * 2^e) = e + ln(1 + f) log2(e) from f = m - 1 in
// [sqrt(1/2) - 1, sqrt(2) - 1]: with s = f / (2 + f),
// ln(1 + f) = 2s + 2s z (1/3 + z/5 + ... + z^7/17), z = s^2, |s| <= 0.1716;
// the first term left out is below 2^-45 of the sum.  f = 0 gives e exactly.
template <class D>
inline D LogReduced(D f, D e) {
  const D s = f / (SplatDouble<D>(2.0) + f);
  const D z = s * s;
  D p = SplatDouble<D>(1.0 / 17.0);
  p = p * z + SplatDouble<D>(1.0 / 15.0);
  p = p * z + SplatDouble<D>(1.0 / 13.0);
  p = p * z + SplatDouble<D>(1.0 / 11.0);
  p = p * z + SplatDouble<D>(1.0 / 9.0);
  p = p * z + SplatDouble<D>(1.0 / 7.0);
  p = p * z + SplatDouble<D>(1.0 / 5.0);
  p = p * z + SplatDouble<D>(1.0 / 3.0);
  const D s2 = s + s;
  return e + (s2 + s2 * (z * p)) * SplatDouble<D>(kLog2E);
}

// 1 / k! for k = 0 to 12.
inline constexpr auto kExpTaylor = [] {
  struct Table { double c[13]; } t{};
  double c = 1.0;
  for (int k = 0; k <= 12; ++k) {
    t.c[k] = c;
    c /= static_cast<double>(k + 1);
  }
  return t;
}();

// 2^r = exp(r ln 2) for |r| <= about 0.5: the Taylor polynomial of degree 12
// in r ln 2, whose truncation error is below 2^-45.
template <class D>
inline D Exp2Reduced(D r) {
  const D u = r * SplatDouble<D>(kLn2);
  D p = SplatDouble<D>(kExpTaylor.c[12]);
  for (int k = 11; k >= 0; --k) p = p * u + SplatDouble<D>(kExpTaylor.c[k]);
  return p;
}

// The standard pow: pow(x, +-0) = 1 and pow(+1, y) = 1 even for NaN; any
// other NaN operand gives NaN; a finite negative base with a finite
// non-integer exponent gives NaN; zeros, infinities and infinite exponents
// follow the usual limits (pow(-0, -1) = -inf, pow(-1, +-inf) = 1,
// pow(-inf, 0.5) = +inf); overflow gives +-inf.
template <class V>
V Pow(V x, V y) {
  using I = IntOf<V>;
  using D = typename PowDoubles<V>::Type;
  constexpr int H = PowDoubles<V>::kCount;
  const V zero = Splat<V>(0.0f);
  const V one = Splat<V>(1.0f);
  const V inf = SplatBits<V>(kInfBits);
  const V a = Abs(x);

  // a = m * 2^e with m in [sqrt(1/2), sqrt(2)); subnormals scaled by 2^64.
  const auto tiny = Lt(a, Splat<V>(1.17549435e-38f));
  const I bits = AsInt(Select(tiny, a * Splat<V>(18446744073709551616.0f), a));
  I e = ShiftRightLogical<23>(bits) - SplatInt<I>(127);
  e = Select(tiny, e - SplatInt<I>(64), e);
  V m = AsFloat((bits & SplatInt<I>(0x007FFFFF)) | SplatInt<I>(0x3F800000));
  const auto high = Gt(m, Splat<V>(1.41421356f));
  m = Select(high, m * Splat<V>(0.5f), m);
  e = Select(high, e + SplatInt<I>(1), e);
  const V f = m - one;  // exact

  // t = y log2 a.
  D fd[H], ed[H], yd[H], t[H];
  ToDoubles(f, fd);
  ToDoubles(ToFloat(e), ed);
  ToDoubles(y, yd);
  for (int h = 0; h < H; ++h) t[h] = yd[h] * LogReduced(fd[h], ed[h]);

  // 2^t = 2^r * 2^n1 * 2^n2 with n = n1 + n2 the integer nearest t, the
  // powers of two normal floats and the product exact in double, rounded
  // once.
  const V tf = ToFloats<V>(t);
  const I n = RoundToInt(tf);
  const I n1 = ShiftRightArith<1>(n);
  const I n2 = n - n1;
  D nd[H], p1[H], p2[H], q[H];
  ToDoubles(ToFloat(n), nd);
  ToDoubles(PowerOfTwo<V>(n1), p1);
  ToDoubles(PowerOfTwo<V>(n2), p2);
  for (int h = 0; h < H; ++h) {
    q[h] = Exp2Reduced(t[h] - nd[h]) * p1[h] * p2[h];
  }
  V result = ToFloats<V>(q);
  // Beyond these bounds n leaves the range of the scaling; the result is
  // +0 or +inf there anyway.
  result = Select(Lt(tf, Splat<V>(-151.0f)), zero, result);
  result = Select(Gt(tf, Splat<V>(150.0f)), inf, result);

  // A zero or infinite base, or an infinite exponent: the limit, +0 or +inf.
  const auto extreme = Eq(a, zero) | Eq(a, inf) | Eq(Abs(y), inf);
  const auto grows = (Gt(a, one) & Gt(y, zero)) | (Lt(a, one) & Lt(y, zero));
  result = Select(extreme, Select(grows, inf, zero), result);

  // Integer exponents: every float of magnitude 2^24 or more is an even
  // integer; below, the truncation tells.
  const I k = TruncToInt(y);
  const auto integral = Eq(ToFloat(k), y) | Ge(Abs(y), Splat<V>(16777216.0f));
  const auto odd = Eq(k & SplatInt<I>(1), SplatInt<I>(1)) & integral;
  result = Select(odd, OrBits(result, SignBit(x)), result);
  const auto negativeFinite = Lt(x, zero) & Gt(x, Neg(inf));
  result = Select(negativeFinite, Select(integral, result, SplatBits<V>(kQuietNanBits)), result);

  result = Select(IsNan(x) | IsNan(y), x + y, result);
  return Select(Eq(y, zero) | Eq(x, one) | (Eq(a, one) & Eq(Abs(y), inf)), one, result);
}

struct PowOp {
  template <class V> V operator()(V x, V y) const { return Pow(x, y); }
};

// The operation of a job whose record is `data`.  Only the operations that
// use alpha read it: the records of the other jobs may end before it.
template <class Op, class Record>
inline Op MakeBinaryOp(const Record* data) {
  if constexpr (requires { Op::kHasAlpha; }) {
    return Op(data->alpha);
  } else {
    return Op{};
  }
}

// --- the frame --------------------------------------------------------------------

// The second operand of a block: an array read at the index (flat mode) or
// one value for the whole range (Scalar mode's vector path).
template <class T>
struct ArrayOperand {
  const T* b;
  template <int32_t elements>
  void LoadAt(int64_t i, BlockLanes<elements>* y) const { LoadBlock<elements>(b + i, y); }
};
struct SplatOperand {
  float value;
  template <int32_t elements>
  void LoadAt(int64_t, BlockLanes<elements>* y) const {
    for (int g = 0; g < kBlockGroups<elements>; ++g) y[g] = Splat<BlockLanes<elements>>(value);
  }
};

// Computes whole blocks of `elements` from i upward while they fit below end.
template <int32_t elements, class T, class B, class Op>
inline void RunBinaryBlocks(const T* a, const B& b, T* dst, int64_t& i, int64_t end,
                            const Op& op) {
  constexpr int groups = kBlockGroups<elements>;
  for (; i + elements <= end; i += elements) {
    BlockLanes<elements> x[groups];
    BlockLanes<elements> y[groups];
    // Every input of the block is loaded before any output is stored.
    LoadBlock<elements>(a + i, x);
    b.template LoadAt<elements>(i, y);
    for (int g = 0; g < groups; ++g) x[g] = op(x[g], y[g]);
    StoreBlock<elements, false>(dst + i, x);
  }
}

template <UnaryBlocks blocks, class T, class B, class Op>
inline void RunBinaryVector(const T* a, const B& b, T* dst, int64_t& i, int64_t end,
                            const Op& op) {
  RunBinaryBlocks<blocks.large>(a, b, dst, i, end, op);
  if constexpr (blocks.small > 0) RunBinaryBlocks<blocks.small>(a, b, dst, i, end, op);
}

// The smallest range that takes the vector path.
template <UnaryBlocks blocks>
inline constexpr int64_t kVectorMinimum =
    blocks.minimum > (blocks.small > 0 ? blocks.small : blocks.large)
        ? blocks.minimum
        : (blocks.small > 0 ? blocks.small : blocks.large);

// q - p in bytes as an unsigned number: a q before p wraps to a large value.
inline uint64_t ByteGap(const void* q, const void* p) {
  return reinterpret_cast<uintptr_t>(q) - reinterpret_cast<uintptr_t>(p);
}

// One range of a flat-mode job.
template <UnaryBlocks blocks, class T, class Op>
inline void RunFlatRange(const T* a, const T* b, T* dst, int64_t begin, int64_t end,
                         const Op& op) {
  int64_t i = begin;
  if constexpr (blocks.large > 0) {
    constexpr uint64_t blockBytes = static_cast<uint64_t>(blocks.large) * sizeof(T);
    if (end - begin >= kVectorMinimum<blocks> && ByteGap(dst, a) >= blockBytes &&
        ByteGap(dst, b) >= blockBytes) {
      RunBinaryVector<blocks>(a, ArrayOperand<T>{b}, dst, i, end, op);
    }
  }
  for (; i < end; ++i) Store(dst + i, op(Load<F32x1>(a + i), Load<F32x1>(b + i)));
}

// True when the byte ranges [p, p + pn) and [q, q + qn) share a byte.
inline bool BytesOverlap(const void* p, uint64_t pn, const void* q, uint64_t qn) {
  const uintptr_t p0 = reinterpret_cast<uintptr_t>(p);
  const uintptr_t q0 = reinterpret_cast<uintptr_t>(q);
  return p0 < q0 + qn && q0 < p0 + pn;
}

// One range of a Scalar-mode job.
template <UnaryBlocks blocks, class T, class Op>
inline void RunScalarRange(const T* a, const T* b, T* dst, int64_t begin, int64_t end,
                           const Op& op) {
  int64_t i = begin;
  if constexpr (blocks.large > 0) {
    const uint64_t bytes = static_cast<uint64_t>(end - begin) * sizeof(T);
    if (end - begin >= kVectorMinimum<blocks> &&
        !BytesOverlap(dst + begin, bytes, a + begin, bytes) &&
        !BytesOverlap(dst + begin, bytes, b, sizeof(T))) {
      RunBinaryVector<blocks>(a, SplatOperand{Load<F32x1>(b).v}, dst, i, end, op);
    }
  }
  // b[0] is read for every element: a destination that covers it changes
  // the operand of the elements after it.
  for (; i < end; ++i) Store(dst + i, op(Load<F32x1>(a + i), Load<F32x1>(b)));
}

enum class BinaryMode { kFlat, kScalar };

// The whole job: the range loop with the record read per range.
template <BinaryMode mode, UnaryBlocks blocks, class T, class Op>
inline void RunBinaryJob(void* jobData, void* ranges, int32_t jobIndex) {
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const auto* data = static_cast<const BinaryJobData*>(jobData);
    const T* a = static_cast<const T*>(data->a);
    const T* b = static_cast<const T*>(data->b);
    T* dst = static_cast<T*>(data->dst);
    auto run = [&](const Op& op) {
      if constexpr (mode == BinaryMode::kFlat) {
        RunFlatRange<blocks>(a, b, dst, begin, end, op);
      } else {
        RunScalarRange<blocks>(a, b, dst, begin, end, op);
      }
    };
    run(MakeBinaryOp<Op>(data));
  });
}

// Defines the flat and Scalar jobs of one operation on both storages:
// name##Job, name##HalfJob, name##ScalarJob and name##ScalarHalfJob.
#define QUARL_BINARY_JOBS(name, Op, HalfOp, f32Blocks, halfBlocks)                         \
  void name##Job(QUARL_JOB_PARAMS) {                                                        \
    (void)reserved1;                                                                        \
    (void)reserved2;                                                                        \
    RunBinaryJob<BinaryMode::kFlat, f32Blocks, float, Op>(jobData, ranges, jobIndex);       \
  }                                                                                         \
  void name##HalfJob(QUARL_JOB_PARAMS) {                                                    \
    (void)reserved1;                                                                        \
    (void)reserved2;                                                                        \
    RunBinaryJob<BinaryMode::kFlat, halfBlocks, Half, HalfOp>(jobData, ranges, jobIndex);   \
  }                                                                                         \
  void name##ScalarJob(QUARL_JOB_PARAMS) {                                                  \
    (void)reserved1;                                                                        \
    (void)reserved2;                                                                        \
    RunBinaryJob<BinaryMode::kScalar, f32Blocks, float, Op>(jobData, ranges, jobIndex);     \
  }                                                                                         \
  void name##ScalarHalfJob(QUARL_JOB_PARAMS) {                                              \
    (void)reserved1;                                                                        \
    (void)reserved2;                                                                        \
    RunBinaryJob<BinaryMode::kScalar, halfBlocks, Half, HalfOp>(jobData, ranges, jobIndex); \
  }

}  // namespace quarl::QUARL_BUILD_NS
