/*
 * Loads OpenBLAS with dlopen after setting OPENBLAS_CORETYPE, resolves its entry points into one
 * shared table, and forwards the thread, name and sgemm calls through that table.
 * SetOpenBlasThreads and OpenBlasSgemm call the table's pointers directly, so LoadOpenBlas must
 * have succeeded first. The name getters return "" while their pointers are null. Without
 * QUARL_BENCH_OPENBLAS, the same functions report absence and OpenBlasSgemm aborts.
 */
#include "openblas.h"

#include <cstdio>
#include <cstdlib>

#if QUARL_BENCH_OPENBLAS
#include <cblas.h>
#include <dlfcn.h>
#endif

namespace quarl::bench {

#if QUARL_BENCH_OPENBLAS

namespace {

// The entry points, resolved from the library loaded at run time; the types
// come from OpenBLAS's own header.
struct Functions {
  decltype(&cblas_sgemm) sgemm = nullptr;
  decltype(&openblas_set_num_threads) setThreads = nullptr;
  decltype(&openblas_get_num_threads) getThreads = nullptr;
  decltype(&openblas_get_corename) coreName = nullptr;
  decltype(&openblas_get_config) config = nullptr;
};

// Assigned only as a whole, once all five entry points resolved, so a partly resolved library
// leaves every pointer null.
Functions g_openblas;

template <typename F>
bool Resolve(void* handle, const char* name, F* f) {
  *f = reinterpret_cast<F>(dlsym(handle, name));
  return *f != nullptr;
}

}  // namespace

bool OpenBlasBuiltIn() { return true; }

bool LoadOpenBlas(const char* coreType, std::string* why) {
  // The first call decides for the whole process: later calls return its outcome and ignore their
  // own coreType.
  static bool tried = false;
  static bool loaded = false;
  static std::string failure;
  if (!tried) {
    tried = true;
    // Overwrite 0 keeps a core type the environment already names. It is set before dlopen because
    // OpenBLAS reads it when loaded.
    setenv("OPENBLAS_CORETYPE", coreType, /*overwrite=*/0);
    void* handle = dlopen(QUARL_BENCH_OPENBLAS_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      failure = std::string("cannot load ") + QUARL_BENCH_OPENBLAS_PATH;
    } else {
      Functions f;
      // The && chain stops at the first missing symbol.
      loaded = Resolve(handle, "cblas_sgemm", &f.sgemm) &&
               Resolve(handle, "openblas_set_num_threads", &f.setThreads) &&
               Resolve(handle, "openblas_get_num_threads", &f.getThreads) &&
               Resolve(handle, "openblas_get_corename", &f.coreName) &&
               Resolve(handle, "openblas_get_config", &f.config);
      if (loaded) {
        g_openblas = f;
      } else {
        failure = std::string(QUARL_BENCH_OPENBLAS_PATH) + " lacks an OpenBLAS entry point";
      }
    }
  }
  // On success *why is left untouched.
  if (!loaded && why != nullptr) *why = failure;
  return loaded;
}

std::string OpenBlasCoreName() { return g_openblas.coreName ? g_openblas.coreName() : ""; }

std::string OpenBlasConfig() { return g_openblas.config ? g_openblas.config() : ""; }

int SetOpenBlasThreads(int threads) {
  g_openblas.setThreads(threads);
  return g_openblas.getThreads();
}

void OpenBlasSgemm(bool transA, bool transB, int32_t M, int32_t N, int32_t K, const float* a,
                   int32_t lda, const float* b, int32_t ldb, float beta, float* c, int32_t ldc) {
  // Alpha is fixed at 1; each flag selects CblasTrans or CblasNoTrans.
  g_openblas.sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans,
                   transB ? CblasTrans : CblasNoTrans, M, N, K, 1.0f, a, lda, b, ldb, beta, c, ldc);
}

#else  // !QUARL_BENCH_OPENBLAS

bool OpenBlasBuiltIn() { return false; }

bool LoadOpenBlas(const char*, std::string* why) {
  if (why != nullptr) *why = "built without OpenBLAS";
  return false;
}

std::string OpenBlasCoreName() { return ""; }
std::string OpenBlasConfig() { return ""; }
int SetOpenBlasThreads(int) { return -1; }

void OpenBlasSgemm(bool, bool, int32_t, int32_t, int32_t, const float*, int32_t, const float*,
                   int32_t, float, float*, int32_t) {
  std::fprintf(stderr, "quarl_bench: built without OpenBLAS\n");
  // The function returns void, so it has no result to report absence through and stops the process
  // instead.
  std::abort();
}

#endif

}  // namespace quarl::bench
