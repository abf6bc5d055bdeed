/*
 * Connects each capture thread to its live worker and shuts the workers down again. LiveTaps::open
 * moves the track's feeder and the ring's consumer end into a new thread and returns the producer
 * end to the caller. A healthy worker leaves its loop only after that producer end has detached,
 * so the taps have to be let go before close can finish joining. The feeders leave LiveTaps on
 * open, but their capture ends stay behind for close to mark.
 */
#include "live/tap.h"

#include <algorithm>
#include <system_error>

#include "live/worker.h"
#include "platform/threads.h"
#include "util/io_error.h"
#include "util/log.h"

namespace kivo::live {

LiveTap& LiveTap::operator=(LiveTap&& o) noexcept {
  if (this != &o) {
    // The ring held until now loses its producer here, so its worker can end. A plain member move
    // would release the pointer without clearing producer_attached.
    detach();
    ring_ = std::move(o.ring_);
  }
  return *this;
}

void LiveTap::push(std::span<const float> samples) { push_live_tap(*this, samples); }

std::size_t live_ring_capacity(std::uint32_t rate, std::uint16_t channels) {
  // The rate is widened to size_t before multiplying. 48000 Hz with 2 channels gives 48000 × 2 ×
  // 10 = 960000 samples.
  return std::max<std::size_t>(std::size_t{rate} * std::max<std::size_t>(channels, 1) * kLiveRingSeconds, 1);
}

LiveRing new_live_ring(std::uint32_t rate, std::uint16_t channels) {
  auto shared = std::make_shared<audio::SampleRing>(live_ring_capacity(rate, channels), channels);
  return LiveRing{LiveTap(shared), LiveRingConsumer(shared)};
}

std::size_t push_live_tap(LiveTap& tap, std::span<const float> batch) {
  if (!tap.ring_ || batch.empty()) return 0;
  return tap.ring_->push(batch);
}

std::expected<LiveWorkerHandle, std::string> spawn_live_worker(const std::string& name, LiveRingConsumer consumer,
                                                               std::uint32_t rate, std::uint16_t channels,
                                                               LiveFeederPtr feeder, LiveWorkerTiming timing) {
  // Made on the calling thread, so a refused format goes back to the caller and no thread starts.
  auto converter = LiveConverter::create(rate, channels);
  if (!converter) return std::unexpected(converter.error());
  LiveWorkerHandle handle;
  try {
    handle.thread = std::thread([name, converter = std::move(*converter), consumer = std::move(consumer), channels,
                                 feeder = std::move(feeder), timing, panicked = handle.panicked]() mutable {
      platform::set_current_thread_name("live-" + name);
      // An exception leaving a thread function would end the process. Both handlers turn it into
      // the shared flag, which close reads after the join.
      try {
        live_worker_loop(std::move(converter), name, std::move(consumer), channels, std::move(feeder), timing);
      } catch (const std::exception& e) {
        log::get("kivo_lib::live::worker")->error("Live {}: worker failed: {}", name, e.what());
        panicked->store(true);
      } catch (...) {
        panicked->store(true);
      }
    });
  } catch (const std::system_error& e) {
    // The lambda, and the feeder with it, is gone by now: the feeder has been finished.
    return std::unexpected("spawn live worker: " + IoError::from_error_code(e.code()).to_string());
  }
  return handle;
}

LiveTaps::LiveTaps(LiveFeederPtr system, LiveFeederPtr mic, LiveWorkerTiming timing)
    : system_(std::move(system)), mic_(std::move(mic)), timing_(timing) {
  for (const auto* f : {&system_, &mic_}) {
    if (*f) capture_ends_.push_back((*f)->capture_end());
  }
}

std::unique_ptr<audio::TrackTap> LiveTaps::open(std::string_view track, platform::AudioFormat fmt) {
  const std::string name(track);
  // Any name other than "system" takes the microphone's feeder.
  LiveFeederPtr feeder = std::move(name == "system" ? system_ : mic_);
  if (!feeder) return nullptr;
  auto ring = new_live_ring(fmt.rate, fmt.channels);
  auto worker = spawn_live_worker(name, std::move(ring.consumer), fmt.rate, fmt.channels, std::move(feeder), timing_);
  if (!worker) {
    log::get("kivo_lib::live::worker")->warn("Live {} feed not started: {}", name, worker.error());
    return nullptr;
  }
  workers_.push_back(std::move(*worker));
  return std::make_unique<LiveTap>(std::move(ring.tap));
}

void LiveTaps::close() {
  // All ends are marked before the first join, so no worker waits unmarked while an earlier one is
  // being joined.
  for (const auto& end : capture_ends_) end->mark();
  for (auto& worker : workers_) {
    if (worker.thread.joinable()) worker.thread.join();
    if (worker.panicked->load()) log::get("kivo_lib::live::worker")->warn("Live worker panicked");
  }
  // Emptied so that the destructor's close finds nothing left to join after an explicit one.
  workers_.clear();
}

}  // namespace kivo::live
