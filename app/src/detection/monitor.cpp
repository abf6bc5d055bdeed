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
  std::optional<std::string> current_recording_dir_name() override {
    auto r = recorder();
    return r ? r->current_recording_dir_name() : std::nullopt;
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

// The recorder as one pass sees it.
struct RecorderView {
  RecorderState state = RecorderState::Idle;
  std::optional<std::string> folder;
  std::optional<std::string> app;
};

RecorderView look_at(const MonitorEnvironment& env) {
  RecorderView v;
  if (!env.recorder) return v;
  v.state = env.recorder->state();
  if (v.state != RecorderState::Idle) {
    v.folder = env.recorder->current_recording_dir_name();
    v.app = env.recorder->current_detected_app();
  }
  return v;
}

// The recording the monitor remembers is the one under way, or none: one the user stopped,
// or stopped and started again, is no longer what its meetings were for.
void reconcile_recording(MeetingMonitor& m, const RecorderView& rec) {
  if (rec.state == RecorderState::Idle || !rec.folder) {
    m.recording.reset();
  } else if (!m.recording || m.recording->folder != *rec.folder) {
    m.recording = MonitorRecording{*rec.folder, {}};
  }
}

// Whether the recording under way is for this meeting.
bool recording_is_for(const MeetingMonitor& m, const RecorderView& rec, const MeetingKey& key) {
  if (rec.state == RecorderState::Idle || !m.recording) return false;
  return m.recording->meetings.contains(key) || rec.app == key.app;
}

// What one pass saw, gathered before the monitor's lock.
struct PassView {
  MeetingScan scan;
  MicrophoneUse mic;
};

// The meeting windows one process showed for one application in a pass.
struct Sighting {
  MeetingKey key;
  std::optional<std::string> title;  // the first window's; none when found by the microphone
  MeetingWindows windows;
};

// The pass's meetings by process: each process's meeting windows, then the applications found
// by their microphone alone.
std::vector<Sighting> sightings_of(const MeetingScan& scan) {
  std::vector<Sighting> out;
  for (const auto& w : scan.windows) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const Sighting& s) { return s.key.app == w.app && s.key.pid == w.pid; });
    if (it == out.end()) {
      out.push_back({{w.app, w.pid}, w.title, {}});
      it = std::prev(out.end());
    }
    it->windows.emplace(w.id, w.title);
  }
  for (const auto& f : scan.meetings) {
    if (!f.window_title) out.push_back({{f.app, f.pid}, std::nullopt, {}});
  }
  return out;
}

// The state of one pass under the lock: the process images it read, and who records from the
// microphone.
class Pass {
 public:
  Pass(const MonitorEnvironment& env, const MeetingMonitor& m, const PassView& view)
      : env_(env), view_(view), sightings_(sightings_of(view.scan)) {
    for (const auto& [key, _] : m.followed) meeting_pids_.insert(key.pid);
    for (const auto& [key, _] : m.held) meeting_pids_.insert(key.pid);
    for (const auto& s : sightings_) meeting_pids_.insert(s.key.pid);
  }

  const std::vector<Sighting>& sightings() const { return sightings_; }

  // The process's executable; nullopt once it has exited. Without a process table nothing is
  // known to have exited.
  std::optional<std::string> image(std::uint32_t pid) {
    if (auto it = images_.find(pid); it != images_.end()) return it->second;
    std::optional<std::string> name;
    if (env_.processes) name = env_.processes->process_image_name(pid);
    return images_[pid] = name;
  }
  bool gone(std::uint32_t pid) { return env_.processes && !image(pid); }
  bool is_browser(std::uint32_t pid) {
    const auto name = image(pid);
    return name && is_browser_name(text::to_lower(*name));
  }

  // Whether the meeting's microphone is in use: a desktop application's streams, or the
  // browser's own: a stream of that process, else one of its program that no other meeting's
  // process holds (browsers record in helper processes).
  bool microphone_in_use(const MeetingKey& key) {
    if (!is_browser(key.pid)) return view_.mic.apps.contains(key.app);
    const std::string program = text::to_lower(*image(key.pid));
    for (const auto& s : view_.mic.running) {
      if (s.pid == key.pid) return true;
    }
    for (const auto& s : view_.mic.running) {
      if (s.binary == program && !meeting_pids_.contains(s.pid)) return true;
    }
    return false;
  }

