// Gather, strided slice and row slice: the cases that pin the index rules,
// then random shapes against plain coordinate loops, compact shapes against
// their 8-axis form, one worker against many, and no write outside the
// destination.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "f16c_reference.h"
#include "shape_job_support.h"

namespace quarl::test {
namespace {

using layout::Compact;
using layout::Count;
using layout::Dims;
using layout::DimsOf;
using layout::ForEachCoord;
using layout::Full;
using layout::Guarded;
using layout::Offset;
using layout::PositionBits;
using layout::RandomBits;
using layout::RandomDims;
using layout::Strides;

// The value a stored gather index stands for.
double IndexValue(uint32_t bits) { return FromBits(bits); }
double IndexValue(uint16_t bits) { return HalfValue(bits); }

// ---------------------------------------------------------------------------
// Gather
// ---------------------------------------------------------------------------

// Random index bits whose value v lies in (-1, extent): every one truncates
// to a coordinate inside the axis.  Tiny, subnormal and negative values come
// up as often as the large ones.
template <class I>
std::vector<I> RandomIndices(size_t n, int32_t extent, std::mt19937& rng) {
  std::vector<I> v(n);
  for (auto& x : v) {
    do {
      x = static_cast<I>(rng());
    } while (!(IndexValue(x) > -1.0 && IndexValue(x) < extent));
  }
  return v;
}

template <class T, class I>
std::vector<T> GatherOracle(const Dims& out, const Dims& in, int32_t axis,
                            const std::vector<I>& indices, const std::vector<T>& src) {
  std::vector<T> dst(static_cast<size_t>(Count(out)));
  const Dims inStrides = Strides(in);
  ForEachCoord(out, [&](const Dims& c, int32_t flat) {
    Dims at = c;
    if (axis >= 0 && axis < 8) {
      at[axis] = static_cast<int32_t>(std::trunc(IndexValue(indices[static_cast<size_t>(c[axis])])));
    }
    dst[static_cast<size_t>(flat)] = src[static_cast<size_t>(Offset(inStrides, at))];
  });
  return dst;
}

class GatherSliceTest : public BuildTest {
 protected:
  // GatherJob (32-bit elements, f32 indices) or GatherHalfJob (16-bit
  // elements, binary16 indices) over the whole output, on one worker.
  template <class T, class I>
  std::vector<T> Gather(const TensorShape8& out, const TensorShape8& in, int32_t axis,
                        const std::vector<I>& indices, const std::vector<T>& src) {
    const int32_t n = Count(DimsOf(out));
    Guarded<T> dst(static_cast<size_t>(n));
    GatherJobData r{src.data(), indices.data(), dst.data(), out, in, axis};
    host::Scheduler::RunScripted(Entry(sizeof(T) == 4 ? "GatherJob" : "GatherHalfJob"), &r,
                                 {{{0, n, 1u}}});
    EXPECT_TRUE(dst.GuardsIntact());
    return dst.Inner();
  }

  // Checks a gather three ways (one range, shuffled ranges, all workers)
  // against `expected`.
  template <class T, class I>
  void ExpectGather(const TensorShape8& out, const TensorShape8& in, int32_t axis,
                    const std::vector<I>& indices, const std::vector<T>& src,
                    const std::vector<T>& expected, uint32_t seed) {
    const int32_t n = Count(DimsOf(out));
    Guarded<T> dst(static_cast<size_t>(n));
    GatherJobData r{src.data(), indices.data(), dst.data(), out, in, axis};
    layout::RunThreeWays(
        host(), Entry(sizeof(T) == 4 ? "GatherJob" : "GatherHalfJob"), &r, n, seed,
        [&] { dst = Guarded<T>(static_cast<size_t>(n)), r.dst = dst.data(); },
        [&](const char* how) {
          EXPECT_TRUE(dst.GuardsIntact()) << how << " seed " << seed;
          EXPECT_EQ(dst.Inner(), expected) << how << " seed " << seed << " axis " << axis;
        });
  }

