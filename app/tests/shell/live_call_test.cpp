#include "shell/live_call.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app.h"
#include "live/feed.h"
#include "support/fake_app_handle.h"
#include "support/fake_ollama.h"
#include "support/test_support.h"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;

TEST(LiveCall, WithoutInstalledLiveModelsARecordingGetsNoLiveWork) {
  testing::TempDir data, folder;
  auto app = std::make_shared<testing::FakeAppHandle>(data.path());
  AppConfig config;
  config.live_transcription = true;
  // The folder exists but holds no models, so there is no engine command even though live
  // transcription is switched on.
  config.models_dir = data.path();
  auto starter = live_call_starter();
  EXPECT_FALSE(starter->engine_command(config, app));

  auto state = std::make_shared<AppState>(config);
  ThreadContext ctx;
  ctx.app = app;
  ctx.state = [state] { return state; };
  // Null is the ordinary answer here, and the recording's folder must stay free of a live file.
  EXPECT_EQ(on_recording_started(ctx, *starter, folder.path()), nullptr);
  EXPECT_FALSE(fs::exists(folder / "live.jsonl"));
}

TEST(LiveCall, ACallsFeedAndSuggestionsFollowItsPhrasesAndTheCommandsFindTheFeed) {
  testing::TempDir storage, recordings;
  const fs::path folder = recordings / "2026-01-05_10-00-00_zoom";
  fs::create_directories(folder);
  testing::FakeOllama server;
  server.set_generate([](const std::string&) { return testing::FakeOllama::generated("- Ask about the budget"); });
  auto app = std::make_shared<testing::FakeAppHandle>(storage.path());
  auto starter = live_call_starter({server.base_url(), std::chrono::seconds(5)});

  auto feed = starter->start_live_feed(storage.path(), "2026-01-05_10-00-00_zoom");
  ASSERT_TRUE(feed) << feed.error();
  (*feed)->set_sharing(true);
  std::vector<LiveCallStarter::SinkPtr> sinks{starter->transcript_event_sink(app), (*feed)->sink(),
                                              starter->start_live_steering(folder, std::nullopt, emit_live_steer(app))};
  for (const auto& sink : sinks) ASSERT_NE(sink, nullptr);
  // Time for the suggestion thread to choose its model before the phrases come.
  for (int i = 0; i < 500 && server.count("/api/tags") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The count only shows that the request reached the server, so a little more time is given for
  // the answer to be read and used.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Three finished phrases on two streams. The last one ends at 3.5, which is the value expected
  // as at in the suggestion event below.
  testing::write_text(recordings / "script", R"({"kind":"final","stream":0,"start":0,"end":1,"text":"hello"})"
                                             "\n"
                                             R"({"kind":"final","stream":1,"start":1,"end":2,"text":"hi there"})"
                                             "\n"
                                             R"({"kind":"final","stream":1,"start":2,"end":3.5,"text":"let us start"})"
                                             "\n");
  auto session = starter->start_live_session(
      folder, {testing::fakes_dir() / "fake_live_engine.py", {"script", (recordings / "script").string()}}, false,
      std::move(sinks), *feed);
  ASSERT_TRUE(session) << session.error();
  auto shared = (*session)->shared();
  ASSERT_NE(shared, nullptr);
  EXPECT_TRUE(shared->is_sharing());
  // Gives up the test's own hold on the feed. The copy in shared and the session follow after
  // finish, so nothing held by this test keeps the feed alive when its file is read.
  feed->reset();
  (*session)->take_feeders();
  (*session)->finish();
  shared.reset();
  session->reset();

  std::vector<std::string> kinds;
  const std::string shared_text = testing::read_text(storage / live::kLiveFeedFile);
  for (auto line : live::split_jsonl_lines(shared_text)) {
    kinds.push_back(nlohmann::json::parse(line)["kind"]);
  }
  // The sharing record stands before the phrases because set_sharing was called before the session
  // started, and end comes after the last phrase.
  EXPECT_EQ(kinds, (std::vector<std::string>{"start", "sharing", "final", "final", "final", "end"}));
  // Suggestions are made on a thread of their own, so the event is waited for and not taken to be
  // there already.
  ASSERT_TRUE(app->wait_for_event("live-steer"));
  const auto steer = app->events_named("live-steer");
  EXPECT_EQ(steer[0].payload.dump(),
            R"({"dir_name":"2026-01-05_10-00-00_zoom","at":3.5,"trigger":"periodic","text":"- Ask about the budget"})");
  EXPECT_EQ(app->events_named("live-transcript").size(), 3U);
}

// A receiver the live modules never made: it still hears every phrase of the call.
struct KeptPhrases final : LiveCallStarter::Sink {
  // The call may come from one of the session's threads, so the list is guarded. The text is
  // copied, since segment is only a reference lent for the call.
  void take(const live::LiveSegment& segment) override {
    std::lock_guard g(mutex);
    texts.push_back(segment.text);
  }
  std::mutex mutex;
  std::vector<std::string> texts;
};

TEST(LiveCall, EverySinkHandedToTheCallHearsItsPhrasesWhateverItsType) {
  testing::TempDir recordings;
  const fs::path folder = recordings / "2026-01-05_10-00-00_call";
  fs::create_directories(folder);
  testing::write_text(recordings / "script", R"({"kind":"final","stream":0,"start":0,"end":1,"text":"hello"})"
                                             "\n"
                                             R"({"kind":"final","stream":1,"start":1,"end":2,"text":"hi there"})"
                                             "\n");
  auto kept = std::make_shared<KeptPhrases>();
  auto starter = live_call_starter();
  // The null at the end leaves out the shared feed; the session must still start and pass its
  // phrases on. kept is owned by the test too, so its texts can be read once the session is gone.
  auto session = starter->start_live_session(
      folder, {testing::fakes_dir() / "fake_live_engine.py", {"script", (recordings / "script").string()}}, false,
      {kept}, nullptr);
  ASSERT_TRUE(session) << session.error();
  (*session)->take_feeders();
  (*session)->finish();
  session->reset();
  std::lock_guard g(kept->mutex);
  // Phrases of both streams land in one list, in the order of the script.
  EXPECT_EQ(kept->texts, (std::vector<std::string>{"hello", "hi there"}));
}

TEST(LiveCall, AStoppedCallWithoutLivePhrasesStoresNoTranscript) {
  testing::TempDir folder;
  auto saved = save_live_call_transcript(folder.path());
  // An error and a count of zero are both accepted. What matters is that no transcript.json
  // appears for a call without phrases.
  if (saved) {
    EXPECT_EQ(*saved, 0u);
  }
  EXPECT_FALSE(fs::exists(folder / "transcript.json"));
}

}  // namespace
}  // namespace kivo::shell
