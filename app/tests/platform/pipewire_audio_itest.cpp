// The capture streams on the real sound server of the test desktop, PipeWire's own beside
// libpulse's: where each places the sound in time, what they follow as the default, and how they
// end when a device or the server goes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "../audio/click_train.h"
#include "platform/linux/pipewire_audio.h"
#include "platform/linux/pulse_audio.h"
#include "platform/process.h"
#include "support/cpu_load.h"
#include "support/test_support.h"
#include "util/text.h"

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;
using audio::testing::click_onsets;
using audio::testing::Heard;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string run(std::vector<std::string> argv) {
  Command cmd{argv.front(), {argv.begin() + 1, argv.end()}, {}};
  auto out = run_collect(cmd, 30s);
  EXPECT_TRUE(out && out->status.success())
      << argv.front() << ": " << (out ? out->stdout_data : out.error().to_string());
  return out ? out->stdout_data : "";
}

// Waits for a condition, polling, up to a limit that only a fault reaches.
template <class Done>
bool wait_for(Done done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

double seconds(std::chrono::nanoseconds t) { return std::chrono::duration<double>(t).count(); }

struct Back {
  const char* name;
  std::shared_ptr<AudioSystem> system;
};

std::vector<Back> both_back_ends() {
  auto pulse = make_pulse_audio();
  return {{"PipeWire", make_pipewire_audio(pulse)}, {"libpulse", pulse}};
}

// One stream, opened on its own thread when it is made and read until it is stopped: where it
// puts each frame is where its first packet was captured, the frames back to back from there, as
// the capture places a new stream.
class Listener {
 public:
  Listener(std::shared_ptr<AudioSystem> system, AudioEndpoint endpoint)
      : thread_([this, system = std::move(system), endpoint = std::move(endpoint)](std::stop_token stop) {
          listen(*system, endpoint, stop);
        }) {
    opened_.wait(false);
  }

  struct Result {
    std::string error;
    Heard heard;
    std::optional<double> first;  // when its first frame was captured, steady seconds
    // Where each packet begins among the samples, and when its first frame was captured.
    std::vector<std::pair<std::size_t, double>> packets;
    // The least of each packet's own time against where its frames and the frames told lost
    // put it: below zero, a loss was told that the times do not show.
    double least_packet_disagreement_ms = 0.0;
    bool every_packet_timed = true;
    std::uint64_t lost = 0;
    std::vector<std::pair<double, std::uint64_t>> losses;  // seconds into the stream, frames lost by then
  };

  Result stop() {
    thread_.request_stop();
    thread_.join();
    return result_;
  }

  // What it has heard so far.
  Result snapshot() {
    std::scoped_lock lock(mutex_);
    return result_;
  }

  // Where each click lies, in steady seconds: by the time of the packet it is in where each
  // packet tells it, else by the first packet's time and the frames from there.
  static std::vector<double> clicks(const Result& r) {
    std::vector<double> out;
    if (r.packets.empty()) return out;
    for (double at : click_onsets(r.heard)) {
      const auto index = static_cast<std::size_t>(std::llround(at * r.heard.rate));
      auto packet = std::ranges::upper_bound(r.packets, index, {}, &std::pair<std::size_t, double>::first);
      --packet;  // the first packet begins at 0
      out.push_back(packet->second + static_cast<double>(index - packet->first) / r.heard.rate);
    }
    return out;
  }

 private:
  void listen(AudioSystem& system, const AudioEndpoint& endpoint, std::stop_token stop) {
    auto opened = system.open_stream(endpoint);
    auto done_opening = [&] {
      opened_ = true;
      opened_.notify_all();
    };
    if (!opened) {
      result_.error = "open: " + opened.error().error.to_string();
      done_opening();
      return;
    }
    auto& stream = **opened;
    if (auto s = stream.start(); !s) result_.error = "start: " + s.error().to_string();
    done_opening();
    result_.heard.rate = endpoint.format.rate;
    std::uint64_t frames = 0;
    while (!stop.stop_requested() && result_.error.empty()) {
      auto pending = stream.next_packet_frames();
      if (!pending) {
        std::scoped_lock lock(mutex_);
        result_.error = pending.error().to_string();
        break;
      }
      if (*pending == 0) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      std::scoped_lock lock(mutex_);
      if (const auto lost = stream.frames_lost(); lost != result_.lost) {
        result_.lost = lost;
        result_.losses.emplace_back(static_cast<double>(frames) / endpoint.format.rate, lost);
      }
      auto packet = stream.get_packet();
      if (!packet) {
        result_.error = packet.error().to_string();
        break;
      }
      std::optional<std::chrono::nanoseconds> captured = packet->captured;
      result_.every_packet_timed = result_.every_packet_timed && captured.has_value();
      if (!result_.first) {
        if (!captured) captured = stream.pending_capture_time();
        if (!captured) {
          result_.error = "no capture time for the first packet";
          break;
        }
        result_.first = seconds(*captured);
        result_.packets.emplace_back(0, *result_.first);
      } else if (captured) {
        const double placed = *result_.first + static_cast<double>(frames + result_.lost) / endpoint.format.rate;
        result_.least_packet_disagreement_ms =
            std::min(result_.least_packet_disagreement_ms, (seconds(*captured) - placed) * 1000.0);
        result_.packets.emplace_back(result_.heard.samples.size(), seconds(*captured));
      }
      for (std::uint32_t i = 0; i < packet->frames; ++i) {
        result_.heard.samples.push_back(packet->samples.empty() ? 0.0f : packet->samples[i * endpoint.format.channels]);
      }
      frames += packet->frames;
      if (auto r = stream.release_packet(); !r) result_.error = r.error().to_string();
    }
    stream.stop();
  }

  std::atomic<bool> opened_{false};
  std::mutex mutex_;  // guards what the thread writes to result_ while it runs
  Result result_;
  std::jthread thread_;
};

class StreamsOnTheSoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("KIVO_TEST_SPEAKER").empty()) GTEST_SKIP() << "needs scripts/desktop-env.sh";
  }
};

