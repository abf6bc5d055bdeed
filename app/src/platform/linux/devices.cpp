#include "platform/devices.h"

#include "platform/linux/pipewire_audio.h"
#include "platform/linux/pulse_audio.h"

namespace kivo::platform {

namespace {

using namespace std::chrono_literals;

// PipeWire's own streams where the sound server is PipeWire: they tell when each packet was
// captured. libpulse alone where it is PulseAudio, or where PipeWire runs beside it without
// serving the sound (some desktops run it for the screen only). Chosen once, at the first use.
std::shared_ptr<AudioSystem> choose_audio() {
  auto pulse = make_pulse_audio();
  const auto on_pipewire = pulse::server_is_pipewire(2s);
  if (on_pipewire.value_or(true) && pipewire_reachable(2s)) return make_pipewire_audio(pulse);
  return pulse;
}

}  // namespace

std::shared_ptr<AudioSystem> system_audio() {
  static const auto system = choose_audio();
  return system;
}

Devices system_devices() { return Devices{system_audio(), make_system_screen()}; }

}  // namespace kivo::platform
