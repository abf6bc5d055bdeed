#include "audio/writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "audio/capture.h"
#include "util/log.h"

namespace kivo::audio {

namespace {
auto logger() { return log::get("kivo_lib::audio::capture"); }
}  // namespace

bool write_may_pass(const IoError& error) {
  switch (error.os_code) {
    case static_cast<int>(std::errc::no_space_on_device):
    case EDQUOT:
    case static_cast<int>(std::errc::io_error):
    case static_cast<int>(std::errc::interrupted):
    case static_cast<int>(std::errc::resource_unavailable_try_again):
    case static_cast<int>(std::errc::not_enough_memory):
    case static_cast<int>(std::errc::no_buffer_space):
      return true;
    default:
      return false;
  }
}

namespace {

// Silence is written in slices of this many samples at most.
constexpr std::size_t kSilenceSamples = 64 * 1024;

// One track on its way from its ring to its work file. What the disk does not take is held back,
// in order, and written before anything newer; what the hold cannot take is counted, and written
// as silence of its own length once the disk takes sound again, so the track keeps its place.
class TrackWriter {
 public:
  TrackWriter(WriterTrack& source, Track track, const char* name, TrackFaults& faults, TrackGaps& gaps)
      : source_(source),
        track_(track),
        name_(name),
        faults_(faults),
        gaps_(gaps),
        channels_(std::max<std::size_t>(source.format.channels, 1)),
        rate_(std::max<std::uint32_t>(source.format.rate, 1)),
        hold_limit_(std::max<std::size_t>(source.ring.hold_samples(), channels_)) {}

  // One pass: what waits goes first, then what the ring holds now. A track that is no longer
  // saved is drained all the same: its ring must not overflow into warnings, and its live tap
  // goes on without it.
  void pass(std::vector<float>& batch) {
    batch.clear();
    drain_samples(source_.ring, batch);
    if (over_) return;
    if (!file_) open();
    if (file_) write_out();
    if (over_) return;
    const auto rest = write_through(batch);
    if (over_ || rest.empty()) return;
    hold(rest);
    if (!file_) open();
    if (file_) write_out();
  }

  // After the final pass: the file is completed as it stands. Sound still held back for want of
  // room is not in it, and the gap says so.
  void finish() {
    if (over_) return;
    if (trouble_) {
      const std::uint64_t saved = in_file();
      logger()->warn("{} track: its last {:.1f} s could not be saved: {}", name_, seconds(position() - saved),
                     trouble_->to_string());
      gaps_.settle(track_, GapCause::NotSaved, seconds(saved), seconds(position()));
      trouble_.reset();
    }
    if (!file_) return;
    if (auto r = file_->finalize(); !r) {
      // The samples are in the file; a header that could not be brought up to date is mended
      // by the encoding, which measures the file by its size.
      if (write_may_pass(r.error())) {
        logger()->warn("{} track: its work file could not be completed: {}", name_, r.error().to_string());
      } else {
        end_track(AudioError::io(r.error().to_string()));
      }
    }
    file_.reset();
  }

  const std::optional<AudioError>& error() const { return error_; }
  // Whether the capture has ended and handed on sound that waited for this writer, still to come.
  bool handed_on() const { return source_.ring.producer_gone() && !source_.ring.finished(); }

 private:
  double seconds(std::uint64_t frames) const { return static_cast<double>(frames) / rate_; }
  std::uint64_t in_file() const { return file_ ? file_->frames() : saved_frames_; }
  std::uint64_t held_frames() const { return (held_.size() - held_from_) / channels_; }
  // Frames of the track so far: in the file, held back, and lost.
  std::uint64_t position() const { return in_file() + held_frames() + silence_; }

  void open() {
    auto file = WavWriter::create(source_.path, source_.format.rate, source_.format.channels, source_.open);
    if (file) {
      file_.emplace(std::move(*file));
    } else {
      failed(file.error());
    }
  }

