/*
 * Drives a Recorder from start to stop against scripted sound devices, a scripted screen,
 * hand-moved clocks and a fake ffmpeg, then checks the files, events and logs it leaves. Rig wires
 * the fakes in through RecorderEnvironment, and the tests read results from EventLog, FrameLog,
 * LiveLog and the recording's folder. A stop normally returns while a detached thread is still
 * encoding, so a test must wait for the closing "encoding-status" event before its Rig goes away.
 * Time moves only when a test moves it, while sound and video run on threads of their own, so
 * checks on those wait or poll. Gap texts, gap storage and the encoding step are also tested
 * directly, without a recorder.
 */
#include "recorder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <thread>

#include "live/recording_feeder.h"
#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_screen.h"
#include "storage/merging.h"
#include "storage/recording.h"
#include "storage/recording_index.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::AudioDirection;
using platform::fake::FakeAudioSystem;
using platform::fake::FakeEndpointScript;
using testing::TempDir;

// The target given in each log check below. The lines of GapKeeper and encode_recording_audio are
// looked up under it too, so renaming the target in one place breaks tests that seem unrelated.
constexpr const char* kTarget = "kivo_lib::recorder";

// 2025-03-07 14:05:09 UTC
const time::Instant kStartTime = time::Instant{} + std::chrono::seconds{1741356309};

// Collects what the recorder emits. Events can arrive from the finalisation thread while a test
// waits, so the mutex guards the list and the condition variable wakes wait_finished.
struct EventLog final : EventSink {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, json::Ordered>> events;

  void emit(std::string_view name, const json::Ordered& payload) override {
    std::lock_guard g(mutex);
    // The name is copied into a string because a string_view need not outlive the call, while the
    // list is read long afterwards.
    events.emplace_back(std::string(name), payload);
    changed.notify_all();
  }
  // The payloads of "encoding-status" for a folder, once its finalisation has ended.
  std::vector<json::Ordered> wait_finished(const std::string& dir, std::chrono::milliseconds limit = 30s) {
    std::unique_lock g(mutex);
    // A status other than "encoding" counts as the end, so "complete" and "failed" both release
    // the wait. Matching on the folder name keeps two recordings apart when their encodes overlap.
    auto done = [&] {
      for (auto& [n, p] : events) {
        if (n == "encoding-status" && p["dir_name"] == dir && p["status"] != "encoding") return true;
      }
      return false;
    };
    // The result of the wait is dropped on purpose: at the time limit the payloads seen so far are
    // returned, perhaps none. A test that depends on the end must therefore check the size or the
    // last status.
    changed.wait_for(g, limit, done);
    std::vector<json::Ordered> out;
    // Payloads are gathered in the order they were emitted, still under the lock. A normal finish
    // gives two, first "encoding" and then "complete" or "failed".
    for (auto& [n, p] : events) {
      if (n == "encoding-status" && p["dir_name"] == dir) out.push_back(p);
    }
    return out;
  }
};

// What happened to the live sessions of a recorder. It is held by shared_ptr in both the test and
// the session, so the counts can still be read after the recorder has destroyed the session.
struct LiveLog {
  std::atomic<int> released{0};
  std::atomic<int> finished{0};
  std::atomic<bool> engine_running{true};
  std::shared_ptr<live::testing::FeederLog> system = std::make_shared<live::testing::FeederLog>();
  std::shared_ptr<live::testing::FeederLog> mic = std::make_shared<live::testing::FeederLog>();
};

class FakeLiveSession final : public live::LiveSessionHandle {
 public:
  explicit FakeLiveSession(std::shared_ptr<LiveLog> log) : log_(std::move(log)) {}
  // Counts the destruction itself, which lets a test tell a session that was dropped from one that
  // was finished first: a failed start gives released 1 and finished 0.
  ~FakeLiveSession() override { log_->released++; }
  std::pair<live::LiveFeederPtr, live::LiveFeederPtr> take_feeders() override {
    // The system feeder comes first and the microphone's second. Each writes to its own log, so
    // swapped or missing tracks show up in the counts.
    return {live::testing::recording_feeder(log_->system), live::testing::recording_feeder(log_->mic)};
  }
  std::shared_ptr<live::LiveSessionShared> shared() const override { return nullptr; }
  // Read from the log at each call, so a test can make the engine die in mid-recording by storing
  // false, without touching the session.
  bool engine_running() const override { return log_->engine_running; }
  void finish() override { log_->finished++; }

 private:
  std::shared_ptr<LiveLog> log_;
};

