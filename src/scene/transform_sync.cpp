// Transform synchronisation: TransformSyncBoundsJob.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "frame/build.h"
#include "frame/job_support.h"

namespace quarl::QUARL_BUILD_NS {

namespace {

// Four columns of a float4x4.  Products and sums are single SSE operations
// on all four lanes, never fused, so both builds compute the same bits.
struct Matrix {
  __m128 c[4];
};

template <int k>
inline __m128 Splat(__m128 v) {
  return _mm_shuffle_ps(v, v, _MM_SHUFFLE(k, k, k, k));
}

// A float3 of exactly 12 bytes into lanes x, y, z; lane w is 0.
inline __m128 Load3(const float* p) {
  alignas(16) float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  std::memcpy(lanes, p, 12);  // elements sit at a 12-byte stride, any alignment
  return _mm_load_ps(lanes);
}

inline Matrix LoadMatrix(const float* p) {
  return Matrix{{_mm_loadu_ps(p), _mm_loadu_ps(p + 4), _mm_loadu_ps(p + 8), _mm_loadu_ps(p + 12)}};
}

inline void StoreMatrix(float* p, __m128 c0, __m128 c1, __m128 c2, __m128 c3) {
  _mm_storeu_ps(p, c0);
  _mm_storeu_ps(p + 4, c1);
  _mm_storeu_ps(p + 8, c2);
  _mm_storeu_ps(p + 12, c3);
}

// a * v = ((a.c0 * v.x + a.c1 * v.y) + a.c2 * v.z) + a.c3 * v.w.
inline __m128 Transform(const Matrix& a, __m128 v) {
  __m128 r = _mm_add_ps(_mm_mul_ps(a.c[0], Splat<0>(v)), _mm_mul_ps(a.c[1], Splat<1>(v)));
  r = _mm_add_ps(r, _mm_mul_ps(a.c[2], Splat<2>(v)));
  return _mm_add_ps(r, _mm_mul_ps(a.c[3], Splat<3>(v)));
}

inline Matrix Multiply(const Matrix& a, const Matrix& b) {
  return Matrix{
      {Transform(a, b.c[0]), Transform(a, b.c[1]), Transform(a, b.c[2]), Transform(a, b.c[3])}};
}

// The rotation matrix of the quaternion (x, y, z, w), not normalised first,
// as a float4x4 with a w row and column of (0, 0, 0, 1): the products take
// the doubled components as factors and the 1 comes in last.
inline Matrix RotationOf(float x, float y, float z, float w) {
  const float x2 = x + x;
  const float y2 = y + y;
  const float z2 = z + z;
  const float xx = x * x2;
  const float yy = y * y2;
  const float zz = z * z2;
  const float xy = x * y2;
  const float xz = x * z2;
  const float yz = y * z2;
  const float wx = w * x2;
  const float wy = w * y2;
  const float wz = w * z2;
  // _mm_setr_ps takes lanes x, y, z, w in that order.
  return Matrix{{_mm_setr_ps(1.0f - (yy + zz), xy + wz, xz - wy, 0.0f),
                 _mm_setr_ps(xy - wz, 1.0f - (xx + zz), yz + wx, 0.0f),
                 _mm_setr_ps(xz + wy, yz - wx, 1.0f - (xx + yy), 0.0f),
                 _mm_setr_ps(0.0f, 0.0f, 0.0f, 1.0f)}};
}

inline float Square(float v) { return v * v; }

// Squared distance of two float3, summed as (dx^2 + dy^2) + dz^2.
inline float Distance3(const float* a, const float* b) {
  return (Square(a[0] - b[0]) + Square(a[1] - b[1])) + Square(a[2] - b[2]);
}

// Squared distance of two float4, summed as (d2^2 + d3^2) + (d0^2 + d1^2).
inline float Distance4(const float* a, const float* b) {
  return (Square(a[2] - b[2]) + Square(a[3] - b[3])) + (Square(a[0] - b[0]) + Square(a[1] - b[1]));
}

struct TransformGetters {
  GetPositionFn position;
  GetRotationFn rotation;
  GetLocalScaleFn scale;
  GetLocalToWorldMatrixFn matrix;
};

// Runs a host getter on a freshly zeroed buffer of `bytes` bytes: the job
// relies only on what the host writes.
template <typename Fn>
inline void Read(Fn getter, const void* handle, float* out, size_t bytes) {
  std::memset(out, 0, bytes);
  getter(handle, out);
}

// Reads one component group from the host and replaces the cached copy with
// a second read when the squared difference exceeds the threshold.  Returns
// whether it did.  The threshold is read from the record at each test.
template <typename Fn, typename Distance>
inline bool Refresh(Fn getter, const void* handle, float* cached, size_t bytes,
                    const TransformSyncBoundsData* data, Distance distance) {
  float value[4];
  Read(getter, handle, value, bytes);
  if (!(distance(cached, value) > data->changeThreshold)) return false;
  Read(getter, handle, value, bytes);
  std::memcpy(cached, value, bytes);
  return true;
}

// The world, combined matrix and sphere of one object.
void Rebuild(const TransformGetters& host, const void* handle, const TransformSyncBoundsData* data,
             int64_t u) {
  const float* correction = g_orientationCorrection;
  Matrix w;
  if (static_cast<const int32_t*>(data->matrixSources.data)[u] == QUARL_MATRIX_SOURCE_HOST_MATRIX) {
    alignas(16) float m[16];
    Read(host.matrix, handle, m, sizeof m);
    w = Multiply(LoadMatrix(m),
                 RotationOf(correction[0], correction[1], correction[2], correction[3]));
  } else {
    float q[4];
    Read(host.rotation, handle, q, sizeof q);
    const float cx = correction[0], cy = correction[1], cz = correction[2], cw = correction[3];
    // Host rotation on the left of the correction.
    const float rx = ((q[3] * cx + q[0] * cw) + q[1] * cz) - q[2] * cy;
    const float ry = ((q[3] * cy - q[0] * cz) + q[1] * cw) + q[2] * cx;
    const float rz = ((q[3] * cz + q[0] * cy) - q[1] * cx) + q[2] * cw;
    const float rw = ((q[3] * cw - q[0] * cx) - q[1] * cy) - q[2] * cz;
    w = RotationOf(rx, ry, rz, rw);
    // Translation: the cached position, not a fresh host read.
    // Lane w of the loaded float3 is +0, so or-ing in the bits of 1.0f sets it
    // to 1 and leaves x, y, z bit for bit (signed zeros included).
    const __m128 p = Load3(static_cast<const float*>(data->cachedPositions.data) + 3 * u);
    w.c[3] = _mm_or_ps(p, _mm_setr_ps(0.0f, 0.0f, 0.0f, 1.0f));
  }

  // The stored world matrix has the second and third columns exchanged.
  StoreMatrix(static_cast<float*>(data->worldMatrices.data) + 16 * u, w.c[0], w.c[2], w.c[1],
              w.c[3]);

  const Matrix local = LoadMatrix(static_cast<const float*>(data->localMatrices.data) + 16 * u);
  const Matrix c = Multiply(w, local);
  StoreMatrix(static_cast<float*>(data->combinedMatrices.data) + 16 * u, c.c[0], c.c[1], c.c[2],
              c.c[3]);

  // The images of the unit cube's corners (0.5, 0.5, 0.5) and -(0.5, 0.5, 0.5).
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 h0 = _mm_mul_ps(half, c.c[0]);
  const __m128 h1 = _mm_mul_ps(half, c.c[1]);
  const __m128 h2 = _mm_mul_ps(half, c.c[2]);
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 a = _mm_add_ps(_mm_add_ps(_mm_add_ps(h0, h1), h2), c.c[3]);
  const __m128 b = _mm_add_ps(_mm_sub_ps(_mm_sub_ps(_mm_xor_ps(h0, sign), h1), h2), c.c[3]);
  alignas(16) float centre[4];
  alignas(16) float e[4];
  _mm_store_ps(centre, _mm_mul_ps(_mm_add_ps(a, b), half));
  _mm_store_ps(e, _mm_sub_ps(a, b));
  const float sum = (Square(e[2]) + Square(e[3])) + (Square(e[0]) + Square(e[1]));
  const BoundingSphere sphere{{centre[0], centre[1], centre[2]}, 0.5f * std::sqrt(sum)};
  std::memcpy(static_cast<BoundingSphere*>(data->bounds.data) + u, &sphere, sizeof sphere);
}

// Synchronises the objects at sorted indices [begin, end), in increasing order.
void ProcessRange(const TransformSyncBoundsData* data, const int32_t* sortedToUser,
                  const uint8_t* sortedHandles, int32_t begin, int32_t end) {
  const TransformGetters host{Host<GetPositionFn>(HostFunction::kGetPosition),
                              Host<GetRotationFn>(HostFunction::kGetRotation),
                              Host<GetLocalScaleFn>(HostFunction::kGetLocalScale),
                              Host<GetLocalToWorldMatrixFn>(HostFunction::kGetLocalToWorldMatrix)};
  auto* positions = static_cast<float*>(data->cachedPositions.data);
  auto* rotations = static_cast<float*>(data->cachedRotations.data);
  auto* scales = static_cast<float*>(data->cachedScales.data);
  auto* dirty = static_cast<uint8_t*>(data->dirtyFlags.data);

  for (int32_t i = begin; i < end; ++i) {
    const int64_t u = sortedToUser[i];
    // The host receives the job's own copy of the handle.
    alignas(16) uint8_t handle[16];
    std::memcpy(handle, sortedHandles + 16 * static_cast<int64_t>(i), sizeof handle);

    // All three groups are read and tested, whatever the first ones gave.
    bool changed = Refresh(host.position, handle, positions + 3 * u, 12, data, Distance3);
    changed |= Refresh(host.rotation, handle, rotations + 4 * u, 16, data, Distance4);
    changed |= Refresh(host.scale, handle, scales + 3 * u, 12, data, Distance3);
    if (!changed && (dirty[u] & 1u) == 0) continue;

    Rebuild(host, handle, data, u);
    dirty[u] = 0;
  }
}

}  // namespace

// Brings the cached transforms, world and combined matrices and bounding
// spheres of the host's transform array up to date for the sorted indices
// handed to this worker: by the host's range function in the work-stealing
// schedule, by pair `jobIndex` of the ranges record in the static one.
void TransformSyncBoundsJob(QUARL_JOB_PARAMS) {
  (void)reserved2;
  const auto* data = static_cast<const TransformSyncBoundsData*>(jobData);
  const auto* context = static_cast<const TransformArrayContext*>(reserved1);
  const auto* sortedToUser =
      Host<GetSortedToUserIndexFn>(HostFunction::kGetSortedToUserIndex)(context->transformArray);
  const auto* sortedHandles = static_cast<const uint8_t*>(Host<GetSortedTransformAccessFn>(
      HostFunction::kGetSortedTransformAccess)(context->transformArray));

  if (context->scheduleMode == QUARL_SCHEDULE_WORK_STEALING) {
    ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
      ProcessRange(data, sortedToUser, sortedHandles, begin, end);
    });
    return;
  }

  const int32_t* pairs;
  std::memcpy(&pairs, static_cast<const uint8_t*>(ranges) + QUARL_STATIC_RANGES_OFFSET,
              sizeof pairs);
  const int32_t begin = pairs[2 * static_cast<int64_t>(jobIndex)];
  const int32_t end = pairs[2 * static_cast<int64_t>(jobIndex) + 1];
  if (begin >= end) return;
  ProcessRange(data, sortedToUser, sortedHandles, begin, end);
}

}  // namespace quarl::QUARL_BUILD_NS
