// RoundJob, FloorJob and CeilJob over all 2^32 f32 bit patterns, in both
// builds and on both paths, against the C library's rint, floor and ceil, bit
// for bit.  NaNs: the SSE2 build passes them unchanged, as the C library
// does; the AVX2 build's rounding instruction sets the quiet bit.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "unary_support.h"

namespace quarl::test {
namespace {

class UnaryRoundingExhaustiveTest : public UnaryTest {};

TEST_P(UnaryRoundingExhaustiveTest, EveryFloat) {
  struct Job {
    const char* name;
    float (*ref)(float);
  };
  const Job jobs[] = {
      {"RoundJob", [](float x) { return std::rint(x); }},
      {"FloorJob", [](float x) { return std::floor(x); }},
      {"CeilJob", [](float x) { return std::ceil(x); }},
  };
  constexpr int64_t kChunk = int64_t{1} << 24;
  // Buffers reused across chunks: fresh 64 MiB vectors per run would spend
  // the test's time in page faults.
  std::vector<float> src(kChunk), vec(kChunk), one(kChunk);
  for (const Job& job : jobs) {
    for (int64_t base = 0; base < (int64_t{1} << 32); base += kChunk) {
      ParallelFor(kChunk, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) one[i] = src[i] = FromBits(static_cast<uint32_t>(base + i));
      });
      UnaryJobData apart{src.data(), vec.data()};
      host().Run(Entry(job.name), &apart, static_cast<int32_t>(kChunk));
      UnaryJobData inPlace{one.data(), one.data()};
      host().Run(Entry(job.name), &inPlace, static_cast<int32_t>(kChunk));
      std::atomic<int64_t> bad{-1};
      ParallelFor(kChunk, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
          const uint32_t x = Bits(src[i]);
          uint32_t want;
          if ((x & 0x7FFFFFFFu) > 0x7F800000u) {
            want = avx2() ? x | 0x00400000u : x;
          } else {
            want = Bits(job.ref(src[i]));
          }
          if (Bits(vec[i]) != want || Bits(one[i]) != want) {
            int64_t none = -1;
            bad.compare_exchange_strong(none, i);
            return;
          }
        }
      });
      ASSERT_LT(bad.load(), 0) << job.name << " input bits 0x" << std::hex << Bits(src[bad.load()])
                               << " gave 0x" << Bits(vec[bad.load()]) << " / 0x"
                               << Bits(one[bad.load()]);
    }
  }
}

QUARL_INSTANTIATE_BUILDS(UnaryRoundingExhaustiveTest);

}  // namespace
}  // namespace quarl::test
