#pragma once
// A scripted sound system for tests: endpoints with fixed formats whose streams deliver packets
// at set times of a virtual clock. The clock belongs to the thread that opens the streams (a
// capture thread) and moves only when it sleeps, so a run is the same on any machine; a stream
// that thread opens later (after a loss) goes on from where the last one left off. At the end
// of its script a stream stops its clock and delivers nothing more until the capture is stopped.
// All scripts share one time line, whose 0 is what the system's own clock reads; what the
// system is asked (defaults, whether a device or the server is there) is answered at the asking
// thread's virtual time.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
  // When its first frame was captured, told with the packet (as PipeWire's own stream times tell
  // it); none where the server does not.
  std::optional<std::chrono::nanoseconds> captured = std::nullopt;
};

// Which stream operation fails, and at which packet (0-based, in the script); only the first
// stream a thread opens fails so.
enum class FakeFailure { None, NextPacketFrames, GetPacket, ReleasePacket };

using FakeStretches = std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>>;

struct FakeEndpointScript {
  AudioEndpointInfo info;
  AudioFormat format{48000, 2};
  // An output's monitor offered as an input: never listed, but the server may make it the
  // default input (as it does once the only microphone is gone).
  bool monitor = false;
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
  FakeStretches suspended;
  // Stretches [from, to) in which the device is not there (unplugged): a stream of it fails
  // with `error` as one begins, and it can be neither found nor opened until it ends. A stream
  // opened later delivers the packets from its opening on.
  FakeStretches absent;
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
  // From virtual time `at` on, the server's default of `direction` is `id`.
  void change_default_at(std::chrono::nanoseconds at, AudioDirection direction, std::optional<std::string> id);
  // Stretches [from, to) in which the sound server is gone: every stream fails as one begins,
  // and nothing can be listed, found or opened until it ends.
  void set_server_down(FakeStretches stretches);

  // Blocks until `streams` threads (tracks) asked for a stream and the stream each has now has
  // reached the end of its script (one that failed goes on as its thread's clock until then), was
  // closed, or failed to open or start. A track that opens another stream after a loss is one.
  bool wait_until_streams_done(std::size_t streams, std::chrono::milliseconds limit);
  std::size_t streams_opened() const;

  std::expected<AudioEndpointList, SystemError> list_endpoints() override;
  std::expected<AudioEndpoint, SystemError> open_endpoint(AudioDirection direction,
                                                          const std::optional<std::string>& id) override;
  std::expected<std::unique_ptr<AudioStream>, AudioOpenError> open_stream(const AudioEndpoint& endpoint) override;
  // The calling thread's virtual time where it has a stream of this system; otherwise the
  // latest virtual time the streams open now have reached (0 while none is open), which is when
  // a test's own thread asks to pause or stop.
  std::chrono::nanoseconds now() override;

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
  struct DefaultChange {
    std::chrono::nanoseconds at;
    AudioDirection direction;
    std::optional<std::string> id;
  };
  std::vector<DefaultChange> default_changes;
  FakeStretches server_down;
  std::optional<SystemError> listing_error;
  std::size_t opened = 0;  // streams that opened
  // Each thread that asked for a stream (a capture's track), in the order they first asked: the
  // stream it has now, and whether that is done (at the end of its script, closed, or never
  // opened).
  struct TrackState {
    const void* stream = nullptr;
    bool done = false;
    bool open = false;                // its stream is open
    std::chrono::nanoseconds now{0};  // where its stream's clock is
  };
  std::vector<TrackState> tracks;
};

}  // namespace kivo::platform::fake
