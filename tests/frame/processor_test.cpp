// Processor detection against scripted processors: every feature bit from its
// CPUID source, the conditions on the operating system's XCR0, the levels and
// the build they select, the vendor codes, and that the processor is asked
// once.  The real machine is checked against what the kernel reports.  The
// size of the largest cache from the cache leaves.
#include "frame/processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quarl {
namespace {

enum Reg { kEax = 0, kEbx = 1, kEcx = 2, kEdx = 3 };
enum Leaf { kLeaf1, kLeaf7, kLeafExt };
enum Needs { kPlain, kAvxUsable, kAvx512Usable };

// One feature: where the processor reports it and which mask bit it sets
// (-1: reported, but no bit of its own).
struct Feature {
  const char* name;
  int maskBit;
  Leaf leaf;
  Reg reg;
  int sourceBit;
  Needs needs;
};

constexpr Feature kFeatures[] = {
    {"CMOV", 0, kLeaf1, kEdx, 15, kPlain},
    {"MMX", 1, kLeaf1, kEdx, 23, kPlain},
    {"POPCNT", 2, kLeaf1, kEcx, 23, kPlain},
    {"SSE", 3, kLeaf1, kEdx, 25, kPlain},
    {"SSE2", 4, kLeaf1, kEdx, 26, kPlain},
    {"SSE3", 5, kLeaf1, kEcx, 0, kPlain},
    {"SSSE3", 6, kLeaf1, kEcx, 9, kPlain},
    {"SSE4.1", 7, kLeaf1, kEcx, 19, kPlain},
    {"SSE4.2", 8, kLeaf1, kEcx, 20, kPlain},
    {"AVX", 9, kLeaf1, kEcx, 28, kAvxUsable},
    {"AVX2", 10, kLeaf7, kEbx, 5, kAvxUsable},
    {"SSE4a", 11, kLeafExt, kEcx, 6, kPlain},
    {"FMA4", 12, kLeafExt, kEcx, 16, kPlain},
    {"XOP", 13, kLeafExt, kEcx, 11, kPlain},
    {"FMA", 14, kLeaf1, kEcx, 12, kPlain},
    {"F16C", 15, kLeaf1, kEcx, 29, kPlain},
    {"AVX512F", 16, kLeaf7, kEbx, 16, kAvx512Usable},
    {"BMI1", 17, kLeaf7, kEbx, 3, kPlain},
    {"ERMS", 18, kLeaf7, kEbx, 9, kPlain},
    {"AES", 19, kLeaf1, kEcx, 25, kPlain},
    {"PCLMULQDQ", 20, kLeaf1, kEcx, 1, kPlain},
    {"AVX512VL", 21, kLeaf7, kEbx, 31, kAvx512Usable},
    {"AVX512BW", 22, kLeaf7, kEbx, 30, kAvx512Usable},
    {"AVX512DQ", 23, kLeaf7, kEbx, 17, kAvx512Usable},
    {"AVX512CD", 24, kLeaf7, kEbx, 28, kAvx512Usable},
    {"AVX512ER", 25, kLeaf7, kEbx, 27, kAvx512Usable},
    {"AVX512PF", 26, kLeaf7, kEbx, 26, kAvx512Usable},
    {"AVX512VBMI", 27, kLeaf7, kEcx, 1, kAvx512Usable},
    {"AVX512IFMA", 28, kLeaf7, kEbx, 21, kAvx512Usable},
    {"AVX5124VNNIW", 29, kLeaf7, kEdx, 2, kAvx512Usable},
    {"AVX5124FMAPS", 30, kLeaf7, kEdx, 3, kAvx512Usable},
    {"AVX512VPOPCNTDQ", 31, kLeaf7, kEcx, 14, kAvx512Usable},
    {"OSXSAVE", -1, kLeaf1, kEcx, 27, kPlain},
};

const Feature& FeatureNamed(const std::string& name) {
  for (const Feature& f : kFeatures) {
    if (name == f.name) return f;
  }
  ADD_FAILURE() << "no feature " << name;
  return kFeatures[0];
}

using Names = std::vector<std::string>;

Names Plus(Names names, const Names& more) {
  names.insert(names.end(), more.begin(), more.end());
  return names;
}
Names Minus(Names names, const Names& less) {
  for (const std::string& n : less) names.erase(std::remove(names.begin(), names.end(), n), names.end());
  return names;
}

// The mask bits of the named features.
uint32_t MaskOf(const Names& names) {
  uint32_t mask = 0;
  for (const std::string& n : names) {
    const int bit = FeatureNamed(n).maskBit;
    if (bit >= 0) mask |= 1u << bit;
  }
  return mask;
}

// XCR0 state components.
constexpr uint64_t kXcrSse = 1u << 1;
constexpr uint64_t kXcrAvx = 1u << 2;
constexpr uint64_t kXcrOpmask = 1u << 5;
constexpr uint64_t kXcrZmmHi256 = 1u << 6;
constexpr uint64_t kXcrHi16Zmm = 1u << 7;
constexpr uint64_t kXcrAvxState = 1 | kXcrSse | kXcrAvx;
constexpr uint64_t kXcrAvx512State = kXcrAvxState | kXcrOpmask | kXcrZmmHi256 | kXcrHi16Zmm;

// A processor as CPUID and XGETBV see it.  Leaves above the highest one
// reported, and leaf 7 with a subleaf other than 0, answer all ones, so that
// reading them shows up as stray feature bits.
struct FakeProcessor {
  uint32_t leaf0[4] = {};
  uint32_t leaf1[4] = {};
  uint32_t leaf7[4] = {};
  uint32_t ext0[4] = {};
  uint32_t ext1[4] = {};
  uint64_t xcr0 = 0;

