// Shared by the pad and one-hot suites: destinations with guard elements on
// both sides, and the ways a parallel-for job is run over [0, count).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "guarded_buffer.h"
#include "build_fixture.h"

namespace quarl::test {

inline constexpr int32_t kGuardElements = 9;
template <typename T>
inline constexpr T kGuardValue = static_cast<T>(0xA5C3E1F7u);

// A destination of `count` elements with guard elements on both sides.
template <typename T>
struct Guarded : GuardedBuffer<T> {
  explicit Guarded(int32_t count)
      : GuardedBuffer<T>(static_cast<size_t>(count), kGuardElements, kGuardValue<T>) {}
};

inline constexpr int kRunWays = 3;

// Runs `entry` over [0, count) in one of kRunWays ways: 0, all workers with
// the host's own batches; 1, all workers with random batch sizes; 2, one
// scripted worker whose ranges (some empty or inverted, some with junk above
// the answer's low byte) cover the space in ascending order.
inline void RunOneWay(host::Host& host, JobEntry entry, void* record, int32_t count, int way) {
  if (way == 0) {
    host.Run(entry, record, count);
  } else if (way == 1) {
    host.Run(entry, record, count, host::RunOptions{3, 0x5EED0000u + static_cast<uint64_t>(count)});
  } else {
    std::mt19937 rng(static_cast<uint32_t>(count));
    std::vector<host::ScriptedRange> script;
    for (int32_t at = 0; at < count;) {
      const int32_t next = std::min(count, at + 1 + static_cast<int32_t>(rng() % 40));
      script.push_back({at, next, 1});
      if (rng() % 4 == 0) script.push_back({next, next, 1});
      if (rng() % 5 == 0) script.push_back({next, at, 0x100u | 1u});
      at = next;
    }
    host::Scheduler::RunScripted(entry, record, {script});
  }
}

}  // namespace quarl::test
