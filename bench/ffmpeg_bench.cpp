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
#include "recorder.h"
#include "scratch.h"
#include "timing.h"
#include "util/parallel.h"

namespace {

namespace fs = std::filesystem;
using namespace kivo;

using bench::ffmpeg;
using bench::Scratch;
using bench::seconds_of;

// A track as the recorder writes it: 32-bit float stereo WAV at 48 kHz.
bool make_track(const fs::path& out, int minutes, int frequency) {
  return bench::make_sine_track(out, minutes, frequency, {"-c:a", "pcm_f32le"});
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

// The finalise step's encodes and the job's resamples as the program runs them (side by side),
// each beside one track's encode or resample alone, measured in the same run.
void BM_PostCallSideBySide(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  Scratch s;
  const fs::path sys = s.dir / "system.wav", mic = s.dir / "mic.wav";
  if (!make_track(sys, minutes, 440) || !make_track(mic, minutes, 660)) {
    state.SkipWithError("could not generate the tracks with ffmpeg");
    return;
  }
  const audio::FfmpegEnv ffmpeg;
  double one_encode = 0, finalise = 0, one_resample = 0, resamples = 0;
  for (auto _ : state) {
    one_encode = seconds_of([&] { return audio::encode_m4a(sys, s.dir / "alone.m4a").has_value(); });
    // The finalise deletes its work files once encoded: it gets links to the generated tracks.
    const fs::path sys_work = s.dir / "_recording_system.wav", mic_work = s.dir / "_recording_mic.wav";
    std::error_code ec;
    fs::create_hard_link(sys, sys_work, ec);
    fs::create_hard_link(mic, mic_work, ec);
    finalise = seconds_of([&] {
      auto out = encode_recording_audio(sys_work, mic_work, s.dir / "audio_system.m4a", s.dir / "audio_mic.m4a",
                                        s.dir / "audio.m4a", ffmpeg);
      return !out.audio_failed;
    });
    one_resample = seconds_of(
        [&] { return audio::resample_16k_mono(s.dir / "audio_system.m4a", s.dir / "alone_16k.wav").has_value(); });
    resamples = seconds_of([&] {
      bool ok_sys = false, ok_mic = false;
      const std::function<void()> both[] = {
          [&] {
            ok_sys = audio::resample_16k_mono(s.dir / "audio_system.m4a", s.dir / "_whisper_system.wav").has_value();
          },
          [&] { ok_mic = audio::resample_16k_mono(s.dir / "audio_mic.m4a", s.dir / "_whisper_mic.wav").has_value(); }};
      parallel::run_bounded(both, ffmpeg.side_by_side);
      return ok_sys && ok_mic;
    });
    if (one_encode < 0 || finalise < 0 || one_resample < 0 || resamples < 0) {
      state.SkipWithError("an ffmpeg step failed");
      return;
    }
    state.SetIterationTime(finalise + resamples);
  }
  const double hours = minutes / 60.0;
  state.counters["workers"] = static_cast<double>(ffmpeg.side_by_side);
  state.counters["finalise_s_per_audio_hour"] = finalise / hours;
  state.counters["one_encode_s_per_audio_hour"] = one_encode / hours;
  state.counters["finalise_ratio_to_one_encode"] = one_encode > 0 ? finalise / one_encode : 0;
  state.counters["resamples_s_per_audio_hour"] = resamples / hours;
  state.counters["one_resample_s_per_audio_hour"] = one_resample / hours;
  state.counters["resamples_ratio_to_one_resample"] = one_resample > 0 ? resamples / one_resample : 0;
}

// Ten minutes keeps the scratch files near half a gigabyte; the counters scale to an hour.
BENCHMARK(BM_PostCallAudio)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PostCallSideBySide)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
BENCHMARK_MAIN();
