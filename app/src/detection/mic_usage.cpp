/*
 * Sorts the active capture streams by program name in one pass; the two narrower queries each run
 * that pass anew and keep one set.
 */
#include "detection/mic_usage.h"

#include "detection/meeting_apps.h"

namespace kivo::detection {

std::optional<std::string> app_for_capture_stream(const platform::CaptureStream& stream) {
  if (stream.binary.empty()) return std::nullopt;
  return meeting_app_for_process(stream.binary);
}

MicrophoneUse microphone_use(platform::MicUsage& mic) {
  MicrophoneUse out;
  for (const auto& s : mic.list_capture_streams()) {
    if (!s.active) continue;
    if (auto app = app_for_capture_stream(s)) out.apps.insert(std::move(*app));
    if (is_browser_name(s.binary)) out.browsers.insert(s.binary);
    // Kept even when neither set took it: the monitor needs the pid to tie a stream to one browser
    // process.
    out.running.push_back(s);
  }
  return out;
}

std::set<std::string> apps_using_microphone(platform::MicUsage& mic) { return microphone_use(mic).apps; }

std::set<std::string> browsers_using_microphone(platform::MicUsage& mic) { return microphone_use(mic).browsers; }

}  // namespace kivo::detection
