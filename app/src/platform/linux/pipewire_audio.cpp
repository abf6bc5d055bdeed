// Capture streams as PipeWire's own streams. Every cycle of PipeWire's graph tells when it began
// (CLOCK_MONOTONIC, the steady clock), where its driver is, and how long the sound took from the
// device; each buffer of the cycle is copied with that time, so every packet carries when its
// first frame was captured: a new stream's first frames as well as later ones (pipewire-pulse
// hands a new record stream sound held up ahead of it and does not say how old it is). A jump of
// the driver's position past what was delivered is sound the graph lost.
//
// The buffers are taken on the context's real-time data thread, so a busy machine does not starve
// them, into a queue the capture thread polls. Endpoints, ids and defaults stay libpulse's, whose
// sinks and sources are named by the nodes' node.name: a stored device id means the same node.
#include "platform/linux/pipewire_audio.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kivo::platform {

namespace {

using namespace std::chrono_literals;
using pulse::Connection;
using pulse::pa_error;
using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds steady_now() { return Clock::now().time_since_epoch(); }

void init_pipewire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// A connection refused or missing is what libpulse says of it too; anything else keeps errno.
SystemError connect_error(int errnum) {
  if (errnum == ECONNREFUSED || errnum == ENOENT || errnum == EHOSTDOWN) return pa_error(PA_ERR_CONNECTIONREFUSED);
  return SystemError::from_errno(errnum);
}

struct ThreadLoopFree {
  void operator()(pw_thread_loop* l) const { pw_thread_loop_destroy(l); }
};
struct ContextFree {
  void operator()(pw_context* c) const { pw_context_destroy(c); }
};
struct CoreFree {
  void operator()(pw_core* c) const { pw_core_disconnect(c); }
};
struct RegistryFree {
  void operator()(pw_registry* r) const { pw_proxy_destroy(reinterpret_cast<pw_proxy*>(r)); }
};
struct StreamFree {
  void operator()(pw_stream* s) const { pw_stream_destroy(s); }
};

class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

// One thread loop with its context and its connection to the server. Whatever is made on the
// connection must be destroyed after stop() and before the session.
class Session {
 public:
  static std::expected<std::unique_ptr<Session>, SystemError> open(Clock::time_point deadline) {
    init_pipewire();
    std::unique_ptr<Session> s(new Session);
    s->loop_.reset(pw_thread_loop_new("kivo-pipewire", nullptr));
    if (!s->loop_) return std::unexpected(connect_error(errno));
    // The real-time configuration: the data thread that takes the buffers gets a real-time
    // priority where the system allows it.
    s->context_.reset(pw_context_new(pw_thread_loop_get_loop(s->loop_.get()),
                                     pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0));
    if (!s->context_) return std::unexpected(connect_error(errno));
    if (pw_thread_loop_start(s->loop_.get()) < 0) return std::unexpected(connect_error(errno));
    s->running_ = true;
    LoopLock lock(s->loop());
    s->core_.reset(pw_context_connect(s->context_.get(), nullptr, 0));
    if (!s->core_) return std::unexpected(connect_error(errno));
    static const pw_core_events events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.done = &Session::on_done;
      e.error = &Session::on_error;
      return e;
    }();
    pw_core_add_listener(s->core_.get(), &s->core_hook_, &events, s.get());
    if (!s->sync(deadline)) {
      return std::unexpected(s->gone() ? pa_error(PA_ERR_CONNECTIONREFUSED) : pa_error(PA_ERR_TIMEOUT));
    }
    return s;
  }

  ~Session() {
    stop();
    if (core_) spa_hook_remove(&core_hook_);
    core_.reset();
    context_.reset();
    loop_.reset();
  }

  // Ends the loop's thread: no callback of the loop runs past it.
  void stop() {
    if (running_) pw_thread_loop_stop(loop_.get());
    running_ = false;
  }

  pw_thread_loop* loop() const { return loop_.get(); }
  pw_core* core() const { return core_.get(); }
  // Whether the connection to the server ended.
  bool gone() const { return gone_.load(); }

