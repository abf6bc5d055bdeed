#include "shell/recovery.h"

#include <algorithm>
#include <functional>
#include <thread>

#include "audio/buffer.h"
#include "encoding_status.h"
#include "recorder.h"
#include "storage/finalising.h"
#include "storage/metadata.h"
#include "storage/recording.h"
#include "storage/transcript.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "video/mp4.h"

namespace kivo::shell {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("kivo_lib"); }

// Any error while asking counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

std::string name_of(const fs::path& folder) {
  return folder.has_filename() ? text::to_valid_utf8(folder.filename().native()) : std::string();
}

// The change is made to what the file holds now, under the folder's lock; a folder without a
// metadata.json gets the listed record (a fresh one) with it. A write failure is ignored.
void store_metadata(const RecordingEntry& rec, const std::function<void(RecordingMetadata&)>& change) {
  const fs::path file = rec.path / kMetadataFile;
  auto updated = update_recording_metadata(file, change);
  if (updated || present(file)) return;
  auto guard = files::lock_folder(rec.path);
  if (present(file)) return;
  RecordingMetadata m = rec.metadata;
  change(m);
  (void)save_recording_metadata(m, file);
}

bool regular(const fs::path& p) { return files::is_regular(p); }

// The first work file that is there but is not a regular file of ours (a link, a pipe, a
// folder): nothing of such a recording is handed to a helper.
std::optional<fs::path> foreign_work_file(const fs::path& dir) {
  for (const fs::path& p : {dir / kMicWavFile, dir / kSystemWavFile, video::video_work_path(dir / kVideoFile)}) {
    std::error_code ec;
    const auto status = fs::symlink_status(p, ec);
    if (!ec && fs::exists(status) && !fs::is_regular_file(status)) return p;
  }
  return std::nullopt;
}

// Whether either work file holds a frame, after bringing headers that fell behind up to date.
// A file that cannot be measured counts as holding sound: the encoding will tell.
bool work_files_hold_sound(const fs::path& dir) {
  for (const char* wav : {kMicWavFile, kSystemWavFile}) {
    if (!regular(dir / wav)) continue;
    auto content = audio::repair_wav_lengths(dir / wav);
    if (!content || content->frames > 0) return true;
  }
  return false;
}

std::string audio_work_signature(const fs::path& dir) {
  const fs::path files[] = {dir / kSystemWavFile, dir / kMicWavFile};
  return work_files_signature(files);
}

std::string video_work_signature(const fs::path& dir) {
  const fs::path files[] = {video::video_work_path(dir / kVideoFile)};
  return work_files_signature(files);
}

struct PartOutcome {
  bool ran = false;  // a helper was run
  std::vector<FinishFailure> failures;
};

// Encodes the work files a cut-short recording or finalisation left: encodings that hold all of
// their WAV are kept and the WAVs removed, anything else is encoded again. Afterwards the stored
// length is what the tracks hold, by the rule the stop follows too.
PartOutcome finish_audio(const RecordingEntry& rec, const std::string& name, const RecoveryEnv& env) {
  const fs::path& dir = rec.path;
  const bool encoded_before = regular(dir / kSystemAudioFile) || regular(dir / kMicAudioFile);
  EncodeMode mode = encoded_before ? EncodeMode::KeepMatchingEncodings : EncodeMode::Fresh;
  if (!encoded_before) logger()->info("Recovery: encoding interrupted WAVs for {}", name);
  auto outcome = encode_recording_audio(dir / kSystemWavFile, dir / kMicWavFile, dir / kSystemAudioFile,
                                        dir / kMicAudioFile, dir / kMixedAudioFile, env.ffmpeg, mode);
  if (outcome.reused) {
    logger()->info("Recovery: the encodings of {} hold all of their work files; work files removed", name);
  } else if (encoded_before) {
    logger()->info("Recovery: encoding interrupted WAVs for {} again, as its encodings were not whole", name);
  }
  if (auto length = recording_length(outcome)) {
    store_metadata(rec, [&](RecordingMetadata& m) {
      m.duration_seconds = *length;
      m.encoding_error.reset();
    });
  }
  if (!outcome.audio_failed) return {outcome.encoded, {}};
  logger()->warn("Recovery: the audio of {} could not be encoded; its work files are kept", name);
  return {outcome.encoded, std::move(outcome.failures)};
}