// The first byte of every frame the video captures encoded: 0 for a black frame.
struct FrameLog {
  std::mutex mutex;
  std::vector<std::uint8_t> frames;
  // Hands out a copy made under the lock, so a caller can walk the frames while the encoder goes
  // on appending.
  std::vector<std::uint8_t> snapshot() {
    std::lock_guard g(mutex);
    return frames;
  }
  // Polls until the log holds n frames in total, not n new ones. To wait for fresh frames, a
  // caller adds to the count it has already seen, as in seen + 3.
  bool wait_for_frames(std::size_t n, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (snapshot().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

// Keeps the frames; its finished video, as the real encoder's, is a playable file at the output
// once it was given a frame (a small one of 64 × 48 at 12 frames a second).
class RecordingEncoder final : public video::FrameEncoder {
 public:
  // The log is shared by all encoders of a Rig, so its frames run on across captures. The count in
  // written_ belongs to this encoder alone and decides whether it leaves a file.
  RecordingEncoder(std::shared_ptr<FrameLog> log, fs::path output) : log_(std::move(log)), output_(std::move(output)) {}
  std::expected<void, std::string> write(std::span<const std::uint8_t> frame) override {
    std::lock_guard g(log_->mutex);
    // An empty frame is noted as 0, the same as a black one, and still counts as written.
    log_->frames.push_back(frame.empty() ? 0 : frame[0]);
    ++written_;
    return {};
  }
  std::expected<void, std::string> finish() override {
    std::error_code ec;
    // Without a frame there is no file, so a video that failed at once leaves nothing behind. An
    // output that already exists is kept, since copy_file without an overwrite option reports an
    // error for it.
    if (written_ > 0 && !fs::exists(output_, ec))
      fs::copy_file(testing::fixtures_dir() / "video" / "plain.mp4", output_, ec);
    return {};
  }

 private:
  std::shared_ptr<FrameLog> log_;
  fs::path output_;
  std::size_t written_ = 0;
};

// Builds a device that delivers 200 ms of unbroken sound: ten packets start 20 ms apart, and each
// holds 320 samples, which at 16000 a second is 20 ms. The last one starts at 180 ms and ends at
// 200 ms, which is where the 0.2 s duration checked later comes from.
FakeEndpointScript endpoint(std::string id, AudioDirection dir) {
  FakeEndpointScript s;
  s.info = {id, id, dir};
  s.format = {16000, 1};
  s.end = 200ms;
  for (int i = 0; i < 10; ++i) s.packets.push_back({std::chrono::milliseconds(20 * i), 320, false, 0.25f, {}});
  return s;
}

// One recorder with everything it touches replaced by fakes. The environment's lambdas capture
// this, so a Rig has to stay where it was built. The recorder is declared after the clocks, logs
// and hooks those lambdas read, and so it is released before them.
struct Rig {
  TempDir root;
  std::shared_ptr<FakeAudioSystem> audio = std::make_shared<FakeAudioSystem>();
  std::shared_ptr<platform::fake::FakeScreen> screen = std::make_shared<platform::fake::FakeScreen>();
  // The clock that durations are measured on. It stands still until a test adds to it, and it is
  // atomic because the recorder may read it from another thread.
  std::atomic<std::int64_t> mono_ns{1'000'000'000};
  // The clock that folder names come from, moved separately from mono_ns. Two starts at the same
  // utc and with the same application want the same name, and the later one gets a number.
  time::Instant utc = kStartTime;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<FrameLog> frames = std::make_shared<FrameLog>();
  // The captures the recorder was given last; it owns them.
  std::atomic<audio::AudioCapture*> last_audio{nullptr};
  // Both pointers are followed only while a recording runs, because the capture belongs to the
  // recorder and may be gone after a stop.
  std::atomic<video::VideoCapture*> last_video{nullptr};
  std::atomic<bool> refuse_threads{false};  // the system has no thread to give
  // Counted when the audio capture is built, before it is known whether its devices open. A test
  // whose start failed on a device must reset it to 0, or the next stop waits for streams that
  // never existed.
  std::atomic<std::size_t> captures_made{0};
  // Run inside the recorder's calls of the clock and of the video factory, to hold them there.
  std::function<void()> on_monotonic_now;
  std::function<void()> on_make_video;
  std::shared_ptr<Recorder> recorder;
  TempDir bin;  // the fake ffmpeg, told how to behave

  using Behaviour = std::vector<std::pair<std::string, std::string>>;
  using Devices = std::function<void(FakeEndpointScript& speaker, FakeEndpointScript& mic)>;
  // The devices function can change both scripts before they are handed to the fake sound system.
  // The ffmpeg behaviour is a list of names and values that tell the fake program how to act.
  explicit Rig(const Behaviour& ffmpeg_behaviour = {}, const Devices& devices = {}) {
    auto speaker = endpoint("speaker", AudioDirection::Output);
    auto mic = endpoint("mic", AudioDirection::Input);
    if (devices) devices(speaker, mic);
    audio->add_endpoint(speaker);
    audio->add_endpoint(mic);
    // Requests that name no device record these two, which is what most tests here do.
    audio->set_defaults("speaker", "mic");
    platform::fake::FakeFrameSource::Script desktop;
    desktop.size = platform::FrameSize{64, 48};
    screen->set_desktop(desktop);
    RecorderEnvironment env;
    const fs::path ffmpeg =
        testing::fake_program(bin.path(), "ffmpeg", testing::fakes_dir() / "fake_ffmpeg_encoder.sh", ffmpeg_behaviour);
    // The path is captured by value, since the local variable is gone once the constructor returns
    // and the recorder asks for the program much later.
    env.ffmpeg.program = [ffmpeg] { return ffmpeg; };
    env.utc_now = [this] { return utc; };
    env.monotonic_now = [this] {
      // The hook is copied before it is called, so the function being run stays alive even when
      // the test clears the member while it is still returning.
      if (auto hook = on_monotonic_now) hook();
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mono_ns.load()));
    };
    env.make_audio = [this](const fs::path& s, const fs::path& m, const std::optional<std::string>& sd,
                            const std::optional<std::string>& md) {
      audio::CaptureTiming timing;
      timing.writer_period = 20ms;
      auto capture = std::make_unique<audio::AudioCapture>(s, m, sd, md, audio, timing);
      // The plain pointer is taken before ownership passes to the recorder with the return, so
      // tests can look into the capture that is running.
      last_audio = capture.get();
      ++captures_made;
      return capture;
    };
    env.make_video = [this](const fs::path& out, const video::VideoSource& source, std::uint32_t fps) {
      // Runs before the capture exists and inside the recorder's own call, so a hook that blocks
      // here holds the recorder in the middle of starting a video.
      if (on_make_video) on_make_video();
      video::VideoCaptureDeps deps;
      deps.screen = screen;
      // The frame log is captured by its own shared_ptr instead of through this, so an encoder
      // keeps it alive for as long as it runs.
      deps.encoder = [log = frames](const video::EncoderSettings& settings)
          -> std::expected<std::unique_ptr<video::FrameEncoder>, video::VideoError> {
        return std::make_unique<RecordingEncoder>(log, settings.output);
      };
      auto capture = std::make_unique<video::VideoCapture>(out, source, fps, deps);
      last_video = capture.get();
      return capture;
    };
    env.start_thread = [this](std::function<void()> body) {
      // The same exception that the constructor of std::thread throws when the system is out of
      // threads, so the recorder meets the failure in its real form.
      if (refuse_threads) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      // Nobody joins this thread. Waiting for the closing event is how a test makes sure the
      // encoding is done before the temporary folders are removed.
      std::thread(std::move(body)).detach();
    };
    recorder = new_recorder(std::move(env));
  }

  // The default application gives the folder ending that tests spell out. Passing another name
  // gives a distinct folder without moving the clock.
  RecordingRequest request(std::optional<std::string> app = "Microsoft Teams") {
    RecordingRequest r;
    r.storage_root = root.path();
    r.detected_app = std::move(app);
    return r;
  }
  // Every recording from now on gets a live session, whose doings the log returned records.
  std::shared_ptr<LiveLog> with_live_sessions() {
    auto log = std::make_shared<LiveLog>();
    // Called at each start, and each session it makes reports to the same log, so the counts add
    // up over the recordings of one Rig.
    recorder->set_on_recording_started([log](const fs::path&) -> std::unique_ptr<live::LiveSessionHandle> {
      return std::make_unique<FakeLiveSession>(log);
    });
    return log;
  }
  fs::path recordings() const { return root / kRecordingsDir; }
  std::size_t folder_count() const {
    std::error_code ec;
    // Before the first start the recordings folder does not exist, and directory_iterator would
    // throw on it; that state counts as 0 folders.
    if (!fs::exists(recordings(), ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(recordings()), fs::directory_iterator()));
  }
  void advance(std::chrono::nanoseconds d) { mono_ns += d.count(); }
  // Stops once the sound of both scripts has reached the captures: a recording stopped before
  // its first sample has nothing to encode, and says so.
  std::expected<CurrentRecording, RecorderError> stop(std::shared_ptr<EventSink> to) {
    // A capture opens two streams, one for each track, and the number is a running total: a second
    // recording waits for 4 finished streams. Before the first start it waits for 0, so stopping
    // an idle recorder gets straight to its error.
    audio->wait_until_streams_done(2 * captures_made, 10s);
    return recorder->end_recording(std::move(to));
  }
  // Stops and waits for the finalisation, so no thread outlives the test.
  void stop_and_wait() {
    auto stopped = stop(events);
    // A fatal failure here leaves only this helper and not the calling test, so statements after
    // stop_and_wait still run.
    ASSERT_TRUE(stopped) << stopped.error().to_string();
    events->wait_finished(stopped->dir_name());
  }
};

// Pins how a folder name is built: the UTC time, then an underscore and the application's name in
// lower case, with spaces, slashes and backslashes turned into hyphens. No application gives no
// underscore, while an empty name keeps it, so the two can be told apart. Lower-casing reaches
// beyond ASCII, as Ä becomes ä.
TEST(RecorderFolder, NameFromTheClockAndTheApplication) {
  TempDir root;
  struct Case {
    std::optional<std::string> app;
    std::string name;
  };
  const Case cases[] = {
      {"Microsoft Teams", "2025-03-07_14-05-09_microsoft-teams"},
      {std::nullopt, "2025-03-07_14-05-09"},
      {"", "2025-03-07_14-05-09_"},
      {"Zoom/Web\\App", "2025-03-07_14-05-09_zoom-web-app"},
      {"ÄRGER", "2025-03-07_14-05-09_ärger"},
  };
  for (const auto& c : cases) {
    auto rec = create_recording_folder(root.path(), c.app, kStartTime);
    ASSERT_TRUE(rec) << rec.error().to_string();
    EXPECT_EQ(rec->dir_name(), c.name);
    // The metadata keeps the name as it was given; just the folder name is changed to suit the
    // file system.
    EXPECT_EQ(rec->metadata.detected_app, c.app);
    EXPECT_TRUE(fs::is_directory(rec->folder));
    fs::remove_all(rec->folder);
  }
}

TEST(RecorderFolder, TakenNamesGetANumberAndEveryNameIsOpenable) {
  TempDir root;
  auto a = create_recording_folder(root.path(), "Zoom", kStartTime);
  // The three names differ in case alone and so become the same folder name. The first one takes
  // it plain and numbering starts at 2, which gives no suffix, then -2, then -3.
  auto b = create_recording_folder(root.path(), "zoom", kStartTime);
  auto c = create_recording_folder(root.path(), "ZOOM", kStartTime);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->dir_name(), "2025-03-07_14-05-09_zoom");
  EXPECT_EQ(b->dir_name(), "2025-03-07_14-05-09_zoom-2");
  EXPECT_EQ(c->dir_name(), "2025-03-07_14-05-09_zoom-3");

  // Names that could escape the folder, break a path or grow too long. The explicit length of 5
  // keeps the zero byte inside the string; without it the text would end at "nul".
  const std::string hostile[] = {"../../etc", "a:b",   std::string("nul\0x", 5),
                                 "tab\there", "x.tmp", std::string(300, 'w')};
  for (const auto& app : hostile) {
    auto rec = create_recording_folder(root.path(), app, kStartTime);
    ASSERT_TRUE(rec) << app;
    // The folder has to be a direct child of the recordings folder, even for a name made of "../"
    // steps.
    EXPECT_EQ(rec->folder.parent_path(), fs::absolute(root / kRecordingsDir));
    auto resolved = resolve_recording_dir(root.path(), rec->dir_name());
    EXPECT_TRUE(resolved) << rec->dir_name() << ": " << resolved.error().to_string();
    // The bound is the sum of its parts in bytes: 19 for the time stamp, 1 for the underscore, 64
    // for the application's name and 3 for a number such as "-12". The name of 300 letters is the
    // case that tests the cut.
    EXPECT_LE(rec->dir_name().size(), 19u + 1 + 64 + 3);
    EXPECT_FALSE(rec->dir_name().ends_with(".tmp"));
  }
}

TEST(Recorder, StartWritesTheFolderAndMetadataThenStopEncodes) {
  Rig rig;
  ASSERT_TRUE(rig.recorder->begin_recording(rig.request()));
  EXPECT_EQ(rig.recorder->recorder_state(), RecorderState::Recording);
  EXPECT_EQ(rig.recorder->current_recording_dir_name(), "2025-03-07_14-05-09_microsoft-teams");
  EXPECT_EQ(rig.recorder->current_detected_app(), "Microsoft Teams");
  const fs::path folder = rig.recordings() / "2025-03-07_14-05-09_microsoft-teams";
  auto first = load_recording_metadata(folder / kMetadataFile);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->detected_app, "Microsoft Teams");
  // A record without a duration is one whose recording has not been stopped yet; the stop writes
  // the first value.
  EXPECT_FALSE(first->duration_seconds);

  rig.advance(2500ms);
  auto stopped = rig.stop(rig.events);
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_EQ(rig.recorder->recorder_state(), RecorderState::Idle);
  // The duration the stop returns is the distance the recorder's clock moved, here 2500 ms. It is
  // provisional: the finalisation later replaces it in the file with the length of the tracks.
  EXPECT_DOUBLE_EQ(*stopped->metadata.duration_seconds, 2.5);
  EXPECT_EQ(rig.recorder->recording_elapsed_seconds(), 0.0);
  // There was no live session, so there is no result to wait for and no receiver is handed out.
  EXPECT_FALSE(rig.recorder->take_live_result_receiver());

