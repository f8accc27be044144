/*
 * Wraps oneDNN for the benchmarks: it reports and caps oneDNN's instruction set, sets its OpenMP
 * thread count, runs its row-major sgemm, and builds one-dimensional elementwise primitives over
 * the caller's buffers. Every primitive shares one engine and stream, made at first use, so
 * CapOneDnnIsa must run before any other call here, because oneDNN reads its cap only once. When
 * built without oneDNN, the same functions return false, an empty name, -1 or null with a reason.
 */
#include "onednn.h"

#include <cstdlib>
#include <utility>

#if QUARL_BENCH_ONEDNN
#include <dlfcn.h>

#include <oneapi/dnnl/dnnl.hpp>
#endif

namespace quarl::bench {

#if QUARL_BENCH_ONEDNN

namespace {

// The names match OneDnnIsaFor's "avx2" and "sse41" in the matmul benchmark; any set not listed
// here reads "other" and so is never compared.
const char* IsaName(dnnl::cpu_isa isa) {
  switch (isa) {
    case dnnl::cpu_isa::sse41:
      return "sse41";
    case dnnl::cpu_isa::avx:
      return "avx";
    case dnnl::cpu_isa::avx2:
      return "avx2";
    case dnnl::cpu_isa::avx2_vnni:
      return "avx2_vnni";
    case dnnl::cpu_isa::avx512_core:
      return "avx512_core";
    case dnnl::cpu_isa::avx512_core_vnni:
      return "avx512_core_vnni";
    case dnnl::cpu_isa::avx512_core_bf16:
      return "avx512_core_bf16";
    case dnnl::cpu_isa::avx512_core_amx:
      return "avx512_core_amx";
    default:
      return "other";
  }
}

dnnl::algorithm AlgorithmOf(OneDnnAlgorithm a) {
  switch (a) {
    case OneDnnAlgorithm::kRelu:
      return dnnl::algorithm::eltwise_relu;
    case OneDnnAlgorithm::kClip:
      return dnnl::algorithm::eltwise_clip;
    case OneDnnAlgorithm::kRound:
      return dnnl::algorithm::eltwise_round;
    case OneDnnAlgorithm::kExp:
      return dnnl::algorithm::eltwise_exp;
    case OneDnnAlgorithm::kLog:
      return dnnl::algorithm::eltwise_log;
    case OneDnnAlgorithm::kLogistic:
      return dnnl::algorithm::eltwise_logistic;
    case OneDnnAlgorithm::kTanh:
      return dnnl::algorithm::eltwise_tanh;
  }
  // Reached only for a value outside the enumeration, since the switch covers every enumerator.
  return dnnl::algorithm::eltwise_relu;
}

// The engine and stream every primitive shares, made at first use (after
// CapOneDnnIsa).
struct Context {
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream{engine};
};

// A function-local static, built on the first call, so the ISA cap set in the environment before
// that call is the one oneDNN uses.
Context& SharedContext() {
  static Context context;
  return context;
}

// Does not own the caller's buffers, which must outlive the object.
class Eltwise final : public OneDnnEltwise {
 public:
  Eltwise(dnnl::eltwise_forward::primitive_desc pd, dnnl::memory src, dnnl::memory dst)
      : pd_(std::move(pd)), primitive_(pd_), src_(std::move(src)), dst_(std::move(dst)) {}
  void Run() override {
    Context& c = SharedContext();
    primitive_.execute(c.stream, {{DNNL_ARG_SRC, src_}, {DNNL_ARG_DST, dst_}});
    // The wait makes Run return only when the primitive has finished, so a timed call covers all
    // of its work.
    c.stream.wait();
  }
  std::string Implementation() const override { return pd_.impl_info_str(); }

