#pragma once
// Durability primitives the standard library does not offer.
#include <expected>
#include <filesystem>

#include "util/io_error.h"

namespace kivo::platform {

// Flushes a file's data to the storage device.
std::expected<void, IoError> sync_file(const std::filesystem::path& path);
// Flushes a folder's entries (after a rename into it).
std::expected<void, IoError> sync_dir(const std::filesystem::path& path);

}  // namespace kivo::platform
