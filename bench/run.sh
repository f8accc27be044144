#!/bin/sh
# Builds and runs the benchmarks, saving the results as JSON.
#   bench/run.sh [build dir] [benchmark options...]
# Defaults: build dir build/release (configured here if it is not yet),
# results in out/bench.json.  Example: bench/run.sh build/release --benchmark_filter=HalfToFloat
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
