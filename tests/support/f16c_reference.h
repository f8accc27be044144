// The processor's own binary16 conversions (F16C), compiled for that
// instruction set only inside these functions, as an oracle for the
// library's conversions.  Callers check HasF16c() first.
#pragma once

#include <cstdint>

namespace quarl::test {

bool HasF16c();

// F16C widening of one value.
float F16cHalfToFloat(uint16_t h);
// F16C narrowing with round-to-nearest-even (the default MXCSR mode).
uint16_t F16cFloatToHalf(float f);
// F16C narrowing rounding toward zero.
uint16_t F16cFloatToHalfTruncated(float f);
// n values at a time (n any size).
void F16cFloatToHalfArray(const float* src, uint16_t* dst, int64_t n);

// What the SSE2 build's narrowing must give: F16C's nearest value except
// that an exact tie between two binary16 values rounds away from zero and
// every NaN becomes 0x7E00 with its sign.  Ties are found from the truncated
// F16C result and the exact midpoint in double precision.
uint16_t Sse2FloatToHalfExpected(float f);

// An exact widening written from the binary16 definition, in double.
double HalfValue(uint16_t h);

uint32_t Bits(float f);
float FromBits(uint32_t u);

}  // namespace quarl::test
