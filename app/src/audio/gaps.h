#pragma once
// What a recording's tracks lack and why: the faults that end the saving of a track, and the
// gaps of silence where a track could not record or keep the call's sound, each with its cause,
// told by the capture's threads as they happen.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/error.h"

namespace kivo::audio {

// The two tracks of a recording.
enum class Track { System, Mic };

// A track that stopped being saved while its capture runs, and why: its work file could not be
// written, or its device could not be opened at all. Nothing more of that track is saved for the
// rest of the recording; the other track goes on. (A device or server that goes away is a gap.)
struct TrackFault {
  Track track = Track::System;
  AudioError error;
  friend bool operator==(const TrackFault&, const TrackFault&) = default;
};

// The faults of one capture, told by its threads as they happen; the first of each track is
// kept. Any thread, never blocks for long.
class TrackFaults {
 public:
  void add(Track track, AudioError error);
  std::vector<TrackFault> list() const;

 private:
  mutable std::mutex mutex_;
  std::vector<TrackFault> faults_;
};

// Why a stretch of a track holds silence in place of the call's sound.
enum class GapCause {
  DeviceLost,      // the track's device went away (unplugged, or no device of its kind to follow)
  DefaultChanged,  // the track follows the default device, and the server made another one default
  ServerLost,      // the sound server itself went away
  ServerStalled,   // the sound server stopped delivering sound (frozen, or starved of its turn)
  NotSaved,        // the work file could not be written (a full disk) and the hold ran out
  NotKept,         // the writer fell behind by more than memory may hold
  NotDelivered,    // sound of the call that the server never delivered (at the stop, or lost on its way)
};

// The cause as metadata.json stores it ("device_lost", ...), and back; none for a name unknown.
std::string_view gap_cause_name(GapCause cause);
std::optional<GapCause> gap_cause_from_name(std::string_view name);

// The detail of a microphone track's DeviceLost gap while there is no microphone to follow.
inline constexpr std::string_view kNoMicrophoneDetail = "no microphone";

// A stretch of one track that holds silence where the call's sound could not be recorded or
// saved. Seconds are on the recording's timeline (frames of the track from its start, pauses
// included), so both tracks and the finished files agree on where it is.
struct TrackGap {
  Track track = Track::System;
  GapCause cause = GapCause::DeviceLost;
  std::string detail;  // which device, or why saving failed, as the user is told
  double start_seconds = 0;
  std::optional<double> end_seconds;  // none while it lasts
  friend bool operator==(const TrackGap&, const TrackGap&) = default;
};

// The gaps of one capture, told by its threads as they begin and end. Any thread, never blocks
// for long.
class TrackGaps {
 public:
  // A gap of this track and cause begins; nothing when one of them is open already.
  void begin(Track track, GapCause cause, std::string detail, double at_seconds);
  // The open gap of this track and cause, if any, ends.
  void end(Track track, GapCause cause, double at_seconds);
  // The open gap of this track and cause, if any, ends, and turns out to be the stretch from
  // `start_seconds` to `end_seconds` (none at all when they are equal): a writer that could not
  // save holds the sound back for a while, so the silence begins only where its hold ran out.
  void settle(Track track, GapCause cause, double start_seconds, double end_seconds);
  // Every gap so far, in the order they began.
  std::vector<TrackGap> list() const;
  // The gaps that last still.
  std::vector<TrackGap> open() const;

 private:
  mutable std::mutex mutex_;
  std::vector<TrackGap> gaps_;
};

}  // namespace kivo::audio
