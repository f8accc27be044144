// Processor features and level: which of the two builds this process runs.
#pragma once

#include <cstdint>

namespace quarl {

// Where the detection reads the processor from; tests substitute their own.
struct ProcessorQuery {
  // Fills eax, ebx, ecx, edx of CPUID(leaf, subleaf).
  void (*cpuid)(void* context, uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
  // Returns the extended control register `index` (XGETBV).
  uint64_t (*xgetbv)(void* context, uint32_t index);
  void* context;
};

// The detection's cached result.  vendor 0 means "not detected yet".
struct ProcessorState {
  uint32_t features = 0;
  int32_t vendor = 0;
};

// The real processor (CPUID and XGETBV instructions).
ProcessorQuery HardwareProcessorQuery();

// Fills `state` on its first call (vendor still 0); returns -1 when the
// processor reports 0 as its highest standard leaf, otherwise 0.
int32_t DetectProcessorFeatures(ProcessorState& state, const ProcessorQuery& query);

// Level 0..6 of `state`, detecting first if needed.
int32_t GetProcessorLevel(ProcessorState& state, const ProcessorQuery& query);

// The level of a feature mask (no detection).
int32_t ProcessorLevelOf(uint32_t features);

// The process-wide detection on the real processor.
extern ProcessorState g_processor;
int32_t DetectProcessorFeatures();
int32_t GetProcessorLevel();

// The size in bytes of the largest data or unified cache the processor
// describes (the deterministic cache leaves 4 and 0x8000001D, else the
// third level of leaf 0x80000006), or 0 when it describes none or less than
// 256 KiB.
int64_t LargestCacheBytes(const ProcessorQuery& query);

// The build rule: the AVX2 build for level 6 (level - 6 below 2, unsigned).
inline bool UsesAvx2Build(int32_t level) {
  return static_cast<uint32_t>(level) - 6u < 2u;
}

}  // namespace quarl
