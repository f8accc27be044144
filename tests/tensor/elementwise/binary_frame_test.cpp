// The binary frame across the flat, Scalar and Const jobs: the vector blocks
// give the element result around every block size, any overlap of the
// destination with an operand gives the ascending element-by-element result,
// in place equals out of place, the exact operations equal their plain
// definitions over dense sweeps, and the binary16 jobs equal the narrowing of
// the operation on the widened operands for all 65536 values of one operand.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "binary_support.h"

namespace quarl::test {
namespace {

enum class Kind { kAddScaled, kMul, kDiv, kMin, kMax, kPow };

struct BinaryOp {
  const char* name;
  Kind kind;
  float alpha;
  // Min and Max return one of their operands, NaNs included, so their
  // results are compared bit for bit; where the other operations meet two
  // NaNs the compiler's operand order picks which one comes out.
  bool picksOperand;
};

const BinaryOp kOps[] = {
    {"AddScaled", Kind::kAddScaled, 0.75f, false}, {"Mul", Kind::kMul, 1.0f, false},
    {"Div", Kind::kDiv, 1.0f, false},             {"Min", Kind::kMin, 1.0f, true},
    {"Max", Kind::kMax, 1.0f, true},              {"Pow", Kind::kPow, 1.0f, false},
};

std::string JobName(const BinaryOp& op, bool scalar, bool half) {
  return std::string(op.name) + (scalar ? "Scalar" : "") + (half ? "HalfJob" : "Job");
}

bool Same(const BinaryOp& op, float a, float b) {
  return op.picksOperand ? Bits(a) == Bits(b) : SameValue(a, b);
}
bool Same(const BinaryOp& op, uint16_t a, uint16_t b) {
  return op.picksOperand ? a == b : SameHalf(a, b);
}

// Ordinary values and special values (signed zeros, infinities, NaNs of both
// signs with payloads, subnormals, ties of the minimum), pseudo-random.
std::vector<float> MixedInputs(size_t n, uint32_t seed) {
  static const std::vector<float> specials = {
      0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -2.5f, 2.0f, 3.0f,
      std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
      FromBits(0x7FC00001u), FromBits(0xFFC00002u), 1e-40f, -1e-40f, 3e38f, 65504.0f, 7.0f};
  return MixedValues(n, seed, specials, 3, 12.0f);
}

class BinaryFrameTest : public BinaryTest {
 protected:
  // The operation on f32 operands as the definitions state it; the binary16
  // minimum and maximum of the AVX2 build take the sign-bit ordering.
  float Reference(const BinaryOp& op, float x, float y, bool half) const {
    if (op.kind == Kind::kAddScaled) return AddScaledRef(x, y, op.alpha);
    if (op.kind == Kind::kMul) return x * y;
    if (op.kind == Kind::kDiv) return x / y;
    const bool max = op.kind == Kind::kMax;
    if (half && avx2()) return SignOrderedRef(x, y, max);
    return max ? MaxRef(x, y) : MinRef(x, y);
  }
};

// Lengths below, at and above every minimum and block size of both builds.
const int kLengths[] = {1,  3,  4,  5,  7,  8,  9,  11, 12, 13, 15, 16, 17, 19, 24,
                        31, 32, 33, 35, 40, 63, 64, 65, 72, 79, 80, 96, 131};

TEST_P(BinaryFrameTest, VectorBlocksGiveTheElementResult) {
  for (const BinaryOp& op : kOps) {
    for (int n : kLengths) {
      const std::vector<float> a = MixedInputs(n, 11u * n + 1), b = MixedInputs(n, 13u * n + 5);
      const std::vector<uint16_t> ha = ToHalves(a), hb = ToHalves(b);
      for (bool scalar : {false, true}) {
        const std::string f32 = JobName(op, scalar, false), half = JobName(op, scalar, true);
        auto runF32 = [&](Path p) {
          return scalar ? RunScalar(f32, a, b[0], p, op.alpha) : RunFlat(f32, a, b, p, op.alpha);
        };
        auto runHalf = [&](Path p) {
          return scalar ? RunScalar(half, ha, hb[0], p, op.alpha) : RunFlat(half, ha, hb, p, op.alpha);
        };
        const auto one = runF32(Path::kEachAlone);
        const auto hone = runHalf(Path::kEachAlone);
        for (Path p : {Path::kOneRange, Path::kAllWorkers}) {
          const auto vec = runF32(p);
          const auto hvec = runHalf(p);
          for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(Same(op, vec[i], one[i])) << f32 << " n=" << n << " i=" << i << " " << PathName(p);
            ASSERT_TRUE(Same(op, hvec[i], hone[i])) << half << " n=" << n << " i=" << i << " " << PathName(p);
          }
        }
      }
      if (op.kind == Kind::kPow) {
        for (const char* job : {"PowConstJob", "PowConstHalfJob"}) {
          const bool half = std::string(job).find("Half") != std::string::npos;
          for (float e : {b[0], 0.5f, -2.0f, 3.0f}) {
            if (half) {
              const auto one = RunConst(job, ha, e, Path::kEachAlone);
              const auto vec = RunConst(job, ha, e, Path::kOneRange);
              for (int i = 0; i < n; ++i) ASSERT_TRUE(SameHalf(vec[i], one[i])) << job << " n=" << n;
            } else {
              const auto one = RunConst(job, a, e, Path::kEachAlone);
              const auto vec = RunConst(job, a, e, Path::kOneRange);
              for (int i = 0; i < n; ++i) ASSERT_TRUE(SameValue(vec[i], one[i])) << job << " n=" << n;
            }
          }
        }
      }
    }
  }
}

// One range over a shared buffer, against the same buffer with every index
// its own range in ascending order: element i reads its operands just before
// dst[i] is stored, which is the result the frame promises under overlap.
// Offsets are in elements from the buffer's start.
template <class T>
void ExpectAscendingElementResult(const std::string& job, const BinaryOp& op, const std::vector<T>& values,
                                  int aAt, int bAt, int dstAt, int n, const std::string& what) {
  const float alpha = op.alpha;
  std::vector<T> one = values, each = values;
  BinaryJobData r1{one.data() + aAt, one.data() + bAt, one.data() + dstAt, alpha};
  host::Scheduler::RunScripted(EntryOf(job.c_str()), &r1, {{{0, n, 1}}});
  BinaryJobData r2{each.data() + aAt, each.data() + bAt, each.data() + dstAt, alpha};
  std::vector<host::ScriptedRange> script;
  for (int i = 0; i < n; ++i) script.push_back({i, i + 1, 1});
  host::Scheduler::RunScripted(EntryOf(job.c_str()), &r2, {script});
  for (size_t i = 0; i < one.size(); ++i) {
    ASSERT_TRUE(Same(op, one[i], each[i])) << job << " " << what << " at " << i;
  }
}

// Offsets of the destination from an operand, in elements, and where the
// operands sit in one buffer.
constexpr int kReach = 70;
constexpr int kN = 96;
constexpr int kBuffer = 2 * kN + 4 * kReach + 8;

TEST_P(BinaryFrameTest, FlatOverlapGivesTheAscendingElementResult) {
  const std::vector<float> values = MixedInputs(kBuffer, 99);
  const std::vector<uint16_t> hvalues = ToHalves(values);
  // a and b apart from each other; dst at one of them plus d.
  const int aAt = kReach, bAt = 2 * kReach + kN;
  for (const BinaryOp& op : kOps) {
    for (int near : {aAt, bAt}) {
      for (int d = -kReach; d <= kReach; ++d) {
        const std::string what = std::string(near == aAt ? "dst = a + " : "dst = b + ") + std::to_string(d);
        ExpectAscendingElementResult(JobName(op, false, false), op, values, aAt, bAt, near + d, kN, what);
        ExpectAscendingElementResult(JobName(op, false, true), op, hvalues, aAt, bAt, near + d, kN, what);
      }
    }
    // Both operands the same array, the destination near it.
    for (int d = -kReach; d <= kReach; d += 7) {
      const std::string what = "a = b, dst = a + " + std::to_string(d);
      ExpectAscendingElementResult(JobName(op, false, false), op, values, aAt, aAt, aAt + d, kN, what);
      ExpectAscendingElementResult(JobName(op, false, true), op, hvalues, aAt, aAt, aAt + d, kN, what);
    }
  }
}

TEST_P(BinaryFrameTest, ScalarOverlapGivesTheAscendingElementResult) {
  const std::vector<float> values = MixedInputs(kBuffer, 77);
  const std::vector<uint16_t> hvalues = ToHalves(values);
  const int aAt = 2 * kReach;
  for (const BinaryOp& op : kOps) {
    for (int d = -kReach; d <= kReach; d += 3) {
      const int dstAt = aAt + d;
      // b before, inside a's range only, at the destination's first, a middle
      // and last element, just after it, and at the buffer's end.
      for (int bAt : {0, aAt + 5, dstAt, dstAt + kN / 2, dstAt + kN - 1, dstAt + kN, kBuffer - 1}) {
        const std::string what = "dst = a + " + std::to_string(d) + ", b at " + std::to_string(bAt);
        ExpectAscendingElementResult(JobName(op, true, false), op, values, aAt, bAt, dstAt, kN, what);
        ExpectAscendingElementResult(JobName(op, true, true), op, hvalues, aAt, bAt, dstAt, kN, what);
      }
    }
  }
}

// The same for the element loop written out in the test, on one job whose
// operation is exact: the ascending semantics are the definition's, not the
// element path's.
TEST_P(BinaryFrameTest, OverlapMatchesAPlainAscendingLoop) {
  const std::vector<float> values = MixedInputs(kBuffer, 5);
  for (int d = -kReach; d <= kReach; ++d) {
    std::vector<float> buf = values, ref = values;
    BinaryJobData data{buf.data() + kReach, buf.data() + kReach + 3, buf.data() + kReach + d, 1.0f};
    host::Scheduler::RunScripted(Entry("AddScaledJob"), &data, {{{0, kN, 1}}});
    for (int i = 0; i < kN; ++i) ref[kReach + d + i] = ref[kReach + i] + ref[kReach + 3 + i];
    for (size_t i = 0; i < buf.size(); ++i) ASSERT_TRUE(SameValue(buf[i], ref[i])) << "d=" << d << " i=" << i;
    // Scalar mode with b inside the destination range.
    std::vector<float> sbuf = values, sref = values;
    BinaryJobData sdata{sbuf.data() + kReach, sbuf.data() + kReach + d + 40, sbuf.data() + kReach + d, 1.0f};
    host::Scheduler::RunScripted(Entry("MulScalarJob"), &sdata, {{{0, kN, 1}}});
    for (int i = 0; i < kN; ++i) sref[kReach + d + i] = sref[kReach + i] * sref[kReach + d + 40];
    for (size_t i = 0; i < sbuf.size(); ++i) ASSERT_TRUE(SameValue(sbuf[i], sref[i])) << "d=" << d << " i=" << i;
  }
}

TEST_P(BinaryFrameTest, ConstOverlapGivesTheAscendingElementResult) {
  const std::vector<float> values = MixedInputs(kBuffer, 31);
  const std::vector<uint16_t> hvalues = ToHalves(values);
  auto check = [&](const char* job, auto buf) {
    for (int d = -kReach; d <= kReach; ++d) {
      auto ref = buf;
      auto work = buf;
      UnaryParamJobData one{work.data() + kReach, work.data() + kReach + d, 1.5f, 0.0f};
      host::Scheduler::RunScripted(Entry(job), &one, {{{0, kN, 1}}});
      UnaryParamJobData each{ref.data() + kReach, ref.data() + kReach + d, 1.5f, 0.0f};
      std::vector<host::ScriptedRange> script;
      for (int i = 0; i < kN; ++i) script.push_back({i, i + 1, 1});
      host::Scheduler::RunScripted(Entry(job), &each, {script});
      ASSERT_EQ(std::memcmp(work.data(), ref.data(), work.size() * sizeof(work[0])), 0) << job << " d=" << d;
    }
  };
  check("PowConstJob", values);
  check("PowConstHalfJob", hvalues);
}

TEST_P(BinaryFrameTest, InPlaceEqualsOutOfPlace) {
  const int n = 1000;
  const std::vector<float> a = MixedInputs(n, 1), b = MixedInputs(n, 2);
  const std::vector<uint16_t> ha = ToHalves(a), hb = ToHalves(b);
  for (const BinaryOp& op : kOps) {
    for (bool half : {false, true}) {
      auto check = [&](auto x, auto y) {
        const std::string flat = JobName(op, false, half), scalar = JobName(op, true, half);
        const auto out = RunFlat(flat, x, y, Path::kAllWorkers, op.alpha);
        auto onA = x, onB = y;
        BinaryJobData da{onA.data(), y.data(), onA.data(), op.alpha};
        host().Run(Entry(flat.c_str()), &da, n);
        BinaryJobData db{x.data(), onB.data(), onB.data(), op.alpha};
        host().Run(Entry(flat.c_str()), &db, n);
        const auto sout = RunScalar(scalar, x, y[0], Path::kAllWorkers, op.alpha);
        auto sA = x;
        auto sb = y[0];
        BinaryJobData ds{sA.data(), &sb, sA.data(), op.alpha};
        host().Run(Entry(scalar.c_str()), &ds, n);
        for (int i = 0; i < n; ++i) {
          ASSERT_TRUE(Same(op, onA[i], out[i])) << flat << " dst = a, i=" << i;
          ASSERT_TRUE(Same(op, onB[i], out[i])) << flat << " dst = b, i=" << i;
          ASSERT_TRUE(Same(op, sA[i], sout[i])) << scalar << " dst = a, i=" << i;
        }
      };
      if (half) {
        check(ha, hb);
      } else {
        check(a, b);
      }
    }
  }
  for (bool half : {false, true}) {
    auto check = [&](auto x, const char* job) {
      const auto out = RunConst(job, x, 2.5f, Path::kAllWorkers);
      auto in = x;
      UnaryParamJobData d{in.data(), in.data(), 2.5f, 0.0f};
      host().Run(Entry(job), &d, n);
      ASSERT_EQ(std::memcmp(in.data(), out.data(), n * sizeof(in[0])), 0) << job;
    };
    if (half) {
      check(ha, "PowConstHalfJob");
    } else {
      check(a, "PowConstJob");
    }
  }
}

// A spread of second operands: signed zeros, NaNs of both signs, infinities,
// subnormals, the extremes and ordinary values.
const uint16_t kHalfSpread[] = {0x0000, 0x8000, 0x3C00, 0xBC00, 0x3800, 0x4000, 0xC200, 0x7BFF,
                                0xFBFF, 0x7C00, 0xFC00, 0x7E00, 0xFE01, 0x7D00, 0x0001, 0x8001,
                                0x03FF, 0x3555, 0x5640, 0x1400, 0xE400, 0x3BFF, 0x3C01};

TEST_P(BinaryFrameTest, HalfJobsNarrowTheOperationForAllValues) {
  const std::vector<uint16_t> all = AllHalfValues();
  for (const BinaryOp& op : kOps) {
    if (op.kind == Kind::kPow) continue;  // binary_pow_test
    for (uint16_t other : kHalfSpread) {
      const std::vector<uint16_t> spread(all.size(), other);
      for (bool scalar : {false, true}) {
        const std::string job = JobName(op, scalar, true);
        // All values as the first operand, then (flat mode) as the second.
        const auto first = scalar ? RunScalar(job, all, other, Path::kAllWorkers, op.alpha)
                                  : RunFlat(job, all, spread, Path::kAllWorkers, op.alpha);
        for (uint32_t h = 0; h < 65536; ++h) {
          const uint16_t want =
              ExpectedHalf(Reference(op, HalfToFloatRef(static_cast<uint16_t>(h)), HalfToFloatRef(other), true));
          ASSERT_TRUE(Same(op, first[h], want)) << job << std::hex << " (0x" << h << ", 0x" << other << ")";
        }
        if (scalar) continue;
        const auto second = RunFlat(job, spread, all, Path::kAllWorkers, op.alpha);
        for (uint32_t h = 0; h < 65536; ++h) {
          const uint16_t want =
              ExpectedHalf(Reference(op, HalfToFloatRef(other), HalfToFloatRef(static_cast<uint16_t>(h)), true));
          ASSERT_TRUE(Same(op, second[h], want)) << job << std::hex << " (0x" << other << ", 0x" << h << ")";
        }
      }
    }
  }
}

// The exact f32 operations against their definitions over a dense sweep of
// bit patterns paired with a shuffled copy of itself.
TEST_P(BinaryFrameTest, F32JobsEqualTheirDefinitions) {
  std::vector<float> a = DenseFloatSweep(12);
  while (a.size() % 64 != 0) a.push_back(a[a.size() % 1000]);
  std::vector<float> b = a;
  std::shuffle(b.begin(), b.end(), std::mt19937(12345));
  for (const BinaryOp& op : kOps) {
    if (op.kind == Kind::kPow) continue;  // binary_pow_test
    for (float alpha : {op.alpha, -1.0f, 3.0e-39f}) {
      if (op.kind != Kind::kAddScaled && alpha != op.alpha) continue;
      BinaryOp o = op;
      o.alpha = alpha;
      const auto got = RunFlat(JobName(o, false, false), a, b, Path::kAllWorkers, alpha);
      // In place on a: the element path.
      auto in = a;
      BinaryJobData inPlace{in.data(), b.data(), in.data(), alpha};
      host().Run(Entry(JobName(o, false, false).c_str()), &inPlace, static_cast<int32_t>(a.size()));
      for (size_t i = 0; i < a.size(); ++i) {
        const float want = Reference(o, a[i], b[i], false);
        ASSERT_TRUE(Same(o, got[i], want)) << o.name << "(" << a[i] << ", " << b[i] << ") alpha " << alpha;
        ASSERT_TRUE(Same(o, in[i], want)) << o.name << "(" << a[i] << ", " << b[i] << ") alpha " << alpha;
      }
      // Scalar mode with a few second operands.
      for (size_t k : {size_t{0}, size_t{7}, size_t{1234}, a.size() - 1}) {
        const auto s = RunScalar(JobName(o, true, false), a, b[k], Path::kAllWorkers, alpha);
        for (size_t i = 0; i < a.size(); ++i) {
          ASSERT_TRUE(Same(o, s[i], Reference(o, a[i], b[k], false))) << o.name << "Scalar(" << a[i] << ", " << b[k] << ")";
        }
      }
    }
  }
}

QUARL_INSTANTIATE_BUILDS(BinaryFrameTest);

}  // namespace
}  // namespace quarl::test
