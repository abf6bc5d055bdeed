#pragma once
// A bounded queue of sample chunks between the frame reader and one stream worker.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace kivo::live_engine {

class ChunkQueue {
 public:
  explicit ChunkQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits while the queue is full; false once the consumer has stopped taking chunks.
  bool push(std::vector<float> chunk) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return chunks_.size() < capacity_ || refused_; });
    if (refused_ || closed_) return false;
    chunks_.push_back(std::move(chunk));
    not_empty_.notify_one();
    return true;
  }

  // Waits for the next chunk; none once the queue is closed and drained.
  std::optional<std::vector<float>> pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !chunks_.empty() || closed_; });
    if (chunks_.empty()) return std::nullopt;
    auto chunk = std::move(chunks_.front());
    chunks_.pop_front();
    not_full_.notify_one();
    return chunk;
  }

  // No more chunks will come.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
  }

  // The consumer has gone; producers stop waiting.
  void refuse() {
    std::lock_guard lock(mutex_);
    refused_ = true;
    chunks_.clear();
    not_full_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<std::vector<float>> chunks_;
  std::size_t capacity_;
  bool closed_ = false;
  bool refused_ = false;
};

}  // namespace kivo::live_engine
