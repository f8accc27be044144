/* Job records: native-memory containers.  Included by <quarl/quarl.h>.
 *
 * The jobs release (and, for chunk streams, obtain) memory with the allocator
 * that a container names.  An AllocatorId whose index (low 16 bits) is below
 * 64 names a host allocator and goes to the host's Malloc/Free; an index from
 * 64 to 32767 names a slot of the allocator table, whose function receives
 * one AllocationRequest per block.  The jobs validate nothing beyond the null
 * tests stated with each record; every index of 64 or more must name a slot
 * below 32768 that the host has filled. */
#ifndef QUARL_MEMORY_H_
#define QUARL_MEMORY_H_

#include <quarl/quarl.h>

#ifdef __cplusplus
namespace quarl {
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Lists and single allocations
 * ---------------------------------------------------------------------- */

/* The heap header of a growable list of 4-byte elements (32 bytes, 8-byte
 * aligned).  DisposeListJob releases the element buffer (only when the
 * allocator, read as an unsigned 32-bit value, is at least 2) and then the
 * header itself, both with `allocator` in its index-only form (index 1
 * releases nothing). */
typedef struct ListHeader {
  void* data;            /* element buffer, or null */
  int32_t length;        /* element count */
  int32_t secondCount;   /* cleared together with length */
  AllocatorId allocator; /* allocator of the buffer and of the header */
  uint8_t untouched[12];
} ListHeader;
QUARL_STATIC_ASSERT(offsetof(ListHeader, data) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(ListHeader, length) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(ListHeader, secondCount) == 12, "layout");
QUARL_STATIC_ASSERT(offsetof(ListHeader, allocator) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(ListHeader, untouched) == 20, "layout");
QUARL_STATIC_ASSERT(sizeof(ListHeader) == 32, "layout");

/* DisposeListJob. */
typedef struct DisposeListData {
  ListHeader* list;
} DisposeListData;
QUARL_STATIC_ASSERT(offsetof(DisposeListData, list) == 0, "layout");
QUARL_STATIC_ASSERT(sizeof(DisposeListData) == 8, "layout");

/* The 8256-byte heap header (64-byte aligned) of a headered byte buffer; the
 * jobs read only `buffer`. */
typedef struct HeaderedBufferHeader {
  void* buffer; /* 64-byte aligned byte buffer, or null */
  uint8_t untouched[8248];
} HeaderedBufferHeader;
QUARL_STATIC_ASSERT(offsetof(HeaderedBufferHeader, buffer) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(HeaderedBufferHeader, untouched) == 8, "layout");
QUARL_STATIC_ASSERT(sizeof(HeaderedBufferHeader) == 8256, "layout");

/* DisposeHeaderedBufferJob (pointer: the HeaderedBufferHeader, not null),
 * FreeBufferJob and FreeAllocationJob (pointer: the allocation, or null for
 * no call).  Only the first 12 bytes are read; no job writes the record. */
typedef struct PointerWithAllocator {
  void* pointer;
  AllocatorId allocator;
  uint32_t unused;
} PointerWithAllocator;
QUARL_STATIC_ASSERT(offsetof(PointerWithAllocator, pointer) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(PointerWithAllocator, allocator) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(PointerWithAllocator, unused) == 12, "layout");
QUARL_STATIC_ASSERT(sizeof(PointerWithAllocator) == 16, "layout");

/* ------------------------------------------------------------------------
 * Pooled block chains
 * ---------------------------------------------------------------------- */

/* The 32-byte heap header (64-byte aligned) of a chain of pool blocks.  The
 * first 8 bytes of every block link to the next block (null after the last). */
typedef struct BlockChainHeader {
  void* firstBlock; /* null for an empty chain */
  uint8_t untouched[24];
} BlockChainHeader;
QUARL_STATIC_ASSERT(offsetof(BlockChainHeader, firstBlock) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(BlockChainHeader, untouched) == 8, "layout");
QUARL_STATIC_ASSERT(sizeof(BlockChainHeader) == 32, "layout");

/* A pool of blocks shared between threads.  `top` and `allocatedCount` are
 * changed only with atomic operations: `top` heads a lock-free stack linked
 * through each block's first 8 bytes; `allocatedCount` counts the blocks the
 * pool holds from the host (on the stack or in use).  Blocks released while
 * allocatedCount exceeds keepCount go back to the host's LongLived (4)
 * allocator. */
typedef struct BlockPool {
  void* top;
  int32_t allocatedCount;
  int32_t keepCount;
} BlockPool;
QUARL_STATIC_ASSERT(offsetof(BlockPool, top) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(BlockPool, allocatedCount) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(BlockPool, keepCount) == 12, "layout");
QUARL_STATIC_ASSERT(sizeof(BlockPool) == 16, "layout");

/* DisposePooledBlockChainJob (read only). */
typedef struct DisposePooledBlockChainData {
  BlockChainHeader* chain;
  BlockPool* pool;       /* the pool of the chain's blocks */
  AllocatorId allocator; /* allocator of the header */
  uint32_t unused;
} DisposePooledBlockChainData;
QUARL_STATIC_ASSERT(offsetof(DisposePooledBlockChainData, chain) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(DisposePooledBlockChainData, pool) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(DisposePooledBlockChainData, allocator) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(DisposePooledBlockChainData, unused) == 20, "layout");
QUARL_STATIC_ASSERT(sizeof(DisposePooledBlockChainData) == 24, "layout");

/* ------------------------------------------------------------------------
 * Chunk streams
 * ---------------------------------------------------------------------- */

/* The 48-byte heap header (64-byte aligned) of a chunk stream: chains of
 * blocks (each block's first 8 bytes link to the next) and a buffer of
 * 24-byte range entries. */
typedef struct ChunkStreamHeader {
  uint8_t untouched0[8];
  void** chainHeads;  /* first block of each chain, null for an empty chain */
  int32_t chainCount; /* entries of chainHeads */
  uint8_t untouched20[12];
  void* rangeBuffer;  /* or null */
  int32_t rangeCount; /* 24-byte entries in rangeBuffer */
  uint8_t untouched44[4];
} ChunkStreamHeader;
QUARL_STATIC_ASSERT(offsetof(ChunkStreamHeader, untouched0) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(ChunkStreamHeader, chainHeads) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(ChunkStreamHeader, chainCount) == 16, "layout");
QUARL_STATIC_ASSERT(offsetof(ChunkStreamHeader, untouched20) == 20, "layout");
QUARL_STATIC_ASSERT(offsetof(ChunkStreamHeader, rangeBuffer) == 32, "layout");
QUARL_STATIC_ASSERT(offsetof(ChunkStreamHeader, rangeCount) == 40, "layout");
QUARL_STATIC_ASSERT(offsetof(ChunkStreamHeader, untouched44) == 44, "layout");
QUARL_STATIC_ASSERT(sizeof(ChunkStreamHeader) == 48, "layout");

/* The container value of a chunk stream; DisposeChunkStreamJob's record.
 * After disposal it is {null, NoAllocator (1)}. */
typedef struct ChunkStream {
  ChunkStreamHeader* header; /* null for a stream without storage */
  AllocatorId allocator;     /* header, range buffer and every block */
  uint32_t untouched;
} ChunkStream;
QUARL_STATIC_ASSERT(offsetof(ChunkStream, header) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(ChunkStream, allocator) == 8, "layout");
QUARL_STATIC_ASSERT(offsetof(ChunkStream, untouched) == 12, "layout");
QUARL_STATIC_ASSERT(sizeof(ChunkStream) == 16, "layout");

/* AllocateChunkStreamRangesFromCountJob (countSource points to the i32 n) and
 * AllocateChunkStreamRangesFromLengthJob (the i32 n is at byte offset 8 of
 * the record countSource points to: a ListHeader's length or an ArrayRef's
 * count).  Both give stream.header a fresh zero-filled buffer of n range
 * entries, 0 <= n <= 89478485; a buffer the header held before is
 * overwritten, not released. */
typedef struct ChunkStreamRangesJobData {
  ChunkStream stream;
  const void* countSource;
} ChunkStreamRangesJobData;
QUARL_STATIC_ASSERT(offsetof(ChunkStreamRangesJobData, stream) == 0, "layout");
QUARL_STATIC_ASSERT(offsetof(ChunkStreamRangesJobData, countSource) == 16, "layout");
QUARL_STATIC_ASSERT(sizeof(ChunkStreamRangesJobData) == 24, "layout");

#ifdef __cplusplus
} /* extern "C" */
} /* namespace quarl */
#endif

#endif /* QUARL_MEMORY_H_ */
