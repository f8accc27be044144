// Broadcast binary jobs: operands addressed through per-axis strides of the
// output's 8-axis coordinates.  Pinned addressing cases (row, column and
// scalar broadcast, compact and 8-axis shapes, strides of extent-1 axes),
// pinned values of the operations per build, and every job on random shapes
// and layouts against a reference written as nested coordinate loops, with
// ranges cut anywhere, on one worker and on many, and in place.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "support/shape_records.h"
#include "binary_support.h"
#include "tensor/common/shape8.h"

namespace quarl::test {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNan = FromBits(0x7FC00000u);

const char* const kOps[] = {"AddScaled", "Mul", "Div", "Min", "Max", "Pow"};

// The axes that receive the extents of a compact shape of each rank 0 .. 8.
const std::vector<int> kCompactAxes[9] = {
    {}, {2}, {2, 7}, {2, 6, 7}, {2, 5, 6, 7}, {2, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5},
    {0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5, 6, 7}};

TensorShape8 AxisShape(const int32_t (&dims)[8], uint8_t mask) {
  TensorShape8 s{};
  std::copy(dims, dims + 8, s.dims);
  s.axisMask = mask;
  s.rank = 8;
  return s;
}

// One broadcast problem: the shape as the job receives it, its 8-axis
// extents as this test places them, and the operand strides.
struct Problem {
  TensorShape8 shape{};
  int32_t dims[8]{};
  int32_t strideA[8]{};
  int32_t strideB[8]{};
  int64_t sizeA = 1;
  int64_t sizeB = 1;
  int32_t count = 1;
};

void SetCompact(Problem& p, const std::vector<int32_t>& extents) {
  p.shape = Compact(extents);
  std::fill(p.dims, p.dims + 8, 1);
  const auto& axes = kCompactAxes[extents.size()];
  for (size_t e = 0; e < extents.size(); ++e) p.dims[axes[e]] = std::max(extents[e], 1);
}

// The operand offsets of every output index in order, from eight nested
// loops over the coordinates.
struct Offsets {
  std::vector<int64_t> a, b;
};
Offsets OffsetsOf(const Problem& p) {
  Offsets o;
  const int32_t* d = p.dims;
  int32_t c[8];
  for (c[0] = 0; c[0] < d[0]; ++c[0])
    for (c[1] = 0; c[1] < d[1]; ++c[1])
      for (c[2] = 0; c[2] < d[2]; ++c[2])
        for (c[3] = 0; c[3] < d[3]; ++c[3])
          for (c[4] = 0; c[4] < d[4]; ++c[4])
            for (c[5] = 0; c[5] < d[5]; ++c[5])
              for (c[6] = 0; c[6] < d[6]; ++c[6])
                for (c[7] = 0; c[7] < d[7]; ++c[7]) {
                  int64_t ia = 0, ib = 0;
                  for (int k = 0; k < 8; ++k) {
                    ia += int64_t{c[k]} * p.strideA[k];
                    ib += int64_t{c[k]} * p.strideB[k];
                  }
                  o.a.push_back(ia);
                  o.b.push_back(ib);
                }
  return o;
}

// Strides of an operand that spans `extents` (1 on its broadcast axes),
// laid out densely with the axes in `order` (outermost first) and `pad`
// extra elements along each axis; broadcast axes get stride 0 and axes of
// output extent 1 any value.  Returns the operand's element count.
int64_t Layout(const int32_t dims[8], const bool broadcast[8], const int order[8],
               const int32_t pad[8], const int32_t junk[8], int32_t stride[8]) {
  int64_t step = 1;
  for (int m = 7; m >= 0; --m) {
    const int k = order[m];
    const int32_t extent = broadcast[k] ? 1 : dims[k];
    stride[k] = static_cast<int32_t>(step);
    step *= extent + pad[k];
  }
  for (int k = 0; k < 8; ++k) {
    if (dims[k] == 1) {
      stride[k] = junk[k];
    } else if (broadcast[k]) {
      stride[k] = 0;
    }
  }
  return step;
}

Problem RandomProblem(std::mt19937& rng) {
  Problem p;
  for (;;) {
    if (rng() % 2 == 0) {
      const int rank = static_cast<int>(rng() % 9);
      std::vector<int32_t> extents(rank);
      for (auto& e : extents) {
        e = 1 + static_cast<int32_t>(rng() % (rank > 5 ? 3 : 6));
        if (rng() % 12 == 0) e = (rng() % 2) ? 0 : -3;  // raised to 1
      }
      SetCompact(p, extents);
    } else {
      for (auto& d : p.dims) d = (rng() % 2) ? 1 : 1 + static_cast<int32_t>(rng() % 5);
      p.shape = AxisShape(p.dims, static_cast<uint8_t>(1 + rng() % 255));
    }
    int64_t count = 1;
    for (int32_t d : p.dims) count *= d;
    if (count <= 1500) {
      p.count = static_cast<int32_t>(count);
      break;
    }
  }
  int32_t* strides[2] = {p.strideA, p.strideB};
  int64_t* sizes[2] = {&p.sizeA, &p.sizeB};
  for (int operand = 0; operand < 2; ++operand) {
    bool broadcast[8];
    int order[8];
    int32_t pad[8], junk[8];
    std::iota(order, order + 8, 0);
    if (rng() % 2) std::shuffle(order, order + 8, rng);
    for (int k = 0; k < 8; ++k) {
      broadcast[k] = p.dims[k] > 1 && rng() % 3 == 0;
      pad[k] = (rng() % 4 == 0) ? 1 : 0;
      junk[k] = (rng() % 2) ? static_cast<int32_t>(rng()) : 0;
    }
    *sizes[operand] = Layout(p.dims, broadcast, order, pad, junk, strides[operand]);
  }
  return p;
}

// The row-major strides of the output itself.
void DenseStrides(const int32_t dims[8], int32_t stride[8]) {
  int32_t step = 1;
  for (int k = 7; k >= 0; --k) {
    stride[k] = step;
    step *= dims[k];
  }
}

// n operand values: wide f32 values with special values mixed in, or
// binary16 bit patterns, one in eight of them arbitrary (NaNs, infinities,
// subnormals).
std::vector<float> RandomFloats(int64_t n, std::mt19937& rng) {
  static const std::vector<float> specials = {kNan, FromBits(0xFFC00123u), 0.0f, -0.0f, kInf,
                                              -kInf, 1.0f, -1.0f, 2.0f, 0.5f, 1.0e-40f};
  return MixedValues(static_cast<size_t>(n), rng(), specials, 6, 4.0f);
}
std::vector<uint16_t> RandomHalves(int64_t n, std::mt19937& rng) {
  std::vector<uint16_t> h = ToHalves(RandomFloats(n, rng));
  for (auto& v : h) {
    if (rng() % 8 == 0) v = static_cast<uint16_t>(rng());
  }
  return h;
}

// Equal results: the same bits, where a NaN matches any NaN unless the
// operation fixes which NaN it gives (the minimum and maximum do; in the
// others, two NaN operands may give either, even from one code path to
// another of the same build).
bool PinsNans(const std::string& op) { return op.rfind("Min", 0) == 0 || op.rfind("Max", 0) == 0; }
bool SameResult(const std::string& op, float got, float want) {
  return PinsNans(op) ? Bits(got) == Bits(want) : SameValue(got, want);
}
bool SameResult(const std::string& op, uint16_t got, uint16_t want) {
  return PinsNans(op) ? got == want : SameHalf(got, want);
}

class BroadcastTest : public BinaryTest {
 protected:
  BroadcastBinaryJobData Record(const Problem& p, const void* a, const void* b, void* dst,
                                float alpha) {
    BroadcastBinaryJobData r{};
    r.a = a;
    r.b = b;
    r.dst = dst;
    r.outShape = p.shape;
    std::copy(p.strideA, p.strideA + 8, r.strideA);
    std::copy(p.strideB, p.strideB + 8, r.strideB);
    r.alpha = alpha;
    return r;
  }

