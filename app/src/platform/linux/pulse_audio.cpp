// The sound server through libpulse (PulseAudio itself, or PipeWire through pipewire-pulse).
// Sinks are the output endpoints, captured through their monitor sources; sources that are not
// monitors are the inputs. Every caller gets a private connection driven by its own thread, as
// libpulse objects may only be used from the thread running their main loop.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/audio.h"
#include "platform/linux/pulse_connection.h"

namespace kivo::platform {

namespace {

using namespace std::chrono_literals;

using pulse::Connection;
using pulse::pa_error;
using pulse::StreamFree;

struct ServerDefaults {
  std::string sink;
  std::string source;
};

std::expected<ServerDefaults, SystemError> server_defaults(Connection& c) {
  ServerDefaults d;
  auto cb = [](pa_context*, const pa_server_info* info, void* user) {
    auto* out = static_cast<ServerDefaults*>(user);
    if (info && info->default_sink_name) out->sink = info->default_sink_name;
    if (info && info->default_source_name) out->source = info->default_source_name;
  };
  if (auto r = c.wait(pa_context_get_server_info(c.context(), cb, &d)); !r) return std::unexpected(r.error());
  return d;
}

// The endpoint behind a sink (captured through its monitor) or a source (captured itself).
AudioEndpoint endpoint_of(const pa_sink_info& info) {
  return {info.name,
          AudioDirection::Output,
          {info.sample_spec.rate, info.sample_spec.channels},
          info.monitor_source_name ? info.monitor_source_name : "",
          info.description ? info.description : ""};
}
AudioEndpoint endpoint_of(const pa_source_info& info) {
  return {info.name,
          AudioDirection::Input,
          {info.sample_spec.rate, info.sample_spec.channels},
          info.name,
          info.description ? info.description : "",
          info.monitor_of_sink != PA_INVALID_INDEX};
}

template <class Info, class Request>
std::expected<AudioEndpoint, SystemError> find_device(Connection& c, const std::string& name, Request request) {
  std::optional<AudioEndpoint> found;
  auto cb = [](pa_context*, const Info* info, int eol, void* user) {
    if (!eol && info) *static_cast<std::optional<AudioEndpoint>*>(user) = endpoint_of(*info);
  };
  if (auto r = c.wait(request(c.context(), name.c_str(), cb, &found)); !r) return std::unexpected(r.error());
  if (!found || found->source.empty()) return std::unexpected(pa_error(PA_ERR_NOENTITY));
  return *found;
}

std::expected<AudioEndpoint, SystemError> find_sink(Connection& c, const std::string& name) {
  return find_device<pa_sink_info>(c, name, pa_context_get_sink_info_by_name);
}

std::expected<AudioEndpoint, SystemError> find_source(Connection& c, const std::string& name) {
  return find_device<pa_source_info>(c, name, pa_context_get_source_info_by_name);
}

std::chrono::nanoseconds steady_now() { return std::chrono::steady_clock::now().time_since_epoch(); }

class PulseStream final : public AudioStream {
 public:
  PulseStream(Connection connection, pa_stream* stream, AudioFormat format, AudioDirection direction)
      : connection_(std::move(connection)),
        stream_(stream),
        frame_bytes_(format.channels * sizeof(float)),
        direction_(direction) {
    // The server tells every change of its defaults; what it says is asked for without waiting
    // and read as the stream is polled.
    pa_context_set_subscribe_callback(connection_.context(), &PulseStream::on_event, this);
    pulse::OperationPtr subscribed(
        pa_context_subscribe(connection_.context(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
    ask_defaults();
  }
  ~PulseStream() override { pa_context_set_subscribe_callback(connection_.context(), nullptr, nullptr); }

  std::expected<void, SystemError> start() override {
    struct Result {
      bool done = false;
      bool ok = false;
    } result;
    auto cb = [](pa_stream*, int success, void* user) {
      auto* r = static_cast<Result*>(user);
      r->done = true;
      r->ok = success != 0;
    };
    if (auto r = connection_.wait(pa_stream_cork(stream_.get(), 0, cb, &result)); !r) return r;
    if (!result.ok) return std::unexpected(connection_.last_error());
    return {};
  }

  std::expected<std::uint32_t, SystemError> next_packet_frames() override {
    if (held_) return held_frames_;
    connection_.poll_now();
    if (!connection_.alive() || pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
      const int code = pa_context_errno(connection_.context());
      return std::unexpected(pa_error(code == PA_OK ? PA_ERR_KILLED : code));
    }
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_.get(), &data, &bytes) < 0) return std::unexpected(connection_.last_error());
    if (bytes == 0) return 0u;
    held_ = true;
    silent_ = data == nullptr;
    if (silent_) {
      held_frames_ = static_cast<std::uint32_t>(bytes / frame_bytes_);
      samples_ = {};
    } else if (carry_.empty() && bytes % frame_bytes_ == 0 &&
               reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0) {
      held_frames_ = static_cast<std::uint32_t>(bytes / frame_bytes_);
      samples_ = std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float));
    } else {
      // A fragment that does not end on a frame: join it to what was left over last time.
      const auto* p = static_cast<const std::uint8_t*>(data);
      carry_.insert(carry_.end(), p, p + bytes);
      const std::size_t whole = carry_.size() / frame_bytes_ * frame_bytes_;
      staging_.resize(whole / sizeof(float));
      std::memcpy(staging_.data(), carry_.data(), whole);
      carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(whole));
      held_frames_ = static_cast<std::uint32_t>(whole / frame_bytes_);
      samples_ = staging_;
    }
    return held_frames_;
  }

