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

// One window that showed a meeting in a pass. A browser can show meetings in several windows
// of one process, while the pass keeps one entry per application.
struct MeetingWindow {
  std::string app;
  std::uint64_t id = 0;  // the window system's id; 0 when not known
  std::string title;
  std::uint32_t pid = 0;
  bool operator==(const MeetingWindow&) const = default;
};

// A pass with the windows behind its entries.
struct MeetingScan {
  std::vector<DetectedMeeting> meetings;
  std::vector<MeetingWindow> windows;  // in the order the pass met them
};

class MeetingScanner {
 public:
  virtual ~MeetingScanner() = default;
  // The meetings found, in the order of the pass; empty when none. Cannot fail.
  virtual std::vector<DetectedMeeting> scan_for_meetings() = 0;
  // The same pass with its windows. A scanner that does not see the windows themselves gives
  // each titled entry as the one window of its application, with no id.
  virtual MeetingScan scan_with_windows();
};

// The windows a pass without window ids stands for: one per titled entry.
std::vector<MeetingWindow> windows_of_entries(const std::vector<DetectedMeeting>& meetings);

}  // namespace kivo::detection
