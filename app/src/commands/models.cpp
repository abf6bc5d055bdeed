/*
 * Lists, checks and downloads the whisper and live transcription models. A download call settles
 * the folder, claims its target, hands a task to the background and returns, so its success means
 * started or already running; the outcome arrives as events. Both kinds of task fetch through one
 * function that fills in the download job and turns its progress into events. The claim travels
 * inside the task and is let go with it. Whisper models count as present by size alone, in either
 * of two folders, while live files are verified against their table entries.
 */
#include "commands/models.h"

#include <charconv>
#include <cstdio>
#include <thread>

#include "app.h"
#include "app_handle.h"
#include "build_settings.h"
#include "commands/library.h"
#include "commands/table.h"
#include "network_log.h"
#include "platform/filesystem.h"
#include "platform/threads.h"
#include "util/io_error.h"
#include "util/log.h"

namespace kivo::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "kivo_lib::commands";
constexpr const char* kNoAppDataText = "Failed to get app data directory";
constexpr const char* kLiveNotPinnedText =
    "Live transcription models cannot be downloaded with this build: their addresses and checksums are not set";

// The whole text must be a number: "12a" stops at the "a" and gives none, as do an empty text, a
// sign and a value over 64 bits. None means that no size is known, which differs from an expected
// size of 0.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// An empty build setting becomes none, so it is not taken for a checksum to compare with.
std::optional<std::string> pinned_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// "base.en" gives "ggml-base.en.bin", both in the download address and on disk, so the two must
// stay in step.
std::string model_file_name(std::string_view name) { return "ggml-" + std::string(name) + ".bin"; }

// The "models" folders a model may lie in, the preferred one first.
std::vector<fs::path> candidate_folders(const AppConfig& config, const AppHandle& app) {
  // Downloads go to the first of these. The data folder is searched even when `models_dir` is set,
  // so a model fetched before that setting changed still counts as present. With neither folder
  // the list is empty and no model is found.
  std::vector<fs::path> folders;
  if (config.models_dir) folders.push_back(*config.models_dir / "models");
  if (auto data = app.app_data_dir()) folders.push_back(*data / "models");
  return folders;
}

bool present_in_any(const std::vector<fs::path>& folders, std::string_view file_name) {
  for (const auto& folder : folders) {
    if (whisper_model_file_ok(file_name, folder)) return true;
  }
  return false;
}

// Whisper and live downloads share this event; the model label tells the pages which one failed.
void emit_error(AppHandle& app, std::string_view model, const std::string& message) {
  app.emit(kModelDownloadErrorEvent, json::Ordered{{"model", model}, {"error", message}});
}

// Fits only a file that failed its check, since the text says it was removed. A download that
// broke off for another reason keeps its own message.
std::string mismatch_text(const live::LiveModelEntry& entry) {
  return entry.path + " did not match its published checksum and was removed. Try again.";
}

// A download task on a thread of its own; what escapes the task is logged and reported as the
// download's failure.
void run_in_background(const ModelDownloadServices& services, std::shared_ptr<AppHandle> app, std::string model,
                       std::function<void()> task) {
  // The task owns its handle and label, because the caller has usually returned by the time it
  // runs. The catch is needed because an exception that leaves a thread's function ends the whole
  // process.
  auto guarded = [app = std::move(app), model = std::move(model), task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      log::get(kTarget)->error("Model download failed: {}", e.what());
      emit_error(*app, model, e.what());
    }
  };
  // A supplied runner gets the guarded task too, so failures are reported alike on both routes.
  if (services.run_detached) {
    services.run_detached(std::move(guarded));
    return;
  }
  // Nothing joins this thread, so everything the task uses must be owned by its captures.
  std::thread([guarded = std::move(guarded)] {
    platform::set_current_thread_name("model-download");
    guarded();
  }).detach();
}

}  // namespace