  // Under the loop's lock: waits, up to the deadline, until `done` holds; the loop's callbacks
  // signal each change.
  template <class Done>
  bool wait_until(Done done, Clock::time_point deadline) {
    while (!done()) {
      const auto left = deadline - Clock::now();
      if (left <= 0s) return false;
      timespec until{};
      pw_thread_loop_get_time(loop(), &until, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
      pw_thread_loop_timed_wait_full(loop(), &until);
    }
    return true;
  }

  // Under the loop's lock: a round trip, after which the server has told all it had to say.
  bool sync(Clock::time_point deadline) {
    const int seq = pw_core_sync(core(), PW_ID_CORE, 0);
    return wait_until([&] { return gone() || done_seq_ == seq; }, deadline) && !gone();
  }

  void signal() { pw_thread_loop_signal(loop(), false); }

 private:
  Session() = default;

  static void on_done(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<Session*>(data);
    if (id != PW_ID_CORE) return;
    self->done_seq_ = seq;
    self->signal();
  }
  static void on_error(void* data, std::uint32_t id, int, int res, const char*) {
    auto* self = static_cast<Session*>(data);
    // An error of the core itself that says the connection broke: the server went away.
    if (id == PW_ID_CORE && res == -EPIPE) self->gone_ = true;
    self->signal();
  }

  std::unique_ptr<pw_thread_loop, ThreadLoopFree> loop_;
  std::unique_ptr<pw_context, ContextFree> context_;
  std::unique_ptr<pw_core, CoreFree> core_;
  spa_hook core_hook_{};
  bool running_ = false;
  int done_seq_ = -1;
  std::atomic<bool> gone_{false};
};

// What the capture polls: buffers copied on the data thread, each with its time.
struct Packet {
  std::vector<float> samples;
  std::uint32_t frames = 0;
  std::optional<std::chrono::nanoseconds> captured;
  std::uint64_t lost_before = 0;  // frames lost, all told, before this packet
};

class PipeWireStream final : public AudioStream {
 public:
  struct Target {
    std::string node;   // node.name of the node recorded from
    bool sink = false;  // a sink, recorded through its monitor
  };

  static std::expected<std::unique_ptr<PipeWireStream>, AudioOpenError> open(const AudioEndpoint& endpoint,
                                                                             Connection pulse_connection, Target target,
                                                                             const PulseLimits& pulse,
                                                                             const PipeWireLimits& limits) {
    const auto deadline = Clock::now() + limits.open;
    auto session = Session::open(deadline);
    if (!session) return std::unexpected(AudioOpenError{AudioOpenStep::Activate, session.error()});
    std::unique_ptr<PipeWireStream> s(new PipeWireStream(std::move(*session), std::move(pulse_connection), endpoint,
                                                         std::move(target), pulse, limits));
    if (auto r = s->connect(deadline); !r) return std::unexpected(AudioOpenError{AudioOpenStep::Initialize, r.error()});
    return s;
  }

  ~PipeWireStream() override {
    session_->stop();
    if (stream_) spa_hook_remove(&stream_hook_);
    stream_.reset();  // waits for the data thread to let go of it
    if (registry_) spa_hook_remove(&registry_hook_);
    registry_.reset();
  }

  std::expected<void, SystemError> start() override {
    if (auto failed = failure()) return std::unexpected(*failed);
    std::scoped_lock lock(shared_);
    started_ = true;
    return {};
  }

  std::expected<std::uint32_t, SystemError> next_packet_frames() override {
    {
      std::scoped_lock lock(shared_);
      if (!queue_.empty()) return queue_.front().frames;
    }
    // What the stream took before it failed is handed out first.
    if (auto failed = failure()) return std::unexpected(*failed);
    return 0u;
  }

  std::expected<AudioPacket, SystemError> get_packet() override {
    std::scoped_lock lock(shared_);
    if (queue_.empty()) return std::unexpected(pa_error(PA_ERR_BADSTATE));
    // The front packet stays in place while the data thread adds behind it.
    const Packet& p = queue_.front();
    return AudioPacket{p.samples, p.frames, false, p.captured};
  }

