#pragma once
// What the benchmarks of the post-call work share: ffmpeg run to its end, and the wall time of one
// piece of work.
#include <chrono>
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

// Seconds `work` took; -1 when it failed.
inline double seconds_of(const std::function<bool()>& work) {
  auto start = std::chrono::steady_clock::now();
  if (!work()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kivo::bench
