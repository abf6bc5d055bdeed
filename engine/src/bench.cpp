/*
 * Loads 16 kHz WAV files as mono samples and replays each on its own thread, in pieces of
 * kBenchChunk, through feed_samples, process_stream and flush_stream. The workers share the
 * recognizer, the output and the clock, while each builds its own StreamState. All pacing and
 * measuring goes through the given BenchClock. Each worker that finishes emits one BenchMessage,
 * and run_bench returns after all threads have joined.
 */
#include "bench.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <memory>
#include <thread>

#include "recognition.h"

namespace kivo::live_engine {
namespace {

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

class SteadyClock final : public BenchClock {
 public:
  std::chrono::nanoseconds now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Does not resample: any other rate is an error, because the pacing and the durations count
// samples at a fixed rate.
std::expected<std::vector<float>, std::string> load_bench_wav(const std::string& path) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
  // Without a handle, sf_strerror gives the reason of the last failed open.
  if (!file) return std::unexpected(std::string(sf_strerror(nullptr)));
  if (info.samplerate != 16000)
    return std::unexpected("bench wants a 16 kHz WAV, got " + std::to_string(info.samplerate) + " Hz");
  // Integer samples come scaled by 2^(bits - 1), float samples as they are.
  sf_command(file.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  const std::size_t channels = info.channels > 0 ? static_cast<std::size_t>(info.channels) : 1;
  std::vector<float> interleaved;
  // The size is a multiple of the channel count, as sf_read_float needs: it counts single samples,
  // not frames.
  std::vector<float> block(4096 * channels);
  for (;;) {
    const sf_count_t got = sf_read_float(file.get(), block.data(), static_cast<sf_count_t>(block.size()));
    if (got <= 0) break;
    interleaved.insert(interleaved.end(), block.begin(), block.begin() + got);
  }
  std::vector<float> mono;
  mono.reserve(interleaved.size() / channels);
  // Each frame becomes the mean of its channels, so stereo 0.5 and -0.25 gives 0.125. An
  // incomplete last frame is dropped.
  for (std::size_t at = 0; at + channels <= interleaved.size(); at += channels) {
    float sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += interleaved[at + c];
    mono.push_back(sum / static_cast<float>(channels));
  }
  return mono;
}

// The first file that fails ends the loading and discards those already read. The order of the
// paths is kept, since run_bench numbers the streams by it.
std::expected<std::vector<std::vector<float>>, std::string> load_bench_wavs(const std::vector<std::string>& paths) {
  std::vector<std::vector<float>> audio;
  for (const auto& path : paths) {
    auto samples = load_bench_wav(path);
    if (!samples) return std::unexpected(samples.error());
    audio.push_back(std::move(*samples));
  }
  return audio;
}

BenchClock& steady_bench_clock() {
  static SteadyClock clock;
  return clock;
}

std::optional<double> final_latency_p95(std::vector<double> latencies) {
  if (latencies.empty()) return std::nullopt;
  // A plain < breaks the ordering std::sort requires once a NaN is present; strong_order ranks
  // every double.
  std::sort(latencies.begin(), latencies.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  // With 30 latencies, 28.5 rounds up to rank 29, which is index 28.
  const auto k = static_cast<std::size_t>(std::ceil(static_cast<double>(latencies.size()) * 0.95));
  return latencies[k == 0 ? 0 : k - 1];
}

void bench_worker(std::uint8_t index, std::span<const float> samples, bool realtime, Recognizer& recognizer,
                  SpeakerExtractor* extractor, Output& output, BenchClock& clock) {
  StreamState state(index, recognizer, extractor, output);
  const auto started = clock.now();
  std::chrono::nanoseconds processing{0};
  std::vector<double> latencies;
  std::size_t fed = 0;
  for (std::size_t at = 0; at < samples.size(); at += kBenchChunk) {
    const auto chunk = samples.subspan(at, std::min(kBenchChunk, samples.size() - at));
    fed += chunk.size();
    // A chunk is due when its last sample would have been captured, so `fed` already includes it:
    // at 16,000 samples a second the first 2560 are due after 0.16 s. A worker that is behind does
    // not sleep, and its delay then shows in the latencies.
    if (realtime) {
      const auto due = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(static_cast<double>(fed) / kSampleRate));
      const auto elapsed = clock.now() - started;
      if (due > elapsed) clock.sleep_for(due - elapsed);
    }
    // Timing starts after the sleep, so pacing never counts as processing.
    const auto before = clock.now();
    feed_samples(state, chunk);
    const auto ends = process_stream(state, false);
    processing += clock.now() - before;
    if (realtime) {
      // The ends count in seconds from the start of the stream, so one at 3.2 s that is seen at
      // 3.5 s gives a latency of 0.3 s. This holds only for paced runs.
      const double now = seconds(clock.now() - started);
      for (double end : ends) latencies.push_back(now - end);
    }
  }
  const auto before_flush = clock.now();
  // The flush adds to the processing time but not to the latencies.
  flush_stream(state);
  processing += clock.now() - before_flush;

  const double audio_secs = static_cast<double>(samples.size()) / kSampleRate;
  const double proc_secs = seconds(processing);
  emit_message(output, BenchMessage{index, audio_secs, proc_secs, proc_secs / audio_secs,
                                    final_latency_p95(std::move(latencies))});
}

std::vector<std::string> run_bench(const std::vector<std::vector<float>>& audio, bool realtime, Recognizer& recognizer,
                                   SpeakerExtractor* extractor, Output& output, BenchClock& clock) {
  std::vector<std::optional<std::string>> died(audio.size());  // one slot per worker, read after the joins
  {
    // The inner scope matters: leaving it destroys the jthreads, which joins them, and only then
    // may `died` be read. Each worker writes its own slot of a vector that is never resized, so no
    // lock is needed.
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < audio.size(); ++i) {
      const auto index = static_cast<std::uint8_t>(i);
      // The loop's values are captured by copy because they change while the thread runs; the
      // references stay valid because the threads join before this function returns.
      workers.emplace_back([&, i, index] {
        died[i] = run_worker("bench file " + std::to_string(i), [&] {
          bench_worker(index, audio[i], realtime, recognizer, index == 1 ? extractor : nullptr, output, clock);
        });
      });
    }
  }
  return collect_failures(died);
}

}  // namespace kivo::live_engine
