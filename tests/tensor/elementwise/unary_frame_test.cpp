// The unary frame across every flat unary job: the vector blocks give the
// element-by-element result, in place equals out of place, a destination
// less than one block after the source runs element by element, and every
// binary16 job equals the narrowing of its f32 job on the widened input.
#include <gtest/gtest.h>

#include <random>

#include "unary_support.h"

namespace quarl::test {
namespace {

struct UnaryJob {
  const char* name;  // the f32 job; the binary16 job is name + "Half"
  float p0, p1;
  // False for jobs built on exp, log, sin or cos, whose two paths may differ
  // in the last bit.
  bool exact;
  // True where a last-bit difference of exp inside the formula is amplified
  // by cancellation (sinh, cosh and the inverse hyperbolic jobs): the two
  // paths are then checked against the formula with the library's own exp
  // and log on the same path, not against each other.
  bool amplifies;
  // Largest vector block in bytes of the f32 / binary16 job in either build
  // (the overlap test needs destinations less than one block ahead).
  int f32BlockBytes, halfBlockBytes;
};

const UnaryJob kJobs[] = {
    {"Relu", 0, 0, true, false, 128, 32},
    {"Relu6", 0, 0, true, false, 128, 32},
    {"LeakyRelu", 0.6f, 0.4f, true, false, 128, 32},
    {"HardSigmoid", 0.2f, 0.5f, true, false, 128, 32},
    {"Clip", -1.5f, 2.25f, true, false, 128, 32},
    {"Elu", 1.25f, 0, false, false, 0, 0},
    {"Selu", 1.6732632f, 1.050701f, false, false, 0, 0},
    {"Sigmoid", 0, 0, false, false, 32, 8},
    {"Softplus", 0, 0, false, false, 32, 16},
    {"Swish", 0, 0, false, false, 32, 8},
    {"Tanh", 0, 0, true, false, 32, 16},
    {"Erf", 0, 0, false, false, 32, 16},
    {"Round", 0, 0, true, false, 128, 32},
    {"Floor", 0, 0, true, false, 128, 32},
    {"Ceil", 0, 0, true, false, 128, 32},
    {"Neg", 0, 0, true, false, 128, 32},
    {"Abs", 0, 0, true, false, 128, 32},
    {"Reciprocal", 0, 0, true, false, 128, 128},
    {"Sqrt", 0, 0, true, false, 128, 32},
    {"Exp", 0, 0, false, false, 128, 32},
    {"Log", 0, 0, false, false, 128, 32},
    {"Sin", 0, 0, false, false, 128, 32},
    {"Cos", 0, 0, false, false, 128, 32},
    {"Tan", 0, 0, false, false, 0, 0},
    {"Asin", 0, 0, false, false, 0, 0},
    {"Acos", 0, 0, false, false, 0, 0},
    {"Atan", 0, 0, false, false, 0, 0},
    {"Sinh", 0, 0, false, true, 32, 16},
    {"Cosh", 0, 0, false, true, 32, 16},
    {"Asinh", 0, 0, false, true, 32, 16},
    {"Acosh", 0, 0, false, true, 32, 16},
    {"Atanh", 0, 0, false, true, 32, 16},
};

std::string JobName(const UnaryJob& job, bool half) {
  return std::string(job.name) + (half ? "HalfJob" : "Job");
}

// Ordinary values, special values and values around the exp and overflow
// edges, in a fixed pseudo-random order.
std::vector<float> MixedInputs(size_t n, uint32_t seed) {
  static const std::vector<float> specials = {
      0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -2.5f, 6.0f, 1e-8f,
      std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
      std::numeric_limits<float>::quiet_NaN(), FromBits(0xFFC00001u),
      89.0f, -89.0f, 1e-40f, 3e38f, 11.5f, -17.5f};
  return MixedValues(n, seed, specials, 4, 30.0f);
}

class UnaryFrameTest : public UnaryTest {
 protected:
  std::vector<float> Widen(const std::vector<uint16_t>& h) {
    std::vector<float> f(h.size());
    UnaryJobData data{h.data(), f.data()};
    host().Run(Entry("HalfToFloatJob"), &data, static_cast<int32_t>(h.size()));
    return f;
  }
};

// Lengths below, at and above every block size of both builds.
const int kLengths[] = {1, 3, 4, 7, 8, 11, 12, 15, 16, 19, 32, 35, 64, 67, 72, 131};

TEST_P(UnaryFrameTest, VectorBlocksGiveTheElementResult) {
  for (const UnaryJob& job : kJobs) {
    if (job.amplifies) continue;
    for (int n : kLengths) {
      const std::vector<float> src = MixedInputs(n, 7u * n + 1);
      const std::string f32 = JobName(job, false);
      const auto vec = RunOneRange(f32.c_str(), src, job.p0, job.p1);
      const auto one = RunEachAlone(f32.c_str(), src, job.p0, job.p1);
      for (int i = 0; i < n; ++i) {
        if (job.exact || std::isnan(one[i])) {
          ASSERT_TRUE(SameValue(vec[i], one[i])) << f32 << " n=" << n << " i=" << i << " x=" << src[i];
        } else {
          ASSERT_LE(UlpDistance(vec[i], one[i]), 1) << f32 << " n=" << n << " x=" << src[i];
        }
      }
      const std::string half = JobName(job, true);
      const std::vector<uint16_t> hsrc = ToHalves(src);
      const auto hvec = RunOneRange(half.c_str(), hsrc, job.p0, job.p1);
      const auto hone = RunEachAlone(half.c_str(), hsrc, job.p0, job.p1);
      for (int i = 0; i < n; ++i) {
        if (job.exact || IsHalfNan(hone[i])) {
          ASSERT_TRUE(SameHalf(hvec[i], hone[i])) << half << " n=" << n << " i=" << i;
        } else {
          ASSERT_LE(std::abs(int{hvec[i]} - int{hone[i]}), 1) << half << " n=" << n << " i=" << i;
        }
      }
    }
  }
}

// tanh's vector blocks use the element form of exp, so they must give the
// element-by-element bits for every input, not just within an ulp.
TEST_P(UnaryFrameTest, TanhBlocksEqualTheElementPathOverADenseSweep) {
  std::vector<float> src;
  for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 4093) src.push_back(FromBits(static_cast<uint32_t>(bits)));
  const auto vec = RunOneRange("TanhJob", src, 0, 0);
  const auto one = RunEachAlone("TanhJob", src, 0, 0);
  for (size_t i = 0; i < src.size(); ++i) {
    ASSERT_TRUE(SameValue(vec[i], one[i])) << "x=" << src[i] << " bits " << std::hex << Bits(src[i]);
  }
}

TEST_P(UnaryFrameTest, InPlaceEqualsOutOfPlaceForExactJobs) {
  const std::vector<float> src = MixedInputs(1000, 3);
  const std::vector<uint16_t> hsrc = ToHalves(src);
  for (const UnaryJob& job : kJobs) {
    if (!job.exact) continue;
    const std::string f32 = JobName(job, false);
    const auto out = RunAll(f32.c_str(), src, job.p0, job.p1);
    const auto in = RunInPlace(f32.c_str(), src, job.p0, job.p1);
    for (size_t i = 0; i < src.size(); ++i) ASSERT_TRUE(SameValue(out[i], in[i])) << f32 << " " << i;
    const std::string half = JobName(job, true);
    const auto hout = RunAll(half.c_str(), hsrc, job.p0, job.p1);
    const auto hin = RunInPlace(half.c_str(), hsrc, job.p0, job.p1);
    // As for f32: which NaN comes out where two NaN terms of opposite sign
    // meet (leaky ReLU of a NaN) is the compiler's operand order.
    for (size_t i = 0; i < hsrc.size(); ++i) ASSERT_TRUE(SameHalf(hout[i], hin[i])) << half << " " << i;
  }
}

// With dst = src + d for every d of `distances`: one range over n elements
// gives the bytes of n one-element ranges run in order.
template <class T, class Make>
void ExpectOneRangeEqualsOneElementRanges(const std::string& job, T, int n,
                                          const std::vector<int>& distances, float p0, float p1,
                                          Make make) {
  for (int d : distances) {
    std::vector<T> a(n + d), b(n + d);
    for (int i = 0; i < n + d; ++i) a[i] = b[i] = make(i);
    UnaryParamJobData one{a.data(), a.data() + d, p0, p1};
    host::Scheduler::RunScripted(EntryOf(job.c_str()), &one, {{{0, n, 1}}});
    UnaryParamJobData each{b.data(), b.data() + d, p0, p1};
    std::vector<host::ScriptedRange> script;
    for (int i = 0; i < n; ++i) script.push_back({i, i + 1, 1});
    host::Scheduler::RunScripted(EntryOf(job.c_str()), &each, {script});
    for (int i = 0; i < n + d; ++i) {
      ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(T)), 0) << job << " d=" << d << " i=" << i;
    }
  }
}

