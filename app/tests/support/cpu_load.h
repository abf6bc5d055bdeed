#pragma once
// Keeps cores busy while it lives, as a video call and a browser beside a recording can.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::testing {

// The cores this process may run on: the machine's share of it (taskset, a container's cpuset),
// which may be far fewer than the machine has.
inline std::vector<int> allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) cores.push_back(c);
    }
  }
  if (cores.empty()) cores.push_back(0);
  return cores;
}

// Keeps the calling thread (and the threads and programs it starts meanwhile, which inherit it)
// on `cores` while it lives.
class PinnedTo {
 public:
  explicit PinnedTo(const std::vector<int>& cores) {
    pthread_getaffinity_np(pthread_self(), sizeof before_, &before_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores) CPU_SET(c, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }
  ~PinnedTo() { pthread_setaffinity_np(pthread_self(), sizeof before_, &before_); }
  PinnedTo(const PinnedTo&) = delete;
  PinnedTo& operator=(const PinnedTo&) = delete;

 private:
  cpu_set_t before_;
};

// The cores split in two: those a test loads with the work it means to keep from its turn, and
// the rest for what must not be kept from it (a player, an independent recorder). One core is
// both.
inline std::pair<std::vector<int>, std::vector<int>> split_cores(const std::vector<int>& cores) {
  if (cores.size() < 2) return {cores, cores};
  const auto half = cores.begin() + static_cast<std::ptrdiff_t>(cores.size() / 2);
  return {std::vector<int>(cores.begin(), half), std::vector<int>(half, cores.end())};
}

class CpuLoad {
 public:
  // A spinner on each of `cores`: by default every core this process may use, however many the
  // machine has.
  explicit CpuLoad(const std::vector<int>& cores = allowed_cores()) {
    for (int core : cores) {
      spinners_.emplace_back([this, core] {
        PinnedTo here({core});
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~CpuLoad() { stop_ = true; }  // the spinners are joined before `stop_` goes
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> spinners_;
};

}  // namespace kivo::testing
