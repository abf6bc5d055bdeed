// The meeting monitor on scripted passes and a virtual clock: every pass is 15 s after the last.
#include "detection/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fake/fake_mic_usage.h"
#include "platform/fake/fake_processes.h"
#include "support/fake_app_handle.h"
#include "util/log.h"

namespace kivo::detection {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The log target that the checks on captured lines match along with level and text, so a line
// logged under another target fails them even when its words are right.
constexpr const char* kTarget = "kivo_lib::detection::monitor";

// Stands in for the desktop scan. A test sets what the next pass will find, and the same answer is
// given until the test changes it, so a loop can scan repeatedly without new setup.
class ScriptedScanner final : public MeetingScanner {
 public:
  std::vector<DetectedMeeting> found;
  std::optional<std::vector<MeetingWindow>> windows;  // nullopt: each titled entry's own
  // Counts scans, which lets a test prove that a pass looked at nothing at all, as when detection
  // is off or there are no settings.
  int calls = 0;
  std::vector<DetectedMeeting> scan_for_meetings() override {
    ++calls;
    return found;
  }
  // Goes through scan_for_meetings, so a pass adds one to calls whichever of the two methods is
  // used. When windows is set it replaces the derived list entirely, even if it is empty: an empty
  // list means nothing is shown, while nullopt means the windows are worked out from the entries.
  MeetingScan scan_with_windows() override {
    auto meetings = scan_for_meetings();
    return {meetings, windows ? *windows : windows_of_entries(meetings)};
  }
};

// A recorder reduced to its state machine. Tests write its public fields directly to play the user
// pressing Record or Stop, and read starts and stops to see what the monitor did. Pressing Stop by
// hand means setting Idle and clearing app, and it leaves stops untouched, so stops counts the
// monitor's own stops.
class FakeRecorder final : public RecorderControl {
 public:
  RecorderState current = RecorderState::Idle;
  std::optional<std::string> app;
  std::string folder = "by-hand";  // a recording the test started "by hand"
  std::vector<RecordingRequest> starts;
  int stops = 0;
  std::optional<std::string> stop_failure;

  RecorderState state() override { return current; }
  std::optional<std::string> current_detected_app() override { return app; }
  // There is a folder name only while a recording exists. The folder field keeps its last value
  // after a stop, so the state has to be checked first or a finished recording would look current.
  std::optional<std::string> current_recording_dir_name() override {
    if (current == RecorderState::Idle) return std::nullopt;
    return folder;
  }
  // Refuses in any state but Idle, so Stopping counts as busy too. A refusal changes nothing; a
  // success moves to Recording at once, which is why the second of two meetings found in one pass
  // already meets a busy recorder.
  std::expected<void, std::string> begin_recording(const RecordingRequest& request) override {
    if (current != RecorderState::Idle) return std::unexpected(std::string("Already recording"));
    starts.push_back(request);
    current = RecorderState::Recording;
    app = request.detected_app;
    // Numbers the folder by the count of starts, giving auto-1, auto-2 and so on, so each
    // automatic recording differs from the one before it and from one made by hand.
    folder = "auto-" + std::to_string(starts.size());
    return {};
  }
  // The scripted failure is tested first and leaves state, app and stops as they were, so after a
  // failed stop the recorder still reports Recording. A successful stop clears app, and from then
  // on the recorder names no application.
  std::expected<std::filesystem::path, std::string> stop_recording() override {
    if (stop_failure) return std::unexpected(*stop_failure);
    if (current == RecorderState::Idle) return std::unexpected(std::string("Not recording"));
    ++stops;
    current = RecorderState::Idle;
    app.reset();
    return std::filesystem::path("/rec/2026-01-01_10-00-00_zoom");
  }
};

// The process ids here must agree with the names the fixture registers: 10 is zoom, 20 ms-teams,
// 30 slack and 40 chrome. An entry without a title, such as the Slack one, stands for a meeting
// noticed by its microphone use alone.
DetectedMeeting zoom_window() { return {"Zoom", "Zoom Meeting", 10}; }
DetectedMeeting teams_window() { return {"Microsoft Teams", "Call with Ann | Microsoft Teams", 20}; }
DetectedMeeting slack_by_mic() { return {"Slack", std::nullopt, 30}; }
DetectedMeeting meet_in_chrome() { return {"Google Meet", "Meet - abc-defg-hij - Google Chrome", 40}; }

// Holds the fakes, the clock and one MeetingMonitor whose memory lasts for the whole test. A test
// sets up microphone, processes and config first and then runs a pass, because a pass reads them
// as they are at that moment. Table tests that need a monitor without memory make their own and
// call monitor_tick directly.
class Monitor : public ::testing::Test {
 protected:
  // The processes must be registered before a pass, since a followed meeting whose process is not
  // in the table ends at the next pass. Tests that use further ids, such as 41 for firefox, add
  // them first.
  Monitor() {
    processes->set(10, "zoom");
    processes->set(20, "ms-teams");
    processes->set(30, "slack");
    processes->set(40, "chrome");
  }

  // Built anew for each pass but pointing at the same shared fakes, so a test can swap one part,
  // such as the recorder or the sleep, in its own copy without touching the fixture. The callbacks
  // capture this and must not outlive the fixture.
  MonitorEnvironment env() {
    MonitorEnvironment e;
    // Reads config and has_state when called, so a change made between two passes takes effect in
    // the next one. No value stands for an application whose shared state does not exist yet.
    e.settings = [this]() -> std::optional<AppConfig> {
      if (!has_state) return std::nullopt;
      return config;
    };
    e.recorder = recorder;
    e.scanner = scanner;
    e.processes = processes;
    e.microphone = mic;
    e.app = app;
    e.bring_main_forward = [this] { ++raised; };
    e.now = [this] { return now; };
    // Moves the virtual clock instead of waiting. It never returns false, so a test that runs
    // meeting_monitor_loop has to supply its own sleep or the loop would not end.
    e.sleep = [this] {
      now += kMonitorInterval;
      return true;
    };
    return e;
  }

  // One pass 15 s after the last, finding `found`.
  void pass(std::vector<DetectedMeeting> found) {
    scanner->found = std::move(found);
    scanner->windows.reset();
    now += kMonitorInterval;
    monitor_tick(env(), monitor);
  }
  // One pass that finds these windows; each application's first one stands for it. The
  // applications found by their microphone alone follow.
  void pass_showing(const std::vector<MeetingWindow>& windows, const std::vector<DetectedMeeting>& by_mic = {}) {
    std::vector<DetectedMeeting> found;
    for (const auto& w : windows) {
      // Keeps one entry per application although the window list stays complete. With chrome's and
      // firefox's Google Meet windows and a Zoom window, the entries are Google Meet with pid 40
      // and Zoom with pid 10; firefox's call, pid 41, is visible to the monitor through the
      // windows alone.
      if (std::none_of(found.begin(), found.end(), [&](const auto& f) { return f.app == w.app; }))
        found.push_back({w.app, w.title, w.pid});
    }
    // Added after the windows and skipped when the application already has an entry, so a titled
    // window takes precedence over microphone use for the same application.
    for (const auto& m : by_mic) {
      if (std::none_of(found.begin(), found.end(), [&](const auto& f) { return f.app == m.app; })) found.push_back(m);
    }
    scanner->found = std::move(found);
    scanner->windows = windows;
    // The clock moves before the pass, as in pass(), so mixing the two helpers keeps the 15 s
    // spacing on which the miss counts and grace periods in the tests rest.
    now += kMonitorInterval;
    monitor_tick(env(), monitor);
  }
  void passes(int n, const std::vector<DetectedMeeting>& found) {
    for (int i = 0; i < n; ++i) pass(found);
  }

