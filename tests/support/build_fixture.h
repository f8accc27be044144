// Runs a test once per build of the library on this machine: the fixture
// creates a reference host, initialises the static library for the build
// under test and checks that the floating-point control state is the default
// before and after.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/frame.h"
#include "host/quarl_host.h"

namespace quarl::test {

enum class Build { kSse2, kAvx2 };

// The processor level that selects a build: 1 (SSE2) or 6 (AVX2).
int LevelOf(Build build);
// True when this processor can run the AVX2 build.
bool MachineRunsAvx2();
std::string BuildName(const testing::TestParamInfo<Build>& info);

// The exported stub of a job's (first) entry point, by job name.
JobEntry EntryOf(const char* jobName);
// The entry ordinal of a job's (first) entry point, or -1.
int OrdinalOf(const char* jobName);

// Installs an error handler that fails the running test (instead of
// aborting) for as long as it lives.
class HostErrorsFailTest {
 public:
  HostErrorsFailTest();
  ~HostErrorsFailTest();
};

// The processor's MXCSR.
unsigned ReadMxcsr();

// Holds the output size from which unary and conversion ranges store
// streaming while it lives (SetStreamedOutputBytesForTesting), and puts the
// initialiser's value back at its end.
class StreamingLimit {
 public:
  StreamingLimit() : saved_(g_streamedOutputBytes) {}
  ~StreamingLimit() { SetStreamedOutputBytesForTesting(saved_); }
  StreamingLimit(const StreamingLimit&) = delete;
  StreamingLimit& operator=(const StreamingLimit&) = delete;
  // Every aligned range streams (true) or none does (false).
  void StreamEverything(bool on) { SetStreamedOutputBytesForTesting(on ? 0 : INT64_MAX); }

 private:
  int64_t saved_;
};

class BuildTest : public testing::TestWithParam<Build> {
 protected:
  void SetUp() override;
  void TearDown() override;

  Build build() const { return GetParam(); }
  bool avx2() const { return GetParam() == Build::kAvx2; }
  host::Host& host() { return *host_; }
  JobEntry Entry(const char* jobName) const { return EntryOf(jobName); }
  // Re-initialises the library for this test's build (after a test changed
  // the host's answers, say).
  void Reinitialize();

 private:
  std::unique_ptr<HostErrorsFailTest> errors_;
  std::unique_ptr<host::Host> host_;
};

// Instantiates a BuildTest suite for both builds; the AVX2 cases skip on a
// processor without it.
#define QUARL_INSTANTIATE_BUILDS(Suite)                                         \
  INSTANTIATE_TEST_SUITE_P(Builds, Suite,                                       \
                           testing::Values(::quarl::test::Build::kSse2,         \
                                           ::quarl::test::Build::kAvx2),        \
                           ::quarl::test::BuildName)

}  // namespace quarl::test
