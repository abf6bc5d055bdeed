#include "shell/live_call.h"

#include <gtest/gtest.h>

#include "app.h"
#include "support/fake_app_handle.h"
#include "support/test_support.h"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;

TEST(LiveCall, WithoutInstalledLiveModelsARecordingGetsNoLiveWork) {
  testing::TempDir data, folder;
  auto app = std::make_shared<testing::FakeAppHandle>(data.path());
  AppConfig config;
  config.live_transcription = true;
  config.models_dir = data.path();
  auto starter = live_call_starter();
  EXPECT_FALSE(starter->engine_command(config, app));

  auto state = std::make_shared<AppState>(config);
  ThreadContext ctx;
  ctx.app = app;
  ctx.state = [state] { return state; };
  EXPECT_EQ(on_recording_started(ctx, *starter, folder.path()), nullptr);
  EXPECT_FALSE(fs::exists(folder / "live.jsonl"));
}

TEST(LiveCall, TheFeedAndSuggestionsAreNotOfferedByThisBuild) {
  auto starter = live_call_starter();
  auto feed = starter->start_live_feed("/tmp", "r");
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error(), "the live feed is not available in this build");
  EXPECT_EQ(starter->start_live_steering("/tmp/r", std::nullopt, nullptr), nullptr);
  EXPECT_NE(starter->transcript_event_sink(std::make_shared<testing::FakeAppHandle>()), nullptr);
}

TEST(LiveCall, AStoppedCallWithoutLivePhrasesStoresNoTranscript) {
  testing::TempDir folder;
  auto saved = save_live_call_transcript(folder.path());
  if (saved) {
    EXPECT_EQ(*saved, 0u);
  }
  EXPECT_FALSE(fs::exists(folder / "transcript.json"));
}

}  // namespace
}  // namespace kivo::shell
