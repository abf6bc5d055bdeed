#pragma once
// The user's settings: one record of 29 keys, stored as config.json in the application data folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/io_error.h"

namespace kivo {

namespace json {
struct Node;
}

// "Kivo" in the user's Documents folder, or in the working folder when there is none.
std::filesystem::path default_storage_dir();

struct AppConfig {
  std::filesystem::path storage_dir = default_storage_dir();
  bool launch_on_startup = true;
  bool detection_enabled = true;
  bool auto_record = false;
  std::uint64_t calendar_sync_interval_secs = 300;
  std::vector<std::string> auto_record_apps;
  std::optional<std::string> system_device_id;
  std::optional<std::string> mic_device_id;
  std::optional<std::string> ai_model;
  bool auto_summarise = false;
  bool ollama_banner_dismissed = false;
  std::string whisper_language = "en";
  std::string whisper_model = "base";
  std::optional<std::filesystem::path> models_dir;
  bool onboarding_complete = false;
  bool diarisation_enabled = false;
  bool screen_record_default = false;
  std::string screen_record_mode = "desktop";
  std::optional<std::string> screen_record_window;
  std::uint32_t screen_record_fps = 12;
  std::string transcription_engine = "whisper";
  std::optional<std::string> speech_locale;
  bool update_check_enabled = true;
  bool live_transcription = true;
  bool live_speakers = true;
  bool live_feed = false;
  bool live_steering = false;
  bool live_replaces_post_call = false;
  bool live_share_default = false;

  bool operator==(const AppConfig&) const = default;
};

// Settings text (config.json, an imported file): refusals end with " at line L column C".
std::expected<AppConfig, std::string> parse_config_text(std::string_view text);
// A value parsed already (the `config` argument of "update_config"): refusals carry no place.
std::expected<AppConfig, std::string> config_from_value(const nlohmann::json& value);
std::expected<AppConfig, std::string> config_from_node(const json::Node& node);

// Pretty form (config.json, exports) and compact form ("get_config").
std::expected<std::string, std::string> config_to_pretty(const AppConfig& config);
std::expected<std::string, std::string> config_to_compact(const AppConfig& config);

// The record in config.json, or the defaults when the file is missing or unusable. Never writes.
AppConfig load_config(const std::filesystem::path& app_data_dir);
// Writes config.json atomically. A file that could not be read as settings is first moved
// aside to config.json.invalid (config.json.invalid-2, -3, ... when that name is taken), so the
// user's own text is never lost to a save.
std::expected<void, IoError> save_config(const AppConfig& config, const std::filesystem::path& app_data_dir);

}  // namespace kivo
