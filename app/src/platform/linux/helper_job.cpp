#include "platform/helper_job.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

namespace kivo::platform {

namespace {

// Enough for every helper the application can have at once; ended groups are dropped.
constexpr int kMaxGroups = 4096;
// How often the watchdog forgets groups that have ended, so that a reused process id is not
// taken for one of ours.
constexpr int kPruneIntervalMs = 1000;

void ignore_signal(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

[[noreturn]] void report_and_exit(int status_fd, int err) {
  ssize_t ignored = ::write(status_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(1);
}

void prune(int* groups, int& count) {
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    if (::kill(-groups[i], 0) == 0 || errno != ESRCH) groups[kept++] = groups[i];
  }
  count = kept;
}

// Runs in the forked watchdog. The application may have many threads, so from here on only
// async-signal-safe calls are made and no memory is allocated.
[[noreturn]] void watchdog_main(int read_fd, int status_fd) {
  // A group of its own keeps the terminal's Ctrl-C and hang-up away from the watchdog: it
  // must outlive the application to do its work.
  if (::setpgid(0, 0) != 0) report_and_exit(status_fd, errno);
  // The application's own handlers must not run in here; a polite SIGTERM (a session ending)
  // is ignored too, since the watchdog leaves by itself once the application has gone.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN || old.sa_handler == SIG_DFL) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
  }
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) ignore_signal(sig);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Holding any other descriptor of the application (a helper's stdin, a socket) would keep
  // it open after the application has gone.
  int low = read_fd < status_fd ? read_fd : status_fd;
  int high = read_fd < status_fd ? status_fd : read_fd;
  if (low > 0) ::close_range(0, static_cast<unsigned>(low - 1), 0);
  if (high > low + 1) ::close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
  ::close_range(static_cast<unsigned>(high + 1), ~0U, 0);
  int ok = 0;
  ssize_t ignored = ::write(status_fd, &ok, sizeof ok);
  (void)ignored;
  ::close(status_fd);

  int groups[kMaxGroups];
  int count = 0;
  unsigned char pending[sizeof(std::int32_t)];
  std::size_t have = 0;
  for (;;) {
    pollfd pfd{read_fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, kPruneIntervalMs);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      prune(groups, count);
      continue;
    }
    unsigned char buf[512];
    ssize_t n = r < 0 ? -1 : ::read(read_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the application is gone
    for (ssize_t i = 0; i < n; ++i) {
      pending[have++] = buf[i];
      if (have < sizeof pending) continue;
      have = 0;
      std::int32_t pid = 0;
      for (std::size_t k = 0; k < sizeof pid; ++k) reinterpret_cast<unsigned char*>(&pid)[k] = pending[k];
      if (pid <= 1) continue;
      if (count == kMaxGroups) prune(groups, count);
      if (count < kMaxGroups) groups[count++] = pid;
    }
  }
  for (int i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

class WatchdogJob final : public HelperJob {
 public:
  WatchdogJob(int write_fd, pid_t watchdog) : write_fd_(write_fd), watchdog_(watchdog) {}
  ~WatchdogJob() override {
    ::close(write_fd_);
    int raw;
    while (::waitpid(watchdog_, &raw, 0) < 0 && errno == EINTR) {
    }
  }

  std::expected<void, SystemError> assign(int pid) override {
    std::int32_t value = pid;
    // Four bytes are below PIPE_BUF, so writes from several threads never interleave.
    for (;;) {
      ssize_t n = ::write(write_fd_, &value, sizeof value);
      if (n == static_cast<ssize_t>(sizeof value)) return {};
      if (n < 0 && errno == EINTR) continue;
      return std::unexpected(SystemError::from_errno(n < 0 ? errno : EIO));
    }
  }

 private:
  int write_fd_;
  pid_t watchdog_;
};

}  // namespace

std::expected<std::unique_ptr<HelperJob>, HelperJobError> create_helper_job() {
  // A watchdog that has died must show up as a failed write, not end us through SIGPIPE.
  ignore_signal(SIGPIPE);
  int life[2], status[2];
  if (::pipe2(life, O_CLOEXEC) != 0) {
    return std::unexpected(HelperJobError{HelperJobError::Stage::Create, SystemError::from_errno(errno)});
  }
  if (::pipe2(status, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(life[0]);
    ::close(life[1]);
    return std::unexpected(HelperJobError{HelperJobError::Stage::Create, SystemError::from_errno(e)});
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {life[0], life[1], status[0], status[1]}) ::close(fd);
    return std::unexpected(HelperJobError{HelperJobError::Stage::Create, SystemError::from_errno(e)});
  }
  if (pid == 0) {
    ::close(life[1]);
    ::close(status[0]);
    watchdog_main(life[0], status[1]);
  }
  ::close(life[0]);
  ::close(status[1]);
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  int read_err = n < 0 ? errno : 0;
  ::close(status[0]);
  if (n != static_cast<ssize_t>(sizeof child_err) || child_err != 0) {
    ::close(life[1]);
    int raw;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    int code = child_err != 0 ? child_err : (read_err != 0 ? read_err : ECHILD);
    return std::unexpected(HelperJobError{HelperJobError::Stage::Configure, SystemError::from_errno(code)});
  }
  return std::make_unique<WatchdogJob>(life[1], pid);
}

}  // namespace kivo::platform
