// The frame of every flat unary job: dst[i] = op(src[i]) for every index the
// host hands out, on f32 or binary16 storage.
//
// Per range: the record is read again; indices run in ascending order; the
// vector path runs only when the range holds a block and the destination does
// not start within the (largest) block's bytes after the source, so in-place
// runs and near overlaps take the element-by-element path and never read an
// element after it was overwritten.  Vector blocks come first, then the
// element tail.  binary16 elements are widened once, computed in f32 and
// narrowed once, except for operations that also define OnHalves: their
// binary16 jobs compute the same bits directly on the 16-bit patterns.
//
// An operation is a struct with `template <class V> V operator()(V x) const`
// over the lane types of the SIMD layer, and optionally
// `template <class H> H OnHalves(H h) const` over the 16-bit lane types;
// operations with parameters declare `static constexpr bool kHasParams = true`
// and take (param0, param1).
#pragma once

#include "frame/build.h"

#include <concepts>
#include <cstdint>
#include <type_traits>

#include "frame/job_support.h"
#include "tensor/common/half.h"
#include "tensor/common/simd.h"
#include "tensor/common/streaming.h"

namespace quarl::QUARL_BUILD_NS {

// The vector blocks of one job in the build being compiled: blocks of `large`
// elements, then blocks of `small` for what is left (0: none), then single
// elements.  The vector path starts from `minimum` elements (0: from the
// smallest block).  large == 0: always element by element.  `stream`: the
// blocks go about as fast as memory, so a range whose output cannot stay in
// the caches stores them streaming (see StreamsOutput).
struct UnaryBlocks {
  int32_t large = 0;
  int32_t small = 0;
  int32_t minimum = 0;
  bool stream = false;
};

// The lane type a block of `elements` is computed in.
template <int32_t elements>
using BlockLanes = std::conditional_t<kAvx2 && elements % 8 == 0,
#if QUARL_AVX2
                                      F32x8,
#else
                                      F32x4,
#endif
                                      F32x4>;

// The vectors of one block of `elements`.
template <int32_t elements>
inline constexpr int kBlockGroups = elements / kLanes<BlockLanes<elements>>;

// Loads the block of `elements` at p (SSE2 binary16: 16-byte loads widened in
// two groups of four).
template <int32_t elements, class T>
inline void LoadBlock(const T* p, BlockLanes<elements>* x) {
  using V = BlockLanes<elements>;
  constexpr int L = kLanes<V>;
  constexpr int groups = kBlockGroups<elements>;
  static_assert(elements % L == 0, "a block is a whole number of vectors");
  if constexpr (!kAvx2 && std::is_same_v<T, Half> && groups % 2 == 0) {
    for (int g = 0; g < groups; g += 2) LoadHalfPair(p + g * L, x[g], x[g + 1]);
  } else {
    for (int g = 0; g < groups; ++g) x[g] = Load<V>(p + g * L);
  }
}

// Stores the block of `elements` at p, with streaming stores where `stream`.
template <int32_t elements, bool stream, class T>
inline void StoreBlock(T* p, const BlockLanes<elements>* x) {
  using V = BlockLanes<elements>;
  constexpr int L = kLanes<V>;
  constexpr int groups = kBlockGroups<elements>;
  if constexpr (!kAvx2 && std::is_same_v<T, Half> && groups % 2 == 0) {
#if !QUARL_AVX2
    for (int g = 0; g < groups; g += 2) StoreHalfPairAs<stream>(p + g * L, x[g], x[g + 1]);
#endif
  } else {
    for (int g = 0; g < groups; ++g) StoreAs<stream>(p + g * L, x[g]);
  }
}

// Computes the block of `elements` at i: every input of the block is loaded
// before any output is stored.
template <int32_t elements, bool stream, class T, class Op>
inline void RunUnaryBlock(const T* src, T* dst, int64_t i, const Op& op) {
  constexpr int groups = kBlockGroups<elements>;
  if constexpr (stream) RequestAhead(src + i, elements * int64_t{sizeof(T)});
  BlockLanes<elements> x[groups];
  LoadBlock<elements>(src + i, x);
  for (int g = 0; g < groups; ++g) x[g] = op(x[g]);
  StoreBlock<elements, stream>(dst + i, x);
}

// dst - src in bytes as an unsigned number: a destination before the source
// wraps to a large difference.
template <class T>
inline uint64_t DestinationGap(const T* src, const T* dst) {
  return reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src);
}

// Whether blocks of `elements` may run as pairs (see RunUnaryBlocks): in the
// SSE2 build a pair of four-element binary16 blocks widens and narrows as
// one 16-byte group of eight.
template <int32_t elements, class T>
inline constexpr bool kPairsBlocks = !kAvx2 && std::is_same_v<T, Half> && elements == 4;

