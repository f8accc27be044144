// Random fills: the stored values and the written-back state against a
// re-implementation of the xorshift stream and its uniform and polar
// transforms, independence from how the index space is cut into ranges and
// which worker runs them, runs that continue one stream, the zero state,
// empty ranges, and the distributions' moments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "f16c_reference.h"
#include "index_job_support.h"

namespace quarl::test {
namespace {

uint32_t Xorshift(uint32_t s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

// The generator as documented: a uniform value is the state's top 23 bits
// times 2^-23, taken before the step; a normal deviate is the polar method's
// u * sqrt(-2 ln q / q) from pairs (2a - 1, 2b - 1) with 0 < q < 1.
struct Stream {
  uint32_t s;

  float Uniform01() {
    const float v = static_cast<float>(s >> 9) * 0x1p-23f;
    s = Xorshift(s);
    return v;
  }
  float Uniform(float offset, float scale) { return Uniform01() * scale + offset; }
  float Normal(float offset, float scale) {
    for (;;) {
      const float u = static_cast<float>(2.0 * Uniform01() - 1.0);
      const float v = static_cast<float>(2.0 * Uniform01() - 1.0);
      const float q = u * u + v * v;
      if (!(q < 1.0f) || q == 0.0f) continue;
      const float l = static_cast<float>(std::log(static_cast<double>(q)));
      const float m = std::sqrt(-2.0f * l / q);
      return (u * scale) * m + offset;
    }
  }
};

enum class Kind { kUniform, kNormal };

struct Job {
  const char* name;
  Kind kind;
  bool half;
};
const Job kJobs[] = {{"RandomUniformJob", Kind::kUniform, false},
                     {"RandomUniformHalfJob", Kind::kUniform, true},
                     {"RandomNormalJob", Kind::kNormal, false},
                     {"RandomNormalHalfJob", Kind::kNormal, true}};

class RandomFillTest : public BuildTest {
 protected:
  uint16_t Narrow(float f) const {
    return avx2() ? F16cFloatToHalf(f) : Sse2FloatToHalfExpected(f);
  }

  // The element bits a job stores for the next `count` values of `stream`.
  std::vector<uint32_t> Expected(const Job& job, Stream& stream, int32_t count, float offset,
                                 float scale) const {
    std::vector<uint32_t> v(static_cast<size_t>(count));
    for (auto& x : v) {
      const float f =
          job.kind == Kind::kUniform ? stream.Uniform(offset, scale) : stream.Normal(offset, scale);
      x = job.half ? Narrow(f) : Bits(f);
    }
    return v;
  }

  // Element bits of a destination, f32 or binary16.
  static std::vector<uint32_t> Elements(const Job& job, const Guarded<uint32_t>& d32,
                                        const Guarded<uint16_t>& d16, int32_t count) {
    std::vector<uint32_t> v(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
      v[static_cast<size_t>(i)] = job.half ? d16.at(i) : d32.at(i);
    return v;
  }

  // Runs `job` on one thread: seed 0 as one range [0, count), any other
  // seed as a random cut of [0, count) into pieces with empty and inverted
  // ranges among them, spread over several scripts (job indices) run one
  // after another.  Returns the stored elements.
  std::vector<uint32_t> RunSplit(const Job& job, RandomJobData& r, int32_t count, uint32_t seed,
                                 bool& guardsIntact) {
    Guarded<uint32_t> d32(count);
    Guarded<uint16_t> d16(count);
    r.dst = job.half ? static_cast<void*>(d16.data()) : d32.data();
    // Pieces of 1 to 97 indices in ascending order, dealt out to 1 to 4
    // scripts in runs, so that the scripts taken in turn cover the space in
    // order.
    std::mt19937 rng(seed);
    std::vector<std::vector<host::ScriptedRange>> scripts(1);
    const size_t wanted = 1 + rng() % 4;
    if (seed == 0) scripts[0].push_back({0, count, 1});
    for (int32_t at = seed == 0 ? count : 0; at < count;) {
      const int32_t next = std::min(count, at + 1 + static_cast<int32_t>(rng() % 97));
      auto& script = scripts.back();
      if (rng() % 6 == 0) script.push_back({at, at, 1});
      if (rng() % 6 == 0) script.push_back({next, at, 1});
      script.push_back({at, next, 1});
      if (scripts.size() < wanted && rng() % 8 == 0) scripts.emplace_back();
      at = next;
    }
    host::Scheduler::RunScripted(Entry(job.name), &r, scripts, static_cast<int32_t>(seed % 5));
    guardsIntact = job.half ? d16.GuardsIntact() : d32.GuardsIntact();
    return Elements(job, d32, d16, count);
  }
};

TEST_P(RandomFillTest, DocumentedStreamFromStateOne) {
  // The test's own generator first.
  EXPECT_EQ(Xorshift(1u), 0x00042021u);
  EXPECT_EQ(Xorshift(0x00042021u), 0x04080601u);
  EXPECT_EQ(Xorshift(0x04080601u), 0x9DCCA8C5u);

  struct Case {
    const char* job;
    int32_t count;
    std::vector<uint32_t> want;
    uint32_t state;
  };
  const std::vector<Case> cases = {
      {"RandomUniformJob", 4, {0x00000000u, 0x38840000u, 0x3C8100C0u, 0x3F1DCCA8u}, 0x1255994Fu},
      {"RandomUniformHalfJob", 4, {0x0000, 0x0420, 0x2408, 0x38EE}, 0x1255994Fu},
      {"RandomNormalJob", 3, {0xBDF92AECu, 0xBF416928u, 0xBE8A50E5u}, 0x19F91CB2u},
  };
  for (const Case& c : cases) {
    const bool half = std::string(c.job).find("Half") != std::string::npos;
    for (bool split : {false, true}) {
      RandomJobData r{};
      r.state = 1;
      r.offset = 0.0f;
      r.scale = 1.0f;
      Guarded<uint32_t> d32(c.count);
      Guarded<uint16_t> d16(c.count);
      r.dst = half ? static_cast<void*>(d16.data()) : d32.data();
      std::vector<host::ScriptedRange> script = {{0, c.count, 1}};
      if (split) script = {{0, 2, 1}, {2, 2, 1}, {2, c.count, 1}};
      host::Scheduler::RunScripted(Entry(c.job), &r, {script});
      for (int32_t i = 0; i < c.count; ++i) {
        EXPECT_EQ(half ? d16.at(i) : d32.at(i), c.want[static_cast<size_t>(i)])
            << c.job << " " << i;
      }
      EXPECT_EQ(r.state, c.state) << c.job;
      EXPECT_TRUE(half ? d16.GuardsIntact() : d32.GuardsIntact()) << c.job;
    }
  }
  // Eight steps for the three normal deviates (one pair rejected).
  uint32_t s = 1;
  for (int k = 0; k < 8; ++k) s = Xorshift(s);
  EXPECT_EQ(s, 0x19F91CB2u);
}

// The polar method rejects q = 1 (a pair that rounds onto the unit circle)
// and q = 0 (the centre) like any pair outside.  The two states give such a
// pair on their first attempt.
TEST_P(RandomFillTest, PairsOnTheCircleOrAtTheCentreAreRejected) {
  for (const uint32_t state : {0x0094BD9Au, 0x80000002u}) {
    Stream first{state};
    const float u = 2.0f * first.Uniform01() - 1.0f;
    const float v = 2.0f * first.Uniform01() - 1.0f;
    const float q = u * u + v * v;
    ASSERT_TRUE(q == 1.0f || q == 0.0f) << std::hex << state;
    for (const Job& job : {kJobs[2], kJobs[3]}) {
      Stream stream{state};
      const std::vector<uint32_t> want = Expected(job, stream, 5, 0.25f, 2.0f);
      RandomJobData r{nullptr, state, 0.25f, 2.0f};
      bool guards = false;
      EXPECT_EQ(RunSplit(job, r, 5, 0, guards), want) << job.name << std::hex << " state " << state;
      EXPECT_EQ(r.state, stream.s) << job.name;
    }
  }
}

// Random states, offsets and scales (negative ones too): one range, and the
// same run cut into many ranges over several job indices, store exactly the
// re-implemented stream and leave its state.
TEST_P(RandomFillTest, StreamMatchesTheRecurrenceHoweverTheRunIsCut) {
  std::mt19937 rng(2024);
  for (const Job& job : kJobs) {
    for (int trial = 0; trial < 6; ++trial) {
      const uint32_t state = rng() | 1u << (rng() % 32);
      const float offset = static_cast<float>(static_cast<int32_t>(rng() % 2001) - 1000) / 64.0f;
      const float scale = static_cast<float>(static_cast<int32_t>(rng() % 2001) - 1000) / 128.0f;
      const int32_t count = 1 + static_cast<int32_t>(rng() % 3000);
      Stream stream{state};
      const std::vector<uint32_t> want = Expected(job, stream, count, offset, scale);
      for (bool cut : {false, true}) {
        RandomJobData r{nullptr, state, offset, scale};
        bool guards = false;
        const std::vector<uint32_t> got = RunSplit(job, r, count, cut ? rng() | 1u : 0u, guards);
        ASSERT_EQ(got, want) << job.name << " trial " << trial << (cut ? " cut" : " one range");
        ASSERT_EQ(r.state, stream.s) << job.name << " trial " << trial;
        ASSERT_TRUE(guards) << job.name;
      }
    }
  }
}

// A second run with the record as the first left it continues the stream.
TEST_P(RandomFillTest, ConsecutiveRunsContinueOneStream) {
  for (const Job& job : kJobs) {
    Stream stream{0x1234567u};
    const std::vector<uint32_t> want = Expected(job, stream, 1000, 0.5f, 3.0f);
    RandomJobData r{nullptr, 0x1234567u, 0.5f, 3.0f};
    bool guards = false;
    std::vector<uint32_t> got = RunSplit(job, r, 400, 7, guards);
    const std::vector<uint32_t> second = RunSplit(job, r, 600, 8, guards);
    got.insert(got.end(), second.begin(), second.end());
    EXPECT_EQ(got, want) << job.name;
    EXPECT_EQ(r.state, stream.s) << job.name;
  }
}

// Degenerate records: a zero state stays zero and every element gets the
// offset (in the normal jobs too, which would otherwise never accept a
// pair); a zero scale stores the offset while the state advances; states
// below 512 give a zero uniform value for their element.
TEST_P(RandomFillTest, ZeroStateZeroScaleAndSmallStates) {
  struct Case {
    uint32_t state;
    float scale;
    int32_t count;
  };
  const float offset = -1.75f;
  for (const Job& job : kJobs) {
    for (const Case c : {Case{0u, 2.0f, 50}, Case{0x9E3779B9u, 0.0f, 50}, Case{1u, 5.0f, 1},
                         Case{2u, 5.0f, 1}, Case{511u, 5.0f, 1}}) {
      if (job.kind == Kind::kNormal && c.state != 0 && c.scale != 0.0f) continue;
      RandomJobData r{nullptr, c.state, offset, c.scale};
      bool guards = false;
      const std::vector<uint32_t> got = RunSplit(job, r, c.count, c.state + 3, guards);
      const uint32_t offsetBits = job.half ? Narrow(offset) : Bits(offset);
      for (int32_t i = 0; i < c.count; ++i) {
        ASSERT_EQ(got[static_cast<size_t>(i)], offsetBits)
            << job.name << " state " << c.state << " " << i;
      }
      if (c.state == 0) {
        EXPECT_EQ(r.state, 0u) << job.name;
      } else {
        Stream stream{c.state};
        Expected(job, stream, c.count, offset, c.scale);
        EXPECT_EQ(r.state, stream.s) << job.name << " state " << c.state;
      }
      EXPECT_TRUE(guards);
    }
  }
}

// Ranges that run nothing neither read nor write the record or the output.
TEST_P(RandomFillTest, EmptyRangesLeaveStateAndOutputAlone) {
  for (const Job& job : kJobs) {
    RandomJobData r{nullptr, 0xCAFEF00Du, 1.0f, 1.0f};
    Guarded<uint32_t> d32(8);
    Guarded<uint16_t> d16(8);
    r.dst = job.half ? static_cast<void*>(d16.data()) : d32.data();
    host::Scheduler::RunScripted(Entry(job.name), &r,
                                 {{{3, 3, 1}, {6, 2, 1}, {0, 5, 0x100u}}, {}, {{-1, -1, 1}}});
    EXPECT_EQ(r.state, 0xCAFEF00Du) << job.name;
    for (int32_t i = 0; i < 8; ++i) {
      EXPECT_EQ(job.half ? d16.at(i) : d32.at(i),
                job.half ? kGuardValue<uint16_t> : kGuardValue<uint32_t>);
    }
  }
}

// Moments of long fills on one worker: uniform values inside [offset,
// offset + scale) with the mean and variance of that interval, normal ones
// with the given mean and deviation and the normal share within one
// deviation.  Bounds are six or more standard errors wide.
TEST_P(RandomFillTest, DistributionsHaveTheirMoments) {
  constexpr int32_t kCount = 1 << 18;
  const double n = kCount;
  for (const Job& job : {kJobs[0], kJobs[2]}) {
    const float offset = 3.0f, scale = 2.0f;
    RandomJobData r{nullptr, 0x2545F491u, offset, scale};
    Guarded<uint32_t> dst(kCount);
    r.dst = dst.data();
    host::Scheduler::RunScripted(Entry(job.name), &r, {{{0, kCount, 1}}});
    double sum = 0.0, squares = 0.0, inOne = 0.0;
    float lo = INFINITY, hi = -INFINITY;
    for (int32_t i = 0; i < kCount; ++i) {
      const float x = FromBits(dst.at(i));
      ASSERT_TRUE(std::isfinite(x)) << job.name << " " << i;
      sum += x;
      squares += static_cast<double>(x) * x;
      lo = std::min(lo, x), hi = std::max(hi, x);
      if (std::fabs(x - offset) < scale) inOne += 1.0;
    }
    const double mean = sum / n;
    const double variance = squares / n - mean * mean;
    if (job.kind == Kind::kUniform) {
      EXPECT_GE(lo, offset);
      EXPECT_LT(hi, offset + scale);
      EXPECT_NEAR(mean, offset + scale / 2.0, 6.0 * scale * std::sqrt(1.0 / 12.0 / n));
      EXPECT_NEAR(variance, scale * scale / 12.0, scale * scale / 12.0 * 6.0 * std::sqrt(0.8 / n));
      EXPECT_LT(lo, offset + 1e-3f);
      EXPECT_GT(hi, offset + scale - 1e-3f);
    } else {
      EXPECT_NEAR(mean, offset, 6.0 * scale / std::sqrt(n));
      EXPECT_NEAR(variance, scale * scale, scale * scale * 6.0 * std::sqrt(2.0 / n));
      EXPECT_NEAR(inOne / n, 0.682689, 6.0 * std::sqrt(0.682689 * 0.317311 / n));
      EXPECT_LT(lo, offset - 4.0f * scale);  // tails reach past four deviations
      EXPECT_GT(hi, offset + 4.0f * scale);
    }
  }
}

// All workers at once: ranges that run concurrently start from whatever
// state they find, so the fill is not one stream, but every element is
// written with a value of the distribution and nothing outside is touched.
TEST_P(RandomFillTest, ConcurrentWorkersWriteEveryElement) {
  constexpr int32_t kCount = 50000;
  for (const Job& job : kJobs) {
    RandomJobData r{nullptr, 0x600DF00Du, -4.0f, 8.0f};
    Guarded<uint32_t> d32(kCount);
    Guarded<uint16_t> d16(kCount);
    r.dst = job.half ? static_cast<void*>(d16.data()) : d32.data();
    host().Run(Entry(job.name), &r, kCount, host::RunOptions{64, 99});
    for (int32_t i = 0; i < kCount; ++i) {
      const float x = job.half ? static_cast<float>(HalfValue(d16.at(i))) : FromBits(d32.at(i));
      ASSERT_TRUE(std::isfinite(x)) << job.name << " " << i;
      if (job.kind == Kind::kUniform) {
        ASSERT_TRUE(x >= -4.0f && x <= 4.0f) << job.name << " " << i << " " << x;
      }
    }
    EXPECT_TRUE(job.half ? d16.GuardsIntact() : d32.GuardsIntact()) << job.name;
    EXPECT_NE(r.state, 0x600DF00Du) << job.name;
  }
}

QUARL_INSTANTIATE_BUILDS(RandomFillTest);

}  // namespace
}  // namespace quarl::test
