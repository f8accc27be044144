// Helpers for the flat unary job suites: running a job over a host vector
// on the vector path, on the element-by-element path and on all workers,
// bit-level comparisons, ulp distances and input sweeps.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "build_fixture.h"
#include "f16c_reference.h"

namespace quarl::test {

// Distance in units in the last place between two non-NaN floats, counting
// +0 and -0 as the same point and infinity as the step after the largest
// finite value.
inline int64_t UlpDistance(float a, float b) {
  auto key = [](float f) {
    const uint32_t u = Bits(f);
    return (u & 0x80000000u) ? -static_cast<int64_t>(u & 0x7FFFFFFFu) : static_cast<int64_t>(u);
  };
  const int64_t d = key(a) - key(b);
  return d < 0 ? -d : d;
}

// Equal bits, or both NaN (for operations whose NaN payload is not pinned).
inline bool SameValue(float a, float b) {
  return Bits(a) == Bits(b) || (std::isnan(a) && std::isnan(b));
}
inline bool IsHalfNan(uint16_t h) { return (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0; }
inline bool SameHalf(uint16_t a, uint16_t b) { return a == b || (IsHalfNan(a) && IsHalfNan(b)); }

// Runs `fn(begin, end)` over [0, n) split across the machine's threads.
inline void ParallelFor(int64_t n, const std::function<void(int64_t, int64_t)>& fn) {
  const int64_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (int64_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] { fn(n * t / threads, n * (t + 1) / threads); });
  }
  for (auto& th : pool) th.join();
}

// Every 2^shift-th f32 bit pattern (with varying low bits), both signs, plus
// the neighbours of the points where the unary operations change behaviour.
inline std::vector<float> DenseFloatSweep(int shift = 10) {
  std::vector<float> v;
  const uint32_t count = 1u << (32 - shift);
  v.reserve(count + 4096);
  for (uint32_t i = 0; i < count; ++i) {
    v.push_back(FromBits((i << shift) | ((i * 0x9E3779B1u) >> (32 - shift))));
  }
  const float points[] = {0.0f,    1.17549435e-38f, 1.0f,      0.5f,      1.5f,     2.5f,
                          6.0f,    8388608.0f,      88.72f,    88.7228f,  89.0f,    100.0f,
                          104.0f,  87.33f,          103.97f,   10.2f,     18.714973f,
                          0.625f,  1.0e-10f,        16.64f,    65504.0f,  65520.0f,
                          3.14159265f, 1.57079633f, 3.4028235e38f, 1.0e-45f, 0.0625f};
  for (float p : points) {
    for (float s : {p, -p}) {
      uint32_t b = Bits(s);
      for (int d = -8; d <= 8; ++d) v.push_back(FromBits(b + static_cast<uint32_t>(d)));
    }
  }
  return v;
}

// The exact f32 value of a binary16 value; a NaN keeps its sign and payload.
inline float HalfToFloatRef(uint16_t h) {
  if (IsHalfNan(h)) return FromBits((h & 0x8000u) << 16 | 0x7F800000u | (h & 0x3FFu) << 13);
  return static_cast<float>(HalfValue(h));
}

inline std::vector<uint16_t> AllHalfValues() {
  std::vector<uint16_t> v(65536);
  for (uint32_t i = 0; i < 65536; ++i) v[i] = static_cast<uint16_t>(i);
  return v;
}

// n values, one in `oneIn` drawn from `specials` and the others uniform in
// [-range, range], in a fixed pseudo-random order.
inline std::vector<float> MixedValues(size_t n, uint32_t seed, const std::vector<float>& specials,
                                      uint32_t oneIn, float range) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> wide(-range, range);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = (rng() % oneIn == 0) ? specials[rng() % specials.size()] : wide(rng);
  }
  return v;
}

// The values narrowed as the SSE2 build narrows (ties away from zero).
inline std::vector<uint16_t> ToHalves(const std::vector<float>& v) {
  std::vector<uint16_t> h(v.size());
  for (size_t i = 0; i < v.size(); ++i) h[i] = Sse2FloatToHalfExpected(v[i]);
  return h;
}

// Checks first[i] and second[i] against want(i) for every i in [0, n),
// across threads: within `ulps`, and NaN exactly where want(i) is NaN.
// Returns the first failing index found, or -1; `worst` receives the
// largest distance among the passing results.
inline int64_t FirstOutsideUlps(int64_t n, const std::function<float(int64_t)>& want,
                                const std::vector<float>& first, const std::vector<float>& second,
                                int64_t ulps, int64_t& worst) {
  std::atomic<int64_t> bad{-1};
  std::atomic<int64_t> worstSeen{0};
  ParallelFor(n, [&](int64_t lo, int64_t hi) {
    int64_t localWorst = 0;
    for (int64_t i = lo; i < hi; ++i) {
      const float w = want(i);
      for (float got : {first[i], second[i]}) {
        const bool ok = std::isnan(w) ? std::isnan(got) : !std::isnan(got) && UlpDistance(got, w) <= ulps;
        if (!ok) {
          int64_t none = -1;
          bad.compare_exchange_strong(none, i);
        } else if (!std::isnan(w)) {
          localWorst = std::max(localWorst, UlpDistance(got, w));
        }
      }
    }
    int64_t seen = worstSeen.load();
    while (localWorst > seen && !worstSeen.compare_exchange_weak(seen, localWorst)) {
    }
  });
  worst = worstSeen.load();
  return bad.load();
}

class UnaryTest : public BuildTest {
 protected:
  // The narrowing of the build under test.
  uint16_t ExpectedHalf(float f) const {
    return avx2() ? F16cFloatToHalf(f) : Sse2FloatToHalfExpected(f);
  }

  // Out of place on all workers (vector blocks inside each handed-out range).
  template <class T>
  std::vector<T> RunAll(const char* job, const std::vector<T>& src, float p0 = 0, float p1 = 0) {
    std::vector<T> dst(src.size());
    UnaryParamJobData data{src.data(), dst.data(), p0, p1};
    host().Run(Entry(job), &data, static_cast<int32_t>(src.size()));
    return dst;
  }
  // In place on all workers: the element-by-element path.
  template <class T>
  std::vector<T> RunInPlace(const char* job, std::vector<T> buf, float p0 = 0, float p1 = 0) {
    UnaryParamJobData data{buf.data(), buf.data(), p0, p1};
    host().Run(Entry(job), &data, static_cast<int32_t>(buf.size()));
    return buf;
  }
  // One range [0, n) on this thread, out of place: vector blocks from index
  // 0, then the tail.
  template <class T>
  std::vector<T> RunOneRange(const char* job, const std::vector<T>& src, float p0 = 0,
                             float p1 = 0) {
    std::vector<T> dst(src.size());
    UnaryParamJobData data{src.data(), dst.data(), p0, p1};
    const int32_t n = static_cast<int32_t>(src.size());
    host::Scheduler::RunScripted(Entry(job), &data, {{{0, n, 1}}});
    return dst;
  }
  // Every index its own range, out of place: element by element.
  template <class T>
  std::vector<T> RunEachAlone(const char* job, const std::vector<T>& src, float p0 = 0,
                              float p1 = 0) {
    std::vector<T> dst(src.size());
    UnaryParamJobData data{src.data(), dst.data(), p0, p1};
    std::vector<host::ScriptedRange> script;
    for (int32_t i = 0; i < static_cast<int32_t>(src.size()); ++i) script.push_back({i, i + 1, 1});
    host::Scheduler::RunScripted(Entry(job), &data, {script});
    return dst;
  }
};

}  // namespace quarl::test
