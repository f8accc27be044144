// What the processor offers, computed here from CPUID and from the kernel's
// view in /proc/cpuinfo: the library exports nothing to ask which build it
// chose, so the demo applies the same level table itself.
#include <cpuid.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "demo.h"

namespace quarl::demo {

namespace {

// Bits of the library's feature mask that take part in the level.
constexpr uint32_t kPopcnt = 1u << 2;
constexpr uint32_t kSse2 = 1u << 4;
constexpr uint32_t kSse3 = 1u << 5;
constexpr uint32_t kSse41 = 1u << 7;
constexpr uint32_t kSse42 = 1u << 8;
constexpr uint32_t kAvx = 1u << 9;
constexpr uint32_t kAvx2 = 1u << 10;
constexpr uint32_t kFma = 1u << 14;
constexpr uint32_t kF16c = 1u << 15;

struct LevelRow {
  int level;
  uint32_t mask;
};
constexpr LevelRow kLevels[] = {
    {6, 0xC7B4}, {5, 0x3B4}, {4, 0x1B4}, {3, 0xB0}, {2, 0x30}, {1, 0x10},
};

// Kernel flag names of the same features, in the order they are printed.
struct KernelFlag {
  const char* name;
  uint32_t bit;
};
constexpr KernelFlag kKernelFlags[] = {
    {"sse2", kSse2}, {"pni", kSse3},  {"sse4_1", kSse41}, {"sse4_2", kSse42}, {"popcnt", kPopcnt},
    {"avx", kAvx},   {"avx2", kAvx2}, {"fma", kFma},      {"f16c", kF16c},
};

uint64_t ReadXcr0() {
  uint32_t lo = 0;
  uint32_t hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0u));
  return static_cast<uint64_t>(hi) << 32 | lo;
}

void ReadKernelFlags(Processor& p) {
  std::ifstream file("/proc/cpuinfo");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream words(line.substr(colon + 1));
    std::vector<std::string> present;
    for (std::string w; words >> w;) present.push_back(w);
    uint32_t mask = 0;
    for (const KernelFlag& f : kKernelFlags) {
      for (const std::string& w : present) {
        if (w == f.name) {
          mask |= f.bit;
          p.kernelFlags.push_back(w);
          break;
        }
      }
    }
    p.kernelLevel = LevelOfFeatures(mask);
    return;  // the first processor speaks for all
  }
}

}  // namespace

int LevelOfFeatures(uint32_t features) {
  for (const LevelRow& row : kLevels) {
    if ((features & row.mask) == row.mask) return row.level;
  }
  return 0;
}

Processor DetectProcessor() {
  Processor p;
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(0, a, b, c, d);
  const unsigned maxLeaf = a;
  char vendor[13] = {};
  std::memcpy(vendor, &b, 4);
  std::memcpy(vendor + 4, &d, 4);
  std::memcpy(vendor + 8, &c, 4);
  p.vendor = vendor;
  if (maxLeaf >= 1) {
    __cpuid(1, a, b, c, d);
    if (c & (1u << 23)) p.features |= kPopcnt;
    if (d & (1u << 26)) p.features |= kSse2;
    if (c & (1u << 0)) p.features |= kSse3;
    if (c & (1u << 19)) p.features |= kSse41;
    if (c & (1u << 20)) p.features |= kSse42;
    if (c & (1u << 12)) p.features |= kFma;
    if (c & (1u << 29)) p.features |= kF16c;
    // AVX is usable only when the operating system saves the SSE and AVX
    // register state (XCR0 bits 1 and 2); XGETBV exists only with OSXSAVE.
    bool avxUsable = false;
    if ((c & (1u << 27)) && (c & (1u << 28))) avxUsable = (ReadXcr0() & 6u) == 6u;
    if (avxUsable) p.features |= kAvx;
    if (avxUsable && maxLeaf >= 7) {
      __cpuid_count(7, 0, a, b, c, d);
      if (b & (1u << 5)) p.features |= kAvx2;
    }
    p.f16c = avxUsable && (p.features & kF16c) != 0;
  }
  p.level = LevelOfFeatures(p.features);
  p.avx2Build = p.level == 6;
  ReadKernelFlags(p);
  return p;
}

}  // namespace quarl::demo
