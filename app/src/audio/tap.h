#pragma once
// What a capture hands each track's samples to besides its work file. The audio pipeline knows
// nothing of who consumes them (live transcription, for one, implements these in live/tap.h).
#include <memory>
#include <span>
#include <string_view>

#include "platform/audio.h"

namespace kivo::audio {

// One track's tap. Dropping it tells the consumer that the track has ended.
class TrackTap {
 public:
  virtual ~TrackTap() = default;
  // Called on the track's capture thread with every batch its work file gets (zeros included),
  // at the device's format. Must never block, log or wait: the recording would wait with it.
  virtual void push(std::span<const float> samples) = 0;
};

// The taps of one capture's two tracks.
class TrackTaps {
 public:
  // The capture closes it before letting it go.
  virtual ~TrackTaps() = default;
  // Called by start() on the thread that starts the capture, once per track ("system", then
  // "mic") once its device format is known; nullptr when the track gets no tap.
  virtual std::unique_ptr<TrackTap> open(std::string_view track, platform::AudioFormat format) = 0;
  // Called by stop() on the thread that stops the capture, after every tap is gone; blocks until
  // whatever consumed the taps has ended.
  virtual void close() = 0;
};

}  // namespace kivo::audio