  // Names in the order of emission, for tests where the sequence matters, such as a recording
  // being stopped before its meeting is reported as ended.
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : app->events()) out.push_back(e.name);
    return out;
  }
  std::size_t count(const char* event) const { return app->events_named(event).size(); }
  // True while at least one meeting of the application is followed. A meeting that ended and is
  // merely held back is not followed, so this is false for it.
  bool tracked(const std::string& name) const { return !monitor.meetings_of(name).empty(); }
  // The one meeting of `app` followed.
  const FollowedMeeting& followed(const std::string& app) const {
    // The size check does not stop the test, because a fatal assertion cannot be used in a
    // function that returns a value. The checked at(0) then throws on an empty list, so a missing
    // meeting fails the test instead of reading past the end.
    const auto keys = monitor.meetings_of(app);
    EXPECT_EQ(keys.size(), 1u) << app;
    return monitor.followed.at(keys.at(0));
  }

  AppConfig config;
  bool has_state = true;
  std::shared_ptr<ScriptedScanner> scanner = std::make_shared<ScriptedScanner>();
  std::shared_ptr<platform::fake::FakeProcessTable> processes = std::make_shared<platform::fake::FakeProcessTable>();
  std::shared_ptr<platform::fake::FakeMicUsage> mic = std::make_shared<platform::fake::FakeMicUsage>();
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  std::shared_ptr<testing::FakeAppHandle> app = std::make_shared<testing::FakeAppHandle>();
  int raised = 0;
  MonitorClock::time_point now{};
  MeetingMonitor monitor;
  // Collects over the whole test and is not cleared between the cases of a table, so counts of a
  // message add up from one round to the next.
  log::Capture logs;
};

// Replaces the sleep to look at the events at the start of each pause. At pause 1 there must be 0
// events, at pause 2 exactly the 1 from the first pass, and pause 3 returns false. Two pauses
// completed therefore mean two scans, and the second scan announces nothing because the meeting is
// already followed.
TEST_F(Monitor, WaitsFifteenSecondsBeforeTheFirstPass) {
  scanner->found = {zoom_window()};
  auto e = env();
  int sleeps = 0;
  e.sleep = [&] {
    if (++sleeps > 2) return false;
    EXPECT_TRUE(app->events().size() == static_cast<std::size_t>(sleeps - 1)) << "a pass ran before its pause";
    now += kMonitorInterval;
    return true;
  };
  auto monitor_ptr = std::make_shared<MeetingMonitor>();
  meeting_monitor_loop(e, monitor_ptr);
  EXPECT_EQ(scanner->calls, 2);
  EXPECT_EQ(count("meeting-detected"), 1u);

  // A loop stopped during its first pause has looked at nothing.
  auto idle = std::make_shared<ScriptedScanner>();
  e.scanner = idle;
  e.sleep = [] { return false; };
  meeting_monitor_loop(e, std::make_shared<MeetingMonitor>());
  EXPECT_EQ(idle->calls, 0);
}

// A new meeting has three effects when nothing is recorded: a notification, an event and the main
// window raised. Three more passes with the same window must add to none of them, since the
// meeting is then a followed one.
TEST_F(Monitor, AnnouncesANewMeetingOnceAndRaisesTheMainWindow) {
  pass({zoom_window()});
  ASSERT_EQ(app->notifications().size(), 1u);
  EXPECT_EQ(app->notifications()[0].title, "Kivo \u2014 Meeting Detected");
  EXPECT_EQ(app->notifications()[0].body, "Zoom meeting detected. Open Kivo to record.");
  EXPECT_EQ(raised, 1);
  auto detected = app->events_named("meeting-detected");
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0].payload.dump(), R"({"app":"Zoom","window_title":"Zoom Meeting","auto_recording":false})");
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "New meeting detected: Zoom (pid=10, via window title)"));
  EXPECT_TRUE(
      logs.contains(log::Level::info, kTarget, "Notification sent: Zoom meeting detected. Open Kivo to record."));
  EXPECT_TRUE(recorder->starts.empty());

  passes(3, {zoom_window()});
  EXPECT_EQ(count("meeting-detected"), 1u);
  EXPECT_EQ(app->notifications().size(), 1u);
  EXPECT_EQ(raised, 1);
}

// The missing title must reach the event as JSON null rather than as an empty string or an absent
// field, and the log names microphone use as the way it was found.
TEST_F(Monitor, AMeetingFoundByMicrophoneUseHasANullTitle) {
  pass({slack_by_mic()});
  EXPECT_EQ(app->events_named("meeting-detected").at(0).payload.dump(),
            R"({"app":"Slack","window_title":null,"auto_recording":false})");
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "(pid=30, via microphone use)"));
  EXPECT_TRUE(logs.contains(log::Level::debug, kTarget, "Meeting window title: (none)"));
}

// Checks that the settings are carried into the request. No window title is sent although the
// meeting has one, because the screen mode is desktop here. A started recording also changes the
// notification text and keeps the main window down.
TEST_F(Monitor, RecordsANewMeetingWhenAutoRecordIsOn) {
  config.auto_record = true;
  config.storage_dir = "/store";
  config.system_device_id = "speakers";
  config.mic_device_id = "mic";
  config.screen_record_default = true;
  config.screen_record_fps = 5;
  pass({zoom_window()});
  ASSERT_EQ(recorder->starts.size(), 1u);
  const auto& r = recorder->starts[0];
  EXPECT_EQ(r.storage_root, "/store");
  EXPECT_EQ(r.detected_app, "Zoom");
  EXPECT_EQ(r.system_device_id, "speakers");
  EXPECT_EQ(r.mic_device_id, "mic");
  EXPECT_TRUE(r.screen_recording);
  EXPECT_EQ(r.screen_mode, "desktop");
  EXPECT_EQ(r.window_title, std::nullopt);
  EXPECT_EQ(r.frame_rate, 5u);
  EXPECT_EQ(app->notifications().at(0).body, "Recording started automatically for Zoom");
  EXPECT_EQ(raised, 0);
  EXPECT_EQ(app->events_named("meeting-detected").at(0).payload["auto_recording"], true);
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "Auto-recording started for Zoom"));
}

// An empty list of applications means all of them, and a non-empty list is compared by exact name,
// so zoom does not match Zoom. A recorder that is Recording or Stopping also prevents a start. The
// meeting is announced in each case, with auto_recording telling whether a recording began.
TEST_F(Monitor, AutoRecordOnlyForTheListedApplicationsAndAnIdleRecorder) {
  struct Case {
    const char* what;
    std::vector<std::string> apps;
    RecorderState state;
    DetectedMeeting meeting;
    bool records;
  } cases[] = {
      {"any application", {}, RecorderState::Idle, teams_window(), true},
      {"listed", {"Zoom", "Microsoft Teams"}, RecorderState::Idle, teams_window(), true},
      {"not listed", {"Zoom"}, RecorderState::Idle, teams_window(), false},
      {"names compare case-sensitively", {"zoom"}, RecorderState::Idle, zoom_window(), false},
      {"already recording", {}, RecorderState::Recording, zoom_window(), false},
      {"still stopping", {}, RecorderState::Stopping, zoom_window(), false},
  };
  for (const auto& c : cases) {
    // A new monitor per case, since a shared one would already follow the Zoom meeting from an
    // earlier case and announce nothing. The event list is shared by the cases, which is why the
    // last event is the one checked.
    MeetingMonitor fresh;
    auto rec = std::make_shared<FakeRecorder>();
    rec->current = c.state;
    config.auto_record = true;
    config.auto_record_apps = c.apps;
    auto e = env();
    e.recorder = rec;
    scanner->found = {c.meeting};
    monitor_tick(e, fresh);
    EXPECT_EQ(rec->starts.size(), c.records ? 1u : 0u) << c.what;
    EXPECT_EQ(app->events().back().payload["auto_recording"], c.records) << c.what;
  }
}