  std::expected<AudioPacket, SystemError> get_packet() override {
    if (!held_) return std::unexpected(pa_error(PA_ERR_BADSTATE));
    return AudioPacket{samples_, held_frames_, silent_, std::nullopt};
  }

  std::expected<void, SystemError> release_packet() override {
    if (!held_) return {};
    held_ = false;
    samples_ = {};
    if (pa_stream_drop(stream_.get()) < 0) return std::unexpected(connection_.last_error());
    return {};
  }

  void stop() override {
    if (pa_stream_get_state(stream_.get()) == PA_STREAM_READY) pa_stream_disconnect(stream_.get());
  }

  // The server's latency of a record stream is how long ago the frame at our read position
  // was captured: the frame at the head of the pending packet. Asked afresh each time: between
  // two reports libpulse only extrapolates the last one, which says nothing of a device that
  // has delivered nothing meanwhile.
  std::optional<std::chrono::nanoseconds> pending_capture_time() override {
    if (!held_) return std::nullopt;
    if (!connection_.wait(pa_stream_update_timing_info(stream_.get(), nullptr, nullptr))) return std::nullopt;
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_.get(), &latency, &negative) < 0) return std::nullopt;
    const auto ago = std::chrono::microseconds(latency);
    return negative ? now() + ago : now() - ago;
  }

  // No count of lost frames (frames_lost): on pipewire-pulse the timing report's read index
  // runs ahead of what was read where a parec beside it lost no sound, so it is no count of
  // what the server skipped. Its capture times show a loss all the same, and the capture
  // follows those.

  bool device_suspended() override { return pa_stream_is_suspended(stream_.get()) > 0; }

  AudioLoss loss() override { return connection_.alive() ? AudioLoss::Device : AudioLoss::Server; }

  std::optional<std::string> default_endpoint() override {
    if (!connection_.alive()) return std::nullopt;
    connection_.poll_now();
    return default_;
  }

  std::chrono::nanoseconds now() override { return steady_now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }

 private:
  void ask_defaults() {
    auto cb = [](pa_context*, const pa_server_info* info, void* user) {
      auto* self = static_cast<PulseStream*>(user);
      if (!info) return;
      const char* name =
          self->direction_ == AudioDirection::Output ? info->default_sink_name : info->default_source_name;
      if (name && *name) self->default_ = name;
    };
    pulse::OperationPtr asked(pa_context_get_server_info(connection_.context(), cb, this));
  }

  static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* user) {
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
      static_cast<PulseStream*>(user)->ask_defaults();
  }

  Connection connection_;  // outlives the stream
  std::unique_ptr<pa_stream, StreamFree> stream_;
  std::size_t frame_bytes_;
  AudioDirection direction_;
  std::optional<std::string> default_;
  bool held_ = false;
  bool silent_ = false;
  std::uint32_t held_frames_ = 0;
  std::span<const float> samples_;
  std::vector<std::uint8_t> carry_;
  std::vector<float> staging_;
};

