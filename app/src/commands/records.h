#pragma once
// The records the commands answer with, and their JSON form: one object, every field always
// present in the order below, an absent value as null, a float that is not finite as null.
// Every field has an initializer, so a body names only the fields it sets.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "detection/scan.h"
#include "network_log.h"
#include "storage/metadata.h"
#include "util/json.h"

namespace kivo::commands {

// A part of a recording that is not finished: its sound or its video is still in work files.
struct UnfinishedView {
  std::string part{};                   // "audio", "video"
  std::string state{};                  // "finishing" (now), "next_start" (tried again then), "given_up" (not again)
  std::optional<std::string> reason{};  // why the last attempt failed; none when it was cut short
};

struct RecordingListItem {
  std::string dir_name{};
  std::string created{};  // RFC 3339
  std::optional<double> duration_seconds{};
  std::optional<std::string> detected_app{};
  bool has_transcript = false;
  std::optional<std::string> title{};
  std::optional<std::uint32_t> merged_parts{};
  bool has_video = false;
  // Why the recording has no usable audio (added after the fields above; older pages skip it).
  std::optional<std::string> encoding_error{};
  std::vector<UnfinishedView> unfinished{};  // as in the detail
  bool has_gaps = false;                     // a track holds silence where the call's sound could not be kept
};

struct RecordingPage {
  std::vector<RecordingListItem> items{};
  std::uint64_t total = 0;
  std::uint64_t offset = 0;
};

struct RecordingDetail {
  std::string dir_name{};
  std::string created{};
  std::optional<double> duration_seconds{};
  std::optional<std::string> detected_app{};
  bool has_transcript = false;
  std::optional<std::string> transcription_status{};
  std::optional<std::string> audio_file{};
  std::optional<std::string> audio_system_file{};
  std::optional<std::string> audio_mic_file{};
  bool has_video = false;
  std::optional<std::string> video_file{};
  std::optional<std::vector<MergedPart>> merged_from{};  // null when absent, never []
  std::optional<std::string> encoding_error{};           // as in the list item
  std::vector<UnfinishedView> unfinished{};              // [] when everything is finished
  bool has_gaps = false;                                 // as in the list item
  std::vector<RecordingGap> gaps{};                      // where they are; [] when not known or none
};

struct RecorderStatus {
  std::string state{};  // "idle", "recording", "stopping"
  double elapsed_seconds = 0.0;
  std::optional<std::string> detected_app{};
  bool is_paused = false;
  bool has_video = false;
  std::optional<std::string> dir_name{};
};

struct CapturableWindow {
  std::string title{};
  std::string process_name{};
};

struct CalendarStatus {
  bool google_connected = false;
  bool microsoft_connected = false;
  std::vector<std::string> google_accounts{};
  std::vector<std::string> microsoft_accounts{};
};

struct CalendarEventItem {
  std::string id{};
  std::string provider{};  // "google", "microsoft"
  std::string title{};
  std::string start{};  // RFC 3339
  std::string end{};
  std::optional<std::string> meeting_url{};
  std::optional<std::string> organiser{};
};

struct TranscriptionState {
  std::optional<std::string> status{};
  std::optional<std::string> progress{};
};

struct TranscriptionStatus {
  bool available = false;
  std::string engine{};
  std::string model{};
  bool model_downloaded = false;
};

struct TranscriptionCapabilities {
  bool apple_speech_available = false;
  bool whisper_available = false;
  std::string default_engine{};
};

struct SummaryActionItem {
  std::string text{};
  std::optional<std::string> assignee{};
  std::optional<std::string> due{};
  bool completed = false;
};

// Why the newest summary failed: the first lines of its record, or why the record could not be read.
struct SummaryFailureView {
  std::vector<std::string> lines{};
  std::optional<std::string> unreadable{};
};

struct SummaryView {
  std::string summary_text{};
  std::vector<SummaryActionItem> actions{};
  std::string model{};
  std::string generated_at{};
  // False when there is no summary, only the failure of the newest one.
  bool written = false;
  std::optional<SummaryFailureView> failure{};
  // The summary was made from another transcript than the one the recording has now.
  bool other_transcript = false;
};

struct ActionItemView {
  std::string text{};
  bool done = false;
};

struct ActionItemsView {
  std::vector<ActionItemView> items{};
  std::string model{};
  std::string generated_at{};
};

struct OllamaStatus {
  bool available = false;
  std::vector<std::string> models{};
};

struct DiarisationStatus {
  bool ready = false;
  bool supported = false;
};

struct WhisperModelStatus {
  std::string name{};
  std::uint64_t size_bytes = 0;
  bool downloaded = false;
};

struct LiveStatus {
  bool enabled = false;
  bool ready = false;
  std::optional<std::string> engine{};
  bool needs_download = false;
  bool speakers_ready = false;
  bool helper_installed = false;
};

struct LiveFeedState {
  bool enabled = false;
  bool active = false;
  bool sharing = false;
  std::string path{};
};

// The JSON form of each record. The answer writer finds these by name; a record of another
// module gets its overload here or beside its type.
json::Ordered answer_json(const RecordingListItem& r);
json::Ordered answer_json(const RecordingPage& r);
json::Ordered answer_json(const UnfinishedView& r);
json::Ordered answer_json(const RecordingDetail& r);
json::Ordered answer_json(const RecorderStatus& r);
json::Ordered answer_json(const CapturableWindow& r);
json::Ordered answer_json(const detection::DetectedMeeting& r);
json::Ordered answer_json(const CalendarStatus& r);
json::Ordered answer_json(const CalendarEventItem& r);
json::Ordered answer_json(const TranscriptionState& r);
json::Ordered answer_json(const TranscriptionStatus& r);
json::Ordered answer_json(const TranscriptionCapabilities& r);
json::Ordered answer_json(const SummaryActionItem& r);
json::Ordered answer_json(const SummaryView& r);
json::Ordered answer_json(const ActionItemView& r);
json::Ordered answer_json(const ActionItemsView& r);
json::Ordered answer_json(const OllamaStatus& r);
json::Ordered answer_json(const DiarisationStatus& r);
json::Ordered answer_json(const WhisperModelStatus& r);
json::Ordered answer_json(const LiveStatus& r);
json::Ordered answer_json(const LiveFeedState& r);
json::Ordered answer_json(const NetworkLogEntry& r);

}  // namespace kivo::commands
