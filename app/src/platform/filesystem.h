#pragma once
// Durability primitives the standard library does not offer, and the one-step replacement of a
// file's content that is built on them.
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string_view>

#include "util/io_error.h"

namespace kivo::platform {

// Flushes a file's data to the storage device.
std::expected<void, IoError> sync_file(const std::filesystem::path& path);
// Flushes a folder's entries (after a rename into it).
std::expected<void, IoError> sync_dir(const std::filesystem::path& path);

// Replaces the file's content as one step: the text goes to a temporary file in the same
// folder, is flushed to disk and renamed over the target, so readers see the old or the new
// content, never a part. The folder must exist. Temporary files that earlier saves of the same
// target left when their process ended mid-save are removed. Blocks the calling thread for the
// disk.
std::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view content);

// Opens a file for writing from empty, creating it when missing, readable and writable by its
// owner only (an existing regular file is narrowed to that as well). Links are followed. A pipe
// or device is opened non-blocking, so a write to it fails rather than waits.
std::expected<std::FILE*, IoError> open_owner_only_for_writing(const std::filesystem::path& path);

}  // namespace kivo::platform
