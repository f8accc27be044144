// quarl_bench: Google Benchmark suites of the library's jobs, run against the
// static library with either build selected per benchmark.
#include <cstdlib>

#include "bench_support.h"
#include "frame/processor.h"
#include "onednn.h"

int main(int argc, char** argv) {
  using namespace quarl;
  // oneDNN reads its cap once, at its first use: the AVX2 build is compared
  // with oneDNN at AVX2 unless the environment asks for another cap (SSE41
  // for the SSE2 build's comparison, see bench/run.sh).
  bench::CapOneDnnIsa(UsesAvx2Build(GetProcessorLevel()) ? "AVX2" : "SSE41");
  bench::RegisterConvertBenchmarks();
  bench::RegisterEntryBenchmarks();
  bench::RegisterUnaryBenchmarks();
  bench::RegisterSceneBenchmarks();
  bench::RegisterLightsBenchmarks();
  benchmark::AddCustomContext("quarl_processor_level", std::to_string(GetProcessorLevel()));
  benchmark::AddCustomContext("quarl_f16c", bench::MachineHasF16c() ? "yes" : "no");
  if (bench::OneDnnBuiltIn()) {
    const char* cap = std::getenv("ONEDNN_MAX_CPU_ISA");
    benchmark::AddCustomContext(
        "onednn_isa", bench::OneDnnIsa() + " (ONEDNN_MAX_CPU_ISA=" + (cap ? cap : "") + ")");
  } else {
    benchmark::AddCustomContext("onednn_isa", "not built in");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
