#include "audio/timeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/log.h"

namespace kivo::audio {

namespace {

auto logger() { return log::get("kivo_lib::audio::capture"); }

// Zeros are handed out in slices of this many frames at most, so a long gap never allocates.
constexpr std::size_t kZeroFrames = 8192;

constexpr std::uint64_t kCorrectionSpacing = 100;  // frames between two corrections at least
constexpr std::size_t kRateSamples = 4;            // before a slope may count
constexpr double kRateSignificance = 6.0;          // how far out of the noise it must stand
// Device clocks stray by well under a percent; a larger slope is the busy server's reports
// lagging more and more, and following it would stretch a whole stream out of its place.
constexpr double kMaxRateError = 0.006;
constexpr double kTimingNoiseFloor = 1e-4;  // seconds: reports are never better

constexpr auto kFarFuture = std::chrono::nanoseconds::max();

}  // namespace

std::int64_t frames_between(std::chrono::nanoseconds from, std::chrono::nanoseconds to, double rate) {
  const double want = std::chrono::duration<double>(to - from).count() * rate;
  constexpr double kLimit = 9.2e18;  // just inside the 64-bit range
  if (want >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (want <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(want);
}

void CallMoments::pause(std::chrono::nanoseconds at) {
  std::lock_guard g(mutex_);
  if (!pauses_.empty() && !pauses_.back().second) return;
  pauses_.emplace_back(at, std::nullopt);
}

void CallMoments::resume(std::chrono::nanoseconds at) {
  std::lock_guard g(mutex_);
  if (pauses_.empty() || pauses_.back().second) return;
  pauses_.back().second = std::max(at, pauses_.back().first);
}

void CallMoments::stop(std::chrono::nanoseconds at) {
  std::lock_guard g(mutex_);
  if (!stop_) stop_ = at;
}

bool CallMoments::paused() const {
  std::lock_guard g(mutex_);
  return !pauses_.empty() && !pauses_.back().second;
}

std::optional<std::chrono::nanoseconds> CallMoments::stop_at() const {
  std::lock_guard g(mutex_);
  return stop_;
}

std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> CallMoments::paused_stretches() const {
  std::lock_guard g(mutex_);
  std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> out;
  out.reserve(pauses_.size());
  for (const auto& [from, to] : pauses_) out.emplace_back(from, to.value_or(kFarFuture));
  return out;
}

Timeline::Timeline(std::string name, TimelineSettings settings, std::chrono::nanoseconds stream_started, Out out,
                   std::shared_ptr<const CallMoments> moments, std::shared_ptr<std::atomic<std::uint64_t>> filled)
    : name_(std::move(name)),
      settings_(settings),
      out_(std::move(out)),
      moments_(std::move(moments)),
      filled_(std::move(filled)),
      channels_(std::max<std::size_t>(settings.format.channels, 1)),
      rate_(std::max<std::uint32_t>(settings.format.rate, 1)),
      stream_started_(stream_started),
      settle_frames_(static_cast<std::uint64_t>(
          std::max<std::int64_t>(1, frames_between(std::chrono::nanoseconds{0}, settings.settle, rate_)))) {
  held_.reserve(static_cast<std::size_t>(settle_frames_ + kZeroFrames) * channels_);
  told_.reserve(256);
}

bool Timeline::wants_capture_time() const {
  if (settling_) return false;
  return placing_ || last_arrived_ - last_sample_ >= settings_.rate_check;
}

void Timeline::begin_stream(std::chrono::nanoseconds stream_started) {
  settle();
  stream_started_ = stream_started;
  first_ = placing_ = true;
  drop_ = lost_seen_ = 0;
}

void Timeline::lost(std::uint64_t total) {
  if (total <= lost_seen_) return;
  const std::uint64_t frames = total - lost_seen_;
  lost_seen_ = total;
  if (settling_) {
    held_.insert(held_.end(), static_cast<std::size_t>(frames) * channels_, 0.0f);
    held_frames_ += frames;
  } else if (!placing_) {
    logger()->info("{} track: the sound server lost {} frames of its stream; silence stands in for them", name_,
                   frames);
    fill(frames);
    run_frames_ += frames;
  }
  // Before a run is placed, its place comes from the clock: nothing to stand in for.
}

void Timeline::add(std::span<const float> samples, std::uint32_t frames, std::chrono::nanoseconds arrived,
                   std::optional<std::chrono::nanoseconds> captured) {
  last_arrived_ = arrived;
  if (!placing_) {
    if (captured && last_arrived_ - last_sample_ >= settings_.rate_check) follow_rate(*captured);
    return place(samples, frames);
  }
  if (!settling_) {
    settling_ = true;
    settling_since_ = arrived;
    // Without a word from the server, a stream's first packet began when the stream did.
    bound_ = !captured && first_ ? stream_started_ : arrived;
  }
  const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(static_cast<double>(held_frames_) / rate_));
  // The server's word given with each packet is exact, but a new stream's first packet can be
  // told a few cycles off: the run begins where most of its packets say. The moment of arrival
  // bounds any other word.
  if (captured) told_.push_back(*captured - before);
  bound_ = std::min(bound_, arrived - before);
  if (samples.empty()) {
    held_.insert(held_.end(), std::size_t{frames} * channels_, 0.0f);
  } else {
    held_.insert(held_.end(), samples.begin(), samples.end());
  }
  held_frames_ += frames;
  if (held_frames_ >= settle_frames_) settle();
}

void Timeline::tick(std::chrono::nanoseconds now) {
  if (settling_ && now - settling_since_ >= settings_.settle) settle();
}

void Timeline::fill_to(std::chrono::nanoseconds to) {
  settle();
  if (moments_) {
    if (auto stop = moments_->stop_at()) to = std::min(to, *stop);
  }
  const std::int64_t at = frames_between(settings_.origin, to, rate_);
  if (at > 0 && static_cast<std::uint64_t>(at) > frames_) {
    const auto missing = static_cast<std::uint64_t>(at) - frames_;
    fill(missing);
    provisional_ += missing;
  }
}

bool Timeline::reaches(std::chrono::nanoseconds t) const {
  const std::int64_t at = frames_between(settings_.origin, t, rate_);
  return at <= 0 || frames() >= static_cast<std::uint64_t>(at);
}

void Timeline::settle() {
  if (!settling_) return;
  if (!told_.empty()) {
    const auto middle = told_.begin() + static_cast<std::ptrdiff_t>(told_.size() / 2);
    std::nth_element(told_.begin(), middle, told_.end());
    // A stream that tells each packet's time is held to its own word; the moment of arrival
    // only narrows a single word given in a round trip.
    bound_ = told_.size() > 1 ? *middle : std::min(bound_, *middle);
    told_.clear();
  }
  const std::int64_t at = frames_between(settings_.origin, bound_, rate_);
  const auto continuity =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, frames_between({}, settings_.continuity, rate_)));
  std::uint64_t skipped = 0;
  if (first_ && at < 0) {
    // Frames captured before the call began are not of it.
    skipped = std::min<std::uint64_t>(held_frames_, at == std::numeric_limits<std::int64_t>::min()
                                                        ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(-at));
  } else if (at > 0 && static_cast<std::uint64_t>(at) > frames_ &&
             (first_ || provisional_ > 0 || static_cast<std::uint64_t>(at) - frames_ > continuity)) {
    // Where the track's end is the clock's (silence put in up to it), not a frame of sound
    // before, the run's own time is its place.
    fill(static_cast<std::uint64_t>(at) - frames_);
  } else if (provisional_ > 0) {
    // The run is sound of a time the track holds silence for already (it came later than the
    // track waited for it): that much of it is left out, so what follows is where it was captured.
    const std::uint64_t late =
        frames_ - std::min<std::uint64_t>(frames_, static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0)));
    const std::uint64_t stood_in = std::min(late, provisional_);
    skipped = std::min(stood_in, held_frames_);
    drop_ = stood_in - skipped;
    if (stood_in > 0) {
      logger()->warn(
          "{} track: sound came {:.0f} ms later than it was waited for; silence stands in for that much of it", name_,
          static_cast<double>(stood_in) * 1000.0 / rate_);
    }
  }
  if (on_placed) on_placed(static_cast<double>(frames_) / rate_);
  if (held_frames_ > skipped) {
    push(std::span<const float>(held_).subspan(static_cast<std::size_t>(skipped) * channels_),
         static_cast<std::uint32_t>(held_frames_ - skipped));
  }
  run_frames_ = held_frames_;
  correction_ = 0;
  since_correction_ = 0;
  rate_error_ = 0.0;
  fit_ = {};
  last_sample_ = last_arrived_;
  provisional_ = 0;
  held_.clear();
  sounded_ = sounded_ || held_frames_ > skipped;
  held_frames_ = 0;
  settling_ = placing_ = first_ = false;
}

