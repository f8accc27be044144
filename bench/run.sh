#!/bin/sh
# Builds and runs the benchmarks, saving the results as JSON.
#   bench/run.sh [build dir] [benchmark options...]
# Defaults: build dir build/release (configured here if it is not yet),
# results in out/bench.json.  Example: bench/run.sh build/release --benchmark_filter=HalfToFloat
#
# oneDNN fixes its instruction set once per process, so without options a
# second run compares the SSE2 build's unary cases with oneDNN capped to
# SSE4.1 (out/bench-sse41.json); the first run caps it to AVX2 for the AVX2
# build.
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
"$build/bench/quarl_bench" --benchmark_out=out/bench.json --benchmark_out_format=json "$@"
echo "results: $root/out/bench.json"
if [ $# -eq 0 ]; then
  ONEDNN_MAX_CPU_ISA=SSE41 "$build/bench/quarl_bench" \
    --benchmark_filter='^(Relu|Clip|Round|Exp|Log|Sigmoid|Tanh)Job/sse2/' \
    --benchmark_out=out/bench-sse41.json --benchmark_out_format=json
  echo "results: $root/out/bench-sse41.json"
fi
