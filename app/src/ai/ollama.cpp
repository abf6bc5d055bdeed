/*
 * Asks the language-model server whether it answers, which models it has and for one generated
 * text, and folds transport, status and JSON failures into OllamaError. Requests go out through
 * the http client owned by the OllamaClient, under a time limit from the client's limits or from
 * the caller. Where a body is read, it must first have arrived whole, then parse as JSON, then
 * hold the wanted field; the probe stops at the status. resolve_ollama_model joins listing and
 * choice, and its result is the model name to hand to ollama_generate.
 */
#include "ai/ollama.h"

#include <array>

#include "network_log.h"
#include "util/json.h"
#include "util/text.h"

namespace kivo::ai {

namespace {

constexpr std::string_view kTagsPath = "/api/tags";
constexpr std::string_view kGeneratePath = "/api/generate";

struct ModelInfo {
  std::string name;
};
struct TagsResponse {
  std::vector<ModelInfo> models;
};
struct GenerateResponse {
  std::string response;
};

json::Decoded<ModelInfo> read_model_info(const json::Node& n) {
  static const std::array<json::Field<ModelInfo>, 1> fields = {
      json::member("name", &ModelInfo::name, &json::read_string, true),
  };
  return json::read_record<ModelInfo>(n, "struct ModelInfo", fields);
}

// Malformed JSON ends here with the parser's own error; a parsed tree goes on to read_record,
// which fills the list through read_model_info. The field table is static, so it is built at the
// first call and shared by later ones.
json::Decoded<TagsResponse> parse_tags(std::string_view body) {
  auto root = json::parse(body);
  if (!root) return std::unexpected(root.error());
  static const std::array<json::Field<TagsResponse>, 1> fields = {
      json::field(
          "models", &TagsResponse::models,
          [](const json::Node& n) { return json::read_list<ModelInfo>(n, &read_model_info); }, true),
  };
  return json::read_record<TagsResponse>(*root, "struct TagsResponse", fields);
}

json::Decoded<GenerateResponse> parse_generate(std::string_view body) {
  auto root = json::parse(body);
  if (!root) return std::unexpected(root.error());
  static const std::array<json::Field<GenerateResponse>, 1> fields = {
      json::member("response", &GenerateResponse::response, &json::read_string, true),
  };
  return json::read_record<GenerateResponse>(*root, "struct GenerateResponse", fields);
}

// status stays 0 here; ollama_generate sets it afterwards for a Status error, the one kind that
// carries it.
OllamaError error(OllamaError::Kind kind, std::string detail = {}) { return OllamaError{kind, std::move(detail), 0}; }

// A body cut short is the connection's failure, not the reply's: what came is no answer to read.
OllamaError body_failure(const http::Error& e) {
  // No detail goes along, because to_string gives a fixed text for TimedOut.
  if (e.kind == http::Error::Kind::TimedOut) return error(OllamaError::Kind::TimedOut);
  return error(OllamaError::Kind::ConnectionLost, e.to_string());
}

}  // namespace

std::string OllamaError::to_string() const {
  switch (kind) {
    case Kind::Connect:
      return "Failed to connect to Ollama: " + detail;
    case Kind::Parse:
      return "Failed to parse Ollama response: " + detail;
    case Kind::NoModels:
      return "No models found. Run `ollama pull llama3.1:8b` to get started.";
    case Kind::TimedOut:
      return "AI generation timed out. Try a smaller model or shorter transcript.";
    case Kind::Status:
      return "Ollama error (" + http::status_text(status) + "): " + detail;
    case Kind::ConnectionLost:
      return "The connection to Ollama was lost before its answer was complete. Try again.";
  }
  // Each enumerator returns above, so this serves only a kind value outside them.
  return detail;
}

OllamaClient::OllamaClient(std::string base_url, OllamaLimits limits)
    : base_url_(std::move(base_url)), limits_(limits) {}

bool ollama_is_available(OllamaClient& client) {
  http::Request request;
  request.url = client.base_url();
  request.timeout = client.limits().probe;
  request.on_done = [&](std::optional<std::uint16_t> status) {
    log_network_request(client.base_url(), kStatusCheckPurpose, "GET", status);
  };
  auto reply = client.http().send(request);
  // The status alone decides: body_error is not looked at here, unlike in the calls that read the
  // body.
  return reply && reply->success();
}

OllamaResult<std::vector<std::string>> ollama_list_models(OllamaClient& client) {
  http::Request request;
  request.url = client.base_url() + std::string(kTagsPath);
  request.timeout = client.limits().model_list;
  auto reply = client.http().send(request);
  // A timeout before any reply counts as Connect here, with the transport's text as detail;
  // ollama_generate tells it apart as TimedOut.
  if (!reply) return std::unexpected(error(OllamaError::Kind::Connect, reply.error().to_string()));
  // Checked before parsing, since half a JSON text would otherwise be reported as Parse although
  // the connection was at fault.
  if (reply->body_error) return std::unexpected(body_failure(*reply->body_error));
  auto tags = parse_tags(reply->body);
  if (!tags) return std::unexpected(error(OllamaError::Kind::Parse, tags.error().to_string()));
  std::vector<std::string> names;
  names.reserve(tags->models.size());
  for (auto& m : tags->models) names.push_back(std::move(m.name));
  return names;
}

// The prefixes form the outer loop, so a better prefix beats an earlier place in the list: "phi3",
// "mistral", "llama3.1:8b" gives "llama3.1:8b", while "mistral", "phi3" gives "phi3" and
// "mistral", "gemma" gives "mistral".
std::optional<std::string> choose_model(std::span<const std::string> names) {
  for (std::string_view prefix : {"llama3", "phi"}) {
    for (const auto& name : names) {
      if (name.starts_with(prefix)) return name;
    }
  }
  if (names.empty()) return std::nullopt;
  return names.front();
}

// A configured name is not compared with the installed ones, so a model the server lacks shows up
// only once a generation is asked for.
OllamaResult<std::string> resolve_ollama_model(OllamaClient& client, const std::optional<std::string>& configured) {
  if (configured) return *configured;
  auto names = ollama_list_models(client);
  if (!names) return std::unexpected(names.error());
  auto chosen = choose_model(*names);
  if (!chosen) return std::unexpected(error(OllamaError::Kind::NoModels));
  return *chosen;
}

std::string generate_request_body(std::string_view model, std::string_view prompt) {
  json::Ordered options = json::Ordered::object();
  options["temperature"] = kGenerateTemperature;
  // summariser.cpp fits its single-pass prompt to kContextSize, while the server is told this
  // constant. Both are 8192 and have to change together, or prompts are cut for a context other
  // than the one requested.
  options["num_ctx"] = kGenerateContext;
  json::Ordered body = json::Ordered::object();
  // Texts that are not UTF-8 cannot go into JSON; repairing them is a no-op for every text that
  // came from a JSON file or the transcriber.
  body["model"] = text::to_valid_utf8(model);
  body["prompt"] = text::to_valid_utf8(prompt);
  // With streaming off the server answers with one JSON object, the form parse_generate reads; a
  // stream would be many objects, one per line.
  body["stream"] = false;
  body["options"] = std::move(options);
  return body.dump();
}

OllamaResult<std::string> ollama_generate(OllamaClient& client, std::string_view model, std::string_view prompt,
                                          std::chrono::milliseconds limit, std::string_view purpose) {
  http::Request request;
  request.method = "POST";
  request.url = client.base_url() + std::string(kGeneratePath);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = generate_request_body(model, prompt);
  request.timeout = limit;
  // The callback holds references to request and purpose, so it must not run after this function
  // has returned.
  request.on_done = [&](std::optional<std::uint16_t> status) {
    if (status) log_network_request(request.url, std::string(purpose), "POST", status);
  };
  auto reply = client.http().send(request);
  if (!reply) {
    if (reply.error().kind == http::Error::Kind::TimedOut) return std::unexpected(error(OllamaError::Kind::TimedOut));
    return std::unexpected(error(OllamaError::Kind::Connect, reply.error().to_string()));
  }
  // The status comes before body_error, so a refusal whose body was cut short is still a Status
  // error with its number. Its detail is then empty rather than a fragment.
  if (!reply->success()) {
    OllamaError e = error(OllamaError::Kind::Status, reply->body_error ? std::string() : reply->text());
    e.status = reply->status;
    return std::unexpected(std::move(e));
  }
  if (reply->body_error) return std::unexpected(body_failure(*reply->body_error));
  auto parsed = parse_generate(reply->body);
  if (!parsed) return std::unexpected(error(OllamaError::Kind::Parse, parsed.error().to_string()));
  return std::move(parsed->response);
}

}  // namespace kivo::ai