// Makes the video a kill left in its work file playable; a work file without a frame goes.
PartOutcome finish_video(const RecordingEntry& rec, const std::string& name, const RecoveryEnv& env) {
  const fs::path video = rec.path / kVideoFile;
  const fs::path work = video::video_work_path(video);
  auto held = video::read_mp4_video(work);
  if (held && held->frames_held() == 0) {
    // Killed before the encoder's first fragment reached the disk: there is no video of it.
    logger()->warn("Recovery: no video was recorded for {}", name);
    std::error_code ec;
    fs::remove(work, ec);
    return {};
  }
  logger()->info("Recovery: restoring the video of {}", name);
  std::expected<video::Mp4Video, std::string> restored =
      held ? video::restore_video(work, video, env.ffmpeg) : std::unexpected(held.error());
  if (!restored) {
    logger()->warn("Recovery: the video of {} could not be restored ({}); its work file is kept", name,
                   restored.error());
    return {held.has_value(), {{"the video", "could not be made playable", restored.error()}}};
  }
  logger()->info("Recovery: the video of {} plays for {:.1f} s", name, restored->duration_seconds);
  return {true, {}};
}

// Records the facts of a finished video that the stop was cut short before it could.
void tell_video_facts(const RecordingEntry& rec) {
  auto v = video::read_mp4_video(rec.path / kVideoFile);
  if (!v || !v->plays()) return;
  store_metadata(rec, [&](RecordingMetadata& m) {
    m.has_video = true;
    m.video = VideoInfo{std::to_string(v->size.width) + "x" + std::to_string(v->size.height), v->frame_rate, v->codec};
  });
}

// Stores how this start's attempt at a part went, and says when it gave up on it.
void store_attempt(const RecordingEntry& rec, const std::string& name, FinishPart part,
                   const std::vector<FinishFailure>& failures, const std::string& files) {
  std::optional<UnfinishedPart> after;
  store_metadata(rec, [&](RecordingMetadata& m) {
    record_attempt(m, part, failures, files, true);
    after = part == FinishPart::Audio ? m.audio_unfinished : m.video_unfinished;
  });
  if (after && after->given_up) {
    logger()->warn("Recovery: the {} of {} failed at {} starts on the same files; it is not tried again: {}",
                   part == FinishPart::Audio ? "audio" : "video", name, after->failed_starts, after->reason);
  }
}

}  // namespace

