#pragma once
// The meeting monitor: every 15 seconds one detection pass; it announces the meetings it does
// not follow yet (notification, "meeting-detected", the main window raised), records them when
// the settings ask, follows them from pass to pass and ends them, with their recording, once
// they are gone.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_handle.h"
#include "config.h"
#include "detection/scan.h"
#include "platform/mic_usage.h"
#include "platform/processes.h"
#include "recorder.h"
#include "util/json.h"

namespace kivo {
struct AppState;
}

namespace kivo::detection {

using MonitorClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kMonitorInterval{15};
inline constexpr std::int64_t kGraceSeconds = 90;
inline constexpr std::uint32_t kMicConfirmedMisses = 8;
inline constexpr std::uint32_t kBrowserMisses = 12;
inline constexpr std::uint32_t kNativeMisses = 60;
inline constexpr std::string_view kMeetingDetectedTitle = "Kivo \u2014 Meeting Detected";
inline constexpr std::string_view kRecordingStoppedTitle = "Kivo \u2014 Recording stopped";

// One call: an application's meeting in the process that holds it. Two browsers in Meet calls
// are two meetings, and a process that exits ends its own.
struct MeetingKey {
  std::string app;
  std::uint32_t pid = 0;
  auto operator<=>(const MeetingKey&) const = default;
};

// Meeting windows by (window id, title); the id is 0 where the scanner does not know it.
using MeetingWindows = std::set<std::pair<std::uint64_t, std::string>>;

struct FollowedMeeting {
  MeetingWindows windows;  // every meeting window it has shown
  MonitorClock::time_point first_seen;
  std::uint32_t misses = 0;    // passes in a row without it, after its grace period
  bool mic_confirmed = false;  // heard on the microphone at least once
};

// A meeting that ended while its process still showed it (a browser page left open after the
// call). It is held back, neither announced nor recorded again, while it stays that meeting:
// no meeting window of its process but these with these titles, and the microphone not taken
// again since the end. A new meeting window (or an old one with a new title), or the
// microphone in use after it was seen unused, is a new meeting. A page that is hidden for a
// while (another tab) and shown again is still the meeting that ended.
struct HeldMeeting {
  MeetingWindows windows;     // at the end
  bool mic_released = false;  // seen unused since the end
};

// The recording under way and the meetings it is for: the one it was started for, or those it
// was handed on to when that one ended while others went on. It stops when the last of them
// ends. A recording the monitor did not start is for the meetings of its detected application.
struct MonitorRecording {
  std::string folder;  // the recording's folder name
  std::set<MeetingKey> meetings;
};

// The monitor's memory. Only the monitor thread takes the lock.
struct MeetingMonitor {
  std::mutex mutex;
  std::map<MeetingKey, FollowedMeeting> followed;  // announced and not ended
  // Ended by a pass that still showed them (else auto-record would restart what it has just
  // stopped); forgotten when a new meeting of the same process is announced, or with the process.
  std::map<MeetingKey, HeldMeeting> held;
  std::optional<MonitorRecording> recording;

  // The followed meetings of `app`.
  std::vector<MeetingKey> meetings_of(std::string_view app) const;
};

// What the monitor does with the recorder.
class RecorderControl {
 public:
  virtual ~RecorderControl() = default;
  virtual RecorderState state() = 0;
  virtual std::optional<std::string> current_detected_app() = 0;
  // The folder name of the recording under way (or stopping); nullopt when idle.
  virtual std::optional<std::string> current_recording_dir_name() = 0;
  // The error is the recorder's display text ("Already recording").
  virtual std::expected<void, std::string> begin_recording(const RecordingRequest& request) = 0;
  // The stopped recording's folder, or the error's display text.
  virtual std::expected<std::filesystem::path, std::string> stop_recording() = 0;
};

using StopRecording = std::function<std::expected<std::filesystem::path, std::string>()>;

// The recorder of the shared state (an idle one while there is no state), stopped through
// `stop` (the stop command's own routine).
std::shared_ptr<RecorderControl> app_state_recorder(std::function<std::shared_ptr<AppState>()> state,
                                                    StopRecording stop);
// A copy of the shared state's settings; nullopt while there is no state.
std::function<std::optional<AppConfig>()> app_state_settings(std::function<std::shared_ptr<AppState>()> state);

struct MonitorEnvironment {
  std::function<std::optional<AppConfig>()> settings;  // nullopt: no shared state yet, skip the pass
  std::shared_ptr<RecorderControl> recorder;
  std::shared_ptr<MeetingScanner> scanner;
  std::shared_ptr<platform::ProcessTable> processes;
  std::shared_ptr<platform::MicUsage> microphone;
  std::shared_ptr<AppHandle> app;            // notifications and events
  std::function<void()> bring_main_forward;  // show, unminimise and focus "main"
  std::function<MonitorClock::time_point()> now;
  // One pause of kMonitorInterval; false ends the loop (only tests stop it).
  std::function<bool()> sleep;
};

// {"app", "window_title" (null when found by microphone use), "auto_recording"}.
json::Ordered serialize_meeting_detected(const std::string& app, const std::optional<std::string>& window_title,
                                         bool auto_recording);
// {"app"}.
json::Ordered serialize_meeting_ended(const std::string& app);

// One pass.
void monitor_tick(const MonitorEnvironment& env, MeetingMonitor& monitor);

// Forever: sleep, then one pass. A pass that throws is logged and the next one runs as usual.
void meeting_monitor_loop(const MonitorEnvironment& env, const std::shared_ptr<MeetingMonitor>& monitor);

// A sleeper of kMonitorInterval on the real clock.
std::function<bool()> monitor_interval_sleeper();

}  // namespace kivo::detection
