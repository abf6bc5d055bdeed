// One real join of two short recordings, with the real ffmpeg doing the audio work.
#include <gtest/gtest.h>

#include "audio/ffmpeg.h"
#include "storage/merging.h"
#include "storage/recording.h"
#include "support/ffmpeg_support.h"
#include "support/test_support.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The assertion leaves this helper only, not the calling test. A track that could not be made
// shows up again in the later checks.
void make_track(const std::string& source, double seconds, const fs::path& m4a) {
  ASSERT_TRUE(testing::generate_audio(source, seconds, m4a, {"-c:a", "aac"})) << m4a;
}

TEST(MergingWithFfmpeg, JoinsTwoRecordingsAndPadsTheShortOne) {
  TempDir root;
  const fs::path recordings = root / kRecordingsDir;
  const auto t0 = time::Instant{} + std::chrono::seconds{1765000000};
  std::vector<ChosenRecording> chosen;
  // The second recording says 2 s, but its microphone file holds only 1 s.
  for (auto [dir, start, length, mic_length] : {std::tuple{"one", 0, 1.0, 1.0}, std::tuple{"two", 5, 2.0, 1.0}}) {
    fs::create_directories(recordings / dir);
    make_track("sine=frequency=440:sample_rate=48000", mic_length, recordings / dir / kMicAudioFile);
    // The system track is made at 44100 Hz mono on purpose: the 48000 Hz stereo expected below can
    // then come only from a real conversion.
    make_track("anullsrc=r=44100:cl=mono", length, recordings / dir / kSystemAudioFile);
    ChosenRecording c{dir, new_recording_metadata()};
    c.metadata.created = t0 + std::chrono::seconds(start);
    c.metadata.duration_seconds = length;
    // The record must be on the disk as well as in the list, because merging writes the link into
    // the stored record of each part.
    ASSERT_TRUE(save_recording_metadata(c.metadata, recordings / dir / kMetadataFile));
    chosen.push_back(c);
  }
  auto plan = plan_merge(chosen, std::nullopt);
  ASSERT_TRUE(plan) << plan.error().to_string();
  FfmpegAudioOps ops(testing::system_ffmpeg());
  auto merged = merge_into_new_recording(root.path(), *plan, ops);
  ASSERT_TRUE(merged) << merged.error().to_string();

  for (const char* track : {kMicAudioFile, kSystemAudioFile, kMixedAudioFile}) {
    auto length = audio::audio_duration(*merged / track, testing::system_ffmpeg());
    ASSERT_TRUE(length) << track << ": " << length.error().to_string();
    // 1 s and 2 s make 3 s. Without padding the microphone track would last about 2 s, far outside
    // the tolerance, which is there for the slight length changes of AAC encoding.
    EXPECT_NEAR(*length, 3.0, 0.2) << track;
    EXPECT_NE(testing::probe_audio_stream(*merged / track).find("codec_name=aac\nsample_rate=48000\nchannels=2"),
              std::string::npos)
        << track;
  }
  // Silence and padding files carry a leading underscore and must not reach the finished folder.
  for (const auto& entry : fs::directory_iterator(*merged)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("_")) << entry.path();
  }
  EXPECT_EQ(load_recording_metadata(recordings / "one" / kMetadataFile)->merged_into, "one_merged");
}

}  // namespace
}  // namespace kivo
