/*
 * Checks the arithmetic of turning interleaved audio at various rates into 16 kHz mono: block
 * sizes, delay, output length, tone quality and the removal of high frequencies. LiveConverter
 * averages the channels of each frame and, unless the input is already at 16 kHz, runs the result
 * through an FftResampler that works on whole blocks. push appends what is ready to the caller's
 * vector, and flush comes last to add the tail that the delay holds back.
 */
#include "live/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace kivo::live {
namespace {

// Both blocks cover the same time, so they are whole multiples of the reduced rate ratio, with the
// input block rounded up to at least the 960 frames asked for. 44100:16000 reduces to 441:160, and
// three periods are the first to reach 960: 1323 in, 480 out. The delay is half the output block.
TEST(FftResampler, BlockSizesAndDelayFollowTheRatesCommonPeriod) {
  struct Case {
    std::uint32_t rate;
    std::size_t in, out, delay, largest;
  };
  const Case cases[] = {
      {48000, 960, 320, 160, 320}, {44100, 1323, 480, 240, 480}, {96000, 960, 160, 80, 160},
      {32000, 960, 480, 240, 480}, {24000, 960, 640, 320, 640},  {8000, 960, 1920, 960, 1920},
  };
  for (const auto& c : cases) {
    FftResampler r(c.rate, 16000, 960);
    EXPECT_EQ(r.input_block(), c.in) << c.rate;
    EXPECT_EQ(r.output_block(), c.out) << c.rate;
    EXPECT_EQ(r.output_delay(), c.delay) << c.rate;
    EXPECT_EQ(r.max_output_frames(), c.largest) << c.rate;
  }
}

TEST(LiveConverter, RefusesAZeroRateOrChannelCount) {
  EXPECT_EQ(LiveConverter::create(0, 2).error(), "invalid stream format: 0 Hz, 2 ch");
  EXPECT_EQ(LiveConverter::create(48000, 0).error(), "invalid stream format: 48000 Hz, 0 ch");
}

TEST(LiveConverter, At16kHzItOnlyAveragesTheChannelsAndIgnoresAPartialFrame) {
  auto c = LiveConverter::create(16000, 2);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->resampler(), nullptr);
  std::vector<float> out;
  ASSERT_TRUE(c->push(std::vector<float>{1.0f, 0.0f, 0.5f, 0.25f, 9.0f}, out));
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.375f}));
  ASSERT_TRUE(c->flush(out));
  EXPECT_EQ(out.size(), 2u);
}

// 100 frames at 48 kHz never fill a 960-frame block, yet they stand for 33.33 output samples, so
// flush alone has to produce the 33 expected.
TEST(LiveConverter, FlushBringsTheOutputToTheLengthOfTheInput) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames;
  };
  // Lengths around and below the resampler's delay, and several seconds.
  const Case cases[] = {{48000, 2, 100},   {48000, 2, 48000},  {48000, 1, 123457}, {44100, 2, 960},
                        {44100, 1, 44100}, {44100, 2, 100001}, {16000, 1, 12345},  {8000, 1, 7777}};
  for (const auto& c : cases) {
    auto conv = LiveConverter::create(c.rate, c.channels);
    ASSERT_TRUE(conv);
    std::vector<float> in(c.frames * c.channels, 0.1f);
    std::vector<float> out;
    for (std::size_t pos = 0; pos < in.size();) {  // in uneven pieces, as a ring hands them over
      // 1234 frames is a multiple of neither 960 nor 1323, so blocks straddle pushes and the
      // remainder must be carried over. Multiplying by the channel count keeps each piece on a
      // frame boundary.
      const std::size_t n = std::min<std::size_t>(in.size() - pos, 1234 * c.channels);
      ASSERT_TRUE(conv->push(std::span<const float>(in.data() + pos, n), out));
      pos += n;
    }
    ASSERT_TRUE(conv->flush(out));
    const auto want = static_cast<std::size_t>(std::llround(c.frames * (16000.0 / c.rate)));
    EXPECT_EQ(out.size(), want) << c.rate << " Hz, " << c.frames << " frames";
    // The count covers resampled output only, so it stays 0 for the 16 kHz case, which has no
    // resampler.
    EXPECT_EQ(conv->frames_out(), conv->resampler() ? want : 0u);
  }
}

TEST(LiveConverter, At44100HzSomeChunksGiveNothing) {
  auto c = LiveConverter::create(44100, 1);
  ASSERT_TRUE(c);
  std::vector<float> chunk(960, 0.0f);
  std::vector<float> out;
  ASSERT_TRUE(c->push(chunk, out));
  EXPECT_EQ(out.size(), 0u);  // a whole input block is 1323 frames
  ASSERT_TRUE(c->push(chunk, out));
  EXPECT_EQ(out.size(), 480u - 240u);  // the first block, less the delay
}

// A tone keeps its frequency, level and timing: output sample n stands for input time n / 16 kHz.
TEST(LiveConverter, ResamplesATonePreservingLevelAndTiming) {
  for (std::uint32_t rate : {48000u, 44100u, 96000u, 8000u}) {
    auto c = LiveConverter::create(rate, 2);
    ASSERT_TRUE(c);
    const double f = 1000.0;
    const std::size_t frames = rate * 2;
    std::vector<float> in(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
      const float v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * f * i / rate));
      in[2 * i] = v;
      in[2 * i + 1] = v;
    }
    std::vector<float> out;
    ASSERT_TRUE(c->push(in, out));
    ASSERT_TRUE(c->flush(out));
    ASSERT_EQ(out.size(), 32000u);
    double worst = 0.0;
    for (std::size_t n = 2000; n < 30000; ++n) {  // away from the edges of the track
      const double want = 0.5 * std::sin(2 * std::numbers::pi * f * n / 16000.0);
      worst = std::max(worst, std::abs(out[n] - want));
    }
    EXPECT_LT(worst, 0.01) << rate;
  }
}

TEST(LiveConverter, RemovesWhatLiesAboveTheNewNyquistFrequency) {
  auto c = LiveConverter::create(48000, 1);
  ASSERT_TRUE(c);
  std::vector<float> in(96000);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 12000.0 * i / 48000));
  std::vector<float> out;
  ASSERT_TRUE(c->push(in, out));
  double peak = 0.0;
  // There is no flush here: 96000 frames make 100 blocks and 32000 samples, less the delay of 160,
  // so index 29999 is still within the output.
  for (std::size_t n = 2000; n < 30000; ++n) peak = std::max(peak, std::abs(static_cast<double>(out[n])));
  EXPECT_LT(peak, 0.01);  // 12 kHz would fold over to 4 kHz
}

}  // namespace
}  // namespace kivo::live
