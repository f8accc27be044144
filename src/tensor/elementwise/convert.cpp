// Precision conversion jobs: HalfToFloatJob and FloatToHalfJob.
#include "frame/build.h"

#include "frame/job_support.h"
#include "tensor/common/half.h"
#include "tensor/common/simd.h"
#include "tensor/common/spans.h"
#include "tensor/common/streaming.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

// Elements per vector step of each job; a range shorter than one step, or
// one whose spans overlap, is converted element by element.
constexpr int32_t kWidenBlock = kAvx2 ? 32 : 4;
constexpr int32_t kNarrowBlock = kAvx2 ? 16 : 4;

// The vector steps of a range from i while they fit below end, with
// streaming stores where `stream` (see StreamsOutput).
// The widest lane type of the build.
#if QUARL_AVX2
using Wide = F32x8;
#else
using Wide = F32x4;
#endif

template <bool stream>
void WidenSteps(const Half* src, float* dst, int64_t& i, int64_t end) {
  for (; i + kWidenBlock <= end; i += kWidenBlock) {
    if constexpr (stream) RequestAhead(src + i, kWidenBlock * int64_t{sizeof(Half)});
    for (int k = 0; k < kWidenBlock; k += kLanes<Wide>) StoreAs<stream>(dst + i + k, Load<Wide>(src + i + k));
  }
}

template <bool stream>
void NarrowSteps(const float* src, Half* dst, int64_t& i, int64_t end) {
#if QUARL_AVX2
  for (; i + kNarrowBlock <= end; i += kNarrowBlock) {
    if constexpr (stream) RequestAhead(src + i, kNarrowBlock * int64_t{sizeof(float)});
    for (int k = 0; k < kNarrowBlock; k += 8) StoreAs<stream>(dst + i + k, Load<F32x8>(src + i + k));
  }
#else
  for (; i + 8 <= end; i += 8) {
    if constexpr (stream) RequestAhead(src + i, 8 * int64_t{sizeof(float)});
    StoreHalfPairAs<stream>(dst + i, Load<F32x4>(src + i), Load<F32x4>(src + i + 4));
  }
  for (; i + kNarrowBlock <= end; i += kNarrowBlock) StoreHalf4(dst + i, _mm_loadu_ps(src + i));
#endif
}

void WidenRange(const Half* src, float* dst, int64_t begin, int64_t end) {
  int64_t i = begin;
  const bool vector = end - begin >= kWidenBlock &&
                      SpansDisjoint(src + begin, (end - begin) * sizeof(Half), dst + begin,
                                    (end - begin) * sizeof(float));
  if (vector) {
    RunStoring<true>(StreamsOutput(dst + begin, (end - begin) * int64_t{sizeof(float)}),
                     [&](auto stream) { WidenSteps<stream()>(src, dst, i, end); });
  }
  for (; i < end; ++i) dst[i] = HalfToFloat(src[i]);
}

void NarrowRange(const float* src, Half* dst, int64_t begin, int64_t end) {
  int64_t i = begin;
  const bool vector = end - begin >= kNarrowBlock &&
                      SpansDisjoint(src + begin, (end - begin) * sizeof(float), dst + begin,
                                    (end - begin) * sizeof(Half));
  if (vector) {
    RunStoring<true>(StreamsOutput(dst + begin, (end - begin) * int64_t{sizeof(Half)}),
                     [&](auto stream) { NarrowSteps<stream()>(src, dst, i, end); });
  }
  for (; i < end; ++i) dst[i] = FloatToHalf(src[i]);
}

}  // namespace

// dst[i] = HalfToFloat(src[i]) for every index handed out.
void HalfToFloatJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    // The record is read again for every range.
    const auto* data = static_cast<const UnaryJobData*>(jobData);
    WidenRange(static_cast<const Half*>(data->src), static_cast<float*>(data->dst), begin, end);
  });
}

// dst[i] = FloatToHalf(src[i]) for every index handed out.
void FloatToHalfJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const auto* data = static_cast<const UnaryJobData*>(jobData);
    NarrowRange(static_cast<const float*>(data->src), static_cast<Half*>(data->dst), begin, end);
  });
}

}  // namespace quarl::QUARL_BUILD_NS
