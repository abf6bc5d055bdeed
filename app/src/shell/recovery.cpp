#include "shell/recovery.h"

#include <algorithm>
#include <functional>
#include <thread>

#include "audio/buffer.h"
#include "encoding_status.h"
#include "platform/threads.h"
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

// The length by the rule the stop follows, and the gaps as the finished tracks hold them: a gap a
// kill left open ends where its track ends, and a track shorter than the other lacks its end.
void store_track_facts(const RecordingEntry& rec, std::optional<double> length, const TrackLengths& tracks) {
  auto gaps = finished_gaps(rec.metadata.gaps.value_or(std::vector<RecordingGap>{}), tracks);
  if (!length && gaps == rec.metadata.gaps.value_or(std::vector<RecordingGap>{})) return;
  store_metadata(rec, [&](RecordingMetadata& m) {
    if (length) {
      m.duration_seconds = *length;
      m.encoding_error.reset();
    }
    // Made from what the file holds now: gaps stored since the scan are not lost.
    auto now = finished_gaps(m.gaps.value_or(std::vector<RecordingGap>{}), tracks);
    if (now.empty()) return;
    m.has_gaps = true;
    m.gaps = std::move(now);
  });
}

// Whether a finished recording lacks facts its stop could not store (a full disk): a gap stored
// open while the call ran says the stop's last word on it is missing, and with it perhaps the length.
bool facts_missing(const RecordingMetadata& m) {
  return m.gaps && std::ranges::any_of(*m.gaps, [](const RecordingGap& g) { return !g.end_seconds; });
}

