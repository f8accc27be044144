// The reference host's transform array, its host functions and the static
// schedule record.
#include "host/transform_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "host/error_log.h"

namespace quarl::host {
namespace {

using Fn3 = void (*)(const void*, float*);

// Casts the address Resolve answers to Fn; the caller must pick the type matching that name's
// signature, and an unknown name gives a null function.
template <typename Fn>
Fn Bound(const char* name) {
  return reinterpret_cast<Fn>(TransformArray::Resolve(name));
}

// Every one of the six names must resolve, while a name owned by another part of the host, a name
// one character short and null all answer 0.
TEST(TransformArrayTest, ResolvesExactlyTheSixTransformNames) {
  const char* names[] = {QUARL_HOST_GET_SORTED_TO_USER_INDEX,
                         QUARL_HOST_GET_SORTED_TRANSFORM_ACCESS,
                         QUARL_HOST_GET_POSITION,
                         QUARL_HOST_GET_ROTATION,
                         QUARL_HOST_GET_LOCAL_SCALE,
                         QUARL_HOST_GET_LOCAL_TO_WORLD_MATRIX};
  // Collecting the addresses in a set shows that no two names share a function.
  std::set<uint64_t> addresses;
  for (const char* name : names) {
    EXPECT_NE(TransformArray::Resolve(name), 0u) << name;
    addresses.insert(TransformArray::Resolve(name));
  }
  EXPECT_EQ(addresses.size(), 6u);
  EXPECT_EQ(TransformArray::Resolve(QUARL_HOST_MALLOC), 0u);
  EXPECT_EQ(TransformArray::Resolve("OrvaneEngine.Jobs.TransformAccess::GetPositio"), 0u);
  EXPECT_EQ(TransformArray::Resolve(nullptr), 0u);
}

TEST(TransformArrayTest, SortedHandlesNameTheirUserObjects) {
  // Sorted slot i holds user object order[i], and object u stands at {u, 10+u, 20+u}, so slot 0
  // must answer x 3 and z 23.
  const std::vector<int32_t> order = {3, 0, 4, 1, 2};
  TransformArray array(order);
  for (int32_t u = 0; u < 5; ++u) array.state(u).position = {float(u), 10.0f + u, 20.0f + u};

  const int32_t* sortedToUser =
      Bound<GetSortedToUserIndexFn>(QUARL_HOST_GET_SORTED_TO_USER_INDEX)(array.handle());
  const auto* handles = static_cast<const uint8_t*>(
      Bound<GetSortedTransformAccessFn>(QUARL_HOST_GET_SORTED_TRANSFORM_ACCESS)(array.handle()));
  ASSERT_NE(sortedToUser, nullptr);
  ASSERT_NE(handles, nullptr);
  EXPECT_EQ(std::vector<int32_t>(sortedToUser, sortedToUser + 5), order);
  const auto getPosition = Bound<GetPositionFn>(QUARL_HOST_GET_POSITION);
  for (int32_t i = 0; i < 5; ++i) {
    uint8_t copy[16];
    // Handles are 16 bytes, packed one after another.
    std::memcpy(copy, handles + 16 * i, 16);  // a copy works like the original
    float out[4] = {0, 0, 0, -123.0f};
    getPosition(copy, out);
    EXPECT_EQ(out[0], float(order[i]));
    EXPECT_EQ(out[2], 20.0f + order[i]);
    EXPECT_EQ(out[3], -123.0f) << "a float3 answer writes 12 bytes";
  }
}

// Seventeen floats leave one slot past the 16-float matrix; each getter must overwrite its first n
// floats and leave the rest at -7.
TEST(TransformArrayTest, GettersWriteExactlyTheirBytes) {
  TransformArray array(1);
  array.state(0).matrix[15] = 9.0f;
  const void* handle = array.sortedHandles();
  float out[17];
  const struct {
    const char* name;
    size_t floats;
  } getters[] = {{QUARL_HOST_GET_POSITION, 3},
                 {QUARL_HOST_GET_ROTATION, 4},
                 {QUARL_HOST_GET_LOCAL_SCALE, 3},
                 {QUARL_HOST_GET_LOCAL_TO_WORLD_MATRIX, 16}};
  for (const auto& g : getters) {
    std::fill(std::begin(out), std::end(out), -7.0f);
    Bound<Fn3>(g.name)(handle, out);
    for (size_t k = 0; k < g.floats; ++k) EXPECT_NE(out[k], -7.0f) << g.name << " " << k;
    for (size_t k = g.floats; k < 17; ++k) EXPECT_EQ(out[k], -7.0f) << g.name << " " << k;
  }
}

TEST(TransformArrayTest, ScriptedAnswersComeFirstThenTheState) {
  TransformArray array(2);
  array.state(1).rotation = {0, 0, 0, 1};
  // Object 1 gets two queued rotations and object 0 one position; calls take queued answers in
  // order, then fall back to the stored state.
  array.ScriptRotations(1, {{1, 2, 3, 4}, {5, 6, 7, 8}});
  array.ScriptPositions(0, {{9, 9, 9}});
  const auto getRotation = Bound<GetRotationFn>(QUARL_HOST_GET_ROTATION);
  const void* handle1 = nullptr;
  // Finds the sorted slot holding object 1 without assuming any slot order.
  for (int32_t i = 0; i < 2; ++i) {
    if (array.sortedToUser()[i] == 1) handle1 = &array.sortedHandles()[i];
  }
  float q[4];
  getRotation(handle1, q);
  EXPECT_EQ(q[0], 1.0f);
  getRotation(handle1, q);
  EXPECT_EQ(q[3], 8.0f);
  getRotation(handle1, q);
  // Both queued answers are used up, so this and later calls read the stored rotation {0,0,0,1}.
  EXPECT_EQ(q[3], 1.0f);
  getRotation(handle1, q);
  EXPECT_EQ(q[3], 1.0f);
  // Scripts of other objects and getters are their own.
  float p[3];
  Bound<GetPositionFn>(QUARL_HOST_GET_POSITION)(handle1, p);
  EXPECT_EQ(p[0], 0.0f);

  array.ScriptRotations(1, {{1, 1, 1, 1}});
  // Clearing drops the answer just queued, so the next call reads the stored rotation, whose x is
  // 0.
  array.ClearScripts();
  getRotation(handle1, q);
  EXPECT_EQ(q[0], 0.0f);
}

TEST(TransformArrayTest, CallLogRecordsKindObjectAndArguments) {
  // With order {1,0}, sorted slot 0 is object 1 and slot 1 is object 0.
  TransformArray array(std::vector<int32_t>{1, 0});
  array.SetLogging(true);
  Bound<GetSortedToUserIndexFn>(QUARL_HOST_GET_SORTED_TO_USER_INDEX)(array.handle());
  const auto getScale = Bound<GetLocalScaleFn>(QUARL_HOST_GET_LOCAL_SCALE);
  float dirty[3] = {1, 0, 0};
  getScale(&array.sortedHandles()[0], dirty);  // the host's own handle, dirty output
  uint8_t copy[16];
  std::memcpy(copy, &array.sortedHandles()[1], 16);
  float clean[3] = {0, 0, 0};
  getScale(copy, clean);

  const std::vector<TransformCall> calls = array.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, TransformCallKind::kSortedToUserIndex);
  // The sorted-to-user call concerns no object, so it is logged with -1.
  EXPECT_EQ(calls[0].object, -1);
  EXPECT_EQ(calls[1].kind, TransformCallKind::kLocalScale);
  EXPECT_EQ(calls[1].object, 1);
  EXPECT_FALSE(calls[1].outputZeroed);
  EXPECT_FALSE(calls[1].handleCopied);
  EXPECT_EQ(calls[2].object, 0);
  EXPECT_TRUE(calls[2].outputZeroed);
  // The second scale call used a copied handle and an all-zero output, the first the host's own
  // handle and a nonzero output.
  EXPECT_TRUE(calls[2].handleCopied);
  EXPECT_EQ(array.CallCount(TransformCallKind::kLocalScale), 2);
  // CallCount filters by kind and, when given, also by object.
  EXPECT_EQ(array.CallCount(TransformCallKind::kLocalScale, 0), 1);
  array.ClearCalls();
  EXPECT_TRUE(array.Calls().empty());
  // With logging off, calls are no longer recorded.
  array.SetLogging(false);
  getScale(copy, clean);
  EXPECT_TRUE(array.Calls().empty());
}

// Eight threads share 2000 queued positions of object 2; after sorting, the seen values must be
// exactly 0 to 1999, so each answer went to one caller only.
TEST(TransformArrayTest, ConcurrentReadersTakeEachScriptedAnswerOnce) {
  TransformArray array(4);
  array.SetLogging(true);
  constexpr int kThreads = 8, kPerThread = 250;
  std::vector<std::array<float, 3>> answers;
  for (int k = 0; k < kThreads * kPerThread; ++k) answers.push_back({float(k), 0, 0});
  array.ScriptPositions(2, answers);
  std::mutex mutex;
  std::vector<float> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<float> mine;
      for (int k = 0; k < kPerThread; ++k) {
        float p[3] = {};
        TransformArray::GetPosition(&array.sortedHandles()[2], p);
        mine.push_back(p[0]);
        float s[3] = {};
        // Cycles through all four sorted handles; these calls are logged too, 2000 in all.
        TransformArray::GetLocalScale(&array.sortedHandles()[k % 4], s);  // unscripted
      }
      std::lock_guard<std::mutex> lock(mutex);
      seen.insert(seen.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  std::sort(seen.begin(), seen.end());
  for (int k = 0; k < kThreads * kPerThread; ++k) ASSERT_EQ(seen[k], float(k));
  EXPECT_EQ(array.CallCount(TransformCallKind::kPosition, 2), kThreads * kPerThread);
  EXPECT_EQ(array.CallCount(TransformCallKind::kLocalScale), kThreads * kPerThread);
}

TEST(TransformArrayTest, ReportsBadHandlesAndMaps) {
  test::ErrorLog errors;
  {
    // The map repeats object 0 and names object 5 among only three, so construction reports.
    TransformArray bad(std::vector<int32_t>{0, 0, 5});
    EXPECT_FALSE(errors.Take().empty());
  }
  TransformArray array(2);
  // An address eight bytes past the array's handle and a zero handle each answer null and report
  // once.
  EXPECT_EQ(TransformArray::GetSortedToUserIndex(array.handle() + 8), nullptr);
  EXPECT_EQ(TransformArray::GetSortedTransformAccess(0), nullptr);
  EXPECT_EQ(errors.Take().size(), 2u);

  // Changing the object while keeping object 1's check word must be caught.
  TransformHandle forged = array.sortedHandles()[1];
  forged.object = 0;  // check word of object 1
  float p[3] = {};
  TransformArray::GetPosition(&forged, p);
  forged = array.sortedHandles()[1];
  forged.object = 7;
  // The check is slot 0's with object 0 xor'd out and 7 xor'd in, yet object 7 lies past the two
  // objects, so this call also reports.
  forged.check = array.sortedHandles()[0].check ^ 0u ^ 7u;
  TransformArray::GetPosition(&forged, p);
  EXPECT_EQ(errors.Take().size(), 2u);
}

TEST(StaticScheduleTest, RecordHoldsPairsAtItsOffsetAndRunCallsEachJobOnce) {
  // Ten indices over four jobs: the pairs must run contiguously from 0 to 10, none reversed.
  StaticSchedule schedule = StaticSchedule::Even(10, 4);
  ASSERT_EQ(schedule.jobs(), 4);
  const uint8_t* record = static_cast<const uint8_t*>(schedule.ranges());
  const int32_t* pairs;
  // The record holds a pointer to the pairs at this offset; memcpy reads it without assuming its
  // alignment.
  std::memcpy(&pairs, record + QUARL_STATIC_RANGES_OFFSET, sizeof pairs);
  int32_t next = 0;
  for (int32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(pairs[2 * k], next);
    EXPECT_GE(pairs[2 * k + 1], pairs[2 * k]);
    next = pairs[2 * k + 1];
  }
  EXPECT_EQ(next, 10);

  // Statics, because the lambda must not capture to convert to JobEntry.
  static std::atomic<int> calls[4];
  for (auto& c : calls) c = 0;
  static std::atomic<void*> seenRanges;
  seenRanges = nullptr;
  const JobEntry entry = [](void* data, void* reserved1, void*, void* ranges, int32_t jobIndex) {
    EXPECT_EQ(data, reinterpret_cast<void*>(0x10));
    EXPECT_EQ(reserved1, reinterpret_cast<void*>(0x20));
    seenRanges = ranges;
    calls[jobIndex].fetch_add(1);
  };
  // One threaded and one unthreaded run, so each job index must be called exactly twice, always
  // with the schedule's own record.
  for (bool threaded : {true, false}) {
    schedule.Run(entry, reinterpret_cast<void*>(0x10), reinterpret_cast<void*>(0x20), threaded);
  }
  for (auto& c : calls) EXPECT_EQ(c.load(), 2);
  EXPECT_EQ(seenRanges.load(), schedule.ranges());
}

}  // namespace
}  // namespace quarl::host