  auto statuses = rig.events->wait_finished(stopped->dir_name());
  ASSERT_EQ(statuses.size(), 2u);
  // The payload is compared as whole text, which also fixes the order of its keys and the absence
  // of an error key when all went well.
  EXPECT_EQ(statuses[0].dump(), R"({"dir_name":"2025-03-07_14-05-09_microsoft-teams","status":"encoding"})");
  EXPECT_EQ(statuses[1].dump(), R"({"dir_name":"2025-03-07_14-05-09_microsoft-teams","status":"complete"})");
  for (auto f : {kSystemAudioFile, kMicAudioFile, kMixedAudioFile}) EXPECT_TRUE(fs::exists(folder / f)) << f;
  // The WAV work files are removed once the encodes made from them have succeeded; the failure
  // tests further down show when they stay.
  EXPECT_FALSE(fs::exists(folder / kSystemWavFile));
  EXPECT_FALSE(fs::exists(folder / kMicWavFile));
  // Finished, the record says what the tracks hold: the streams' 200 ms, on the sound system's
  // clock, which the recorder's own clock does not drive here.
  auto finished = load_recording_metadata(folder / kMetadataFile);
  ASSERT_TRUE(finished);
  ASSERT_TRUE(finished->duration_seconds);
  EXPECT_DOUBLE_EQ(*finished->duration_seconds, 0.2);
  EXPECT_FALSE(finished->has_gaps);
}

TEST(Recorder, TellsWhenTheCapturesOfAStopHaveEnded) {
  Rig rig;
  // With no stop under way the answer is true at once, even on a recorder that has never recorded.
  // The same holds after the finalisation, as the last check shows.
  EXPECT_TRUE(rig.recorder->wait_for_captures_stopped(0ms));
  ASSERT_TRUE(rig.recorder->begin_recording(rig.request()));
  auto stopped = rig.stop(rig.events);
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(rig.recorder->wait_for_captures_stopped(30s));
  // Once the captures ended, both work files are closed: a header that says how long they are.
  auto finished = rig.events->wait_finished(stopped->dir_name());
  EXPECT_EQ(finished.size(), 2u);
  EXPECT_TRUE(rig.recorder->wait_for_captures_stopped(0ms));
}

TEST(Recorder, StartWhileRecordingCreatesNothingAndTogglesNeedARecording) {
  Rig rig;
  EXPECT_EQ(rig.recorder->toggle_recording_pause().error().to_string(), "Not recording");
  EXPECT_EQ(rig.recorder->toggle_recording_video({}, {}, 12).error().to_string(), "Not recording");
  EXPECT_EQ(rig.stop(rig.events).error().to_string(), "Not recording");
  EXPECT_TRUE(rig.events->events.empty());
  ASSERT_TRUE(rig.recorder->begin_recording(rig.request()));
  rig.utc += std::chrono::seconds(1);
  auto again = rig.recorder->begin_recording(rig.request());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Already recording");
  // This form wraps the message in double quotes, as a JSON string, while to_string gives the bare
  // text.
  EXPECT_EQ(recorder_error_to_string(again.error()), "\"Already recording\"");
  // The refused start must fail before it makes a folder, so the count stays at the one that is
  // recording.
  EXPECT_EQ(rig.folder_count(), 1u);
  rig.stop_and_wait();
}

// A pause does not stop the recording's time: 1 s of running and 3 s of pause give 4.0 s, both
// while it is paused and in the stored duration.
TEST(Recorder, ElapsedTimeCountsPausesAndPauseTogglesAreLogged) {
  Rig rig;
  log::Capture logs;
  EXPECT_EQ(rig.recorder->recording_elapsed_seconds(), 0.0);
  ASSERT_TRUE(rig.recorder->begin_recording(rig.request()));
  rig.advance(1s);
  // The toggle answers with the new state, so true means now paused and false means resumed.
  EXPECT_EQ(rig.recorder->toggle_recording_pause(), true);
  EXPECT_TRUE(rig.recorder->paused());
  rig.advance(3s);
  EXPECT_DOUBLE_EQ(rig.recorder->recording_elapsed_seconds(), 4.0);
  EXPECT_EQ(rig.recorder->toggle_recording_pause(), false);
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "Recording paused"));
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "Recording resumed"));
  auto stopped = rig.stop(rig.events);
  ASSERT_TRUE(stopped);
  EXPECT_DOUBLE_EQ(*stopped->metadata.duration_seconds, 4.0);
  EXPECT_FALSE(rig.recorder->paused());
  rig.events->wait_finished(stopped->dir_name());
}

// Fixes the order inside a start: the folder and its metadata come first, then the callback that
// makes the live session, then the sound devices. When the last step fails, the earlier ones have
// to be undone.
TEST(Recorder, AudioStartFailureLeavesIdleAndReleasesTheLiveSession) {
  Rig rig;
  auto live = std::make_shared<LiveLog>();
  std::vector<fs::path> called_with;
  rig.recorder->set_on_recording_started([&](const fs::path& folder) -> std::unique_ptr<live::LiveSessionHandle> {
    called_with.push_back(folder);
    EXPECT_TRUE(fs::exists(folder / kMetadataFile));
    return std::make_unique<FakeLiveSession>(live);
  });
  auto req = rig.request();
  req.mic_device_id = "no-such-mic";
  auto r = rig.recorder->begin_recording(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Audio error: No audio device found: Device 'no-such-mic': "))
      << r.error().to_string();
  EXPECT_EQ(rig.recorder->recorder_state(), RecorderState::Idle);
  EXPECT_EQ(live->released.load(), 1);
  // The session is released without being finished, because no sound ever reached it and there is
  // no result to give.
  EXPECT_EQ(live->finished.load(), 0);
  EXPECT_FALSE(rig.recorder->has_live_session());
  EXPECT_EQ(rig.recorder->current_recording_dir_name(), std::nullopt);
  ASSERT_EQ(called_with.size(), 1u);
  EXPECT_FALSE(fs::exists(called_with[0]));
  // The failed start left nothing that blocks the next one.
  rig.captures_made = 0;  // it opened no stream for the stop to wait on
  req.mic_device_id.reset();
  ASSERT_TRUE(rig.recorder->begin_recording(req));
  rig.stop_and_wait();
}

TEST(Recorder, AFailedStartLeavesNoFolderBehindButKeepsOneFromBefore) {
  Rig rig;
  // A folder of the name the start picks, made before it: not the start's to take away.
  const fs::path earlier = rig.recordings() / "2025-03-07_14-05-09_microsoft-teams";
  // This folder takes the plain name, so the start under test has to make one with a number.
  // Cleaning up by the plain name would then delete the user's folder, and the test would notice.
  fs::create_directories(earlier);
  testing::write_text(earlier / "notes.txt", "mine");
  // The library looks at the new folder while the start is under way, so it knew of it.
  std::vector<std::size_t> listed_during;
  rig.recorder->set_on_recording_started([&](const fs::path&) -> std::unique_ptr<live::LiveSessionHandle> {
    auto listed = recording_index().list(rig.root.path(), IndexCheck::Every);
    // A listing that fails is noted as 0, so it shows up as a mismatch in the final comparison
    // without stopping the callback.
    listed_during.push_back(listed ? listed->size() : 0);
    return nullptr;
  });
  struct Case {
    std::optional<std::string> system, mic;
    std::string error;
  };
  const Case cases[] = {
      {"no-such-sink", std::nullopt, "Audio error: No audio device found: Device 'no-such-sink': "},
      {std::nullopt, "no-such-source", "Audio error: No audio device found: Device 'no-such-source': "},
  };
  for (const auto& c : cases) {
    // The second attempt starts with whatever the first one left in the index and on disk, so
    // leftovers that do no harm at first are caught too.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto req = rig.request();
      req.system_device_id = c.system;
      req.mic_device_id = c.mic;
      auto started = rig.recorder->begin_recording(req);
      ASSERT_FALSE(started);
      EXPECT_TRUE(started.error().to_string().starts_with(c.error)) << started.error().to_string();
      EXPECT_EQ(rig.folder_count(), 1u);
      // The index saw the new folder while the start was running. After the failure it must list
      // just the earlier one, not an entry for a folder that is gone.
      auto listed = recording_index().list(rig.root.path(), IndexCheck::Recent);
      ASSERT_TRUE(listed);
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ((*listed)[0].name, earlier.filename().string());
    }
  }
  // Two cases with two attempts each give four looks, and each look saw the earlier folder and the
  // new one.
  EXPECT_EQ(listed_during, (std::vector<std::size_t>{2, 2, 2, 2}));
  EXPECT_EQ(testing::read_text(earlier / "notes.txt"), "mine");
  EXPECT_EQ(rig.recorder->recorder_state(), RecorderState::Idle);
  // Nothing is left that stands in the way of the next start.
  rig.captures_made = 0;  // the failed starts opened no stream for the stop to wait on
  ASSERT_TRUE(rig.recorder->begin_recording(rig.request()));
  rig.stop_and_wait();
  EXPECT_EQ(rig.folder_count(), 2u);
}

