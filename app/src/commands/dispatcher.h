#pragma once
// The one door between the pages and the back end: a command name and a JSON argument object in,
// a compact JSON answer or a rejection text out.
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
// the calling thread for synchronous commands and on a pool thread for asynchronous ones.
using Responder = std::function<void(std::expected<std::string, std::string> answer)>;

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app);
  ~Dispatcher();  // waits for running asynchronous commands
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Called on the main thread for every page call. False when no command has this name (the
  // call is then unanswered and the caller rejects it with "Command {name} not found").
  bool invoke_handler(std::string_view name, std::string_view args_json, Responder respond);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "Command {name} not found".
std::string command_not_found_text(std::string_view name);

}  // namespace commands
}  // namespace kivo