const std::vector<WhisperModelEntry>& whisper_model_table() {
  // Built on first use and kept for the life of the process. `size` is the round figure shown in
  // the list; the pinned size and checksum are what a download is compared with, and either may be
  // none.
  static const std::vector<WhisperModelEntry> table = [] {
    struct Row {
      const char* name;
      std::uint64_t size;
      const char* pinned_size;
      const char* pinned_sha256;
    };
    const Row rows[] = {
        {"base", 148'000'000, build_settings::kWhisperBaseSize, build_settings::kWhisperBaseSha256},
        {"base.en", 148'000'000, build_settings::kWhisperBaseEnSize, build_settings::kWhisperBaseEnSha256},
        {"small", 488'000'000, build_settings::kWhisperSmallSize, build_settings::kWhisperSmallSha256},
        {"large-v3-turbo", 1'623'000'000, build_settings::kWhisperLargeV3TurboSize,
         build_settings::kWhisperLargeV3TurboSha256},
        {"large-v3", 3'095'000'000, build_settings::kWhisperLargeV3Size, build_settings::kWhisperLargeV3Sha256},
    };
    std::vector<WhisperModelEntry> t;
    for (const auto& r : rows) {
      t.push_back({r.name,
                   std::string(build_settings::kWhisperModelHubUrl) + "/resolve/main/" + model_file_name(r.name),
                   r.size, parse_size(r.pinned_size), pinned_text(r.pinned_sha256)});
    }
    return t;
  }();
  return table;
}

std::optional<fs::path> resolve_models_root(const AppConfig& config, const AppHandle& app) {
  // The result is the root itself: callers add "models" or the live folder. None when the setting
  // is empty and there is no data folder.
  if (config.models_dir) return *config.models_dir;
  return app.app_data_dir();
}

// A cheap test for lists: the content is not read, so a large enough file of any kind passes. A
// missing file, a folder or a failed lookup gives false.
bool whisper_model_file_ok(std::string_view file_name, const fs::path& folder) {
  std::error_code ec;
  const fs::path file = folder / fs::path(file_name);
  if (!fs::is_regular_file(file, ec)) return false;
  const auto size = fs::file_size(file, ec);
  // The error is tested first because a failed file_size returns the largest possible value, which
  // would pass the comparison.
  return !ec && size >= kModelPresenceMinBytes;
}

fs::path model_part_path(const fs::path& destination) {
  fs::path part = destination;
  // Replaces only the last extension: "ggml-base.en.bin" becomes "ggml-base.en.bin.part", but
  // "model.onnx" becomes "model.bin.part". Files in one folder that differ only in extension
  // therefore share a part file and must not be fetched at the same time; the live task fetches
  // one after another.
  part.replace_extension(".bin.part");
  return part;
}

std::expected<void, std::string> check_ggml_model(const fs::path& file) {
  auto opened = platform::open_regular_for_reading(file);
  if (!opened) return std::unexpected(opened.error().to_string());
  // Closes the file on every way out.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(*opened, &std::fclose);
  unsigned char magic[4] = {};
  // A file of fewer than four bytes is refused like one with the wrong start. Nothing after these
  // bytes is looked at.
  const bool whole = std::fread(magic, 1, sizeof magic, f.get()) == sizeof magic;
  // 0x67676d6c ("ggml"), stored little-endian.
  if (!whole || magic[0] != 0x6c || magic[1] != 0x6d || magic[2] != 0x67 || magic[3] != 0x67) {
    return std::unexpected(std::string("the file is not a whisper model"));
  }
  return {};
}

std::expected<void, download::Error> download_file_with_progress(AppHandle& app, const ModelFileDownload& file) {
  download::Job job;
  job.url = file.url;
  job.destination = file.destination;
  job.part_file = model_part_path(file.destination);
  job.offset = file.offset;
  job.total_hint = file.total_hint;
  job.expected_size = file.expected_size;
  job.expected_sha256 = file.expected_sha256;
  job.check = file.check;
  job.idle_timeout = file.idle_timeout;
  // The callbacks hold `file` and `app` by reference, which works because the job is used up
  // before this function returns. Without a status nothing is logged.
  job.on_response = [&](std::optional<std::uint16_t> status) {
    if (status) log_network_request(file.url, file.purpose, "GET", status);
  };
  job.on_progress = [&](const download::Progress& p) {
    app.emit(kModelDownloadProgressEvent,
             json::Ordered{{"model", file.model_label}, {"downloaded", p.downloaded}, {"total", p.total}});
  };
  return download::download_file(job);
}

// Runs in the background, so a failure goes out as an event and a log line instead of a return
// value. The destination's folder must exist already.
void whisper_download_task(const std::shared_ptr<AppHandle>& app, const WhisperModelEntry& model,
                           const fs::path& destination, std::chrono::milliseconds idle_timeout) {
  ModelFileDownload file;
  file.url = model.url;
  file.destination = destination;
  file.model_label = model.name;
  file.purpose = "Whisper model download (" + model.name + ")";
  // Both are none when the build pins no values; the ggml check still turns away a body of another
  // kind, such as an error page.
  file.expected_size = model.pinned_size;
  file.expected_sha256 = model.pinned_sha256;
  file.check = &check_ggml_model;
  file.idle_timeout = idle_timeout;
  auto done = download_file_with_progress(*app, file);
  if (!done) {
    const std::string message = done.error().to_string();
    emit_error(*app, model.name, message);
    log::get(kTarget)->error("Model download failed: {}", message);
    return;
  }
  // The payload is the bare label as a JSON string, while the progress and error events carry an
  // object.
  app->emit(kModelDownloadCompleteEvent, json::Ordered(model.name));
  log::get(kTarget)->info("Model {} downloaded to {}", model.name, destination.string());
}

// Stops at the first failure. Files finished before it stay in place, and the next
// download_live_models call skips them, so a retry carries on from there.
void live_models_download_task(const std::shared_ptr<AppHandle>& app, const std::vector<live::LiveModelEntry>& needed,
                               const std::string& base_url, const fs::path& live_dir, std::uint64_t total,
                               std::chrono::milliseconds idle_timeout) {
  auto fail = [&](const std::string& message) {
    log::get(kTarget)->error("Live model download failed: {}", message);
    emit_error(*app, kLiveModelLabel, message);
  };
  std::uint64_t done = 0;
  for (const auto& entry : needed) {
    ModelFileDownload file;
    file.destination = live_dir / fs::path(entry.path);
    file.url = live::live_model_url(entry, base_url);
    file.model_label = kLiveModelLabel;
    file.purpose = "Live transcription model download (" + entry.path + ")";
    // Makes progress run over the whole set rather than start again with each file: with files of
    // 100 and 300 bytes, the second job gets offset 100 and total hint 400.
    file.offset = done;
    file.total_hint = total;
    // Checked before the rename, so no file that fails lies under its final name even briefly.
    file.expected_size = entry.size;
    file.expected_sha256 = entry.sha256;
    file.idle_timeout = idle_timeout;
    auto fetched = download_file_with_progress(*app, file);
    if (!fetched) {
      fail(fetched.error().kind == download::Error::Kind::Rejected ? mismatch_text(entry)
                                                                   : fetched.error().to_string());
      return;
    }
    // The downloader hashed the bytes as they came: the stamp spares reading the file again.
    live::stamp_live_model_file(live_dir, entry);
    // The same test decides later whether live transcription is ready, so a file counts as done
    // only once it passes here.
    if (!live::verify_live_model_file(live_dir, entry)) {
      std::error_code ec;
      // An error in removing is ignored, since the failure is reported either way.
      fs::remove(file.destination, ec);
      fail(mismatch_text(entry));
      return;
    }
    // Adds the table's size, as the caller did for `total`, so the two agree after the last file.
    done += entry.size;
  }
  app->emit(kModelDownloadCompleteEvent, json::Ordered(kLiveModelLabel));
}

std::vector<WhisperModelStatus> list_whisper_models(const std::shared_ptr<AppState>& state,
                                                    const std::shared_ptr<AppHandle>& app,
                                                    const ModelDownloadServices& services) {
  // The handle is dereferenced, so it must not be null. A download still under way does not count
  // as present through its part file, which has another name.
  const auto folders = candidate_folders(state->settings.copy(), *app);
  std::vector<WhisperModelStatus> out;
  for (const auto& m : services.whisper_models) {
    out.push_back({m.name, m.size_bytes, present_in_any(folders, model_file_name(m.name))});
  }
  return out;
}

// Looks for the model chosen in the settings, whichever that is, and only reports; it starts no
// download.
bool ensure_base_model(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& app) {
  const AppConfig config = state->settings.copy();
  return present_in_any(candidate_folders(config, *app), model_file_name(config.whisper_model));
}

std::expected<void, std::string> download_whisper_model(const std::shared_ptr<AppState>& state,
                                                        const std::shared_ptr<AppHandle>& app,
                                                        const std::string& model_name,
                                                        const ModelDownloadServices& services) {
  const WhisperModelEntry* model = nullptr;
  for (const auto& m : services.whisper_models) {
    if (m.name == model_name) model = &m;
  }
  // Refused before the disk is touched: only names from the table ever become part of a path.
  if (!model) return std::unexpected("Unknown model: " + model_name);
  auto root = resolve_models_root(state->settings.copy(), *app);
  if (!root) return std::unexpected(std::string(kNoAppDataText));
  const fs::path folder = *root / "models";
  std::error_code ec;
  // A folder that exists already is no error here.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("Failed to create models directory: " + IoError::from_error_code(ec).to_string());
  const fs::path destination = folder / model_file_name(model->name);

  // A model already on its way: the running download reports to every window.
  auto claim = download::Claim::take(destination);
  if (!claim) return {};
  auto held = std::make_shared<download::Claim>(std::move(*claim));
  // The body never uses `held`: capturing it keeps the claim until the task is gone, and without
  // that it would end when this function returns. The shared pointer lets copies of the task share
  // one claim. The model entry is copied because `model` points into the caller's services.
  run_in_background(services, app, model->name, [app, entry = *model, destination, held, idle = services.idle_timeout] {
    whisper_download_task(app, entry, destination, idle);
  });
  return {};
}

std::expected<void, std::string> download_live_models(const std::shared_ptr<AppState>& state,
                                                      const std::shared_ptr<AppHandle>& app,
                                                      const ModelDownloadServices& services) {
  auto root = resolve_models_root(state->settings.copy(), *app);
  if (!root) return std::unexpected(std::string(kNoAppDataText));
  const fs::path live_dir = live::live_model_dir(*root);
  std::error_code ec;
  // Creates the live folder on the way to the speech model's subfolder.
  fs::create_directories(live_dir / live::kSpeechModelDir, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec).to_string());

  // Covers the whole live folder and comes before the checks below: verifying may remove a file
  // with a wrong digest, which must not happen under a running download.
  auto claim = download::Claim::take(live_dir);
  if (!claim) return {};
  std::vector<live::LiveModelEntry> needed;
  std::uint64_t total = 0;
  for (const auto& entry : services.live_models.entries) {
    if (live::verify_live_model_file(live_dir, entry)) continue;
    // Asked only of files that are needed, so a complete set passes even in a build without
    // addresses or checksums. Returning here also gives up the claim, and nothing has been fetched
    // yet.
    if (entry.sha256.empty() ||
        live::live_model_url(entry, services.live_models.base_url).find("://") == std::string::npos) {
      return std::unexpected(std::string(kLiveNotPinnedText));
    }
    needed.push_back(entry);
    total += entry.size;
  }
  auto held = std::make_shared<download::Claim>(std::move(*claim));
  // Started even when nothing is needed: the task then goes straight to the complete event, so the
  // pages get their answer the same way.
  run_in_background(
      services, app, kLiveModelLabel,
      [app, needed = std::move(needed), base = services.live_models.base_url, live_dir, total, held,
       idle = services.idle_timeout] { live_models_download_task(app, needed, base, live_dir, total, idle); });
  return {};
}