 private:
  const MonitorEnvironment& env_;
  const PassView& view_;
  std::vector<Sighting> sightings_;
  std::set<std::uint32_t> meeting_pids_;
  std::map<std::uint32_t, std::optional<std::string>> images_;
};

// A held meeting that this pass shows as `sighting`: nullopt while it is still the meeting that
// ended, else the title of the new meeting to announce (a new window's).
std::optional<std::optional<std::string>> new_meeting_after_end(const HeldMeeting& held, const Sighting& sighting,
                                                                bool mic_in_use) {
  for (const auto& w : sighting.windows) {
    if (!held.windows.contains(w)) return std::optional<std::string>(w.second);
  }
  if (mic_in_use && held.mic_released) return sighting.title;
  return std::nullopt;
}

// The first of `sighting`'s windows that `known` does not hold.
std::optional<std::string> new_window_title(const MeetingWindows& known, const Sighting& sighting) {
  for (const auto& w : sighting.windows) {
    if (!known.contains(w)) return w.second;
  }
  return std::nullopt;
}

void announce(const MonitorEnvironment& env, MeetingMonitor& m, Pass& pass, const AppConfig& config,
              RecorderState state, const Sighting& sighting, const std::optional<std::string>& title) {
  const std::string& app = sighting.key.app;
  logger()->info("New meeting detected: {} (pid={}, via {})", app, sighting.key.pid,
                 title ? "window title" : "microphone use");
  logger()->debug("Meeting window title: {}", title.value_or("(none)"));
  auto& followed = m.followed[sighting.key];
  followed = FollowedMeeting{sighting.windows, env.now(), 0, false};
  // Heard in the pass that found it: a meeting found by its microphone is confirmed by it.
  followed.mic_confirmed = pass.microphone_in_use(sighting.key);
  m.held.erase(sighting.key);

  bool auto_recording = false;
  if (auto_record_applies(config, state, app) && env.recorder) {
    RecordingRequest request;
    request.storage_root = config.storage_dir;
    request.detected_app = app;
    request.system_device_id = config.system_device_id;
    request.mic_device_id = config.mic_device_id;
    request.screen_recording = config.screen_record_default;
    request.screen_mode = config.screen_record_mode;
    request.window_title = window_to_record(config, DetectedMeeting{app, title, sighting.key.pid});
    request.frame_rate = config.screen_record_fps;
    if (auto started = env.recorder->begin_recording(request)) {
      logger()->info("Auto-recording started for {}", app);
      auto_recording = true;
      m.recording = MonitorRecording{env.recorder->current_recording_dir_name().value_or(""), {sighting.key}};
    } else {
      logger()->error("Auto-record failed: {}", started.error());
    }
  }

  const std::string body =
      auto_recording ? "Recording started automatically for " + app : app + " meeting detected. Open Kivo to record.";
  notify(env, kMeetingDetectedTitle, body, "Failed to send notification: ", true);
  // During a recording the user is in a call: the notification and Home tell of the new
  // meeting, and the window stays where the user left it. The recorder is asked now, as a
  // recording started earlier in this pass (or by the user meanwhile) counts.
  const bool recording = env.recorder && env.recorder->state() != RecorderState::Idle;
  if (!auto_recording && !recording && env.bring_main_forward) env.bring_main_forward();
  emit(env, "meeting-detected", serialize_meeting_detected(app, title, auto_recording));
}

