/* quarl: data-parallel compute jobs for a host engine.
 *
 * The host loads the shared library, calls `quarl.initialize` once with its
 * LookupCallback, and then calls the exported entry points (JobEntry form)
 * from its worker threads.  Every entry point is exported under the
 * identifier listed in <quarl/job_table.h> (and in share/quarl/jobs.tsv).
 *
 * This header is plain C.  In C++ every name lives in namespace quarl. */
#ifndef QUARL_QUARL_H_
#define QUARL_QUARL_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define QUARL_STATIC_ASSERT(c, m) static_assert(c, m)
namespace quarl {
extern "C" {
#else
#include <stdbool.h>
#define QUARL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* ------------------------------------------------------------------------
 * Entry points and initialisation
 * ---------------------------------------------------------------------- */

/* The function form of every job and exported entry point.  `reserved1` is
 * read only by the transform synchronisation job; `reserved2` by no job.
 * Parallel-for jobs hand `ranges` and `jobIndex` unchanged to the host's
 * GetWorkStealingRange; single-run jobs read only `jobData`. */
typedef void (*JobEntry)(void* jobData, void* reserved1, void* reserved2,
                         void* ranges, int32_t jobIndex);

/* Resolves a NUL-terminated host-function name to that function's address. */
typedef uint64_t (*LookupCallback)(const char* name);

/* Name of the exported initialiser: void quarl.initialize(LookupCallback). */
#define QUARL_INITIALIZE_SYMBOL "quarl.initialize"
typedef void (*InitializeFunction)(LookupCallback callback);

/* ------------------------------------------------------------------------
 * Host functions: the 15 names the library looks up, with the signatures the
 * jobs call them with.
 * ---------------------------------------------------------------------- */

#define QUARL_HOST_GET_WORK_STEALING_RANGE \
  "Orvane.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange"
#define QUARL_HOST_MALLOC "Orvane.Collections.LowLevel.Unsafe.UnsafeUtility::Malloc"
#define QUARL_HOST_FREE "Orvane.Collections.LowLevel.Unsafe.UnsafeUtility::Free"
#define QUARL_HOST_MALLOC_TRACKED \
  "Orvane.Collections.LowLevel.Unsafe.UnsafeUtility::MallocTracked"
#define QUARL_HOST_FREE_TRACKED \
  "Orvane.Collections.LowLevel.Unsafe.UnsafeUtility::FreeTracked"
#define QUARL_HOST_MEMCPY_STRIDE \
  "Orvane.Collections.LowLevel.Unsafe.UnsafeUtility::MemCpyStride"
#define QUARL_HOST_MEMCPY_REPLICATE \
  "Orvane.Collections.LowLevel.Unsafe.UnsafeUtility::MemCpyReplicate"
#define QUARL_HOST_GET_OR_CREATE_SHARED_MEMORY \
  "Orvane.Quarl.LowLevel.QuarlCompilerService::GetOrCreateSharedMemory"
#define QUARL_HOST_GET_SORTED_TO_USER_INDEX \
  "OrvaneEngine.Jobs.TransformAccessArray::GetSortedToUserIndex"
#define QUARL_HOST_GET_SORTED_TRANSFORM_ACCESS \
  "OrvaneEngine.Jobs.TransformAccessArray::GetSortedTransformAccess"
#define QUARL_HOST_GET_POSITION "OrvaneEngine.Jobs.TransformAccess::GetPosition"
#define QUARL_HOST_GET_ROTATION "OrvaneEngine.Jobs.TransformAccess::GetRotation"
#define QUARL_HOST_GET_LOCAL_SCALE "OrvaneEngine.Jobs.TransformAccess::GetLocalScale"
#define QUARL_HOST_GET_LOCAL_TO_WORLD_MATRIX \
  "OrvaneEngine.Jobs.TransformAccess::GetLocalToWorldMatrix"
#define QUARL_HOST_ABORT "quarl_abort"

/* True when it wrote a range [*begin, *end) for the calling worker (which may
 * be empty), false when no index is left.  The library tests the low byte of
 * the result only. */
typedef bool (*GetWorkStealingRangeFn)(void* ranges, int32_t jobIndex,
                                       int32_t* begin, int32_t* end);
/* Returns a block of at least `size` bytes aligned to `alignment`. */
typedef void* (*MallocFn)(int64_t size, int32_t alignment, int32_t allocator);
typedef void (*FreeFn)(void* pointer, int32_t allocator);
/* `reserved` is always 0. */
typedef void* (*MallocTrackedFn)(int64_t size, int32_t alignment,
                                 int32_t allocator, int32_t reserved);
typedef void (*FreeTrackedFn)(void* pointer, int32_t allocator);
/* Copies `count` elements of `elementSize` bytes, element k from
 * source + k*sourceStride to destination + k*destinationStride. */
typedef void (*MemCpyStrideFn)(void* destination, int32_t destinationStride,
                               const void* source, int32_t sourceStride,
                               int32_t elementSize, int32_t count);
/* Writes `count` consecutive copies of the `size`-byte block at source. */
typedef void (*MemCpyReplicateFn)(void* destination, const void* source,
                                  int32_t size, int32_t count);
/* Every call with the same 16-byte key returns the same process-wide block. */
typedef void* (*GetOrCreateSharedMemoryFn)(const void* key, uint32_t size,
                                           uint32_t alignment);
typedef const int32_t* (*GetSortedToUserIndexFn)(uint64_t transformArray);
typedef const void* (*GetSortedTransformAccessFn)(uint64_t transformArray);
/* The transform getters write into caller-zeroed outputs: float3 position,
 * float4 rotation quaternion (x, y, z, w), float3 local scale, float4x4
 * local-to-world matrix as four columns. */
typedef void (*GetPositionFn)(const void* transform, float* position);
typedef void (*GetRotationFn)(const void* transform, float* rotation);
typedef void (*GetLocalScaleFn)(const void* transform, float* scale);
typedef void (*GetLocalToWorldMatrixFn)(const void* transform, float* matrix);
/* Looked up and stored, never called by any job. */
typedef void (*AbortFn)(const char* message);

/* ------------------------------------------------------------------------
 * Memory: allocator identifiers and the process-wide allocator table
 * ---------------------------------------------------------------------- */

/* Host allocator numbers that jobs pass to the host's allocation functions. */
enum AllocatorCode {
  kAllocatorNone = 1,        /* a container without an allocator */
  kAllocatorScratch = 2,     /* working memory the job may leave to the host */
  kAllocatorJobLifetime = 3, /* freed by the job within the same index */
  kAllocatorLongLived = 4    /* blocks released from a pool */
};

/* version * 65536 + index; indices below 64 name host allocators, 64..32767
 * slots of the allocator table. */
typedef uint32_t AllocatorId;

/* The key under which the library asks GetOrCreateSharedMemory for the
 * allocator table: the 16 ASCII bytes "quarl.alloctable". */
#define QUARL_ALLOCATOR_TABLE_KEY_BYTES                                     \
  { 'q', 'u', 'a', 'r', 'l', '.', 'a', 'l', 'l', 'o', 'c', 't', 'a', 'b', \
    'l', 'e' }
#define QUARL_ALLOCATOR_TABLE_SIZE 524288u
#define QUARL_ALLOCATOR_TABLE_ALIGNMENT 16u
#define QUARL_ALLOCATOR_TABLE_SLOTS 32768

/* The record a custom allocator receives for one allocation (0 -> 1 items)
 * or release (1 -> 0 items). */
typedef struct AllocationRequest {
  uint64_t pointer;
  int32_t newItemCount;
  AllocatorId allocator;
  int32_t bytesPerItem;
  int32_t oldItemCount;
  int64_t log2Alignment;
} AllocationRequest;
QUARL_STATIC_ASSERT(offsetof(AllocationRequest, pointer) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(AllocationRequest, newItemCount) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(AllocationRequest, allocator) == 12, "layout");
QUARL_STATIC_ASSERT(offsetof(AllocationRequest, bytesPerItem) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(AllocationRequest, oldItemCount) == 20, "layout");
QUARL_STATIC_ASSERT(offsetof(AllocationRequest, log2Alignment) == 24, "layout");
QUARL_STATIC_ASSERT(sizeof(AllocationRequest) == 32, "layout");

typedef void (*CustomAllocatorFn)(void* state, AllocationRequest* request);

/* One of the 32768 slots of the allocator table. */
typedef struct AllocatorTableSlot {
  CustomAllocatorFn function;
  void* state;
} AllocatorTableSlot;
QUARL_STATIC_ASSERT(offsetof(AllocatorTableSlot, function) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(AllocatorTableSlot, state) == 8, "layout");
QUARL_STATIC_ASSERT(sizeof(AllocatorTableSlot) == 16, "layout");

/* ------------------------------------------------------------------------
 * Array references held in job records
 * ---------------------------------------------------------------------- */

/* A caller-owned array as job records hold it: data pointer, element count
 * and 4 bytes that are never read.  Jobs that take their sizes from other
 * fields do not read the count either. */
typedef struct ArrayRef {
  void* data;
  int32_t count;
  int32_t reserved;
} ArrayRef;
QUARL_STATIC_ASSERT(offsetof(ArrayRef, data) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(ArrayRef, count) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(ArrayRef, reserved) == 12, "layout");
QUARL_STATIC_ASSERT(sizeof(ArrayRef) == 16, "layout");

/* ------------------------------------------------------------------------
 * Tensor storage and element-wise records
 * ---------------------------------------------------------------------- */

/* An IEEE 754 binary16 value held as its raw bits. */
typedef uint16_t Half;

/* Flat unary jobs and the precision conversions: dst[i] = op(src[i]). */
typedef struct UnaryJobData {
  const void* src;
  void* dst;
} UnaryJobData;
QUARL_STATIC_ASSERT(offsetof(UnaryJobData, src) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(UnaryJobData, dst) == 8, "layout");
QUARL_STATIC_ASSERT(sizeof(UnaryJobData) == 16, "layout");

#ifdef __cplusplus
} /* extern "C" */
} /* namespace quarl */
#endif

#include <quarl/job_table.h>

/* Records of the job families. */
#include <quarl/shape.h>
#include <quarl/elementwise.h>
#include <quarl/matmul.h>
#include <quarl/reduce.h>
#include <quarl/window.h>
#include <quarl/scene.h>
#include <quarl/lights.h>
#include <quarl/memory.h>
#include <quarl/layout.h>

#endif /* QUARL_QUARL_H_ */