// Measures the encoded tracks of a recording whose stop could not store what they hold.
void finish_facts(const RecordingEntry& rec, const std::string& name, const RecoveryEnv& env) {
  TrackLengths tracks;
  for (auto [file, length] : {std::pair{kSystemAudioFile, &tracks.system}, {kMicAudioFile, &tracks.mic}}) {
    if (!regular(rec.path / file)) continue;
    if (auto measured = audio::audio_duration(rec.path / file, env.ffmpeg)) *length = *measured;
  }
  if (!tracks.system && !tracks.mic) return;
  const double longest = std::max(tracks.system.value_or(0.0), tracks.mic.value_or(0.0));
  logger()->info("Recovery: storing what the tracks of {} hold ({:.1f} s)", name, longest);
  store_track_facts(rec, rec.metadata.duration_seconds ? std::nullopt : std::optional(longest), tracks);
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
  store_track_facts(rec, recording_length(outcome), outcome.tracks);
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

// Stores how this start's attempt at a part went, and says when it gave up on it. What could not
// be stored is remembered for the pages all the same: at a start while the disk is still full,
// the failure itself is all there is to tell.
void store_attempt(const RecordingEntry& rec, const std::string& name, FinishPart part,
                   const std::vector<FinishFailure>& failures, const std::string& files) {
  std::optional<UnfinishedPart> after;
  bool changed = false;
  store_metadata(rec, [&](RecordingMetadata& m) {
    record_attempt(m, part, failures, files, true);
    after = part == FinishPart::Audio ? m.audio_unfinished : m.video_unfinished;
    changed = true;
  });
  if (!changed) {
    RecordingMetadata m = rec.metadata;
    record_attempt(m, part, failures, files, true);
    after = part == FinishPart::Audio ? m.audio_unfinished : m.video_unfinished;
  }
  remember_attempt(rec.path, part, after);
  if (after && after->given_up) {
    logger()->warn("Recovery: the {} of {} failed at {} starts on the same files; it is not tried again: {}",
                   part == FinishPart::Audio ? "audio" : "video", name, after->failed_starts, after->reason);
  }
}

// What of a recording the recovery finishes when it comes to it.
struct Pending {
  bool video = false;         // a video left in its work file
  bool untold_video = false;  // a finished video whose facts the stop was cut short before
  bool audio = false;         // sound left in its work files
  bool facts = false;         // finished sound whose length or gap ends the stop could not store
  std::string video_files;
  bool any() const { return video || untold_video || audio || facts; }
};

// A part given up on its files is left out until they change.
Pending pending_parts(const RecordingEntry& rec) {
  const fs::path& dir = rec.path;
  const RecordingMetadata& m = rec.metadata;
  Pending p;
  const bool video_work = regular(video::video_work_path(dir / kVideoFile));
  p.video_files = video_work ? video_work_signature(dir) : std::string();
  p.video = video_work && worth_trying(m.video_unfinished, p.video_files);
  p.untold_video = !m.has_video && regular(dir / kVideoFile);
  const bool wav = regular(dir / kMicWavFile) || regular(dir / kSystemWavFile);
  p.audio = wav && !work_files_left_on_purpose(m) && worth_trying(m.audio_unfinished, audio_work_signature(dir));
  p.facts = !wav && facts_missing(m) && (regular(dir / kSystemAudioFile) || regular(dir / kMicAudioFile));
  return p;
}

// Finishes the parts, with the folder marked by the caller, and tells the pages how it went.
void finish_pending(const RecordingEntry& rec, const Pending& p, const std::shared_ptr<AppHandle>& app,
                    const RecoveryEnv& env, RecoveryCounts& counts) {
  const fs::path& dir = rec.path;
  const RecordingMetadata& m = rec.metadata;
  const std::string name = name_of(dir);
  bool told = false;
  auto tell_encoding = [&] {
    if (!told) emit_encoding_status(app, name, "encoding");
    told = true;
  };
  std::vector<FinishFailure> failures;
  bool ran = false, audio_failed = false;
  if (p.video) {
    tell_encoding();
    PartOutcome picture = finish_video(rec, name, env);
    ran = ran || picture.ran;
    store_attempt(rec, name, FinishPart::Video, picture.failures, p.video_files);
    failures.insert(failures.end(), picture.failures.begin(), picture.failures.end());
  }
  if (p.video || p.untold_video) tell_video_facts(rec);
  if (p.audio && !work_files_hold_sound(dir)) {
    // Killed before the first pass of the writer: nothing of the call reached the disk. Said
    // once; the work files stay, as they are all there is of it.
    if (m.encoding_error != std::optional<std::string>(kNoAudioRecorded)) {
      logger()->warn("Recovery: no audio was recorded for {}", name);
      mark_no_audio(dir, m);
      emit_encoding_status(app, name, "failed", {no_audio_failure()});
    }
    store_metadata(rec, [](RecordingMetadata& r) { r.work_files_kept = true; });
  } else if (p.audio) {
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
  if (p.facts) finish_facts(rec, name, env);
  if (ran) ++counts.encoded;
  if (told) emit_encoding_status(app, name, audio_failed ? "failed" : "complete", failures);
}

bool wants_transcript(const RecordingEntry& rec) {
  return !present(rec.path / transcription::kTranscriptJsonFile) &&
         !(rec.metadata.transcription && rec.metadata.transcription->status == TranscriptionPhase::Failed);
}

bool has_audio(const fs::path& dir) { return regular(dir / kMicAudioFile) || regular(dir / kMixedAudioFile); }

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
    const Pending pending = pending_parts(rec);
    auto to_queue = [&] { return wants_transcript(rec) && !engine_missing && has_audio(dir); };
    if (!pending.any() && !to_queue()) continue;
    // A recording of this run is the recorder's until its finalisation ends.
    if (busy()) continue;

    const std::string name = name_of(dir);
    if (pending.any()) {
      // Marked while it is finished, so the pages say so and a transcription waits for it; one
      // that is being finished already (tried again from the pages) is left to that.
      if (!finalising->try_begin(dir)) continue;
      FinaliseTracker::Mark mark(finalising, dir, std::adopt_lock);
      finish_pending(rec, pending, app, env, counts);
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

std::expected<void, std::string> finish_part_again(const std::shared_ptr<AppState>& state,
                                                   const std::shared_ptr<AppHandle>& app, const RecoveryEnv& env,
                                                   const fs::path& folder, FinishPart part) {
  if (state->recorder && state->recorder->is_busy_folder(folder)) return std::unexpected(std::string(kBeingFinished));
  const auto finalising = env.finalising ? env.finalising : process_finalise_tracker();
  if (!finalising->try_begin(folder)) return std::unexpected(std::string(kBeingFinished));
  auto mark = std::make_shared<FinaliseTracker::Mark>(finalising, folder, std::adopt_lock);

  RecordingEntry rec{new_recording_metadata(), folder};
  if (auto loaded = load_recording_metadata(folder / kMetadataFile)) rec.metadata = std::move(*loaded);
  auto record_of = [part](RecordingMetadata& m) -> std::optional<UnfinishedPart>& {
    return part == FinishPart::Audio ? m.audio_unfinished : m.video_unfinished;
  };
  // The user asks for a try whatever the starts before found: the count starts again.
  auto cleared = [](std::optional<UnfinishedPart>& r) {
    if (!r) return;
    r->failed_starts = 0;
    r->given_up = false;
    r->fault.clear();
  };
  if (auto known = remembered_attempt(folder, part)) record_of(rec.metadata) = *known;
  cleared(record_of(rec.metadata));
  Pending pending = pending_parts(rec);
  if (part == FinishPart::Audio) {
    pending.video = pending.untold_video = false;
  } else {
    pending.audio = pending.facts = false;
  }
  if (!pending.any()) {
    return std::unexpected(std::string(part == FinishPart::Audio ? kNoSoundToFinish : kNoVideoToFinish));
  }
  store_metadata(rec, [&](RecordingMetadata& m) { cleared(record_of(m)); });
  remember_attempt(folder, part, record_of(rec.metadata));

  try {
    std::thread([state, app, env, rec, pending, part, mark]() mutable {
      platform::set_current_thread_name("kivo-finish");
      try {
        logger()->info("Recovery: trying the {} of {} again", part == FinishPart::Audio ? "audio" : "video",
                       name_of(rec.path));
        RecoveryCounts counts;
        finish_pending(rec, pending, app, env, counts);
        // The transcription waits for the mark: it ends first.
        mark.reset();
        if (part != FinishPart::Audio || !wants_transcript(rec) || !has_audio(rec.path)) return;
        std::shared_ptr<RecoveryQueue> queue = env.queue ? env.queue(*state) : nullptr;
        if (queue && queue->enqueue_if_engine_ready(rec.path, app)) {
          logger()->info("Recovery: re-enqueueing transcription for {}", name_of(rec.path));
        }
      } catch (const std::exception& e) {
        logger()->error("Recovery of {} failed: {}", name_of(rec.path), e.what());
      } catch (...) {
        logger()->error("Recovery of {} failed", name_of(rec.path));
      }
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("Failed to start finishing the recording: ") + e.what());
  }
  return {};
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
