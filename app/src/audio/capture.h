#pragma once
// Two-track audio capture of a recording: what an output device plays (captured in loopback)
// and what the microphone hears, each at its device's own format, through lock-free rings into
// two 32-bit float WAV work files; each track can also be handed to a tap (audio/tap.h), which is
// how live transcription listens in.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/buffer.h"
#include "audio/error.h"
#include "audio/tap.h"
#include "audio/writer.h"
#include "platform/audio.h"
#include "util/io_error.h"
#include "util/json.h"

namespace kivo::audio {

struct AudioDeviceInfo {
  std::string id;
  std::string name;  // the description; the id when that is empty
  std::string kind;  // "output" or "input"
  bool is_default = false;
  friend bool operator==(const AudioDeviceInfo&, const AudioDeviceInfo&) = default;
};

json::Ordered to_json(const AudioDeviceInfo& d);

// Every output device, then every input device, each in the system's order.
std::expected<std::vector<AudioDeviceInfo>, AudioError> enumerate_audio_devices(platform::AudioSystem& system);

// The endpoint with this id, or the default one of the direction; fails with NoDevice.
std::expected<platform::AudioEndpoint, AudioError> open_audio_device(platform::AudioSystem& system,
                                                                     platform::AudioDirection direction,
                                                                     const std::optional<std::string>& id);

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

struct CaptureTiming {
  std::chrono::nanoseconds poll{std::chrono::milliseconds(5)};  // capture threads' sleep when nothing is pending
  // How long a device may deliver nothing before it is taken to deliver nothing at all. A busy
  // sound server hands sound over late and in bursts, a second late at worst.
  std::chrono::nanoseconds hold_off{std::chrono::milliseconds(1500)};
  // How long the first moments of a stream (or of its sound after the device delivered
  // nothing) are held back while the capture narrows down when they began.
  std::chrono::nanoseconds settle{std::chrono::milliseconds(500)};
  // How often the work files are brought up to date on the disk: what a crash or a kill can
  // lose of each track.
  std::chrono::nanoseconds writer_period{std::chrono::milliseconds(500)};
  // How much of each track its ring holds between the capture and the writer: how long a writer
  // held up (a busy disk, a busy machine) may fall behind before sound waits beyond the ring.
  std::uint32_t ring_seconds = kRecordingRingSeconds;
  // How much of each track may wait in memory beyond its ring while the writer is behind, and
  // how much the writer holds back while the disk cannot take it; past it silence stands in.
  std::size_t hold_bytes = kRecordingHoldBytes;
  // How often, through a run, the server is asked when its frames were captured, to follow a
  // device whose rate strays from the clock. Each ask waits for a round trip to a server that
  // may be busy, so it is rare: the rates of real devices part by a few hundredths of a
  // percent at most.
  std::chrono::nanoseconds rate_check{std::chrono::seconds(10)};
  // How soon a track whose device (or the sound server) went away tries to record again, and
  // how long the pause between two tries grows at most: a device back is recorded again within
  // that, and a server that refuses every try costs next to nothing.
  std::chrono::nanoseconds reopen_first{std::chrono::milliseconds(50)};
  std::chrono::nanoseconds reopen_most{std::chrono::milliseconds(500)};
};

// What one capture thread works with. Both tracks of a recording begin at the same instant,
// `origin` on the sound system's clock: each pads its beginning with silence up to its first
// captured frame, holds every frame its stream delivers after that in order, and keeps pace
// with the clock with zeros while its device delivers nothing, or is gone: a track whose device
// or sound server goes away is a gap of silence until it can record again, then goes on in its
// place (from the device asked for once it is back, or without one from whatever the server
// makes default; that track also follows every change of the default).
struct CaptureTrack {
  std::string name;  // "System" or "Mic", for the log
  Track track = Track::System;
  std::shared_ptr<TrackFaults> faults;  // told when the device fails; may be empty
  std::shared_ptr<TrackGaps> gaps;      // told when the track's sound cannot be recorded; may be empty
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<bool>> paused;
  std::shared_ptr<platform::AudioSystem> system;
  platform::AudioEndpoint endpoint;   // as opened at the start; its format is the track's
  std::optional<std::string> device;  // the device asked for; none follows the default
  std::chrono::nanoseconds origin{0};
  RecordingProducer ring;
  std::unique_ptr<TrackTap> tap;  // may be empty
  CaptureTiming timing;
  // Frames of silence the track was given where its stream delivered nothing, from its first
  // sound on (a device quiet or gone, frames the server lost, sound held up past the hold-off,
  // the stop): counted as they are put in; may be empty.
  std::shared_ptr<std::atomic<std::uint64_t>> filled;
};

// Body of a capture thread: runs until `running` is cleared; it fails only when the track's
// stream cannot be opened at the start. It polls the stream and sleeps between polls; it never
// waits on the writer or a tap.
std::expected<void, AudioError> capture_loop(CaptureTrack track);

// Threads: one owner thread at a time calls start, stop and the destructor (the recorder's
// command thread starts it, its finalise thread stops it). start opens both devices on the
// calling thread (a few seconds at most against the sound server), then starts the system, mic
// and writer threads and returns. stop blocks until all of them have ended: the capture threads
// within one poll, the writer after its final pass to disk; then the taps are closed. The flag
// setters (set_paused, request_stop) and the accessors may be called from any thread at any
// time and never block.
class AudioCapture {
 public:
  // Touches no device. The sound system is the caller's choice (platform/devices.h), and so is
  // the disk the work files are written to.
  AudioCapture(std::filesystem::path system_wav_path, std::filesystem::path mic_wav_path,
               std::optional<std::string> system_device, std::optional<std::string> mic_device,
               std::shared_ptr<platform::AudioSystem> system, CaptureTiming timing = {},
               platform::WorkFileOpener open_work_file = platform::create_work_file);
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;
  ~AudioCapture();