// Both meetings are new in the same pass. Zoom comes first in the scan and takes the recorder; the
// attempt for Teams is refused, logged as an error, and Teams is then announced like a meeting
// that is not recorded. The window stays down because a recording is running by then.
TEST_F(Monitor, TheRecorderRefusesTheSecondOfTwoNewMeetingsWhichIsToldWithoutRaisingTheWindow) {
  config.auto_record = true;
  pass({zoom_window(), teams_window()});
  ASSERT_EQ(recorder->starts.size(), 1u);
  EXPECT_EQ(recorder->starts[0].detected_app, "Zoom");
  auto detected = app->events_named("meeting-detected");
  ASSERT_EQ(detected.size(), 2u);
  EXPECT_EQ(detected[0].payload["auto_recording"], true);
  EXPECT_EQ(detected[1].payload["auto_recording"], false);
  EXPECT_EQ(app->notifications().at(1).body, "Microsoft Teams meeting detected. Open Kivo to record.");
  EXPECT_EQ(raised, 0) << "the window came up over the call being recorded";
  EXPECT_TRUE(logs.contains(log::Level::err, kTarget, "Auto-record failed: Already recording"));
}

// The user is in a call: a new meeting is told by one notification and on Home, and the main
// window stays where the user left it, whoever started the recording.
TEST_F(Monitor, ANewMeetingDuringARecordingIsToldOnceAndLeavesTheWindowAlone) {
  struct Case {
    const char* what;
    RecorderState state;
    bool auto_record;
  } cases[] = {
      {"recording by hand", RecorderState::Recording, false},
      {"recording by hand, auto-record on", RecorderState::Recording, true},
      {"a recording being saved", RecorderState::Stopping, false},
  };
  for (const auto& c : cases) {
    MeetingMonitor fresh;
    auto rec = std::make_shared<FakeRecorder>();
    rec->current = c.state;
    rec->app = "Zoom";
    config.auto_record = c.auto_record;
    auto e = env();
    e.recorder = rec;
    // Taken before the pass because notifications and raises add up over the cases; each case must
    // add exactly one notification and no raise.
    const auto notices = app->notifications().size();
    const int raised_before = raised;
    scanner->found = {teams_window()};
    monitor_tick(e, fresh);
    ASSERT_EQ(app->notifications().size(), notices + 1) << c.what;
    EXPECT_EQ(app->notifications().back().title, "Kivo \u2014 Meeting Detected") << c.what;
    EXPECT_EQ(app->events().back().payload.dump(),
              R"({"app":"Microsoft Teams","window_title":"Call with Ann | Microsoft Teams","auto_recording":false})")
        << c.what;
    EXPECT_EQ(raised, raised_before) << c.what;
    EXPECT_TRUE(rec->starts.empty()) << c.what;
  }
  // Once the recorder is idle again, the next meeting brings the window up as before.
  MeetingMonitor fresh;
  config.auto_record = false;
  scanner->found = {zoom_window()};
  monitor_tick(env(), fresh);
  // The total over the whole test, so it also confirms that none of the three cases above raised
  // the window.
  EXPECT_EQ(raised, 1);
}

// The window to capture is chosen in this order: a window set in the config, whatever the mode;
// otherwise, in window mode, the meeting's own title; otherwise none. A meeting found by
// microphone has no title to give, so window mode still sends the request without one.
TEST_F(Monitor, AWindowRecordingCapturesTheMeetingsOwnWindow) {
  struct Case {
    const char* what;
    std::string mode;
    std::optional<std::string> chosen;
    DetectedMeeting meeting;
    std::optional<std::string> want;
  } cases[] = {
      {"window mode, none chosen", "window", std::nullopt, zoom_window(), "Zoom Meeting"},
      {"window mode, found by microphone", "window", std::nullopt, slack_by_mic(), std::nullopt},
      {"a chosen window wins", "window", "Notes", zoom_window(), "Notes"},
      {"a chosen window in desktop mode", "desktop", "Notes", zoom_window(), "Notes"},
      {"desktop mode", "desktop", std::nullopt, zoom_window(), std::nullopt},
  };
  for (const auto& c : cases) {
    MeetingMonitor fresh;
    auto rec = std::make_shared<FakeRecorder>();
    config.auto_record = true;
    config.screen_record_mode = c.mode;
    config.screen_record_window = c.chosen;
    auto e = env();
    e.recorder = rec;
    scanner->found = {c.meeting};
    monitor_tick(e, fresh);
    ASSERT_EQ(rec->starts.size(), 1u) << c.what;
    EXPECT_EQ(rec->starts[0].window_title, c.want) << c.what;
    EXPECT_EQ(rec->starts[0].screen_mode, c.mode) << c.what;
  }
}

// At 15 s the meeting is well inside its grace period, where a missing window would not count. The
// exit of its process is conclusive, though, and ends it without any countdown.
TEST_F(Monitor, AMeetingWhoseProcessExitsEndsAtTheNextPassEvenInItsGracePeriod) {
  pass({zoom_window()});
  processes->remove(10);
  pass({});
  EXPECT_THAT(event_names(), ElementsAre("meeting-detected", "meeting-ended"));
  EXPECT_EQ(app->events().back().payload.dump(), R"({"app":"Zoom"})");
  EXPECT_FALSE(tracked("Zoom"));
  EXPECT_TRUE(monitor.followed.empty());
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "Meeting ended: Zoom"));
}

// Grace and countdown follow each other. After the announcement at t, the five passes to t+75
// count nothing and the pass at t+90 is the first miss. One sighting resets the count, so the 30
// misses before it do not help: 59 further misses keep the meeting and the 60th ends it. The
// process stays alive throughout, or the meeting would end at once.
TEST_F(Monitor, ADesktopMeetingThatLeavesTheResultsEndsOnTheSixtiethMissAfterItsGrace) {
  pass({zoom_window()});  // announced at t
  // t+15 .. t+75: within the grace period, no miss counted.
  passes(5, {});
  EXPECT_EQ(followed("Zoom").misses, 0u);
  EXPECT_TRUE(logs.contains(log::Level::debug, kTarget, "Meeting Zoom title missed but within grace period (75s)"));
  passes(30, {});
  EXPECT_EQ(followed("Zoom").misses, 30u);
  pass({zoom_window()});  // seen again: back to 0
  EXPECT_EQ(followed("Zoom").misses, 0u);
  passes(59, {});
  EXPECT_TRUE(tracked("Zoom"));
  EXPECT_TRUE(logs.contains(log::Level::debug, kTarget, "Meeting Zoom title missed (59/60, native)"));
  pass({});
  EXPECT_FALSE(tracked("Zoom"));
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "Meeting Zoom ended after 60 consecutive misses (native)"));
  EXPECT_EQ(count("meeting-ended"), 1u);
}

