/*
 * Tests the bench from both ends: reading WAV files into 16 kHz mono floats, and feeding such
 * samples to a recogniser while measuring time. The file tests write real WAVs with libsndfile
 * into a temporary directory. The worker tests use a scripted recogniser and a fake clock, so
 * chunk counts, sleeps and latencies come out exact, and they check the JSON lines written at the
 * end.
 */
#include "bench.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>

#include "scripted.h"
#include "temp_dir.h"

namespace kivo::live_engine {
namespace {

using testing::CapturedOutput;
using testing::ScriptedRecognizer;

// Gives each test its own directory and a way to write small WAV files there.
class BenchFiles : public ::testing::Test {
 protected:
  // Data is interleaved and its size counts samples over all channels, so it must be a multiple of
  // channels: six shorts in stereo are three frames.
  template <typename Sample>
  std::string write_wav(const std::string& name, int rate, int channels, int format, const std::vector<Sample>& data) {
    const auto path = (dir_ / name).string();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr);
    if constexpr (std::is_same_v<Sample, short>)
      sf_write_short(f, data.data(), static_cast<sf_count_t>(data.size()));
    else
      sf_write_float(f, data.data(), static_cast<sf_count_t>(data.size()));
    sf_close(f);
    return path;
  }
  // Must stay declared before dir_, whose initialiser calls temp_.path(); members are initialised
  // in declaration order.
  testing::TempDir temp_;
  std::filesystem::path dir_ = temp_.path();
};

TEST_F(BenchFiles, RefusesOtherRatesWithTheRateInTheText) {
  const auto path = write_wav("cd.wav", 44100, 1, SF_FORMAT_PCM_16, std::vector<short>(100, 0));
  EXPECT_EQ(load_bench_wav(path).error(), "bench wants a 16 kHz WAV, got 44100 Hz");
}

TEST_F(BenchFiles, StereoIsAveragedPerFrame) {
  // Frame one averages to (16384 - 8192) / 2 = 4096, and 4096 / 32768 = 0.125. The last frame, (4
  // - 2) / 2 = 1, shows that a single step of 16 bits survives.
  const auto path = write_wav<short>("stereo.wav", 16000, 2, SF_FORMAT_PCM_16, {16384, -8192, -32768, 0, 4, -2});
  const auto samples = load_bench_wav(path);
  ASSERT_TRUE(samples);
  EXPECT_EQ(*samples, (std::vector<float>{0.125f, -0.5f, 1.0f / 32768}));
}

// Dividing by 32768 makes the lowest short exactly -1 and the highest just under 1. The float
// sample 1.5 shows that values beyond full scale are not clipped.
TEST_F(BenchFiles, IntegerSamplesAreScaledByTheirWidthAndFloatsKept) {
  const auto pcm = load_bench_wav(write_wav<short>("pcm.wav", 16000, 1, SF_FORMAT_PCM_16, {16384, -32768, 32767}));
  ASSERT_TRUE(pcm);
  EXPECT_EQ(*pcm, (std::vector<float>{0.5f, -1.0f, 32767.0f / 32768}));
  const auto floats = load_bench_wav(write_wav<float>("float.wav", 16000, 1, SF_FORMAT_FLOAT, {1.5f, -0.001f}));
  ASSERT_TRUE(floats);
  EXPECT_EQ(*floats, (std::vector<float>{1.5f, -0.001f}));
}

TEST_F(BenchFiles, TheFirstFileThatFailsEndsLoading) {
  const auto good = write_wav<short>("good.wav", 16000, 1, SF_FORMAT_PCM_16, {0});
  const auto missing = (dir_ / "missing.wav").string();
  const auto loaded = load_bench_wavs({good, missing, good});
  ASSERT_FALSE(loaded);
  EXPECT_FALSE(loaded.error().empty());
  // The same path given twice yields two entries, so repeats are not merged.
  EXPECT_EQ(load_bench_wavs({good, good})->size(), 2u);
}

// The rank is 0.95 times the count, rounded up: 19 of 20, and 9.5 becomes 10 of 10. The first list
// runs downwards, so the function cannot rely on sorted input. A negative latency is kept, and no
// latencies give no value.
TEST(BenchLatency, NinetyFifthPercentileByRank) {
  std::vector<double> twenty;
  for (int i = 20; i >= 1; --i) twenty.push_back(i * 0.1);
  EXPECT_DOUBLE_EQ(*final_latency_p95(twenty), 1.9);  // the 19th smallest
  std::vector<double> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back(i);
  EXPECT_EQ(final_latency_p95(ten), 10.0);
  EXPECT_EQ(final_latency_p95({-0.5}), -0.5);
  EXPECT_EQ(final_latency_p95({}), std::nullopt);
}

// Time passes only when the bench sleeps or when the recogniser is asked for a result.
class FakeClock final : public BenchClock {
 public:
  // Reading the clock does not move it, so work between two readings takes no time and proc_secs
  // comes out as 0.0.
  std::chrono::nanoseconds now() override { return now_; }
  void sleep_for(std::chrono::nanoseconds d) override {
    now_ += d;
    slept += d;
  }
  // Starts away from zero so that only differences between readings can give the expected numbers.
  std::chrono::nanoseconds now_{std::chrono::seconds(100)};
  std::chrono::nanoseconds slept{0};
};

TEST(BenchWorker, FeedsChunksOfTheDesktopsSizeThenFlushes) {
  ScriptedRecognizer recognizer;
  CapturedOutput out;
  FakeClock clock;
  const std::vector<float> samples(40000, 0.0f);
  bench_worker(0, samples, false, recognizer, nullptr, out.output, clock);
  // 15 chunks of 2560 and one of 1600 make 16 passes, the flush a 17th.
  EXPECT_EQ(recognizer.log.passes, 17);
  // The flush adds 8000 samples, half a second at 16 kHz, yet audio_secs stays 40000 / 16000 = 2.5
  // because it counts the file alone.
  EXPECT_EQ(recognizer.log.accepted, 40000u + 8000u);
  EXPECT_TRUE(recognizer.log.finished);
  EXPECT_EQ(clock.slept.count(), 0);
  EXPECT_EQ(out.text(),
            "{\"kind\":\"bench\",\"stream\":0,\"audio_secs\":2.5,\"proc_secs\":0.0,\"rtf\":0.0,"
            "\"final_latency_p95\":null}\n");
}

TEST(BenchWorker, RealtimePacingAndFinalLatency) {
  ScriptedRecognizer recognizer;
  // The 10th chunk (1.6 s of audio) ends a phrase at 1.5 s.
  for (int i = 0; i < 9; ++i) recognizer.script.push_back({});
  // Ten chunks of 2560 samples are 25600, or 1.6 s, so this result appears when the paced clock
  // has advanced by 1.6 s.
  recognizer.script.push_back({"phrase", {0.5f, 1.1f}, true});
  CapturedOutput out;
  FakeClock clock;
  const std::vector<float> samples(16000 * 2, 0.0f);
  bench_worker(3, samples, true, recognizer, nullptr, out.output, clock);
  EXPECT_EQ(clock.slept, std::chrono::seconds(2));  // never ahead of the audio
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"], "final");
  EXPECT_EQ(lines[0]["stream"], 3);
  EXPECT_EQ(lines[1]["kind"], "bench");
  EXPECT_NEAR(lines[1]["final_latency_p95"].get<double>(), 1.6 - 1.5, 1e-6);  // token times are 32-bit
}

// With no audio the factor would divide by zero, so rtf is null here, while zero processing time
// over 2.5 s of audio gives 0.0.
TEST(BenchWorker, AnEmptyFileHasNoRealTimeFactor) {
  ScriptedRecognizer recognizer;
  CapturedOutput out;
  FakeClock clock;
  bench_worker(1, {}, false, recognizer, nullptr, out.output, clock);
  EXPECT_EQ(out.text(),
            "{\"kind\":\"bench\",\"stream\":1,\"audio_secs\":0.0,\"proc_secs\":0.0,\"rtf\":null,"
            "\"final_latency_p95\":null}\n");
}

}  // namespace
}  // namespace kivo::live_engine
