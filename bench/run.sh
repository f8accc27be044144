#!/bin/sh
# Builds and runs the benchmarks, saving the results as JSON.
#   bench/run.sh [build dir] [benchmark options...]
# Defaults: build dir build/release (configured here if it is not yet),
# results in out/bench.json.  Example: bench/run.sh build/release --benchmark_filter=HalfToFloat
#
# oneDNN fixes its instruction set and OpenBLAS its kernels once per process.
# Without options the first run compares the AVX2 build with oneDNN capped to
# AVX2 and OpenBLAS's Haswell kernels and leaves out the SSE2 build's matrix
# cases; a second run compares the SSE2 build's unary and matrix cases with
# oneDNN capped to SSE4.1 and OpenBLAS's Nehalem kernels (out/bench-sse2.json).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/release}
[ $# -gt 0 ] && shift
cd "$root"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target quarl_bench
mkdir -p out
matrix_sse2='[A-Za-z]*(MatMul|Dense|Gemm)[A-Za-z]*Job/sse2/'
if [ $# -gt 0 ]; then
  "$build/bench/quarl_bench" --benchmark_out=out/bench.json --benchmark_out_format=json "$@"
  echo "results: $root/out/bench.json"
  exit 0
fi
"$build/bench/quarl_bench" --benchmark_filter="-^$matrix_sse2" \
  --benchmark_out=out/bench.json --benchmark_out_format=json
echo "results: $root/out/bench.json"
ONEDNN_MAX_CPU_ISA=SSE41 OPENBLAS_CORETYPE=Nehalem "$build/bench/quarl_bench" \
  --benchmark_filter="^((Relu|Clip|Round|Exp|Log|Sigmoid|Tanh)Job/sse2/|$matrix_sse2)" \
  --benchmark_out=out/bench-sse2.json --benchmark_out_format=json
echo "results: $root/out/bench-sse2.json"