// Least squares of the server's capture times against the run's frame count: how far the
// device's count strays from the clock, per frame.
void Timeline::RateFit::add(double x, double y) {
  if (n == 0) y0 = y;
  y -= y0;
  ++n;
  sx += x;
  sy += y;
  sxx += x * x;
  sxy += x * y;
  syy += y * y;
}

std::optional<double> Timeline::RateFit::slope() const {
  if (n < kRateSamples) return std::nullopt;
  const double count = static_cast<double>(n);
  const double vxx = sxx - sx * sx / count;
  if (vxx <= 0) return std::nullopt;
  const double vxy = sxy - sx * sy / count;
  const double vyy = syy - sy * sy / count;
  const double s = vxy / vxx;
  const double residual = std::max((vyy - s * vxy) / (count - 2), kTimingNoiseFloor * kTimingNoiseFloor);
  const double error = std::sqrt(residual / vxx);
  if (std::abs(s) < kRateSignificance * error || std::abs(s) > kMaxRateError) return std::nullopt;
  return s;
}

// The run's frame at `run_frames_` was captured at `captured`.
void Timeline::follow_rate(std::chrono::nanoseconds captured) {
  last_sample_ = last_arrived_;
  const double x = static_cast<double>(run_frames_) / rate_;
  fit_.add(x, std::chrono::duration<double>(captured).count() - x);
  if (auto s = fit_.slope()) rate_error_ = *s;
}

