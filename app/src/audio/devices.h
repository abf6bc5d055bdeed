#pragma once
// The sound devices a recording can use: the list people choose from, and the one endpoint a
// track opens (the one asked for, or the default of its direction).
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "audio/error.h"
#include "platform/audio.h"
#include "util/json.h"

namespace kivo::audio {

struct AudioDeviceInfo {
  std::string id;
  std::string name;  // the description; the id when that is empty
  std::string kind;  // "output" or "input"
  bool is_default = false;
  friend bool operator==(const AudioDeviceInfo&, const AudioDeviceInfo&) = default;
};

json::Ordered to_json(const AudioDeviceInfo& d);

// Every output device, then every input device, each in the system's order.
std::expected<std::vector<AudioDeviceInfo>, AudioError> enumerate_audio_devices(platform::AudioSystem& system);

// The endpoint with this id, or the default one of the direction; fails with NoDevice.
std::expected<platform::AudioEndpoint, AudioError> open_audio_device(platform::AudioSystem& system,
                                                                     platform::AudioDirection direction,
                                                                     const std::optional<std::string>& id);

}  // namespace kivo::audio
