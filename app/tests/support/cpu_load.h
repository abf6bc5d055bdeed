#pragma once
// Keeps every core busy while it lives, as a video call and a browser beside a recording can.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace kivo::testing {

class CpuLoad {
 public:
  CpuLoad() {
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
      spinners_.emplace_back([this] {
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
