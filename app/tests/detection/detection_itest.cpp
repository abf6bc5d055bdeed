// Meeting detection on the headless desktop: real processes under meeting applications' names
// owning real X windows, real recording streams on the virtual devices, and the monitor
// recording a meeting with the real recorder. Run inside scripts/desktop-env.sh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "app.h"
#include "commands/call.h"
#include "commands/dispatcher.h"
#include "commands/recording.h"
#include "detection/mic_usage.h"
#include "detection/monitor.h"
#include "detection/pass.h"
#include "platform/devices.h"
#include "platform/mic_usage.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "support/fake_app_handle.h"
#include "support/test_support.h"
#include "support/window_manager.h"

namespace kivo::detection {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::Not;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A copy of `program` named `name` in `dir`: the process then runs as that executable.
fs::path copy_as(const fs::path& program, const fs::path& dir, const std::string& name) {
  const fs::path to = dir / name;
  fs::copy_file(fs::canonical(program), to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
  return to;
}

fs::path on_path(const std::string& name) {
  auto out = platform::run_collect({"sh", {"-c", "command -v " + name}}, 10s, false);
  if (!out || out->stdout_data.empty()) throw std::runtime_error(name + " not found");
  std::string p = out->stdout_data;
  while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
  return p;
}

// Starts a helper with piped standard input and output and waits for its "ready" line.
platform::ChildProcess start_ready(const fs::path& program, std::vector<std::string> args) {
  platform::SpawnOptions opts;
  opts.pipe_stdin = true;
  opts.pipe_stdout = true;
  opts.tie_to_helper_job = false;
  auto child = platform::spawn({program, std::move(args)}, opts);
  if (!child) throw std::runtime_error("cannot start " + program.string() + ": " + child.error().to_string());
  auto line = child->stdout_pipe().read_line();
  if (!line || !*line || **line != "ready") throw std::runtime_error(program.string() + " did not get ready");
  return std::move(*child);
}

// A helper that said "ready": the window program (under an application's name), the corked
// recorder. It ends when its input does.
class Helper {
 public:
  Helper(const fs::path& program, std::vector<std::string> args) : child_(start_ready(program, std::move(args))) {}
  ~Helper() {
    child_.stdin_pipe().close();
    if (!child_.wait_for(5000ms)) child_.kill();
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid()); }
  void command(const std::string& line) {
    if (!child_.stdin_pipe().write_all(line + "\n")) throw std::runtime_error("window program gone");
    auto answer = child_.stdout_pipe().read_line();
    if (!answer || !*answer || **answer != "ok") throw std::runtime_error("window program did not say ok");
  }
  void kill() {
    child_.kill();
    child_.wait();
  }

 private:
  platform::ChildProcess child_;
};

// A recording stream from a copy of parecord (pacat) under another name.
platform::ChildProcess record_as(const fs::path& dir, const std::string& name, const std::string& source) {
  const fs::path copy = copy_as(on_path("parecord"), dir, name);
  platform::SpawnOptions opts;
  opts.tie_to_helper_job = false;
  auto child = platform::spawn({copy, {"--record", "--raw", "--device=" + source}}, opts);
  if (!child) throw std::runtime_error("cannot start " + name + ": " + child.error().to_string());
  return std::move(*child);
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

const platform::CaptureStream* stream_of(const std::vector<platform::CaptureStream>& streams, std::uint32_t pid) {
  for (const auto& s : streams) {
    if (s.pid == pid) return &s;
  }
  return nullptr;
}

TEST(SoundServerStreams, CountRecordingsFromMicrophonesAndNotFromMonitors) {
  testing::TempDir dir;
  auto mic_usage = platform::make_system_mic_usage();
  auto slack = record_as(dir.path(), "Slack", env("KIVO_TEST_MIC"));
  auto chrome = record_as(dir.path(), "chrome", env("KIVO_TEST_MIC"));
  auto zoom_on_monitor = record_as(dir.path(), "zoom", env("KIVO_TEST_SPEAKER") + ".monitor");
  Helper corked(copy_as(KIVO_CORKED_RECORDER, dir.path(), "discord"), {});

  std::vector<platform::CaptureStream> streams;
  ASSERT_TRUE(eventually([&] {
    streams = mic_usage->list_capture_streams();
    return stream_of(streams, slack.pid()) && stream_of(streams, chrome.pid()) && stream_of(streams, corked.pid());
  })) << "the streams did not show";
  // Long enough for the monitor's stream to be linked to its source as well. A listing the
  // server does not answer in time under load is empty: look again.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(eventually([&] {
    streams = mic_usage->list_capture_streams();
    return stream_of(streams, slack.pid()) && stream_of(streams, corked.pid());
  })) << "the streams went away";
  EXPECT_EQ(*stream_of(streams, slack.pid()),
            (platform::CaptureStream{"slack", static_cast<std::uint32_t>(slack.pid()), true}));
  EXPECT_EQ(*stream_of(streams, corked.pid()), (platform::CaptureStream{"discord", corked.pid(), false}));
  // The speaker's monitor is no microphone.
  EXPECT_EQ(stream_of(streams, zoom_on_monitor.pid()), nullptr);

  EXPECT_EQ(apps_using_microphone(*mic_usage), (std::set<std::string>{"Slack"}));
  EXPECT_EQ(browsers_using_microphone(*mic_usage), (std::set<std::string>{"chrome"}));
  slack.kill();
  chrome.kill();
  zoom_on_monitor.kill();
}