// With dst = src + d elements and d below the block, the element path's
// ascending order reads every element after the previous step overwrote it,
// which one-element ranges reproduce; a vector block would read ahead.
TEST_P(UnaryFrameTest, DestinationWithinOneBlockRunsElementByElement) {
  auto check = [&](const std::string& job, auto zero, int elementBytes, int blockBytes, float p0,
                   float p1, auto make) {
    std::vector<int> distances;
    for (int d : {1, blockBytes / elementBytes - 1}) {
      if (d >= 1) distances.push_back(d);
    }
    ExpectOneRangeEqualsOneElementRanges(job, zero, 160, distances, p0, p1, make);
  };
  for (const UnaryJob& job : kJobs) {
    if (job.f32BlockBytes == 0) continue;
    // Distinct inputs whose images differ from the inputs, so a read-ahead
    // shows in the result.
    check(JobName(job, false), 0.0f, 4, job.f32BlockBytes, job.p0, job.p1,
          [](int i) { return 0.25f + 0.375f * static_cast<float>(i % 23) - 3.0f; });
    check(JobName(job, true), uint16_t{0}, 2, job.halfBlockBytes, job.p0, job.p1,
          [](int i) { return Sse2FloatToHalfExpected(0.25f + 0.375f * static_cast<float>(i % 23) - 3.0f); });
  }
}

