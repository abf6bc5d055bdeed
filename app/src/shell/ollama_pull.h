#pragma once
// The pages' "download this model" request to the local Ollama server. The back end sends it, not
// the page: the server refuses requests from a page's own origin, and every request that leaves
// the application belongs in the network log.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kivo::shell {

// The local Ollama server's address (a build setting), without a trailing slash.
std::string default_ollama_base_url();

struct OllamaPullOptions {
  std::string base_url = default_ollama_base_url();
  std::chrono::milliseconds connect_time_limit{std::chrono::seconds(10)};
  // A pull with "stream": false answers only when the whole model is on disk (gigabytes).
  std::chrono::milliseconds time_limit{std::chrono::hours(2)};
};

// POST {base_url}/api/pull with {"name": model, "stream": false}. Blocks until the server answers:
// call it off the main thread. Gives the answer's HTTP status (the caller decides what success
// is), or "Failed to connect to Ollama: {reason}" when no answer came. Either way one entry
// "AI model download (localhost)" goes into the network log.
std::expected<int, std::string> pull_ollama_model(const OllamaPullOptions& options, std::string_view model);

inline constexpr const char* kTooManyPulls = "Too many model downloads are running; try again when one has finished";
inline constexpr const char* kPullAlreadyRunning = "This model is already being downloaded";

struct OllamaPullLimits {
  std::size_t at_once = 2;   // pulls of different models running side by side
  std::size_t joined = 256;  // callers waiting on one pull's outcome
};

// The pages' pulls: one per model at a time, and a few models at once. A pull holds a thread for
// as long as the server takes (hours for a large model), so a page that asks again and again
// must not start one each time.
class OllamaPulls {
 public:
  using Answer = std::function<void(std::expected<int, std::string>)>;

  explicit OllamaPulls(OllamaPullOptions options = {}, OllamaPullLimits limits = {});
  ~OllamaPulls();  // the pulls under way go on and are still answered
  OllamaPulls(const OllamaPulls&) = delete;
  OllamaPulls& operator=(const OllamaPulls&) = delete;

  // A call for a model whose pull is under way joins it: every caller hears that pull's one
  // outcome, on the pull's thread. Otherwise a pull starts on a thread of its own. Refused at once,
  // on the caller's thread: an invalid name; a new model while `at_once` pulls run
  // (kTooManyPulls); more callers than `joined` on one pull (kPullAlreadyRunning).
  void pull(std::string_view model, Answer answer);

  // Pulls under way now.
  std::size_t running() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The one set of pulls of the running application.
OllamaPulls& ollama_pulls();

}  // namespace kivo::shell
