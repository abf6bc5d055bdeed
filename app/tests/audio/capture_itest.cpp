// The capture on the real sound server of the test desktop: a tone played into the virtual
// speakers is the system track, a tone played into the microphone's feed is the mic track.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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
    auto c = platform::spawn(platform::Command{"paplay", {"-d", sink, file.string()}, {}});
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
    ASSERT_GT(at_sys, 0.5) << "under load " << loaded;
    ASSERT_GT(at_mic, 0.5) << "under load " << loaded;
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

TEST_F(CaptureOnTheSoundServer, UnderLoadEachTrackHoldsAllTheServerDeliveredInOrderAsAnIndependentRecorderHearsIt) {
  // A click every second into the speakers and into the microphone, with every core busy: the
  // sound server hands the sound over late and in bursts.
  kivo::testing::TempDir dir;
  constexpr int kClicks = 20;
  const auto train = dir / "clicks.wav";
  ASSERT_TRUE(testing::make_click_train(train, kClicks));
  auto sound = std::make_shared<Overheard>(platform::system_audio());
  auto system_endpoint = sound->open_endpoint(platform::AudioDirection::Output, std::nullopt);
  auto mic_endpoint = sound->open_endpoint(platform::AudioDirection::Input, std::nullopt);
  ASSERT_TRUE(system_endpoint && mic_endpoint);
  std::optional<kivo::testing::CpuLoad> load(std::in_place);
  testing::Parec system_reference(system_endpoint->source, system_endpoint->format, dir / "system.raw");
  testing::Parec mic_reference(mic_endpoint->source, mic_endpoint->format, dir / "mic.raw");
  ASSERT_TRUE(system_reference.wait_until_recording(30s) && mic_reference.wait_until_recording(30s));
  AudioCapture capture(dir / kSystemWavFile, dir / kMicWavFile, std::nullopt, std::nullopt, sound);
  ASSERT_TRUE(capture.start());
  std::this_thread::sleep_for(500ms);
  {
    Player speakers(env("KIVO_TEST_SPEAKER"), train);
    Player voice(env("KIVO_TEST_MIC_FEED"), train);
    ASSERT_TRUE(speakers.child->wait_for(60s) && voice.child->wait_for(60s));
  }
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(system_reference.running() && mic_reference.running());
  ASSERT_TRUE(capture.stop());
  const struct {
    const char* name;
    testing::Heard track, reference;
    std::vector<float> delivered;
  } tracks[] = {
      {"system", testing::read_first_channel(dir / kSystemWavFile), system_reference.stop(),
       sound->delivered(platform::AudioDirection::Output)},
      {"mic", testing::read_first_channel(dir / kMicWavFile), mic_reference.stop(),
       sound->delivered(platform::AudioDirection::Input)},
  };
  load.reset();
  for (const auto& t : tracks) {
    // Every frame the server delivered is on the track, in order, with nothing in between.
    const std::ptrdiff_t offset = first_loud(t.track.samples) - first_loud(t.delivered);
    ASSERT_GE(first_loud(t.delivered), 0) << t.name;
    ASSERT_LT(-offset, std::ssize(t.delivered) / 10) << t.name;  // frames from before the start are left out
    ASSERT_LE(offset + static_cast<std::ptrdiff_t>(t.delivered.size()),
              static_cast<std::ptrdiff_t>(t.track.samples.size()))
        << t.name;
    std::size_t differing = 0;
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(0, -offset); i < std::ssize(t.delivered); ++i) {
      if (t.track.samples[static_cast<std::size_t>(offset + i)] != t.delivered[static_cast<std::size_t>(i)]) {
        ++differing;
      }
    }
    EXPECT_EQ(differing, 0u) << t.name << " differs from what the server delivered";

    // The server hands each of its clients the same sound, though not quite the same time:
    // under load it slips a block of silence (5.3 ms) into one client's stream and not into
    // another's, so two independent recorders of one device part by a few of those between two
    // clicks. Zeros of the capture's own in place of late sound parted by tens of them.
    const auto heard = testing::click_onsets(t.track);
    const auto reference = testing::click_onsets(t.reference);
    const std::string both = ::testing::PrintToString(heard) + " against " + ::testing::PrintToString(reference);
    ASSERT_EQ(heard.size(), static_cast<std::size_t>(kClicks)) << t.name << ": " << both;
    ASSERT_EQ(reference.size(), static_cast<std::size_t>(kClicks)) << t.name << ": " << both;
    for (std::size_t i = 1; i < heard.size(); ++i) {
      EXPECT_NEAR((heard[i] - heard[i - 1]) * 1000.0, (reference[i] - reference[i - 1]) * 1000.0, 25.0)
          << t.name << " from click " << i - 1 << " to click " << i << ": " << both;
    }
    EXPECT_NEAR((heard.back() - heard.front()) * 1000.0, (reference.back() - reference.front()) * 1000.0, 60.0)
        << t.name << ": " << both;
  }
}

TEST_F(CaptureOnTheSoundServer, ALostDeviceEndsItsTrackWithTheFailedCallAndTheOtherTrackStaysWhole) {
  kivo::testing::TempDir dir;
  log::Capture logs;
  const std::string module = run({"pactl", "load-module", "module-null-sink", "sink_name=kivo_itest_lost",
                                  "sink_properties=device.description=Kivo-Test-Lost"});
  ASSERT_FALSE(module.empty());
  AudioCapture capture(dir / kSystemWavFile, dir / kMicWavFile, "kivo_itest_lost", std::nullopt,
                       platform::system_audio());
  ASSERT_TRUE(capture.start());
  std::this_thread::sleep_for(1s);
  run({"pactl", "unload-module", text::trim(module)});
  const std::string failed = "System capture thread ended: Capture failed: GetNextPacketSize: ";
  for (int i = 0; i < 500 && !logs.contains(log::Level::err, "kivo_lib::audio::capture", failed); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logs.contains(log::Level::err, "kivo_lib::audio::capture", failed));
  std::this_thread::sleep_for(1s);
  auto r = capture.stop();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Capture failed: GetNextPacketSize: ")) << r.error().to_string();
  auto sys = testing::read_wav(dir / kSystemWavFile);
  auto mic = testing::read_wav(dir / kMicWavFile);
  ASSERT_TRUE(sys.ok && mic.ok);
  EXPECT_NEAR(static_cast<double>(sys.frames) / sys.rate, 1.0, 0.5);
  EXPECT_NEAR(static_cast<double>(mic.frames) / mic.rate, 2.0, 0.5);
}

}  // namespace
}  // namespace kivo::audio
