// The matrix-product jobs in both builds against OpenBLAS's cblas_sgemm (and,
// for layer shapes, oneDNN's dnnl_sgemm) on the same buffers, with the same
// transposes, beta = 1 and as many threads, in the same process.
//
// Every case is one product op(A) (M x K) x op(B) (K x N), named
//   <Job>/<build>/threads:T/<group>/MxNxK[/<transposes>][/blockK:k]
// with group square (256 to 2048), ragged (1000, 1023, 1025) or layer (a
// batch of 1, 8 or 32 rows times a K x N weight matrix, K = N in 512, 1024,
// 4096).  The transposed-left jobs compute W^T X with W (K x M) holding the
// weights and X (K x N) one sample per column, so their layer batch is N.
//
// Counters: GFLOPs (2 M N K per run), the peers' GFLOP/s, ratio_to_openblas
// and ratio_to_onednn (peer time / job time: above 1 the job is faster),
// ratio_to_best (against the faster peer) and peak_fraction: the job's
// GFLOP/s over the FMA peak this benchmark measures with a register-only loop
// in the build's arithmetic (8-lane FMA for AVX2, 4-lane multiply plus add
// for SSE2), one thread's peak times T.
//
// OpenBLAS fixes its kernels when it is loaded (OPENBLAS_CORETYPE): the AVX2
// build is compared only with OpenBLAS's Haswell kernels, the SSE2 build only
// with its Nehalem kernels, each in a process of its own (bench/run.sh).
// oneDNN is compared at its AVX2 cap for the AVX2 build and at SSE4.1 for the
// SSE2 build, as for the unary jobs.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_support.h"
#include "frame/processor.h"
#include "onednn.h"
#include "openblas.h"

namespace quarl::bench {
namespace {

// --- the jobs and the cases -------------------------------------------------

enum class Kind {
  kTransposedLeft,
  kTransposedLeftBias,
  kTransposedLeftHalfWeights,
  kTransposedLeftHalf,
  kDense,
  kBatchedDense,
  kBatchedMatMul,
  kGemmTiled,
  kGemmBlocked,
};

struct JobSpec {
  const char* name;
  Kind kind;
  bool layer;  // measured at the layer shapes too
};

constexpr JobSpec kJobs[] = {
    {"TransposedLeftMatMulJob", Kind::kTransposedLeft, false},
    {"TransposedLeftMatMulBiasJob", Kind::kTransposedLeftBias, true},
    {"TransposedLeftMatMulBiasHalfWeightsJob", Kind::kTransposedLeftHalfWeights, true},
    {"TransposedLeftMatMulBiasHalfJob", Kind::kTransposedLeftHalf, true},
    {"DenseJob", Kind::kDense, true},
    {"BatchedDenseJob", Kind::kBatchedDense, false},
    {"BatchedMatMulJob", Kind::kBatchedMatMul, false},
    {"GemmTiledJob", Kind::kGemmTiled, false},
    {"GemmBlockedJob", Kind::kGemmBlocked, true},
};

bool IsTransposedLeft(Kind k) {
  return k == Kind::kTransposedLeft || k == Kind::kTransposedLeftBias ||
         k == Kind::kTransposedLeftHalfWeights || k == Kind::kTransposedLeftHalf;
}
bool IsGemm(Kind k) { return k == Kind::kGemmTiled || k == Kind::kGemmBlocked; }

struct Shape {
  int32_t M, N, K;
  double Flops() const { return 2.0 * M * N * K; }
};

struct MatmulCase {
  const JobSpec* job;
  Build build;
  int threads;
  const char* group;
  Shape shape;
  bool transA = false;  // the Gemm jobs' operands stored transposed
  bool transB = false;
  int32_t blockK = 0;  // GemmBlockedJob only
};

// The peer computes the same product with the operands as the job stores
// them: W^T X for the transposed-left jobs, op(A) op(B) for the Gemm jobs.
bool PeerTransA(const MatmulCase& c) { return IsTransposedLeft(c.job->kind) || c.transA; }
bool PeerTransB(const MatmulCase& c) { return c.transB; }

// --- buffers ------------------------------------------------------------------

// The largest operands of any case: A or W and B up to the 4096 x 4096
// weights of the layer shapes, C up to 2048 x 2048.
constexpr size_t kMaxLeft = size_t{4096} * 4096;
constexpr size_t kMaxRight = size_t{4096} * 4096;
constexpr size_t kMaxOut = size_t{2048} * 2048;
constexpr size_t kMaxBias = 4096;

// Values k / 256 with |k| <= 256: exact in binary16, so the binary16
// operands hold the same values as the f32 ones the peers read.
struct Pool {
  Bytes left{kMaxLeft * 4}, right{kMaxRight * 4}, out{kMaxOut * 4}, bias{kMaxBias * 4};
  Bytes leftHalf{kMaxLeft * 2}, rightHalf{kMaxRight * 2}, outHalf{kMaxOut * 2},
      biasHalf{kMaxBias * 2};