// A delivered packet on the track: after what silence stands in for, with the corrections due
// spread out.
void Timeline::place(std::span<const float> samples, std::uint32_t frames) {
  provisional_ = 0;
  std::uint64_t offset = 0;
  std::uint64_t left = frames;
  const std::uint64_t skip = std::min(drop_, left);
  drop_ -= skip;
  offset += skip;
  left -= skip;
  const auto due = static_cast<std::int64_t>(std::llround(rate_error_ * static_cast<double>(run_frames_)));
  run_frames_ += frames;
  auto emit = [&](std::uint64_t from, std::uint64_t count) {
    if (count == 0) return;
    if (samples.empty()) return zeros(count);
    push(samples.subspan(static_cast<std::size_t>(from) * channels_, static_cast<std::size_t>(count) * channels_),
         static_cast<std::uint32_t>(count));
  };
  while (left > 0) {
    const std::uint64_t wait = since_correction_ >= kCorrectionSpacing ? 0 : kCorrectionSpacing - since_correction_;
    if (due == correction_ || wait >= left) {
      emit(offset, left);
      since_correction_ += left;
      return;
    }
    emit(offset, wait);
    offset += wait;
    left -= wait;
    if (due > correction_) {
      emit(offset, 1);  // said twice: the second time with the rest
      ++correction_;
    } else {
      ++offset;
      --left;
      --correction_;
    }
    since_correction_ = 0;
  }
}

// Frames onto the track at its end: none at or after the stop, zeros where they lie in a pause.
void Timeline::push(std::span<const float> samples, std::uint32_t frames) {
  if (samples.empty()) return zeros(frames);
  std::uint64_t count = frames;
  if (moments_) {
    if (auto stop = moments_->stop_at()) {
      const std::int64_t end = frames_between(settings_.origin, *stop, rate_);
      const std::uint64_t room =
          end > 0 && static_cast<std::uint64_t>(end) > frames_ ? static_cast<std::uint64_t>(end) - frames_ : 0;
      count = std::min(count, room);
    }
  }
  if (count == 0) return;
  samples = samples.first(static_cast<std::size_t>(count) * channels_);
  if (moments_) {
    bool copied = false;
    for (const auto& [from, to] : moments_->paused_stretches()) {
      const std::int64_t a = std::max<std::int64_t>(frames_between(settings_.origin, from, rate_), 0);
      const std::int64_t b =
          to == kFarFuture ? std::numeric_limits<std::int64_t>::max() : frames_between(settings_.origin, to, rate_);
      const auto lo = std::max<std::int64_t>(a, static_cast<std::int64_t>(frames_));
      const auto hi = std::min<std::int64_t>(b, static_cast<std::int64_t>(frames_ + count));
      if (lo >= hi) continue;
      if (!copied) {
        scratch_.assign(samples.begin(), samples.end());
        copied = true;
      }
      std::fill(scratch_.begin() + static_cast<std::ptrdiff_t>((lo - static_cast<std::int64_t>(frames_)) * channels_),
                scratch_.begin() + static_cast<std::ptrdiff_t>((hi - static_cast<std::int64_t>(frames_)) * channels_),
                0.0f);
    }
    if (copied) samples = scratch_;
  }
  frames_ += count;
  out_(samples);
}

// Silence for time the stream delivered nothing; what comes before the track's first sound is
// where it begins.
void Timeline::fill(std::uint64_t frames) {
  if (filled_ && sounded_) filled_->fetch_add(frames, std::memory_order_relaxed);
  zeros(frames);
}

void Timeline::zeros(std::uint64_t frames) {
  if (zeros_.empty()) zeros_.assign(kZeroFrames * channels_, 0.0f);
  while (frames > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, kZeroFrames));
    const auto before = frames_;
    push(std::span<const float>(zeros_.data(), n * channels_), static_cast<std::uint32_t>(n));
    if (frames_ == before) return;  // the stop
    frames -= n;
  }
}

}  // namespace kivo::audio
