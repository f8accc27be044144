/* Job records: scene jobs.  Included by <quarl/quarl.h>.
 *
 * Matrices are float4x4 stored as four float4 columns c0..c3 (64 bytes); a
 * point (x, y, z, w) maps to c0*x + c1*y + c2*z + c3*w.  float3 elements are
 * 12 bytes, packed at a 12-byte stride, and are read and written as exactly
 * 12 bytes. */
#ifndef QUARL_SCENE_H_
#define QUARL_SCENE_H_

#include <quarl/quarl.h>

#ifdef __cplusplus
namespace quarl {
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * TransformSyncBoundsJob
 * ---------------------------------------------------------------------- */

/* A sphere: centre x, y, z, then radius. */
typedef struct BoundingSphere {
  float center[3];
  float radius;
} BoundingSphere;
QUARL_STATIC_ASSERT(offsetof(BoundingSphere, center) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(BoundingSphere, radius) == 12, "layout");
QUARL_STATIC_ASSERT(sizeof(BoundingSphere) == 16, "layout");

/* scheduleMode value that takes indices from GetWorkStealingRange; every
 * other value selects the static schedule. */
#define QUARL_SCHEDULE_WORK_STEALING 1

/* The second JobEntry argument of TransformSyncBoundsJob. */
typedef struct TransformArrayContext {
  uint64_t transformArray; /* host handle passed to the two array functions */
  int32_t scheduleMode;    /* QUARL_SCHEDULE_WORK_STEALING or static */
  int32_t reserved;        /* not read */
} TransformArrayContext;
QUARL_STATIC_ASSERT(offsetof(TransformArrayContext, transformArray) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(TransformArrayContext, scheduleMode) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(TransformArrayContext, reserved) == 12, "layout");
QUARL_STATIC_ASSERT(sizeof(TransformArrayContext) == 16, "layout");

/* Byte offset, within the host's WorkStealingRanges record, of the pointer
 * to the {begin, end} pairs (two int32 per job index) that the static
 * schedule reads. */
#define QUARL_STATIC_RANGES_OFFSET 16

/* matrixSources value that builds from the host's local-to-world matrix;
 * every other value builds from the cached position and the host rotation. */
#define QUARL_MATRIX_SOURCE_HOST_MATRIX 1

/* Record of TransformSyncBoundsJob.  Every array is indexed by user index;
 * counts are not read.
 *
 * For every sorted index i handed to a worker, with u = sortedToUser[i], the
 * job reads the position, rotation and local scale of sortedHandles[i] from
 * the host and replaces a cached copy with a second host read when its
 * squared difference is greater than changeThreshold.  When something
 * changed, or bit 0 of dirtyFlags[u] is set, it rebuilds worldMatrices[u],
 * combinedMatrices[u] and bounds[u] and sets dirtyFlags[u] to 0.
 *
 * Preconditions (nothing is validated): the host's two sorted arrays cover
 * every sorted index handed out; the sorted-to-user map is one-to-one; every
 * user index is a valid index of all arrays below; in the static schedule
 * the ranges record holds, at QUARL_STATIC_RANGES_OFFSET, a pointer to one
 * {begin, end} pair per job index, the pairs of one run disjoint. */
typedef struct TransformSyncBoundsData {
  ArrayRef cachedPositions;  /* float3, in/out */
  ArrayRef cachedRotations;  /* float4 quaternion (x, y, z, w), in/out */
  ArrayRef cachedScales;     /* float3, in/out */
  ArrayRef dirtyFlags;       /* uint8: bit 0 forces a rebuild; 0 after one */
  ArrayRef matrixSources;    /* int32, QUARL_MATRIX_SOURCE_HOST_MATRIX or not */
  ArrayRef localMatrices;    /* float4x4, in: right factor of the combined */
  ArrayRef combinedMatrices; /* float4x4, out */
  ArrayRef worldMatrices;    /* float4x4, out: columns c0, c2, c1, c3 */
  ArrayRef bounds;           /* BoundingSphere, out */
  float changeThreshold;     /* changed when squared difference > this */
} TransformSyncBoundsData;
QUARL_STATIC_ASSERT(offsetof(TransformSyncBoundsData, cachedPositions) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(TransformSyncBoundsData, cachedRotations) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(TransformSyncBoundsData, cachedScales) == 32, "layout");
QUARL_STATIC_ASSERT(offsetof(TransformSyncBoundsData, dirtyFlags) == 48, "layout");
QUARL_STATIC_ASSERT(offsetof(TransformSyncBoundsData, matrixSources) == 64, "layout");
QUARL_STATIC_ASSERT(offsetof(TransformSyncBoundsData, localMatrices) == 80, "layout");
QUARL_STATIC_ASSERT(offsetof(TransformSyncBoundsData, combinedMatrices) == 96, "layout");
QUARL_STATIC_ASSERT(offsetof(TransformSyncBoundsData, worldMatrices) == 112, "layout");
QUARL_STATIC_ASSERT(offsetof(TransformSyncBoundsData, bounds) == 128, "layout");
QUARL_STATIC_ASSERT(offsetof(TransformSyncBoundsData, changeThreshold) == 144, "layout");
QUARL_STATIC_ASSERT(sizeof(TransformSyncBoundsData) == 152, "layout");

/* ------------------------------------------------------------------------
 * InstanceCullAndBatchJob
 * ---------------------------------------------------------------------- */

#define QUARL_MAX_INSTANCES_PER_BATCH 250

/* Per item: the distance at which it is culled, and the fraction of that
 * distance up to which it is not faded. */
typedef struct InstanceCullDistance {
  float distance;
  float fadeFraction;
} InstanceCullDistance;
QUARL_STATIC_ASSERT(offsetof(InstanceCullDistance, distance) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullDistance, fadeFraction) == 4, "layout");
QUARL_STATIC_ASSERT(sizeof(InstanceCullDistance) == 8, "layout");

