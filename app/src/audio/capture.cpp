#include "audio/capture.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>

#include "util/log.h"

namespace kivo::audio {

namespace {

auto logger() { return log::get("kivo_lib::audio::capture"); }

using platform::AudioDirection;

// Zeros are handed out in slices of this many frames at most, so a long gap never allocates.
constexpr std::size_t kZeroFrames = 8192;

// Frames of a track at `rate` from `from` to `to`, truncated toward zero (saturating); negative
// when `to` comes first.
std::int64_t frames_between(std::chrono::nanoseconds from, std::chrono::nanoseconds to, double rate) {
  const double want = std::chrono::duration<double>(to - from).count() * rate;
  constexpr double kLimit = 9.2e18;  // just inside the 64-bit range
  if (want >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (want <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(want);
}

}  // namespace

namespace {
constexpr std::array<std::pair<GapCause, std::string_view>, 7> kGapCauseNames{{
    {GapCause::DeviceLost, "device_lost"},
    {GapCause::DefaultChanged, "default_changed"},
    {GapCause::ServerLost, "server_lost"},
    {GapCause::ServerStalled, "server_stalled"},
    {GapCause::NotSaved, "not_saved"},
    {GapCause::NotKept, "not_kept"},
    {GapCause::NotDelivered, "not_delivered"},
}};
}  // namespace

std::string_view gap_cause_name(GapCause cause) {
  for (const auto& [c, name] : kGapCauseNames) {
    if (c == cause) return name;
  }
  return "device_lost";
}

std::optional<GapCause> gap_cause_from_name(std::string_view name) {
  for (const auto& [c, n] : kGapCauseNames) {
    if (n == name) return c;
  }
  return std::nullopt;
}

void TrackFaults::add(Track track, AudioError error) {
  std::lock_guard g(mutex_);
  if (std::ranges::any_of(faults_, [&](const TrackFault& f) { return f.track == track; })) return;
  faults_.push_back({track, std::move(error)});
}

std::vector<TrackFault> TrackFaults::list() const {
  std::lock_guard g(mutex_);
  return faults_;
}

void TrackGaps::begin(Track track, GapCause cause, std::string detail, double at_seconds) {
  std::lock_guard g(mutex_);
  if (std::ranges::any_of(
          gaps_, [&](const TrackGap& gap) { return gap.track == track && gap.cause == cause && !gap.end_seconds; }))
    return;
  gaps_.push_back({track, cause, std::move(detail), at_seconds, std::nullopt});
}

void TrackGaps::end(Track track, GapCause cause, double at_seconds) {
  std::lock_guard g(mutex_);
  for (auto& gap : gaps_) {
    if (gap.track == track && gap.cause == cause && !gap.end_seconds)
      gap.end_seconds = std::max(at_seconds, gap.start_seconds);
  }
}

void TrackGaps::settle(Track track, GapCause cause, double start_seconds, double end_seconds) {
  std::lock_guard g(mutex_);
  for (auto& gap : gaps_) {
    if (gap.track == track && gap.cause == cause && !gap.end_seconds) {
      gap.start_seconds = start_seconds;
      gap.end_seconds = std::max(end_seconds, start_seconds);
    }
  }
}

std::vector<TrackGap> TrackGaps::list() const {
  std::lock_guard g(mutex_);
  return gaps_;
}

std::vector<TrackGap> TrackGaps::open() const {
  std::lock_guard g(mutex_);
  std::vector<TrackGap> out;
  std::ranges::copy_if(gaps_, std::back_inserter(out), [](const TrackGap& gap) { return !gap.end_seconds; });
  return out;
}

json::Ordered to_json(const AudioDeviceInfo& d) {
  json::Ordered o = json::Ordered::object();
  o["id"] = d.id;
  o["name"] = d.name;
  o["kind"] = d.kind;
  o["is_default"] = d.is_default;
  return o;
}

std::expected<std::vector<AudioDeviceInfo>, AudioError> enumerate_audio_devices(platform::AudioSystem& system) {
  auto list = system.list_endpoints();
  if (!list) return std::unexpected(AudioError::capture_failed("CoCreateInstance: " + list.error().to_string()));
  std::vector<AudioDeviceInfo> out;
  auto describe = [&](const std::vector<platform::AudioEndpointInfo>& endpoints, const char* kind,
                      const std::optional<std::string>& default_id) {
    for (const auto& e : endpoints) {
      if (e.id.empty()) continue;  // an endpoint we could not identify cannot be opened again
      out.push_back({e.id, e.description.empty() ? e.id : e.description, kind, default_id && *default_id == e.id});
    }
  };
  describe(list->outputs, "output", list->default_output);
  describe(list->inputs, "input", list->default_input);
  return out;
}

std::expected<platform::AudioEndpoint, AudioError> open_audio_device(platform::AudioSystem& system,
                                                                     AudioDirection direction,
                                                                     const std::optional<std::string>& id) {
  auto endpoint = system.open_endpoint(direction, id);
  if (!endpoint) {
    if (id) return std::unexpected(AudioError::no_device("Device '" + *id + "': " + endpoint.error().to_string()));
    const int flow = direction == AudioDirection::Output ? 0 : 1;
    return std::unexpected(
        AudioError::no_device(fmt::format("EDataFlow({}) endpoint: {}", flow, endpoint.error().to_string())));
  }
  if (endpoint->format.rate == 0 || endpoint->format.channels == 0) {
    return std::unexpected(AudioError::capture_failed(
        fmt::format("GetMixFormat: unusable format {} Hz, {} ch", endpoint->format.rate, endpoint->format.channels)));
  }
  return *endpoint;
}

namespace {

// One track's frames on their way to its ring and tap. A stream's frames follow each other
// exactly, however late and bunched the server hands them over, so they go on back to back;
// what a timeline decides is where on the clock a run of them begins: at the stream's first
// packet, and at the first after the device delivered nothing. The server's report of when that
// packet was captured is tens of milliseconds off on a busy machine, and so is the moment it
// arrives, but no frame arrives before it was captured: the run's first moments are held back
// while that bound narrows, then the time before the run, never delivered, becomes silence.
//
// Back to back keeps a run in place only while the stream is whole and counts the clock's time.
// Three things part them, and each is mended where it shows, never by moving sound at once:
// - frames the server lost before they could be read (it says how many): silence of their
//   length where they were, so what follows keeps its place;
// - sound held up past the hold-off, whose place the track had filled with silence already: the
//   part of it that silence stands for is left out, so what follows is where it was captured;
// - a device counting its frames at a rate of its own: the server's reports of when frames were
//   captured, gathered through the run, show it as a slope against the stream's own frame count
//   once it stands out of their noise; single frames spread out (one in a hundred at most) are
//   then left out or said twice, which no one hears, so the track keeps pace with the clock.
class Timeline {
 public:
  Timeline(CaptureTrack& track, std::chrono::nanoseconds stream_started)
      : track_(track),
        channels_(track.endpoint.format.channels),
        rate_(track.endpoint.format.rate),
        stream_started_(stream_started),
        settle_frames_(static_cast<std::uint64_t>(
            std::max<std::int64_t>(1, frames_between(std::chrono::nanoseconds{0}, track.timing.settle, rate_)))) {
    held_.reserve(static_cast<std::size_t>(settle_frames_ + kZeroFrames) * channels_);
  }

  // Whether the server's word on when the next packet was captured is worth a round trip: for a
  // packet that begins a run of its own, and now and then through a run to follow the device's
  // rate.
  bool wants_capture_time() const {
    if (settling_) return false;
    return placing_ || last_arrived_ - last_sample_ >= track_.timing.rate_check;
  }
  void place_next() { placing_ = true; }

  // The track goes on from a new stream (its device or the server came back), which began at
  // `stream_started`: what is held settles, and the new stream's first run is placed as a
  // stream's first run is. The silence of the gap stands in for none of its sound, and its count
  // of lost frames starts afresh.
  void begin_stream(std::chrono::nanoseconds stream_started) {
    settle();
    stream_started_ = stream_started;
    first_ = placing_ = true;
    provisional_ = drop_ = lost_seen_ = 0;
  }

  // The stream's count of frames the server lost so far; what it lost since it last told comes
  // before the next packet.
  void lost(std::uint64_t total) {
    if (total <= lost_seen_) return;
    const std::uint64_t frames = total - lost_seen_;
    lost_seen_ = total;
    if (settling_) {
      held_.insert(held_.end(), static_cast<std::size_t>(frames) * channels_, 0.0f);
      held_frames_ += frames;
    } else if (!placing_) {
      logger()->info("{} track: the sound server lost {} frames of its stream; silence stands in for them", track_.name,
                     frames);
      fill(frames);
      run_frames_ += frames;
    }
    // Before a run is placed, its place comes from the clock: nothing to stand in for.
  }

  // A packet that became pending at `arrived`; `captured` is the server's word on when its
  // first frame was captured, when it was asked for. Empty samples stand for zeros.
  void add(std::span<const float> samples, std::uint32_t frames, std::chrono::nanoseconds arrived,
           std::optional<std::chrono::nanoseconds> captured) {
    last_arrived_ = arrived;
    if (!placing_) {
      if (captured) follow_rate(*captured);
      return place(samples, frames);
    }
    if (!settling_) {
      settling_ = true;
      settling_since_ = arrived;
      // Without a word from the server, a stream's first packet began when the stream did.
      bound_ = captured ? *captured : first_ ? stream_started_ : arrived;
    }
    const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(static_cast<double>(held_frames_) / rate_));
    bound_ = std::min(bound_, arrived - before);
    if (samples.empty()) {
      held_.insert(held_.end(), std::size_t{frames} * channels_, 0.0f);
    } else {
      held_.insert(held_.end(), samples.begin(), samples.end());
    }
    held_frames_ += frames;
    if (held_frames_ >= settle_frames_) settle();
  }

  // Ends a run's settling once its time is up (the device may have gone quiet meanwhile).
  void tick(std::chrono::nanoseconds now) {
    if (settling_ && now - settling_since_ >= track_.timing.settle) settle();
  }

  // Silence up to `to` on the clock; a track never goes back. Until the device delivers again,
  // this silence may stand in for sound that is merely late.
  void fill_to(std::chrono::nanoseconds to) {
    settle();
    const std::int64_t at = frames_between(track_.origin, to, rate_);
    if (at > 0 && static_cast<std::uint64_t>(at) > frames_) {
      const auto missing = static_cast<std::uint64_t>(at) - frames_;
      fill(missing);
      provisional_ += missing;
    }
  }

  // Whether the track (with what it holds back) reaches `t` on the clock.
  bool reaches(std::chrono::nanoseconds t) const {
    const std::int64_t at = frames_between(track_.origin, t, rate_);
    return at <= 0 || frames_ + held_frames_ >= static_cast<std::uint64_t>(at);
  }

  // Puts a settling run in its place: silence before it, or, for frames captured before the
  // recording began, without them. Where the track holds that place already with the silence
  // put in while the device seemed to deliver nothing, the run's frames that silence stands for
  // are left out; no more than that silence, so no frame the track has not stood in for is lost.
  void settle() {
    if (!settling_) return;
    const std::int64_t at = frames_between(track_.origin, bound_, rate_);
    std::uint64_t skipped = 0;
    if (first_ && at < 0) {
      skipped = std::min<std::uint64_t>(held_frames_, at == std::numeric_limits<std::int64_t>::min()
                                                          ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(-at));
    } else if (at > 0 && static_cast<std::uint64_t>(at) > frames_) {
      fill(static_cast<std::uint64_t>(at) - frames_);
    } else {
      const std::uint64_t late = frames_ - static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0));
      const std::uint64_t stood_in = std::min(late, provisional_);
      skipped = std::min(stood_in, held_frames_);
      drop_ = stood_in - skipped;
      if (stood_in > 0) {
        logger()->info("{} track: sound held up {:.0f} ms past its place; silence stands in for that much of it",
                       track_.name, static_cast<double>(stood_in) * 1000.0 / rate_);
      }
    }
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

 private:
  static constexpr std::uint64_t kCorrectionSpacing = 100;  // frames between two corrections at least
  static constexpr std::size_t kRateSamples = 4;            // before a slope may count
  static constexpr double kRateSignificance = 6.0;          // how far out of the noise it must stand
  // Device clocks stray by well under a percent; a larger slope is the busy server's reports
  // lagging more and more, and following it would stretch a whole stream out of its place.
  static constexpr double kMaxRateError = 0.006;
  static constexpr double kTimingNoiseFloor = 1e-4;  // seconds: reports are never better

  // Least squares of the server's capture times against the run's frame count: how far the
  // device's count strays from the clock, per frame.
  struct RateFit {
    std::size_t n = 0;
    double y0 = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    void add(double x, double y) {
      if (n == 0) y0 = y;
      y -= y0;
      ++n;
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
      syy += y * y;
    }
    std::optional<double> slope() const {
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
  };

  // The run's frame at `run_frames_` was captured at `captured`.
  void follow_rate(std::chrono::nanoseconds captured) {
    last_sample_ = last_arrived_;
    const double x = static_cast<double>(run_frames_) / rate_;
    fit_.add(x, std::chrono::duration<double>(captured).count() - x);
    if (auto s = fit_.slope()) rate_error_ = *s;
  }

  // A delivered packet on the track: after what silence stands in for, with the corrections
  // due spread out.
  void place(std::span<const float> samples, std::uint32_t frames) {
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

  void push(std::span<const float> samples, std::uint32_t frames) {
    if (samples.empty()) return zeros(frames);
    frames_ += frames;
    push_samples(track_.ring, samples);
    if (track_.tap) track_.tap->push(samples);
  }
  // Silence for time the stream delivered nothing; what comes before the track's first sound
  // is where it begins.
  void fill(std::uint64_t frames) {
    if (track_.filled && sounded_) track_.filled->fetch_add(frames, std::memory_order_relaxed);
    zeros(frames);
  }
  void zeros(std::uint64_t frames) {
    if (zeros_.empty()) zeros_.assign(kZeroFrames * channels_, 0.0f);
    while (frames > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, kZeroFrames));
      push(std::span<const float>(zeros_.data(), n * channels_), static_cast<std::uint32_t>(n));
      frames -= n;
    }
  }

  CaptureTrack& track_;
  const std::size_t channels_;
  const double rate_;
  std::chrono::nanoseconds stream_started_;
  const std::uint64_t settle_frames_;
  std::uint64_t frames_ = 0;  // on the track so far
  bool first_ = true;         // no run of the stream has been placed yet
  bool sounded_ = false;      // the track holds a delivered frame
  bool placing_ = true;       // the next packet begins a run
  bool settling_ = false;     // a run's first moments are held back
  std::chrono::nanoseconds settling_since_{0};
  std::chrono::nanoseconds bound_{0};  // the latest its first frame can have been captured
  std::vector<float> held_;
  std::uint64_t held_frames_ = 0;
  std::vector<float> zeros_;
  std::uint64_t provisional_ = 0;  // silence since the last delivered frame, put in by the clock
  std::uint64_t drop_ = 0;         // of the next delivered frames, those silence stands in for
  std::uint64_t lost_seen_ = 0;    // of the stream's lost frames, those accounted for
  // The run placed last: its frames so far (those the server lost included), the frames said
  // twice less those left out, frames since the last of those, and the device's rate.
  std::uint64_t run_frames_ = 0;
  std::int64_t correction_ = 0;
  std::uint64_t since_correction_ = 0;
  double rate_error_ = 0.0;  // frames to add per frame of the run (negative: to leave out)
  RateFit fit_;
  std::chrono::nanoseconds last_arrived_{0};
  std::chrono::nanoseconds last_sample_{0};  // arrival of the packet last asked about
};

// The name people see of an endpoint.
std::string display_name(const platform::AudioEndpoint& e) { return e.description.empty() ? e.id : e.description; }

// The stream of a track that lost its own: the device asked for, or whatever is the default of
// the track's direction now, opened at the track's own format (the server converts), so the
// track's file never changes its format.
std::expected<std::pair<std::unique_ptr<platform::AudioStream>, platform::AudioEndpoint>, std::string> reopen(
    CaptureTrack& track) {
  auto endpoint = track.system->open_endpoint(track.endpoint.direction, track.device);
  if (!endpoint) return std::unexpected(endpoint.error().to_string());
  endpoint->format = track.endpoint.format;
  auto opened = track.system->open_stream(*endpoint);
  if (!opened) return std::unexpected(opened.error().error.to_string());
  if (auto r = (*opened)->start(); !r) return std::unexpected(r.error().to_string());
  return std::pair{std::move(*opened), std::move(*endpoint)};
}

// How long the stop waits at most for sound captured before it that the server still holds
// (on a machine busy enough, the server hands sound over ten seconds late), and how long once
// nothing more comes.
constexpr std::chrono::nanoseconds kInFlightLimit{std::chrono::seconds(10)};
constexpr std::chrono::nanoseconds kInFlightQuiet{std::chrono::milliseconds(500)};

// Hands the pending packet to the timeline, with the server's word on what it lost before it;
// the failing step's text otherwise.
std::expected<void, std::string> take_packet(CaptureTrack& track, platform::AudioStream& stream, Timeline& timeline) {
  const auto arrived = stream.now();
  const auto captured = timeline.wants_capture_time() ? stream.pending_capture_time() : std::nullopt;
  timeline.lost(stream.frames_lost());
  auto packet = stream.get_packet();
  if (!packet) return std::unexpected("GetBuffer: " + packet.error().to_string());
  const std::size_t count = std::size_t{packet->frames} * track.endpoint.format.channels;
  const bool zeros = packet->silent || track.paused->load(std::memory_order_relaxed) || packet->samples.size() < count;
  if (packet->frames > 0) {
    timeline.add(zeros ? std::span<const float>() : packet->samples.first(count), packet->frames, arrived, captured);
  }
  if (auto r = stream.release_packet(); !r) return std::unexpected("ReleaseBuffer: " + r.error().to_string());
  return {};
}

// At the stop, the sound the devices captured up to it is the end of the call, though the
// server hands the last of it over later, seconds later on a busy machine: the track takes what
// comes until it reaches the stop, while sound still comes (a suspended device has nothing
// more on its way); only what is still missing then is silence.
void take_in_flight(CaptureTrack& track, platform::AudioStream& stream, Timeline& timeline) {
  const auto stop = stream.now();
  std::chrono::nanoseconds quiet{0};
  while (quiet < kInFlightQuiet && stream.now() - stop < kInFlightLimit && !timeline.reaches(stop)) {
    auto pending = stream.next_packet_frames();
    if (!pending) break;
    if (*pending > 0) {
      if (!take_packet(track, stream, timeline)) break;
      quiet = std::chrono::nanoseconds{0};
      continue;
    }
    if (stream.device_suspended()) break;
    stream.sleep_for(track.timing.poll);
    quiet += track.timing.poll;
  }
  // Both tracks end where the recording does.
  timeline.fill_to(stop);
}

std::expected<void, AudioError> run_capture(CaptureTrack& track) {
  auto opened = track.system->open_stream(track.endpoint);
  if (!opened) {
    const char* step = opened.error().step == platform::AudioOpenStep::Activate ? "Activate: " : "Initialize: ";
    return std::unexpected(AudioError::capture_failed(step + opened.error().error.to_string()));
  }
  std::unique_ptr<platform::AudioStream> stream = std::move(*opened);
  if (auto r = stream->start(); !r)
    return std::unexpected(AudioError::capture_failed("Start: " + r.error().to_string()));

  const double rate = track.endpoint.format.rate;
  platform::AudioEndpoint current = track.endpoint;  // what the track records from now
  Timeline timeline(track, stream->now());
  auto last_packet = stream->now();
  // Where the clock is on the track's own timeline.
  auto seconds_at = [&](std::chrono::nanoseconds t) {
    return static_cast<double>(std::max<std::int64_t>(0, frames_between(track.origin, t, rate))) / rate;
  };

  // While the track has no stream: why, and when it tries again. The dead stream stays as the
  // track's clock meanwhile.
  struct Lost {
    GapCause cause;
    std::chrono::nanoseconds next_try;
    std::chrono::nanoseconds pause;
  };
  std::optional<Lost> lost;
  // A passing loss is a gap in the track, never its end: what was held settles, silence keeps
  // pace with the clock, and the track goes on once it can record again.
  auto lose = [&](GapCause cause, const std::string& what) {
    const auto now = stream->now();
    timeline.fill_to(now);
    stream->stop();
    const bool server = cause == GapCause::ServerLost;
    logger()->warn("{} track lost {}: {}; it goes on once {} is back", track.name,
                   server ? std::string("the sound server") : "'" + display_name(current) + "'", what,
                   server         ? "the server"
                   : track.device ? "the device"
                                  : "a default device");
    if (track.gaps) track.gaps->begin(track.track, cause, server ? "" : display_name(current), seconds_at(now));
    lost = Lost{cause, now, track.timing.reopen_first};
  };
  auto cause_of = [&] {
    return stream->loss() == platform::AudioLoss::Server ? GapCause::ServerLost : GapCause::DeviceLost;
  };

  while (track.running->load(std::memory_order_relaxed)) {
    if (lost) {
      const auto now = stream->now();
      timeline.fill_to(now);
      if (now >= lost->next_try) {
        if (auto back = reopen(track)) {
          // The new stream takes over the clock from the dead one.
          stream = std::move(back->first);
          current = std::move(back->second);
          const auto began = stream->now();
          timeline.begin_stream(began);
          last_packet = began;
          if (track.gaps) track.gaps->end(track.track, lost->cause, seconds_at(began));
          logger()->info("{} track records again from '{}'", track.name, display_name(current));
          lost.reset();
          continue;
        } else {
          logger()->debug("{} track cannot record yet: {}", track.name, back.error());
          lost->next_try = now + lost->pause;
          lost->pause = std::min(lost->pause * 2, track.timing.reopen_most);
        }
      }
      stream->sleep_for(track.timing.poll);
      continue;
    }
    auto pending = stream->next_packet_frames();
    if (!pending) {
      lose(cause_of(), "GetNextPacketSize: " + pending.error().to_string());
      continue;
    }
    if (*pending > 0) {
      last_packet = stream->now();
      if (auto r = take_packet(track, *stream, timeline); !r) lose(cause_of(), r.error());
      continue;
    }
    // "System Default" is whatever the server makes default, from the moment it does.
    if (!track.device) {
      if (auto now_default = stream->default_endpoint(); now_default && *now_default != current.id) {
        lose(GapCause::DeviceLost, "the default device is now '" + *now_default + "'");
        continue;
      }
    }
    // A device that delivers nothing (suspended, or an output playing nothing) is not time that
    // never happened: the track keeps up with the clock in silence. While the server says the
    // device is suspended, up to now; otherwise only after the hold-off, and only as far as the
    // hold-off behind the clock, so that sound that is merely late still finds its place free.
    const auto now = stream->now();
    timeline.tick(now);
    if (stream->device_suspended()) {
      timeline.fill_to(now);
      timeline.place_next();
    } else if (now - last_packet >= track.timing.hold_off) {
      timeline.fill_to(now - track.timing.hold_off);
      timeline.place_next();
    }
    stream->sleep_for(track.timing.poll);
  }
  if (lost) {
    // Both tracks end where the recording does, a track that waits for its device too.
    timeline.fill_to(stream->now());
    if (track.gaps) track.gaps->end(track.track, lost->cause, seconds_at(stream->now()));
  } else {
    take_in_flight(track, *stream, timeline);
  }
  stream->stop();
  return {};
}

}  // namespace

std::expected<void, AudioError> capture_loop(CaptureTrack track) {
  auto result = run_capture(track);
  if (!result) {
    // Told before it is logged: whoever reads the log line finds the fault too.
    if (track.faults) track.faults->add(track.track, result.error());
    logger()->error("{} capture thread ended: {}", track.name, result.error().to_string());
  }
  return result;  // the tap goes with `track`, which tells its consumer the track has ended
}

// A thread whose body ends with a result; an exception that escapes the body counts as a crash.
struct AudioCapture::Worker {
  std::jthread thread;
  std::future<std::expected<void, AudioError>> result;

