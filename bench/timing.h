#pragma once
// What the benchmarks of the post-call work share: ffmpeg run to its end, generated tracks, and the
// wall time of one piece of work.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace kivo::bench {

// Runs the ffmpeg on the search path; true when it succeeded.
inline bool ffmpeg(std::vector<std::string> args) {
  auto r = platform::run_collect({"ffmpeg", std::move(args), std::nullopt}, std::chrono::hours(2));
  return r && r->status.success();
}

// A stereo 48 kHz sine tone of `minutes`, encoded with the codec arguments given (for instance
// {"-c:a", "pcm_f32le"} for a work WAV as the recorder writes it).
inline bool make_sine_track(const std::filesystem::path& out, int minutes, int frequency,
                            std::vector<std::string> codec) {
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                "sine=frequency=" + std::to_string(frequency) + ":sample_rate=48000", "-t",
                                std::to_string(minutes * 60), "-ac", "2"};
  args.insert(args.end(), codec.begin(), codec.end());
  args.insert(args.end(), {"-y", out.string()});
  return ffmpeg(std::move(args));
}

// Seconds `work` took; -1 when it failed.
inline double seconds_of(const std::function<bool()>& work) {
  auto start = std::chrono::steady_clock::now();
  if (!work()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kivo::bench