  template <class T, class I>
  void RandomGathers(uint32_t seed) {
    std::mt19937 rng(seed);
    for (int trial = 0; trial < 40; ++trial) {
      const Dims in = RandomDims(rng);
      Dims out = in;
      int32_t axis;
      if (trial % 5 == 4) {
        // No gathered axis: a plain coordinate copy of a sub-block.
        const int32_t others[] = {-1, 8, 9, INT32_MIN, INT32_MAX};
        axis = others[rng() % 5];
        for (int k = 0; k < 8; ++k) out[k] = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(in[k]));
      } else {
        axis = static_cast<int32_t>(rng() % 8);
        out[axis] = 1 + static_cast<int32_t>(rng() % 5);
      }
      const auto indices = RandomIndices<I>(8, in[axis < 0 || axis > 7 ? 0 : axis], rng);
      const auto src = RandomBits<T>(static_cast<size_t>(Count(in)), static_cast<uint32_t>(rng()));
      ExpectGather(Full(out), Full(in), axis, indices, src, GatherOracle(out, in, axis, indices, src),
                   seed + static_cast<uint32_t>(trial));
    }
  }
};

TEST_P(GatherSliceTest, GatherPicksTruncatedIndicesAlongTheAxis) {
  struct Case {
    const char* name;
    TensorShape8 out;
    TensorShape8 in;
    int32_t axis;
    std::vector<float> indices;  // exact in binary16 too, or truncating alike
    std::vector<size_t> positions;
  };
  const Dims in23 = {1, 1, 1, 1, 1, 1, 2, 3};
  const Dims out22 = {1, 1, 1, 1, 1, 1, 2, 2};
  const Case cases[] = {
      {"8-axis, axis 7", Full(out22), Full(in23), 7, {2.9f, 0.0f}, {2, 0, 5, 3}},
      {"compact shapes", Compact({2, 2}), Compact({2, 3}), 7, {2.9f, 0.0f}, {2, 0, 5, 3}},
      {"toward zero, not from the end", Full(out22), Full(in23), 7, {-0.7f, 1.75f}, {0, 1, 3, 4}},
      {"2.5 reads coordinate 2", Full(out22), Full(in23), 7, {2.5f, 2.5f}, {2, 2, 5, 5}},
      {"axis 6", Full({1, 1, 1, 1, 1, 1, 3, 3}), Full(in23), 6, {1.5f, 0.25f, 1.0f}, {3, 4, 5, 0, 1, 2, 3, 4, 5}},
      {"axis 9 copies by coordinates", Full(out22), Full(in23), 9, {7.0f}, {0, 1, 3, 4}},
      {"axis -1 copies by coordinates", Full(out22), Full(in23), -1, {7.0f}, {0, 1, 3, 4}},
  };
  for (const Case& c : cases) {
    const auto src32 = PositionBits<uint32_t>(6);
    const auto src16 = PositionBits<uint16_t>(6);
    std::vector<uint32_t> f32Indices;
    std::vector<uint16_t> halfIndices;
    for (float v : c.indices) {
      f32Indices.push_back(Bits(v));
      halfIndices.push_back(F16cFloatToHalf(v));
    }
    std::vector<uint32_t> want32;
    std::vector<uint16_t> want16;
    for (size_t p : c.positions) want32.push_back(src32[p]), want16.push_back(src16[p]);
    EXPECT_EQ(Gather(c.out, c.in, c.axis, f32Indices, src32), want32) << c.name;
    EXPECT_EQ(Gather(c.out, c.in, c.axis, halfIndices, src16), want16) << c.name;
  }
}

TEST_P(GatherSliceTest, GatherHalfConvertsItsIndicesExactly) {
  // 0x4100 is 2.5; 0x3BFF the largest value below 1; 0x0001 the smallest
  // subnormal; 0x8000 and 0xBBFF round toward zero to coordinate 0.
  const auto src = PositionBits<uint16_t>(3);
  const std::vector<uint16_t> indices = {0x4100, 0x3BFF, 0x0001, 0x8000, 0xBBFF, 0x3C00};
  const auto got = Gather(Full({1, 1, 1, 1, 1, 1, 1, 6}), Full({1, 1, 1, 1, 1, 1, 1, 3}), 7, indices, src);
  EXPECT_EQ(got, (std::vector<uint16_t>{src[2], src[0], src[0], src[0], src[0], src[1]}));
}

TEST_P(GatherSliceTest, GatherMatchesCoordinateLoopsOnRandomShapes) {
  RandomGathers<uint32_t, uint32_t>(101);
  RandomGathers<uint16_t, uint16_t>(202);
}

// ---------------------------------------------------------------------------
// Slices
// ---------------------------------------------------------------------------

struct SliceSpec {
  Dims out, in, step, start;
};

// A random slice whose every input coordinate lies inside the input: per
// axis an output extent n, a step s in -2..3 and an input extent that holds
// |s| * (n - 1) + 1 coordinates or a few more.  With rowStep1 the innermost
// axis is sized for step 1 (what the row slice reads) and its recorded step
// is arbitrary.
SliceSpec RandomSlice(std::mt19937& rng, bool rowStep1) {
  SliceSpec s;
  do {
    for (int k = 0; k < 8; ++k) {
      const bool trivial = rng() % 2 == 0;
      const int32_t n = trivial ? 1 : 1 + static_cast<int32_t>(rng() % 4);
      int32_t step = static_cast<int32_t>(rng() % 6) - 2;
      if (k == 7 && rowStep1) step = 1;
      const int32_t span = std::abs(step) * (n - 1) + 1;
      const int32_t extent = span + static_cast<int32_t>(rng() % 3);
      const int32_t slack = static_cast<int32_t>(rng() % static_cast<uint32_t>(extent - span + 1));
      s.out[k] = n;
      s.in[k] = extent;
      s.step[k] = step;
      s.start[k] = (step >= 0 ? 0 : span - 1) + slack;
    }
  } while (Count(s.in) > 20000);
  if (rowStep1) s.step[7] = static_cast<int32_t>(rng() % 9) - 4;
  return s;
}

// The slice element by element; with rowStep1 the innermost coordinate
// advances by one from start[7] whatever step[7] says.
template <class T>
std::vector<T> SliceOracle(const SliceSpec& s, const std::vector<T>& src, bool rowStep1) {
  std::vector<T> dst(static_cast<size_t>(Count(s.out)));
  const Dims inStrides = Strides(s.in);
  ForEachCoord(s.out, [&](const Dims& c, int32_t flat) {
    Dims at;
    for (int k = 0; k < 8; ++k) at[k] = s.step[k] * c[k] + s.start[k];
    if (rowStep1) at[7] = c[7] + s.start[7];
    dst[static_cast<size_t>(flat)] = src[static_cast<size_t>(Offset(inStrides, at))];
  });
  return dst;
}

SliceJobData SliceRecord(const void* src, void* dst, const TensorShape8& out, const TensorShape8& in,
                         const Dims& step, const Dims& start) {
  SliceJobData r{src, dst, out, in, {}, {}};
  for (int k = 0; k < 8; ++k) r.step[k] = step[k], r.start[k] = start[k];
  return r;
}

enum class SliceKind { kElements, kRows };

const char* SliceJob(SliceKind kind, size_t width) {
  if (kind == SliceKind::kElements) return width == 4 ? "StridedSliceJob" : "StridedSliceHalfJob";
  return width == 4 ? "SliceRowsJob" : "SliceRowsHalfJob";
}

class SliceTest : public BuildTest {
 protected:
  // The job's output over the whole slice (rows for the row jobs), run
  // three ways, every way checked against `expected` and the guards.
  template <class T>
  void ExpectSlice(SliceKind kind, const TensorShape8& out, const TensorShape8& in, const Dims& step,
                   const Dims& start, const std::vector<T>& src, const std::vector<T>& expected,
                   uint32_t seed, const std::string& what) {
    const Dims outDims = DimsOf(out);
    const int32_t n = Count(outDims);
    const int32_t count = kind == SliceKind::kRows ? n / outDims[7] : n;
    Guarded<T> dst(static_cast<size_t>(n));
    SliceJobData r = SliceRecord(src.data(), dst.data(), out, in, step, start);
    layout::RunThreeWays(
        host(), Entry(SliceJob(kind, sizeof(T))), &r, count, seed,
        [&] { dst = Guarded<T>(static_cast<size_t>(n)), r.dst = dst.data(); },
        [&](const char* how) {
          EXPECT_TRUE(dst.GuardsIntact()) << SliceJob(kind, sizeof(T)) << " " << how << " " << what;
          EXPECT_EQ(dst.Inner(), expected) << SliceJob(kind, sizeof(T)) << " " << how << " " << what;
        });
  }