  int cpuidCalls = 0;
  int xgetbvCalls = 0;
  std::vector<uint32_t> leavesAsked;
  std::vector<uint32_t> xgetbvIndices;

  FakeProcessor(uint32_t maxLeaf, uint32_t maxExtended, const char* vendor = "GenuineIntel") {
    leaf0[kEax] = maxLeaf;
    SetVendor(vendor);
    ext0[kEax] = maxExtended;
  }

  // The 12 characters of the vendor string go to EBX, EDX and ECX.
  void SetVendor(const char* vendor) {
    char text[12] = {};
    std::memcpy(text, vendor, std::min<size_t>(12, std::strlen(vendor)));
    std::memcpy(&leaf0[kEbx], text, 4);
    std::memcpy(&leaf0[kEdx], text + 4, 4);
    std::memcpy(&leaf0[kEcx], text + 8, 4);
  }

  void Report(const Names& names) {
    for (const std::string& n : names) {
      const Feature& f = FeatureNamed(n);
      uint32_t* regs = f.leaf == kLeaf1 ? leaf1 : f.leaf == kLeaf7 ? leaf7 : ext1;
      regs[f.reg] |= 1u << f.sourceBit;
    }
  }

  ProcessorQuery Query() { return ProcessorQuery{&Cpuid, &Xgetbv, this}; }

  static void Cpuid(void* context, uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
    auto* self = static_cast<FakeProcessor*>(context);
    ++self->cpuidCalls;
    self->leavesAsked.push_back(leaf);
    const uint32_t* answer = nullptr;
    static const uint32_t kAllOnes[4] = {~0u, ~0u, ~0u, ~0u};
    static const uint32_t kZero[4] = {};
    if (leaf == 0x80000000u) {
      answer = self->ext0;
    } else if (leaf > 0x80000000u) {
      answer = leaf > self->ext0[kEax] ? kAllOnes : leaf == 0x80000001u ? self->ext1 : kZero;
    } else if (leaf > self->leaf0[kEax]) {
      answer = kAllOnes;
    } else if (leaf == 0) {
      answer = self->leaf0;
    } else if (leaf == 1) {
      answer = self->leaf1;
    } else if (leaf == 7) {
      answer = subleaf == 0 ? self->leaf7 : kAllOnes;
    } else {
      answer = kZero;
    }
    std::memcpy(regs, answer, 16);
  }

