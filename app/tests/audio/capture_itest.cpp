// The capture on the real sound server of the test desktop: a tone played into the virtual
// speakers is the system track, a tone played into the microphone's feed is the mic track.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numbers>
#include <span>
#include <thread>

#include "../live/recording_feeder.h"
#include "audio/capture.h"
#include "click_train.h"
#include "live/tap.h"
#include "platform/process.h"
#include "storage/recording.h"
#include "support/cpu_load.h"
#include "support/test_support.h"
#include "util/log.h"
#include "util/text.h"
#include "wav_read.h"

namespace kivo::audio {
namespace {

using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool in_desktop() { return !env("KIVO_TEST_SPEAKER").empty() && !env("KIVO_TEST_MIC").empty(); }

std::string run(std::vector<std::string> argv) {
  platform::Command cmd{argv.front(), {argv.begin() + 1, argv.end()}, {}};
  auto out = platform::run_collect(cmd, 30s);
  EXPECT_TRUE(out && out->status.success())
      << argv.front() << ": " << (out ? out->stdout_data : out.error().to_string());
  return out ? out->stdout_data : "";
}

// A tone file of `seconds` at half of full scale.
std::filesystem::path tone(const kivo::testing::TempDir& dir, int hz, int seconds) {
  auto path = dir / ("tone_" + std::to_string(hz) + ".wav");
  run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", path.string(), "synth", std::to_string(seconds), "sine",
       std::to_string(hz), "vol", "0.5"});
  return path;
}

struct Player {
  std::optional<platform::ChildProcess> child;
  Player(const std::string& sink, const std::filesystem::path& file) {
    // A second of sound held by the server: a player the load keeps from its turn for a moment
    // would leave a hole in what is played, which no recorder of it could hear.
    auto c = platform::spawn(platform::Command{"paplay", {"-d", sink, "--latency-msec=1000", file.string()}, {}});
    EXPECT_TRUE(c) << c.error().to_string();
    if (c) child.emplace(std::move(*c));
  }
  ~Player() {
    if (child) {
      child->kill();
      child->wait();
    }
  }
};

// One channel of the loudest second of a track.
std::vector<float> loudest_second(const testing::Wav& w) {
  const std::size_t rate = static_cast<std::size_t>(w.rate);
  const std::size_t ch = static_cast<std::size_t>(w.channels);
  std::vector<float> best;
  double best_energy = -1.0;
  for (std::size_t start = 0; start + rate <= w.frames; start += rate / 4) {
    std::vector<float> part(rate);
    double energy = 0.0;
    for (std::size_t i = 0; i < rate; ++i) {
      part[i] = w.samples[(start + i) * ch];
      energy += part[i] * part[i];
    }
    if (energy > best_energy) {
      best_energy = energy;
      best = std::move(part);
    }
  }
  return best;
}

double rms(const std::vector<float>& x) {
  double e = 0.0;
  for (float v : x) e += v * v;
  return x.empty() ? 0.0 : std::sqrt(e / x.size());
}

// Amplitude of the component at `hz` (Goertzel), relative to full scale.
double amplitude_at(const std::vector<float>& x, double hz, double rate) {
  const double w = 2 * std::numbers::pi * hz / rate;
  double re = 0.0, im = 0.0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    re += x[n] * std::cos(w * n);
    im -= x[n] * std::sin(w * n);
  }
  return 2.0 * std::hypot(re, im) / x.size();
}

// Sign changes counted with a little hysteresis, so the faint ringing of a short dropout in the
// player is not taken for a tone.
double zero_crossing_hz(const std::vector<float>& x, double rate) {
  std::size_t crossings = 0;
  int sign = 0;
  for (float v : x) {
    const int s = v > 0.05f ? 1 : v < -0.05f ? -1 : sign;
    if (sign != 0 && s != sign) ++crossings;
    sign = s;
  }
  return crossings / 2.0 / (x.size() / rate);
}

// Whether a stretch holds a run of digital silence: the capture's pads, never part of a tone.
bool holds_a_pad(std::span<const float> x) {
  std::size_t run = 0;
  for (float v : x) {
    run = v == 0.0f ? run + 1 : 0;
    if (run >= 16) return true;
  }
  return false;
}

// The median of a measure over the 100 ms pieces of a stretch. A track kept on the clock under
// load holds short pads of silence where the sound server fell behind; the pieces with one are
// left out.
template <class Measure>
double median_over_pieces(const std::vector<float>& x, double rate, Measure measure) {
  const auto piece = static_cast<std::size_t>(rate / 10);
  std::vector<double> values;
  for (std::size_t at = 0; at + piece <= x.size(); at += piece) {
    std::vector<float> part(x.begin() + at, x.begin() + at + piece);
    if (!holds_a_pad(part)) values.push_back(measure(part));
  }
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

void expect_tone(const std::vector<float>& x, double rate, double hz, double other_hz, const char* track) {
  ASSERT_FALSE(x.empty()) << track;
  auto median = [&](auto measure) { return median_over_pieces(x, rate, measure); };
  EXPECT_NEAR(median([&](const auto& p) { return zero_crossing_hz(p, rate); }), hz, hz * 0.02) << track;
  EXPECT_NEAR(rms(x), 0.5 / std::sqrt(2.0), 0.08) << track;
  EXPECT_NEAR(median([&](const auto& p) { return amplitude_at(p, hz, rate); }), 0.5, 0.1) << track;
  EXPECT_LT(median([&](const auto& p) { return amplitude_at(p, other_hz, rate); }), 0.005)
      << track << " hears " << other_hz << " Hz";
}

class CaptureOnTheSoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_desktop()) GTEST_SKIP() << "needs scripts/desktop-env.sh";
  }
};

