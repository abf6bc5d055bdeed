/*
 * Turns one recording folder into saved transcript files, reporting each stage to the job record
 * and the pages. Job::run drives it: it waits for audio, resamples to temporary WAVs in the
 * folder, runs whisper on both tracks or on one file, adds speaker labels and gap markers, writes
 * the files and then starts the summary. The first failure of a required step ends the job through
 * Job::fail, while speaker labelling, metadata updates and the summary may fail without stopping
 * it. The helpers at the top and the public functions at the end choose audio by a fixed order of
 * names and a minimum size.
 */
#include "transcription/pipeline.h"

#include <array>
#include <iostream>

#include "ai/prompts.h"
#include "app_handle.h"
#include "config.h"
#include "storage/merge_suggestion.h"
#include "storage/metadata.h"
#include "storage/recording.h"
#include "util/files.h"
#include "util/log.h"
#include "util/parallel.h"

namespace kivo::transcription {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get(kQueueLogTarget); }

// The size must exceed the limit, so a file of 1000 bytes is refused and one of 1001 accepted. The
// error check after file_size matters because a failed call returns the largest uintmax_t, which
// would pass as a huge file when the file vanishes between the two calls.
bool large_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec) || ec) return false;
  auto size = fs::file_size(p, ec);
  return !ec && size > kMinAudioBytes;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Removes a work file however the step that made it ends.
struct WorkFile {
  // A copy of this struct would delete the same file when it goes out of scope, so keep one owner
  // for each path.
  fs::path path;
  ~WorkFile() { remove_quietly(path); }
};

std::optional<fs::path> system_track(const fs::path& folder) {
  const std::array<fs::path, 2> candidates = {folder / kSystemAudioFile, folder / kSystemWavFile};
  return first_large_file(candidates);
}

std::optional<fs::path> mic_track(const fs::path& folder) {
  const std::array<fs::path, 2> candidates = {folder / kMicAudioFile, folder / kMicWavFile};
  return first_large_file(candidates);
}

void set_metadata_status(const fs::path& folder, const std::string& engine, const std::string& model,
                         TranscriptionPhase phase, std::optional<std::string> language) {
  // A metadata.json that cannot be read or written does not stop the job.
  (void)update_recording_metadata(folder / kMetadataFile, [&](RecordingMetadata& m) {
    // Replaces the whole transcription entry, so passing no language also clears one left by an
    // earlier run.
    m.transcription = TranscriptionInfo{engine, model, phase, language};
  });
}

// Holds references only: the task, the worker and its environment must outlive the job, and
// worker.env must not be null because the constructor dereferences it.
class Job {
 public:
  Job(const TranscriptionJobSpec& task, const TranscriptionWorker& worker)
      : task_(task), worker_(worker), env_(*worker.env) {}

