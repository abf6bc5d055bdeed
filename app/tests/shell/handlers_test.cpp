#include "shell/handlers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/fake/fake_audio.h"
#include "support/test_support.h"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct FakeDesktop final : DesktopActions {
  bool has_main = true;
  std::vector<std::string> calls;
  // Only the label main can exist, and has_main switches that off. The other calls record without
  // checking, so a handler that acted on a window that is not there would show up in calls.
  bool exists(std::string_view label) const override { return has_main && label == "main"; }
  void show(std::string_view l) override { calls.push_back("show " + std::string(l)); }
  void unminimize(std::string_view l) override { calls.push_back("unminimize " + std::string(l)); }
  void focus(std::string_view l) override { calls.push_back("focus " + std::string(l)); }
  void hide(std::string_view l) override { calls.push_back("hide " + std::string(l)); }
  void emit_all(std::string_view event, const json::Ordered& payload) override {
    calls.push_back("emit " + std::string(event) + " " + payload.dump());
  }
  void quit() override { calls.push_back("quit"); }
};

TEST(TrayMenu, ActsOnEachItemById) {
  // Ids must match to the letter: Open with a capital and open with a trailing space both do
  // nothing. The order of calls counts too, since the vectors are compared element by element.
  struct Case {
    const char* id;
    std::vector<std::string> calls;
  } cases[] = {
      {"toggle_record", {"emit tray-toggle-record null"}},
      {"open", {"show main", "unminimize main", "focus main"}},
      {"quit", {"quit"}},
      {"status", {}},
      {"Open", {}},
      {"open ", {}},
      {"", {}},
      {"kivo-tray", {}},
  };
  for (const auto& c : cases) {
    FakeDesktop d;
    on_tray_menu_event(d, c.id);
    EXPECT_EQ(d.calls, c.calls) << c.id;
  }
}

TEST(TrayMenu, BringsNoWindowForwardWhenThereIsNone) {
  FakeDesktop d;
  d.has_main = false;
  on_tray_menu_event(d, "open");
  on_tray_icon_event(d, TrayIconEvent::MiddleClick);
  EXPECT_TRUE(d.calls.empty());
}

TEST(TrayIcon, OnlyTheMiddleClickBringsTheWindowForward) {
  FakeDesktop d;
  on_tray_icon_event(d, TrayIconEvent::Scroll);
  EXPECT_TRUE(d.calls.empty());
  on_tray_icon_event(d, TrayIconEvent::MiddleClick);
  EXPECT_EQ(d.calls, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
}

TEST(MainWindow, ACloseRequestHidesTheWindowInstead) {
  FakeDesktop d;
  // The result separates the two cases: true for the close that was turned into hiding, false for
  // the event that was left alone.
  EXPECT_TRUE(on_main_window_event(d, MainWindowEvent::CloseRequested));
  EXPECT_EQ(d.calls, (std::vector<std::string>{"hide main"}));
  FakeDesktop other;
  EXPECT_FALSE(on_main_window_event(other, MainWindowEvent::Other));
  EXPECT_TRUE(other.calls.empty());
}

// Quitting, with a recorder on scripted devices.
class Quit : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto dir : {platform::AudioDirection::Output, platform::AudioDirection::Input}) {
      platform::fake::FakeEndpointScript script;
      std::string id = dir == platform::AudioDirection::Output ? "speaker" : "mic";
      script.info = {id, id, dir};
      script.format = {16000, 1};
      script.end = 200ms;
      // At 16000 frames a second, 320 frames last 20 ms. Ten packets starting at 0, 20 and so on
      // up to 180 ms therefore fill the script without a gap and end at the 200 ms set above.
      for (int i = 0; i < 10; ++i) script.packets.push_back({std::chrono::milliseconds(20 * i), 320, false, 0.25f, {}});
      audio->add_endpoint(script);
    }
    audio->set_defaults("speaker", "mic");
    RecorderEnvironment env;
    env.ffmpeg.program = [] { return kivo::testing::fakes_dir() / "fake_ffmpeg_encoder.sh"; };
    env.make_audio = [this](const fs::path& s, const fs::path& m, const std::optional<std::string>& sd,
                            const std::optional<std::string>& md) {
      return std::make_unique<audio::AudioCapture>(s, m, sd, md, audio);
    };
    // The recorder's own threads (the finalise after a stop) are joined before the test ends:
    // one still running while the test program exits would run into its destroyed statics.
    env.start_thread = [this](std::function<void()> body) {
      std::lock_guard g(threads_mutex);
      recorder_threads.emplace_back(std::move(body));
    };
    recorder = new_recorder(std::move(env));
    state = std::make_shared<AppState>(AppConfig{}, recorder);
    plan.state = [this] { return state; };
    // There is room for one thread only: assigning over a std::thread that is still joinable ends
    // the program, so a test may start one detached body at most.
    plan.run_detached = [this](std::function<void()> body) { waiter = std::thread(std::move(body)); };
    plan.exit = [this](int code) {
      std::lock_guard g(mutex);
      exit_code = code;
      // True when the system track does not exist or the recorder reports its captures stopped.
      // The check uses a wait of zero, so it does not hold up the exit while the mutex is held.
      stopped_when_exiting = !fs::exists(folder / "_recording_system.wav") || closed_wav();
      exited.notify_all();
    };
    plan.wait_limit = 5s;
  }
  void TearDown() override {
    // The waiter goes first, because the exit callback it may run uses the fixture's mutex, folder
    // and recorder. It also has to be joined before the destructors run, as destroying a joinable
    // std::thread ends the program.
    if (waiter.joinable()) waiter.join();
    recorder->wait_for_captures_stopped(10s);
    // Each thread is taken out under the lock but joined outside it. Should a running body start
    // another recorder thread, start_thread needs the same lock, and joining while holding it
    // would deadlock. The loop goes on until the list is found empty, so late arrivals are joined
    // as well.
    for (;;) {
      std::thread t;
      {
        std::lock_guard g(threads_mutex);
        if (recorder_threads.empty()) break;
        t = std::move(recorder_threads.back());
        recorder_threads.pop_back();
      }
      t.join();
    }
  }
  bool closed_wav() const { return recorder->wait_for_captures_stopped(0ms); }
  std::optional<int> wait_exit() {
    std::unique_lock g(mutex);
    // The condition is checked before waiting, so an exit that has already happened is not missed.
    // After 10 s without one the result is empty, and the comparison with 0 fails instead of
    // hanging.
    exited.wait_for(g, 10s, [&] { return exit_code.has_value(); });
    return exit_code;
  }

  std::shared_ptr<platform::fake::FakeAudioSystem> audio = std::make_shared<platform::fake::FakeAudioSystem>();
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<AppState> state;
  kivo::testing::TempDir root;
  QuitPlan plan;
  std::thread waiter;
  std::mutex threads_mutex;
  std::vector<std::thread> recorder_threads;
  std::mutex mutex;
  std::condition_variable exited;
  std::optional<int> exit_code;
  bool stopped_when_exiting = false;
  fs::path folder;
  std::vector<std::string> commands;
};

