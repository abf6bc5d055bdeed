// The moments of a call and what the sound server does, on the real sound server of the test
// desktop: a pause on a machine with every core busy, and a server frozen for seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <numbers>
#include <sstream>
#include <thread>

#include "audio/capture.h"
#include "click_train.h"
#include "platform/process.h"
#include "storage/recording.h"
#include "support/test_support.h"
#include "util/log.h"

namespace kivo::audio {
namespace {

using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool run(std::vector<std::string> argv) {
  platform::Command cmd{argv.front(), {argv.begin() + 1, argv.end()}, {}};
  auto out = platform::run_collect(cmd, 30s);
  EXPECT_TRUE(out && out->status.success()) << argv.front();
  return out && out->status.success();
}

// Amplitude of the component at `hz` (Goertzel) in x[from, to), relative to full scale.
double amplitude_at(const std::vector<float>& x, std::size_t from, std::size_t to, double hz, double rate) {
  const double w = 2 * std::numbers::pi * hz / rate;
  double re = 0.0, im = 0.0;
  for (std::size_t n = from; n < to; ++n) {
    re += x[n] * std::cos(w * static_cast<double>(n));
    im -= x[n] * std::sin(w * static_cast<double>(n));
  }
  return to > from ? 2.0 * std::hypot(re, im) / static_cast<double>(to - from) : 0.0;
}

// Seconds of a track (from `from` to `to` seconds) whose 50 ms pieces hold a tone at `hz` (at
// least a tenth of full scale).
double seconds_of_tone(const testing::Heard& h, double hz, double from = 0, double to = 1e9) {
  const auto piece = static_cast<std::size_t>(h.rate / 20);
  const auto end = std::min(h.samples.size(), static_cast<std::size_t>(std::max(0.0, to) * h.rate));
  std::size_t pieces = 0;
  for (auto at = static_cast<std::size_t>(std::max(0.0, from) * h.rate); at + piece <= end; at += piece) {
    if (amplitude_at(h.samples, at, at + piece, hz, h.rate) > 0.1) ++pieces;
  }
  return static_cast<double>(pieces) * 0.05;
}

// Every core kept busy by stress-ng while it lives (at a lower priority than the sound server
// and the player, as a build beside a call is).
struct Stress {
  std::optional<platform::ChildProcess> child;
  Stress() {
    auto c = platform::spawn(platform::Command{
        "nice",
        {"-n", "10", "stress-ng", "--cpu", std::to_string(std::thread::hardware_concurrency()), "--quiet"},
        {}});
    EXPECT_TRUE(c) << "stress-ng: " << (c ? "" : c.error().to_string());
    if (c) child.emplace(std::move(*c));
  }
  ~Stress() {
    if (child) {
      child->kill();
      child->wait();
    }
  }
};

class CaptureEventsOnTheSoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("KIVO_TEST_SPEAKER").empty() || env("KIVO_TEST_MIC").empty())
      GTEST_SKIP() << "needs scripts/desktop-env.sh";
  }
};

void wait_until(std::chrono::steady_clock::time_point since, std::chrono::milliseconds at) {
  std::this_thread::sleep_until(since + at);
}

TEST_F(CaptureEventsOnTheSoundServer, APauseUnderEveryCoreBusyHoldsNoneOfWhatWasSaidDuringItAndAllAround) {
  // 440 Hz for 3 s, 1.5 s of quiet, 1000 Hz for 3 s (said during the pause), 1.5 s of quiet,
  // 660 Hz for 3 s; the pause is asked in the middle of the first quiet, the resume in the
  // middle of the second. Both tracks record the speakers (the microphone track their monitor).
  kivo::testing::TempDir dir;
  const auto tones = dir / "tones.wav";
  ASSERT_TRUE(
      run({"sox", "-n",  "-r",  "48000", "-c",  "2",    "-b",    "16",  tones.string(), "synth", "3",   "sine", "440",
           "vol", "0.5", "pad", "0",     "1.5", ":",    "synth", "3",   "sine",         "1000",  "vol", "0.5",  "pad",
           "0",   "1.5", ":",   "synth", "3",   "sine", "660",   "vol", "0.5"}));
  const std::string speakers = env("KIVO_TEST_SPEAKER");
  Stress stress;
  AudioCapture capture(dir / kSystemWavFile, dir / kMicWavFile, std::nullopt, speakers + ".monitor",
                       platform::system_audio());
  ASSERT_TRUE(capture.start());
  std::this_thread::sleep_for(500ms);
  {
    testing::Player player(speakers, tones);
    const auto began = std::chrono::steady_clock::now();
    wait_until(began, 3750ms);
    capture.set_paused(true);
    wait_until(began, 8250ms);
    capture.set_paused(false);
    ASSERT_TRUE(player.finish(30s));
  }
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(capture.stop());
  for (const auto& file : {kSystemWavFile, kMicWavFile}) {
    auto track = testing::read_first_channel(dir / file);
    ASSERT_FALSE(track.samples.empty()) << file;
    EXPECT_EQ(seconds_of_tone(track, 1000), 0.0) << file << ": what was said during the pause";
    EXPECT_GE(seconds_of_tone(track, 440), 2.9) << file << ": what was said before it";
    EXPECT_GE(seconds_of_tone(track, 660), 2.9) << file << ": what was said after it";
  }
}