  // The binary16 bits of k / 256, from the integer k.
  static uint16_t HalfOfSixteenths(int32_t k) {
    if (k == 0) return 0;
    const uint32_t sign = k < 0 ? 0x8000u : 0u;
    const uint32_t m = static_cast<uint32_t>(k < 0 ? -k : k);
    uint32_t e = 0;
    while ((m >> (e + 1)) != 0) ++e;  // m in [2^e, 2^(e+1))
    // m / 256 = (m / 2^e) * 2^(e - 8): biased exponent e - 8 + 15.
    return static_cast<uint16_t>(sign | (e + 7) << 10 | ((m << (10 - e)) & 0x3FFu));
  }

  static void Fill(const Bytes& f32, const Bytes& half, size_t count, uint32_t seed) {
    uint32_t state = seed;
    for (size_t i = 0; i < count; ++i) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      const int32_t k = static_cast<int32_t>(state % 513u) - 256;
      f32.as<float>()[i] = static_cast<float>(k) / 256.0f;
      half.as<uint16_t>()[i] = HalfOfSixteenths(k);
    }
  }

  Pool() {
    Fill(left, leftHalf, kMaxLeft, 2463534242u);
    Fill(right, rightHalf, kMaxRight, 88675123u);
    Fill(out, outHalf, kMaxOut, 521288629u);
    Fill(bias, biasHalf, kMaxBias, 123456789u);
  }
};

Pool& SharedPool() {
  static Pool pool;
  return pool;
}

// --- the job's record ---------------------------------------------------------

int32_t Tiles16(int32_t n) { return (n + 15) / 16; }
int32_t RoundUp(int32_t n, int32_t step) { return (n + step - 1) / step * step; }

// Batches of the batched jobs: the M rows split evenly into 4, 3 or 5
// batches, else one.  A and C are then stacked batches and B is shared, so
// the peer's single product over all M rows is the same computation.
int32_t BatchesOf(int32_t M) {
  for (const int32_t b : {4, 3, 5}) {
    if (M % b == 0 && M >= b) return b;
  }
  return 1;
}

struct Blocks {
  int32_t m, n;
};

// GemmBlockedJob's blockM and blockN as a host would pick them.  The job
// walks the blocks of a line that lie inside the matrices depth block by
// depth block, so the operand block they share (A in a block row, 256 rows x
// 256 deep = 256 KiB at most) stays in L2 while the kernel sweeps the whole
// line; the other operand streams through once per line, so fewer, taller
// lines read it less often.  blockN hardly matters inside the matrices (the
// kernel works in 24-column strips either way) but sizes the edge block at
// the end of every line, which goes through scratch: 48 keeps it small.
// blockM is a multiple of 4, the AVX2 kernel's row group, and the count of
// lines (block rows, or block columns when N > M) a multiple of the thread
// count so that no worker idles at the end.  Chosen from sweeps at 512 to
// 1025 in both builds.
Blocks BlocksFor(const Shape& s, int threads) {
  constexpr int32_t kBlockM = 256, kBlockN = 48;
  if (s.M >= s.N) {
    const int32_t lines = RoundUp((s.M + kBlockM - 1) / kBlockM, threads);
    return {RoundUp((s.M + lines - 1) / lines, 4), kBlockN};
  }
  const int32_t lines = RoundUp((s.N + kBlockN - 1) / kBlockN, threads);
  return {std::min(kBlockM, s.M), RoundUp((s.N + lines - 1) / lines, 24)};
}

// One prepared run: the entry, the record it reads, the index count.
struct JobRun {
  JobEntry entry = nullptr;
  int32_t count = 0;
  void* record = nullptr;
  TransposedLeftMatMulData tl{};
  TransposedLeftMatMulBiasJobData tlBias{};
  DenseJobData dense{};
  BatchedMatMulData batched{};
  GemmJobData gemm{};
  std::string detail;  // block sizes and batches, for the label
};

void Prepare(const MatmulCase& c, const Pool& p, JobRun& run) {
  const Shape& s = c.shape;
  const Kind kind = c.job->kind;
  run.entry = EntryOf(c.job->name);
  float* const a = p.left.as<float>();
  float* const b = p.right.as<float>();
  float* const out = p.out.as<float>();
  if (IsTransposedLeft(kind)) {
    // W is K x M, X is K x N, out M x N.
    const bool halfW =
        kind == Kind::kTransposedLeftHalfWeights || kind == Kind::kTransposedLeftHalf;
    const bool halfAll = kind == Kind::kTransposedLeftHalf;
    TransposedLeftMatMulBiasJobData& d = run.tlBias;
    d.x = halfAll ? static_cast<const void*>(p.rightHalf.as<uint16_t>()) : b;
    d.w = halfW ? static_cast<const void*>(p.leftHalf.as<uint16_t>()) : a;
    d.bias = halfW ? static_cast<const void*>(p.biasHalf.as<uint16_t>()) : p.bias.as<float>();
    d.out = halfAll ? static_cast<void*>(p.outHalf.as<uint16_t>()) : out;
    d.xCols = s.N;
    d.xRows = s.K;
    d.wRows = s.K;
    d.wCols = s.M;
    d.outCols = s.N;
    d.outRows = s.M;
    d.colTiles = Tiles16(s.N);
    d.rowTiles = Tiles16(s.M);
    run.tl = {d.x,     d.w,       d.out,     d.xCols,    d.xRows,   d.wRows,
              d.wCols, d.outCols, d.outRows, d.colTiles, d.rowTiles};
    run.record = kind == Kind::kTransposedLeft ? static_cast<void*>(&run.tl) : &run.tlBias;
    run.count = d.rowTiles * d.colTiles;
    if (halfW) run.detail = "peers on f32 copies";
    return;
  }
  if (kind == Kind::kDense || kind == Kind::kBatchedDense) {
    const int32_t batches = kind == Kind::kBatchedDense ? BatchesOf(s.M) : 1;
    const int32_t rows = s.M / batches;
    DenseJobData& d = run.dense;
    d.a = {a, rows, s.K};
    d.b = {b, s.K, s.N};
    d.bias.data = p.bias.as<float>();
    d.bias.count = s.N;
    d.c = {out, rows, s.N};
    d.rowTiles = Tiles16(rows);
    d.colTiles = Tiles16(s.N);
    run.record = &d;
    run.count = batches * d.rowTiles * d.colTiles;
    if (batches > 1) run.detail = std::to_string(batches) + " batches";
    return;
  }
  if (kind == Kind::kBatchedMatMul) {
    const int32_t batches = BatchesOf(s.M);
    const int32_t rows = s.M / batches;
    BatchedMatMulData& d = run.batched;
    d.a = a;
    d.b = b;
    d.c = out;
    d.aBatch = batches;
    d.aLanes = 1;
    d.aRows = rows;
    d.aCols = s.K;
    d.bBatch = 1;  // broadcast: every batch multiplies the same B
    d.bLanes = 1;
    d.bRows = s.K;
    d.bCols = s.N;
    d.cLanes = 1;
    d.cRows = rows;
    d.cCols = s.N;
    d.rowTiles = Tiles16(rows);
    d.colTiles = Tiles16(s.N);
    run.record = &d;
    run.count = batches * d.rowTiles * d.colTiles;
    run.detail = std::to_string(batches) + " batches, B broadcast";
    return;
  }
  GemmJobData& d = run.gemm;
  d.a = {a, s.M, s.K};
  d.b = {b, s.K, s.N};
  d.c = {out, s.M, s.N};
  d.transposeA = c.transA;
  d.transposeB = c.transB;
  run.record = &d;
  if (kind == Kind::kGemmTiled) {
    run.count = s.M > s.N ? Tiles16(s.M) : Tiles16(s.N);
    return;
  }
  const Blocks blocks = BlocksFor(s, c.threads);
  d.blockM = blocks.m;
  d.blockN = blocks.n;
  d.blockK = c.blockK;
  run.count = s.M >= s.N ? (s.M + blocks.m - 1) / blocks.m : (s.N + blocks.n - 1) / blocks.n;
  run.detail = "blocks " + std::to_string(blocks.m) + "x" + std::to_string(blocks.n) + "x" +
               std::to_string(c.blockK);
}

// --- the peers ------------------------------------------------------------------

constexpr double kMinTime = 0.05;  // seconds of timed runs per job and per peer

// Mean seconds of run() over at least kMinTime (at least one run), after one
// untimed run.
template <typename Run>
double MeanSeconds(const Run& run) {
  run();
  int64_t runs = 0;
  const double start = Now();
  double elapsed = 0;
  do {
    run();
    ++runs;
    elapsed = Now() - start;
  } while (elapsed < kMinTime);
  return elapsed / static_cast<double>(runs);
}

struct PeerTime {
  double seconds = 0;  // per run; 0 when not compared
  std::string label;
};

bool SameName(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

const char* CoreTypeFor(Build build) { return build == Build::kAvx2 ? "Haswell" : "Nehalem"; }
const char* OneDnnIsaFor(Build build) { return build == Build::kAvx2 ? "avx2" : "sse41"; }

// A peer's threads spin for a while after a call (OpenBLAS's up to 2^28
// time-stamp ticks, about 0.1 s; oneDNN's OpenMP threads much less): the job
// is timed only after they have gone to sleep.
void LetPeerThreadsSleep(int threads, int milliseconds) {
  if (threads > 1) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The peers' row-major sgemm call: the job's f32 operands as it stores them,
// C = op(A) op(B) + C.
struct SgemmArgs {
  bool transA, transB;
  int32_t M, N, K;
  const float* a;
  int32_t lda;
  const float* b;
  int32_t ldb;
  float* c;
  int32_t ldc;
};

SgemmArgs SgemmArgsOf(const MatmulCase& c, const Pool& p) {
  const Shape& s = c.shape;
  const bool ta = PeerTransA(c), tb = PeerTransB(c);
  const int32_t lda = ta ? s.M : s.K, ldb = tb ? s.K : s.N;
  return {ta, tb, s.M, s.N, s.K, p.left.as<float>(), lda, p.right.as<float>(), ldb,
          p.out.as<float>(), s.N};
}

// A peer's sgemm on the case's operands, ready to run: `run` is empty when
// the peer is not compared (the label says why).
struct Peer {
  std::function<void()> run;
  std::string label;
};

Peer OpenBlasPeer(const MatmulCase& c, const Pool& p) {
  Peer peer;
  std::string why;
  if (!LoadOpenBlas(CoreTypeFor(c.build), &why)) {
    peer.label = "openblas: " + why;
    return peer;
  }
  const std::string core = OpenBlasCoreName();
  if (!SameName(core, CoreTypeFor(c.build))) {
    peer.label = "openblas: runs " + core + " here, compared only at " + CoreTypeFor(c.build) +
                 " (OPENBLAS_CORETYPE)";
    return peer;
  }
  const int threads = SetOpenBlasThreads(c.threads);
  const SgemmArgs g = SgemmArgsOf(c, p);
  peer.run = [g] {
    OpenBlasSgemm(g.transA, g.transB, g.M, g.N, g.K, g.a, g.lda, g.b, g.ldb, 1.0f, g.c, g.ldc);
  };
  peer.label = "openblas " + core + " " + std::to_string(threads) + " thr";
  return peer;
}

Peer OneDnnPeer(const MatmulCase& c, const Pool& p) {
  Peer peer;
  if (!OneDnnBuiltIn()) {
    peer.label = "onednn: not built in";
    return peer;
  }
  const std::string isa = OneDnnIsa();
  if (isa != OneDnnIsaFor(c.build)) {
    peer.label = "onednn: runs " + isa + " here, compared only at " + OneDnnIsaFor(c.build);
    return peer;
  }
  const int threads = SetOneDnnThreads(c.threads);
  const SgemmArgs g = SgemmArgsOf(c, p);
  const auto run = [g] {
    return OneDnnSgemm(g.transA, g.transB, g.M, g.N, g.K, g.a, g.lda, g.b, g.ldb, 1.0f, g.c, g.ldc);
  };
  if (!run()) {
    peer.label = "onednn: sgemm refused the shape";
    return peer;
  }
  peer.run = [run] { run(); };
  peer.label = "onednn " + isa + " " +
               (threads < 0 ? std::string("(threads not set)") : std::to_string(threads) + " thr");
  return peer;
}

// The peers, by index: the counters' name, how to set one up, and how long
// its spinning threads take to sleep (OpenBLAS's are the slower).
struct PeerKind {
  const char* name;
  Peer (*make)(const MatmulCase&, const Pool&);
  int sleepMilliseconds;
};
const PeerKind kPeers[2] = {{"openblas", OpenBlasPeer, 150}, {"onednn", OneDnnPeer, 20}};

// A peer timed on its own: the mean over kMinTime, then a pause for its
// spinning threads.
PeerTime MeasurePeer(int which, const MatmulCase& c, const Pool& p) {
  const Peer peer = kPeers[which].make(c, p);
  PeerTime t{0, peer.label};
  if (!peer.run) return t;
  t.seconds = MeanSeconds(peer.run);
  LetPeerThreadsSleep(c.threads, kPeers[which].sleepMilliseconds);
  return t;
}

// Each peer once per product (transposes, shape, threads): the jobs of one
// shape share it, and the benchmark library calls a case's function again
// for every trial of its iteration count.
using PeerKey = std::tuple<int, bool, bool, int32_t, int32_t, int32_t, int>;

PeerTime TimePeer(int which, const MatmulCase& c, const Pool& p) {
  static std::map<PeerKey, PeerTime> measured;
  const PeerKey key{which,     PeerTransA(c), PeerTransB(c), c.shape.M,
                    c.shape.N, c.shape.K,     c.threads};
  const auto found = measured.find(key);
  if (found != measured.end()) return found->second;
  return measured[key] = MeasurePeer(which, c, p);
}

// --- the FMA peak -----------------------------------------------------------------

// n rounds of 12 independent 8-lane FMAs (192 flops a round): enough
// accumulators to cover the latency of two FMA pipes.  Register-only, so the
// loop measures the arithmetic alone.
void FmaRoundsAvx2(int64_t n) {
  const float factor = 1e-6f;
  __asm__ volatile(
      "vbroadcastss %1, %%ymm14\n\t"
      "vbroadcastss %1, %%ymm15\n\t"
      "vxorps %%ymm0, %%ymm0, %%ymm0\n\t"
      "vxorps %%ymm1, %%ymm1, %%ymm1\n\t"
      "vxorps %%ymm2, %%ymm2, %%ymm2\n\t"
      "vxorps %%ymm3, %%ymm3, %%ymm3\n\t"
      "vxorps %%ymm4, %%ymm4, %%ymm4\n\t"
      "vxorps %%ymm5, %%ymm5, %%ymm5\n\t"
      "vxorps %%ymm6, %%ymm6, %%ymm6\n\t"
      "vxorps %%ymm7, %%ymm7, %%ymm7\n\t"
      "vxorps %%ymm8, %%ymm8, %%ymm8\n\t"
      "vxorps %%ymm9, %%ymm9, %%ymm9\n\t"
      "vxorps %%ymm10, %%ymm10, %%ymm10\n\t"
      "vxorps %%ymm11, %%ymm11, %%ymm11\n\t"
      "1:\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm0\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm1\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm2\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm3\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm4\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm5\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm6\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm7\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm8\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm9\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm10\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm11\n\t"
      "dec %0\n\t"
      "jnz 1b\n\t"
      "vzeroupper\n\t"
      : "+r"(n)
      : "m"(factor)
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
        "xmm11", "xmm14", "xmm15", "cc");
}

// n rounds of 7 independent 4-lane multiplies and 7 independent 4-lane adds
// (56 flops a round): the SSE2 build's arithmetic, a multiply and an add per
// step, with both kinds of pipe busy.
void MulAddRoundsSse2(int64_t n) {
  const float one = 1.0f;
  const float step = 1e-6f;
  __asm__ volatile(
      "movss %1, %%xmm14\n\t"
      "shufps $0, %%xmm14, %%xmm14\n\t"
      "movss %2, %%xmm15\n\t"
      "shufps $0, %%xmm15, %%xmm15\n\t"
      "movaps %%xmm14, %%xmm0\n\t"
      "movaps %%xmm14, %%xmm1\n\t"
      "movaps %%xmm14, %%xmm2\n\t"
      "movaps %%xmm14, %%xmm3\n\t"
      "movaps %%xmm14, %%xmm4\n\t"
      "movaps %%xmm14, %%xmm5\n\t"
      "movaps %%xmm14, %%xmm6\n\t"
      "xorps %%xmm7, %%xmm7\n\t"
      "xorps %%xmm8, %%xmm8\n\t"
      "xorps %%xmm9, %%xmm9\n\t"
      "xorps %%xmm10, %%xmm10\n\t"
      "xorps %%xmm11, %%xmm11\n\t"
      "xorps %%xmm12, %%xmm12\n\t"
      "xorps %%xmm13, %%xmm13\n\t"
      "1:\n\t"
      "mulps %%xmm14, %%xmm0\n\t"
      "addps %%xmm15, %%xmm7\n\t"
      "mulps %%xmm14, %%xmm1\n\t"
      "addps %%xmm15, %%xmm8\n\t"
      "mulps %%xmm14, %%xmm2\n\t"
      "addps %%xmm15, %%xmm9\n\t"
      "mulps %%xmm14, %%xmm3\n\t"
      "addps %%xmm15, %%xmm10\n\t"
      "mulps %%xmm14, %%xmm4\n\t"
      "addps %%xmm15, %%xmm11\n\t"
      "mulps %%xmm14, %%xmm5\n\t"
      "addps %%xmm15, %%xmm12\n\t"
      "mulps %%xmm14, %%xmm6\n\t"
      "addps %%xmm15, %%xmm13\n\t"
      "dec %0\n\t"
      "jnz 1b\n\t"
      : "+r"(n)
      : "m"(one), "m"(step)
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
        "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc");
}

// One thread's peak GFLOP/s in the build's arithmetic: the best of 30 runs
// of about 2 ms each (short and the best, so that runs the system
// interrupted do not lower the peak).
double MeasurePeak(Build build) {
  const bool avx2 = build == Build::kAvx2;
  const double flopsPerRound = avx2 ? 192.0 : 56.0;
  auto rounds = [avx2](int64_t n) { avx2 ? FmaRoundsAvx2(n) : MulAddRoundsSse2(n); };
  int64_t n = 1 << 16;
  double seconds = 0;
  while (true) {
    const double t0 = Now();
    rounds(n);
    seconds = Now() - t0;
    if (seconds > 0.0005) break;
    n *= 4;
  }
  n = std::max<int64_t>(n, static_cast<int64_t>(static_cast<double>(n) * 0.002 / seconds));
  double best = 1e30;
  for (int r = 0; r < 30; ++r) {
    const double t0 = Now();
    rounds(n);
    best = std::min(best, Now() - t0);
  }
  return flopsPerRound * static_cast<double>(n) / best * 1e-9;
}

double PeakPerThread(Build build) {
  static std::map<Build, double> peaks;
  const auto found = peaks.find(build);
  if (found != peaks.end()) return found->second;
  return peaks[build] = MeasurePeak(build);
}

// --- one case -----------------------------------------------------------------------

void BenchMatmul(benchmark::State& state, const MatmulCase& c) {
  const Pool& pool = SharedPool();
  const double peak = PeakPerThread(c.build) * c.threads;
  const bool layer = std::strcmp(c.group, "layer") == 0;
  // With one thread the peers run in turn with the job, one call each per
  // iteration, so that the slow and fast spells of a shared machine fall on
  // all of them alike; several threads would meet the peers' spinning
  // threads, so there the peers are timed apart, once per product.
  const bool interleaved = c.threads == 1;
  PeerTime times[2];
  Peer peers[2];
  for (int which = 0; which < (layer ? 2 : 1); ++which) {
    if (interleaved) {
      peers[which] = kPeers[which].make(c, pool);
      times[which].label = peers[which].label;
      if (peers[which].run) peers[which].run();  // untimed, as the job's first run
    } else {
      times[which] = TimePeer(which, c, pool);
    }
  }

  host::Host host(host::HostOptions{c.threads});
  host.memory().SetScratchArena(true);  // an engine's bump allocator, not the checking one
  InitializeBuild(c.build);
  JobRun run;
  Prepare(c, pool, run);
  host.Run(run.entry, run.record, run.count);  // untimed: first touches of scratch memory
  double jobTime = 0;
  double peerTime[2] = {0, 0};
  for (auto _ : state) {
    for (int which = 0; which < 2; ++which) {
      if (!peers[which].run) continue;
      const double p0 = Now();
      peers[which].run();
      peerTime[which] += Now() - p0;
    }
    const double t0 = Now();
    host.Run(run.entry, run.record, run.count);
    const double t1 = Now();
    state.SetIterationTime(t1 - t0);
    jobTime += t1 - t0;
    host.memory().ClearCalls();  // the host's log of allocations, not needed here
  }
  const double runs = static_cast<double>(state.iterations());
  for (int which = 0; which < 2; ++which) {
    if (peers[which].run) times[which].seconds = peerTime[which] / runs;
  }
  const double perRun = jobTime / runs;
  const double flops = c.shape.Flops();
  const double gflops = flops / perRun * 1e-9;
  state.counters["GFLOPs"] = gflops;
  state.counters["peak_fraction"] = gflops / peak;
  double best = 0;
  for (int which = 0; which < 2; ++which) {
    const PeerTime& peer = times[which];
    const std::string name = kPeers[which].name;
    if (peer.seconds <= 0) continue;
    state.counters[name + "_GFLOPs"] = flops / peer.seconds * 1e-9;
    state.counters["ratio_to_" + name] = peer.seconds / perRun;
    best = best > 0 ? std::min(best, peer.seconds) : peer.seconds;
  }
  if (layer && best > 0) state.counters["ratio_to_best"] = best / perRun;
  std::string label = times[0].label;
  if (layer) label += "; " + times[1].label;
  if (interleaved) label += "; interleaved";
  if (!run.detail.empty()) label += "; " + run.detail;
  state.SetLabel(label);
}

std::string ShapeName(const Shape& s) {
  return std::to_string(s.M) + "x" + std::to_string(s.N) + "x" + std::to_string(s.K);
}

void Register(const MatmulCase& c) {
  std::string name = std::string(c.job->name) + "/" + BuildName(c.build) +
                     "/threads:" + std::to_string(c.threads) + "/" + c.group + "/" +
                     ShapeName(c.shape);
  if (IsGemm(c.job->kind))
    name += std::string("/") + (c.transA ? "t" : "n") + (c.transB ? "t" : "n");
  if (c.job->kind == Kind::kGemmBlocked) name += "/blockK:" + std::to_string(c.blockK);
  benchmark::RegisterBenchmark(name.c_str(),
                               [c](benchmark::State& state) { BenchMatmul(state, c); })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->MinTime(kMinTime);
}

}  // namespace

void RegisterMatmulBenchmarks() {
  std::string why;
  const bool avx2 = UsesAvx2Build(GetProcessorLevel());
  if (LoadOpenBlas(avx2 ? "Haswell" : "Nehalem", &why)) {
    const char* env = std::getenv("OPENBLAS_CORETYPE");
    benchmark::AddCustomContext(
        "openblas_core", OpenBlasCoreName() + " (OPENBLAS_CORETYPE=" + (env ? env : "") + ")");
    benchmark::AddCustomContext("openblas_config", OpenBlasConfig());
  } else {
    benchmark::AddCustomContext("openblas_core", why);
  }

  std::string peaks;
  for (const Build build : RunnableBuilds()) {
    char text[64];
    std::snprintf(text, sizeof text, "%s%s %.1f GFLOP/s", peaks.empty() ? "" : ", ",
                  BuildName(build), PeakPerThread(build));
    peaks += text;
  }
  benchmark::AddCustomContext("peak_per_thread", peaks);

  // 1, 2 and all cores for the square sizes up to 1024, one and all cores
  // elsewhere, all cores alone at 2048: the larger products take long in the
  // SSE2 build, and the counts of cases add up.
  const std::vector<int> threadCounts = ThreadCounts();
  const int all = threadCounts.back();
  const std::vector<int> oneAndAll = all > 1 ? std::vector<int>{1, all} : std::vector<int>{1};
  for (const Build build : RunnableBuilds()) {
    for (const JobSpec& job : kJobs) {
      const bool blocked = job.kind == Kind::kGemmBlocked;
      const int32_t blockK = blocked ? 256 : 0;
      for (const int32_t n : {256, 512, 1024}) {
        for (const int threads : threadCounts) {
          Register({&job, build, threads, "square", {n, n, n}, false, false, blockK});
        }
      }
      Register({&job, build, all, "square", {2048, 2048, 2048}, false, false, blockK});
      for (const int32_t n : {1000, 1023, 1025}) {
        for (const int threads : oneAndAll) {
          Register({&job, build, threads, "ragged", {n, n, n}, false, false, blockK});
        }
      }
      if (blocked) {
        // Shallower blocks: blockK below the 32 running sums of the AVX2
        // build's main order (plain k order) and just above two rounds of it.
        for (const int32_t k : {64, 31}) {
          for (const int threads : oneAndAll) {
            Register({&job, build, threads, "square", {1024, 1024, 1024}, false, false, k});
            Register({&job, build, threads, "ragged", {1023, 1023, 1023}, false, false, k});
          }
          Register({&job, build, all, "square", {2048, 2048, 2048}, false, false, k});
        }
      }
      // The other storage orders of the Gemm jobs.
      if (IsGemm(job.kind)) {
        for (const auto& [ta, tb] : {std::pair{true, false}, {false, true}, {true, true}}) {
          for (const int threads : oneAndAll) {
            Register({&job, build, threads, "square", {1024, 1024, 1024}, ta, tb, blockK});
          }
        }
      }
      if (!job.layer) continue;
      for (const int32_t batch : {1, 8, 32}) {
        for (const int32_t kn : {512, 1024, 4096}) {
          const Shape shape =
              IsTransposedLeft(job.kind) ? Shape{kn, batch, kn} : Shape{batch, kn, kn};
          for (const int threads : oneAndAll) {
            Register({&job, build, threads, "layer", shape, false, false, blockK});
          }
        }
      }
    }
  }
}

}  // namespace quarl::bench
