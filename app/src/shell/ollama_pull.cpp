/*
 * Sends a blocking download request with libcurl and lets callers asking for the same model share
 * it. A call either joins the list kept under the model's name, starts a detached thread with a
 * new list, or is refused. The thread makes its request without the lock, then takes its list out
 * of the map under the lock and answers the callers after letting go. The bookkeeping is co-owned
 * by the object and its threads, so it outlives whichever ends first.
 */
#include "shell/ollama_pull.h"

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "network_log.h"
#include "platform/threads.h"
#include "util/log.h"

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

// Pulls of different models can get here at the same time; the losers of the race wait until
// curl's global state is set up.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The answer's body is not needed: its status alone says whether the model is there.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Counted in bytes, not characters: 256 pass, 257 do not.
bool valid_model_name(std::string_view model) { return !model.empty() && model.size() <= kMaxModelName; }

const char* const kInvalidModelName = "Invalid model name";

}  // namespace

std::string default_ollama_base_url() { return KIVO_OLLAMA_BASE_URL; }

std::expected<int, std::string> pull_ollama_model(const OllamaPullOptions& options, std::string_view model) {
  if (!valid_model_name(model)) return std::unexpected(std::string(kInvalidModelName));
  init_curl_once();
  const std::string url = options.base_url + "/api/pull";
  // dump() throws on a name that is not valid UTF-8; run_pull turns that into an error for the
  // callers.
  const std::string body = nlohmann::json{{"name", std::string(model)}, {"stream", false}}.dump();

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("Failed to connect to Ollama: no HTTP client"));
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // curl keeps this pointer without copying the text, so `body` must live until the transfer ends.
  // Setting it also makes the request a POST.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(options.connect_time_limit).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(options.time_limit).count()));
  // Keeps curl from using signals for its timeouts, which would be unsound with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  if (code == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  std::optional<std::uint16_t> logged;
  // Stays empty when no answer came, so the log entry is still written but without a status.
  if (code == CURLE_OK && status > 0 && status <= 0xFFFF) logged = static_cast<std::uint16_t>(status);
  log_network_request(url, std::string(kPurpose), "POST", logged);

  if (code != CURLE_OK) {
    // The buffer holds the more specific text, but curl may leave it empty; then the general text
    // for the code serves.
    const std::string reason = error[0] != '\0' ? error : curl_easy_strerror(code);
    return std::unexpected("Failed to connect to Ollama: " + reason);
  }
  return static_cast<int>(status);
}

struct OllamaPulls::Shared {
  // Options and limits are set in the constructor, before a thread exists, and not changed
  // afterwards; that is why they are read without the lock.
  OllamaPullOptions options;
  OllamaPullLimits limits;
  mutable std::mutex mutex;
  // Each pull under way, by model name, with the callers waiting on it.
  std::map<std::string, std::vector<Answer>, std::less<>> pulls;
};

namespace {

// Each answer has its own try, so one that throws neither robs the callers after it of theirs nor
// ends the process by escaping the pull's thread.
void answer_each(std::vector<OllamaPulls::Answer>& callers, const std::expected<int, std::string>& outcome) {
  for (auto& answer : callers) {
    try {
      answer(outcome);
    } catch (const std::exception& e) {
      log::get("kivo_lib")->error("Answering a model download failed: {}", e.what());
    } catch (...) {
      log::get("kivo_lib")->error("Answering a model download failed");
    }
  }
}

// The body of a pull's thread; the pulls' bookkeeping is a private type, hence `auto`.
void run_pull(const auto& shared, const std::string& model) {
  platform::set_current_thread_name("ollama-pull");
  std::expected<int, std::string> outcome = std::unexpected(std::string("Failed to connect to Ollama: no answer"));
  try {
    outcome = pull_ollama_model(shared->options, model);
  } catch (const std::exception& e) {
    outcome = std::unexpected("Failed to connect to Ollama: " + std::string(e.what()));
  } catch (...) {  // answered with the text above
  }
  std::vector<OllamaPulls::Answer> callers;
  {
    std::lock_guard g(shared->mutex);
    // Ending the pull and taking its callers is one step under the lock: a later call either is
    // already in this list or finds no entry and starts a new pull.
    auto node = shared->pulls.extract(model);
    if (node) callers = std::move(node.mapped());
  }
  // Called without the lock, so an answer may itself call pull() or running().
  answer_each(callers, outcome);
}

}  // namespace

OllamaPulls::OllamaPulls(OllamaPullOptions options, OllamaPullLimits limits) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
  shared_->limits = limits;
  // A limit of zero would refuse every valid request, so it counts as one.
  if (shared_->limits.at_once == 0) shared_->limits.at_once = 1;
  if (shared_->limits.joined == 0) shared_->limits.joined = 1;
}

OllamaPulls::~OllamaPulls() = default;

void OllamaPulls::pull(std::string_view model, Answer answer) {
  // Held in a list so that a refusal goes out through answer_each too; joining or starting a pull
  // moves the answer on from here.
  std::vector<Answer> refused;
  refused.push_back(std::move(answer));
  std::expected<int, std::string> refusal = std::unexpected(std::string(kInvalidModelName));
  if (valid_model_name(model)) {
    std::unique_lock g(shared_->mutex);
    if (auto it = shared_->pulls.find(model); it != shared_->pulls.end()) {
      // The caller that started the pull counts as well: with a limit of 256, the 257th is
      // refused. Joining is tried before `at_once`, as it needs no new thread.
      if (it->second.size() < shared_->limits.joined) {
        it->second.push_back(std::move(refused.back()));
        return;
      }
      refusal = std::unexpected(std::string(kPullAlreadyRunning));
    } else if (shared_->pulls.size() >= shared_->limits.at_once) {
      refusal = std::unexpected(std::string(kTooManyPulls));
    } else {
      // Entered before the thread starts and with the lock held, so even a pull that ends at once
      // finds its callers.
      auto& callers = shared_->pulls[std::string(model)];
      callers.push_back(std::move(refused.back()));
      try {
        std::thread([shared = shared_, name = std::string(model)] { run_pull(shared, name); }).detach();
        return;
      } catch (const std::system_error& e) {
        // No thread will come to clear this entry, and left in place it would block the model for
        // good. The caller is moved out first because erasing ends the life of `callers`.
        refused = std::move(callers);
        shared_->pulls.erase(std::string(model));
        refusal = std::unexpected("Failed to connect to Ollama: " + std::string(e.what()));
      }
    }
  }
  answer_each(refused, refusal);
}

std::size_t OllamaPulls::running() const {
  std::lock_guard g(shared_->mutex);
  return shared_->pulls.size();
}

OllamaPulls& ollama_pulls() {
  static OllamaPulls pulls;
  return pulls;
}

}  // namespace kivo::shell
