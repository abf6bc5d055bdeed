// A long call against an independent recorder, with bursts of work beside it. A click every
// second over a noise floor is played into the test desktop's speakers and into its microphone
// for the whole call, and on past its end; the capture records both tracks from the real sound
// server while a parec (the server's own recorder) records each device beside it. Beside the
// call, work comes in bursts: every core busy, memory churned, files flushed to the disk, then a
// pause. For each track it reports, against its parec:
//   - the worst step between two clicks (how far it strays from one second), the track's and
//     parec's;
//   - how far the track's clicks strayed from parec's at worst, and the frames the track holds
//     fewer than parec from its first click to its last (missing; negative: more);
//   - the steps a block or more short of a second (sound lost), the track's and parec's, and
//     where the track moved against parec;
//   - stretches of digital zeros in the track where parec has sound (count, seconds, longest).
//     The server itself plays zeros on a busy machine (a player that could not keep up), and
//     both recorders hear them: those parec has too, as long, where the track's place against
//     parec lies between two clicks, are counted apart, and so are parec's own;
//   - the silence the capture itself put in where its stream delivered nothing (none while the
//     server delivers every frame);
//   - the end: zeros at the end of the track where parec has sound, and how much of the call
//     before the stop the track lacks (the sound parec had at that moment);
//   - samples its ring dropped.
// The call lasts KIVO_BENCH_CALL_SECONDS (1200 by default; a short run checks that it works).
//
//   scripts/desktop-env.sh build-bench/bench/long_call_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "../app/tests/audio/click_train.h"
#include "audio/capture.h"
#include "scratch.h"
#include "storage/recording.h"

