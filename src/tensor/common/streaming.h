// Streaming ranges: an element-wise range whose output is larger than the
// largest cache writes its vector blocks with the streaming stores of the
// SIMD layer and requests its source ahead.
#pragma once

#include "frame/build.h"

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "frame/state.h"
#include "tensor/common/simd.h"

namespace quarl::QUARL_BUILD_NS {

// Whether the vector blocks of a range whose output starts at `out` and
// spans `bytes` are stored streaming: an output larger than the largest
// cache cannot stay in it, and written around the caches it saves reading
// every destination line before it is overwritten (the values stored are
// the same).  With `out` 32-byte aligned every block store lands on an
// address aligned to its width, as the streaming stores require.
inline bool StreamsOutput(const void* out, int64_t bytes) {
  return bytes > g_streamedOutputBytes && reinterpret_cast<uintptr_t>(out) % 32 == 0;
}

// Runs run(std::true_type{}), the streaming form, and then the fence where
// `streams` and the job may stream at all (`may`), else run(std::false_type{})
// (only that form is compiled where it may not).
template <bool may, class Run>
inline void RunStoring(bool streams, Run run) {
  if constexpr (may) {
    if (streams) {
      run(std::true_type{});
      StreamFence();
      return;
    }
  }
  run(std::false_type{});
}

// How far ahead of its block a streaming range requests its source (measured
// best of 256 to 2048 bytes), and the request's kind: the source is read once.
inline constexpr int64_t kStreamAheadBytes = 1024;

// Requests the `bytes` of source that lie kStreamAheadBytes after p.  A block
// shorter than a cache line asks for its line again, which measured faster
// than asking only at the block that starts the line (SSE2 widening: 1.08
// against 0.70 of memcpy).
inline void RequestAhead(const void* p, int64_t bytes) {
  const char* at = static_cast<const char*>(p) + kStreamAheadBytes;
  for (int64_t q = 0; q < bytes; q += 64) _mm_prefetch(at + q, _MM_HINT_NTA);
}

}  // namespace quarl::QUARL_BUILD_NS