  static uint64_t Xgetbv(void* context, uint32_t index) {
    auto* self = static_cast<FakeProcessor*>(context);
    ++self->xgetbvCalls;
    self->xgetbvIndices.push_back(index);
    return index == 0 ? self->xcr0 : ~0ull;
  }

  bool Asked(uint32_t leaf) const {
    return std::find(leavesAsked.begin(), leavesAsked.end(), leaf) != leavesAsked.end();
  }
};

std::string MaskText(uint32_t mask) {
  std::string text;
  for (const Feature& f : kFeatures) {
    if (f.maskBit >= 0 && ((mask >> f.maskBit) & 1u)) text += std::string(f.name) + " ";
  }
  return text.empty() ? "(none)" : text;
}

// ---------------------------------------------------------------------------
// Each feature bit from its source
// ---------------------------------------------------------------------------

// A processor that reports one feature alone (with OSXSAVE, AVX and the XCR0
// state its condition needs) gets exactly that feature's bit; with the XCR0
// state missing, a conditional feature's bit stays clear.
TEST(ProcessorFeatures, EachFeatureBitComesFromItsSource) {
  for (const Feature& f : kFeatures) {
    if (f.maskBit < 0) continue;
    SCOPED_TRACE(f.name);
    Names reported = {f.name};
    Names expected = {f.name};
    uint64_t xcr0 = 0;
    if (f.needs != kPlain) {
      reported = Plus(reported, {"OSXSAVE", "AVX"});
      expected = Plus(expected, {"AVX"});
      xcr0 = f.needs == kAvxUsable ? kXcrAvxState : kXcrAvx512State;
    }
    FakeProcessor cpu(7, 0x80000001u);
    cpu.Report(reported);
    cpu.xcr0 = xcr0;
    ProcessorState state;
    ProcessorQuery query = cpu.Query();
    EXPECT_EQ(DetectProcessorFeatures(state, query), 0);
    EXPECT_EQ(state.features, MaskOf(expected)) << MaskText(state.features);

    if (f.needs != kPlain) {
      FakeProcessor bare(7, 0x80000001u);
      bare.Report(reported);
      // x87 state only, or AVX state without the AVX-512 state.
      bare.xcr0 = f.needs == kAvxUsable ? 1 : kXcrAvxState;
      ProcessorState bareState;
      ProcessorQuery bareQuery = bare.Query();
      DetectProcessorFeatures(bareState, bareQuery);
      EXPECT_EQ((bareState.features >> f.maskBit) & 1u, 0u) << MaskText(bareState.features);
    }
  }
}

// ---------------------------------------------------------------------------
// Processors and their levels
// ---------------------------------------------------------------------------

const Names kBaseline = {"CMOV", "MMX", "SSE", "SSE2"};
const Names kLevel6Processor = Plus(kBaseline, {"SSE3", "SSSE3", "SSE4.1", "SSE4.2", "POPCNT",
                                                "OSXSAVE", "AVX", "AVX2", "FMA", "F16C", "AES",
                                                "PCLMULQDQ", "BMI1", "ERMS"});
const Names kLevel6Mask = Minus(kLevel6Processor, {"OSXSAVE"});
const Names kAvx512All = {"AVX512F",  "AVX512VL",   "AVX512BW",   "AVX512DQ",
                          "AVX512CD", "AVX512ER",   "AVX512PF",   "AVX512VBMI",
                          "AVX512IFMA", "AVX5124VNNIW", "AVX5124FMAPS", "AVX512VPOPCNTDQ"};

struct ProcessorCase {
  const char* name;
  Names reported;
  uint64_t xcr0;
  uint32_t maxLeaf;
  uint32_t maxExtended;
  Names expected;  // the features the mask must hold, no more
  int level;
  bool avx2Build;
  int xgetbvCalls;
};

std::vector<ProcessorCase> ProcessorCases() {
  return {
      {"AllLevel6Features", kLevel6Processor, kXcrAvxState | (1ull << 9) | (1ull << 40), 0xD,
       0x80000008u, kLevel6Mask, 6, true, 1},
      {"XcrWithoutAvxState", kLevel6Processor, 1 | kXcrSse, 0xD, 0x80000008u,
       Minus(kLevel6Mask, {"AVX", "AVX2"}), 4, false, 1},
      {"XcrWithoutSseState", kLevel6Processor, 1 | kXcrAvx, 0xD, 0x80000008u,
       Minus(kLevel6Mask, {"AVX", "AVX2"}), 4, false, 1},
      {"NoOsxsave", Minus(kLevel6Processor, {"OSXSAVE"}), kXcrAvxState, 0xD, 0x80000008u,
       Minus(kLevel6Mask, {"AVX", "AVX2"}), 4, false, 0},
      {"NoAvxBit", Minus(kLevel6Processor, {"AVX"}), kXcrAvxState, 0xD, 0x80000008u,
       Minus(kLevel6Mask, {"AVX", "AVX2"}), 4, false, 0},
      {"NoF16c", Minus(kLevel6Processor, {"F16C"}), kXcrAvxState, 0xD, 0x80000008u,
       Minus(kLevel6Mask, {"F16C"}), 5, false, 1},
      {"NoFma", Minus(kLevel6Processor, {"FMA"}), kXcrAvxState, 0xD, 0x80000008u,
       Minus(kLevel6Mask, {"FMA"}), 5, false, 1},
      {"NoAvx2", Minus(kLevel6Processor, {"AVX2"}), kXcrAvxState, 0xD, 0x80000008u,
       Minus(kLevel6Mask, {"AVX2"}), 5, false, 1},
      {"Level6WithoutSsse3", Minus(kLevel6Processor, {"SSSE3"}), kXcrAvxState, 0xD, 0x80000008u,
       Minus(kLevel6Mask, {"SSSE3"}), 6, true, 1},
      {"NoPopcnt", Minus(kLevel6Processor, {"POPCNT"}), kXcrAvxState, 0xD, 0x80000008u,
       Minus(kLevel6Mask, {"POPCNT"}), 3, false, 1},
      {"Sse41PopcntWithoutSse42", Plus(kBaseline, {"SSE3", "SSE4.1", "POPCNT"}), 0, 1,
       0x80000001u, Plus(kBaseline, {"SSE3", "SSE4.1", "POPCNT"}), 3, false, 0},
      {"Sse42WithoutPopcnt", Plus(kBaseline, {"SSE3", "SSSE3", "SSE4.1", "SSE4.2"}), 0, 1,
       0x80000001u, Plus(kBaseline, {"SSE3", "SSSE3", "SSE4.1", "SSE4.2"}), 3, false, 0},
      {"Level4", Plus(kBaseline, {"SSE3", "SSE4.1", "SSE4.2", "POPCNT"}), 0, 1, 0x80000001u,
       Plus(kBaseline, {"SSE3", "SSE4.1", "SSE4.2", "POPCNT"}), 4, false, 0},
      {"Sse3", Plus(kBaseline, {"SSE3"}), 0, 1, 0x80000001u, Plus(kBaseline, {"SSE3"}), 2, false,
       0},
      {"Ssse3WithoutSse3", Plus(kBaseline, {"SSSE3"}), 0, 1, 0x80000001u,
       Plus(kBaseline, {"SSSE3"}), 1, false, 0},
      {"Sse2Only", {"SSE2"}, 0, 1, 0x80000001u, {"SSE2"}, 1, false, 0},
      {"EverythingButSse2", Minus(kLevel6Processor, {"SSE2"}), kXcrAvxState, 0xD, 0x80000008u,
       Minus(kLevel6Mask, {"SSE2"}), 0, false, 1},
      {"HighestLeaf6", kLevel6Processor, kXcrAvxState, 6, 0x80000008u,
       Minus(kLevel6Mask, {"AVX2", "BMI1", "ERMS"}), 5, false, 1},
      {"ExtendedLeafBelow80000001", Plus(kLevel6Processor, {"SSE4a", "FMA4", "XOP"}),
       kXcrAvxState, 0xD, 0x80000000u, kLevel6Mask, 6, true, 1},
      {"NoExtendedLeaves", Plus(kLevel6Processor, {"SSE4a", "FMA4", "XOP"}), kXcrAvxState, 0xD,
       0x7FFFFFFFu, kLevel6Mask, 6, true, 1},
      {"ExtendedFeatures", Plus(kLevel6Processor, {"SSE4a", "FMA4", "XOP"}), kXcrAvxState, 0xD,
       0x80000001u, Plus(kLevel6Mask, {"SSE4a", "FMA4", "XOP"}), 6, true, 1},
      {"Avx512Usable", Plus(kLevel6Processor, kAvx512All), kXcrAvx512State, 0xD, 0x80000008u,
       Plus(kLevel6Mask, kAvx512All), 6, true, 1},
      {"Avx512WithoutOpmaskState", Plus(kLevel6Processor, kAvx512All),
       kXcrAvx512State & ~kXcrOpmask, 0xD, 0x80000008u, kLevel6Mask, 6, true, 1},
      {"Avx512WithoutZmmHi256State", Plus(kLevel6Processor, kAvx512All),
       kXcrAvx512State & ~kXcrZmmHi256, 0xD, 0x80000008u, kLevel6Mask, 6, true, 1},
      {"Avx512WithoutHi16ZmmState", Plus(kLevel6Processor, kAvx512All),
       kXcrAvx512State & ~kXcrHi16Zmm, 0xD, 0x80000008u, kLevel6Mask, 6, true, 1},
      {"Avx512StateWithoutAvxState", Plus(kLevel6Processor, kAvx512All),
       kXcrAvx512State & ~kXcrAvx, 0xD, 0x80000008u, Minus(kLevel6Mask, {"AVX", "AVX2"}), 4,
       false, 1},
  };
}

TEST(ProcessorFeatures, ProcessorsGiveTheirMaskLevelAndBuild) {
  for (const ProcessorCase& c : ProcessorCases()) {
    SCOPED_TRACE(c.name);
    FakeProcessor cpu(c.maxLeaf, c.maxExtended);
    cpu.Report(c.reported);
    cpu.xcr0 = c.xcr0;
    ProcessorState state;
    const ProcessorQuery query = cpu.Query();
    const int32_t level = GetProcessorLevel(state, query);
    EXPECT_EQ(state.features, MaskOf(c.expected))
        << "got " << MaskText(state.features) << "\nwant " << MaskText(MaskOf(c.expected));
    EXPECT_EQ(state.vendor, 1);
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(ProcessorLevelOf(state.features), c.level);
    EXPECT_EQ(UsesAvx2Build(level), c.avx2Build);
    EXPECT_EQ(cpu.xgetbvCalls, c.xgetbvCalls);
    for (uint32_t index : cpu.xgetbvIndices) EXPECT_EQ(index, 0u);
    EXPECT_EQ(cpu.Asked(7), c.maxLeaf >= 7);
    EXPECT_TRUE(cpu.Asked(0x80000000u));
    EXPECT_EQ(cpu.Asked(0x80000001u), c.maxExtended >= 0x80000001u);
  }
}

TEST(ProcessorFeatures, HighestLeafZero) {
  for (const char* vendor : {"GenuineIntel", "AuthenticAMD", "SomeOtherCpu"}) {
    SCOPED_TRACE(vendor);
    FakeProcessor cpu(0, 0x80000008u, vendor);
    cpu.Report(kLevel6Processor);  // never read: leaf 1 is out of range
    cpu.xcr0 = kXcrAvxState;
    ProcessorState state;
    const ProcessorQuery query = cpu.Query();
    EXPECT_EQ(DetectProcessorFeatures(state, query), -1);
    EXPECT_EQ(state.vendor, 3);
    EXPECT_EQ(state.features, 0u);
    EXPECT_EQ(cpu.cpuidCalls, 1);
    EXPECT_EQ(cpu.xgetbvCalls, 0);
    EXPECT_EQ(GetProcessorLevel(state, query), 0);
    EXPECT_FALSE(UsesAvx2Build(GetProcessorLevel(state, query)));
    // Detected: later calls return 0 without asking again.
    EXPECT_EQ(DetectProcessorFeatures(state, query), 0);
    EXPECT_EQ(cpu.cpuidCalls, 1);
  }
}

// Only the first four characters of the vendor string count.
TEST(ProcessorFeatures, VendorCodes) {
  const struct {
    const char* vendor;
    int32_t code;
  } cases[] = {
      {"GenuineIntel", 1}, {"AuthenticAMD", 2}, {"GenuXXXXXXXX", 1}, {"AuthYYYYYYYY", 2},
      {"CentaurHauls", 3}, {"XGenuineIntl", 3}, {"xxxxAuthGenu", 3}, {"genuineintel", 3},
      {"Gen", 3},          {"", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vendor);
    FakeProcessor cpu(7, 0x80000001u, c.vendor);
    cpu.Report(kBaseline);
    ProcessorState state;
    const ProcessorQuery query = cpu.Query();
    EXPECT_EQ(DetectProcessorFeatures(state, query), 0);
    EXPECT_EQ(state.vendor, c.code);
    EXPECT_EQ(state.features, MaskOf(kBaseline));
  }
}

TEST(ProcessorFeatures, ProcessorIsAskedOnce) {
  FakeProcessor cpu(0xD, 0x80000008u);
  cpu.Report(kLevel6Processor);
  cpu.xcr0 = kXcrAvxState;
  ProcessorState state;
  const ProcessorQuery query = cpu.Query();
  EXPECT_EQ(GetProcessorLevel(state, query), 6);
  const int cpuidCalls = cpu.cpuidCalls;
  EXPECT_GT(cpuidCalls, 0);
  EXPECT_EQ(cpu.xgetbvCalls, 1);

  // The processor changes its answers: the cached result stands.
  cpu.xcr0 = 0;
  cpu.leaf1[kEcx] = 0;
  EXPECT_EQ(GetProcessorLevel(state, query), 6);
  EXPECT_EQ(DetectProcessorFeatures(state, query), 0);
  EXPECT_EQ(cpu.cpuidCalls, cpuidCalls);
  EXPECT_EQ(cpu.xgetbvCalls, 1);
  EXPECT_EQ(state.features, MaskOf(kLevel6Mask));
}

TEST(ProcessorFeatures, BuildRule) {
  for (int32_t level = -3; level <= 10; ++level) {
    EXPECT_EQ(UsesAvx2Build(level), level == 6 || level == 7) << level;
  }
  EXPECT_FALSE(UsesAvx2Build(INT32_MIN));
  EXPECT_FALSE(UsesAvx2Build(INT32_MAX));
}

// ---------------------------------------------------------------------------
// The real machine
// ---------------------------------------------------------------------------

// The kernel clears "avx" (and what depends on it) when the operating system
// has not enabled the AVX state, so its flags give the usable features.
TEST(ProcessorFeatures, RealMachineMatchesKernelFlags) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  if (!cpuinfo) GTEST_SKIP() << "no /proc/cpuinfo";
  std::set<std::string> flags;
  std::string vendor;
  std::string line;
  bool haveFlags = false;
  while (std::getline(cpuinfo, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(key.find_last_not_of(" \t") + 1);
    if (key == "vendor_id" && vendor.empty()) {
      std::istringstream in(line.substr(colon + 1));
      in >> vendor;
    } else if (key == "flags" && !haveFlags) {
      std::istringstream in(line.substr(colon + 1));
      for (std::string flag; in >> flag;) flags.insert(flag);
      haveFlags = true;
    }
  }
  if (!haveFlags) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  auto has = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (flags.count(n) == 0) return false;
    }
    return true;
  };
  int expected = 0;
  if (has({"popcnt", "sse2", "pni", "sse4_1", "sse4_2", "avx", "avx2", "fma", "f16c"})) {
    expected = 6;
  } else if (has({"popcnt", "sse2", "pni", "sse4_1", "sse4_2", "avx"})) {
    expected = 5;
  } else if (has({"popcnt", "sse2", "pni", "sse4_1", "sse4_2"})) {
    expected = 4;
  } else if (has({"sse2", "pni", "sse4_1"})) {
    expected = 3;
  } else if (has({"sse2", "pni"})) {
    expected = 2;
  } else if (has({"sse2"})) {
    expected = 1;
  }

  ProcessorState state;
  const ProcessorQuery query = HardwareProcessorQuery();
  EXPECT_EQ(GetProcessorLevel(state, query), expected);
  EXPECT_EQ(GetProcessorLevel(), expected);
  EXPECT_EQ(g_processor.features, state.features);
  const int32_t vendorCode = vendor == "GenuineIntel" ? 1 : vendor == "AuthenticAMD" ? 2 : 3;
  EXPECT_EQ(state.vendor, vendorCode) << vendor;
  EXPECT_EQ(g_processor.vendor, vendorCode);
}

