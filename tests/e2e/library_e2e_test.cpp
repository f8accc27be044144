// The shared library driven like an engine drives it: dlopen, initialise with
// the host's callback, look entry points up by identifier, run jobs on the
// host's worker threads.
#include <cpuid.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/quarl_host.h"

namespace quarl {
namespace {

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

double HalfValue(uint16_t h) {
  const int e = (h >> 10) & 0x1F;
  const int f = h & 0x3FF;
  const double v = e == 0    ? std::ldexp(f, -24)
                   : e == 31 ? INFINITY
                             : std::ldexp(1024 + f, e - 25);
  return (h & 0x8000) ? -v : v;
}

// The build the library should choose on this processor: AVX2 when every
// feature of the top level is present and the OS saves AVX state.
std::string ExpectedBuild() {
  if (const char* forced = std::getenv("QUARL_EXPECT_BUILD")) return forced;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return "sse2";
  const auto bit = [](unsigned r, int i) { return ((r >> i) & 1u) != 0; };
  bool top = bit(c, 23) && bit(c, 20) && bit(c, 19) && bit(c, 0) && bit(d, 26) &&  // popcnt, sse4.2/4.1/3, sse2
             bit(c, 12) && bit(c, 29) && bit(c, 27) && bit(c, 28);                  // fma, f16c, osxsave, avx
  if (top) {
    unsigned lo, hi;
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
    top = (lo & 0x6) == 0x6 && __get_cpuid_count(7, 0, &a, &b, &c, &d) && bit(b, 5);  // avx2
  }
  return top ? "avx2" : "sse2";
}

class LibraryTest : public testing::Test {
 protected:
  void SetUp() override {
    host::SetErrorHandler([](const std::string& m) { ADD_FAILURE() << "host: " << m; });
    library_ = std::make_unique<host::Library>(host::DefaultLibraryPath());
    host_ = std::make_unique<host::Host>();
  }
  void TearDown() override {
    host_.reset();
    library_.reset();
    host::SetErrorHandler(nullptr);
  }
  uint16_t Narrow(float f) {
    uint16_t out = 0;
    UnaryJobData data{&f, &out};
    host_->Run(library_->Entry("FloatToHalfJob"), &data, 1);
    return out;
  }
  std::unique_ptr<host::Library> library_;
  std::unique_ptr<host::Host> host_;
};

TEST_F(LibraryTest, EntryPointBeforeInitializationDoesNothing) {
  float src[4] = {1, 2, 3, 4};
  uint16_t dst[4] = {7, 7, 7, 7};
  UnaryJobData data{src, dst};
  JobEntry entry = library_->Entry("FloatToHalfJob");
  ASSERT_NE(entry, nullptr);
  entry(&data, nullptr, nullptr, nullptr, 0);  // no ranges record: must not be read
  for (uint16_t d : dst) EXPECT_EQ(d, 7);
}

TEST_F(LibraryTest, ChoosesTheBuildOfThisProcessor) {
  library_->Initialize(host::Host::Callback());
  // An exact tie tells the builds apart: away from zero in SSE2, to even in AVX2.
  const uint16_t tie = Narrow(1.0f + 0x1p-11f);
  const std::string chosen = tie == 0x3C01 ? "sse2" : tie == 0x3C00 ? "avx2" : "neither";
  EXPECT_EQ(chosen, ExpectedBuild());
}

TEST_F(LibraryTest, ConvertsEveryHalfBothWaysOnAllWorkers) {
  library_->Initialize(host::Host::Callback());
  std::vector<uint16_t> halves(65536 * 4);
  for (size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<uint16_t>(i * 40503u);
  std::vector<float> wide(halves.size());
  std::vector<uint16_t> back(halves.size());
  UnaryJobData widen{halves.data(), wide.data()};
  host::RunOptions options;
  options.randomSplits = 5;
  host_->Run(library_->Entry("HalfToFloatJob"), &widen, static_cast<int32_t>(halves.size()), options);
  UnaryJobData narrow{wide.data(), back.data()};
  host_->Run(library_->Entry("FloatToHalfJob"), &narrow, static_cast<int32_t>(wide.size()));
  for (size_t i = 0; i < halves.size(); ++i) {
    const uint16_t h = halves[i];
    if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0) {
      ASSERT_TRUE(std::isnan(wide[i])) << std::hex << h;
      ASSERT_EQ(back[i] & 0xFE00, (h & 0x8000) | 0x7E00) << std::hex << h;
    } else {
      ASSERT_EQ(static_cast<double>(wide[i]), HalfValue(h)) << std::hex << h;
      ASSERT_EQ(std::signbit(wide[i]), (h & 0x8000) != 0);
      ASSERT_EQ(back[i], h) << std::hex << h;
    }
  }
  EXPECT_EQ(Bits(wide[0]), 0u);
}

TEST_F(LibraryTest, SecondInitializationKeepsJobsWorking) {
  library_->Initialize(host::Host::Callback());
  const uint16_t first = Narrow(3.0f);
  library_->Initialize(host::Host::Callback());
  EXPECT_EQ(Narrow(3.0f), first);
  EXPECT_EQ(first, 0x4200);
}

}  // namespace
}  // namespace quarl
