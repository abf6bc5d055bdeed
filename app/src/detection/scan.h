#pragma once
// One detection pass over processes, visible windows and microphone users, as the commands and
// the meeting monitor ask for it. The detection module implements it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo::detection {

// A meeting found by a pass.
struct DetectedMeeting {
  std::string app;
  std::optional<std::string> window_title;
  std::uint32_t pid = 0;
  bool operator==(const DetectedMeeting&) const = default;
};

class MeetingScanner {
 public:
  virtual ~MeetingScanner() = default;
  // The meetings found, in the order of the pass; empty when none. Cannot fail.
  virtual std::vector<DetectedMeeting> scan_for_meetings() = 0;
};

}  // namespace kivo::detection
