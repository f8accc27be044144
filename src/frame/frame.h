// Internal interface of the library frame, for the library's own tests and
// tools linked against its static form.  Nothing here is exported.
#pragma once

#include <quarl/quarl.h>

#include <cstdint>

#include "frame/state.h"

namespace quarl {

inline constexpr int kBindingSetA = 100;
inline constexpr int kBindingSetC = 34;
inline constexpr int kBindingSetB = 55;
inline constexpr int kBindingSetD = 2;
inline constexpr int kParallelForEntryPoints = 172;
inline constexpr int kSingleRunEntryPoints = 19;

using BindingRoutine = void (*)(LookupCallback callback);
using StaticInitializer = void (*)();

// Everything the initialiser uses of one build, indexed by entry ordinal.
struct BuildRoutines {
  BindingRoutine bind[kEntryPointCount];
  StaticInitializer statics[kEntryPointCount];
  JobEntry jobs[kEntryPointCount];  // null for jobs not built yet
};
extern const BuildRoutines kSse2Routines;
extern const BuildRoutines kAvx2Routines;

// The exported stubs, indexed by entry ordinal.
extern const JobEntry kEntryStubs[kEntryPointCount];

// quarl.initialize with the level given instead of detected: tests run either
// build on one machine through this.  Level 6 (and 7) picks the AVX2 build.
void InitializeForLevel(LookupCallback callback, int32_t level);

// The exported initialiser, callable by its C++ name.
void Initialize(LookupCallback callback);

// Returns the library to its loaded state (null tables, zero quaternion),
// so tests can check what one initialisation writes.
void ResetFrameForTesting();

// Sets the output size from which unary ranges store streaming (the
// initialiser sets the largest cache's size), so tests can run both store
// forms on small data.
void SetStreamedOutputBytesForTesting(int64_t bytes);

}  // namespace quarl
