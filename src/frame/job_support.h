// What every job body stands on: typed access to the bound host functions and
// the range loop of parallel-for jobs.  Per-build: include build.h first.
#pragma once

#include <quarl/quarl.h>

#include "frame/build.h"
#include "frame/host_functions.h"
#include "frame/state.h"

namespace quarl::QUARL_BUILD_NS {

// The host function bound to `fn`, as the pointer type `Fn`.
template <typename Fn>
inline Fn Host(HostFunction fn) {
  return reinterpret_cast<Fn>(g_hostFunctions[static_cast<int>(fn)]);
}

// The range function as the library calls it: only the low byte of the result
// register carries the answer, whatever the host leaves above it.
using RawRangeFn = uint32_t (*)(void* ranges, int32_t jobIndex, int32_t* begin,
                                int32_t* end);

// Runs body(begin, end) for every non-empty range [begin, end) that the host's
// work-stealing range function hands to this worker, until it answers that no
// range is left.  `ranges` and `jobIndex` go to the host unchanged; empty and
// inverted ranges run nothing.
template <typename Body>
inline void ForEachRange(void* ranges, int32_t jobIndex, Body&& body) {
  const RawRangeFn next = Host<RawRangeFn>(HostFunction::kGetWorkStealingRange);
  int32_t begin = 0;
  int32_t end = 0;
  while ((next(ranges, jobIndex, &begin, &end) & 0xFFu) != 0) {
    if (begin >= end) continue;
    body(begin, end);
  }
}

}  // namespace quarl::QUARL_BUILD_NS