  // The job on one range [0, count) on this thread.
  template <class T>
  std::vector<T> Run(const std::string& job, const Problem& p, const std::vector<T>& a,
                     const std::vector<T>& b, float alpha = 1.0f) {
    std::vector<T> dst(p.count);
    BroadcastBinaryJobData r = Record(p, a.data(), b.data(), dst.data(), alpha);
    host::Scheduler::RunScripted(Entry(job.c_str()), &r, {{{0, p.count, 1}}});
    return dst;
  }

  // The job with [0, count) cut into ranges of random lengths (empty and
  // inverted ones among them), dealt to three scripted workers.
  template <class T>
  std::vector<T> RunCut(const std::string& job, const Problem& p, const std::vector<T>& a,
                        const std::vector<T>& b, float alpha, std::mt19937& rng) {
    std::vector<T> dst(p.count);
    BroadcastBinaryJobData r = Record(p, a.data(), b.data(), dst.data(), alpha);
    std::vector<std::vector<host::ScriptedRange>> scripts(3);
    const int32_t longest = std::max(2, p.dims[7] * 2 + 1);
    for (int32_t i = 0; i < p.count;) {
      const int32_t n = std::min<int32_t>(1 + static_cast<int32_t>(rng() % longest), p.count - i);
      auto& script = scripts[rng() % 3];
      script.push_back({i, i + n, 1});
      if (rng() % 5 == 0) script.push_back({i + n, i, 1});
      i += n;
    }
    host::Scheduler::RunScripted(Entry(job.c_str()), &r, scripts);
    return dst;
  }

