// One real join of two short recordings, with the real ffmpeg doing the audio work.
#include <gtest/gtest.h>

#include "audio/ffmpeg.h"
#include "storage/merging.h"
#include "storage/recording.h"
#include "support/test_support.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

void make_track(const std::string& source, double seconds, const fs::path& m4a) {
  auto r = platform::run_collect(
      {"ffmpeg",
       {"-hide_banner", "-f", "lavfi", "-i", source, "-t", std::to_string(seconds), "-c:a", "aac", "-y", m4a.string()},
       std::nullopt},
      std::chrono::seconds(120));
  ASSERT_TRUE(r && r->status.success()) << (r ? r->stderr_data : r.error().to_string());
}

std::string probe(const fs::path& file) {
  auto r = platform::run_collect(
      {"ffprobe",
       {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name,sample_rate,channels", "-of",
        "default=noprint_wrappers=1", file.string()},
       std::nullopt},
      std::chrono::seconds(60));
  return r ? r->stdout_data : r.error().to_string();
}

TEST(MergingWithFfmpeg, JoinsTwoRecordingsAndPadsTheShortOne) {
  EnvGuard ffmpeg("KIVO_FFMPEG", "/usr/bin/ffmpeg");
  TempDir root;
  const fs::path recordings = root / kRecordingsDir;
  const auto t0 = time::Instant{} + std::chrono::seconds{1765000000};
  std::vector<ChosenRecording> chosen;
  // The second recording says 2 s, but its microphone file holds only 1 s.
  for (auto [dir, start, length, mic_length] : {std::tuple{"one", 0, 1.0, 1.0}, std::tuple{"two", 5, 2.0, 1.0}}) {
    fs::create_directories(recordings / dir);
    make_track("sine=frequency=440:sample_rate=48000", mic_length, recordings / dir / kMicAudioFile);
    make_track("anullsrc=r=44100:cl=mono", length, recordings / dir / kSystemAudioFile);
    ChosenRecording c{dir, new_recording_metadata()};
    c.metadata.created = t0 + std::chrono::seconds(start);
    c.metadata.duration_seconds = length;
    ASSERT_TRUE(save_recording_metadata(c.metadata, recordings / dir / kMetadataFile));
    chosen.push_back(c);
  }
  auto plan = plan_merge(chosen, std::nullopt);
  ASSERT_TRUE(plan) << plan.error().to_string();
  FfmpegAudioOps ops;
  auto merged = merge_into_new_recording(root.path(), *plan, ops);
  ASSERT_TRUE(merged) << merged.error().to_string();

  for (const char* track : {kMicAudioFile, kSystemAudioFile, kMixedAudioFile}) {
    auto length = audio::audio_duration(*merged / track);
    ASSERT_TRUE(length) << track << ": " << length.error().to_string();
    EXPECT_NEAR(*length, 3.0, 0.2) << track;
    EXPECT_NE(probe(*merged / track).find("codec_name=aac\nsample_rate=48000\nchannels=2"), std::string::npos) << track;
  }
  for (const auto& entry : fs::directory_iterator(*merged)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("_")) << entry.path();
  }
  EXPECT_EQ(load_recording_metadata(recordings / "one" / kMetadataFile)->merged_into, "one_merged");
}

}  // namespace
}  // namespace kivo