// A destination one block or more after the source, or before it, takes the
// vector path: for the exp-based jobs of the AVX2 build the fused vector
// exponential shows in the last bit somewhere in a large sweep.
TEST_P(UnaryFrameTest, DistantDestinationTakesTheVectorPath) {
  if (!avx2()) GTEST_SKIP() << "both paths round alike in the SSE2 build";
  std::vector<float> src(1 << 16);
  for (size_t i = 0; i < src.size(); ++i) src[i] = -20.0f + 40.0f * static_cast<float>(i) / src.size();
  const auto vec = RunOneRange("ExpJob", src);
  const auto one = RunEachAlone("ExpJob", src);
  int differ = 0;
  for (size_t i = 0; i < src.size(); ++i) differ += Bits(vec[i]) != Bits(one[i]);
  ASSERT_GT(differ, 0) << "the vector blocks should fuse";
  // A block of 32 inputs in which the two paths differ.
  size_t k = 0;
  while (Bits(vec[k]) == Bits(one[k])) ++k;
  const size_t first = k / 32 * 32;
  // dst exactly one block (128 bytes) after src.
  std::vector<float> a(64);
  std::copy(src.begin() + first, src.begin() + first + 32, a.begin());
  UnaryJobData after{a.data(), a.data() + 32};
  host::Scheduler::RunScripted(Entry("ExpJob"), &after, {{{0, 32, 1}}});
  for (size_t i = 0; i < 32; ++i) ASSERT_EQ(Bits(a[32 + i]), Bits(vec[first + i])) << i;
  // dst before src.
  std::vector<float> b(40);
  std::copy(src.begin() + first, src.begin() + first + 32, b.begin() + 8);
  UnaryJobData behind{b.data() + 8, b.data()};
  host::Scheduler::RunScripted(Entry("ExpJob"), &behind, {{{0, 32, 1}}});
  for (size_t i = 0; i < 32; ++i) ASSERT_EQ(Bits(b[i]), Bits(vec[first + i])) << i;
}

