#pragma once
// The recording library as the pages see it: one page of the list, filtered by a search text
// and without the parts a merge replaced; one recording's details and media files; the storage
// root; and a recording's folder in the file manager.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "commands/records.h"

namespace kivo {
struct AppState;
class AppHandle;
class Recorder;
}  // namespace kivo

namespace kivo::commands {

inline constexpr std::uint64_t kDefaultPageSize = 30;
inline constexpr const char* kNoRecovery = "Kivo cannot finish recordings again in this run";

std::expected<RecordingPage, std::string> list_recordings(const std::shared_ptr<AppState>& state,
                                                          const std::optional<std::string>& query,
                                                          std::optional<std::uint64_t> offset,
                                                          std::optional<std::uint64_t> limit);
// The same over a storage root, for callers that hold the settings already (and benchmarks). The
// recorder's recording and the folders it finalises are told as such, not as left unfinished.
std::expected<RecordingPage, std::string> list_recordings_in(const std::filesystem::path& storage_root,
                                                             const std::optional<std::string>& query,
                                                             std::uint64_t offset, std::uint64_t limit,
                                                             const Recorder* recorder = nullptr);
std::expected<RecordingDetail, std::string> get_recording(const std::shared_ptr<AppState>& state,
                                                          const std::string& dir_name);
std::string get_storage_path(const std::shared_ptr<AppState>& state);
std::expected<void, std::string> open_recording_folder(const std::shared_ptr<AppState>& state,
                                                       const std::shared_ptr<AppHandle>& app,
                                                       const std::string& dir_name);

// Has the recovery try a part of a recording ("audio" or "video") again now, also one it gave up
// on: null once started ("encoding-status" tells how it goes), or why it cannot.
std::expected<void, std::string> retry_unfinished_part(const std::shared_ptr<AppState>& state,
                                                       const std::shared_ptr<AppHandle>& app,
                                                       const std::string& dir_name, const std::string& part);

// Path text as the pages get it: invalid sequences replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace kivo::commands
