// Average and maximum pooling against plain loops in window order, on
// strided tensors, with padding, strides and empty windows; the running
// maximum's NaN and signed-zero rule; the per-row accumulator in the host's
// memory log; one worker against all workers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "tensor/window/window_test_support.h"

namespace quarl::test {
namespace {

using window::Shape;
using window::Strides;

// A quiet NaN for the running-maximum cases, where its place in the window decides the result.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

enum class Op { kAvg, kMax };

// The pooled value of one channel from its window values in window order.
float AvgRef(const std::vector<float>& v) {
  // Sums in window order with a float rounding after each addition, so the float average jobs must
  // add in the same order to match bit for bit.
  float acc = 0.0f;
  for (float x : v) acc = acc + x;
  // Multiplies by a rounded reciprocal instead of dividing; the count of an empty window is taken
  // as 1, so it averages to 0.0f.
  const float r = 1.0f / static_cast<float>(v.size() > 1 ? v.size() : 1);
  return acc * r;
}
float MaxRef(const std::vector<float>& v) {
  // An empty window gives +0.0f.
  if (v.empty()) return 0.0f;
  float acc = v[0];
  // The running value stays only when strictly greater, so a later NaN replaces it, a NaN held is
  // replaced by the next value, and on equal values the later one wins: {0.0, -0.0} gives -0.0.
  for (size_t i = 1; i < v.size(); ++i) acc = (acc > v[i]) ? acc : v[i];
  return acc;
}

// Instantiated once per build by QUARL_INSTANTIATE_BUILDS, so avx2() and the job entries follow
// the build under test.
class PoolTest : public BuildTest {
 protected:
  // Runs the job over shape s; the one-worker run goes through a script on
  // the calling thread.
  template <class T>
  std::vector<T> Run(const char* job, const Shape& s, const std::vector<T>& src, T fill,
                     bool oneWorker, int32_t unused24 = 0) {
    const Strides in = window::InStrides(s);
    const Strides out = window::OutStrides(s);
    // Prefilled with the caller's fill so that elements the job must not write, such as stride
    // gaps, keep it; Expected fills the same way.
    std::vector<T> dst(window::Elements(out, s.N), fill);
    Pool2DJobData d{};
    d.src = src.data();
    d.dst = dst.data();
    d.strideX = s.strideX;
    d.strideY = s.strideY;
    // Takes the caller's value so that UnreadFieldChangesNothing can vary it.
    d.unused24 = unused24;
    d.pad = s.pad;
    d.kH = s.kH;
    d.kW = s.kW;
    d.inH = s.inH;
    d.inW = s.inW;
    d.C = s.C;
    d.inBatchStride = in.batch;
    d.inRowStride = in.row;
    d.inColStride = in.col;
    d.N = s.N;
    d.outW = s.outW;
    d.outBatchStride = out.batch;
    d.outRowStride = out.row;
    d.outColStride = out.col;
    // One call per output row, s.outH rows; the last argument is the byte size of one row's
    // per-channel accumulator, C elements of T.
    window::RunRows(host(), Entry(job), &d, s.outH, oneWorker, 99,
                    static_cast<int64_t>(s.C) * static_cast<int64_t>(sizeof(T)));
    return dst;
  }

