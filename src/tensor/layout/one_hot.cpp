// One-hot expansion of a tensor of class indices, one output element per job
// index: f32 indices to 32-bit patterns, binary16 indices to binary16 values.
#include "frame/build.h"

#include <immintrin.h>

#include <quarl/quarl.h>

#include <cstdint>

#include "frame/job_support.h"
#include "tensor/common/half.h"
#include "tensor/common/shape8.h"

namespace quarl::QUARL_BUILD_NS {
namespace {

using shape8::ToShape8;
using shape8::WrapAdd;
using shape8::WrapMul;

// v truncated toward zero; NaN, infinities and values outside the signed
// 32-bit range give INT32_MIN, so they never match a position.
inline int32_t TruncateIndex(float v) { return _mm_cvttss_si32(_mm_set_ss(v)); }

inline float IndexValue(float v) { return v; }
inline float IndexValue(Half h) { return HalfToFloat(h); }

// Writes dst[i] for i in [begin, end).  The position k on the new axis and
// the index element e come from i by the mode's chain of quotients, each
// taken from the previous one.
template <typename In, typename Out>
void OneHotRange(const OneHotJobData& r, int32_t begin, int32_t end, Out on, Out off) {
  const TensorShape8 s = ToShape8(r.indicesShape);
  const int32_t d2 = s.dims[2];
  const int32_t d6 = s.dims[6];
  const int32_t w = s.dims[7];
  const int32_t slab = WrapMul(WrapMul(WrapMul(WrapMul(s.dims[3], s.dims[4]), s.dims[5]), d6), w);
  const int32_t depth = r.depth;
  const int32_t mode = r.mode;
  const auto* indices = static_cast<const In*>(r.indices);
  auto* dst = static_cast<Out*>(r.dst);
  for (int32_t i = begin; i < end; ++i) {
    int32_t k;
    int32_t e;
    if (mode == 1) {
      k = i % depth;
      e = (i / depth) % d2;
    } else if (mode == 2) {
      const int32_t q = i / w;
      k = q % depth;
      const int32_t n = (q / depth) % d2;
      e = WrapAdd(WrapMul(n, slab), i % w);
    } else {
      const int32_t p = i / w;
      const int32_t q = p / depth;
      k = p % depth;
      const int32_t h = q % d6;
      const int32_t n = (q / d6) % d2;
      e = WrapAdd(WrapAdd(WrapMul(n, slab), WrapMul(h, w)), i % w);
    }
    dst[i] = TruncateIndex(IndexValue(indices[e])) == k ? on : off;
  }
}

}  // namespace

void OneHotJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  const auto* record = static_cast<const OneHotJobData*>(jobData);
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    OneHotRange<float, uint32_t>(*record, begin, end, record->onValue, record->offValue);
  });
}

void OneHotHalfJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  const auto* record = static_cast<const OneHotJobData*>(jobData);
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    OneHotRange<Half, Half>(*record, begin, end, FloatToHalf(BitsFloat(record->onValue)),
                            FloatToHalf(BitsFloat(record->offValue)));
  });
}

}  // namespace quarl::QUARL_BUILD_NS
