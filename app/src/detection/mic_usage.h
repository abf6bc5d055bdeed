#pragma once
// Which meeting applications and which browsers record from a microphone now.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/mic_usage.h"

namespace kivo::detection {

// The meeting application behind one stream, by its program's name.
std::optional<std::string> app_for_capture_stream(const platform::CaptureStream& stream);

// Display names of the meeting applications with a running (uncorked) stream.
std::set<std::string> apps_using_microphone(platform::MicUsage& mic);

// Lower-case executable names of the browsers with a running stream.
std::set<std::string> browsers_using_microphone(platform::MicUsage& mic);

// Both of the above from one look at the sound server's streams.
struct MicrophoneUse {
  std::set<std::string> apps;
  std::set<std::string> browsers;
  std::vector<platform::CaptureStream> running;  // the running streams themselves
};
MicrophoneUse microphone_use(platform::MicUsage& mic);

}  // namespace kivo::detection
