/*
 * Checks the callback that on_recording_started_slot builds, which sets up live transcription when
 * a recording starts, by running it against a fake LiveCallStarter. The fixture's start() wraps
 * the current config in an AppState and a ThreadContext, then calls the slot with a fixed folder.
 * The slot's calls land in FakeStarter, which notes them in one Observed record and can be told to
 * fail or throw. The fake session owns the sinks and feed it is given, so the release counters
 * show who still holds them. Tests set config and failures first, call start(), then read the
 * record, the captured logs and the fake app's events.
 */
#include "shell/recording_started.h"

#include <gtest/gtest.h>

#include "support/fake_app_handle.h"
#include "support/test_support.h"
#include "util/log.h"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using kivo::testing::FakeAppHandle;

constexpr const char* kTarget = "kivo_lib";

// Lives inside FakeStarter, while feeds and sessions keep a plain reference to it. The starter
// must therefore outlive them, because their destructors still write to the counters.
struct Observed {
  std::vector<std::string> calls;
  std::vector<std::string> session_sinks;  // the sink names start_live_session got, in order
  bool session_had_feed = false;
  bool sharing_at_session_start = false;
  int feeds_ended = 0;  // feeds released (each writes its end record)
  int sessions_released = 0;
  std::optional<std::string> steering_model;
  fs::path steering_folder;
  // Kept so that a test can send a suggestion after start() has returned.
  LiveCallStarter::SteerEmitter emitter;
  std::string feed_storage, feed_name;
  bool speakers = false;
};

// Each sink the fakes hand out must be of this type, because start_live_session casts to it
// unchecked to read the name.
struct NamedSink final : LiveCallStarter::Sink {
  explicit NamedSink(std::string n) : name(std::move(n)) {}
  void take(const live::LiveSegment&) override {}
  std::string name;
};

struct FakeFeed final : LiveCallStarter::Feed {
  explicit FakeFeed(Observed& o) : seen(o) {}
  // Runs when the last shared_ptr to the feed goes, so the count also reveals a reference kept too
  // long.
  ~FakeFeed() override { ++seen.feeds_ended; }
  void set_sharing(bool on) override {
    seen.calls.push_back("set_sharing");
    sharing = on;
  }
  LiveCallStarter::SinkPtr sink() override { return std::make_shared<NamedSink>("feed"); }
  std::shared_ptr<live::LiveSessionShared> shared() override { return nullptr; }
  Observed& seen;
  bool sharing = false;
};

// Holds the call's sinks and feed as the real session does, until it is released.
struct FakeSession final : live::LiveSessionHandle {
  FakeSession(Observed& o, std::vector<LiveCallStarter::SinkPtr> s, LiveCallStarter::FeedPtr f)
      : seen(o), sinks(std::move(s)), feed(std::move(f)) {}
  // The count goes up before the members are destroyed, so a feed held only here ends just after
  // its session is counted.
  ~FakeSession() override { ++seen.sessions_released; }
  std::pair<live::LiveFeederPtr, live::LiveFeederPtr> take_feeders() override { return {}; }
  std::shared_ptr<live::LiveSessionShared> shared() const override { return nullptr; }
  void finish() override {}
  Observed& seen;
  std::vector<LiveCallStarter::SinkPtr> sinks;
  LiveCallStarter::FeedPtr feed;
};

// The live modules as the callback sees them, with every call and release observed. The engine
// command is refused when live transcription is off, as the real one is.
class FakeStarter final : public LiveCallStarter {
 public:
  Observed seen;
  // When set, start_live_feed returns this text as its error and makes no feed.
  std::optional<std::string> feed_failure;
  std::optional<std::string> session_failure;
  bool throw_on_command = false;

