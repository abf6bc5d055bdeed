#pragma once
// Reading and changing the settings, copying them out to a file and back in, and choosing the
// storage folder.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "commands/answer.h"
#include "config.h"

namespace kivo {
struct AppState;
class AppHandle;
}  // namespace kivo

namespace kivo::commands {

inline constexpr const char* kNoAppDataText = "Failed to get app data directory";
// Sent with the new storage folder's path whenever a change of the settings installed one.
inline constexpr const char* kStorageChangedEvent = "storage-folder-changed";

std::expected<RawJson, std::string> get_config(const std::shared_ptr<AppState>& state);
// Saves first and installs the record only when the save succeeded; then the queue's copies of
// the transcription settings follow it.
std::expected<void, std::string> update_config(const std::shared_ptr<AppState>& state,
                                               const std::shared_ptr<AppHandle>& app, const AppConfig& config);
// What config.json holds (the defaults when it is missing or unusable), in its own form.
std::expected<std::string, std::string> export_settings(const std::shared_ptr<AppHandle>& app);
// `path` must be one that this run's own dialog returned.
std::expected<void, std::string> export_settings_to_file(const std::shared_ptr<AppHandle>& app,
                                                         const std::string& path);
std::expected<void, std::string> import_settings(const std::shared_ptr<AppState>& state,
                                                 const std::shared_ptr<AppHandle>& app, const std::string& json);
std::expected<void, std::string> import_settings_from_file(const std::shared_ptr<AppState>& state,
                                                           const std::shared_ptr<AppHandle>& app,
                                                           const std::string& path);
// The chosen folder as text, or nullopt when the user cancelled.
std::expected<std::optional<std::string>, std::string> pick_storage_folder(const std::shared_ptr<AppState>& state,
                                                                           const std::shared_ptr<AppHandle>& app);

}  // namespace kivo::commands
