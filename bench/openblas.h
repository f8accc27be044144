// OpenBLAS's cblas_sgemm as the matrix jobs' comparison.  Compiled in only
// where the bench build found OpenBLAS (QUARL_BENCH_OPENBLAS); otherwise
// every call reports it absent.
//
// OpenBLAS picks its kernels once, when it is loaded, from the environment
// variable OPENBLAS_CORETYPE.  The benchmark therefore loads it at run time
// (LoadOpenBlas), after fixing the core type: one process compares against
// one core type, as with oneDNN's instruction-set cap.
#pragma once

#include <cstdint>
#include <string>

namespace quarl::bench {

// False when the benchmark was built without OpenBLAS.
bool OpenBlasBuiltIn();

// Sets OPENBLAS_CORETYPE to `coreType` unless the environment already names
// one, then loads OpenBLAS.  Later calls do nothing.  False (and *why set)
// when OpenBLAS is absent or cannot be loaded.
bool LoadOpenBlas(const char* coreType, std::string* why);

// What the loaded OpenBLAS reports: openblas_get_corename() (e.g. "Haswell")
// and openblas_get_config(); "" before LoadOpenBlas succeeded.
std::string OpenBlasCoreName();
std::string OpenBlasConfig();

// The threads of the calls that follow; returns openblas_get_num_threads()
// afterwards.
int SetOpenBlasThreads(int threads);

// Row-major C = op(A) x op(B) + beta C, as cblas_sgemm(CblasRowMajor, ...)
// with alpha 1.
void OpenBlasSgemm(bool transA, bool transB, int32_t M, int32_t N, int32_t K, const float* a,
                   int32_t lda, const float* b, int32_t ldb, float beta, float* c, int32_t ldc);

}  // namespace quarl::bench
