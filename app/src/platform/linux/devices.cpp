#include "platform/devices.h"

namespace kivo::platform {

Devices system_devices() { return Devices{system_audio(), make_system_screen()}; }

}  // namespace kivo::platform
