// The binary16 jobs whose result the library computes on the bit patterns
// (ReLU, clip, round, negation, absolute value, and ReLU6, floor and ceiling in
// the SSE2 build; the AVX2 build computes those three in f32) against the
// widen / f32 job / narrow chain of the same build, bit for bit, NaNs
// included, for all 65536 inputs on the vector path, the element path and on
// all workers; and their values against plain references written here.
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <cmath>

#include "unary_support.h"

namespace quarl::test {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();

struct PatternCase {
  const char* job;  // the f32 job; the binary16 job is job + "Half"
  float p0, p1;
};

float ClipRef(float x, float lo, float hi) {
  const float h = (hi < x || std::isnan(x)) ? hi : x;
  return (lo > h || std::isnan(h)) ? lo : h;
}

// Clip bounds: ordinary, crossed, NaN, signed zeros, infinite, not binary16
// values (rounded either way), beyond the binary16 range, in the subnormals,
// exact binary16 ties (where the two builds narrow differently), and bounds
// on both sides of zero (clamped on the patterns themselves) up to the
// largest finite values and the infinities.
const PatternCase kCases[] = {
    {"Relu", 0, 0},
    {"Relu6", 0, 0},
    {"Round", 0, 0},
    {"Floor", 0, 0},
    {"Ceil", 0, 0},
    {"Neg", 0, 0},
    {"Abs", 0, 0},
    {"Clip", -1.5f, 2.25f},
    {"Clip", 3.0f, -3.0f},
    {"Clip", kNan, 1.0f},
    {"Clip", -1.0f, kNan},
    {"Clip", kNan, kNan},
    {"Clip", -0.0f, 0.0f},
    {"Clip", 0.0f, -0.0f},
    {"Clip", -0.0f, -0.0f},
    {"Clip", 0.0f, 0.0f},
    {"Clip", -kInf, kInf},
    {"Clip", kInf, -kInf},
    {"Clip", 0.1f, 0.2f},
    {"Clip", -0.3f, 0.7f},
    {"Clip", 1e-8f, 70000.0f},
    {"Clip", -65520.0f, 65519.0f},
    {"Clip", -6e-8f, 3e-8f},
    {"Clip", -0x1p-25f, 0x1p-25f},
    {"Clip", 1.0f + 0x1p-11f, 1.0f + 3 * 0x1p-11f},
    {"Clip", -1e-30f, 1e-30f},
    {"Clip", 2.0f, 2.0f},
    {"Clip", -kInf, -kInf},
    {"Clip", -2.0f, 2.0f},
    {"Clip", -65504.0f, 65504.0f},
    {"Clip", -70000.0f, 70000.0f},
    {"Clip", -kInf, 1.0f},
    {"Clip", -1.0f, kInf},
    {"Clip", -0.0f, 1.0f},
    {"Clip", -1.0f, 0.0f},
};

class UnaryHalfPatternTest : public UnaryTest {
 protected:
  // HalfToFloatJob, the f32 job, FloatToHalfJob: the job's definition.
  std::vector<uint16_t> Chain(const std::string& f32Job, const std::vector<uint16_t>& h, float p0,
                              float p1) {
    std::vector<float> wide(h.size());
    UnaryJobData widen{h.data(), wide.data()};
    host().Run(Entry("HalfToFloatJob"), &widen, static_cast<int32_t>(h.size()));
    const std::vector<float> out = RunAll(f32Job.c_str(), wide, p0, p1);
    std::vector<uint16_t> narrow(h.size());
    UnaryJobData narrowData{out.data(), narrow.data()};
    host().Run(Entry("FloatToHalfJob"), &narrowData, static_cast<int32_t>(h.size()));
    return narrow;
  }
};

TEST_P(UnaryHalfPatternTest, EqualsTheWideningChainBitForBit) {
  const std::vector<uint16_t> all = AllHalfValues();
  // Odd starts and lengths put every input in a vector lane and in a tail.
  const std::vector<uint16_t> shifted(all.begin() + 5, all.end());
  for (const PatternCase& c : kCases) {
    const std::string f32 = std::string(c.job) + "Job";
    const std::string half = std::string(c.job) + "HalfJob";
    const std::vector<uint16_t> want = Chain(f32, all, c.p0, c.p1);
    const auto vec = RunOneRange(half.c_str(), all, c.p0, c.p1);
    const auto one = RunInPlace(half.c_str(), all, c.p0, c.p1);
    const auto many = RunAll(half.c_str(), all, c.p0, c.p1);
    const auto tail = RunOneRange(half.c_str(), shifted, c.p0, c.p1);
    // The sign of a NaN that ReLU's addition returns is whichever operand's
    // the compiled f32 code picks, so there only NaN-ness must agree.
    const bool anyNanSign = std::string(c.job) == "Relu";
    auto same = [&](uint16_t got, uint16_t w) {
      return got == w || (anyNanSign && IsHalfNan(got) && IsHalfNan(w));
    };
    for (uint32_t h = 0; h < 65536; ++h) {
      ASSERT_TRUE(same(vec[h], want[h])) << half << "(" << c.p0 << ", " << c.p1 << ") vector, input 0x"
                                 << std::hex << h;
      ASSERT_TRUE(same(one[h], want[h])) << half << "(" << c.p0 << ", " << c.p1 << ") element, input 0x"
                                 << std::hex << h;
      ASSERT_TRUE(same(many[h], want[h])) << half << "(" << c.p0 << ", " << c.p1 << ") workers, input 0x"
                                  << std::hex << h;
      if (h >= 5) {
        ASSERT_TRUE(same(tail[h - 5], want[h])) << half << " shifted, input 0x" << std::hex << h;
      }
    }
  }
}

// The values, against references that share nothing with the library: the
// exact widening, the operation in plain C++ and the build's narrowing
// oracle.  NaN results only need to be NaN here.
TEST_P(UnaryHalfPatternTest, ValuesMatchPlainReferences) {
  const std::vector<uint16_t> all = AllHalfValues();
  for (const PatternCase& c : kCases) {
    const std::string half = std::string(c.job) + "HalfJob";
    const auto got = RunOneRange(half.c_str(), all, c.p0, c.p1);
    const std::string op = c.job;
    for (uint32_t h = 0; h < 65536; ++h) {
      const float x = HalfToFloatRef(static_cast<uint16_t>(h));
      float r;
      if (op == "Relu") {
        r = (x + std::fabs(x)) * 0.5f;
      } else if (op == "Relu6") {
        // The formula in f32 (its steps round for tiny positive values).
        r = ((std::fabs(x) - std::fabs(x - 6.0f)) + 6.0f) * 0.5f;
      } else if (op == "Round") {
        r = std::nearbyint(x);
      } else if (op == "Floor") {
        r = std::floor(x);
      } else if (op == "Ceil") {
        r = std::ceil(x);
      } else if (op == "Neg") {
        r = -x;
      } else if (op == "Abs") {
        r = std::fabs(x);
      } else {
        r = ClipRef(x, c.p0, c.p1);
      }
      const uint16_t want = ExpectedHalf(r);
      ASSERT_TRUE(SameHalf(got[h], want)) << half << "(" << c.p0 << ", " << c.p1 << ") input 0x"
                                          << std::hex << h << " gave 0x" << got[h] << " want 0x"
                                          << want;
    }
  }
}

// Floor and ceiling do not depend on the caller's rounding direction (the
// pattern forms add an offset in f32, which rounds in the current
// direction for values near zero), and the caller's control word is left
// as it was: checked under each direction on one range (vector blocks and a
// three-element tail), on one range that holds every pattern alone among
// ordinary values (so that a NaN, a zero or a value near zero is the only
// one of its block, in each lane position in turn) and on one index per
// range over every seventh pattern (both signs, integers, infinities and
// NaNs).
TEST_P(UnaryHalfPatternTest, FloorAndCeilingDoNotDependOnTheCallersRoundingDirection) {
  const std::vector<uint16_t> all = AllHalfValues();
  const std::vector<uint16_t> most(all.begin() + 5, all.end());
  // Pattern h in lane h % 16 of a block of 16 (which holds two blocks of 8),
  // the other lanes ordinary values of both signs: 1.5, -2.5, 100, -0.75,
  // 2.0019531, -1023.5, 0.5, -3.
  const uint16_t ordinary[] = {0x3E00, 0xC100, 0x5640, 0xBA00, 0x4001, 0xE3FF, 0x3800, 0xC200};
  std::vector<uint16_t> alone;
  for (uint32_t h = 0; h < 65536; ++h) {
    for (uint32_t lane = 0; lane < 16; ++lane) {
      alone.push_back(lane == h % 16 ? static_cast<uint16_t>(h) : ordinary[(h + lane) % 8]);
    }
  }
  std::vector<uint16_t> sample;
  for (size_t h = 0; h < all.size(); h += 7) sample.push_back(all[h]);
  const unsigned before = _mm_getcsr();
  for (const unsigned direction : {_MM_ROUND_NEAREST, _MM_ROUND_DOWN, _MM_ROUND_UP, _MM_ROUND_TOWARD_ZERO}) {
    for (const bool down : {true, false}) {
      const char* job = down ? "FloorHalfJob" : "CeilHalfJob";
      const unsigned caller = (before & ~static_cast<unsigned>(_MM_ROUND_MASK)) | direction;
      _mm_setcsr(caller);
      const auto whole = RunOneRange(job, most);
      const auto mixed = RunOneRange(job, alone);
      const unsigned afterWhole = _mm_getcsr();
      const auto single = RunEachAlone(job, sample);
      const unsigned afterSingle = _mm_getcsr();
      _mm_setcsr(before);
      // Only the control bits and the masks: the status flags are sticky.
      EXPECT_EQ(afterWhole & ~0x3Fu, caller & ~0x3Fu) << job << " direction 0x" << std::hex << direction;
      EXPECT_EQ(afterSingle & ~0x3Fu, caller & ~0x3Fu) << job << " direction 0x" << std::hex << direction;
      auto want = [&](uint16_t h) {
        const float x = HalfToFloatRef(h);
        return ExpectedHalf(down ? std::floor(x) : std::ceil(x));
      };
      for (size_t i = 0; i < most.size(); ++i) {
        ASSERT_TRUE(SameHalf(whole[i], want(most[i])))
            << job << " direction 0x" << std::hex << direction << " input 0x" << most[i];
      }
      for (size_t i = 0; i < alone.size(); ++i) {
        ASSERT_TRUE(SameHalf(mixed[i], want(alone[i])))
            << job << " direction 0x" << std::hex << direction << " input 0x" << alone[i] << " at " << std::dec << i;
      }
      for (size_t i = 0; i < sample.size(); ++i) {
        ASSERT_TRUE(SameHalf(single[i], want(sample[i])))
            << job << " direction 0x" << std::hex << direction << " input 0x" << sample[i];
      }
    }
  }
}

QUARL_INSTANTIATE_BUILDS(UnaryHalfPatternTest);

}  // namespace
}  // namespace quarl::test
