#pragma once
// The devices a recording captures from, as one set of back ends. Core modules never pick them:
// whoever puts the application together hands them down (the desktop's own in the application
// and the integration tests, fakes in the unit tests).
#include <memory>

#include "platform/audio.h"
#include "platform/screen.h"

namespace kivo::platform {

struct Devices {
  std::shared_ptr<AudioSystem> audio;
  std::shared_ptr<Screen> screen;
};

// The sound server and the X display of this session. Opens nothing yet: each back end connects
// when it is first used. Built into kivo_platform_devices, the one library that links libpulse
// and libX11.
Devices system_devices();

}  // namespace kivo::platform
