#pragma once
// A file the application writes piece by piece at offsets of its own choosing (the recording's
// WAV work files), so that after a failed write it knows exactly what the file holds.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "util/io_error.h"

namespace kivo::platform {

class WorkFile {
 public:
  virtual ~WorkFile() = default;

  struct WriteFailure {
    IoError error;
    std::size_t written = 0;  // bytes of the piece that reached the file before the failure
  };
  // Writes all of `bytes` at `offset`, or as much as the storage took before it failed.
  virtual std::expected<void, WriteFailure> write_at(std::uint64_t offset, std::span<const std::byte> bytes) = 0;
  // The file's size now.
  virtual std::expected<std::uint64_t, IoError> size() const = 0;
  // Cuts the file to `size` bytes; shortening a file never needs room on the disk.
  virtual std::expected<void, IoError> truncate(std::uint64_t size) = 0;
  // Sets the storage device writing out what was written, without waiting for it.
  virtual std::expected<void, IoError> start_writeback() = 0;
  virtual std::expected<void, IoError> close() = 0;
};

// Makes (or empties) the file at a path for writing; a link in its place is refused, and so is
// anything but a regular file.
using WorkFileOpener = std::function<std::expected<std::unique_ptr<WorkFile>, IoError>(const std::filesystem::path&)>;

// The system's own files.
std::expected<std::unique_ptr<WorkFile>, IoError> create_work_file(const std::filesystem::path& path);

}  // namespace kivo::platform