 private:
  dnnl::eltwise_forward::primitive_desc pd_;
  dnnl::eltwise_forward primitive_;
  dnnl::memory src_;
  dnnl::memory dst_;
};

}  // namespace

bool OneDnnBuiltIn() { return true; }

// With overwrite 0, a cap already in the environment wins, such as ONEDNN_MAX_CPU_ISA=SSE41 set
// before the process starts.
void CapOneDnnIsa(const char* isa) { setenv("ONEDNN_MAX_CPU_ISA", isa, /*overwrite=*/0); }

std::string OneDnnIsa() { return IsaName(dnnl::get_effective_cpu_isa()); }

// Returns the count OpenMP reports after the call, or -1 when oneDNN does not use OpenMP or either
// symbol is not found.
int SetOneDnnThreads(int threads) {
#if DNNL_CPU_THREADING_RUNTIME == DNNL_RUNTIME_OMP
  // oneDNN runs its primitives in OpenMP parallel regions sized by the
  // calling thread's setting; the runtime is already loaded with oneDNN.
  using SetFn = void (*)(int);
  using GetFn = int (*)();
  // Both symbols are looked up once per process, on the first call.
  static const auto set = reinterpret_cast<SetFn>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
  static const auto get = reinterpret_cast<GetFn>(dlsym(RTLD_DEFAULT, "omp_get_max_threads"));
  if (set == nullptr || get == nullptr) return -1;
  set(threads);
  return get();
#else
  (void)threads;
  return -1;
#endif
}

bool OneDnnSgemm(bool transA, bool transB, int64_t M, int64_t N, int64_t K, const float* a,
                 int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  // Alpha is fixed at 1; any status other than dnnl_success, such as a refused shape, returns
  // false.
  return dnnl_sgemm(transA ? 'T' : 'N', transB ? 'T' : 'N', M, N, K, 1.0f, a, lda, b, ldb, beta, c,
                    ldc) == dnnl_success;
}

std::unique_ptr<OneDnnEltwise> OneDnnEltwise::Create(OneDnnAlgorithm algorithm, bool half,
                                                     float alpha, float beta, const void* src,
                                                     void* dst, int64_t count, std::string* why) {
  try {
    Context& c = SharedContext();
    // One dimension of count elements, densely packed.
    const dnnl::memory::desc md({count},
                                half ? dnnl::memory::data_type::f16 : dnnl::memory::data_type::f32,
                                dnnl::memory::format_tag::a);
    const dnnl::eltwise_forward::desc desc(dnnl::prop_kind::forward_inference,
                                           AlgorithmOf(algorithm), md, alpha, beta);
    dnnl::eltwise_forward::primitive_desc pd(desc, c.engine);
    // The const_cast is needed only because dnnl::memory takes a non-const handle; the source is
    // bound as the primitive's input.
    dnnl::memory srcMemory(md, c.engine, const_cast<void*>(src));
    dnnl::memory dstMemory(md, c.engine, dst);
    // The primitive itself is built in the Eltwise constructor, inside the try, so its failures
    // are caught as well.
    return std::make_unique<Eltwise>(std::move(pd), std::move(srcMemory), std::move(dstMemory));
  } catch (const dnnl::error&) {
    *why = std::string("no ") + (half ? "f16" : "f32") + " implementation at " + OneDnnIsa();
    return nullptr;
  }
}

#else  // !QUARL_BENCH_ONEDNN

// Stubs that report the library as absent, so callers skip every comparison with it.
bool OneDnnBuiltIn() { return false; }
void CapOneDnnIsa(const char*) {}
std::string OneDnnIsa() { return ""; }
int SetOneDnnThreads(int) { return -1; }
bool OneDnnSgemm(bool, bool, int64_t, int64_t, int64_t, const float*, int64_t, const float*,
                 int64_t, float, float*, int64_t) {
  return false;
}

std::unique_ptr<OneDnnEltwise> OneDnnEltwise::Create(OneDnnAlgorithm, bool, float, float,
                                                     const void*, void*, int64_t,
                                                     std::string* why) {
  *why = "built without oneDNN";
  return nullptr;
}

#endif

}  // namespace quarl::bench
