#pragma once
// The sink of one track's 16 kHz audio into the live engine. The capture side holds it only
// through this interface and hands it to the track's live worker.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kivo::live {

inline constexpr std::uint32_t kLiveRate = 16000;
inline constexpr std::size_t kLiveChunkSamples = 2560;  // 0.16 s at 16 kHz

struct LiveChunk {
  std::vector<float> samples;  // 16 kHz mono
  double start = 0.0;          // seconds on the track's live clock
};

// The moment the capture that feeds a feeder ended. The side that ends the capture stamps it,
// from its own thread, while the track's worker may still be waiting inside push: a feeder that
// waits for its consumer waits only a bounded time after it, so a stop never hangs on a
// consumer that takes nothing. The first stamp counts.
class CaptureEnd {
 public:
  using Clock = std::chrono::steady_clock;
  void mark(Clock::time_point at = Clock::now()) {
    Clock::rep expected = kOpen;
    at_.compare_exchange_strong(expected, at.time_since_epoch().count(), std::memory_order_acq_rel);
  }
  std::optional<Clock::time_point> at() const {
    const Clock::rep v = at_.load(std::memory_order_acquire);
    if (v == kOpen) return std::nullopt;
    return Clock::time_point(Clock::duration(v));
  }

 private:
  static constexpr Clock::rep kOpen = std::numeric_limits<Clock::rep>::max();
  std::atomic<Clock::rep> at_{kOpen};
};

// push and finish report nothing to the caller. finish runs its work once, however often it is
// called; nothing is pushed after it.
class LiveFeeder {
 public:
  explicit LiveFeeder(std::shared_ptr<CaptureEnd> capture_end = std::make_shared<CaptureEnd>())
      : capture_end_(std::move(capture_end)) {}
  virtual ~LiveFeeder() = default;
  // Shared, so that it can be stamped after the feeder has moved to its worker (or is gone).
  const std::shared_ptr<CaptureEnd>& capture_end() const { return capture_end_; }
  void push(LiveChunk chunk) {
    if (!finished_) on_push(std::move(chunk));
  }
  void finish() {
    if (finished_) return;
    finished_ = true;
    on_finish();
  }
  bool finished() const { return finished_; }

 protected:
  virtual void on_push(LiveChunk chunk) = 0;
  virtual void on_finish() = 0;

 private:
  std::shared_ptr<CaptureEnd> capture_end_;
  bool finished_ = false;
};

// Dropping a feeder that was not finished finishes it.
struct LiveFeederDeleter {
  void operator()(LiveFeeder* f) const {
    f->finish();
    delete f;
  }
};
using LiveFeederPtr = std::unique_ptr<LiveFeeder, LiveFeederDeleter>;

template <class T, class... Args>
LiveFeederPtr make_live_feeder(Args&&... args) {
  return LiveFeederPtr(new T(std::forward<Args>(args)...));
}

}  // namespace kivo::live