// The pid of this desktop's PipeWire daemon: the process named "pipewire" whose runtime folder
// is ours (the machine may run other desktops).
std::optional<int> pipewire_pid() {
  const std::string runtime = "XDG_RUNTIME_DIR=" + env("XDG_RUNTIME_DIR");
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string comm;
    std::ifstream(entry.path() / "comm") >> comm;
    if (comm != "pipewire") continue;
    std::ifstream environ(entry.path() / "environ");
    std::string var;
    while (std::getline(environ, var, '\0')) {
      if (var == runtime) return std::stoi(name);
    }
  }
  return std::nullopt;
}

std::string output_of(std::vector<std::string> argv) {
  platform::Command cmd{argv.front(), {argv.begin() + 1, argv.end()}, {}};
  auto out = platform::run_collect(cmd, 30s);
  return out && out->status.success() ? out->stdout_data : "";
}

// The desktop's only microphone unplugged (its module unloaded) while it lives, and plugged in
// again as the desktop makes it (and made the default input) by `plug_in` or at the end.
class Unplugged {
 public:
  Unplugged() {
    std::istringstream modules(output_of({"pactl", "list", "short", "modules"}));
    std::string line;
    while (std::getline(modules, line)) {
      if (line.find("source_name=" + env("KIVO_TEST_MIC")) != std::string::npos) {
        EXPECT_TRUE(run({"pactl", "unload-module", line.substr(0, line.find('\t'))}));
        unplugged_ = true;
      }
    }
    EXPECT_TRUE(unplugged_) << "no module of the microphone";
  }
  ~Unplugged() { plug_in(); }
  void plug_in() {
    if (!unplugged_) return;
    unplugged_ = false;
    EXPECT_TRUE(
        run({"pactl", "load-module", "module-remap-source", "master=" + env("KIVO_TEST_MIC_FEED") + ".monitor",
             "source_name=" + env("KIVO_TEST_MIC"), "source_properties=device.description=Kivo-Test-Microphone"}));
    for (int i = 0; i < 600; ++i) {
      if (output_of({"pactl", "list", "short", "sources"}).find("\t" + env("KIVO_TEST_MIC") + "\t") !=
          std::string::npos)
        break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(run({"pactl", "set-default-source", env("KIVO_TEST_MIC")}));
  }

 private:
  bool unplugged_ = false;
};

TEST_F(CaptureEventsOnTheSoundServer,
       TheOnlyMicrophoneUnpluggedOnTheDefaultIsAGapNeverTheSpeakersAndIsTakenAgainOnceBack) {
  // The other party (1000 Hz) plays through the speakers, the user (440 Hz) into the
  // microphone all along; the microphone is unplugged 2 s in, which leaves the server only the
  // monitors of its outputs to make the default input, and plugged in again 5 s in.
  kivo::testing::TempDir dir;
  auto tone = [&](int hz) {
    const auto file = dir / ("tone_" + std::to_string(hz) + ".wav");
    EXPECT_TRUE(run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", file.string(), "synth", "11", "sine",
                     std::to_string(hz), "vol", "0.5"}));
    return file;
  };
  const auto party = tone(1000);
  const auto user = tone(440);
  AudioCapture capture(dir / kSystemWavFile, dir / kMicWavFile, env("KIVO_TEST_SPEAKER"), std::nullopt,
                       platform::system_audio());
  ASSERT_TRUE(capture.start());
  double back = 0;
  {
    testing::Player other(env("KIVO_TEST_SPEAKER"), party);
    testing::Player voice(env("KIVO_TEST_MIC_FEED"), user);
    const auto began = std::chrono::steady_clock::now();
    wait_until(began, 2000ms);
    {
      Unplugged mic;
      wait_until(began, 5000ms);
      mic.plug_in();
    }
    back = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    wait_until(began, 9000ms);
  }
  ASSERT_TRUE(capture.stop());
  std::string told;
  for (const auto& g : capture.gaps()) {
    told += fmt::format("{} {} '{}' {:.3f} to {:.3f}; ", g.track == Track::System ? "system" : "mic",
                        gap_cause_name(g.cause), g.detail, g.start_seconds, g.end_seconds.value_or(-1));
  }
  auto mic = testing::read_first_channel(dir / kMicWavFile);
  ASSERT_FALSE(mic.samples.empty());
  // Never the other party's sound on the microphone track.
  EXPECT_EQ(seconds_of_tone(mic, 1000), 0.0) << told;
  const auto gaps = capture.gaps();
  const auto gap = std::ranges::find_if(gaps, [](const TrackGap& g) {
    return g.track == Track::Mic && g.cause == GapCause::DeviceLost && g.detail == "no microphone";
  });
  ASSERT_NE(gap, gaps.end()) << told;
  ASSERT_TRUE(gap->end_seconds) << told;
  EXPECT_LT(*gap->end_seconds, back + 1.5) << told;
  // The user again once the microphone is back, to the end (the last moments aside, where the
  // player has ended).
  const double end = static_cast<double>(mic.samples.size()) / mic.rate - 1.0;
  EXPECT_GE(seconds_of_tone(mic, 440, *gap->end_seconds + 0.05, end), end - *gap->end_seconds - 0.15) << told;
  EXPECT_GE(seconds_of_tone(mic, 440, 1.0, gap->start_seconds - 0.05), gap->start_seconds - 1.15) << told;
}

