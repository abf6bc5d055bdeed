// A long call against an independent recorder, with the things a call meets. A train of numbered
// clicks (one a second over a noise floor, bench/numbered_clicks.h) plays into the test
// desktop's speakers and, as a second train, into its microphone's feed, for the whole call and
// on past its end; the capture records both tracks on "System Default" from the real sound
// server while a parec (the server's own recorder) records each device beside it: the speakers'
// monitor, and the microphone's feed (the microphone's sound one step before it, so that it
// hears on while the microphone is unplugged). Beside the call, work comes in bursts (every core
// busy, memory churned, files flushed, then a pause; KIVO_BENCH_BURSTS=0 leaves them out), and
// at fixed moments of the call:
//   - the microphone is unplugged and plugged in again 3 s later (its module unloaded, loaded);
//   - the speakers likewise (their player and parec end with them; new ones start once back);
//   - the sound server is restarted (pipewire-pulse killed; the desktop starts it again; every
//     player and parec starts again);
//   - the recording is paused for 5 s.
// Every click is matched by its number to when it was played, so a track that moved any amount
// is still matched, and a click that is missing is counted missing. Each parec is placed on the
// call's clock by when it first wrote, less what it had written; a player started again is taken
// to start as late after its spawn as the first one did (what "against played" rests on after
// an event: parec's own place against played is printed beside it).
//
// For each track it reports over the call (outside the events): clicks found of those played,
// missing, heard of the other device's train; the worst place against parec and against when
// they were played; the worst step between two clicks (the track's and parec's); stretches of
// zeros where parec has sound and no gap was told; the silence the capture put in; the end
// against the call's own length and the last clicks played before the stop; samples dropped.
// For each event: the zeros and the gaps told around it, the first clicks after it (against
// parec and against when played), the worst of the 20 s after, what is missing; for the pause,
// where the cut and the resume lie against the pause's moments, and any click of the pause kept.
//
// A run whose figures cannot be trusted (a reference or player that ended by itself, an event
// that could not be made, parec losing clicks, codes that cannot be read, too few clicks to
// place the track) says so and exits non-zero, as does one that errs.
//
//   KIVO_BENCH_CALL_SECONDS=300 scripts/desktop-env.sh build-bench/bench/long_call_bench
//
// The call lasts KIVO_BENCH_CALL_SECONDS (1200 by default, 60 to 2000).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "../app/tests/audio/click_train.h"
#include "audio/capture.h"
#include "numbered_clicks.h"
#include "platform/process.h"
#include "scratch.h"
#include "storage/recording.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
namespace audio = kivo::audio;
namespace platform = kivo::platform;
namespace bench = kivo::bench;
using audio::testing::Heard;

constexpr double kTailSeconds = 6.0;           // the sound goes on this long past the stop
constexpr auto kBurst = 10s;                   // work, then as long a pause
constexpr std::size_t kChurnBytes = 64 << 20;  // memory each churning core walks through
constexpr std::size_t kZeroRunFrames = 48;     // a stretch of zeros worth counting: 1 ms
constexpr double kNearSeconds = 0.01;          // how far apart the same zeros may lie besides that
constexpr double kEdge = 0.5;                  // clicks this near an event are neither expected nor missing
constexpr double kAfter = 20.0;                // the stretch after an event its placement is judged over
constexpr double kAbsent = 3.0;                // how long an unplugged device stays away
constexpr double kPause = 5.0;
constexpr int kSystemTrain = 0;
constexpr int kMicTrain = 1;
constexpr double kNever = std::numeric_limits<double>::infinity();

std::vector<std::string> g_untrusted;  // why this run's figures cannot be trusted

void untrusted(std::string why) {
  std::fflush(stdout);
  fmt::print(stdout, "NOT TRUSTED: {}\n", why);
  std::fflush(stdout);
  g_untrusted.push_back(std::move(why));
}

// Everything the bench tells goes to one stream, in order.
template <class... Args>
void out(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stdout, format, std::forward<Args>(args)...);
  std::fflush(stdout);
}

std::string load_average() {
  std::string a, b, c;
  std::ifstream("/proc/loadavg") >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int call_seconds() {
  const auto v = env("KIVO_BENCH_CALL_SECONDS");
  const int s = v.empty() ? 1200 : std::atoi(v.c_str());
  return std::clamp(s, 60, 2000);
}

double ms(double seconds) { return seconds * 1000.0; }

// Seconds since the bench began.
struct Clock {
  std::chrono::steady_clock::time_point zero = std::chrono::steady_clock::now();
  double now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - zero).count(); }
  void sleep_until(double at) const {
    std::this_thread::sleep_until(
        zero + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(at)));
  }
};

std::optional<std::string> run(std::vector<std::string> argv) {
  platform::Command cmd{argv.front(), {argv.begin() + 1, argv.end()}, {}};
  auto out = platform::run_collect(cmd, 30s);
  if (!out || !out->status.success()) return std::nullopt;
  return out->stdout_data;
}

