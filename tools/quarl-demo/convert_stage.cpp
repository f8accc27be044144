// Stages 1 and 2: the precision conversion jobs over 64 Mi elements each way.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "demo.h"

namespace quarl::demo {

namespace {

constexpr int32_t kElements = 64 << 20;
// Bytes one element moves: a binary16 read or written, an f32 the other way.
constexpr int64_t kTrafficPerElement = 2 + 4;

std::string Hex(uint32_t v, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, v);
  return text;
}

// Exact values worth seeing among the inputs: signed zeros and infinities,
// the edges of the finite range and of the subnormals, ties that the two
// builds round apart, f32 subnormals and NaNs with various payloads.
// clang-format off
constexpr uint32_t kSpecialFloats[] = {
    0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x477FE000 /* 65504 */,
    0x477FEFFF /* 65519.996 */, 0x477FF000 /* 65520 */, 0x49742400 /* 1e6 */,
    0x7F7FFFFF, 0xFF7FFFFF, 0x33000000 /* 2^-25 */, 0x32FFFFFF, 0x33400000 /* 3 * 2^-26 */,
    0x33800000 /* 2^-24 */, 0x38800000 /* 2^-14 */, 0x387FC000 /* largest subnormal */,
    0x3F801000 /* 1 + 2^-11 */, 0x3F803000 /* 1 + 3 * 2^-11 */, 0x00000001, 0x807FFFFF,
    0x7F800001, 0xFFC00000, 0x7FFFFFFF, 0x7FC00000, 0xFFBFFFFF, 0x7FA00000,
};
// clang-format on

// A varied f32 input for index i: one of eight families in turn.
float VariedFloat(uint32_t i) {
  const uint64_t r = Mix(i);
  const uint32_t low = static_cast<uint32_t>(r);
  const uint32_t high = static_cast<uint32_t>(r >> 32);
  const uint32_t sign = high & 0x80000000u;
  switch (i & 7) {
    case 0:  // any bit pattern
      return FromBits(low);
    case 1:  // a value in the binary16 range, 2^-24 to 2^16
      return FromBits(sign | (103u + high % 41u) << 23 | (low & 0x7FFFFFu));
    case 2:    // an exact tie half-way between two binary16 magnitudes
    case 3: {  // and its f32 neighbours just below and above
      const uint16_t h = static_cast<uint16_t>(low % 0x7BFFu);
      const double mid = (static_cast<double>(ReferenceHalfToFloat(h)) +
                          static_cast<double>(ReferenceHalfToFloat(static_cast<uint16_t>(h + 1)))) /
                         2;
      float v = static_cast<float>(mid);
      if ((i & 7) == 3) v = std::nextafter(v, (high & 1) ? 0.0f : 1e9f);
      return sign ? -v : v;
    }
    case 4:  // around the binary16 subnormals, 2^-30 to 2^-13
      return FromBits(sign | (97u + high % 17u) << 23 | (low & 0x7FFFFFu));
    case 5:
      return FromBits(
          kSpecialFloats[(i >> 3) % (sizeof kSpecialFloats / sizeof kSpecialFloats[0])]);
    case 6:  // far below the binary16 range, f32 subnormals included
      return FromBits(sign | (high % 103u) << 23 | (low & 0x7FFFFFu));
    default:  // around the overflow edge, 2^14 to 2^17
      return FromBits(sign | (141u + high % 3u) << 23 | (low & 0x7FFFFFu));
  }
}

}  // namespace

