#include "commands/library.h"

#include <algorithm>
#include <unordered_set>

#include "app.h"
#include "app_handle.h"
#include "audio/buffer.h"
#include "commands/folders.h"
#include "commands/table.h"
#include "recorder.h"
#include "storage/finalising.h"
#include "storage/merging.h"
#include "storage/recording.h"
#include "storage/recording_index.h"
#include "storage/transcript.h"
#include "util/files.h"
#include "util/text.h"
#include "util/time.h"
#include "video/mp4.h"

namespace kivo::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnnamedApp = "recording";

// A work file holds no sound before the writer's first batch: its header alone (for good, when
// the recording was cut off before that) is no track a player can play, nor is a file that is no
// WAV. Encodings are made only from sound, so they count as they are.
bool holds_sound(const fs::path& file) {
  if (file.extension() != ".wav") return true;
  auto seconds = audio::wav_duration(file);
  return seconds && *seconds > 0;
}

std::optional<std::string> first_track(const fs::path& folder, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (files::exists(folder / name) && holds_sound(folder / name)) return path_text(folder / name);
  }
  return std::nullopt;
}

// What of a recording is not finished. A part is being finished while the recorder or the
// recovery is at it; else it waits for the next start unless it was given up on these files.
std::vector<UnfinishedView> unfinished_parts(const fs::path& folder, const RecordingMetadata& m, bool finishing) {
  std::vector<UnfinishedView> out;
  auto add = [&](const char* part, const std::optional<UnfinishedPart>& record, const std::string& files,
                 std::optional<std::string> fallback_reason) {
    UnfinishedView v;
    v.part = part;
    v.state = finishing ? "finishing" : !worth_trying(record, files) ? "given_up" : "next_start";
    if (!finishing) v.reason = record ? std::optional(record->reason) : std::move(fallback_reason);
    out.push_back(std::move(v));
  };
  const fs::path wavs[] = {folder / kSystemWavFile, folder / kMicWavFile};
  const bool wav = files::is_regular(wavs[0]) || files::is_regular(wavs[1]);
  // A recording without a frame of sound has nothing to finish; the detail says so by itself.
  const bool no_sound = m.encoding_error == std::optional<std::string>(kNoAudioRecorded);
  if (wav && !no_sound && !work_files_left_on_purpose(m)) {
    std::optional<std::string> old_reason;
    if (m.encoding_error && *m.encoding_error != kNoAudioRecorded) {
      // Stored by versions before `audio_unfinished`, as the failures' own texts.
      const FinishFailure told[] = {{"the audio", "could not be encoded", *m.encoding_error}};
      old_reason = failure_sentences(told);
    }
    add("audio", m.audio_unfinished, work_files_signature(wavs), std::move(old_reason));
  }
  const fs::path work[] = {video::video_work_path(folder / kVideoFile)};
  if (files::is_regular(work[0])) add("video", m.video_unfinished, work_files_signature(work), std::nullopt);
  return out;
}

// "inprogress" is the stored name of the phase; the pages know it as "in_progress".
std::string phase_text(TranscriptionPhase phase) {
  return phase == TranscriptionPhase::InProgress ? std::string("in_progress") : std::string(to_string(phase));
}

bool matches(const RecordingMetadata& m, const std::string& folder_name, const std::string& lowered_query) {
  if (lowered_query.empty()) return true;
  const std::string app = text::to_lower(m.detected_app.value_or(kUnnamedApp));
  if (app.find(lowered_query) != std::string::npos) return true;
  if (text::to_lower(folder_name).find(lowered_query) != std::string::npos) return true;
  if (m.calendar_match) {
    return text::to_lower(m.calendar_match->event_title).find(lowered_query) != std::string::npos;
  }
  return false;
}

}  // namespace

std::string path_text(const fs::path& path) { return text::to_valid_utf8(path.native()); }

std::expected<RecordingPage, std::string> list_recordings_in(const fs::path& storage_root,
                                                             const std::optional<std::string>& query,
                                                             std::uint64_t offset, std::uint64_t limit) {
  // Kept records serve the list: it is shown often and over the whole library, and this
  // process's own changes reach it at once (outside ones within the index's bound).
  auto scanned = recording_index().list(storage_root, IndexCheck::Recent);
  if (!scanned) return std::unexpected(scanned.error().to_string());

  // The scan has seen every real recording folder; only a merged name it has not seen needs the
  // full check. The set is made at the first merged part: most libraries have none.
  std::optional<std::unordered_set<std::string_view>> present;
  auto merged_exists = [&](const std::string& name) {
    if (!present) {
      present.emplace(scanned->size());
      for (const auto& e : *scanned) present->insert(e.name);
    }
    if (present->contains(name)) return valid_recording_name(name);
    auto named = recording_folder(storage_root, name);
    return named && named->found;
  };
  const fs::path recordings = storage_root / kRecordingsDir;

  const std::string lowered = text::to_lower(query.value_or(""));
  RecordingPage page;
  page.offset = offset;
  for (const auto& e : *scanned) {
    // Every folder shown can be opened: one the pages could not name back is left out.
    if (!offered_to_pages(e.name)) continue;
    const auto& m = *e.metadata;
    if (m.merged_into && merged_exists(*m.merged_into)) continue;
    if (!lowered.empty() && !matches(m, e.name, lowered)) continue;
    const std::uint64_t position = page.total++;
    if (position < offset || position - offset >= limit) continue;
    RecordingListItem item;
    item.dir_name = e.name;
    item.created = time::format_rfc3339_offset(m.created);
    item.duration_seconds = m.duration_seconds;
    item.detected_app = m.detected_app;
    item.has_transcript = files::exists(recordings / e.name / transcription::kTranscriptJsonFile);
    item.title = m.calendar_match ? std::optional<std::string>(m.calendar_match->event_title) : m.detected_app;
    if (m.merged_from) item.merged_parts = static_cast<std::uint32_t>(m.merged_from->size());
    item.has_video = video::plays_as_video(recordings / e.name / kVideoFile);
    item.encoding_error = m.encoding_error;
    item.has_gaps = m.has_gaps;
    page.items.push_back(std::move(item));
  }
  return page;
}