// Tracks that fail for the same reason share one sentence, and the video's failure follows after a
// semicolon. The recording stays in its Recording state throughout, and the message is gone after
// the stop.
TEST(Recorder, WhatStopsBeingSavedIsToldWhileTheRecordingGoesOn) {
  struct Case {
    bool system_fails, mic_fails, video_fails;
    std::string told;
  };
  const Case cases[] = {
      {false, true, false, "Microphone stopped saving: Capture failed: Activate: Entity killed (0x0000000C)"},
      {true, true, false,
       "System audio and microphone stopped saving: Capture failed: Activate: Entity killed (0x0000000C)"},
      {false, false, true, "Video stopped saving: Capture failed: the display went away"},
      {true, false, true,
       "System audio stopped saving: Capture failed: Activate: Entity killed (0x0000000C); "
       "Video stopped saving: Capture failed: the display went away"},
  };
  for (const auto& c : cases) {
    // Runs inside the Rig's constructor, before the endpoints are added, so the devices are broken
    // from the first attempt to open them. The code 12 appears in the message as 0x0000000C.
    Rig rig({}, [&](FakeEndpointScript& speaker, FakeEndpointScript& mic) {
      for (auto [fails, script] : {std::pair{c.system_fails, &speaker}, {c.mic_fails, &mic}}) {
        // A device that cannot be captured at all; one that goes away is a gap instead.
        if (fails)
          script->open_error = platform::AudioOpenError{platform::AudioOpenStep::Activate, {"Entity killed", 12}};
      }
    });
    platform::fake::FakeFrameSource::Script desktop;
    desktop.size = platform::FrameSize{64, 48};
    if (c.video_fails) {
      desktop.fail_at = 2;
      desktop.failure = "the display went away";
    }
    // Replaces the desktop that the Rig set up, so it has to happen before the start opens the
    // screen.
    rig.screen->set_desktop(desktop);
    auto req = rig.request();
    req.screen_recording = true;
    req.frame_rate = 50;
    ASSERT_TRUE(rig.recorder->begin_recording(req));
    // The failures arise on the capture threads some time after the start has returned, so the
    // message is polled for and not read once.
    EXPECT_TRUE(testing::eventually([&] { return rig.recorder->saving_error() == c.told; }))
        << c.told << "\n"
        << rig.recorder->saving_error().value_or("(nothing)");
    EXPECT_EQ(rig.recorder->recorder_state(), RecorderState::Recording);
    rig.stop_and_wait();
    EXPECT_EQ(rig.recorder->saving_error(), std::nullopt);
  }
}

// Tests the text about gaps and faults as a plain function of its inputs, without a recorder. A
// gap is temporary and has a start and perhaps an end; a fault means that the track is over for
// good.
TEST(Recorder, TellsWhichTracksAreNotRecordedNowWhyAndThatTheyAreRecordedAgainForAWhile) {
  using audio::GapCause;
  using audio::Track;
  using audio::TrackGap;
  // This particular error text is turned into the sentence about the full disk. Other I/O errors
  // are quoted instead, without their "IO error: " prefix and their "(os error 5)" ending.
  const std::string no_room = "IO error: No space left on device (os error 28)";
  const std::string full_disk = "the disk is full. Free some space on it; saving goes on by itself once there is room";
  const audio::TrackFault unplugged{Track::Mic, audio::AudioError::capture_failed("the stream is gone")};
  // The inputs and the expected answer of one call. Gap times and elapsed are seconds of the
  // recording, and a gap without an end is still open. The calm flag is true just when something
  // is told and all of it is good news.
  struct Case {
    const char* name;
    std::vector<TrackGap> gaps;
    std::vector<audio::TrackFault> faults;
    std::optional<std::string> video;
    double elapsed;
    std::optional<std::string> told;
    bool calm = false;
  };
  // Tracks with the same cause share a sentence, system first, even when the list starts with the
  // microphone. A gap that ended is told for about 10 s: at 23.5 s one that ended at 14.0 is still
  // named, but at 30.5 s one that ended at 20.0 is not. Of several ended gaps on a track the
  // latest end counts, so an outage up to 25.0 wins over a full disk up to 22.0.
  const Case cases[] = {
      {"nothing to tell", {}, {}, std::nullopt, 30, std::nullopt},
      {"a device gone",
       {{Track::Mic, GapCause::DeviceLost, "Virtual Microphone", 10.0, std::nullopt}},
       {},
       std::nullopt,
       12,
       "Microphone is not being recorded: its device \"Virtual Microphone\" went away; it goes on by itself when the "
       "device is back"},
      {"each track's own device gone",
       {{Track::System, GapCause::DeviceLost, "Speakers", 10.0, std::nullopt},
        {Track::Mic, GapCause::DeviceLost, "Headset", 10.2, std::nullopt}},
       {},
       std::nullopt,
       12,
       "System audio is not being recorded: its device \"Speakers\" went away; it goes on by itself when the device is "
       "back; Microphone is not being recorded: its device \"Headset\" went away; it goes on by itself when the device "
       "is back"},
      {"no microphone to follow, as the capture tells it",
       {{Track::Mic, GapCause::DeviceLost, "no microphone", 10.0, std::nullopt}},
       {},
       std::nullopt,
       12,
       "Microphone is not being recorded: there is no microphone; it goes on by itself when one is connected"},
      {"no microphone to follow",
       {{Track::Mic, GapCause::DeviceLost, "", 10.0, std::nullopt}},
       {},
       std::nullopt,
       12,
       "Microphone is not being recorded: there is no microphone; it goes on by itself when one is connected"},
      {"the sound server gone",
       {{Track::Mic, GapCause::ServerLost, "", 10.0, std::nullopt},
        {Track::System, GapCause::ServerLost, "", 10.0, std::nullopt}},
       {},
       std::nullopt,
       11,
       "System audio and microphone are not being recorded: the sound server went away; they go on by themselves when "
       "the server is back"},
      {"the sound server held up",
       {{Track::System, GapCause::ServerStalled, "", 5.1, std::nullopt},
        {Track::Mic, GapCause::ServerStalled, "", 5.1, std::nullopt}},
       {},
       std::nullopt,
       8,
       "System audio and microphone are not being recorded: the sound server stopped delivering sound; they go on by "
       "themselves when it delivers again"},
      {"sound the server does not deliver",
       {{Track::Mic, GapCause::NotDelivered, "", 5.0, std::nullopt}},
       {},
       std::nullopt,
       6,
       "Microphone is not being recorded: the sound server is not delivering its sound; it goes on by itself when it "
       "does"},
      {"a default switch",
       {{Track::System, GapCause::DefaultChanged, "Speakers", 60.0, std::nullopt}},
       {},
       std::nullopt,
       60.1,
       "System audio is moving to the new default device"},
      {"a default switch done",
       {{Track::System, GapCause::DefaultChanged, "Speakers", 60.0, 60.02}},
       {},
       std::nullopt,
       61,
       "System audio is now recorded from the new default device",
       true},
      {"the disk full",
       {{Track::System, GapCause::NotSaved, no_room, 5.0, std::nullopt},
        {Track::Mic, GapCause::NotSaved, no_room, 5.0, std::nullopt}},
       {},
       std::nullopt,
       6,
       "System audio and microphone are not being saved: " + full_disk},
      {"a file that cannot be written for now",
       {{Track::Mic, GapCause::NotSaved, "IO error: Input/output error (os error 5)", 5.0, std::nullopt}},
       {},
       std::nullopt,
       6,
       "Microphone is not being saved: its file cannot be written (Input/output error); saving goes on by itself once "
       "it can"},
      {"a writer too far behind",
       {{Track::Mic, GapCause::NotKept, "", 5.0, std::nullopt}},
       {},
       std::nullopt,
       6,
       "Microphone is not being saved: the computer is too busy to keep up; saving goes on by itself once it catches "
       "up"},
      {"recorded again for a while",
       {{Track::Mic, GapCause::DeviceLost, "Virtual Microphone", 10.0, 20.0},
        {Track::System, GapCause::ServerLost, "", 12.0, 14.0}},
       {},
       std::nullopt,
       23.5,
       "System audio and microphone are recorded again",
       true},
      {"saved again, also when the disk took everything it held",
       {{Track::Mic, GapCause::NotSaved, no_room, 8.0, 8.0}},
       {},
       std::nullopt,
       9,
       "Microphone is saved again",
       true},
      {"saved again once the writer caught up",
       {{Track::Mic, GapCause::NotKept, "", 8.0, 8.5}},
       {},
       std::nullopt,
       9,
       "Microphone is saved again",
       true},
      {"then no more",
       {{Track::Mic, GapCause::DeviceLost, "Virtual Microphone", 10.0, 20.0}},
       {},
       std::nullopt,
       30.5,
       std::nullopt},
      {"told by the gap that ended last",
       {{Track::Mic, GapCause::DeviceLost, "Virtual Microphone", 1.0, 25.0},
        {Track::Mic, GapCause::NotSaved, no_room, 20.0, 22.0}},
       {},
       std::nullopt,
       26,
       "Microphone is recorded again",
       true},
      {"one gone, the other saved again",
       {{Track::System, GapCause::NotSaved, no_room, 5.0, 9.0},
        {Track::Mic, GapCause::DeviceLost, "Headset", 8.0, std::nullopt}},
       {},
       std::nullopt,
       10,
       "System audio is saved again; Microphone is not being recorded: its device \"Headset\" went away; it goes on by "
       "itself when the device is back"},
      {"a track that is over says only that, beside the video",
       {{Track::Mic, GapCause::NotSaved, no_room, 5.0, std::nullopt}},
       {unplugged},
       "Capture failed: the display went away",
       6,
       "Microphone stopped saving: Capture failed: the stream is gone; Video stopped saving: Capture failed: the "
       "display "
       "went away"},
      {"a file that can no longer be written",
       {},
       {{Track::System, audio::AudioError::io("No space left on device (os error 28)")},
        {Track::Mic, audio::AudioError::io("Permission denied (os error 13)")}},
       std::nullopt,
       6,
       "System audio stopped saving: the disk is full; free some space on it; Microphone stopped saving: its file "
       "could "
       "not be written (Permission denied)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saving_text(c.faults, c.gaps, c.video, c.elapsed), c.told) << c.name;
    // Called with the same inputs as the text, so the tone cannot drift from the words. One track
    // back and the other still gone is not calm.
    EXPECT_EQ(saving_text_is_calm(c.faults, c.gaps, c.video, c.elapsed), c.calm) << c.name;
  }
}

// The gap that starts and ends at 8.0 has no length, so it cost no sound and is left out. The open
// one is kept without an end, and tracks and causes become the strings that the metadata file
// stores.
TEST(Recorder, KeepsTheGapsThatCostSoundForTheRecordingsRecord) {
  using audio::GapCause;
  using audio::Track;
  const std::vector<audio::TrackGap> gaps = {
      {Track::Mic, GapCause::DeviceLost, "Virtual Microphone", 10.03, 20.5},
      {Track::System, GapCause::NotSaved, "IO error: No space left on device (os error 28)", 8.0, 8.0},
      {Track::System, GapCause::ServerLost, "", 30.0, std::nullopt},
  };
  EXPECT_EQ(recording_gaps(gaps), (std::vector<RecordingGap>{{"mic", "device_lost", "Virtual Microphone", 10.03, 20.5},
                                                             {"system", "server_lost", "", 30.0, std::nullopt}}));
}

// What the gap keeper reads of a capture, set by the test.
struct ScriptedGaps {
  // The keeper reads on a thread of its own while the test changes the list, so both sides go
  // through the lock and pass whole copies.
  std::mutex mutex;
  std::vector<audio::TrackGap> gaps;
  void set(std::vector<audio::TrackGap> g) {
    std::lock_guard l(mutex);
    gaps = std::move(g);
  }
  std::vector<audio::TrackGap> get() {
    std::lock_guard l(mutex);
    return gaps;
  }
};

TEST(GapKeeper, StoresEachGapAsItBeginsAndEndsAndWritesAgainWhatTheDiskRefused) {
  using audio::GapCause;
  using audio::Track;
  log::Capture logs;
  TempDir dir;
  const fs::path file = dir / kMetadataFile;
  RecordingMetadata start = new_recording_metadata();
  start.detected_app = "Zoom";
  // The record has to exist first, because the keeper changes a stored recording and must leave
  // its other fields as they are.
  ASSERT_TRUE(save_recording_metadata(start, file));
  auto scripted = std::make_shared<ScriptedGaps>();
  // Looks at the scripted gaps every millisecond, so each change reaches the file quickly. The
  // function holds its own share of the script.
  GapKeeper keeper(
      file, [scripted] { return scripted->get(); }, 1ms);
  // Polls the file until it shows the wanted gaps. The application name is compared as well, so a
  // write that stored the gaps but lost the rest of the record does not pass.
  auto stored = [&](bool has_gaps, const std::optional<std::vector<RecordingGap>>& gaps) {
    return testing::eventually([&] {
      auto m = load_recording_metadata(file);
      return m && m->has_gaps == has_gaps && m->gaps == gaps && m->detected_app == "Zoom";
    });
  };
  const audio::TrackGap away{Track::Mic, GapCause::DeviceLost, "Headset", 2.5, std::nullopt};
  scripted->set({away});
  EXPECT_TRUE(stored(true, std::vector<RecordingGap>{{"mic", "device_lost", "Headset", 2.5, std::nullopt}}));

  // A write that fails (here the file cannot be replaced) is made again at a later look.
  fs::remove(file);
  fs::create_directory(file);
  auto back = away;
  back.end_seconds = 4.0;
  scripted->set({back});
  // Waiting for the warning makes sure that a write really failed before the file is put back;
  // otherwise the retry might not be tested at all.
  EXPECT_TRUE(testing::eventually([&] { return logs.contains(log::Level::warn, kTarget, "cannot be stored yet"); }));
  fs::remove(file);
  // The restored record has no gaps in it, so the closed gap from 2.5 to 4.0 that appears next can
  // come from nowhere but the keeper's second try.
  ASSERT_TRUE(save_recording_metadata(start, file));
  EXPECT_TRUE(stored(true, std::vector<RecordingGap>{{"mic", "device_lost", "Headset", 2.5, 4.0}}));
  // Counted as stored once the write is done, a moment after the file shows it.
  EXPECT_TRUE(testing::eventually([&] {
    return keeper.stored() == std::vector<RecordingGap>{{"mic", "device_lost", "Headset", 2.5, 4.0}};
  }));

  // A hold the disk took in full cost nothing: no gap is left to tell.
  scripted->set({{Track::System, GapCause::NotSaved, "IO error: No space left on device (os error 28)", 5.0, 5.0}});
  // The earlier gap is gone from the script as well, so the record goes back to having no gaps at
  // all: the flag is false and the list is absent, not empty.
  EXPECT_TRUE(stored(false, std::nullopt));

  // The stop's last look takes what was told just before it.
  scripted->set({{Track::System, GapCause::NotDelivered, "", 9.0, 9.5}});
  keeper.stop();
  // Read once without polling, because stop does its last look and its write before it returns.
  auto last = load_recording_metadata(file);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->gaps, (std::vector<RecordingGap>{{"system", "not_delivered", "", 9.0, 9.5}}));
}