  void run() {
    progress(kProgressPreparing);
    send("in_progress", std::nullopt);
    set_metadata_status(task_.folder, task_.engine, task_.model_name, TranscriptionPhase::InProgress, std::nullopt);

    auto audio = wait_for_audio();
    if (!audio) return fail(kNoAudioMessage);

    // The tracks are looked up after the wait, since files seen earlier could have been WAVs about
    // to be replaced by their encoded form.
    auto system = system_track(task_.folder);
    auto mic = mic_track(task_.folder);
    progress(kProgressResampling);

    TranscriptOutput transcript;
    // With both tracks present the mixed file is ignored, because separate tracks tell the two
    // sides apart. With only one of them, the file found by wait_for_audio is used, which is
    // audio.m4a when that is large enough.
    if (system && mic) {
      WorkFile system_work{task_.folder / kWhisperSystemFile};
      WorkFile mic_work{task_.folder / kWhisperMicFile};
      // Each resample keeps one core busy for minutes after a long call: both run at once.
      std::expected<void, audio::AudioError> system_resampled, mic_resampled;
      // Each task writes only its own result variable, so the two need no lock between them. The
      // results are checked after both have been run.
      const std::function<void()> resamples[] = {
          [&] { system_resampled = audio::resample_16k_mono(*system, system_work.path, env_.ffmpeg); },
          [&] { mic_resampled = audio::resample_16k_mono(*mic, mic_work.path, env_.ffmpeg); }};
      parallel::run_bounded(resamples, env_.ffmpeg.side_by_side);
      if (!system_resampled) return fail("System resample failed: " + system_resampled.error().to_string());
      if (!mic_resampled) return fail("Mic resample failed: " + mic_resampled.error().to_string());
      progress(kProgressBothChannels);
      auto out = transcribe_dual(system_work.path, mic_work.path, task_.model_file, task_.language, env_.engine);
      // Removed before the result is checked, so the WAVs go early on success and failure alike.
      // The WorkFile destructors then find nothing, which remove_quietly ignores.
      remove_quietly(system_work.path);
      remove_quietly(mic_work.path);
      if (!out) return fail("Transcription failed: " + out.error().to_string());
      transcript = std::move(*out);
      identify_speakers(transcript);
    } else {
      WorkFile input_work{task_.folder / kWhisperInputFile};
      if (auto r = audio::resample_16k_mono(*audio, input_work.path, env_.ffmpeg); !r) {
        return fail("Resample failed: " + r.error().to_string());
      }
      progress(kProgressTranscribing);
      auto out = run_whisper(input_work.path, task_.model_file, task_.language, env_.engine);
      remove_quietly(input_work.path);
      if (!out) return fail("Transcription failed: " + out.error().to_string());
      transcript = std::move(*out);
    }

    // Markers go in after speaker labelling, so the labeller sees only spoken segments, and before
    // the write, so they reach the saved files.
    if (auto m = load_recording_metadata(task_.folder / kMetadataFile); m && m->merged_from) {
      insert_gap_markers(transcript.segments, std::span<const MergedPart>(*m->merged_from));
    }

    {
      // Under the folder's lock: a speaker rename rewrites these files under it too.
      auto lock = files::lock_folder(task_.folder);
      if (auto w = write_transcript_files(task_.folder, transcript); !w) {
        // Released first so that fail updates the job, the pages and metadata.json outside this
        // lock.
        lock.unlock();
        return fail("Failed to save transcript: " + w.error().to_string());
      }
    }
    // Complete is recorded only once the files are written, and the job record is updated before
    // the event goes out, so a page that reacts to the event finds both in place.
    set_metadata_status(task_.folder, task_.engine, task_.model_name, TranscriptionPhase::Complete,
                        transcript.language);

    update_transcription_job(*worker_.jobs, task_.job_id, TranscriptionJobStatus::Complete, std::nullopt,
                             std::string(kProgressComplete));
    send("complete", std::nullopt);
    summarise(transcript);
  }

 private:
  void progress(const char* text) {
    update_transcription_job(*worker_.jobs, task_.job_id, TranscriptionJobStatus::InProgress, std::nullopt,
                             std::string(text));
  }

  void send(std::string_view status, const std::optional<std::string>& error) {
    emit_transcription_status(worker_.app.get(), task_.dir_name, status, error);
  }

  void fail(const std::string& text) {
    logger()->warn("Transcription of {} failed: {}", task_.dir_name, text);
    update_transcription_job(*worker_.jobs, task_.job_id, TranscriptionJobStatus::Failed, text, std::nullopt);
    send("failed", text);
    mark_transcription_failed(task_.folder, task_.model_name, task_.engine);
  }

