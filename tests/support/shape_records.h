// Shape records as a host fills them, for the tests of the shape helpers and
// of the jobs that read shapes.
#pragma once

#include <quarl/quarl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarl::test {

// The compact form: the extents outermost first and `rank` (the number of
// extents unless given; entries past eight are dropped).
inline TensorShape8 Compact(const std::vector<int32_t>& extents, int32_t rank) {
  TensorShape8 s{};
  for (size_t k = 0; k < extents.size() && k < 8; ++k) s.dims[k] = extents[k];
  s.rank = rank;
  return s;
}
inline TensorShape8 Compact(const std::vector<int32_t>& extents) {
  return Compact(extents, static_cast<int32_t>(extents.size()));
}

// The 8-axis form: dims[k] the extent of axis k, any non-zero mask.
inline TensorShape8 Full(const std::array<int32_t, 8>& dims, uint8_t mask = 0xFF,
                         int32_t rank = 8) {
  TensorShape8 s{};
  for (int k = 0; k < 8; ++k) s.dims[k] = dims[k];
  s.axisMask = mask;
  s.rank = rank;
  return s;
}

}  // namespace quarl::test