RecoveryCounts recover_recordings(AppState& state, const std::shared_ptr<AppHandle>& app, const RecoveryEnv& env) {
  RecoveryCounts counts;
  const fs::path storage = state.settings.copy().storage_dir;
  auto recordings = scan_recordings(storage);
  if (!recordings) {
    logger()->warn("Recovery sweep: list_recordings failed: {}", recordings.error().to_string());
    return counts;
  }
  std::shared_ptr<RecoveryQueue> queue = env.queue ? env.queue(state) : nullptr;
  const auto finalising = env.finalising ? env.finalising : process_finalise_tracker();
  // Without an engine nothing can be queued, but interrupted recordings are still finished.
  bool engine_missing = false;

  for (const auto& rec : *recordings) {
    const fs::path& dir = rec.path;
    const RecordingMetadata& m = rec.metadata;
    auto busy = [&] { return state.recorder && state.recorder->is_busy_folder(dir); };
    if (auto foreign = foreign_work_file(dir)) {
      // Given to ffmpeg, a pipe would hold it (and every recording after it) for hours, and a
      // link would have it read and then delete what is not ours.
      if (!busy()) {
        logger()->warn("Recovery: {} of {} is not a regular file; the recording is left as it is", name_of(*foreign),
                       name_of(dir));
      }
      continue;
    }
    // The sound and the video are finished whatever became of the transcript: a live transcript
    // is saved while the stop still encodes and copies, and a failed transcription says nothing
    // about the files.
    const bool video_work = regular(video::video_work_path(dir / kVideoFile));
    const std::string video_files = video_work ? video_work_signature(dir) : std::string();
    const bool video_pending = video_work && worth_trying(m.video_unfinished, video_files);
    const bool untold_video = !m.has_video && regular(dir / kVideoFile);
    const bool wav = regular(dir / kMicWavFile) || regular(dir / kSystemWavFile);
    const bool audio_pending =
        wav && !work_files_left_on_purpose(m) && worth_trying(m.audio_unfinished, audio_work_signature(dir));
    const bool wants_transcript = !present(dir / transcription::kTranscriptJsonFile) &&
                                  !(m.transcription && m.transcription->status == TranscriptionPhase::Failed);
    auto has_audio = [&] { return regular(dir / kMicAudioFile) || regular(dir / kMixedAudioFile); };
    auto to_queue = [&] { return wants_transcript && !engine_missing && has_audio(); };
    if (!video_pending && !untold_video && !audio_pending && !to_queue()) continue;
    // A recording of this run is the recorder's until its finalisation ends.
    if (busy()) continue;

    const std::string name = name_of(dir);
    if (video_pending || untold_video || audio_pending) {
      // Marked while it is finished, so the pages say so and a transcription waits for it.
      FinaliseTracker::Mark mark(finalising, dir);
      bool told = false;
      auto tell_encoding = [&] {
        if (!told) emit_encoding_status(app, name, "encoding");
        told = true;
      };
      std::vector<FinishFailure> failures;
      bool ran = false, audio_failed = false;
      if (video_pending) {
        tell_encoding();
        PartOutcome picture = finish_video(rec, name, env);
        ran = ran || picture.ran;
        store_attempt(rec, name, FinishPart::Video, picture.failures, video_files);
        failures.insert(failures.end(), picture.failures.begin(), picture.failures.end());
      }
      if (video_pending || untold_video) tell_video_facts(rec);
      if (audio_pending && !work_files_hold_sound(dir)) {
        // Killed before the first pass of the writer: nothing of the call reached the disk. Said
        // once; the work files stay, as they are all there is of it.
        if (m.encoding_error != std::optional<std::string>(kNoAudioRecorded)) {
          logger()->warn("Recovery: no audio was recorded for {}", name);
          mark_no_audio(dir, m);
          emit_encoding_status(app, name, "failed", {no_audio_failure()});
        }
        store_metadata(rec, [](RecordingMetadata& r) { r.work_files_kept = true; });
      } else if (audio_pending) {
        tell_encoding();
        PartOutcome sound = finish_audio(rec, name, env);
        ran = ran || sound.ran;
        audio_failed = !sound.failures.empty();
        store_attempt(rec, name, FinishPart::Audio, sound.failures, audio_work_signature(dir));
        // Work files a whole encoding left are left by design (a track without the other).
        const bool left = regular(dir / kSystemWavFile) || regular(dir / kMicWavFile);
        if (!audio_failed && left) store_metadata(rec, [](RecordingMetadata& r) { r.work_files_kept = true; });
        failures.insert(failures.end(), sound.failures.begin(), sound.failures.end());
      }
      if (ran) ++counts.encoded;
      if (told) emit_encoding_status(app, name, audio_failed ? "failed" : "complete", failures);
    }
    if (!to_queue()) continue;

    logger()->info("Recovery: re-enqueueing transcription for {}", name);
    if (queue && queue->enqueue_if_engine_ready(dir, app)) {
      ++counts.queued;
    } else {
      logger()->warn("Recovery: transcription engine not ready, skipping {}", name);
      engine_missing = true;
    }
  }

  if (counts.encoded != 0 || counts.queued != 0) {
    logger()->info("Recovery sweep: encoded {} recording(s), queued {} for transcription", counts.encoded,
                   counts.queued);
  }
  return counts;
}

void recovery_sweep(const ThreadContext& ctx, const RecoveryEnv& env) {
  try {
    if (env.sleep) {
      env.sleep(kRecoveryDelay);
    } else {
      std::this_thread::sleep_for(kRecoveryDelay);
    }
    auto state = ctx.state ? ctx.state() : nullptr;
    if (!state) return;
    recover_recordings(*state, ctx.app, env);
  } catch (const std::exception& e) {
    logger()->error("Recovery sweep failed: {}", e.what());
  } catch (...) {
    logger()->error("Recovery sweep failed");
  }
}

ThreadBody recovery_sweep_body(RecoveryEnv env) {
  return [env = std::move(env)](ThreadContext ctx) { recovery_sweep(ctx, env); };
}

}  // namespace kivo::shell
