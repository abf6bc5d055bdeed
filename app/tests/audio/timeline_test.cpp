#include "audio/timeline.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivo::audio {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// A track of 1000 frames a second, one channel: a frame is a millisecond of the call.
constexpr std::uint32_t kRate = 1000;

// What the caller of a timeline does, in order: a packet of `frames` frames, each holding the
// number of the millisecond it was captured at (from 1 on), arriving at `at` with the server's
// word on its capture time (or none); the stream delivered nothing for a while; silence up to
// a moment; the end of a run's settling.
struct Step {
  enum Kind { Packet, Nothing, Fill } kind = Packet;
  ms at{0};    // the packet's arrival, or the moment to fill to
  ms from{0};  // when the packet's first frame was captured
  std::uint32_t frames = 0;
  bool told = true;  // the server tells `from`
  std::optional<ms> says;  // what the server tells instead, where it is wrong
};

Step packet(ms from, std::uint32_t frames, ms at, bool told = true) { return {Step::Packet, at, from, frames, told, std::nullopt}; }
Step packet_said_at(ms from, std::uint32_t frames, ms at, ms says) { return {Step::Packet, at, from, frames, true, says}; }
Step nothing() { return {Step::Nothing, {}, {}, 0, false, std::nullopt}; }
Step fill_to(ms at) { return {Step::Fill, at, {}, 0, false, std::nullopt}; }

// Packets of 10 ms captured from `from` to `to`, each arriving at `arrival(captured)`.
std::vector<Step> run(ms from, ms to, const std::function<ms(ms)>& arrival, bool told = true) {
  std::vector<Step> out;
  for (auto t = from; t < to; t += 10ms) out.push_back(packet(t, 10, arrival(t), told));
  return out;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A stretch of the track: frames [from, to) hold the sound captured from `captured` on (each
// frame its millisecond), or zeros when `captured` is none.
struct Stretch {
  std::int64_t from, to;
  std::optional<std::int64_t> captured;
  friend bool operator==(const Stretch&, const Stretch&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Stretch& s) {
    o << "{" << s.from << ".." << s.to << " ";
    if (s.captured) return o << "from " << *s.captured << "}";
    return o << "zeros}";
  }
};

std::vector<Stretch> stretches_of(const std::vector<float>& track) {
  std::vector<Stretch> out;
  for (std::size_t f = 0; f < track.size(); ++f) {
    const auto i = static_cast<std::int64_t>(f);
    const std::optional<std::int64_t> captured =
        track[f] == 0.0f ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(track[f]) - 1);
    if (!out.empty() && out.back().to == i &&
        (captured ? out.back().captured && *out.back().captured + (i - out.back().from) == *captured
                  : !out.back().captured)) {
      ++out.back().to;
    } else {
      out.push_back({i, i + 1, captured});
    }
  }
  return out;
}

struct Played {
  std::vector<float> track;
  std::vector<double> placed;  // where each run placed began, in seconds
};

Played play(const std::vector<Step>& steps, std::shared_ptr<CallMoments> moments = {}) {
  Played out;
  TimelineSettings settings;
  settings.format = {kRate, 1};
  settings.origin = 0ms;
  Timeline timeline(
      "Test", settings, 0ms, [&](std::span<const float> s) { out.track.insert(out.track.end(), s.begin(), s.end()); },
      moments);
  timeline.on_placed = [&](double at) { out.placed.push_back(at); };
  for (const auto& s : steps) {
    switch (s.kind) {
      case Step::Packet: {
        std::vector<float> samples(s.frames);
        for (std::uint32_t f = 0; f < s.frames; ++f) samples[f] = static_cast<float>(s.from.count() + f + 1);
        timeline.add(samples, s.frames, s.at,
                     s.told ? std::optional<std::chrono::nanoseconds>(s.says.value_or(s.from)) : std::nullopt);
        timeline.tick(s.at);
        break;
      }
      case Step::Nothing:
        timeline.place_next();
        break;
      case Step::Fill:
        timeline.fill_to(s.at);
        break;
    }
  }
  timeline.settle();
  return out;
}

auto on_time = [](ms t) { return t + 10ms; };

TEST(Timeline, PlacesEveryDeliveredFrameWhereItWasCapturedAndSilenceOnlyWhereNoSoundWillCome) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Stretch> stretches;
    std::vector<double> placed;
  };
  const Case cases[] = {
      {"sound handed over seconds late after the hold-off goes on back to back, none of it left out",
       run(0ms, 1000ms, on_time) + std::vector<Step>{nothing()} + run(1000ms, 3000ms, [](ms) { return 3200ms; }),
       {{0, 3000, 0}},
       {0.0, 1.0}},
      {"a server frozen for six seconds: silence where it delivered nothing, then sound where it was captured",
       run(0ms, 1000ms, on_time) + std::vector<Step>{nothing()} + run(7000ms, 8000ms, on_time),
       {{0, 1000, 0}, {1000, 7000, {}}, {7000, 8000, 7000}},
       {0.0, 7.0}},
      {"a run whose told beginning is off by less than the server's noise goes on back to back",
       run(0ms, 1000ms, on_time) + std::vector<Step>{nothing(), packet(1060ms, 10, 3000ms)},
       {{0, 1000, 0}, {1000, 1010, 1060}},
       {0.0, 1.0}},
      {"a stream that does not tell: its first run begins when the stream did, a later run where it arrived",
       run(
           200ms, 1000ms, [](ms t) { return t + 10ms; }, false) +
           std::vector<Step>{nothing()} +
           run(
               3000ms, 3500ms, [](ms t) { return t + 10ms; }, false),
       {{0, 800, 200}, {800, 3010, {}}, {3010, 3510, 3000}},
       {0.0, 3.01}},
      {"a new stream whose first packet is told a few cycles off begins where the rest of its packets say",
       run(0ms, 1000ms, on_time) + std::vector<Step>{nothing(), packet_said_at(3000ms, 10, 3010ms, 2963ms)} +
           run(3010ms, 3500ms, on_time),
       {{0, 1000, 0}, {1000, 3000, {}}, {3000, 3500, 3000}},
       {0.0, 3.0}},
      {"frames captured before the call began are not of it",
       std::vector<Step>{packet(-50ms, 100, 60ms)} + run(50ms, 500ms, on_time),
       {{0, 500, 0}},
       {0.0}},
      {"silence put in for time whose sound came later after all stands in for that much of it",
       run(0ms, 1000ms, on_time) + std::vector<Step>{nothing(), fill_to(1500ms)} +
           run(1000ms, 2000ms, [](ms) { return 2100ms; }),
       {{0, 1000, 0}, {1000, 1500, {}}, {1500, 2000, 1500}},
       {0.0, 1.5}},
  };
  for (const auto& c : cases) {
    auto played = play(c.steps);
    EXPECT_EQ(stretches_of(played.track), c.stretches) << c.name;
    EXPECT_EQ(played.placed, c.placed) << c.name;
  }
}

