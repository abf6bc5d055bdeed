/*
 * Turns the application's settings into JSON and back, and keeps them in config.json. One table
 * pairs each setting's reader with its writer: decoding walks the readers over an object or an
 * array, and encoding walks the writers, so both follow one list. Loading falls back to the
 * defaults when the file is of no use. Saving makes the text first, then, under the settings lock,
 * moves an unusable file aside and writes the new one.
 */
#include "config.h"

#include <array>
#include <functional>

#include "platform/filesystem.h"
#include "platform/known_folders.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace kivo {

namespace fs = std::filesystem;
using json::Decoded;
using json::Node;

// Without a documents folder this is ./Kivo, a relative path that depends on the current directory
// when it is used.
fs::path default_storage_dir() {
  auto docs = platform::documents_dir();
  return (docs ? *docs : fs::path(".")) / "Kivo";
}

namespace {

// System calls end a path at its first NUL, so such a path would name the folder before it.
Decoded<fs::path> read_path(const Node& n) {
  auto s = json::read_string(n);
  if (!s) return std::unexpected(s.error());
  if (s->find('\0') != std::string::npos) return std::unexpected(json::invalid_value(n, "a path without NUL"));
  return fs::path(*s);
}

Decoded<std::optional<fs::path>> read_optional_path(const Node& n) {
  if (n.is_null()) return std::optional<fs::path>{};
  auto p = read_path(n);
  if (!p) return std::unexpected(p.error());
  return std::optional<fs::path>(std::move(*p));
}

using Writer = std::function<std::expected<json::Ordered, std::string>(const AppConfig&)>;

// One setting in both directions. The reader must accept what the writer gives, or a saved file
// would not load again.
struct Key {
  json::Field<AppConfig> field;
  Writer write;
};

template <class T>
Writer plain(T AppConfig::*m) {
  return [m](const AppConfig& c) -> std::expected<json::Ordered, std::string> { return json::Ordered(c.*m); };
}

Writer optional_text(std::optional<std::string> AppConfig::*m) {
  return [m](const AppConfig& c) -> std::expected<json::Ordered, std::string> { return json::optional_string(c.*m); };
}

// Optional unless told otherwise, so settings saved before a key existed still load and the member
// keeps its default.
template <class T>
Key key(std::string_view name, T AppConfig::*m, json::ValueReader<T> reader, bool required = false) {
  return Key{json::member(name, m, reader, required), plain(m)};
}

// The order matters because the array form is read by position: [dir, true, false] sets
// storage_dir, launch_on_startup and detection_enabled. A key put in the middle shifts the meaning
// of every later element. The number of entries, 29, is also written out in a message in decode
// and has to follow the table.
const std::vector<Key>& keys() {
  using C = AppConfig;
  static const std::vector<Key> table = {
      Key{json::member("storage_dir", &C::storage_dir, &read_path, true),
          [](const C& c) { return json::path_value(c.storage_dir); }},
      key("launch_on_startup", &C::launch_on_startup, &json::read_bool, true),
      key("detection_enabled", &C::detection_enabled, &json::read_bool),
      key("auto_record", &C::auto_record, &json::read_bool, true),
      key("calendar_sync_interval_secs", &C::calendar_sync_interval_secs, &json::read_u64, true),
      key("auto_record_apps", &C::auto_record_apps, &json::read_string_list),
      Key{json::member("system_device_id", &C::system_device_id, &json::read_optional_string),
          optional_text(&C::system_device_id)},
      Key{json::member("mic_device_id", &C::mic_device_id, &json::read_optional_string),
          optional_text(&C::mic_device_id)},
      Key{json::member("ai_model", &C::ai_model, &json::read_optional_string), optional_text(&C::ai_model)},
      key("auto_summarise", &C::auto_summarise, &json::read_bool),
      key("ollama_banner_dismissed", &C::ollama_banner_dismissed, &json::read_bool),
      key("whisper_language", &C::whisper_language, &json::read_string),
      key("whisper_model", &C::whisper_model, &json::read_string),
      Key{json::member("models_dir", &C::models_dir, &read_optional_path),
          [](const C& c) -> std::expected<json::Ordered, std::string> {
            // An unset folder is written as null rather than left out, and read_optional_path
            // turns null back into unset.
            if (!c.models_dir) return json::Ordered(nullptr);
            return json::path_value(*c.models_dir);
          }},
      key("onboarding_complete", &C::onboarding_complete, &json::read_bool),
      key("diarisation_enabled", &C::diarisation_enabled, &json::read_bool),
      key("screen_record_default", &C::screen_record_default, &json::read_bool),
      key("screen_record_mode", &C::screen_record_mode, &json::read_string),
      Key{json::member("screen_record_window", &C::screen_record_window, &json::read_optional_string),
          optional_text(&C::screen_record_window)},
      key("screen_record_fps", &C::screen_record_fps, &json::read_u32),
      key("transcription_engine", &C::transcription_engine, &json::read_string),
      Key{json::member("speech_locale", &C::speech_locale, &json::read_optional_string),
          optional_text(&C::speech_locale)},
      key("update_check_enabled", &C::update_check_enabled, &json::read_bool),
      key("live_transcription", &C::live_transcription, &json::read_bool),
      key("live_speakers", &C::live_speakers, &json::read_bool),
      key("live_feed", &C::live_feed, &json::read_bool),
      key("live_steering", &C::live_steering, &json::read_bool),
      key("live_replaces_post_call", &C::live_replaces_post_call, &json::read_bool),
      key("live_share_default", &C::live_share_default, &json::read_bool),
  };
  return table;
}

const std::vector<json::Field<AppConfig>>& fields() {
  static const std::vector<json::Field<AppConfig>> f = [] {
    std::vector<json::Field<AppConfig>> out;
    for (const auto& k : keys()) out.push_back(k.field);
    return out;
  }();
  return f;
}

constexpr std::string_view kWhat = "struct AppConfig";

// Whether the node came from JSON text or from a value in memory; it changes only how an overlong
// array is reported.
enum class Source { Text, Value };

// Starts from the defaults and overwrites what the input gives. An array is matched to the table
// by position; anything else goes to json::read_object, which works by key.
Decoded<AppConfig> decode(const Node& node, Source source) {
  AppConfig config;
  const auto& f = fields();
  if (node.is_array()) {
    // Checked before any element is read. With 30 elements, text is blamed at items[29], the first
    // one too many, while a value gets "invalid length 30".
    if (node.items.size() > f.size()) {
      if (source == Source::Text) {
        return std::unexpected(json::custom_error(node.items[f.size()], "trailing characters"));
      }
      return std::unexpected(json::custom_error(
          node, "invalid length " + std::to_string(node.items.size()) + ", expected fewer elements in array"));
    }
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (i >= node.items.size()) {
        // Only optional elements may be missing, and only from the end. Three elements fail at
        // index 3, the required auto_record; five reach the last required one,
        // calendar_sync_interval_secs, and the other 24 settings keep their defaults.
        if (f[i].required) {
          return std::unexpected(json::custom_error(node, "invalid length " + std::to_string(node.items.size()) +
                                                              ", expected struct AppConfig with 29 elements"));
        }
        continue;
      }
      if (auto r = f[i].read(config, node.items[i]); !r) return std::unexpected(r.error());
    }
    return config;
  }
  if (auto r = json::read_object<AppConfig>(node, kWhat, f, config); !r) return std::unexpected(r.error());
  return config;
}