DetectionSources desktop_sources() {
  return {platform::make_system_process_table(), platform::make_system_screen(), platform::make_system_mic_usage()};
}

void finds_meetings_of_real_processes(bool with_window_manager) {
  std::optional<testing::WindowManager> wm;
  if (with_window_manager) wm.emplace();
  testing::TempDir dir;
  std::vector<std::string> zoom_args{"Zoom Meeting:200x120:2060c0", "Zoom Workplace:200x120:2060c0:300,0"};
  if (with_window_manager) zoom_args.insert(zoom_args.begin(), "--wait-managed");
  Helper zoom(copy_as(KIVO_TEST_WINDOWS, dir.path(), "zoom"), zoom_args);
  Helper chrome(copy_as(KIVO_TEST_WINDOWS, dir.path(), "chrome"),
                {"Meet - abc-defg-hij - Google Chrome:200x120:30a030:0,200", "Inbox - Google Chrome:100x80:ffffff"});
  Helper slack(copy_as(KIVO_TEST_WINDOWS, dir.path(), "Slack"), {"Slack - Acme:200x120:4a154b:300,200"});
  // A name the kernel shows in ps does not hide the executable.
  Helper teams(copy_as(KIVO_TEST_WINDOWS, dir.path(), "ms-teams"),
               {"--comm=renamed", "Call with Ann | Microsoft Teams:200x120:5050a0:600,0"});
  auto sources = desktop_sources();

  auto found = scan_for_meetings(sources);
  EXPECT_THAT(found, Contains(DetectedMeeting{"Zoom", "Zoom Meeting", zoom.pid()}));
  EXPECT_THAT(found, Contains(DetectedMeeting{"Google Meet", "Meet - abc-defg-hij - Google Chrome", chrome.pid()}));
  EXPECT_THAT(found, Contains(DetectedMeeting{"Microsoft Teams", "Call with Ann | Microsoft Teams", teams.pid()}));
  for (const auto& m : found) EXPECT_NE(m.app, "Slack") << "Slack has no call window and no microphone";

  // Slack in a huddle: its microphone stream, from another process of the application.
  auto slack_mic = record_as(dir.path(), "slack", env("KIVO_TEST_MIC"));
  ASSERT_TRUE(eventually([&] { return apps_using_microphone(*sources.microphone).contains("Slack"); }));
  // Either process of the application may stand for it.
  auto with_mic = scan_for_meetings(sources);
  auto slack_entry = std::find_if(with_mic.begin(), with_mic.end(), [](const auto& m) { return m.app == "Slack"; });
  ASSERT_NE(slack_entry, with_mic.end());
  EXPECT_EQ(slack_entry->window_title, std::nullopt);
  EXPECT_TRUE(slack_entry->pid == slack.pid() || slack_entry->pid == static_cast<std::uint32_t>(slack_mic.pid()));
  slack_mic.kill();

  // A minimised call window is still a call.
  zoom.command("iconify 0");
  if (with_window_manager) {
    auto windows = sources.screen->list_windows();
    ASSERT_TRUE(windows);
    auto w = std::find_if(windows->begin(), windows->end(), [](const auto& x) { return x.title == "Zoom Meeting"; });
    ASSERT_NE(w, windows->end());
    EXPECT_TRUE(w->minimised && !w->viewable) << "the window manager did not minimise the window";
  }
  EXPECT_THAT(scan_for_meetings(sources), Contains(DetectedMeeting{"Zoom", "Zoom Meeting", zoom.pid()}));
  zoom.kill();
  EXPECT_TRUE(eventually([&] {
    for (const auto& m : scan_for_meetings(sources)) {
      if (m.app == "Zoom") return false;
    }
    return true;
  }));
}

TEST(DesktopPass, FindsMeetingsOfRealProcessesUnderAWindowManager) { finds_meetings_of_real_processes(true); }

TEST(DesktopPass, FindsMeetingsOfRealProcessesWithoutAWindowManager) { finds_meetings_of_real_processes(false); }

// The monitor as the application runs it, recording with the real recorder and stopping with the
// stop command's routine, on the real desktop.
MonitorEnvironment desktop_monitor(const std::shared_ptr<AppState>& state,
                                   const std::shared_ptr<testing::FakeAppHandle>& app) {
  auto state_fn = [state] { return state; };
  auto sources = desktop_sources();
  MonitorEnvironment e;
  e.settings = app_state_settings(state_fn);
  e.recorder = app_state_recorder(state_fn, [state, app]() -> std::expected<fs::path, std::string> {
    auto stopped = commands::stop_recording_core(state, app);
    if (!stopped) return std::unexpected(stopped.error().to_string());
    return stopped->folder;
  });
  e.scanner = make_meeting_scanner(sources);
  e.processes = sources.processes;
  e.microphone = sources.microphone;
  e.app = app;
  e.bring_main_forward = [] {};
  e.now = [] { return MonitorClock::now(); };
  return e;
}