  // The job on all workers, with random batch sizes.
  template <class T>
  std::vector<T> RunAllWorkers(const std::string& job, const Problem& p, const std::vector<T>& a,
                               const std::vector<T>& b, float alpha, uint64_t seed) {
    std::vector<T> dst(p.count);
    BroadcastBinaryJobData r = Record(p, a.data(), b.data(), dst.data(), alpha);
    host::RunOptions options;
    options.batch = 3;
    options.randomSplits = seed;
    host().Run(Entry(job.c_str()), &r, p.count, options);
    return dst;
  }

  // The flat job of the same operation on already gathered operands, one
  // index per range (its element-by-element path).
  template <class T>
  std::vector<T> RunFlatJob(const std::string& job, const std::vector<T>& x,
                            const std::vector<T>& y, float alpha) {
    std::vector<T> dst(x.size());
    BinaryJobData r{x.data(), y.data(), dst.data(), alpha};
    RunRecord(job.c_str(), &r, static_cast<int32_t>(x.size()), Path::kEachAlone);
    return dst;
  }

  // The operation written out, for f32 values (Pow excepted).
  float Formula(const std::string& op, float x, float y, float alpha, bool half) const {
    if (op == "AddScaled") return AddScaledRef(x, y, alpha);
    if (op == "Mul") return x * y;
    if (op == "Div") return x / y;
    const bool max = op == "Max";
    if (half && avx2()) return SignOrderedRef(x, y, max);
    return max ? MaxRef(x, y) : MinRef(x, y);
  }

  // Runs one f32 job on p every way and checks it against the reference.
  void CheckF32(const std::string& op, const Problem& p, std::mt19937& rng) {
    const std::string job = op + "BroadcastJob";
    const float alpha = (rng() % 2) ? -1.0f : static_cast<float>(rng() % 1000) / 300.0f;
    const std::vector<float> a = RandomFloats(p.sizeA, rng), b = RandomFloats(p.sizeB, rng);
    const Offsets o = OffsetsOf(p);
    std::vector<float> x(p.count), y(p.count);
    for (int32_t i = 0; i < p.count; ++i) {
      x[i] = a[o.a[i]];
      y[i] = b[o.b[i]];
    }
    const std::vector<float> flat = RunFlatJob(op + "Job", x, y, alpha);
    const std::vector<float> got = Run(job, p, a, b, alpha);
    for (int32_t i = 0; i < p.count; ++i) {
      ASSERT_TRUE(SameResult(op, got[i], flat[i]))
          << job << " vs the flat job at " << i << ": " << got[i] << ", " << flat[i];
      if (op != "Pow") {
        const float want = Formula(op, x[i], y[i], alpha, false);
        ASSERT_TRUE(SameResult(op, got[i], want))
            << job << "(" << x[i] << ", " << y[i] << ") at " << i << " gave " << got[i];
      }
    }
    const std::vector<float> cut = RunCut(job, p, a, b, alpha, rng);
    const std::vector<float> all = RunAllWorkers(job, p, a, b, alpha, rng());
    for (int32_t i = 0; i < p.count; ++i) {
      ASSERT_TRUE(SameResult(op, cut[i], got[i])) << job << " in cut ranges at " << i;
      ASSERT_TRUE(SameResult(op, all[i], got[i])) << job << " on all workers at " << i;
    }
  }