TEST_F(CaptureOnTheSoundServer, ListsTheVirtualDevicesWithTheirDescriptionsAndDefaults) {
  auto list = enumerate_audio_devices(*platform::system_audio());
  ASSERT_TRUE(list) << list.error().to_string();
  auto find = [&](const std::string& id) -> const AudioDeviceInfo* {
    for (const auto& d : *list) {
      if (d.id == id) return &d;
    }
    return nullptr;
  };
  const auto* speaker = find(env("KIVO_TEST_SPEAKER"));
  const auto* mic = find(env("KIVO_TEST_MIC"));
  const auto* feed = find(env("KIVO_TEST_MIC_FEED"));
  ASSERT_TRUE(speaker && mic && feed);
  EXPECT_EQ(*speaker, (AudioDeviceInfo{env("KIVO_TEST_SPEAKER"), "Kivo-Test-Speakers", "output", true}));
  EXPECT_EQ(*mic, (AudioDeviceInfo{env("KIVO_TEST_MIC"), "Kivo-Test-Microphone", "input", true}));
  EXPECT_EQ(*feed, (AudioDeviceInfo{env("KIVO_TEST_MIC_FEED"), "Kivo-Test-Microphone-Feed", "output", false}));
  bool outputs_done = false;
  for (const auto& d : *list) {
    if (d.kind == "input") outputs_done = true;
    EXPECT_EQ(d.kind, outputs_done ? "input" : "output") << "outputs come first";
    EXPECT_FALSE(d.kind == "input" && d.id.ends_with(".monitor")) << "monitors are not microphones: " << d.id;
  }
}

TEST_F(CaptureOnTheSoundServer, RecordsWhatIsPlayedAndWhatTheMicrophoneHearsAsSeparateTracks) {
  kivo::testing::TempDir dir;
  const auto low = tone(dir, 440, 8);
  const auto high = tone(dir, 1000, 8);
  auto system_format = platform::system_audio()->open_endpoint(platform::AudioDirection::Output, std::nullopt);
  auto mic_format = platform::system_audio()->open_endpoint(platform::AudioDirection::Input, std::nullopt);
  ASSERT_TRUE(system_format && mic_format);

  auto system_live = std::make_shared<live::testing::FeederLog>();
  auto mic_live = std::make_shared<live::testing::FeederLog>();
  AudioCapture capture(dir / kSystemWavFile, dir / kMicWavFile, std::nullopt, std::nullopt, platform::system_audio());
  capture.set_taps(std::make_unique<live::LiveTaps>(live::testing::recording_feeder(system_live),
                                                    live::testing::recording_feeder(mic_live)));
  {
    Player speakers(env("KIVO_TEST_SPEAKER"), low);
    Player voice(env("KIVO_TEST_MIC_FEED"), high);
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(capture.start());
    std::this_thread::sleep_for(3s);
    auto stopped = capture.stop();
    ASSERT_TRUE(stopped) << stopped.error().to_string();
  }

  auto sys = testing::read_wav(dir / kSystemWavFile);
  auto mic = testing::read_wav(dir / kMicWavFile);
  ASSERT_TRUE(sys.ok && mic.ok);
  EXPECT_EQ(sys.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
  EXPECT_EQ(sys.rate, static_cast<int>(system_format->format.rate));
  EXPECT_EQ(sys.channels, system_format->format.channels);
  EXPECT_EQ(mic.rate, static_cast<int>(mic_format->format.rate));
  EXPECT_EQ(mic.channels, mic_format->format.channels);
  EXPECT_NEAR(static_cast<double>(sys.frames) / sys.rate, 3.0, 0.6);
  EXPECT_NEAR(static_cast<double>(mic.frames) / mic.rate, 3.0, 0.6);
  expect_tone(loudest_second(sys), sys.rate, 440, 1000, "system");
  expect_tone(loudest_second(mic), mic.rate, 1000, 440, "mic");

  // The live side got the same sound at 16 kHz, and each feeder was finished once.
  EXPECT_EQ(system_live->finishes.load(), 1);
  EXPECT_EQ(mic_live->finishes.load(), 1);
  std::vector<float> live_system;
  for (const auto& c : system_live->snapshot())
    live_system.insert(live_system.end(), c.samples.begin(), c.samples.end());
  EXPECT_NEAR(static_cast<double>(live_system.size()), sys.frames / (sys.rate / 16000.0), 1.0);
  ASSERT_GT(live_system.size(), 24000u);
  std::vector<float> middle(live_system.begin() + 4000, live_system.begin() + 20000);
  expect_tone(middle, 16000, 440, 1000, "live system");
}

// Where a track first gets loud, in seconds from its start; negative when it never does.
double first_loud_second(const testing::Wav& w) {
  for (std::size_t i = 0; i < w.samples.size(); ++i) {
    if (std::abs(w.samples[i]) > 0.3f) return static_cast<double>(i / w.channels) / w.rate;
  }
  return -1.0;
}

TEST_F(CaptureOnTheSoundServer, AClickPlayedIntoBothTracksAtOnceLinesUpInBothAlsoUnderLoad) {
  kivo::testing::TempDir dir;
  const auto click = dir / "click.wav";
  run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", click.string(), "synth", "0.01", "square", "1000", "vol",
       "0.9", "pad", "0.3", "0.3"});
  // The microphone track records what the speakers play, as the system track does: the click
  // reaches both at the same instant, so any distance between them is the capture's own.
  const std::string monitor = env("KIVO_TEST_SPEAKER") + ".monitor";
  for (bool loaded : {false, true}) {
    std::optional<kivo::testing::CpuLoad> load;
    if (loaded) load.emplace();
    AudioCapture capture(dir / kSystemWavFile, dir / kMicWavFile, std::nullopt, monitor, platform::system_audio());
    ASSERT_TRUE(capture.start());
    std::this_thread::sleep_for(1s);
    {
      Player player(env("KIVO_TEST_SPEAKER"), click);
      player.child->wait_for(10s);
    }
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(capture.stop());
    load.reset();
    auto sys = testing::read_wav(dir / kSystemWavFile);
    auto mic = testing::read_wav(dir / kMicWavFile);
    ASSERT_TRUE(sys.ok && mic.ok);
    const double at_sys = first_loud_second(sys);
    const double at_mic = first_loud_second(mic);
    std::string gaps;
    for (const auto& g : capture.gaps()) gaps += fmt::format(" {} from {:.3f} s;", g.detail, g.start_seconds);
    ASSERT_GT(at_sys, 0.5) << "under load " << loaded << ", the microphone's at " << at_mic << ", gaps:" << gaps;
    ASSERT_GT(at_mic, 0.5) << "under load " << loaded << ", the system's at " << at_sys << ", gaps:" << gaps;
    EXPECT_NEAR(at_mic, at_sys, 0.030) << "under load " << loaded;
  }
}