  // The expected output: the fill outside the pixels, the reference inside.
  template <class T>
  std::vector<T> Expected(Op op, const Shape& s, const std::vector<T>& src, T fill) {
    const Strides in = window::InStrides(s);
    const Strides out = window::OutStrides(s);
    std::vector<T> dst(window::Elements(out, s.N), fill);
    for (int32_t n = 0; n < s.N; ++n)
      for (int32_t y = 0; y < s.outH; ++y)
        for (int32_t x = 0; x < s.outW; ++x) {
          // The window positions depend only on the pixel, so they are computed once and shared by
          // all channels.
          const auto positions = window::WindowOf(s, y, x);
          for (int32_t c = 0; c < s.C; ++c) {
            T& o = dst[window::At(out, n, y, x) + c];
            if constexpr (sizeof(T) == 4) {
              std::vector<float> v;
              for (const auto& p : positions) v.push_back(src[window::At(in, n, p.iy, p.ix) + c]);
              o = op == Op::kAvg ? AvgRef(v) : MaxRef(v);
            } else if (op == Op::kAvg) {
              // The binary16 average widens the running sum, adds in float and narrows after each
              // addition, so small values can vanish against a large sum.
              uint16_t acc = 0;
              for (const auto& p : positions)
                acc = window::Narrow(avx2(), window::Widen(acc) +
                                                 window::Widen(src[window::At(in, n, p.iy, p.ix) + c]));
              // Same reciprocal rule as AvgRef, applied to the widened sum and narrowed once more.
              const float r =
                  1.0f / static_cast<float>(positions.size() > 1 ? positions.size() : 1);
              o = window::Narrow(avx2(), window::Widen(acc) * r);
            } else {
              uint16_t acc = 0;
              for (size_t i = 0; i < positions.size(); ++i) {
                const uint16_t v = src[window::At(in, n, positions[i].iy, positions[i].ix) + c];
                // Compares the widened values but stores the raw bits of v, so a NaN taken over
                // keeps its exact payload.
                if (i == 0 || !(window::Widen(acc) > window::Widen(v))) acc = v;
              }
              o = acc;
            }
          }
        }
    return dst;
  }
};

// Geometry table: corners with padding, strides, windows wholly in the
// padding, empty windows, channel counts around the vector widths.
const Shape kShapes[] = {
    // N inH inW C kH kW sY sX pad outH outW
    {1, 4, 4, 1, 3, 3, 1, 1, 1, 4, 4},
    {2, 5, 6, 3, 2, 2, 2, 2, 0, 2, 3},
    {1, 7, 5, 9, 3, 2, 2, 1, 1, 4, 5},
    {2, 3, 3, 17, 3, 3, 1, 1, 2, 5, 5},   // pad 2, 3x3: corner windows hold one position
    {1, 4, 4, 8, 2, 2, 1, 1, 3, 6, 6},    // rows and columns wholly in the padding
    {1, 4, 4, 5, 0, 3, 1, 1, 0, 3, 3},    // kH 0: nothing inside
    {1, 4, 4, 4, 3, -1, 1, 1, 0, 2, 2},   // kW negative
    {3, 6, 6, 33, 4, 3, 1, 2, 1, 4, 3},
    {1, 3, 3, 0, 2, 2, 1, 1, 0, 2, 2},    // C 0: only the accumulator calls
    {0, 3, 3, 4, 2, 2, 1, 1, 0, 2, 2},    // N 0: accumulator still taken per row
    {1, 3, 3, 4, 2, 2, 1, 1, 0, 2, 0},    // outW 0
};

// Integers in [-20, 20] are exact in binary16, so the Half jobs read the same numbers as the float
// jobs.
std::vector<float> SmallIntegers(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-20, 20);
  std::vector<float> v(n);
  for (auto& x : v) x = static_cast<float>(d(rng));
  return v;
}
std::vector<float> Reals(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  // These reals are rounded by Halves, so the Half jobs read rounded inputs while the float jobs
  // read the originals.
  std::uniform_real_distribution<float> d(-3.0f, 3.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}
// Bit patterns, so that -0 and +0 differ and NaNs compare.
std::vector<uint32_t> BitsOf(const std::vector<float>& v) {
  std::vector<uint32_t> b(v.size());
  for (size_t i = 0; i < v.size(); ++i) b[i] = Bits(v[i]);
  return b;
}
std::vector<uint16_t> Halves(const std::vector<float>& f) {
  std::vector<uint16_t> h(f.size());
  for (size_t i = 0; i < f.size(); ++i) h[i] = F16cFloatToHalf(f[i]);
  return h;
}

TEST_P(PoolTest, AllJobsMatchWindowOrderLoopsOnBothWorkerCounts) {
  const float fillF = -123.5f;
  const uint16_t fillH = 0x7BFF;
  uint32_t seed = 1;
  for (const Shape& s : kShapes) {
    // Counts every input element, including stride gaps, for the N batches.
    const size_t n = window::Elements(window::InStrides(s), s.N);
    // Kind 0 uses integers and kind 1 reals; the seed advances for every shape and kind.
    for (int kind = 0; kind < 2; ++kind) {
      const auto f = kind == 0 ? SmallIntegers(n, seed++) : Reals(n, seed++);
      const auto h = Halves(f);
      for (bool one : {true, false}) {
        SCOPED_TRACE(testing::Message() << "shape C=" << s.C << " k=" << s.kH << "x" << s.kW
                                        << " pad=" << s.pad << " kind=" << kind << " one=" << one);
        // Float outputs are compared as bits, so -0 against +0 and NaN outputs are told apart.
        EXPECT_EQ(BitsOf(Run("AvgPool2DJob", s, f, fillF, one)),
                  BitsOf(Expected(Op::kAvg, s, f, fillF)));
        EXPECT_EQ(BitsOf(Run("MaxPool2DJob", s, f, fillF, one)),
                  BitsOf(Expected(Op::kMax, s, f, fillF)));
        EXPECT_EQ(Run("AvgPool2DHalfJob", s, h, fillH, one), Expected(Op::kAvg, s, h, fillH));
        EXPECT_EQ(Run("MaxPool2DHalfJob", s, h, fillH, one), Expected(Op::kMax, s, h, fillH));
      }
    }
  }
}

// At output (0, 0) with pad 1, the 3x3 window covers input rows and columns 0..1 only: (1 + 2 + 3
// + 6) / 4 = 3, not 12 / 9, because positions in the padding are not counted.
TEST_P(PoolTest, CornerOfPaddedThreeByThreeAveragesFourPositions) {
  const Shape s{1, 4, 4, 1, 3, 3, 1, 1, 1, 4, 4};
  std::vector<float> src(window::Elements(window::InStrides(s), 1), 0.0f);
  const Strides in = window::InStrides(s);
  src[window::At(in, 0, 0, 0)] = 1;
  src[window::At(in, 0, 0, 1)] = 2;
  src[window::At(in, 0, 1, 0)] = 3;
  src[window::At(in, 0, 1, 1)] = 6;
  src[window::At(in, 0, 2, 2)] = 100;  // outside the corner's window
  const auto out = Run("AvgPool2DJob", s, src, 0.0f, true);
  EXPECT_EQ(out[window::At(window::OutStrides(s), 0, 0, 0)], 3.0f);
}

// One channel, one output pixel whose window is the given values (1 x k).
struct MaxCase {
  std::vector<float> values;
  // The float result's bits; the binary16 expectation is converted from them.
  uint32_t expectedBits;
};

TEST_P(PoolTest, RunningMaximumKeepsTheRunningValueOnlyWhenGreater) {
  const MaxCase cases[] = {
      {{3.0f, kNaN, 1.0f}, Bits(1.0f)},
      {{3.0f, 1.0f, kNaN}, Bits(kNaN)},
      {{-0.0f, 0.0f}, Bits(0.0f)},
      {{0.0f, -0.0f}, Bits(-0.0f)},
      {{-7.0f}, Bits(-7.0f)},
      {{kNaN, 2.0f, -5.0f}, Bits(2.0f)},
      {{5.0f, 5.0f, -1.0f}, Bits(5.0f)},
  };
  for (const auto& mc : cases) {
    const int32_t k = static_cast<int32_t>(mc.values.size());
    // Each case runs at several channel counts, so one, some and many channels follow the same
    // rule.
    for (int32_t C : {1, 8, 19}) {
      // One input row of k columns and a 1 x k kernel give a single output pixel whose window is
      // the values in order.
      const Shape s{1, 1, k, C, 1, k, 1, 1, 0, 1, 1};
      const Strides in = window::InStrides(s);
      std::vector<float> src(window::Elements(in, 1), 0.0f);
      std::vector<uint16_t> srcH(src.size(), 0);
      for (int32_t i = 0; i < k; ++i)
        for (int32_t c = 0; c < C; ++c) {
          src[window::At(in, 0, 0, i) + c] = mc.values[i];
          srcH[window::At(in, 0, 0, i) + c] = F16cFloatToHalf(mc.values[i]);
        }
      // Runs on all workers; the fills differ from every expected value, so a missing write shows.
      const auto out = Run("MaxPool2DJob", s, src, 9.0f, false);
      const auto outH = Run("MaxPool2DHalfJob", s, srcH, uint16_t{0x1234}, false);
      // A NaN case expects the binary16 conversion of the float result's NaN.
      const uint16_t expectedH = F16cFloatToHalf(FromBits(mc.expectedBits));
      for (int32_t c = 0; c < C; ++c) {
        EXPECT_EQ(Bits(out[c]), mc.expectedBits) << c;
        EXPECT_EQ(outH[c], expectedH) << c;
      }
    }
  }
}

TEST_P(PoolTest, HalfMaximumCopiesTheLastNaNsPayload) {
  const Shape s{1, 1, 3, 9, 1, 3, 1, 1, 0, 1, 1};
  const Strides in = window::InStrides(s);
  std::vector<uint16_t> src(window::Elements(in, 1), 0);
  for (int32_t c = 0; c < 9; ++c) {
    // The two numbers come first; the NaN comes last, so the strict comparison fails and its bits
    // are copied unchanged.
    src[window::At(in, 0, 0, 0) + c] = 0x4200;
    src[window::At(in, 0, 0, 1) + c] = 0x3C00;
    src[window::At(in, 0, 0, 2) + c] = static_cast<uint16_t>(0xFC01 + c);  // signalling payloads
  }
  const auto out = Run("MaxPool2DHalfJob", s, src, uint16_t{0}, true);
  for (int32_t c = 0; c < 9; ++c) EXPECT_EQ(out[c], 0xFC01 + c);
}

// The sum starts at 2048: adding 0.5 gives 2048.5, which narrows back to 2048 each time, so the
// average is 2048 × 0.25 = 512; an unrounded sum, 2049.5 / 4 = 512.375, would give a different
// result.
TEST_P(PoolTest, HalfAverageRoundsTheRunningSum) {
  const Shape s{1, 1, 4, 10, 1, 4, 1, 1, 0, 1, 1};
  const Strides in = window::InStrides(s);
  std::vector<uint16_t> src(window::Elements(in, 1), 0);
  const uint16_t values[] = {0x6800, 0x3800, 0x3800, 0x3800};  // 2048, 0.5, 0.5, 0.5
  for (int32_t i = 0; i < 4; ++i)
    for (int32_t c = 0; c < 10; ++c) src[window::At(in, 0, 0, i) + c] = values[i];
  const auto out = Run("AvgPool2DHalfJob", s, src, uint16_t{0}, true);
  for (int32_t c = 0; c < 10; ++c) EXPECT_EQ(out[c], 0x6000) << c;
}

// Only unused24 differs between the paired runs, so any output that depends on it fails.
TEST_P(PoolTest, UnreadFieldChangesNothing) {
  const Shape s{1, 5, 5, 6, 3, 3, 2, 2, 1, 3, 3};
  const auto f = Reals(window::Elements(window::InStrides(s), 1), 7);
  EXPECT_EQ(Run("AvgPool2DJob", s, f, 0.0f, true, 0),
            Run("AvgPool2DJob", s, f, 0.0f, true, -987654));
  EXPECT_EQ(Run("MaxPool2DJob", s, f, 0.0f, true, 0), Run("MaxPool2DJob", s, f, 0.0f, true, 77));
}

QUARL_INSTANTIATE_BUILDS(PoolTest);

}  // namespace
}  // namespace quarl::test