class PulseAudioSystem final : public AudioSystem {
 public:
  std::expected<AudioEndpointList, SystemError> list_endpoints() override {
    auto c = Connection::open();
    if (!c) return std::unexpected(c.error());
    AudioEndpointList list;
    // A direction whose listing fails contributes nothing, as does a missing default.
    if (auto d = server_defaults(*c)) {
      if (!d->sink.empty()) list.default_output = d->sink;
      if (!d->source.empty()) list.default_input = d->source;
    }
    auto sink_cb = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
      if (eol || !info || !info->name) return;
      static_cast<AudioEndpointList*>(user)->outputs.push_back(
          {info->name, info->description ? info->description : "", AudioDirection::Output});
    };
    auto sinks_ok = c->wait(pa_context_get_sink_info_list(c->context(), sink_cb, &list));
    if (!sinks_ok) list.outputs.clear();
    auto source_cb = [](pa_context*, const pa_source_info* info, int eol, void* user) {
      if (eol || !info || !info->name || info->monitor_of_sink != PA_INVALID_INDEX) return;
      static_cast<AudioEndpointList*>(user)->inputs.push_back(
          {info->name, info->description ? info->description : "", AudioDirection::Input});
    };
    auto sources_ok = c->wait(pa_context_get_source_info_list(c->context(), source_cb, &list));
    if (!sources_ok) list.inputs.clear();
    return list;
  }

  std::expected<AudioEndpoint, SystemError> open_endpoint(AudioDirection direction,
                                                          const std::optional<std::string>& id) override {
    auto c = Connection::open();
    if (!c) return std::unexpected(c.error());
    std::string name;
    if (id) {
      name = *id;
    } else {
      auto d = server_defaults(*c);
      if (!d) return std::unexpected(d.error());
      name = direction == AudioDirection::Output ? d->sink : d->source;
      if (name.empty()) return std::unexpected(pa_error(PA_ERR_NOENTITY));
    }
    return direction == AudioDirection::Output ? find_sink(*c, name) : find_source(*c, name);
  }

  std::expected<std::unique_ptr<AudioStream>, AudioOpenError> open_stream(const AudioEndpoint& endpoint) override {
    auto c = Connection::open();
    if (!c) return std::unexpected(AudioOpenError{AudioOpenStep::Activate, c.error()});
    pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, endpoint.format.rate,
                                 static_cast<std::uint8_t>(endpoint.format.channels)};
    if (!pa_sample_spec_valid(&sample_format)) {
      return std::unexpected(AudioOpenError{AudioOpenStep::Activate, pa_error(PA_ERR_INVALID)});
    }
    pa_stream* raw = pa_stream_new(c->context(), "Kivo recording", &sample_format, nullptr);
    if (!raw) return std::unexpected(AudioOpenError{AudioOpenStep::Activate, c->last_error()});
    std::unique_ptr<pa_stream, StreamFree> stream(raw);

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &sample_format));  // about 10 ms a packet
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // A lost device ends the stream instead of moving it to another device behind our back: the
    // capture chooses what it records next (the same device once it is back, or the new default).
    // Interpolation carries a timing report on to the moment it is read.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_DONT_MOVE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_record(stream.get(), endpoint.source.c_str(), &attr, flags) < 0) {
      return std::unexpected(AudioOpenError{AudioOpenStep::Initialize, c->last_error()});
    }
    auto ready = c->run_until([&] {
      const auto state = pa_stream_get_state(stream.get());
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!ready) return std::unexpected(AudioOpenError{AudioOpenStep::Initialize, ready.error()});
    if (pa_stream_get_state(stream.get()) != PA_STREAM_READY) {
      return std::unexpected(AudioOpenError{AudioOpenStep::Initialize, c->last_error()});
    }
    return std::make_unique<PulseStream>(std::move(*c), stream.release(), endpoint.format, endpoint.direction);
  }

  std::chrono::nanoseconds now() override { return steady_now(); }
};

}  // namespace

std::shared_ptr<AudioSystem> system_audio() {
  static const auto system = std::make_shared<PulseAudioSystem>();
  return system;
}

}  // namespace kivo::platform
