#include "ai/summary_files.h"

#include <array>

#include "platform/filesystem.h"
#include "storage/recording.h"
#include "util/files.h"
#include "util/text.h"

namespace kivo::ai {

namespace fs = std::filesystem;

std::string summary_file_text(const SummaryFiles& files) {
  return "Model: " + files.model + "\nGenerated: " + time::format_utc(files.generated, "%Y-%m-%d %H:%M") + "\n\n" +
         files.summary;
}

nlohmann::json actions_file_value(const SummaryFiles& files) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& line : files.actions) {
    nlohmann::json item = nlohmann::json::object();
    item["text"] = line;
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
  auto lock = files::lock_folder(folder);
  std::expected<void, SummaryWriteError> result;
  if (auto w = platform::write_atomic(folder / kSummaryFile, summary_file_text(files)); !w) {
    result = std::unexpected(SummaryWriteError{SummaryWriteError::File::Summary, w.error()});
    if (on_failure == OnWriteFailure::Stop) return result;
  } else {
    std::error_code ec;
    fs::remove(folder / kSummaryFailedFile, ec);
  }
  if (auto w = platform::write_atomic(folder / kActionsFile, actions_json_text(actions_file_value(files))); !w) {
    if (result) result = std::unexpected(SummaryWriteError{SummaryWriteError::File::Actions, w.error()});
  }
  return result;
}

std::expected<void, IoError> record_summary_failure(const fs::path& folder, std::string_view why) {
  auto lock = files::lock_folder(folder);
  return platform::write_atomic(folder / kSummaryFailedFile, text::to_valid_utf8(why));
}

std::optional<std::string> read_summary_failure(const fs::path& folder) {
  auto bytes = platform::read_regular_file(folder / kSummaryFailedFile, files::kSummaryKind);
  if (!bytes) return std::nullopt;
  return text::to_valid_utf8(*bytes);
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
    if (in_body) {
      body.push_back(line);
    } else if (line.starts_with("Model: ")) {
      out.model = line.substr(7);
    } else if (line.starts_with("Generated: ")) {
      out.generated_at = line.substr(11);
    } else if (text::trim(line).empty() && !out.model.empty()) {
      in_body = true;
    }
  }
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i) out.body += '\n';
    out.body += body[i];
  }
  return out;
}

namespace {

json::Decoded<ActionItemData> read_action_item(const json::Node& n) {
  static const std::array<json::Field<ActionItemData>, 3> fields = {
      json::member("text", &ActionItemData::text, &json::read_string, true),
      json::member("done", &ActionItemData::done, &json::read_bool),
      json::member("completed", &ActionItemData::completed, &json::read_bool),
  };
  return json::read_record<ActionItemData>(n, "struct ActionItemData", fields);
}

}  // namespace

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
