// Oracles for binary16 conversions: the processor's F16C instructions (these
// functions alone are compiled for F16C, and run only when CPUID reports it)
// and a plain conversion in double precision for processors without it.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "demo.h"

namespace quarl::demo {

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

float FromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

__attribute__((target("avx,f16c"))) float F16cHalfToFloat(uint16_t h) { return _cvtsh_ss(h); }

__attribute__((target("avx,f16c"))) uint16_t F16cFloatToHalfNearest(float x) {
  return static_cast<uint16_t>(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT));
}

__attribute__((target("avx,f16c"))) uint16_t F16cFloatToHalfTowardZero(float x) {
  return static_cast<uint16_t>(_cvtss_sh(x, _MM_FROUND_TO_ZERO));
}

namespace {

// |x| measured in units of the binary16 spacing at its magnitude: the
// integer part counts whole units above the binary16 value just below |x|
// (subnormal spacing 2^-24 below 2^-14, 2^(e-10) in binade [2^e, 2^(e+1))).
// Exact in double: x has 24 significant bits and the divisor is a power of 2.
// `binade` receives e (or -14 for subnormals).
double HalfUnits(double magnitude, int* binade) {
  int e = -14;
  if (magnitude >= 0x1p-14) {
    std::frexp(magnitude, &e);  // magnitude in [2^(e-1), 2^e)
    e -= 1;
  }
  *binade = e;
  return std::ldexp(magnitude, -(e - 10));
}

}  // namespace

float ReferenceHalfToFloat(uint16_t h) {
  const bool negative = (h & 0x8000u) != 0;
  const int exponent = (h >> 10) & 31;
  const int fraction = h & 1023;
  if (exponent == 31) {
    const uint32_t bits =
        (negative ? 0x80000000u : 0u) | 0x7F800000u | static_cast<uint32_t>(fraction) << 13;
    return FromBits(bits);
  }
  const double magnitude =
      exponent == 0 ? std::ldexp(fraction, -24) : std::ldexp(1024 + fraction, exponent - 25);
  return static_cast<float>(negative ? -magnitude : magnitude);
}

uint16_t ReferenceFloatToHalf(float x, bool tiesAwayFromZero) {
  const uint16_t sign = std::signbit(x) ? 0x8000u : 0u;
  if (std::isnan(x)) return sign | 0x7E00u;
  const double magnitude = std::fabs(static_cast<double>(x));
  if (magnitude >= 65520.0) return sign | 0x7C00u;  // also the infinities
  int binade = 0;
  const double units = HalfUnits(magnitude, &binade);
  const double whole = std::floor(units);
  const double rest = units - whole;
  double rounded = whole;
  if (rest > 0.5 || (rest == 0.5 && (tiesAwayFromZero || std::fmod(whole, 2.0) != 0.0))) {
    rounded += 1.0;
  }
  // Subnormals: the unit count is the bit pattern.  Normals: the binade's
  // exponent field plus the fraction; 2048 units carry into the next binade
  // (and from 65504 into the infinity), as the bit patterns do.
  const uint32_t bits =
      binade == -14 && rounded < 1024.0
          ? static_cast<uint32_t>(rounded)
          : (static_cast<uint32_t>(binade + 15) << 10) + static_cast<uint32_t>(rounded - 1024.0);
  return static_cast<uint16_t>(sign | bits);
}

bool IsHalfTie(float x) {
  if (!std::isfinite(x)) return false;
  const double magnitude = std::fabs(static_cast<double>(x));
  if (magnitude >= 65536.0) return false;
  int binade = 0;
  const double units = HalfUnits(magnitude, &binade);
  return units - std::floor(units) == 0.5;
}

}  // namespace quarl::demo