  std::optional<EngineCommand> engine_command(const AppConfig& config, std::shared_ptr<AppHandle>) override {
    // Noted before the throw and the refusal below, so a failed attempt still shows in the call
    // list.
    seen.calls.push_back("engine_command");
    if (throw_on_command) throw std::runtime_error("models folder vanished");
    if (!config.live_transcription) return std::nullopt;
    return EngineCommand{"/opt/kivo/kivo-live", {"--models", "/m"}};
  }
  SinkPtr transcript_event_sink(std::shared_ptr<AppHandle>) override {
    seen.calls.push_back("transcript_event_sink");
    return std::make_shared<NamedSink>("live-transcript");
  }
  std::expected<FeedPtr, std::string> start_live_feed(const fs::path& storage, const std::string& name) override {
    seen.calls.push_back("start_live_feed");
    seen.feed_storage = storage.string();
    seen.feed_name = name;
    if (feed_failure) return std::unexpected(*feed_failure);
    return std::make_shared<FakeFeed>(seen);
  }
  SinkPtr start_live_steering(const fs::path& folder, std::optional<std::string> model, SteerEmitter emitter) override {
    seen.calls.push_back("start_live_steering");
    seen.steering_folder = folder;
    seen.steering_model = std::move(model);
    seen.emitter = std::move(emitter);
    return std::make_shared<NamedSink>("steering");
  }
  std::expected<std::unique_ptr<live::LiveSessionHandle>, std::string> start_live_session(
      const fs::path&, const EngineCommand&, bool speakers, std::vector<SinkPtr> sinks, FeedPtr feed) override {
    seen.calls.push_back("start_live_session");
    // The names are read here because the sinks are moved into the session at the end.
    for (const auto& s : sinks) seen.session_sinks.push_back(static_cast<NamedSink&>(*s).name);
    seen.session_had_feed = feed != nullptr;
    // A snapshot of the flag at this moment: sharing switched on after the session started would
    // still read false. The null check comes first because a call may have no feed.
    seen.sharing_at_session_start = feed && static_cast<FakeFeed&>(*feed).sharing;
    seen.speakers = speakers;
    // On this path the by-value sinks and feed are dropped when the function returns, so a feed
    // that the caller no longer holds ends here.
    if (session_failure) return std::unexpected(*session_failure);
    return std::make_unique<FakeSession>(seen, std::move(sinks), std::move(feed));
  }
};

class RecordingStarted : public ::testing::Test {
 protected:
  RecordingStarted() {
    config.storage_dir = "/data/Kivo";
    config.live_transcription = true;
  }
  // The AppState is built on each call, so a test must change config before calling this. The
  // lambda shares ownership of the state, keeping it alive as long as any copy of the context's
  // getter.
  std::unique_ptr<live::LiveSessionHandle> start() {
    auto state = std::make_shared<AppState>(config);
    ThreadContext ctx{app, [state] { return state; }, {}};
    return on_recording_started_slot(starter)(ctx)(folder);
  }

  AppConfig config;
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
  std::shared_ptr<FakeStarter> starter = std::make_shared<FakeStarter>();
  fs::path folder = "/data/Kivo/recordings/2026-01-05_10-00-00_zoom";
  log::Capture logs;
};

TEST_F(RecordingStarted, LiveTranscriptionOffOpensNothingEvenWithTheFeedOn) {
  config.live_transcription = false;
  config.live_feed = true;
  config.live_steering = true;
  EXPECT_EQ(start(), nullptr);
  // Comparing the whole list proves that neither the feed nor the steering was opened, though both
  // are switched on in config.
  EXPECT_EQ(starter->seen.calls, std::vector<std::string>{"engine_command"});
  EXPECT_TRUE(logs.records().empty());
}

// The state getter yields null here, and the callback must return before it even asks for the
// engine command.
TEST_F(RecordingStarted, WithoutStateThereIsNoLiveWorkAndNothingIsAsked) {
  ThreadContext ctx{app, [] { return std::shared_ptr<AppState>(); }, {}};
  EXPECT_EQ(on_recording_started_slot(starter)(ctx)(folder), nullptr);
  EXPECT_TRUE(starter->seen.calls.empty());
}

