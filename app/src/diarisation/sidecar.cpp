/*
 * Runs the local engine and exchanges JSON with it over HTTP. A request first makes sure an engine
 * answers on the client's port, starting one if needed, then posts the audio path and decodes the
 * reply into speaker turns. The process handle lives in one slot shared by the whole application
 * and guarded by a mutex; it is stored only once the engine has answered a health probe. Failures
 * of each stage map to their own error kind, so a caller can tell a missing engine from a failed
 * request.
 */
#include "diarisation/sidecar.h"

#include <iostream>
#include <mutex>
#include <thread>

#include "diarisation/build_settings.h"
#include "platform/listeners.h"
#include "platform/process.h"
#include "util/json.h"

namespace kivo::diarisation {

namespace fs = std::filesystem;

namespace {

// A probe of a server that accepts connections but hangs must not hold up the start's polling.
constexpr std::chrono::seconds kHealthLimit{5};
// Kept apart from the request limit, which is long enough for a whole recording: a connection that
// cannot be made fails after 10 s instead.
constexpr std::chrono::seconds kConnectLimit{10};

DiarisationError error(DiarisationError::Kind kind, std::string message) { return {kind, std::move(message)}; }

// The sidecar this process started last. Dropping the handle ends that process: a new one is
// started only when the old one no longer answers.
struct ProcessSlot {
  // Held for each access to `child`, since starting, stopping and asking for the pid may come from
  // different threads.
  std::mutex mutex;
  std::optional<platform::ChildProcess> child;
};

// A function-local static is built on first use, and C++ guarantees that concurrent first calls
// build it once.
ProcessSlot& sidecar_process_slot() {
  static ProcessSlot slot;
  return slot;
}

// Compares the files themselves, not the spelling of their paths, so a symbolic link to the engine
// still matches. If either file cannot be examined the answer is false.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// Without a script, `program` is the engine itself; with one, it is the Python interpreter that
// runs it.
struct Launch {
  fs::path program;
  std::optional<fs::path> script;
};

#if KIVO_DIARISATION_DEVELOPER_ENGINES
// Developer builds also run an engine beside the executable (unverified) and the script form.
std::expected<Launch, DiarisationError> developer_launch() {
  const fs::path exe = platform::current_executable().value_or(fs::path("kivo"));
  const fs::path dir = exe.has_parent_path() ? exe.parent_path() : fs::path(".");
  std::error_code ec;
  const fs::path beside = dir / kServerFileName;
  // The error code is tested before the size, because a failed file_size returns the largest
  // possible value, which would pass the comparison.
  if (auto size = fs::file_size(beside, ec); !ec && size > 1'000'000) return Launch{beside, std::nullopt};
  std::optional<fs::path> script;
  if (fs::exists(dir / "diarize-server", ec)) {
    script = dir / "diarize-server" / "diarize-server.py";
  } else {
    fs::path at = dir;
    // Looks in the executable's folder and up to four folders above it: from /a/b/c/d/e/f the last
    // one tried is /a/b. The break below ends the climb early at the root.
    for (int i = 0; i < 5 && !script; ++i) {
      if (fs::exists(at / "sidecar" / "diarize-server.py", ec)) script = at / "sidecar" / "diarize-server.py";
      if (!at.has_parent_path() || at.parent_path() == at) break;
      at = at.parent_path();
    }
  }
  if (!script) return std::unexpected(error(DiarisationError::Kind::NotInstalled, "Diarisation sidecar not found"));
  std::optional<fs::path> python;
  // An interpreter placed beside the executable wins over those on PATH, and python3 is tried
  // before python.
  if (fs::exists(dir / "python" / "python", ec)) python = dir / "python" / "python";
  if (!python) python = platform::find_on_path("python3");
  if (!python) python = platform::find_on_path("python");
  if (!python) return std::unexpected(error(DiarisationError::Kind::NotInstalled, "Python not found"));
  return Launch{*python, script};
}
#endif

}  // namespace

std::string DiarisationError::to_string() const {
  switch (kind) {
    case Kind::NotInstalled:
      return "Diarisation not installed: " + message;
    case Kind::SidecarFailed:
      return "Sidecar failed: " + message;
    case Kind::RequestFailed:
      return "Request failed: " + message;
    case Kind::ParseFailed:
      return "Parse failed: " + message;
  }
  // Reached only if `kind` holds a value outside the enumeration.
  return message;
}

DiarisationClient::DiarisationClient(std::uint16_t port, std::chrono::milliseconds request_timeout)
    : port_(port), base_url_("http://127.0.0.1:" + std::to_string(port)), request_timeout_(request_timeout) {}

DiarisationClient diarisation_http_client() { return DiarisationClient(); }

bool diarisation_health_check(DiarisationClient& client) {
  http::Request request;
  request.url = client.base_url() + "/health";
  // The shorter limit wins: the default 600 s client probes for 5 s, while a client set to 2 s
  // keeps its 2 s.
  request.timeout = std::min<std::chrono::milliseconds>(client.request_timeout(), kHealthLimit);
  auto response = client.http().send(request);
  // A refused connection, a timeout and a status outside 2xx all count as not answering.
  return response && response->success();
}

std::vector<std::string> sidecar_arguments(std::uint16_t port, const std::optional<fs::path>& models_dir) {
  std::vector<std::string> args{"--port", std::to_string(port)};
  if (models_dir) {
    args.emplace_back("--models-dir");
    args.push_back(models_dir->string());
  }
  return args;
}

// Control runs through three stages: accept or refuse whatever already answers, choose a program,
// then spawn it and poll. Each failure returns before the slot receives a new handle.
std::expected<void, DiarisationError> start_diarisation_sidecar(DiarisationClient& client,
                                                                const std::optional<fs::path>& models_dir,
                                                                const SidecarOptions& options) {
  // With models in /data/diarisation-models the engine is looked for under /data. The path must
  // not end in a slash, or parent_path() would only strip the slash. Each call repeats the full
  // check of the file, digest included.
  const auto installed = [&]() -> std::optional<fs::path> {
    if (!models_dir || !models_dir->has_parent_path()) return std::nullopt;
    return ensure_diarisation_server(models_dir->parent_path(), options.manifest);
  };

  if (diarisation_health_check(client)) {
#if KIVO_DIARISATION_DEVELOPER_ENGINES
    return {};
#else
    // Audio paths go only to a server that runs the engine we verified.
    const auto who = options.listener_executable ? options.listener_executable(client.port())
                                                 : platform::loopback_listener_executable(client.port());
    // A listener whose executable cannot be determined is refused like a stranger. Starting a
    // second engine would not help, as the port is already taken.
    if (who) {
      if (auto ours = installed(); ours && same_file(*who, *ours)) return {};
    }
    return std::unexpected(
        error(DiarisationError::Kind::SidecarFailed, "Another program holds port " + std::to_string(client.port())));
#endif
  }

  Launch launch;
  // The file is checked right before it is launched, so a changed or half-written engine counts as
  // not installed.
  if (auto ours = installed()) {
    launch.program = *ours;
  } else {
#if KIVO_DIARISATION_DEVELOPER_ENGINES
    auto dev = developer_launch();
    if (!dev) return std::unexpected(dev.error());
    launch = std::move(*dev);
#else
    return std::unexpected(error(DiarisationError::Kind::NotInstalled, "Diarisation sidecar not found"));
#endif
  }

  if (launch.script) {
    std::cerr << "[diarisation] Starting Python sidecar: " << launch.program.string() << " " << launch.script->string()
              << "\n";
  } else {
    std::cerr << "[diarisation] Starting frozen sidecar: " << launch.program.string() << "\n";
  }
  platform::Command command{launch.program, {}};
  // The script has to come before the options: Python takes the first plain argument as the
  // program and hands it the rest.
  if (launch.script) command.args.push_back(launch.script->string());
  for (auto& a : sidecar_arguments(client.port(), models_dir)) command.args.push_back(std::move(a));

  auto& slot = sidecar_process_slot();
  {
    // The one kept there no longer answers: end it so it cannot hold the port.
    std::lock_guard lock(slot.mutex);
    // The lock covers only this reset and is released before the spawn and the polling, so other
    // threads asking for the pid do not wait for a slow start.
    slot.child.reset();
  }
  // The handle stays in this local while polling, so sidecar_pid() reports nothing until the
  // engine is ready.
  auto child = platform::spawn(command);  // tied to the helper job, so it ends with the application
  if (!child) {
    return std::unexpected(
        error(DiarisationError::Kind::SidecarFailed, "Failed to start sidecar: " + child.error().to_string()));
  }

  const auto sleep =
      options.sleep ? options.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // The sleep comes first, as a new process needs time to open its port. With the defaults, 60
  // polls of 500 ms make 30 s of sleeping, and the time spent in the probes comes on top.
  for (std::uint32_t poll = 0; poll < options.ready_polls; ++poll) {
    sleep(options.poll_interval);
    // Tested before the health probe, so an engine that died at once, for instance because the
    // port was taken, is not reported as ready when something else answers there.
    if (auto ended = child->try_wait()) {
      return std::unexpected(error(DiarisationError::Kind::SidecarFailed,
                                   "Sidecar exited before it was ready (" + ended->to_string() + ")"));
    }
    if (diarisation_health_check(client)) {
      std::cerr << "[diarisation] Sidecar is ready\n";
      std::lock_guard lock(slot.mutex);
      // From here the slot owns the process, and later calls can find it or end it.
      slot.child = std::move(*child);
      return {};
    }
  }
  // Stopped and reaped here, so slow starts never pile up.
  child->kill();
  // Waiting after the kill collects the exit status; without it the ended process would stay
  // behind as a zombie.
  child->wait();
  return std::unexpected(error(DiarisationError::Kind::SidecarFailed, "Sidecar failed to start within 30 seconds"));
}

std::expected<DiarisationResult, std::string> parse_diarisation_result(std::string_view body) {
  static const json::Field<DiarisationSegment> segment_fields[] = {
      json::member("start", &DiarisationSegment::start, &json::read_f64, true),
      json::member("end", &DiarisationSegment::end, &json::read_f64, true),
      json::member("speaker", &DiarisationSegment::speaker, &json::read_string, true),
  };
  const auto read_segment = [](const json::Node& n) {
    return json::read_record<DiarisationSegment>(n, "struct DiarisationSegment", std::span(segment_fields));
  };
  const auto read_segments = [&](const json::Node& n) { return json::read_list<DiarisationSegment>(n, read_segment); };
  // Built on each call, unlike the segment table: `read_segments` refers to the local
  // `read_segment`, which a static table would outlive.
  const json::Field<DiarisationResult> fields[] = {
      json::field("segments", &DiarisationResult::segments, read_segments, true),
      json::member("num_speakers", &DiarisationResult::num_speakers, &json::read_u64, true),
  };
  auto node = json::parse(body);
  if (!node) return std::unexpected(node.error().to_string());
  auto result = json::read_record<DiarisationResult>(*node, "struct DiarisationResult", std::span(fields));
  if (!result) return std::unexpected(result.error().to_string());
  // The result is moved out of the local wrapper, which avoids copying the segment list.
  return std::move(*result);
}

std::expected<DiarisationResult, DiarisationError> diarise(DiarisationClient& client, const fs::path& audio_path,
                                                           std::optional<std::uint64_t> num_speakers,
                                                           const std::optional<fs::path>& models_dir,
                                                           const SidecarOptions& options) {
  // Runs before every request, so an engine that has died since the last job is replaced; when one
  // is already up this costs a health probe and, outside developer builds, the check of who is
  // listening.
  if (auto started = start_diarisation_sidecar(client, models_dir, options); !started) {
    return std::unexpected(started.error());
  }
  json::Ordered body = json::Ordered::object();
  // Only the path is sent, not the audio, so the engine must be able to open that same path.
  body["audio_path"] = audio_path.string();
  // Without a count the key is left out altogether, not sent as null or 0.
  if (num_speakers) body["num_speakers"] = *num_speakers;

  http::Request request;
  request.method = "POST";
  request.url = client.base_url() + "/diarize";
  request.headers.push_back({"Content-Type", "application/json"});
  json::append_compact(request.body, body);
  request.timeout = client.request_timeout();
  request.connect_timeout = kConnectLimit;
  auto response = client.http().send(request);
  if (!response) return std::unexpected(error(DiarisationError::Kind::RequestFailed, response.error().to_string()));
  if (!response->success()) {
    // If the error reply's body could not be read, its text is left empty so that the status still
    // reaches the caller.
    const std::string text = response->body_error ? std::string() : response->text();
    return std::unexpected(
        error(DiarisationError::Kind::RequestFailed, "HTTP " + http::status_text(response->status) + ": " + text));
  }
  // Checked before parsing, so a reply that broke off midway is a failed request and not a parse
  // error.
  if (response->body_error) {
    return std::unexpected(error(DiarisationError::Kind::RequestFailed, response->body_error->to_string()));
  }
  auto result = parse_diarisation_result(response->body);
  if (!result) return std::unexpected(error(DiarisationError::Kind::ParseFailed, result.error()));
  return std::move(*result);
}

// Does nothing when the slot is empty. An engine still being polled is not in the slot yet and is
// not ended here.
void stop_diarisation_sidecar() {
  auto& slot = sidecar_process_slot();
  std::lock_guard lock(slot.mutex);
  slot.child.reset();
}

std::optional<int> sidecar_pid() {
  auto& slot = sidecar_process_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.child) return std::nullopt;
  // The process is not asked whether it still runs: after it exits by itself, its pid is returned
  // until the slot is reset.
  return slot.child->pid();
}

}  // namespace kivo::diarisation
