// quarl_bench: Google Benchmark suites of the library's jobs, run against the
// static library with either build selected per benchmark.
#include "bench_support.h"
#include "frame/processor.h"

int main(int argc, char** argv) {
  quarl::bench::RegisterConvertBenchmarks();
  quarl::bench::RegisterEntryBenchmarks();
  benchmark::AddCustomContext("quarl_processor_level", std::to_string(quarl::GetProcessorLevel()));
  benchmark::AddCustomContext("quarl_f16c", quarl::bench::MachineHasF16c() ? "yes" : "no");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