  template <class T>
  void RandomSlices(SliceKind kind, uint32_t seed) {
    std::mt19937 rng(seed);
    const bool rows = kind == SliceKind::kRows;
    for (int trial = 0; trial < 40; ++trial) {
      const SliceSpec s = RandomSlice(rng, rows);
      const auto src = RandomBits<T>(static_cast<size_t>(Count(s.in)), static_cast<uint32_t>(rng()));
      ExpectSlice(kind, Full(s.out), Full(s.in), s.step, s.start, src, SliceOracle(s, src, rows),
                  seed + static_cast<uint32_t>(trial), "trial " + std::to_string(trial));
    }
  }

  // Both widths of the element or row job on one fixed slice whose expected
  // output is given as source positions.
  void ExpectPositions(SliceKind kind, const TensorShape8& out, const TensorShape8& in, const Dims& step,
                       const Dims& start, size_t srcCount, const std::vector<size_t>& positions,
                       const char* what) {
    const auto src32 = PositionBits<uint32_t>(srcCount);
    const auto src16 = PositionBits<uint16_t>(srcCount);
    std::vector<uint32_t> want32;
    std::vector<uint16_t> want16;
    for (size_t p : positions) want32.push_back(src32[p]), want16.push_back(src16[p]);
    ExpectSlice(kind, out, in, step, start, src32, want32, 5, what);
    ExpectSlice(kind, out, in, step, start, src16, want16, 6, what);
  }
};

TEST_P(SliceTest, StridedSliceStepsReverseAndRepeat) {
  struct Case {
    const char* what;
    Dims out, in, step, start;
    std::vector<size_t> positions;
  };
  const Case cases[] = {
      {"step -1 from 2 reverses rows of 3", {1, 1, 1, 1, 1, 1, 2, 3}, {1, 1, 1, 1, 1, 1, 2, 3},
       {1, 1, 1, 1, 1, 1, 1, -1}, {0, 0, 0, 0, 0, 0, 0, 2}, {2, 1, 0, 5, 4, 3}},
      {"step 0 repeats start", {1, 1, 1, 1, 1, 1, 3, 2}, {1, 1, 1, 1, 1, 1, 3, 2},
       {1, 1, 1, 1, 1, 1, 0, 1}, {0, 0, 0, 0, 0, 0, 2, 0}, {4, 5, 4, 5, 4, 5}},
      {"step 2 from 1 on an outer axis", {1, 1, 2, 1, 1, 1, 1, 2}, {1, 1, 5, 1, 1, 1, 1, 2},
       {1, 1, 2, 1, 1, 1, 1, 1}, {0, 0, 1, 0, 0, 0, 0, 0}, {2, 3, 6, 7}},
  };
  for (const Case& c : cases) {
    ExpectPositions(SliceKind::kElements, Full(c.out), Full(c.in), c.step, c.start,
                    static_cast<size_t>(Count(c.in)), c.positions, c.what);
  }
}

TEST_P(SliceTest, RowSliceCopiesWholeRowsFromTheirFirstElement) {
  const Dims out = {1, 1, 1, 1, 1, 1, 2, 3};
  const Dims in = {1, 1, 1, 1, 1, 1, 4, 5};
  const Dims start = {0, 0, 0, 0, 0, 0, 1, 2};
  const std::vector<size_t> positions = {7, 8, 9, 17, 18, 19};
  // The step along axis 7 is not applied inside a row.
  for (int32_t step7 : {1, 2, -1, 0}) {
    const Dims step = {1, 1, 1, 1, 1, 1, 2, step7};
    const std::string what = "step[7] " + std::to_string(step7);
    ExpectPositions(SliceKind::kRows, Full(out), Full(in), step, start, 20, positions, what.c_str());
    // A compact rank-4 output places its rows on axis 7 as well.
    ExpectPositions(SliceKind::kRows, Compact({1, 1, 2, 3}), Full(in), step, start, 20, positions,
                    what.c_str());
  }
}

TEST_P(SliceTest, SlicesMatchCoordinateLoopsOnRandomShapes) {
  RandomSlices<uint32_t>(SliceKind::kElements, 11);
  RandomSlices<uint16_t>(SliceKind::kElements, 12);
  RandomSlices<uint32_t>(SliceKind::kRows, 13);
  RandomSlices<uint16_t>(SliceKind::kRows, 14);
}

// A random compact shape of the given rank, with the odd extent of 0 or
// below (which stands for 1).
std::vector<int32_t> RandomCompact(std::mt19937& rng, int32_t rank) {
  std::vector<int32_t> e(static_cast<size_t>(rank));
  for (auto& x : e) {
    const uint32_t r = rng() % 8;
    x = r == 0 ? 0 : r == 1 ? -2 : 1 + static_cast<int32_t>(r % 3);
  }
  return e;
}

// For a compact shape given as both input and output (a slice that maps
// every placed axis onto itself, forwards, backwards or onto one
// coordinate), steps and starts per 8-axis axis.
void SelfSlice(const Dims& dims, std::mt19937& rng, bool rows, Dims& step, Dims& start) {
  for (int k = 0; k < 8; ++k) {
    const int32_t n = dims[k];
    switch (rows && k == 7 ? 0 : rng() % 3) {
      case 0: step[k] = 1, start[k] = 0; break;
      case 1: step[k] = -1, start[k] = n - 1; break;
      default: step[k] = 0, start[k] = static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); break;
    }
  }
}

