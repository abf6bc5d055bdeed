#pragma once
// Recording rings between a capture thread and the writer thread, and the 32-bit float WAV work
// files they are written to. A ring never blocks its producer: what does not fit waits in memory
// up to a stated bound, and past it silence of its length stands in for it.
#include <algorithm>
#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/work_file.h"
#include "util/io_error.h"

namespace kivo::audio {

inline constexpr std::size_t kMinRecordingRingSamples = 960'000;
// How long a ring holds its track, so no device format overflows it between writer passes.
inline constexpr std::uint32_t kRecordingRingSeconds = 10;
// How much of one track may wait in memory beyond its ring: on the capture's side while the writer
// falls behind (a busy disk, a starved thread), and on the writer's side while the disk cannot take
// it (a full disk). 256 MiB is about 11 minutes of 48 kHz stereo and 3 minutes of 48 kHz 8-channel
// sound; only what waits takes memory. Past it, silence of the same length stands in for the sound.
inline constexpr std::size_t kRecordingHoldBytes = std::size_t{256} << 20;
// Overflow warnings come at most this often; each names what was dropped since the last one.
inline constexpr std::chrono::seconds kOverflowWarningInterval{5};

// A run of a track waiting in memory: samples, or a count of frames of silence standing in for
// sound that could not be kept.
struct HeldRun {
  std::vector<float> samples;
  std::uint64_t silent_frames = 0;
};

// A lock-free ring of interleaved samples from one producer thread to one consumer thread. The
// recording rings and the live taps are both one: a push never blocks, and what does not fit is
// dropped and counted. A short push keeps whole frames only, so the channels of what follows stay
// in place.
struct SampleRing {
  SampleRing(std::size_t capacity, std::uint16_t channels,
             std::size_t hold_samples = kRecordingHoldBytes / sizeof(float))
      : queue(capacity),
        capacity(capacity),
        channels(std::max<std::uint16_t>(channels, 1)),
        hold_samples(hold_samples) {}
  boost::lockfree::spsc_queue<float> queue;
  std::size_t capacity;
  std::uint16_t channels;
  std::size_t hold_samples;                     // a recording ring's bound on what waits beyond it
  std::atomic<std::uint64_t> dropped_total{0};  // samples not kept, over all channels
  std::atomic<bool> producer_attached{true};    // cleared when the producer's end is gone

  // What a recording ring's producer still held back when it ended, after everything queued;
  // touched by the consumer only once producer_attached is clear.
  std::mutex leftover_mutex;
  std::deque<HeldRun> leftover;

  // Producer side: queues the whole frames that fit, in order, adds the rest to dropped_total
  // and returns the count queued. Never blocks, never logs, never allocates.
  std::size_t push(std::span<const float> batch);
  // Consumer side: appends everything queued now to `out`; returns how many samples were taken.
  std::size_t drain(std::vector<float>& out);
};

// Samples (not frames) of a track's ring: `seconds` of its own format, never below 960,000.
std::size_t recording_ring_capacity(std::uint32_t rate, std::uint16_t channels,
                                    std::uint32_t seconds = kRecordingRingSeconds);

// Told by a recording ring's producer, on the producer's thread, when it begins to put silence in
// place of sound it cannot keep, and when it keeps sound again. Frames count from the track's
// start: the producer's place on the track's timeline.
struct RingLossReport {
  std::function<void(std::uint64_t from_frame)> began;
  std::function<void(std::uint64_t from_frame, std::uint64_t to_frame)> ended;
};

// The capture's end of a track's ring. What the ring has no room for (the writer is behind) waits
// here, in order, up to the ring's hold; past that, a count of silent frames takes the sound's
// place, so the track keeps its length and everything after keeps its place. Whatever waits when
// the producer ends is handed on to the consumer.
class RecordingProducer {
 public:
  explicit RecordingProducer(std::shared_ptr<SampleRing> ring) : ring_(std::move(ring)) {}
  RecordingProducer(RecordingProducer&&);
  RecordingProducer& operator=(RecordingProducer&&);
  ~RecordingProducer();

  std::size_t capacity() const { return ring_->capacity; }
  // Samples that silence stands in for, so far.
  std::uint64_t dropped_total() const { return ring_->dropped_total.load(std::memory_order_relaxed); }
  // Frames given to the track so far (silence standing in included): where the next one lies.
  std::uint64_t frames() const { return frames_; }
  // Samples of sound waiting beyond the ring now.
  std::size_t waiting() const { return waiting_; }
  // Where the beginning and end of each stretch of silence standing in for sound is told.
  void report_losses_to(RingLossReport report) { report_ = std::move(report); }

 private:
  friend std::size_t push_samples(RecordingProducer&, std::span<const float>, std::chrono::steady_clock::time_point);
  void release();
  void move_on();
  void hold(std::span<const float> batch);
  void hold_silence(std::uint64_t frames);
  void warn(std::uint64_t samples, std::chrono::steady_clock::time_point now);