  // The same for a binary16 job: equal to the flat binary16 job and to the
  // f32 operation on the widened operands, narrowed once.
  void CheckHalf(const std::string& op, const Problem& p, std::mt19937& rng) {
    const std::string job = op + "BroadcastHalfJob";
    const float alpha = (rng() % 2) ? -1.0f : static_cast<float>(rng() % 1000) / 300.0f;
    const std::vector<uint16_t> a = RandomHalves(p.sizeA, rng), b = RandomHalves(p.sizeB, rng);
    const Offsets o = OffsetsOf(p);
    std::vector<uint16_t> x(p.count), y(p.count);
    std::vector<float> xf(p.count), yf(p.count);
    for (int32_t i = 0; i < p.count; ++i) {
      x[i] = a[o.a[i]];
      y[i] = b[o.b[i]];
      xf[i] = HalfToFloatRef(x[i]);
      yf[i] = HalfToFloatRef(y[i]);
    }
    const std::vector<uint16_t> flat = RunFlatJob(op + "HalfJob", x, y, alpha);
    const std::vector<float> wide =
        op == "Pow" ? RunFlatJob(std::string("PowJob"), xf, yf, alpha) : std::vector<float>();
    const std::vector<uint16_t> got = Run(job, p, a, b, alpha);
    for (int32_t i = 0; i < p.count; ++i) {
      ASSERT_TRUE(SameResult(op, got[i], flat[i]))
          << job << std::hex << " vs the flat job at " << i << ": 0x" << got[i] << ", 0x"
          << flat[i];
      const float r = op == "Pow" ? wide[i] : Formula(op, xf[i], yf[i], alpha, true);
      const uint16_t want = ExpectedHalf(r);
      ASSERT_TRUE(SameResult(op, got[i], want))
          << job << std::hex << "(0x" << x[i] << ", 0x" << y[i] << ") gave 0x" << got[i]
          << ", want 0x" << want;
    }
    const std::vector<uint16_t> cut = RunCut(job, p, a, b, alpha, rng);
    const std::vector<uint16_t> all = RunAllWorkers(job, p, a, b, alpha, rng());
    for (int32_t i = 0; i < p.count; ++i) {
      ASSERT_TRUE(SameResult(op, cut[i], got[i])) << job << " in cut ranges at " << i;
      ASSERT_TRUE(SameResult(op, all[i], got[i])) << job << " on all workers at " << i;
    }
  }
};

// --- addressing -------------------------------------------------------------------

struct AddressCase {
  const char* name;
  TensorShape8 shape;
  int32_t strideA[8];
  int32_t strideB[8];
  int32_t (*ia)(int32_t);  // the operand elements that output i reads
  int32_t (*ib)(int32_t);
};

const AddressCase kAddressCases[] = {
    {"row vector", Compact({2, 3}), {0, 0, 3, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 1},
     [](int32_t i) { return i; }, [](int32_t i) { return i % 3; }},
    {"column vector", Compact({2, 3}), {0, 0, 3, 0, 0, 0, 0, 1}, {0, 0, 1, 0, 0, 0, 0, 0},
     [](int32_t i) { return i; }, [](int32_t i) { return i / 3; }},
    {"scalar", Compact({2, 3}), {0, 0, 3, 0, 0, 0, 0, 1}, {},
     [](int32_t i) { return i; }, [](int32_t) { return 0; }},
    {"8-axis form", AxisShape({1, 1, 2, 1, 1, 1, 1, 3}, 0x01), {0, 0, 3, 0, 0, 0, 0, 1},
     {0, 0, 0, 0, 0, 0, 0, 1}, [](int32_t i) { return i; }, [](int32_t i) { return i % 3; }},
    {"8-axis form, rank not 8", [] {
       TensorShape8 s = AxisShape({1, 1, 2, 1, 1, 1, 1, 3}, 0x80);
       s.rank = 2;
       return s;
     }(),
     {0, 0, 3, 0, 0, 0, 0, 1}, {0, 0, 1, 0, 0, 0, 0, 0}, [](int32_t i) { return i; },
     [](int32_t i) { return i / 3; }},
    {"strides of extent-1 axes", Compact({2, 3}),
     {-7, 1 << 30, 3, 99, -1, 0x7FFFFFFF, 12345, 1}, {5, -5, 0, 1 << 31, 77, 3, -100000, 1},
     [](int32_t i) { return i; }, [](int32_t i) { return i % 3; }},
    // Compact rank 1 puts its extent on axis 2; the rank-3 output (2, 3, 4)
    // lives on axes 2, 6 and 7.
    {"rank 1", Compact({5}), {0, 0, 1, 0, 0, 0, 0, 0}, {0, 0, 2, 0, 0, 0, 0, 0},
     [](int32_t i) { return i; }, [](int32_t i) { return 2 * i; }},
    {"rank 3, a transposed", Compact({2, 3, 4}), {0, 0, 1, 0, 0, 0, 8, 2},
     {0, 0, 0, 0, 0, 1, 0, 0},
     [](int32_t i) { return (i / 12) + (i / 4 % 3) * 8 + (i % 4) * 2; },
     [](int32_t) { return 0; }},
    {"rank 6 on axes 0 to 5", Compact({2, 1, 1, 1, 1, 3}), {3, 0, 0, 0, 0, 1, 9, 9},
     {1, 0, 0, 0, 0, 0, 0, 0}, [](int32_t i) { return i; }, [](int32_t i) { return i / 3; }},
    {"compact extents 0 and -3 count as 1", Compact({2, 0, -3, 3}),
     {0, 0, 3, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 1}, [](int32_t i) { return i; },
     [](int32_t i) { return i % 3; }},
};

class BroadcastAddressTest : public BroadcastTest {};

TEST_P(BroadcastAddressTest, OperandsAreReadThroughTheStrides) {
  for (const AddressCase& c : kAddressCases) {
    const TensorShape8 s8 = shape8::ToShape8(c.shape);
    int32_t count = 1;
    for (int32_t d : s8.dims) count *= d;
    // a[k] = k + 1 and b[k] = 1000 (k + 1): every product names its pair.
    std::vector<float> a(64), b(64);
    for (int k = 0; k < 64; ++k) {
      a[k] = static_cast<float>(k + 1);
      b[k] = 1000.0f * static_cast<float>(k + 1);
    }
    std::vector<float> dst(count, -1.0f);
    BroadcastBinaryJobData r{};
    r.a = a.data();
    r.b = b.data();
    r.dst = dst.data();
    r.outShape = c.shape;
    std::copy(c.strideA, c.strideA + 8, r.strideA);
    std::copy(c.strideB, c.strideB + 8, r.strideB);
    host::Scheduler::RunScripted(Entry("MulBroadcastJob"), &r, {{{0, count, 1}}});
    for (int32_t i = 0; i < count; ++i) {
      EXPECT_EQ(dst[i], a[c.ia(i)] * b[c.ib(i)]) << c.name << " at " << i;
    }
  }
}

// The compact form and its 8-axis form, written out by the test, give the
// same results in every job.
TEST_P(BroadcastAddressTest, CompactAndEightAxisFormsAgree) {
  std::mt19937 rng(11);
  for (int rank = 0; rank <= 8; ++rank) {
    std::vector<int32_t> extents(rank);
    for (auto& e : extents) e = 1 + static_cast<int32_t>(rng() % 3);
    Problem compact;
    SetCompact(compact, extents);
    compact.count = 1;
    for (int32_t d : compact.dims) compact.count *= d;
    DenseStrides(compact.dims, compact.strideA);
    // b broadcast along the outermost moving axis.
    DenseStrides(compact.dims, compact.strideB);
    compact.sizeA = compact.count;
    compact.sizeB = compact.count;
    if (rank > 0) {
      compact.strideB[kCompactAxes[rank][0]] = 0;
      compact.sizeB = compact.count / compact.dims[kCompactAxes[rank][0]];
    }
    Problem full = compact;
    full.shape = AxisShape(compact.dims, static_cast<uint8_t>(1 + rng() % 255));
    const std::vector<float> a = RandomFloats(compact.sizeA, rng);
    const std::vector<float> b = RandomFloats(compact.sizeB, rng);
    const std::vector<uint16_t> ah = ToHalves(a), bh = ToHalves(b);
    for (const char* op : kOps) {
      const std::string job = std::string(op) + "BroadcastJob";
      const std::string half = std::string(op) + "BroadcastHalfJob";
      const auto one = Run(job, compact, a, b, 0.7f), two = Run(job, full, a, b, 0.7f);
      const auto oneHalf = Run(half, compact, ah, bh, 0.7f), twoHalf = Run(half, full, ah, bh, 0.7f);
      for (int32_t i = 0; i < compact.count; ++i) {
        ASSERT_TRUE(SameResult(op, one[i], two[i])) << job << " rank " << rank << " at " << i;
        ASSERT_TRUE(SameResult(op, oneHalf[i], twoHalf[i])) << half << " rank " << rank << " at " << i;
      }
    }
  }
}

// Indices from the element count on wrap round to the start of the output,
// as unravelling each index does; ranges may start anywhere, also past the
// count.
TEST_P(BroadcastAddressTest, IndicesPastTheCountWrapRound) {
  std::mt19937 rng(12);
  for (int trial = 0; trial < 20; ++trial) {
    const Problem p = RandomProblem(rng);
    const std::vector<float> a = RandomFloats(p.sizeA, rng), b = RandomFloats(p.sizeB, rng);
    const std::vector<float> once = Run("AddScaledBroadcastJob", p, a, b, 0.5f);
    const int32_t n = p.count;
    std::vector<float> dst(3 * n + 5);
    BroadcastBinaryJobData r = Record(p, a.data(), b.data(), dst.data(), 0.5f);
    const int32_t cut = n + static_cast<int32_t>(rng() % (n + 1));
    host::Scheduler::RunScripted(Entry("AddScaledBroadcastJob"), &r,
                                 {{{0, cut, 1}, {cut, 3 * n + 5, 1}}});
    for (int32_t i = 0; i < 3 * n + 5; ++i) {
      ASSERT_TRUE(SameValue(dst[i], once[i % n])) << "index " << i << " of " << n;
    }
  }
}

// A range that starts below 0 addresses what unravelling each index gives
// (negative coordinates, so offsets before the operands' starts).
TEST_P(BroadcastAddressTest, NegativeIndicesFollowTheUnravelledCoordinates) {
  std::mt19937 rng(13);
  for (int trial = 0; trial < 20; ++trial) {
    Problem p = RandomProblem(rng);
    const int32_t n = p.count;
    // Offsets of indices in [-n, n) stay within +-size of each operand.
    std::vector<float> a = RandomFloats(2 * p.sizeA, rng), b = RandomFloats(2 * p.sizeB, rng);
    std::vector<float> dst(2 * n);
    BroadcastBinaryJobData r =
        Record(p, a.data() + p.sizeA, b.data() + p.sizeB, dst.data() + n, 1.0f);
    const int32_t end = static_cast<int32_t>(rng() % (n + 1));
    host::Scheduler::RunScripted(Entry("MulBroadcastJob"), &r, {{{-n, end, 1}}});
    for (int32_t i = -n; i < end; ++i) {
      int32_t c[8];
      shape8::UnravelIndex8(p.shape, i, c);
      int64_t ia = 0, ib = 0;
      for (int k = 0; k < 8; ++k) {
        ia += int64_t{c[k]} * p.strideA[k];
        ib += int64_t{c[k]} * p.strideB[k];
      }
      const float want = a[p.sizeA + ia] * b[p.sizeB + ib];
      ASSERT_TRUE(SameValue(dst[n + i], want)) << "index " << i;
    }
  }
}

// The jobs without alpha read nothing from offset 128 on: their record may
// end there, right before an inaccessible page.
TEST_P(BroadcastAddressTest, RecordWithoutAlphaEndsAtOffset128) {
  const long page = sysconf(_SC_PAGESIZE);
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(map) + page, page, PROT_NONE), 0);
  const std::vector<float> a = {1, 2, 3, 4, 5, 6}, b = {10, 20, 30};
  std::vector<float> dst(6);
  const std::vector<uint16_t> ah = ToHalves(a), bh = ToHalves(b);
  std::vector<uint16_t> dsth(6);
  Problem p;
  SetCompact(p, {2, 3});
  p.strideA[2] = 3;
  p.strideA[7] = 1;
  p.strideB[7] = 1;
  for (const char* op : kOps) {
    const bool alpha = std::string(op) == "AddScaled";
    const size_t size = alpha ? sizeof(BroadcastBinaryJobData) : 128;
    for (bool half : {false, true}) {
      BroadcastBinaryJobData full = half ? Record(p, ah.data(), bh.data(), dsth.data(), 1.0f)
                                         : Record(p, a.data(), b.data(), dst.data(), 1.0f);
      void* record = static_cast<char*>(map) + page - size;
      std::memcpy(record, &full, size);
      const std::string job = std::string(op) + (half ? "BroadcastHalfJob" : "BroadcastJob");
      host::Scheduler::RunScripted(Entry(job.c_str()), record, {{{0, 3, 1}, {3, 6, 1}}});
      if (std::string(op) == "Mul") {
        EXPECT_EQ(dst, (std::vector<float>{10, 40, 90, 40, 100, 180})) << job;
      }
    }
  }
  munmap(map, 2 * page);
}

