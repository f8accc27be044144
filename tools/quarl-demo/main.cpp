// quarl-demo [--reference] [--heatmap PATH] [library path]
//
// Loads the library like an engine, initialises it with the reference host's
// lookup callback, and runs each stage on all cores: real work through the
// work-stealing scheduler, every output checked, throughput printed beside
// the memcpy bandwidth of the same traffic.  Exits 1 when any check fails.
//
// --reference  verify against the demo's plain conversions even where F16C
//              is present (the oracle used on processors without it).
// --heatmap    where the light-binning stage writes its PNG heat map
//              (default out/light-heatmap.png).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demo.h"

namespace quarl::demo {
namespace {

constexpr Stage kStages[] = {
    {"binary16 to f32", RunHalfToFloatStage},
    {"f32 to binary16", RunFloatToHalfStage},
    {"activations on f32 and binary16", RunActivationStage},
    {"scene transforms, culling and batching", RunSceneStage},
    {"light binning", RunLightBinningStage},
};

constexpr int kRepeats = 5;

void PrintProcessor(const Processor& p) {
  std::printf("processor: %s\n", p.vendor.c_str());
  if (p.kernelLevel < 0) {
    std::printf("  kernel flags: /proc/cpuinfo not readable\n");
  } else {
    std::string flags;
    for (const std::string& f : p.kernelFlags) flags += " " + f;
    std::printf("  kernel flags:%s -> level %d\n",
                flags.empty() ? " (none of interest)" : flags.c_str(), p.kernelLevel);
  }
  std::printf("  CPUID: feature mask 0x%04X -> level %d: the library runs its %s build\n",
              p.features, p.level, p.avx2Build ? "AVX2 (AVX2, FMA, F16C)" : "SSE2");
  const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
  const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
  if (l2 > 0 || l3 > 0) {
    // A working set within the L3 size runs (partly) from cache: the memcpy
    // figures are then cache bandwidth, not memory bandwidth.
    std::printf("  caches as reported: L2 %ld KiB per core, L3 %ld MiB\n", l2 >> 10, l3 >> 20);
  }
  if (p.kernelLevel >= 0 && p.kernelLevel != p.level) {
    std::printf("  note: the kernel's flags give level %d, CPUID gives %d\n", p.kernelLevel,
                p.level);
  }
}

int Main(int argc, char** argv) {
  bool reference = false;
  std::string path;
  std::string heatmap;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reference") == 0) {
      reference = true;
    } else if (std::strcmp(argv[i], "--heatmap") == 0 && i + 1 < argc) {
      heatmap = argv[++i];
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "usage: %s [--reference] [--heatmap PATH] [library path]\n", argv[0]);
      return 2;
    } else {
      path = argv[i];
    }
  }
  if (path.empty()) path = host::DefaultLibraryPath();
  host::SetErrorHandler([](const std::string& message) {
    std::fprintf(stderr, "quarl-demo: %s\n", message.c_str());
    std::exit(2);
  });

  const auto start = std::chrono::steady_clock::now();
  const Processor processor = DetectProcessor();
  PrintProcessor(processor);

  host::Library library(path);
  host::Host host;
  library.Initialize(host::Host::Callback());
  std::printf("library: %s, initialised; host: %d worker threads\n", path.c_str(),
              host.scheduler().workers());
  const bool f16cOracle = processor.f16c && !reference;
  if (!processor.f16c)
    std::printf("  no F16C here: outputs are checked against plain conversions\n");

  Demo demo{library, host, processor, f16cOracle, kRepeats, {}, {}};
  if (!heatmap.empty()) demo.heatmapPath = heatmap;
  int failed = 0;
  int number = 0;
  for (const Stage& stage : kStages) {
    std::printf("\n[%d] %s\n", ++number, stage.name);
    if (!stage.run(demo)) {
      ++failed;
      std::printf("  FAILED\n");
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("\n%s: %d of %d stages passed in %.1f s\n", failed ? "FAILED" : "ok", number - failed,
              number, seconds);
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace quarl::demo

int main(int argc, char** argv) { return quarl::demo::Main(argc, argv); }