std::shared_ptr<AppState> recording_state(const fs::path& storage) {
  AppConfig config;
  config.storage_dir = storage;
  config.auto_record = true;
  RecorderEnvironment desktop;
  desktop.devices = platform::system_devices();
  return std::make_shared<AppState>(config, new_recorder(std::move(desktop)));
}

TEST(MonitorOnTheDesktop, RecordsAZoomMeetingAndStopsWhenZoomQuits) {
  testing::TempDir dir;
  auto state = recording_state(dir / "storage");
  const AppConfig config = state->settings.copy();
  auto app = std::make_shared<testing::FakeAppHandle>();
  MonitorEnvironment e = desktop_monitor(state, app);
  MeetingMonitor monitor;

  std::optional<Helper> zoom(std::in_place, copy_as(KIVO_TEST_WINDOWS, dir.path(), "zoom"),
                             std::vector<std::string>{"Zoom Meeting:320x200:2060c0"});
  monitor_tick(e, monitor);
  ASSERT_EQ(state->recorder->recorder_state(), RecorderState::Recording);
  auto folder = state->recorder->current_recording_dir_name();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->ends_with("_zoom")) << *folder;
  EXPECT_EQ(state->recorder->current_detected_app(), "Zoom");
  ASSERT_EQ(app->events_named("meeting-detected").size(), 1u);
  EXPECT_EQ(app->events_named("meeting-detected")[0].payload["auto_recording"], true);

  std::this_thread::sleep_for(1500ms);
  monitor_tick(e, monitor);  // still there
  EXPECT_EQ(state->recorder->recorder_state(), RecorderState::Recording);

  zoom->kill();
  monitor_tick(e, monitor);
  EXPECT_NE(state->recorder->recorder_state(), RecorderState::Recording);
  std::vector<std::string> names;
  for (const auto& ev : app->events()) {
    if (ev.name != "encoding-status") names.push_back(ev.name);
  }
  EXPECT_THAT(names, ElementsAre("meeting-detected", "recording-auto-stopped", "meeting-ended"));
  ASSERT_TRUE(app->wait_for_event("encoding-status", 2, 120s));
  EXPECT_EQ(app->events_named("encoding-status")[1].payload["status"], "complete")
      << app->events_named("encoding-status")[1].payload.dump();
  EXPECT_TRUE(fs::exists(config.storage_dir / "recordings" / *folder / "audio.m4a"));
}