TEST(Timeline, APauseAndTheStopActWhereTheSoundOfTheirMomentLiesHoweverLateItComes) {
  // The server hands everything over three seconds late; the user pauses at 1.0 s, resumes at
  // 2.0 s and stops at 2.5 s, each on the clock as they ask.
  auto moments = std::make_shared<CallMoments>();
  moments->pause(1000ms);
  moments->resume(2000ms);
  moments->stop(2500ms);
  auto played = play(run(0ms, 4000ms, [](ms t) { return t + 3000ms; }), moments);
  EXPECT_EQ(stretches_of(played.track), (std::vector<Stretch>{{0, 1000, 0}, {1000, 2000, {}}, {2000, 2500, 2000}}));
}

TEST(Timeline, APauseThatLastsAtTheStopHoldsZerosToTheEnd) {
  auto moments = std::make_shared<CallMoments>();
  moments->pause(600ms);
  moments->pause(700ms);  // paused already: the first moment counts
  moments->stop(1000ms);
  moments->stop(1200ms);
  EXPECT_TRUE(moments->paused());
  auto played = play(run(0ms, 2000ms, on_time) + std::vector<Step>{fill_to(5000ms)}, moments);
  EXPECT_EQ(stretches_of(played.track), (std::vector<Stretch>{{0, 600, 0}, {600, 1000, {}}}));
}

}  // namespace
}  // namespace kivo::audio
