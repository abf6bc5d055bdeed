/*
 * Plays scripted endpoints as a sound system on virtual time. Each capturing thread has its own
 * clock and one entry in Shared::tracks; a stream it opens later goes on from that clock and takes
 * over the entry. A stream compares its script with the clock to tell which packet is due and
 * whether the device or server is gone. Sleeping on the stream moves the clock, so a caller that
 * polls without sleeping sees no progress. The shared state is guarded by one mutex.
 */
#include "platform/fake/fake_audio.h"

#include <algorithm>
#include <thread>

namespace kivo::platform::fake {

namespace {

using Stretches = FakeStretches;
using Shared = FakeAudioSystem::Shared;

// Stretches include their start and exclude their end: a device absent from 2 s to 5 s is back at
// exactly 5 s.
bool within(const Stretches& stretches, std::chrono::nanoseconds t) {
  return std::ranges::any_of(stretches, [&](const auto& s) { return t >= s.first && t < s.second; });
}

const SystemError kServerGone{"Connection terminated", 11};
const SystemError kRefused{"Connection refused", 6};
const SystemError kNoEntity{"No such entity", 5};

// The virtual clock of the calling thread, for the system it last opened a stream of.
struct ThreadClock {
  // Compared as an address to tell systems apart, never dereferenced.
  const Shared* system = nullptr;
  std::chrono::nanoseconds now{0};
  std::size_t track = 0;  // in Shared::tracks
};
thread_local ThreadClock t_clock;

// A thread whose clock belongs to another system, or to none, reads zero and so sees the script's
// start.
std::chrono::nanoseconds thread_now(const Shared* system) {
  return t_clock.system == system ? t_clock.now : std::chrono::nanoseconds{0};
}

// The default of a direction at virtual time `t`; the caller holds the mutex.
std::optional<std::string> default_at(const Shared& s, AudioDirection direction, std::chrono::nanoseconds t) {
  auto id = direction == AudioDirection::Output ? s.default_output : s.default_input;
  // Starts below zero so that a change at 0 counts. With changes at 3 s and 8 s, time 5 s gives
  // the one at 3 s; of two at the same time, the one added later wins. The changes may be stored
  // in any order.
  std::chrono::nanoseconds latest{-1};
  for (const auto& c : s.default_changes) {
    if (c.direction == direction && c.at <= t && c.at >= latest) {
      latest = c.at;
      id = c.id;
    }
  }
  return id;
}

class FakeStream final : public AudioStream {
 public:
  // Delivers `format`'s channels, as the server converts for a stream asking another format.
  // Made under the system's mutex, on the thread whose clock `t_clock` is.
  FakeStream(std::shared_ptr<Shared> shared, FakeEndpointScript script, AudioDirection direction, AudioFormat format,
             bool first)
      : shared_(std::move(shared)),
        script_(std::move(script)),
        direction_(direction),
        channels_(format.channels),
        first_(first),
        track_(t_clock.track) {
    // Only the first stream sets the clock; a reopened one goes on from the time its thread has
    // reached.
    if (first_) t_clock.now = script_.opens_at;
    now_ = t_clock.now;
    // Takes the entry over from any earlier stream and marks it not done and open again. Methods
    // of the earlier stream compare the stored pointer and then leave the entry alone.
    shared_->tracks[track_] = {this, false, true, now_};
    // A later stream delivers only what is captured after it opened: the rest went with the
    // stream that missed it.
    if (!first_) {
      while (next_ < script_.packets.size() && captured(next_) <= now_) ++next_;
    }
  }
  ~FakeStream() override {
    // Takes the mutex itself, so it has to come before the lock below.
    mark_done();
    std::lock_guard g(shared_->mutex);
    auto& track = shared_->tracks[track_];
    // A stream destroyed after its successor opened must not close the successor's entry.
    if (track.stream == this) track.open = false;
  }

  std::expected<void, SystemError> start() override {
    if (script_.start_error) {
      mark_done();
      return std::unexpected(*script_.start_error);
    }
    return {};
  }