// A browser's meetings one after another, each in a new window or with the microphone taken
// again, while the page of the one before stays open. Passes are driven by hand on a virtual
// clock, 15 s apart; everything else is real.
TEST(MonitorOnTheDesktop, RecordsEachMeetingOfABrowserWhileThePageOfTheLastStaysOpen) {
  testing::TempDir dir;
  auto state = recording_state(dir / "storage");
  auto app = std::make_shared<testing::FakeAppHandle>();
  MonitorEnvironment e = desktop_monitor(state, app);
  MonitorClock::time_point now = MonitorClock::now();
  e.now = [&] { return now; };
  MeetingMonitor monitor;
  auto pass = [&](int n = 1) {
    for (int i = 0; i < n; ++i) {
      now += kMonitorInterval;
      monitor_tick(e, monitor);
    }
  };
  auto mic = platform::make_system_mic_usage();
  auto firefox_records = [&] { return browsers_using_microphone(*mic).contains("firefox"); };
  auto detected = [&] { return app->events_named("meeting-detected"); };
  auto recording = [&] { return state->recorder->recorder_state() == RecorderState::Recording; };
  // A stopped recording is encoded before the next can start.
  auto finished = [&](std::size_t recordings) {
    return app->wait_for_event("encoding-status", 2 * recordings, 120s) &&
           eventually([&] { return state->recorder->recorder_state() == RecorderState::Idle; }, 30s);
  };

  const std::string first = "Meet - abc-defg-hij - Mozilla Firefox";
  const std::string second = "Meet - xyz-abcd-efg - Mozilla Firefox";
  Helper firefox(copy_as(KIVO_FAKE_BROWSER, dir.path(), "firefox"), {});
  firefox.command("window " + first);
  firefox.command("record");
  ASSERT_TRUE(eventually(firefox_records)) << "the browser's stream did not show as running";

  // The first meeting, recorded on its own.
  pass();
  ASSERT_EQ(detected().size(), 1u);
  EXPECT_EQ(detected()[0].payload.dump(),
            R"({"app":"Google Meet","window_title":")" + first + R"(","auto_recording":true})");
  ASSERT_TRUE(recording());
  EXPECT_EQ(monitor.meetings_of("Google Meet"), (std::vector<MeetingKey>{{"Google Meet", firefox.pid()}}));
  const auto first_folder = state->recorder->current_recording_dir_name();
  pass(6);  // past the grace period, the stream running
  ASSERT_TRUE(recording());

  // The user leaves the call; the page stays open and the stream is paused.
  firefox.command("cork 0");
  ASSERT_TRUE(eventually([&] { return !firefox_records(); }));
  pass(7);
  EXPECT_TRUE(recording()) << "ended before its eighth pass without the microphone";
  pass();
  EXPECT_EQ(app->events_named("recording-auto-stopped").size(), 1u);
  EXPECT_EQ(app->events_named("meeting-ended").size(), 1u);
  ASSERT_TRUE(finished(1));

  // Its own window, left open, is not a new meeting.
  pass(3);
  EXPECT_EQ(detected().size(), 1u);
  EXPECT_FALSE(recording());

  // The next meeting: a new window of the same browser and a new stream.
  firefox.command("window " + second);
  firefox.command("record");
  ASSERT_TRUE(eventually(firefox_records));
  pass();
  ASSERT_EQ(detected().size(), 2u);
  EXPECT_EQ(detected()[1].payload["window_title"], second);
  EXPECT_EQ(detected()[1].payload["auto_recording"], true);
  ASSERT_TRUE(recording()) << "the second meeting was not recorded";
  EXPECT_EQ(state->recorder->current_detected_app(), "Google Meet");
  EXPECT_NE(state->recorder->current_recording_dir_name(), first_folder);

  // It ends the same way; then the user takes the microphone again in the open page.
  pass(6);
  firefox.command("cork 1");
  ASSERT_TRUE(eventually([&] { return !firefox_records(); }));
  pass(8);
  EXPECT_EQ(app->events_named("meeting-ended").size(), 2u);
  ASSERT_TRUE(finished(2));
  pass(2);
  EXPECT_EQ(detected().size(), 2u);
  firefox.command("uncork 1");
  ASSERT_TRUE(eventually(firefox_records));
  pass();
  ASSERT_EQ(detected().size(), 3u);
  EXPECT_TRUE(recording()) << "the meeting after the microphone was taken again was not recorded";

  // Quitting the browser ends it at once (once the call has gone on long enough to encode).
  ASSERT_TRUE(eventually([&] { return state->recorder->recording_elapsed_seconds() >= 1.5; }));
  firefox.kill();
  pass();
  EXPECT_EQ(app->events_named("meeting-ended").size(), 3u);
  ASSERT_TRUE(finished(3));
  for (const auto& status : app->events_named("encoding-status")) {
    if (status.payload["status"] != "encoding") {
      EXPECT_EQ(status.payload["status"], "complete") << status.payload.dump();
    }
  }
  // Each folder is Google Meet's; the virtual clock's passes begin the three within seconds of
  // the wall clock, so one begun in the same second as the one before carries "-2".
  std::size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(dir / "storage" / "recordings")) {
    EXPECT_THAT(entry.path().filename().string(),
                MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}_google-meet(-[0-9]+)?"));
    EXPECT_TRUE(fs::exists(entry.path() / "audio.m4a")) << entry.path();
    ++folders;
  }
  EXPECT_EQ(folders, 3u);
}

// The monitor on the desktop with passes driven by hand on a virtual clock, 15 s apart;
// everything else is real: the programs (copies of the fake browser under meeting programs'
// names), their windows and streams, the recorder and the encoder.
struct DesktopPasses {
  testing::TempDir dir;
  std::shared_ptr<AppState> state = recording_state(dir / "storage");
  std::shared_ptr<testing::FakeAppHandle> app = std::make_shared<testing::FakeAppHandle>();
  MonitorClock::time_point now = MonitorClock::now();
  MonitorEnvironment e = desktop_monitor(state, app);
  MeetingMonitor monitor;
  std::shared_ptr<platform::MicUsage> mic = platform::make_system_mic_usage();
  int raised = 0;  // how often the main window was brought forward

  DesktopPasses() {
    e.now = [this] { return now; };
    e.bring_main_forward = [this] { ++raised; };
  }

  void pass(int n = 1) {
    for (int i = 0; i < n; ++i) {
      now += kMonitorInterval;
      monitor_tick(e, monitor);
    }
  }
  // A program run as `name` that opens windows and streams on command.
  Helper program(const std::string& name) { return Helper(copy_as(KIVO_FAKE_BROWSER, dir.path(), name), {}); }
  // The same, for a program the test makes quit (reset once killed).
  std::optional<Helper> program_that_quits(const std::string& name) {
    return std::optional<Helper>(std::in_place, copy_as(KIVO_FAKE_BROWSER, dir.path(), name),
                                 std::vector<std::string>{});
  }

