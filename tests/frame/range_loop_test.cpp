// The range loop of parallel-for jobs, seen through a real job
// (HalfToFloatJob) whose range function is a scripted fake bound through the
// lookup callback.  Runs in both builds.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "frame/frame.h"
#include "frame/processor.h"
#include "tests/support/expected_jobs.h"

namespace quarl {
namespace {

namespace ex = test::expected;

// One answer of the fake range function: the raw 32-bit result and the range
// it writes.
struct Answer {
  uint32_t result;
  int32_t begin;
  int32_t end;
};

struct RangeCall {
  void* ranges;
  int32_t jobIndex;
  int32_t beginOnEntry;
  int32_t endOnEntry;
  bool distinctOutputs;
};

struct Script {
  std::vector<Answer> answers;
  size_t next = 0;
  std::vector<RangeCall> calls;
} g_script;

// Declared with a 32-bit result so that bits above the low byte reach the
// library as they stand.
uint32_t FakeRange(void* ranges, int32_t jobIndex, int32_t* begin, int32_t* end) {
  g_script.calls.push_back({ranges, jobIndex, *begin, *end, begin != end});
  if (g_script.next >= g_script.answers.size()) {
    ADD_FAILURE() << "the job asked for a range after being told none is left";
    return 0;
  }
  const Answer& a = g_script.answers[g_script.next++];
  *begin = a.begin;
  *end = a.end;
  return a.result;
}

alignas(16) unsigned char g_tableBlock[16];
void* FakeSharedMemory(const void*, uint32_t, uint32_t) { return g_tableBlock; }

uint64_t Lookup(const char* name) {
  if (std::strcmp(name, ex::kGetWorkStealingRange) == 0) {
    return reinterpret_cast<uint64_t>(&FakeRange);
  }
  if (std::strcmp(name, ex::kGetOrCreateSharedMemory) == 0) {
    return reinterpret_cast<uint64_t>(&FakeSharedMemory);
  }
  return 0;
}

// binary16 to f32 from the format's definition.
float ReferenceHalfToFloat(uint16_t h) {
  const int exponent = (h >> 10) & 31;
  const int mantissa = h & 1023;
  double value = exponent == 0    ? std::ldexp(mantissa, -24)
                 : exponent == 31 ? (mantissa != 0 ? NAN : INFINITY)
                                  : std::ldexp(mantissa + 1024, exponent - 25);
  return static_cast<float>((h & 0x8000) ? -value : value);
}

constexpr int kCount = 64;
constexpr uint32_t kUntouched = 0xDEADBEEFu;

class RangeLoopTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (UsesAvx2Build(GetParam()) && !UsesAvx2Build(GetProcessorLevel())) {
      GTEST_SKIP() << "processor cannot run the AVX2 build";
    }
    ResetFrameForTesting();
    InitializeForLevel(&Lookup, GetParam());
    for (int i = 0; i < QUARL_JOB_COUNT; ++i) {
      if (std::strcmp(quarlJobTable[i].name, "HalfToFloatJob") == 0) job_ = kEntryStubs[i];
      if (job_ != nullptr) {
        ASSERT_NE(g_dispatchTable[i], nullptr);
        break;
      }
    }
    ASSERT_NE(job_, nullptr);
    for (int i = 0; i < kCount; ++i) {
      // Finite values of both signs, normal and subnormal.
      src_[i] = static_cast<uint16_t>(((i * 0x2F1B) & 0x7BFF) | ((i & 1) << 15));
      std::memcpy(&dst_[i], &kUntouched, 4);
    }
    data_ = UnaryJobData{src_, dst_};
    g_script = {};
  }
  void TearDown() override { ResetFrameForTesting(); }

  void Run(std::vector<Answer> answers, void* ranges = nullptr, int32_t jobIndex = 0) {
    g_script = {};
    g_script.answers = std::move(answers);
    job_(&data_, reinterpret_cast<void*>(0x10), reinterpret_cast<void*>(0x20), ranges, jobIndex);
    EXPECT_EQ(g_script.next, g_script.answers.size()) << "the job stopped asking too early";
  }

