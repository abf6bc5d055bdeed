// The five commands whose bodies live beside the bridge, called as the pages call them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "app.h"
#include "commands/call.h"
#include "detection/scan.h"
#include "network_log.h"
#include "platform/fake/fake_audio.h"
#include "recorder.h"
#include "support/fake_app_handle.h"
#include "support/test_support.h"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::TempDir;
using testing::call;
using testing::rejection;
using testing::resolved;

// State and handle exist from construction, but the dispatcher only after start(), so a test can
// first put its scanner or recorder into the state. The state is shared by pointer, which lets a
// test change settings after start() as well. The dispatcher is declared last and is therefore
// destroyed first, while its state and handle are still held here.
struct App {
  std::shared_ptr<AppState> state = std::make_shared<AppState>(AppConfig{});
  std::shared_ptr<kivo::testing::FakeAppHandle> handle = std::make_shared<kivo::testing::FakeAppHandle>();
  std::unique_ptr<Dispatcher> dispatcher;
  void start() { dispatcher = std::make_unique<Dispatcher>(state, handle, DispatcherOptions{.pool_threads = 2}); }
};

// Answers whatever found holds at the time of the pass and counts the passes, so a test can tell
// an empty answer from a pass that was not made. There is no lock: the tests touch found and
// passes only between calls that have been answered.
class ScriptedScanner final : public detection::MeetingScanner {
 public:
  std::vector<detection::DetectedMeeting> found;
  int passes = 0;
  std::vector<detection::DetectedMeeting> scan_for_meetings() override {
    ++passes;
    return found;
  }
};

TEST(InlineCommands, TheNetworkLogIsAnsweredOldestFirstAndEmptiedByClearing) {
  App app;
  app.start();
  // The log belongs to the process, not to the App made here, so entries left by earlier tests in
  // the same run have to go first.
  network_log_clear();
  EXPECT_EQ(resolved(call(*app.dispatcher, "get_network_log")), "[]");
  log_network_request("https://api.example.com/v1", "Calendar sync", "GET", 200);
  log_network_request("127.0.0.1:11434", "Summary", "POST", std::nullopt);
  // An argument the command does not know is passed on purpose: it must not turn the answer into a
  // rejection.
  auto answer = call(*app.dispatcher, "get_network_log", R"({"ignored":true})");
  ASSERT_TRUE(answer) << answer.error();
  // The times of the entries cannot be known beforehand. They are taken from the snapshot and put
  // into the expected text, which leaves order, field names and the null status to be compared
  // literally.
  auto entries = network_log_snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(*answer, "[{\"timestamp\":\"" + time::format_rfc3339(entries[0].timestamp) +
                         R"(","destination":"https://api.example.com/v1","purpose":"Calendar sync","method":"GET",)"
                         R"("status":200},{"timestamp":")" +
                         time::format_rfc3339(entries[1].timestamp) +
                         R"(","destination":"127.0.0.1:11434","purpose":"Summary","method":"POST","status":null}])");
  EXPECT_EQ(resolved(call(*app.dispatcher, "clear_network_log")), "null");
  EXPECT_EQ(resolved(call(*app.dispatcher, "get_network_log")), "[]");
}

TEST(InlineCommands, DetectMeetingsAnswersOnePassInItsOrder) {
  App app;
  auto scanner = std::make_shared<ScriptedScanner>();
  app.state->meeting_scanner = scanner;
  app.start();
  // An installed scanner that finds nothing gives an empty list, and this still counts as a pass,
  // hence the two passes expected at the end.
  EXPECT_EQ(resolved(call(*app.dispatcher, "detect_meetings")), "[]");
  scanner->found = {{"Microsoft Teams", "Weekly | Microsoft Teams", 812}, {"Zoom", std::nullopt, 77}};
  EXPECT_EQ(resolved(call(*app.dispatcher, "detect_meetings")),
            R"([{"app":"Microsoft Teams","window_title":"Weekly | Microsoft Teams","pid":812},)"
            R"({"app":"Zoom","window_title":null,"pid":77}])");
  EXPECT_EQ(scanner->passes, 2);
}

