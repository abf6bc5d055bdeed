#pragma once
// The pages' "download this model" request to the local Ollama server. The back end sends it, not
// the page: the server refuses requests from a page's own origin, and every request that leaves
// the application belongs in the network log.
#include <chrono>
#include <expected>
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

}  // namespace kivo::shell