namespace {

using namespace std::chrono_literals;
namespace audio = kivo::audio;
namespace platform = kivo::platform;
using audio::testing::Heard;

constexpr int kRate = 48000;
constexpr float kNoise = 0.02f;                // the floor: far below a click, never digital zero
constexpr std::size_t kZeroRunFrames = 48;     // a stretch of zeros worth counting: 1 ms
constexpr double kNearSeconds = 0.01;          // how far apart the same zeros may lie besides that
constexpr double kTailSeconds = 6.0;           // the sound goes on this long past the stop
constexpr auto kBurst = 10s;                   // work, then as long a pause
constexpr std::size_t kChurnBytes = 64 << 20;  // memory each churning core walks through

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int call_seconds() {
  const auto v = env("KIVO_BENCH_CALL_SECONDS");
  const int s = v.empty() ? 1200 : std::atoi(v.c_str());
  return std::max(s, 10);
}

// `seconds` of white noise at the floor with a click (2 ms of 1 kHz square at nine tenths of
// full scale) at every whole second from 1 s on: a 16-bit stereo WAV, as a player plays it.
bool make_call(const std::filesystem::path& file, double seconds) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  std::minstd_rand noise(52);
  std::uniform_real_distribution<float> floor(-kNoise, kNoise);
  std::vector<float> second(2 * kRate);
  bool ok = true;
  const int whole = static_cast<int>(std::ceil(seconds));
  for (int s = 0; s < whole && ok; ++s) {
    for (int i = 0; i < kRate; ++i) second[2 * i] = second[2 * i + 1] = floor(noise);
    if (s > 0) {
      for (int i = 0; i < kRate / 500; ++i) second[2 * i] = second[2 * i + 1] = (i / 24) % 2 == 0 ? 0.9f : -0.9f;
    }
    ok = sf_writef_float(f, second.data(), kRate) == kRate;
  }
  sf_close(f);
  return ok;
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

// Frames parec has written to its file so far.
std::size_t frames_written(const std::filesystem::path& raw, std::uint16_t channels) {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(raw, ec);
  return ec ? 0 : static_cast<std::size_t>(bytes / (channels * sizeof(float)));
}

struct Result {
  std::size_t clicks = 0;
  std::size_t reference_clicks = 0;
  double worst_step_ms = 0;
  double reference_worst_step_ms = 0;
  std::pair<std::size_t, std::int64_t> short_steps, reference_short_steps;
  double worst_place_ms = 0;                           // how far a click strayed from parec's, at worst
  double missing_frames = 0;                           // from the first click to the last, fewer than parec
  std::size_t zero_stretches = 0;                      // where parec has sound, the end's not counted
  std::size_t shared_zero_stretches = 0;               // zeros parec has too, a little apart
  std::size_t reference_zero_stretches = 0;            // parec's own
  std::vector<std::pair<double, double>> first_zeros;  // where the first of them are: seconds, ms
  std::vector<std::pair<double, std::int64_t>> steps;  // where the track moved against parec: seconds, frames
  double zero_seconds = 0;
  double longest_zeros_ms = 0;
  double end_zeros_ms = 0;  // at the end of the track, where parec has sound
  double end_short_ms = 0;  // of the call before the stop, what the track lacks
  double length_s = 0;
};

// Steps between two clicks a block or more short of a second, and the frames they lack: sound a
// recorder lost (what the server did not play comes as zeros, which make a step longer).
std::pair<std::size_t, std::int64_t> short_steps(const std::vector<double>& onsets, double rate) {
  std::pair<std::size_t, std::int64_t> out;
  for (std::size_t i = 1; i < onsets.size(); ++i) {
    const auto lacks = std::llround((1.0 - (onsets[i] - onsets[i - 1])) * rate);
    if (lacks >= 128 && lacks < static_cast<long long>(rate / 2)) {
      ++out.first;
      out.second += lacks;
    }
  }
  return out;
}

struct ZeroRun {
  std::int64_t begin = 0;
  std::int64_t end = 0;
};

// Every stretch of digital zeros worth counting, in order.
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

Result compare(const Heard& track, const Heard& reference, std::size_t reference_at_stop) {
  Result r;
  const auto ours = audio::testing::click_onsets(track);
  auto theirs = audio::testing::click_onsets(reference);
  std::erase_if(theirs, [&](double t) { return t * reference.rate >= static_cast<double>(reference_at_stop); });
  r.clicks = ours.size();
  r.reference_clicks = theirs.size();
  r.worst_step_ms = audio::testing::worst(audio::testing::step_errors_ms(ours));
  r.short_steps = short_steps(ours, track.rate);
  r.reference_short_steps = short_steps(theirs, reference.rate);
  r.reference_worst_step_ms = audio::testing::worst(audio::testing::step_errors_ms(theirs));
  r.length_s = static_cast<double>(track.samples.size()) / track.rate;
  if (ours.empty() || theirs.empty()) return r;

  // Each of our clicks against parec's nearest to where the click before stood against parec
  // (a recorder that lost half a second on the way would otherwise be matched a click off):
  // where the track stands against parec (in parec's frames less the track's) from that click
  // on.
  struct Mark {
    std::int64_t at = 0;     // the track's frame
    std::int64_t shift = 0;  // parec's frame of the same sound, less ours
  };
  std::vector<Mark> marks;
  std::size_t j = 0;
  double offset = theirs.front() - ours.front();
  for (double t : ours) {
    const double want = t + offset;
    while (j + 1 < theirs.size() && std::abs(theirs[j + 1] - want) < std::abs(theirs[j] - want)) ++j;
    if (std::abs(theirs[j] - want) > 0.25) continue;
    offset = theirs[j] - t;
    const auto a = static_cast<std::int64_t>(std::llround(t * track.rate));
    const auto b = static_cast<std::int64_t>(std::llround(theirs[j] * reference.rate));
    marks.push_back({a, b - a});
  }
  if (marks.empty()) return r;
  const std::int64_t base = marks.front().shift;
  for (const auto& m : marks)
    r.worst_place_ms = std::max(r.worst_place_ms, std::abs(m.shift - base) * 1000.0 / track.rate);
  r.missing_frames = static_cast<double>(marks.back().shift - base);
  for (std::size_t k = 1; k < marks.size(); ++k) {
    if (marks[k].shift != marks[k - 1].shift && r.steps.size() < 12)
      r.steps.emplace_back(static_cast<double>(marks[k].at) / track.rate, marks[k].shift - marks[k - 1].shift);
  }
  auto next_mark = [&](std::size_t frame) {
    return std::upper_bound(marks.begin(), marks.end(), static_cast<std::int64_t>(frame),
                            [](std::int64_t f, const Mark& m) { return f < m.at; });
  };
  auto shift_at = [&](std::size_t frame) {
    auto it = next_mark(frame);
    return (it == marks.begin() ? marks.front() : *std::prev(it)).shift;
  };
  // Whether parec has sound (not digital zeros) over most of the same stretch.
  auto reference_sounds = [&](std::size_t from, std::size_t frames) {
    const std::int64_t start = static_cast<std::int64_t>(from) + shift_at(from);
    std::size_t sound = 0;
    std::size_t seen = 0;
    for (std::size_t k = 0; k < frames; ++k) {
      const std::int64_t i = start + static_cast<std::int64_t>(k);
      if (i < 0 || i >= static_cast<std::int64_t>(reference.samples.size())) continue;
      ++seen;
      if (reference.samples[static_cast<std::size_t>(i)] != 0.0f) ++sound;
    }
    return seen > 0 && sound * 2 > frames;
  };
  // The sound server itself plays zeros now and then (a player that could not keep up on the
  // busy machine), and both recorders hear them. The track's place against parec is known only
  // at the clicks, and where a stream lost a block between two of them it lies between theirs:
  // zeros parec has too, somewhere there and at least as long (a lost block may cut the track's
  // copy short, never make it longer), are the server's, not the track's own.
  const auto reference_zeros = zero_runs(reference.samples);
  r.reference_zero_stretches = reference_zeros.size();
  const auto near = static_cast<std::int64_t>(kNearSeconds * reference.rate);
  auto shared = [&](std::size_t from, std::size_t frames) {
    auto next = next_mark(from);
    const std::int64_t before = (next == marks.begin() ? marks.front() : *std::prev(next)).shift;
    const std::int64_t after = (next == marks.end() ? marks.back() : *next).shift;
    const std::int64_t lo = static_cast<std::int64_t>(from) + std::min(before, after) - near;
    const std::int64_t hi = static_cast<std::int64_t>(from + frames) + std::max(before, after) + near;
    auto it = std::lower_bound(reference_zeros.begin(), reference_zeros.end(), lo,
                               [](const ZeroRun& z, std::int64_t at) { return z.end <= at; });
    for (; it != reference_zeros.end() && it->begin < hi; ++it) {
      if (it->end - it->begin + 2 >= static_cast<std::int64_t>(frames)) return true;
    }
    return false;
  };
  const std::size_t n = track.samples.size();
  for (const auto& z : zero_runs(track.samples)) {
    const auto from = static_cast<std::size_t>(z.begin);
    const auto run = static_cast<std::size_t>(z.end - z.begin);
    if (!reference_sounds(from, run)) continue;
    const double ms = static_cast<double>(run) * 1000.0 / track.rate;
    if (static_cast<std::size_t>(z.end) == n) {
      r.end_zeros_ms = ms;
    } else if (shared(from, run)) {
      ++r.shared_zero_stretches;
    } else {
      ++r.zero_stretches;
      if (r.first_zeros.size() < 8) r.first_zeros.emplace_back(static_cast<double>(from) / track.rate, ms);
      r.zero_seconds += ms / 1000.0;
      r.longest_zeros_ms = std::max(r.longest_zeros_ms, ms);
    }
  }
  // The track's last sound, in parec's frames, against what parec had when the capture stopped.
  std::size_t last = n;
  while (last > 0 && track.samples[last - 1] == 0.0f) --last;
  const std::int64_t last_in_reference = static_cast<std::int64_t>(last) + shift_at(last);
  r.end_short_ms =
      static_cast<double>(static_cast<std::int64_t>(reference_at_stop) - last_in_reference) * 1000.0 / reference.rate;
  return r;
}

void BM_LongCallWithBurstsAgainstParec(benchmark::State& state) {
  if (env("KIVO_TEST_SPEAKER").empty()) {
    state.SkipWithError("run inside scripts/desktop-env.sh");
    return;
  }
  const int seconds = call_seconds();
  kivo::bench::Scratch scratch;
  const auto call = scratch.dir / "call.wav";
  if (!make_call(call, seconds + kTailSeconds)) {
    state.SkipWithError("cannot write the call");
    return;
  }
  auto sound = platform::system_audio();
  auto system_endpoint = sound->open_endpoint(platform::AudioDirection::Output, std::nullopt);
  auto mic_endpoint = sound->open_endpoint(platform::AudioDirection::Input, std::nullopt);
  if (!system_endpoint || !mic_endpoint) {
    state.SkipWithError("no default devices");
    return;
  }
  std::string error;
  Result system, mic;
  std::uint64_t system_dropped = 0, mic_dropped = 0;
  double system_filled_ms = 0, mic_filled_ms = 0;
  double wall_s = 0;
  for (auto _ : state) {
    audio::testing::Parec system_reference(system_endpoint->source, system_endpoint->format,
                                           scratch.dir / "system.raw");
    audio::testing::Parec mic_reference(mic_endpoint->source, mic_endpoint->format, scratch.dir / "mic.raw");
    for (auto* p : {&system_reference, &mic_reference}) {
      if (!p->wait_until_recording(30s)) error = "parec does not record";
    }
    audio::AudioCapture capture(scratch.dir / kivo::kSystemWavFile, scratch.dir / kivo::kMicWavFile, std::nullopt,
                                std::nullopt, sound);
    if (auto r = capture.start(); !r) {
      error = r.error().to_string();
      break;
    }
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(300ms);
    audio::testing::Player speakers(env("KIVO_TEST_SPEAKER"), call);
    audio::testing::Player voice(env("KIVO_TEST_MIC_FEED"), call);
    {
      Bursts bursts(scratch.dir);
      std::this_thread::sleep_until(started + std::chrono::seconds(seconds));
    }
    // The call's sound is still playing when it is stopped: its end must be in the tracks.
    const auto system_at_stop = frames_written(scratch.dir / "system.raw", system_endpoint->format.channels);
    const auto mic_at_stop = frames_written(scratch.dir / "mic.raw", mic_endpoint->format.channels);
    if (auto r = capture.stop(); !r) error = r.error().to_string();
    wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    system_dropped = capture.system_dropped_samples();
    mic_dropped = capture.mic_dropped_samples();
    system_filled_ms = static_cast<double>(capture.system_filled_frames()) * 1000.0 / system_endpoint->format.rate;
    mic_filled_ms = static_cast<double>(capture.mic_filled_frames()) * 1000.0 / mic_endpoint->format.rate;
    if (!speakers.finish(60s) || !voice.finish(60s)) error = "a player did not finish";
    system = compare(audio::testing::read_first_channel(scratch.dir / kivo::kSystemWavFile), system_reference.stop(),
                     system_at_stop);
    mic =
        compare(audio::testing::read_first_channel(scratch.dir / kivo::kMicWavFile), mic_reference.stop(), mic_at_stop);
  }
  if (!error.empty()) state.SkipWithError(error.c_str());
  state.counters["call_s"] = seconds;
  state.counters["stopped_after_s"] = wall_s;
  for (const auto& [name, r, dropped, filled] : {std::tuple{"system", &system, system_dropped, system_filled_ms},
                                                 std::tuple{"mic", &mic, mic_dropped, mic_filled_ms}}) {
    auto c = [&, name = name](const char* what, double v) { state.counters[fmt::format("{}_{}", name, what)] = v; };
    c("clicks", static_cast<double>(r->clicks));
    c("parec_clicks", static_cast<double>(r->reference_clicks));
    c("worst_step_ms", r->worst_step_ms);
    c("parec_worst_step_ms", r->reference_worst_step_ms);
    c("worst_place_ms", r->worst_place_ms);
    c("missing_frames", r->missing_frames);
    c("zero_stretches", static_cast<double>(r->zero_stretches));
    c("shared_zero_stretches", static_cast<double>(r->shared_zero_stretches));
    c("parec_zero_stretches", static_cast<double>(r->reference_zero_stretches));
    c("zero_s", r->zero_seconds);
    c("longest_zeros_ms", r->longest_zeros_ms);
    c("end_zeros_ms", r->end_zeros_ms);
    c("end_short_ms", r->end_short_ms);
    c("length_s", r->length_s);
    c("ring_dropped", static_cast<double>(dropped));
    c("filled_ms", filled);
    fmt::print(stderr,
               "{:6}: clicks {}/{} | worst step {:.1f} ms (parec {:.1f}) | worst place {:.1f} ms | missing {:.0f} "
               "frames | zeros where parec has sound: {} stretches, {:.3f} s, longest {:.1f} ms (and {} that parec has "
               "too, a little apart; parec's own: {}) | silence the capture put in: {:.1f} ms | end: {:.1f} ms zeros, "
               "{:.1f} ms short | length {:.3f} s | ring dropped {}\n",
               name, r->clicks, r->reference_clicks, r->worst_step_ms, r->reference_worst_step_ms, r->worst_place_ms,
               r->missing_frames, r->zero_stretches, r->zero_seconds, r->longest_zeros_ms, r->shared_zero_stretches,
               r->reference_zero_stretches, filled, r->end_zeros_ms, r->end_short_ms, r->length_s, dropped);
    fmt::print(stderr, "        steps short of a second: {} ({} frames); parec's: {} ({} frames)\n",
               r->short_steps.first, r->short_steps.second, r->reference_short_steps.first,
               r->reference_short_steps.second);
    for (const auto& [at, ms] : r->first_zeros) fmt::print(stderr, "        zeros at {:.3f} s for {:.1f} ms\n", at, ms);
    for (const auto& [at, frames] : r->steps)
      fmt::print(stderr, "        moved against parec by {} frames by the click at {:.3f} s\n", frames, at);
  }
}

BENCHMARK(BM_LongCallWithBurstsAgainstParec)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
