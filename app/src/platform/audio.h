#pragma once
// The sound system as the two-track capture sees it: endpoints of both directions with their
// formats, capture streams that hand out packets of 32-bit float frames, and a clock.
//
// An output endpoint is captured in loopback (what it plays); an input endpoint is a microphone.
// Every stream delivers interleaved 32-bit floats at the endpoint's own rate and channel count.
// A failure of the sound system is a SystemError ("Connection refused (0x00000006)").
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/system_error.h"

namespace kivo::platform {

enum class AudioDirection { Output, Input };

struct AudioFormat {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

struct AudioEndpointInfo {
  std::string id;           // what open_endpoint accepts
  std::string description;  // the name people see; may be empty
  AudioDirection direction = AudioDirection::Output;
};

struct AudioEndpointList {
  std::vector<AudioEndpointInfo> outputs;  // in the system's order
  std::vector<AudioEndpointInfo> inputs;
  std::optional<std::string> default_output;
  std::optional<std::string> default_input;
};

// An endpoint resolved for capture. `source` is what the back end records from (for an output
// endpoint, its monitor); the endpoint's format serves for capture and for the track's file.
struct AudioEndpoint {
  std::string id;
  AudioDirection direction = AudioDirection::Output;
  AudioFormat format;
  std::string source;
  std::string description;  // the name people see; may be empty
  // An output's monitor offered as an input (a server may make one the default input): the
  // microphone track never records one.
  bool monitor = false;
};

// What a stream that fails has lost: its device (removed, or taken away by the server), or the
// sound server itself (the connection to it ended).
enum class AudioLoss { Device, Server };

// One packet of a capture stream. `samples` holds frames × channels floats and stays valid
// until release_packet; a silent packet (a hole in the stream) may carry no samples at all.
struct AudioPacket {
  std::span<const float> samples;
  std::uint32_t frames = 0;
  bool silent = false;
  // When its first frame was captured, on the stream's clock, where the server tells it with
  // every packet at no cost (PipeWire's own stream times: each graph cycle's start less the delay
  // from the device, exact for a new stream's first packet too); none where it does not. The
  // delay of the path steps by whole cycles as nodes join or leave it (a player starting, another
  // stream): then two packets' times part by more than the first's frames though no frame was
  // lost (frames_lost stays), and two streams of one device agree on a packet's time, not on
  // frames counted from their first packets.
  std::optional<std::chrono::nanoseconds> captured;
};

// A capture stream; used only by the thread that opened it.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual std::expected<void, SystemError> start() = 0;
  // Frames of the next packet, 0 when nothing is pending; an error once the device is lost.
  virtual std::expected<std::uint32_t, SystemError> next_packet_frames() = 0;
  virtual std::expected<AudioPacket, SystemError> get_packet() = 0;
  virtual std::expected<void, SystemError> release_packet() = 0;
  virtual void stop() = 0;

  // When the first frame of the pending packet was captured, on the stream's clock, as the
  // sound server's timing tells; none when it cannot tell. It asks the server afresh, so it is
  // worth asking only where a packet has to be placed on the clock (a stream's first packet,
  // the first after the device delivered nothing): the server's timing is tens of milliseconds
  // off on a busy machine, while the frames of a stream follow each other exactly.
  virtual std::optional<std::chrono::nanoseconds> pending_capture_time() = 0;

  // Frames of this stream the server lost so far before they could be read (an overrun while
  // the capture was held up), as far as it has told: all of them came before the pending
  // packet. Never goes down; cheap enough to ask at every packet.
  virtual std::uint64_t frames_lost() { return 0; }

  // Whether the server says the stream's device is suspended now: what it does not deliver
  // meanwhile is time that never comes.
  virtual bool device_suspended() = 0;

  // Once the stream has failed: whether its device or the whole server went away.
  virtual AudioLoss loss() = 0;
  // The id of the server's default endpoint of the stream's direction, as the server last told
  // it (it tells each change as it happens, and it is read again every few seconds besides, so a
  // missed change does not last); none while it has not said. Never waits. For the input
  // direction a monitor of an output is never the default: while the server's default source is
  // one (with no microphone the server makes the speakers' monitor its default), this is none,
  // as it is while there is no default at all: a track on "System Default" stays where it is, and
  // the next real microphone the server makes default is told as the default again.
  virtual std::optional<std::string> default_endpoint() = 0;

  // The stream's clock (that of its AudioSystem), and a pause of the caller.
  virtual std::chrono::nanoseconds now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// The step that failed while opening a stream.
enum class AudioOpenStep { Activate, Initialize };

struct AudioOpenError {
  AudioOpenStep step = AudioOpenStep::Activate;
  SystemError error;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // Fails only when the sound system cannot be reached at all.
  virtual std::expected<AudioEndpointList, SystemError> list_endpoints() = 0;
  // The endpoint with this id, or the default one of the direction without an id. The input
  // direction has no default while the server's default source is a monitor of an output: that
  // fails as a missing device does ("No such entity").
  virtual std::expected<AudioEndpoint, SystemError> open_endpoint(AudioDirection direction,
                                                                  const std::optional<std::string>& id) = 0;
  // Opens a capture stream on the calling thread; it is used by that thread alone. The stream
  // delivers `endpoint.format` whatever the device's own format is now (the server converts).
  virtual std::expected<std::unique_ptr<AudioStream>, AudioOpenError> open_stream(const AudioEndpoint& endpoint) = 0;
  // The clock every stream of this system runs on: monotonic time since an arbitrary origin.
  virtual std::chrono::nanoseconds now() = 0;
};

// The sound server of this desktop: where it is PipeWire, PipeWire's own capture streams with
// libpulse's endpoints (through pipewire-pulse); where it is PulseAudio, libpulse alone.
std::shared_ptr<AudioSystem> system_audio();

}  // namespace kivo::platform