  template <class F>
  static std::unique_ptr<Worker> spawn(F body) {
    auto w = std::make_unique<Worker>();
    std::packaged_task<std::expected<void, AudioError>(std::stop_token)> task(std::move(body));
    w->result = task.get_future();
    w->thread = std::jthread(std::move(task));
    return w;
  }

  // The thread's result, or `crashed` when its body threw.
  std::expected<void, AudioError> join(const char* crashed) {
    thread.join();
    try {
      return result.get();
    } catch (const std::exception& e) {
      logger()->error("{}: {}", crashed, e.what());
      return std::unexpected(AudioError::capture_failed(crashed));
    }
  }
};

AudioCapture::AudioCapture(std::filesystem::path system_wav_path, std::filesystem::path mic_wav_path,
                           std::optional<std::string> system_device, std::optional<std::string> mic_device,
                           std::shared_ptr<platform::AudioSystem> system, CaptureTiming timing,
                           platform::WorkFileOpener open_work_file)
    : system_wav_path_(std::move(system_wav_path)),
      mic_wav_path_(std::move(mic_wav_path)),
      system_device_(std::move(system_device)),
      mic_device_(std::move(mic_device)),
      system_(std::move(system)),
      timing_(timing),
      open_work_file_(std::move(open_work_file)) {}

AudioCapture::~AudioCapture() {
  if (system_thread_ || mic_thread_ || writer_thread_ || taps_) {
    if (auto r = stop(); !r) logger()->warn("Audio capture ended with: {}", r.error().to_string());
  }
}

std::uint64_t AudioCapture::system_dropped_samples() const {
  return system_ring_ ? system_ring_->dropped_total.load() : 0;
}
std::uint64_t AudioCapture::mic_dropped_samples() const { return mic_ring_ ? mic_ring_->dropped_total.load() : 0; }

std::expected<void, AudioError> AudioCapture::start() {
  if (system_thread_ || mic_thread_ || writer_thread_)
    return std::unexpected(AudioError::capture_failed("already started"));
  if (!system_) return std::unexpected(AudioError::capture_failed("no sound system"));
  auto system_endpoint = open_audio_device(*system_, AudioDirection::Output, system_device_);
  if (!system_endpoint) return std::unexpected(system_endpoint.error());
  auto mic_endpoint = open_audio_device(*system_, AudioDirection::Input, mic_device_);
  if (!mic_endpoint) return std::unexpected(mic_endpoint.error());
  const auto sys_fmt = system_endpoint->format;
  const auto mic_fmt = mic_endpoint->format;
  if (sys_fmt.rate != mic_fmt.rate || sys_fmt.channels != mic_fmt.channels) {
    logger()->info("Mic format ({} Hz, {} ch) differs from system audio ({} Hz, {} ch); each track keeps its own",
                   mic_fmt.rate, mic_fmt.channels, sys_fmt.rate, sys_fmt.channels);
  }

  auto system_ring = new_recording_ring(sys_fmt.rate, sys_fmt.channels, timing_.ring_seconds, timing_.hold_bytes);
  auto mic_ring = new_recording_ring(mic_fmt.rate, mic_fmt.channels, timing_.ring_seconds, timing_.hold_bytes);
  system_ring.producer.report_losses_to(not_kept_gaps(gaps_, Track::System, sys_fmt.rate));
  mic_ring.producer.report_losses_to(not_kept_gaps(gaps_, Track::Mic, mic_fmt.rate));
  system_ring_ = system_ring.consumer.shared();
  mic_ring_ = mic_ring.consumer.shared();

  std::unique_ptr<TrackTap> system_tap;
  std::unique_ptr<TrackTap> mic_tap;
  if (taps_) {
    system_tap = taps_->open("system", sys_fmt);
    mic_tap = taps_->open("mic", mic_fmt);
    tap_count_ = (system_tap ? 1 : 0) + (mic_tap ? 1 : 0);
  }

  running_->store(true);
  const auto origin = system_->now();
  auto track = [&](const char* name, Track which, platform::AudioEndpoint endpoint,
                   const std::optional<std::string>& device, RecordingProducer ring, std::unique_ptr<TrackTap> tap) {
    return CaptureTrack{name,
                        which,
                        faults_,
                        gaps_,
                        running_,
                        paused_,
                        system_,
                        std::move(endpoint),
                        device,
                        origin,
                        std::move(ring),
                        std::move(tap),
                        timing_,
                        which == Track::System ? system_filled_ : mic_filled_};
  };
  try {
    system_thread_ = Worker::spawn([t = track("System", Track::System, std::move(*system_endpoint), system_device_,
                                              std::move(system_ring.producer), std::move(system_tap))](
                                       std::stop_token) mutable { return capture_loop(std::move(t)); });
    mic_thread_ =
        Worker::spawn([t = track("Mic", Track::Mic, std::move(*mic_endpoint), mic_device_, std::move(mic_ring.producer),
                                 std::move(mic_tap))](std::stop_token) mutable { return capture_loop(std::move(t)); });
    writer_thread_ =
        Worker::spawn([sys = WriterTrack{std::move(system_ring.consumer), system_wav_path_, sys_fmt, open_work_file_},
                       mic = WriterTrack{std::move(mic_ring.consumer), mic_wav_path_, mic_fmt, open_work_file_},
                       period = timing_.writer_period, faults = faults_, gaps = gaps_](std::stop_token st) mutable {
          return flush_loop(st, std::move(sys), std::move(mic), period, *faults, *gaps);
        });
  } catch (const std::system_error& e) {
    // Whatever did start is wound down again; the taps of unstarted threads are gone already.
    auto text = "spawn capture thread: " + IoError::from_error_code(e.code()).to_string();
    (void)stop();
    return std::unexpected(AudioError::capture_failed(text));
  }
  return {};
}

std::expected<void, AudioError> AudioCapture::stop() {
  running_->store(false);
  std::expected<void, AudioError> first;
  auto note = [&](std::expected<void, AudioError> r) {
    if (!r && first) first = std::move(r);
  };
  if (auto w = std::move(system_thread_)) note(w->join("System thread panicked"));
  if (auto w = std::move(mic_thread_)) note(w->join("Mic thread panicked"));
  // Only now that neither capture thread can push any more does the writer make its final pass.
  if (auto w = std::move(writer_thread_)) {
    w->thread.request_stop();
    note(w->join("Flush thread panicked"));
  }
  if (taps_) {
    taps_->close();
    taps_.reset();
  }
  return first;
}

}  // namespace kivo::audio