std::expected<RecordingPage, std::string> list_recordings(const std::shared_ptr<AppState>& state,
                                                          const std::optional<std::string>& query,
                                                          std::optional<std::uint64_t> offset,
                                                          std::optional<std::uint64_t> limit) {
  // One copy of the root serves the whole scan, so a settings change meanwhile cannot mix two
  // libraries in one answer, and it does not wait for the scan.
  return list_recordings_in(state->settings.copy().storage_dir, query, offset.value_or(0),
                            limit.value_or(kDefaultPageSize));
}

std::expected<RecordingDetail, std::string> get_recording(const std::shared_ptr<AppState>& state,
                                                          const std::string& dir_name) {
  auto folder = existing_recording_folder(state->settings.copy().storage_dir, dir_name);
  if (!folder) return std::unexpected(folder.error());

  RecordingMetadata m = new_recording_metadata();
  std::error_code ec;
  if (fs::symlink_status(*folder / kMetadataFile, ec).type() == fs::file_type::regular) {
    if (auto loaded = load_recording_metadata(*folder / kMetadataFile)) m = std::move(*loaded);
  }
  RecordingDetail d;
  d.dir_name = dir_name;
  d.created = time::format_rfc3339_offset(m.created);
  d.duration_seconds = m.duration_seconds;
  d.detected_app = m.detected_app;
  d.has_transcript = files::exists(*folder / transcription::kTranscriptJsonFile);
  if (m.transcription) d.transcription_status = phase_text(m.transcription->status);
  const bool recording_now = state->recorder && state->recorder->current_recording_dir_name() == dir_name;
  if (!recording_now) {
    const bool finishing = (state->recorder && state->recorder->is_busy_folder(*folder)) ||
                           process_finalise_tracker()->finalising(*folder);
    d.unfinished = unfinished_parts(*folder, m, finishing);
  }
  // Work files play while they are recorded or encoded. One left unfinished is no track to offer:
  // a kill or a full disk may have left its header short of its sound until the recovery mends it.
  const bool audio_waits = std::ranges::any_of(
      d.unfinished, [](const UnfinishedView& u) { return u.part == "audio" && u.state != "finishing"; });
  if (audio_waits) {
    d.audio_file = first_track(*folder, {kMixedAudioFile, kSystemAudioFile});
    d.audio_system_file = first_track(*folder, {kSystemAudioFile});
    d.audio_mic_file = first_track(*folder, {kMicAudioFile});
  } else {
    d.audio_file = first_track(*folder, {kMixedAudioFile, kSystemAudioFile, kSystemWavFile});
    d.audio_system_file = first_track(*folder, {kSystemAudioFile, kSystemWavFile});
    d.audio_mic_file = first_track(*folder, {kMicAudioFile, kMicWavFile});
  }
  // Only a video that plays is offered: not one a crash cut short before the recovery has made it
  // whole, nor one stopped before its first frame, whatever the metadata says.
  if (video::plays_as_video(*folder / kVideoFile)) d.video_file = path_text(*folder / kVideoFile);
  d.has_video = d.video_file.has_value();
  d.merged_from = m.merged_from;
  d.encoding_error = m.encoding_error;
  d.has_gaps = m.has_gaps;
  d.gaps = m.gaps.value_or(std::vector<RecordingGap>{});
  return d;
}

std::string get_storage_path(const std::shared_ptr<AppState>& state) {
  return path_text(state->settings.copy().storage_dir);
}

std::expected<void, std::string> open_recording_folder(const std::shared_ptr<AppState>& state,
                                                       const std::shared_ptr<AppHandle>& app,
                                                       const std::string& dir_name) {
  auto folder = recording_folder(state->settings.copy().storage_dir, dir_name);
  if (!folder) return std::unexpected(folder.error());
  if (!folder->found) return std::unexpected("Recording folder not found: " + dir_name);
  return app->open_path(folder->path);
}

void register_library_commands(Table& table) {
  // What reads the recordings' files runs on the pool: with thousands of recordings, or files
  // written by other programs, it takes longer than the window's thread may wait.
  table.add(async_command("list_recordings", &list_recordings, state(), optional_text("query"), optional_u64("offset"),
                          optional_u64("limit")));
  table.add(async_command("get_recording", &get_recording, state(), text("dirName")));
  table.add(sync_command("get_storage_path", &get_storage_path, state()));
  table.add(async_command("open_recording_folder", &open_recording_folder, state(), app_handle(), text("dirName")));
}

}  // namespace kivo::commands
