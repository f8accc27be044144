// A destination or operand buffer with guard elements on both sides, to
// catch reads of garbage and writes outside the elements a job may touch.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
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

// `size` elements whose last one ends exactly where a no-access page begins,
// so that an access one element past the end faults at once, with `pad`
// copies of `guard` before the first element (compared byte for byte) and a
// no-access page before those.  The elements start as copies of `guard`.
template <typename T>
class PageGuardedBuffer {
 public:
  explicit PageGuardedBuffer(size_t size, size_t pad = 0, T guard = T{})
      : size_(size), pad_(pad), guard_(guard) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t dataPages = ((size + pad) * sizeof(T) + page - 1) / page;
    bytes_ = (dataPages + 2) * page;
    base_ = static_cast<char*>(
        mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) {
      base_ = nullptr;
      return;
    }
    mprotect(base_, page, PROT_NONE);
    mprotect(base_ + (dataPages + 1) * page, page, PROT_NONE);
    data_ = reinterpret_cast<T*>(base_ + (dataPages + 1) * page - size * sizeof(T));
    // The elements start as guards too.
    for (T* e = data_ - pad; e != data_ + size; ++e) std::memcpy(e, &guard, sizeof(T));
  }
  ~PageGuardedBuffer() {
    if (base_) munmap(base_, bytes_);
  }
  PageGuardedBuffer(const PageGuardedBuffer&) = delete;
  PageGuardedBuffer& operator=(const PageGuardedBuffer&) = delete;
  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  // True when no guard before the first element changed (a write past the
  // end would have faulted).
  bool GuardsIntact() const {
    for (size_t i = 1; i <= pad_; ++i) {
      if (std::memcmp(data_ - i, &guard_, sizeof(T)) != 0) return false;
    }
    return true;
  }

 private:
  size_t size_, pad_;
  T guard_;
  size_t bytes_ = 0;
  char* base_ = nullptr;
  T* data_ = nullptr;
};

}  // namespace quarl::test
