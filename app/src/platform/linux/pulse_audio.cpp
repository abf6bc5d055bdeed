// The sound server through libpulse (PulseAudio itself, or PipeWire through pipewire-pulse).
// Sinks are the output endpoints, captured through their monitor sources; sources that are not
// monitors are the inputs; the input direction's default is never a monitor (with no microphone
// the server makes the speakers' monitor its default source). Every caller gets a private
// connection driven by its own thread, as libpulse objects may only be used from the thread
// running their main loop.
#include "platform/linux/pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

bool is_monitor(const pa_source_info& info) { return info.monitor_of_sink != PA_INVALID_INDEX; }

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
  PulseStream(Connection connection, pa_stream* stream, AudioFormat format, AudioDirection direction,
              std::chrono::nanoseconds defaults_every)
      : connection_(std::move(connection)),
        stream_(stream),
        frame_bytes_(format.channels * sizeof(float)),
        defaults_(connection_, direction, defaults_every) {}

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

  std::optional<std::string> default_endpoint() override { return defaults_.current(); }

  std::chrono::nanoseconds now() override { return steady_now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }

 private:
  Connection connection_;  // outlives the stream
  std::unique_ptr<pa_stream, StreamFree> stream_;
  std::size_t frame_bytes_;
  pulse::DefaultWatch defaults_;
  bool held_ = false;
  bool silent_ = false;
  std::uint32_t held_frames_ = 0;
  std::span<const float> samples_;
  std::vector<std::uint8_t> carry_;
  std::vector<float> staging_;
};

class PulseAudioSystem final : public AudioSystem {
 public:
  explicit PulseAudioSystem(PulseLimits limits) : limits_(limits) {}

  std::expected<AudioEndpointList, SystemError> list_endpoints() override {
    auto c = Connection::open(limits_.listing);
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
    // A monitor the server made its default source (there is no microphone) is no input.
    if (list.default_input &&
        std::ranges::find(list.inputs, *list.default_input, &AudioEndpointInfo::id) == list.inputs.end()) {
      list.default_input.reset();
    }
    return list;
  }

  std::expected<AudioEndpoint, SystemError> open_endpoint(AudioDirection direction,
                                                          const std::optional<std::string>& id) override {
    auto c = capture_connection();
    if (!c) return std::unexpected(c.error());
    std::string name;
    if (id) {
      name = *id;
    } else {
      auto d = server_defaults(*c);
      if (!d) return std::unexpected(d.error());
      name = direction == AudioDirection::Output ? d->sink : d->source;
      if (name.empty()) return std::unexpected(pa_error(PA_ERR_NOENTITY));
      // With no microphone the server makes the speakers' monitor its default source: that is
      // no microphone, and the input direction has no default then.
      if (direction == AudioDirection::Input) {
        auto monitored = pulse::monitored_sink(*c, name);
        if (!monitored) return std::unexpected(monitored.error());
        if (*monitored) return std::unexpected(pa_error(PA_ERR_NOENTITY));
      }
    }
    return direction == AudioDirection::Output ? find_sink(*c, name) : find_source(*c, name);
  }

  std::expected<std::unique_ptr<AudioStream>, AudioOpenError> open_stream(const AudioEndpoint& endpoint) override {
    auto c = Connection::open(limits_.connect);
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
    c->set_limit(limits_.request);
    return std::make_unique<PulseStream>(std::move(*c), stream.release(), endpoint.format, endpoint.direction,
                                         limits_.defaults_every);
  }

  std::chrono::nanoseconds now() override { return steady_now(); }

 private:
  std::expected<Connection, SystemError> capture_connection() const {
    auto c = Connection::open(limits_.connect);
    if (c) c->set_limit(limits_.request);
    return c;
  }

  PulseLimits limits_;
};

}  // namespace

std::shared_ptr<AudioSystem> make_pulse_audio(PulseLimits limits) { return std::make_shared<PulseAudioSystem>(limits); }