// A pass asks the sound server and the X display; while one of them stalls, the window's thread
// that made the call goes on.
TEST(InlineCommands, DetectMeetingsReturnsToTheCallerBeforeAStalledPassEnds) {
  // Holds its pass open until resume() is called, which makes the stall certain instead of a
  // matter of timing.
  struct StalledScanner final : detection::MeetingScanner {
    std::mutex mutex;
    std::condition_variable changed;
    bool stalled = true;
    std::vector<detection::DetectedMeeting> scan_for_meetings() override {
      std::unique_lock g(mutex);
      // The condition is checked before sleeping, so a resume() that comes before the pass has
      // begun is not lost. The limit of 10 s lets the pass end even if nobody resumes it.
      changed.wait_for(g, 10s, [this] { return !stalled; });
      return {{"Zoom", std::nullopt, 77}};
    }
    void resume() {
      std::lock_guard g(mutex);
      stalled = false;
      changed.notify_all();
    }
  };
  App app;
  auto scanner = std::make_shared<StalledScanner>();
  app.state->meeting_scanner = scanner;
  app.start();
  // Test and callback share the promise, so it outlives the test body if an assertion returns
  // early while the pass is still running.
  auto answer = std::make_shared<std::promise<Outcome>>();
  auto answered = answer->get_future();
  ASSERT_TRUE(app.dispatcher->invoke_handler("detect_meetings", "{}",
                                             [answer](Outcome o) { answer->set_value(std::move(o)); }));
  // A wait of zero only asks for the present state. Had the pass run inside invoke_handler, that
  // call would have come back after the 10 s limit with the answer already set.
  EXPECT_NE(answered.wait_for(0s), std::future_status::ready) << "the pass ran on the caller's thread";
  scanner->resume();
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(resolved(answered.get()), R"([{"app":"Zoom","window_title":null,"pid":77}])");
}

// The scanner has a meeting ready, so the empty list can only come from the setting, and passes ==
// 0 shows that the scanner was not even asked. Replacing the settings under the running dispatcher
// then gives the meeting, so the setting is read at each call and not kept from start().
TEST(InlineCommands, DetectMeetingsLooksAtNothingWhileDetectionIsOff) {
  App app;
  auto scanner = std::make_shared<ScriptedScanner>();
  scanner->found = {{"Zoom", "Zoom Meeting", 77}};
  app.state->meeting_scanner = scanner;
  AppConfig off;
  off.detection_enabled = false;
  app.state->settings.replace(off);
  app.start();
  EXPECT_EQ(resolved(call(*app.dispatcher, "detect_meetings")), "[]");
  EXPECT_EQ(scanner->passes, 0);
  AppConfig on;
  app.state->settings.replace(on);
  EXPECT_EQ(resolved(call(*app.dispatcher, "detect_meetings")),
            R"([{"app":"Zoom","window_title":"Zoom Meeting","pid":77}])");
  EXPECT_EQ(scanner->passes, 1);
}

TEST(InlineCommands, DetectMeetingsSaysSoWhenNoDetectionIsInstalled) {
  App app;
  app.start();
  // A missing scanner is a rejection, unlike the empty list given when detection is off or finds
  // nothing.
  EXPECT_EQ(rejection(call(*app.dispatcher, "detect_meetings")), "Meeting detection is not available");
}