std::expected<std::string, std::string> default_models_dir(const std::shared_ptr<AppHandle>& app) {
  // The folder used when no other is set: `models_dir` is not consulted and nothing is created. A
  // null handle gives the same error as a missing data folder.
  auto data = app ? app->app_data_dir() : std::nullopt;
  if (!data) return std::unexpected(std::string(kNoAppDataText));
  return path_text(*data / "models");
}

void register_model_commands(Table& table) {
  // The lambdas here leave the services argument at its default, which a plain function pointer
  // could not do.
  table.add(sync_command(
      "list_whisper_models",
      [](const std::shared_ptr<AppState>& s, const std::shared_ptr<AppHandle>& a) { return list_whisper_models(s, a); },
      state(), app_handle()));
  table.add(sync_command("ensure_base_model", &ensure_base_model, state(), app_handle()));
  table.add(sync_command("default_models_dir", &default_models_dir, app_handle()));
  table.add(async_command(
      "download_whisper_model",
      [](const std::shared_ptr<AppState>& s, const std::shared_ptr<AppHandle>& a, const std::string& name) {
        return download_whisper_model(s, a, name);
      },
      state(), app_handle(), text("modelName")));
  // Async because verifying the files already there comes before the background task starts and
  // can mean reading large models.
  table.add(async_command(
      "download_live_models",
      [](const std::shared_ptr<AppState>& s, const std::shared_ptr<AppHandle>& a) {
        return download_live_models(s, a);
      },
      state(), app_handle("app")));
}

}  // namespace kivo::commands
