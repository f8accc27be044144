// Destination rows assembled from strided source rows with zero padding, one
// destination row (all slices) per job index.
#include "frame/build.h"

#include <quarl/quarl.h>

#include <cstdint>
#include <cstring>

#include "frame/job_support.h"

namespace quarl::QUARL_BUILD_NS {
namespace {

// Offsets are 32-bit element products, as the host forms them.
inline int32_t Mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
// Sums also wrap modulo 2^32 through unsigned arithmetic, so an overflowing offset stays defined
// behaviour.
inline int32_t Add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// A zero or negative count writes nothing; elements are 4 bytes each.
inline void ZeroElements(uint32_t* at, int32_t elements) {
  if (elements > 0) std::memset(at, 0, static_cast<size_t>(elements) * 4u);
}

// Fills destination row `row` in every slice with padBefore zero blocks, then `copied` blocks from
// source row row x rowStep + rowOffset, then padAfter zero blocks, each block blockLength
// elements. For example, with rowStep 2 and rowOffset -1, row 0 maps to source row -1 and is all
// zeros, while row 1 reads source row 1.
void CopyRow(const PadStridedRowCopyData& r, int32_t row) {
  const auto* src = static_cast<const uint32_t*>(r.src);
  auto* dst = static_cast<uint32_t*>(r.dst);
  const int32_t length = r.blockLength;
  const int32_t sourceRow = Add(Mul(row, r.rowStep), r.rowOffset);
  const int32_t rowBase = Mul(row, r.dstRowStride);

  // A source row outside [0, srcRows) yields dstRowBlocks blocks of zeros in each slice.
  if (sourceRow < 0 || sourceRow >= r.srcRows) {
    for (int32_t s = 0; s < r.sliceCount; ++s) {
      ZeroElements(dst + Add(rowBase, Mul(s, r.dstSliceStride)), Mul(length, r.dstRowBlocks));
    }
    return;
  }

  const int32_t start = Add(Mul(r.srcStartA, r.srcStartB), Mul(sourceRow, r.srcRowStride));
  const int32_t before = Mul(length, r.padBefore);
  const int32_t copiedElements = Mul(length, r.copied);
  for (int32_t s = 0; s < r.sliceCount; ++s) {
    uint32_t* out = dst + Add(rowBase, Mul(s, r.dstSliceStride));
    const uint32_t* in = src + Add(start, Mul(s, r.srcSliceStride));
    ZeroElements(out, before);
    // With blockStep 1 the copied blocks are adjacent in the source, so one memcpy moves them.
    // Otherwise consecutive source blocks lie blockStep blocks apart and go through the host's
    // strided copy.
    if (r.blockStep == 1) {
      if (copiedElements > 0) {
        std::memcpy(out + before, in, static_cast<size_t>(copiedElements) * 4u);
      }
    } else {
      Host<MemCpyStrideFn>(HostFunction::kMemCpyStride)(
          out + before, Mul(length, 4), in, Mul(Mul(r.blockStep, length), 4), Mul(length, 4),
          r.copied);
    }
    // The trailing zeros begin right after the copied elements.
    ZeroElements(out + Add(before, copiedElements), Mul(length, r.padAfter));
  }
}

}  // namespace

void PadStridedRowCopyJob(QUARL_JOB_PARAMS) {
  (void)reserved1, (void)reserved2;
  const auto* record = static_cast<const PadStridedRowCopyData*>(jobData);
  ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    // With no slices there is nothing to write.
    if (record->sliceCount <= 0) return;
    for (int32_t row = begin; row < end; ++row) CopyRow(*record, row);
  });
}

}  // namespace quarl::QUARL_BUILD_NS
