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

// Whether either work file holds a frame, after bringing headers that fell behind up to date.
// A file that cannot be measured counts as holding sound: the encoding will tell.
bool work_files_hold_sound(const fs::path& dir) {
  for (const char* wav : {kMicWavFile, kSystemWavFile}) {
    if (!present(dir / wav)) continue;
    auto content = audio::repair_wav_lengths(dir / wav);
    if (!content || content->frames > 0) return true;
  }
  return false;
}

// Finishes the work files a cut-short recording or finalisation left: encodings that hold all
// of their WAV are kept and the WAVs removed, anything else is encoded again. Afterwards the
// stored length is what the tracks hold. Answers whether an encoding was run.
bool finish_work_files(const RecordingEntry& rec, const std::string& name, const std::shared_ptr<AppHandle>& app,
                       const RecoveryEnv& env) {
  const fs::path& dir = rec.path;
  if (!work_files_hold_sound(dir)) {
    // Killed before the first pass of the writer: nothing of the call reached the disk. Said
    // once; the work files stay, as they are all there is of it.
    if (rec.metadata.encoding_error) return false;
    logger()->warn("Recovery: no audio was recorded for {}", name);
    mark_no_audio(dir, rec.metadata);
    emit_encoding_status(app, name, "failed", {kNoAudioRecorded});
    return false;
  }

  const bool encoded_before = present(dir / kSystemAudioFile) || present(dir / kMicAudioFile);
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
  emit_encoding_status(app, name, outcome.audio_failed ? "failed" : "complete", outcome.errors);
  return outcome.encoded;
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
    // Work files that remain were never finished with: not encoded, or not known to be encoded
    // whole (a finalisation cut short between its encodes and their check).
    const bool wav = present(dir / kMicWavFile) || present(dir / kSystemWavFile);
    auto has_audio = [&] { return present(dir / kMicAudioFile) || present(dir / kMixedAudioFile); };
    if (!wav && (engine_missing || !has_audio())) continue;
    // A recording of this run is the recorder's until its finalisation ends.
    if (state.recorder && state.recorder->is_busy_folder(dir)) continue;

    const std::string name = name_of(dir);
    if (wav && finish_work_files(rec, name, app, env)) ++counts.encoded;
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
