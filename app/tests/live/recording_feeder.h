/*
 * Lets a test watch what a feeder receives: the feeder shares ownership of a log, which stays
 * readable after the feeder is gone. The chunks are guarded by the log's mutex, while the finish
 * count is atomic and read without it.
 */
#pragma once
// A live feeder for tests: keeps every chunk and counts how often its finish work ran.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "live/feeder.h"

namespace kivo::live::testing {

struct FeederLog {
  std::mutex mutex;
  std::vector<LiveChunk> chunks;
  std::atomic<int> finishes{0};
  // Not guarded by the mutex, so set it before another thread can push. The push then throws and
  // stores nothing.
  bool throw_on_push = false;

  std::vector<LiveChunk> snapshot() {
    std::lock_guard g(mutex);
    return chunks;
  }
  std::size_t total_samples() {
    std::lock_guard g(mutex);
    std::size_t n = 0;
    for (const auto& c : chunks) n += c.samples.size();
    return n;
  }
  // Polls every 2 ms and gives false if no finish has run within the limit.
  bool wait_finished(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (finishes.load() == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

class RecordingFeeder final : public LiveFeeder {
 public:
  explicit RecordingFeeder(std::shared_ptr<FeederLog> log) : log_(std::move(log)) {}

 protected:
  void on_push(LiveChunk chunk) override {
    if (log_->throw_on_push) throw std::runtime_error("engine gone");
    std::lock_guard g(log_->mutex);
    log_->chunks.push_back(std::move(chunk));
  }
  void on_finish() override { log_->finishes.fetch_add(1); }

 private:
  std::shared_ptr<FeederLog> log_;
};

inline LiveFeederPtr recording_feeder(std::shared_ptr<FeederLog> log) {
  return make_live_feeder<RecordingFeeder>(std::move(log));
}

}  // namespace kivo::live::testing
