#pragma once
// A click train whose clicks say which they are: each click (2 ms of a 1 kHz square at nine
// tenths of full scale) is followed by its number and its train (one of the two devices) in 16
// Manchester-coded bits of short bursts, over a floor of white noise that is never digital
// zero. A recorder's copy can then be matched click by click to what was played, however far
// it moved, and a click it lacks is known to be missing; a track that holds the other device's
// train is caught too.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

namespace kivo::bench {

inline constexpr int kTrainRate = 48000;
inline constexpr float kNoiseFloor = 0.02f;
inline constexpr int kNumberBits = 11;  // numbers up to 2047: the call's seconds
inline constexpr double kCodeStart = 0.008;
inline constexpr double kSlot = 0.004;
inline constexpr int kSlots = 32;  // 16 bits, two slots each

// The 16 bits sent: the number, the train, and a check over both.
inline std::uint32_t click_code(int number, int train) {
  const std::uint32_t v = static_cast<std::uint32_t>(number & ((1 << kNumberBits) - 1)) |
                          (static_cast<std::uint32_t>(train & 1) << kNumberBits);
  const std::uint32_t check = (v ^ (v >> 4) ^ (v >> 8) ^ 0x5u) & 0xFu;
  return (v << 4) | check;
}

// `seconds` of noise with a click at every whole second from 1 s on, numbered `first`,
// `first` + 1, ...: a 16-bit stereo WAV, as a player plays it.
inline bool write_numbered_train(const std::filesystem::path& file, int first, int train, double seconds) {
  SF_INFO info{};
  info.samplerate = kTrainRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  std::minstd_rand noise(static_cast<unsigned>(52 + first * 2 + train));
  std::uniform_real_distribution<float> floor(-kNoiseFloor, kNoiseFloor);
  std::vector<float> second(2 * kTrainRate);
  auto burst = [&](std::size_t at, std::size_t frames, float level) {
    for (std::size_t i = 0; i < frames; ++i)
      second[2 * (at + i)] = second[2 * (at + i) + 1] = (i / 24) % 2 == 0 ? level : -level;
  };
  bool ok = true;
  const int whole = static_cast<int>(std::ceil(seconds));
  for (int s = 0; s < whole && ok; ++s) {
    for (int i = 0; i < kTrainRate; ++i) second[2 * i] = second[2 * i + 1] = floor(noise);
    if (s > 0) {
      burst(0, kTrainRate / 500, 0.9f);
      const auto code = click_code(first + s - 1, train);
      for (int bit = 0; bit < 16; ++bit) {
        const bool one = (code >> (15 - bit)) & 1u;
        const int slot = 2 * bit + (one ? 0 : 1);
        burst(static_cast<std::size_t>((kCodeStart + slot * kSlot) * kTrainRate), kTrainRate / 500, 0.6f);
      }
    }
    ok = sf_writef_float(f, second.data(), kTrainRate) == kTrainRate;
  }
  sf_close(f);
  return ok;
}

struct HeardClick {
  double at = 0;    // seconds from the recording's start
  int number = -1;  // -1: its code could not be read
  int train = -1;
  bool inferred = false;  // its number is the one its readable neighbours agree on
};

// Every click in one channel of a recording at `rate`: the first loud sample after at least half
// a second of quiet (also at the start), with the code read after it.
inline std::vector<HeardClick> heard_clicks(const std::vector<float>& samples, double rate) {
  std::vector<HeardClick> out;
  const auto quiet_needed = static_cast<std::size_t>(rate / 2);
  std::size_t quiet = quiet_needed;
  auto loud_in = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < std::min(to, samples.size()); ++i) {
      if (std::abs(samples[i]) > 0.3f) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) <= 0.3f) {
      ++quiet;
      continue;
    }
    if (quiet >= quiet_needed) {
      HeardClick c{static_cast<double>(i) / rate, -1, -1};
      std::uint32_t code = 0;
      bool readable = true;
      for (int bit = 0; bit < 16 && readable; ++bit) {
        bool loud[2];
        for (int half = 0; half < 2; ++half) {
          const double slot = kCodeStart + (2 * bit + half) * kSlot;
          const auto from = i + static_cast<std::size_t>((slot + 0.00025) * rate);
          const auto to = i + static_cast<std::size_t>((slot + 0.00175) * rate);
          loud[half] = loud_in(from, to);
        }
        readable = loud[0] != loud[1];
        code = (code << 1) | (loud[0] ? 1u : 0u);
      }
      if (readable) {
        const std::uint32_t v = code >> 4;
        const int number = static_cast<int>(v & ((1u << kNumberBits) - 1));
        const int train = static_cast<int>((v >> kNumberBits) & 1u);
        if (click_code(number, train) == code) {
          c.number = number;
          c.train = train;
        }
      }
      out.push_back(c);
    }
    quiet = 0;
  }
  return out;
}

}  // namespace kivo::bench