  void hold(std::span<const float> batch) {
    const std::uint64_t frames = batch.size() / channels_;
    if (frames == 0) return;
    // Once the hold ran out, everything up to the moment the disk takes sound again is lost:
    // sound after the loss must not move in front of its silence.
    if (silence_ > 0) {
      silence_ += frames;
      lost_ += frames;
      return;
    }
    if (held_from_ == held_.size()) {
      held_.clear();
      held_from_ = 0;
    }
    const std::size_t room = hold_limit_ > held_.size() - held_from_ ? hold_limit_ - (held_.size() - held_from_) : 0;
    const std::size_t fits = std::min(batch.size(), room - room % channels_);
    held_.insert(held_.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(fits));
    const std::uint64_t dropped = frames - fits / channels_;
    if (dropped == 0) return;
    if (!lost_from_) {
      lost_from_ = position();
      logger()->warn("{} track: more sound than can be held back; silence stands in for it from {:.1f} s", name_,
                     seconds(*lost_from_));
    }
    silence_ += dropped;
    lost_ += dropped;
  }

  // What is held back, then the silence, as far as the disk takes it.
  void write_out() {
    bool wrote = false;
    while (held_from_ < held_.size()) {
      auto r = file_->append(std::span<const float>(held_).subspan(held_from_));
      if (r) {
        held_from_ = held_.size();
        wrote = true;
        break;
      }
      held_from_ += static_cast<std::size_t>(r.error().frames_written) * channels_;
      return failed(r.error().error);
    }
    if (held_from_ == held_.size()) {
      held_.clear();
      held_from_ = 0;
    }
    while (silence_ > 0) {
      if (zeros_.empty()) zeros_.assign(kSilenceSamples - kSilenceSamples % channels_, 0.0f);
      const std::uint64_t n = std::min<std::uint64_t>(silence_, zeros_.size() / channels_);
      auto r = file_->append(std::span<const float>(zeros_).first(static_cast<std::size_t>(n) * channels_));
      if (!r) {
        silence_ -= r.error().frames_written;
        return failed(r.error().error);
      }
      silence_ -= n;
      wrote = true;
    }
    if (trouble_) recovered();
    if (wrote) send_on();
  }

  // A batch goes to the file as it is while nothing waits before it, however large; only what the
  // disk does not take is held back, up to the hold. Returns what the disk did not take.
  std::span<const float> write_through(std::span<const float> batch) {
    if (!file_ || batch.empty() || held_from_ < held_.size() || silence_ > 0) return batch;
    auto r = file_->append(batch);
    if (r) {
      send_on();
      return {};
    }
    const std::size_t written = static_cast<std::size_t>(r.error().frames_written) * channels_;
    failed(r.error().error);
    return batch.subspan(std::min(written, batch.size()));
  }

  // What a pass appends is in the file at once, header and all, so a kill loses at most one
  // period of each track; it is sent on to the device without waiting, because a writer held up
  // by a busy disk keeps the capture's sound waiting in memory. The kernel keeps what it could
  // not send yet.
  void send_on() {
    if (auto synced = file_->start_writeback(); !synced && !write_may_pass(synced.error()))
      end_track(AudioError::io(synced.error().to_string()));
  }

  void failed(const IoError& error) {
    AudioError told = AudioError::io(error.to_string());
    if (!write_may_pass(error)) return end_track(std::move(told));
    if (trouble_) return;
    logger()->warn("{} track cannot be saved for now, its sound is held back: {}", name_, told.to_string());
    gaps_.begin(track_, GapCause::NotSaved, told.to_string(), seconds(in_file()));
    trouble_ = std::move(told);
  }

