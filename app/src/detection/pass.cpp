/*
 * Turns one snapshot of processes, windows and microphone users into a list of meetings. The free
 * scan functions read the sources and hand plain lists to find_meetings_and_windows, which does
 * all the matching and keeps no state between calls. Its meetings are merged by application, while
 * its windows are not, so a second process in the same application's call shows up only in the
 * windows.
 */
#include "detection/pass.h"

#include <algorithm>
#include <unordered_map>

#include "detection/meeting_apps.h"
#include "detection/mic_usage.h"
#include "detection/process.h"
#include "util/text.h"

namespace kivo::detection {

namespace {

// The first entry for an application keeps its slot, and only a titled entry can replace an
// untitled one. The pid changes with it: untitled pid 10 followed by titled pid 20 leaves pid 20,
// and a later titled pid 30 is dropped.
void merge_into(std::vector<DetectedMeeting>& merged, DetectedMeeting entry) {
  for (auto& kept : merged) {
    if (kept.app != entry.app) continue;
    if (!kept.window_title && entry.window_title) kept = std::move(entry);
    return;
  }
  merged.push_back(std::move(entry));
}

class SourcesScanner final : public MeetingScanner {
 public:
  explicit SourcesScanner(DetectionSources sources) : sources_(std::move(sources)) {}
  // The qualifier is needed: inside the class the member's name hides the free function that takes
  // the sources.
  std::vector<DetectedMeeting> scan_for_meetings() override { return detection::scan_for_meetings(sources_); }
  MeetingScan scan_with_windows() override { return detection::scan_with_windows(sources_); }

 private:
  DetectionSources sources_;
};

}  // namespace

MeetingScan find_meetings_and_windows(const std::vector<platform::ProcessEntry>& processes,
                                      const std::vector<VisibleWindow>& windows,
                                      const std::set<std::string>& mic_apps) {
  // Each process looks at its own windows only.
  std::unordered_multimap<std::uint32_t, const VisibleWindow*> by_pid;
  by_pid.reserve(windows.size());
  // The map points into the caller's list, so that list must stay unchanged until the pass
  // returns.
  for (const auto& w : windows) by_pid.emplace(w.pid, &w);
  auto windows_of = [&](std::uint32_t pid) {
    std::vector<const VisibleWindow*> out;
    auto [first, last] = by_pid.equal_range(pid);
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    // The multimap keeps no order among equal keys: back to the window list's order.
    std::sort(out.begin(), out.end());
    return out;
  };

  MeetingScan scan;
  auto& merged = scan.meetings;
  for (const auto& p : processes) {
    const std::string n = text::to_lower(p.name);
    // The desktop table is tried first, so a process name found there is never treated as a
    // browser.
    if (const MeetingApp* app = meeting_app_row_for_process(n)) {
      std::optional<DetectedMeeting> found;
      for (const VisibleWindow* w : windows_of(p.pid)) {
        if (!is_call_title(*app, text::to_lower(w->title))) continue;
        // The first such window stands for the process; the others are still its meeting's.
        if (!found) found = DetectedMeeting{app->name, w->title, p.pid};
        scan.windows.push_back({app->name, w->id, w->title, p.pid});
      }
      // The microphone set names applications, not processes, so each process of a listed
      // application without a call title yields an untitled entry; merging keeps one at most.
      if (!found && mic_apps.contains(app->name)) found = DetectedMeeting{app->name, std::nullopt, p.pid};
      if (found) merge_into(merged, std::move(*found));
    } else if (is_browser_name(n)) {
      for (const VisibleWindow* w : windows_of(p.pid)) {
        auto meeting = browser_title_meeting(w->title);
        if (!meeting) continue;
        // This copies the name and must come before the merge below, which moves it away.
        scan.windows.push_back({*meeting, w->id, w->title, p.pid});
        merge_into(merged, {std::move(*meeting), w->title, p.pid});
      }
    }
  }
  return scan;
}

std::vector<DetectedMeeting> find_meetings(const std::vector<platform::ProcessEntry>& processes,
                                           const std::vector<VisibleWindow>& windows,
                                           const std::set<std::string>& mic_apps) {
  return find_meetings_and_windows(processes, windows, mic_apps).meetings;
}

// Windows and microphone users count only through a listed process: with an empty process list the
// result is empty, whatever the other two hold.
MeetingScan scan_with_windows(const DetectionSources& sources) {
  std::vector<platform::ProcessEntry> processes;
  if (sources.processes) processes = list_processes(*sources.processes);
  std::vector<VisibleWindow> windows;
  if (sources.screen) windows = list_visible_windows(*sources.screen);
  std::set<std::string> mic_apps;
  if (sources.microphone) mic_apps = apps_using_microphone(*sources.microphone);
  return find_meetings_and_windows(processes, windows, mic_apps);
}

std::vector<DetectedMeeting> scan_for_meetings(const DetectionSources& sources) {
  return scan_with_windows(sources).meetings;
}

std::vector<MeetingWindow> windows_of_entries(const std::vector<DetectedMeeting>& meetings) {
  std::vector<MeetingWindow> out;
  for (const auto& m : meetings) {
    // A meeting found by microphone alone has no window to report.
    if (m.window_title) out.push_back({m.app, 0, *m.window_title, m.pid});
  }
  return out;
}

// Fallback for scanners that supply only the meetings: it gives at most one window per entry, with
// id 0, so further windows of the same call are not seen. SourcesScanner overrides it with the
// full list.
MeetingScan MeetingScanner::scan_with_windows() {
  MeetingScan scan{scan_for_meetings(), {}};
  scan.windows = windows_of_entries(scan.meetings);
  return scan;
}

std::shared_ptr<MeetingScanner> make_meeting_scanner(DetectionSources sources) {
  return std::make_shared<SourcesScanner>(std::move(sources));
}

}  // namespace kivo::detection