// Whether a followed meeting is seen in this pass (after the browser's microphone has had its
// say), and whether it has ended.
bool follow(MeetingMonitor& m, Pass& pass, const MonitorEnvironment& env, const MeetingKey& key, bool shown) {
  FollowedMeeting& f = m.followed.at(key);
  const std::string& app = key.app;
  const bool browser = pass.is_browser(key.pid);
  const bool mic = pass.microphone_in_use(key);
  if (mic) f.mic_confirmed = true;
  // A desktop application's microphone shows its meeting, whatever its windows say.
  bool seen = shown || (!browser && mic);
  if (browser && f.mic_confirmed) {
    // A browser's call is its microphone: the page may stay open after it.
    if (seen && !mic) logger()->debug("Meeting {} title still shown but the browser released the mic", app);
    seen = mic;
  }
  if (seen) {
    f.misses = 0;
    return false;
  }
  if (pass.gone(key.pid)) return true;

  const std::int64_t age = std::chrono::duration_cast<std::chrono::seconds>(env.now() - f.first_seen).count();
  if (age < kGraceSeconds) {
    logger()->debug("Meeting {} title missed but within grace period ({}s)", app, age);
    return false;
  }
  const char* kind = browser || !env.processes ? "browser" : "native";
  const std::uint32_t threshold =
      f.mic_confirmed ? kMicConfirmedMisses : (browser || !env.processes ? kBrowserMisses : kNativeMisses);
  const std::uint32_t misses = ++f.misses;
  if (misses >= threshold) {
    logger()->info("Meeting {} ended after {} consecutive misses ({})", app, misses, kind);
    return true;
  }
  logger()->debug("Meeting {} title missed ({}/{}, {})", app, misses, threshold, kind);
  return false;
}