// The same route as for a desktop application but with a limit of 12 in place of 60. The pass at
// t+90 is miss 1 and the one at t+255 is miss 12, the one that ends it.
TEST_F(Monitor, ABrowserMeetingNeverHeardOnTheMicrophoneEndsAfterTwelveMisses) {
  pass({meet_in_chrome()});
  passes(5, {});  // grace
  passes(11, {});
  EXPECT_TRUE(tracked("Google Meet"));
  pass({});
  EXPECT_FALSE(tracked("Google Meet"));
  EXPECT_TRUE(
      logs.contains(log::Level::info, kTarget, "Meeting Google Meet ended after 12 consecutive misses (browser)"));
}

// Once a meeting has been heard on its own microphone stream, 8 misses are enough, for a native
// application too. Being heard a single time, in the announcing pass, already confirms it.
TEST_F(Monitor, AMicrophoneConfirmedMeetingEndsAfterEightMisses) {
  // Heard in the pass that announced it only, or in the next as well.
  for (int heard : {1, 2}) {
    monitor.followed.clear();
    mic->set({{"slack", 30, true}});
    passes(heard, {slack_by_mic()});
    EXPECT_TRUE(followed("Slack").mic_confirmed) << heard;
    mic->set({});
    // Fills up to six passes whatever heard is: 1 + 5 or 2 + 4. The sixth is at t+75, the last
    // without a count, so the next 7 passes are misses 1 to 7 and the one after them is the
    // eighth.
    passes(6 - heard, {});  // still in the grace period
    passes(7, {});
    EXPECT_TRUE(tracked("Slack")) << heard;
    pass({});
    EXPECT_FALSE(tracked("Slack")) << heard;
    // The log capture spans both rounds, so the message is there once after the first round and
    // twice after the second, which is the value of heard.
    EXPECT_EQ(logs.count(log::Level::info, kTarget, "Meeting Slack ended after 8 consecutive misses (native)"),
              static_cast<std::size_t>(heard));
  }
}

// Confirmation needs a stream of the meeting's own application. If chrome's stream confirmed Zoom,
// Zoom would be put on the short countdown of 8 misses without ever having been heard.
TEST_F(Monitor, AMeetingFoundWithoutItsMicrophoneIsNotConfirmedByIt) {
  pass({zoom_window()});
  EXPECT_FALSE(followed("Zoom").mic_confirmed);
  mic->set({{"chrome", 40, true}});  // another program's microphone
  pass({zoom_window()});
  EXPECT_FALSE(followed("Zoom").mic_confirmed);
}

// For a browser the open page proves little, because it can stay after the call. Once the
// microphone has confirmed the call, passes without the microphone count as misses even though the
// title is still found. Seven such passes keep the meeting and the eighth ends it.
TEST_F(Monitor, ABrowserMeetingEndsEightPassesAfterTheBrowserReleasesTheMicrophone) {
  mic->set({{"chrome", 40, true}});
  pass({meet_in_chrome()});
  // The applications and the browsers on the microphone come from one look at the sound server.
  EXPECT_EQ(mic->calls(), 1);
  passes(6, {meet_in_chrome()});  // grace over, microphone confirmed
  EXPECT_TRUE(followed("Google Meet").mic_confirmed);
  // The page stays open; the browser stops recording.
  mic->set({{"chrome", 40, false}});
  passes(7, {meet_in_chrome()});
  EXPECT_TRUE(tracked("Google Meet"));
  EXPECT_TRUE(logs.contains(log::Level::debug, kTarget,
                            "Meeting Google Meet title still shown but the browser released the mic"));
  pass({meet_in_chrome()});
  EXPECT_FALSE(tracked("Google Meet"));
  EXPECT_EQ(count("meeting-ended"), 1u);

  // Still shown by the same browser: not a new meeting.
  passes(3, {meet_in_chrome()});
  EXPECT_EQ(count("meeting-detected"), 1u);
  EXPECT_FALSE(tracked("Google Meet"));
  EXPECT_TRUE(logs.contains(log::Level::debug, kTarget, "Meeting Google Meet still shows the meeting that ended"));
}

// The counterpart of the browser rule: a native application's window is taken as proof that the
// meeting goes on. Forty passes without the microphone, five times the limit of 8, must not end it
// while its window is still found.
TEST_F(Monitor, AMicrophoneConfirmedDesktopApplicationStaysWhileItsWindowIsUp) {
  mic->set({{"zoom", 10, true}});
  pass({zoom_window()});
  pass({zoom_window()});
  mic->set({});
  passes(40, {zoom_window()});
  EXPECT_TRUE(followed("Zoom").mic_confirmed);
  EXPECT_TRUE(tracked("Zoom"));
  EXPECT_EQ(count("meeting-ended"), 0u);
}

// The stop comes before meeting-ended, so whoever handles that event finds the recorder already
// idle. The user gets a second notification because the recording was ended for them, and its text
// says how to continue if the call is in fact still on.
TEST_F(Monitor, AnEndedMeetingStopsItsRecordingBeforeMeetingEnded) {
  config.auto_record = true;
  pass({zoom_window()});
  ASSERT_EQ(recorder->current, RecorderState::Recording);
  processes->remove(10);
  pass({});
  EXPECT_EQ(recorder->stops, 1);
  EXPECT_THAT(event_names(), ElementsAre("meeting-detected", "recording-auto-stopped", "meeting-ended"));
  EXPECT_TRUE(app->events_named("recording-auto-stopped").at(0).payload.is_null());
  ASSERT_EQ(app->notifications().size(), 2u);
  EXPECT_EQ(app->notifications()[1].title, "Kivo \u2014 Recording stopped");
  EXPECT_EQ(app->notifications()[1].body,
            "Zoom meeting ended, so recording stopped. Still in the meeting? Start a new recording \u2014 you can "
            "merge them afterwards.");
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "Auto-stopping recording for ended meeting: Zoom"));
  EXPECT_TRUE(
      logs.contains(log::Level::info, kTarget, "Auto-recording stopped, saved to /rec/2026-01-01_10-00-00_zoom"));
}

// The recorder names Teams, while the meeting that ends is Zoom's, announced during that
// recording. Its end is reported but must not cut off a recording that belongs to another
// application.
TEST_F(Monitor, AnEndedMeetingLeavesAnotherApplicationsRecordingAlone) {
  recorder->current = RecorderState::Recording;
  recorder->app = "Microsoft Teams";
  pass({zoom_window()});
  processes->remove(10);
  pass({});
  EXPECT_EQ(recorder->stops, 0);
  EXPECT_THAT(event_names(), ElementsAre("meeting-detected", "meeting-ended"));
}

// What ties a recording to a meeting here is the application the recorder names, not who started
// it. The fake is switched to Recording after the announcement, so the monitor never started this
// one itself.
TEST_F(Monitor, AnEndedMeetingAlsoStopsARecordingStartedByHandForIt) {
  pass({zoom_window()});
  recorder->current = RecorderState::Recording;  // the user pressed Record on the Zoom card
  recorder->app = "Zoom";
  processes->remove(10);
  pass({});
  EXPECT_EQ(recorder->stops, 1);
}

