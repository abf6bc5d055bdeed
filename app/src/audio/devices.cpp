/*
 * Turns what the sound system reports about its endpoints into the device list people choose from,
 * and opens the single endpoint a track records from. Both paths pass on the sound system's own
 * error text inside an AudioError, and an endpoint is handed out only once its format has a
 * non-zero rate and channel count.
 */
#include "audio/devices.h"

#include <fmt/format.h>

namespace kivo::audio {

using platform::AudioDirection;

json::Ordered to_json(const AudioDeviceInfo& d) {
  json::Ordered o = json::Ordered::object();
  o["id"] = d.id;
  o["name"] = d.name;
  o["kind"] = d.kind;
  o["is_default"] = d.is_default;
  return o;
}

std::expected<std::vector<AudioDeviceInfo>, AudioError> enumerate_audio_devices(platform::AudioSystem& system) {
  auto list = system.list_endpoints();
  if (!list) return std::unexpected(AudioError::capture_failed("CoCreateInstance: " + list.error().to_string()));
  std::vector<AudioDeviceInfo> out;
  auto describe = [&](const std::vector<platform::AudioEndpointInfo>& endpoints, const char* kind,
                      const std::optional<std::string>& default_id) {
    for (const auto& e : endpoints) {
      if (e.id.empty()) continue;  // an endpoint we could not identify cannot be opened again
      // With no default reported, the check stops before the dereference and no entry of that kind
      // is marked. An endpoint "a" without a description is listed under the name "a".
      out.push_back({e.id, e.description.empty() ? e.id : e.description, kind, default_id && *default_id == e.id});
    }
  };
  describe(list->outputs, "output", list->default_output);
  describe(list->inputs, "input", list->default_input);
  return out;
}

std::expected<platform::AudioEndpoint, AudioError> open_audio_device(platform::AudioSystem& system,
                                                                     AudioDirection direction,
                                                                     const std::optional<std::string>& id) {
  auto endpoint = system.open_endpoint(direction, id);
  if (!endpoint) {
    // A failed id is reported by name; there is no fallback to the default device here.
    if (id) return std::unexpected(AudioError::no_device("Device '" + *id + "': " + endpoint.error().to_string()));
    const int flow = direction == AudioDirection::Output ? 0 : 1;
    return std::unexpected(
        AudioError::no_device(fmt::format("EDataFlow({}) endpoint: {}", flow, endpoint.error().to_string())));
  }
  // The device was found, so this is CaptureFailed rather than NoDevice: 48000 Hz with 0 channels
  // is refused.
  if (endpoint->format.rate == 0 || endpoint->format.channels == 0) {
    return std::unexpected(AudioError::capture_failed(
        fmt::format("GetMixFormat: unusable format {} Hz, {} ch", endpoint->format.rate, endpoint->format.channels)));
  }
  return *endpoint;
}

}  // namespace kivo::audio