  void recovered() {
    // Nothing lost: a gap of no length where saving went on, which the tick tells as such.
    const std::uint64_t start = lost_from_.value_or(in_file());
    const std::uint64_t end = lost_from_ ? start + lost_ : start;
    gaps_.settle(track_, GapCause::NotSaved, seconds(start), seconds(end));
    if (lost_ > 0) {
      logger()->info("{} track is saved again; {:.1f} s from {:.1f} s could not be kept and are silence", name_,
                     seconds(lost_), seconds(start));
    } else {
      logger()->info("{} track is saved again; nothing was lost", name_);
    }
    trouble_.reset();
    lost_from_.reset();
    lost_ = 0;
  }

  // What reached the file stays there, readable: it is closed as it stands, header and all.
  void end_track(AudioError error) {
    logger()->error("{} track stopped saving: {}", name_, error.to_string());
    faults_.add(track_, error);
    if (trouble_) gaps_.settle(track_, GapCause::NotSaved, seconds(in_file()), seconds(position()));
    trouble_.reset();
    if (file_) {
      saved_frames_ = file_->frames();
      (void)file_->finalize();
      file_.reset();
    }
    held_.clear();
    held_from_ = 0;
    silence_ = 0;
    over_ = true;
    if (!error_) error_ = std::move(error);
  }

  WriterTrack& source_;
  const Track track_;
  const char* name_;
  TrackFaults& faults_;
  TrackGaps& gaps_;
  const std::size_t channels_;
  const std::uint32_t rate_;
  const std::size_t hold_limit_;  // samples held back at most
  std::optional<WavWriter> file_;
  std::uint64_t saved_frames_ = 0;  // in a file that is closed
  bool over_ = false;               // a failure that does not pass: nothing more is saved
  std::vector<float> held_;         // not yet in the file, in order, from held_from_ on
  std::size_t held_from_ = 0;
  std::uint64_t silence_ = 0;               // frames lost after the held ones, still to be written as zeros
  std::optional<AudioError> trouble_;       // why the track cannot be saved now (a gap is open)
  std::optional<std::uint64_t> lost_from_;  // where what could not be held begins
  std::uint64_t lost_ = 0;                  // frames lost since then
  std::vector<float> zeros_;
  std::optional<AudioError> error_;
};

}  // namespace

std::expected<void, AudioError> flush_loop(std::stop_token stop, WriterTrack system, WriterTrack mic,
                                           std::chrono::nanoseconds period, TrackFaults& faults, TrackGaps& gaps) {
  std::array<TrackWriter, 2> outputs{TrackWriter(system, Track::System, "System", faults, gaps),
                                     TrackWriter(mic, Track::Mic, "Mic", faults, gaps)};
  std::vector<float> batch;
  std::mutex mutex;
  std::condition_variable_any wake;
  for (auto& out : outputs) out.pass(batch);
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, stop, period, [] { return false; });
    }
    for (auto& out : outputs) out.pass(batch);
  }
  for (auto& out : outputs) out.pass(batch);
  // What a capture that ended had to keep waiting for this writer comes through a ring's worth at a time.
  while (std::any_of(outputs.begin(), outputs.end(), [](const TrackWriter& out) { return out.handed_on(); })) {
    for (auto& out : outputs) out.pass(batch);
  }
  for (auto& out : outputs) out.finish();
  for (auto& out : outputs) {
    if (out.error()) return std::unexpected(*out.error());
  }
  return {};
}

RingLossReport not_kept_gaps(std::shared_ptr<TrackGaps> gaps, Track track, std::uint32_t rate) {
  const double per_frame = 1.0 / std::max<std::uint32_t>(rate, 1);
  return {
      [gaps, track, per_frame](std::uint64_t from) {
        gaps->begin(track, GapCause::NotKept, kNotKeptDetail, static_cast<double>(from) * per_frame);
      },
      [gaps, track, per_frame](std::uint64_t from, std::uint64_t to) {
        gaps->settle(track, GapCause::NotKept, static_cast<double>(from) * per_frame,
                     static_cast<double>(to) * per_frame);
      },
  };
}

}  // namespace kivo::audio
