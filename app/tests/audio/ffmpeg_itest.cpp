// The conversions with the real ffmpeg, on sound that ffmpeg itself generates.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "audio/ffmpeg.h"
#include "support/ffmpeg_support.h"
#include "support/test_support.h"

namespace kivo::audio {
namespace {

namespace fs = std::filesystem;
using kivo::testing::TempDir;

// ASSERT_TRUE returns from the function it stands in, so this helper must return void, and a
// failure here is recorded without ending the calling test, which goes on to its next step.
void generate(const std::string& source, double seconds, const fs::path& out) {
  ASSERT_TRUE(testing::generate_audio(source, seconds, out)) << out;
}

// GoogleTest builds a new fixture object for each test, so every test has its own dir_ and can
// reuse names such as sys.wav.
class RealFfmpeg : public ::testing::Test {
 protected:
  const FfmpegEnv ffmpeg_ = testing::system_ffmpeg();
  TempDir dir_;
};

TEST_F(RealFfmpeg, EncodesMixesAndResamples) {
  generate("sine=frequency=440:sample_rate=48000", 1.0, dir_ / "sys.wav");
  // Length and rate both differ from the system track, so the mix below has to reconcile the two.
  generate("sine=frequency=660:sample_rate=44100", 1.5, dir_ / "mic.wav");
  ASSERT_TRUE(encode_m4a(dir_ / "sys.wav", dir_ / "audio_system.m4a", ffmpeg_));
  ASSERT_TRUE(encode_m4a(dir_ / "mic.wav", dir_ / "audio_mic.m4a", ffmpeg_));
  // One search string covers three fields, so it matches only if the probe prints them on adjacent
  // lines in this order.
  EXPECT_NE(
      testing::probe_audio_stream(dir_ / "audio_system.m4a").find("codec_name=aac\nsample_rate=48000\nchannels=2"),
      std::string::npos);

  ASSERT_TRUE(mix_to_m4a(dir_ / "audio_system.m4a", dir_ / "audio_mic.m4a", dir_ / "audio.m4a", ffmpeg_));
  auto mixed = audio_duration(dir_ / "audio.m4a", ffmpeg_);
  ASSERT_TRUE(mixed) << mixed.error().to_string();
  // A mix cut to the shorter input would last about 1.0 s, well outside the accepted 1.4 to 1.6 s.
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
  // 1.0 s of tone plus 1.5 s of silence; losing either part would leave 1.5 s or 1.0 s and fail.
  EXPECT_NEAR(*joined, 2.5, 0.15);
  EXPECT_NE(testing::probe_audio_stream(dir_ / "joined.m4a").find("codec_name=aac\nsample_rate=48000\nchannels=2"),
            std::string::npos);
}

// The top-level boxes of an MP4 file, in file order.
std::vector<std::string> top_level_boxes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> boxes;
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    // Going through unsigned char keeps a byte such as 0x80 from being sign-extended and filling
    // the upper bits of the size.
    auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])); };
    // Sizes are big-endian and include the header: bytes 00 00 00 20 give 32, so the next box
    // starts 32 bytes on.
    std::uint64_t size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    boxes.push_back(bytes.substr(at + 4, 4));
    // A size of 1 means the real size is in the 8 bytes after the type.
    if (size == 1 && at + 16 <= bytes.size()) {
      size = 0;
      for (std::size_t i = 8; i < 16; ++i) size = size << 8 | byte(i);
    }
    // Size 0 marks a box that runs to the end of the file, so nothing follows it. Stopping here
    // also keeps the loop from standing still on a zero size.
    if (size < 8) break;
    at += size;
  }
  return boxes;
}

// With moov ahead of mdat, a player can start before it has the whole file. The test covers the
// output of all four functions that write an .m4a here.
TEST_F(RealFfmpeg, EveryM4aItWritesHasItsIndexBeforeItsSamples) {
  generate("sine=frequency=440:sample_rate=48000", 1.0, dir_ / "sys.wav");
  generate("sine=frequency=660:sample_rate=48000", 1.0, dir_ / "mic.wav");
  ASSERT_TRUE(encode_m4a(dir_ / "sys.wav", dir_ / "audio_system.m4a", ffmpeg_));
  ASSERT_TRUE(encode_m4a(dir_ / "mic.wav", dir_ / "audio_mic.m4a", ffmpeg_));
  ASSERT_TRUE(mix_to_m4a(dir_ / "sys.wav", dir_ / "mic.wav", dir_ / "audio.m4a", ffmpeg_));
  ASSERT_TRUE(make_silence(0.5, dir_ / "_silence_1_audio.m4a", ffmpeg_));
  ASSERT_TRUE(concat_audio({dir_ / "audio.m4a", dir_ / "_silence_1_audio.m4a"}, dir_ / "joined.m4a", ffmpeg_));
  for (const char* name : {"audio_system.m4a", "audio_mic.m4a", "audio.m4a", "_silence_1_audio.m4a", "joined.m4a"}) {
    auto boxes = top_level_boxes(dir_ / name);
    auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    // Both must be found before their positions are compared: a missing mdat would be end(), and
    // any moov would pass as being before it.
    ASSERT_NE(moov, boxes.end()) << name;
    ASSERT_NE(mdat, boxes.end()) << name;
    EXPECT_LT(moov, mdat) << name;
  }
}

TEST_F(RealFfmpeg, ReportsFailuresInItsOwnWords) {
  auto r = encode_m4a(dir_ / "missing.wav", dir_ / "out.m4a", ffmpeg_);
  ASSERT_FALSE(r);
  // Only the fixed prefix and ffmpeg's reason are checked, since the text between them is left
  // open.
  EXPECT_TRUE(r.error().to_string().starts_with("Capture failed: ffmpeg encoding failed: ")) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("No such file or directory"), std::string::npos);

  // This file exists but holds no audio, so the failure comes from reading its duration, not from
  // opening a missing path.
  testing::write_text(dir_ / "noise.m4a", "not audio at all");
  auto d = audio_duration(dir_ / "noise.m4a", ffmpeg_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "Capture failed: No duration reported for " + (dir_ / "noise.m4a").string());
}

}  // namespace
}  // namespace kivo::audio
