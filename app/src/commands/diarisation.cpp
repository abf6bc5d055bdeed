/*
 * Reports whether the speaker models and their engine are installed, and fetches what is missing
 * on a detached thread. A download request finds the app data folder, claims the models folder and
 * returns; the thread then goes through the model files in table order and takes the engine last,
 * stopping at the first failure. Files already in place are skipped, so a repeated request carries
 * on where an earlier one broke off. The fetch steps hand a failure back instead of sending it,
 * which lets the task give up its claim on the folder before the closing event goes out.
 */
#include "commands/diarisation.h"

#include <algorithm>
#include <thread>

#include "app_handle.h"
#include "commands/table.h"
#include "diarisation/build_settings.h"
#include "network_log.h"
#include "util/download.h"
#include "util/log.h"

namespace kivo::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "kivo_lib::commands";
constexpr const char* kNoAppData = "Failed to get app data directory";
constexpr std::uint64_t kBinThreshold = 1000;

// Only these decide whether the models count as installed. The config.yaml files beside the two
// weights are left out, although the download fetches them too.
const char* const kPresenceList[] = {
    "speaker-diarization-3.1/config.yaml",
    "segmentation-3.0/pytorch_model.bin",
    "wespeaker-voxceleb-resnet34-LM/pytorch_model.bin",
};

std::expected<fs::path, std::string> app_data_of(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(std::string(kNoAppData));
  return *dir;
}

