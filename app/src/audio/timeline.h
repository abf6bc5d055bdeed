#pragma once
// Where each frame of a track goes on the call's timeline. A track's frame k is the sound of the
// moment `origin` + k / rate on the sound system's clock, whenever the server handed it over; the
// timeline puts each delivered frame there, silence only where no sound of that time will come,
// and acts on the call's moments (a pause, a resume, the stop) at the place of that moment.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio.h"

namespace kivo::audio {

// Frames at `rate` from `from` to `to`, truncated toward zero (saturating); negative when `to`
// comes first.
std::int64_t frames_between(std::chrono::nanoseconds from, std::chrono::nanoseconds to, double rate);

// The moments of a call that the user chose: each pause, resume and the stop, on the sound
// system's clock as they were asked. Any thread; never blocks for long.
class CallMoments {
 public:
  void pause(std::chrono::nanoseconds at);   // nothing while paused already
  void resume(std::chrono::nanoseconds at);  // nothing while not paused
  void stop(std::chrono::nanoseconds at);    // the first stop counts
  bool paused() const;
  std::optional<std::chrono::nanoseconds> stop_at() const;
  // The paused stretches [from, to) in order; one that lasts still ends at the far future.
  std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> paused_stretches() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::chrono::nanoseconds, std::optional<std::chrono::nanoseconds>>> pauses_;
  std::optional<std::chrono::nanoseconds> stop_;
};

struct TimelineSettings {
  platform::AudioFormat format;
  std::chrono::nanoseconds origin{0};  // the call's beginning on the sound system's clock
  // How long a run's first moments are held back while its beginning is narrowed down.
  std::chrono::nanoseconds settle{std::chrono::milliseconds(500)};
  // How often through a run the server's capture times are asked for, to follow the device's rate.
  std::chrono::nanoseconds rate_check{std::chrono::seconds(10)};
  // A run that comes after the stream delivered nothing for a while and begins within this of
  // where the track is goes on back to back: the server's word on when it was captured is no
  // better, and a stream whose server lost nothing holds every frame in order.
  std::chrono::nanoseconds continuity{std::chrono::milliseconds(100)};
};

// One track's frames on their way to its ring and tap (`out`). A stream's frames follow each
// other exactly, however late and bunched the server hands them over, so they go on back to back;
// what a timeline decides is where on the clock a run of them begins: at the stream's first
// packet, and at the first after the stream delivered nothing for a while. The server's report of
// when that packet was captured is tens of milliseconds off on a busy machine (but exact where the
// stream tells it with each packet, apart from a stray packet: the run begins where most of its
// packets say), and so is the moment it arrives, but no frame arrives before it was captured: the
// run's first moments are held back while that bound narrows, then the time before the run,
// never delivered, becomes silence.
//
// Back to back keeps a run in place only while the stream is whole and counts the clock's time:
// - frames the server lost before they could be read (it says how many) are silence of their
//   length where they were, so what follows keeps its place;
// - a run after the stream delivered nothing that begins where the track is (late sound) goes on
//   back to back, nothing left out; one that begins later (the server was frozen) is placed where
//   it was captured, silence before it;
// - a device counting its frames at a rate of its own: the server's reports of when frames were
//   captured, gathered through the run, show it as a slope against the stream's own frame count
//   once it stands out of their noise; single frames spread out (one in a hundred at most) are
//   then left out or said twice, which no one hears, so the track keeps pace with the clock.
// Silence is put in only by `fill_to`, for time whose sound will not come; where the caller put it
// in for sound that came after all (later than it waited for), that much of the sound is left out.
// Frames whose place lies in a paused stretch are zeros; none is placed at or after the stop.
class Timeline {
 public:
  using Out = std::function<void(std::span<const float> samples)>;
  Timeline(std::string name, TimelineSettings settings, std::chrono::nanoseconds stream_started, Out out,
           std::shared_ptr<const CallMoments> moments = {}, std::shared_ptr<std::atomic<std::uint64_t>> filled = {});

  // Whether the server's word on when the next packet was captured is worth a round trip.
  bool wants_capture_time() const;
  // The next packet begins a run of its own (the stream delivered nothing for a while).
  void place_next() { placing_ = true; }
  // The track goes on from a new stream, which began at `stream_started`: what is held settles,
  // and the new stream's first run is placed as a stream's first run is.
  void begin_stream(std::chrono::nanoseconds stream_started);
  // The stream's count of frames the server lost so far; what it lost since it last told comes
  // before the next packet.
  void lost(std::uint64_t total);
  // A packet that became pending at `arrived`; `captured` is the server's word on when its first
  // frame was captured, when it was given. Empty samples stand for zeros.
  void add(std::span<const float> samples, std::uint32_t frames, std::chrono::nanoseconds arrived,
           std::optional<std::chrono::nanoseconds> captured);
  // Ends a run's settling once its time is up (the device may have gone quiet meanwhile).
  void tick(std::chrono::nanoseconds now);
  // Silence up to `to` on the clock, for time whose sound will not come; a track never goes back.
  void fill_to(std::chrono::nanoseconds to);
  // Whether the track (with what it holds back) reaches `t` on the clock.
  bool reaches(std::chrono::nanoseconds t) const;
  // Puts a run that is held back in its place now.
  void settle();

  // Frames on the track so far, what is held back included.
  std::uint64_t frames() const { return frames_ + held_frames_; }
  double seconds() const { return static_cast<double>(frames()) / rate_; }
  // Told with the place (seconds on the track) where each run placed after silence or at a
  // stream's start begins: where the silence before it ends.
  std::function<void(double)> on_placed;

 private:
  struct RateFit {
    std::size_t n = 0;
    double y0 = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    void add(double x, double y);
    std::optional<double> slope() const;
  };
  void follow_rate(std::chrono::nanoseconds captured);
  void place(std::span<const float> samples, std::uint32_t frames);
  void push(std::span<const float> samples, std::uint32_t frames);
  void fill(std::uint64_t frames);
  void zeros(std::uint64_t frames);

  const std::string name_;
  const TimelineSettings settings_;
  Out out_;
  std::shared_ptr<const CallMoments> moments_;
  std::shared_ptr<std::atomic<std::uint64_t>> filled_;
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
  std::vector<std::chrono::nanoseconds> told_;  // where each packet of the settling run says it begins
  std::vector<float> held_;
  std::uint64_t held_frames_ = 0;
  std::vector<float> zeros_;
  std::vector<float> scratch_;     // a packet with its paused frames zeroed
  std::uint64_t provisional_ = 0;  // silence since the last delivered frame
  std::uint64_t drop_ = 0;         // of the next delivered frames, those silence stands in for
  std::uint64_t lost_seen_ = 0;    // of the stream's lost frames, those accounted for
  std::uint64_t run_frames_ = 0;
  std::int64_t correction_ = 0;
  std::uint64_t since_correction_ = 0;
  double rate_error_ = 0.0;  // frames to add per frame of the run (negative: to leave out)
  RateFit fit_;
  std::chrono::nanoseconds last_arrived_{0};
  std::chrono::nanoseconds last_sample_{0};  // arrival of the packet last asked about
};

}  // namespace kivo::audio