  // Loss is checked first, then the scripted failure, then the packets, so a lost device hides
  // packets that are already due. The result is 0 both before the next packet's time and after the
  // last packet.
  std::expected<std::uint32_t, SystemError> next_packet_frames() override {
    if (lost()) return std::unexpected(*error_);
    if (failing(FakeFailure::NextPacketFrames)) return std::unexpected(*error_);
    if (next_ >= script_.packets.size() || script_.packets[next_].at > now_) return 0u;
    return script_.packets[next_].frames;
  }

  // Does not move on: until release_packet, a second call gives the same packet. The samples point
  // into the script or buffer_, so no copy is handed out. Calling it past the last packet throws
  // from at().
  std::expected<AudioPacket, SystemError> get_packet() override {
    if (failing(FakeFailure::GetPacket)) return std::unexpected(*error_);
    const FakePacket& p = script_.packets.at(next_);
    AudioPacket out{{}, p.frames, p.silent, p.captured};
    if (!p.silent) {
      // A packet without samples of its own is filled with its one value, on every channel.
      if (p.samples.empty()) {
        buffer_.assign(std::size_t{p.frames} * channels_, p.value);
        out.samples = buffer_;
      } else if (channels_ == script_.format.channels) {
        out.samples = p.samples;
      } else {
        // Each channel asked for is the device's nearest one.
        const std::size_t from = script_.format.channels;
        buffer_.resize(std::size_t{p.frames} * channels_);
        // With 2 device channels and 4 asked for, the outputs read channels 0, 1, 1, 1; with 1
        // asked for, only channel 0 is read.
        for (std::size_t f = 0; f < p.frames; ++f) {
          for (std::size_t c = 0; c < channels_; ++c)
            buffer_[f * channels_ + c] = p.samples[f * from + std::min(c, from - 1)];
        }
        out.samples = buffer_;
      }
    }
    return out;
  }

  std::expected<void, SystemError> release_packet() override {
    if (failing(FakeFailure::ReleasePacket)) return std::unexpected(*error_);
    if (next_ < script_.packets.size()) lost_before_next_ += script_.packets[next_].lost;
    ++next_;
    return {};
  }

  void stop() override {}

  std::optional<std::chrono::nanoseconds> pending_capture_time() override {
    if (!script_.timing || next_ >= script_.packets.size() || script_.packets[next_].at > now_) return std::nullopt;
    return captured(next_);
  }

  // Counts the losses of released packets plus that of the pending one. With losses of 100 and 50
  // on the first two packets, it gives 100 while the first is pending, still 100 after its
  // release, and 150 once the second is due.
  std::uint64_t frames_lost() override {
    const bool pending = next_ < script_.packets.size() && script_.packets[next_].at <= now_;
    return lost_before_next_ + (pending ? script_.packets[next_].lost : 0);
  }

  bool device_suspended() override { return within(script_.suspended, now_); }

  AudioLoss loss() override { return loss_; }

  std::optional<std::string> default_endpoint() override {
    std::lock_guard g(shared_->mutex);
    return default_at(*shared_, direction_, now_);
  }

  std::chrono::nanoseconds now() override { return now_; }