// The sound server as the capture sees it, with every packet it hands over written down too:
// what each direction's stream delivered, in order, holes as zeros (the first channel).
class Overheard final : public platform::AudioSystem {
 public:
  explicit Overheard(std::shared_ptr<platform::AudioSystem> real) : real_(std::move(real)) {}

  std::vector<float> delivered(platform::AudioDirection direction) const {
    std::lock_guard g(mutex_);
    return direction == platform::AudioDirection::Output ? output_ : input_;
  }

  std::expected<platform::AudioEndpointList, platform::SystemError> list_endpoints() override {
    return real_->list_endpoints();
  }
  std::expected<platform::AudioEndpoint, platform::SystemError> open_endpoint(
      platform::AudioDirection direction, const std::optional<std::string>& id) override {
    return real_->open_endpoint(direction, id);
  }
  std::expected<std::unique_ptr<platform::AudioStream>, platform::AudioOpenError> open_stream(
      const platform::AudioEndpoint& endpoint) override {
    auto stream = real_->open_stream(endpoint);
    if (!stream) return std::unexpected(stream.error());
    auto& into = endpoint.direction == platform::AudioDirection::Output ? output_ : input_;
    return std::make_unique<Stream>(std::move(*stream), endpoint.format.channels, mutex_, into);
  }
  std::chrono::nanoseconds now() override { return real_->now(); }

 private:
  struct Stream final : platform::AudioStream {
    Stream(std::unique_ptr<platform::AudioStream> real, std::size_t channels, std::mutex& mutex,
           std::vector<float>& into)
        : real(std::move(real)), channels(channels), mutex(mutex), into(into) {}
    std::expected<void, platform::SystemError> start() override { return real->start(); }
    std::expected<std::uint32_t, platform::SystemError> next_packet_frames() override {
      return real->next_packet_frames();
    }
    std::expected<platform::AudioPacket, platform::SystemError> get_packet() override {
      auto p = real->get_packet();
      if (p) packet = *p;
      return p;
    }
    std::expected<void, platform::SystemError> release_packet() override {
      {
        std::lock_guard g(mutex);
        for (std::uint32_t f = 0; f < packet.frames; ++f) {
          into.push_back(packet.silent || packet.samples.empty() ? 0.0f : packet.samples[f * channels]);
        }
      }
      return real->release_packet();
    }
    void stop() override { real->stop(); }
    std::optional<std::chrono::nanoseconds> pending_capture_time() override { return real->pending_capture_time(); }
    bool device_suspended() override { return real->device_suspended(); }
    platform::AudioLoss loss() override { return real->loss(); }
    std::optional<std::string> default_endpoint() override { return real->default_endpoint(); }
    std::chrono::nanoseconds now() override { return real->now(); }
    void sleep_for(std::chrono::nanoseconds d) override { real->sleep_for(d); }

    std::unique_ptr<platform::AudioStream> real;
    std::size_t channels;
    std::mutex& mutex;
    std::vector<float>& into;
    platform::AudioPacket packet;
  };