  std::size_t count(const char* event) const { return app->events_named(event).size(); }
  bool recording() const { return state->recorder->recorder_state() == RecorderState::Recording; }
  std::optional<std::string> folder() const { return state->recorder->current_recording_dir_name(); }
  // Whether a program's running stream shows: a browser's by its name, an application's by its
  // display name.
  bool records(const std::string& program) const {
    auto use = microphone_use(*mic);
    return use.browsers.contains(program) || use.apps.contains(program);
  }
  // The program takes the microphone (a stream the sound server shows running), or pauses it;
  // `stream` names the stream as records() does.
  void take_microphone(Helper& p, const std::string& stream) {
    p.command("record");
    ASSERT_TRUE(eventually([&] { return records(stream); })) << stream << " did not record";
  }
  // A call window, then its microphone.
  void join_call(Helper& p, const std::string& title, const std::string& stream) {
    p.command("window " + title);
    take_microphone(p, stream);
  }
  void release_microphone(Helper& p, const std::string& stream) {
    p.command("cork 0");
    ASSERT_TRUE(eventually([&] { return !records(stream); })) << stream << " still records";
  }
  // Until the recording has gone on long enough to be encoded.
  bool long_enough() const {
    return eventually([&] { return state->recorder->recording_elapsed_seconds() >= 1.5; });
  }
  // Every stopped recording is encoded, and the recorder idle.
  bool finished(std::size_t recordings) const {
    return app->wait_for_event("encoding-status", 2 * recordings, 120s) &&
           eventually([&] { return state->recorder->recorder_state() == RecorderState::Idle; }, 30s);
  }
  // The recordings made, each encoded.
  std::size_t recordings() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir / "storage" / "recordings", ec)) {
      EXPECT_TRUE(fs::exists(entry.path() / "audio.m4a")) << entry.path();
      ++n;
    }
    return n;
  }
  void detection(bool on) {
    AppConfig c = state->settings.copy();
    c.detection_enabled = on;
    state->settings.replace(c);
  }
  void auto_record(bool on) {
    AppConfig c = state->settings.copy();
    c.auto_record = on;
    state->settings.replace(c);
  }
  // The meetings announced, as {app, window title} ("" for none).
  std::vector<std::pair<std::string, std::string>> announced() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& ev : app->events_named("meeting-detected")) {
      const auto& title = ev.payload["window_title"];
      out.emplace_back(ev.payload["app"].get<std::string>(), title.is_null() ? "" : title.get<std::string>());
    }
    return out;
  }
};

TEST(MonitorOnTheDesktop, RecordsNoPageOrWindowThatIsNoCall) {
  DesktopPasses d;
  Helper firefox = d.program("firefox");
  firefox.command("window Google Meet \u2014 Mozilla Firefox");
  firefox.command("window How to host a Zoom meeting - YouTube \u2014 Mozilla Firefox");
  Helper chromium = d.program("chromium");
  chromium.command("window Google Meet - Chromium");
  Helper slack = d.program("slack");
  slack.command("window design-huddle (Channel) - Acme - Slack");
  Helper teams = d.program("teams");
  teams.command("window Chat | Weekly meeting | Microsoft Teams");
  d.pass(3);
  EXPECT_EQ(d.count("meeting-detected"), 0u);
  EXPECT_EQ(d.state->recorder->recorder_state(), RecorderState::Idle);
  EXPECT_EQ(d.recordings(), 0u);

  // Their calls, as each program titles them.
  firefox.command("window Meet - abc-defg-hij \u2014 Mozilla Firefox");
  chromium.command("window Meet \u2013 Weekly sync - Chromium");
  slack.command("window Huddle with Ann - Acme - Slack");
  teams.command("window Call with Ann | Microsoft Teams");
  auto found = scan_for_meetings(desktop_sources());
  EXPECT_THAT(found,
              Contains(DetectedMeeting{"Google Meet", "Meet - abc-defg-hij \u2014 Mozilla Firefox", firefox.pid()}));
  EXPECT_THAT(found, Contains(DetectedMeeting{"Slack", "Huddle with Ann - Acme - Slack", slack.pid()}));
  EXPECT_THAT(found, Contains(DetectedMeeting{"Microsoft Teams", "Call with Ann | Microsoft Teams", teams.pid()}));
  const auto scan = scan_with_windows(desktop_sources());
  EXPECT_THAT(scan.windows, Contains(::testing::Field(&MeetingWindow::title, "Meet \u2013 Weekly sync - Chromium")));
  EXPECT_EQ(scan.windows.size(), 4u);
}

