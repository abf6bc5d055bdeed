// The conversions with the real ffmpeg, on sound that ffmpeg itself generates.
#include <gtest/gtest.h>

#include "audio/ffmpeg.h"
#include "support/ffmpeg_support.h"
#include "support/test_support.h"

namespace kivo::audio {
namespace {

namespace fs = std::filesystem;
using kivo::testing::TempDir;

void generate(const std::string& source, double seconds, const fs::path& out) {
  ASSERT_TRUE(testing::generate_audio(source, seconds, out)) << out;
}

class RealFfmpeg : public ::testing::Test {
 protected:
  const FfmpegEnv ffmpeg_ = testing::system_ffmpeg();
  TempDir dir_;
};

TEST_F(RealFfmpeg, EncodesMixesAndResamples) {
  generate("sine=frequency=440:sample_rate=48000", 1.0, dir_ / "sys.wav");
  generate("sine=frequency=660:sample_rate=44100", 1.5, dir_ / "mic.wav");
  ASSERT_TRUE(encode_m4a(dir_ / "sys.wav", dir_ / "audio_system.m4a", ffmpeg_));
  ASSERT_TRUE(encode_m4a(dir_ / "mic.wav", dir_ / "audio_mic.m4a", ffmpeg_));
  EXPECT_NE(
      testing::probe_audio_stream(dir_ / "audio_system.m4a").find("codec_name=aac\nsample_rate=48000\nchannels=2"),
      std::string::npos);

  ASSERT_TRUE(mix_to_m4a(dir_ / "audio_system.m4a", dir_ / "audio_mic.m4a", dir_ / "audio.m4a", ffmpeg_));
  auto mixed = audio_duration(dir_ / "audio.m4a", ffmpeg_);
  ASSERT_TRUE(mixed) << mixed.error().to_string();
  EXPECT_NEAR(*mixed, 1.5, 0.1);  // the longer track decides

  ASSERT_TRUE(resample_16k_mono(dir_ / "audio_mic.m4a", dir_ / "_whisper_mic.wav", ffmpeg_));
  EXPECT_NE(testing::probe_audio_stream(dir_ / "_whisper_mic.wav").find("sample_rate=16000\nchannels=1"),
            std::string::npos);
}

TEST_F(RealFfmpeg, JoinsFilesEndToEndAndMakesSilence) {
  generate("sine=frequency=440:sample_rate=44100", 1.0, dir_ / "a.wav");
  ASSERT_TRUE(encode_m4a(dir_ / "a.wav", dir_ / "a.m4a", ffmpeg_));
  ASSERT_TRUE(make_silence(1.5, dir_ / "_silence_1_audio.m4a", ffmpeg_));
  auto silence = audio_duration(dir_ / "_silence_1_audio.m4a", ffmpeg_);
  ASSERT_TRUE(silence) << silence.error().to_string();
  EXPECT_NEAR(*silence, 1.5, 0.1);

  ASSERT_TRUE(concat_audio({dir_ / "a.m4a", dir_ / "_silence_1_audio.m4a"}, dir_ / "joined.m4a", ffmpeg_));
  auto joined = audio_duration(dir_ / "joined.m4a", ffmpeg_);
  ASSERT_TRUE(joined) << joined.error().to_string();
  EXPECT_NEAR(*joined, 2.5, 0.15);
  EXPECT_NE(testing::probe_audio_stream(dir_ / "joined.m4a").find("codec_name=aac\nsample_rate=48000\nchannels=2"),
            std::string::npos);
}

TEST_F(RealFfmpeg, ReportsFailuresInItsOwnWords) {
  auto r = encode_m4a(dir_ / "missing.wav", dir_ / "out.m4a", ffmpeg_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Capture failed: ffmpeg encoding failed: ")) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("No such file or directory"), std::string::npos);

  testing::write_text(dir_ / "noise.m4a", "not audio at all");
  auto d = audio_duration(dir_ / "noise.m4a", ffmpeg_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "Capture failed: No duration reported for " + (dir_ / "noise.m4a").string());
}

}  // namespace
}  // namespace kivo::audio