TEST(Recorder, AGapIsInTheRecordWhileTheRecordingRunsAndEndsWhereItsTrackEnds) {
  // The microphone goes away after 100 ms and is not back by the stop.
  Rig rig({}, [](FakeEndpointScript&, FakeEndpointScript& mic) { mic.absent = {{100ms, 10s}}; });
  ASSERT_TRUE(rig.recorder->begin_recording(rig.request()));
  const fs::path folder = rig.recordings() / *rig.recorder->current_recording_dir_name();
  std::optional<RecordingGap> told;
  // The gap has to be in the file while the recording still runs, so that it would survive if the
  // program ended before a stop.
  ASSERT_TRUE(testing::eventually([&] {
    auto m = load_recording_metadata(folder / kMetadataFile);
    if (!m || !m->has_gaps || !m->gaps || m->gaps->empty()) return false;
    told = m->gaps->front();
    return true;
  }));
  EXPECT_EQ(told->track, "mic");
  EXPECT_EQ(told->cause, "device_lost");
  EXPECT_EQ(rig.recorder->recorder_state(), RecorderState::Recording);
  rig.stop_and_wait();

  auto finished = load_recording_metadata(folder / kMetadataFile);
  ASSERT_TRUE(finished && finished->duration_seconds);
  EXPECT_TRUE(finished->has_gaps);
  ASSERT_TRUE(finished->gaps);
  ASSERT_FALSE(finished->gaps->empty());
  const RecordingGap& gap = finished->gaps->front();
  // Closing the gap at the end must not move its start, so the value seen during the recording is
  // compared exactly.
  EXPECT_EQ(gap.start_seconds, told->start_seconds);
  ASSERT_TRUE(gap.end_seconds);
  // The gap was still open at the stop and is closed at the end of its track, which cannot lie
  // beyond the recording. The tiny allowance covers rounding of doubles.
  EXPECT_LE(*gap.end_seconds, *finished->duration_seconds + 1e-9);
}