// Every binary16 pattern, 1024 times over, widened by HalfToFloatJob.  A
// non-NaN result must equal the oracle's bit for bit; a NaN must come out a
// NaN of the same sign.
bool RunHalfToFloatStage(Demo& demo) {
  std::printf("HalfToFloatJob: %d Mi elements, every binary16 pattern %d times\n", kElements >> 20,
              kElements >> 16);
  Array<uint16_t> src(kElements);
  Array<float> dst(kElements);
  // Not a possible result: no binary16 widens to nonzero low fraction bits.
  const float poison = FromBits(0x3F800001u);
  ParallelFor(demo.host, kElements, [&](int32_t begin, int32_t end, int32_t) {
    for (int32_t i = begin; i < end; ++i) {
      src[i] = static_cast<uint16_t>(i);
      dst[i] = poison;
    }
  });

  UnaryJobData record{src.data(), dst.data()};
  const PairedTiming timing =
      demo.TimeAgainstMemcpy(demo.Entry("HalfToFloatJob"), &record, kElements, kTrafficPerElement);

  const bool f16c = demo.f16cOracle;
  MismatchLog log;
  const WorkerTally total = demo.Check(
      kElements,
      [&](int32_t begin, int32_t end, WorkerTally& tally, MismatchLog& mismatches) {
        for (int32_t i = begin; i < end; ++i) {
          const uint16_t h = src[i];
          const float expected = f16c ? F16cHalfToFloat(h) : ReferenceHalfToFloat(h);
          const float got = dst[i];
          bool ok;
          if (std::isnan(expected)) {
            ++tally.special;
            ok = std::isnan(got) && std::signbit(got) == std::signbit(expected);
          } else {
            ok = Bits(got) == Bits(expected);
          }
          ++tally.checked;
          if (!ok) {
            ++tally.mismatches;
            mismatches.Add("index " + std::to_string(i) + ": " + Hex(h, 4) + " gave " +
                           Hex(Bits(got), 8) + ", expected " + Hex(Bits(expected), 8));
          }
        }
      },
      log);
  return PrintReport({f16c ? "F16C" : "the plain reference", "NaNs (sign checked)", total,
                      kElements, static_cast<double>(kElements) * kTrafficPerElement, timing},
                     log, demo.repeats);
}

// Varied f32 inputs narrowed by FloatToHalfJob.  The AVX2 build must equal
// F16C bit for bit.  The SSE2 build must equal it too, except that an exact
// tie rounds away from zero and every NaN gives 0x7E00 | sign.
bool RunFloatToHalfStage(Demo& demo) {
  std::printf("FloatToHalfJob: %d Mi elements, varied f32 values (ties, subnormals, NaNs, ...)\n",
              kElements >> 20);
  Array<float> src(kElements);
  Array<uint16_t> dst(kElements);
  ParallelFor(demo.host, kElements, [&](int32_t begin, int32_t end, int32_t) {
    for (int32_t i = begin; i < end; ++i) {
      src[i] = VariedFloat(static_cast<uint32_t>(i));
      dst[i] = 0x7C01;  // a signalling NaN, which no input narrows to
    }
  });

  UnaryJobData record{src.data(), dst.data()};
  const PairedTiming timing =
      demo.TimeAgainstMemcpy(demo.Entry("FloatToHalfJob"), &record, kElements, kTrafficPerElement);

  const bool f16c = demo.f16cOracle;
  const bool avx2 = demo.processor.avx2Build;
  MismatchLog log;
  const WorkerTally total = demo.Check(
      kElements,
      [&](int32_t begin, int32_t end, WorkerTally& tally, MismatchLog& mismatches) {
        for (int32_t i = begin; i < end; ++i) {
          const float x = src[i];
          const uint16_t got = dst[i];
          const uint16_t sign = std::signbit(x) ? 0x8000u : 0u;
          const bool tie = IsHalfTie(x);
          if (tie) ++tally.special;
          uint16_t expected;
          bool ok;
          if (f16c && avx2) {
            expected = F16cFloatToHalfNearest(x);
            ok = got == expected;
          } else if (std::isnan(x) && avx2) {
            // Without F16C to ask, any quiet NaN of the input's sign.
            expected = sign | 0x7E00u;
            ok = (got & 0x8000u) == sign && (got & 0x7E00u) == 0x7E00u;
          } else if (std::isnan(x)) {
            expected = sign | 0x7E00u;
            ok = got == expected;
          } else if (f16c) {
            // A tie takes the magnitude above the truncated one.
            expected =
                tie ? static_cast<uint16_t>(sign | (F16cFloatToHalfTowardZero(std::fabs(x)) + 1))
                    : F16cFloatToHalfNearest(x);
            ok = got == expected;
          } else {
            expected = ReferenceFloatToHalf(x, /*tiesAwayFromZero=*/!avx2);
            ok = got == expected;
          }
          ++tally.checked;
          if (!ok) {
            ++tally.mismatches;
            mismatches.Add("index " + std::to_string(i) + ": " + Hex(Bits(x), 8) + " gave " +
                           Hex(got, 4) + ", expected " + Hex(expected, 4) +
                           (tie ? " (exact tie)" : ""));
          }
        }
      },
      log);
  return PrintReport({f16c ? "F16C" : "the plain reference",
                      avx2 ? "exact ties (to even)" : "exact ties (away from zero)", total,
                      kElements, static_cast<double>(kElements) * kTrafficPerElement, timing},
                     log, demo.repeats);
}

}  // namespace quarl::demo