TEST_F(StreamsOnTheSoundServer, TheDesktopsStreamsArePipeWiresOwnAndTellWhenEachPacketWasCaptured) {
  auto system = system_audio();
  auto endpoint = system->open_endpoint(AudioDirection::Output, std::nullopt);
  ASSERT_TRUE(endpoint) << endpoint.error().to_string();
  EXPECT_EQ(endpoint->id, env("KIVO_TEST_SPEAKER"));
  auto stream = system->open_stream(*endpoint);
  ASSERT_TRUE(stream) << stream.error().error.to_string();
  ASSERT_TRUE((*stream)->start());
  std::expected<std::uint32_t, SystemError> pending = 0u;
  ASSERT_TRUE(wait_for([&] {
    pending = (*stream)->next_packet_frames();
    return !pending || *pending > 0;
  }));
  ASSERT_TRUE(pending) << pending.error().to_string();
  const auto now = (*stream)->now();
  auto packet = (*stream)->get_packet();
  ASSERT_TRUE(packet);
  ASSERT_TRUE(packet->captured) << "a packet of the desktop's streams carries when it was captured";
  EXPECT_LE(*packet->captured, now);
  EXPECT_GT(*packet->captured, now - 30s) << "on the steady clock";
  EXPECT_EQ(packet->samples.size(), std::size_t{packet->frames} * endpoint->format.channels);
  EXPECT_TRUE(wait_for([&] { return (*stream)->default_endpoint() == env("KIVO_TEST_SPEAKER"); }));
}