// Tests the last correction of the gaps, once the lengths of the tracks are known. An open gap
// ends where its own track ends, and a track clearly shorter than the other gets a gap for the
// missing end.
TEST(Recorder, FinishedTracksCloseTheirOpenGapsAndAShortTrackLacksTheCallsEnd) {
  struct Case {
    const char* name;
    std::vector<RecordingGap> gaps;
    TrackLengths tracks;
    std::vector<RecordingGap> finished;
  };
  const RecordingGap lost{"mic", "device_lost", "Headset", 3.0, 5.0};
  // Lengths are given for the system track and then the microphone. With 195.0 and 185.4 the
  // microphone lacks 185.4 to 195.0, so a "not_delivered" gap is added. A difference of exactly
  // the tolerance adds nothing, a gap that already covers the end is not doubled, and a track
  // without a file has no length to compare.
  const Case cases[] = {
      {"nothing to add", {lost}, {60.0, 60.0}, {lost}},
      {"within the tolerance", {}, {60.0, 60.0 - kShortTrackTolerance}, {}},
      {"an open gap ends where its track does",
       {{"system", "server_lost", "", 50.0, std::nullopt}},
       {60.0, 60.0},
       {{"system", "server_lost", "", 50.0, 60.0}}},
      {"a short microphone lacks the end", {lost}, {195.0, 185.4}, {lost, {"mic", "not_delivered", "", 185.4, 195.0}}},
      {"a short system track lacks the end", {}, {2.41, 6.41}, {{"system", "not_delivered", "", 2.41, 6.41}}},
      {"an open gap that reaches the end says it already",
       {{"mic", "device_lost", "Headset", 100.0, std::nullopt}},
       {195.0, 185.4},
       {{"mic", "device_lost", "Headset", 100.0, 185.4}, {"mic", "not_delivered", "", 185.4, 195.0}}},
      {"a gap that covers the end says it already",
       {{"mic", "not_delivered", "", 185.4, 195.0}},
       {195.0, 185.4},
       {{"mic", "not_delivered", "", 185.4, 195.0}}},
      {"a track without its file", {}, {60.0, std::nullopt}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(finished_gaps(c.gaps, c.tracks), c.finished) << c.name;
}

TEST(Recorder, ARecordingThatSavesEverythingTellsNothing) {
  Rig rig;
  EXPECT_EQ(rig.recorder->saving_error(), std::nullopt);
  auto req = rig.request();
  req.screen_recording = true;
  req.frame_rate = 50;
  ASSERT_TRUE(rig.recorder->begin_recording(req));
  ASSERT_TRUE(rig.audio->wait_until_streams_done(2, 10s));
  // Both streams have ended and some frames are encoded before the second look, so the silence is
  // judged after real saving and not just before the first sample.
  ASSERT_TRUE(rig.frames->wait_for_frames(5));
  EXPECT_EQ(rig.recorder->saving_error(), std::nullopt);
  rig.stop_and_wait();
}

TEST(Recorder, LiveSessionFeedsBothTracksAndSignalsOnce) {
  Rig rig;
  auto live = rig.with_live_sessions();
  ASSERT_TRUE(rig.recorder->begin_recording(rig.request()));
  EXPECT_TRUE(rig.recorder->has_live_session());
  EXPECT_TRUE(rig.recorder->live_engine_running());
  // An engine that dies during the call leaves its session, and no more live text.
  live->engine_running = false;
  EXPECT_TRUE(rig.recorder->has_live_session());
  EXPECT_FALSE(rig.recorder->live_engine_running());
  // Both scripts are played out before the stop, so each feeder has had samples by the time its
  // total is checked.
  ASSERT_TRUE(rig.audio->wait_until_streams_done(2, 30s));
  auto stopped = rig.stop(rig.events);
  ASSERT_TRUE(stopped);
  // The session leaves the recorder with the stop, while its result arrives later through the
  // receiver. The receiver can be taken once; the second try gets nothing.
  EXPECT_FALSE(rig.recorder->has_live_session());
  auto receiver = rig.recorder->take_live_result_receiver();
  ASSERT_TRUE(receiver);
  EXPECT_FALSE(rig.recorder->take_live_result_receiver());
  EXPECT_EQ(receiver->wait_for(30s), live::LiveResultChannel::Outcome::Signalled);
  EXPECT_EQ(live->finished.load(), 1);
  rig.events->wait_finished(stopped->dir_name());
  // One finish for each feeder: a second would end the same track twice, and none would leave the
  // live engine waiting for more sound.
  EXPECT_EQ(live->system->finishes.load(), 1);
  EXPECT_EQ(live->mic->finishes.load(), 1);
  EXPECT_GT(live->system->total_samples(), 0u);
  EXPECT_GT(live->mic->total_samples(), 0u);
  EXPECT_EQ(live->released.load(), 1);
}

TEST(Recorder, VideoFailureStillRecordsAudio) {
  Rig rig;
  log::Capture logs;
  auto req = rig.request();
  req.screen_recording = true;
  // A rate of 0 makes the video fail to start. The start as a whole still succeeds, because sound
  // is worth keeping without a picture; the failure goes to the log and has_video stays false.
  req.frame_rate = 0;
  ASSERT_TRUE(rig.recorder->begin_recording(req));
  EXPECT_FALSE(rig.recorder->has_video());
  EXPECT_TRUE(
      logs.contains(log::Level::err, kTarget, "Screen recording requested but FAILED to start: Capture failed: "));
  auto stopped = rig.stop(rig.events);
  ASSERT_TRUE(stopped);
  auto statuses = rig.events->wait_finished(stopped->dir_name());
  EXPECT_EQ(statuses.back()["status"], "complete");
  auto m = load_recording_metadata(stopped->folder / kMetadataFile);
  EXPECT_FALSE(m->has_video);
  EXPECT_TRUE(fs::exists(stopped->folder / kSystemAudioFile));
}

TEST(Recorder, AVideoThatFailsDuringTheRecordingIsNamedInTheCompleteStatus) {
  Rig rig;
  platform::fake::FakeFrameSource::Script desktop;
  desktop.size = platform::FrameSize{64, 48};
  desktop.fail_at = 2;
  desktop.failure = "the display went away";
  // Opened by the second grab, the one scripted to fail. Without this wait a quick stop could come
  // before the failure, and the status would then carry no error.
  std::latch failing(1);
  desktop.on_grab = [&](std::uint64_t n) {
    if (n == 2) failing.count_down();
  };
  rig.screen->set_desktop(desktop);
  auto req = rig.request();
  req.screen_recording = true;
  req.frame_rate = 50;
  ASSERT_TRUE(rig.recorder->begin_recording(req));
  failing.wait();
  auto stopped = rig.stop(rig.events);
  ASSERT_TRUE(stopped);
  auto statuses = rig.events->wait_finished(stopped->dir_name());
  ASSERT_EQ(statuses.size(), 2u);
  // The audio is all there, so the recording is complete; the page learns what became of the video.
  EXPECT_EQ(statuses[1].dump(), R"({"dir_name":")" + stopped->dir_name() +
                                    R"(","status":"complete","error":"The video could not be recorded whole: )"
                                    R"(the display went away."})");
  // What was encoded before the failure plays, and is told of.
  auto m = load_recording_metadata(stopped->folder / kMetadataFile);
  ASSERT_TRUE(m);
  // The failure came at the second frame, so one had been encoded and the encoder left a playable
  // file. That is why the metadata still lists a video although the status names an error.
  EXPECT_TRUE(m->has_video);
  EXPECT_EQ(m->video, (VideoInfo{"64x48", 50, "h264"}));
  for (auto f : {kSystemAudioFile, kMicAudioFile, kMixedAudioFile}) EXPECT_TRUE(fs::exists(stopped->folder / f)) << f;
}

TEST(Recorder, WithoutAThreadToFinaliseOnTheStopFinalisesItself) {
  Rig rig;
  auto live = rig.with_live_sessions();
  ASSERT_TRUE(rig.recorder->begin_recording(rig.request()));
  log::Capture logs;
  // Set after the start, so that just the threads asked for from here on are refused and the
  // recording itself is running normally.
  rig.refuse_threads = true;
  auto stopped = rig.stop(rig.events);
  ASSERT_TRUE(stopped);
  // Everything happened before the stop returned: encoded, reported, the live engine finished.
  EXPECT_EQ(rig.recorder->recorder_state(), RecorderState::Idle);
  {
    std::lock_guard g(rig.events->mutex);
    ASSERT_EQ(rig.events->events.size(), 2u);
    EXPECT_EQ(rig.events->events[1].second["status"], "complete");
  }
  for (auto f : {kSystemAudioFile, kMicAudioFile, kMixedAudioFile}) EXPECT_TRUE(fs::exists(stopped->folder / f)) << f;
  EXPECT_EQ(live->finished.load(), 1);
  auto receiver = rig.recorder->take_live_result_receiver();
  ASSERT_TRUE(receiver);
  // A limit of 0 ms proves that the result was already there when the stop returned.
  EXPECT_EQ(receiver->wait_for(0ms), live::LiveResultChannel::Outcome::Signalled);
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget, "Could not start the Finalise thread"));
  rig.refuse_threads = false;
  // The utc clock has not moved, so another application name gives this recording a folder of its
  // own. It also shows that finalising inside the stop left nothing locked.
  ASSERT_TRUE(rig.recorder->begin_recording(rig.request("next")));
  rig.stop_and_wait();
}

TEST(Recorder, VideoMutesUnmutesAndIsRecordedInTheMetadata) {
  Rig rig;
  auto req = rig.request();
  req.screen_recording = true;
  req.screen_mode = "Window";  // only "window" exactly picks a window
  ASSERT_TRUE(rig.recorder->begin_recording(req));
  EXPECT_TRUE(rig.recorder->has_video());
  // With a video running the toggle mutes it and answers false; the next one brings it back and
  // answers true. has_video follows the muted state, not the existence of a capture.
  EXPECT_EQ(rig.recorder->toggle_recording_video({}, {}, 12), false);
  EXPECT_FALSE(rig.recorder->has_video());
  EXPECT_EQ(rig.recorder->toggle_recording_video({}, {}, 12), true);
  EXPECT_TRUE(rig.recorder->has_video());
  // Something else records a fact about the recording meanwhile; it must survive the stop.
  auto folder = rig.recordings() / *rig.recorder->current_recording_dir_name();
  // The change goes through the shared update function while the recording runs. The stop and the
  // finalisation must then add to the file as it is, and not write back the copy they had from the
  // start.
  ASSERT_TRUE(update_recording_metadata(folder / kMetadataFile, [](RecordingMetadata& m) {
    m.transcription = TranscriptionInfo{"whisper", "base", TranscriptionPhase::Pending, std::nullopt};
  }));
  // At 12 frames a second a frame takes about 83 ms, so this leaves the unmuted video time to
  // deliver one.
  std::this_thread::sleep_for(100ms);
  auto stopped = rig.stop(rig.events);
  ASSERT_TRUE(stopped);
  rig.events->wait_finished(stopped->dir_name());
  auto m = load_recording_metadata(folder / kMetadataFile);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_TRUE(m->has_video);
  EXPECT_EQ(m->video, (VideoInfo{"64x48", 12, "h264"}));
  ASSERT_TRUE(m->transcription);
  EXPECT_EQ(m->transcription->status, TranscriptionPhase::Pending);
  EXPECT_TRUE(m->duration_seconds);
  // The finaliser's rewrite keeps the keys in byte order.
  std::string text = testing::read_text(folder / kMetadataFile);
  EXPECT_LT(text.find("\"codec\""), text.find("\"fps\""));
}

TEST(Recorder, VideoStartedMidRecordingWhilePausedStartsPaused) {
  Rig rig;
  ASSERT_TRUE(rig.recorder->begin_recording(rig.request()));
  EXPECT_FALSE(rig.recorder->has_video());
  ASSERT_EQ(rig.recorder->toggle_recording_pause(), true);
  // The pause came before the video existed, so the new capture has to be given the paused state
  // when it is made; no later toggle would tell it.
  EXPECT_EQ(rig.recorder->toggle_recording_video("desktop", {}, 50), true);
  EXPECT_TRUE(rig.recorder->has_video());
  // Black from its very first frame, while the screen shows a picture.
  ASSERT_TRUE(rig.frames->wait_for_frames(3));
  EXPECT_TRUE(rig.last_video.load()->paused());
  for (auto f : rig.frames->snapshot()) EXPECT_EQ(f, 0);
  // Resumed, the picture comes.
  ASSERT_EQ(rig.recorder->toggle_recording_pause(), false);
  // A frame already on its way at the moment of resuming may still be black. So the count is taken
  // after the resume, three more frames are awaited, and just the newest one is checked.
  const std::size_t seen = rig.frames->snapshot().size();
  ASSERT_TRUE(rig.frames->wait_for_frames(seen + 3));
  EXPECT_EQ(rig.frames->snapshot().back(), 0x80);
  auto bad = rig.recorder->toggle_recording_video({}, {}, 10);  // mutes the running one
  EXPECT_EQ(bad, false);
  rig.stop_and_wait();
}