// Ends a meeting. Its recording stops unless another meeting goes on (`going_on`); the
// recording is then for those, and stops when the last of them ends.
void end_meeting(const MonitorEnvironment& env, MeetingMonitor& m, Pass& pass, RecorderView& rec, const MeetingKey& key,
                 const std::vector<MeetingKey>& going_on, const Sighting* still_shown) {
  const std::string& app = key.app;
  logger()->info("Meeting ended: {}", app);
  if (recording_is_for(m, rec, key)) {
    m.recording->meetings.erase(key);
    if (m.recording->meetings.empty()) m.recording->meetings.insert(going_on.begin(), going_on.end());
    if (!m.recording->meetings.empty()) {
      logger()->info("Recording goes on for the meetings still under way");
    } else {
      logger()->info("Auto-stopping recording for ended meeting: {}", app);
      auto stopped = env.recorder->stop_recording();
      if (!stopped) {
        logger()->error("Auto-stop failed: {}", stopped.error());
      } else {
        rec.state = RecorderState::Idle;
        m.recording.reset();
        emit(env, "recording-auto-stopped", json::Ordered(nullptr));
        logger()->info("Auto-recording stopped, saved to {}", stopped->string());
        notify(env, kRecordingStoppedTitle,
               app +
                   " meeting ended, so recording stopped. Still in the meeting? Start a new recording \u2014 you can "
                   "merge them afterwards.",
               "Failed to send auto-stop notification: ", false);
      }
    }
  }
  emit(env, "meeting-ended", serialize_meeting_ended(app));
  // Still shown by its process (a browser page left open after the call): held back while it
  // stays the same meeting.
  if (still_shown && !still_shown->windows.empty()) {
    m.held[key] = {still_shown->windows, !pass.microphone_in_use(key)};
  }
  m.followed.erase(key);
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

std::vector<MeetingKey> MeetingMonitor::meetings_of(std::string_view app) const {
  std::vector<MeetingKey> out;
  for (const auto& [key, _] : followed) {
    if (key.app == app) out.push_back(key);
  }
  return out;
}

void monitor_tick(const MonitorEnvironment& env, MeetingMonitor& m) {
  // 1-2: the settings, copied once.
  if (!env.settings) return;
  const std::optional<AppConfig> config = env.settings();
  if (!config) return;
  // Off, nothing is looked at, and the meetings followed stay as they are: once it is back on
  // none is announced again (nor recorded again after the user stopped it), a recording made
  // for one still ends with it, and a meeting held back stays held back.
  if (!config->detection_enabled) return;

  // 3: the slow part, before the lock. One connection to the sound server for the microphone.
  PassView view;
  if (env.scanner) view.scan = env.scanner->scan_with_windows();
  if (env.microphone) view.mic = microphone_use(*env.microphone);
  RecorderView rec = look_at(env);
  std::lock_guard g(m.mutex);
  reconcile_recording(m, rec);
  Pass pass(env, m, view);

  // A held meeting is forgotten with its process. Otherwise it notes whether its microphone is
  // unused, so that taking it again makes a new meeting.
  std::map<MeetingKey, bool> held_mic;
  for (auto it = m.held.begin(); it != m.held.end();) {
    if (pass.gone(it->first.pid)) {
      it = m.held.erase(it);
      continue;
    }
    const bool in_use = pass.microphone_in_use(it->first);
    if (!in_use) it->second.mic_released = true;
    held_mic[it->first] = in_use;
    ++it;
  }

  // Which followed meeting each of the pass's meetings is. A new meeting window while a
  // meeting is missed (its countdown running) is the next call: it ends the one before.
  struct Replacement {
    MeetingKey old;
    const Sighting* next;
    std::string title;
  };
  std::set<MeetingKey> shown;
  std::vector<const Sighting*> fresh;
  std::vector<Replacement> replacements;
  for (const Sighting& s : pass.sightings()) {
    if (!s.title) {
      // A desktop application's microphone speaks for all its meetings.
      const bool followed = std::any_of(m.followed.begin(), m.followed.end(), [&](const auto& entry) {
        return entry.first.app == s.key.app && !pass.is_browser(entry.first.pid);
      });
      if (!followed) fresh.push_back(&s);
      continue;
    }
    auto it = m.followed.find(s.key);
    if (it == m.followed.end()) {
      // A desktop application's meeting found by its microphone is shown by the window that
      // comes up for it, whichever of its processes owns that window.
      it = std::find_if(m.followed.begin(), m.followed.end(), [&](const auto& entry) {
        return entry.first.app == s.key.app && entry.second.windows.empty() && !pass.is_browser(entry.first.pid);
      });
    }
    if (it == m.followed.end()) {
      fresh.push_back(&s);
      continue;
    }
    if (it->second.misses > 0) {
      if (auto title = new_window_title(it->second.windows, s)) {
        replacements.push_back({it->first, &s, *title});
        continue;
      }
    }
    if (it->first != s.key) {
      if (m.recording && m.recording->meetings.erase(it->first)) m.recording->meetings.insert(s.key);
      auto node = m.followed.extract(it);
      node.key() = s.key;
      it = m.followed.insert(std::move(node)).position;
    }
    it->second.windows.insert(s.windows.begin(), s.windows.end());
    shown.insert(s.key);
  }

  // 5: the meetings followed before this pass.
  std::vector<MeetingKey> ended;
  std::vector<MeetingKey> before;
  for (const auto& [key, _] : m.followed) before.push_back(key);
  for (const auto& key : before) {
    const bool replaced =
        std::any_of(replacements.begin(), replacements.end(), [&](const Replacement& r) { return r.old == key; });
    if (replaced) continue;
    if (follow(m, pass, env, key, shown.contains(key))) ended.push_back(key);
  }

  // 4: new meetings.
  for (const Sighting* s : fresh) {
    std::optional<std::string> title = s->title;
    if (auto held = m.held.find(s->key); held != m.held.end()) {
      auto next = new_meeting_after_end(held->second, *s, held_mic[s->key]);
      if (!next) {
        logger()->debug("Meeting {} still shows the meeting that ended", s->key.app);
        continue;
      }
      title = *next;
    }
    announce(env, m, pass, *config, rec.state, *s, title);
  }

  // 6: the ends, then the calls that came after them.
  for (const auto& r : replacements) ended.push_back(r.old);
  for (const auto& key : ended) {
    std::vector<MeetingKey> going_on;
    for (const auto& [other, _] : m.followed) {
      if (std::find(ended.begin(), ended.end(), other) == ended.end()) going_on.push_back(other);
    }
    const bool replaced =
        std::any_of(replacements.begin(), replacements.end(), [&](const Replacement& r) { return r.old == key; });
    const Sighting* still_shown = nullptr;
    if (!replaced) {
      for (const auto& s : pass.sightings()) {
        if (s.key == key) still_shown = &s;
      }
    }
    end_meeting(env, m, pass, rec, key, going_on, still_shown);
  }
  for (const auto& r : replacements) announce(env, m, pass, *config, rec.state, *r.next, r.title);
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