// With dst = src + d and d from one to two blocks (of any job in either
// build), the vector path runs and reads elements the blocks before it have
// already overwritten.  For the exact jobs that is the element-by-element
// result of one-element ranges; a loop that loaded a block before storing
// the one ahead of it would read stale inputs.
TEST_P(UnaryFrameTest, DestinationOneToTwoBlocksAheadReadsWhatEarlierBlocksWrote) {
  auto check = [&](const std::string& job, auto zero, const std::vector<int>& distances, float p0,
                   float p1, auto make) {
    ExpectOneRangeEqualsOneElementRanges(job, zero, 300, distances, p0, p1, make);
  };
  // In elements: one block, just past it, just short of two blocks and two
  // blocks, for blocks of 4, 8, 16, 32 and 64 elements.
  const std::vector<int> distances = {4, 5, 7, 8, 9, 12, 15, 16, 17, 24, 31, 32, 33, 48, 63, 64, 65, 96, 127, 128};
  for (const UnaryJob& job : kJobs) {
    if (!job.exact || job.f32BlockBytes == 0) continue;
    check(JobName(job, false), 0.0f, distances, job.p0, job.p1,
          [](int i) { return 0.25f + 0.375f * static_cast<float>(i % 23) - 3.0f; });
    check(JobName(job, true), uint16_t{0}, distances, job.p0, job.p1,
          [](int i) { return Sse2FloatToHalfExpected(0.25f + 0.375f * static_cast<float>(i % 23) - 3.0f); });
  }
}

// The same for jobs on exp, whose vector and element bits may differ: one
// range equals one range per block of the build run in order (each such range
// is one vector block), then the tail element by element.
TEST_P(UnaryFrameTest, ExpJobsOneToTwoBlocksAheadKeepTheBlockOrder) {
  struct ExpBlocked {
    const char* job;
    int sse2Block, avx2Block;
    bool half;
  };
  const ExpBlocked jobs[] = {{"ExpJob", 8, 32, false},     {"SigmoidJob", 4, 8, false},
                             {"ExpHalfJob", 4, 16, true},  {"SigmoidHalfJob", 4, 4, true},
                             {"SoftplusJob", 4, 8, false}, {"ErfHalfJob", 4, 8, true}};
  for (const ExpBlocked& j : jobs) {
    const int block = avx2() ? j.avx2Block : j.sse2Block;
    const int n = 10 * block + 3;
    for (int d : {block, block + 1, 2 * block - 1, 2 * block}) {
      auto run = [&](auto zero, bool perBlock) {
        using T = decltype(zero);
        std::vector<T> a(n + d);
        for (int i = 0; i < n + d; ++i) {
          const float x = -1.5f + 0.1875f * static_cast<float>(i % 19);
          if constexpr (std::is_same_v<T, float>) {
            a[i] = x;
          } else {
            a[i] = Sse2FloatToHalfExpected(x);
          }
        }
        UnaryJobData data{a.data(), a.data() + d};
        std::vector<host::ScriptedRange> script;
        if (perBlock) {
          int i = 0;
          for (; i + block <= n; i += block) script.push_back({i, i + block, 1});
          for (; i < n; ++i) script.push_back({i, i + 1, 1});
        } else {
          script.push_back({0, n, 1});
        }
        host::Scheduler::RunScripted(Entry(j.job), &data, {script});
        return a;
      };
      if (j.half) {
        ASSERT_EQ(run(uint16_t{0}, false), run(uint16_t{0}, true)) << j.job << " d=" << d;
      } else {
        const auto one = run(0.0f, false), blocks = run(0.0f, true);
        for (size_t i = 0; i < one.size(); ++i) {
          ASSERT_EQ(Bits(one[i]), Bits(blocks[i])) << j.job << " d=" << d << " i=" << i;
        }
      }
    }
  }
}

