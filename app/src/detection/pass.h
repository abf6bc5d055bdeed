#pragma once
// One detection pass: the processes, the windows and the microphone users of this moment give
// the meetings under way, at most one per application.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "detection/scan.h"
#include "detection/window.h"
#include "platform/mic_usage.h"
#include "platform/processes.h"
#include "platform/screen.h"

namespace kivo::detection {

// Where a pass looks. Any of them may be empty: it then contributes nothing.
struct DetectionSources {
  std::shared_ptr<platform::ProcessTable> processes;
  std::shared_ptr<platform::Screen> screen;
  std::shared_ptr<platform::MicUsage> microphone;
};

// The pass on lists already read: desktop applications by a window title holding one of their
// keywords (else by the microphone set), browsers by their windows' titles; then one entry per
// application, a titled entry replacing an untitled one in place.
std::vector<DetectedMeeting> find_meetings(const std::vector<platform::ProcessEntry>& processes,
                                           const std::vector<VisibleWindow>& windows,
                                           const std::set<std::string>& mic_apps);
// The same, with every window that showed a meeting: each browser window with a meeting title,
// each window of a desktop application with one of its keywords.
MeetingScan find_meetings_and_windows(const std::vector<platform::ProcessEntry>& processes,
                                      const std::vector<VisibleWindow>& windows, const std::set<std::string>& mic_apps);

// Reads the three sources (processes, windows, microphone, in this order) and runs the pass.
// Never fails: what cannot be read yields fewer meetings.
std::vector<DetectedMeeting> scan_for_meetings(const DetectionSources& sources);
MeetingScan scan_with_windows(const DetectionSources& sources);

std::shared_ptr<MeetingScanner> make_meeting_scanner(DetectionSources sources);

}  // namespace kivo::detection
