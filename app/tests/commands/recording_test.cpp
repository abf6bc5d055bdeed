// The recording commands: the argument fallbacks of a start, the post-stop decision between the
// live transcript and the post-call transcription, and the recorder's state as the pages see it.
#include "commands/recording.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app.h"
#include "commands/call.h"
#include "live/recording_feeder.h"
#include "platform/fake/fake_audio.h"
#include "storage/recording.h"
#include "support/fake_app_handle.h"
#include "support/test_support.h"
#include "transcription/queue.h"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using kivo::testing::FakeAppHandle;
using kivo::testing::TempDir;
using kivo::testing::write_text;
using O = std::optional<std::string>;
using namespace std::chrono_literals;

// The settings all differ from the arguments given further down, so a value taken from the wrong
// place or put in the wrong field shows up.
TEST(StartRecording, AGivenArgumentWinsAndOnlyAnAbsentOneTakesTheSetting) {
  AppConfig c;
  c.storage_dir = "/store";
  c.system_device_id = "sys-setting";
  c.mic_device_id = "mic-setting";
  c.screen_record_default = true;
  c.screen_record_mode = "window";
  c.screen_record_window = "Meeting";
  c.screen_record_fps = 24;

  auto absent =
      recording_request(c, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(absent.storage_root, "/store");
  // The detected app has no setting behind it and stays absent; every other field here falls back
  // to the configuration.
  EXPECT_EQ(absent.detected_app, std::nullopt);
  EXPECT_EQ(absent.system_device_id, "sys-setting");
  EXPECT_EQ(absent.mic_device_id, "mic-setting");
  EXPECT_TRUE(absent.screen_recording);
  EXPECT_EQ(absent.screen_mode, "window");
  EXPECT_EQ(absent.window_title, "Meeting");
  EXPECT_EQ(absent.frame_rate, 24u);

  // An empty text is an answer too.
  auto given = recording_request(c, O("Zoom"), O(""), O("mic-arg"), false, O(""), O(""));
  EXPECT_EQ(given.detected_app, "Zoom");
  EXPECT_EQ(given.system_device_id, "");
  EXPECT_EQ(given.mic_device_id, "mic-arg");
  // The setting is true and the argument false, so the choice must rest on whether an argument was
  // given and not on whether it is true. The empty texts test the same rule for strings.
  EXPECT_FALSE(given.screen_recording);
  EXPECT_EQ(given.screen_mode, "");
  EXPECT_EQ(given.window_title, "");

  // With neither an argument nor a setting, device and window stay absent, which remains distinct
  // from an empty text. The screen mode has a default of its own.
  AppConfig bare;
  auto none =
      recording_request(bare, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(none.system_device_id, std::nullopt);
  EXPECT_EQ(none.window_title, std::nullopt);
  EXPECT_FALSE(none.screen_recording);
  EXPECT_EQ(none.screen_mode, "desktop");
}

// The decision after a stop: keep the live transcript, queue a post-call transcription, or do
// nothing, by whether a live result was awaited, what storing it gave and whether an engine is
// ready.
TEST(PostStop, DecidesBetweenTheLiveTranscriptAndThePostCallTranscription) {
  enum class Live { None, Phrases, Empty, Error };
  struct Case {
    Live live;
    bool engine_ready;
    std::vector<std::string> statuses;
  };
  // Stored phrases end in "complete" whether an engine is ready or not. The other three live
  // outcomes behave alike: "queued" with an engine, and no status at all without one.
  const std::vector<Case> cases = {
      {Live::None, true, {"queued"}},       {Live::None, false, {}},         {Live::Phrases, true, {"complete"}},
      {Live::Phrases, false, {"complete"}}, {Live::Empty, true, {"queued"}}, {Live::Empty, false, {}},
      {Live::Error, true, {"queued"}},      {Live::Error, false, {}},
  };
  for (const auto& c : cases) {
    // Numbers the cases from 0 to 7 in a failure message: Phrases without an engine is 1 * 2 + 0 =
    // 2, Error with one is 3 * 2 + 1 = 7.
    SCOPED_TRACE(static_cast<int>(c.live) * 2 + c.engine_ready);
    TempDir tmp;
    fs::create_directories(tmp / "models");
    // The model file is the one thing that differs between a ready engine and one that is not,
    // since the program probe below succeeds in both. Five bytes are enough for this check.
    if (c.engine_ready) write_text(tmp / "models" / "ggml-base.bin", "model");
    auto state = std::make_shared<AppState>(AppConfig{});
    transcription::QueueEnvironment env;
    env.probe_program = [] { return true; };
    // Drops the worker, so a queued job stays queued and no later status mixes with the one under
    // test.
    env.start_thread = [](std::function<void()>) {};  // the job itself is not the point here
    state->transcription_queue =
        transcription::new_transcription_queue(tmp.path(), "en", "base", "whisper", std::nullopt, env);
    auto app = std::make_shared<FakeAppHandle>();

    PostStop job;
    job.recording.folder = tmp / "recordings" / "rec";
    job.state = state;
    job.app = app;
    int saves = 0;
    if (c.live != Live::None) {
      // The result is sent before the decision runs, so the wait for the live engine ends at once.
      // In the None cases the receiver stays unset and no saver is installed.
      auto [sender, receiver] = live::LiveResultChannel::make();
      sender.send();
      job.live_result.emplace(std::move(receiver));
      job.options.save_live_transcript =
          [&, live = c.live](const fs::path& folder) -> std::expected<std::size_t, std::string> {
        // The saver must be given the recording's folder, whose last part, "rec", is also the name
        // in the status event.
        EXPECT_EQ(folder, tmp / "recordings" / "rec");
        ++saves;
        // Three phrases, no phrases and an error are the answers that tell the cases apart. An
        // error is handled like an empty transcript: it does not stop the post-call transcription.
        if (live == Live::Phrases) return 3;
        if (live == Live::Empty) return 0;
        return std::unexpected(std::string("live.jsonl unreadable"));
      };
    }
    // Runs on this thread and returns once the decision is made, so the events can be read
    // directly afterwards.
    finish_live_transcript(std::move(job));

    std::vector<std::string> statuses;
    for (const auto& e : app->events_named("transcription-status")) {
      statuses.push_back(e.payload["status"]);
      EXPECT_EQ(e.payload["dir_name"], "rec");
    }
    EXPECT_EQ(statuses, c.statuses);
    // Without a live result there is nothing to store; with one, storing is tried exactly once,
    // even when it fails.
    EXPECT_EQ(saves, c.live == Live::None ? 0 : 1);
    if (c.live == Live::Phrases) {
      // The payload carries "error" as null on success as well, so a page can read that key
      // without testing for it.
      EXPECT_EQ(app->events_named("transcription-status")[0].payload.dump(),
                R"({"dir_name":"rec","error":null,"status":"complete"})");
    }
  }
}

TEST(PostStop, ALiveEngineThatNeverReportsDelaysTheDecisionOnlyByTheWait) {
  auto state = std::make_shared<AppState>(AppConfig{});
  auto app = std::make_shared<FakeAppHandle>();
  // The sender stays in scope to the end of the test and sends nothing, so the receiver sees
  // neither a result nor a closed channel and is left with the 1 ms limit.
  auto [sender, receiver] = live::LiveResultChannel::make();
  PostStop job;
  job.recording.folder = "/r/rec";
  job.state = state;
  job.app = app;
  job.live_result.emplace(std::move(receiver));
  job.options.live_wait = std::chrono::milliseconds(1);
  bool saved = false;
  // Running out of time does not skip the saver: phrases that reached the disk before the limit
  // are still used, and the two reported here lead to a single status.
  job.options.save_live_transcript = [&](const fs::path&) -> std::expected<std::size_t, std::string> {
    saved = true;
    return 2;
  };
  finish_live_transcript(std::move(job));
  EXPECT_TRUE(saved);
  EXPECT_EQ(app->events_named("transcription-status").size(), 1u);
}

// A live session whose engine ends at once; it notes when the finalise thread finished it.
class QuickLiveSession final : public live::LiveSessionHandle {
 public:
  // The flag is shared with the fixture because the session itself is handed over to the recorder
  // and is out of the test's reach by the time it finishes.
  explicit QuickLiveSession(std::shared_ptr<std::atomic<bool>> finished) : finished_(std::move(finished)) {}
  // Both feeders write to the same log, which the session keeps alive along with them.
  std::pair<live::LiveFeederPtr, live::LiveFeederPtr> take_feeders() override {
    return {live::testing::recording_feeder(log_), live::testing::recording_feeder(log_)};
  }
  std::shared_ptr<live::LiveSessionShared> shared() const override { return nullptr; }
  // Called on the finalise thread while the test reads the flag from its own, hence the atomic.
  void finish() override { finished_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> finished_;
  std::shared_ptr<live::testing::FeederLog> log_ = std::make_shared<live::testing::FeederLog>();
};

// stop_recording_core on a real recorder over scripted sound devices, with the post-stop thread
// run on the stopping thread and a transcription engine ready (its jobs stay queued).
class StopCore : public ::testing::Test {
 protected:
  // Builds a recorder whose sound system and encoder are fakes, then a state with a ready
  // transcription queue. Nothing is recorded yet; each test sets its options and begins the
  // recording itself.
  void SetUp() override {
    auto audio = std::make_shared<platform::fake::FakeAudioSystem>();
    for (auto [id, dir] :
         {std::pair{"speaker", platform::AudioDirection::Output}, std::pair{"mic", platform::AudioDirection::Input}}) {
      platform::fake::FakeEndpointScript script;
      script.info = {id, id, dir};
      script.format = {16000, 1};
      script.end = 10s;
      audio->add_endpoint(script);
    }
    audio->set_defaults("speaker", "mic");
    RecorderEnvironment env;
    // A script is installed under the name ffmpeg in a folder of its own, so encoding does not
    // depend on a real one being present.
    const fs::path ffmpeg =
        kivo::testing::fake_program(bin.path(), "ffmpeg", kivo::testing::fakes_dir() / "fake_ffmpeg_encoder.sh");
    env.ffmpeg.program = [ffmpeg] { return ffmpeg; };
    // The lambda holds its own reference to the fake sound system, which would otherwise be gone
    // when SetUp returns.
    env.make_audio = [audio](const fs::path& s, const fs::path& m, const std::optional<std::string>& sd,
                             const std::optional<std::string>& md) {
      return std::make_unique<audio::AudioCapture>(s, m, sd, md, audio);
    };
    recorder = new_recorder(std::move(env));
    // Reads with_live_session when the recording begins, so a test can clear it beforehand. A null
    // result means a recording without a live session.
    recorder->set_on_recording_started([this](const fs::path&) -> std::unique_ptr<live::LiveSessionHandle> {
      if (!with_live_session) return nullptr;
      return std::make_unique<QuickLiveSession>(live_finished);
    });
    AppConfig config;
    config.storage_dir = storage.path();
    // Makes a stored live transcript stand in for the post-call one; this is the setting under
    // which a stop waits for the live engine.
    config.live_replaces_post_call = true;
    state = std::make_shared<AppState>(config, recorder);
    fs::create_directories(models / "models");
    write_text(models / "models" / "ggml-base.bin", "model");
    transcription::QueueEnvironment qenv;
    qenv.probe_program = [] { return true; };
    qenv.start_thread = [](std::function<void()>) {};
    state->transcription_queue =
        transcription::new_transcription_queue(models.path(), "en", "base", "whisper", std::nullopt, qenv);
    // Runs the post-stop work inside the stop itself, so the statuses are complete when
    // stop_recording_core returns. The live session is finished on the recorder's own thread, so
    // waiting for it here does not block it.
    options.start_thread = [](std::function<void()> body) { body(); };
    // An upper limit for a slow machine; the wait ends as soon as the live engine has finished.
    options.live_wait = 30s;
  }
  // Looks at the current handle, so each test in this fixture must have stopped a recording with
  // it; otherwise the wait lasts its 30 seconds and the check fails.
  void TearDown() override {
    // The finalise thread encodes past the stop; the folders must outlive it.
    EXPECT_TRUE(app->wait_for_event("encoding-status", 2, 30s));
  }

  RecordingRequest request() const {
    RecordingRequest r;
    r.storage_root = storage.path();
    return r;
  }

  // The statuses in the order they were sent, taken from the handle in use now.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : app->events_named("transcription-status")) out.push_back(e.payload["status"]);
    return out;
  }

  // The folders are declared before the recorder and the state and so are removed after the
  // fixture has let go of both.
  TempDir storage;
  TempDir models;
  TempDir bin;
  bool with_live_session = true;
  std::shared_ptr<std::atomic<bool>> live_finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<AppState> state;
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
  PostStopOptions options;
};

// The live session is asked about before the stop (which hands it to the finalise thread) and
// the receiver is taken after it (which makes it): the saver then runs once the live engine has
// finished, and a stored live transcript is the transcript.
TEST_F(StopCore, WithTheLiveTranscriptReplacingThePostCallOneItWaitsForTheLiveEngineAndKeepsItsText) {
  // Four stored phrases make the transcript complete; zero shows that having waited for the engine
  // is not enough and the recording is queued. Both rounds use the same recorder, so it must be
  // able to start again after a stop.
  for (std::size_t phrases : {std::size_t{4}, std::size_t{0}}) {
    SCOPED_TRACE(phrases);
    // A new handle and a cleared flag keep the first round's events and its finished engine from
    // satisfying the checks of the second.
    app = std::make_shared<FakeAppHandle>();
    live_finished->store(false);
    ASSERT_TRUE(recorder->begin_recording(request()));
    std::vector<fs::path> saved_folders;
    bool engine_had_finished = false;
    options.save_live_transcript = [&](const fs::path& folder) -> std::expected<std::size_t, std::string> {
      saved_folders.push_back(folder);
      // Takes the flag at the moment the saver runs. Reading it after the stop would prove nothing
      // about the order of the two.
      engine_had_finished = live_finished->load();
      return phrases;
    };
    auto stopped = stop_recording_core(state, app, options);
    ASSERT_TRUE(stopped) << stopped.error().to_string();
    EXPECT_EQ(saved_folders, std::vector<fs::path>{stopped->folder});
    EXPECT_TRUE(engine_had_finished);
    // Phrases stored: the transcript is complete and nothing is queued. None: post-call.
    EXPECT_EQ(statuses(), phrases > 0 ? std::vector<std::string>{"complete"} : std::vector<std::string>{"queued"});
    // The next round replaces the handle, and TearDown waits on the last one alone, so the
    // encoding of this round has to end here.
    ASSERT_TRUE(app->wait_for_event("encoding-status", 2, 30s));
  }
}

// The setting still prefers a live transcript, yet without a session there is none to wait for.
// The saver would report three phrases, so a wrong call would show up as "complete" too.
TEST_F(StopCore, WithoutALiveSessionAtTheStopTheRecordingIsQueuedAtOnce) {
  with_live_session = false;
  ASSERT_TRUE(recorder->begin_recording(request()));
  bool saver_ran = false;
  options.save_live_transcript = [&](const fs::path&) -> std::expected<std::size_t, std::string> {
    saver_ran = true;
    return 3;
  };
  ASSERT_TRUE(stop_recording_core(state, app, options));
  EXPECT_FALSE(saver_ran);
  EXPECT_EQ(statuses(), std::vector<std::string>{"queued"});
}

TEST_F(StopCore, AStopWhoseDurationCannotBeStoredAnswersTheStorageErrorAndStillQueuesTheRecording) {
  with_live_session = false;
  ASSERT_TRUE(recorder->begin_recording(request()));
  // The name has to be read while the recording runs, as it is needed to find the folder before
  // the stop.
  auto dir = recorder->current_recording_dir_name();
  ASSERT_TRUE(dir);
  // A folder where metadata.json belongs: neither the update nor the rewrite can replace it.
  const fs::path metadata = storage / kRecordingsDir / *dir / kMetadataFile;
  fs::remove(metadata);
  // The inner folder keeps the outer one from being empty, so neither a rename over it nor a plain
  // remove can clear it away.
  fs::create_directories(metadata / "held");
  auto stopped = stop_recording_core(state, app, options);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().to_string().starts_with("Storage error: ")) << stopped.error().to_string();
  // The error answer does not leave the recorder stuck: it is idle again, and the sound already
  // recorded still goes on to transcription under its own folder name.
  EXPECT_EQ(recorder->recorder_state(), RecorderState::Idle);
  EXPECT_EQ(statuses(), std::vector<std::string>{"queued"});
  ASSERT_EQ(app->events_named("transcription-status").size(), 1u);
  EXPECT_EQ(app->events_named("transcription-status")[0].payload["dir_name"], *dir);
}

class RecordingCommands : public ::testing::Test {
 protected:
  // The default environment brings no sound devices, so these tests cover what the commands answer
  // without a recording. The dispatcher is built from state and app and must stay declared after
  // them.
  std::shared_ptr<AppState> state = std::make_shared<AppState>(AppConfig{}, new_recorder(RecorderEnvironment{}));
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
  Dispatcher dispatcher{state, app};
};

// The idle state is compared as text, which fixes the key order and shows that absent values are
// sent as null and not left out. The refused calls must not send a transcription status either.
TEST_F(RecordingCommands, WhileIdleTheStateIsIdleAndStopsAndTogglesAreRefused) {
  EXPECT_EQ(
      testing::resolved(testing::call(dispatcher, "get_recording_state")),
      R"({"state":"idle","elapsed_seconds":0.0,"detected_app":null,"is_paused":false,"has_video":false,"dir_name":null})");
  EXPECT_EQ(testing::rejection(testing::call(dispatcher, "stop_recording")), "Not recording");
  EXPECT_EQ(testing::rejection(testing::call(dispatcher, "toggle_video", R"({"screenMode":null})")), "Not recording");
  EXPECT_TRUE(app->events_named("transcription-status").empty());
}

// The two lists treat a missing system differently: the devices are refused with a reason, while
// the windows resolve to an empty list that a page can show as it is.
TEST_F(RecordingCommands, WithoutASoundSystemTheDeviceListSaysSoAndTheWindowListIsEmpty) {
  EXPECT_EQ(testing::rejection(testing::call(dispatcher, "list_audio_devices")),
            "No audio device found: no sound system");
  EXPECT_EQ(testing::resolved(testing::call(dispatcher, "list_capturable_windows")), "[]");
}

}  // namespace
}  // namespace kivo::commands