  // Indices in `converted` hold the conversion of their source, all others
  // are untouched.
  void ExpectConverted(const std::vector<std::pair<int, int>>& converted) {
    for (int i = 0; i < kCount; ++i) {
      bool in = false;
      for (const auto& [b, e] : converted) in |= b <= i && i < e;
      uint32_t got;
      std::memcpy(&got, &dst_[i], 4);
      if (in) {
        const float want = ReferenceHalfToFloat(src_[i]);
        uint32_t wantBits;
        std::memcpy(&wantBits, &want, 4);
        EXPECT_EQ(got, wantBits) << "index " << i;
      } else {
        EXPECT_EQ(got, kUntouched) << "index " << i << " was written";
      }
    }
  }

  JobEntry job_ = nullptr;
  uint16_t src_[kCount];
  float dst_[kCount];
  UnaryJobData data_;
};

TEST_P(RangeLoopTest, FalseAtOnceTouchesNothing) {
  Run({{0, 0, kCount}});
  EXPECT_EQ(g_script.calls.size(), 1u);
  ExpectConverted({});
}

TEST_P(RangeLoopTest, EmptyAndInvertedRangesRunNothingAndAskAgain) {
  Run({{1, 3, 3}, {1, 9, 2}, {1, INT32_MAX, INT32_MIN}, {1, 0, -1}, {1, 5, 6}, {1, 7, 7}, {0, 0, 0}});
  EXPECT_EQ(g_script.calls.size(), 7u);
  ExpectConverted({{5, 6}});
}

TEST_P(RangeLoopTest, SingleIndexRange) {
  Run({{1, 5, 6}, {0, 5, 6}});
  ExpectConverted({{5, 6}});
}

TEST_P(RangeLoopTest, EveryIndexOfEveryRange) {
  // Ranges shorter than, as long as and longer than a vector step.
  Run({{1, 0, 3}, {1, 10, 50}, {1, 56, 60}, {1, 60, 64}, {0, 0, 0}});
  ExpectConverted({{0, 3}, {10, 50}, {56, 64}});
}

TEST_P(RangeLoopTest, RangesAndJobIndexReachTheRangeFunctionUnchanged) {
  void* const ranges = reinterpret_cast<void*>(0x00007F0012345670ull);
  for (int32_t jobIndex : {INT32_MIN, -1, 0, 5, INT32_MAX}) {
    SCOPED_TRACE(jobIndex);
    Run({{1, 1, 2}, {1, 4, 4}, {0, 0, 0}}, ranges, jobIndex);
    ASSERT_EQ(g_script.calls.size(), 3u);
    for (const RangeCall& call : g_script.calls) {
      EXPECT_EQ(call.ranges, ranges);
      EXPECT_EQ(call.jobIndex, jobIndex);
      EXPECT_TRUE(call.distinctOutputs);
    }
    // The loop starts from begin = end = 0.
    EXPECT_EQ(g_script.calls[0].beginOnEntry, 0);
    EXPECT_EQ(g_script.calls[0].endOnEntry, 0);
  }
}

// Only the low byte of the range function's result is the answer.
TEST_P(RangeLoopTest, OnlyTheLowByteOfTheResultCounts) {
  Run({{0x100, 0, kCount}});
  EXPECT_EQ(g_script.calls.size(), 1u);
  ExpectConverted({});

  Run({{0xFFFFFF01u, 0, 2}, {0x80, 2, 4}, {0xFFFFFF00u, 4, kCount}});
  EXPECT_EQ(g_script.calls.size(), 3u);
  ExpectConverted({{0, 4}});
}

INSTANTIATE_TEST_SUITE_P(Builds, RangeLoopTest, testing::Values(1, 6),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(UsesAvx2Build(info.param) ? "Avx2" : "Sse2");
                         });

}  // namespace
}  // namespace quarl
