// One merge through the command table with the real ffmpeg: the page's call, the joined audio,
// the merged recording in the library in place of its parts.
#include <gtest/gtest.h>

#include "app.h"
#include "commands/call.h"
#include "commands/library.h"
#include "storage/merging.h"
#include "storage/recording.h"
#include "support/fake_app_handle.h"
#include "support/ffmpeg_support.h"
#include "support/test_support.h"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;

TEST(MergeCommandWithFfmpeg, JoinsTwoRecordingsThatTheLibraryThenListsAsOne) {
  kivo::testing::TempDir root;
  const fs::path recordings = root / kRecordingsDir;
  const auto t0 = time::Instant{} + std::chrono::seconds{1765000000};
  for (auto [dir, start] : {std::pair{"one", 0}, std::pair{"two", 4}}) {
    fs::create_directories(recordings / dir);
    ASSERT_TRUE(kivo::testing::generate_audio("sine=frequency=440:sample_rate=48000", 1.0,
                                              recordings / dir / kMixedAudioFile, {"-c:a", "aac"}));
    RecordingMetadata m = new_recording_metadata();
    m.created = t0 + std::chrono::seconds(start);
    m.duration_seconds = 1.0;
    m.detected_app = "Zoom";
    ASSERT_TRUE(save_recording_metadata(m, recordings / dir / kMetadataFile));
  }
  AppConfig config;
  config.storage_dir = root.path();
  auto state = std::make_shared<AppState>(config);
  Dispatcher d(state, std::make_shared<kivo::testing::FakeAppHandle>());
  // The table's command uses the ffmpeg the application finds, Debian's own here.
  auto merged = testing::call(d, "merge_recordings", R"({"dirNames":["two","one"]})");
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(*merged, "\"one_merged\"");

  auto length = audio::audio_duration(recordings / "one_merged" / kMixedAudioFile, kivo::testing::system_ffmpeg());
  ASSERT_TRUE(length) << length.error().to_string();
  EXPECT_NEAR(*length, 2.0, 0.2);

  auto page = list_recordings_in(root.path(), std::nullopt, 0, 30);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].dir_name, "one_merged");
  EXPECT_EQ(page->items[0].merged_parts, 2u);
}

}  // namespace
}  // namespace kivo::commands
