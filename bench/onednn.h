// oneDNN's element-wise forward primitive as a comparison for the unary
// jobs.  Compiled in only where the bench build found oneDNN
// (QUARL_BENCH_ONEDNN); otherwise every call reports it absent.
//
// oneDNN fixes its instruction set at its first use, from the environment
// variable ONEDNN_MAX_CPU_ISA, so one process compares against one cap:
// CapOneDnnIsa must run before anything else touches oneDNN.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quarl::bench {

// False when the benchmark was built without oneDNN.
bool OneDnnBuiltIn();

// Sets ONEDNN_MAX_CPU_ISA to `isa` unless the environment already names a cap.
void CapOneDnnIsa(const char* isa);

// The instruction set oneDNN runs with, in lower case ("avx2", "sse41", ...),
// or "" without oneDNN.
std::string OneDnnIsa();

// oneDNN's threads for the primitives run after this call.  Returns the count
// its threading runtime reports afterwards, or -1 when the runtime offers no
// way to set it (only an OpenMP build of oneDNN can be told).
int SetOneDnnThreads(int threads);

// oneDNN's dnnl_sgemm: row-major C = op(A) x op(B) + beta C (alpha 1) with
// the threads of the last SetOneDnnThreads.  False when oneDNN is absent or
// refuses the call.
bool OneDnnSgemm(bool transA, bool transB, int64_t M, int64_t N, int64_t K, const float* a,
                 int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc);

enum class OneDnnAlgorithm { kRelu, kClip, kRound, kExp, kLog, kLogistic, kTanh };

// One primitive over `count` contiguous elements (f32, or binary16 when
// `half`), reading src and writing dst, with oneDNN's alpha and beta.
class OneDnnEltwise {
 public:
  // Null when oneDNN is absent or has no implementation for the case; then
  // *why says which.
  static std::unique_ptr<OneDnnEltwise> Create(OneDnnAlgorithm algorithm, bool half, float alpha,
                                               float beta, const void* src, void* dst,
                                               int64_t count, std::string* why);
  virtual ~OneDnnEltwise() = default;
  // One execution, waited for.
  virtual void Run() = 0;
  // The implementation oneDNN picked, e.g. "jit:avx2".
  virtual std::string Implementation() const = 0;
};

}  // namespace quarl::bench
