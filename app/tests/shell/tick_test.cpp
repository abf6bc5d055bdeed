/*
 * Checks the "recording-tick" event at two levels: single calls on a hand-set source, and the loop
 * on a real recorder. The plain tests fill a ScriptedSource, call recording_tick_once and read
 * back what a RecordingAppHandle collected. The fixture tests give recording_tick_loop a callback
 * in place of a real wait; it can move the virtual clock, toggle the pause or publish the state,
 * and it ends the loop by returning false. The loop calls it before each tick, so a change made
 * there shows in the tick that follows.
 */
#include "shell/tick.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_host.h"
#include "platform/fake/fake_audio.h"
#include "support/test_support.h"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingAppHandle;

// A test sets the fields between ticks and the getters return them as they are at that moment. The
// defaults describe an idle recorder with no app detected and no saving message.
struct ScriptedSource final : TickSource {
  RecorderState now = RecorderState::Idle;
  double elapsed = 0;
  bool is_paused = false, video = false;
  std::optional<std::string> app;
  RecorderState state() const override { return now; }
  double elapsed_seconds() const override { return elapsed; }
  bool paused() const override { return is_paused; }
  bool has_video() const override { return video; }
  std::optional<std::string> detected_app() const override { return app; }
  std::optional<std::string> saving_error() const override { return saving; }
  std::optional<SavingNews> saving_news() const override {
    if (!saving) return std::nullopt;
    // `calm` counts only together with a text: while `saving` is unset there is no news at all.
    return SavingNews{*saving, calm};
  }
  bool live() const override { return has_live; }
  std::optional<std::string> saving;
  bool calm = false;
  bool has_live = false;
};

TEST(RecordingTick, SendsNothingWhileIdleOrStopping) {
  RecordingAppHandle events;
  ScriptedSource source;
  EXPECT_FALSE(recording_tick_once(&source, events));
  source.now = RecorderState::Stopping;
  EXPECT_FALSE(recording_tick_once(&source, events));
  // A null source is answered with false, just as Idle and Stopping are.
  EXPECT_FALSE(recording_tick_once(nullptr, events));
  EXPECT_TRUE(events.events().empty());
}

TEST(RecordingTick, WritesItsKeysInByteOrder) {
  RecordingAppHandle events;
  ScriptedSource source;
  source.now = RecorderState::Recording;
  source.elapsed = 3;
  // This tick leaves the app and the saving text unset, to show that absent values are written as
  // null and their keys are kept.
  ASSERT_TRUE(recording_tick_once(&source, events));
  source.app = "Zoom";
  source.elapsed = 4.25;
  source.video = true;
  source.saving =
      "Microphone is not being saved: the disk is full. Free some space on it; saving goes on by itself "
      "once there is room";
  source.has_live = true;
  ASSERT_TRUE(recording_tick_once(&source, events));
  // The source is the same one, so app, time, video and live carry over from the second tick; only
  // the text and the calm flag change.
  source.saving = "Microphone is recorded again";
  source.calm = true;
  ASSERT_TRUE(recording_tick_once(&source, events));
  auto sent = events.events();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].event, "recording-tick");
  EXPECT_EQ(sent[0].label, "");
  // The payload is compared as text because comparing JSON values would miss the key order and the
  // number form: 3 seconds must come out as 3.0.
  EXPECT_EQ(*json::write_compact(sent[0].payload),
            R"({"detected_app":null,"elapsed_seconds":3.0,"has_video":false,"is_paused":false,"live":false,)"
            R"("saving_calm":false,"saving_error":null})");
  EXPECT_EQ(*json::write_compact(sent[1].payload),
            R"({"detected_app":"Zoom","elapsed_seconds":4.25,"has_video":true,"is_paused":false,"live":true,)"
            R"("saving_calm":false,"saving_error":"Microphone is not being saved: the disk is full. Free some space )"
            R"(on it; saving goes on by itself once there is room"})");
  EXPECT_EQ(*json::write_compact(sent[2].payload),
            R"({"detected_app":"Zoom","elapsed_seconds":4.25,"has_video":true,"is_paused":false,"live":true,)"
            R"("saving_calm":true,"saving_error":"Microphone is recorded again"})");
}

