/*
 * Checks that the bounded runner reaches its limit of simultaneous tasks and runs each one exactly
 * once. The first test parks tasks in a shared gate until enough are running, then releases them;
 * the second counts runs per task across several worker counts.
 */
#include "util/parallel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kivo {
namespace {

using namespace std::chrono_literals;

// Tasks that hold on until the test lets them go, counting how many ran at the same time.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0, most = 0, ended = 0;
  bool open = false;

  void task() {
    std::unique_lock lock(mutex);
    most = std::max(most, ++running);
    changed.notify_all();
    // The time limit turns a missing release into a failed expectation instead of a hang. Once the
    // gate is open, later tasks pass straight through.
    changed.wait_for(lock, 10s, [&] { return open; });
    --running;
    ++ended;
  }
  bool wait_running(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return running == n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(RunBounded, RunsAsManyAtOnceAsAllowedAndNeverMore) {
  Gate gate;
  std::vector<std::function<void()>> tasks(5, [&] { gate.task(); });
  // Declared after the gate and the tasks, so an early return joins this thread before they are
  // destroyed.
  std::jthread runner([&] { parallel::run_bounded(tasks, 3); });
  ASSERT_TRUE(gate.wait_running(3));
  gate.release();
  runner.join();
  EXPECT_EQ(gate.most, 3);
  EXPECT_EQ(gate.ended, 5);
}

TEST(RunBounded, RunsEveryTaskOnceWhateverTheBoundAndWhateverATaskThrows) {
  // Zero workers must still run everything, and eight exceeds the six tasks.
  for (std::size_t workers : {0u, 1u, 2u, 8u}) {
    std::mutex mutex;
    std::vector<int> runs(6, 0);
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < 6; ++i) {
      tasks.emplace_back([&, i] {
        {
          std::lock_guard lock(mutex);
          ++runs[i];
        }
        if (i == 2) throw std::runtime_error("task two fails");
      });
    }
    parallel::run_bounded(tasks, workers);
    EXPECT_EQ(runs, std::vector<int>(6, 1)) << workers << " workers";
  }
  parallel::run_bounded({}, 3);  // nothing to do returns at once
}

}  // namespace
}  // namespace kivo
