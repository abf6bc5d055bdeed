#pragma once
// The one door between the pages and the back end: a command name and a JSON argument object in,
// a compact JSON answer or a rejection text out.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kivo {

struct AppState;
class AppHandle;

namespace commands {

// Answers one call exactly once, with compact JSON (resolved) or the rejection text. Called on
// the calling thread for synchronous commands and on the thread that ran any other.
using Responder = std::function<void(std::expected<std::string, std::string> answer)>;

class Table;

inline constexpr const char* kTooManyGenerationsWaiting =
    "Too many summaries are waiting to be generated; try again when one has finished";

struct DispatcherOptions {
  // Threads of the pool that runs the short asynchronous commands. None of them waits long (the
  // blocking commands have threads of their own), so a few are enough.
  std::size_t pool_threads = 8;
  // Blocking commands running at once, each on its own thread; one more waits until one ends.
  // Far above what a user starts (a sign-in, a dialog, a merge, a check).
  std::size_t blocking_threads = 64;
  // Generations (summaries) running at once, each on its own thread, apart from the blocking
  // commands; up to `generation_waiting` more wait their turn (0 counts as 1), and a call beyond
  // those is refused with kTooManyGenerationsWaiting. The local server works on one or a few at
  // a time, so more at once would only queue there, against their own time limits.
  std::size_t generation_threads = 2;
  std::size_t generation_waiting = 16;
  // The commands to serve; the application's own table when null. Must outlive the dispatcher.
  const Table* table = nullptr;
};

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, DispatcherOptions options = {});
  ~Dispatcher();  // waits until every asynchronous and blocking call was answered
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Called on the main thread for every page call. False when no command has this name (the
  // call is then unanswered and the caller rejects it with "Command {name} not found").
  // `args_json` is the argument object as JSON text; empty text means no arguments, and text
  // that is no JSON value is refused, as a bytes payload, by every command that reads an
  // argument from it. Text longer than kMaxArgumentsBytes is refused for every command, at once.
  // A body that throws is answered with the exception's text; nothing escapes to the caller.
  bool invoke_handler(std::string_view name, std::string_view args_json, Responder respond);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "Command {name} not found".
std::string command_not_found_text(std::string_view name);

}  // namespace commands
}  // namespace kivo