// A real recorder on scripted devices and a virtual clock.
class TickOnRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto dir : {platform::AudioDirection::Output, platform::AudioDirection::Input}) {
      platform::fake::FakeEndpointScript script;
      std::string id = dir == platform::AudioDirection::Output ? "speaker" : "mic";
      script.info = {id, id, dir};
      script.format = {16000, 1};
      script.end = 200ms;
      // At 16,000 frames a second, 320 frames last 20 ms, so the packets at 0, 20 and so on up to
      // 180 ms join without a gap and reach the script's end at 200 ms.
      for (int i = 0; i < 10; ++i) script.packets.push_back({std::chrono::milliseconds(20 * i), 320, false, 0.25f, {}});
      audio->add_endpoint(script);
    }
    audio->set_defaults("speaker", "mic");
    RecorderEnvironment env;
    env.ffmpeg.program = [] { return kivo::testing::fakes_dir() / "fake_ffmpeg_encoder.sh"; };
    env.monotonic_now = [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mono.load())); };
    env.make_audio = [this](const fs::path& s, const fs::path& m, const std::optional<std::string>& sd,
                            const std::optional<std::string>& md) {
      return std::make_unique<audio::AudioCapture>(s, m, sd, md, audio);
    };
    recorder = new_recorder(std::move(env));
    state = std::make_shared<AppState>(AppConfig{}, recorder);
  }
  void TearDown() override {
    // A test that has already called stop() is no longer in Recording, so it is not stopped a
    // second time.
    if (recorder->recorder_state() == RecorderState::Recording) stop();
  }
  // Stops the recording and waits for its finalisation, so no thread outlives the test.
  std::optional<CurrentRecording> stop() {
    // The stop gets a sink of its own, so its status events do not mix with the ticks a test
    // counts.
    auto sink = std::make_shared<RecordingAppHandle>();
    auto stopped = recorder->end_recording(sink);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(recorder->wait_for_captures_stopped(10s));
    // Polls for at most 1000 times 10 ms, about 10 s. The latest event decides: none yet, or the
    // status "encoding", means wait on; any other status ends the wait.
    for (int i = 0; i < 1000; ++i) {
      auto ev = sink->events();
      if (!ev.empty() && ev.back().payload["status"] != "encoding") {
        return stopped ? std::optional<CurrentRecording>(std::move(*stopped)) : std::nullopt;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the finalisation did not end";
    return std::nullopt;
  }
  std::shared_ptr<platform::fake::FakeAudioSystem> audio = std::make_shared<platform::fake::FakeAudioSystem>();
  // Nanoseconds of the virtual clock, starting at 1 s. It is atomic so that another thread can
  // read it while the test moves it.
  std::atomic<std::int64_t> mono{1'000'000'000};
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<AppState> state;
  kivo::testing::TempDir root;
};

// The pages show the tick's time while recording and the stored duration afterwards: one length,
// the pause included, as the recording keeps it.
TEST_F(TickOnRecorder, TicksOnWhilePausedWithTheTimeGrowingToTheLengthTheStopStores) {
  auto events = std::make_shared<RecordingAppHandle>();
  RecordingRequest req;
  req.storage_root = root.path();
  ASSERT_TRUE(recorder->begin_recording(req));
  int sleeps = 0;
  ThreadContext ctx{events, [this] { return state; }, [] {}};
  // Each callback adds one second before its tick. The second call pauses first and the fourth
  // resumes, so ticks 2 and 3 are paused while the time still runs 1, 2, 3, 4, 5. The sixth call
  // returns false without moving the clock.
  recording_tick_loop(ctx, [&] {
    if (sleeps == 5) return false;
    if (sleeps == 1 || sleeps == 3) {
      EXPECT_TRUE(recorder->toggle_recording_pause());
    }
    mono += 1'000'000'000;
    ++sleeps;
    return true;
  });
  auto sent = events->events();
  ASSERT_EQ(sent.size(), 5u);
  const bool paused[] = {false, true, true, false, false};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].payload["is_paused"], paused[i]) << i;
    EXPECT_EQ(sent[i].payload["elapsed_seconds"].get<double>(), static_cast<double>(i + 1)) << i;
  }
  EXPECT_TRUE(sent[4].payload["detected_app"].is_null());
  EXPECT_EQ(sent[4].payload["live"], false);  // no live engine in this rig
  // What the stop stores in metadata.json (the record it answers is the file as saved).
  auto stopped = stop();
  ASSERT_TRUE(stopped);
  // The clock has stood still since the fifth tick, so the stored length must equal that tick's
  // time, with the two paused seconds counted.
  EXPECT_EQ(stopped->metadata.duration_seconds, 5.0);
}

TEST_F(TickOnRecorder, LooksTheStateUpAgainUntilThereIsOne) {
  auto events = std::make_shared<RecordingAppHandle>();
  RecordingRequest req;
  req.storage_root = root.path();
  req.detected_app = "Microsoft Teams";
  ASSERT_TRUE(recorder->begin_recording(req));
  std::shared_ptr<AppState> visible;
  int sleeps = 0;
  ThreadContext ctx{events, [&] { return visible; }, [] {}};
  // The first two passes find no state and send nothing. The third callback publishes it, which
  // gives the single tick, and the fourth ends the loop.
  recording_tick_loop(ctx, [&] {
    if (sleeps == 2) visible = state;
    return ++sleeps <= 3;
  });
  auto sent = events->events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload["detected_app"], "Microsoft Teams");
}

TEST_F(TickOnRecorder, SendsNothingWithoutARecording) {
  auto events = std::make_shared<RecordingAppHandle>();
  int sleeps = 0;
  recording_tick_loop(ThreadContext{events, [this] { return state; }, [] {}}, [&] { return ++sleeps <= 5; });
  EXPECT_TRUE(events->events().empty());
}

}  // namespace
}  // namespace kivo::shell
