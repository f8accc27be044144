// Precision conversion jobs: HalfToFloatJob and FloatToHalfJob.
#include "frame/build.h"

#include "frame/job_support.h"
#include "tensor/common/half.h"
#include "tensor/common/spans.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

// Elements per vector step of each job; a range shorter than one step, or
// one whose spans overlap, is converted element by element.
constexpr int32_t kWidenBlock = kAvx2 ? 32 : 4;
constexpr int32_t kNarrowBlock = kAvx2 ? 16 : 4;

void WidenRange(const Half* src, float* dst, int64_t begin, int64_t end) {
  int64_t i = begin;
  const bool vector = end - begin >= kWidenBlock &&
                      SpansDisjoint(src + begin, (end - begin) * sizeof(Half), dst + begin,
                                    (end - begin) * sizeof(float));
  if (vector) {
    for (; i + kWidenBlock <= end; i += kWidenBlock) {
#if QUARL_AVX2
      for (int k = 0; k < kWidenBlock; k += 8) _mm256_storeu_ps(dst + i + k, LoadHalf8(src + i + k));
#else
      _mm_storeu_ps(dst + i, LoadHalf4(src + i));
#endif
    }
  }
  for (; i < end; ++i) dst[i] = HalfToFloat(src[i]);
}

void NarrowRange(const float* src, Half* dst, int64_t begin, int64_t end) {
  int64_t i = begin;
  const bool vector = end - begin >= kNarrowBlock &&
                      SpansDisjoint(src + begin, (end - begin) * sizeof(float), dst + begin,
                                    (end - begin) * sizeof(Half));
  if (vector) {
#if QUARL_AVX2
    for (; i + kNarrowBlock <= end; i += kNarrowBlock) {
      StoreHalf8(dst + i, _mm256_loadu_ps(src + i));
      StoreHalf8(dst + i + 8, _mm256_loadu_ps(src + i + 8));
    }
#else
    for (; i + 8 <= end; i += 8) {
      const __m128i packed = FloatToHalf8(_mm_loadu_ps(src + i), _mm_loadu_ps(src + i + 4));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), packed);
    }
    for (; i + kNarrowBlock <= end; i += kNarrowBlock) StoreHalf4(dst + i, _mm_loadu_ps(src + i));
#endif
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
