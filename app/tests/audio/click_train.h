#pragma once
// A click every second, played into a device of the test desktop and recorded by an independent
// recorder (parec, the sound server's own client) beside the capture: where the clicks of a
// track sit, and how far each step between two of them strays from one second. Shared by the
// capture's desktop test and its benchmark; both run inside scripts/desktop-env.sh.
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio.h"
#include "platform/process.h"

namespace kivo::audio::testing {

// Clicks of 2 ms (a square wave at nine tenths of full scale), the first half a second in, each
// next one `steps` apart in turn (at least 0.6 s, so each has the quiet `click_onsets` needs before
// it): a 16-bit stereo WAV at 48 kHz, as a player plays it.
inline bool make_click_train(const std::filesystem::path& file, const std::vector<double>& steps) {
  constexpr int kRate = 48000;
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  std::vector<float> click(2 * kRate / 500, 0.0f);
  for (int i = 0; i < kRate / 500; ++i) {
    const float v = (i / 24) % 2 == 0 ? 0.9f : -0.9f;  // 1 kHz
    click[2 * i] = click[2 * i + 1] = v;
  }
  const std::vector<float> quiet(2 * kRate * 2, 0.0f);
  auto silence = [&](sf_count_t frames) {
    bool ok = true;
    for (sf_count_t left = frames; ok && left > 0; left -= 2 * kRate) {
      const sf_count_t n = std::min<sf_count_t>(left, 2 * kRate);
      ok = sf_writef_float(f, quiet.data(), n) == n;
    }
    return ok;
  };
  bool ok = silence(kRate / 2);
  for (std::size_t c = 0; c <= steps.size(); ++c) {
    const auto frames = static_cast<sf_count_t>(std::lround((c < steps.size() ? steps[c] : 1.0) * kRate));
    ok = ok && sf_writef_float(f, click.data(), kRate / 500) == kRate / 500 && silence(frames - kRate / 500);
  }
  sf_close(f);
  return ok;
}

// `clicks` clicks, one every second.
inline bool make_click_train(const std::filesystem::path& file, int clicks) {
  return clicks > 0 && make_click_train(file, std::vector<double>(static_cast<std::size_t>(clicks - 1), 1.0));
}

// What one recorder heard, one channel, as floats at the device's rate.
struct Heard {
  double rate = 0.0;
  std::vector<float> samples;
};

inline Heard read_first_channel(const std::filesystem::path& wav) {
  SF_INFO info{};
  SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<float> all(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  sf_readf_float(f, all.data(), info.frames);
  sf_close(f);
  Heard h{static_cast<double>(info.samplerate), {}};
  for (std::size_t i = 0; i < all.size(); i += static_cast<std::size_t>(info.channels)) h.samples.push_back(all[i]);
  return h;
}

// paplay playing a file into a sink, as a call's sound reaches a device.
struct Player {
  std::optional<platform::ChildProcess> child;
  Player(const std::string& sink, const std::filesystem::path& file) {
    // A second of sound held by the server: a player the load keeps from its turn for a moment
    // would leave a hole in what is played, which no recorder of it could hear.
    auto c = platform::spawn(platform::Command{"paplay", {"-d", sink, "--latency-msec=1000", file.string()}, {}});
    if (c) child.emplace(std::move(*c));
  }
  bool finish(std::chrono::seconds limit) { return child && child->wait_for(limit).has_value(); }
};

// The independent recorder: parec on a source at its own format, raw floats to a file (written
// as they come, so nothing is lost when it is killed).
class Parec {
 public:
  Parec(const std::string& source, platform::AudioFormat format, std::filesystem::path file)
      : file_(std::move(file)), format_(format) {
    auto c = platform::spawn(
        platform::Command{"parec",
                          {"--device=" + source, "--format=float32le", "--rate=" + std::to_string(format.rate),
                           "--channels=" + std::to_string(format.channels), "--latency-msec=10", file_.string()},
                          {}});
    if (c) child_.emplace(std::move(*c));
  }
  bool running() { return child_ && !child_->try_wait(); }
  // Waits until the first sound has reached its file.
  bool wait_until_recording(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && running()) {
      std::error_code ec;
      if (std::filesystem::file_size(file_, ec) > 0 && !ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  Heard stop() {
    if (child_) {
      child_->kill();
      child_->wait();
      child_.reset();
    }
    Heard h{static_cast<double>(format_.rate), {}};
    std::ifstream in(file_, std::ios::binary);
    std::vector<float> frame(format_.channels);
    const auto bytes = static_cast<std::streamsize>(frame.size() * sizeof(float));
    while (in.read(reinterpret_cast<char*>(frame.data()), bytes)) h.samples.push_back(frame[0]);
    return h;
  }

 private:
  std::filesystem::path file_;
  platform::AudioFormat format_;
  std::optional<platform::ChildProcess> child_;
};

// Where each click begins, in seconds: the first loud sample after at least half a second of
// quiet (also at the start: a recorder may begin with what a device still held of earlier sound).
inline std::vector<double> click_onsets(const Heard& h) {
  std::vector<double> out;
  const auto quiet_needed = static_cast<std::size_t>(h.rate / 2);
  std::size_t quiet = 0;
  for (std::size_t i = 0; i < h.samples.size(); ++i) {
    if (std::abs(h.samples[i]) > 0.3f) {
      if (quiet >= quiet_needed) out.push_back(static_cast<double>(i) / h.rate);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return out;
}

// How far each step from one click to the next strays from a second, in milliseconds.
inline std::vector<double> step_errors_ms(const std::vector<double>& onsets) {
  std::vector<double> out;
  for (std::size_t i = 1; i < onsets.size(); ++i) out.push_back(std::abs(onsets[i] - onsets[i - 1] - 1.0) * 1000.0);
  return out;
}

inline double worst(const std::vector<double>& v) {
  double w = 0.0;
  for (double x : v) w = std::max(w, x);
  return w;
}

}  // namespace kivo::audio::testing
