// A destination or operand buffer with guard elements on both sides, to
// catch reads of garbage and writes outside the elements a job may touch.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

namespace quarl::test {

// `size` usable elements with `pad` copies of `guard` on each side.  Guards
// are compared byte for byte, so a NaN guard works too.
template <typename T>
struct GuardedBuffer {
  GuardedBuffer(size_t size, size_t pad, T guard)
      : pad(pad), storage(size + 2 * pad, guard), guard(guard) {}
  T* data() { return storage.data() + pad; }
  const T* data() const { return storage.data() + pad; }
  size_t size() const { return storage.size() - 2 * pad; }
  T at(size_t i) const { return storage[pad + i]; }
  std::vector<T> Inner() const { return {data(), data() + size()}; }
  // True when nothing outside the usable elements changed.
  bool GuardsIntact() const {
    for (size_t i = 0; i < pad; ++i) {
      if (std::memcmp(&storage[i], &guard, sizeof(T)) != 0) return false;
      if (std::memcmp(&storage[storage.size() - 1 - i], &guard, sizeof(T)) != 0) return false;
    }
    return true;
  }

  size_t pad;
  std::vector<T> storage;
  T guard;
};

}  // namespace quarl::test