  // A folder the recorder is finalising gets its audio when the finalise ends: until then its
  // WAVs are being encoded and deleted. Other folders get the bounded looks.
  std::optional<fs::path> wait_for_audio() {
    if (env_.finalising && env_.finalising->finalising(task_.folder)) {
      progress(kProgressWaiting);
      if (env_.finalising->wait_until_finalised(task_.folder, env_.finalise_limit)) {
        return find_transcription_audio(task_.folder);
      }
      logger()->warn("{} is still being finalised; looking for its audio anyway", task_.dir_name);
    }
    auto found = find_transcription_audio(task_.folder);
    if (found) return found;
    progress(kProgressWaiting);
    // One look has already been made, so a folder without audio gets 16 looks over about 30
    // seconds (15 pauses of 2 seconds) before the job fails.
    for (int look = 0; look < kAudioLooks; ++look) {
      env_.sleep(kAudioLookPause);
      if ((found = find_transcription_audio(task_.folder))) return found;
    }
    return std::nullopt;
  }

  std::optional<fs::path> app_data() const {
    if (worker_.app) return worker_.app->app_data_dir();
    return env_.engine.app_data_dir;
  }

  // Every early return leaves the transcript as whisper's run labelled it, and the job carries on.
  void identify_speakers(TranscriptOutput& transcript) {
    if (!env_.speakers) return;
    auto data = app_data();
    if (!data) return;
    if (!env_.load_settings(*data).diarisation_enabled) return;
    progress(kProgressSpeakers);
    WorkFile system_work{task_.folder / kWhisperSystemFile};
    // The run has already removed its system WAV by now, so the track is normally resampled again
    // here, and this function's own WorkFile deletes it afterwards.
    if (!files::exists(system_work.path)) {
      auto system = system_track(task_.folder);
      if (!system) return;
      if (!audio::resample_16k_mono(*system, system_work.path, env_.ffmpeg)) return;
    }
    std::optional<fs::path> models;
    if (std::error_code ec; fs::is_directory(*data / "diarisation-models", ec)) models = *data / "diarisation-models";
    auto labelled = env_.speakers->label(transcript.segments, system_work.path, models);
    if (!labelled) {
      std::cerr << "[diarisation] Failed (non-fatal): " << labelled.error() << "\n";
      return;
    }
    std::cerr << "[diarisation] " << labelled->speakers << " speakers detected, " << labelled->turns << " segments\n";
  }

  void summarise(const TranscriptOutput& transcript) {
    auto data = app_data();
    if (!data) return;
    AppConfig config = env_.load_settings(*data);
    if (!config.auto_summarise) return;
    logger()->info("Auto-summarising recording {}", task_.dir_name);
    // The transcript is saved and the job already reported complete, so an exception here is
    // logged rather than passed on to the worker.
    try {
      env_.start_summary(worker_.app, task_.folder, config.ai_model, ai::prompt_transcript(transcript.segments));
    } catch (const std::exception& e) {
      logger()->warn("Could not start the automatic summary of {}: {}", task_.dir_name, e.what());
    }
  }

  const TranscriptionJobSpec& task_;
  const TranscriptionWorker& worker_;
  const QueueEnvironment& env_;
};

}  // namespace

std::optional<fs::path> first_large_file(std::span<const fs::path> paths) {
  for (const auto& p : paths) {
    if (large_file(p)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> find_transcription_audio(const fs::path& folder) {
  // Order decides: with audio.m4a at 1000 bytes and audio_system.m4a at 40000, the first is too
  // small and the second is returned. The microphone WAV comes before its encoded file here, the
  // reverse of mic_track.
  const std::array<fs::path, 5> candidates = {folder / kMixedAudioFile, folder / kSystemAudioFile,
                                              folder / kSystemWavFile, folder / kMicWavFile, folder / kMicAudioFile};
  return first_large_file(candidates);
}

// Takes the model before the engine, while set_metadata_status takes the engine first. Both are
// strings, so the compiler would not notice a swap.
void mark_transcription_failed(const fs::path& folder, const std::string& model_name, const std::string& engine) {
  set_metadata_status(folder, engine, model_name, TranscriptionPhase::Failed, std::nullopt);
}

void process_transcription_job(const TranscriptionJobSpec& task, const TranscriptionWorker& worker) {
  Job(task, worker).run();
}

}  // namespace kivo::transcription
