/*
 * The caller and its helper threads draw task indexes from one atomic counter until none is left,
 * so whichever thread is free takes the next task.
 */
#include "util/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "util/log.h"

namespace kivo::parallel {

void run_bounded(std::span<const std::function<void()>> tasks, std::size_t workers) {
  std::atomic<std::size_t> next{0};
  auto drain = [&] {
    for (std::size_t i = next.fetch_add(1); i < tasks.size(); i = next.fetch_add(1)) {
      // An exception leaving a helper thread would end the process.
      try {
        if (tasks[i]) tasks[i]();
      } catch (const std::exception& e) {
        log::get("kivo_lib")->error("A side-by-side task failed: {}", e.what());
      } catch (...) {
        log::get("kivo_lib")->error("A side-by-side task failed");
      }
    }
  };
  // Three tasks with eight workers give 3: two helpers plus the caller. No tasks give 0, and
  // `drain` returns at once.
  const std::size_t threads = std::min(std::max<std::size_t>(workers, 1), tasks.size());
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back(drain);
    } catch (const std::system_error& e) {
      log::get("kivo_lib")->warn("Could not start a worker thread ({}); going on with {}", e.what(), i);
      break;
    }
  }
  drain();
}  // the helpers are joined here, once every task has been taken and ended

}  // namespace kivo::parallel