TEST_F(StreamsOnTheSoundServer, AStreamOpenedMidTrainPlacesEachClickWhereAStreamOpenedAtTheStartDoes) {
  // A click every second, played into the speakers (recorded through their monitor) and into the
  // microphone's feed (recorded from the microphone). For each back end, one stream opens before
  // the first click and one 2.2 s into the train; each places its clicks from its first packet's
  // capture time and its frames. PipeWire's later stream must put every click where its first
  // one does; libpulse's figures are told beside them (pipewire-pulse hides how old a new record
  // stream's first frames are).
  kivo::testing::TempDir dir;
  const auto train = dir / "clicks.wav";
  ASSERT_TRUE(audio::testing::make_click_train(train, 6));
  struct Case {
    const char* name;
    AudioDirection direction;
    std::string endpoint;
    std::string play_into;
    bool loaded;
  };
  const std::vector<Case> cases{
      {"speakers, quiet", AudioDirection::Output, env("KIVO_TEST_SPEAKER"), env("KIVO_TEST_SPEAKER"), false},
      {"microphone, quiet", AudioDirection::Input, env("KIVO_TEST_MIC"), env("KIVO_TEST_MIC_FEED"), false},
      {"speakers, every core busy", AudioDirection::Output, env("KIVO_TEST_SPEAKER"), env("KIVO_TEST_SPEAKER"), true},
      {"microphone, every core busy", AudioDirection::Input, env("KIVO_TEST_MIC"), env("KIVO_TEST_MIC_FEED"), true},
  };
  for (const auto& c : cases) {
    std::optional<kivo::testing::CpuLoad> load;
    if (c.loaded) load.emplace();
    std::vector<Back> backs = both_back_ends();
    std::vector<AudioEndpoint> endpoints;
    for (auto& b : backs) {
      auto e = b.system->open_endpoint(c.direction, c.endpoint);
      ASSERT_TRUE(e) << c.name << ", " << b.name << ": " << e.error().to_string();
      endpoints.push_back(*e);
    }
    std::vector<std::unique_ptr<Listener>> early, late;
    for (std::size_t i = 0; i < backs.size(); ++i)
      early.push_back(std::make_unique<Listener>(backs[i].system, endpoints[i]));
    const auto began = std::chrono::steady_clock::now();
    audio::testing::Player player(c.play_into, train);
    std::this_thread::sleep_until(began + 2200ms);
    for (std::size_t i = 0; i < backs.size(); ++i)
      late.push_back(std::make_unique<Listener>(backs[i].system, endpoints[i]));
    ASSERT_TRUE(player.finish(60s)) << c.name << ": the player did not finish";
    // Every stream has heard the train to its end: the first all six clicks, the later one each
    // the first heard after its own first packet.
    ASSERT_TRUE(wait_for([&] {
      for (std::size_t i = 0; i < backs.size(); ++i) {
        const auto e = early[i]->snapshot();
        const auto l = late[i]->snapshot();
        if (!e.error.empty() || !l.error.empty()) return true;
        const auto reference = Listener::clicks(e);
        if (reference.size() < 6 || !l.first) return false;
        // A click in a stream's first half second is not told from sound it began inside.
        const auto after = std::ranges::count_if(reference, [&](double r) { return r > *l.first + 0.55; });
        if (std::ssize(Listener::clicks(l)) < after) return false;
      }
      return true;
    })) << c.name
        << ": a stream did not hear the train to its end";

    for (std::size_t i = 0; i < backs.size(); ++i) {
      const auto first = early[i]->stop();
      const auto later = late[i]->stop();
      const std::string what = std::string(c.name) + ", " + backs[i].name;
      ASSERT_EQ(first.error, "") << what;
      ASSERT_EQ(later.error, "") << what;
      const auto reference = Listener::clicks(first);
      const auto clicks = Listener::clicks(later);
      ASSERT_GE(reference.size(), 6u) << what << ": " << ::testing::PrintToString(reference);
      ASSERT_GE(clicks.size(), 2u) << what << ": " << ::testing::PrintToString(clicks);
      std::vector<double> offsets_ms;
      for (double t : clicks) {
        const double nearest = *std::ranges::min_element(reference, {}, [&](double r) { return std::abs(r - t); });
        offsets_ms.push_back((t - nearest) * 1000.0);
      }
      const double worst = *std::ranges::max_element(offsets_ms, {}, [](double o) { return std::abs(o); });
      std::cout << "[ placement ] " << what
                << ": the later stream's clicks against the first's (ms): " << ::testing::PrintToString(offsets_ms)
                << ", worst " << worst << "; first packet " << (first.every_packet_timed ? "timed" : "asked")
                << "; lost (s, frames): first " << ::testing::PrintToString(first.losses) << ", later "
                << ::testing::PrintToString(later.losses) << "\n";
      if (backs[i].name == std::string("PipeWire")) {
        EXPECT_TRUE(first.every_packet_timed && later.every_packet_timed) << what;
        // No loss is told that the packets' times do not show.
        EXPECT_GT(first.least_packet_disagreement_ms, -1.0) << what;
        EXPECT_GT(later.least_packet_disagreement_ms, -1.0) << what;
        for (double o : offsets_ms) EXPECT_LT(std::abs(o), 3.0) << what << ": " << ::testing::PrintToString(offsets_ms);
      }
    }
  }
}

