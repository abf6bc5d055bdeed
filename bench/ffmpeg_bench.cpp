// What the audio work after a call costs: encoding both tracks and the mix, resampling both
// tracks for speech recognition, and joining two recordings, with the real ffmpeg. Reported as
// seconds per hour of two-track 48 kHz audio, and as a ratio to ffmpeg merely decoding the same
// files (the baseline, measured in the same run).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "audio/ffmpeg.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;
using namespace kivo;

using bench::Scratch;

bool ffmpeg(std::vector<std::string> args) {
  auto r = platform::run_collect({"ffmpeg", std::move(args), std::nullopt}, std::chrono::hours(2));
  return r && r->status.success();
}

// A track as the recorder writes it: 32-bit float stereo WAV at 48 kHz.
bool make_track(const fs::path& out, int minutes, int frequency) {
  return ffmpeg({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                 "sine=frequency=" + std::to_string(frequency) + ":sample_rate=48000", "-t",
                 std::to_string(minutes * 60), "-ac", "2", "-c:a", "pcm_f32le", "-y", out.string()});
}

double seconds_of(const std::function<bool()>& work) {
  auto start = std::chrono::steady_clock::now();
  if (!work()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PostCallAudio(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  Scratch s;
  const fs::path sys = s.dir / "_recording_system.wav", mic = s.dir / "_recording_mic.wav";
  if (!make_track(sys, minutes, 440) || !make_track(mic, minutes, 660)) {
    state.SkipWithError("could not generate the tracks with ffmpeg");
    return;
  }
  double baseline = 0, pipeline = 0;
  for (auto _ : state) {
    baseline = seconds_of([&] {
      return ffmpeg({"-hide_banner", "-loglevel", "error", "-i", sys.string(), "-f", "null", "-"}) &&
             ffmpeg({"-hide_banner", "-loglevel", "error", "-i", mic.string(), "-f", "null", "-"});
    });
    pipeline = seconds_of([&] {
      return audio::encode_m4a(sys, s.dir / "audio_system.m4a") && audio::encode_m4a(mic, s.dir / "audio_mic.m4a") &&
             audio::mix_to_m4a(sys, mic, s.dir / "audio.m4a") &&
             audio::resample_16k_mono(s.dir / "audio_system.m4a", s.dir / "_whisper_system.wav") &&
             audio::resample_16k_mono(s.dir / "audio_mic.m4a", s.dir / "_whisper_mic.wav") &&
             audio::concat_audio({s.dir / "audio_system.m4a", s.dir / "audio_mic.m4a"}, s.dir / "joined.m4a");
    });
    if (pipeline < 0 || baseline < 0) {
      state.SkipWithError("an ffmpeg step failed");
      return;
    }
    state.SetIterationTime(pipeline);
  }
  const double hours = minutes / 60.0;
  state.counters["s_per_audio_hour"] = pipeline / hours;
  state.counters["baseline_s_per_audio_hour"] = baseline / hours;
  state.counters["ratio_to_decode"] = baseline > 0 ? pipeline / baseline : 0;
}

// Ten minutes keeps the scratch files near half a gigabyte; the counters scale to an hour.
BENCHMARK(BM_PostCallAudio)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
BENCHMARK_MAIN();