  std::shared_ptr<platform::AudioSystem> real_;
  mutable std::mutex mutex_;
  std::vector<float> output_, input_;
};

// Where a run of samples first gets loud.
std::ptrdiff_t first_loud(std::span<const float> x) {
  auto it = std::find_if(x.begin(), x.end(), [](float v) { return std::abs(v) > 0.3f; });
  return it == x.end() ? -1 : it - x.begin();
}

// Each click an independent recorder heard paired with the click of a track in its place: the
// two lined up the one way most of their clicks meet (the steps of the train differ, so a way
// off by a click or more meets few), each pair (track, reference) within `within` of it.
std::vector<std::pair<double, double>> paired_clicks(const std::vector<double>& track,
                                                     const std::vector<double>& reference, double within) {
  std::vector<std::pair<double, double>> best;
  for (double t : track) {
    for (double r : reference) {
      const double apart = t - r;
      std::vector<std::pair<double, double>> pairs;
      for (double e : reference) {
        const auto near = std::ranges::min_element(track, {}, [&](double x) { return std::abs(x - e - apart); });
        if (std::abs(*near - e - apart) < within) pairs.emplace_back(*near, e);
      }
      if (pairs.size() > best.size()) best = std::move(pairs);
    }
  }
  return best;
}

TEST_F(CaptureOnTheSoundServer, UnderLoadEachTrackHoldsAllTheServerDeliveredInOrderAsAnIndependentRecorderHearsIt) {
  // Clicks at uneven steps into the speakers and into the microphone, with half the cores busy
  // and the capture's threads kept on those: the sound server hands the sound over late and in
  // bursts, and the capture waits its turn behind a spinner. The players and the independent
  // recorders run on the other half, so what plays the sound and what it is held against are
  // not kept from theirs.
  const auto [loaded_cores, sound_cores] = kivo::testing::split_cores(kivo::testing::allowed_cores());
  // The capture's threads, and the sound server's connection made for it, start from this one.
  kivo::testing::PinnedTo capture_side(loaded_cores);
  kivo::testing::TempDir dir;
  const std::vector<double> steps{1.0, 0.7, 1.15, 0.85, 1.3,  0.7, 1.0, 1.3,  0.85, 1.15,
                                  0.7, 1.3, 1.0,  0.85, 1.15, 0.7, 1.3, 0.85, 1.0};
  const std::size_t clicks = steps.size() + 1;
  const auto train = dir / "clicks.wav";
  ASSERT_TRUE(testing::make_click_train(train, steps));
  auto sound = std::make_shared<Overheard>(platform::system_audio());
  auto system_endpoint = sound->open_endpoint(platform::AudioDirection::Output, std::nullopt);
  auto mic_endpoint = sound->open_endpoint(platform::AudioDirection::Input, std::nullopt);
  ASSERT_TRUE(system_endpoint && mic_endpoint);
  std::optional<kivo::testing::CpuLoad> load(std::in_place, loaded_cores);
  std::optional<testing::Parec> system_reference, mic_reference;
  {
    kivo::testing::PinnedTo sound_side(sound_cores);
    system_reference.emplace(system_endpoint->source, system_endpoint->format, dir / "system.raw");
    mic_reference.emplace(mic_endpoint->source, mic_endpoint->format, dir / "mic.raw");
  }
  ASSERT_TRUE(system_reference->wait_until_recording(30s) && mic_reference->wait_until_recording(30s));
  AudioCapture capture(dir / kSystemWavFile, dir / kMicWavFile, std::nullopt, std::nullopt, sound);
  ASSERT_TRUE(capture.start());
  std::this_thread::sleep_for(500ms);
  {
    std::optional<Player> speakers, voice;
    {
      kivo::testing::PinnedTo sound_side(sound_cores);
      speakers.emplace(env("KIVO_TEST_SPEAKER"), train);
      voice.emplace(env("KIVO_TEST_MIC_FEED"), train);
    }
    ASSERT_TRUE(speakers->child->wait_for(60s) && voice->child->wait_for(60s));
  }
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(system_reference->running() && mic_reference->running());
  ASSERT_TRUE(capture.stop());
  const struct {
    const char* name;
    testing::Heard track, reference;
    std::vector<float> delivered;
  } tracks[] = {
      {"system", testing::read_first_channel(dir / kSystemWavFile), system_reference->stop(),
       sound->delivered(platform::AudioDirection::Output)},
      {"mic", testing::read_first_channel(dir / kMicWavFile), mic_reference->stop(),
       sound->delivered(platform::AudioDirection::Input)},
  };
  load.reset();
  for (const auto& t : tracks) {
    // Every frame the server delivered is on the track, in order, with nothing in between.
    const std::ptrdiff_t offset = first_loud(t.track.samples) - first_loud(t.delivered);
    ASSERT_GE(first_loud(t.delivered), 0) << t.name;
    ASSERT_LT(-offset, std::ssize(t.delivered) / 10) << t.name;  // frames from before the start are left out
    // The server goes on delivering until the stream is stopped; what it captured after the stop's
    // moment is not of the call, and is all the track may lack: a few packets.
    const std::ptrdiff_t kept =
        std::min<std::ptrdiff_t>(std::ssize(t.delivered), std::ssize(t.track.samples) - offset);
    ASSERT_GE(kept, std::ssize(t.delivered) - static_cast<std::ptrdiff_t>(t.track.rate / 5))
        << t.name << ": more of what the server delivered is missing at the end than came after the stop";
    std::size_t differing = 0;
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(0, -offset); i < kept; ++i) {
      if (t.track.samples[static_cast<std::size_t>(offset + i)] != t.delivered[static_cast<std::size_t>(i)]) {
        ++differing;
      }
    }
    EXPECT_EQ(differing, 0u) << t.name << " differs from what the server delivered";

    // Every click the independent recorder heard is on the track, in its place. A click neither
    // heard was not played (a player kept from its turn leaves a hole no recorder can hear); one
    // only the track has, the recorder lost.
    const auto heard = testing::click_onsets(t.track);
    const auto reference = testing::click_onsets(t.reference);
    const std::string both = ::testing::PrintToString(heard) + " against " + ::testing::PrintToString(reference);
    ASSERT_LE(heard.size(), clicks) << t.name << ": " << both;
    ASSERT_LE(reference.size(), clicks) << t.name << ": " << both;
    ASSERT_GE(reference.size(), clicks / 2)
        << t.name << ": the reference heard too little to hold the track against: " << both;
    const auto pairs = paired_clicks(heard, reference, 0.08);
    std::printf("[figures] %s: %zu of %zu clicks on the track, %zu heard by the reference, %zu by both\n", t.name,
                heard.size(), clicks, reference.size(), pairs.size());
    ASSERT_EQ(pairs.size(), reference.size())
        << t.name << ": a click the reference heard is not on the track: " << both;

    // The server hands each of its clients the same sound, though not quite the same time:
    // under load it slips a block of silence (5.3 ms) into one client's stream and not into
    // another's, so two independent recorders of one device part by a few of those between two
    // clicks. Zeros of the capture's own in place of late sound parted by tens of them.
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      EXPECT_NEAR((pairs[i].first - pairs[i - 1].first) * 1000.0, (pairs[i].second - pairs[i - 1].second) * 1000.0,
                  25.0)
          << t.name << " from the click at " << pairs[i - 1].second << " s to the one at " << pairs[i].second
          << " s of the reference: " << both;
    }
    EXPECT_NEAR((pairs.back().first - pairs.front().first) * 1000.0,
                (pairs.back().second - pairs.front().second) * 1000.0, 60.0)
        << t.name << ": " << both;
  }
}

