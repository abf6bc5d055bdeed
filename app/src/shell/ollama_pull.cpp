#include "shell/ollama_pull.h"

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "network_log.h"

namespace kivo::shell {
namespace {

constexpr std::string_view kPurpose = "AI model download (localhost)";
constexpr std::size_t kMaxModelName = 256;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The answer's body is not needed: its status alone says whether the model is there.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

std::string default_ollama_base_url() { return KIVO_OLLAMA_BASE_URL; }

std::expected<int, std::string> pull_ollama_model(const OllamaPullOptions& options, std::string_view model) {
  if (model.empty() || model.size() > kMaxModelName) {
    return std::unexpected(std::string("Invalid model name"));
  }
  init_curl_once();
  const std::string url = options.base_url + "/api/pull";
  const std::string body = nlohmann::json{{"name", std::string(model)}, {"stream", false}}.dump();

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("Failed to connect to Ollama: no HTTP client"));
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(options.connect_time_limit).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(options.time_limit).count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  if (code == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  std::optional<std::uint16_t> logged;
  if (code == CURLE_OK && status > 0 && status <= 0xFFFF) logged = static_cast<std::uint16_t>(status);
  log_network_request(url, std::string(kPurpose), "POST", logged);

  if (code != CURLE_OK) {
    const std::string reason = error[0] != '\0' ? error : curl_easy_strerror(code);
    return std::unexpected("Failed to connect to Ollama: " + reason);
  }
  return static_cast<int>(status);
}

}  // namespace kivo::shell
