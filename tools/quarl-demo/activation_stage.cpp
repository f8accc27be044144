// Stage 3: activations.  ReLU, sigmoid, tanh, erf and exp over 16 Mi f32
// values and over 16 Mi binary16 values, every output checked against a
// double-precision reference, each job timed beside memcpy of its bytes.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "demo.h"

namespace quarl::demo {

namespace {

constexpr int32_t kElements = 16 << 20;
// Timed runs per job: tanh works element by element and is slow enough that
// the demo's usual count would dominate its runtime.
constexpr int kRuns = 3;

// How a job's outputs are judged against its reference r (in double):
//   kExact     the bits of r narrowed to the storage (NaN: any NaN);
//   kUlps      within `bound` units in the last place of r narrowed to the
//              storage, counted across zero and into the subnormals;
//   kAbsolute  within `bound` of r, plus one unit in the last place of the
//              storage for the final rounding.
enum class Judgement { kExact, kUlps, kAbsolute };

struct Activation {
  const char* f32Job;
  const char* halfJob;
  const char* formula;  // the reference, as printed
  double (*reference)(double x);
  Judgement judgement;
  double f32Bound;
  double halfBound;
  // f32 inputs below this may give +0 as well: where exp(-x) overflows f32,
  // sigmoid's formula 1 / (exp(-x) + 1) is +0 although the true value is a
  // subnormal.  -inf for every other job.
  float zeroBelow;
};

// x > 0 ? x : +0, as ReLU's formula (x + abs(x)) * 0.5 gives it in f32: from
// 2^127 on the sum overflows to +inf, and -inf + inf is NaN.
double ReluReference(double x) {
  if (std::isnan(x) || x == -INFINITY) return NAN;
  if (x <= 0) return 0.0;
  return x >= 0x1p127 ? INFINITY : x;
}
double SigmoidReference(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double TanhReference(double x) { return std::tanh(x); }
double ErfReference(double x) { return std::erf(x); }
double ExpReference(double x) { return std::exp(x); }

constexpr float kNoZeroBelow = -std::numeric_limits<float>::infinity();

// erf is the five-term rational approximation, whose own error reaches
// 1.5e-7; its f32 evaluation, which cancels in 1 - e * p near zero, adds up
// to about 5e-7 more.  An ulp bound cannot hold there (erf(1e-10) is +0).
const Activation kActivations[] = {
    {"ReluJob", "ReluHalfJob", "x > 0 ? x : +0", ReluReference, Judgement::kExact, 0, 0,
     kNoZeroBelow},
    {"SigmoidJob", "SigmoidHalfJob", "1 / (1 + exp(-x))", SigmoidReference, Judgement::kUlps, 3, 1,
     -88.72f},
    {"TanhJob", "TanhHalfJob", "tanh(x)", TanhReference, Judgement::kUlps, 2, 1, kNoZeroBelow},
    {"ErfJob", "ErfHalfJob", "erf(x)", ErfReference, Judgement::kAbsolute, 1e-6, 1e-6,
     kNoZeroBelow},
    {"ExpJob", "ExpHalfJob", "exp(x)", ExpReference, Judgement::kUlps, 2, 1, kNoZeroBelow},
};

// The two storages, as the judge sees them: a code is the stored bits.
struct F32Storage {
  using Code = uint32_t;
  static Code Narrow(double r) { return Bits(static_cast<float>(r)); }
  static double Value(Code c) { return FromBits(c); }
  static bool IsNan(Code c) { return (c & 0x7FFFFFFFu) > 0x7F800000u; }
  // Ordered so that adjacent values differ by one; -0 and +0 coincide.
  static int64_t Ordered(Code c) {
    return (c & 0x80000000u) ? -int64_t{c & 0x7FFFFFFFu} : int64_t{c};
  }
  // The spacing of f32 values at |r| (the subnormal spacing below 2^-126).
  static double Ulp(double r) {
    const double m = std::fabs(r);
    if (!(m >= 0x1p-126)) return 0x1p-149;
    int e = 0;
    std::frexp(m, &e);
    return std::ldexp(1.0, e - 24);
  }
};

struct HalfStorage {
  using Code = uint16_t;
  static Code Narrow(double r) {
    return ReferenceFloatToHalf(static_cast<float>(r), /*tiesAwayFromZero=*/false);
  }
  static double Value(Code c) {
    static const std::vector<float> widened = [] {
      std::vector<float> all(65536);
      for (uint32_t h = 0; h < 65536; ++h) all[h] = ReferenceHalfToFloat(static_cast<uint16_t>(h));
      return all;
    }();
    return widened[c];
  }
  static bool IsNan(Code c) { return (c & 0x7FFFu) > 0x7C00u; }
  static int64_t Ordered(Code c) { return (c & 0x8000u) ? -int64_t{c & 0x7FFFu} : int64_t{c}; }
  static double Ulp(double r) {
    const double m = std::fabs(r);
    if (!(m >= 0x1p-14)) return 0x1p-24;
    int e = 0;
    std::frexp(m, &e);
    return std::ldexp(1.0, e - 11);
  }
};

struct Verdict {
  bool ok;
  double error;  // in the judgement's unit: ulps, or absolute
};

// Judges `got` for input x against the reference and its value narrowed to
// the storage, `expected`.
template <class S>
Verdict Judge(const Activation& a, double bound, float x, double reference,
              typename S::Code expected, typename S::Code got) {
  if (std::isnan(reference)) return {S::IsNan(got), 0};
  if (S::IsNan(got)) return {false, INFINITY};
  switch (a.judgement) {
    case Judgement::kExact:
      return {got == expected, got == expected ? 0.0 : INFINITY};
    case Judgement::kUlps: {
      if (x < a.zeroBelow && got == 0) return {true, 0};
      const double d = std::fabs(static_cast<double>(S::Ordered(got) - S::Ordered(expected)));
      return {d <= bound, d};
    }
    case Judgement::kAbsolute: {
      if (S::Value(got) == reference) return {true, 0};  // infinities included
      const double err = std::fabs(S::Value(got) - reference);
      return {err <= bound + S::Ulp(reference), err};
    }
  }
  return {false, INFINITY};
}

// Edges of the five functions: signed zeros and infinities, NaNs, the
// overflow and underflow points of exp (and so of sigmoid), tanh's and erf's
// saturation, ReLU's overflow at 2^127, subnormals.
// clang-format off
constexpr uint32_t kSpecialFloats[] = {
    0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x7F800001,
    0x7F7FFFFF, 0xFF7FFFFF, 0x7F000000 /* 2^127 */, 0x7EFFFFFF, 0x00000001, 0x80000001,
    0x00800000, 0x807FFFFF, 0x42B17217 /* 88.72283 */, 0x42B17218, 0xC2B17217, 0xC2B17218,
    0xC2AEAC50 /* -87.33655 */, 0xC2CFF1B4 /* -103.97208 */, 0xC2CFF1B5, 0xC2D00000 /* -104 */,
    0xC2D00001, 0x42D00000, 0x42C80000 /* 100 */, 0x4195B844 /* 18.714973 */, 0x4195B845,
    0xC195B845, 0x41233333 /* 10.2 */, 0xC1233333, 0x3F800000, 0xBF800000, 0x3F000000,
    0xBF000000, 0x33800000 /* 2^-24 */, 0xB3800000,
};
// clang-format on

// A varied f32 input for index i: half of them uniform in [-8, 8], as
// activations are, the rest wide, tiny, special or any bit pattern.
float ActivationInput(uint32_t i) {
  const uint64_t r = Mix(i);
  const uint32_t low = static_cast<uint32_t>(r);
  const uint32_t high = static_cast<uint32_t>(r >> 32);
  const uint32_t sign = high & 0x80000000u;
  switch (i & 7) {
    case 4:  // magnitudes 2^-20 to 2^8: saturation, overflow and underflow
      return FromBits(sign | (107u + high % 28u) << 23 | (low & 0x7FFFFFu));
    case 5:
      return FromBits(
          kSpecialFloats[(i >> 3) % (sizeof kSpecialFloats / sizeof kSpecialFloats[0])]);
    case 6:  // below 2^-20, subnormals included
      return FromBits(sign | (high % 107u) << 23 | (low & 0x7FFFFFu));
    case 7:
      return FromBits(low);
    default:
      return static_cast<float>(low >> 8) * 0x1p-20f - 8.0f;
  }
}

struct Row {
  const char* job;
  const char* formula;
  std::string bound;
  Judgement judgement;
  WorkerTally total;
  PairedTiming timing;
  double trafficBytes = 0;
  std::vector<std::string> mismatches;
};

std::string BoundText(Judgement j, double bound) {
  char text[48];
  switch (j) {
    case Judgement::kExact:
      return "exact";
    case Judgement::kUlps:
      std::snprintf(text, sizeof text, "%g ulp", bound);
      return text;
    case Judgement::kAbsolute:
      std::snprintf(text, sizeof text, "%.1e + 1 ulp", bound);
      return text;
  }
  return "";
}

std::string WorstText(Judgement j, double worst) {
  char text[32];
  if (j == Judgement::kExact) return "exact";
  if (j == Judgement::kAbsolute) {
    std::snprintf(text, sizeof text, "%.2e", worst);
  } else {
    std::snprintf(text, sizeof text, "%.0f ulp", worst);
  }
  return text;
}

// Runs one job over `src`, times it beside memcpy of the same bytes and
// judges every output; input(i, &x, &reference, &expected) gives element i's
// value, its reference and the reference narrowed to the storage.
template <class S, class Input>
Row RunActivation(Demo& demo, const Activation& a, const char* job, double bound,
                  const Array<typename S::Code>& src, const Array<typename S::Code>& dst,
                  typename S::Code poison, const Input& input) {
  using Code = typename S::Code;
  ParallelFor(demo.host, kElements, [&](int32_t begin, int32_t end, int32_t) {
    std::fill(dst.data() + begin, dst.data() + end, poison);
  });
  UnaryJobData record{src.data(), dst.data()};
  Row row{job, a.formula, BoundText(a.judgement, bound), a.judgement, {}, {}, 0, {}};
  row.trafficBytes = 2.0 * sizeof(Code) * kElements;
  row.timing =
      demo.TimeAgainstMemcpy(demo.Entry(job), &record, kElements, 2 * int64_t{sizeof(Code)}, kRuns);

  MismatchLog log;
  row.total = demo.Check(
      kElements,
      [&](int32_t begin, int32_t end, WorkerTally& tally, MismatchLog& mismatches) {
        for (int32_t i = begin; i < end; ++i) {
          float x;
          double reference;
          Code expected;
          input(i, &x, &reference, &expected);
          const Code got = dst[i];
          const Verdict v = Judge<S>(a, bound, x, reference, expected, got);
          ++tally.checked;
          if (std::isnan(reference)) ++tally.special;
          if (v.ok) {
            tally.worst = std::max(tally.worst, v.error);
            continue;
          }
          ++tally.mismatches;
          char line[160];
          std::snprintf(line, sizeof line,
                        "%s index %d: x = %.9g gave %.9g (bits 0x%0*X), reference %.9g", job, i,
                        static_cast<double>(x), S::Value(got), static_cast<int>(2 * sizeof(Code)),
                        static_cast<unsigned>(got), reference);
          mismatches.Add(line);
        }
      },
      log);
  row.mismatches = log.lines();
  return row;
}

void PrintRow(const Row& r) {
  const double jobGBs = r.trafficBytes / r.timing.job * 1e-9;
  const double copyGBs = r.trafficBytes / r.timing.anchor * 1e-9;
  std::printf("  %-15s %-18s %-16s %-9s %9" PRId64 " %8.2f %8.3f %7.2f %7.2f %6.2f\n", r.job,
              r.formula, r.bound.c_str(),
              r.total.mismatches ? "-" : WorstText(r.judgement, r.total.worst).c_str(),
              r.total.mismatches, r.timing.job * 1e3, kElements / r.timing.job * 1e-9, jobGBs,
              copyGBs, jobGBs / copyGBs);
  for (const std::string& line : r.mismatches) std::printf("    MISMATCH %s\n", line.c_str());
}

}  // namespace

// The f32 jobs run over varied values (half of them uniform in [-8, 8]), the
// binary16 jobs over every binary16 pattern 256 times; each output is judged
// against the job's reference in double precision on the (widened) input.
bool RunActivationStage(Demo& demo) {
  std::printf(
      "ReLU, sigmoid, tanh, erf and exp, out of place, on %d Mi f32 values (half uniform in\n"
      "[-8, 8], the rest wide, tiny, special and any bit pattern) and %d Mi binary16 values\n"
      "(every pattern %d times); references in double precision, NaN for NaN; ulps of the\n"
      "storage; best of %d runs beside memcpy of the same bytes (GB/s: read + written)\n",
      kElements >> 20, kElements >> 20, kElements >> 16, kRuns);
  std::printf("  %-15s %-18s %-16s %-9s %9s %8s %8s %7s %7s %6s\n", "job", "reference", "bound",
              "worst", "wrong", "ms", "G elem/s", "GB/s", "memcpy", "ratio");

  Array<uint32_t> floats(kElements);  // f32 bits
  Array<uint32_t> floatOut(kElements);
  Array<uint16_t> halves(kElements);
  Array<uint16_t> halfOut(kElements);
  ParallelFor(demo.host, kElements, [&](int32_t begin, int32_t end, int32_t) {
    for (int32_t i = begin; i < end; ++i) {
      floats[i] = Bits(ActivationInput(static_cast<uint32_t>(i)));
      halves[i] = static_cast<uint16_t>(i);
    }
  });
  // Below -1: a value none of the five functions gives.
  const uint32_t floatPoison = Bits(-1234.5f);
  const uint16_t halfPoison = 0xE4D2;

  std::vector<Row> rows;
  for (const Activation& a : kActivations) {
    rows.push_back(
        RunActivation<F32Storage>(demo, a, a.f32Job, a.f32Bound, floats, floatOut, floatPoison,
                                  [&](int32_t i, float* x, double* reference, uint32_t* expected) {
                                    *x = FromBits(floats[i]);
                                    *reference = a.reference(*x);
                                    *expected = F32Storage::Narrow(*reference);
                                  }));
    PrintRow(rows.back());
  }
  // Every binary16 input is one of 65536: their references are computed once.
  struct HalfCase {
    float x;
    double reference;
    uint16_t expected;
  };
  std::vector<HalfCase> cases(65536);
  for (const Activation& a : kActivations) {
    for (uint32_t h = 0; h < 65536; ++h) {
      HalfCase& c = cases[h];
      c.x = ReferenceHalfToFloat(static_cast<uint16_t>(h));
      c.reference = a.reference(c.x);
      c.expected = HalfStorage::Narrow(c.reference);
    }
    rows.push_back(
        RunActivation<HalfStorage>(demo, a, a.halfJob, a.halfBound, halves, halfOut, halfPoison,
                                   [&](int32_t i, float* x, double* reference, uint16_t* expected) {
                                     const HalfCase& c = cases[halves[i]];
                                     *x = c.x;
                                     *reference = c.reference;
                                     *expected = c.expected;
                                   }));
    PrintRow(rows.back());
  }

  int64_t checked = 0, wrong = 0, nans = 0;
  bool ok = true;
  for (const Row& r : rows) {
    checked += r.total.checked;
    wrong += r.total.mismatches;
    nans += r.total.special;
    ok = ok && r.total.mismatches == 0 && r.total.checked == kElements;
  }
  std::printf("  verified %" PRId64 " outputs (%" PRId64 " with a NaN reference): %" PRId64
              " mismatches\n",
              checked, nans, wrong);
  return ok;
}

}  // namespace quarl::demo
