#include "video/mp4.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kivo::video {
namespace {

namespace fs = std::filesystem;

// The files of fixtures/video (make.sh there remakes them with ffmpeg).
fs::path fixture(const char* name) { return kivo::testing::fixtures_dir() / "video" / name; }

TEST(Mp4Video, TellsWhatEachFileTheCaptureAndACrashLeaveHolds) {
  struct Case {
    const char* file;
    bool plays;
    bool fragmented;
    bool index_first;
    std::uint64_t indexed;
    std::uint64_t held;
  };
  const Case cases[] = {
      // What the stop makes: one index, before the frames.
      {"plain.mp4", true, false, true, 36, 36},
      // ffmpeg's own layout, as videos of earlier versions have it: plays all the same.
      {"index_last.mp4", true, false, false, 36, 36},
      // The encoder's work file, whole; and cut off by a kill inside its last fragment, whose
      // frames are not counted.
      {"fragmented.mp4", false, true, true, 0, 36},
      {"cut.mp4", false, true, true, 0, 24},
      // Stopped before the first frame: an index of no frames, and what copying it gives.
      {"no_frames.mp4", false, false, true, 0, 0},
      {"no_stream.mp4", false, false, true, 0, 0},
      // Killed before anything but the file type reached the disk.
      {"header_only.mp4", false, false, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto v = read_mp4_video(fixture(c.file));
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->plays(), c.plays);
    EXPECT_EQ(plays_as_video(fixture(c.file)), c.plays);
    EXPECT_EQ(v->fragmented, c.fragmented);
    EXPECT_EQ(v->index_first, c.index_first);
    EXPECT_EQ(v->indexed_frames, c.indexed);
    EXPECT_EQ(v->frames_held(), c.held);
  }
  auto cut = read_mp4_video(fixture("cut.mp4"));
  EXPECT_TRUE(cut->truncated);
  EXPECT_FALSE(read_mp4_video(fixture("header_only.mp4"))->has_index);
}

TEST(Mp4Video, ReadsTheFactsOfAPlainVideo) {
  auto v = read_mp4_video(fixture("plain.mp4"));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->size, (platform::FrameSize{64, 48}));
  EXPECT_EQ(v->codec, "h264");
  EXPECT_EQ(v->frame_rate, 12u);
  EXPECT_NEAR(v->duration_seconds, 3.0, 0.01);
  // A video begun 5 s into its recording: two long black frames do not make its rate.
  auto late = read_mp4_video(fixture("lead_in.mp4"));
  ASSERT_TRUE(late) << late.error();
  EXPECT_TRUE(late->plays());
  EXPECT_EQ(late->frame_rate, 12u);
  EXPECT_NEAR(late->duration_seconds, 7.0, 0.01);
}

TEST(Mp4Video, RefusesWhatIsNotAFileOfOursAndWhatIsNoMp4) {
  kivo::testing::TempDir dir;
  fs::create_symlink(fixture("plain.mp4"), dir / "link.mp4");
  kivo::testing::make_fifo(dir / "pipe.mp4");
  kivo::testing::write_text(dir / "text.mp4", "not a video at all");
  fs::create_directory(dir / "folder.mp4");
  for (const char* name : {"link.mp4", "pipe.mp4", "text.mp4", "folder.mp4", "missing.mp4"}) {
    SCOPED_TRACE(name);
    // The pipe has no writer: a reader that waited for one would never return.
    EXPECT_TRUE(kivo::testing::returns_within(
        std::chrono::seconds(10),
        [&] {
          EXPECT_FALSE(read_mp4_video(dir / name));
          EXPECT_FALSE(plays_as_video(dir / name));
        },
        [&] { kivo::testing::release_fifo(dir / "pipe.mp4"); }));
  }
  EXPECT_EQ(read_mp4_video(dir / "text.mp4").error(), "not an MP4 file");
  kivo::testing::write_text(dir / "empty.mp4", "");
  auto empty = read_mp4_video(dir / "empty.mp4");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->frames_held(), 0u);
}

TEST(IndexFirstArgs, CopiesEveryStreamWithItsIndexFirst) {
  EXPECT_EQ(index_first_args("/r/_recording_video.mp4", "/r/.video.partial.mp4"),
            (std::vector<std::string>{"-hide_banner", "-nostdin", "-i", "/r/_recording_video.mp4", "-map", "0", "-c",
                                      "copy", "-movflags", "+faststart", "-f", "mp4", "-y", "/r/.video.partial.mp4"}));
  EXPECT_EQ(video_work_path("/r/video.mp4"), fs::path("/r/_recording_video.mp4"));
}

}  // namespace
}  // namespace kivo::video