TEST_P(SliceTest, CompactShapesOfEveryRankSliceLikeTheir8AxisForm) {
  std::mt19937 rng(77);
  for (int32_t rank = 0; rank <= 8; ++rank) {
    for (SliceKind kind : {SliceKind::kElements, SliceKind::kRows}) {
      const bool rows = kind == SliceKind::kRows;
      const TensorShape8 compact = Compact(RandomCompact(rng, rank));
      const Dims dims = DimsOf(compact);
      Dims step, start;
      SelfSlice(dims, rng, rows, step, start);
      const auto src = RandomBits<uint32_t>(static_cast<size_t>(Count(dims)), static_cast<uint32_t>(rank));
      const auto expected = SliceOracle(SliceSpec{dims, dims, step, start}, src, rows);
      const std::string what = "compact rank " + std::to_string(rank);
      // The row jobs take the innermost extent of the 8-axis form as their
      // row length for every compact rank.
      ExpectSlice(kind, compact, compact, step, start, src, expected, 31, what);
      ExpectSlice(kind, Full(dims), Full(dims), step, start, src, expected, 32, what + " as 8-axis");
      const auto src16 = RandomBits<uint16_t>(src.size(), static_cast<uint32_t>(rank) + 9);
      ExpectSlice(kind, compact, compact, step, start, src16, SliceOracle(SliceSpec{dims, dims, step, start}, src16, rows),
                  33, what);
    }
  }
}

