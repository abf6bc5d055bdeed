#pragma once
// The live tap of a capture thread: a lock-free ring of the track's samples, at its device
// format, between the capture thread and the track's live worker. The capture thread only
// copies what fits and counts the rest, so live transcription can never hold up a recording.
// LiveTaps gives a capture (audio/tap.h) one such tap and worker per track.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audio/buffer.h"
#include "audio/tap.h"
#include "live/feeder.h"

namespace kivo::live {

inline constexpr std::uint32_t kLiveRingSeconds = 10;

// The producer end; dropping it tells the live worker that the track has ended.
class LiveTap final : public audio::TrackTap {
 public:
  explicit LiveTap(std::shared_ptr<audio::SampleRing> ring) : ring_(std::move(ring)) {}
  LiveTap(LiveTap&& o) noexcept = default;
  LiveTap& operator=(LiveTap&& o) noexcept;
  LiveTap(const LiveTap&) = delete;
  LiveTap& operator=(const LiveTap&) = delete;
  ~LiveTap() override { detach(); }

  void push(std::span<const float> samples) override;

 private:
  friend std::size_t push_live_tap(LiveTap&, std::span<const float>);
  void detach() {
    if (ring_) ring_->producer_attached.store(false, std::memory_order_release);
    ring_.reset();
  }
  std::shared_ptr<audio::SampleRing> ring_;
};

class LiveRingConsumer {
 public:
  explicit LiveRingConsumer(std::shared_ptr<audio::SampleRing> ring) : ring_(std::move(ring)) {}
  std::size_t capacity() const { return ring_->capacity; }
  // Read before draining: what the producer wrote before it went away is then all in the ring.
  bool producer_attached() const { return ring_->producer_attached.load(std::memory_order_acquire); }
  // Appends every queued sample to `out`; returns how many.
  std::size_t drain(std::vector<float>& out) { return ring_->drain(out); }
  // The dropped-samples count since the last call.
  std::uint64_t take_dropped() {
    const std::uint64_t total = ring_->dropped_total.load(std::memory_order_acquire);
    return total - std::exchange(dropped_taken_, total);
  }

 private:
  std::shared_ptr<audio::SampleRing> ring_;
  std::uint64_t dropped_taken_ = 0;
};

struct LiveRing {
  LiveTap tap;
  LiveRingConsumer consumer;
};

// Holds 10 seconds of the track: rate × max(channels, 1) × 10 samples, at least 1.
std::size_t live_ring_capacity(std::uint32_t rate, std::uint16_t channels);
LiveRing new_live_ring(std::uint32_t rate, std::uint16_t channels);

// Copies the whole frames that fit and adds the rest to the dropped count. Never blocks, never
// logs, never allocates. Returns the number queued.
std::size_t push_live_tap(LiveTap& tap, std::span<const float> batch);

struct LiveWorkerTiming {
  std::chrono::milliseconds period{20};
};

struct LiveWorkerHandle {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> panicked = std::make_shared<std::atomic<bool>>(false);
};

// Starts the worker "live-{name}" for a track; on failure the feeder is finished and the text
// says why ("invalid stream format: 0 Hz, 2 ch", "spawn live worker: ...").
std::expected<LiveWorkerHandle, std::string> spawn_live_worker(const std::string& name, LiveRingConsumer consumer,
                                                               std::uint32_t rate, std::uint16_t channels,
                                                               LiveFeederPtr feeder, LiveWorkerTiming timing = {});

// The live side of a capture: a tap and a worker "live-system" / "live-mic" per track, each
// feeding its feeder. A track whose worker cannot start gets no tap (logged); its feeder is
// finished then, and every other one when its worker ends or when this is let go.
class LiveTaps final : public audio::TrackTaps {
 public:
  LiveTaps(LiveFeederPtr system, LiveFeederPtr mic, LiveWorkerTiming timing = {});
  LiveTaps(const LiveTaps&) = delete;
  LiveTaps& operator=(const LiveTaps&) = delete;
  // Waits for the workers as close() does: a thread is never left running unjoined.
  ~LiveTaps() override { close(); }
  std::unique_ptr<audio::TrackTap> open(std::string_view track, platform::AudioFormat format) override;
  // The captures have ended: stamps that on the feeders, so that a worker waiting for its
  // engine gives up in bounded time, then waits for every worker, logging those that crashed.
  void close() override;

 private:
  LiveFeederPtr system_;
  LiveFeederPtr mic_;
  std::vector<std::shared_ptr<CaptureEnd>> capture_ends_;
  LiveWorkerTiming timing_;
  std::vector<LiveWorkerHandle> workers_;
};

}  // namespace kivo::live