  // Before start: what each track is also handed to (live transcription's taps).
  void set_taps(std::unique_ptr<TrackTaps> taps) { taps_ = std::move(taps); }
  // While paused both tracks record zeros in place of what they capture.
  void set_paused(bool paused) { paused_->store(paused); }
  bool paused() const { return paused_->load(); }
  const std::shared_ptr<std::atomic<bool>>& paused_flag() const { return paused_; }
  bool running() const { return running_->load(); }
  // Lets every thread begin to end now; stop() still joins them and reports the outcome.
  void request_stop() { running_->store(false); }

  std::expected<void, AudioError> start();
  // Waits for every thread; the first failure of the system, microphone and writer threads (in
  // that order) is returned. Both WAV files are closed afterwards.
  std::expected<void, AudioError> stop();

  const std::filesystem::path& system_wav_path() const { return system_wav_path_; }
  const std::filesystem::path& mic_wav_path() const { return mic_wav_path_; }
  // How many tracks start() gave a tap.
  std::size_t tap_count() const { return tap_count_; }
  // Samples of each track that silence stands in for (0 unless the writer fell behind by more than
  // the hold).
  std::uint64_t system_dropped_samples() const;
  std::uint64_t mic_dropped_samples() const;
  // Frames of silence each track holds for time its stream delivered nothing, from its first
  // sound on (the stop's included); none while the server delivers every frame.
  std::uint64_t system_filled_frames() const { return system_filled_->load(); }
  std::uint64_t mic_filled_frames() const { return mic_filled_->load(); }
  // The tracks that have stopped being saved so far, in the order it happened; stop() still
  // reports the first failure.
  std::vector<TrackFault> faults() const { return faults_->list(); }
  // The stretches of either track that hold silence in place of the call's sound, so far.
  std::vector<TrackGap> gaps() const { return gaps_->list(); }

 private:
  struct Worker;
  std::filesystem::path system_wav_path_;
  std::filesystem::path mic_wav_path_;
  std::optional<std::string> system_device_;
  std::optional<std::string> mic_device_;
  std::shared_ptr<platform::AudioSystem> system_;
  CaptureTiming timing_;
  platform::WorkFileOpener open_work_file_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TrackFaults> faults_ = std::make_shared<TrackFaults>();
  std::shared_ptr<TrackGaps> gaps_ = std::make_shared<TrackGaps>();
  std::shared_ptr<std::atomic<std::uint64_t>> system_filled_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> mic_filled_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<TrackTaps> taps_;
  std::size_t tap_count_ = 0;
  std::unique_ptr<Worker> system_thread_;
  std::unique_ptr<Worker> mic_thread_;
  std::unique_ptr<Worker> writer_thread_;
  std::shared_ptr<SampleRing> system_ring_;
  std::shared_ptr<SampleRing> mic_ring_;
};

}  // namespace kivo::audio
