// What the host is promised about the library's entry points and binding, as
// plain lists: the host-function names, the lookup order of each binding set,
// the member jobs of each set in the initialiser's order, and the single-run
// jobs.  Frame and end-to-end tests compare the library against these lists,
// so nothing here is derived from the library's own job list.
#pragma once

#include <string>
#include <vector>

namespace quarl::test::expected {

// The host functions by their full names.
inline constexpr const char* kGetWorkStealingRange =
    "Orvane.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange";
// The untracked and tracked allocator pairs are separate names; set C asks only for the untracked
// pair, while sets B and D ask for the tracked pair last.
inline constexpr const char* kMalloc = "Orvane.Collections.LowLevel.Unsafe.UnsafeUtility::Malloc";
inline constexpr const char* kFree = "Orvane.Collections.LowLevel.Unsafe.UnsafeUtility::Free";
inline constexpr const char* kMallocTracked =
    "Orvane.Collections.LowLevel.Unsafe.UnsafeUtility::MallocTracked";
inline constexpr const char* kFreeTracked =
    "Orvane.Collections.LowLevel.Unsafe.UnsafeUtility::FreeTracked";
inline constexpr const char* kMemCpyStride =
    "Orvane.Collections.LowLevel.Unsafe.UnsafeUtility::MemCpyStride";
inline constexpr const char* kMemCpyReplicate =
    "Orvane.Collections.LowLevel.Unsafe.UnsafeUtility::MemCpyReplicate";
inline constexpr const char* kGetOrCreateSharedMemory =
    "Orvane.Quarl.LowLevel.QuarlCompilerService::GetOrCreateSharedMemory";
inline constexpr const char* kGetSortedToUserIndex =
    "OrvaneEngine.Jobs.TransformAccessArray::GetSortedToUserIndex";
inline constexpr const char* kGetSortedTransformAccess =
    "OrvaneEngine.Jobs.TransformAccessArray::GetSortedTransformAccess";
inline constexpr const char* kGetPosition = "OrvaneEngine.Jobs.TransformAccess::GetPosition";
inline constexpr const char* kGetRotation = "OrvaneEngine.Jobs.TransformAccess::GetRotation";
inline constexpr const char* kGetLocalScale = "OrvaneEngine.Jobs.TransformAccess::GetLocalScale";
inline constexpr const char* kGetLocalToWorldMatrix =
    "OrvaneEngine.Jobs.TransformAccess::GetLocalToWorldMatrix";
// Unlike the names above, the abort function has no namespace prefix; it is the first lookup of
// sets B and D.
inline constexpr const char* kAbort = "quarl_abort";

// The names each binding routine looks up, in lookup order.
inline std::vector<std::string> SetNames(char set) {
  // Tests compare lookups in sequence, so reordering a list here changes the expected order; an
  // unknown set letter yields an empty list and so adds no lookups.
  switch (set) {
    case 'A':
      // Set A needs only the work-stealing range function: one lookup per member.
      return {kGetWorkStealingRange};
    case 'C':
      // Set C adds the untracked allocator and the two copy helpers: five lookups per member.
      return {kGetWorkStealingRange, kMalloc, kFree, kMemCpyStride, kMemCpyReplicate};
    case 'B':
      // Set B is the largest at fourteen names, starting with the abort function and ending with
      // the tracked free and malloc.
      return {kAbort,
              kGetWorkStealingRange,
              kMalloc,
              kFree,
              kGetOrCreateSharedMemory,
              kMemCpyStride,
              kGetSortedToUserIndex,
              kGetSortedTransformAccess,
              kGetPosition,
              kGetRotation,
              kGetLocalScale,
              kGetLocalToWorldMatrix,
              kFreeTracked,
              kMallocTracked};
    case 'D':
      // Set D is a four-name subset of B in B's relative order: abort, the range function and the
      // tracked pair.
      return {kAbort, kGetWorkStealingRange, kFreeTracked, kMallocTracked};
    default:
      return {};
  }
}

// The members of each binding set in the initialiser's job order; a job with
// two entry points appears twice.
inline const std::vector<std::string>& SetMembers(char set) {
  // Each list is a function-local static, built on first call and returned by reference; set A
  // holds 100 entries.
  static const std::vector<std::string> kA = {
    "Relu6Job", "RoundJob", "LeakyReluJob", "SoftplusHalfJob", "TanhHalfJob", "MaxHalfJob",
    "AddScaledHalfJob", "TanJob", "EluJob", "SigmoidJob", "LeakyReluHalfJob",
    "AddScaledBroadcastHalfJob", "PowBroadcastJob", "MinBroadcastJob", "NegHalfJob",
    "AcosHalfJob", "NegJob", "ClipHalfJob", "ExpHalfJob", "AsinJob", "RoundHalfJob", "ClipJob",
    "SeluJob", "DivHalfJob", "HardSigmoidHalfJob", "ReluJob", "PowConstJob", "CosJob",
    "ReciprocalHalfJob", "PowJob", "MulScalarHalfJob", "MulScalarJob", "AbsHalfJob",
    "PowHalfJob", "EluHalfJob", "PowScalarJob", "AddScaledJob", "MaxScalarHalfJob",
    "MaxBroadcastJob", "CoshJob", "MulBroadcastHalfJob", "MinScalarJob", "CosHalfJob",
    "AtanhJob", "DivBroadcastJob", "MinJob", "AtanJob", "DivJob", "ReluHalfJob", "ErfJob",
    "MulJob", "AcosJob", "MaxJob", "SinhJob", "CeilHalfJob", "Relu6HalfJob", "SqrtJob",
    "SeluHalfJob", "AcoshJob", "MinScalarHalfJob", "SwishJob", "PReluHalfJob",
    "AddScaledBroadcastJob", "FloorJob", "SigmoidHalfJob", "PowScalarHalfJob", "MulHalfJob",
    "LogJob", "ExpJob", "HardSigmoidJob", "SinhHalfJob", "AsinhHalfJob",
    "AddScaledScalarHalfJob", "MulBroadcastJob", "AtanHalfJob", "FloorHalfJob", "CoshHalfJob",
    "TanHalfJob", "AbsJob", "SwishHalfJob", "AsinhJob", "MaxScalarJob", "SinJob", "ErfHalfJob",
    "LogHalfJob", "AddScaledScalarJob", "CeilJob", "PowConstHalfJob", "SoftplusJob",
    "AtanhHalfJob", "MinHalfJob", "PReluJob", "DivScalarJob", "TanhJob", "SinHalfJob",
    "DivScalarHalfJob", "AsinHalfJob", "AcoshHalfJob", "SqrtHalfJob", "ReciprocalJob",
  };
  // Set C holds 34 entries, including ClearBufferJob, ReplicateBlockJob and FreeBufferPairJob,
  // which are also single-run entries.
  static const std::vector<std::string> kC = {
    "ExpSumAxisHalfJob", "AvgPool2DJob", "TransposedLeftMatMulBiasHalfWeightsJob",
    "ReduceSumAxisJob", "ScaleBiasHalfParamsJob", "HalfToFloatJob", "DepthwiseConv2DHalfJob",
    "MaxPool2DHalfJob", "TransposedLeftMatMulBiasJob", "DepthwiseConv2DHalfWeightsJob",
    "GemmBlockedJob", "DepthwiseConv2DJob", "TransposedLeftMatMulBiasHalfJob",
    "ReduceSumAxisHalfJob", "ReduceMaxAxisHalfJob", "ScaleBiasHalfJob", "ClearBufferJob",
    "PadStridedRowCopyJob", "ReduceMaxAxisJob", "ScaleBiasJob", "DenseJob", "BatchedDenseJob",
    "ReduceMeanAxisJob", "ExpSumAxisHalfMaxJob", "MaxPool2DJob", "ReduceMeanAxisHalfJob",
    "AvgPool2DHalfJob", "FloatToHalfJob", "ExpSumAxisJob", "ReplicateBlockJob",
    "BatchedMatMulJob", "GemmTiledJob", "TransposedLeftMatMulJob", "FreeBufferPairJob",
  };
  // Set B holds 55 entries, because DisposeHeaderedBufferJob and both AllocateChunkStreamRanges
  // jobs each appear twice, once per entry point.
  static const std::vector<std::string> kB = {
    "MinBroadcastHalfJob", "GatherJob", "RandomNormalHalfJob", "PadEdgeHalfJob",
    "LogSoftmaxFinalizeHalfJob", "LstmCellStepJob", "DivBroadcastHalfJob",
    "LogSoftmaxFinalizeJob", "StridedSliceJob", "TileJob", "DisposeListJob",
    "DisposeHeaderedBufferJob", "PadEdgeJob", "FreeBufferJob", "TransposeScatterHalfJob",
    "PowBroadcastHalfJob", "StridedCopyJob", "AllocateChunkStreamRangesFromCountJob",
    "TransformSyncBoundsJob", "SoftmaxFinalizeHalfStatsJob", "DisposeHeaderedBufferJob",
    "GatherHalfJob", "PadSymmetricJob", "DisposePooledBlockChainJob", "StridedSliceHalfJob",
    "SoftmaxFinalizeHalfJob", "AllocateChunkStreamRangesFromLengthJob", "BoxDepthRangeJob",
    "PadReflectHalfJob", "TileHalfJob", "SliceRowsHalfJob", "LightTileSpanJob",
    "PadConstantHalfJob", "LogSoftmaxFinalizeHalfStatsJob", "RandomNormalJob",
    "InstanceCullAndBatchJob", "OneHotJob", "SliceRowsJob", "PadReflectJob", "CopyJob",
    "AllocateChunkStreamRangesFromLengthJob", "LightDepthRangeJob", "MaxBroadcastHalfJob",
    "SoftmaxFinalizeJob", "RandomUniformJob", "PadConstantJob", "TransposeScatterJob",
    "RandomUniformHalfJob", "CopyHalfJob", "DisposeChunkStreamJob", "FreeAllocationJob",
    "StridedCopyHalfJob", "OneHotHalfJob", "PadSymmetricHalfJob",
    "AllocateChunkStreamRangesFromCountJob",
  };
  // Set D holds 2 entries, giving 100 + 34 + 55 + 2 = 191 entries across all sets.
  static const std::vector<std::string> kD = {
    "LightDepthBinJob", "LightTileMaskJob",
  };
  // Returned for an unknown set letter, so a bad letter contributes no members instead of failing.
  static const std::vector<std::string> kNone;
  switch (set) {
    case 'A': return kA;
    case 'C': return kC;
    case 'B': return kB;
    case 'D': return kD;
    default: return kNone;
  }
}

// The order in which the initialiser visits the binding sets.
inline constexpr char kSetOrder[] = {'A', 'C', 'B', 'D'};

// One entry point: the job name and the letter of the binding set whose lookups it makes.
struct Entry {
  std::string job;
  char set;
};

// All 191 entry points in the initialiser's order.
inline std::vector<Entry> EntryOrder() {
  std::vector<Entry> order;
  // Walks the sets in kSetOrder and each set's members in order, so the first 100 entries are set
  // A, then 34 of C, 55 of B and 2 of D.
  for (char set : kSetOrder) {
    for (const std::string& job : SetMembers(set)) order.push_back({job, set});
  }
  return order;
}

// Every callback request of one initialisation, in order.
inline std::vector<std::string> InitializationLookups() {
  std::vector<std::string> lookups;
  for (const Entry& entry : EntryOrder()) {
    // Expands each entry into its set's full lookup list; with 1, 5, 14 and 4 names per A, C, B
    // and D member this yields 100x1 + 34x5 + 55x14 + 2x4 = 1048 requests.
    for (const std::string& name : SetNames(entry.set)) lookups.push_back(name);
  }
  return lookups;
}

// The single-run entry points; the jobs with two entry points appear twice.
inline const std::vector<std::string>& SingleRunEntries() {
  // Nineteen entries: three from set C and sixteen from set B, with each two-entry-point job
  // repeated.
  static const std::vector<std::string> kList = {
      "ClearBufferJob", "ReplicateBlockJob", "FreeBufferPairJob", "CopyJob", "CopyHalfJob",
      "StridedCopyJob", "StridedCopyHalfJob", "DisposeListJob", "DisposeHeaderedBufferJob",
      "DisposeHeaderedBufferJob", "FreeBufferJob", "FreeAllocationJob",
      "DisposePooledBlockChainJob", "AllocateChunkStreamRangesFromCountJob",
      "AllocateChunkStreamRangesFromCountJob", "AllocateChunkStreamRangesFromLengthJob",
      "AllocateChunkStreamRangesFromLengthJob", "DisposeChunkStreamJob",
      "InstanceCullAndBatchJob",
  };
  return kList;
}

// The jobs reachable through two entry points.
inline const std::vector<std::string>& TwoEntryPointJobs() {
  // Each name here appears twice in set B and twice in SingleRunEntries.
  static const std::vector<std::string> kList = {"DisposeHeaderedBufferJob",
                                                 "AllocateChunkStreamRangesFromCountJob",
                                                 "AllocateChunkStreamRangesFromLengthJob"};
  return kList;
}

// The size and alignment of the allocator table block.
inline constexpr unsigned kAllocatorTableSize = 524288;
inline constexpr unsigned kAllocatorTableAlignment = 16;

}  // namespace quarl::test::expected
