#pragma once
// A recording's summary lives in two files of its folder: summary.txt (a short header and the
// summary text) and actions.json (the action items with a done mark each). The automatic summary
// and the summary command write them, in different item shapes; the readers cope with both.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// summary.txt leaves actions.json untouched. A written summary.txt ends the record of a failure.
std::expected<void, SummaryWriteError> write_summary_files(const std::filesystem::path& folder,
                                                           const SummaryFiles& files, OnWriteFailure on_failure);

// Why the last automatic summary of a recording failed, kept in its folder so the pages can say
// so (the summary runs unasked, when no page may be looking) until a summary is written.
inline constexpr const char* kSummaryFailedFile = "summary-failed.txt";
std::expected<void, IoError> record_summary_failure(const std::filesystem::path& folder, std::string_view why);
// None when the last summary did not fail, or its record cannot be read.
std::optional<std::string> read_summary_failure(const std::filesystem::path& folder);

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
