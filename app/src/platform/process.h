#pragma once
// Starting helper programs: an argument vector, never a shell; each child in a process group
// of its own so that it and everything it starts can be ended together.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/io_error.h"

namespace kivo::platform {

struct Command {
  std::filesystem::path program;  // a bare name is looked up on PATH
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd = std::nullopt;
};

struct ExitStatus {
  std::optional<int> code;    // exit code when the child exited
  std::optional<int> signal;  // signal number when a signal ended it
  bool success() const { return code && *code == 0; }
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string to_string() const;
};

// An owned file descriptor of a pipe end.
class Pipe {
 public:
  Pipe() = default;
  explicit Pipe(int fd) : fd_(fd) {}
  Pipe(Pipe&& o) noexcept : fd_(o.fd_), pending_(std::move(o.pending_)) {
    o.fd_ = -1;
    o.pending_.clear();
  }
  Pipe& operator=(Pipe&& o) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { close(); }

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();
  // Writes everything or fails (a closed reader gives "Broken pipe (os error 32)").
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> data);
  std::expected<void, IoError> write_all(std::string_view data);
  // Writes what the reader makes room for within `limit` and returns how many bytes went (0
  // when no room came); the caller goes on from there, so a wait can be cut into slices without
  // ever losing its place in the data. Errors as write_all.
  std::expected<std::size_t, IoError> write_within(std::span<const std::uint8_t> data, std::chrono::milliseconds limit);
  // Reads what is there, blocking until at least one byte or the end (0 bytes).
  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer);
  // Reads one line without its line feed; nullopt at the end of the stream.
  std::expected<std::optional<std::string>, IoError> read_line();

 private:
  int fd_ = -1;
  std::string pending_;  // bytes read past the last line returned
};

struct SpawnOptions {
  bool pipe_stdin = false;   // else /dev/null
  bool pipe_stdout = false;  // else /dev/null
  bool pipe_stderr = false;  // else /dev/null
  // Also end the child when the thread that started it ends (Linux ties the parent-death
  // signal to the starting thread). Only for children that the starting thread waits for.
  bool end_with_starting_thread = false;
  // Report the child to the spawn observer (the helper-process watchdog), so that it ends with
  // the application. Only a short probe whose starter waits for it may run untied.
  bool tie_to_helper_job = true;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child that was not waited for is killed and reaped, so none is left behind.
  ~ChildProcess();

  int pid() const { return pid_; }
  Pipe& stdin_pipe() { return stdin_; }
  Pipe& stdout_pipe() { return stdout_; }
  Pipe& stderr_pipe() { return stderr_; }

  // Non-blocking: the status once the child has ended.
  std::optional<ExitStatus> try_wait();
  ExitStatus wait();
  // Waits at most `limit`; nullopt when the child is still running.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  // SIGKILL to the child's whole process group.
  void kill();

 private:
  friend std::expected<ChildProcess, IoError> spawn(const Command&, const SpawnOptions&);
  int pid_ = -1;
  std::optional<ExitStatus> status_;
  Pipe stdin_, stdout_, stderr_;
};

// Called with the pid of every child that asks to be tied, after its process group is set and
// before it runs the program (the helper-process watchdog uses it): a helper is never running
// untied while the observer is there.
using SpawnObserver = std::function<void(int pid)>;
void set_spawn_observer(SpawnObserver observer);

// Starts the program. Start errors display as "program path has no file name" (empty path),
// "program not found" (a bare name found nowhere on PATH), or the system's message followed by
// " (os error N)".
std::expected<ChildProcess, IoError> spawn(const Command& command, const SpawnOptions& options = {});

struct Output {
  ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
};

// Runs the program to its end with standard input from /dev/null, reading standard output
// and standard error together so that a talkative child never stalls. When `limit` passes
// first the child's group is killed and the error is "timed out after N s" (kind TimedOut).
std::expected<Output, IoError> run_collect(const Command& command, std::chrono::milliseconds limit,
                                           bool tie_to_helper_job = true);

// This process's id.
int current_process_id();
// Whether a process with this id exists (one that has ended but is not yet reaped counts).
bool process_exists(int pid);

// Path of the running executable, when the system can tell.
std::optional<std::filesystem::path> current_executable();

// Looks a bare program name up on PATH; nullopt when it is found nowhere.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

}  // namespace kivo::platform