// binary16 jobs with four-element blocks run them in pairs where dst is two
// blocks or more after src or before it (SSE2 build): one range must give
// the bytes of one range per block of the build run in order, then the tail,
// for every input (scrambled, so that pairs mix a group holding an infinity
// or a NaN with one that holds none) and for destinations on both sides of
// that limit.
TEST_P(UnaryFrameTest, BlocksOfFourGiveTheOneBlockBitsAtEveryPlacement) {
  struct HalfBlocked {
    const char* job;
    int sse2Block, avx2Block;
    // The sign of a NaN result is the compiler's operand order in e1 +- e2,
    // which may differ between copies of the block code: no NaN inputs.
    bool nanSignFree = false;
  };
  const HalfBlocked jobs[] = {
      {"SqrtHalfJob", 4, 16},    {"ExpHalfJob", 4, 16},     {"LogHalfJob", 4, 16},
      {"TanhHalfJob", 4, 8},     {"SoftplusHalfJob", 4, 8}, {"ErfHalfJob", 4, 8},
      {"SigmoidHalfJob", 4, 4},  {"SwishHalfJob", 4, 4},    {"SinHalfJob", 4, 16},
      {"CosHalfJob", 4, 16},     {"SinhHalfJob", 4, 8, true}, {"CoshHalfJob", 4, 8, true},
      {"AsinhHalfJob", 4, 8},    {"AcoshHalfJob", 4, 8},    {"AtanhHalfJob", 4, 4}};
  std::vector<uint16_t> all = AllHalfValues();
  std::shuffle(all.begin(), all.end(), std::mt19937(11));
  const int n = static_cast<int>(all.size());
  for (const HalfBlocked& j : jobs) {
    std::vector<uint16_t> values = all;
    if (j.nanSignFree) {
      for (uint16_t& h : values) h = IsHalfNan(h) ? static_cast<uint16_t>(h & 0xFC00) : h;
    }
    const int block = avx2() ? j.avx2Block : j.sse2Block;
    const int blockBytes = 2 * block;
    // In bytes: far away, two blocks less one element, exactly two, two
    // plus one element, one element before src and one block before it.
    for (const long d : {4L * n + 64, 2L * blockBytes - 2, 2L * blockBytes, 2L * blockBytes + 2, -2L,
                         -static_cast<long>(blockBytes)}) {
      auto run = [&](bool perBlock) {
        const long lead = 2 * blockBytes + 8;
        std::vector<unsigned char> bytes(lead + 2 * n + (d > 0 ? d : 0) + 8, 0xA5);
        unsigned char* src = bytes.data() + lead;
        std::memcpy(src, values.data(), 2 * values.size());
        UnaryJobData data{src, src + d};
        std::vector<host::ScriptedRange> script;
        if (perBlock) {
          int i = 0;
          for (; i + block <= n - 3; i += block) script.push_back({i, i + block, 1});
          for (; i < n - 3; ++i) script.push_back({i, i + 1, 1});
        } else {
          script.push_back({0, n - 3, 1});
        }
        host::Scheduler::RunScripted(Entry(j.job), &data, {script});
        return bytes;
      };
      const auto one = run(false), blocks = run(true);
      for (size_t b = 0; b < one.size(); ++b) {
        ASSERT_EQ(one[b], blocks[b]) << j.job << " dst - src = " << d << " bytes, byte " << b;
      }
    }
  }
}

// Vector exp takes shorter steps for vectors whose lanes are all well inside
// the range; a NaN in every vector forces the full steps.  Both must give
// the same bits for every input, over a dense sweep of f32 patterns.
TEST_P(UnaryFrameTest, ExpVectorsGiveTheSameBitsWithOrWithoutAnOutlierLane) {
  const std::vector<float> sweep = DenseFloatSweep(10);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Three inputs and a NaN in every four lanes.
  std::vector<float> mixed;
  for (size_t i = 0; i < sweep.size(); ++i) {
    mixed.push_back(sweep[i]);
    if (i % 3 == 2) mixed.push_back(nan);
  }
  for (const char* job : {"ExpJob", "SigmoidJob"}) {
    const auto withNan = RunOneRange(job, mixed);
    const auto alone = RunOneRange(job, sweep);
    for (size_t i = 0; i < sweep.size(); ++i) {
      ASSERT_EQ(Bits(withNan[i + i / 3]), Bits(alone[i]))
          << job << " x=" << sweep[i] << " bits " << std::hex << Bits(sweep[i]);
    }
  }
}

