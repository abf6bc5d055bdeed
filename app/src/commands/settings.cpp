/*
 * Each change of the settings made here goes through save_and_install: it takes a copy of the
 * record in the shared state, alters the copy, writes config.json and only then lets the queue,
 * the shared state and the pages see it. update_config and import_settings put a whole new record
 * in, while pick_storage_folder alters one field. Reading has two sources: get_config answers from
 * memory, the exports from the file on disk. A path handed over by a page is used only when the
 * application's own file dialog returned it.
 */
#include "commands/settings.h"

#include <functional>
#include <mutex>

#include "app.h"
#include "app_handle.h"
#include "commands/library.h"
#include "commands/services.h"
#include "commands/table.h"
#include "platform/filesystem.h"
#include "util/files.h"
#include "util/text.h"

namespace kivo::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotFromDialog = "the path was not chosen in this application's file dialog";

// Every change of the record goes save-then-install under this lock, so the file and the
// record in memory end as the same change left them, whichever commands overlap.
std::mutex& change_mutex() {
  // The mutex is not recursive: a change that runs under it must not start another
  // save_and_install, or the thread would wait for itself.
  static std::mutex m;
  return m;
}

std::expected<fs::path, std::string> data_dir(const std::shared_ptr<AppHandle>& app) {
  auto dir = app->app_data_dir();
  if (!dir) return std::unexpected(std::string(kNoAppDataText));
  return *dir;
}

// The system's words alone do not say which file failed, nor what would mend it.
std::string settings_not_saved(const fs::path& dir, const IoError& error) {
  return "The settings file config.json in " + path_text(dir) + " could not be written: " + error.to_string() +
         ". Make sure that folder can be written to, then change the setting again.";
}

void refresh_queue_settings(AppState& state, const AppConfig& config) {
  // A state with no queue plugged in is skipped, so the settings can be changed without one.
  if (state.queue_port) state.queue_port->refresh_settings(queue_settings_of(config));
}

// Changes the record in memory's copy, saves it and, only when that worked, installs it and
// hands the queue its copies. A new storage folder is told to the pages: what they show of the
// library (the list, an open recording) belongs to the folder they read it from.
std::expected<void, std::string> save_and_install(AppState& state, const std::shared_ptr<AppHandle>& app,
                                                  const std::function<void(AppConfig&)>& change) {
  auto dir = data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  std::lock_guard g(change_mutex());
  // Copied only once the lock is held: a copy taken earlier could lack what an overlapping command
  // has just installed, and saving it would undo that change.
  AppConfig config = state.settings.copy();
  const fs::path previous_root = config.storage_dir;
  const bool previous_detection = config.detection_enabled;
  change(config);
  // A failed save ends here with the record in memory, the queue and the pages as they were, since
  // only the local copy was altered.
  if (auto saved = save_config(config, *dir); !saved) return std::unexpected(settings_not_saved(*dir, saved.error()));
  refresh_queue_settings(state, config);
  // Both values are taken out before the move below empties `config`. They are compared with the
  // earlier ones, so saving equal settings again sends no event.
  const fs::path root = config.storage_dir;
  const bool detection = config.detection_enabled;
  state.settings.replace(std::move(config));
  // Sent after the replace, so a page that reads the library on hearing it is served from the new
  // folder. The lock is still held, so overlapping changes are announced in the order they were
  // installed.
  if (root != previous_root) app->emit(kStorageChangedEvent, json::Ordered(path_text(root)));
  if (detection != previous_detection) app->detection_changed(detection);
  return {};
}

std::expected<void, std::string> save_and_install(AppState& state, const std::shared_ptr<AppHandle>& app,
                                                  const AppConfig& whole) {
  return save_and_install(state, app, [&](AppConfig& c) { c = whole; });
}

}  // namespace

QueueSettings queue_settings_of(const AppConfig& config) {
  // The values go in by position, so their order must stay that of the fields of QueueSettings;
  // several are plain strings, and two swapped ones would still compile.
  return {config.whisper_model, config.whisper_language, config.transcription_engine, config.speech_locale};
}

std::expected<RawJson, std::string> get_config(const std::shared_ptr<AppState>& state) {
  auto text = config_to_compact(state->settings.copy());
  if (!text) return std::unexpected(text.error());
  return RawJson{std::move(*text)};
}

