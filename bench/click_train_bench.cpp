// The steps of a click train in each track on a busy machine, beside independent recorders'.
// A click every second is played into the test desktop's speakers and into its microphone for
// 20 seconds while every core is busy; the capture records both tracks, and two parecs (the
// sound server's own recorder) record each device beside it. For each track, the worst step
// between two clicks (how far it strays from one second) is reported with the references' (the
// baseline, measured in the same run), and what the track gained from its first click to its
// last over the first reference. The goal: the track's worst step within 3 ms of an
// independent recorder's, no click lost. Under load the server itself slips blocks of silence
// (5.3 ms each) into some of its clients' streams and not into others', so the two references
// part by as much: `references_apart_ms` is that floor, and the goal counts against the worse
// of the two. Three runs; the worst of them counts.
//
//   scripts/desktop-env.sh build-bench/bench/click_train_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "../app/tests/audio/click_train.h"
#include "../app/tests/support/cpu_load.h"
#include "audio/capture.h"
#include "scratch.h"
#include "storage/recording.h"

namespace {

using namespace std::chrono_literals;
namespace audio = kivo::audio;
namespace platform = kivo::platform;

constexpr int kClicks = 20;
constexpr int kRuns = 3;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Track {
  double worst_step_ms = 0.0;
  double reference_worst_step_ms = 0.0;  // the first reference's
  double second_reference_worst_step_ms = 0.0;
  std::size_t clicks = 0;
  std::size_t reference_clicks = 0;  // the fewer of the two references'
  // The time from the first click to the last, less the first reference's: what the track gained.
  double gained_ms = 0.0;
  // How far the track's worst step exceeds the first reference's, and the worse reference's.
  double excess_ms() const { return worst_step_ms - reference_worst_step_ms; }
  double excess_over_worse_ms() const {
    return worst_step_ms - std::max(reference_worst_step_ms, second_reference_worst_step_ms);
  }
  double references_apart_ms() const { return std::abs(reference_worst_step_ms - second_reference_worst_step_ms); }
};

double span(const std::vector<double>& onsets) { return onsets.size() > 1 ? onsets.back() - onsets.front() : 0.0; }

Track compare(const audio::testing::Heard& heard, const audio::testing::Heard& reference,
              const audio::testing::Heard& second_reference) {
  const auto ours = audio::testing::click_onsets(heard);
  const auto theirs = audio::testing::click_onsets(reference);
  const auto others = audio::testing::click_onsets(second_reference);
  Track t;
  t.clicks = ours.size();
  t.reference_clicks = std::min(theirs.size(), others.size());
  t.worst_step_ms = audio::testing::worst(audio::testing::step_errors_ms(ours));
  t.reference_worst_step_ms = audio::testing::worst(audio::testing::step_errors_ms(theirs));
  t.second_reference_worst_step_ms = audio::testing::worst(audio::testing::step_errors_ms(others));
  t.gained_ms = (span(ours) - span(theirs)) * 1000.0;
  return t;
}

void BM_ClickTrainUnderLoadAgainstParec(benchmark::State& state) {
  if (env("KIVO_TEST_SPEAKER").empty()) {
    state.SkipWithError("run inside scripts/desktop-env.sh");
    return;
  }
  kivo::bench::Scratch scratch;
  const auto train = scratch.dir / "clicks.wav";
  if (!audio::testing::make_click_train(train, kClicks)) {
    state.SkipWithError("cannot write the click train");
    return;
  }
  auto sound = platform::system_audio();
  auto system_endpoint = sound->open_endpoint(platform::AudioDirection::Output, std::nullopt);
  auto mic_endpoint = sound->open_endpoint(platform::AudioDirection::Input, std::nullopt);
  if (!system_endpoint || !mic_endpoint) {
    state.SkipWithError("no default devices");
    return;
  }
  Track system_worst, mic_worst;
  std::string error;
  for (auto _ : state) {
    for (int run = 0; run < kRuns && error.empty(); ++run) {
      kivo::testing::CpuLoad load;
      auto parec = [&](const platform::AudioEndpoint& e, const char* file) {
        return std::make_unique<audio::testing::Parec>(e.source, e.format, scratch.dir / file);
      };
      auto system_reference = parec(*system_endpoint, "system.raw");
      auto system_second = parec(*system_endpoint, "system2.raw");
      auto mic_reference = parec(*mic_endpoint, "mic.raw");
      auto mic_second = parec(*mic_endpoint, "mic2.raw");
      for (auto* p : {system_reference.get(), system_second.get(), mic_reference.get(), mic_second.get()}) {
        if (!p->wait_until_recording(30s)) error = "parec does not record";
      }
      audio::AudioCapture capture(scratch.dir / kivo::kSystemWavFile, scratch.dir / kivo::kMicWavFile, std::nullopt,
                                  std::nullopt, sound);
      if (auto r = capture.start(); !r) {
        error = r.error().to_string();
        break;
      }
      std::this_thread::sleep_for(500ms);
      audio::testing::Player speakers(env("KIVO_TEST_SPEAKER"), train);
      audio::testing::Player voice(env("KIVO_TEST_MIC_FEED"), train);
      if (!speakers.finish(120s) || !voice.finish(120s)) error = "a player did not finish";
      std::this_thread::sleep_for(500ms);
      if (auto r = capture.stop(); !r) error = r.error().to_string();
      const Track system = compare(audio::testing::read_first_channel(scratch.dir / kivo::kSystemWavFile),
                                   system_reference->stop(), system_second->stop());
      const Track mic = compare(audio::testing::read_first_channel(scratch.dir / kivo::kMicWavFile),
                                mic_reference->stop(), mic_second->stop());
      for (const auto* t : {&system, &mic}) {
        if (t->clicks != kClicks || t->reference_clicks != kClicks) {
          error = fmt::format("{} of {} clicks heard, {} by the references", t->clicks, kClicks, t->reference_clicks);
        }
      }
      auto keep_worst = [&](Track& kept, const Track& t) {
        if (run == 0 || t.excess_over_worse_ms() >= kept.excess_over_worse_ms()) kept = t;
      };
      keep_worst(system_worst, system);
      keep_worst(mic_worst, mic);
      state.counters[fmt::format("run{}_system_excess_ms", run)] = system.excess_ms();
      state.counters[fmt::format("run{}_mic_excess_ms", run)] = mic.excess_ms();
    }
  }
  if (!error.empty()) state.SkipWithError(error.c_str());
  for (const auto& [name, t] : {std::pair{"system", &system_worst}, std::pair{"mic", &mic_worst}}) {
    state.counters[fmt::format("{}_worst_step_ms", name)] = t->worst_step_ms;
    state.counters[fmt::format("{}_reference_worst_step_ms", name)] = t->reference_worst_step_ms;
    state.counters[fmt::format("{}_second_reference_worst_step_ms", name)] = t->second_reference_worst_step_ms;
    state.counters[fmt::format("{}_references_apart_ms", name)] = t->references_apart_ms();
    state.counters[fmt::format("{}_excess_ms", name)] = t->excess_ms();
    state.counters[fmt::format("{}_gained_ms", name)] = t->gained_ms;
  }
  const double worst_excess = std::max(system_worst.excess_over_worse_ms(), mic_worst.excess_over_worse_ms());
  state.counters["worst_excess_over_worse_reference_ms"] = worst_excess;
  state.counters["within_goal"] = worst_excess <= 3.0 ? 1.0 : 0.0;
}

BENCHMARK(BM_ClickTrainUnderLoadAgainstParec)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