// Two browsers in calls at once, the first recorded: one recording, which ends when the last of
// the two calls does, by each one's rule (at once when its browser quits, 8 passes after its
// microphone is released).
TEST(MonitorOnTheDesktop, RecordsTwoCallsAtOnceInOneRecordingThatEndsWithTheLast) {
  struct Leave {
    bool firefox;  // else chromium
    bool quits;    // else leaves the call, its page open
  };
  struct Case {
    const char* name;
    Leave first, second;
  } cases[] = {
      {"firefox leaves, then chromium", {true, false}, {false, false}},
      {"firefox quits, then chromium leaves", {true, true}, {false, false}},
      {"firefox leaves, then chromium quits", {true, false}, {false, true}},
      {"chromium quits, then firefox leaves", {false, true}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopPasses d;
    std::optional<Helper> firefox = d.program_that_quits("firefox");
    d.join_call(*firefox, "Meet - abc-defg-hij \u2014 Mozilla Firefox", "firefox");
    d.pass();
    ASSERT_TRUE(d.recording());
    const auto folder = d.folder();

    std::optional<Helper> chromium = d.program_that_quits("chromium");
    d.join_call(*chromium, "Meet - xyz-abcd-efg - Chromium", "chromium");
    d.pass();
    auto detected = d.app->events_named("meeting-detected");
    ASSERT_EQ(detected.size(), 2u);
    EXPECT_EQ(detected[1].payload.dump(),
              R"({"app":"Google Meet","window_title":"Meet - xyz-abcd-efg - Chromium","auto_recording":false})");
    d.pass(6);  // both past their grace period

    // One call ends by its rule; the passes before its end leave everything running.
    auto leave = [&](const Leave& l, std::size_t ended_before) {
      auto& browser = l.firefox ? firefox : chromium;
      if (l.quits) {
        browser->kill();
        browser.reset();
      } else {
        d.release_microphone(*browser, l.firefox ? "firefox" : "chromium");
        d.pass(7);
        EXPECT_EQ(d.count("meeting-ended"), ended_before);
        EXPECT_TRUE(d.recording());
      }
      d.pass();
      EXPECT_EQ(d.count("meeting-ended"), ended_before + 1);
    };
    leave(c.first, 0);
    EXPECT_TRUE(d.recording()) << "stopped while the other call went on";
    EXPECT_EQ(d.folder(), folder);
    d.pass(3);
    EXPECT_TRUE(d.recording());
    ASSERT_TRUE(d.long_enough());
    leave(c.second, 1);
    EXPECT_EQ(d.count("meeting-ended"), 2u);
    EXPECT_EQ(d.count("recording-auto-stopped"), 1u);
    ASSERT_TRUE(d.finished(1));
    d.pass(3);
    EXPECT_EQ(d.count("meeting-detected"), 2u);
    EXPECT_EQ(d.recordings(), 1u);
  }
}

// Detection switched off and on while a recording made for a Zoom meeting runs.
TEST(MonitorOnTheDesktop, KeepsARecordedMeetingAcrossDetectionOffAndOn) {
  DesktopPasses d;
  std::optional<Helper> zoom = d.program_that_quits("zoom");
  d.join_call(*zoom, "Zoom Meeting", "Zoom");
  d.pass();
  ASSERT_TRUE(d.recording());
  const auto folder = d.folder();

  // Off and on again during the call: not announced again.
  d.detection(false);
  d.pass(2);
  d.detection(true);
  d.pass(2);
  EXPECT_EQ(d.count("meeting-detected"), 1u);
  EXPECT_EQ(d.app->notifications().size(), 1u);
  EXPECT_EQ(d.folder(), folder);

  // Zoom quits while detection is off: its recording ends at the first pass with it on.
  d.detection(false);
  ASSERT_TRUE(d.long_enough());
  zoom->kill();
  zoom.reset();
  d.pass(5);
  EXPECT_TRUE(d.recording()) << "nothing is looked at while detection is off";
  d.detection(true);
  d.pass();
  EXPECT_FALSE(d.recording());
  EXPECT_EQ(d.count("meeting-ended"), 1u);
  EXPECT_EQ(d.count("recording-auto-stopped"), 1u);
  ASSERT_TRUE(d.finished(1));

  // A browser call ended with its page left open stays held back across off and on.
  Helper firefox = d.program("firefox");
  d.join_call(firefox, "Meet - abc-defg-hij \u2014 Mozilla Firefox", "firefox");
  d.pass(7);
  ASSERT_TRUE(d.recording());
  ASSERT_TRUE(d.long_enough());
  d.release_microphone(firefox, "firefox");
  d.pass(8);
  EXPECT_EQ(d.count("meeting-ended"), 2u);
  ASSERT_TRUE(d.finished(2));
  d.detection(false);
  d.pass(2);
  d.detection(true);
  d.pass(3);
  EXPECT_EQ(d.count("meeting-detected"), 2u);
  EXPECT_FALSE(d.recording());
  EXPECT_EQ(d.recordings(), 2u);
}

// The next call while the last one's countdown runs.
TEST(MonitorOnTheDesktop, RecordsTheNextCallDuringTheCountdownOfTheLastAsANewMeeting) {
  struct Case {
    const char* name;
    const char* program;
    const char* call;  // its window's title
    const char* next;  // the next call's window
    bool closes;       // the call's window closes when it is left (else the page stays)
  } cases[] = {
      {"zoom, a new window 45 s after", "zoom", "Zoom Meeting", "Zoom Meeting", true},
      {"firefox, a new window with another code", "firefox", "Meet - abc-defg-hij \u2014 Mozilla Firefox",
       "Meet - xyz-abcd-efg \u2014 Mozilla Firefox", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopPasses d;
    Helper program = d.program(c.program);
    const std::string stream_of = std::string(c.program) == "zoom" ? "Zoom" : c.program;
    d.join_call(program, c.call, stream_of);
    d.pass(7);
    ASSERT_TRUE(d.recording());
    const auto first = d.folder();
    ASSERT_TRUE(d.long_enough());

    // The call is left; 45 s later the next one begins.
    if (c.closes) program.command("close 0");
    d.release_microphone(program, stream_of);
    d.pass(3);
    EXPECT_EQ(d.count("meeting-ended"), 0u);
    EXPECT_TRUE(d.recording());
    d.join_call(program, c.next, stream_of);
    d.pass();
    EXPECT_EQ(d.count("meeting-ended"), 1u);
    EXPECT_EQ(d.count("recording-auto-stopped"), 1u);
    auto detected = d.app->events_named("meeting-detected");
    ASSERT_EQ(detected.size(), 2u);
    EXPECT_EQ(detected[1].payload["window_title"], c.next);
    EXPECT_EQ(detected[1].payload["auto_recording"], true);
    ASSERT_TRUE(d.recording()) << "the next call was not recorded";
    EXPECT_NE(d.folder(), first);

    ASSERT_TRUE(d.long_enough());
    program.kill();
    d.pass();
    ASSERT_TRUE(d.finished(2));
    EXPECT_EQ(d.recordings(), 2u);
  }
}

// Zoom recording from the microphone with no meeting window, its stream paused before the
// second pass: confirmed by the microphone in the pass that found it, so it ends 8 passes after
// the grace period, not 60.
TEST(MonitorOnTheDesktop, EndsAMicrophoneOnlyMeetingEightPassesAfterItsGrace) {
  DesktopPasses d;
  Helper zoom = d.program("zoom");
  d.take_microphone(zoom, "Zoom");
  d.pass();
  auto detected = d.app->events_named("meeting-detected");
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0].payload.dump(), R"({"app":"Zoom","window_title":null,"auto_recording":true})");
  ASSERT_TRUE(d.long_enough());
  d.release_microphone(zoom, "Zoom");
  d.pass(5);  // the grace period
  d.pass(7);
  EXPECT_TRUE(d.recording());
  d.pass();
  EXPECT_EQ(d.count("meeting-ended"), 1u);
  EXPECT_FALSE(d.recording());
  ASSERT_TRUE(d.finished(1));
}

