/*
 * Writes a file at given offsets through a descriptor the object owns. create_work_file opens the
 * descriptor and hands it over; close() gives it up, and the destructor does so if nobody has.
 * Since the destructor drops the error, a caller that needs it must call close() first.
 */
#include "platform/work_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/filesystem.h"

namespace kivo::platform {

namespace {

class SystemWorkFile final : public WorkFile {
 public:
  explicit SystemWorkFile(int fd) : fd_(fd) {}
  ~SystemWorkFile() override { (void)close(); }

  std::expected<void, WriteFailure> write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // One pwrite may store only a part: if 6 of 10 bytes at offset 100 go in, the next round
      // writes 4 at 106, and a failure there reports 6 as done.
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(WriteFailure{IoError::from_errno(errno), done});
      }
      // No progress and no errno: reported as a full disk, since retrying could loop forever.
      if (n == 0) return std::unexpected(WriteFailure{IoError::from_errno(ENOSPC), done});
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  std::expected<std::uint64_t, IoError> size() const override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::from_errno(errno));
    return static_cast<std::uint64_t>(st.st_size);
  }

  std::expected<void, IoError> truncate(std::uint64_t size) override {
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
    return {};
  }

  // The qualifier picks the free function; the bare name would find this member.
  std::expected<void, IoError> start_writeback() override { return platform::start_writeback(fd_); }

  std::expected<void, IoError> close() override {
    if (fd_ < 0) return {};
    // Cleared before closing, so a second close() can't hit a descriptor number that has since
    // been reused.
    const int fd = std::exchange(fd_, -1);
    // The descriptor is gone whatever close answers; an error here is one the writes met.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    return {};
  }

 private:
  int fd_;
};

}  // namespace

std::expected<std::unique_ptr<WorkFile>, IoError> create_work_file(const std::filesystem::path& path) {
  auto fd = open_descriptor_for_writing(path);
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<SystemWorkFile>(*fd);
}

}  // namespace kivo::platform
