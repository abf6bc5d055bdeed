#pragma once
// The model commands: which whisper models are on disk, fetching one of them, and fetching the
// live model set. Downloads run in the background after the command has answered and report to
// the pages through the "model-download-*" events.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/records.h"
#include "config.h"
#include "live/setup.h"
#include "util/download.h"

namespace kivo {
struct AppState;
class AppHandle;
}  // namespace kivo

namespace kivo::commands {

inline constexpr const char* kModelDownloadProgressEvent = "model-download-progress";
inline constexpr const char* kModelDownloadCompleteEvent = "model-download-complete";
inline constexpr const char* kModelDownloadErrorEvent = "model-download-error";
inline constexpr const char* kLiveModelLabel = "live";
// A model file shorter than this is a stub or an error page, not a model.
inline constexpr std::uint64_t kModelPresenceMinBytes = 1001;

struct WhisperModelEntry {
  std::string name;
  std::string url;
  std::uint64_t size_bytes = 0;  // nominal, shown to the user
  // Checked before the rename when the build pins them.
  std::optional<std::uint64_t> pinned_size;
  std::optional<std::string> pinned_sha256;
};

// The five models in the order the pages list them, addresses on the hub this build names.
const std::vector<WhisperModelEntry>& whisper_model_table();

// What the download commands fetch from and how; tests hand in loopback addresses.
struct ModelDownloadServices {
  std::vector<WhisperModelEntry> whisper_models = whisper_model_table();
  live::LiveModelSet live_models = live::live_model_set();
  std::chrono::milliseconds idle_timeout = download::kIdleTimeout;
  // Runs a download task in the background; empty: a detached thread of its own.
  std::function<void(std::function<void()>)> run_detached;
};

// `models_dir` when set, else the application data folder; none without either.
std::optional<std::filesystem::path> resolve_models_root(const AppConfig& config, const AppHandle& app);

// Whether folder / file_name is a file of at least kModelPresenceMinBytes.
bool whisper_model_file_ok(std::string_view file_name, const std::filesystem::path& folder);

// Where a model file downloads to until it is whole: its last extension replaced by "bin.part".
std::filesystem::path model_part_path(const std::filesystem::path& destination);

// Whether a whole file starts as a whisper.cpp (ggml) model does.
std::expected<void, std::string> check_ggml_model(const std::filesystem::path& file);

struct ModelFileDownload {
  std::string url;
  std::filesystem::path destination;
  std::string model_label;  // "live" or the whisper model's name, in the progress events
  std::string purpose;      // for the network log
  std::uint64_t offset = 0;
  std::uint64_t total_hint = 0;
  std::optional<std::uint64_t> expected_size;
  std::optional<std::string> expected_sha256;
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> check;
  std::chrono::milliseconds idle_timeout = download::kIdleTimeout;
};

// One file through the downloader, with every reply in the network log and progress events to
// the pages.
std::expected<void, download::Error> download_file_with_progress(AppHandle& app, const ModelFileDownload& file);

// The background halves of the download commands; they report only through events and the log.
void whisper_download_task(const std::shared_ptr<AppHandle>& app, const WhisperModelEntry& model,
                           const std::filesystem::path& destination, std::chrono::milliseconds idle_timeout);
void live_models_download_task(const std::shared_ptr<AppHandle>& app, const std::vector<live::LiveModelEntry>& needed,
                               const std::string& base_url, const std::filesystem::path& live_dir, std::uint64_t total,
                               std::chrono::milliseconds idle_timeout);

std::vector<WhisperModelStatus> list_whisper_models(const std::shared_ptr<AppState>& state,
                                                    const std::shared_ptr<AppHandle>& app,
                                                    const ModelDownloadServices& services = {});
bool ensure_base_model(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& app);
// The folder models are kept in when the settings name none, as the pages show it.
std::expected<std::string, std::string> default_models_dir(const std::shared_ptr<AppHandle>& app);
std::expected<void, std::string> download_whisper_model(const std::shared_ptr<AppState>& state,
                                                        const std::shared_ptr<AppHandle>& app,
                                                        const std::string& model_name,
                                                        const ModelDownloadServices& services = {});
std::expected<void, std::string> download_live_models(const std::shared_ptr<AppState>& state,
                                                      const std::shared_ptr<AppHandle>& app,
                                                      const ModelDownloadServices& services = {});

}  // namespace kivo::commands
