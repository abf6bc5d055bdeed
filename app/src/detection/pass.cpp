#include "detection/pass.h"

#include <algorithm>
#include <unordered_map>

#include "detection/meeting_apps.h"
#include "detection/mic_usage.h"
#include "detection/process.h"
#include "util/text.h"

namespace kivo::detection {

namespace {

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != haystack.npos; }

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
  std::vector<DetectedMeeting> scan_for_meetings() override { return detection::scan_for_meetings(sources_); }

 private:
  DetectionSources sources_;
};

}  // namespace

std::vector<DetectedMeeting> find_meetings(const std::vector<platform::ProcessEntry>& processes,
                                           const std::vector<VisibleWindow>& windows,
                                           const std::set<std::string>& mic_apps) {
  // Each process looks at its own windows only.
  std::unordered_multimap<std::uint32_t, const VisibleWindow*> by_pid;
  by_pid.reserve(windows.size());
  for (const auto& w : windows) by_pid.emplace(w.pid, &w);
  auto windows_of = [&](std::uint32_t pid) {
    std::vector<const VisibleWindow*> out;
    auto [first, last] = by_pid.equal_range(pid);
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    // The multimap keeps no order among equal keys: back to the window list's order.
    std::sort(out.begin(), out.end());
    return out;
  };

  std::vector<DetectedMeeting> merged;
  for (const auto& p : processes) {
    const std::string n = text::to_lower(p.name);
    if (const MeetingApp* app = meeting_app_row_for_process(n)) {
      std::optional<DetectedMeeting> found;
      for (const VisibleWindow* w : windows_of(p.pid)) {
        const std::string t = text::to_lower(w->title);
        for (const auto& keyword : app->title_keywords) {
          if (contains(t, keyword)) {
            found = DetectedMeeting{app->name, w->title, p.pid};
            break;
          }
        }
        if (found) break;
      }
      if (!found && mic_apps.contains(app->name)) found = DetectedMeeting{app->name, std::nullopt, p.pid};
      if (found) merge_into(merged, std::move(*found));
    } else if (is_browser_name(n)) {
      for (const VisibleWindow* w : windows_of(p.pid)) {
        if (auto meeting = browser_title_meeting(w->title)) merge_into(merged, {std::move(*meeting), w->title, p.pid});
      }
    }
  }
  return merged;
}

std::vector<DetectedMeeting> scan_for_meetings(const DetectionSources& sources) {
  std::vector<platform::ProcessEntry> processes;
  if (sources.processes) processes = list_processes(*sources.processes);
  std::vector<VisibleWindow> windows;
  if (sources.screen) windows = list_visible_windows(*sources.screen);
  std::set<std::string> mic_apps;
  if (sources.microphone) mic_apps = apps_using_microphone(*sources.microphone);
  return find_meetings(processes, windows, mic_apps);
}

std::shared_ptr<MeetingScanner> make_meeting_scanner(DetectionSources sources) {
  return std::make_shared<SourcesScanner>(std::move(sources));
}

}  // namespace kivo::detection
