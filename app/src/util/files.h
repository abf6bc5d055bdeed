#pragma once
// File helpers shared by everything that rewrites a file in place.
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "util/io_error.h"

namespace kivo::files {

// Reads a whole file as bytes.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

// Replaces the file's content as one step: the text goes to a temporary file in the same
// folder, is flushed to disk and renamed over the target, so readers see the old or the new
// content, never a part. The folder must exist. Temporary files that earlier saves of the same
// target left when their process ended mid-save are removed.
std::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view content);

// The process-wide lock of one folder: every load-change-save of a file in the folder
// (metadata.json above all) holds it, so cycles from different threads do not interleave.
std::unique_lock<std::mutex> lock_folder(const std::filesystem::path& folder);

// Serialises every save of the settings file.
std::unique_lock<std::mutex> lock_settings();

// Removes a file or folder tree without following symbolic links: a link is removed as
// itself, never what it points to. A missing path is not an error.
std::expected<void, IoError> remove_tree(const std::filesystem::path& path);

}  // namespace kivo::files
