// One hour of 48 kHz 8-channel system audio (and an hour of 16 kHz mono microphone) through the
// recording rings, the WAV writer and the live taps, from the scripted sound system. The clock
// runs `speed` times faster than real time and the writer's period shrinks by as much, so every
// pass has the audio it has in a real recording (the writer's own period of it). Reports the
// samples the rings dropped (must be 0) and the process CPU seconds per hour of audio, beside a
// baseline: the same hour written straight to a file in batches of that period. The system file passes 4 GiB after
// 47 minutes: both files must still hold all that reached them, as their headers say and as
// ffmpeg reads them (the run fails otherwise). The files go to /dev/shm when it exists (about 5.8 GB for the
// hour, removed afterwards).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include "audio/buffer.h"
#include "audio/capture.h"
#include "audio/ffmpeg.h"
#include "live/tap.h"
#include "platform/fake/fake_audio.h"
#include "storage/recording.h"

namespace {

using namespace std::chrono_literals;
using kivo::platform::AudioDirection;
using kivo::platform::fake::FakeAudioSystem;
using kivo::platform::fake::FakeEndpointScript;
using kivo::platform::fake::FakePacket;

constexpr auto kHour = std::chrono::hours(1);

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// How long a work file lasts by its header and by ffmpeg's reading of it; an error text when
// either differs from the hour less what its ring dropped.
struct Length {
  double header_s = 0.0;
  double ffmpeg_s = 0.0;
  std::string error;
};

Length file_length(const std::filesystem::path& wav, std::uint64_t dropped, std::uint32_t rate,
                   std::uint16_t channels) {
  Length out;
  const double expected =
      std::chrono::duration<double>(kHour).count() - static_cast<double>(dropped) / (rate * channels);
  auto header = kivo::audio::wav_duration(wav);
  auto read = kivo::audio::audio_duration(wav);
  if (header) out.header_s = *header;
  if (read) out.ffmpeg_s = *read;
  if (!header || !read) {
    out.error =
        fmt::format("{}: {}", wav.filename().string(), header ? read.error().to_string() : header.error().to_string());
  } else if (std::abs(*header - expected) > 1.0 || std::abs(*read - expected) > 1.0) {
    out.error = fmt::format("{} lasts {:.2f} s by its header and {:.2f} s by ffmpeg, not {:.2f} s",
                            wav.filename().string(), *header, *read, expected);
  }
  return out;
}

FakeEndpointScript hour_of(const char* id, AudioDirection dir, std::uint32_t rate, std::uint16_t channels,
                           double speed) {
  FakeEndpointScript s;
  s.info = {id, id, dir};
  s.format = {rate, channels};
  s.end = kHour;
  s.max_speed = speed;
  const std::uint32_t frames = rate / 100;  // a packet every 10 ms
  const auto packets =
      static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kHour).count() / 10);
  s.packets.reserve(packets);
  for (std::size_t i = 0; i < packets; ++i) {
    s.packets.push_back(FakePacket{std::chrono::milliseconds(10 * i), frames, false, 0.25f, {}});
  }
  return s;
}

class CountingFeeder final : public kivo::live::LiveFeeder {
 public:
  explicit CountingFeeder(std::uint64_t* samples) : samples_(samples) {}

 protected:
  void on_push(kivo::live::LiveChunk chunk) override { *samples_ += chunk.samples.size(); }
  void on_finish() override {}

 private:
  std::uint64_t* samples_;
};

// The writer's period in a real recording.
const auto kPeriod = kivo::audio::CaptureTiming{}.writer_period;

double baseline_cpu(const std::filesystem::path& file, std::size_t samples_per_second) {
  const double before = cpu_seconds();
  std::FILE* f = std::fopen(file.c_str(), "wb");
  const double period_s = std::chrono::duration<double>(kPeriod).count();
  std::vector<float> batch(static_cast<std::size_t>(samples_per_second * period_s), 0.25f);
  for (int pass = 0; pass < static_cast<int>(3600 / period_s); ++pass) {
    std::fwrite(batch.data(), sizeof(float), batch.size(), f);
    std::fflush(f);
  }
  std::fclose(f);
  std::filesystem::remove(file);
  return cpu_seconds() - before;
}

void BM_HourThroughRingsWriterAndTap(benchmark::State& state) {
  const double speed = static_cast<double>(state.range(0));
  // In memory where possible: the disk's write-back throttling is not what is measured here.
  const auto base_dir =
      std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
  const auto dir = base_dir / "kivo-bench-capture";
  std::filesystem::create_directories(dir);
  std::uint64_t dropped_system = 0;
  std::uint64_t dropped_mic = 0;
  std::uint64_t live_system = 0;
  std::uint64_t live_mic = 0;
  double cpu = 0.0;
  double wall = 0.0;
  Length system_length, mic_length;
  for (auto _ : state) {
    auto audio = std::make_shared<FakeAudioSystem>();
    audio->add_endpoint(hour_of("speakers", AudioDirection::Output, 48000, 8, speed));
    audio->add_endpoint(hour_of("mic", AudioDirection::Input, 16000, 1, speed));
    audio->set_defaults("speakers", "mic");
    kivo::audio::CaptureTiming timing;
    timing.writer_period = std::chrono::duration_cast<std::chrono::nanoseconds>(kPeriod / speed);
    kivo::audio::AudioCapture capture(dir / kivo::kSystemWavFile, dir / kivo::kMicWavFile, {}, {}, audio, timing);
    live_system = live_mic = 0;
    capture.set_taps(std::make_unique<kivo::live::LiveTaps>(kivo::live::make_live_feeder<CountingFeeder>(&live_system),
                                                            kivo::live::make_live_feeder<CountingFeeder>(&live_mic)));
    const double cpu_before = cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    if (auto r = capture.start(); !r) state.SkipWithError(r.error().to_string().c_str());
    audio->wait_until_streams_done(2, std::chrono::hours(2));
    if (auto r = capture.stop(); !r) state.SkipWithError(r.error().to_string().c_str());
    cpu = cpu_seconds() - cpu_before;
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    dropped_system = capture.system_dropped_samples();
    dropped_mic = capture.mic_dropped_samples();
    system_length = file_length(dir / kivo::kSystemWavFile, dropped_system, 48000, 8);
    mic_length = file_length(dir / kivo::kMicWavFile, dropped_mic, 16000, 1);
    for (const auto* l : {&system_length, &mic_length}) {
      if (!l->error.empty()) state.SkipWithError(l->error.c_str());
    }
  }
  const double base = baseline_cpu(dir / "baseline.raw", 48000 * 8) + baseline_cpu(dir / "baseline.raw", 16000);
  std::filesystem::remove_all(dir);
  state.counters["dropped_system"] = static_cast<double>(dropped_system);
  state.counters["dropped_mic"] = static_cast<double>(dropped_mic);
  state.counters["cpu_s_per_audio_hour"] = cpu;
  state.counters["wall_s"] = wall;
  state.counters["baseline_cpu_s"] = base;
  state.counters["cpu_vs_baseline"] = base > 0 ? cpu / base : 0.0;
  state.counters["live_system_s"] = static_cast<double>(live_system) / 16000.0;
  state.counters["live_mic_s"] = static_cast<double>(live_mic) / 16000.0;
  state.counters["system_wav_s"] = system_length.header_s;
  state.counters["system_wav_ffmpeg_s"] = system_length.ffmpeg_s;
  state.counters["mic_wav_s"] = mic_length.header_s;
  state.counters["mic_wav_ffmpeg_s"] = mic_length.ffmpeg_s;
}

BENCHMARK(BM_HourThroughRingsWriterAndTap)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
