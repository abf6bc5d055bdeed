#pragma once
// The writer of a recording's two work files: it takes each track from its ring and puts it on
// the disk, holds a track's sound back while the disk cannot take it, and keeps every track at its
// length and place however long that lasts. Only this thread waits for the disk.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <stop_token>

#include "audio/buffer.h"
#include "audio/error.h"
#include "audio/gaps.h"
#include "platform/audio.h"
#include "platform/work_file.h"
#include "util/io_error.h"

namespace kivo::audio {

struct WriterTrack {
  RecordingConsumer ring;
  std::filesystem::path path;
  platform::AudioFormat format;
  platform::WorkFileOpener open = platform::create_work_file;  // where the work file is made
};

// Whether a failure to write a work file may pass by itself (a full disk, a quota, a device that
// answered with an error for a while), so that writing is tried again.
bool write_may_pass(const IoError& error);

// Body of the writer thread: one pass every period until stop is requested, then a final pass that
// completes both files with all the captures handed on at their end. Only this thread waits for the
// disk. A file that cannot be created or written for a reason that may pass (a full disk) keeps its
// track's sound back, up to the ring's hold (kRecordingHoldBytes unless set), and is tried again at
// every pass; a gap of cause NotSaved is open in `gaps` meanwhile. Once the disk takes it again the
// track goes on where it was, what could not be held becoming silence of its own length, so
// everything after it keeps its place. Any other failure (the file is not ours any more) closes the
// file as it stands and is told to `faults` at once; its track is drained without being saved from
// then on, while the other track's file goes on. Ends with the first such failure.
std::expected<void, AudioError> flush_loop(std::stop_token stop, WriterTrack system, WriterTrack mic,
                                           std::chrono::nanoseconds period, TrackFaults& faults, TrackGaps& gaps);

// What a NotKept gap tells of itself.
inline constexpr const char* kNotKeptDetail = "the computer was too busy to save this part of the call in time";

// Tells `gaps`, as they begin and end, of the stretches of `track` that its ring's producer could
// not keep (the writer fell behind by more than the hold): gaps of cause NotKept, in seconds on the
// track's timeline.
RingLossReport not_kept_gaps(std::shared_ptr<TrackGaps> gaps, Track track, std::uint32_t rate);

}  // namespace kivo::audio
