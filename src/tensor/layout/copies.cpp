// Single-run buffer jobs: contiguous copies and clears done here, strided
// copies, replication and releases handed to the host in one call each.
// Elements are moved as bytes, never interpreted.
#include "frame/build.h"

#include <quarl/quarl.h>

#include <cstdint>
#include <cstring>

#include "frame/job_support.h"

namespace quarl::QUARL_BUILD_NS {
namespace {

// count * width as the host's 32-bit product, widened with its sign.  A
// negative amount (outside the host's contract) moves nothing.
inline int64_t ByteAmount(int32_t count, int32_t width) {
  return static_cast<int64_t>(static_cast<int32_t>(
      static_cast<uint32_t>(count) * static_cast<uint32_t>(width)));
}

inline int32_t ByteStride(int32_t amount, int32_t width) {
  return static_cast<int32_t>(static_cast<uint32_t>(amount) * static_cast<uint32_t>(width));
}

void CopyBytes(const CopyJobData* record, int32_t width) {
  const int64_t n = ByteAmount(record->count, width);
  if (n <= 0) return;
  std::memcpy(record->dst, record->src, static_cast<size_t>(n));
}

void StridedCopy(const StridedCopyJobData* record, int32_t width) {
  Host<MemCpyStrideFn>(HostFunction::kMemCpyStride)(
      record->dst, ByteStride(record->dstStride, width), record->src,
      ByteStride(record->srcStride, width), ByteStride(record->elementSize, width),
      record->count);
}

}  // namespace

void CopyJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2, (void)ranges, (void)jobIndex;
  CopyBytes(static_cast<const CopyJobData*>(jobData), 4);
}

void CopyHalfJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2, (void)ranges, (void)jobIndex;
  CopyBytes(static_cast<const CopyJobData*>(jobData), 2);
}

void StridedCopyJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2, (void)ranges, (void)jobIndex;
  StridedCopy(static_cast<const StridedCopyJobData*>(jobData), 4);
}

void StridedCopyHalfJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2, (void)ranges, (void)jobIndex;
  StridedCopy(static_cast<const StridedCopyJobData*>(jobData), 2);
}

void ClearBufferJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2, (void)ranges, (void)jobIndex;
  const auto* record = static_cast<const ClearBufferData*>(jobData);
  const int64_t n = ByteAmount(record->count, 4);
  if (n <= 0) return;
  std::memset(record->dst, 0, static_cast<size_t>(n));
}

void ReplicateBlockJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2, (void)ranges, (void)jobIndex;
  const auto* record = static_cast<const ReplicateBlockData*>(jobData);
  Host<MemCpyReplicateFn>(HostFunction::kMemCpyReplicate)(
      record->dst, record->src, ByteStride(record->blockLength, 4), record->count);
}

// Releases first, then second; null pointers are skipped.  The record is
// left as it is.
void FreeBufferPairJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2, (void)ranges, (void)jobIndex;
  const auto* record = static_cast<const FreeBufferPairData*>(jobData);
  const FreeFn hostFree = Host<FreeFn>(HostFunction::kFree);
  if (record->first != nullptr) hostFree(record->first, record->allocator);
  if (record->second != nullptr) hostFree(record->second, record->allocator);
}

}  // namespace quarl::QUARL_BUILD_NS
