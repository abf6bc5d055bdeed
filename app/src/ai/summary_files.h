#pragma once
// A recording's summary lives in two files of its folder: summary.txt (a short header and the
// summary text) and actions.json (the action items with a done mark each). The automatic summary
// and the summary command write them, in different item shapes; the readers cope with both.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/transcript.h"
#include "util/io_error.h"
#include "util/json.h"
#include "util/time.h"

namespace kivo::ai {

// {done, text} from the automatic summary; {assignee, completed, due, exported_to, text} from the
// summary command, the three extra keys always null and `completed` false when written.
enum class ActionItemShape { Automatic, Command };

struct SummaryFiles {
  std::string model;
  time::Instant generated;  // one instant for both files
  std::string summary;      // already trimmed
  std::vector<std::string> actions;
  ActionItemShape shape = ActionItemShape::Automatic;
  // The `transcript_source` of what the summary was made from; none leaves it unknown.
  std::optional<std::string> source{};
};

// "Model: m\nGenerated: YYYY-MM-DD HH:MM\n\n" and the summary, no final line break; the time in UTC.
std::string summary_file_text(const SummaryFiles& files);
// The actions.json value: version 1, model, generated_at (RFC 3339, "+00:00"), items.
nlohmann::json actions_file_value(const SummaryFiles& files);
// actions.json as every writer writes it: two-space indentation, keys of every object in
// ascending byte order, non-ASCII text as UTF-8, no line break after the closing brace.
std::string actions_json_text(const nlohmann::json& value);

struct SummaryWriteError {
  enum class File { Summary, Actions };
  File file = File::Summary;
  IoError error;

  // "Failed to write summary: ..." or "Failed to write actions: ...".
  std::string to_string() const;
};

enum class OnWriteFailure { Stop, WriteTheOther };

// Replaces summary.txt, then actions.json, each as one step, holding the folder's lock so a
// toggle of an item cannot interleave. The first failure is returned; with Stop a failed
// summary.txt leaves actions.json untouched. A written summary.txt ends the record of a failure
// and replaces the record of its source (none is kept when the source is unknown).
std::expected<void, SummaryWriteError> write_summary_files(const std::filesystem::path& folder,
                                                           const SummaryFiles& files, OnWriteFailure on_failure);

// Why the last automatic summary of a recording failed, kept in its folder so the pages can say
// so (the summary runs unasked, when no page may be looking) until a summary is written.
inline constexpr const char* kSummaryFailedFile = "summary-failed.txt";
std::expected<void, IoError> record_summary_failure(const std::filesystem::path& folder, std::string_view why);

// What a page is shown of a failure record, whoever wrote the file: at most this many lines of at
// most this many bytes each, as text.
inline constexpr std::size_t kFailureLines = 3;
inline constexpr std::size_t kFailureLineBytes = 300;

struct SummaryFailureRecord {
  // The record's first lines: control characters made spaces, runs of white space one space, each
  // line cut at a word with "…" when it is longer; a record cut short ends in a line "…".
  std::vector<std::string> lines;
  // Why the record could not be read (too large, a link, no regular file, ...): the failure is
  // still said, without its reason.
  std::optional<std::string> unreadable;
  bool operator==(const SummaryFailureRecord&) const = default;
};

// None when the last summary did not fail: nothing of any kind is at the record's name.
std::optional<SummaryFailureRecord> read_summary_failure(const std::filesystem::path& folder);
// The lines of a failure record's text, as `SummaryFailureRecord::lines`.
std::vector<std::string> failure_lines(std::string_view bytes);

// Which transcript a summary was made from, kept beside it so a later transcript is told apart:
// the digest of the segments' times and words. Speaker names are left out, so renaming a speaker
// keeps the transcript the same one.
inline constexpr const char* kSummarySourceFile = "summary-source.txt";
std::string transcript_source(std::span<const transcription::TranscriptSegment> segments);
// None when the summary's source is unknown: no record (a summary written before they were
// kept), or one that cannot be read.
std::optional<std::string> read_summary_source(const std::filesystem::path& folder);

// The header fields and body of summary.txt as read back: "Model: " and "Generated: " lines
// before the body, which starts after the first blank line that follows a non-empty model.
struct SummaryText {
  std::string model;
  std::string generated_at;
  std::string body;
  bool operator==(const SummaryText&) const = default;
};
SummaryText parse_summary_text(std::string_view text);

// actions.json read key by key: absent keys default, a listed key given twice or of the wrong
// type, and an item without text, make the whole file unreadable.
struct ActionItemData {
  std::string text;
  bool done = false;
  bool completed = false;
  bool operator==(const ActionItemData&) const = default;
};

struct ActionsFile {
  std::uint32_t version = 1;
  std::string model;
  std::string generated_at;  // as written, never parsed
  std::vector<ActionItemData> items;
  bool operator==(const ActionsFile&) const = default;
};

json::Decoded<ActionsFile> parse_actions_file(std::string_view text);

}  // namespace kivo::ai