QUARL_INSTANTIATE_BUILDS(BroadcastAddressTest);

// --- values ----------------------------------------------------------------------------

struct ValueCase {
  const char* job;
  uint32_t x, y;  // f32 bits, or binary16 bits in the binary16 jobs
  uint32_t sse2, avx2;
  float alpha = 1.0f;
};
constexpr uint32_t kAnyNan = 0xFFFFFFFFu;

const ValueCase kValueCases[] = {
    {"AddScaledBroadcastJob", 0x40A00000u, 0x40400000u, 0x40000000u, 0x40000000u, -1.0f},
    // The product rounds to 1 + 2^-11 before the sum: exactly +0, not the
    // 2^-24 of a fused multiply-add.
    {"AddScaledBroadcastJob", Bits(-(1.0f + 0x1p-11f)), Bits(1.0f + 0x1p-12f), 0, 0,
     1.0f + 0x1p-12f},
    {"MinBroadcastJob", Bits(kNan), 0x40000000u, 0x40000000u, 0x40000000u},
    {"MinBroadcastJob", 0x40000000u, Bits(kNan), 0x40000000u, 0x40000000u},
    {"MinBroadcastJob", 0x00000000u, 0x80000000u, 0x80000000u, 0x80000000u},
    {"MinBroadcastJob", 0x80000000u, 0x00000000u, 0x00000000u, 0x00000000u},
    {"MaxBroadcastJob", 0x00000000u, 0x80000000u, 0x80000000u, 0x80000000u},
    {"MaxBroadcastJob", 0x7FC00123u, 0xFFC00456u, 0x7FC00123u, 0x7FC00123u},
    {"DivBroadcastJob", 0x3F800000u, 0x00000000u, 0x7F800000u, 0x7F800000u},
    {"DivBroadcastJob", 0x3F800000u, 0x80000000u, 0xFF800000u, 0xFF800000u},
    {"DivBroadcastJob", 0x00000000u, 0x00000000u, kAnyNan, kAnyNan},
    {"DivBroadcastJob", 0x3F800000u, 0x40400000u, 0x3EAAAAABu, 0x3EAAAAABu},
    {"PowBroadcastJob", Bits(kNan), 0x00000000u, 0x3F800000u, 0x3F800000u},
    {"PowBroadcastJob", 0xC1000000u, 0x3F000000u, kAnyNan, kAnyNan},
    {"PowBroadcastJob", 0x80000000u, 0xBF800000u, 0xFF800000u, 0xFF800000u},
    {"PowBroadcastJob", 0x40000000u, 0x41200000u, 0x44800000u, 0x44800000u},
    {"MaxBroadcastHalfJob", 0x0000, 0x8000, 0x8000, 0x0000},
    {"MaxBroadcastHalfJob", 0x8000, 0x0000, 0x0000, 0x0000},
    {"MinBroadcastHalfJob", 0x8000, 0x0000, 0x0000, 0x8000},
    {"MinBroadcastHalfJob", 0x0000, 0x8000, 0x8000, 0x8000},
    {"MinBroadcastHalfJob", 0x7E00, 0x3C00, 0x3C00, 0x3C00},
    {"MaxBroadcastHalfJob", 0x3C00, 0x7E00, 0x3C00, 0x3C00},
    // Two NaNs: the first operand's, narrowed to 0x7E00 with its sign by the
    // SSE2 build; the second's in the AVX2 build.
    {"MinBroadcastHalfJob", 0x7E01, 0xFE02, 0x7E00, 0xFE02},
    {"MaxBroadcastHalfJob", 0xFE02, 0x7E01, 0xFE00, 0x7E01},
    {"DivBroadcastHalfJob", 0x3C00, 0x0000, 0x7C00, 0x7C00},
    // 65504 / 0.99951171875 = 65536.03: at least 65520, so infinity.
    {"DivBroadcastHalfJob", 0x7BFF, 0x3BFF, 0x7C00, 0x7C00},
    {"DivBroadcastHalfJob", 0xFBFF, 0x3BFF, 0xFC00, 0xFC00},
    // The product stays an f32: 2 + 1.0087890625 * 0.75 narrowed once.
    {"AddScaledBroadcastHalfJob", 0x4000, 0x3C09, 0x4183, 0x4183, 0.75f},
    {"MulBroadcastHalfJob", 0x7BFF, 0x4000, 0x7C00, 0x7C00},
    {"PowBroadcastHalfJob", 0x4400, 0x3800, 0x4000, 0x4000},
};

