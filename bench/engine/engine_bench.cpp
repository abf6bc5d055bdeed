// How fast kivo-live recognises a minute of speech in bench mode, and how much memory it takes.
// With the tiny generated model the recogniser costs almost nothing, so the figures are the engine's own
// overhead: feature extraction, the per-chunk processing, cutting and re-feeding, and the line output.
// The baseline is the same program started only to load its models and stop (no audio).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "child_process.h"

namespace {

using kivo::live_engine::testing::run_program;

const std::string kModels = KIVO_ENGINE_TEST_MODELS;

void BM_LoadOnly(benchmark::State& state) {
  long peak = 0;
  for (auto _ : state) {
    const auto run =
        run_program({KIVO_LIVE_PROGRAM, "--model", kModels, "--speaker-model", kModels + "/speaker.onnx"}, "");
    if (run.exit_code != 0) state.SkipWithError(run.err.c_str());
    peak = std::max(peak, run.peak_rss_kib);
  }
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024;
}

void BM_BenchMinute(benchmark::State& state) {
  double rtf = 0;
  double audio = 0;
  long peak = 0;
  for (auto _ : state) {
    const auto run = run_program({KIVO_LIVE_PROGRAM, "--model", kModels, "--speaker-model", kModels + "/speaker.onnx",
                                  "--end-silence", "0.8", "--bench", KIVO_BENCH_MINUTE},
                                 "");
    if (run.exit_code != 0) state.SkipWithError(run.err.c_str());
    peak = std::max(peak, run.peak_rss_kib);
    std::size_t at = 0;
    while (at < run.out.size()) {
      const auto nl = run.out.find('\n', at);
      const auto line = nlohmann::json::parse(run.out.substr(at, nl - at));
      if (line["kind"] == "bench") {
        rtf = line["rtf"].get<double>();
        audio = line["audio_secs"].get<double>();
      }
      at = nl + 1;
    }
  }
  state.counters["audio_secs"] = audio;
  state.counters["rtf"] = rtf;
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024;
}

BENCHMARK(BM_LoadOnly)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BenchMinute)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
