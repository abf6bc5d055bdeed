#pragma once
// The application's client of the speaker-identification engine, a local HTTP server (the
// sidecar) on the loopback address: start the verified installed engine when none answers,
// wait until it is ready, and ask it for the speaker turns of an audio file. Every call blocks
// the calling thread (the transcription worker); every failure is a DiarisationError, which
// the caller treats as non-fatal.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diarisation/server.h"
#include "util/http.h"

namespace kivo::diarisation {

inline constexpr std::uint16_t kDiarisationPort = 5002;
inline constexpr const char* kDiarisationBaseUrl = "http://127.0.0.1:5002";

// One speaker turn; seconds from the start of the audio file.
struct DiarisationSegment {
  double start = 0.0;
  double end = 0.0;
  std::string speaker;
  bool operator==(const DiarisationSegment&) const = default;
};

struct DiarisationResult {
  std::vector<DiarisationSegment> segments;  // in the server's order
  std::uint64_t num_speakers = 0;
  bool operator==(const DiarisationResult&) const = default;
};

struct DiarisationError {
  enum class Kind { NotInstalled, SidecarFailed, RequestFailed, ParseFailed };
  Kind kind = Kind::SidecarFailed;
  std::string message;

  // "Diarisation not installed: ", "Sidecar failed: ", "Request failed: ", "Parse failed: " + message.
  std::string to_string() const;
};

// The sidecar's address and the time limit of its requests. The caller builds one per job.
class DiarisationClient {
 public:
  explicit DiarisationClient(std::uint16_t port = kDiarisationPort,
                             std::chrono::milliseconds request_timeout = std::chrono::seconds(600));

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT".
  const std::string& base_url() const { return base_url_; }
  std::chrono::milliseconds request_timeout() const { return request_timeout_; }
  http::Client& http() { return http_; }

 private:
  std::uint16_t port_;
  std::string base_url_;
  std::chrono::milliseconds request_timeout_;
  http::Client http_;
};

// The client of the real sidecar: port 5002, 600 s per request, so a long recording is
// processed in one request.
DiarisationClient diarisation_http_client();

// How a start finds and waits for the engine. Tests hand in their own manifest, a sleep that
// does not sleep, and who listens on the port.
struct SidecarOptions {
  std::string manifest{embedded_server_manifest()};
  std::function<void(std::chrono::milliseconds)> sleep;  // default: the real sleep
  std::function<std::optional<std::filesystem::path>(std::uint16_t port)> listener_executable;  // default: /proc
  std::uint32_t ready_polls = 60;
  std::chrono::milliseconds poll_interval{500};
};

// True when the sidecar answers GET /health with a 2xx status.
bool diarisation_health_check(DiarisationClient& client);

// The command line: program, [script], "--port", port, then "--models-dir" and the folder when given.
std::vector<std::string> sidecar_arguments(std::uint16_t port, const std::optional<std::filesystem::path>& models_dir);

// Succeeds at once when our own engine already answers on the port; refuses a port held by
// another program; otherwise starts the installed, verified engine (found through the parent of
// `models_dir`) and waits until it answers. An engine that does not become ready in time is
// stopped before the error returns.
std::expected<void, DiarisationError> start_diarisation_sidecar(DiarisationClient& client,
                                                                const std::optional<std::filesystem::path>& models_dir,
                                                                const SidecarOptions& options = {});

// Starts the sidecar when needed and asks it for the speaker turns of the audio file. The
// reply is returned as the server gave it.
std::expected<DiarisationResult, DiarisationError> diarise(DiarisationClient& client,
                                                           const std::filesystem::path& audio_path,
                                                           std::optional<std::uint64_t> num_speakers,
                                                           const std::optional<std::filesystem::path>& models_dir,
                                                           const SidecarOptions& options = {});

// The reply body of /diarize; the error is the JSON reader's message.
std::expected<DiarisationResult, std::string> parse_diarisation_result(std::string_view body);

// Ends the sidecar this process started, if it still runs (for tests and an orderly exit).
void stop_diarisation_sidecar();
// The pid of the sidecar this process started last, while its handle is held.
std::optional<int> sidecar_pid();

}  // namespace kivo::diarisation
