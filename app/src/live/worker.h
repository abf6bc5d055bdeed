#pragma once
// The live worker of one track: every pass it empties the track's live ring, converts the audio
// to 16 kHz mono and hands it to the feeder in chunks of 0.16 s stamped on the track's live
// clock. Samples the ring dropped move the clock on by their duration, so later chunks keep
// their place on the recording's time line.
#include <span>
#include <string>
#include <vector>

#include "live/convert.h"
#include "live/feeder.h"
#include "live/tap.h"

namespace kivo::live {

struct PendingChunks {
  std::vector<float> samples;  // 16 kHz samples not yet sent
  double next_start = 0.0;     // live-clock seconds of the first of them
};

// Appends the samples and hands every complete chunk of 2560 samples to the feeder.
void push_live_chunks(PendingChunks& pending, std::span<const float> samples, LiveFeeder& feeder);

// Sends what is pending at once as a shorter chunk (before a gap, or at the end of the track).
void send_pending(PendingChunks& pending, LiveFeeder& feeder);

// The thread body; ends within about one pass after the ring's producer went away, or when the
// converter fails. The feeder is finished on every way out.
void live_worker_loop(LiveConverter converter, const std::string& name, LiveRingConsumer ring, std::uint16_t channels,
                      LiveFeederPtr feeder, LiveWorkerTiming timing = {});

}  // namespace kivo::live