// A module of the sound server loaded for a test, unloaded when it ends; it can be unloaded and
// loaded again with the same arguments (a device unplugged and plugged in).
class Module {
 public:
  explicit Module(std::vector<std::string> args) : args_(std::move(args)) { load(); }
  ~Module() { unload(); }
  void load() {
    std::vector<std::string> argv{"pactl", "load-module"};
    argv.insert(argv.end(), args_.begin(), args_.end());
    index_ = text::trim(run(argv));
    ASSERT_FALSE(index_.empty());
  }
  void unload() {
    if (index_.empty()) return;
    run({"pactl", "unload-module", index_});
    index_.clear();
  }

 private:
  std::vector<std::string> args_;
  std::string index_;
};

// Waits until the server lists a device of this kind ("sinks" or "sources") and name.
bool server_lists(const std::string& kind, const std::string& name) {
  for (int i = 0; i < 600; ++i) {
    platform::Command cmd{"pactl", {"list", "short", kind}, {}};
    auto out = platform::run_collect(cmd, 10s);
    if (out && out->status.success() && out->stdout_data.find("\t" + name + "\t") != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Sleeps until `at` after `since`.
void sleep_until(std::chrono::steady_clock::time_point since, std::chrono::milliseconds at) {
  std::this_thread::sleep_until(since + at);
}

double seconds_of(const testing::Heard& h) { return static_cast<double>(h.samples.size()) / h.rate; }

// What a test holds against a track that had a gap: it is the recording's length, digital
// silence all through the gap, and each click the other track has outside the gap (and, unless
// the track had other sound before, after it only) is on this one in the same place, the clicks
// after the gap among them.
void expect_gap_then_sound_in_place(const testing::Heard& track, const testing::Heard& reference, const TrackGap& gap,
                                    double recorded_seconds, const char* name, bool sound_before = true,
                                    const TrackGap* reference_gap = nullptr) {
  EXPECT_NEAR(seconds_of(track), recorded_seconds, 0.3) << name;
  EXPECT_NEAR(seconds_of(track), seconds_of(reference), 0.05) << name;
  ASSERT_TRUE(gap.end_seconds) << name;
  const auto from = static_cast<std::size_t>(gap.start_seconds * track.rate);
  const auto to = std::min(track.samples.size(), static_cast<std::size_t>(*gap.end_seconds * track.rate));
  ASSERT_LT(from, to) << name;
  std::size_t sound = 0;
  for (std::size_t i = from; i < to; ++i) sound += track.samples[i] != 0.0f;
  EXPECT_EQ(sound, 0u) << name << ": sound in the gap from " << gap.start_seconds << " to " << *gap.end_seconds;

  // What the reference missed in a gap of its own is not held against the track.
  auto clicks = testing::click_onsets(track);
  if (reference_gap && reference_gap->end_seconds) {
    std::erase_if(clicks, [&](double c) {
      return c > reference_gap->start_seconds - 0.05 && c < *reference_gap->end_seconds + 0.05;
    });
  }
  const auto expected = testing::click_onsets(reference);
  const std::string both = ::testing::PrintToString(clicks) + " against " + ::testing::PrintToString(expected) +
                           ", gap " + std::to_string(gap.start_seconds) + " to " + std::to_string(*gap.end_seconds);
  ASSERT_FALSE(clicks.empty()) << name << ": " << both;
  auto nearest = [](const std::vector<double>& among, double t) {
    return *std::ranges::min_element(among, {}, [&](double e) { return std::abs(e - t); });
  };
  // The tracks may record one sound by two ways (a monitor and a source remapped from it).
  const double apart = clicks.front() - nearest(expected, clicks.front());
  EXPECT_LT(std::abs(apart), 0.2) << name << ": " << both;
  // Every click of the undisturbed track clear of the gap is on this one, in its place; near
  // the gap's edges one may be either side of it.
  const double end = *gap.end_seconds;
  std::size_t clear = 0, edge = 0, after = 0;
  for (double e : expected) {
    const double t = e + apart;
    if (t > seconds_of(track) - 0.05 || (t > gap.start_seconds + 0.05 && t < end - 0.05)) continue;
    if (!sound_before && t < end - 0.05) continue;
    if (t > gap.start_seconds - 0.05 && t < end + 0.05) {
      ++edge;
      continue;
    }
    ++clear;
    after += t > end;
    EXPECT_NEAR((nearest(clicks, t) - t) * 1000.0, 0.0, 30.0) << name << " click at " << t << ": " << both;
  }
  EXPECT_GE(after, 1u) << name << ": the sound after the gap: " << both;
  EXPECT_GE(clicks.size(), clear) << name << ": " << both;
  EXPECT_LE(clicks.size(), clear + edge) << name << ": " << both;
}

TEST_F(CaptureOnTheSoundServer, ANamedDeviceThatGoesAwayIsSilenceUntilItIsBackThenRecordedInItsPlace) {
  // A click every second; the device is removed at 1.8 s and added again at 3.2 s. An output: a
  // sink the clicks play into, which both tracks record (its monitor is the microphone track's
  // device), each held against the other; the player goes with the sink, and another plays once
  // it is back. An input: a source remapped from the speakers' monitor, held against the system
  // track, which records the speakers undisturbed.
  const std::string speakers = env("KIVO_TEST_SPEAKER");
  const std::string gone = "kivo_itest_gone";
  for (bool output : {true, false}) {
    const char* name = output ? "output" : "input";
    kivo::testing::TempDir dir;
    const auto train = dir / "clicks.wav";
    ASSERT_TRUE(testing::make_click_train(train, 6));
    std::optional<Module> device;
    if (output) {
      device.emplace(std::vector<std::string>{"module-null-sink", "sink_name=" + gone,
                                              "sink_properties=device.description=Kivo-Test-Gone"});
    } else {
      device.emplace(std::vector<std::string>{"module-remap-source", "master=" + speakers + ".monitor",
                                              "source_name=" + gone,
                                              "source_properties=device.description=Kivo-Test-Gone"});
    }
    ASSERT_TRUE(server_lists("sources", output ? gone + ".monitor" : gone));
    const std::string played = output ? gone : speakers;
    auto capture = output ? std::make_unique<AudioCapture>(dir / kSystemWavFile, dir / kMicWavFile, gone,
                                                           gone + ".monitor", platform::system_audio())
                          : std::make_unique<AudioCapture>(dir / kSystemWavFile, dir / kMicWavFile, std::nullopt, gone,
                                                           platform::system_audio());
    const auto began = std::chrono::steady_clock::now();
    double removed = 0;
    double back = 0;
    ASSERT_TRUE(capture->start()) << name;
    {
      std::optional<Player> clicks(std::in_place, played, train);
      sleep_until(began, 1800ms);
      device->unload();
      // The server may take a moment to end what it recorded from there.
      removed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      sleep_until(began, 3200ms);
      device->load();
      ASSERT_TRUE(server_lists(output ? "sinks" : "sources", gone));
      // A busy server takes a while to make the device again; the track records it again once
      // it is there.
      back = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      if (output) {
        clicks.reset();
        clicks.emplace(played, train);
      }
      sleep_until(began, 6500ms);
    }
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    auto stopped = capture->stop();
    ASSERT_TRUE(stopped) << name << ": " << stopped.error().to_string();
    EXPECT_TRUE(capture->faults().empty()) << name;
    auto gaps = capture->gaps();
    std::ranges::sort(gaps, {}, &TrackGap::track);
    const std::vector<Track> lost = output ? std::vector{Track::System, Track::Mic} : std::vector{Track::Mic};
    ASSERT_EQ(gaps.size(), lost.size()) << name;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
      EXPECT_EQ(gaps[i].track, lost[i]) << name;
      EXPECT_EQ(gaps[i].cause, GapCause::DeviceLost) << name;
      EXPECT_TRUE(gaps[i].detail.ends_with("Kivo-Test-Gone")) << name << ": " << gaps[i].detail;
      EXPECT_GT(gaps[i].start_seconds, 1.7) << name;
      EXPECT_LT(gaps[i].start_seconds, removed + 0.8) << name << ": removed by " << removed;
      ASSERT_TRUE(gaps[i].end_seconds) << name;
      EXPECT_GT(*gaps[i].end_seconds, 3.1) << name;
      EXPECT_LT(*gaps[i].end_seconds, back + 0.8) << name << ": back by " << back;
    }
    auto sys = testing::read_first_channel(dir / kSystemWavFile);
    auto mic = testing::read_first_channel(dir / kMicWavFile);
    if (output) {
      expect_gap_then_sound_in_place(sys, mic, gaps[0], recorded, "output: system", true, &gaps[1]);
      expect_gap_then_sound_in_place(mic, sys, gaps[1], recorded, "output: microphone", true, &gaps[0]);
    } else {
      expect_gap_then_sound_in_place(mic, sys, gaps[0], recorded, name);
    }
  }
}

// The defaults of the test desktop, set again (and taken up by the session) when a test that
// changes them ends.
struct DefaultsBack {
  ~DefaultsBack() {
    run({"pactl", "set-default-sink", env("KIVO_TEST_SPEAKER")});
    run({"pactl", "set-default-source", env("KIVO_TEST_MIC")});
    for (int i = 0; i < 600; ++i) {
      auto list = platform::system_audio()->list_endpoints();
      if (list && list->default_output == env("KIVO_TEST_SPEAKER") && list->default_input == env("KIVO_TEST_MIC")) {
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the desktop's defaults did not come back";
  }
};

TEST_F(CaptureOnTheSoundServer, TheSystemDefaultFollowsTheServersDefaultFromTheMomentItChanges) {
  // Clicks play into headphones (a sink of another format) and come out of a headset microphone
  // (a source remapped from their monitor); at 1.5 s both become the defaults. A track on
  // "System Default" goes over to them then; the other track records the headphones by name
  // throughout, and the clicks line up in both. A named device stays where it is.
  const std::string headphones = "kivo_itest_headphones";
  for (bool output : {true, false}) {
    const char* name = output ? "output" : "input";
    kivo::testing::TempDir dir;
    const auto train = dir / "clicks.wav";
    ASSERT_TRUE(testing::make_click_train(train, 12));
    DefaultsBack defaults_back;
    Module sink({"module-null-sink", "sink_name=" + headphones, "rate=44100", "channels=1",
                 "sink_properties=device.description=Kivo-Test-Headphones"});
    Module source({"module-remap-source", "master=" + headphones + ".monitor", "source_name=kivo_itest_headset",
                   "source_properties=device.description=Kivo-Test-Headset"});
    ASSERT_TRUE(server_lists("sources", "kivo_itest_headset"));
    // The followed track and the one that records the headphones by name; a named track (the
    // microphone of the test desktop) beside them must not move.
    auto capture = output ? std::make_unique<AudioCapture>(dir / kSystemWavFile, dir / kMicWavFile, std::nullopt,
                                                           "kivo_itest_headset", platform::system_audio())
                          : std::make_unique<AudioCapture>(dir / kSystemWavFile, dir / kMicWavFile, headphones,
                                                           std::nullopt, platform::system_audio());
    const auto before = output ? platform::system_audio()->open_endpoint(platform::AudioDirection::Output, std::nullopt)
                               : platform::system_audio()->open_endpoint(platform::AudioDirection::Input, std::nullopt);
    ASSERT_TRUE(before);
    const auto began = std::chrono::steady_clock::now();
    double changed = 0;
    ASSERT_TRUE(capture->start()) << name;
    {
      Player clicks(headphones, train);
      sleep_until(began, 1500ms);
      const std::string made_default = output ? headphones : std::string("kivo_itest_headset");
      run({"pactl", output ? "set-default-sink" : "set-default-source", made_default});
      // The session takes a moment to make it the default streams go to, longer on a busy
      // machine: the change is its moment, and the call goes on for as long after it.
      auto is_default = [&] {
        auto list = platform::system_audio()->list_endpoints();
        return list && (output ? list->default_output : list->default_input) == made_default;
      };
      for (int i = 0; i < 600 && !is_default(); ++i) std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(is_default()) << name << ": the server did not make " << made_default << " the default in 30 s";
      changed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      sleep_until(began, std::max(4300ms, std::chrono::milliseconds(static_cast<int>(changed * 1000) + 2800)));
    }
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    auto stopped = capture->stop();
    ASSERT_TRUE(stopped) << name << ": " << stopped.error().to_string();
    const auto gaps = capture->gaps();
    ASSERT_EQ(gaps.size(), 1u) << name;
    EXPECT_EQ(gaps[0].track, output ? Track::System : Track::Mic) << name;
    EXPECT_EQ(gaps[0].cause, GapCause::DefaultChanged) << name;
    EXPECT_EQ(gaps[0].detail, before->description) << name;
    EXPECT_GT(gaps[0].start_seconds, 1.4) << name;
    EXPECT_LT(gaps[0].start_seconds, changed + 0.8) << name << ": changed by " << changed;
    ASSERT_TRUE(gaps[0].end_seconds);
    EXPECT_LT(*gaps[0].end_seconds - gaps[0].start_seconds, 0.2) << name << ": a short gap at most";
    auto followed = testing::read_wav(dir / (output ? kSystemWavFile : kMicWavFile));
    // The track keeps its format, whatever the new device's is.
    EXPECT_EQ(followed.rate, static_cast<int>(before->format.rate)) << name;
    EXPECT_EQ(followed.channels, before->format.channels) << name;
    auto sys = testing::read_first_channel(dir / kSystemWavFile);
    auto mic = testing::read_first_channel(dir / kMicWavFile);
    // Before the change the followed track holds the old default's silence, the clicks after.
    expect_gap_then_sound_in_place(output ? sys : mic, output ? mic : sys, gaps[0], recorded, name, false);
  }
}

TEST_F(CaptureOnTheSoundServer, BothTracksGoOnOnceTheSoundServerIsBackAfterItWentAway) {
  // pipewire-pulse is killed at 1.5 s; the desktop starts it again (with its devices) from 3 s
  // on. A click every second plays into the speakers before and after; the system track records
  // them on "System Default", the microphone track their monitor by name.
  const std::string pid_file = env("KIVO_TEST_PULSE_PID_FILE");
  const std::string hold = env("KIVO_TEST_PULSE_HOLD");
  ASSERT_FALSE(pid_file.empty() || hold.empty());
  auto read_pid = [&] {
    std::string pid;
    std::ifstream(pid_file) >> pid;
    return pid;
  };
  const std::string speakers = env("KIVO_TEST_SPEAKER");
  kivo::testing::TempDir dir;
  const auto train = dir / "clicks.wav";
  ASSERT_TRUE(testing::make_click_train(train, 3));
  AudioCapture capture(dir / kSystemWavFile, dir / kMicWavFile, std::nullopt, speakers + ".monitor",
                       platform::system_audio());
  const std::string killed = read_pid();
  ASSERT_FALSE(killed.empty());
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(capture.start());
  {
    Player clicks(speakers, train);
    sleep_until(began, 1500ms);
    std::ofstream(hold).put('\n');
    run({"kill", "-KILL", killed});
  }
  sleep_until(began, 3000ms);
  std::filesystem::remove(hold);
  for (int i = 0; i < 600 && (read_pid().empty() || read_pid() == killed); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(read_pid().empty() || read_pid() == killed) << "the sound server did not come back";
  const auto back = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  {
    Player clicks(speakers, train);
    ASSERT_TRUE(clicks.child->wait_for(30s));
  }
  const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  auto stopped = capture.stop();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_TRUE(capture.faults().empty());
  auto gaps = capture.gaps();
  std::ranges::sort(gaps, {}, &TrackGap::track);
  std::string told;
  for (const auto& g : gaps) {
    told += fmt::format("{} {} '{}' {} to {}; ", g.track == Track::System ? "system" : "mic", static_cast<int>(g.cause),
                        g.detail, g.start_seconds, g.end_seconds.value_or(-1));
  }
  // Each track's first gap is the server's; the system track on "System Default" may follow
  // the server's placeholder output while the desktop makes its speakers again, and then the
  // speakers: short gaps of its device of their own. The microphone track's device has its name.
  ASSERT_GE(gaps.size(), 2u) << told;
  ASSERT_EQ(gaps.front().track, Track::System) << told;
  ASSERT_EQ(gaps.back().track, Track::Mic) << told;
  ASSERT_EQ(std::ranges::count(gaps, Track::Mic, &TrackGap::track), 1) << told;
  TrackGap system_gap = gaps.front();
  for (const auto& gap : gaps) {
    const bool first = &gap == &gaps.front() || &gap == &gaps.back();
    if (first) {
      EXPECT_EQ(gap.cause, GapCause::ServerLost) << told;
    } else {
      // The placeholder output goes when the speakers come: the track lost it, or followed the
      // speakers made default first.
      EXPECT_TRUE(gap.cause == GapCause::DeviceLost || gap.cause == GapCause::DefaultChanged) << told;
    }
    ASSERT_TRUE(gap.end_seconds) << told;
    EXPECT_LT(*gap.end_seconds, back + 1.0) << told;
    if (!first) {
      system_gap.end_seconds = gap.end_seconds;
      continue;
    }
    EXPECT_EQ(gap.detail, "") << told;
    EXPECT_NEAR(gap.start_seconds, 1.5, 0.3) << told;
    EXPECT_GT(*gap.end_seconds, 3.0) << told;
  }
  auto sys = testing::read_first_channel(dir / kSystemWavFile);
  auto mic = testing::read_first_channel(dir / kMicWavFile);
  // Each track against the other: no click plays while the server is away, and those after it
  // came back sit where the other track has them.
  expect_gap_then_sound_in_place(sys, mic, system_gap, recorded, "system", true, &gaps.back());
  expect_gap_then_sound_in_place(mic, sys, gaps.back(), recorded, "mic", true, &system_gap);
}

}  // namespace
}  // namespace kivo::audio