class BroadcastValuesTest : public BroadcastTest {};

// Each case with y a scalar operand broadcast over a 3 x 5 output, so both
// coordinates move.
TEST_P(BroadcastValuesTest, PinnedCases) {
  Problem p;
  SetCompact(p, {3, 5});
  p.count = 15;
  DenseStrides(p.dims, p.strideA);
  for (const ValueCase& c : kValueCases) {
    const uint32_t want = avx2() ? c.avx2 : c.sse2;
    const bool half = std::string(c.job).find("Half") != std::string::npos;
    uint32_t got[15];
    if (half) {
      const auto out = Run(c.job, p, std::vector<uint16_t>(15, static_cast<uint16_t>(c.x)),
                           std::vector<uint16_t>{static_cast<uint16_t>(c.y)}, c.alpha);
      std::copy(out.begin(), out.end(), got);
    } else {
      const auto out = Run(c.job, p, std::vector<float>(15, FromBits(c.x)),
                           std::vector<float>{FromBits(c.y)}, c.alpha);
      for (int i = 0; i < 15; ++i) got[i] = Bits(out[i]);
    }
    for (int i = 0; i < 15; ++i) {
      if (want == kAnyNan) {
        ASSERT_TRUE(std::isnan(FromBits(got[i]))) << c.job << std::hex << " 0x" << c.x << ", 0x"
                                                  << c.y;
      } else {
        ASSERT_EQ(got[i], want) << c.job << std::hex << " 0x" << c.x << ", 0x" << c.y;
      }
    }
  }
}

