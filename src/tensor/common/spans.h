// Byte-span tests for choosing vector paths that must give the
// element-by-element result.
#pragma once

#include "frame/build.h"

#include <cstddef>
#include <cstdint>

namespace quarl::QUARL_BUILD_NS {

// True when [a, a + aBytes) and [b, b + bBytes) share no byte.
inline bool SpansDisjoint(const void* a, size_t aBytes, const void* b, size_t bBytes) {
  const uintptr_t pa = reinterpret_cast<uintptr_t>(a);
  const uintptr_t pb = reinterpret_cast<uintptr_t>(b);
  return pb >= pa + aBytes || pa >= pb + bBytes;
}

}  // namespace quarl::QUARL_BUILD_NS
