/*
 * Answers the pages' requests about a recording's transcript and about the transcription queue.
 * Reading and renaming work on the transcript file in the recording's folder, and renaming holds
 * the folder lock while it does. The others work with the queue under its own lock, so one answer
 * describes one moment. The queue may be absent: asking for a job is then an error, while the two
 * status questions still get an answer.
 */
#include "commands/transcript.h"

#include "app.h"
#include "commands/folders.h"
#include "commands/table.h"
#include "platform/filesystem.h"
#include "storage/finalising.h"
#include "storage/recording.h"
#include "storage/transcript.h"
#include "transcription/queue.h"
#include "util/files.h"
#include "util/io_error.h"
#include "util/json_sorted.h"

namespace kivo::commands {

namespace fs = std::filesystem;

std::expected<RawJson, std::string> get_transcript(const std::shared_ptr<AppState>& state,
                                                   const std::string& dir_name) {
  auto folder = recording_folder(state->settings.copy().storage_dir, dir_name);
  if (!folder) return std::unexpected(folder.error());
  const fs::path file = folder->path / transcription::kTranscriptJsonFile;
  std::error_code ec;
  // A missing folder, a missing file and a failed look at the file all answer null. Errors are
  // left for a folder lookup that fails and for a file that is there but cannot be read or
  // rewritten as sorted JSON.
  if (!folder->found || !fs::exists(file, ec) || ec) return RawJson{"null"};
  auto text = platform::read_regular_file(file, files::kTranscriptKind);
  if (!text) return std::unexpected(text.error().to_string());
  // Written as it is read, never held as a tree: a day's transcript is a few MiB of text but
  // would be a hundred as values.
  RawJson out;
  out.text.reserve(text->size());
  if (auto r = json::append_sorted_compact(out.text, *text); !r) return std::unexpected(r.error().to_string());
  return out;
}

std::expected<void, std::string> rename_speaker(const std::string& dir_name, const std::string& old_name,
                                                const std::string& new_name, const std::shared_ptr<AppState>& state) {
  auto named = recording_folder(state->settings.copy().storage_dir, dir_name);
  if (!named) return std::unexpected(named.error());
  const fs::path& folder = named->path;
  // Answered before the lock is taken, with the system's words for a missing file behind the same
  // prefix as a failed read.
  if (!named->found) {
    const auto missing = IoError::from_error_code(std::make_error_code(std::errc::no_such_file_or_directory));
    return std::unexpected("Failed to read transcript: " + missing.to_string());
  }
  // From the read to the rewrite: a job finishing meanwhile writes its transcript before or
  // after, never between.
  auto lock = files::lock_folder(folder);
  auto text = platform::read_regular_file(folder / transcription::kTranscriptJsonFile, files::kTranscriptKind);
  if (!text) return std::unexpected("Failed to read transcript: " + text.error().to_string());
  auto transcript = transcription::parse_transcript(*text);
  if (!transcript) return std::unexpected("Failed to parse transcript: " + transcript.error().to_string());
  // The whole name must match exactly, and segments without a speaker stay so. Giving a speaker a
  // name that another one already has merges the two, and the transcript no longer tells them
  // apart. An old name that matches no segment still rewrites the files and succeeds.
  for (auto& segment : transcript->segments) {
    if (segment.speaker && *segment.speaker == old_name) segment.speaker = new_name;
  }
  if (auto w = transcription::write_transcript_files(folder, *transcript); !w) {
    return std::unexpected("Failed to save transcript: " + w.error().to_string());
  }
  return {};
}

std::expected<void, std::string> transcribe_recording(const std::shared_ptr<AppState>& state,
                                                      const std::shared_ptr<AppHandle>& app,
                                                      const std::string& dir_name) {
  auto folder = existing_recording_folder(state->settings.copy().storage_dir, dir_name);
  if (!folder) return std::unexpected(folder.error());
  // The job would take the work files, which may be cut short of their sound, and the recovery
  // never makes a transcript again once there is one.
  RecordingMetadata m = new_recording_metadata();
  // Metadata that cannot be loaded leaves the fresh record in place, so the sound check below
  // still runs instead of the call failing here.
  if (auto loaded = load_recording_metadata(*folder / kMetadataFile)) m = std::move(*loaded);
  if (sound_waits(*folder, m)) return std::unexpected(std::string(kSoundNotFinished));
  if (!state->transcription_queue) return std::unexpected(std::string(kTranscriptionUnavailable));
  auto& queue = *state->transcription_queue;
  // Held until the job is in, so the queue cannot change between finding an engine and adding the
  // folder.
  auto lock = queue.lock();
  if (!transcription::resolve_transcription_engine(queue)) {
    return std::unexpected(std::string(kTranscriptionUnavailable));
  }
  // Success means only that the folder was handed to the queue; get_recording_transcription_state
  // tells how the job goes.
  transcription::enqueue_transcription_dir(queue, *folder, app);
  return {};
}

TranscriptionState get_recording_transcription_state(const std::shared_ptr<AppState>& state,
                                                     const std::string& dir_name) {
  TranscriptionState out;
  if (!state->transcription_queue) return out;
  auto& queue = *state->transcription_queue;
  auto lock = queue.lock();
  // A recording with no job in the queue gets the default answer, the same as when there is no
  // queue.
  if (auto job = transcription::queued_job_status(queue, dir_name)) {
    out.status = std::move(job->first);
    out.progress = std::move(job->second);
  }
  return out;
}

TranscriptionStatus get_transcription_status(const std::shared_ptr<AppState>& state) {
  TranscriptionStatus out;
  if (!state->transcription_queue) {
    const AppConfig config = state->settings.copy();
    out.engine = config.transcription_engine;
    out.model = out.engine == "apple-speech" ? "SpeechAnalyzer" : config.whisper_model;
    return out;
  }
  auto& queue = *state->transcription_queue;
  auto lock = queue.lock();
  // Resolved once: every answer below says the same about one moment.
  auto engine = transcription::resolve_transcription_engine(queue);
  // When no engine can be resolved the configured one is still named, and both flags below are
  // false.
  out.engine = engine.value_or(queue.settings().transcription_engine);
  out.model = out.engine == "apple-speech" ? "SpeechAnalyzer" : queue.settings().whisper_model;
  out.available = engine.has_value();
  out.model_downloaded = engine.has_value();
  return out;
}

void register_transcript_commands(Table& table) {
  table.add(async_command("get_transcript", &get_transcript, state(), text("dirName")));
  // This one takes a lane because it rewrites the folder's transcript: two renames in the same
  // recording run in the order they were received.
  table.add(in_lanes(
      async_command("rename_speaker", &rename_speaker, text("dirName"), text("oldName"), text("newName"), state()),
      lane_of_recording()));
  table.add(async_command("transcribe_recording", &transcribe_recording, state(), app_handle(), text("dirName")));
  table.add(
      async_command("get_recording_transcription_state", &get_recording_transcription_state, state(), text("dirName")));
  table.add(async_command("get_transcription_status", &get_transcription_status, state()));
}

}  // namespace kivo::commands
