/*
 * Starts helper processes on Linux, moves bytes through their pipes and reaps them. spawn prepares
 * everything, forks, and holds the child at a go pipe until its group is set and the observer has
 * seen it; a second pipe then carries back the errno of a failed setup or exec. What comes out is
 * a ChildProcess that owns the process and the parent's pipe ends, and that kills and reaps a
 * child still running when it is destroyed. run_collect builds on this to gather output under one
 * deadline. The spawn observer is shared by the whole process and guarded by a mutex.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kivo::platform {

namespace fs = std::filesystem;

namespace {

std::mutex& observer_mutex() {
  static std::mutex m;
  return m;
}
// Hold observer_mutex while touching the returned reference; spawn copies the function out and
// calls the copy without the lock.
SpawnObserver& observer() {
  static SpawnObserver o;
  return o;
}

void ignore_sigpipe_once() {
  // A helper that closes its input must not kill us through SIGPIPE; writes report EPIPE instead.
  static std::once_flag once;
  // The setting is process-wide and an ignored signal stays ignored across exec, which is why the
  // child in spawn puts the default back.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// stat follows links, so a link to a program counts. The regular file test is needed because a
// searchable directory also passes X_OK.
bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// At most one field is set: exit(3) gives code 3, a SIGKILL gives signal 9 and no code.
ExitStatus status_from(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

// Reports the current errno to the parent over the status pipe, so it must directly follow the
// failed call. _exit skips exit handlers and stdio buffers copied from the parent.
[[noreturn]] void child_fail(int err_fd) {
  int e = errno;
  ssize_t ignored = ::write(err_fd, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

// In the child after fork: closes every descriptor above standard error but the two given.
void keep_only(int a, int b) {
  // With 9 and 6 the ranges closed are 3 to 5, 7 to 8, and 10 upwards. The guards skip empty
  // ranges, which close_range rejects because the first number would be above the last.
  int low = a < b ? a : b;
  int high = a < b ? b : a;
  if (low > 3) ::close_range(3, static_cast<unsigned>(low - 1), 0);
  if (high > low + 1) ::close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
  ::close_range(static_cast<unsigned>(high + 1), ~0U, 0);
}

// In the child after fork: blocks until the parent says go. The end of the pipe without that
// word means the parent is gone (or gave up), and so does a new parent: either way the helper
// must not start.
void wait_for_go(int fd, pid_t parent) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      // Something that forked without exec may still hold the other end.
      if (::getppid() != parent) ::_exit(127);
      continue;
    }
    char word = 0;
    // A read of 0 means that no write end is left open; like a real error, it ends the child
    // without exec.
    ssize_t n = r < 0 ? -1 : ::read(fd, &word, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) ::_exit(127);
    return;
  }
}

}  // namespace

std::string ExitStatus::to_string() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    // sigabbrev_np gives "KILL" for 9, hence the added prefix, and null for a number it has no
    // name for.
    const char* name = sigabbrev_np(*signal);
    return "signal: " + std::to_string(*signal) + (name ? std::string(" (SIG") + name + ")" : "");
  }
  return "unknown exit status";
}

// Closes its own descriptor first, then takes over the other's along with the bytes already
// buffered from it, so no input is lost in a move and just one Pipe closes the descriptor.
Pipe& Pipe::operator=(Pipe&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
    pending_ = std::move(o.pending_);
    o.pending_.clear();
  }
  return *this;
}

void Pipe::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Resumes after partial writes and blocks while the pipe is full. On an error, part of the data
// may already have been written, and the count is not reported.
std::expected<void, IoError> Pipe::write_all(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Returns how many bytes went in; a count below data.size() means the limit ran out, not an error.
// The descriptor stays non-blocking afterwards, so a later write_all reports a full pipe as an
// error instead of waiting.
std::expected<std::size_t, IoError> Pipe::write_within(std::span<const std::uint8_t> data,
                                                       std::chrono::milliseconds limit) {
  // Only this end turns non-blocking; the reader's end is a separate description.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return std::unexpected(IoError::from_errno(errno));
  if (!(flags & O_NONBLOCK) && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError::from_errno(errno));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The clock is consulted only when the pipe is full, so a limit of 0 still writes whatever
    // fits. Less than a whole millisecond left counts as none.
    if (left <= 0) break;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return done;
}

std::expected<void, IoError> Pipe::write_all(std::string_view data) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Serves bytes that read_line buffered beyond its line before touching the descriptor, so the two
// can be mixed without losing order. For a non-empty buffer, 0 means end of input.
std::expected<std::size_t, IoError> Pipe::read_some(std::span<std::uint8_t> buffer) {
  if (!pending_.empty()) {
    std::size_t n = std::min(buffer.size(), pending_.size());
    std::memcpy(buffer.data(), pending_.data(), n);
    pending_.erase(0, n);
    return n;
  }
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    return static_cast<std::size_t>(n);
  }
}

// Reads in blocks and keeps the surplus: "ab\ncd" returns "ab" and leaves "cd" pending. At the end
// of input an unterminated "cd" is still returned as a line, and the next call gives an empty
// optional. An empty line is an empty string, not an empty optional.
std::expected<std::optional<std::string>, IoError> Pipe::read_line() {
  for (;;) {
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return std::optional<std::string>(std::move(line));
    }
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) {
      if (pending_.empty()) return std::optional<std::string>{};
      std::string line = std::move(pending_);
      pending_.clear();
      return std::optional<std::string>(std::move(line));
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_),
      status_(o.status_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {
  // Without this the destructor of the moved-from object would kill the child that now belongs to
  // this one.
  o.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The child held so far is ended and reaped before its pid is overwritten, as nothing could
    // wait for it afterwards.
    if (pid_ > 0 && !status_) {
      kill();
      wait();
    }
    pid_ = o.pid_;
    status_ = o.status_;
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    o.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    kill();
    wait();
  }
}

// The status is kept once known: after the reaping the kernel may give the pid to another process,
// so it must not be waited for again. An empty result means the child still runs.
std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = status_from(raw);
  if (r < 0) status_ = ExitStatus{};  // already reaped elsewhere
  return status_;
}

// Blocks without limit and leaves the stdin pipe open, so a child that reads to the end of its
// input needs that pipe closed first.
ExitStatus ChildProcess::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? status_from(raw) : ExitStatus{};
  return *status_;
}

// Checks before looking at the clock, so a limit of 0 still notices a child that has ended. On a
// timeout the child keeps running; ending it is up to the caller.
std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto s = try_wait()) return s;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(5000);
  }
}

void ChildProcess::kill() {
  // A reaped pid may already belong to another process, and a pid_ of -1 would turn the group
  // target below into process 1. The signal is only sent here; the caller still has to wait to
  // reap.
  if (pid_ <= 0 || status_) return;
  // The child leads its own group; the group takes whatever it started along.
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

void set_spawn_observer(SpawnObserver o) {
  std::lock_guard g(observer_mutex());
  observer() = std::move(o);
}

std::optional<fs::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // An empty entry means the current directory: "/a::/b" tries /a, then ., then /b. The comparison
  // includes the end so that a trailing colon yields its empty entry too.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

int current_process_id() { return static_cast<int>(::getpid()); }

// Signal 0 only tests for the process, and EPERM means it exists under another user. Zero and
// negative numbers are refused because kill takes them as process groups.
bool process_exists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::optional<fs::path> current_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

// Returns once the child has either executed the program or failed, so a missing directory or a
// refused exec is an error here, not an exit code of 127.
std::expected<ChildProcess, IoError> spawn(const Command& command, const SpawnOptions& options) {
  ignore_sigpipe_once();
  if (command.program.empty() || !command.program.has_filename()) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "program path has no file name"));
  }
  fs::path program = command.program;
  if (!program.has_parent_path()) {
    auto found = find_on_path(program.string());
    if (!found) return std::unexpected(IoError::custom(IoErrorKind::NotFound, "program not found"));
    program = *found;
  }

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argv_store;
  // The child sees the name as the caller gave it, even when the path executed was found through
  // PATH.
  argv_store.push_back(command.program.string());
  for (const auto& a : command.args) argv_store.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken only once argv_store is complete, as its growth would move the strings.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string cwd = command.cwd ? command.cwd->string() : std::string();

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, status_pipe[2] = {-1, -1},
      go_pipe[2] = {-1, -1};
  // Resetting each entry to -1 lets this run at any stage, with pipes not yet made or already
  // handed on.
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe, status_pipe, go_pipe}) {
      for (int k = 0; k < 2; ++k) {
        if (p[k] >= 0) ::close(p[k]);
        p[k] = -1;
      }
    }
  };
  auto make = [&](int* p) {
    // Close-on-exec is what makes the status pipe report success: exec closes the child's end and
    // the parent reads the end of input. The copies dup2 makes on 0 to 2 lack the flag and
    // survive.
    if (::pipe2(p, O_CLOEXEC) != 0) {
      int e = errno;
      close_all();
      return std::optional<IoError>(IoError::from_errno(e));
    }
    return std::optional<IoError>{};
  };
  if (auto e = make(status_pipe)) return std::unexpected(*e);
  if (auto e = make(go_pipe)) return std::unexpected(*e);
  if (options.pipe_stdin) {
    if (auto e = make(in_pipe)) return std::unexpected(*e);
  }
  if (options.pipe_stdout) {
    if (auto e = make(out_pipe)) return std::unexpected(*e);
  }
  if (options.pipe_stderr) {
    if (auto e = make(err_pipe)) return std::unexpected(*e);
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    int e = errno;
    close_all();
    return std::unexpected(IoError::from_errno(e));
  }
  SpawnObserver notify;
  if (options.tie_to_helper_job) {
    // Copied under the lock but called after it is released, so an observer may itself call
    // set_spawn_observer without deadlock.
    std::lock_guard g(observer_mutex());
    notify = observer();
  }
  pid_t parent = ::getpid();
  bool end_with_thread = options.end_with_starting_thread;

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(devnull);
    close_all();
    return std::unexpected(IoError::from_errno(e));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    // The death signal follows the thread that forked, not the whole process. A parent that died
    // before prctl took effect sends none, so the parent is compared afterwards.
    if (end_with_thread) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    // Undo what the parent changed for itself.
    std::signal(SIGPIPE, SIG_DFL);
    // The signal mask survives exec, so signals blocked in the starting thread would stay blocked
    // in the helper.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in_fd = options.pipe_stdin ? in_pipe[0] : devnull;
    int out_fd = options.pipe_stdout ? out_pipe[1] : devnull;
    int err_fd = options.pipe_stderr ? err_pipe[1] : devnull;
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) child_fail(status_pipe[1]);
    // Descriptors that other threads opened without close-on-exec must not reach the helper.
    // Closed before the wait below, too: a sibling that another thread is starting at this
    // moment must not hold our go pipe open while we hold its own.
    keep_only(status_pipe[1], go_pipe[0]);
    wait_for_go(go_pipe[0], parent);
    ::close(go_pipe[0]);
    // The directory changes before exec, so a relative program path with a folder in it is
    // resolved from cwd.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(status_pipe[1]);
    ::execv(program.c_str(), argv.data());
    child_fail(status_pipe[1]);
  }

  ::close(devnull);
  ::close(go_pipe[0]);
  go_pipe[0] = -1;
  ::close(status_pipe[1]);
  status_pipe[1] = -1;
  Pipe go(go_pipe[1]), status(status_pipe[0]);
  // The Pipe objects own these descriptors now; left in the arrays, close_all would close them a
  // second time.
  go_pipe[1] = status_pipe[0] = -1;
  // The child waits before exec until its group is set and it is tied: an application killed
  // before that leaves a child that ends by itself, never a helper that runs on untied.
  ::setpgid(pid, pid);
  // The child is still held at the go pipe, so the observer can tie it before any of the program's
  // code runs.
  if (notify) notify(pid);
  (void)go.write_all(std::string_view("g", 1));  // a child that is already gone is seen below
  go.close();
  int child_errno = 0;
  ssize_t n;
  // A whole int is the errno of a failed step. The end of input means exec succeeded, or that the
  // child ended while waiting for the go; the latter comes back as a child that exits with 127.
  do {
    n = ::read(status.fd(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  status.close();
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int raw;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return std::unexpected(IoError::from_errno(child_errno));
  }

  ChildProcess child;
  child.pid_ = pid;
  // The child's ends are closed here as well: while the parent held a write end of stdout or
  // stderr, reading would never reach the end.
  if (options.pipe_stdin) {
    ::close(in_pipe[0]);
    child.stdin_ = Pipe(in_pipe[1]);
  }
  if (options.pipe_stdout) {
    ::close(out_pipe[1]);
    child.stdout_ = Pipe(out_pipe[0]);
  }
  if (options.pipe_stderr) {
    ::close(err_pipe[1]);
    child.stderr_ = Pipe(err_pipe[0]);
  }
  return child;
}

// Reads both pipes together, so a child that fills one while the other is silent cannot stall. A
// non-zero exit is still a result; errors are a failed start, a failed poll or the limit, and
// these drop the output gathered so far.
std::expected<Output, IoError> run_collect(const Command& command, std::chrono::milliseconds limit,
                                           bool tie_to_helper_job) {
  SpawnOptions opts;
  opts.tie_to_helper_job = tie_to_helper_job;
  opts.pipe_stdout = true;
  opts.pipe_stderr = true;
  opts.end_with_starting_thread = true;
  auto child = spawn(command, opts);
  if (!child) return std::unexpected(child.error());

  Output out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{child->stdout_pipe().fd(), POLLIN, 0}, {child->stderr_pipe().fd(), POLLIN, 0}};
  std::string* sinks[2] = {&out.stdout_data, &out.stderr_data};
  int open_count = 2;
  char buf[65536];
  // The end comes when the last holder of a write end closes it, so a process the child left
  // behind with its stdout keeps this loop going up to the limit.
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child->kill();
      child->wait();
      // Whole seconds, rounded down: a limit of 1500 ms reads as "timed out after 1 s".
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      return std::unexpected(IoError::custom(IoErrorKind::TimedOut, "timed out after " + std::to_string(secs) + " s"));
    }
    int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      child->kill();
      child->wait();
      return std::unexpected(IoError::from_errno(e));
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up is read too, since data may remain in the pipe; the read returning 0 is the real
      // end. The descriptor then becomes -1, which poll ignores.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Both pipes are closed; the child is ending or has ended. A child that closed its pipes
  // but keeps running still counts against the limit.
  for (;;) {
    if (auto s = child->try_wait()) {
      out.status = *s;
      return out;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      child->kill();
      child->wait();
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      return std::unexpected(IoError::custom(IoErrorKind::TimedOut, "timed out after " + std::to_string(secs) + " s"));
    }
    ::usleep(2000);
  }
}

}  // namespace kivo::platform
