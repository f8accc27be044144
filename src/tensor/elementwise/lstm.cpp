// The element-wise half of one LSTM time step on f32 data: gate
// pre-activations from the input and recurrent projections, the gates, the
// new cell state and the new hidden state, one element per job index.  Every
// step is one rounded f32 operation in the order written; no fusing in
// either build.  Both builds compute every element with the one-element
// exp and tanh, so the value of an element never depends on where the
// host's range boundaries fall.
#include "frame/build.h"

#include <cstdint>

#include "frame/job_support.h"
#include "tensor/common/math.h"
#include "tensor/common/simd.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

// 1 / (exp(-v) + 1): +0 once exp(-v) overflows.
inline F32x1 Sigmoid(F32x1 v) {
  return Splat<F32x1>(1.0f) / (Exp(Splat<F32x1>(0.0f) - v) + Splat<F32x1>(1.0f));
}

// Signed 32-bit index arithmetic with wrapping, so that nothing is undefined
// if the host's offsets leave the range it promises.
inline int32_t MulWrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t AddWrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

void LstmCellStepJob(QUARL_JOB_PARAMS) {
  (void)reserved1;
  (void)reserved2;
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const auto* d = static_cast<const LstmCellStepData*>(jobData);
    const int32_t hidden = d->hidden;
    const int32_t xBase = MulWrap(MulWrap(hidden, d->batch), d->tX);
    const int32_t yBase = MulWrap(MulWrap(hidden, d->batch), d->tY);
    for (int32_t j = begin; j < end; ++j) {
      const int32_t xi = AddWrap(j, xBase);
      const int32_t ri = AddWrap(j % hidden, MulWrap(hidden, (j / hidden) % d->rBatch));
      const int32_t yi = AddWrap(j, yBase);
      const F32x1 a0 = Load<F32x1>(d->X0 + xi) + Load<F32x1>(d->R0 + ri);
      const F32x1 a1 = Load<F32x1>(d->X1 + xi) + Load<F32x1>(d->R1 + ri);
      const F32x1 a2 = Load<F32x1>(d->X2 + xi) + Load<F32x1>(d->R2 + ri);
      const F32x1 a3 = Load<F32x1>(d->X3 + xi) + Load<F32x1>(d->R3 + ri);
      const F32x1 i = Sigmoid(a0);
      const F32x1 g = Tanh(a1);
      const F32x1 f = Sigmoid(a2);
      const F32x1 o = Sigmoid(a3);
      const F32x1 c = i * g + f * Load<F32x1>(d->cPrev + ri);
      const F32x1 h = o * Tanh(c);
      Store(d->Y + yi, h);
      Store(d->Hout + j, h);
      Store(d->Cout + j, c);
    }
  });
}

}  // namespace quarl::QUARL_BUILD_NS
