// The f32 axis sum and mean over the longest slice that 32-bit offsets
// allow, 2^31 - 1 elements: the summation order of each build holds up to the
// last representable length.  Several seconds per build (the sequential sum
// is one chain of 2^31 additions), hence this executable.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tensor/reduce/reduce_test_support.h"

namespace quarl::test {
namespace {

class AxisReduceLongSliceTest : public BuildTest {};

// A read-only view of `elements` floats that start with `prefix` and are +0
// after it, using next to no memory: one small shared block holds the
// prefix, and every further block maps the same block of zeros.
class ZeroTailedFloats {
 public:
  ZeroTailedFloats(size_t elements, const std::vector<float>& prefix) {
    const size_t blocks = (elements * sizeof(float) + kBlock - 1) / kBlock;
    bytes_ = blocks * kBlock;
    const int fd = memfd_create("zero-tailed", 0);
    if (fd < 0) return;
    if (ftruncate(fd, 2 * kBlock) == 0) {
      void* base = mmap(nullptr, bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
      if (base != MAP_FAILED) base_ = static_cast<char*>(base);
      for (size_t b = 0; base_ && b < blocks; ++b) {
        const int prot = b == 0 ? PROT_READ | PROT_WRITE : PROT_READ;
        const off_t offset = b == 0 ? 0 : static_cast<off_t>(kBlock);
        if (mmap(base_ + b * kBlock, kBlock, prot, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd,
                 offset) == MAP_FAILED) {
          munmap(base_, bytes_);
          base_ = nullptr;
        }
      }
      if (base_) std::memcpy(base_, prefix.data(), prefix.size() * sizeof(float));
    }
    close(fd);
  }
  ~ZeroTailedFloats() {
    if (base_) munmap(base_, bytes_);
  }
  ZeroTailedFloats(const ZeroTailedFloats&) = delete;
  ZeroTailedFloats& operator=(const ZeroTailedFloats&) = delete;
  const float* data() const { return reinterpret_cast<const float*>(base_); }

 private:
  static constexpr size_t kBlock = size_t{1} << 21;
  size_t bytes_ = 0;
  char* base_ = nullptr;
};

// The longest slice the offsets allow (2^31 - 1 elements, one output) still
// sums in the build's order: sequentially in the f32 jobs of the SSE2 build,
// in 32 partial sums in the AVX2 build.  The prefix rounds differently in
// every order; the zeros after it change no partial sum and no total.
TEST_P(AxisReduceLongSliceTest, LongestSliceKeepsTheBuildsOrder) {
  constexpr int32_t kLength = INT32_MAX;
  std::vector<float> prefix(64, 0.0f);
  prefix[0] = 16777216.0f;
  for (int k = 1; k < 32; ++k) prefix[k] = 1.0f;
  const ZeroTailedFloats src(static_cast<size_t>(kLength), prefix);
  if (src.data() == nullptr) GTEST_SKIP() << "no mapping for a 2^31-element slice";
  const float sum = reduce::SumModel(prefix, reduce::SumLanes(avx2(), false, kLength));
  const float mean = sum * (1.0f / static_cast<float>(kLength));
  for (const char* job : {"ReduceSumAxisJob", "ReduceMeanAxisJob"}) {
    SCOPED_TRACE(job);
    float dst = -1.0f;
    AxisReductionJobData data{src.data(), &dst, 1, kLength};
    host::Scheduler::RunScripted(Entry(job), &data, {{{0, 1, 1}}});
    EXPECT_EQ(Bits(dst), Bits(std::string(job) == "ReduceSumAxisJob" ? sum : mean));
  }
}

QUARL_INSTANTIATE_BUILDS(AxisReduceLongSliceTest);

}  // namespace
}  // namespace quarl::test
