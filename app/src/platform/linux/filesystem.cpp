#include "platform/filesystem.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kivo::platform {

namespace {
std::expected<void, IoError> sync_path(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return std::unexpected(IoError::from_errno(err));
  return {};
}
}  // namespace

std::expected<void, IoError> sync_file(const std::filesystem::path& path) { return sync_path(path, O_RDONLY); }
std::expected<void, IoError> sync_dir(const std::filesystem::path& path) {
  return sync_path(path, O_RDONLY | O_DIRECTORY);
}

}  // namespace kivo::platform
