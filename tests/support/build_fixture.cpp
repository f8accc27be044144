/*
 * Implements the build helpers and the BuildTest lifecycle: SetUp skips AVX2 cases the processor
 * cannot run, checks MXCSR, installs the failing error handler, creates the host and initialises
 * the library; TearDown undoes this in reverse.
 */
#include "build_fixture.h"

#include <xmmintrin.h>

#include <cstring>

#include "frame/processor.h"

namespace quarl::test {

int LevelOf(Build build) { return build == Build::kAvx2 ? 6 : 1; }

bool MachineRunsAvx2() { return UsesAvx2Build(GetProcessorLevel()); }

std::string BuildName(const testing::TestParamInfo<Build>& info) {
  return info.param == Build::kAvx2 ? "Avx2" : "Sse2";
}

// Linear scan with strcmp; the first matching row wins, so a job listed twice yields its first
// ordinal, and an unknown name gives -1.
int OrdinalOf(const char* jobName) {
  for (int i = 0; i < QUARL_JOB_COUNT; ++i) {
    if (std::strcmp(quarlJobTable[i].name, jobName) == 0) return i;
  }
  return -1;
}

JobEntry EntryOf(const char* jobName) {
  const int ordinal = OrdinalOf(jobName);
  return ordinal < 0 ? nullptr : kEntryStubs[ordinal];
}

HostErrorsFailTest::HostErrorsFailTest() {
  host::SetErrorHandler([](const std::string& message) { ADD_FAILURE() << "host: " << message; });
}
HostErrorsFailTest::~HostErrorsFailTest() { host::SetErrorHandler(nullptr); }

unsigned ReadMxcsr() { return _mm_getcsr(); }

void BuildTest::SetUp() {
  if (avx2() && !MachineRunsAvx2()) GTEST_SKIP() << "processor cannot run the AVX2 build";
  // Masking with 0xFFC0 drops the six exception flag bits, so only the control bits must equal the
  // default 0x1F80.
  ASSERT_EQ(ReadMxcsr() & 0xFFC0u, 0x1F80u) << "tests assume the default MXCSR";
  errors_ = std::make_unique<HostErrorsFailTest>();
  host_ = std::make_unique<host::Host>();
  Reinitialize();
}

void BuildTest::Reinitialize() {
  ResetFrameForTesting();
  InitializeForLevel(host::Host::Callback(), LevelOf(build()));
}

void BuildTest::TearDown() {
  // The run ends before the host is freed, and the error handler is removed last so failures
  // during teardown still fail the test.
  if (host_) {
    host_->memory().EndRun();
    host_.reset();
  }
  ResetFrameForTesting();
  errors_.reset();
  EXPECT_EQ(ReadMxcsr() & 0xFFC0u, 0x1F80u) << "the library must not change MXCSR";
}

}  // namespace quarl::test