// ---------------------------------------------------------------------------
// The largest cache
// ---------------------------------------------------------------------------

// A processor as its cache leaves describe it: answers by (leaf, subleaf),
// zero for anything not scripted.
struct CacheProcessor {
  std::map<std::pair<uint32_t, uint32_t>, std::array<uint32_t, 4>> answers;

  CacheProcessor(uint32_t maxLeaf, uint32_t maxExtended) {
    answers[{0, 0}] = {maxLeaf, 0, 0, 0};
    answers[{0x80000000u, 0}] = {maxExtended, 0, 0, 0};
  }
  // One cache of a deterministic cache leaf: type 1 data, 2 instruction,
  // 3 unified.
  void Describe(uint32_t leaf, uint32_t subleaf, uint32_t type, uint32_t level, uint32_t ways,
                uint32_t partitions, uint32_t line, uint32_t sets) {
    answers[{leaf, subleaf}] = {type | level << 5, (ways - 1) << 22 | (partitions - 1) << 12 | (line - 1),
                                sets - 1, 0};
  }
  ProcessorQuery Query() { return ProcessorQuery{&Cpuid, nullptr, this}; }
  static void Cpuid(void* context, uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
    const auto& answers = static_cast<CacheProcessor*>(context)->answers;
    const auto it = answers.find({leaf, subleaf});
    for (int i = 0; i < 4; ++i) regs[i] = it == answers.end() ? 0 : it->second[i];
  }
};