std::string lower(std::string s) {
  for (auto& c : s) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

// The length test also turns away an empty pin, which all_of alone would accept. Capitals and
// small letters both pass.
bool is_pin(const std::string& sha256) {
  return sha256.size() == 64 && std::ranges::all_of(sha256, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

void send_progress(AppHandle& app, const std::string& file, std::uint64_t downloaded, std::uint64_t total) {
  json::Ordered payload = json::Ordered::object();
  payload["file"] = file;
  payload["status"] = "downloading";
  payload["downloaded"] = downloaded;
  payload["total"] = total;
  app.emit(kDiarisationProgressEvent, payload);
}

void send_error(AppHandle& app, const std::string& file, const std::string& message) {
  json::Ordered payload = json::Ordered::object();
  payload["file"] = file;
  payload["error"] = message;
  app.emit(kDiarisationErrorEvent, payload);
}

// The texts the pages know for a model file's failures; the rest keep the downloader's own.
std::string model_error_text(const download::Error& e) {
  using K = download::Error::Kind;
  switch (e.kind) {
    case K::Status:
      return "HTTP " + std::to_string(e.status);
    case K::Finalize:
      return "Failed to finalize: " + e.detail;
    default:
      return e.to_string();
  }
}

// Words the engine's failures differently from model_error_text: a 404 reads "Download failed:
// HTTP 404" here and "HTTP 404" there.
std::string engine_error_text(const download::Error& e) {
  using K = download::Error::Kind;
  switch (e.kind) {
    case K::Status:
      return "Download failed: HTTP " + std::to_string(e.status);
    case K::Read:
      return "Download interrupted: " + e.detail;
    case K::Rejected:
      return e.detail;  // the engine check's own message
    default:
      return e.to_string();
  }
}

// Swaps the last extension instead of adding one, so pytorch_model.bin is written as
// pytorch_model.part in the same folder. Two downloads in one folder whose names differ only in
// the extension would share a part file.
fs::path part_file(fs::path destination) { return destination.replace_extension("part"); }

// A failure that ends the task: the file's label and the message.
struct Failure {
  // A model file's path under the models folder, or kDiarisationEngineLabel for the engine.
  std::string file;
  std::string message;
};

// One model file.
std::optional<Failure> fetch_model_file(AppHandle& app, const fs::path& models_dir, const DiarisationServices& services,
                                        const DiarisationModelFile& row) {
  std::error_code ec;
  // A folder that already exists is no error, so this can run again on every attempt.
  fs::create_directories(models_dir / row.sub_directory, ec);
  if (ec) {
    return Failure{row.file, "Failed to create directory: " + IoError::from_error_code(ec).to_string()};
  }
  const fs::path destination = models_dir / row.file;
  // Comes before the pin test, so a file already installed passes even in a build that has no pin
  // for it. It is judged by its size alone and sends no event.
  if (diarisation_model_file_present(destination)) return std::nullopt;
  // The weights include files that the engine loads as code: nothing unpinned is fetched.
  if (!is_pin(row.sha256)) {
    return Failure{row.file, "No pinned checksum for " + row.file + " in this build; it was not downloaded"};
  }
  // Names the file before its first byte arrives. Both counts are 0 here, so whoever works out a
  // percentage must allow for a total of 0.
  send_progress(app, row.file, 0, 0);

  download::Job job;
  job.url = services.models_base_url + "/" + row.file;
  job.destination = destination;
  job.part_file = part_file(destination);
  job.expected_size = row.size;
  // is_pin lets capitals through; the job is given the small-letter form.
  job.expected_sha256 = lower(row.sha256);
  job.idle_timeout = services.idle_timeout;
  job.on_response = [url = job.url,
                     purpose = "Diarisation model download (" + row.file + ")"](std::optional<std::uint16_t> status) {
    if (status) log_network_request(url, purpose, "GET", status);
  };
  // Captures by reference, which holds because the download is finished with before this function
  // returns and its locals go.
  job.on_progress = [&](const download::Progress& p) { send_progress(app, row.file, p.downloaded, p.total); };
  if (auto done = download::download_file(job); !done) {
    return Failure{row.file, model_error_text(done.error())};
  }
  return std::nullopt;
}

std::optional<Failure> fetch_engine(AppHandle& app, const fs::path& app_data, const DiarisationServices& services) {
  auto entry = diarisation::diarisation_server_binary(app_data, services.manifest);
  if (!entry) {
    return Failure{kDiarisationEngineLabel, entry.error()};
  }
  // A check that fails with an error is treated like one that answers false: both go on to a new
  // download instead of ending the task.
  if (auto ok = diarisation::verify_diarisation_server(entry->install_path, entry->binary); ok && *ok)
    return std::nullopt;

  const fs::path install = entry->install_path;
  // A bare file name has no parent, and create_directories would then be handed an empty path.
  if (!install.has_parent_path()) {
    return Failure{kDiarisationEngineLabel, "Invalid install path"};
  }
  std::error_code ec;
  fs::create_directories(install.parent_path(), ec);
  if (ec) {
    return Failure{kDiarisationEngineLabel, "Failed to create directory: " + IoError::from_error_code(ec).to_string()};
  }

  // Serves only the progress events. Unlike a model file's job, this one carries no expected size
  // or checksum, since its check callback judges the part file.
  const std::uint64_t size = entry->binary.size;
  EnginePercent percent(size);
  download::Job job;
  job.url = entry->binary.url;
  job.destination = install;
  job.part_file = part_file(install);
  job.idle_timeout = services.idle_timeout;
  job.on_response = [url = job.url](std::optional<std::uint16_t> status) {
    if (status) log_network_request(url, "Speaker identification engine download", "GET", status);
  };
  job.on_bytes = [&](std::uint64_t received) {
    // With a size of 2000, pieces that bring the count to 10, 19 and 20 give 0, 0 and 1 %: the
    // first and the third send an event, the second does not.
    if (percent.due(received)) send_progress(app, kDiarisationEngineLabel, received, size);
  };
  // Checked, and made runnable, before it takes the engine's name.
  job.check = [binary = entry->binary](const fs::path& part) {
    return diarisation::accept_downloaded_server(part, binary);
  };
  if (auto done = download::download_file(job); !done) {
    return Failure{kDiarisationEngineLabel, engine_error_text(done.error())};
  }
  return std::nullopt;
}

}  // namespace

const std::vector<DiarisationModelFile>& diarisation_model_files() {
  // Built on the first call and shared from then on; the language makes that first call safe from
  // several threads.
  static const std::vector<DiarisationModelFile> files = [] {
    const std::pair<const char*, const char*> rows[] = {
        {"speaker-diarization-3.1/config.yaml", "speaker-diarization-3.1"},
        {"segmentation-3.0/pytorch_model.bin", "segmentation-3.0"},
        {"segmentation-3.0/config.yaml", "segmentation-3.0"},
        {"wespeaker-voxceleb-resnet34-LM/pytorch_model.bin", "wespeaker-voxceleb-resnet34-LM"},
        {"wespeaker-voxceleb-resnet34-LM/config.yaml", "wespeaker-voxceleb-resnet34-LM"},
    };
    std::vector<DiarisationModelFile> out;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      // Pins are matched by position, not by name. Rows and kModelPins must keep the same order
      // and be changed together, or a file would be checked against another's checksum.
      const auto& pin = diarisation::build_settings::kModelPins[i];
      out.push_back({rows[i].first, rows[i].second, pin.sha256, pin.size});
    }
    return out;
  }();
  return files;
}

std::string diarisation_models_base_url() {
  return std::string(diarisation::build_settings::kHost) + "/diarisation-models";
}

bool diarisation_model_file_present(const fs::path& path) {
  std::error_code ec;
  // The error_code forms keep a missing or unreadable path from throwing; it simply counts as not
  // there.
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(path, ec);
  if (ec) return false;
  // A .bin of exactly 1000 bytes is still missing and one of 1001 is present, while a config.yaml
  // needs just one byte.
  return path.extension() == ".bin" ? size > kBinThreshold : size > 0;
}

bool diarisation_models_present(const fs::path& models_dir) {
  return std::ranges::all_of(kPresenceList,
                             [&](const char* file) { return diarisation_model_file_present(models_dir / file); });
}

std::expected<bool, std::string> diarisation_ready(const std::shared_ptr<AppHandle>& app,
                                                   const DiarisationServices& services) {
  auto app_data = app_data_of(*app);
  if (!app_data) return std::unexpected(app_data.error());
  const bool models = diarisation_models_present(*app_data / kDiarisationModelsFolder);
  // Worked out before the two are combined, so the engine is looked at even when models are
  // missing. Its error text is dropped and counts as not ready.
  const bool engine = diarisation::ensure_diarisation_server(*app_data, services.manifest).has_value();
  return models && engine;
}

std::expected<DiarisationStatus, std::string> diarisation_status(const std::shared_ptr<AppHandle>& app,
                                                                 const DiarisationServices& services) {
  auto manifest = diarisation::validate_server_manifest(services.manifest);
  // A manifest that does not validate counts as an unsupported platform, not as an error, and the
  // app data folder is then never asked for.
  const bool supported = manifest && manifest->platforms.contains(diarisation::kServerPlatformKey);
  if (!supported) return DiarisationStatus{false, false};
  auto ready = diarisation_ready(app, services);
  if (!ready) return std::unexpected(ready.error());
  return DiarisationStatus{*ready, true};
}

std::expected<void, std::string> download_diarisation_models(const std::shared_ptr<AppHandle>& app,
                                                             const DiarisationServices& services) {
  auto app_data = app_data_of(*app);
  if (!app_data) return std::unexpected(app_data.error());
  const fs::path models_dir = *app_data / kDiarisationModelsFolder;
  std::error_code ec;
  fs::create_directories(models_dir, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec).to_string());
  // One download per folder: a second request while one runs joins it silently.
  auto claim = download::Claim::take(models_dir);
  // Answers success, so the caller cannot tell joining from starting; the events of the running
  // download serve both.
  if (!claim) return {};
  // The thread outlives this call, so it owns copies of all it uses. The lambda is mutable because
  // release moves the claim out of it.
  std::thread([app, models_dir, data = *app_data, services, claim = std::move(*claim)]() mutable {
    // Let go before the last event, so a page that answers it with a new request is not refused.
    auto release = [&] { [[maybe_unused]] auto done = std::move(claim); };
    // An exception leaving a thread's function would end the process. It becomes a log line and an
    // error event instead, under the engine's label even when a model file was being fetched.
    try {
      diarisation_download_task(*app, models_dir, data, services, release);
    } catch (const std::exception& e) {
      release();
      log::get(kTarget)->error("Diarisation download stopped: {}", e.what());
      send_error(*app, kDiarisationEngineLabel, e.what());
    }
  }).detach();
  return {};
}