TEST_F(RecordingStarted, HandsTheSinksInOrderAndSharesBeforeTheFirstPhrase) {
  config.live_feed = true;
  config.live_share_default = true;
  config.live_steering = true;
  config.live_speakers = false;
  config.ai_model = "llama3.1:8b";
  auto session = start();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(starter->seen.session_sinks, (std::vector<std::string>{"live-transcript", "feed", "steering"}));
  EXPECT_TRUE(starter->seen.session_had_feed);
  EXPECT_TRUE(starter->seen.sharing_at_session_start);
  EXPECT_FALSE(starter->seen.speakers);
  EXPECT_EQ(starter->seen.feed_storage, "/data/Kivo");
  // The feed is named after the last component of the recording folder, while its storage is the
  // configured root.
  EXPECT_EQ(starter->seen.feed_name, "2026-01-05_10-00-00_zoom");
  EXPECT_EQ(starter->seen.steering_folder, folder);
  EXPECT_EQ(starter->seen.steering_model, "llama3.1:8b");
  EXPECT_EQ(starter->seen.feeds_ended, 0);  // the session holds it for the call
  // The information record names the engine program, not the recording.
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "Live transcription on (/opt/kivo/kivo-live)"));
  EXPECT_FALSE(logs.contains(log::Level::info, kTarget, "zoom"));
  // One feed ended after this reset means the session held the last reference: the callback kept
  // none of its own.
  session.reset();
  EXPECT_EQ(starter->seen.sessions_released, 1);
  EXPECT_EQ(starter->seen.feeds_ended, 1);
}

TEST_F(RecordingStarted, WithoutTheShareDefaultTheFeedStartsPrivate) {
  config.live_feed = true;
  // The returned session is already released when this statement ends; the checks below read what
  // the starter noted earlier.
  ASSERT_NE(start(), nullptr);
  EXPECT_FALSE(starter->seen.sharing_at_session_start);
  EXPECT_EQ(starter->seen.session_sinks, (std::vector<std::string>{"live-transcript", "feed"}));
}

TEST_F(RecordingStarted, AFeedThatDoesNotOpenIsLeftOutWithAWarning) {
  config.live_feed = true;
  config.live_steering = true;
  starter->feed_failure = "Permission denied (os error 13)";
  ASSERT_NE(start(), nullptr);
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget, "Live feed not opened: Permission denied (os error 13)"));
  // The failed feed leaves no empty place in the list: steering moves up to directly follow the
  // transcript sink.
  EXPECT_EQ(starter->seen.session_sinks, (std::vector<std::string>{"live-transcript", "steering"}));
  EXPECT_FALSE(starter->seen.session_had_feed);
}

TEST_F(RecordingStarted, AnEngineThatCannotStartReleasesTheFeedAndTheRecordingGoesOn) {
  config.live_feed = true;
  starter->session_failure = "failed to start kivo-live: No such file or directory (os error 2)";
  EXPECT_EQ(start(), nullptr);
  EXPECT_EQ(starter->seen.feeds_ended, 1);  // its end record is written
  // The expected text stops before the "(os error 2)" that ends the failure, so this matches part
  // of the message.
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget,
                            "Live transcription not started: failed to start kivo-live: No such file or directory"));
  EXPECT_FALSE(logs.contains(log::Level::info, kTarget, "Live transcription on"));
}

// The exception comes from engine_command, the first call made. It must not escape the callback:
// the result is null and the exception's text ends up in the warning.
TEST_F(RecordingStarted, AThrowingStarterCostsOnlyTheLiveWork) {
  starter->throw_on_command = true;
  EXPECT_EQ(start(), nullptr);
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget, "Live transcription not started: models folder vanished"));
}

TEST_F(RecordingStarted, SuggestionsReachEveryWindowAsLiveSteer) {
  config.live_steering = true;
  ASSERT_NE(start(), nullptr);
  ASSERT_TRUE(starter->seen.emitter);
  json::Ordered record = {{"t", 12.5}, {"kind", "question"}};
  (*starter->seen.emitter)(record);
  auto sent = app->events_named("live-steer");
  ASSERT_EQ(sent.size(), 1u);
  // No window is named, which is how the event addresses all of them.
  EXPECT_EQ(sent[0].window, std::nullopt);
  EXPECT_EQ(sent[0].payload, record);
}

TEST(LiveSteerEmitter, WithoutAHandleDoesNothing) {
  // Even without a handle the emitter must not be null, since it is dereferenced next; the test
  // passes if that call simply returns.
  auto emit = emit_live_steer(nullptr);
  (*emit)(json::Ordered::object());
}

}  // namespace
}  // namespace kivo::shell
