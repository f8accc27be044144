// Chunk streams: fresh range buffers and disposal of all of a stream's
// storage, through the allocator the stream names.
#include "frame/build.h"

#include <quarl/quarl.h>

#include <cstring>

#include "memory/routing.h"

namespace quarl::QUARL_BUILD_NS {
namespace {

constexpr int32_t kRangeEntryBytes = 24;
constexpr int32_t kStreamBlockBytes = 16;
constexpr int64_t kLog2Align64 = 6;

// Gives the stream's header a zero-filled buffer of n range entries; a buffer
// it held before is overwritten, not released.
void AllocateRanges(const ChunkStreamRangesJobData* record, int32_t n) {
  const int32_t size = n * kRangeEntryBytes;
  void* const buffer = AllocateWithAllocator(record->stream.allocator, size);
  ChunkStreamHeader* header = record->stream.header;
  header->rangeBuffer = buffer;
  // An allocator that yields no block leaves the stream without ranges
  // rather than a count that points at nothing.
  header->rangeCount = buffer != nullptr ? n : 0;
  if (buffer != nullptr && size > 0) std::memset(buffer, 0, static_cast<size_t>(size));
}

// Releases every block of every chain, the range buffer and the header, and
// leaves the stream {null, NoAllocator}.  The chainHeads array is not the
// stream's to release.  A stream without a header is left as it is.
void DisposeChunkStream(ChunkStream* stream) {
  ChunkStreamHeader* header = stream->header;
  if (header == nullptr) return;
  const AllocatorId allocator = stream->allocator;
  for (int32_t i = 0; i < header->chainCount; ++i) {
    void* block = header->chainHeads[i];
    while (block != nullptr) {
      void* next;
      std::memcpy(&next, block, sizeof next);  // read before the block is gone
      FreeWithAllocator(allocator, block, kStreamBlockBytes, kLog2Align64,
                        HostForm::kWholeIdentifier);
      block = next;
    }
  }
  if (header->rangeBuffer != nullptr) {
    FreeWithAllocator(allocator, header->rangeBuffer, kRangeEntryBytes, kLog2Align64,
                      HostForm::kWholeIdentifier);
  }
  FreeWithAllocator(allocator, header, static_cast<int32_t>(sizeof(ChunkStreamHeader)),
                    kLog2Align64, HostForm::kWholeIdentifier);
  stream->header = nullptr;
  stream->allocator = kAllocatorNone;
}

}  // namespace

// n is the i32 that countSource points to.
void AllocateChunkStreamRangesFromCountJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2, (void)ranges, (void)jobIndex;
  const auto* record = static_cast<const ChunkStreamRangesJobData*>(jobData);
  int32_t n;
  std::memcpy(&n, record->countSource, sizeof n);
  AllocateRanges(record, n);
}

// n is the i32 at byte offset 8 of the record countSource points to (a
// list's length or an array reference's count).
void AllocateChunkStreamRangesFromLengthJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2, (void)ranges, (void)jobIndex;
  const auto* record = static_cast<const ChunkStreamRangesJobData*>(jobData);
  int32_t n;
  std::memcpy(&n, static_cast<const char*>(record->countSource) + 8, sizeof n);
  AllocateRanges(record, n);
}

void DisposeChunkStreamJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2, (void)ranges, (void)jobIndex;
  DisposeChunkStream(static_cast<ChunkStream*>(jobData));
}

}  // namespace quarl::QUARL_BUILD_NS