void diarisation_download_task(AppHandle& app, const fs::path& models_dir, const fs::path& app_data,
                               const DiarisationServices& services, const std::function<void()>& before_end) {
  std::optional<Failure> failure;
  for (const auto& row : services.model_files) {
    if ((failure = fetch_model_file(app, models_dir, services, row))) break;
  }
  if (!failure) failure = fetch_engine(app, app_data, services);
  // Runs on success and failure alike. The default argument is an empty function, and calling that
  // would throw.
  if (before_end) before_end();
  if (failure) {
    send_error(app, failure->file, failure->message);
    return;
  }
  app.emit(kDiarisationCompleteEvent, json::Ordered(nullptr));
  log::get(kTarget)->info("Diarisation models and engine downloaded successfully");
}

void register_diarisation_commands(Table& table) {
  // The lambdas leave out the services argument, so each call builds the default services anew.
  table.add(async_command(
      "diarisation_status", [](const std::shared_ptr<AppHandle>& a) { return diarisation_status(a); },
      app_handle("app")));
  // Despite its name this command only answers whether everything is ready; it does not start the
  // model download.
  table.add(async_command(
      "ensure_diarisation_models", [](const std::shared_ptr<AppHandle>& a) { return diarisation_ready(a); },
      app_handle("app")));
  table.add(async_command(
      "download_diarisation_models", [](const std::shared_ptr<AppHandle>& a) { return download_diarisation_models(a); },
      app_handle("app")));
}

}  // namespace kivo::commands
