#include "platform/fake/fake_audio.h"

#include <algorithm>
#include <thread>

namespace kivo::platform::fake {

namespace {

class FakeStream final : public AudioStream {
 public:
  FakeStream(std::shared_ptr<FakeAudioSystem::Shared> shared, FakeEndpointScript script)
      : shared_(std::move(shared)), script_(std::move(script)), now_(script_.opens_at) {}
  ~FakeStream() override { mark_done(); }

  std::expected<void, SystemError> start() override {
    if (script_.start_error) {
      mark_done();
      return std::unexpected(*script_.start_error);
    }
    return {};
  }

  std::expected<std::uint32_t, SystemError> next_packet_frames() override {
    if (failing(FakeFailure::NextPacketFrames)) return std::unexpected(script_.error);
    if (next_ >= script_.packets.size() || script_.packets[next_].at > now_) return 0u;
    return script_.packets[next_].frames;
  }

  std::expected<AudioPacket, SystemError> get_packet() override {
    if (failing(FakeFailure::GetPacket)) return std::unexpected(script_.error);
    const FakePacket& p = script_.packets.at(next_);
    AudioPacket out{{}, p.frames, p.silent};
    if (!p.silent) {
      if (p.samples.empty()) {
        buffer_.assign(std::size_t{p.frames} * script_.format.channels, p.value);
        out.samples = buffer_;
      } else {
        out.samples = p.samples;
      }
    }
    return out;
  }

  std::expected<void, SystemError> release_packet() override {
    if (failing(FakeFailure::ReleasePacket)) return std::unexpected(script_.error);
    if (next_ < script_.packets.size()) lost_before_next_ += script_.packets[next_].lost;
    ++next_;
    return {};
  }

  void stop() override {}

  std::optional<std::chrono::nanoseconds> pending_capture_time() override {
    if (!script_.timing || next_ >= script_.packets.size() || script_.packets[next_].at > now_) return std::nullopt;
    if (next_ < script_.captured_at.size()) return script_.captured_at[next_];
    return script_.packets[next_].at - script_.latency;
  }

  std::uint64_t frames_lost() override {
    const bool pending = next_ < script_.packets.size() && script_.packets[next_].at <= now_;
    return lost_before_next_ + (pending ? script_.packets[next_].lost : 0);
  }

  bool device_suspended() override {
    return std::ranges::any_of(script_.suspended, [&](const auto& s) { return now_ >= s.first && now_ < s.second; });
  }

  std::chrono::nanoseconds now() override { return now_; }

  void sleep_for(std::chrono::nanoseconds d) override {
    if (now_ + d <= script_.end) {
      now_ += d;
      if (script_.max_speed > 0.0) {
        const auto real = std::chrono::steady_clock::now() - opened_;
        const auto ahead = std::chrono::duration<double>(now_ - script_.opens_at) / script_.max_speed - real;
        // Waits in steps of a few milliseconds: tiny sleeps would cost more than the capture.
        if (ahead > std::chrono::milliseconds(2)) std::this_thread::sleep_for(ahead);
      }
      return;
    }
    now_ = script_.end;
    mark_done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  bool failing(FakeFailure where) {
    if (script_.failure != where || next_ != script_.fail_at_packet) return false;
    mark_done();
    return true;
  }

  void mark_done() {
    if (done_) return;
    done_ = true;
    std::lock_guard g(shared_->mutex);
    ++shared_->done;
    shared_->changed.notify_all();
  }

  std::shared_ptr<FakeAudioSystem::Shared> shared_;
  FakeEndpointScript script_;
  std::chrono::nanoseconds now_;
  std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
  std::size_t next_ = 0;
  std::uint64_t lost_before_next_ = 0;
  std::vector<float> buffer_;
  bool done_ = false;
};

}  // namespace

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

bool FakeAudioSystem::wait_until_streams_done(std::size_t streams, std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit, [&] {
    return shared_->attempts >= streams && shared_->done + (shared_->attempts - shared_->opened) >= shared_->attempts;
  });
}

std::size_t FakeAudioSystem::streams_opened() const {
  std::lock_guard g(shared_->mutex);
  return shared_->opened;
}

std::expected<AudioEndpointList, SystemError> FakeAudioSystem::list_endpoints() {
  std::lock_guard g(shared_->mutex);
  if (shared_->listing_error) return std::unexpected(*shared_->listing_error);
  AudioEndpointList list;
  for (const auto& e : shared_->endpoints) {
    (e.info.direction == AudioDirection::Output ? list.outputs : list.inputs).push_back(e.info);
  }
  list.default_output = shared_->default_output;
  list.default_input = shared_->default_input;
  return list;
}

std::expected<AudioEndpoint, SystemError> FakeAudioSystem::open_endpoint(AudioDirection direction,
                                                                         const std::optional<std::string>& id) {
  std::lock_guard g(shared_->mutex);
  auto wanted = id ? id : (direction == AudioDirection::Output ? shared_->default_output : shared_->default_input);
  if (!wanted) return std::unexpected(SystemError{"No such entity", 5});
  auto it = std::find_if(shared_->endpoints.begin(), shared_->endpoints.end(), [&](const FakeEndpointScript& e) {
    return e.info.id == *wanted && e.info.direction == direction;
  });
  if (it == shared_->endpoints.end()) return std::unexpected(SystemError{"No such entity", 5});
  return AudioEndpoint{it->info.id, direction, it->format, it->info.id};
}

std::expected<std::unique_ptr<AudioStream>, AudioOpenError> FakeAudioSystem::open_stream(
    const AudioEndpoint& endpoint) {
  std::lock_guard g(shared_->mutex);
  ++shared_->attempts;
  shared_->changed.notify_all();
  auto it = std::find_if(shared_->endpoints.begin(), shared_->endpoints.end(), [&](const FakeEndpointScript& e) {
    return e.info.id == endpoint.id && e.info.direction == endpoint.direction;
  });
  if (it == shared_->endpoints.end()) {
    return std::unexpected(AudioOpenError{AudioOpenStep::Activate, {"No such entity", 5}});
  }
  if (it->open_error) return std::unexpected(*it->open_error);
  ++shared_->opened;
  return std::make_unique<FakeStream>(shared_, *it);
}

}  // namespace kivo::platform::fake