// Pages that name a meeting and hold a hyphenated name are no call, even while the browser
// records the microphone (a dictation, a voice note); a Meet call in the same browser is.
TEST(MonitorOnTheDesktop, RecordsNoDocumentOrPullRequestPageButTheMeetCallBesideThem) {
  DesktopPasses d;
  std::optional<Helper> firefox = d.program_that_quits("firefox");
  firefox->command("window Team meeting - new-hire-onboarding - Google Docs \u2014 Mozilla Firefox");
  firefox->command(
      "window Meeting notes: fix-auth-bug \u00b7 Pull Request #42 \u00b7 acme/web \u00b7 GitHub \u2014 Mozilla "
      "Firefox");
  d.take_microphone(*firefox, "firefox");
  d.pass(8);
  EXPECT_EQ(d.count("meeting-detected"), 0u);
  EXPECT_TRUE(d.app->notifications().empty());
  EXPECT_EQ(d.state->recorder->recorder_state(), RecorderState::Idle);
  EXPECT_TRUE(scan_for_meetings(desktop_sources()).empty());

  firefox->command("window Meet - abc-defg-hij \u2014 Mozilla Firefox");
  d.pass();
  EXPECT_THAT(d.announced(), ElementsAre(std::pair<std::string, std::string>{
                                 "Google Meet", "Meet - abc-defg-hij \u2014 Mozilla Firefox"}));
  ASSERT_TRUE(d.recording());
  ASSERT_TRUE(d.long_enough());
  firefox->kill();
  firefox.reset();
  d.pass();
  EXPECT_EQ(d.count("meeting-ended"), 1u);
  ASSERT_TRUE(d.finished(1));
  EXPECT_EQ(d.recordings(), 1u);
}

