#pragma once
// Runs independent pieces of blocking work side by side, a bounded number at a time: the audio
// work after a call is a few long ffmpeg runs that each keep one core busy.
#include <cstddef>
#include <functional>
#include <span>

namespace kivo::parallel {

// Runs every task exactly once, at most `workers` at the same time (0 counts as 1), and returns
// when all have ended. The calling thread runs tasks too; when no further thread can be started
// the tasks still all run, on the threads there are. A task that throws is logged and counts as
// ended. Blocks the caller for as long as the slowest chain of tasks takes.
void run_bounded(std::span<const std::function<void()>> tasks, std::size_t workers);

}  // namespace kivo::parallel
