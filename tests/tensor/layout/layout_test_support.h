// Recording host functions for the buffer job suites: calls of MemCpyStride,
// MemCpyReplicate and Free are noted with their arguments; the copies are
// then made by the reference host's own functions, the releases are not.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "build_fixture.h"
#include "host/quarl_host.h"

namespace quarl::test {

struct RecordedHostCall {
  const char* name;
  const void* dst;
  int32_t dstStride;
  const void* src;
  int32_t srcStride;
  int32_t size;
  int32_t count;
  bool operator==(const RecordedHostCall&) const = default;
};

inline std::mutex g_callMutex;
inline std::vector<RecordedHostCall> g_calls;

inline void RecordingMemCpyStride(void* dst, int32_t dstStride, const void* src,
                                  int32_t srcStride, int32_t size, int32_t count) {
  {
    std::lock_guard<std::mutex> lock(g_callMutex);
    g_calls.push_back({"MemCpyStride", dst, dstStride, src, srcStride, size, count});
  }
  reinterpret_cast<MemCpyStrideFn>(host::Host::Resolve(QUARL_HOST_MEMCPY_STRIDE))(
      dst, dstStride, src, srcStride, size, count);
}

inline void RecordingMemCpyReplicate(void* dst, const void* src, int32_t size, int32_t count) {
  {
    std::lock_guard<std::mutex> lock(g_callMutex);
    g_calls.push_back({"MemCpyReplicate", dst, 0, src, 0, size, count});
  }
  reinterpret_cast<MemCpyReplicateFn>(host::Host::Resolve(QUARL_HOST_MEMCPY_REPLICATE))(
      dst, src, size, count);
}

// Only records: the tests hand it addresses that were never allocated.
inline void RecordingFree(void* pointer, int32_t allocator) {
  std::lock_guard<std::mutex> lock(g_callMutex);
  g_calls.push_back({"Free", pointer, allocator, nullptr, 0, 0, 0});
}

inline uint64_t RecordingLookup(const char* name) {
  if (std::strcmp(name, QUARL_HOST_MEMCPY_STRIDE) == 0) {
    return reinterpret_cast<uint64_t>(&RecordingMemCpyStride);
  }
  if (std::strcmp(name, QUARL_HOST_MEMCPY_REPLICATE) == 0) {
    return reinterpret_cast<uint64_t>(&RecordingMemCpyReplicate);
  }
  if (std::strcmp(name, QUARL_HOST_FREE) == 0) return reinterpret_cast<uint64_t>(&RecordingFree);
  return host::Host::Resolve(name);
}

// A BuildTest whose library calls the recording host functions.
class RecordingTest : public BuildTest {
 protected:
  void SetUp() override {
    BuildTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    g_calls.clear();
    host().SetLookupOverride(RecordingLookup);
    Reinitialize();
  }
  void TearDown() override {
    g_calls.clear();
    BuildTest::TearDown();
  }
};

}  // namespace quarl::test
