#pragma once
// What is known about one recording, stored as metadata.json in its folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/io_error.h"
#include "util/json.h"
#include "util/time.h"

namespace kivo {

inline constexpr const char* kMetadataFile = "metadata.json";

struct CalendarMatch {
  std::string event_title;
  std::optional<std::string> event_id;
  std::optional<std::string> provider;
  bool operator==(const CalendarMatch&) const = default;
};

enum class TranscriptionPhase { Pending, InProgress, Complete, Failed };
// "pending", "inprogress", "complete", "failed".
const char* to_string(TranscriptionPhase phase);

struct TranscriptionInfo {
  std::string engine;
  std::string model;
  TranscriptionPhase status = TranscriptionPhase::Pending;
  std::optional<std::string> language;
  bool operator==(const TranscriptionInfo&) const = default;
};

struct VideoInfo {
  std::string resolution;  // "1920x1080"
  std::uint32_t fps = 0;
  std::string codec;
  bool operator==(const VideoInfo&) const = default;
};

struct MergedPart {
  std::string dir;
  time::Instant created;
  double duration_seconds = 0.0;
  double offset_seconds = 0.0;
  double gap_before_seconds = 0.0;
  bool operator==(const MergedPart&) const = default;
};

// A part of a recording (its sound or its video) that is still in its work files because
// finishing it failed. Gone once the part is finished.
struct UnfinishedPart {
  std::string reason;               // why, as the pages show it: one short sentence per failure
  std::uint32_t failed_starts = 0;  // starts at which finishing `files` failed for a reason of theirs
  std::string files;                // the work files those starts failed on, as names, sizes and times
  bool given_up = false;            // failed on the same files at several starts: not tried again
  std::string fault;                // the failure those starts counted, to tell the same one again
  bool operator==(const UnfinishedPart&) const = default;
};

// A stretch of one of a recording's tracks that holds silence where the call's sound could not be
// recorded or saved, in seconds from the recording's start.
struct RecordingGap {
  std::string track;   // "system", "mic"
  std::string cause;   // "device_lost", "default_changed", "server_lost", "server_stalled", "not_saved",
                       // "not_kept", "not_delivered"
  std::string detail;  // which device, or why saving failed, as the user was told
  double start_seconds = 0.0;
  std::optional<double> end_seconds;  // none: to the end of the track
  bool operator==(const RecordingGap&) const = default;
};

struct RecordingMetadata {
  std::uint32_t version = 1;
  time::Instant created;
  std::optional<double> duration_seconds;
  std::optional<std::string> detected_app;
  std::optional<CalendarMatch> calendar_match;
  std::optional<TranscriptionInfo> transcription;
  bool has_gaps = false;
  // Where the gaps are, when the recording has any (written only when present, so older readers
  // skip it and know of the gaps by `has_gaps` alone).
  std::optional<std::vector<RecordingGap>> gaps;
  bool has_video = false;
  std::optional<VideoInfo> video;
  std::optional<std::vector<MergedPart>> merged_from;
  std::optional<std::string> merged_into;
  bool merge_suggestion_dismissed = false;
  // Why the recording has no usable audio, when its tracks could not be made from what was
  // recorded (written only when present, so older readers skip it).
  std::optional<std::string> encoding_error;
  // Work files still in the folder were left on purpose, beside the encodings made from them (a
  // track the mix did not take): the start-up recovery does not take them up again. Versions
  // before `audio_unfinished` also set it when encoding failed at start-up (written only when
  // true).
  bool work_files_kept = false;
  // What of the recording is not finished yet and why (each written only when present).
  std::optional<UnfinishedPart> audio_unfinished;
  std::optional<UnfinishedPart> video_unfinished;
  bool operator==(const RecordingMetadata&) const = default;
};

// Version 1, created now, nothing else known.
RecordingMetadata new_recording_metadata();

std::expected<RecordingMetadata, IoError> load_recording_metadata(const std::filesystem::path& file);
// Replaces the file atomically; the folder must exist.
std::expected<void, IoError> save_recording_metadata(const RecordingMetadata& metadata,
                                                     const std::filesystem::path& file);

// One load-change-save cycle under the folder's lock, so concurrent writers of different
// fields do not undo each other. Returns the record as saved.
std::expected<RecordingMetadata, IoError> update_recording_metadata(
    const std::filesystem::path& file, const std::function<void(RecordingMetadata&)>& change);

// The record's text, and its parts as readers of other records need them.
std::expected<std::string, IoError> metadata_to_text(const RecordingMetadata& metadata);
std::expected<RecordingMetadata, IoError> metadata_from_text(std::string_view text);
json::Ordered merged_part_to_json(const MergedPart& part);
json::Ordered recording_gap_to_json(const RecordingGap& gap);

std::optional<CalendarMatch> first_calendar_match(std::span<const RecordingMetadata> parts);
std::optional<std::string> first_detected_app(std::span<const RecordingMetadata> parts);

}  // namespace kivo
