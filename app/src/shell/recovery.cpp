#include "shell/recovery.h"

#include <algorithm>
#include <functional>
#include <thread>

#include "audio/buffer.h"
#include "encoding_status.h"
#include "recorder.h"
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

// Whether the path names a regular file itself; a link to one does not count.
bool regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec)) && !ec;
}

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

struct WorkOutcome {
  bool encoded = false;  // a helper was run
  bool kept = false;     // work files stay that a later start should leave as they are
};

// Finishes the work files a cut-short recording or finalisation left: encodings that hold all
// of their WAV are kept and the WAVs removed, anything else is encoded again. Afterwards the
// stored length is what the tracks hold.
WorkOutcome finish_work_files(const RecordingEntry& rec, const std::string& name, const std::shared_ptr<AppHandle>& app,
                              const RecoveryEnv& env) {
  const fs::path& dir = rec.path;
  if (!work_files_hold_sound(dir)) {
    // Killed before the first pass of the writer: nothing of the call reached the disk. Said
    // once; the work files stay, as they are all there is of it.
    if (rec.metadata.encoding_error) return {false, true};
    logger()->warn("Recovery: no audio was recorded for {}", name);
    mark_no_audio(dir, rec.metadata);
    emit_encoding_status(app, name, "failed", {kNoAudioRecorded});
    return {false, true};
  }

  const bool encoded_before = regular(dir / kSystemAudioFile) || regular(dir / kMicAudioFile);
  EncodeMode mode = encoded_before ? EncodeMode::KeepMatchingEncodings : EncodeMode::Fresh;
  if (!encoded_before) logger()->info("Recovery: encoding interrupted WAVs for {}", name);
  emit_encoding_status(app, name, "encoding");
  auto outcome = encode_recording_audio(dir / kSystemWavFile, dir / kMicWavFile, dir / kSystemAudioFile,
                                        dir / kMicAudioFile, dir / kMixedAudioFile, env.ffmpeg, mode);
  if (outcome.reused) {
    logger()->info("Recovery: the encodings of {} hold all of their work files; work files removed", name);
  } else if (encoded_before) {
    logger()->info("Recovery: encoding interrupted WAVs for {} again, as its encodings were not whole", name);
  }
  if (outcome.longest_track && *outcome.longest_track > 0) {
    const double seconds = *outcome.longest_track;
    store_metadata(rec, [&](RecordingMetadata& m) {
      m.duration_seconds = seconds;
      m.encoding_error.reset();
    });
  }
  if (outcome.audio_failed) {
    // Failed at the stop or cut short, and failed again now: it is not tried at every start.
    logger()->warn("Recovery: the audio of {} could not be encoded; its work files are kept", name);
    const bool no_track = !regular(dir / kSystemAudioFile) && !regular(dir / kMicAudioFile);
    std::string why;
    for (const auto& e : outcome.errors) why += (why.empty() ? "" : "; ") + e;
    store_metadata(rec, [&](RecordingMetadata& m) {
      if (no_track) m.encoding_error = why;
    });
  }
  emit_encoding_status(app, name, outcome.audio_failed ? "failed" : "complete", outcome.errors);
  const bool left = regular(dir / kSystemWavFile) || regular(dir / kMicWavFile);
  return {outcome.encoded, left};
}

// Makes the video a kill left in its work file playable, or records the facts of a finished one
// whose stop was cut short before it could; a video.mp4 that does not play is not told of.
WorkOutcome finish_video(const RecordingEntry& rec, const std::string& name, const RecoveryEnv& env) {
  const fs::path video = rec.path / kVideoFile;
  const fs::path work = video::video_work_path(video);
  auto store_facts = [&](const video::Mp4Video& v) {
    store_metadata(rec, [&](RecordingMetadata& m) {
      m.has_video = true;
      m.video = VideoInfo{std::to_string(v.size.width) + "x" + std::to_string(v.size.height), v.frame_rate, v.codec};
    });
  };
  if (!regular(work)) {
    if (auto v = video::read_mp4_video(video); v && v->plays()) store_facts(*v);
    return {};
  }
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
    return {held.has_value(), true};
  }
  store_facts(*restored);
  logger()->info("Recovery: the video of {} plays for {:.1f} s", name, restored->duration_seconds);
  return {true, false};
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
  // Without an engine nothing can be queued, but interrupted recordings are still encoded.
  bool engine_missing = false;

  for (const auto& rec : *recordings) {
    const fs::path& dir = rec.path;
    if (present(dir / transcription::kTranscriptJsonFile)) continue;
    if (rec.metadata.transcription && rec.metadata.transcription->status == TranscriptionPhase::Failed) continue;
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
    // Work files that remain were never finished with: not encoded, or not known to be encoded
    // whole (a finalisation cut short between its encodes and their check), unless a finished
    // finalisation or an earlier start left them on purpose.
    const bool wav = regular(dir / kMicWavFile) || regular(dir / kSystemWavFile);
    const bool video_work = regular(video::video_work_path(dir / kVideoFile));
    const bool untold_video = !rec.metadata.has_video && regular(dir / kVideoFile);
    const bool pending = !rec.metadata.work_files_kept && (wav || video_work || untold_video);
    auto has_audio = [&] { return regular(dir / kMicAudioFile) || regular(dir / kMixedAudioFile); };
    if (!pending && (engine_missing || !has_audio())) continue;
    // A recording of this run is the recorder's until its finalisation ends.
    if (busy()) continue;

    const std::string name = name_of(dir);
    if (pending) {
      WorkOutcome video = finish_video(rec, name, env);
      WorkOutcome audio = wav ? finish_work_files(rec, name, app, env) : WorkOutcome{};
      if (video.encoded || audio.encoded) ++counts.encoded;
      if (video.kept || audio.kept) store_metadata(rec, [](RecordingMetadata& m) { m.work_files_kept = true; });
    }
    if (engine_missing || !has_audio()) continue;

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
