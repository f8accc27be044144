// The small-network stage: one mixer block of a vision network on generated
// weights, its three layers run as library jobs on all cores.
//   channel mixing  H = W1^T X + b1   TransposedLeftMatMulBiasJob
//   activation      A = tanh(H)       TanhJob
//   token mixing    Y = A W2 + b2     DenseJob
// X holds 384 channels of 577 tokens (24 x 24 patches and a class token),
// channel-major; the first layer widens the channels to 768 with a bias per
// channel, the second mixes the tokens with a bias per token.  Every output
// is checked against a double-precision reference of its layer computed from
// that layer's own inputs; each layer is timed, best of the demo's runs.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "demo.h"

namespace quarl::demo {

namespace {

constexpr int32_t kChannels = 384;   // K of the first layer
constexpr int32_t kHidden = 768;     // its outputs: rows of H, A and Y
constexpr int32_t kTokens = 577;     // columns of X, H and A; K of the second layer
constexpr int32_t kTokensOut = 577;  // columns of Y

int32_t Tiles16(int32_t n) { return (n + 15) / 16; }

// Uniform in [-scale, scale), a fixed value per (stream, index).
float Uniform(uint64_t stream, uint64_t i, float scale) {
  const uint64_t r = Mix(stream << 40 ^ i);
  return (static_cast<float>(r >> 40) * 0x1p-23f - 1.0f) * scale;
}

void Generate(Demo& demo, const Array<float>& a, uint64_t stream, float scale) {
  ParallelFor(demo.host, static_cast<int32_t>(a.size()), [&](int32_t begin, int32_t end, int32_t) {
    for (int32_t i = begin; i < end; ++i) a[i] = Uniform(stream, static_cast<uint64_t>(i), scale);
  });
}

double BestSeconds(int repeats, const std::function<void()>& run) {
  run();  // warm-up: scratch blocks, caches, worker wake-up
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Any summation order of `terms` f32 products and the initial bias stays
// within (terms + 2) 2^-24 of the sum of their magnitudes.
double SumBound(int32_t terms, double magnitude) {
  return static_cast<double>(terms + 2) * 0x1p-24 * magnitude + 1e-30;
}

// Checks one row of a product layer: got[j] against the reference value
// ref[j] with magnitude sum mag[j]; the tally keeps the worst error as a
// fraction of its bound.
void JudgeRow(const char* job, int32_t row, const float* got, const double* ref, const double* mag,
              int32_t cols, int32_t depth, WorkerTally& tally, MismatchLog& log) {
  for (int32_t j = 0; j < cols; ++j) {
    const double bound = SumBound(depth, mag[j]);
    const double error = std::fabs(static_cast<double>(got[j]) - ref[j]);
    ++tally.checked;
    if (error <= bound) {
      tally.worst = std::max(tally.worst, error / bound);
      continue;
    }
    ++tally.mismatches;
    char line[160];
    std::snprintf(line, sizeof line, "%s (%d, %d): %.9g, reference %.9g, bound %.3g", job, row, j,
                  static_cast<double>(got[j]), ref[j], bound);
    log.Add(line);
  }
}

// Distance in units in the last place between two finite f32 values.
int64_t UlpDistance(float a, float b) {
  auto ordered = [](float f) {
    const uint32_t u = Bits(f);
    return (u & 0x80000000u) ? -int64_t{u & 0x7FFFFFFFu} : int64_t{u};
  };
  const int64_t d = ordered(a) - ordered(b);
  return d < 0 ? -d : d;
}

struct LayerRow {
  const char* job;
  std::string shape;
  double flops;  // 0 for the activation
  int64_t elements;
  double seconds;
  WorkerTally total;
  std::string worst;
};

void PrintLayer(const LayerRow& r) {
  const double rate =
      r.flops > 0 ? r.flops / r.seconds * 1e-9 : static_cast<double>(r.elements) / r.seconds * 1e-9;
  std::printf("  %-28s %-22s %8.2f %8.2f %-9s %-14s %9" PRId64 " %6" PRId64 "\n", r.job,
              r.shape.c_str(), r.seconds * 1e3, rate, r.flops > 0 ? "GFLOP/s" : "G elem/s",
              r.worst.c_str(), r.total.checked, r.total.mismatches);
}

}  // namespace

bool RunNetworkStage(Demo& demo) {
  const double tanhUlps = 2;
  std::printf(
      "a mixer block on generated weights: X = %d channels x %d tokens (channel-major);\n"
      "channel mixing H = W1^T X + b1 (%d channels), A = tanh(H), token mixing Y = A W2 + b2;\n"
      "each layer checked against double precision on its own inputs: products within\n"
      "(K + 2) 2^-24 sum |terms|, tanh within %g ulp; best of %d runs on %d workers\n",
      kChannels, kTokens, kHidden, tanhUlps, demo.repeats, demo.host.scheduler().workers());
  std::printf("  %-28s %-22s %8s %8s %-9s %-14s %9s %6s\n", "job", "M x N x K", "ms", "rate", "",
              "worst / bound", "checked", "wrong");

  Array<float> x(size_t{kChannels} * kTokens), w1(size_t{kChannels} * kHidden), b1(kHidden);
  Array<float> h(size_t{kHidden} * kTokens), act(size_t{kHidden} * kTokens);
  Array<float> w2(size_t{kTokens} * kTokensOut), b2(kTokensOut), y(size_t{kHidden} * kTokensOut);
  // Scaled as a trained network's are (about 1 / sqrt(fan-in)), so that tanh
  // sees values of order one, neither all saturated nor all linear.
  Generate(demo, x, 1, 1.0f);
  Generate(demo, w1, 2, 2.0f / std::sqrt(static_cast<float>(kChannels)));
  Generate(demo, b1, 3, 0.5f);
  Generate(demo, w2, 4, 2.0f / std::sqrt(static_cast<float>(kTokens)));
  Generate(demo, b2, 5, 0.5f);

  TransposedLeftMatMulBiasJobData layer1{};
  layer1.x = x.data();
  layer1.w = w1.data();
  layer1.bias = b1.data();
  layer1.out = h.data();
  layer1.xCols = kTokens;
  layer1.xRows = kChannels;
  layer1.wRows = kChannels;
  layer1.wCols = kHidden;
  layer1.outCols = kTokens;
  layer1.outRows = kHidden;
  layer1.colTiles = Tiles16(kTokens);
  layer1.rowTiles = Tiles16(kHidden);
  const int32_t layer1Count = layer1.rowTiles * layer1.colTiles;

  UnaryJobData activation{h.data(), act.data()};
  const auto activationCount = static_cast<int32_t>(h.size());

  DenseJobData layer2{};
  layer2.a = {act.data(), kHidden, kTokens};
  layer2.b = {w2.data(), kTokens, kTokensOut};
  layer2.bias.data = b2.data();
  layer2.bias.count = kTokensOut;
  layer2.c = {y.data(), kHidden, kTokensOut};
  layer2.rowTiles = Tiles16(kHidden);
  layer2.colTiles = Tiles16(kTokensOut);
  const int32_t layer2Count = layer2.rowTiles * layer2.colTiles;

  const JobEntry layer1Entry = demo.Entry("TransposedLeftMatMulBiasJob");
  const JobEntry activationEntry = demo.Entry("TanhJob");
  const JobEntry layer2Entry = demo.Entry("DenseJob");

  // Timed one layer at a time; the last run of each leaves its output, the
  // same in every run, for the next layer and the checks.
  LayerRow rows[3] = {
      {"TransposedLeftMatMulBiasJob",
       "",
       2.0 * kHidden * kTokens * kChannels,
       int64_t{kHidden} * kTokens,
       0,
       {},
       ""},
      {"TanhJob", "", 0, int64_t{kHidden} * kTokens, 0, {}, ""},
      {"DenseJob",
       "",
       2.0 * kHidden * kTokensOut * kTokens,
       int64_t{kHidden} * kTokensOut,
       0,
       {},
       ""},
  };
  rows[0].shape =
      std::to_string(kHidden) + " x " + std::to_string(kTokens) + " x " + std::to_string(kChannels);
  rows[1].shape = std::to_string(kHidden * kTokens) + " elements";
  rows[2].shape = std::to_string(kHidden) + " x " + std::to_string(kTokensOut) + " x " +
                  std::to_string(kTokens);
  rows[0].seconds =
      BestSeconds(demo.repeats, [&] { demo.host.Run(layer1Entry, &layer1, layer1Count); });
  rows[1].seconds = BestSeconds(
      demo.repeats, [&] { demo.host.Run(activationEntry, &activation, activationCount); });
  rows[2].seconds =
      BestSeconds(demo.repeats, [&] { demo.host.Run(layer2Entry, &layer2, layer2Count); });
  const double network = BestSeconds(demo.repeats, [&] {
    demo.host.Run(layer1Entry, &layer1, layer1Count);
    demo.host.Run(activationEntry, &activation, activationCount);
    demo.host.Run(layer2Entry, &layer2, layer2Count);
  });

  MismatchLog log;
  // Channel mixing: row m of H from column m of W1.
  rows[0].total = demo.Check(
      kHidden,
      [&](int32_t begin, int32_t end, WorkerTally& tally, MismatchLog& mismatches) {
        std::vector<double> ref(kTokens), mag(kTokens);
        for (int32_t m = begin; m < end; ++m) {
          std::fill(ref.begin(), ref.end(), static_cast<double>(b1[m]));
          std::fill(mag.begin(), mag.end(), std::fabs(static_cast<double>(b1[m])));
          for (int32_t k = 0; k < kChannels; ++k) {
            const double wk = w1[static_cast<size_t>(k) * kHidden + m];
            const float* xk = x.data() + static_cast<size_t>(k) * kTokens;
            for (int32_t n = 0; n < kTokens; ++n) {
              const double t = wk * xk[n];
              ref[n] += t;
              mag[n] += std::fabs(t);
            }
          }
          JudgeRow(rows[0].job, m, h.data() + static_cast<size_t>(m) * kTokens, ref.data(),
                   mag.data(), kTokens, kChannels, tally, mismatches);
        }
      },
      log);
  // tanh of what the first layer produced.
  rows[1].total = demo.Check(
      kHidden,
      [&](int32_t begin, int32_t end, WorkerTally& tally, MismatchLog& mismatches) {
        for (size_t i = static_cast<size_t>(begin) * kTokens;
             i < static_cast<size_t>(end) * kTokens; ++i) {
          const float expected = static_cast<float>(std::tanh(static_cast<double>(h[i])));
          const auto d = static_cast<double>(UlpDistance(act[i], expected));
          ++tally.checked;
          if (std::isfinite(act[i]) && d <= tanhUlps) {
            tally.worst = std::max(tally.worst, d);
            continue;
          }
          ++tally.mismatches;
          char line[128];
          std::snprintf(line, sizeof line,
                        "TanhJob element %zu: tanh(%.9g) gave %.9g, reference %.9g", i,
                        static_cast<double>(h[i]), static_cast<double>(act[i]),
                        static_cast<double>(expected));
          mismatches.Add(line);
        }
      },
      log);
  // Token mixing: row m of Y from row m of A.
  rows[2].total = demo.Check(
      kHidden,
      [&](int32_t begin, int32_t end, WorkerTally& tally, MismatchLog& mismatches) {
        std::vector<double> ref(kTokensOut), mag(kTokensOut);
        for (int32_t m = begin; m < end; ++m) {
          for (int32_t j = 0; j < kTokensOut; ++j) {
            ref[j] = b2[j];
            mag[j] = std::fabs(static_cast<double>(b2[j]));
          }
          for (int32_t n = 0; n < kTokens; ++n) {
            const double an = act[static_cast<size_t>(m) * kTokens + n];
            const float* wn = w2.data() + static_cast<size_t>(n) * kTokensOut;
            for (int32_t j = 0; j < kTokensOut; ++j) {
              const double t = an * wn[j];
              ref[j] += t;
              mag[j] += std::fabs(t);
            }
          }
          JudgeRow(rows[2].job, m, y.data() + static_cast<size_t>(m) * kTokensOut, ref.data(),
                   mag.data(), kTokensOut, kTokens, tally, mismatches);
        }
      },
      log);

  bool ok = true;
  for (LayerRow& r : rows) {
    char worst[32];
    if (r.flops > 0) {
      std::snprintf(worst, sizeof worst, "%.3f", r.total.worst);
    } else {
      std::snprintf(worst, sizeof worst, "%.0f ulp", r.total.worst);
    }
    r.worst = r.total.mismatches ? "-" : worst;
    PrintLayer(r);
    ok = ok && r.total.mismatches == 0 && r.total.checked == r.elements;
  }
  for (const std::string& line : log.lines()) std::printf("    MISMATCH %s\n", line.c_str());
  const double flops = rows[0].flops + rows[2].flops;
  std::printf("  the block, three runs back to back: %.2f ms, %.2f GFLOP/s\n", network * 1e3,
              flops / network * 1e-9);
  return ok;
}

}  // namespace quarl::demo
