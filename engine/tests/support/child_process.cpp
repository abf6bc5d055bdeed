/*
 * Starts a child with its three standard streams on pipes, then serves them all from one poll loop
 * until both outputs close or the time limit passes. Afterwards it closes what is left, reaps the
 * child and records its exit code and peak memory. A descriptor of -1 means closed, and the loop
 * uses that to choose what to poll.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace kivo::live_engine::testing {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps the child from inheriting the parent's ends; holding the write end of
    // its own input, it would never see end of file. The copies made by dup2 lose the flag and
    // stay open.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read = fds[0];
    write = fds[1];
  }
};

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv, const std::string& input, std::chrono::seconds limit) {
  signal(SIGPIPE, SIG_IGN);  // the child may close its input early
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the child's ends, or reading the outputs would never reach
  // end of file.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  if (spawned != 0) throw std::runtime_error("could not start " + argv[0]);

  // A blocking write of a large input could stall here while the child waits for its output to be
  // read.
  fcntl(in.write, F_SETFL, O_NONBLOCK);
  if (input.empty()) close_fd(in.write);
  ProgramRun run;
  std::size_t written = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.read >= 0 || err.read >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      run.timed_out = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (out.read >= 0) fds[n++] = {out.read, POLLIN, 0};
    if (err.read >= 0) fds[n++] = {err.read, POLLIN, 0};
    if (in.write >= 0) fds[n++] = {in.write, POLLOUT, 0};
    // The 200 ms cap brings the loop back to the deadline check even when the child is silent.
    if (poll(fds, n, 200) < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in.write) {
        const ssize_t w = write(in.write, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // An error such as a closed reader counts the input as fully written, so the pipe is
        // closed below instead of being polled again.
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written == input.size()) close_fd(in.write);
        continue;
      }
      char buf[65536];
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == out.read ? run.out : run.err;
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EAGAIN) {
        close_fd(fds[i].fd == out.read ? out.read : err.read);
      }
    }
  }
  close_fd(in.write);
  close_fd(out.read);
  close_fd(err.read);
  int status = 0;
  rusage usage{};
  // Also reaps a child killed at the limit; its exit code stays -1.
  wait4(pid, &status, 0, &usage);
  run.peak_rss_kib = usage.ru_maxrss;
  if (!run.timed_out && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

}  // namespace kivo::live_engine::testing