// Computes whole blocks of `elements` from i upward while they fit below end.
// Two blocks per turn of the loop, each stored before the next is loaded,
// which is the one-block order for any placement of dst.  Where dst starts
// two blocks or more after src, or before it, the second block's inputs are
// not among the first block's outputs, so loading both before storing
// either reads the same values: such blocks may run as pairs.
template <int32_t elements, bool stream, class T, class Op>
inline void RunUnaryBlocks(const T* src, T* dst, int64_t& i, int64_t end, const Op& op) {
  if constexpr (kPairsBlocks<elements, T>) {
    if (DestinationGap(src, dst) >= 2 * elements * sizeof(T)) {
      for (; i + 2 * elements <= end; i += 2 * elements) {
        RunUnaryBlock<2 * elements, stream>(src, dst, i, op);
      }
    }
  }
  for (; i + 2 * elements <= end; i += 2 * elements) {
    RunUnaryBlock<elements, stream>(src, dst, i, op);
    RunUnaryBlock<elements, stream>(src, dst, i + elements, op);
  }
  if (i + elements <= end) {
    RunUnaryBlock<elements, stream>(src, dst, i, op);
    i += elements;
  }
}

// True when the range [begin, end) of a job with `blocks` takes the vector
// path: it holds the smallest block (and `minimum` elements), and the
// destination does not start within the largest block's bytes after the
// source.
template <UnaryBlocks blocks, class T>
inline bool TakesVectorPath(const T* src, T* dst, int64_t begin, int64_t end) {
  if constexpr (blocks.large > 0) {
    constexpr int64_t smallest = blocks.small > 0 ? blocks.small : blocks.large;
    constexpr int64_t minimum = blocks.minimum > smallest ? blocks.minimum : smallest;
    // (A destination before the source takes the vector path.)
    return end - begin >= minimum &&
           DestinationGap(src, dst) >= static_cast<uint64_t>(blocks.large) * sizeof(T);
  } else {
    (void)src, (void)dst, (void)begin, (void)end;
    return false;
  }
}

// An operation whose binary16 job can work on the bit patterns: OnHalves
// gives, lane by lane, exactly FloatToHalf(op(HalfToFloat(h))) of this build,
// without widening; a NaN result is a NaN there too, with the same bits
// wherever the f32 form's NaN does not hang on the compiler's choice of
// operand order (ReLU's x + |x| does).
template <class Op>
concept HalfPatternOp = requires(const Op& op, U16x1 h) {
  { op.OnHalves(h) } -> std::same_as<U16x1>;
};

// The vectors of a binary16 range on the bit patterns from i upward: 16
// (AVX2) and 8 lanes, each loaded before it is stored, with streaming stores
// where `stream`.
template <bool stream, class Op>
inline void RunHalfPatternVectors(const Half* src, Half* dst, int64_t& i, int64_t end, const Op& op) {
  auto vector = [&](auto lanes) {
    using H = decltype(lanes);
    if constexpr (stream) RequestAhead(src + i, kHalfLanes<H> * int64_t{sizeof(Half)});
    const H h = op.OnHalves(LoadHalves<H>(src + i));
    if constexpr (stream) {
      StreamHalves(dst + i, h);
    } else {
      StoreHalves(dst + i, h);
    }
    i += kHalfLanes<H>;
  };
#if QUARL_AVX2
  while (i + 32 <= end) vector(U16x16{}), vector(U16x16{});
  if (i + 16 <= end) vector(U16x16{});
#else
  while (i + 16 <= end) vector(U16x8{}), vector(U16x8{});
#endif
  if (i + 8 <= end) vector(U16x8{});
}

// One range of a binary16 job on the bit patterns: the same path choice as
// the widening frame, the vectors, then single elements.  The vector path
// runs only when the destination is at least one block past the source.
template <UnaryBlocks blocks, class Op>
inline void RunHalfPatternLoop(const Half* src, Half* dst, int64_t begin, int64_t end, const Op& op) {
  int64_t i = begin;
  if (TakesVectorPath<blocks>(src, dst, begin, end)) {
    RunStoring<blocks.stream>(StreamsOutput(dst + begin, (end - begin) * int64_t{sizeof(Half)}),
                              [&](auto stream) { RunHalfPatternVectors<stream()>(src, dst, i, end, op); });
  }
  for (; i < end; ++i) dst[i] = op.OnHalves(U16x1{src[i]}).v;
}

// An operation with several pattern forms picks one per range:
// op.WithPatternForm(f) calls f with a small operation that computes its
// OnHalves for the record's parameters, so that each form gets a loop of its
// own with only its own constants.
template <class Op>
concept ChoosesPatternForm = requires(const Op& op) { op.WithPatternForm([](const auto&) {}); };