  std::expected<void, SystemError> release_packet() override {
    std::scoped_lock lock(shared_);
    if (queue_.empty()) return {};
    Packet& p = queue_.front();
    queued_frames_ -= p.frames;
    released_lost_ = p.lost_before;
    spare_.push_back(std::move(p.samples));
    queue_.pop_front();
    return {};
  }

  void stop() override {
    {
      std::scoped_lock lock(shared_);
      started_ = false;
    }
    LoopLock lock(session_->loop());
    if (stream_) pw_stream_set_active(stream_.get(), false);
  }

  std::optional<std::chrono::nanoseconds> pending_capture_time() override {
    std::scoped_lock lock(shared_);
    if (queue_.empty()) return std::nullopt;
    return queue_.front().captured;
  }

  std::uint64_t frames_lost() override {
    std::scoped_lock lock(shared_);
    return queue_.empty() ? released_lost_ : queue_.front().lost_before;
  }

  // A node that is suspended or has stopped its graph leaves the stream paused.
  bool device_suspended() override { return state_.load() == PW_STREAM_STATE_PAUSED && !failure(); }

  // The node going away with pipewire-pulse (whose modules make it) is the sound server going:
  // without pipewire-pulse no endpoint can be opened again until it is back.
  AudioLoss loss() override {
    if (session_->gone()) return AudioLoss::Server;
    pulse_.poll_now();
    return pulse_.alive() ? AudioLoss::Device : AudioLoss::Server;
  }

  std::optional<std::string> default_endpoint() override { return defaults_.current(); }

  std::chrono::nanoseconds now() override { return steady_now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }

 private:
  PipeWireStream(std::unique_ptr<Session> session, Connection pulse_connection, const AudioEndpoint& endpoint,
                 Target target, const PulseLimits& pulse, const PipeWireLimits& limits)
      : session_(std::move(session)),
        pulse_(std::move(pulse_connection)),
        defaults_(pulse_, endpoint.direction, pulse.defaults_every),
        format_(endpoint.format),
        target_(std::move(target)),
        most_queued_(static_cast<std::uint64_t>(limits.queue.count()) * format_.rate),
        catch_up_(limits.catch_up) {}

  std::expected<void, SystemError> connect(Clock::time_point deadline) {
    LoopLock lock(session_->loop());
    registry_.reset(pw_core_get_registry(session_->core(), PW_VERSION_REGISTRY, 0));
    if (!registry_) return std::unexpected(connect_error(errno));
    static const pw_registry_events registry_events = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global = &PipeWireStream::on_global;
      e.global_remove = &PipeWireStream::on_global_remove;
      return e;
    }();
    pw_registry_add_listener(registry_.get(), &registry_hook_, &registry_events, this);
    // The registry names every node once the round trip is back: is the device there?
    if (!session_->sync(deadline)) return std::unexpected(lost_or_timeout());
    if (target_ids_.empty()) return std::unexpected(pa_error(PA_ERR_NOENTITY));