  // Moves virtual time at once and waits in real time only when max_speed asks for it. A sleep
  // that would pass the script's end stops the clock there and marks the stream done; the real
  // millisecond then keeps a polling caller from spinning.
  void sleep_for(std::chrono::nanoseconds d) override {
    if (now_ + d <= script_.end) {
      advance(now_ + d);
      if (script_.max_speed > 0.0) {
        const auto real = std::chrono::steady_clock::now() - opened_;
        // At a max_speed of 10, 5 s of virtual time should take at least 0.5 s. If only 0.3 s have
        // really passed since opening, the thread sleeps for the other 0.2 s.
        const auto ahead = std::chrono::duration<double>(now_ - script_.opens_at) / script_.max_speed - real;
        // Waits in steps of a few milliseconds: tiny sleeps would cost more than the capture.
        if (ahead > std::chrono::milliseconds(2)) std::this_thread::sleep_for(ahead);
      }
      return;
    }
    advance(script_.end);
    mark_done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  // An explicit capture time wins over the derived one. Otherwise a packet due at 500 ms with a
  // latency of 20 ms was captured at 480 ms.
  std::chrono::nanoseconds captured(std::size_t i) const {
    if (i < script_.captured_at.size()) return script_.captured_at[i];
    return script_.packets[i].at - script_.latency;
  }

  // Three clocks move together: the stream's own, the thread's, from which a reopened stream goes
  // on, and the track's, which other threads read through FakeAudioSystem::now.
  void advance(std::chrono::nanoseconds to) {
    now_ = to;
    if (t_clock.system == shared_.get()) t_clock.now = to;
    std::lock_guard g(shared_->mutex);
    auto& track = shared_->tracks[track_];
    if (track.stream == this) track.now = to;
  }

  // The device or the server went away: the stream fails for good.
  bool lost() {
    // The first error is kept, so the stream stays failed even after the stretch has ended; going
    // on takes a new stream.
    if (error_) return true;
    bool server_gone = false;
    {
      std::lock_guard g(shared_->mutex);
      server_gone = within(shared_->server_down, now_);
    }
    // Comes before the device check, so when both are gone the loss is reported as the server's.
    if (server_gone) {
      error_ = kServerGone;
      loss_ = AudioLoss::Server;
    } else if (within(script_.absent, now_)) {
      error_ = script_.error;
    }
    return error_.has_value();
  }

  bool failing(FakeFailure where) {
    // The scripted failure hits one call at one packet index, on a first stream only. With
    // fail_at_packet 3 and GetPacket, packets 0 to 2 are delivered and fetching the next one
    // fails; a reopened stream is spared.
    if (!first_ || script_.failure != where || next_ != script_.fail_at_packet) return false;
    error_ = script_.error;
    return true;
  }

  void mark_done() {
    // The end of the script, a failed start and the destructor can all lead here; only the first
    // call counts.
    if (done_) return;
    done_ = true;
    std::lock_guard g(shared_->mutex);
    auto& track = shared_->tracks[track_];
    if (track.stream == this) track.done = true;
    shared_->changed.notify_all();
  }

  std::shared_ptr<Shared> shared_;
  FakeEndpointScript script_;
  AudioDirection direction_;
  std::uint16_t channels_;
  bool first_;  // the first stream its thread opened
  std::size_t track_;
  std::chrono::nanoseconds now_{0};
  std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
  std::size_t next_ = 0;
  std::uint64_t lost_before_next_ = 0;
  std::vector<float> buffer_;
  std::optional<SystemError> error_;
  AudioLoss loss_ = AudioLoss::Device;
  bool done_ = false;
};

}  // namespace

// A stream copies its script when it opens, so endpoints added later do not affect streams already
// open.
void FakeAudioSystem::add_endpoint(FakeEndpointScript script) {
  std::lock_guard g(shared_->mutex);
  shared_->endpoints.push_back(std::move(script));
}

void FakeAudioSystem::set_defaults(std::optional<std::string> output, std::optional<std::string> input) {
  std::lock_guard g(shared_->mutex);
  shared_->default_output = std::move(output);
  shared_->default_input = std::move(input);
}

void FakeAudioSystem::fail_listing(SystemError error) {
  std::lock_guard g(shared_->mutex);
  shared_->listing_error = std::move(error);
}

void FakeAudioSystem::change_default_at(std::chrono::nanoseconds at, AudioDirection direction,
                                        std::optional<std::string> id) {
  std::lock_guard g(shared_->mutex);
  shared_->default_changes.push_back({at, direction, std::move(id)});
}

// Streams read these stretches from the shared state, so a change also reaches those already open.
void FakeAudioSystem::set_server_down(FakeStretches stretches) {
  std::lock_guard g(shared_->mutex);
  shared_->server_down = std::move(stretches);
}

// Counts tracks, one per capturing thread, not stream objects. A thread whose attempts to open all
// failed has a track too, and it counts as done. Returns false if the limit passes first.
bool FakeAudioSystem::wait_until_streams_done(std::size_t streams, std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit, [&] {
    return shared_->tracks.size() >= streams &&
           std::ranges::all_of(shared_->tracks, [](const Shared::TrackState& t) { return t.done; });
  });
}

std::size_t FakeAudioSystem::streams_opened() const {
  std::lock_guard g(shared_->mutex);
  return shared_->opened;
}

std::expected<AudioEndpointList, SystemError> FakeAudioSystem::list_endpoints() {
  std::lock_guard g(shared_->mutex);
  if (shared_->listing_error) return std::unexpected(*shared_->listing_error);
  const auto now = thread_now(shared_.get());
  if (within(shared_->server_down, now)) return std::unexpected(kRefused);
  AudioEndpointList list;
  for (const auto& e : shared_->endpoints) {
    // Monitors are left out of the list, but open_endpoint still finds them by id.
    if (within(e.absent, now) || e.monitor) continue;
    (e.info.direction == AudioDirection::Output ? list.outputs : list.inputs).push_back(e.info);
  }
  list.default_output = default_at(*shared_, AudioDirection::Output, now);
  list.default_input = default_at(*shared_, AudioDirection::Input, now);
  return list;
}

std::expected<AudioEndpoint, SystemError> FakeAudioSystem::open_endpoint(AudioDirection direction,
                                                                         const std::optional<std::string>& id) {
  std::lock_guard g(shared_->mutex);
  const auto now = thread_now(shared_.get());
  if (within(shared_->server_down, now)) return std::unexpected(kRefused);
  auto wanted = id ? id : default_at(*shared_, direction, now);
  if (!wanted) return std::unexpected(kNoEntity);
  auto it = std::find_if(shared_->endpoints.begin(), shared_->endpoints.end(), [&](const FakeEndpointScript& e) {
    return e.info.id == *wanted && e.info.direction == direction && !within(e.absent, now);
  });
  if (it == shared_->endpoints.end()) return std::unexpected(kNoEntity);
  return AudioEndpoint{it->info.id, direction, it->format, it->info.id, it->info.description, it->monitor};
}

// A capturing thread gets its own time. Any other thread gets that of the open track furthest
// ahead: tracks at 2 s and 3 s give 3 s, and none open gives 0.
std::chrono::nanoseconds FakeAudioSystem::now() {
  std::lock_guard g(shared_->mutex);
  if (t_clock.system == shared_.get()) return t_clock.now;
  std::chrono::nanoseconds latest{0};
  for (const auto& t : shared_->tracks) {
    if (t.open) latest = std::max(latest, t.now);
  }
  return latest;
}

std::expected<std::unique_ptr<AudioStream>, AudioOpenError> FakeAudioSystem::open_stream(
    const AudioEndpoint& endpoint) {
  std::lock_guard g(shared_->mutex);
  // A thread's first ask makes it a track of its own, done until a stream of it opens.
  const bool first = t_clock.system != shared_.get();
  if (first) {
    // The size is read before the entry is added, so it is the new entry's index.
    t_clock = {shared_.get(), std::chrono::nanoseconds{0}, shared_->tracks.size()};
    shared_->tracks.push_back({nullptr, true});
  }
  // Sent even if opening fails below, because the new track alone may complete the number a waiter
  // needs.
  shared_->changed.notify_all();
  const auto now = thread_now(shared_.get());
  if (within(shared_->server_down, now)) return std::unexpected(AudioOpenError{AudioOpenStep::Activate, kRefused});
  auto it = std::find_if(shared_->endpoints.begin(), shared_->endpoints.end(), [&](const FakeEndpointScript& e) {
    return e.info.id == endpoint.id && e.info.direction == endpoint.direction;
  });
  if (it == shared_->endpoints.end() || within(it->absent, now)) {
    return std::unexpected(AudioOpenError{AudioOpenStep::Activate, kNoEntity});
  }
  // A missing server or device is reported ahead of the scripted error, and none of these failures
  // adds to the opened count.
  if (it->open_error) return std::unexpected(*it->open_error);
  ++shared_->opened;
  // The constructor writes to the track's entry without locking, so it relies on the mutex held
  // here.
  return std::make_unique<FakeStream>(shared_, *it, endpoint.direction, endpoint.format, first);
}

}  // namespace kivo::platform::fake
