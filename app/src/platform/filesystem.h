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

#include "util/files.h"
#include "util/io_error.h"

namespace kivo::platform {

// Flushes a file's data to the storage device.
std::expected<void, IoError> sync_file(const std::filesystem::path& path);
// Flushes a folder's entries (after a rename into it).
std::expected<void, IoError> sync_dir(const std::filesystem::path& path);
// Sets the storage device writing out what has been written to a file open for writing, without
// waiting for it: a kill of the process never loses what was written, and a crash of the whole
// machine loses only what the device had not yet taken. It does not wait, so a busy disk never
// holds up the caller.
std::expected<void, IoError> start_writeback(int fd);

// Replaces the file's content as one step: the text goes to a temporary file in the same
// folder, is flushed to disk and renamed over the target, so readers see the old or the new
// content, never a part. The folder must exist. Temporary files that earlier saves of the same
// target left when their process ended mid-save are removed. Blocks the calling thread for the
// disk.
// The temporary file is made exclusively and never through a link: a name taken by anything
// (a link planted where the next save would write) is passed over for the next one.
std::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view content);
// The temporary name the next save of `target` in this process tries first.
std::filesystem::path next_atomic_temp_path(const std::filesystem::path& target);

// Opens a file for writing from empty, creating it when missing, readable and writable by its
// owner only (an existing regular file is narrowed to that as well). A link in its place is
// refused, never followed. A pipe or device is opened non-blocking, so a write to it fails rather
// than waits.
std::expected<std::FILE*, IoError> open_owner_only_for_writing(const std::filesystem::path& path);

// Files in the storage and data folders are open to other programs, so what sits under a name
// is not trusted to be a file. Every read from there opens without waiting (a pipe with no
// writer would hold the reader forever) and refuses anything but a regular file, links
// followed: a folder with the system's "Is a directory (os error 21)", a pipe, socket or device
// with kNotRegularFile; a whole read of a recording's file refuses a link as well
// (files::WholeFile::refuse_links). Every file created or emptied there refuses a link in its
// place with the system's "Too many levels of symbolic links (os error 40)", so no other file of
// the user's is written through it, and refuses anything but a regular file as well.
inline constexpr std::string_view kNotRegularFile = "Not a regular file";

// A regular file opened for reading.
std::expected<std::FILE*, IoError> open_regular_for_reading(const std::filesystem::path& path);
// The same as a descriptor, for libraries that take one; the caller closes it (libsndfile does
// when handed it to close).
std::expected<int, IoError> open_regular_descriptor_for_reading(const std::filesystem::path& path);
// The whole content of a regular file of the given kind. A file larger than the kind's limit is
// refused, by its size before anything is read, with files::too_large_text; a link in its place,
// for a kind that refuses links, with files::link_refused_text; both of kind Refused.
std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path, const files::WholeFile& kind);

// A file created or emptied for writing (new files get 0666 less the umask, as fopen gives).
std::expected<std::FILE*, IoError> open_for_writing(const std::filesystem::path& path);
// The same as a read-write descriptor, for libraries that take one.
std::expected<int, IoError> open_descriptor_for_writing(const std::filesystem::path& path);
// A file opened for appending, created when missing.
std::expected<std::FILE*, IoError> open_for_appending(const std::filesystem::path& path);

// Makes `path` a new empty regular file of ours for another program (an encoder) to write by
// name: whatever was there, a link included, is removed (never followed) and the file is made
// exclusively, so the program's later open finds our file rather than a link planted earlier.
// A missing folder is no failure here: the program meets it and says so.
std::expected<void, IoError> claim_output_file(const std::filesystem::path& path);

// Renames `from` to `to` unless `to` names anything (a dangling link included): then fails
// with kind AlreadyExists and leaves both alone.
std::expected<void, IoError> rename_without_replacing(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);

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
