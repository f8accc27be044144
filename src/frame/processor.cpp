#include "frame/processor.h"

#include <cpuid.h>

#include <algorithm>

namespace quarl {

namespace {

constexpr uint32_t Bit(uint32_t value, int bit) { return (value >> bit) & 1u; }

void HardwareCpuid(void*, uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
  __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
}

uint64_t HardwareXgetbv(void*, uint32_t index) {
  uint32_t lo = 0;
  uint32_t hi = 0;
  // Encoded as bytes: the baseline build may not enable -mxsave.
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(index));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

struct LevelRow {
  int32_t level;
  uint32_t mask;
};
constexpr LevelRow kLevels[] = {
    {6, 0xC7B4}, {5, 0x3B4}, {4, 0x1B4}, {3, 0xB0}, {2, 0x30},
};

}  // namespace

ProcessorState g_processor;

ProcessorQuery HardwareProcessorQuery() {
  return ProcessorQuery{&HardwareCpuid, &HardwareXgetbv, nullptr};
}

int32_t DetectProcessorFeatures(ProcessorState& state, const ProcessorQuery& q) {
  if (state.vendor != 0) return 0;
  uint32_t r[4];
  q.cpuid(q.context, 0, 0, r);
  const uint32_t maxLeaf = r[0];
  const uint32_t vendorWord = r[1];
  if (maxLeaf == 0) {
    state.vendor = 3;
    return -1;
  }

  q.cpuid(q.context, 1, 0, r);
  const uint32_t ecx1 = r[2];
  const uint32_t edx1 = r[3];
  uint32_t m = 0;
  m |= Bit(edx1, 15) << 0;   // CMOV
  m |= Bit(edx1, 23) << 1;   // MMX
  m |= Bit(ecx1, 23) << 2;   // POPCNT
  m |= Bit(edx1, 25) << 3;   // SSE
  m |= Bit(edx1, 26) << 4;   // SSE2
  m |= Bit(ecx1, 0) << 5;    // SSE3
  m |= Bit(ecx1, 9) << 6;    // SSSE3
  m |= Bit(ecx1, 19) << 7;   // SSE4.1
  m |= Bit(ecx1, 20) << 8;   // SSE4.2
  m |= Bit(ecx1, 12) << 14;  // FMA
  m |= Bit(ecx1, 29) << 15;  // F16C
  m |= Bit(ecx1, 25) << 19;  // AES
  m |= Bit(ecx1, 1) << 20;   // PCLMULQDQ

  bool avxUsable = false;
  bool avx512Usable = false;
  // XGETBV faults unless the OS set OSXSAVE, so it runs only when both the
  // OSXSAVE and AVX bits are present.
  if (Bit(ecx1, 27) && Bit(ecx1, 28)) {
    const uint64_t xcr0 = q.xgetbv(q.context, 0);
    if ((xcr0 & 0x6) == 0x6) {
      avxUsable = true;
      m |= 1u << 9;  // AVX
      avx512Usable = (xcr0 & 0xE0) == 0xE0;
    }
  }

  if (maxLeaf >= 7) {
    q.cpuid(q.context, 7, 0, r);
    const uint32_t ebx = r[1];
    const uint32_t ecx = r[2];
    const uint32_t edx = r[3];
    m |= Bit(ebx, 3) << 17;  // BMI1
    m |= Bit(ebx, 9) << 18;  // enhanced REP MOVSB/STOSB
    if (avxUsable) m |= Bit(ebx, 5) << 10;  // AVX2
    if (avx512Usable) {
      m |= Bit(ebx, 16) << 16;  // F
      m |= Bit(ebx, 31) << 21;  // VL
      m |= Bit(ebx, 30) << 22;  // BW
      m |= Bit(ebx, 17) << 23;  // DQ
      m |= Bit(ebx, 28) << 24;  // CD
      m |= Bit(ebx, 27) << 25;  // ER
      m |= Bit(ebx, 26) << 26;  // PF
      m |= Bit(ecx, 1) << 27;   // VBMI
      m |= Bit(ebx, 21) << 28;  // IFMA
      m |= Bit(edx, 2) << 29;   // 4VNNIW
      m |= Bit(edx, 3) << 30;   // 4FMAPS
      m |= Bit(ecx, 14) << 31;  // VPOPCNTDQ
    }
  }

  q.cpuid(q.context, 0x80000000u, 0, r);
  if (r[0] >= 0x80000001u) {
    q.cpuid(q.context, 0x80000001u, 0, r);
    const uint32_t ecx = r[2];
    m |= Bit(ecx, 6) << 11;   // SSE4a
    m |= Bit(ecx, 16) << 12;  // FMA4
    m |= Bit(ecx, 11) << 13;  // XOP
  }

  // The mask is stored before the vendor: a nonzero vendor code always comes
  // with a final mask.
  state.features = m;
  if (vendorWord == 0x68747541u) {         // "Auth"
    state.vendor = 2;
  } else if (vendorWord == 0x756E6547u) {  // "Genu"
    state.vendor = 1;
  } else {
    state.vendor = 3;
  }
  return 0;
}

namespace {

// The largest data or unified cache of a deterministic cache leaf (4 or
// 0x8000001D: one subleaf per cache until a null type).
int64_t LargestDescribedCache(const ProcessorQuery& q, uint32_t leaf) {
  int64_t largest = 0;
  for (uint32_t sub = 0; sub < 16; ++sub) {
    uint32_t r[4];
    q.cpuid(q.context, leaf, sub, r);
    const uint32_t type = r[0] & 0x1F;  // 1 data, 2 instruction, 3 unified
    if (type == 0 || type > 3) break;
    if (type == 2) continue;
    // At most 2^10 x 2^10 x 2^12 x 2^32 bytes: the product is formed in
    // 128 bits and capped, so no report overflows it.
    const unsigned __int128 bytes = static_cast<unsigned __int128>((r[1] >> 22) + 1) *
                                    (((r[1] >> 12) & 0x3FF) + 1) * ((r[1] & 0xFFF) + 1) *
                                    (uint64_t{r[2]} + 1);
    constexpr int64_t kCap = int64_t{1} << 62;
    largest = std::max(largest, bytes > static_cast<unsigned __int128>(kCap) ? kCap : static_cast<int64_t>(bytes));
  }
  return largest;
}

}  // namespace

int64_t LargestCacheBytes(const ProcessorQuery& q) {
  uint32_t r[4];
  q.cpuid(q.context, 0, 0, r);
  const uint32_t maxLeaf = r[0];
  int64_t largest = maxLeaf >= 4 ? LargestDescribedCache(q, 4) : 0;
  q.cpuid(q.context, 0x80000000u, 0, r);
  // A highest extended leaf outside 0x8000xxxx means the range is not there
  // (some processors repeat their highest standard leaf).
  const uint32_t maxExtended = r[0] < 0x80010000u ? r[0] : 0;
  if (largest == 0 && maxExtended >= 0x8000001Du) {
    largest = LargestDescribedCache(q, 0x8000001Du);
  }
  // Leaf 0x80000006 alone: its third level only (where a processor hides
  // the deterministic leaves, the second level it reports there is not its
  // largest cache).
  if (largest == 0 && maxExtended >= 0x80000006u) {
    q.cpuid(q.context, 0x80000006u, 0, r);
    largest = int64_t{r[3] >> 18} << 19;  // 512 KiB units
  }
  // A report below any real last-level cache (a query that fills the type
  // and little else) counts as none.
  constexpr int64_t kSmallestCache = int64_t{256} << 10;
  return largest >= kSmallestCache ? largest : 0;
}

int32_t ProcessorLevelOf(uint32_t features) {
  for (const LevelRow& row : kLevels) {
    if ((features & row.mask) == row.mask) return row.level;
  }
  return Bit(features, 4) ? 1 : 0;
}

int32_t GetProcessorLevel(ProcessorState& state, const ProcessorQuery& query) {
  DetectProcessorFeatures(state, query);
  return ProcessorLevelOf(state.features);
}

int32_t DetectProcessorFeatures() {
  return DetectProcessorFeatures(g_processor, HardwareProcessorQuery());
}

int32_t GetProcessorLevel() {
  return GetProcessorLevel(g_processor, HardwareProcessorQuery());
}

}  // namespace quarl
