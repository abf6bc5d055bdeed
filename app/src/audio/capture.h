#pragma once
// Two-track audio capture of a recording: what an output device plays (captured in loopback)
// and what the microphone hears, each at its device's own format, through lock-free rings into
// two 32-bit float WAV work files; each track can also be handed to a tap (audio/tap.h), which is
// how live transcription listens in.
#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "audio/devices.h"
#include "audio/error.h"
#include "audio/gaps.h"
#include "audio/tap.h"
#include "audio/timeline.h"
#include "audio/writer.h"
#include "platform/audio.h"
#include "util/io_error.h"
#include "util/json.h"

namespace kivo::audio {

struct CaptureTiming {
  std::chrono::nanoseconds poll{std::chrono::milliseconds(5)};  // capture threads' sleep when nothing is pending
  // How long a device may deliver nothing before it is taken to deliver nothing at all. A busy
  // sound server hands sound over late and in bursts, a second late at worst.
  std::chrono::nanoseconds hold_off{std::chrono::milliseconds(1500)};
  // How late sound may come and still find its place on the track free: while a device that is
  // not suspended delivers nothing past the hold-off (a gap of cause ServerStalled is open), the
  // track is filled with silence only this far behind the clock, and the stop waits at most this
  // long for the sound captured before it.
  std::chrono::nanoseconds late_most{std::chrono::seconds(10)};
  // A run after the stream delivered nothing that begins within this of the track's end goes on
  // back to back (the server's word on its capture time is no better).
  std::chrono::nanoseconds continuity{std::chrono::milliseconds(100)};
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

// Where both tracks of a recording begin: the moment the later of their streams is up, so that
// neither begins with silence for the time its own stream or the other's took to open. Each
// capture thread arrives once and waits for the other, a bounded time. Any thread.
class StartLine {
 public:
  explicit StartLine(std::size_t tracks, std::chrono::nanoseconds limit = std::chrono::seconds(2))
      : tracks_(tracks), limit_(limit) {}
  // Arrives with the moment its stream was up on the sound system's clock (none when it could
  // not open); the origin: the latest moment told, or `fallback` when none was.
  std::chrono::nanoseconds arrive(std::optional<std::chrono::nanoseconds> at, std::chrono::nanoseconds fallback);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::size_t tracks_;
  const std::chrono::nanoseconds limit_;
  std::size_t arrived_ = 0;
  std::optional<std::chrono::nanoseconds> latest_;
  std::optional<std::chrono::nanoseconds> origin_;  // once a track began
};

// What one capture thread works with. Both tracks of a recording begin at the same instant,
// `origin` on the sound system's clock, and end at the stop's moment: each pads its beginning
// with silence up to its first captured frame and holds every frame its stream delivers after
// that in order, however late (audio/timeline.h). Silence goes only where no sound of that time
// will come, each stretch a gap told where it is: a suspended device (no gap), a device or sound
// server gone (until the track can record again, then it goes on in its place: from the device
// asked for once it is back, or without one from whatever the server makes default of the
// track's kind; that track also follows every change of the default), a server that delivers
// nothing past the hold-off, and sound of the call that never came by the stop.
struct CaptureTrack {
  std::string name;  // "System" or "Mic", for the log
  Track track = Track::System;
  std::shared_ptr<TrackFaults> faults;  // told when the device fails; may be empty
  std::shared_ptr<TrackGaps> gaps;      // told when the track's sound cannot be recorded; may be empty
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<const CallMoments> moments;  // the call's pauses and stop; may be empty
  std::shared_ptr<platform::AudioSystem> system;
  platform::AudioEndpoint endpoint;   // as opened at the start; its format is the track's
  std::optional<std::string> device;  // the device asked for; none follows the default
  std::chrono::nanoseconds origin{0};
  // When given, the origin is where the later of the tracks' streams was up instead.
  std::shared_ptr<StartLine> start_line;
  RecordingProducer ring;
  std::unique_ptr<TrackTap> tap;  // may be empty
  CaptureTiming timing;
  // Frames of silence the track was given where its stream delivered nothing, from its first
  // sound on (a device suspended or gone, frames the server lost, a server that delivered
  // nothing, the stop): counted as they are put in; may be empty.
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
  // A pause (or resume) of the call from this moment on the sound system's clock: both tracks
  // hold zeros where the sound of a paused stretch lies on their timelines, whenever the server
  // hands that sound over.
  void set_paused(bool paused);
  bool paused() const { return moments_->paused(); }
  bool running() const { return running_->load(); }
  // The call ends at this moment: no track holds sound of a later time. Every thread begins to
  // end now (the capture threads take what the server still hands over of the time before);
  // stop() still joins them and reports the outcome. The first of request_stop and stop counts.
  void request_stop();
  // The stop's moment on the sound system's clock, once asked.
  std::optional<std::chrono::nanoseconds> stop_moment() const { return moments_->stop_at(); }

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
  std::shared_ptr<CallMoments> moments_ = std::make_shared<CallMoments>();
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
