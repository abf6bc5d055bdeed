#pragma once
// The sink of one track's 16 kHz audio into the live engine. The capture side holds it only
// through this interface and hands it to the track's live worker.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kivo::live {

inline constexpr std::uint32_t kLiveRate = 16000;
inline constexpr std::size_t kLiveChunkSamples = 2560;  // 0.16 s at 16 kHz

struct LiveChunk {
  std::vector<float> samples;  // 16 kHz mono
  double start = 0.0;          // seconds on the track's live clock
};

// push and finish report nothing to the caller. finish runs its work once, however often it is
// called; nothing is pushed after it.
class LiveFeeder {
 public:
  virtual ~LiveFeeder() = default;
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
