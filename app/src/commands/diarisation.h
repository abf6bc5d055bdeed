#pragma once
// The speaker-identification commands: whether this platform can use it and whether it is
// installed, and the background download of its model files and engine, which reports only
// through the "diarisation-model-download-*" events.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/records.h"
#include "diarisation/server.h"

namespace kivo {
class AppHandle;
}

namespace kivo::commands {

inline constexpr const char* kDiarisationProgressEvent = "diarisation-model-download-progress";
inline constexpr const char* kDiarisationCompleteEvent = "diarisation-model-download-complete";
inline constexpr const char* kDiarisationErrorEvent = "diarisation-model-download-error";
inline constexpr const char* kDiarisationEngineLabel = "Speaker identification engine";
inline constexpr const char* kDiarisationModelsFolder = diarisation::kModelsFolderName;

// One model file: its path under the models folder, the folder that holds it, and its pin.
struct DiarisationModelFile {
  std::string file;
  std::string sub_directory;
  std::string sha256;  // empty: not pinned, so never downloaded
  std::uint64_t size = 0;
};

// The five model files in download order, pinned as this build was configured.
const std::vector<DiarisationModelFile>& diarisation_model_files();
// Where the model files are fetched from: the engine's host + "/diarisation-models".
std::string diarisation_models_base_url();

// The engine's progress rule: an event after each piece that moves the whole percentage of the
// manifest's size (0 % throughout when the size is 0), the first piece always.
class EnginePercent {
 public:
  explicit EnginePercent(std::uint64_t size) : size_(size) {}
  // Whether an event is due after a piece that brought the count to `received`.
  bool due(std::uint64_t received) {
    const std::uint64_t percent = size_ == 0 ? 0 : received * 100 / size_;
    if (sent_ && percent == last_) return false;
    sent_ = true;
    last_ = percent;
    return true;
  }

 private:
  std::uint64_t size_;
  std::uint64_t last_ = 0;
  bool sent_ = false;
};

// What the commands work with; tests hand in their own host, pins and manifest.
struct DiarisationServices {
  std::string manifest{diarisation::embedded_server_manifest()};
  std::string models_base_url = diarisation_models_base_url();
  std::vector<DiarisationModelFile> model_files = diarisation_model_files();
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
};

// Whether a model file counts as there: a file longer than 1000 bytes for a ".bin" name, not
// empty otherwise. The presence list and the download's skip test both use it.
bool diarisation_model_file_present(const std::filesystem::path& path);
// The three files that decide whether the models are installed.
bool diarisation_models_present(const std::filesystem::path& models_dir);

std::expected<bool, std::string> diarisation_ready(const std::shared_ptr<AppHandle>& app,
                                                   const DiarisationServices& services = {});
std::expected<DiarisationStatus, std::string> diarisation_status(const std::shared_ptr<AppHandle>& app,
                                                                 const DiarisationServices& services = {});
// Starts the download in the background and answers at once; while one runs for the same
// models folder, a second call starts nothing.
std::expected<void, std::string> download_diarisation_models(const std::shared_ptr<AppHandle>& app,
                                                             const DiarisationServices& services = {});

// The download itself, on the calling thread: the model files in table order, then the engine.
// Reports only through events, the network log and one log line; `before_end` runs just before
// the last event is sent.
void diarisation_download_task(AppHandle& app, const std::filesystem::path& models_dir,
                               const std::filesystem::path& app_data, const DiarisationServices& services,
                               const std::function<void()>& before_end = {});

}  // namespace kivo::commands