QUARL_INSTANTIATE_BUILDS(BroadcastValuesTest);

// --- every job on random problems ---------------------------------------------------

class BroadcastRandomTest : public BroadcastTest {};

TEST_P(BroadcastRandomTest, F32JobsMatchTheReference) {
  std::mt19937 rng(21);
  for (int trial = 0; trial < 25; ++trial) {
    const Problem p = RandomProblem(rng);
    for (const char* op : kOps) {
      ASSERT_NO_FATAL_FAILURE(CheckF32(op, p, rng)) << "trial " << trial;
    }
  }
}

TEST_P(BroadcastRandomTest, HalfJobsMatchTheReference) {
  std::mt19937 rng(22);
  for (int trial = 0; trial < 25; ++trial) {
    const Problem p = RandomProblem(rng);
    for (const char* op : kOps) {
      ASSERT_NO_FATAL_FAILURE(CheckHalf(op, p, rng)) << "trial " << trial;
    }
  }
}

// dst = a or dst = b, where that operand has the output's shape and dense
// strides: every element is read before it is overwritten.
TEST_P(BroadcastRandomTest, InPlaceOnEitherOperand) {
  std::mt19937 rng(23);
  for (int trial = 0; trial < 10; ++trial) {
    Problem p = RandomProblem(rng);
    for (int side = 0; side < 2; ++side) {
      Problem q = p;
      DenseStrides(q.dims, side == 0 ? q.strideA : q.strideB);
      (side == 0 ? q.sizeA : q.sizeB) = q.count;
      for (const char* op : kOps) {
        for (bool half : {false, true}) {
          const std::string job = std::string(op) + (half ? "BroadcastHalfJob" : "BroadcastJob");
          const std::vector<float> af = RandomFloats(q.sizeA, rng), bf = RandomFloats(q.sizeB, rng);
          auto check = [&](auto a, auto b) {
            const auto want = Run(job, q, a, b, 0.3f);
            auto& inout = side == 0 ? a : b;
            BroadcastBinaryJobData r = Record(q, a.data(), b.data(), inout.data(), 0.3f);
            host::RunOptions options;
            options.batch = 4;
            options.randomSplits = rng();
            host().Run(Entry(job.c_str()), &r, q.count, options);
            for (int32_t i = 0; i < q.count; ++i) {
              ASSERT_TRUE(SameResult(op, inout[i], want[i]))
                  << job << (side == 0 ? " dst = a" : " dst = b") << " at " << i;
            }
          };
          if (half) {
            check(ToHalves(af), ToHalves(bf));
          } else {
            check(af, bf);
          }
        }
      }
    }
  }
}

QUARL_INSTANTIATE_BUILDS(BroadcastRandomTest);

}  // namespace
}  // namespace quarl::test
