// Helpers shared by the reference host's sources; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quarl::host::internal {

// "0x1234abcd" for any pointer, "0x0" for null, so messages read the same on
// every C library.
inline std::string PointerText(const void* pointer) {
  char text[2 + 16 + 1];
  std::snprintf(text, sizeof text, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
  return text;
}

// A heap block of `size` bytes (at least one, so every block is distinct)
// aligned to `alignment`, a power of two; null when out of memory.  Release
// it with std::free.
inline void* AlignedAlloc(size_t size, size_t alignment) {
  if (alignment < alignof(std::max_align_t)) alignment = alignof(std::max_align_t);
  void* pointer = nullptr;
  return posix_memalign(&pointer, alignment, size == 0 ? 1 : size) == 0 ? pointer : nullptr;
}

}  // namespace quarl::host::internal
