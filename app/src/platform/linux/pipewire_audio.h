#pragma once
// Capture streams as PipeWire's own streams, for a desktop whose sound server is PipeWire.
#include <chrono>
#include <memory>

#include "platform/audio.h"
#include "platform/linux/pulse_audio.h"

namespace kivo::platform {

struct PipeWireLimits {
  // The open of a stream, from connecting to the first cycle it takes part in.
  std::chrono::milliseconds open{3000};
  // What a stream holds that the capture has not taken yet; past it the newest is lost, and
  // counted so.
  std::chrono::seconds queue{30};
  // A cycle processed this long after the moment it says it began is one a timer-driven graph
  // runs to catch up after it was held up (a frozen server): its sound is not of that moment.
  std::chrono::milliseconds catch_up{500};
};

// Endpoints, their ids and the defaults come from `endpoints` (libpulse, which names sinks and
// sources by PipeWire's node names); streams are PipeWire's, whose every cycle tells its time.
std::shared_ptr<AudioSystem> make_pipewire_audio(std::shared_ptr<AudioSystem> endpoints, PulseLimits pulse = {},
                                                 PipeWireLimits limits = {});

// Whether a PipeWire server answers a round trip within the limit.
bool pipewire_reachable(std::chrono::milliseconds limit);

}  // namespace kivo::platform
