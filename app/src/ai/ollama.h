#pragma once
// The conversation with the local language-model server (Ollama): is it there, which models does
// it have, which one to use, and one whole (not streamed) generation. Blocking calls; the caller
// chooses the thread. A client is made for one task and dropped with it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "util/http.h"

namespace kivo::ai {

inline constexpr const char* kStatusCheckPurpose = "AI status check (localhost)";
inline constexpr std::uint32_t kGenerateContext = 8192;
inline constexpr double kGenerateTemperature = 0.3;

struct OllamaError {
  // ConnectionLost: the answer began and the connection ended before it was whole.
  enum class Kind { Connect, Parse, NoModels, TimedOut, Status, ConnectionLost };
  Kind kind = Kind::Connect;
  std::string detail;        // the transport's or JSON reader's text; the reply body for Status
  std::uint16_t status = 0;  // Status only

  std::string to_string() const;
  bool operator==(const OllamaError&) const = default;
};

template <class T>
using OllamaResult = std::expected<T, OllamaError>;

struct OllamaLimits {
  std::chrono::milliseconds probe{3000};
  std::chrono::milliseconds model_list{10000};
};

class OllamaClient {
 public:
  explicit OllamaClient(std::string base_url = build_settings::kOllamaBaseUrl, OllamaLimits limits = {});

  const std::string& base_url() const { return base_url_; }
  const OllamaLimits& limits() const { return limits_; }
  http::Client& http() { return http_; }

 private:
  std::string base_url_;
  OllamaLimits limits_;
  http::Client http_;
};

// True when the base address answers with a 2xx status within the probe limit. Always leaves
// one network-log entry ("AI status check (localhost)"), without status when no reply came.
bool ollama_is_available(OllamaClient& client);

// The installed model names in the server's order. Not entered in the network log.
OllamaResult<std::vector<std::string>> ollama_list_models(OllamaClient& client);

// The first name beginning "llama3", else the first beginning "phi", else the first; none for an
// empty list. Byte-wise and case-sensitive.
std::optional<std::string> choose_model(std::span<const std::string> names);

// A configured name (the `ai_model` setting, an empty one included) is used unchanged without a
// request; otherwise the choice among the installed models.
OllamaResult<std::string> resolve_ollama_model(OllamaClient& client, const std::optional<std::string>& configured);

// The compact body of a generation request: model, prompt, stream false, options.
std::string generate_request_body(std::string_view model, std::string_view prompt);

// One generation within `limit`, the reply's text exactly as sent. A reply of any status is
// entered in the network log with `purpose`; no reply leaves no entry. No retry.
OllamaResult<std::string> ollama_generate(OllamaClient& client, std::string_view model, std::string_view prompt,
                                          std::chrono::milliseconds limit, std::string_view purpose);

}  // namespace kivo::ai
