/*
 * Writes a finished summary into the recording folder as several small files and reads them back.
 * The summary text, its source digest, the action items and a failure record are separate files,
 * and the two writing functions hold the folder lock throughout, so their steps do not mix with
 * those of others who take it. A successful summary clears the failure record, and the source file
 * is kept only when it belongs to the new summary. The readers take no lock here and report
 * missing or damaged content through their return values.
 */
#include "ai/summary_files.h"

#include <array>

#include "platform/filesystem.h"
#include "storage/recording.h"
#include "util/files.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kivo::ai {

namespace fs = std::filesystem;

// parse_summary_text reads this layout back: the two prefixes and the empty line after them must
// stay as they are there.
std::string summary_file_text(const SummaryFiles& files) {
  return "Model: " + files.model + "\nGenerated: " + time::format_utc(files.generated, "%Y-%m-%d %H:%M") + "\n\n" +
         files.summary;
}

nlohmann::json actions_file_value(const SummaryFiles& files) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& line : files.actions) {
    nlohmann::json item = nlohmann::json::object();
    item["text"] = line;
    // The two shapes name their flag differently, "done" or "completed"; read_action_item knows
    // both names.
    if (files.shape == ActionItemShape::Automatic) {
      item["done"] = false;
    } else {
      item["assignee"] = nullptr;
      item["completed"] = false;
      item["due"] = nullptr;
      item["exported_to"] = nullptr;
    }
    items.push_back(std::move(item));
  }
  nlohmann::json value = nlohmann::json::object();
  value["version"] = 1;
  value["model"] = files.model;
  value["generated_at"] = time::format_rfc3339_offset(files.generated);
  value["items"] = std::move(items);
  return value;
}

std::string actions_json_text(const nlohmann::json& value) {
  // Every text was read as UTF-8 or made from such text; `replace` only keeps the writer from
  // throwing should one not be.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string SummaryWriteError::to_string() const {
  return (file == File::Summary ? "Failed to write summary: " : "Failed to write actions: ") + error.to_string();
}

std::expected<void, SummaryWriteError> write_summary_files(const fs::path& folder, const SummaryFiles& files,
                                                           OnWriteFailure on_failure) {
  // Taken before the first write and held to the end, so the summary, its source and the actions
  // change as one step for others who use the lock.
  auto lock = files::lock_folder(folder);
  std::expected<void, SummaryWriteError> result;
  if (auto w = platform::write_atomic(folder / kSummaryFile, summary_file_text(files)); !w) {
    result = std::unexpected(SummaryWriteError{SummaryWriteError::File::Summary, w.error()});
    // Stopping here leaves the earlier actions, source and failure record untouched beside the
    // earlier summary.
    if (on_failure == OnWriteFailure::Stop) return result;
  } else {
    std::error_code ec;
    // Done only once the new summary is in place, so a failed write does not erase the record of
    // an earlier failure. The error code is ignored, as a missing file is the usual case.
    fs::remove(folder / kSummaryFailedFile, ec);
    // The old summary's source is never taken for the new one's: unknown is said as nothing.
    if (!files.source || !platform::write_atomic(folder / kSummarySourceFile, *files.source)) {
      fs::remove(folder / kSummarySourceFile, ec);
    }
  }
  if (auto w = platform::write_atomic(folder / kActionsFile, actions_json_text(actions_file_value(files))); !w) {
    // The first failure is the one reported: an actions error does not replace a summary error.
    // The actions are still attempted after a failed summary unless the policy is Stop.
    if (result) result = std::unexpected(SummaryWriteError{SummaryWriteError::File::Actions, w.error()});
  }
  return result;
}

// Only the failure file is written, so an earlier summary stays readable beside it until
// write_summary_files succeeds and removes the record.
std::expected<void, IoError> record_summary_failure(const fs::path& folder, std::string_view why) {
  auto lock = files::lock_folder(folder);
  return platform::write_atomic(folder / kSummaryFailedFile, text::to_valid_utf8(why));
}

namespace {

bool control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029; }