TEST(InlineCommands, TranscriptionCapabilitiesAskWhetherWhisperCanRun) {
  App app;
  app.start();
  TempDir empty;
  {
    // The guard holds PATH at an empty folder until its block ends; the next block then points it
    // at the fakes. Both calls go to the same dispatcher, so the second answer also shows that the
    // first was not remembered. The default engine stays the same either way.
    kivo::testing::EnvGuard path("PATH", empty.path().string());
    EXPECT_EQ(resolved(call(*app.dispatcher, "get_transcription_capabilities")),
              R"({"apple_speech_available":false,"whisper_available":false,"default_engine":"whisper"})");
  }
  {
    kivo::testing::EnvGuard path("PATH", kivo::testing::fakes_dir().string());
    EXPECT_EQ(resolved(call(*app.dispatcher, "get_transcription_capabilities")),
              R"({"apple_speech_available":false,"whisper_available":true,"default_engine":"whisper"})");
  }
}

TEST(InlineCommands, TogglePauseWithoutARecordingAnswersNotRecording) {
  App app;
  app.start();
  // No recorder at all and a recorder that is idle must give the same rejection. The paused
  // argument in the second call makes no difference.
  EXPECT_EQ(rejection(call(*app.dispatcher, "toggle_pause")), "Not recording");
  app.state->recorder = new_recorder(RecorderEnvironment{});
  EXPECT_EQ(rejection(call(*app.dispatcher, "toggle_pause", R"({"paused":true})")), "Not recording");
}

// A script of ten packets without gaps: at 16000 a second, 320 samples last 20 ms, which is the
// step between packets, and 10 x 20 ms reaches the end at 200 ms.
platform::fake::FakeEndpointScript endpoint(std::string id, platform::AudioDirection dir) {
  platform::fake::FakeEndpointScript s;
  s.info = {id, id, dir};
  s.format = {16000, 1};
  s.end = 200ms;
  for (int i = 0; i < 10; ++i) s.packets.push_back({std::chrono::milliseconds(20 * i), 320, false, 0.25f, {}});
  return s;
}

TEST(InlineCommands, TogglePauseDuringARecordingAnswersTheNewPausedValue) {
  TempDir root;
  auto audio = std::make_shared<platform::fake::FakeAudioSystem>();
  audio->add_endpoint(endpoint("speaker", platform::AudioDirection::Output));
  audio->add_endpoint(endpoint("mic", platform::AudioDirection::Input));
  audio->set_defaults("speaker", "mic");
  RecorderEnvironment env;
  env.ffmpeg.program = [] { return kivo::testing::fakes_dir() / "fake_ffmpeg_encoder.sh"; };
  // The lambda keeps its own share of the fake sound system, so each capture made through this
  // environment uses the two scripted endpoints. The short writer period matches the 20 ms
  // packets.
  env.make_audio = [audio](const fs::path& s, const fs::path& m, const std::optional<std::string>& sd,
                           const std::optional<std::string>& md) {
    audio::CaptureTiming timing;
    timing.writer_period = 20ms;
    return std::make_unique<audio::AudioCapture>(s, m, sd, md, audio, timing);
  };
  App app;
  app.state->recorder = new_recorder(std::move(env));
  app.start();
  RecordingRequest request;
  request.storage_root = root.path();
  // The recording is started on the recorder itself, so toggle_pause is the one command under test
  // here.
  ASSERT_TRUE(app.state->recorder->begin_recording(request));

  // Without arguments the command flips the value and answers the new one: false becomes true,
  // then true becomes false. The recorder is asked each time to show that answer and state agree.
  EXPECT_EQ(resolved(call(*app.dispatcher, "toggle_pause")), "true");
  EXPECT_TRUE(app.state->recorder->paused());
  EXPECT_EQ(resolved(call(*app.dispatcher, "toggle_pause")), "false");
  EXPECT_FALSE(app.state->recorder->paused());

  auto stopped = app.state->recorder->end_recording(app.handle);
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_EQ(rejection(call(*app.dispatcher, "toggle_pause")), "Not recording");
  // Waits for the second encoding-status event while the storage root and the state still exist;
  // both go when the test returns.
  EXPECT_TRUE(app.handle->wait_for_event("encoding-status", 2, 30s));
}

}  // namespace
}  // namespace kivo::commands
