/*
 * Turns short descriptions of recordings into real folders under a storage root, so that the code
 * under test reads them from disk as it would a user's library. A FolderSpec becomes a metadata
 * record through metadata_of, and add_folder writes that record and any extra files below the
 * recordings directory. state_on then gives commands an AppState whose configuration points at the
 * same root, so both must be given the same path. The queue port stands in for transcription and
 * keeps its calls in plain vectors.
 */
#pragma once
// What the library, merge and settings command tests share: a state on a storage root, a small
// library of recording folders on disk, and a transcription queue that notes what it is asked.
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "commands/services.h"
#include "storage/metadata.h"
#include "storage/recording.h"
#include "support/test_support.h"

namespace kivo::testing {

// A fixed start keeps creation times, and so the order of a listing, independent of when the tests
// run.
inline const time::Instant kLibraryT0 = time::Instant{} + std::chrono::seconds{1767258000};  // 2026-01-01T09:00:00Z

// Every field has a default, so a test names just the ones it cares about, in the order declared
// here. A duration of nullopt describes a recording whose length is not written yet.
struct FolderSpec {
  std::string name{};
  int minutes_after_t0 = 0;
  std::optional<double> duration = 60.0;
  std::optional<std::string> app{};
  std::optional<std::string> event_title{};
  std::optional<std::string> merged_into{};
  std::vector<std::string> merged_from{};  // part names
  bool has_video = false;
  std::optional<TranscriptionPhase> transcription{};
  std::vector<std::string> files{};  // created with a few bytes each
};

inline RecordingMetadata metadata_of(const FolderSpec& s) {
  RecordingMetadata m = new_recording_metadata();
  m.created = kLibraryT0 + std::chrono::minutes(s.minutes_after_t0);
  m.duration_seconds = s.duration;
  m.detected_app = s.app;
  if (s.event_title) m.calendar_match = CalendarMatch{*s.event_title, std::nullopt, std::nullopt};
  m.merged_into = s.merged_into;
  // The list of parts stays absent, not empty, for a recording that was not merged. The parts take
  // the merged recording's own creation time and 60 seconds each, whatever their folders say.
  if (!s.merged_from.empty()) {
    m.merged_from.emplace();
    for (const auto& p : s.merged_from) m.merged_from->push_back(MergedPart{p, m.created, 60.0, 0.0, 0.0});
  }
  m.has_video = s.has_video;
  if (s.transcription) m.transcription = TranscriptionInfo{"whisper", "base", *s.transcription, std::nullopt};
  return m;
}

inline std::filesystem::path add_folder(const std::filesystem::path& root, const FolderSpec& s) {
  const auto folder = root / kRecordingsDir / s.name;
  std::filesystem::create_directories(folder);
  (void)save_recording_metadata(metadata_of(s), folder / kMetadataFile);
  // The contents are a placeholder: enough for tests that look at whether a file exists, not for
  // code that decodes it.
  for (const auto& f : s.files) write_text(folder / f, "data");
  return folder;
}

inline std::shared_ptr<AppState> state_on(const std::filesystem::path& storage_root) {
  AppConfig config;
  config.storage_dir = storage_root;
  return std::make_shared<AppState>(config);
}

struct FakeQueuePort final : commands::TranscriptionQueuePort {
  bool ready = true;
  std::vector<std::filesystem::path> queued;
  std::vector<commands::QueueSettings> refreshed;
  void refresh_settings(const commands::QueueSettings& s) override { refreshed.push_back(s); }
  // A refusal leaves queued untouched, so the vector holds only folders that were accepted.
  bool enqueue_if_engine_ready(const std::filesystem::path& folder, const std::shared_ptr<AppHandle>&) override {
    if (!ready) return false;
    queued.push_back(folder);
    return true;
  }
};

}  // namespace kivo::testing
