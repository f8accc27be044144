// Helpers shared by the scene job suites.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "build_fixture.h"
#include "frame/frame.h"
#include "host/quarl_host.h"
#include "host/transform_array.h"

namespace quarl::test {

// The reference host's answers, with the transform names answered by the
// transform arrays.
inline uint64_t SceneLookup(const char* name) {
  const uint64_t address = host::TransformArray::Resolve(name);
  return address != 0 ? address : host::Host::Resolve(name);
}

// A BuildTest whose library binds the transform host functions.
class SceneTest : public BuildTest {
 protected:
  void SetUp() override {
    BuildTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    host().SetLookupOverride(SceneLookup);
    Reinitialize();
  }

  // Switches the library to `other` (for comparing the builds); the test's
  // own build comes back with Reinitialize().
  void InitializeBuild(Build other) {
    ResetFrameForTesting();
    InitializeForLevel(host::Host::Callback(), LevelOf(other));
  }
};

template <typename T>
ArrayRef RefOf(std::vector<T>& v) {
  return ArrayRef{v.data(), static_cast<int32_t>(v.size()), 0};
}

template <typename T>
bool SameBytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

inline uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

inline float FromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

}  // namespace quarl::test
