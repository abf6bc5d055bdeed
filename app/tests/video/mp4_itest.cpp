// The copy of a capture's fragments into a plain video, with the real ffmpeg.
#include <gtest/gtest.h>

#include "support/ffmpeg_support.h"
#include "support/test_support.h"
#include "video/mp4.h"

namespace kivo::video {
namespace {

namespace fs = std::filesystem;

fs::path fixture(const char* name) { return kivo::testing::fixtures_dir() / "video" / name; }

TEST(RestoreVideo, TheFragmentsAKillLeftBecomeAPlainVideoWithItsIndexFirst) {
  kivo::testing::TempDir dir;
  const fs::path work = dir / kVideoWorkFile;
  fs::copy_file(fixture("cut.mp4"), work);
  auto restored = restore_video(work, dir / "video.mp4", kivo::testing::system_ffmpeg());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_FALSE(fs::exists(work));
  EXPECT_FALSE(fs::exists(audio::partial_output_path(dir / "video.mp4")));
  auto made = read_mp4_video(dir / "video.mp4");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->plays());
  EXPECT_TRUE(made->index_first);
  EXPECT_GE(made->indexed_frames, 24u) << "every whole fragment's frames";
  EXPECT_EQ(made->frame_rate, 12u);
  EXPECT_EQ(made->size, (platform::FrameSize{64, 48}));
  EXPECT_GE(kivo::testing::probe_duration(dir / "video.mp4"), 2.0);
}

TEST(RestoreVideo, WhatCannotBeMadeWholeLeavesTheWorkFileAndTheVideoAsTheyWere) {
  kivo::testing::TempDir dir;
  const fs::path work = dir / kVideoWorkFile;
  // Nothing to copy, and an ffmpeg that cannot be started.
  for (const char* source : {"header_only.mp4", "no_frames.mp4", "fragmented.mp4"}) {
    SCOPED_TRACE(source);
    fs::copy_file(fixture(source), work, fs::copy_options::overwrite_existing);
    audio::FfmpegEnv missing;
    missing.program = [] { return fs::path("/nonexistent/ffmpeg"); };
    auto restored = restore_video(work, dir / "video.mp4", missing);
    EXPECT_FALSE(restored);
    EXPECT_TRUE(fs::exists(work));
    EXPECT_FALSE(fs::exists(dir / "video.mp4"));
    EXPECT_FALSE(fs::exists(audio::partial_output_path(dir / "video.mp4")));
  }
  // A finished video that a kill left beside its work file is kept as it is, without ffmpeg.
  fs::copy_file(fixture("plain.mp4"), dir / "video.mp4");
  audio::FfmpegEnv missing;
  missing.program = [] { return fs::path("/nonexistent/ffmpeg"); };
  auto kept = restore_video(work, dir / "video.mp4", missing);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->indexed_frames, 36u);
  EXPECT_FALSE(fs::exists(work));
}

}  // namespace
}  // namespace kivo::video