// Whether the sound system's streams tell each packet's capture time (PipeWire's own stream
// times do; libpulse on pipewire-pulse cannot): only then can the sound after a server held up
// for seconds be placed where it was captured.
bool streams_tell_capture_times() {
  auto system = platform::system_audio();
  auto endpoint = system->open_endpoint(platform::AudioDirection::Output, env("KIVO_TEST_SPEAKER"));
  if (!endpoint) return false;
  auto stream = system->open_stream(*endpoint);
  if (!stream || !(*stream)->start()) return false;
  bool told = false;
  for (int i = 0; i < 400; ++i) {
    auto pending = (*stream)->next_packet_frames();
    if (!pending) break;
    if (*pending == 0) {
      (*stream)->sleep_for(5ms);
      continue;
    }
    auto packet = (*stream)->get_packet();
    told = packet && packet->captured.has_value();
    (void)(*stream)->release_packet();
    break;
  }
  (*stream)->stop();
  return told;
}

TEST_F(CaptureEventsOnTheSoundServer, ANamedMicrophoneReturnedThreeTimesHasEachClickInPlaceNeverLaterWithEachReturn) {
  // A microphone of its own (a source remapped from the speakers' monitor, so it hears what the
  // system track hears) is unplugged for a second three times while a click plays every second;
  // the system track records the speakers by name throughout. Quiet, then with every core busy.
  const std::string speakers = env("KIVO_TEST_SPEAKER");
  const std::string name = "kivo_events_mic";
  const bool placed = streams_tell_capture_times();
  for (bool loaded : {false, true}) {
    kivo::testing::TempDir dir;
    const auto train = dir / "clicks.wav";
    ASSERT_TRUE(testing::make_click_train(train, 13));
    auto load_mic = [&] {
      auto index = output_of({"pactl", "load-module", "module-remap-source", "master=" + speakers + ".monitor",
                              "source_name=" + name, "source_properties=device.description=Kivo-Events-Microphone"});
      while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
      EXPECT_FALSE(index.empty());
      for (int i = 0; i < 600; ++i) {
        if (output_of({"pactl", "list", "short", "sources"}).find("\t" + name + "\t") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
      }
      return index;
    };
    std::string index = load_mic();
    std::optional<Stress> stress;
    if (loaded) stress.emplace();
    AudioCapture capture(dir / kSystemWavFile, dir / kMicWavFile, speakers, name, platform::system_audio());
    ASSERT_TRUE(capture.start());
    {
      testing::Player clicks(speakers, train);
      const auto began = std::chrono::steady_clock::now();
      for (int k = 0; k < 3; ++k) {
        wait_until(began, std::chrono::milliseconds(2200 + 3000 * k));
        EXPECT_TRUE(run({"pactl", "unload-module", index}));
        wait_until(began, std::chrono::milliseconds(3200 + 3000 * k));
        index = load_mic();
      }
      ASSERT_TRUE(clicks.finish(60s));
    }
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(capture.stop());
    stress.reset();
    EXPECT_TRUE(run({"pactl", "unload-module", index}));
    std::string told;
    for (const auto& g : capture.gaps()) {
      told += fmt::format("{} {} {:.3f} to {:.3f}; ", g.track == Track::System ? "system" : "mic",
                          gap_cause_name(g.cause), g.start_seconds, g.end_seconds.value_or(-1));
    }
    const auto sys = testing::click_onsets(testing::read_first_channel(dir / kSystemWavFile));
    const auto mic = testing::click_onsets(testing::read_first_channel(dir / kMicWavFile));
    ASSERT_GE(sys.size(), 12u) << told;
    // Each click the microphone track holds sits where the system track has it; after each
    // return it is never later than after the return before.
    std::vector<double> apart;
    for (double t : mic) {
      const double s = *std::ranges::min_element(sys, {}, [&](double u) { return std::abs(u - t); });
      apart.push_back(t - s);
    }
    std::cout << "[ MEASURE  ] " << (loaded ? "every core busy" : "quiet")
              << ": microphone click minus system click, s: " << ::testing::PrintToString(apart) << "\n";
    // A new libpulse stream's first frames are older than the server's timing report says, by
    // an age that differs from stream to stream: only a stream that tells each packet's capture
    // time can be held to its place after a return.
    if (!placed) {
      std::cout
          << "[ NOTE     ] the streams do not tell their packets' capture times: placement is measured, not held\n";
      continue;
    }
    const double limit = loaded ? 0.050 : 0.020;
    for (double a : apart) {
      EXPECT_LT(std::abs(a), limit) << "loaded " << loaded << ": " << ::testing::PrintToString(apart) << "; " << told;
    }
    for (std::size_t k = 1; k < apart.size(); ++k) {
      EXPECT_LE(apart[k], apart[k - 1] + 0.010) << "later with a return: " << ::testing::PrintToString(apart);
    }
    EXPECT_GE(mic.size(), 8u) << told;
  }
}

TEST_F(CaptureEventsOnTheSoundServer, AServerFrozenForSecondsIsAStalledGapWhereTheZerosAre) {
  // Where the streams cannot tell it, the sound after the return is placed by the server's
  // timing report, which is off by up to 90 ms then: its place is not held against the track.
  const bool placed = streams_tell_capture_times();
  if (!placed)
    std::cout << "[ NOTE     ] the streams do not tell their packets' capture times: the sound after the return is not "
                 "held to its place\n";
  // PipeWire and pipewire-pulse are stopped (SIGSTOP) 2.5 s in for 6 s while a click plays
  // every second: each track is a gap of cause ServerStalled where it holds zeros, and the
  // clicks after sit a second apart from those before.
  std::string pulse_pid;
  std::ifstream(env("KIVO_TEST_PULSE_PID_FILE")) >> pulse_pid;
  const auto pipewire = pipewire_pid();
  ASSERT_FALSE(pulse_pid.empty());
  ASSERT_TRUE(pipewire);
  const std::string speakers = env("KIVO_TEST_SPEAKER");
  log::Capture logs;
  kivo::testing::TempDir dir;
  const auto train = dir / "clicks.wav";
  ASSERT_TRUE(testing::make_click_train(train, 14));
  // A faint noise beside the clicks, so that the only zeros in a track are the capture's.
  const auto noise = dir / "noise.wav";
  ASSERT_TRUE(run(
      {"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", noise.string(), "synth", "16", "whitenoise", "vol", "0.02"}));
  AudioCapture capture(dir / kSystemWavFile, dir / kMicWavFile, std::nullopt, speakers + ".monitor",
                       platform::system_audio());
  ASSERT_TRUE(capture.start());
  {
    testing::Player floor(speakers, noise);
    testing::Player clicks(speakers, train);
    const auto began = std::chrono::steady_clock::now();
    wait_until(began, 2500ms);
    const std::string pw = std::to_string(*pipewire);
    ASSERT_TRUE(run({"kill", "-STOP", pw, pulse_pid}));
    std::this_thread::sleep_for(6s);
    ASSERT_TRUE(run({"kill", "-CONT", pw, pulse_pid}));
    ASSERT_TRUE(clicks.finish(60s));
    ASSERT_TRUE(floor.finish(30s));
  }
  std::this_thread::sleep_for(500ms);
  auto stopped = capture.stop();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_TRUE(capture.faults().empty());
  std::string told;
  for (const auto& r : logs.records()) {
    if (r.target == "kivo_lib::audio::capture") told += r.message + "; ";
  }
  for (const auto& g : capture.gaps()) {
    told += fmt::format("{} {} {:.3f} to {:.3f}; ", g.track == Track::System ? "system" : "mic",
                        gap_cause_name(g.cause), g.start_seconds, g.end_seconds.value_or(-1));
  }
  std::array<std::vector<double>, 2> resumed;  // the clicks after the gap, of each track
  for (const auto& [file, which] : {std::pair{kSystemWavFile, Track::System}, std::pair{kMicWavFile, Track::Mic}}) {
    auto track = testing::read_first_channel(dir / file);
    std::vector<TrackGap> stalls;
    for (const auto& g : capture.gaps()) {
      if (g.track == which && g.cause == GapCause::ServerStalled && g.end_seconds &&
          *g.end_seconds - g.start_seconds > 1.0)
        stalls.push_back(g);
    }
    ASSERT_EQ(stalls.size(), 1u) << file << ": " << told;
    const auto& gap = stalls.front();
    // The stretch of zeros around the stated gap.
    const auto inside = static_cast<std::size_t>((gap.start_seconds + *gap.end_seconds) / 2 * track.rate);
    ASSERT_LT(inside, track.samples.size()) << file;
    ASSERT_EQ(track.samples[inside], 0.0f) << file << ": " << told;
    std::size_t from = inside, to = inside;
    while (from > 0 && track.samples[from - 1] == 0.0f) --from;
    while (to < track.samples.size() && track.samples[to] == 0.0f) ++to;
    EXPECT_NEAR(gap.start_seconds, static_cast<double>(from) / track.rate, 0.05) << file << ": " << told;
    EXPECT_NEAR(*gap.end_seconds, static_cast<double>(to) / track.rate, 0.05) << file << ": " << told;
    // The gap's edges are frame counts stored as seconds: rounded back to the frame they name.
    for (auto i = static_cast<std::size_t>(std::llround(gap.start_seconds * track.rate));
         i < std::min(track.samples.size(), static_cast<std::size_t>(std::llround(*gap.end_seconds * track.rate)));
         ++i) {
      ASSERT_EQ(track.samples[i], 0.0f) << file << ": sound in the gap at " << i / track.rate << " s; " << told;
    }
    EXPECT_GT(*gap.end_seconds - gap.start_seconds, 4.0) << file << ": " << told;
    if (!placed) continue;
    // The clicks after the server came back keep a second's step among themselves.
    const auto onsets = testing::click_onsets(track);
    std::vector<double> after;
    std::ranges::copy_if(onsets, std::back_inserter(after), [&](double t) { return t > *gap.end_seconds + 0.05; });
    ASSERT_GE(after.size(), 3u) << file << ": " << ::testing::PrintToString(onsets) << "; " << told;
    resumed[which == Track::System ? 0 : 1] = after;
    for (std::size_t k = 1; k < after.size(); ++k) {
      EXPECT_NEAR(after[k] - after[k - 1], 1.0, 0.010)
          << file << ": " << ::testing::PrintToString(after) << "; " << told;
    }
  }
  // Both tracks record the speakers: each click after the return in the same place on both.
  for (double t : resumed[0]) {
    auto nearest = std::ranges::min_element(resumed[1], {}, [&](double u) { return std::abs(u - t); });
    ASSERT_NE(nearest, resumed[1].end());
    EXPECT_NEAR(*nearest, t, 0.020) << ::testing::PrintToString(resumed[0]) << " against "
                                    << ::testing::PrintToString(resumed[1]) << "; " << told;
  }
}

}  // namespace
}  // namespace kivo::audio