/* Per-instance draw data, four rows of four floats, for item d:
 *   rows[0] = (P.c0.x, P.c0.y, P.c0.z, V.x)
 *   rows[1] = (P.c1.x, P.c1.y, P.c1.z, V.y)
 *   rows[2] = (P.c2.x, P.c2.y, P.c2.z, V.z)
 *   rows[3] = (fade,   Q.x,    Q.y,    V.w)
 * with P = packedMatrices[d], V = packedVectors[d], Q = packedPairs[d]. */
typedef struct PackedInstance {
  float rows[4][4];
} PackedInstance;
QUARL_STATIC_ASSERT(offsetof(PackedInstance, rows) == 0, "layout");
QUARL_STATIC_ASSERT(sizeof(PackedInstance) == 64, "layout");

/* Slots [start, end) of one draw batch. */
typedef struct InstanceBatch {
  int32_t start;
  int32_t end;
} InstanceBatch;
QUARL_STATIC_ASSERT(offsetof(InstanceBatch, start) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceBatch, end) == 4, "layout");
QUARL_STATIC_ASSERT(sizeof(InstanceBatch) == 8, "layout");

/* Record of InstanceCullAndBatchJob.  Per-item arrays are indexed by item
 * index, output arrays by slot; counts are not read.
 *
 * Candidates whose layer is visible in layerMask and whose bounding sphere
 * lies within the cull distance (capped by maxDistance) of cameraPosition are
 * written to consecutive slots in candidate order; the slots are cut into
 * batches of QUARL_MAX_INSTANCES_PER_BATCH, the last possibly shorter, and
 * the number of batches is stored through outBatchCount.
 *
 * Preconditions (nothing is validated): every candidate is a valid index of
 * all per-item arrays; outMatrices, outInstances and outIds hold
 * candidateCount slots and outBatches ceil(candidateCount / 250) batches. */
typedef struct InstanceCullAndBatchData {
  ArrayRef matrices;       /* float4x4, copied whole to outMatrices */
  ArrayRef packedMatrices; /* float4x4, columns 0..2 give PackedInstance rows */
  uint8_t unused0[16];
  ArrayRef cullDistances; /* InstanceCullDistance */
  ArrayRef packedPairs;   /* float2, PackedInstance rows[3][1..2] */
  ArrayRef packedVectors; /* float4, PackedInstance w lanes */
  ArrayRef layers;        /* 4-byte elements; low 5 bits of the first byte */
  uint8_t unused1[16];
  ArrayRef fadeMultipliers; /* float */
  ArrayRef bounds;          /* BoundingSphere */
  ArrayRef ids;             /* uint32 */
  float cameraPosition[3];
  uint8_t unused2[12];
  uint32_t layerMask; /* bit k set: layer k is visible */
  uint8_t unused3[4];
  ArrayRef candidates; /* int32 item indices, tested in this order */
  int32_t candidateCount;
  float maxDistance;      /* cap on every cull distance; NaN: no cap */
  ArrayRef outMatrices;   /* float4x4 per slot */
  ArrayRef outInstances;  /* PackedInstance per slot */
  ArrayRef outIds;        /* float per slot: the id, converted unsigned */
  ArrayRef outBatches;    /* InstanceBatch per batch */
  int32_t* outBatchCount; /* receives the number of batches */
} InstanceCullAndBatchData;
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, matrices) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, packedMatrices) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, unused0) == 32, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, cullDistances) == 48, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, packedPairs) == 64, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, packedVectors) == 80, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, layers) == 96, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, unused1) == 112, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, fadeMultipliers) == 128, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, bounds) == 144, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, ids) == 160, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, cameraPosition) == 176, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, unused2) == 188, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, layerMask) == 200, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, unused3) == 204, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, candidates) == 208, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, candidateCount) == 224, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, maxDistance) == 228, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, outMatrices) == 232, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, outInstances) == 248, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, outIds) == 264, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, outBatches) == 280, "layout");
QUARL_STATIC_ASSERT(offsetof(InstanceCullAndBatchData, outBatchCount) == 296, "layout");
QUARL_STATIC_ASSERT(sizeof(InstanceCullAndBatchData) == 304, "layout");

#ifdef __cplusplus
} /* extern "C" */
} /* namespace quarl */
#endif

#endif