// The module that made a device, found by an argument it was loaded with.
std::string module_index(const std::string& argument) {
  for (const auto& line : text::split(run({"pactl", "list", "short", "modules"}), '\n')) {
    if (line.find(argument) != std::string::npos) return text::trim(line.substr(0, line.find('\t')));
  }
  return "";
}

std::string pactl_get(const char* what) { return text::trim(run({"pactl", what})); }

TEST_F(StreamsOnTheSoundServer, WhileTheDefaultSourceIsTheSpeakersMonitorTheMicrophoneHasNoDefault) {
  // The only microphone is unplugged (its module unloaded): the server makes the speakers'
  // monitor its default source. Opening the default input fails, and a stream of the input
  // direction says there is no default until the microphone is back and the default again.
  const std::string mic = env("KIVO_TEST_MIC");
  const std::string feed = env("KIVO_TEST_MIC_FEED");
  const std::string mic_module = module_index("source_name=" + mic);
  ASSERT_FALSE(mic_module.empty());
  auto backs = both_back_ends();
  struct Open {
    std::unique_ptr<AudioStream> on_mic;
    std::unique_ptr<AudioStream> on_monitor;  // an input by name: the feed's monitor
  };
  std::vector<Open> open;
  for (auto& b : backs) {
    auto e = b.system->open_endpoint(AudioDirection::Input, std::nullopt);
    ASSERT_TRUE(e) << b.name << ": " << e.error().to_string();
    ASSERT_EQ(e->id, mic) << b.name;
    auto on_mic = b.system->open_stream(*e);
    ASSERT_TRUE(on_mic) << b.name << ": " << on_mic.error().error.to_string();
    ASSERT_TRUE((*on_mic)->start());
    auto monitor = b.system->open_endpoint(AudioDirection::Input, feed + ".monitor");
    ASSERT_TRUE(monitor) << b.name << ": " << monitor.error().to_string();
    auto on_monitor = b.system->open_stream(*monitor);
    ASSERT_TRUE(on_monitor) << b.name << ": " << on_monitor.error().error.to_string();
    ASSERT_TRUE((*on_monitor)->start());
    ASSERT_TRUE(wait_for([&] { return (*on_monitor)->default_endpoint() == mic; })) << b.name;
    open.push_back({std::move(*on_mic), std::move(*on_monitor)});
  }

  run({"pactl", "unload-module", mic_module});
  ASSERT_TRUE(wait_for([] { return pactl_get("get-default-source").ends_with(".monitor"); }))
      << "the server's default source: " << pactl_get("get-default-source");
  std::vector<std::vector<std::string>> told(backs.size());
  for (std::size_t i = 0; i < backs.size(); ++i) {
    const auto& b = backs[i];
    // The stream on the microphone ends with its device.
    std::expected<std::uint32_t, SystemError> pending = 0u;
    ASSERT_TRUE(wait_for([&] {
      pending = open[i].on_mic->next_packet_frames();
      if (pending && *pending > 0) (void)open[i].on_mic->release_packet();
      return !pending;
    })) << b.name;
    EXPECT_EQ(open[i].on_mic->loss(), AudioLoss::Device) << b.name;
    auto e = b.system->open_endpoint(AudioDirection::Input, std::nullopt);
    ASSERT_FALSE(e) << b.name << " opened " << e->id << " as the default input";
    EXPECT_EQ(e.error().to_string(), "No such entity (0x00000005)") << b.name;
    auto list = b.system->list_endpoints();
    ASSERT_TRUE(list) << b.name;
    EXPECT_EQ(list->default_input, std::nullopt) << b.name;
  }

  // The microphone is plugged in again and made the default.
  run({"pactl", "load-module", "module-remap-source", "master=" + feed + ".monitor", "source_name=" + mic,
       "source_properties=device.description=Kivo-Test-Microphone"});
  ASSERT_TRUE(wait_for([&] {
    return run({"pactl", "list", "short", "sources"}).find("\t" + mic + "\t") != std::string::npos;
  }));
  run({"pactl", "set-default-source", mic});
  for (std::size_t i = 0; i < backs.size(); ++i) {
    auto& stream = *open[i].on_monitor;
    ASSERT_TRUE(wait_for([&] {
      while (true) {
        auto pending = stream.next_packet_frames();
        if (!pending || *pending == 0) break;
        (void)stream.release_packet();
      }
      auto d = stream.default_endpoint();
      told[i].push_back(d.value_or("(none)"));
      return d == mic;
    })) << backs[i].name
        << ": " << ::testing::PrintToString(told[i]);
    for (const auto& t : told[i]) EXPECT_TRUE(t == "(none)" || t == mic) << backs[i].name << " told " << t;
    auto e = backs[i].system->open_endpoint(AudioDirection::Input, std::nullopt);
    ASSERT_TRUE(e) << backs[i].name << ": " << e.error().to_string();
    EXPECT_EQ(e->id, mic);
  }
}