    const std::string latency = std::to_string(std::max<std::uint32_t>(1, format_.rate / 100)) + "/" +
                                std::to_string(format_.rate);  // about 10 ms a packet
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Production", PW_KEY_APP_NAME,
        "Kivo", PW_KEY_NODE_LATENCY, latency.c_str(), PW_KEY_TARGET_OBJECT, target_.node.c_str(), nullptr);
    if (target_.sink) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    stream_.reset(pw_stream_new(session_->core(), "Kivo recording", props));
    if (!stream_) return std::unexpected(connect_error(errno));
    raw_stream_ = stream_.get();
    static const pw_stream_events stream_events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &PipeWireStream::on_state;
      e.process = &PipeWireStream::on_process;
      return e;
    }();
    pw_stream_add_listener(stream_.get(), &stream_hook_, &stream_events, this);

    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32_LE;
    info.rate = format_.rate;
    info.channels = format_.channels;
    if (format_.channels == 1) {
      info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else if (format_.channels == 2) {
      info.position[0] = SPA_AUDIO_CHANNEL_FL;
      info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else {
      info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
    }
    std::uint8_t pod_bytes[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, pod_bytes, sizeof pod_bytes);
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // A lost device ends the stream instead of moving it to another node behind our back: the
    // capture chooses what it records next. The buffers are taken on the data thread itself.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_DONT_RECONNECT);
    if (pw_stream_connect(stream_.get(), PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
      return std::unexpected(connect_error(errno));
    }
    const bool streaming = session_->wait_until(
        [&] { return state_.load() == PW_STREAM_STATE_STREAMING || failure().has_value(); }, deadline);
    if (auto failed = failure()) return std::unexpected(*failed);
    if (!streaming) return std::unexpected(pa_error(PA_ERR_TIMEOUT));
    return {};
  }

  SystemError lost_or_timeout() const {
    return session_->gone() ? pa_error(PA_ERR_CONNECTIONTERMINATED) : pa_error(PA_ERR_TIMEOUT);
  }

  // Why the stream can deliver nothing more, once it cannot.
  std::optional<SystemError> failure() const {
    if (session_->gone()) return pa_error(PA_ERR_CONNECTIONTERMINATED);
    if (target_gone_.load()) return pa_error(PA_ERR_NOENTITY);
    if (state_.load() == PW_STREAM_STATE_ERROR || state_.load() == PW_STREAM_STATE_UNCONNECTED) {
      return pa_error(PA_ERR_KILLED);
    }
    return std::nullopt;
  }

  static void on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                        const spa_dict* props) {
    auto* self = static_cast<PipeWireStream*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || !props) return;
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    if (name && self->target_.node == name) self->target_ids_.insert(id);
  }

  static void on_global_remove(void* data, std::uint32_t id) {
    auto* self = static_cast<PipeWireStream*>(data);
    if (self->target_ids_.erase(id) > 0 && self->target_ids_.empty()) {
      self->target_gone_ = true;
      self->session_->signal();
    }
  }

  static void on_state(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<PipeWireStream*>(data);
    // After a pause the driver's position may go on from elsewhere: the next cycle is a new start.
    if (state != PW_STREAM_STATE_STREAMING) self->rebase_ = true;
    self->state_ = state;
    self->session_->signal();
  }

  static void on_process(void* data) {
    auto* self = static_cast<PipeWireStream*>(data);
    pw_stream* stream = self->raw_stream_;
    pw_time time{};
    const bool timed = pw_stream_get_time_n(stream, &time, sizeof time) == 0 && time.rate.denom > 0 && time.now > 0;
    // A graph held up (its server frozen) whose driver keeps time by a timer runs every cycle it
    // missed back to back once it goes on, each stamped with the moment it should have run: no
    // sound of those moments was captured, and what plays into them is of the present, squeezed.
    // They are left out, and the graph's position is followed again from the first cycle on time,
    // so the stream's next packet is placed where it was captured, after a gap.
    // It catches up from the first cycle that late until one is on time again.
    if (timed) {
      const auto late = steady_now() - std::chrono::nanoseconds(time.now);
      if (late > self->catch_up_) {
        self->catching_up_ = true;
      } else if (late < self->catch_up_ / 25) {
        self->catching_up_ = false;
      }
    }
    const bool catching_up = timed && self->catching_up_;
    if (catching_up) self->rebase_ = true;
    // Buffers taken together: the newest is of the cycle the time tells, each before it came
    // just before the next, frame by frame.
    std::array<pw_buffer*, 32> taken{};
    std::size_t n = 0;
    while (n < taken.size() && (taken[n] = pw_stream_dequeue_buffer(stream))) ++n;
    std::uint64_t after = 0;
    for (std::size_t i = 0; i < n; ++i) after += self->view(*taken[i]).frames;
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = self->view(*taken[i]);
      after -= v.frames;
      if (v.frames > 0 && !catching_up) self->take(v, timed ? &time : nullptr, after);
      pw_stream_queue_buffer(stream, taken[i]);
    }
  }

  struct View {
    const float* samples = nullptr;
    std::uint32_t frames = 0;
  };
  View view(const pw_buffer& b) const {
    if (b.buffer->n_datas < 1) return {};
    const spa_data& d = b.buffer->datas[0];
    if (!d.data || !d.chunk) return {};
    const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
    return {static_cast<const float*>(static_cast<const void*>(static_cast<const std::uint8_t*>(d.data) + offset)),
            static_cast<std::uint32_t>(size / (format_.channels * sizeof(float)))};
  }

  // On the data thread: a buffer `after` frames before the end of what the cycle brought.
  void take(const View& v, const pw_time* time, std::uint64_t after) {
    std::scoped_lock lock(shared_);
    if (!started_) return;
    std::optional<std::chrono::nanoseconds> captured;
    if (time) {
      // The cycle began at `now`; its first frame left the device `delay` (in the graph's
      // rate) before, plus what the stream's converter holds (in the stream's rate). The delay
      // steps by a cycle as nodes join or leave the path, and the sound with it.
      const double graph_seconds = static_cast<double>(time->rate.num) / time->rate.denom;
      follow_position(*time, graph_seconds, v.frames, after);
      const double ago = static_cast<double>(time->delay) * graph_seconds +
                         static_cast<double>(time->buffered + after) / static_cast<double>(format_.rate);
      captured = std::chrono::nanoseconds(time->now) - std::chrono::nanoseconds(static_cast<std::int64_t>(ago * 1e9));
    }
    delivered_ += v.frames;
    if (queued_frames_ + v.frames > most_queued_) {
      queue_lost_ += v.frames;  // the capture has not taken anything for the whole queue's length
      return;
    }
    Packet p;
    if (!spare_.empty()) {
      p.samples = std::move(spare_.back());
      spare_.pop_back();
    }
    p.samples.assign(v.samples, v.samples + static_cast<std::size_t>(v.frames) * format_.channels);
    p.frames = v.frames;
    p.captured = captured;
    p.lost_before = graph_lost_ + queue_lost_;
    queued_frames_ += v.frames;
    queue_.push_back(std::move(p));
  }

  // Where the sound is (the driver's position less the delay from the device) against the
  // frames delivered since the run began. On a busy machine the time a cycle reads can be of a
  // cycle or two after its buffers, and comes back with the next: a step counts only once it has
  // held for a while. Where the position ran ahead by more than half a packet and stays so, sound
  // went by that this stream never saw; where it fell behind (the delay grew), the run begins
  // again there: the packets' times tell that step.
  void follow_position(const pw_time& time, double graph_seconds, std::uint32_t frames, std::uint64_t after) {
    const double position = (static_cast<double>(time.ticks) - static_cast<double>(time.delay)) * graph_seconds *
                                static_cast<double>(format_.rate) -
                            static_cast<double>(time.buffered + after);
    auto begin_run = [&] {
      run_began_ = true;
      run_position_ = position;
      run_delivered_ = delivered_;
      run_lost_ = graph_lost_;
      step_packets_ = 0;
    };
    if (rebase_.exchange(false) || !run_began_) return begin_run();
    const double half = frames / 2.0;
    const double step = position - run_position_ - static_cast<double>(delivered_ - run_delivered_) -
                        static_cast<double>(graph_lost_ - run_lost_);
    if (std::abs(step) <= half) {
      step_packets_ = 0;
      return;
    }
    if (step_packets_ == 0 || std::abs(step - step_) > half) {
      step_ = step;
      step_packets_ = 1;
      return;
    }
    if (++step_packets_ < kStepPackets) return;
    if (step < 0) return begin_run();  // the sound's position went back (a longer path, a new driver)
    graph_lost_ += static_cast<std::uint64_t>(step + 0.5);
    step_packets_ = 0;
  }

  // Packets in a row a step of the position must hold for to count.
  static constexpr int kStepPackets = 8;

  std::unique_ptr<Session> session_;  // destroyed last: everything below lives on its connection
  Connection pulse_;                  // the server's defaults, as libpulse names them
  pulse::DefaultWatch defaults_;
  AudioFormat format_;
  Target target_;
  std::uint64_t most_queued_;
  std::chrono::nanoseconds catch_up_;
  bool catching_up_ = false;  // the data thread's

  std::unique_ptr<pw_registry, RegistryFree> registry_;
  spa_hook registry_hook_{};
  std::unique_ptr<pw_stream, StreamFree> stream_;
  pw_stream* raw_stream_ = nullptr;  // the data thread's: stream_ is emptied before it is destroyed
  spa_hook stream_hook_{};
  std::set<std::uint32_t> target_ids_;  // on the loop thread
  std::atomic<bool> target_gone_{false};
  // Connecting until the stream tells its first state.
  std::atomic<pw_stream_state> state_{PW_STREAM_STATE_CONNECTING};
  std::atomic<bool> rebase_{false};

  std::mutex shared_;  // what the data thread and the capture thread share
  bool started_ = false;
  std::deque<Packet> queue_;
  std::vector<std::vector<float>> spare_;
  std::uint64_t queued_frames_ = 0;
  std::uint64_t delivered_ = 0;
  std::uint64_t graph_lost_ = 0;
  std::uint64_t queue_lost_ = 0;
  std::uint64_t released_lost_ = 0;
  bool run_began_ = false;
  double run_position_ = 0.0;  // in the stream's frames
  std::uint64_t run_delivered_ = 0;
  std::uint64_t run_lost_ = 0;
  double step_ = 0.0;  // a step of the position, in frames, not yet held for long enough
  int step_packets_ = 0;
};