std::expected<void, std::string> update_config(const std::shared_ptr<AppState>& state,
                                               const std::shared_ptr<AppHandle>& app, const AppConfig& config) {
  return save_and_install(*state, app, config);
}

std::expected<std::string, std::string> export_settings(const std::shared_ptr<AppHandle>& app) {
  auto dir = data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  // Reads the file rather than the shared state, which is why this command needs only the
  // application handle.
  return config_to_pretty(load_config(*dir));
}

std::expected<void, std::string> export_settings_to_file(const std::shared_ptr<AppHandle>& app,
                                                         const std::string& path) {
  const std::string failed = "Failed to write file: ";
  // Checked before the settings are loaded, so a refused path costs no work and nothing is written
  // to it.
  if (!app->dialog_returned(fs::path(path))) return std::unexpected(failed + kNotFromDialog);
  auto text = export_settings(app);
  if (!text) return std::unexpected(text.error());
  if (auto written = platform::write_atomic(fs::path(path), *text); !written) {
    return std::unexpected(failed + written.error().to_string());
  }
  return {};
}

std::expected<void, std::string> import_settings(const std::shared_ptr<AppState>& state,
                                                 const std::shared_ptr<AppHandle>& app, const std::string& json) {
  auto config = parse_config_text(json);
  // The text is parsed in full before anything changes, so a bad file leaves the settings alone. A
  // good one replaces the whole record, the storage folder included, and may therefore send the
  // storage event too.
  if (!config) return std::unexpected("Invalid settings file: " + config.error());
  return save_and_install(*state, app, *config);
}

std::expected<void, std::string> import_settings_from_file(const std::shared_ptr<AppState>& state,
                                                           const std::shared_ptr<AppHandle>& app,
                                                           const std::string& path) {
  const std::string failed = "Failed to read file: ";
  if (!app->dialog_returned(fs::path(path))) return std::unexpected(failed + kNotFromDialog);
  auto bytes = platform::read_regular_file(fs::path(path), files::kSettingsKind);
  if (!bytes) return std::unexpected(failed + bytes.error().to_string());
  // The prefix tells the two kinds of failure apart: bytes that cannot be read or are not UTF-8
  // give "Failed to read file", text that is not a settings record gives "Invalid settings file"
  // from import_settings.
  if (!text::is_valid_utf8(*bytes)) return std::unexpected(failed + "stream did not contain valid UTF-8");
  return import_settings(state, app, *bytes);
}

std::expected<std::optional<std::string>, std::string> pick_storage_folder(const std::shared_ptr<AppState>& state,
                                                                           const std::shared_ptr<AppHandle>& app) {
  // The dialog is open without the change lock, so other commands can change settings while the
  // user chooses.
  auto chosen = app->pick_folder(state->settings.copy().storage_dir);
  if (!chosen) return std::optional<std::string>{};
  if (!chosen->is_absolute()) return std::unexpected(std::string("Invalid path"));
  // Only the one field is set, on a copy made after the dialog closed, so changes made while it
  // was open are kept.
  auto done = save_and_install(*state, app, [&](AppConfig& c) { c.storage_dir = *chosen; });
  if (!done) return std::unexpected(done.error());
  return std::optional<std::string>(path_text(*chosen));
}

// The argument sources after each function stand in the order of its parameters.
// pick_storage_folder is a blocking command because it waits for the user's choice.
void register_settings_commands(Table& table) {
  table.add(sync_command("get_config", &get_config, state()));
  table.add(sync_command("update_config", &update_config, state(), app_handle(), settings("config")));
  table.add(async_command("export_settings", &export_settings, app_handle("app")));
  table.add(async_command("export_settings_to_file", &export_settings_to_file, app_handle("app"), text("path")));
  // The page hands over a settings file's whole text: it may be as long as such a file.
  table.add(async_command("import_settings", &import_settings, state(), app_handle("app"),
                          text("json", files::kSettingsKind.max_bytes)));
  table.add(
      async_command("import_settings_from_file", &import_settings_from_file, state(), app_handle("app"), text("path")));
  table.add(blocking_command("pick_storage_folder", &pick_storage_folder, state(), app_handle()));
}

}  // namespace kivo::commands