std::expected<json::Ordered, std::string> to_ordered(const AppConfig& config) {
  json::Ordered obj = json::Ordered::object();
  for (const auto& k : keys()) {
    auto v = k.write(config);
    if (!v) return std::unexpected(v.error());
    obj[std::string(k.field.key)] = std::move(*v);
  }
  return obj;
}

}  // namespace

std::expected<AppConfig, std::string> parse_config_text(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::unexpected(node.error().to_string());
  auto config = decode(*node, Source::Text);
  if (!config) return std::unexpected(config.error().to_string());
  return std::move(*config);
}

std::expected<AppConfig, std::string> config_from_value(const nlohmann::json& value) {
  auto node = json::from_value(value);
  if (!node) return std::unexpected(node.error().message);
  return config_from_node(*node);
}

// Gives the bare message where parse_config_text gives the error's to_string form, since a value
// in memory has no source text to point into.
std::expected<AppConfig, std::string> config_from_node(const json::Node& node) {
  auto config = decode(node, Source::Value);
  if (!config) return std::unexpected(config.error().message);
  return std::move(*config);
}

std::expected<std::string, std::string> config_to_pretty(const AppConfig& config) {
  auto obj = to_ordered(config);
  if (!obj) return std::unexpected(obj.error());
  return json::write_pretty(*obj);
}