TEST(Recorder, VideoStartedMidRecordingBeginsWithBlackUpToThatMoment) {
  Rig rig;
  auto req = rig.request();
  req.screen_recording = true;
  ASSERT_TRUE(rig.recorder->begin_recording(req));
  ASSERT_NE(rig.last_video.load(), nullptr);
  EXPECT_EQ(rig.last_video.load()->lead_in(), 0ms) << "a video from the start needs none";
  rig.stop_and_wait();

  ASSERT_TRUE(rig.recorder->begin_recording(rig.request()));
  // The clock moves 20.25 s before the video is turned on, so 20250 ms of black go in front of it.
  // That keeps the picture in step with the sound, which began at 0.
  rig.mono_ns += 20'250'000'000;
  EXPECT_EQ(rig.recorder->toggle_recording_video("desktop", {}, 10), true);
  EXPECT_EQ(rig.last_video.load()->lead_in(), 20250ms);
  rig.stop_and_wait();
}

// A pause toggle must read and change the state in one step, and pass it on to the captures in the
// same order. Otherwise two toggles at once could both answer true, or leave a capture paused
// while the recorder runs.
TEST(Recorder, PauseTogglesAtTheSameMomentAnswerOnceEachAndTheCapturesFollow) {
  Rig rig;
  auto req = rig.request();
  req.screen_recording = true;
  ASSERT_TRUE(rig.recorder->begin_recording(req));
  for (int round = 0; round < 300; ++round) {
    std::atomic<int> ready{0};
    // Starts out as an error, so a round in which the other thread gave no answer cannot pass.
    std::expected<bool, RecorderError> theirs = std::unexpected(RecorderError{});
    std::thread other([&] {
      ready++;
      // Both threads spin until the other has arrived, so the two toggles start as close together
      // as possible. A sleeping wait would spread them and rarely make them meet.
      while (ready < 2) {
      }
      theirs = rig.recorder->toggle_recording_pause();
    });
    ready++;
    while (ready < 2) {
    }
    auto ours = rig.recorder->toggle_recording_pause();
    other.join();
    ASSERT_TRUE(ours && theirs);
    ASSERT_NE(*ours, *theirs) << "round " << round << ": one pauses, the other resumes";
    // Two toggles bring the state back to where the round began, so after each round the recorder
    // and both captures have to be running.
    ASSERT_FALSE(rig.recorder->paused()) << round;
    ASSERT_FALSE(rig.last_audio.load()->paused()) << round;
    ASSERT_FALSE(rig.last_video.load()->paused()) << round;
  }
  rig.stop_and_wait();
}

TEST(Recorder, AVideoToggleCaughtUpInAStopDoesNothingAndLeavesNothingBehind) {
  Rig rig;
  ASSERT_TRUE(rig.recorder->begin_recording(rig.request()));
  // A first toggle starts video and is held inside, with the video slot taken; a second one
  // has seen the recording running and waits for that slot; then a stop comes.
  std::latch first_inside(1), release_first(1);
  // Exchanged to false by the first video start, so that one alone is held. The toggle after the
  // restart at the end runs through the same hook without blocking.
  std::atomic<bool> hold{true};
  rig.on_make_video = [&] {
    if (hold.exchange(false)) {
      first_inside.count_down();
      release_first.wait();
    }
  };
  std::expected<bool, RecorderError> first = false, second = false;
  std::thread first_toggle([&] { first = rig.recorder->toggle_recording_video({}, {}, 10); });
  first_inside.wait();
  std::thread second_toggle([&] { second = rig.recorder->toggle_recording_video({}, {}, 10); });
  std::this_thread::sleep_for(20ms);  // the second toggle is past its first look at the state
  std::latch stop_began(1);
  rig.on_monotonic_now = [&] { stop_began.count_down(); };
  std::expected<CurrentRecording, RecorderError> stopped = std::unexpected(RecorderError{});
  std::thread stopper([&] { stopped = rig.stop(rig.events); });
  // The stop's reading of the clock shows that it is under way, which is the point from which the
  // waiting second toggle must be refused.
  stop_began.wait();
  rig.on_monotonic_now = nullptr;
  std::this_thread::sleep_for(20ms);  // the stop waits for the video slot too
  release_first.count_down();
  first_toggle.join();
  second_toggle.join();
  stopper.join();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(first, true);
  // Whichever of the two got the slot first, the second toggle came for a recording that was
  // stopping: it must neither mute the stopping video nor start one the stop would miss.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Not recording");
  rig.events->wait_finished(stopped->dir_name());
  rig.utc += std::chrono::seconds(1);
  ASSERT_TRUE(rig.recorder->begin_recording(rig.request()));
  EXPECT_FALSE(rig.recorder->has_video());
  EXPECT_EQ(rig.recorder->toggle_recording_video({}, {}, 10), true) << "a new capture, not one left behind";
  rig.stop_and_wait();
}

TEST(Recorder, AStartWaitsForARunningStop) {
  Rig rig;
  ASSERT_TRUE(rig.recorder->begin_recording(rig.request()));
  const fs::path folder = rig.recordings() / *rig.recorder->current_recording_dir_name();
  // Holding the folder's lock freezes the stop between its first log line and its return, so the
  // start can be tried at exactly that time.
  auto held = files::lock_folder(folder);  // the stop's metadata cycle waits on this
  log::Capture logs;
  std::thread stopper([&] { ASSERT_TRUE(rig.stop(rig.events)); });
  while (!logs.contains(log::Level::debug, kTarget, "Stopping recording")) std::this_thread::sleep_for(1ms);
  std::atomic<bool> started{false};
  std::thread starter([&] {
    // Gives the second recording a later time stamp, so the two folders cannot be confused.
    rig.utc += std::chrono::seconds(5);
    ASSERT_TRUE(rig.recorder->begin_recording(rig.request("Zoom")));
    started = true;
  });
  std::this_thread::sleep_for(100ms);
  // Had the start not waited for the stop, it would have been through well within these 100 ms.
  EXPECT_FALSE(started);
  held.unlock();
  stopper.join();
  starter.join();
  rig.events->wait_finished(folder.filename().string());
  // The end of the old stop must not clear what the new recording has set: the current application
  // is the second one's.
  EXPECT_EQ(rig.recorder->current_detected_app(), "Zoom");
  rig.stop_and_wait();
}

TEST(Recorder, ANewRecordingStartsWhileThePreviousOneStillEncodes) {
  // The fake ffmpeg sleeps before it finishes, which keeps the first recording encoding while the
  // second one starts.
  Rig rig(Rig::Behaviour{{"FAKE_FFMPEG_SLEEP", "1"}});
  ASSERT_TRUE(rig.recorder->begin_recording(rig.request()));
  auto first = rig.stop(rig.events);
  ASSERT_TRUE(first);
  rig.utc += std::chrono::seconds(30);
  ASSERT_TRUE(rig.recorder->begin_recording(rig.request()));
  {
    std::lock_guard g(rig.events->mutex);
    // Proves that the second start really overlapped the first encoding; if a "complete" were
    // already there, the test would show nothing.
    for (auto& [n, p] : rig.events->events) EXPECT_NE(p["status"], "complete");
  }
  auto second = rig.stop(rig.events);
  ASSERT_TRUE(second);
  EXPECT_NE(first->dir_name(), second->dir_name());
  EXPECT_EQ(rig.events->wait_finished(first->dir_name()).back()["status"], "complete");
  EXPECT_EQ(rig.events->wait_finished(second->dir_name()).back()["status"], "complete");
}

TEST(Recorder, UnwritableMetadataAtStopStillFinishesEverything) {
  Rig rig;
  log::Capture logs;
  auto live = rig.with_live_sessions();
  ASSERT_TRUE(rig.recorder->begin_recording(rig.request()));
  const fs::path folder = rig.recordings() / *rig.recorder->current_recording_dir_name();
  fs::remove(folder / kMetadataFile);
  fs::create_directory(folder / kMetadataFile);  // neither readable nor replaceable
  // The entry inside keeps the folder from being removed by a plain delete, and a file cannot be
  // renamed over a folder, so the record stays unwritable to the end.
  testing::write_text(folder / kMetadataFile / "keep", "x");
  auto stopped = rig.stop(rig.events);
  // The caller gets the storage error, yet the rest of the stop goes on: the recorder is idle, the
  // live result is signalled and the sound is encoded. An early return on this error would leave
  // the next start blocked or the live receiver waiting.
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().to_string().starts_with("Storage error: ")) << stopped.error().to_string();
  EXPECT_TRUE(logs.contains(log::Level::err, kTarget, "Could not store the duration"));
  EXPECT_EQ(rig.recorder->recorder_state(), RecorderState::Idle);
  auto receiver = rig.recorder->take_live_result_receiver();
  ASSERT_TRUE(receiver);
  EXPECT_EQ(receiver->wait_for(30s), live::LiveResultChannel::Outcome::Signalled);
  // The failed stop returned no recording to ask for its name, so the path noted before the stop
  // is used.
  auto statuses = rig.events->wait_finished(folder.filename().string());
  EXPECT_EQ(statuses.back()["status"], "complete");
  EXPECT_TRUE(fs::exists(folder / kMixedAudioFile));
  ASSERT_TRUE(rig.recorder->begin_recording(rig.request("next")));
  rig.stop_and_wait();
}

