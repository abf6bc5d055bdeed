/*
 * Runs the loop that turns a ring's contents into timed chunks for the feeder. Each pass drains
 * the ring, takes the dropped count, converts, and cuts chunks; samples that do not fill one wait
 * in PendingChunks for a later pass. That state belongs to the loop alone, so it needs no lock.
 * Its clock, next_start, moves on with every chunk sent and every gap.
 */
#include "live/worker.h"

#include <thread>

#include "util/log.h"

namespace kivo::live {

namespace {
auto logger() { return log::get("kivo_lib::live::worker"); }
constexpr double kChunkSeconds = static_cast<double>(kLiveChunkSamples) / kLiveRate;
}  // namespace

void push_live_chunks(PendingChunks& pending, std::span<const float> samples, LiveFeeder& feeder) {
  pending.samples.insert(pending.samples.end(), samples.begin(), samples.end());
  std::size_t pos = 0;
  // With 1000 samples waiting and 5000 added, two chunks leave and 880 samples stay.
  while (pending.samples.size() - pos >= kLiveChunkSamples) {
    LiveChunk chunk;
    chunk.samples.assign(pending.samples.begin() + static_cast<std::ptrdiff_t>(pos),
                         pending.samples.begin() + static_cast<std::ptrdiff_t>(pos + kLiveChunkSamples));
    chunk.start = pending.next_start;
    pending.next_start += kChunkSeconds;
    feeder.push(std::move(chunk));
    pos += kLiveChunkSamples;
  }
  // Erasing once after the loop moves the remainder once, not once per chunk.
  pending.samples.erase(pending.samples.begin(), pending.samples.begin() + static_cast<std::ptrdiff_t>(pos));
}

void send_pending(PendingChunks& pending, LiveFeeder& feeder) {
  if (pending.samples.empty()) return;
  const double start = pending.next_start;
  // The clock advances by the real length: 800 samples are 0.05 s.
  pending.next_start += static_cast<double>(pending.samples.size()) / kLiveRate;
  feeder.push(LiveChunk{std::exchange(pending.samples, {}), start});
}

void live_worker_loop(LiveConverter converter, const std::string& name, LiveRingConsumer ring, std::uint16_t channels,
                      LiveFeederPtr feeder, LiveWorkerTiming timing) {
  std::vector<float> drained;
  std::vector<float> converted;
  PendingChunks pending;
  bool warned = false;
  const double rate = converter.rate();
  while (true) {
    const bool producer_attached = ring.producer_attached();
    ring.drain(drained);
    const std::uint64_t dropped = ring.take_dropped();
    // Starts out as success, so a pass without a gap goes straight to the ordinary conversion.
    std::expected<void, std::string> converted_ok;
    // The gap is placed after everything drained in this pass. The remainder is sent before the
    // clock jumps, so no chunk spans the gap.
    if (dropped > 0) {
      if (!warned) logger()->warn("Live {}: fell behind, dropping live audio (recording unaffected)", name);
      warned = true;
      converted_ok = converter.push(drained, converted);
      if (converted_ok) {
        push_live_chunks(pending, converted, *feeder);
        send_pending(pending, *feeder);
        // The count covers all channels: 96000 samples dropped at 48000 Hz stereo move the clock
        // by 1 s.
        pending.next_start += static_cast<double>(dropped) / channels / rate;
      }
      drained.clear();
      converted.clear();
    }
    if (converted_ok) {
      converted_ok = converter.push(drained, converted);
      if (converted_ok) push_live_chunks(pending, converted, *feeder);
      drained.clear();
      converted.clear();
    }
    if (!converted_ok) {
      logger()->error("Live {}: {}; live feed stopped", name, converted_ok.error());
      feeder->finish();
      return;
    }
    if (!producer_attached) {
      // The converter's tail may complete a chunk, so it is cut up before the remainder is sent.
      if (converter.flush(converted)) push_live_chunks(pending, converted, *feeder);
      send_pending(pending, *feeder);
      feeder->finish();
      return;
    }
    std::this_thread::sleep_for(timing.period);
  }
}

}  // namespace kivo::live