std::expected<std::string, std::string> config_to_compact(const AppConfig& config) {
  auto obj = to_ordered(config);
  if (!obj) return std::unexpected(obj.error());
  return json::write_compact(*obj);
}

namespace {
// Whether the file holds settings we can use (a missing file counts as usable: nothing to keep).
bool usable_or_missing(const fs::path& file) {
  std::error_code ec;
  // Looks at the entry itself without following a link, so a link whose target is gone counts as
  // present.
  if (!fs::exists(fs::symlink_status(file, ec))) return true;
  auto bytes = platform::read_regular_file(file, files::kSettingsKind);
  if (!bytes) return false;
  if (!text::is_valid_utf8(*bytes)) return false;
  return parse_config_text(*bytes).has_value();
}

// Moves an unusable settings file to config.json.invalid, or to the first of
// config.json.invalid-2, -3, ... that is free: a copy kept earlier is never replaced.
std::expected<void, IoError> keep_aside(const fs::path& file) {
  const std::string first = file.filename().string() + ".invalid";
  for (unsigned n = 1;; ++n) {
    const fs::path to = file.parent_path() / (n == 1 ? first : first + "-" + std::to_string(n));
    auto moved = platform::rename_without_replacing(file, to);
    // Only a taken name leads to another try. Any other failure, such as a folder that cannot be
    // written, is returned at once; retrying it would loop without end.
    if (moved || moved.error().kind != IoErrorKind::AlreadyExists) return moved;
  }
}
}  // namespace

// A missing, unreadable, wrongly encoded or undecodable file gives the defaults, and the caller is
// not told which. The file is left alone here; the next save_config moves it aside.
AppConfig load_config(const fs::path& app_data_dir) {
  auto bytes = platform::read_regular_file(app_data_dir / "config.json", files::kSettingsKind);
  if (!bytes || !text::is_valid_utf8(*bytes)) return AppConfig{};
  auto config = parse_config_text(*bytes);
  if (!config) return AppConfig{};
  return std::move(*config);
}

std::expected<void, IoError> save_config(const AppConfig& config, const fs::path& app_data_dir) {
  std::error_code ec;
  fs::create_directories(app_data_dir, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  // Made before the lock and before anything is moved, so settings that cannot be written leave
  // the old file in place.
  auto text = config_to_pretty(config);
  if (!text) return std::unexpected(IoError::other(text.error()));

  // Held over the check, the move and the write: otherwise another save could put a good file in
  // place after the check, and the move would take that one away.
  auto guard = files::lock_settings();
  const fs::path file = app_data_dir / "config.json";
  if (!usable_or_missing(file)) {
    // If the unusable file cannot be kept, the save fails rather than overwrite it.
    if (auto kept = keep_aside(file); !kept) return std::unexpected(kept.error());
  }
  return platform::write_atomic(file, *text);
}

}  // namespace kivo