// A refused stop must not keep the meeting alive, or it would be tried again at later passes.
// There is no recording-auto-stopped event and no second notification, since nothing was stopped;
// the one notification counted is that of the detection.
TEST_F(Monitor, AFailedStopIsLoggedAndTheMeetingStillEnds) {
  recorder->current = RecorderState::Recording;
  recorder->app = "Zoom";
  recorder->stop_failure = "Not recording";
  pass({zoom_window()});
  processes->remove(10);
  pass({});
  EXPECT_TRUE(logs.contains(log::Level::err, kTarget, "Auto-stop failed: Not recording"));
  EXPECT_THAT(event_names(), ElementsAre("meeting-detected", "meeting-ended"));
  EXPECT_EQ(app->notifications().size(), 1u);
  EXPECT_FALSE(tracked("Zoom"));
}

// The loop this guards against: the call ends, its page is still found, the page is taken for a
// new meeting and recorded again. Here the stream disappears altogether instead of pausing, and
// that counts as releasing the microphone just the same.
TEST_F(Monitor, AnAutoStoppedBrowserMeetingIsNotRecordedAgainWhileItsPageStaysOpen) {
  config.auto_record = true;
  mic->set({{"chrome", 40, true}});
  pass({meet_in_chrome()});
  ASSERT_EQ(recorder->starts.size(), 1u);
  passes(6, {meet_in_chrome()});
  mic->set({});
  passes(8, {meet_in_chrome()});
  EXPECT_EQ(recorder->stops, 1);
  passes(5, {meet_in_chrome()});
  EXPECT_EQ(recorder->starts.size(), 1u);
  EXPECT_EQ(recorder->current, RecorderState::Idle);
}

// What a browser shows after its Meet call in window 1 has ended.
const MeetingWindow kFirstCall{"Google Meet", 1, "Meet - abc-defg-hij - Google Chrome", 40};
// The constants from here on each vary one thing against the first call: another window with
// another title, the same window with another title, another window with the same title, and
// another process. Those that copy a title must stay below the constant they copy from, because
// objects in one source file are initialised in order.
const MeetingWindow kSecondCall{"Google Meet", 2, "Meet - xyz-abcd-efg - Google Chrome", 40};
const MeetingWindow kFirstWindowRenamed{"Google Meet", 1, kSecondCall.title, 40};
const MeetingWindow kTwinOfTheFirst{"Google Meet", 2, kFirstCall.title, 40};
const MeetingWindow kInFirefox{"Google Meet", 7, kFirstCall.title, 41};

// One pass after the end of the call: the windows shown and whether chrome's stream runs. Each
// step is a single pass, so a case describes what changes from one pass to the next.
struct AfterEndStep {
  std::vector<MeetingWindow> windows;
  bool mic = false;  // chrome's stream running
};
struct AfterEndCase {
  const char* name;
  std::vector<AfterEndStep> steps;
  std::optional<std::string> announced;  // the new meeting's title; nullopt: held back
};

// An ended meeting stays held back while the same window of the same process shows the same title,
// even if it was hidden for some passes. A window not seen before, a new title in the old window,
// another process, or chrome's microphone running again makes it new. A microphone start noticed
// while the page is hidden must still count once the page returns.
const AfterEndCase kAfterEnd[] = {
    {"SameWindowAndTitle", {{{kFirstCall}}, {{kFirstCall}}, {{kFirstCall}}}, std::nullopt},
    {"SamePageBehindAnotherTabThenShownAgain", {{{}}, {{}}, {{kFirstCall}}}, std::nullopt},
    {"NewWindowWithAMeetingTitleBehindTheOldOne", {{{kFirstCall, kSecondCall}}}, kSecondCall.title},
    {"NewWindowWithTheSameTitle", {{{kFirstCall, kTwinOfTheFirst}}}, kTwinOfTheFirst.title},
    {"SameWindowWithAnotherMeetingsTitle", {{{kFirstWindowRenamed}}}, kFirstWindowRenamed.title},
    {"MicrophoneTakenAgain", {{{kFirstCall}}, {{kFirstCall}, true}}, kFirstCall.title},
    {"MicrophoneTakenAgainWhileThePageWasHidden", {{{}, true}, {{kFirstCall}, true}}, kFirstCall.title},
    {"AnotherBrowser", {{{kInFirefox}}}, kInFirefox.title},
};

// The call was recorded automatically and ended 8 passes after chrome stopped recording from
// the microphone, its page left open.
class AfterABrowserMeeting : public Monitor, public ::testing::WithParamInterface<AfterEndCase> {
 protected:
  // The announcement at t and six more passes reach t+90, past the grace period, with the call
  // confirmed by the microphone. Eight passes with the stream paused then end it. Fatal assertions
  // cannot be used in a constructor, so the test body checks this starting point first.
  AfterABrowserMeeting() {
    processes->set(41, "firefox");
    config.auto_record = true;
    mic->set({{"chrome", 40, true}});
    pass_showing({kFirstCall});
    for (int i = 0; i < 6; ++i) pass_showing({kFirstCall});
    mic->set({{"chrome", 40, false}});
    for (int i = 0; i < 8; ++i) pass_showing({kFirstCall});
  }
};