// One line as text: control characters and runs of white space one space, trimmed, and cut at a
// word with "…".
std::string line_text(std::u32string_view line) {
  std::u32string out;
  for (char32_t c : line) {
    if (control(c) || text::is_white_space(c)) c = U' ';
    // Skipping a space at the start or after another one trims the front and shortens runs in one
    // pass: "\tdisk   full " becomes "disk full " here, and the loop below drops the last space.
    if (c == U' ' && (out.empty() || out.back() == U' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == U' ') out.pop_back();
  // The cut comes after the return to UTF-8 because the limit counts bytes.
  return text::cut_at_word(text::from_u32(out), kFailureLineBytes);
}

}  // namespace

std::vector<std::string> failure_lines(std::string_view bytes) {
  const std::u32string all = text::to_u32(text::to_valid_utf8(bytes));
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The equal case handles an empty text or an empty piece after the last line end; start then
  // passes the size and the loop ends. "a\r\nb" splits into "a", "" and "b", and the empty piece
  // is dropped.
  while (start <= all.size()) {
    std::size_t end = all.find_first_of(U"\n\r", start);
    if (end == std::u32string::npos) end = all.size();
    std::string line = line_text(std::u32string_view(all).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    // Reached only by a further line that has text, so the ellipsis means that something was left
    // out. The result holds at most kFailureLines + 1 entries.
    if (lines.size() == kFailureLines) {
      lines.push_back("\u2026");
      break;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::optional<SummaryFailureRecord> read_summary_failure(const fs::path& folder) {
  const fs::path file = folder / kSummaryFailedFile;
  std::error_code ec;
  // The link itself is examined, so a dangling link counts as a record that cannot be read, not as
  // no record.
  const auto status = fs::symlink_status(file, ec);
  // Tested before ec, which may be set for a missing file as well.
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) return SummaryFailureRecord{{}, ec.message()};
  auto bytes = platform::read_regular_file(file, files::kSummaryKind);
  if (!bytes) return SummaryFailureRecord{{}, bytes.error().to_string()};
  return SummaryFailureRecord{failure_lines(*bytes), std::nullopt};
}

std::string transcript_source(std::span<const transcription::TranscriptSegment> segments) {
  Sha256 digest;
  for (const auto& s : segments) {
    // Times as their bits: the same transcript read back gives the same doubles.
    digest.update(std::string_view(reinterpret_cast<const char*>(&s.start), sizeof s.start));
    digest.update(std::string_view(reinterpret_cast<const char*>(&s.end), sizeof s.end));
    // The length goes in before the text, so it is fixed where each text ends and the next
    // segment's times begin; 64 bits keep its width the same on every platform. The speaker is not
    // part of the digest, so relabelling leaves it unchanged.
    const std::uint64_t size = s.text.size();
    digest.update(std::string_view(reinterpret_cast<const char*>(&size), sizeof size));
    digest.update(s.text);
  }
  return digest.hex_digest();
}

std::optional<std::string> read_summary_source(const fs::path& folder) {
  auto bytes = platform::read_regular_file(folder / kSummarySourceFile, files::kSummaryKind);
  // Any reading failure, a missing file included, means that the source is unknown.
  if (!bytes) return std::nullopt;
  return text::trim(*bytes);
}

SummaryText parse_summary_text(std::string_view text) {
  SummaryText out;
  bool in_body = false;
  std::vector<std::string_view> body;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Tested first, so a body line that begins with "Model: " stays text. Before the body the two
    // headers may come in either order, and unknown lines are passed over.
    if (in_body) {
      body.push_back(line);
    } else if (line.starts_with("Model: ")) {
      // 7 is the length of "Model: ", and 11 below that of "Generated: ".
      out.model = line.substr(7);
    } else if (line.starts_with("Generated: ")) {
      out.generated_at = line.substr(11);
    } else if (text::trim(line).empty() && !out.model.empty()) {
      in_body = true;
    }
  }
  // Line feeds go between lines only, so "a\r\nb\n" is given back as "a\nb".
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i) out.body += '\n';
    out.body += body[i];
  }
  return out;
}

namespace {

// Assignee, due date and export target are written by actions_file_value but not taken up here.
json::Decoded<ActionItemData> read_action_item(const json::Node& n) {
  static const std::array<json::Field<ActionItemData>, 3> fields = {
      json::member("text", &ActionItemData::text, &json::read_string, true),
      json::member("done", &ActionItemData::done, &json::read_bool),
      json::member("completed", &ActionItemData::completed, &json::read_bool),
  };
  return json::read_record<ActionItemData>(n, "struct ActionItemData", fields);
}

}  // namespace

// Syntax errors return before any field is looked at; a parsed tree is then read field by field,
// each item through read_action_item.
json::Decoded<ActionsFile> parse_actions_file(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(root.error());
  static const std::array<json::Field<ActionsFile>, 4> fields = {
      json::member("version", &ActionsFile::version, &json::read_u32),
      json::member("model", &ActionsFile::model, &json::read_string),
      json::member("generated_at", &ActionsFile::generated_at, &json::read_string),
      json::field("items", &ActionsFile::items,
                  [](const json::Node& n) { return json::read_list<ActionItemData>(n, &read_action_item); }),
  };
  return json::read_record<ActionsFile>(*root, "struct ActionsFile", fields);
}

}  // namespace kivo::ai