TEST_F(StreamsOnTheSoundServer, AStreamWhoseDeviceIsRemovedEndsWithTheDeviceLost) {
  const std::string gone = "kivo_itest_removed";
  for (auto& b : both_back_ends()) {
    const std::string index = text::trim(run({"pactl", "load-module", "module-null-sink", "sink_name=" + gone}));
    ASSERT_FALSE(index.empty());
    ASSERT_TRUE(wait_for([&] { return b.system->open_endpoint(AudioDirection::Output, gone).has_value(); }));
    auto e = b.system->open_endpoint(AudioDirection::Output, gone);
    auto stream = b.system->open_stream(*e);
    ASSERT_TRUE(stream) << b.name << ": " << stream.error().error.to_string();
    ASSERT_TRUE((*stream)->start());
    run({"pactl", "unload-module", index});
    std::expected<std::uint32_t, SystemError> pending = 0u;
    ASSERT_TRUE(wait_for([&] {
      pending = (*stream)->next_packet_frames();
      if (pending && *pending > 0) (void)(*stream)->release_packet();
      return !pending;
    })) << b.name;
    EXPECT_EQ((*stream)->loss(), AudioLoss::Device) << b.name << ": " << pending.error().to_string();
    // Opening it again fails while it is away, in the step that finds it.
    auto again = b.system->open_stream(*e);
    EXPECT_FALSE(again) << b.name;
  }
}

TEST_F(StreamsOnTheSoundServer, AStreamWhoseSoundServerGoesEndsWithTheServerLost) {
  // pipewire-pulse is killed and kept away until the streams have told it; the desktop then
  // starts it again with its devices.
  const std::string pid_file = env("KIVO_TEST_PULSE_PID_FILE");
  const std::string hold = env("KIVO_TEST_PULSE_HOLD");
  ASSERT_FALSE(pid_file.empty() || hold.empty());
  auto read_pid = [&] {
    std::string pid;
    std::ifstream(pid_file) >> pid;
    return pid;
  };
  auto backs = both_back_ends();
  std::vector<std::unique_ptr<AudioStream>> streams;
  for (auto& b : backs) {
    auto e = b.system->open_endpoint(AudioDirection::Input, std::nullopt);
    ASSERT_TRUE(e) << b.name << ": " << e.error().to_string();
    auto s = b.system->open_stream(*e);
    ASSERT_TRUE(s) << b.name << ": " << s.error().error.to_string();
    ASSERT_TRUE((*s)->start());
    streams.push_back(std::move(*s));
  }
  const std::string killed = read_pid();
  ASSERT_FALSE(killed.empty());
  std::ofstream(hold).put('\n');
  run({"kill", "-KILL", killed});
  for (std::size_t i = 0; i < backs.size(); ++i) {
    std::expected<std::uint32_t, SystemError> pending = 0u;
    EXPECT_TRUE(wait_for([&] {
      pending = streams[i]->next_packet_frames();
      if (pending && *pending > 0) (void)streams[i]->release_packet();
      return !pending;
    })) << backs[i].name;
    EXPECT_EQ(streams[i]->loss(), AudioLoss::Server) << backs[i].name;
    EXPECT_EQ(streams[i]->default_endpoint(), std::nullopt) << backs[i].name;
  }
  std::filesystem::remove(hold);
  ASSERT_TRUE(wait_for([&] { return !read_pid().empty() && read_pid() != killed; }))
      << "the sound server did not come back";
}

}  // namespace
}  // namespace kivo::platform
