#pragma once
// Bench mode: WAV files replayed as streams through the live processing, with speed and final latency.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol.h"
#include "recognizer.h"

namespace kivo::live_engine {

inline constexpr std::size_t kBenchChunk = 2560;  // what the desktop sends per frame

std::expected<std::vector<float>, std::string> load_bench_wav(const std::string& path);
std::expected<std::vector<std::vector<float>>, std::string> load_bench_wavs(const std::vector<std::string>& paths);

// The time source of a run; tests replace it so that pacing never sleeps for real.
class BenchClock {
 public:
  virtual ~BenchClock() = default;
  virtual std::chrono::nanoseconds now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};
BenchClock& steady_bench_clock();

// The 95th percentile by rank (the ceiling of count x 0.95); none without latencies.
std::optional<double> final_latency_p95(std::vector<double> latencies);

void bench_worker(std::uint8_t index, std::span<const float> samples, bool realtime, Recognizer& recognizer,
                  SpeakerExtractor* extractor, Output& output, BenchClock& clock);
// Returns when every file's worker is done, with the texts of the workers that died, in file order.
std::vector<std::string> run_bench(const std::vector<std::vector<float>>& audio, bool realtime, Recognizer& recognizer,
                                   SpeakerExtractor* extractor, Output& output, BenchClock& clock);

}  // namespace kivo::live_engine