TEST_F(Quit, ExitsAtOnceWhenNothingRecords) {
  plan.commands = [this](std::string_view name, std::string_view, commands::Responder) {
    commands.emplace_back(name);
    return true;
  };
  quit_application(plan);
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_TRUE(commands.empty());
}

TEST_F(Quit, StopsARunningRecordingAndExitsOnceItsCapturesEnded) {
  RecordingRequest req;
  req.storage_root = root.path();
  ASSERT_TRUE(recorder->begin_recording(req));
  std::string args_seen;
  plan.commands = [this, &args_seen](std::string_view name, std::string_view args, commands::Responder respond) {
    commands.emplace_back(name);
    args_seen = args;
    auto stopped = recorder->end_recording(nullptr);
    // The folder is noted before the answer is sent, because the exit callback looks in it for the
    // system track.
    if (stopped) folder = stopped->folder;
    // The answer comes from another thread, as an asynchronous command's does.
    std::thread([respond, ok = stopped.has_value()] { respond(ok ? std::expected<std::string, std::string>("null") : std::unexpected(std::string("Not recording"))); }).detach();
    return true;
  };
  quit_application(plan);
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_EQ(commands, (std::vector<std::string>{"stop_recording"}));
  EXPECT_EQ(args_seen, "{}");
  EXPECT_TRUE(stopped_when_exiting);
  EXPECT_EQ(recorder->recorder_state(), RecorderState::Idle);
}

TEST_F(Quit, ExitsAfterTheLimitWhenTheStopNeverAnswers) {
  RecordingRequest req;
  req.storage_root = root.path();
  ASSERT_TRUE(recorder->begin_recording(req));
  plan.wait_limit = 50ms;
  // The command is accepted but its responder is dropped, so only the limit can end the wait.
  plan.commands = [](std::string_view, std::string_view, commands::Responder) { return true; };
  const auto start = std::chrono::steady_clock::now();
  quit_application(plan);
  EXPECT_EQ(wait_exit(), 0);
  // The bound leaves a slow machine plenty of room beyond 50 ms, yet would fail if the fixture's
  // own limit of 5 s were still in force.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // No command ended the recording, so it is still running here. Ending it lets TearDown wait for
  // the captures and join the recorder's threads.
  ASSERT_TRUE(recorder->end_recording(nullptr));
}

TEST_F(Quit, ExitsWhenThereIsNoStopCommand) {
  RecordingRequest req;
  req.storage_root = root.path();
  ASSERT_TRUE(recorder->begin_recording(req));
  // False without a call to the responder means that no answer will come, so quitting must not
  // wait for one to arrive.
  plan.commands = [](std::string_view, std::string_view, commands::Responder) { return false; };
  quit_application(plan);
  EXPECT_EQ(wait_exit(), 0);
  ASSERT_TRUE(recorder->end_recording(nullptr));
}

}  // namespace
}  // namespace kivo::shell