class PipeWireAudioSystem final : public AudioSystem {
 public:
  PipeWireAudioSystem(std::shared_ptr<AudioSystem> endpoints, PulseLimits pulse, PipeWireLimits limits)
      : endpoints_(std::move(endpoints)), pulse_(pulse), limits_(limits) {}

  std::expected<AudioEndpointList, SystemError> list_endpoints() override { return endpoints_->list_endpoints(); }

  std::expected<AudioEndpoint, SystemError> open_endpoint(AudioDirection direction,
                                                          const std::optional<std::string>& id) override {
    return endpoints_->open_endpoint(direction, id);
  }

  std::expected<std::unique_ptr<AudioStream>, AudioOpenError> open_stream(const AudioEndpoint& endpoint) override {
    if (endpoint.format.rate == 0 || endpoint.format.channels == 0) {
      return std::unexpected(AudioOpenError{AudioOpenStep::Activate, pa_error(PA_ERR_INVALID)});
    }
    auto c = Connection::open(pulse_.connect);
    if (!c) return std::unexpected(AudioOpenError{AudioOpenStep::Activate, c.error()});
    c->set_limit(pulse_.request);
    // An output is recorded through its sink's monitor; so is an input that names a monitor.
    PipeWireStream::Target target{endpoint.direction == AudioDirection::Output ? endpoint.id : endpoint.source,
                                  endpoint.direction == AudioDirection::Output};
    if (!target.sink) {
      auto monitored = pulse::monitored_sink(*c, endpoint.source);
      if (!monitored) return std::unexpected(AudioOpenError{AudioOpenStep::Activate, monitored.error()});
      if (*monitored) target = {**monitored, true};
    }
    auto s = PipeWireStream::open(endpoint, std::move(*c), std::move(target), pulse_, limits_);
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<AudioStream>(std::move(*s));
  }

  std::chrono::nanoseconds now() override { return steady_now(); }

 private:
  std::shared_ptr<AudioSystem> endpoints_;
  PulseLimits pulse_;
  PipeWireLimits limits_;
};

}  // namespace

std::shared_ptr<AudioSystem> make_pipewire_audio(std::shared_ptr<AudioSystem> endpoints, PulseLimits pulse,
                                                 PipeWireLimits limits) {
  return std::make_shared<PipeWireAudioSystem>(std::move(endpoints), pulse, limits);
}

bool pipewire_reachable(std::chrono::milliseconds limit) { return Session::open(Clock::now() + limit).has_value(); }

}  // namespace kivo::platform