  std::shared_ptr<SampleRing> ring_;
  std::deque<HeldRun> held_;   // in order, after everything queued
  std::size_t held_from_ = 0;  // of the first run: what was queued of it already
  std::size_t waiting_ = 0;    // samples in held_, silence not counted
  std::uint64_t frames_ = 0;
  std::optional<std::uint64_t> losing_from_;  // where the silence standing in began, while it lasts
  RingLossReport report_;
  std::uint64_t unreported_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
};

class RecordingConsumer {
 public:
  explicit RecordingConsumer(std::shared_ptr<SampleRing> ring) : ring_(std::move(ring)) {}
  std::size_t capacity() const { return ring_->capacity; }
  // Samples the consumer may hold back in memory at most (the writer, while the disk is full).
  std::size_t hold_samples() const { return ring_->hold_samples; }
  const std::shared_ptr<SampleRing>& shared() const { return ring_; }
  std::uint64_t dropped_total() const { return ring_->dropped_total.load(std::memory_order_relaxed); }
  // Whether the producer is gone: nothing more will come but what it queued and handed on.
  bool producer_gone() const { return !ring_->producer_attached.load(std::memory_order_acquire); }
  // Whether the producer is gone and nothing of the track waits any more.
  bool finished() const;

 private:
  friend std::size_t drain_samples(RecordingConsumer&, std::vector<float>&);
  std::shared_ptr<SampleRing> ring_;
};

struct RecordingRing {
  RecordingProducer producer;
  RecordingConsumer consumer;
};

// A track's ring, holding `seconds` of it, and up to `hold_bytes` more of it in memory beyond.
RecordingRing new_recording_ring(std::uint32_t rate, std::uint16_t channels,
                                 std::uint32_t seconds = kRecordingRingSeconds,
                                 std::size_t hold_bytes = kRecordingHoldBytes);

// Gives the track `batch`, in order after everything before it, and returns how many of its
// samples are kept: what the ring has no room for waits beyond it, up to the hold; past the hold
// silence of the same length stands in, counted in dropped_total and warned about as "Audio
// buffer overflow: dropped {n} samples", at most once per warning interval. Only whole frames
// are taken. Never blocks; it allocates only while the writer is behind.
std::size_t push_samples(RecordingProducer& producer, std::span<const float> batch,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Appends the samples of the track that have come through now to `out` (kept across calls to
// spare allocations), what the producer handed on at its end included, at most about a ring's
// capacity of that at a time; returns how many were taken.
std::size_t drain_samples(RecordingConsumer& consumer, std::vector<float>& out);
std::vector<float> drain_samples(RecordingConsumer& consumer);

// A WAVE_FORMAT_EXTENSIBLE file of 32-bit IEEE floats whose header is brought up to date after
// every batch, so it reads as a complete file up to the last batch written. It is a plain WAV file
// while below 4 GiB and turns RF64 beyond, where the 32-bit lengths of plain WAV would wrap (a
// 48 kHz 8-channel track gets there after about 47 minutes). A batch the disk takes only in part
// leaves the file holding the whole frames that reached it, counted by its header: the writer
// knows exactly how far the track is on disk, and the next batch goes on from there.
class WavWriter {
 public:
  static std::expected<WavWriter, IoError> create(const std::filesystem::path& path, std::uint32_t rate,
                                                  std::uint16_t channels,
                                                  const platform::WorkFileOpener& open = platform::create_work_file);
  WavWriter(WavWriter&&) noexcept;
  WavWriter& operator=(WavWriter&&) noexcept;
  ~WavWriter();

  struct AppendFailure {
    IoError error;
    std::uint64_t frames_written = 0;  // of the batch, now in the file and counted by its header
  };
  // Whole frames only: a trailing part of a frame is not written.
  std::expected<void, AppendFailure> append(std::span<const float> samples);
  // Frames in the file: where the next batch goes.
  std::uint64_t frames() const;
  // Sends what was appended, and the header that counts it, on to the storage device, without
  // waiting for the device.
  std::expected<void, IoError> start_writeback();
  // Writes the final lengths and closes the file.
  std::expected<void, IoError> finalize();

 private:
  struct Handle;
  explicit WavWriter(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> handle_;
};

// The length in seconds of a WAV (or RF64) file, from its header.
std::expected<double, IoError> wav_duration(const std::filesystem::path& path);

// What a work file holds, judged by its size rather than by its header.
struct WavContent {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t frames = 0;  // whole frames in the file
  bool repaired = false;     // the header said less (or more) than this, and now says this
  double seconds() const { return rate == 0 ? 0.0 : static_cast<double>(frames) / rate; }
};

// Brings the lengths in a WAV or RF64 work file's header in line with the whole frames the file
// holds. The writer appends a batch, then updates the header, so a process that ends between
// the two leaves a header one batch behind its samples; every reader would then stop short of
// them. A trailing part of a frame (a write cut off) is cut away; a file that grew past 4 GiB
// under a plain WAV header becomes RF64 in the room the writer kept for that. A file whose
// header already agrees is left as it is. Meant for the writer's own files, which hold nothing
// after their samples. Links are refused: only a regular file is changed.
std::expected<WavContent, IoError> repair_wav_lengths(const std::filesystem::path& path);

}  // namespace kivo::audio
