// Included first by every source compiled once per build.  The build system
// defines QUARL_BUILD_NS (sse2 or avx2) and QUARL_AVX2 (0 or 1); every
// function such a source defines, inline and template ones included, must sit
// inside namespace quarl::QUARL_BUILD_NS so the two copies never merge.
#pragma once

#if !defined(QUARL_BUILD_NS) || !defined(QUARL_AVX2)
#error "per-build source compiled without QUARL_BUILD_NS / QUARL_AVX2"
#endif

#if QUARL_AVX2
#if !defined(__AVX2__) || !defined(__FMA__) || !defined(__F16C__)
#error "AVX2 build compiled without -mavx2 -mfma -mf16c"
#endif
#else
#if defined(__AVX__) || defined(__SSE3__)
#error "SSE2 build compiled with instruction sets beyond SSE2"
#endif
#endif

#include <cstdint>

namespace quarl::QUARL_BUILD_NS {

// True in the AVX2+FMA+F16C build; selects build-specific steps at compile
// time so both builds share one algorithm source.
inline constexpr bool kAvx2 = QUARL_AVX2 != 0;

}  // namespace quarl::QUARL_BUILD_NS

// The argument list of every job function (the JobEntry form).
#define QUARL_JOB_PARAMS                                                   \
  void *jobData, void *reserved1, void *reserved2, void *ranges, \
      int32_t jobIndex
