#include "platform/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace kivo::platform {

namespace fs = std::filesystem;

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

std::expected<void, IoError> start_writeback(int fd) {
  // A pipe, a device or a file system without write-back (EINVAL, ESPIPE) keeps nothing of ours.
  if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != EINVAL && errno != ESPIPE) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

std::expected<std::vector<FolderEntry>, IoError> list_folder(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(IoError::from_errno(errno));
  const int fd = ::dirfd(d);
  std::vector<FolderEntry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected(IoError::from_errno(err));
      return out;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
        const int err = errno;
        ::closedir(d);
        return std::unexpected(IoError::from_errno(err));
      }
      is_folder = S_ISDIR(st.st_mode);
    }
    out.push_back(FolderEntry{std::string(name), static_cast<std::uint64_t>(e->d_ino), is_folder});
  }
}
std::expected<void, IoError> sync_dir(const std::filesystem::path& path) {
  return sync_path(path, O_RDONLY | O_DIRECTORY);
}

namespace {

constexpr std::string_view kTempMark = ".tmp-";

// Process ids are reused, so a temporary file names its writer by id and by a number drawn
// once per process.
std::uint64_t process_token() {
  static const std::uint64_t token = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) | rd();
  }();
  return token;
}

std::string to_hex(std::uint64_t v) {
  char buf[17];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, r.ptr);
}

std::atomic<unsigned> g_temp_counter{0};

// ".NAME.tmp-PID-TOKEN-COUNT"
fs::path temp_path(const fs::path& folder, const fs::path& target, unsigned count) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on a literal + temporary string.
  std::string name = ".";
  name += target.filename().string();
  name += kTempMark;
  name += std::to_string(current_process_id());
  name += '-';
  name += to_hex(process_token());
  name += '-';
  name += std::to_string(count);
  return folder / name;
}

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// Writes all of `content`, going on after short writes and interruptions.
bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool all_of_base(std::string_view s, int base) {
  std::uint64_t ignored = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), ignored, base);
  return !s.empty() && r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

// Whether the temporary file `rest` (the part after ".NAME.tmp-") belongs to a save that can
// no longer finish: its process has ended. A save of this process that is still running, or
// one of another process that still runs, is left alone.
bool is_stale_temp(std::string_view rest) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    std::size_t dash = rest.find('-', start);
    fields.push_back(rest.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // Written before temporary files named their writer ("COUNT-RANDOM"): nothing can still be
  // writing it.
  if (fields.size() == 2) return all_of_base(fields[0], 10) && all_of_base(fields[1], 10);
  if (fields.size() != 3 || !all_of_base(fields[0], 10) || !all_of_base(fields[1], 16) || !all_of_base(fields[2], 10)) {
    return false;
  }
  int pid = 0;
  if (std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), pid).ec != std::errc{}) return false;
  // Our own id with another token is an earlier process that had the same id.
  if (pid == current_process_id()) return fields[1] != to_hex(process_token());
  return !process_exists(pid);
}

// Saves cut short (the application killed between writing and renaming) leave their
// temporary files behind; each save of the same target clears them.
void remove_stale_temps(const fs::path& folder, const fs::path& target) {
  std::string prefix = ".";
  prefix += target.filename().string();
  prefix += kTempMark;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !is_stale_temp(std::string_view(name).substr(prefix.size()))) continue;
    std::error_code type_ec, remove_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::regular) fs::remove(it->path(), remove_ec);
  }
}

}  // namespace

fs::path next_atomic_temp_path(const fs::path& target) {
  return temp_path(folder_of(target), target, g_temp_counter.load());
}

std::expected<void, IoError> write_atomic(const fs::path& path, std::string_view content) {
  fs::path folder = folder_of(path);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::unexpected(IoError::from_errno(ENOENT));
  remove_stale_temps(folder, path);
  // A name is taken only by something another program put there ahead of us; a few names on,
  // one is free.
  constexpr int kNameTries = 16;
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kNameTries && fd < 0; ++attempt) {
    tmp = temp_path(folder, path, g_temp_counter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
  }
  if (fd < 0) return std::unexpected(IoError::from_errno(EEXIST));
  const bool written = write_all(fd, content);
  const int write_err = errno;
  if (!written || ::close(fd) != 0) {
    const int err = !written ? write_err : errno;
    fs::remove(tmp, ec);
    return std::unexpected(IoError::from_errno(err != 0 ? err : EIO));
  }
  if (auto s = sync_file(tmp); !s) {
    fs::remove(tmp, ec);
    return std::unexpected(s.error());
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(IoError::from_error_code(ec));
  }
  (void)sync_dir(folder);
  return {};
}

