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

}  // namespace

std::chrono::nanoseconds StartLine::arrive(std::optional<std::chrono::nanoseconds> at,
                                           std::chrono::nanoseconds fallback) {
  std::unique_lock lock(mutex_);
  // A track whose stream came up after the other stopped waiting begins where the other did.
  if (origin_) return *origin_;
  if (at) latest_ = std::max(latest_.value_or(*at), *at);
  ++arrived_;
  changed_.notify_all();
  changed_.wait_for(lock, limit_, [&] { return arrived_ >= tracks_; });
  if (!origin_ && latest_) origin_ = latest_;
  return origin_.value_or(fallback);
}

namespace {

// The name people see of an endpoint.
std::string display_name(const platform::AudioEndpoint& e) { return e.description.empty() ? e.id : e.description; }

// Whether this track may record the endpoint: a microphone track that follows the default records
// only a microphone, never an output's monitor that the server made the default input. A monitor
// the user chose by name is theirs to record.
bool of_its_kind(const CaptureTrack& track, const platform::AudioEndpoint& endpoint) {
  return track.endpoint.direction != AudioDirection::Input || track.device || !endpoint.monitor;
}

// Whether a microphone track that follows the default has none to follow now.
bool without_microphone(CaptureTrack& track) {
  if (track.endpoint.direction != AudioDirection::Input || track.device) return false;
  auto endpoint = track.system->open_endpoint(AudioDirection::Input, std::nullopt);
  return !endpoint || !of_its_kind(track, *endpoint);
}

// The stream of a track that lost its own: the device asked for, or whatever is the default of
// the track's direction now (of the track's kind), opened at the track's own format (the server
// converts), so the track's file never changes its format.
std::expected<std::pair<std::unique_ptr<platform::AudioStream>, platform::AudioEndpoint>, std::string> reopen(
    CaptureTrack& track) {
  auto endpoint = track.system->open_endpoint(track.endpoint.direction, track.device);
  if (!endpoint) return std::unexpected(endpoint.error().to_string());
  if (!of_its_kind(track, *endpoint)) return std::unexpected("the default input is an output's monitor");
  endpoint->format = track.endpoint.format;
  auto opened = track.system->open_stream(*endpoint);
  if (!opened) return std::unexpected(opened.error().error.to_string());
  if (auto r = (*opened)->start(); !r) return std::unexpected(r.error().to_string());
  return std::pair{std::move(*opened), std::move(*endpoint)};
}

// How long the stop waits once nothing more comes of the sound captured before it.
constexpr std::chrono::nanoseconds kInFlightQuiet{std::chrono::milliseconds(500)};
// How long the old device's last sound is waited for once nothing more comes, at a default switch.
constexpr std::chrono::nanoseconds kSwitchQuiet{std::chrono::milliseconds(100)};

// Hands the pending packet to the timeline, with the server's word on what it lost before it
// and when it was captured; the failing step's text otherwise. A stream that tells each packet's
// capture time (`tells`) is never asked in a round trip.
std::expected<void, std::string> take_packet(CaptureTrack& track, platform::AudioStream& stream, Timeline& timeline,
                                             bool& tells) {
  const auto arrived = stream.now();
  auto captured = !tells && timeline.wants_capture_time() ? stream.pending_capture_time() : std::nullopt;
  timeline.lost(stream.frames_lost());
  auto packet = stream.get_packet();
  if (!packet) return std::unexpected("GetBuffer: " + packet.error().to_string());
  if (packet->captured) {
    captured = packet->captured;
    tells = true;
  }
  const std::size_t count = std::size_t{packet->frames} * track.endpoint.format.channels;
  const bool zeros = packet->silent || packet->samples.size() < count;
  if (packet->frames > 0) {
    timeline.add(zeros ? std::span<const float>() : packet->samples.first(count), packet->frames, arrived, captured);
  }
  if (auto r = stream.release_packet(); !r) return std::unexpected("ReleaseBuffer: " + r.error().to_string());
  return {};
}

// At the stop, the sound the devices captured up to its moment is the end of the call, though
// the server hands the last of it over later, seconds later on a busy machine: the track takes
// what comes until it reaches the stop, while sound still comes (a suspended device has nothing
// more on its way), for as long as late sound is waited for at most. Whether the track reached
// the stop, or has nothing more to wait for.
bool take_in_flight(CaptureTrack& track, platform::AudioStream& stream, Timeline& timeline, bool& tells,
                    std::chrono::nanoseconds stop, std::chrono::nanoseconds most_quiet = kInFlightQuiet) {
  std::chrono::nanoseconds quiet{0};
  while (!timeline.reaches(stop)) {
    if (quiet >= most_quiet || stream.now() - stop >= track.timing.late_most) return false;
    auto pending = stream.next_packet_frames();
    if (!pending) return false;
    if (*pending > 0) {
      if (!take_packet(track, stream, timeline, tells)) return false;
      quiet = std::chrono::nanoseconds{0};
      continue;
    }
    if (stream.device_suspended()) return true;
    stream.sleep_for(track.timing.poll);
    quiet += track.timing.poll;
  }
  return true;
}

std::expected<void, AudioError> run_capture(CaptureTrack& track) {
  auto arrive = [&](std::optional<std::chrono::nanoseconds> at) {
    if (track.start_line) track.origin = track.start_line->arrive(at, track.origin);
  };
  auto opened = track.system->open_stream(track.endpoint);
  if (!opened) {
    arrive(std::nullopt);
    const char* step = opened.error().step == platform::AudioOpenStep::Activate ? "Activate: " : "Initialize: ";
    return std::unexpected(AudioError::capture_failed(step + opened.error().error.to_string()));
  }
  std::unique_ptr<platform::AudioStream> stream = std::move(*opened);
  if (auto r = stream->start(); !r) {
    arrive(std::nullopt);
    return std::unexpected(AudioError::capture_failed("Start: " + r.error().to_string()));
  }
  arrive(stream->now());

  const double rate = track.endpoint.format.rate;
  platform::AudioEndpoint current = track.endpoint;  // what the track records from now
  TimelineSettings settings{track.endpoint.format, track.origin, track.timing.settle, track.timing.rate_check,
                            track.timing.continuity};
  Timeline timeline(
      track.name, settings, stream->now(),
      [&track](std::span<const float> samples) {
        push_samples(track.ring, samples);
        if (track.tap) track.tap->push(samples);
      },
      track.moments, track.filled);
  bool tells = false;  // the stream tells each packet's capture time
  auto last_packet = stream->now();
  // Where the clock is on the track's own timeline.
  auto seconds_at = [&](std::chrono::nanoseconds t) {
    return static_cast<double>(std::max<std::int64_t>(0, frames_between(track.origin, t, rate))) / rate;
  };

  // The gap open now: it begins where the track's sound ends and ends where its sound begins
  // again, so it is where the silence is; a device that fails again before it delivered
  // anything is the same gap.
  std::optional<GapCause> open_gap;
  auto begin_gap = [&](GapCause cause, std::string detail) {
    if (open_gap) return;
    open_gap = cause;
    if (track.gaps) track.gaps->begin(track.track, cause, std::move(detail), timeline.seconds());
  };
  auto end_gap = [&](double at) {
    if (!open_gap) return;
    if (track.gaps) track.gaps->end(track.track, *open_gap, at);
    open_gap.reset();
  };
  timeline.on_placed = end_gap;

  // While the track has no stream: when it tries again. The dead stream stays as the track's
  // clock meanwhile.
  struct Lost {
    std::chrono::nanoseconds next_try;
    std::chrono::nanoseconds pause;
  };
  std::optional<Lost> lost;
  bool stalled = false;  // the stream delivered nothing past the hold-off, its device not suspended
  // A passing loss is a gap in the track, never its end: what was held settles, and the track
  // goes on once it can record again. Silence is put in only for time whose sound cannot come.
  auto lose = [&](GapCause cause, const std::string& what) {
    const auto now = stream->now();
    timeline.settle();
    stream->stop();
    const bool server = cause == GapCause::ServerLost;
    std::string detail = server ? "" : display_name(current);
    if (!server && without_microphone(track)) {
      cause = GapCause::DeviceLost;
      detail = kNoMicrophoneDetail;
    }
    logger()->warn("{} track lost {}: {}; it goes on once {} is back", track.name,
                   server ? std::string("the sound server") : "'" + display_name(current) + "'", what,
                   server         ? "the server"
                   : track.device ? "the device"
                                  : "a default device");
    begin_gap(cause, std::move(detail));
    stalled = false;
    lost = Lost{now, track.timing.reopen_first};
  };
  auto cause_of = [&] {
    return stream->loss() == platform::AudioLoss::Server ? GapCause::ServerLost : GapCause::DeviceLost;
  };

  while (track.running->load(std::memory_order_relaxed)) {
    if (lost) {
      const auto now = stream->now();
      // A new stream's first frames may be older than the moment it opens: their place is kept free.
      timeline.fill_to(now - track.timing.hold_off);
      if (now >= lost->next_try) {
        if (auto back = reopen(track)) {
          // The new stream takes over the clock from the dead one.
          stream = std::move(back->first);
          current = std::move(back->second);
          const auto began = stream->now();
          timeline.begin_stream(began);
          last_packet = began;
          tells = false;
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
      if (stalled) {
        logger()->info("{} track: the sound server delivers again", track.name);
        stalled = false;
      }
      if (auto r = take_packet(track, *stream, timeline, tells); !r) lose(cause_of(), r.error());
      continue;
    }
    // "System Default" is whatever the server makes default (of the track's kind), from the
    // moment it does.
    if (!track.device) {
      if (auto now_default = stream->default_endpoint(); now_default && *now_default != current.id) {
        // The old device is still there: what it captured up to the switch is the call's, and
        // is taken before the gap begins.
        take_in_flight(track, *stream, timeline, tells, stream->now(), kSwitchQuiet);
        lose(GapCause::DefaultChanged, "the default device is now '" + *now_default + "'");
        continue;
      }
    }
    // A suspended device delivers nothing, and nothing of that time will come: the track keeps
    // up with the clock in silence, a hold-off behind it. A device that is not suspended and
    // delivers nothing past the hold-off is a server that does not deliver (frozen, or starved of
    // its turn): a gap, whose silence is put in only as far behind the clock as sound may still
    // come late, so that late sound finds its place free; its next run is placed where it was
    // captured.
    const auto now = stream->now();
    timeline.tick(now);
    if (stream->device_suspended()) {
      // A stream pauses too as its device is taken away, while the device's last sound may still
      // be on its way: that time is left free for it for as long as sound may come late.
      timeline.fill_to(now - track.timing.hold_off);
      timeline.place_next();
    } else if (now - last_packet >= track.timing.hold_off) {
      if (!stalled) {
        stalled = true;
        timeline.settle();
        logger()->warn("{} track: the sound server has delivered nothing for {} ms", track.name,
                       std::chrono::duration_cast<std::chrono::milliseconds>(now - last_packet).count());
        begin_gap(GapCause::ServerStalled, "");
        timeline.place_next();
      }
      timeline.fill_to(now - track.timing.late_most);
    }
    stream->sleep_for(track.timing.poll);
  }
  const auto stop = track.moments && track.moments->stop_at() ? *track.moments->stop_at() : stream->now();
  if (!lost) {
    const bool whole = take_in_flight(track, *stream, timeline, tells, stop);
    timeline.settle();
    if (!whole && !open_gap && !timeline.reaches(stop)) {
      logger()->warn("{} track: {:.2f} s of sound before the stop never came", track.name,
                     seconds_at(stop) - timeline.seconds());
      begin_gap(GapCause::NotDelivered, "");
    }
  }
  // Both tracks end where the recording does, a track that waits for its device too.
  timeline.fill_to(stop);
  end_gap(seconds_at(stop));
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
  auto start_line = std::make_shared<StartLine>(2);
  auto track = [&](const char* name, Track which, platform::AudioEndpoint endpoint,
                   const std::optional<std::string>& device, RecordingProducer ring, std::unique_ptr<TrackTap> tap) {
    return CaptureTrack{name,
                        which,
                        faults_,
                        gaps_,
                        running_,
                        moments_,
                        system_,
                        std::move(endpoint),
                        device,
                        origin,
                        start_line,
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

void AudioCapture::set_paused(bool paused) {
  if (!system_) return;
  const auto at = system_->now();
  paused ? moments_->pause(at) : moments_->resume(at);
}

void AudioCapture::request_stop() {
  if (system_ && running_->load()) moments_->stop(system_->now());
  running_->store(false);
}

std::expected<void, AudioError> AudioCapture::stop() {
  request_stop();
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