TEST_P(AfterABrowserMeeting, ANewMeetingIsAnnouncedAndRecordedAndTheOneThatEndedIsNot) {
  ASSERT_EQ(count("meeting-ended"), 1u);
  ASSERT_EQ(recorder->stops, 1);
  const auto& c = GetParam();
  for (const auto& step : c.steps) {
    mic->set({{"chrome", 40, step.mic}});
    pass_showing(step.windows);
  }
  // The list includes the announcement made during setup, so one entry means the page was held
  // back and two mean a new meeting was found.
  const auto detected = app->events_named("meeting-detected");
  if (!c.announced) {
    EXPECT_EQ(detected.size(), 1u);
    EXPECT_EQ(recorder->starts.size(), 1u);
    EXPECT_FALSE(tracked("Google Meet"));
    return;
  }
  ASSERT_EQ(detected.size(), 2u);
  EXPECT_EQ(detected[1].payload["window_title"], *c.announced);
  EXPECT_EQ(detected[1].payload["auto_recording"], true);
  EXPECT_EQ(recorder->starts.size(), 2u);
  EXPECT_TRUE(tracked("Google Meet"));
  // The process of the new meeting holds nothing back any more.
  for (const auto& w : c.steps.back().windows) {
    if (w.title == *c.announced) {
      EXPECT_FALSE(monitor.held.contains(MeetingKey{"Google Meet", w.pid}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AfterABrowserMeeting, ::testing::ValuesIn(kAfterEnd),
                         [](const auto& info) { return std::string(info.param.name); });

// What is held back is kept per application and process. When process 40 exits its entry must go
// as well, and the restored page, though it has the same title, belongs to process 42 and is
// announced as a new meeting.
TEST_F(Monitor, AnEndedMeetingIsForgottenWithItsBrowser) {
  mic->set({{"chrome", 40, true}});
  pass_showing({kFirstCall});
  passes(6, {meet_in_chrome()});
  mic->set({});
  passes(8, {meet_in_chrome()});
  ASSERT_TRUE(monitor.held.contains(MeetingKey{"Google Meet", 40}));
  processes->remove(40);
  pass({});
  EXPECT_TRUE(monitor.held.empty());
  // The browser started again and restored the page.
  processes->set(42, "chrome");
  pass({{"Google Meet", kFirstCall.title, 42}});
  EXPECT_EQ(count("meeting-detected"), 2u);
}

// Automatic recording hangs on a meeting being new, not on the recorder being idle. The stop by
// hand leaves the meeting followed, so later passes find nothing new to record. The microphone
// pause falls at t+60, within the grace period, so no countdown is running when the second window
// appears at t+75.
TEST_F(Monitor, ARecordingStoppedByHandIsNotRestartedWhileItsMeetingGoesOn) {
  config.auto_record = true;
  mic->set({{"chrome", 40, true}});
  pass_showing({kFirstCall});
  ASSERT_EQ(recorder->starts.size(), 1u);
  recorder->current = RecorderState::Idle;  // the user pressed Stop
  recorder->app.reset();
  passes(3, {meet_in_chrome()});
  // Within the call: the microphone paused and taken again, a second window of the call.
  mic->set({{"chrome", 40, false}});
  pass_showing({kFirstCall});
  mic->set({{"chrome", 40, true}});
  pass_showing({kFirstCall, kSecondCall});
  passes(10, {meet_in_chrome()});
  EXPECT_EQ(recorder->starts.size(), 1u);
  EXPECT_EQ(count("meeting-detected"), 1u);
  EXPECT_EQ(recorder->stops, 0);
}

// What the desktop shows from one pass on.
struct Moment {
  std::vector<MeetingWindow> windows;
  std::vector<platform::CaptureStream> mic;
  std::vector<std::uint32_t> exited;  // processes that have exited
};
// The state shown, for how many passes, and the totals expected after them. The totals count from
// the start of the test and not per step, so a step in which nothing happens repeats the numbers
// of the step before.
struct MomentStep {
  Moment shows;
  int passes;
  // After them:
  int stops;
  std::size_t ended;
};
struct TwoCallsCase {
  const char* name;
  std::vector<MomentStep> steps;
  // Two are announced during setup; a case that brings in a further application raises this.
  std::size_t announced = 2;
};

const MeetingWindow kFirefoxCall{"Google Meet", 7, "Meet - xyz-abcd-efg \u2014 Mozilla Firefox", 41};
const MeetingWindow kZoomCall{"Zoom", 9, "Zoom Meeting", 10};
const platform::CaptureStream kChromeMic{"chrome", 40, true};
// The stream still exists but does not run. This is what a browser that has paused its microphone
// looks like, as opposed to a stream that is gone from the list.
const platform::CaptureStream kChromeCorked{"chrome", 40, false};
const platform::CaptureStream kFirefoxMic{"firefox", 41, true};
const platform::CaptureStream kFirefoxCorked{"firefox", 41, false};
const platform::CaptureStream kZoomMic{"zoom", 10, true};

// The recording began for chrome's call, yet chrome's call ending leaves it running as long as
// another followed meeting remains. In the first case chrome ends after 8 paused passes with 0
// stops, firefox carries on for 10 more, and its own eighth paused pass gives the 1 stop. A
// process exit ends its meeting in one pass, so two browsers exiting together give two ends but
// still a single stop.
const TwoCallsCase kTwoCalls[] = {
    {"TheFirstLeavesWhileTheSecondGoesOn",
     {{{{kFirstCall, kFirefoxCall}, {kChromeCorked, kFirefoxMic}, {}}, 8, 0, 1},
      {{{kFirstCall, kFirefoxCall}, {kChromeCorked, kFirefoxMic}, {}}, 10, 0, 1},
      {{{kFirstCall, kFirefoxCall}, {kChromeCorked, kFirefoxCorked}, {}}, 7, 0, 1},
      {{{kFirstCall, kFirefoxCall}, {kChromeCorked, kFirefoxCorked}, {}}, 1, 1, 2}}},
    {"TheFirstBrowserExits",
     {{{{kFirefoxCall}, {kFirefoxMic}, {40}}, 1, 0, 1},
      {{{kFirefoxCall}, {kFirefoxCorked}, {40}}, 7, 0, 1},
      {{{kFirefoxCall}, {kFirefoxCorked}, {40}}, 1, 1, 2}}},
    {"TheSecondBrowserExitsFirst",
     {{{{kFirstCall}, {kChromeMic}, {41}}, 1, 0, 1},
      {{{kFirstCall}, {kChromeMic}, {41}}, 5, 0, 1},
      {{{kFirstCall}, {kChromeCorked}, {41}}, 8, 1, 2}}},
    {"BothBrowsersExitInOnePass", {{{{}, {}, {40, 41}}, 1, 1, 2}}},
    {"AnotherApplicationsCallGoesOn",
     {{{{kFirstCall, kFirefoxCall, kZoomCall}, {kChromeMic, kFirefoxMic, kZoomMic}, {}}, 1, 0, 0},
      {{{kZoomCall}, {kZoomMic}, {40, 41}}, 1, 0, 2},
      {{{kZoomCall}, {kZoomMic}, {40, 41}}, 20, 0, 2},
      {{{}, {}, {40, 41, 10}}, 1, 1, 3}},
     3},
};

// Chrome's call recorded, then firefox's call of its own at the same time, both past their
// grace period.
class TwoCallsAtOnce : public Monitor, public ::testing::WithParamInterface<TwoCallsCase> {
 protected:
  // Chrome is announced at t and firefox at t+15. Seven passes with both reach t+105, when firefox
  // is 90 s old, so for both calls a pass without the microphone now counts from the first one on.
  TwoCallsAtOnce() {
    processes->set(41, "firefox");
    config.auto_record = true;
    mic->set({kChromeMic});
    pass_showing({kFirstCall});
    mic->set({kChromeMic, kFirefoxMic});
    for (int i = 0; i < 7; ++i) pass_showing({kFirstCall, kFirefoxCall});
  }
};

// Two browsers in the same web meeting service are two meetings, told apart by process. The second
// is announced with auto_recording false because the recorder is busy with the first.
TEST_P(TwoCallsAtOnce, AreTwoMeetingsAndTheRecordingEndsWithTheLast) {
  auto detected = app->events_named("meeting-detected");
  ASSERT_EQ(detected.size(), 2u);
  EXPECT_EQ(detected[1].payload.dump(),
            R"({"app":"Google Meet","window_title":")" + kFirefoxCall.title + R"(","auto_recording":false})");
  EXPECT_EQ(monitor.meetings_of("Google Meet"), (std::vector<MeetingKey>{{"Google Meet", 40}, {"Google Meet", 41}}));
  int step = 0;
  for (const auto& s : GetParam().steps) {
    ++step;
    // The exited lists are cumulative, so a later step removes ids that are already gone; that has
    // no further effect on the outcome.
    for (auto pid : s.shows.exited) processes->remove(pid);
    mic->set(s.shows.mic);
    for (int i = 0; i < s.passes; ++i) pass_showing(s.shows.windows);
    EXPECT_EQ(recorder->stops, s.stops) << "step " << step;
    EXPECT_EQ(count("meeting-ended"), s.ended) << "step " << step;
  }
  // One recording for all of it, stopped once; nothing announced twice.
  EXPECT_EQ(recorder->starts.size(), 1u);
  EXPECT_EQ(count("meeting-detected"), GetParam().announced);
  EXPECT_EQ(count("recording-auto-stopped"), 1u);
  EXPECT_TRUE(monitor.followed.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoCallsAtOnce, ::testing::ValuesIn(kTwoCalls),
                         [](const auto& info) { return std::string(info.param.name); });

// The recorder still names Zoom after Zoom has exited, but Teams, which was announced during the
// recording, keeps it going. When Teams ends as the last one, the recording stops, and the
// notification names Teams, the meeting whose end caused it.
TEST_F(Monitor, ARecordingForOneMeetingGoesOnWhileAMeetingAnnouncedLaterGoesOn) {
  config.auto_record = true;
  pass({zoom_window()});
  pass({zoom_window(), teams_window()});  // announced, not recorded: the recorder is busy
  ASSERT_EQ(recorder->starts.size(), 1u);
  processes->remove(10);
  pass({teams_window()});
  EXPECT_EQ(recorder->stops, 0);
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "Recording goes on for the meetings still under way"));
  processes->remove(20);
  pass({});
  EXPECT_EQ(recorder->stops, 1);
  EXPECT_EQ(app->notifications().back().body,
            "Microsoft Teams meeting ended, so recording stopped. Still in the meeting? Start a new recording \u2014 "
            "you can merge them afterwards.");
}

// A stream is credited to the meeting of its own process first. When 42 falls silent, the stream
// of 41 must not keep it alive, because 41 has a meeting of its own, so 42 ends after 8 passes.
// The stream of 99 belongs to no meeting and is credited to 41; without that, the 10 passes would
// exceed the limit of 8 and end a call still going on.
TEST_F(Monitor, ABrowsersMicrophoneIsItsOwnOrItsHelpersOfNoOtherMeeting) {
  processes->set(41, "firefox");
  processes->set(42, "firefox");
  processes->set(99, "firefox");
  const MeetingWindow in41{"Google Meet", 1, kFirstCall.title, 41};
  const MeetingWindow in42{"Google Meet", 2, kSecondCall.title, 42};
  mic->set({{"firefox", 41, true}, {"firefox", 42, true}});
  for (int i = 0; i < 7; ++i) pass_showing({in41, in42});
  // 42 leaves its call; 41's stream goes on.
  mic->set({{"firefox", 41, true}});
  for (int i = 0; i < 8; ++i) pass_showing({in41, in42});
  EXPECT_EQ(monitor.meetings_of("Google Meet"), (std::vector<MeetingKey>{{"Google Meet", 41}}));
  // 42 quits; 41's sound now comes from a helper process of the browser.
  processes->remove(42);
  mic->set({{"firefox", 99, true}});
  for (int i = 0; i < 10; ++i) pass_showing({in41});
  EXPECT_EQ(monitor.meetings_of("Google Meet"), (std::vector<MeetingKey>{{"Google Meet", 41}}));
  EXPECT_EQ(count("meeting-detected"), 2u);
}

// The next call while the last one's countdown runs: a new meeting window ends the meeting
// before it (and its recording) and is announced and recorded as new; the same window back,
// or the microphone taken again in it, is still the same meeting.
struct NextCallCase {
  const char* name;
  std::vector<MeetingWindow> call;
  std::vector<DetectedMeeting> call_by_mic;
  std::vector<platform::CaptureStream> call_mic;
  std::vector<MeetingWindow> left;  // what stays shown after the call
  std::vector<platform::CaptureStream> left_mic;
  std::vector<MeetingWindow> next;
  std::vector<platform::CaptureStream> next_mic;
  std::optional<std::string> new_meeting;  // its title; nullopt: the same meeting
};

// The same title and process as the Zoom call above, differing in the window number alone, so this
// is what marks it as a new meeting.
const MeetingWindow kNextZoomWindow{"Zoom", 11, "Zoom Meeting", 10};

// Each case has a call, what is left of it, and what comes next. Zoom with a new window number is
// a new meeting, with the old number the same one. A call known by its microphone alone has no
// window to compare, so the first window counts as new. In the browser, a changed title suffices
// even with the microphone still paused, while the microphone returning to the unchanged page does
// not.
const NextCallCase kNextCalls[] = {
    {"ZoomWindowClosedThenANewOne", {kZoomCall}, {}, {kZoomMic}, {}, {}, {kNextZoomWindow}, {kZoomMic}, "Zoom Meeting"},
    {"ZoomWindowHiddenThenShownAgain", {kZoomCall}, {}, {kZoomMic}, {}, {}, {kZoomCall}, {kZoomMic}, std::nullopt},
    {"ZoomFoundByTheMicrophoneThenAWindow",
     {},
     {{"Zoom", std::nullopt, 10}},
     {kZoomMic},
     {},
     {},
     {kNextZoomWindow},
     {kZoomMic},
     "Zoom Meeting"},
    {"BrowserCallInANewWindow",
     {kFirstCall},
     {},
     {kChromeMic},
     {kFirstCall},
     {kChromeCorked},
     {kFirstCall, kSecondCall},
     {kChromeMic},
     kSecondCall.title},
    {"BrowserPageTurnsToAnotherMeeting",
     {kFirstCall},
     {},
     {kChromeMic},
     {kFirstCall},
     {kChromeCorked},
     {kFirstWindowRenamed},
     {kChromeCorked},
     kFirstWindowRenamed.title},
    {"BrowserMicrophoneTakenAgainInTheSamePage",
     {kFirstCall},
     {},
     {kChromeMic},
     {kFirstCall},
     {kChromeCorked},
     {kFirstCall},
     {kChromeMic},
     std::nullopt},
};

class NextCallDuringTheCountdown : public Monitor, public ::testing::WithParamInterface<NextCallCase> {};

// Seven passes take the call past its grace period, to t+90, and three more make 3 of the 8
// misses, so the meeting is still followed when the next call appears. The pass under test must
// then tell a return to the same call from a new one.
TEST_P(NextCallDuringTheCountdown, EndsTheMeetingBeforeItOnlyWithANewWindow) {
  const auto& c = GetParam();
  config.auto_record = true;
  mic->set(c.call_mic);
  for (int i = 0; i < 7; ++i) pass_showing(c.call, c.call_by_mic);
  ASSERT_EQ(recorder->starts.size(), 1u);
  mic->set(c.left_mic);
  for (int i = 0; i < 3; ++i) pass_showing(c.left);  // 45 s of the countdown
  ASSERT_EQ(count("meeting-ended"), 0u);
  mic->set(c.next_mic);
  pass_showing(c.next);
  const auto detected = app->events_named("meeting-detected");
  if (!c.new_meeting) {
    EXPECT_EQ(detected.size(), 1u);
    EXPECT_EQ(count("meeting-ended"), 0u);
    EXPECT_EQ(recorder->stops, 0);
    return;
  }
  // All four events except the first come from one pass, and their order matters: the old
  // recording has to stop before the new meeting asks for the recorder. Otherwise the request
  // would be refused with Already recording and auto_recording would be false.
  EXPECT_THAT(event_names(),
              ElementsAre("meeting-detected", "recording-auto-stopped", "meeting-ended", "meeting-detected"));
  ASSERT_EQ(detected.size(), 2u);
  EXPECT_EQ(detected[1].payload["window_title"], *c.new_meeting);
  EXPECT_EQ(detected[1].payload["auto_recording"], true);
  EXPECT_EQ(recorder->stops, 1);
  EXPECT_EQ(recorder->starts.size(), 2u);
  EXPECT_EQ(monitor.followed.size(), 1u);
  // The new meeting has a grace period and a countdown of its own.
  for (int i = 0; i < 5; ++i) pass_showing({});
  // Had the 3 misses of the old meeting been carried over, the 5 empty passes would make 8 and
  // stop the second recording here.
  EXPECT_EQ(recorder->stops, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, NextCallDuringTheCountdown, ::testing::ValuesIn(kNextCalls),
                         [](const auto& info) { return std::string(info.param.name); });

// Detection switched off and on again while a recording made for a meeting runs.
TEST_F(Monitor, ARecordedMeetingWhoseProcessExitsWhileDetectionIsOffEndsWhenItIsBackOn) {
  config.auto_record = true;
  pass({zoom_window()});
  ASSERT_EQ(recorder->current, RecorderState::Recording);
  // Switching off must keep the followed meeting. If it were dropped, nothing would be left to
  // notice the exit of process 10 later, and the recording would run on without an end.
  config.detection_enabled = false;
  pass({zoom_window()});
  processes->remove(10);
  passes(5, {});
  EXPECT_EQ(recorder->stops, 0);  // nobody looks while it is off
  config.detection_enabled = true;
  // The first pass after switching on finds process 10 gone and ends the meeting right away, with
  // the same order of events as in an ordinary end.
  pass({});
  EXPECT_EQ(recorder->stops, 1);
  EXPECT_THAT(event_names(), ElementsAre("meeting-detected", "recording-auto-stopped", "meeting-ended"));
}

// The meetings are still followed after the gap, so they are not new when detection returns.
TEST_F(Monitor, ARecordedMeetingIsNotAnnouncedAgainAfterDetectionIsOffAndOn) {
  config.auto_record = true;
  pass({zoom_window(), teams_window()});
  config.detection_enabled = false;
  passes(2, {zoom_window(), teams_window()});
  config.detection_enabled = true;
  passes(3, {zoom_window(), teams_window()});
  EXPECT_EQ(count("meeting-detected"), 2u);
  EXPECT_EQ(raised, 0);  // Teams came while Zoom was being recorded
  EXPECT_EQ(recorder->starts.size(), 1u);
  // It ends its recording as usual: 60 misses after the grace period.
  processes->remove(20);
  // The time spent switched off counts towards the grace period. The announcement is at t, the
  // five passes since reach t+75, and so the first of these 59 is at t+90 and already a miss.
  // Teams ends in that same pass through its exit, which does not stop the recording while Zoom is
  // still followed.
  passes(59, {});
  EXPECT_EQ(recorder->stops, 0);
  pass({});
  EXPECT_EQ(recorder->stops, 1);
}

// The stop happens while nobody looks, so on return the monitor sees an idle recorder and a
// meeting still shown. It must recognise the meeting as one it has already announced and not start
// again.
TEST_F(Monitor, ARecordingStoppedByHandWhileDetectionIsOffIsNotRestarted) {
  config.auto_record = true;
  pass({zoom_window()});
  config.detection_enabled = false;
  pass({zoom_window()});
  recorder->current = RecorderState::Idle;  // the user pressed Stop
  recorder->app.reset();
  pass({zoom_window()});
  config.detection_enabled = true;
  passes(3, {zoom_window()});
  EXPECT_EQ(count("meeting-detected"), 1u);
  EXPECT_EQ(recorder->starts.size(), 1u);
  // The user records it again by hand; its end stops that recording.
  recorder->current = RecorderState::Recording;
  recorder->app = "Zoom";
  processes->remove(10);
  pass({});
  EXPECT_EQ(recorder->stops, 1);
}

// The hold on an ended call must survive the switch, like the followed meetings do. The empty
// passes run while detection is off, so their missing page is not even seen. Three passes with the
// old page then stay silent.
TEST_F(Monitor, AMeetingHeldBackStaysHeldBackAfterDetectionIsOffAndOn) {
  config.auto_record = true;
  mic->set({kChromeMic});
  for (int i = 0; i < 7; ++i) pass_showing({kFirstCall});
  mic->set({kChromeCorked});
  for (int i = 0; i < 8; ++i) pass_showing({kFirstCall});
  ASSERT_EQ(recorder->stops, 1);
  config.detection_enabled = false;
  passes(2, {});
  config.detection_enabled = true;
  for (int i = 0; i < 3; ++i) pass_showing({kFirstCall});
  EXPECT_EQ(count("meeting-detected"), 1u);
  EXPECT_EQ(recorder->starts.size(), 1u);
  // The microphone taken again is still the next call.
  mic->set({kChromeMic});
  pass_showing({kFirstCall});
  EXPECT_EQ(count("meeting-detected"), 2u);
}

// While off, neither the scanner nor the microphone is consulted, so the pass ends before any look
// at the desktop.
TEST_F(Monitor, SwitchingDetectionOffLooksAtNothingAndOnAgainAnnouncesNothingAgain) {
  pass({zoom_window(), slack_by_mic()});
  const auto before = app->events().size();
  const int raised_before = raised;
  config.detection_enabled = false;
  const int scans = scanner->calls;
  passes(3, {zoom_window(), slack_by_mic()});
  EXPECT_EQ(app->events().size(), before);
  EXPECT_EQ(scanner->calls, scans);
  // Compared with the scan count because a pass looks at the microphone once, as it scans once;
  // both stand at 1 from the first pass.
  EXPECT_EQ(mic->calls(), scans);
  config.detection_enabled = true;
  pass({zoom_window(), slack_by_mic()});
  EXPECT_EQ(count("meeting-detected"), 2u);
  EXPECT_EQ(raised, raised_before);
  EXPECT_EQ(monitor.followed.size(), 2u);
}

// Without settings a pass does nothing, and it gives up before scanning, so the meeting is not
// recorded as known and can be announced later.
TEST_F(Monitor, DoesNothingBeforeTheSharedStateExists) {
  has_state = false;
  pass({zoom_window()});
  EXPECT_EQ(scanner->calls, 0);
  EXPECT_TRUE(app->events().empty());
}

// The notification is only one of the ways to tell the user. Its failure is logged, and the event
// and the raised window must follow all the same.
TEST_F(Monitor, AFailedNotificationIsLoggedAndThePassGoesOn) {
  app->fail_notify_with("no notification daemon");
  pass({zoom_window()});
  EXPECT_TRUE(logs.contains(log::Level::err, kTarget, "Failed to send notification: no notification daemon"));
  EXPECT_EQ(count("meeting-detected"), 1u);
  EXPECT_EQ(raised, 1);
}

// A failure inside one pass is caught and logged, and the loop goes on to the next pause. The
// sleep returns true twice, giving two failing passes and two log lines, and the third call
// returns false and ends the loop.
TEST_F(Monitor, APassThatThrowsDoesNotEndTheLoop) {
  // Overrides the plain scan alone. The exception still reaches the monitor because the inherited
  // scan with windows relies on this method.
  struct Throwing final : MeetingScanner {
    std::vector<DetectedMeeting> scan_for_meetings() override { throw std::runtime_error("boom"); }
  };
  auto e = env();
  e.scanner = std::make_shared<Throwing>();
  int sleeps = 0;
  e.sleep = [&] { return ++sleeps <= 2; };
  meeting_monitor_loop(e, std::make_shared<MeetingMonitor>());
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(logs.count(log::Level::err, kTarget, "Meeting monitor pass failed: boom"), 2u);
}

// The real recorder adapter has to cope with a getter that yields a null state: it reports Idle
// and no application, and a stop returns an error instead of touching the missing state. The
// settings getter likewise yields no value, which is what makes a pass do nothing.
TEST(MonitorRecorder, IsIdleWithoutASharedState) {
  auto r = app_state_recorder([] { return std::shared_ptr<AppState>(); }, nullptr);
  EXPECT_EQ(r->state(), RecorderState::Idle);
  EXPECT_EQ(r->current_detected_app(), std::nullopt);
  EXPECT_EQ(r->stop_recording().error(), "Not recording");
  EXPECT_FALSE(app_state_settings([] { return std::shared_ptr<AppState>(); })());
}

}  // namespace
}  // namespace kivo::detection