std::expected<std::FILE*, IoError> open_owner_only_for_writing(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  // A file an earlier version left readable by others is narrowed; devices are left as they are.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  return file;
}

namespace {

// A descriptor closed on every path that does not hand it on.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Accepts an opened descriptor only when it is a regular file, and clears the non-blocking flag
// that kept the open from waiting, so reads and writes behave as on any file.
std::expected<int, IoError> keep_if_regular(OwnedFd fd) {
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, std::string(kNotRegularFile)));
  const int flags = ::fcntl(fd.fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return fd.release();
}

std::expected<int, IoError> open_regular(const fs::path& path, int flags) {
  // A folder opens read-only; a write open of one fails with EISDIR already.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return keep_if_regular(OwnedFd(fd));
}

std::expected<std::FILE*, IoError> as_stream(std::expected<int, IoError> fd, const char* mode) {
  if (!fd) return std::unexpected(fd.error());
  std::FILE* file = ::fdopen(*fd, mode);
  if (!file) {
    const int err = errno;
    ::close(*fd);
    return std::unexpected(IoError::from_errno(err));
  }
  return file;
}

// O_NOFOLLOW refuses a link in the last place of the path rather than writing through it.
constexpr int kCreateFlags = O_CREAT | O_NOFOLLOW;

}  // namespace

std::expected<int, IoError> open_regular_descriptor_for_reading(const fs::path& path) {
  return open_regular(path, O_RDONLY);
}

std::expected<std::FILE*, IoError> open_regular_for_reading(const fs::path& path) {
  return as_stream(open_regular(path, O_RDONLY), "rb");
}

std::expected<std::string, IoError> read_regular_file(const fs::path& path, const files::WholeFile& kind) {
  auto opened = open_regular(path, O_RDONLY | (kind.refuse_links ? O_NOFOLLOW : 0));
  if (!opened) {
    // ELOOP is also a loop of links on the way to the file; only the file's own place is ours
    // to name.
    struct stat own {};
    if (kind.refuse_links && opened.error().os_code == ELOOP && ::lstat(path.c_str(), &own) == 0 &&
        S_ISLNK(own.st_mode)) {
      return std::unexpected(IoError::custom(IoErrorKind::Refused, files::link_refused_text(path)));
    }
    return std::unexpected(opened.error());
  }
  OwnedFd fd(*opened);
  auto too_large = [&](std::uint64_t size) {
    return std::unexpected(IoError::custom(IoErrorKind::Refused, files::too_large_text(path, size, kind)));
  };
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kind.max_bytes) return too_large(size);
  std::string data;
  data.reserve(static_cast<std::size_t>(size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    data.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read (a live transcript being appended) stops at the limit.
    if (data.size() > kind.max_bytes) {
      const std::uint64_t now = ::fstat(fd.fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      return too_large(std::max<std::uint64_t>(now, data.size()));
    }
  }
}

std::expected<int, IoError> open_descriptor_for_writing(const fs::path& path) {
  auto fd = open_regular(path, O_RDWR | kCreateFlags);
  if (!fd) return fd;
  // Emptied only once it is known to be a regular file.
  if (::ftruncate(*fd, 0) != 0) {
    const int err = errno;
    ::close(*fd);
    return std::unexpected(IoError::from_errno(err));
  }
  return fd;
}

std::expected<std::FILE*, IoError> open_for_writing(const fs::path& path) {
  auto fd = open_descriptor_for_writing(path);
  if (!fd) return std::unexpected(fd.error());
  return as_stream(*fd, "wb");
}

std::expected<std::FILE*, IoError> open_for_appending(const fs::path& path) {
  return as_stream(open_regular(path, O_WRONLY | O_APPEND | kCreateFlags), "ab");
}

std::expected<void, IoError> claim_output_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  // Without its folder nothing can be planted there either; the program reports it.
  if (fd < 0 && errno == ENOENT) return {};
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  ::close(fd);
  return {};
}

std::expected<void, IoError> rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::from_errno(errno));
  // A file system without the flag: a hard link never replaces, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  (void)::unlink(from.c_str());
  return {};
}

}  // namespace kivo::platform
