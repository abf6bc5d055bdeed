// Recording streams through libpulse: the source outputs whose source is not a monitor. The
// program behind a stream comes from the stream's properties, else from its client's, else
// from /proc by its process id.
#include "platform/mic_usage.h"

#include <charconv>
#include <map>
#include <optional>
#include <set>

#include "platform/linux/pulse_connection.h"
#include "platform/processes.h"
#include "util/text.h"

namespace kivo::platform {

namespace {

using namespace std::chrono_literals;

// Connecting and each of the (at most three) requests: the whole query stays near a second
// even when the server hangs.
constexpr auto kStepLimit = 300ms;

struct Program {
  std::string binary;
  std::uint32_t pid = 0;
};

std::uint32_t parse_pid(const char* text) {
  if (!text) return 0;
  std::uint32_t pid = 0;
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  return ec == std::errc{} && end == s.data() + s.size() ? pid : 0;
}

Program program_of(const pa_proplist* props) {
  Program p;
  if (!props) return p;
  if (const char* b = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_BINARY)) p.binary = b;
  p.pid = parse_pid(pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID));
  return p;
}

struct Output {
  std::uint32_t source = PA_INVALID_INDEX;
  std::uint32_t client = PA_INVALID_INDEX;
  bool corked = false;
  Program program;
};

class PulseMicUsage final : public MicUsage {
 public:
  std::vector<CaptureStream> list_capture_streams() override {
    auto c = pulse::Connection::open(kStepLimit);
    if (!c) return {};
    // A stream counts once it records from a known microphone: not from a monitor, and not
    // while it is still being linked to its source.
    std::set<std::uint32_t> microphones;
    auto source_cb = [](pa_context*, const pa_source_info* info, int eol, void* user) {
      if (!eol && info && info->monitor_of_sink == PA_INVALID_INDEX) {
        static_cast<std::set<std::uint32_t>*>(user)->insert(info->index);
      }
    };
    if (!c->wait(pa_context_get_source_info_list(c->context(), source_cb, &microphones))) return {};
    std::vector<Output> outputs;
    auto output_cb = [](pa_context*, const pa_source_output_info* info, int eol, void* user) {
      if (eol || !info) return;
      static_cast<std::vector<Output>*>(user)->push_back(
          {info->source, info->client, info->corked != 0, program_of(info->proplist)});
    };
    if (!c->wait(pa_context_get_source_output_info_list(c->context(), output_cb, &outputs))) return {};

    bool need_clients = false;
    for (const auto& o : outputs) {
      if (microphones.contains(o.source) && (o.program.binary.empty() || o.program.pid == 0)) need_clients = true;
    }
    std::map<std::uint32_t, Program> clients;
    if (need_clients) {
      auto client_cb = [](pa_context*, const pa_client_info* info, int eol, void* user) {
        if (!eol && info)
          (*static_cast<std::map<std::uint32_t, Program>*>(user))[info->index] = program_of(info->proplist);
      };
      // Without the clients the streams still count, only with less known about them.
      if (!c->wait(pa_context_get_client_info_list(c->context(), client_cb, &clients))) clients.clear();
    }

    std::vector<CaptureStream> out;
    for (auto& o : outputs) {
      if (!microphones.contains(o.source)) continue;
      Program p = std::move(o.program);
      if (auto it = clients.find(o.client); it != clients.end()) {
        if (p.binary.empty()) p.binary = it->second.binary;
        if (p.pid == 0) p.pid = it->second.pid;
      }
      if (p.binary.empty() && p.pid != 0) p.binary = process_image_name(p.pid).value_or("");
      out.push_back({text::to_lower(p.binary), p.pid, !o.corked});
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<MicUsage> make_system_mic_usage() { return std::make_shared<PulseMicUsage>(); }

}  // namespace kivo::platform
