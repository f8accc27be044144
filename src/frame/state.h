// Process-wide state written only by the initialiser and only read by jobs.
#pragma once

#include <quarl/quarl.h>

#include <cstdint>

namespace quarl {

inline constexpr int kEntryPointCount = 191;

// One job function per entry point; null until initialisation.
extern JobEntry g_dispatchTable[kEntryPointCount];

// The allocator table block obtained from the host's shared memory; null until
// the first static initialiser of binding set B has run.
extern AllocatorTableSlot* g_allocatorTable;

// Quaternion (x, y, z, w) applied by the transform synchronisation job; zero
// until the first static initialiser of binding set B has run.
extern float g_orientationCorrection[4];  // 16-byte aligned

// Unary jobs store the vector blocks of a range whose output holds more
// bytes than this with streaming stores (an output larger than the largest
// cache cannot stay in it).  The largest cache's size, set by the
// initialiser; INT64_MAX (never) before, or when the processor describes no
// cache.
extern int64_t g_streamedOutputBytes;

}  // namespace quarl