// Every binary16 job equals the narrowing of its f32 job on the widened
// input, for all 65536 inputs, on both paths.
TEST_P(UnaryFrameTest, HalfJobsNarrowTheirF32Job) {
  const std::vector<uint16_t> all = AllHalfValues();
  const std::vector<float> widened = Widen(all);
  for (const UnaryJob& job : kJobs) {
    const std::string f32 = JobName(job, false);
    const std::string half = JobName(job, true);
    const auto fvec = RunOneRange(f32.c_str(), widened, job.p0, job.p1);
    const auto hvec = RunOneRange(half.c_str(), all, job.p0, job.p1);
    const auto fone = RunInPlace(f32.c_str(), widened, job.p0, job.p1);
    const auto hone = RunInPlace(half.c_str(), all, job.p0, job.p1);
    // Where an operation meets two NaN operands of different signs, the
    // compiler's operand order picks the sign of the NaN; NaN results are
    // therefore compared as NaN.
    for (uint32_t h = 0; h < 65536; ++h) {
      ASSERT_TRUE(SameHalf(hvec[h], ExpectedHalf(fvec[h]))) << half << " vector, input 0x" << std::hex << h;
      ASSERT_TRUE(SameHalf(hone[h], ExpectedHalf(fone[h]))) << half << " element, input 0x" << std::hex << h;
    }
  }
}

// A range whose output is larger than the largest cache stores its vector
// blocks streaming; with the limit set to 0 every aligned range does.  The
// values must be those of plain stores for every job, at every placement
// the frame allows: a separate aligned destination (streams), ones off the
// 32-byte grid (plain stores), one a block ahead of the source (the blocks
// read what streamed stores wrote) and one before it, overlapping (streams).
// The two store forms are compiled apart, so where ReLU's x + |x| meets a
// NaN the compiler's operand order may give either sign: NaNs compare as NaN.
TEST_P(UnaryFrameTest, StreamedStoresGiveThePlainStoreBits) {
  StreamingLimit limit;
  auto check = [&](const std::string& job, auto zero, float p0, float p1, int blockBytes) {
    using T = decltype(zero);
    constexpr int64_t kBytes = 8192;
    constexpr int64_t kElements = kBytes / sizeof(T);
    const int block = std::max<int>(1, blockBytes / static_cast<int>(sizeof(T)));
    // Source and destination offsets in elements within one 64-byte-aligned
    // buffer of three regions.
    const struct {
      int64_t src, dst;
    } placements[] = {{0, 2 * kElements},
                      {0, 2 * kElements + 1},
                      {0, 2 * kElements + 16 / int64_t{sizeof(T)}},
                      {kElements, kElements + block},
                      {kElements + 5, kElements},
                      {kElements + 3, 0}};
    const std::vector<float> values = MixedInputs(3 * kElements, 99);
    for (const auto& at : placements) {
      for (int32_t begin : {0, 8, 16}) {
        for (int32_t length : {static_cast<int32_t>(kElements - 24), 37}) {
          std::vector<T> out[2];
          for (int streamed = 0; streamed < 2; ++streamed) {
            limit.StreamEverything(streamed != 0);
            alignas(64) static T buffer[3 * kElements];
            for (int64_t i = 0; i < 3 * kElements; ++i) {
              if constexpr (std::is_same_v<T, float>) {
                buffer[i] = values[i];
              } else {
                buffer[i] = Sse2FloatToHalfExpected(values[i]);
              }
            }
            UnaryParamJobData data{buffer + at.src, buffer + at.dst, p0, p1};
            host::Scheduler::RunScripted(Entry(job.c_str()), &data, {{{begin, begin + length, 1}}});
            out[streamed].assign(buffer, buffer + 3 * kElements);
          }
          for (int64_t i = 0; i < 3 * kElements; ++i) {
            bool same = false;
            if constexpr (std::is_same_v<T, float>) {
              same = SameValue(out[0][i], out[1][i]);
            } else {
              same = SameHalf(out[0][i], out[1][i]);
            }
            ASSERT_TRUE(same) << job << " src " << at.src << " dst " << at.dst << " begin " << begin
                              << " length " << length << " element " << i;
          }
        }
      }
    }
  };
  for (const UnaryJob& job : kJobs) {
    if (job.f32BlockBytes == 0) continue;
    check(JobName(job, false), 0.0f, job.p0, job.p1, job.f32BlockBytes);
    check(JobName(job, true), uint16_t{0}, job.p0, job.p1, job.halfBlockBytes);
  }
}

QUARL_INSTANTIATE_BUILDS(UnaryFrameTest);

}  // namespace
}  // namespace quarl::test