// The calls people on Linux hold: Teams and Slack in a browser or an app window, in Teams'
// Linux program, in the browsers under the names their Linux builds run as, and the titles
// browsers add to. Each program opens its call window and takes the microphone; the monitor
// announces the call once and ends it when the program quits.
TEST(MonitorOnTheDesktop, AnnouncesTheCallsOfTheBrowsersAndProgramsLinuxUsersRun) {
  struct Case {
    const char* program;
    const char* title;   // "" for no call window: the microphone alone
    const char* stream;  // how records() knows its microphone
    const char* app;
  } cases[] = {
      {"firefox", "Meeting with Ann Lee | Microsoft Teams \u2014 Mozilla Firefox", "firefox", "Microsoft Teams"},
      {"chromium-browser", "Weekly sync | Microsoft Teams - Chromium", "chromium-browser", "Microsoft Teams"},
      {"chrome", "Weekly sync | Microsoft Teams", "chrome", "Microsoft Teams"},  // an installed web app
      {"firefox", "Huddle: #general - Acme - Slack \u2014 Mozilla Firefox", "firefox", "Slack"},
      {"teams-for-linux", "Weekly sync | Microsoft Teams", "Microsoft Teams", "Microsoft Teams"},
      {"teams-for-linux", "", "Microsoft Teams", "Microsoft Teams"},
      {"librewolf", "Meet - abc-defg-hij \u2014 LibreWolf", "librewolf", "Google Meet"},
      {"msedge", "Weekly sync - Google Meet and 2 more pages - Work - Microsoft\u200b Edge", "msedge", "Google Meet"},
      {"chrome", "Weekly sync - Google Meet - Google Chrome (Incognito)", "chrome", "Google Meet"},
      {"zoom", "Zoom Webinar", "Zoom", "Zoom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ": " + c.title);
    DesktopPasses d;
    d.auto_record(false);
    std::optional<Helper> program = d.program_that_quits(c.program);
    const std::string title = c.title;
    if (!title.empty()) program->command("window " + title);
    d.take_microphone(*program, c.stream);
    d.pass(3);
    EXPECT_THAT(d.announced(), ElementsAre(std::pair<std::string, std::string>{c.app, title}));
    ASSERT_EQ(d.app->notifications().size(), 1u);
    EXPECT_EQ(d.app->notifications()[0].body, std::string(c.app) + " meeting detected. Open Kivo to record.");
    EXPECT_EQ(d.raised, 1);
    program->kill();
    program.reset();
    d.pass();
    EXPECT_EQ(d.count("meeting-ended"), 1u);
    EXPECT_EQ(d.recordings(), 0u);
  }
}

// Switched off, detection looks at nothing: the command Home calls answers no meeting while a
// call is on the screen and the microphone in use, and the monitor announces none.
TEST(MonitorOnTheDesktop, DetectionSwitchedOffFindsNoMeetingForTheCommandOrTheMonitor) {
  DesktopPasses d;
  d.state->meeting_scanner = make_meeting_scanner(desktop_sources());
  d.detection(false);
  commands::Dispatcher dispatcher(d.state, d.app, commands::DispatcherOptions{.pool_threads = 2});
  Helper chromium = d.program("chromium-browser");
  d.join_call(chromium, "Weekly sync | Microsoft Teams - Chromium", "chromium-browser");
  EXPECT_EQ(commands::testing::resolved(commands::testing::call(dispatcher, "detect_meetings")), "[]");
  d.pass(3);
  EXPECT_EQ(d.count("meeting-detected"), 0u);
  EXPECT_TRUE(d.app->notifications().empty());
  EXPECT_FALSE(d.recording());

  d.detection(true);
  d.auto_record(false);
  EXPECT_EQ(commands::testing::resolved(commands::testing::call(dispatcher, "detect_meetings")),
            R"([{"app":"Microsoft Teams","window_title":"Weekly sync | Microsoft Teams - Chromium","pid":)" +
                std::to_string(chromium.pid()) + "}]");
  d.pass();
  EXPECT_EQ(d.count("meeting-detected"), 1u);
}

// While a call is recorded, a second meeting is told by one notification and on Home (the
// "meeting-detected" event the page shows it from); the main window is not brought up over the
// call. The recording goes on for the call it was started for.
TEST(MonitorOnTheDesktop, ASecondMeetingDuringARecordingIsToldOnceWithoutRaisingTheWindow) {
  DesktopPasses d;
  std::optional<Helper> zoom = d.program_that_quits("zoom");
  d.join_call(*zoom, "Zoom Meeting", "Zoom");
  d.pass();
  ASSERT_TRUE(d.recording());
  const auto folder = d.folder();
  EXPECT_EQ(d.raised, 0);

  std::optional<Helper> firefox = d.program_that_quits("firefox");
  d.join_call(*firefox, "Meet - abc-defg-hij \u2014 Mozilla Firefox", "firefox");
  d.pass();
  auto detected = d.app->events_named("meeting-detected");
  ASSERT_EQ(detected.size(), 2u);
  EXPECT_EQ(detected[1].payload["app"], "Google Meet");
  EXPECT_EQ(detected[1].payload["window_title"], "Meet - abc-defg-hij \u2014 Mozilla Firefox");
  EXPECT_EQ(detected[1].payload["auto_recording"], false);
  ASSERT_EQ(d.app->notifications().size(), 2u);
  EXPECT_EQ(d.app->notifications()[1].title, "Kivo \u2014 Meeting Detected");
  EXPECT_EQ(d.app->notifications()[1].body, "Google Meet meeting detected. Open Kivo to record.");
  EXPECT_EQ(d.raised, 0) << "the main window came up over the call";
  d.pass(3);
  EXPECT_EQ(d.app->notifications().size(), 2u);
  EXPECT_EQ(d.folder(), folder);

  // Zoom's call ends with its program; the recording goes on for the Meet call, and ends with it.
  ASSERT_TRUE(d.long_enough());
  zoom->kill();
  zoom.reset();
  d.pass();
  EXPECT_EQ(d.count("meeting-ended"), 1u);
  EXPECT_EQ(d.folder(), folder);
  firefox->kill();
  firefox.reset();
  d.pass();
  EXPECT_EQ(d.count("meeting-ended"), 2u);
  ASSERT_TRUE(d.finished(1));
  EXPECT_EQ(d.raised, 0);

  // With nothing recorded, the next meeting brings the window forward again.
  d.auto_record(false);
  Helper chromium = d.program("chromium-browser");
  chromium.command("window Weekly sync | Microsoft Teams - Chromium");
  d.pass();
  EXPECT_EQ(d.count("meeting-detected"), 3u);
  EXPECT_EQ(d.raised, 1);
}

}  // namespace
}  // namespace kivo::detection
