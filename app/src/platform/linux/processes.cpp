#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <string_view>

#include "util/text.h"

namespace kivo::platform {

namespace {

// A descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The name of the process whose /proc folder is `pid` under `proc`. Meeting detection lists
// every process every few seconds, kernel threads included (most of the table on a machine
// with many cores), so this reads with plain calls relative to one descriptor of /proc.
std::optional<std::string> image_name_at(int proc, std::string_view pid) {
  std::string path(pid);
  path += "/exe";
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(proc, path.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
    std::string_view target(buf, static_cast<std::size_t>(n));
    std::string_view name = target.substr(target.rfind('/') + 1);
    // A replaced or removed executable reads as "name (deleted)".
    constexpr std::string_view deleted = " (deleted)";
    if (name.size() > deleted.size() && name.ends_with(deleted)) name.remove_suffix(deleted.size());
    if (!name.empty()) return text::to_valid_utf8(name);
  }
  // Without the right to read exe (another user's process, a kernel thread) the kernel still
  // shows the short command name.
  path.resize(pid.size());
  path += "/comm";
  Fd fd(::openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  ssize_t got = ::read(fd.get(), buf, sizeof buf);
  if (got <= 0) return std::nullopt;
  std::string_view comm(buf, static_cast<std::size_t>(got));
  comm = comm.substr(0, comm.find('\n'));
  if (comm.empty()) return std::nullopt;
  return text::to_valid_utf8(comm);
}

class SystemProcessTable final : public ProcessTable {
 public:
  std::vector<ProcessEntry> list_processes() override {
    std::vector<ProcessEntry> out;
    std::unique_ptr<DIR, DirClose> dir(::opendir("/proc"));
    if (!dir) return out;
    // The listing's own descriptor is the folder every name is read relative to.
    const int proc = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
      // Process folders are named by their whole number alone.
      const std::string_view name(entry->d_name);
      std::uint32_t pid = 0;
      auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (ec != std::errc{} || end != name.data() + name.size()) continue;
      if (auto image = image_name_at(proc, name)) out.push_back({pid, std::move(*image)});
    }
    return out;
  }
  std::optional<std::string> process_image_name(std::uint32_t pid) override {
    return platform::process_image_name(pid);
  }
};

}  // namespace

std::optional<std::string> process_image_name(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return std::nullopt;
  return image_name_at(proc.get(), std::to_string(pid));
}

std::unique_ptr<ProcessTable> make_system_process_table() { return std::make_unique<SystemProcessTable>(); }

}  // namespace kivo::platform
