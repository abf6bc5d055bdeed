#pragma once
// A scripted sound system for tests: endpoints with fixed formats whose streams deliver packets
// at set times of a virtual clock. The clock of a stream moves only when its capture thread
// sleeps, so a run is the same on any machine; at the end of its script a stream stops its clock
// and delivers nothing more until the capture is stopped. All scripts share one time line,
// whose 0 is what the system's own clock reads.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/audio.h"

namespace kivo::platform::fake {

struct FakePacket {
  std::chrono::nanoseconds at{0};  // virtual time (since the stream opened) when it becomes pending
  std::uint32_t frames = 0;
  bool silent = false;  // delivered as a hole without samples
  float value = 0.0f;   // every sample of the packet, unless `samples` is given
  std::vector<float> samples;
  std::uint32_t lost = 0;  // frames the server lost just before this packet, as it tells
};

// Which stream operation fails, and at which packet (0-based, counting delivered packets).
enum class FakeFailure { None, NextPacketFrames, GetPacket, ReleasePacket };

struct FakeEndpointScript {
  AudioEndpointInfo info;
  AudioFormat format{48000, 2};
  std::vector<FakePacket> packets;
  std::chrono::nanoseconds opens_at{0};                   // virtual time where the stream's clock starts
  std::chrono::nanoseconds end{std::chrono::seconds(1)};  // virtual time where the script ends
  // When the server says each packet's first frame was captured: `captured_at[i]` for packet i
  // where given, else this long before the packet became pending; with `timing` off it says
  // nothing.
  std::chrono::nanoseconds latency{0};
  std::vector<std::chrono::nanoseconds> captured_at;
  bool timing = true;
  // Stretches of virtual time [from, to) in which the server says the device is suspended.
  std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> suspended;
  FakeFailure failure = FakeFailure::None;
  std::size_t fail_at_packet = 0;
  SystemError error{"Entity killed", 12};
  std::optional<AudioOpenError> open_error;  // opening a stream fails like this
  std::optional<SystemError> start_error;
  // When above 0, the virtual clock runs at most this many times faster than real time.
  double max_speed = 0.0;
};

class FakeAudioSystem final : public AudioSystem {
 public:
  void add_endpoint(FakeEndpointScript script);
  void set_defaults(std::optional<std::string> output, std::optional<std::string> input);
  void fail_listing(SystemError error);

  // Blocks until `streams` streams were asked for and each has reached the end of its script, or
  // failed (to open, or later).
  bool wait_until_streams_done(std::size_t streams, std::chrono::milliseconds limit);
  std::size_t streams_opened() const;

  std::expected<AudioEndpointList, SystemError> list_endpoints() override;
  std::expected<AudioEndpoint, SystemError> open_endpoint(AudioDirection direction,
                                                          const std::optional<std::string>& id) override;
  std::expected<std::unique_ptr<AudioStream>, AudioOpenError> open_stream(const AudioEndpoint& endpoint) override;
  // The start of the scripts' time line; only the streams' clocks move.
  std::chrono::nanoseconds now() override { return std::chrono::nanoseconds{0}; }

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

struct FakeAudioSystem::Shared {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<FakeEndpointScript> endpoints;
  std::optional<std::string> default_output;
  std::optional<std::string> default_input;
  std::optional<SystemError> listing_error;
  std::size_t opened = 0;    // streams that opened
  std::size_t attempts = 0;  // open_stream calls
  std::size_t done = 0;
};

}  // namespace kivo::platform::fake