// Bursts of work beside the call, as a video call, a browser and a build beside a recording
// bring: every core spinning, half of them walking through memory, one writing and flushing
// files; then a pause as long.
class Bursts {
 public:
  explicit Bursts(std::filesystem::path dir) : dir_(std::move(dir)) {
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      workers_.emplace_back([this, i] {
        std::vector<char> memory(i % 2 == 0 ? kChurnBytes : 0);
        while (!stop_.load(std::memory_order_relaxed)) {
          if (!busy_.load(std::memory_order_relaxed)) {
            std::this_thread::sleep_for(20ms);
          } else if (!memory.empty()) {
            std::memset(memory.data(), static_cast<int>(++rounds_), memory.size());
          }
        }
      });
    }
    workers_.emplace_back([this] { flusher(); });
    workers_.emplace_back([this] {
      while (!stop_.load()) {
        busy_ = !busy_.load();
        for (std::chrono::milliseconds left = kBurst; left > 0ms && !stop_.load(); left -= 100ms)
          std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~Bursts() { stop_ = true; }
  Bursts(const Bursts&) = delete;
  Bursts& operator=(const Bursts&) = delete;

 private:
  void flusher() {
    std::vector<char> block(4 << 20, 'k');
    const auto file = dir_ / "flush.bin";
    while (!stop_.load()) {
      if (!busy_.load()) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) return;
      for (int i = 0; i < 16 && busy_.load(); ++i) {
        if (::write(fd, block.data(), block.size()) < 0) break;
      }
      ::fsync(fd);
      ::close(fd);
    }
  }

  std::filesystem::path dir_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> busy_{false};
  std::atomic<unsigned> rounds_{0};
  std::vector<std::jthread> workers_;  // joined before the flags go
};

// One player of a train: paplay playing a numbered train into a sink from `spawned` on.
struct PlayerRun {
  int train = kSystemTrain;
  int first = 1;          // the number of its first click, played 1 s in
  int clicks = 0;         // how many its file holds
  double spawned = 0;     // bench seconds
  double ended = kNever;  // when the bench ended it (with its device, or the server)
  std::optional<platform::ChildProcess> child;
};

// A parec of one source, raw floats to its own file, as it comes.
struct ParecRun {
  std::string source;
  platform::AudioFormat format;
  std::filesystem::path file;
  double start = 0;       // bench seconds of its first frame: when it first wrote, less what it wrote
  double ended = kNever;  // when the bench ended it
  std::optional<platform::ChildProcess> child;
  Heard heard;
};

bool start_parec(ParecRun& p, const Clock& clock) {
  // A recorder whose device goes away ends, rather than record another device in its place.
  auto c = platform::spawn(
      platform::Command{"parec",
                        {"--device=" + p.source, "--format=float32le", "--rate=" + std::to_string(p.format.rate),
                         "--channels=" + std::to_string(p.format.channels), "--latency-msec=10",
                         "--property=node.dont-reconnect=true", p.file.string()},
                        {}});
  if (!c) return false;
  p.child.emplace(std::move(*c));
  const double limit = clock.now() + 30;
  while (clock.now() < limit && !p.child->try_wait()) {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(p.file, ec);
    if (!ec && bytes > 0) {
      const double frames = static_cast<double>(bytes) / (p.format.channels * sizeof(float));
      p.start = clock.now() - frames / p.format.rate;
      return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

void read_parec(ParecRun& p) {
  Heard h{static_cast<double>(p.format.rate), {}};
  std::ifstream in(p.file, std::ios::binary);
  std::vector<float> frame(p.format.channels);
  const auto bytes = static_cast<std::streamsize>(frame.size() * sizeof(float));
  while (in.read(reinterpret_cast<char*>(frame.data()), bytes)) h.samples.push_back(frame[0]);
  p.heard = std::move(h);
}

enum class EventKind { MicUnplugged, SpeakersUnplugged, ServerRestarted, Paused };

const char* event_name(EventKind k) {
  switch (k) {
    case EventKind::MicUnplugged:
      return "microphone unplugged and back";
    case EventKind::SpeakersUnplugged:
      return "speakers unplugged and back";
    case EventKind::ServerRestarted:
      return "sound server restarted";
    case EventKind::Paused:
      return "paused and resumed";
  }
  return "";
}

struct Event {
  EventKind kind;
  double planned = 0;  // capture seconds
  double at = 0;       // bench seconds: the device gone, the server killed, the pause asked
  double back = 0;     // the device listed again, the server back, the resume asked
  const char* key() const {
    switch (kind) {
      case EventKind::MicUnplugged:
        return "mic_unplug";
      case EventKind::SpeakersUnplugged:
        return "speakers_unplug";
      case EventKind::ServerRestarted:
        return "restart";
      case EventKind::Paused:
        return "pause";
    }
    return "";
  }
  const char* first_moment() const { return kind == EventKind::Paused ? "the pause" : "the loss"; }
  const char* second_moment() const { return kind == EventKind::Paused ? "the resume" : "the return"; }
  bool affects(int train) const {
    return kind == EventKind::ServerRestarted || kind == EventKind::Paused ||
           (kind == EventKind::MicUnplugged) == (train == kMicTrain);
  }
};

// The module of the sound server that makes a device: its index and arguments.
std::optional<std::pair<std::string, std::vector<std::string>>> module_of(const std::string& module,
                                                                          const std::string& arg) {
  const auto list = run({"pactl", "list", "short", "modules"});
  if (!list) return std::nullopt;
  std::istringstream lines(*list);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cols(line);
    for (std::string f; std::getline(cols, f, '\t');) fields.push_back(f);
    if (fields.size() < 3 || fields[1] != module) continue;
    std::vector<std::string> args;
    std::istringstream words(fields[2]);
    for (std::string w; words >> w;) args.push_back(w);
    if (std::ranges::find(args, arg) != args.end()) return std::pair{fields[0], args};
  }
  return std::nullopt;
}

bool listed(const std::string& kind, const std::string& name, const Clock& clock, double limit_s = 30) {
  const double limit = clock.now() + limit_s;
  while (clock.now() < limit) {
    if (auto out = run({"pactl", "list", "short", kind}); out && out->find("\t" + name + "\t") != std::string::npos)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Waits for the session to make the device the default again by itself, as it does for a device
// it was told to prefer; sets it when it does not (said).
void default_back(const char* what, const std::string& name, const Clock& clock) {
  const double limit = clock.now() + 10;
  while (clock.now() < limit) {
    if (auto out = run({"pactl", what}); out && kivo::text::trim(*out) == name) return;
    std::this_thread::sleep_for(50ms);
  }
  out("note: {} did not come back as the default by itself; set again\n", name);
  run({"pactl", what == std::string("get-default-sink") ? "set-default-sink" : "set-default-source", name});
}

// ------------------------------------------------------------------------------------------
// What one track holds against what was played and against its parecs.

struct ZeroRun {
  std::int64_t begin = 0;
  std::int64_t end = 0;
};

std::vector<ZeroRun> zero_runs(const std::vector<float>& samples) {
  std::vector<ZeroRun> out;
  const std::size_t n = samples.size();
  for (std::size_t i = 0; i < n;) {
    if (samples[i] != 0.0f) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && samples[end] == 0.0f) ++end;
    if (end - i >= kZeroRunFrames) out.push_back({static_cast<std::int64_t>(i), static_cast<std::int64_t>(end)});
    i = end;
  }
  return out;
}

// Every click of one train in a recording by its number, seconds from the recording's start. A
// click whose code cannot be read is given the number its readable neighbours agree on.
struct Numbered {
  std::map<int, double> at;
  std::size_t onsets = 0;
  std::size_t unreadable = 0;  // given no number at all
  std::vector<double> unreadable_at;
  std::size_t inferred = 0;
  std::size_t other_train = 0;
  std::size_t twice = 0;
};

Numbered numbered(const Heard& h, int train) {
  auto clicks = bench::heard_clicks(h.samples, h.rate);
  // A click whose code a slipped block cut is given the number both its readable neighbours
  // put it at (each within a fifth of a second: a track may move at an event between them).
  for (std::size_t i = 0; i < clicks.size(); ++i) {
    if (clicks[i].number >= 0) continue;
    std::optional<std::size_t> before, after;
    for (std::size_t k = i; k-- > 0;) {
      if (clicks[k].number >= 0) {
        before = k;
        break;
      }
    }
    for (std::size_t k = i + 1; k < clicks.size(); ++k) {
      if (clicks[k].number >= 0) {
        after = k;
        break;
      }
    }
    if (!before || !after || clicks[*before].train != clicks[*after].train) continue;
    const auto& b = clicks[*before];
    const auto& a = clicks[*after];
    const double from_b = clicks[i].at - b.at, to_a = a.at - clicks[i].at;
    const long n = b.number + std::lround(from_b);
    if (std::abs(from_b - std::round(from_b)) < 0.2 && std::abs(to_a - (a.number - n)) < 0.2 && n > b.number &&
        n < a.number) {
      clicks[i].number = static_cast<int>(n);
      clicks[i].train = b.train;
      clicks[i].inferred = true;
    }
  }
  Numbered out;
  out.onsets = clicks.size();
  for (const auto& c : clicks) {
    out.inferred += c.inferred;
    if (c.number < 0) {
      ++out.unreadable;
      out.unreadable_at.push_back(c.at);
    } else if (c.train != train) {
      ++out.other_train;
    } else if (!out.at.emplace(c.number, c.at).second) {
      ++out.twice;
    }
  }
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

struct Played {
  double at = 0;  // capture seconds
  std::size_t player = 0;
};

struct TrackInput {
  const char* name;
  int train;
  Heard track;
  std::vector<const PlayerRun*> players;
  std::vector<ParecRun*> parecs;
  std::vector<audio::TrackGap> gaps;
  const std::vector<Event>* events;
  double origin = 0;   // bench seconds of the capture's start
  double stop_at = 0;  // capture seconds the stop was asked at
  double filled_ms = 0;
  std::uint64_t dropped = 0;
};

void report(const TrackInput& in, benchmark::State& state) {
  const double rate = in.track.rate;
  const std::string name = in.name;
  auto counter = [&](const char* what, double v) { state.counters[fmt::format("{}_{}", name, what)] = v; };
  const auto heard = numbered(in.track, in.train);

  // What was played, by number, on the capture's timeline.
  std::map<int, Played> played;
  for (std::size_t p = 0; p < in.players.size(); ++p) {
    const auto& run = *in.players[p];
    for (int j = 1; j <= run.clicks; ++j) {
      const double at = run.spawned + j;
      if (at >= run.ended) break;
      played.emplace(run.first + j - 1, Played{at - in.origin, p});
    }
  }
  // Each parec's clicks, by number, on the capture's timeline; which parec heard it.
  std::map<int, std::pair<double, std::size_t>> reference;
  std::size_t reference_onsets = 0, reference_unreadable = 0;
  for (std::size_t s = 0; s < in.parecs.size(); ++s) {
    const auto r = numbered(in.parecs[s]->heard, in.train);
    reference_onsets += r.onsets;
    reference_unreadable += r.unreadable;
    for (const auto& [n, t] : r.at) reference.emplace(n, std::pair{in.parecs[s]->start - in.origin + t, s});
  }

  const auto& events = *in.events;
  const double first_event = events.front().at - in.origin;
  auto in_event = [&](double t) {
    for (const auto& e : events) {
      if (e.affects(in.train) && t > e.at - in.origin - kEdge && t < e.back - in.origin + kEdge) return true;
    }
    return false;
  };

  // Where the track stands against what was played, and against parec, before any event.
  std::vector<double> to_played, to_reference, reference_to_played;
  for (const auto& [n, p] : played) {
    if (p.at < 2.0 || p.at > first_event - 1.0) continue;
    auto t = heard.at.find(n);
    auto r = reference.find(n);
    if (t != heard.at.end()) to_played.push_back(t->second - p.at);
    if (t != heard.at.end() && r != reference.end()) to_reference.push_back(t->second - r->second.first);
    if (r != reference.end()) reference_to_played.push_back(r->second.first - p.at);
  }
  if (to_played.size() < 5 || to_reference.size() < 5) {
    untrusted(
        fmt::format("{}: too few clicks before the first event to place the track ({} against played, {} "
                    "against parec)",
                    name, to_played.size(), to_reference.size()));
    return;
  }
  const double base_played = median(to_played);
  const double base_reference = median(to_reference);
  const double base_reference_played = median(reference_to_played);
  out("{:6}: placed by the clicks before the first event: {:.1f} ms after played, {:.1f} ms from parec\n", name,
      ms(base_played), ms(base_reference));

  // Where a click should be on the track: where parec heard it, else where it was played (a
  // player started again may start later than the first did, which parec hears).
  auto place_of = [&](int n, const Played& p) {
    auto r = reference.find(n);
    return r != reference.end() ? r->second.first + base_reference : p.at + base_played;
  };

  struct Place {
    double track = 0;
    double vs_played = NAN;
    double vs_reference = NAN;
    double reference_vs_played = NAN;
  };
  std::map<int, Place> places;  // every click found of those played
  std::size_t expected = 0, missing = 0, reference_missing = 0, unheard = 0, in_pause = 0;
  double worst_played = 0, worst_reference = 0, worst_reference_played = 0;
  std::vector<int> missing_at;
  const double pause_from = [&] {
    for (const auto& e : events)
      if (e.kind == EventKind::Paused) return e.at - in.origin;
    return kNever;
  }();
  const double pause_to = [&] {
    for (const auto& e : events)
      if (e.kind == EventKind::Paused) return e.back - in.origin;
    return kNever;
  }();
  const double track_end = static_cast<double>(in.track.samples.size()) / rate;
  for (const auto& [n, p] : played) {
    const double place = place_of(n, p);
    auto t = heard.at.find(n);
    auto r = reference.find(n);
    Place pl;
    if (r != reference.end()) pl.reference_vs_played = r->second.first - p.at - base_reference_played;
    if (t != heard.at.end()) {
      pl.track = t->second;
      pl.vs_played = t->second - p.at - base_played;
      if (r != reference.end()) pl.vs_reference = t->second - r->second.first - base_reference;
      places.emplace(n, pl);
    }
    if (place > pause_from + kEdge && place < pause_to - kEdge && t != heard.at.end()) ++in_pause;
    if (place < 0.5 || place > in.stop_at - 0.2 || in_event(place)) continue;
    if (t == heard.at.end() && r == reference.end()) {
      ++unheard;  // neither recorder heard it: the player did not play it in time
      continue;
    }
    ++expected;
    if (r == reference.end()) ++reference_missing;
    if (t == heard.at.end()) {
      ++missing;
      if (missing_at.size() < 8) missing_at.push_back(n);
      continue;
    }
    worst_played = std::max(worst_played, std::abs(pl.vs_played));
    if (!std::isnan(pl.vs_reference)) worst_reference = std::max(worst_reference, std::abs(pl.vs_reference));
    if (!std::isnan(pl.reference_vs_played))
      worst_reference_played = std::max(worst_reference_played, std::abs(pl.reference_vs_played));
  }

  // Whether parec kept every frame: what a player plays comes out in order, late at times (a
  // player or the server held up plays zeros first, which every recorder hears), never early;
  // a parec whose clicks come earlier against what was played than they came before lost sound
  // of its own. Signed, as the track's: the track's place against what was played moving down
  // is sound the track lost, up is sound placed late.
  double reference_lost = 0, reference_lost_at = 0, track_lost = 0, track_lost_at = 0, track_late = 0;
  {
    std::map<std::pair<std::size_t, std::size_t>, double> most;  // by player and parec
    std::map<std::size_t, double> track_most;                    // by player
    std::map<std::size_t, double> track_first;
    for (const auto& [n, p] : played) {
      const double place = place_of(n, p);
      if (in_event(place) || place > in.stop_at - 0.2) continue;
      if (auto r = reference.find(n); r != reference.end()) {
        const double d = r->second.first - p.at;
        auto [it, fresh] = most.emplace(std::pair{p.player, r->second.second}, d);
        if (!fresh) {
          if (it->second - d > reference_lost) {
            reference_lost = it->second - d;
            reference_lost_at = place;
          }
          it->second = std::max(it->second, d);
        }
      }
      if (auto t = heard.at.find(n); t != heard.at.end()) {
        const double d = t->second - p.at;
        auto [it, fresh] = track_most.emplace(p.player, d);
        track_first.emplace(p.player, d);
        if (!fresh) {
          if (it->second - d > track_lost) {
            track_lost = it->second - d;
            track_lost_at = place;
          }
          it->second = std::max(it->second, d);
        }
        track_late = std::max(track_late, d - track_first[p.player]);
      }
    }
  }
  if (reference_lost > 0.03)
    untrusted(
        fmt::format("{}: parec lost {:.1f} ms of its own by {:.3f} s (its clicks came that much earlier "
                    "against what was played): the figures against it cannot be trusted there",
                    name, ms(reference_lost), reference_lost_at));

  // Steps between two clicks in a row of one player, away from the events.
  double worst_step = 0, reference_worst_step = 0;
  for (const auto& [n, p] : played) {
    auto next = played.find(n + 1);
    if (next == played.end() || next->second.player != p.player || in_event(place_of(n, p)) ||
        in_event(place_of(n + 1, next->second)))
      continue;
    auto a = heard.at.find(n), b = heard.at.find(n + 1);
    if (a != heard.at.end() && b != heard.at.end())
      worst_step = std::max(worst_step, std::abs(b->second - a->second - 1.0));
    auto ra = reference.find(n), rb = reference.find(n + 1);
    if (ra != reference.end() && rb != reference.end() && ra->second.second == rb->second.second)
      reference_worst_step = std::max(reference_worst_step, std::abs(rb->second.first - ra->second.first - 1.0));
  }

  // Stretches of zeros: told (a gap, the pause), the server's own (parec has them too), or
  // where parec has sound with nothing told.
  const auto runs = zero_runs(in.track.samples);
  auto told = [&](double from, double to) {
    for (const auto& g : in.gaps) {
      if (from >= g.start_seconds - 0.05 && to <= g.end_seconds.value_or(kNever) + 0.05) return true;
    }
    return from >= pause_from - 1.0 && to <= pause_to + 1.0;
  };
  // Where a moment of the track lies in a parec: by the last click heard in both before it (the
  // next one after it, where there is none), within 3 s.
  auto in_reference = [&](double t) -> std::optional<std::pair<std::size_t, std::int64_t>> {
    const Place* near = nullptr;
    int near_n = 0;
    double best = kNever;
    for (const int before : {1, 0}) {
      for (const auto& [n, pl] : places) {
        if (std::isnan(pl.vs_reference) || (pl.track <= t) != (before == 1)) continue;
        const double d = std::abs(pl.track - t);
        if (d < best) {
          best = d;
          near = &pl;
          near_n = n;
        }
      }
      if (near && best <= 3.0) break;
      near = nullptr;
      best = kNever;
    }
    if (!near) return std::nullopt;
    const auto& [ref_at, s] = reference.at(near_n);
    const double in_parec = ref_at - (in.parecs[s]->start - in.origin) + (t - near->track);
    return std::pair{s, static_cast<std::int64_t>(std::llround(in_parec * in.parecs[s]->heard.rate))};
  };
  std::size_t told_runs = 0, untold = 0, shared = 0, unknown = 0;
  double told_s = 0, untold_s = 0, longest_untold = 0, end_zeros = 0;
  bool end_told = false;
  std::vector<std::pair<double, double>> first_untold;
  enum class Zeros { Told, ParecSounds, ParecToo, NothingPlayed, NotPlaced };
  std::map<std::int64_t, Zeros> zeros_kind;  // by where each stretch begins
  std::map<std::size_t, std::vector<ZeroRun>> reference_zeros;
  for (std::size_t s = 0; s < in.parecs.size(); ++s) reference_zeros[s] = zero_runs(in.parecs[s]->heard.samples);
  for (const auto& z : runs) {
    const double from = static_cast<double>(z.begin) / rate;
    const double to = static_cast<double>(z.end) / rate;
    if (static_cast<std::size_t>(z.end) == in.track.samples.size()) {
      end_zeros = to - from;
      end_told = told(from, to);
      continue;
    }
    if (told(from, to)) {
      zeros_kind[z.begin] = Zeros::Told;
      ++told_runs;
      told_s += to - from;
      continue;
    }
    const auto where = in_reference(from);
    zeros_kind[z.begin] = Zeros::NotPlaced;
    if (!where) {
      ++unknown;
      continue;
    }
    const auto& ref = in.parecs[where->first]->heard.samples;
    const auto frames = z.end - z.begin;
    std::int64_t sound = 0, seen = 0;
    for (std::int64_t k = 0; k < frames; ++k) {
      const auto i = where->second + k;
      if (i < 0 || i >= std::ssize(ref)) continue;
      ++seen;
      sound += ref[static_cast<std::size_t>(i)] != 0.0f;
    }
    if (seen * 2 <= frames) {  // parec was not recording then
      ++unknown;
      continue;
    }
    zeros_kind[z.begin] = Zeros::NothingPlayed;
    if (sound * 2 <= frames) continue;  // parec has zeros there too: nothing was played
    const auto near = static_cast<std::int64_t>(kNearSeconds * rate);
    const auto& rz = reference_zeros[where->first];
    const bool also = std::ranges::any_of(rz, [&](const ZeroRun& r) {
      return r.end > where->second - near && r.begin < where->second + frames + near && r.end - r.begin + 2 >= frames;
    });
    zeros_kind[z.begin] = also ? Zeros::ParecToo : Zeros::ParecSounds;
    if (also) {
      ++shared;
      continue;
    }
    ++untold;
    untold_s += to - from;
    longest_untold = std::max(longest_untold, to - from);
    if (first_untold.size() < 8) first_untold.emplace_back(from, ms(to - from));
  }

  // The end: against the call's own length, and the last clicks played before the stop.
  int last_played = -1;
  std::size_t end_missing = 0;
  for (const auto& [n, p] : played) {
    const double place = place_of(n, p);
    if (place > in.stop_at - 0.2) continue;  // its number is read 0.14 s on
    last_played = n;
    if (place > in.stop_at - 10.0 && !in_event(place) && !heard.at.contains(n)) ++end_missing;
  }
  const bool last_found = last_played >= 0 && heard.at.contains(last_played);

  out("{:6}: clicks {} found of {} expected, missing {}{} | parec lacks {} | neither heard {} | other device's "
      "clicks in the track {} | codes read by neighbours {}, unreadable {} (parec: {} of {})\n",
      name, expected - missing, expected, missing,
      missing_at.empty() ? "" : fmt::format(" (numbers {})", fmt::join(missing_at, ", ")), reference_missing, unheard,
      heard.other_train, heard.inferred, heard.unreadable, reference_unreadable, reference_onsets);
  out("        worst place: {:.1f} ms against parec, {:.1f} ms against played (parec's own against played "
      "{:.1f} ms) | worst step {:.1f} ms (parec {:.1f} ms)\n",
      ms(worst_reference), ms(worst_played), ms(worst_reference_played), ms(worst_step), ms(reference_worst_step));
  out("        against what was played, each player from its first click: the track lost up to {:.1f} ms (by "
      "{:.3f} s) and came up to {:.1f} ms later; parec lost up to {:.1f} ms\n",
      ms(track_lost), track_lost_at, ms(track_late), ms(reference_lost));
  out("        zeros where parec has sound, nothing told: {} stretches, {:.3f} s, longest {:.1f} ms | told "
      "(gaps, the pause): {}, {:.3f} s | parec's too: {} | not placed: {}\n",
      untold, untold_s, ms(longest_untold), told_runs, told_s, shared, unknown);
  for (const auto& [at, len] : first_untold) out("          zeros at {:.3f} s for {:.1f} ms\n", at, len);
  out("        end: length {:.3f} s for a call stopped at {:.3f} s ({:+.1f} ms) | zeros at the end {:.1f} ms{} | "
      "last click played before the stop {} ({}) | missing in the last 10 s {}\n",
      track_end, in.stop_at, ms(track_end - in.stop_at), ms(end_zeros),
      end_zeros > 0 ? (end_told ? " (told)" : " (not told)") : "", last_played, last_found ? "in the track" : "MISSING",
      end_missing);
  out("        silence the capture put in {:.1f} ms | ring dropped {} | gaps told {}\n", in.filled_ms, in.dropped,
      in.gaps.size());
  for (const auto& g : in.gaps) {
    out("          gap {} '{}' from {:.3f} to {}\n", audio::gap_cause_name(g.cause), g.detail, g.start_seconds,
        g.end_seconds ? fmt::format("{:.3f} s", *g.end_seconds) : "(open)");
  }

  // When the track's device was given sound, on the track's timeline: from each player's first
  // sound to when it was ended.
  std::vector<std::pair<double, double>> playing;
  for (const auto* p : in.players) {
    // From its first sound: a second before its first click, where parec heard that.
    double from = p->spawned - in.origin + base_played;
    if (auto r = reference.find(p->first); r != reference.end()) from = r->second.first + base_reference - 1.0;
    playing.emplace_back(from, p->ended - in.origin);
  }
  // What the stretch of zeros a moment of the track lies in is.
  auto kind_at = [&](std::int64_t frame) {
    auto it =
        std::upper_bound(runs.begin(), runs.end(), frame, [](std::int64_t f, const ZeroRun& z) { return f < z.begin; });
    if (it == runs.begin()) return Zeros::NotPlaced;
    --it;
    auto k = zeros_kind.find(it->begin);
    return k == zeros_kind.end() ? Zeros::NotPlaced : k->second;
  };

  // Each event's placement: the zeros and the gaps told about it, each against the nearer of
  // its moments (the loss or the pause, the return or the resume), and the clicks after it up
  // to the next event.
  for (std::size_t k = 0; k < events.size(); ++k) {
    const auto& e = events[k];
    if (!e.affects(in.train)) continue;
    const double at = e.at - in.origin, back = e.back - in.origin;
    double until = std::min(back + kAfter, in.stop_at - 0.2);
    for (std::size_t later = k + 1; later < events.size(); ++later) {
      if (events[later].affects(in.train)) {
        until = std::min(until, events[later].at - in.origin - kEdge);
        break;
      }
    }
    out("        {} at {:.3f} s, back at {:.3f} s:\n", event_name(e.kind), at, back);
    auto moment = [&](double t) {
      return std::abs(t - at) <= std::abs(t - back)
                 ? fmt::format("{:+.1f} ms from {}", ms(t - at), e.first_moment())
                 : fmt::format("{:+.1f} ms from {}", ms(t - back), e.second_moment());
    };
    // Only the zeros while the device was given sound: a speaker with no player is silent.
    std::vector<ZeroRun> near_runs;
    for (const auto& z : runs) {
      const double from = static_cast<double>(z.begin) / rate, to = static_cast<double>(z.end) / rate;
      if (to < at - 5 || from > back + 5) continue;
      for (const auto& [sound_from, sound_to] : playing) {
        const auto b = std::max(z.begin, static_cast<std::int64_t>((sound_from + 0.02) * rate));
        const auto f = std::min(z.end, static_cast<std::int64_t>(std::min(sound_to - 0.02, 1e6) * rate));
        if (f - b >= static_cast<std::int64_t>(kZeroRunFrames)) near_runs.push_back({b, f});
      }
    }
    std::vector<const ZeroRun*> near;
    for (const auto& z : near_runs) near.push_back(&z);
    auto seconds_of = [&](const ZeroRun* z) {
      return std::pair{static_cast<double>(z->begin) / rate, static_cast<double>(z->end) / rate};
    };
    std::vector<const ZeroRun*> paired;
    for (const auto& g : in.gaps) {
      if (g.start_seconds < at - 5 || g.start_seconds > back + 5) continue;
      const double g_end = g.end_seconds.value_or(track_end);
      out("          gap told: {} {:.1f} ms, {} to {}", audio::gap_cause_name(g.cause), ms(g_end - g.start_seconds),
          moment(g.start_seconds), moment(g_end));
      // The zeros it tells of: those it overlaps most.
      const ZeroRun* best = nullptr;
      double overlap = 0;
      for (const auto* z : near) {
        const auto [from, to] = seconds_of(z);
        const double o = std::min(to, g_end) - std::max(from, g.start_seconds);
        if (o > overlap) {
          overlap = o;
          best = z;
        }
      }
      if (best) {
        paired.push_back(best);
        const auto [from, to] = seconds_of(best);
        out("; its zeros {:.1f} ms: told from {:+.1f} ms to {:+.1f} ms of them\n", ms(to - from),
            ms(g.start_seconds - from), ms(g_end - to));
      } else {
        out("; no zeros there while sound was played\n");
      }
    }
    std::size_t short_runs = 0;
    double short_s = 0;
    for (const auto* z : near) {
      if (std::ranges::find(paired, z) != paired.end()) continue;
      const auto [from, to] = seconds_of(z);
      if (e.kind == EventKind::Paused && to - from > 1.0) continue;
      const auto kind = kind_at(z->begin);
      if (kind == Zeros::NothingPlayed || kind == Zeros::ParecToo || kind == Zeros::Told) continue;
      if (to - from < 0.02) {
        ++short_runs;
        short_s += to - from;
        continue;
      }
      out("          zeros no gap tells of{}: {:.1f} ms, {} to {}\n",
          kind == Zeros::NotPlaced ? " (parec not recording there)" : " where parec has sound", ms(to - from),
          moment(from), moment(to));
    }
    if (short_runs > 0)
      out("          and {} shorter stretches of zeros no gap tells of, {:.1f} ms in all\n", short_runs, ms(short_s));
    if (e.kind == EventKind::Paused) {
      const ZeroRun* cut = nullptr;
      for (const auto* z : near)
        if (!cut || z->end - z->begin > cut->end - cut->begin) cut = z;
      if (cut) {
        const auto [from, to] = seconds_of(cut);
        out("          cut {:+.1f} ms from the pause's moment, resumed {:+.1f} ms from the resume's (on the track's "
            "clock)\n",
            ms(from - at), ms(to - back));
        // Where the sound of those moments lies on the track: as far from them as the clicks
        // beside them lie from where parec heard them.
        std::optional<double> shift_before, shift_after;
        for (const auto& [n, pl] : places) {
          if (std::isnan(pl.vs_reference)) continue;
          const double shift = pl.track - reference.at(n).first;
          if (pl.track < from) shift_before = shift;
          if (pl.track > to && !shift_after) shift_after = shift;
        }
        if (shift_before && shift_after) {
          out("          in the sound's time: cut {:+.1f} ms from where the sound of the pause's moment lies, resumed "
              "{:+.1f} ms from the resume's\n",
              ms(from - (at + *shift_before)), ms(to - (back + *shift_after)));
          state.counters[fmt::format("{}_pause_cut_in_sound_ms", name)] = ms(from - (at + *shift_before));
          state.counters[fmt::format("{}_resume_in_sound_ms", name)] = ms(to - (back + *shift_after));
        }
        state.counters[fmt::format("{}_pause_cut_ms", name)] = ms(from - at);
        state.counters[fmt::format("{}_resume_ms", name)] = ms(to - back);
      } else {
        out("          no cut: the pause left no zeros\n");
      }
      out("          clicks played in the pause kept in the track: {}\n", in_pause);
    }
    // The last click before, and the first after.
    std::vector<std::string> before, after;
    double worst_p = 0, worst_r = 0, worst_rp = 0;
    std::size_t lacking = 0;
    for (auto it = played.rbegin(); it != played.rend() && before.empty(); ++it) {
      if (place_of(it->first, it->second) > at - 0.3) continue;
      if (auto pl = places.find(it->first); pl != places.end())
        before.push_back(
            fmt::format("#{} {:+.1f}/{:+.1f}", it->first, ms(pl->second.vs_reference), ms(pl->second.vs_played)));
    }
    for (const auto& [n, p] : played) {
      const double place = place_of(n, p);
      if (place < back + 0.3 || place > until || in_event(place)) continue;
      auto pl = places.find(n);
      if (pl == places.end()) {
        lacking += reference.contains(n);
        continue;
      }
      if (after.size() < 3)
        after.push_back(fmt::format("#{} {:+.1f}/{:+.1f} (parec {:+.1f})", n, ms(pl->second.vs_reference),
                                    ms(pl->second.vs_played), ms(pl->second.reference_vs_played)));
      if (!std::isnan(pl->second.vs_reference)) worst_r = std::max(worst_r, std::abs(pl->second.vs_reference));
      worst_p = std::max(worst_p, std::abs(pl->second.vs_played));
      if (!std::isnan(pl->second.reference_vs_played))
        worst_rp = std::max(worst_rp, std::abs(pl->second.reference_vs_played));
    }
    out("          clicks, ms against parec / against played: last before {} | first after {} | worst of the "
        "{:.0f} s after {:.1f}/{:.1f} (parec's own against played {:.1f}) | missing there {}\n",
        before.empty() ? "none" : before.front(), after.empty() ? "none" : fmt::format("{}", fmt::join(after, ", ")),
        until - back, ms(worst_r), ms(worst_p), ms(worst_rp), lacking);
    state.counters[fmt::format("{}_{}_worst_after_vs_parec_ms", name, e.key())] = ms(worst_r);
    state.counters[fmt::format("{}_{}_worst_after_vs_played_ms", name, e.key())] = ms(worst_p);
    state.counters[fmt::format("{}_{}_missing_after", name, e.key())] = static_cast<double>(lacking);
    // Where this track's parec and player were started again, each is placed by its own
    // start-up; the two must agree on where the sound lies for either to place the track.
    const bool restarted =
        e.kind == EventKind::ServerRestarted || (e.kind == EventKind::SpeakersUnplugged && in.train == kSystemTrain);
    if (restarted) {
      std::vector<double> apart;
      for (const auto& [n, p] : played) {
        const double place = place_of(n, p);
        if (place < back + 0.3 || place > until || in_event(place)) continue;
        if (auto pl = places.find(n); pl != places.end() && !std::isnan(pl->second.reference_vs_played))
          apart.push_back(pl->second.reference_vs_played);
      }
      const double disagree = apart.empty() ? NAN : median(apart);
      if (std::isnan(disagree) || std::abs(disagree) > 0.05)
        untrusted(
            fmt::format("{}, after {}: the parec and the player started again disagree by {:.1f} ms on where "
                        "the sound lies, so the placement there is not known to 50 ms",
                        name, event_name(e.kind), ms(disagree)));
    }
  }

  counter("clicks_expected", static_cast<double>(expected));
  counter("clicks_missing", static_cast<double>(missing));
  counter("other_device_clicks", static_cast<double>(heard.other_train));
  counter("worst_place_vs_parec_ms", ms(worst_reference));
  counter("worst_place_vs_played_ms", ms(worst_played));
  counter("worst_step_ms", ms(worst_step));
  counter("lost_vs_played_ms", ms(track_lost));
  counter("later_vs_played_ms", ms(track_late));
  counter("parec_lost_ms", ms(reference_lost));
  counter("untold_zero_s", untold_s);
  counter("end_vs_call_ms", ms(track_end - in.stop_at));
  counter("end_zeros_ms", ms(end_zeros));
  counter("ring_dropped", static_cast<double>(in.dropped));

  // What the figures rest on.
  if (unheard * 20 > expected + unheard)
    untrusted(fmt::format("{}: {} clicks played were heard by neither recorder: the players did not play them", name,
                          unheard));
  if (expected > 0 && reference_missing * 50 > expected)
    untrusted(fmt::format("{}: parec itself lacks {} of {} clicks played: the figures against it cannot be trusted",
                          name, reference_missing, expected));
  // An unreadable click of the track counts as missing where it is not near an event.
  const auto unreadable_clear = std::ranges::count_if(heard.unreadable_at, [&](double t) { return !in_event(t); });
  if (static_cast<std::size_t>(unreadable_clear) * 100 > heard.onsets + 100)
    untrusted(fmt::format("{}: {} of {} clicks' numbers cannot be read away from the events", name, unreadable_clear,
                          heard.onsets));
  if (reference_unreadable * 50 > reference_onsets)
    untrusted(fmt::format("{}: {} of {} of parec's clicks' numbers cannot be read", name, reference_unreadable,
                          reference_onsets));
  if (heard.twice > 0) untrusted(fmt::format("{}: {} clicks' numbers heard twice", name, heard.twice));
}

// ------------------------------------------------------------------------------------------

void BM_LongCallWithEventsAgainstParec(benchmark::State& state) {
  auto fail = [&](const std::string& why) {
    untrusted(why);
    state.SkipWithError(why.c_str());
  };
  if (env("KIVO_TEST_SPEAKER").empty()) return fail("run inside scripts/desktop-env.sh");
  const int seconds = call_seconds();
  const bool bursts_on = env("KIVO_BENCH_BURSTS") != "0";
  const std::string speaker = env("KIVO_TEST_SPEAKER"), mic = env("KIVO_TEST_MIC"), feed = env("KIVO_TEST_MIC_FEED");
  const std::string pid_file = env("KIVO_TEST_PULSE_PID_FILE");
  kivo::bench::Scratch scratch;
  auto sound = platform::system_audio();
  auto system_endpoint = sound->open_endpoint(platform::AudioDirection::Output, std::nullopt);
  auto mic_endpoint = sound->open_endpoint(platform::AudioDirection::Input, std::nullopt);
  if (!system_endpoint || !mic_endpoint) return fail("no default devices");

  auto at = [&](double fraction) { return std::round(seconds * fraction) + 0.5; };
  std::vector<Event> events{{EventKind::MicUnplugged, at(0.15)},
                            {EventKind::SpeakersUnplugged, at(0.30)},
                            {EventKind::ServerRestarted, at(0.50)},
                            {EventKind::Paused, at(0.70)}};

  // Every train file a player will play, made before the call: first numbers far enough on
  // that no two players of a train share one.
  struct TrainFile {
    int train;
    int first;
    int clicks;
    std::filesystem::path file;
  };
  std::vector<TrainFile> files;
  auto make_file = [&](int train, int first, double from) {
    const double length = seconds + kTailSeconds + 10 - from;
    TrainFile f{train, first, static_cast<int>(std::ceil(length)) - 1,
                scratch.dir / fmt::format("train{}_{}.wav", train, first)};
    if (!bench::write_numbered_train(f.file, first, train, length)) return false;
    files.push_back(f);
    return true;
  };
  // A player started again runs its numbers ahead of the call's seconds by the time it waited.
  const int after_speakers = static_cast<int>(events[1].planned + kAbsent) + 6;
  const int after_restart = static_cast<int>(events[2].planned) + 12;
  if (!make_file(kSystemTrain, 1, 0) || !make_file(kMicTrain, 1, 0) ||
      !make_file(kSystemTrain, after_speakers, events[1].planned + kAbsent) ||
      !make_file(kSystemTrain, after_restart, events[2].planned) ||
      !make_file(kMicTrain, after_restart, events[2].planned))
    return fail("cannot write the trains");

  Clock clock;
  std::vector<std::unique_ptr<PlayerRun>> players;
  std::vector<std::unique_ptr<ParecRun>> system_parecs, mic_parecs;
  auto play = [&](int train, int first) -> PlayerRun* {
    auto f = std::ranges::find_if(files, [&](const TrainFile& t) { return t.train == train && t.first == first; });
    auto p = std::make_unique<PlayerRun>();
    p->train = train;
    p->first = first;
    p->clicks = f->clicks;
    auto c = platform::spawn(platform::Command{"paplay",
                                               {"-d", train == kSystemTrain ? speaker : feed, "--latency-msec=1000",
                                                "--property=node.dont-reconnect=true", f->file.string()},
                                               {}});
    p->spawned = clock.now();
    for (const auto& before : players) {
      if (before->train != train) continue;
      const double until = std::min(before->ended, p->spawned);
      if (before->first + static_cast<int>(until - before->spawned) >= first)
        untrusted(fmt::format("a player of train {} starts at number {}, which one before it played", train, first));
    }
    if (!c) {
      untrusted("a player cannot start");
      return nullptr;
    }
    p->child.emplace(std::move(*c));
    players.push_back(std::move(p));
    return players.back().get();
  };
  auto record = [&](std::vector<std::unique_ptr<ParecRun>>& into, const std::string& source,
                    platform::AudioFormat format) {
    auto p = std::make_unique<ParecRun>();
    p->source = source;
    p->format = format;
    p->file = scratch.dir / fmt::format("parec_{}_{}.raw", source, into.size());
    if (!start_parec(*p, clock)) untrusted(fmt::format("parec of {} does not record", source));
    into.push_back(std::move(p));
  };
  // Everything the bench has not ended itself still runs.
  auto all_running = [&](const char* when) {
    for (const auto& p : players) {
      if (p->ended == kNever && (!p->child || p->child->try_wait()))
        untrusted(fmt::format("a player of train {} ended by itself before {}", p->train, when));
    }
    for (auto* list : {&system_parecs, &mic_parecs}) {
      for (const auto& p : *list) {
        if (p->ended == kNever && (!p->child || p->child->try_wait()))
          untrusted(fmt::format("the parec of {} ended by itself before {}", p->source, when));
      }
    }
  };
  auto end_it = [&](auto& run) {
    run.ended = clock.now();
    if (run.child) run.child->kill();
  };

  std::string error;
  std::vector<audio::TrackGap> gaps;
  std::vector<audio::TrackFault> faults;
  double origin = 0, stop_at = 0, stopped_after = 0;
  std::uint64_t system_dropped = 0, mic_dropped = 0;
  double system_filled_ms = 0, mic_filled_ms = 0;
  for (auto _ : state) {
    record(system_parecs, system_endpoint->source, system_endpoint->format);
    record(mic_parecs, feed + ".monitor", mic_endpoint->format);
    audio::AudioCapture capture(scratch.dir / kivo::kSystemWavFile, scratch.dir / kivo::kMicWavFile, std::nullopt,
                                std::nullopt, sound);
    origin = clock.now();
    if (auto r = capture.start(); !r) {
      error = r.error().to_string();
      break;
    }
    out("capture started in {:.1f} ms; call of {} s, bursts {}; load average {}\n", ms(clock.now() - origin), seconds,
        bursts_on ? "on" : "off", load_average());
    clock.sleep_until(origin + 0.3);
    play(kSystemTrain, 1);
    play(kMicTrain, 1);
    {
      std::optional<Bursts> bursts;
      if (bursts_on) bursts.emplace(scratch.dir);
      for (auto& e : events) {
        clock.sleep_until(origin + e.planned);
        all_running(event_name(e.kind));
        switch (e.kind) {
          case EventKind::MicUnplugged:
          case EventKind::SpeakersUnplugged: {
            const bool is_mic = e.kind == EventKind::MicUnplugged;
            const auto module = is_mic ? module_of("module-remap-source", "source_name=" + mic)
                                       : module_of("module-null-sink", "sink_name=" + speaker);
            if (!module) {
              untrusted(fmt::format("the module of {} is not found", is_mic ? mic : speaker));
              break;
            }
            if (!run({"pactl", "unload-module", module->first})) untrusted("a device cannot be unloaded");
            e.at = clock.now();
            if (!is_mic) {
              // What played into the speakers and what recorded them went with them.
              for (auto& p : players)
                if (p->train == kSystemTrain && p->ended == kNever) end_it(*p);
              for (auto& p : system_parecs)
                if (p->ended == kNever) end_it(*p);
            }
            clock.sleep_until(e.at + kAbsent);
            std::vector<std::string> argv{"pactl", "load-module", is_mic ? "module-remap-source" : "module-null-sink"};
            argv.insert(argv.end(), module->second.begin(), module->second.end());
            if (!run(argv)) untrusted("a device cannot be loaded again");
            if (!listed(is_mic ? "sources" : "sinks", is_mic ? mic : speaker, clock))
              untrusted("a device did not come back");
            e.back = clock.now();
            default_back(is_mic ? "get-default-source" : "get-default-sink", is_mic ? mic : speaker, clock);
            if (!is_mic) {
              listed("sources", speaker + ".monitor", clock);
              record(system_parecs, system_endpoint->source, system_endpoint->format);
              play(kSystemTrain, after_speakers);
            }
            break;
          }
          case EventKind::ServerRestarted: {
            std::string pid;
            std::ifstream(pid_file) >> pid;
            if (pid.empty()) {
              untrusted("the sound server's pid is not known");
              break;
            }
            e.at = clock.now();
            if (::kill(std::atoi(pid.c_str()), SIGKILL) != 0) untrusted("the sound server cannot be killed");
            for (auto& p : players)
              if (p->ended == kNever) end_it(*p);
            for (auto* list : {&system_parecs, &mic_parecs})
              for (auto& p : *list)
                if (p->ended == kNever) end_it(*p);
            std::string now_pid;
            const double limit = clock.now() + 30;
            while (clock.now() < limit) {
              now_pid.clear();
              std::ifstream(pid_file) >> now_pid;
              if (!now_pid.empty() && now_pid != pid) break;
              std::this_thread::sleep_for(20ms);
            }
            if (now_pid.empty() || now_pid == pid) untrusted("the sound server did not come back");
            e.back = clock.now();
            record(system_parecs, system_endpoint->source, system_endpoint->format);
            record(mic_parecs, feed + ".monitor", mic_endpoint->format);
            play(kSystemTrain, after_restart);
            play(kMicTrain, after_restart);
            break;
          }
          case EventKind::Paused:
            e.at = clock.now();
            capture.set_paused(true);
            clock.sleep_until(e.at + kPause);
            capture.set_paused(false);
            e.back = clock.now();
            break;
        }
        out("{} at {:.3f} s, back at {:.3f} s; load average {}\n", event_name(e.kind), e.at - origin, e.back - origin,
            load_average());
      }
      clock.sleep_until(origin + seconds);
    }
    all_running("the stop");
    // The call's sound is still playing when it is stopped: its end must be in the tracks.
    stop_at = clock.now() - origin;
    if (auto r = capture.stop(); !r) error = r.error().to_string();
    stopped_after = clock.now() - origin;
    system_dropped = capture.system_dropped_samples();
    mic_dropped = capture.mic_dropped_samples();
    system_filled_ms = ms(static_cast<double>(capture.system_filled_frames()) / system_endpoint->format.rate);
    mic_filled_ms = ms(static_cast<double>(capture.mic_filled_frames()) / mic_endpoint->format.rate);
    gaps = capture.gaps();
    faults = capture.faults();
    for (auto& p : players) {
      if (p->ended != kNever) continue;
      const auto status = p->child->wait_for(60s);
      if (!status || !status->success())
        untrusted(fmt::format("a player of train {} did not finish ({})", p->train,
                              status ? status->to_string() : "still playing"));
    }
    for (auto* list : {&system_parecs, &mic_parecs}) {
      for (auto& p : *list) {
        if (p->child) {
          p->child->kill();
          p->child->wait();
        }
        read_parec(*p);
      }
    }
  }
  if (!error.empty()) untrusted("the capture failed: " + error);
  for (const auto& f : faults)
    untrusted(fmt::format("the {} track stopped being saved: {}", f.track == audio::Track::System ? "system" : "mic",
                          f.error.to_string()));
  state.counters["call_s"] = seconds;
  state.counters["stopped_after_s"] = stopped_after;
  out("stop asked at {:.3f} s, done at {:.3f} s; load average {}\n", stop_at, stopped_after, load_average());
  if (!error.empty() && stop_at == 0) return;

  auto gaps_of = [&](audio::Track t) {
    std::vector<audio::TrackGap> out;
    for (const auto& g : gaps)
      if (g.track == t) out.push_back(g);
    return out;
  };
  auto players_of = [&](int train) {
    std::vector<const PlayerRun*> out;
    for (const auto& p : players)
      if (p->train == train) out.push_back(p.get());
    return out;
  };
  auto parecs_of = [](std::vector<std::unique_ptr<ParecRun>>& list) {
    std::vector<ParecRun*> out;
    for (auto& p : list) out.push_back(p.get());
    return out;
  };
  report({"system", kSystemTrain, audio::testing::read_first_channel(scratch.dir / kivo::kSystemWavFile),
          players_of(kSystemTrain), parecs_of(system_parecs), gaps_of(audio::Track::System), &events, origin, stop_at,
          system_filled_ms, system_dropped},
         state);
  report({"mic", kMicTrain, audio::testing::read_first_channel(scratch.dir / kivo::kMicWavFile), players_of(kMicTrain),
          parecs_of(mic_parecs), gaps_of(audio::Track::Mic), &events, origin, stop_at, mic_filled_ms, mic_dropped},
         state);
}

BENCHMARK(BM_LongCallWithEventsAgainstParec)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_untrusted.empty()) {
    out("\nFIGURES NOT TRUSTED ({}):\n", g_untrusted.size());
    for (const auto& why : g_untrusted) out("  - {}\n", why);
    return 1;
  }
  return 0;
}
