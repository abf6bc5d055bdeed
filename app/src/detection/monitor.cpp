#include "detection/monitor.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "app.h"
#include "detection/meeting_apps.h"
#include "detection/mic_usage.h"
#include "detection/process.h"
#include "util/log.h"
#include "util/text.h"

namespace kivo::detection {

namespace {

auto logger() { return log::get("kivo_lib::detection::monitor"); }

class StateRecorder final : public RecorderControl {
 public:
  StateRecorder(std::function<std::shared_ptr<AppState>()> state, StopRecording stop)
      : state_(std::move(state)), stop_(std::move(stop)) {}

  RecorderState state() override {
    auto r = recorder();
    return r ? r->recorder_state() : RecorderState::Idle;
  }
  std::optional<std::string> current_detected_app() override {
    auto r = recorder();
    return r ? r->current_detected_app() : std::nullopt;
  }
  std::expected<void, std::string> begin_recording(const RecordingRequest& request) override {
    auto r = recorder();
    if (!r) return std::unexpected(RecorderError::not_recording().to_string());
    auto started = r->begin_recording(request);
    if (!started) return std::unexpected(started.error().to_string());
    return {};
  }
  std::expected<std::filesystem::path, std::string> stop_recording() override {
    if (!stop_) return std::unexpected(RecorderError::not_recording().to_string());
    return stop_();
  }