template <UnaryBlocks blocks, class Op>
inline void RunHalfPatternRange(const Half* src, Half* dst, int64_t begin, int64_t end, const Op& op) {
  if constexpr (ChoosesPatternForm<Op>) {
    op.WithPatternForm([&](const auto& form) { RunHalfPatternLoop<blocks>(src, dst, begin, end, form); });
  } else {
    RunHalfPatternLoop<blocks>(src, dst, begin, end, op);
  }
}

// Whether blocks computed in f32 may stream: in the SSE2 build the software
// conversions of binary16 blocks take longer than their memory traffic.
template <UnaryBlocks blocks, class T>
inline constexpr bool kStreamsBlocks = blocks.stream && (kAvx2 || !std::is_same_v<T, Half>);

// One range [begin, end) of a unary job.
template <UnaryBlocks blocks, class T, class Op>
inline void RunUnaryRange(const T* src, T* dst, int64_t begin, int64_t end, const Op& op) {
  if constexpr (std::is_same_v<T, Half> && HalfPatternOp<Op>) {
    RunHalfPatternRange<blocks>(src, dst, begin, end, op);
  } else {
    int64_t i = begin;
    if constexpr (blocks.large > 0) {
      if (TakesVectorPath<blocks>(src, dst, begin, end)) {
        RunStoring<kStreamsBlocks<blocks, T>>(
            StreamsOutput(dst + begin, (end - begin) * int64_t{sizeof(T)}), [&](auto stream) {
              RunUnaryBlocks<blocks.large, stream()>(src, dst, i, end, op);
              if constexpr (blocks.small > 0) RunUnaryBlocks<blocks.small, stream()>(src, dst, i, end, op);
            });
      }
    }
    for (; i < end; ++i) Store(dst + i, op(Load<F32x1>(src + i)));
  }
}

// An operation's f32 form on one block of binary16 patterns, exactly as the
// frame's f32 path computes it (widened, the operation, narrowed), for
// pattern forms that hand some blocks back.
template <class Op>
inline U16x1 ThroughFloats(U16x1 h, const Op& op) {
  return {FloatToHalf(op(F32x1{HalfToFloat(h.v)}).v)};
}
#if !QUARL_AVX2
template <class Op>
inline U16x8 ThroughFloats(U16x8 h, const Op& op) {
  __m128 lo, hi;
  HalfToFloat8(h.v, lo, hi);
  return {FloatToHalf8(op(F32x4{lo}).v, op(F32x4{hi}).v)};
}
#endif

// The quiet NaN that a binary16 NaN h becomes when it is widened and
// narrowed again: 0x7E00 with h's sign in the SSE2 build, h with its quiet
// bit set in the AVX2 build (F16C keeps the payload).
template <class H>
inline H QuietedHalfNan(H h) {
  if constexpr (kAvx2) {
    return h | SplatHalf<H>(0x0200);
  } else {
    return (h & SplatHalf<H>(0x8000)) | SplatHalf<H>(0x7E00);
  }
}

// All ones in the lanes that hold a binary16 NaN.
template <class H>
inline H HalfNanMask(H h) {
  return GtSigned(h & SplatHalf<H>(0x7FFF), SplatHalf<H>(0x7C00));
}

// The whole job: the range loop with the record read per range.
template <UnaryBlocks blocks, class T, class Op>
inline void RunUnaryJob(void* jobData, void* ranges, int32_t jobIndex) {
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    if constexpr (requires { Op::kHasParams; }) {
      const auto* data = static_cast<const UnaryParamJobData*>(jobData);
      const Op op(data->param0, data->param1);
      RunUnaryRange<blocks>(static_cast<const T*>(data->src), static_cast<T*>(data->dst), begin,
                            end, op);
    } else {
      const auto* data = static_cast<const UnaryJobData*>(jobData);
      RunUnaryRange<blocks>(static_cast<const T*>(data->src), static_cast<T*>(data->dst), begin,
                            end, Op{});
    }
  });
}

// Defines the f32 job `name` and the binary16 job `name##Half` over one
// operation, with their blocks in this build.
#define QUARL_UNARY_JOBS(name, Op, f32Blocks, halfBlocks)            \
  void name##Job(QUARL_JOB_PARAMS) {                                  \
    (void)reserved1;                                                  \
    (void)reserved2;                                                  \
    RunUnaryJob<f32Blocks, float, Op>(jobData, ranges, jobIndex);     \
  }                                                                   \
  void name##HalfJob(QUARL_JOB_PARAMS) {                              \
    (void)reserved1;                                                  \
    (void)reserved2;                                                  \
    RunUnaryJob<halfBlocks, Half, Op>(jobData, ranges, jobIndex);     \
  }

}  // namespace quarl::QUARL_BUILD_NS