TEST(Recorder, FailedEncodingIsReportedAsFailed) {
  Rig rig(Rig::Behaviour{{"FAKE_FFMPEG_FAIL_ON", kMicWavFile}});
  ASSERT_TRUE(rig.recorder->begin_recording(rig.request()));
  auto stopped = rig.stop(rig.events);
  ASSERT_TRUE(stopped);
  auto statuses = rig.events->wait_finished(stopped->dir_name());
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1]["status"], "failed");
  // One short sentence for the two encodes that failed the same way; the whole error is logged.
  EXPECT_EQ(statuses[1]["error"], "The microphone audio and the mixed audio could not be encoded: boom.");
  // A WAV stays while an encode that reads it has failed, since it may be the one good copy of the
  // sound.
  EXPECT_TRUE(fs::exists(stopped->folder / kMicWavFile));
  EXPECT_TRUE(fs::exists(stopped->folder / kSystemWavFile));  // the mix read it and failed
}

// A work file of `seconds` of 16 kHz mono, as the capture writes them.
void write_work_wav(const fs::path& path, double seconds) {
  auto wav = audio::WavWriter::create(path, 16000, 1);
  ASSERT_TRUE(wav) << wav.error().to_string();
  // The number of samples is the length times 16000, so 3.0 s gives 48000 of them. The tests
  // compare encoded lengths with this.
  ASSERT_TRUE(wav->append(std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.1f)));
  // The header gets its final length here, and the encoding step depends on that length when it
  // checks an output against its work file.
  ASSERT_TRUE(wav->finalize());
}

TEST(EncodeRecordingAudio, WhatEachOutcomeLeavesOnDisk) {
  struct Case {
    const char* name;
    bool system_wav, mic_wav;
    const char* fail_on;   // input whose encodes fail
    const char* empty_on;  // input whose encodes write nothing
    const char* short_on;  // input whose encodes come out 2 s short, as a misread length makes them
    bool system_m4a, mic_m4a, mixed_m4a;
    bool system_wav_left, mic_wav_left;
    std::size_t errors;
  };
  // A WAV goes once the encodes that read it have succeeded, so a microphone failure also keeps
  // the system WAV, because the mix needed both. A missing input costs its own track and the mix
  // but is no error. A lone microphone WAV is kept even though it was encoded. Short outputs stay
  // beside their WAVs, and a system file that is short counts twice, once for itself and once for
  // the mix.
  const Case cases[] = {
      {"all good", true, true, nullptr, nullptr, nullptr, true, true, true, false, false, 0},
      {"mic fails", true, true, kMicWavFile, nullptr, nullptr, true, false, false, true, true, 2},
      {"no mic", true, false, nullptr, nullptr, nullptr, true, false, false, false, false, 0},
      {"no system", false, true, nullptr, nullptr, nullptr, false, true, false, false, true, 0},
      // An empty output is no output: nothing is left under the finished names.
      {"mic writes nothing", true, true, nullptr, kMicWavFile, nullptr, true, false, false, true, true, 2},
      {"system fails", true, true, kSystemWavFile, nullptr, nullptr, false, true, false, true, true, 2},
      {"system comes out short", true, true, nullptr, nullptr, kSystemWavFile, true, true, true, true, true, 2},
      {"mic comes out short", true, true, nullptr, nullptr, kMicWavFile, true, true, true, true, true, 2},
      {"alone and short", true, false, nullptr, nullptr, kSystemWavFile, true, false, false, true, false, 1},
  };
  for (const auto& c : cases) {
    TempDir dir, bin;
    std::vector<std::pair<std::string, std::string>> behaviour;
    if (c.fail_on) behaviour.emplace_back("FAKE_FFMPEG_FAIL_ON", c.fail_on);
    if (c.empty_on) behaviour.emplace_back("FAKE_FFMPEG_EMPTY_ON", c.empty_on);
    if (c.short_on) behaviour.emplace_back("FAKE_FFMPEG_SHORT_ON", c.short_on);
    const fs::path ffmpeg =
        testing::fake_program(bin.path(), "ffmpeg", testing::fakes_dir() / "fake_ffmpeg_encoder.sh", behaviour);
    // The tracks differ in length on purpose, as real ones do: the difference of 0.5 s by itself
    // must not make the mix count as short.
    if (c.system_wav) write_work_wav(dir / kSystemWavFile, 3.0);
    if (c.mic_wav) write_work_wav(dir / kMicWavFile, 2.5);
    auto out = encode_recording_audio(dir / kSystemWavFile, dir / kMicWavFile, dir / kSystemAudioFile,
                                      dir / kMicAudioFile, dir / kMixedAudioFile, {[ffmpeg] { return ffmpeg; }});
    EXPECT_EQ(out.failures.size(), c.errors) << c.name;
    // The flag and the list have to agree: it is set exactly when at least one failure is listed.
    EXPECT_EQ(out.audio_failed, c.errors > 0) << c.name;
    EXPECT_EQ(fs::exists(dir / kSystemAudioFile), c.system_m4a) << c.name;
    EXPECT_EQ(fs::exists(dir / kMicAudioFile), c.mic_m4a) << c.name;
    EXPECT_EQ(fs::exists(dir / kMixedAudioFile), c.mixed_m4a) << c.name;
    EXPECT_EQ(fs::exists(dir / kSystemWavFile), c.system_wav_left) << c.name;
    EXPECT_EQ(fs::exists(dir / kMicWavFile), c.mic_wav_left) << c.name;
  }
  // What a short encoding is told as.
  TempDir dir, bin;
  const fs::path ffmpeg = testing::fake_program(bin.path(), "ffmpeg", testing::fakes_dir() / "fake_ffmpeg_encoder.sh",
                                                {{"FAKE_FFMPEG_SHORT_ON", kSystemWavFile}});
  // With the system file alone there is no mix, so just one failure is expected. The fake takes 2
  // s off the 3.0 s, which gives the 1.0 s in the text.
  write_work_wav(dir / kSystemWavFile, 3.0);
  log::Capture logs;
  auto out = encode_recording_audio(dir / kSystemWavFile, dir / kMicWavFile, dir / kSystemAudioFile,
                                    dir / kMicAudioFile, dir / kMixedAudioFile, {[ffmpeg] { return ffmpeg; }});
  ASSERT_EQ(out.failures.size(), 1u);
  // A failure has three parts: what it is about, a short reason fit for the user, and the measured
  // detail with the file names.
  EXPECT_EQ(out.failures[0], (FinishFailure{"the system audio", "does not match its work file",
                                            "audio_system.m4a lasts 1.0 s, _recording_system.wav 3.0 s"}));
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget,
                            "System M4A does not match its WAV (WAV preserved): audio_system.m4a lasts 1.0 s"));
}

TEST(EncodeRecordingAudio, RunsTheThreeEncodesAtOnceAndAFailedOneCostsOnlyItsOwnFiles) {
  struct Case {
    const char* name;
    const char* fail_on;
    bool system_m4a, mic_m4a, system_wav_left, mic_wav_left;
  };
  const Case cases[] = {
      {"all succeed", nullptr, true, true, false, false},
      // The mix reads the microphone's WAV too, so it fails with it and keeps the system WAV.
      {"mic fails", kMicWavFile, true, false, true, true},
  };
  for (const auto& c : cases) {
    TempDir dir, bin, marks;
    // Gives the fake a folder for its marks and the number of encodes it should see there: the
    // system track, the microphone and the mix.
    std::vector<std::pair<std::string, std::string>> behaviour{{"FAKE_FFMPEG_TOGETHER", marks.path().string() + " 3"}};
    if (c.fail_on) behaviour.emplace_back("FAKE_FFMPEG_FAIL_ON", c.fail_on);
    const fs::path ffmpeg =
        testing::fake_program(bin.path(), "ffmpeg", testing::fakes_dir() / "fake_ffmpeg_encoder.sh", behaviour);
    write_work_wav(dir / kSystemWavFile, 3.0);
    write_work_wav(dir / kMicWavFile, 2.5);
    audio::FfmpegEnv env{[ffmpeg] { return ffmpeg; }};
    // Allows three encodes at a time, so that running them together does not depend on the machine
    // the test is on.
    env.side_by_side = 3;
    auto out = encode_recording_audio(dir / kSystemWavFile, dir / kMicWavFile, dir / kSystemAudioFile,
                                      dir / kMicAudioFile, dir / kMixedAudioFile, env);
    // Each encode saw all three started before it went on: none waited for another to end.
    EXPECT_EQ(testing::read_text(marks / "result"), "together\ntogether\ntogether\n") << c.name;
    EXPECT_EQ(out.audio_failed, c.fail_on != nullptr) << c.name;
    EXPECT_EQ(fs::exists(dir / kSystemAudioFile), c.system_m4a) << c.name;
    EXPECT_EQ(fs::exists(dir / kMicAudioFile), c.mic_m4a) << c.name;
    EXPECT_EQ(fs::exists(dir / kSystemWavFile), c.system_wav_left) << c.name;
    EXPECT_EQ(fs::exists(dir / kMicWavFile), c.mic_wav_left) << c.name;
    if (c.fail_on) {
      // Told in track order (microphone, then the mix), whichever ffmpeg ended first.
      ASSERT_EQ(out.failures.size(), 2u) << c.name;
      EXPECT_EQ(out.failures[0].subject, "the microphone audio");
      EXPECT_EQ(out.failures[1].subject, "the mixed audio");
      // Both failures carry the text of ffmpeg itself in their detail, so the mix's error is its
      // own and not just a note that the microphone failed.
      EXPECT_NE(out.failures[0].detail.find("boom"), std::string::npos);
      EXPECT_NE(out.failures[1].detail.find("boom"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kivo
