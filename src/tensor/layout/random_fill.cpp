// Pseudo-random fills, uniform and normal, into f32 or binary16 storage, from
// a 32-bit xorshift stream whose state the record carries from range to
// range.
#include "frame/build.h"

#include <quarl/quarl.h>

#include <atomic>
#include <cmath>
#include <cstdint>

#include "frame/job_support.h"
#include "tensor/common/half.h"

namespace quarl::QUARL_BUILD_NS {
namespace {

// One xorshift step (13, 17, 5).  Zero is its only fixed point; any other
// state runs through all 2^32 - 1 non-zero values.
inline uint32_t Xorshift(uint32_t s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

// A multiple of 2^-23 in [0, 1) from the top 23 bits of s, then one step.
inline float NextUniform01(uint32_t& s) {
  const float v = BitsFloat(0x3F800000u | (s >> 9)) + -1.0f;
  s = Xorshift(s);
  return v;
}

struct PolarDeviate {
  float u;
  float m;
};

// The polar method: pairs (u, v) in [-1, 1)^2 are drawn until 0 < q < 1 for
// q = v*v + u*u; then m = sqrt(-2 ln q / q), the logarithm taken in double
// precision and rounded to f32.  Only u * m is used.  s must be non-zero.
inline PolarDeviate NextNormalPolar(uint32_t& s) {
  for (;;) {
    float u = NextUniform01(s);
    u = (u + u) + -1.0f;
    float v = NextUniform01(s);
    v = (v + v) + -1.0f;
    const float q = v * v + u * u;
    if (q >= 1.0f || q == 0.0f) continue;
    const float l = static_cast<float>(std::log(static_cast<double>(q)));
    return {u, std::sqrt((l * -2.0f) / q)};
  }
}

inline float Uniform(uint32_t& s, float offset, float scale) {
  return NextUniform01(s) * scale + offset;
}

inline float Normal(uint32_t& s, float offset, float scale) {
  const PolarDeviate d = NextNormalPolar(s);
  return (d.u * scale) * d.m + offset;
}

inline float Store(float v, float*) { return v; }
inline Half Store(float v, Half*) { return FloatToHalf(v); }

// The range step: the state is read from the record at the start of every
// range and the advanced state written back at its end, so ranges taken one
// after another continue one stream.  The accesses are relaxed atomics (plain
// loads and stores) so that ranges run at the same time by several workers
// are well defined; their values then do not form one stream.
template <typename Out, float (*value)(uint32_t&, float, float), bool kZeroStateStalls>
void Fill(void* jobData, void* ranges, int32_t jobIndex) {
  auto* record = static_cast<RandomJobData*>(jobData);
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    std::atomic_ref<uint32_t> state(record->state);
    uint32_t s = state.load(std::memory_order_relaxed);
    auto* dst = static_cast<Out*>(record->dst);
    const float offset = record->offset;
    const float scale = record->scale;
    if (kZeroStateStalls && s == 0) {
      // The polar method never accepts a pair from the zero state (u = v =
      // -1 every time); such a fill stores the mean instead of hanging.
      const Out mean = Store(offset, dst);
      for (int32_t i = begin; i < end; ++i) dst[i] = mean;
      return;
    }
    for (int32_t i = begin; i < end; ++i) dst[i] = Store(value(s, offset, scale), dst);
    state.store(s, std::memory_order_relaxed);
  });
}

}  // namespace

void RandomUniformJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  Fill<float, &Uniform, false>(jobData, ranges, jobIndex);
}
void RandomUniformHalfJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  Fill<Half, &Uniform, false>(jobData, ranges, jobIndex);
}
void RandomNormalJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  Fill<float, &Normal, true>(jobData, ranges, jobIndex);
}
void RandomNormalHalfJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  Fill<Half, &Normal, true>(jobData, ranges, jobIndex);
}

}  // namespace quarl::QUARL_BUILD_NS
