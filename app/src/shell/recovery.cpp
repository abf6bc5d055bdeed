#include "shell/recovery.h"

#include <algorithm>
#include <thread>

#include "audio/buffer.h"
#include "recorder.h"
#include "storage/metadata.h"
#include "storage/recording.h"
#include "storage/transcript.h"
#include "util/files.h"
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

// The duration is added to what the file holds now, under the folder's lock; a folder without
// a metadata.json gets the listed record (a fresh one) with it. A write failure is ignored.
void store_duration(const RecordingEntry& rec, double seconds) {
  const fs::path file = rec.path / kMetadataFile;
  auto updated = update_recording_metadata(file, [&](RecordingMetadata& m) { m.duration_seconds = seconds; });
  if (updated || present(file)) return;
  auto guard = files::lock_folder(rec.path);
  if (present(file)) return;
  RecordingMetadata m = rec.metadata;
  m.duration_seconds = seconds;
  (void)save_recording_metadata(m, file);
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
    const bool wav = present(dir / kMicWavFile) || present(dir / kSystemWavFile);
    auto has_audio = [&] { return present(dir / kMicAudioFile) || present(dir / kMixedAudioFile); };
    const bool needs_encoding = !has_audio() && wav;
    if (!needs_encoding && (engine_missing || !has_audio())) continue;
    // A recording of this run is the recorder's until its finalisation ends.
    if (state.recorder && state.recorder->is_busy_folder(dir)) continue;

    const std::string name = name_of(dir);
    if (needs_encoding) {
      logger()->info("Recovery: encoding interrupted WAVs for {}", name);
      // Measured before the encoding, which removes the work files once it succeeded. The
      // header says how much the capture wrote; decoding hours of audio to learn it would not.
      std::optional<double> measured;
      if (!rec.metadata.duration_seconds) {
        double longest = 0.0;
        for (const char* wav_file : {kMicWavFile, kSystemWavFile}) {
          longest = std::max(longest, audio::wav_duration(dir / wav_file).value_or(0.0));
        }
        measured = longest;
      }
      (void)encode_recording_audio(dir / kSystemWavFile, dir / kMicWavFile, dir / kSystemAudioFile, dir / kMicAudioFile,
                                   dir / kMixedAudioFile, env.ffmpeg);
      ++counts.encoded;
      if (measured && *measured > 0) store_duration(rec, *measured);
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