namespace pulse {

std::optional<bool> server_is_pipewire(std::chrono::milliseconds limit) {
  auto c = Connection::open(limit);
  if (!c) return std::nullopt;
  std::string name;
  auto cb = [](pa_context*, const pa_server_info* info, void* user) {
    if (info && info->server_name) *static_cast<std::string*>(user) = info->server_name;
  };
  if (!c->wait(pa_context_get_server_info(c->context(), cb, &name))) return std::nullopt;
  // pipewire-pulse calls itself "PulseAudio (on PipeWire 0.3.65)".
  return name.find("PipeWire") != std::string::npos;
}

std::expected<std::optional<std::string>, SystemError> monitored_sink(Connection& c, const std::string& source) {
  struct Found {
    bool seen = false;
    std::uint32_t sink = PA_INVALID_INDEX;
  } found;
  auto source_cb = [](pa_context*, const pa_source_info* info, int eol, void* user) {
    if (eol || !info) return;
    auto* f = static_cast<Found*>(user);
    f->seen = true;
    f->sink = info->monitor_of_sink;
  };
  if (auto r = c.wait(pa_context_get_source_info_by_name(c.context(), source.c_str(), source_cb, &found)); !r) {
    return std::unexpected(r.error());
  }
  if (!found.seen) return std::unexpected(pa_error(PA_ERR_NOENTITY));
  if (found.sink == PA_INVALID_INDEX) return std::optional<std::string>();
  std::optional<std::string> sink;
  auto sink_cb = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
    if (!eol && info && info->name) *static_cast<std::optional<std::string>*>(user) = info->name;
  };
  if (auto r = c.wait(pa_context_get_sink_info_by_index(c.context(), found.sink, sink_cb, &sink)); !r) {
    return std::unexpected(r.error());
  }
  if (!sink) return std::unexpected(pa_error(PA_ERR_NOENTITY));
  return sink;
}

DefaultWatch::DefaultWatch(Connection& connection, AudioDirection direction, std::chrono::nanoseconds every)
    : connection_(connection), direction_(direction), every_(every) {
  pa_context_set_subscribe_callback(connection_.context(), &DefaultWatch::on_event, this);
  OperationPtr subscribed(pa_context_subscribe(connection_.context(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
  ask();
}

DefaultWatch::~DefaultWatch() {
  // Answers still on their way must not reach a watch that is gone.
  for (auto& op : pending_) pa_operation_cancel(op.get());
  for (auto& op : fresh_pending_) pa_operation_cancel(op.get());
  pa_context_set_subscribe_callback(connection_.context(), nullptr, nullptr);
}

std::optional<std::string> DefaultWatch::current() {
  if (!connection_.alive()) return std::nullopt;
  connection_.poll_now();
  const auto now = std::chrono::steady_clock::now();
  if (fresh_) {
    fresh_->poll_now();
    if (fresh_->ready() && !fresh_asked_) {
      fresh_asked_ = true;
      if (auto* op = pa_context_get_server_info(fresh_->context(), &DefaultWatch::on_server, this))
        fresh_pending_.emplace_back(op);
    }
    std::erase_if(fresh_pending_,
                  [](const OperationPtr& op) { return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING; });
    // Done once answered; given up on at the next reading (a server slow to answer).
    if ((fresh_asked_ && fresh_pending_.empty()) || !fresh_->alive() || now - asked_ >= every_) {
      for (auto& op : fresh_pending_) pa_operation_cancel(op.get());
      fresh_pending_.clear();
      fresh_.reset();
    }
  }
  if (now - asked_ >= every_) read_afresh();
  return default_;
}

void DefaultWatch::read_afresh() {
  asked_ = std::chrono::steady_clock::now();
  fresh_asked_ = false;
  if (auto c = Connection::begin(std::chrono::duration_cast<std::chrono::milliseconds>(every_))) {
    fresh_.emplace(std::move(*c));
  }
}

void DefaultWatch::ask() {
  asked_ = std::chrono::steady_clock::now();
  std::erase_if(pending_,
                [](const OperationPtr& op) { return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING; });
  if (auto* op = pa_context_get_server_info(connection_.context(), &DefaultWatch::on_server, this))
    pending_.emplace_back(op);
}

void DefaultWatch::on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* user) {
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
    static_cast<DefaultWatch*>(user)->ask();
}

void DefaultWatch::on_server(pa_context* c, const pa_server_info* info, void* user) {
  auto* self = static_cast<DefaultWatch*>(user);
  if (!info) return;
  const char* name = self->direction_ == AudioDirection::Output ? info->default_sink_name : info->default_source_name;
  if (!name || !*name) return;
  if (self->direction_ == AudioDirection::Output) {
    self->default_ = name;
    return;
  }
  // A source is the default input only once it is known to be no monitor.
  self->asked_source_ = name;
  if (auto* op = pa_context_get_source_info_by_name(c, name, &DefaultWatch::on_source, self))
    (c == self->connection_.context() ? self->pending_ : self->fresh_pending_).emplace_back(op);
}

void DefaultWatch::on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* self = static_cast<DefaultWatch*>(user);
  if (eol > 0) return;
  if (eol < 0 || !info || !info->name || self->asked_source_ != info->name) {
    if (eol < 0) self->default_.reset();  // the source went away before it could be looked at
    return;
  }
  if (is_monitor(*info)) {
    self->default_.reset();
  } else {
    self->default_ = info->name;
  }
}

}  // namespace pulse

}  // namespace kivo::platform