TEST_P(GatherSliceTest, CompactGatherShapesGatherLikeTheir8AxisForm) {
  std::mt19937 rng(78);
  for (int32_t rank = 1; rank <= 8; ++rank) {
    std::vector<int32_t> inExtents = RandomCompact(rng, rank);
    const size_t p = rng() % static_cast<size_t>(rank);
    inExtents[p] = 3;
    std::vector<int32_t> outExtents = inExtents;
    outExtents[p] = 5;
    const TensorShape8 in = Compact(inExtents);
    const TensorShape8 out = Compact(outExtents);
    const Dims inDims = DimsOf(in);
    const Dims outDims = DimsOf(out);
    // The 8-axis axis that the compact extent p lands on.
    int32_t axis = -1;
    for (int k = 0; k < 8; ++k) {
      if (outDims[k] == 5) axis = k;
    }
    ASSERT_GE(axis, 0);
    const auto indices = RandomIndices<uint32_t>(5, 3, rng);
    const auto src = RandomBits<uint32_t>(static_cast<size_t>(Count(inDims)), static_cast<uint32_t>(rank));
    const auto expected = GatherOracle(outDims, inDims, axis, indices, src);
    const int32_t n = Count(outDims);
    for (const auto& shapes : {std::pair{out, in}, std::pair{Full(outDims), Full(inDims)}}) {
      Guarded<uint32_t> dst(static_cast<size_t>(n));
      GatherJobData r{src.data(), indices.data(), dst.data(), shapes.first, shapes.second, axis};
      host().Run(Entry("GatherJob"), &r, n, {2, 5, nullptr});
      EXPECT_TRUE(dst.GuardsIntact()) << "rank " << rank;
      EXPECT_EQ(dst.Inner(), expected) << "rank " << rank;
    }
  }
}

QUARL_INSTANTIATE_BUILDS(GatherSliceTest);
QUARL_INSTANTIATE_BUILDS(SliceTest);

}  // namespace
}  // namespace quarl::test
