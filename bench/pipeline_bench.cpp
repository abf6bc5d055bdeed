// What the transcription pipeline itself costs on two-track audio: finding and resampling both
// tracks, the silence and length probes, gap markers, writing the transcript files and the
// metadata, with the real ffmpeg and a whisper-cli that answers at once (the recognition is
// whisper's time, not ours). Reported as seconds per hour of audio and as a share of the audio's
// length (goal: under 2%), beside ffmpeg merely decoding the same files (the baseline, measured in
// the same run).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/ffmpeg.h"
#include "config.h"
#include "scratch.h"
#include "storage/metadata.h"
#include "storage/recording.h"
#include "timing.h"
#include "transcription/pipeline.h"

namespace {

namespace fs = std::filesystem;
using namespace kivo;
using bench::ffmpeg;
using bench::Scratch;
using bench::seconds_of;

// A track as the finalise leaves it: AAC in M4A, stereo 48 kHz.
bool make_track(const fs::path& out, int minutes, int frequency) {
  return bench::make_sine_track(out, minutes, frequency, {"-c:a", "aac", "-b:a", "192k"});
}

// whisper-cli's JSON for one segment every 5 seconds of the track.
void write_whisper_json(const fs::path& out, int minutes) {
  std::ofstream f(out);
  f << R"({"result":{"language":"en"},"transcription":[)";
  for (int i = 0; i < minutes * 12; ++i) {
    if (i) f << ',';
    const int from = i * 5000, to = from + 4000;
    f << R"({"timestamps":{"from":"","to":""},"offsets":{"from":)" << from << R"(,"to":)" << to
      << R"(},"text":" Segment number )" << i << R"( of the call."})";
  }
  f << "]}";
}

void BM_TranscriptionPipeline(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  Scratch s;
  const fs::path folder = s.dir / "recordings" / "call";
  fs::create_directories(folder);
  if (!make_track(folder / kSystemAudioFile, minutes, 440) || !make_track(folder / kMicAudioFile, minutes, 660)) {
    state.SkipWithError("could not generate the tracks with ffmpeg");
    return;
  }
  RecordingMetadata m = new_recording_metadata();
  const double half = minutes * 30.0;
  m.merged_from = std::vector<MergedPart>{{"a", {}, half, 0.0, 0.0}, {"b", {}, half, half, 90.0}};
  (void)save_recording_metadata(m, folder / kMetadataFile);

  // The fake whisper-cli is scripted by its model file.
  write_whisper_json(s.dir / "whisper.json", minutes);
  const fs::path model = s.dir / "ggml-bench.bin";
  std::ofstream(model) << "json " << (s.dir / "whisper.json").string() << "\n";
  const fs::path programs = s.dir / "programs";
  fs::create_directories(programs);
  fs::create_symlink(fs::path(KIVO_FAKE_WHISPER_CLI), programs / "whisper-cli");

  transcription::QueueEnvironment env;
  env.engine.program_dir = [programs] { return std::optional<fs::path>(programs); };
  env.finalising = std::make_shared<FinaliseTracker>();
  env.load_settings = [](const fs::path&) { return AppConfig{}; };
  auto jobs = std::make_shared<transcription::JobList>();
  transcription::QueueSettings settings;
  settings.base_dir = s.dir;
  transcription::TranscriptionWorker worker{nullptr,
                                            settings,
                                            "whisper",
                                            jobs,
                                            std::make_shared<std::atomic<bool>>(true),
                                            std::make_shared<const transcription::QueueEnvironment>(env)};

  double baseline = 0, pipeline = 0;
  for (auto _ : state) {
    baseline = seconds_of([&] {
      return ffmpeg({"-hide_banner", "-loglevel", "error", "-i", (folder / kSystemAudioFile).string(), "-f", "null",
                     "-"}) &&
             ffmpeg({"-hide_banner", "-loglevel", "error", "-i", (folder / kMicAudioFile).string(), "-f", "null", "-"});
    });
    jobs->jobs.push_back(
        {1, "call", folder, std::nullopt, "Queued", transcription::TranscriptionJobStatus::InProgress});
    pipeline = seconds_of([&] {
      transcription::process_transcription_job({1, "call", folder, model, "bench", std::nullopt, "whisper"}, worker);
      return jobs->jobs.back().status == transcription::TranscriptionJobStatus::Complete;
    });
    if (pipeline < 0 || baseline < 0) {
      state.SkipWithError(("the job did not complete: " + jobs->jobs.back().error.value_or("?")).c_str());
      return;
    }
    state.SetIterationTime(pipeline);
  }
  const double hours = minutes / 60.0;
  state.counters["s_per_audio_hour"] = pipeline / hours;
  state.counters["share_of_audio_length"] = pipeline / (hours * 3600.0);
  state.counters["baseline_s_per_audio_hour"] = baseline / hours;
  state.counters["ratio_to_decode"] = baseline > 0 ? pipeline / baseline : 0;
}

// Ten minutes of two-track audio; the counters scale to an hour.
BENCHMARK(BM_TranscriptionPipeline)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
BENCHMARK_MAIN();
