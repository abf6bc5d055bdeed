#pragma once
// File helpers shared by everything that rewrites a file in place. The atomic replacement of a
// file's content needs the system's flush to disk: platform::write_atomic (platform/filesystem.h).
// Reading a file needs an open that cannot wait on a pipe, which the standard library does not
// offer: platform::read_regular_file.
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

#include "util/io_error.h"

namespace kivo::files {

// Whether the path names something, following symbolic links (a dangling link names nothing);
// false too when that cannot be told, as when a folder on the way may not be read.
bool exists(const std::filesystem::path& path);

// The process-wide lock of one folder: every load-change-save of a file in the folder
// (metadata.json above all) holds it, so cycles from different threads do not interleave.
std::unique_lock<std::mutex> lock_folder(const std::filesystem::path& folder);

// Serialises every save of the settings file.
std::unique_lock<std::mutex> lock_settings();

// Removes a file or folder tree without following symbolic links: a link is removed as
// itself, never what it points to. A missing path is not an error.
std::expected<void, IoError> remove_tree(const std::filesystem::path& path);

}  // namespace kivo::files
