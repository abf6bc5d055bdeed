#pragma once
// Durability primitives the standard library does not offer, and the one-step replacement of a
// file's content that is built on them.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What changes whenever a file is written or replaced: a record read from the file after an
// equal stamp was taken is still what the file holds. Times are nanoseconds since the epoch, as
// the file system keeps them (often coarser).
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file a path names, links followed; nullopt when nothing is there.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// One entry of a folder as the listing gives it: its name, the inode it names and whether it
// is itself a folder (a link to one is not).
struct FolderEntry {
  std::string name;
  std::uint64_t inode = 0;
  bool is_folder = false;
};
// The entries of a folder other than "." and "..", in the file system's order. The type comes
// with the listing on most file systems; where it does not, the entry is looked at.
std::expected<std::vector<FolderEntry>, IoError> list_folder(const std::filesystem::path& dir);

}  // namespace kivo::platform
