// Helpers for the binary job suites: running a flat, Scalar or Const job on
// one range (vector blocks from the range start), one index per range (the
// element path) or on all workers, and the operations written out plainly as
// references.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "unary_support.h"

namespace quarl::test {

enum class Path { kOneRange, kEachAlone, kAllWorkers };

inline const Path kPaths[] = {Path::kOneRange, Path::kEachAlone, Path::kAllWorkers};

inline const char* PathName(Path p) {
  return p == Path::kOneRange ? "one range" : p == Path::kEachAlone ? "each alone" : "all workers";
}

// References, written from the definitions (x the first operand).
inline float AddScaledRef(float x, float y, float alpha) {
  const float p = y * alpha;
  return x + p;
}
inline float MinRef(float x, float y) { return (std::isnan(y) || x < y) ? x : y; }
inline float MaxRef(float x, float y) { return (std::isnan(y) || x > y) ? x : y; }
inline bool SignBitSet(float f) { return (Bits(f) & 0x80000000u) != 0; }
// The sign-bit ordering of the AVX2 binary16 minimum and maximum.
inline float SignOrderedRef(float x, float y, bool max) {
  if (std::isnan(x)) return y;
  if (std::isnan(y)) return x;
  if (SignBitSet(x) == SignBitSet(y)) {
    if (max) return (y > x) ? y : x;
    return (x < y) ? x : y;
  }
  const bool takeX = max ? !SignBitSet(x) : SignBitSet(x);
  return takeX ? x : y;
}

class BinaryTest : public UnaryTest {
 protected:
  void RunRecord(const char* job, void* record, int32_t n, Path path) {
    switch (path) {
      case Path::kOneRange:
        host::Scheduler::RunScripted(Entry(job), record, {{{0, n, 1}}});
        break;
      case Path::kEachAlone: {
        std::vector<host::ScriptedRange> script;
        for (int32_t i = 0; i < n; ++i) script.push_back({i, i + 1, 1});
        host::Scheduler::RunScripted(Entry(job), record, {script});
        break;
      }
      case Path::kAllWorkers:
        host().Run(Entry(job), record, n);
        break;
    }
  }

  // Flat mode: dst[i] = op(a[i], b[i]).
  template <class T>
  std::vector<T> RunFlat(const std::string& job, const std::vector<T>& a, const std::vector<T>& b,
                         Path path, float alpha = 1.0f) {
    std::vector<T> dst(a.size());
    BinaryJobData data{a.data(), b.data(), dst.data(), alpha};
    RunRecord(job.c_str(), &data, static_cast<int32_t>(a.size()), path);
    return dst;
  }

  // Scalar mode: dst[i] = op(a[i], b).
  template <class T>
  std::vector<T> RunScalar(const std::string& job, const std::vector<T>& a, T b, Path path,
                           float alpha = 1.0f) {
    std::vector<T> dst(a.size());
    BinaryJobData data{a.data(), &b, dst.data(), alpha};
    RunRecord(job.c_str(), &data, static_cast<int32_t>(a.size()), path);
    return dst;
  }

  // Const mode: dst[i] = op(src[i], param0).
  template <class T>
  std::vector<T> RunConst(const std::string& job, const std::vector<T>& src, float param0,
                          Path path) {
    std::vector<T> dst(src.size());
    UnaryParamJobData data{src.data(), dst.data(), param0, 0.0f};
    RunRecord(job.c_str(), &data, static_cast<int32_t>(src.size()), path);
    return dst;
  }
};

}  // namespace quarl::test