 private:
  std::shared_ptr<Recorder> recorder() {
    auto s = state_ ? state_() : nullptr;
    return s ? s->recorder : nullptr;
  }
  std::function<std::shared_ptr<AppState>()> state_;
  StopRecording stop_;
};

// The window an automatic recording captures: the chosen one, else (window mode) the
// meeting's own.
std::optional<std::string> window_to_record(const AppConfig& config, const DetectedMeeting& meeting) {
  if (config.screen_record_window) return config.screen_record_window;
  if (config.screen_record_mode == "window") return meeting.window_title;
  return std::nullopt;
}

bool auto_record_applies(const AppConfig& config, RecorderState state, const std::string& app) {
  if (state != RecorderState::Idle || !config.auto_record) return false;
  if (config.auto_record_apps.empty()) return true;
  for (const auto& a : config.auto_record_apps) {
    if (a == app) return true;
  }
  return false;
}

void notify(const MonitorEnvironment& env, std::string_view title, const std::string& body,
            std::string_view failure_prefix, bool log_success) {
  auto shown = env.app ? env.app->notify(title, body) : std::unexpected(std::string("no application handle"));
  if (!shown) {
    logger()->error("{}{}", failure_prefix, shown.error());
  } else if (log_success) {
    logger()->info("Notification sent: {}", body);
  }
}

void emit(const MonitorEnvironment& env, std::string_view event, const json::Ordered& payload) {
  if (env.app) env.app->emit(event, payload);
}

// What the microphone says of one application's meeting in one process: a browser by its own
// streams, a desktop application by the application's.
bool microphone_in_use(const MonitorEnvironment& env, const std::string& app, std::uint32_t pid,
                       const std::set<std::string>& mic_apps, const std::set<std::string>& mic_browsers) {
  if (mic_apps.contains(app)) return true;
  if (!env.processes) return false;
  const auto image = env.processes->process_image_name(pid);
  if (!image) return false;
  const std::string lower = text::to_lower(*image);
  return is_browser_name(lower) && mic_browsers.contains(lower);
}

// The meeting windows of `app` in process `pid` this pass.
std::set<std::pair<std::uint64_t, std::string>> windows_of(const std::vector<MeetingWindow>& windows,
                                                           const std::string& app, std::uint32_t pid) {
  std::set<std::pair<std::uint64_t, std::string>> out;
  for (const auto& w : windows) {
    if (w.app == app && w.pid == pid) out.emplace(w.id, w.title);
  }
  return out;
}

// A held meeting that this pass shows as `entry`: nullopt while it is still the meeting that
// ended, else the new meeting to announce (a new window's before the entry).
std::optional<DetectedMeeting> new_meeting_after_end(const HeldMeeting& held, const DetectedMeeting& entry,
                                                     const std::vector<MeetingWindow>& windows, bool mic_in_use) {
  for (const auto& w : windows) {
    if (w.app != entry.app) continue;
    if (w.pid != held.pid || !held.windows.contains({w.id, w.title})) return DetectedMeeting{w.app, w.title, w.pid};
  }
  if (entry.pid != held.pid) return entry;  // another process of the application
  if (mic_in_use && held.mic_released) return entry;
  return std::nullopt;
}

void announce(const MonitorEnvironment& env, MeetingMonitor& m, const AppConfig& config, RecorderState state,
              const DetectedMeeting& meeting) {
  const std::string& app = meeting.app;
  logger()->info("New meeting detected: {} (pid={}, via {})", app, meeting.pid,
                 meeting.window_title ? "window title" : "microphone use");
  logger()->debug("Meeting window title: {}", meeting.window_title.value_or("(none)"));
  m.pids[app] = meeting.pid;
  m.first_seen[app] = env.now();
  m.misses[app] = 0;

  bool auto_recording = false;
  if (auto_record_applies(config, state, app) && env.recorder) {
    RecordingRequest request;
    request.storage_root = config.storage_dir;
    request.detected_app = app;
    request.system_device_id = config.system_device_id;
    request.mic_device_id = config.mic_device_id;
    request.screen_recording = config.screen_record_default;
    request.screen_mode = config.screen_record_mode;
    request.window_title = window_to_record(config, meeting);
    request.frame_rate = config.screen_record_fps;
    if (auto started = env.recorder->begin_recording(request)) {
      logger()->info("Auto-recording started for {}", app);
      auto_recording = true;
    } else {
      logger()->error("Auto-record failed: {}", started.error());
    }
  }

  const std::string body =
      auto_recording ? "Recording started automatically for " + app : app + " meeting detected. Open Kivo to record.";
  notify(env, kMeetingDetectedTitle, body, "Failed to send notification: ", true);
  if (!auto_recording && env.bring_main_forward) env.bring_main_forward();
  emit(env, "meeting-detected", serialize_meeting_detected(app, meeting.window_title, auto_recording));
}

// Whether a followed meeting is seen in this pass, after the browser's microphone has had its
// say; false with `gone` set when its process has exited.
struct Following {
  bool seen = false;
  bool ended = false;
};

Following follow(const MonitorEnvironment& env, MeetingMonitor& m, const std::string& app,
                 const std::set<std::string>& present, const std::set<std::string>& mic_apps,
                 const std::set<std::string>& mic_browsers) {
  if (mic_apps.contains(app)) m.mic_confirmed.insert(app);
  bool seen = present.contains(app);

  const auto pid_it = m.pids.find(app);
  const bool has_pid = pid_it != m.pids.end();
  const std::uint32_t pid = has_pid ? pid_it->second : 0;
  std::optional<std::string> image;
  if (has_pid && env.processes) image = env.processes->process_image_name(pid);
  if (image) {
    const std::string lower = text::to_lower(*image);
    if (is_browser_name(lower)) {
      const bool in_use = mic_browsers.contains(lower);
      if (in_use) m.mic_confirmed.insert(app);
      if (m.mic_confirmed.contains(app)) {
        if (seen && !in_use) logger()->debug("Meeting {} title still shown but the browser released the mic", app);
        seen = in_use;
      }
    }
  }
  if (seen) {
    m.misses[app] = 0;
    return {true, false};
  }
  if (has_pid && !image) return {false, true};  // the process is gone

  std::int64_t age = 0;
  if (auto it = m.first_seen.find(app); it != m.first_seen.end()) {
    age = std::chrono::duration_cast<std::chrono::seconds>(env.now() - it->second).count();
  }
  if (age < kGraceSeconds) {
    logger()->debug("Meeting {} title missed but within grace period ({}s)", app, age);
    return {};
  }
  const bool browser = !has_pid || (env.processes && is_browser_process(*env.processes, pid));
  const char* kind = browser ? "browser" : "native";
  const std::uint32_t threshold =
      m.mic_confirmed.contains(app) ? kMicConfirmedMisses : (browser ? kBrowserMisses : kNativeMisses);
  const std::uint32_t misses = ++m.misses[app];
  if (misses >= threshold) {
    logger()->info("Meeting {} ended after {} consecutive misses ({})", app, misses, kind);
    return {false, true};
  }
  logger()->debug("Meeting {} title missed ({}/{}, {})", app, misses, threshold, kind);
  return {};
}

// What a pass saw, for the meetings it ends.
struct PassView {
  const std::map<std::string, std::uint32_t>& present_pids;
  const std::vector<MeetingWindow>& windows;
  const std::set<std::string>& mic_apps;
  const std::set<std::string>& mic_browsers;
};

void end_meeting(const MonitorEnvironment& env, MeetingMonitor& m, RecorderState state, const std::string& app,
                 const PassView& pass) {
  logger()->info("Meeting ended: {}", app);
  if (state != RecorderState::Idle && env.recorder && env.recorder->current_detected_app() == app) {
    logger()->info("Auto-stopping recording for ended meeting: {}", app);
    auto stopped = env.recorder->stop_recording();
    if (!stopped) {
      logger()->error("Auto-stop failed: {}", stopped.error());
    } else {
      emit(env, "recording-auto-stopped", json::Ordered(nullptr));
      logger()->info("Auto-recording stopped, saved to {}", stopped->string());
      notify(env, kRecordingStoppedTitle,
             app +
                 " meeting ended, so recording stopped. Still in the meeting? Start a new recording \u2014 you can "
                 "merge them afterwards.",
             "Failed to send auto-stop notification: ", false);
    }
  }
  emit(env, "meeting-ended", serialize_meeting_ended(app));
  // Still shown by the same process (a browser page left open after the call): held back while
  // it stays the same meeting. Another process of the application shows a new one.
  const auto shown = pass.present_pids.find(app);
  const auto followed = m.pids.find(app);
  if (shown != pass.present_pids.end() && followed != m.pids.end()) {
    const std::uint32_t pid = followed->second;
    auto windows = windows_of(pass.windows, app, pid);
    if (shown->second == pid || !windows.empty()) {
      m.held[app] = {pid, std::move(windows), !microphone_in_use(env, app, pid, pass.mic_apps, pass.mic_browsers)};
    }
  }
  m.tracked.erase(app);
  m.pids.erase(app);
  m.misses.erase(app);
  m.first_seen.erase(app);
  m.mic_confirmed.erase(app);
}

}  // namespace

std::shared_ptr<RecorderControl> app_state_recorder(std::function<std::shared_ptr<AppState>()> state,
                                                    StopRecording stop) {
  return std::make_shared<StateRecorder>(std::move(state), std::move(stop));
}

std::function<std::optional<AppConfig>()> app_state_settings(std::function<std::shared_ptr<AppState>()> state) {
  return [state = std::move(state)]() -> std::optional<AppConfig> {
    auto s = state ? state() : nullptr;
    if (!s) return std::nullopt;
    return s->settings.copy();
  };
}

json::Ordered serialize_meeting_detected(const std::string& app, const std::optional<std::string>& window_title,
                                         bool auto_recording) {
  json::Ordered out = json::Ordered::object();
  out["app"] = app;
  out["window_title"] = window_title ? json::Ordered(*window_title) : json::Ordered(nullptr);
  out["auto_recording"] = auto_recording;
  return out;
}

json::Ordered serialize_meeting_ended(const std::string& app) {
  json::Ordered out = json::Ordered::object();
  out["app"] = app;
  return out;
}

void monitor_tick(const MonitorEnvironment& env, MeetingMonitor& m) {
  // 1-2: the settings, copied once.
  if (!env.settings) return;
  const std::optional<AppConfig> config = env.settings();
  if (!config) return;
  if (!config->detection_enabled) {
    std::lock_guard g(m.mutex);
    m.tracked.clear();
    m.pids.clear();
    m.misses.clear();
    m.first_seen.clear();
    m.mic_confirmed.clear();
    m.held.clear();
    return;
  }

  // 3: the slow part, before the lock.
  MeetingScan scan = env.scanner ? env.scanner->scan_with_windows() : MeetingScan{};
  const std::vector<DetectedMeeting>& found = scan.meetings;
  std::set<std::string> mic_apps, mic_browsers;
  if (env.microphone) {
    // One connection to the sound server for both.
    auto use = microphone_use(*env.microphone);
    mic_apps = std::move(use.apps);
    mic_browsers = std::move(use.browsers);
  }
  const RecorderState state = env.recorder ? env.recorder->state() : RecorderState::Idle;
  std::lock_guard g(m.mutex);
  std::set<std::string> present;
  std::map<std::string, std::uint32_t> present_pids;
  for (const auto& f : found) {
    present.insert(f.app);
    present_pids.emplace(f.app, f.pid);
  }
  // A held meeting is forgotten with its process. Otherwise it notes whether its microphone is
  // unused, so that taking it again makes a new meeting.
  std::map<std::string, bool> held_mic;
  for (auto it = m.held.begin(); it != m.held.end();) {
    auto& [app, held] = *it;
    if (!env.processes || !env.processes->process_image_name(held.pid)) {
      it = m.held.erase(it);
      continue;
    }
    const bool in_use = microphone_in_use(env, app, held.pid, mic_apps, mic_browsers);
    if (!in_use) held.mic_released = true;
    held_mic[app] = in_use;
    ++it;
  }

  // 4: new meetings.
  std::vector<std::string> announced;
  for (const auto& entry : found) {
    if (m.tracked.contains(entry.app)) continue;
    if (std::find(announced.begin(), announced.end(), entry.app) != announced.end()) continue;
    std::optional<DetectedMeeting> meeting = entry;
    if (auto held = m.held.find(entry.app); held != m.held.end()) {
      meeting = new_meeting_after_end(held->second, entry, scan.windows, held_mic[entry.app]);
      if (!meeting) {
        logger()->debug("Meeting {} still shows the meeting that ended", entry.app);
        continue;
      }
      m.held.erase(held);
    }
    announce(env, m, *config, state, *meeting);
    announced.push_back(entry.app);
  }

  // 5: the meetings followed before this pass.
  std::vector<std::string> ended;
  const std::set<std::string> snapshot = m.tracked;
  for (const auto& app : snapshot) {
    if (follow(env, m, app, present, mic_apps, mic_browsers).ended) ended.push_back(app);
  }

  // 6-7.
  const PassView view{present_pids, scan.windows, mic_apps, mic_browsers};
  for (const auto& app : ended) end_meeting(env, m, state, app, view);
  for (const auto& app : announced) m.tracked.insert(app);
}

void meeting_monitor_loop(const MonitorEnvironment& env, const std::shared_ptr<MeetingMonitor>& monitor) {
  while (env.sleep()) {
    try {
      monitor_tick(env, *monitor);
    } catch (const std::exception& e) {
      logger()->error("Meeting monitor pass failed: {}", e.what());
    } catch (...) {
      logger()->error("Meeting monitor pass failed");
    }
  }
}

std::function<bool()> monitor_interval_sleeper() {
  return [] {
    std::this_thread::sleep_for(kMonitorInterval);
    return true;
  };
}

}  // namespace kivo::detection
