#pragma once
// The sound server through libpulse, and the parts of it that PipeWire's own streams use too:
// the endpoints and their ids, the server's defaults as a stream follows them, and the limits
// every request of the capture waits at most.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/linux/pulse_connection.h"

namespace kivo::platform {

struct PulseLimits {
  // The capture's connections: connecting, and the open of a stream once connected.
  std::chrono::milliseconds connect{1500};
  // Each request of the capture (an endpoint looked up, a stream started, a timing report): a
  // server that hangs holds a stop or a reopen no longer than this per step.
  std::chrono::milliseconds request{750};
  // The listing people wait for (the devices in the settings): connecting and each request.
  std::chrono::milliseconds listing{5000};
  // How often a running stream reads the server's default again, beside the change events it
  // is told: a missed event must not leave a track on a device that is no longer the default.
  std::chrono::nanoseconds defaults_every{std::chrono::seconds(2)};
};

// Streams and endpoints all through libpulse.
std::shared_ptr<AudioSystem> make_pulse_audio(PulseLimits limits = {});

namespace pulse {

// Whether the server behind libpulse is PipeWire (through pipewire-pulse); none when no server
// answers within the limit.
std::optional<bool> server_is_pipewire(std::chrono::milliseconds limit);

// The sink a source monitors, by name; none for a source that is no monitor.
std::expected<std::optional<std::string>, SystemError> monitored_sink(Connection& c, const std::string& source);

// The server's default endpoint of one direction, as a stream follows it on a connection its
// thread polls: each change the server tells is asked about without waiting, and every `every`
// it is read again on a connection of its own (pipewire-pulse can go on telling a long-standing
// client the old default after a change made while the client was new). For the input
// direction a monitor of a sink is no default: a microphone track never follows the default
// onto what the speakers play.
class DefaultWatch {
 public:
  DefaultWatch(Connection& connection, AudioDirection direction, std::chrono::nanoseconds every);
  ~DefaultWatch();
  DefaultWatch(const DefaultWatch&) = delete;
  DefaultWatch& operator=(const DefaultWatch&) = delete;

  // Handles what the server sent and asks again once `every` has passed; never waits.
  std::optional<std::string> current();

 private:
  void ask();
  void read_afresh();
  static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* user);
  static void on_server(pa_context*, const pa_server_info* info, void* user);
  static void on_source(pa_context*, const pa_source_info* info, int eol, void* user);

  Connection& connection_;
  AudioDirection direction_;
  std::chrono::nanoseconds every_;
  std::chrono::steady_clock::time_point asked_;
  std::optional<std::string> default_;
  std::string asked_source_;
  std::vector<OperationPtr> pending_;
  std::optional<Connection> fresh_;  // the reading of the default afresh, while it lasts
  bool fresh_asked_ = false;
  std::vector<OperationPtr> fresh_pending_;
};

}  // namespace pulse
}  // namespace kivo::platform