TEST(LargestCache, ComesFromTheCacheLeavesTheProcessorHas) {
  constexpr int64_t KiB = 1024, MiB = 1024 * KiB;
  // Leaf 4: a 48 KiB data, a 64 KiB instruction (not counted), a 1.25 MiB
  // unified second-level and a 30 MiB third-level cache of 12 ways.
  CacheProcessor intel(0x16, 0x80000008u);
  intel.Describe(4, 0, 1, 1, 12, 1, 64, 64);
  intel.Describe(4, 1, 2, 1, 16, 1, 64, 64);
  intel.Describe(4, 2, 3, 2, 10, 1, 64, 2048);
  intel.Describe(4, 3, 3, 3, 12, 1, 64, 40960);
  intel.answers[{0x80000006u, 0}] = {0, 0, 0, 0xFFFFFFFFu};  // not read: leaf 4 answered
  EXPECT_EQ(LargestCacheBytes(intel.Query()), 30 * MiB);

  // No leaf 4 data: leaf 0x8000001D's 8 MiB third level, not the 64 MiB
  // that leaf 0x80000006 reports for the whole package.
  CacheProcessor amd(0xD, 0x80000021u);
  amd.Describe(0x8000001Du, 0, 1, 1, 8, 1, 64, 64);
  amd.Describe(0x8000001Du, 1, 2, 1, 8, 1, 64, 128);
  amd.Describe(0x8000001Du, 2, 3, 2, 8, 1, 64, 1024);
  amd.Describe(0x8000001Du, 3, 3, 3, 16, 1, 64, 8192);
  amd.answers[{0x80000006u, 0}] = {0, 0, 512u << 16, 128u << 18};
  EXPECT_EQ(LargestCacheBytes(amd.Query()), 8 * MiB);

  // Only leaf 0x80000006: its third level; a second level alone there (a
  // processor that hides leaf 4 reports only that) is not the largest cache.
  CacheProcessor older(0xD, 0x8000001Bu);
  older.answers[{0x80000006u, 0}] = {0, 0, 512u << 16, 32u << 18};
  EXPECT_EQ(LargestCacheBytes(older.Query()), 16 * MiB);
  older.answers[{0x80000006u, 0}] = {0, 0, 512u << 16, 0};
  EXPECT_EQ(LargestCacheBytes(older.Query()), 0);

  // A leaf 4 that never reports the null type is read for 16 caches; a
  // reserved type ends it.
  CacheProcessor endless(0x16, 0x80000008u);
  for (uint32_t sub = 0; sub < 16; ++sub) endless.Describe(4, sub, 3, 2, 8, 1, 64, 2048);
  endless.Describe(4, 16, 3, 3, 16, 1, 64, 65536);
  EXPECT_EQ(LargestCacheBytes(endless.Query()), 1 * MiB);
  CacheProcessor reserved(0x16, 0x80000008u);
  reserved.Describe(4, 0, 3, 2, 8, 1, 64, 2048);
  reserved.Describe(4, 1, 5, 3, 16, 1, 64, 65536);
  reserved.Describe(4, 2, 3, 3, 16, 1, 64, 65536);
  EXPECT_EQ(LargestCacheBytes(reserved.Query()), 1 * MiB);

  // Reports no processor makes: every field at its largest is capped, not
  // overflowed; a cache of a few bytes (a type and nothing else) is none.
  CacheProcessor huge(0x16, 0x80000008u);
  huge.answers[{4, 0}] = {3 | 3 << 5, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
  EXPECT_EQ(LargestCacheBytes(huge.Query()), int64_t{1} << 62);
  CacheProcessor tiny(0x16, 0x80000008u);
  tiny.answers[{4, 0}] = {3 | 3 << 5, 0, 0, 0};
  tiny.answers[{0x80000006u, 0}] = {0, 0, 512u << 16, 32u << 18};
  EXPECT_EQ(LargestCacheBytes(tiny.Query()), 0);

  // No cache leaves, or an extended range that is not one (a processor that
  // repeats its highest standard leaf there): no size.
  CacheProcessor none(1, 0x80000004u);
  none.answers[{0x80000006u, 0}] = {0, 0, 512u << 16, 32u << 18};
  EXPECT_EQ(LargestCacheBytes(none.Query()), 0);
  CacheProcessor noExtended(1, 0x00000D00u);
  noExtended.answers[{0x80000006u, 0}] = {0, 0, 512u << 16, 32u << 18};
  EXPECT_EQ(LargestCacheBytes(noExtended.Query()), 0);
  CacheProcessor strayExtended(1, 0x80010021u);
  strayExtended.Describe(0x8000001Du, 0, 3, 3, 16, 1, 64, 8192);
  strayExtended.answers[{0x80000006u, 0}] = {0, 0, 512u << 16, 32u << 18};
  EXPECT_EQ(LargestCacheBytes(strayExtended.Query()), 0);
}

}  // namespace
}  // namespace quarl
