#pragma once
// Who records from a microphone now: the sound server's recording streams on sources that are
// not the monitor of an output. There is no record of past use on Linux; only the streams that
// are open at the moment count.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivo::platform {

struct CaptureStream {
  std::string binary;     // the recording program's executable name, lower-cased; empty when unknown
  std::uint32_t pid = 0;  // 0 when unknown
  bool active = false;    // running, not corked
  bool operator==(const CaptureStream&) const = default;
};

class MicUsage {
 public:
  virtual ~MicUsage() = default;
  // The streams open now; empty when the sound server cannot be reached or does not answer in
  // about a second (the detection pass also runs on the window's thread).
  virtual std::vector<CaptureStream> list_capture_streams() = 0;
};

// The sound server of this session. Built into kivo_platform_devices.
std::shared_ptr<MicUsage> make_system_mic_usage();

}  // namespace kivo::platform
