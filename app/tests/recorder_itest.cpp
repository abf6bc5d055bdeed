// A real recording on the headless desktop's virtual speakers and microphone.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "audio/wav_read.h"
#include "platform/devices.h"
#include "platform/process.h"
#include "recorder.h"
#include "storage/recording.h"
#include "support/cpu_load.h"
#include "support/ffmpeg_support.h"
#include "support/test_support.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Events final : EventSink {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<json::Ordered> statuses;
  void emit(std::string_view name, const json::Ordered& payload) override {
    if (name != "encoding-status") return;
    std::lock_guard g(mutex);
    statuses.push_back(payload);
    changed.notify_all();
  }
  bool wait_end(std::chrono::seconds limit) {
    std::unique_lock g(mutex);
    return changed.wait_for(g, limit, [&] { return statuses.size() >= 2; });
  }
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Plays a tone into a sink for `seconds`, in the background.
platform::ChildProcess play_tone(const std::string& sink, int hz, int seconds, const fs::path& dir) {
  fs::path wav = dir / ("tone-" + std::to_string(hz) + ".wav");
  auto made = platform::run_collect({"sox",
                                     {"-n", "-r", "48000", "-c", "2", wav.string(), "synth", std::to_string(seconds),
                                      "sine", std::to_string(hz), "vol", "0.5"}},
                                    30s);
  EXPECT_TRUE(made && made->status.success());
  auto child = platform::spawn({"paplay", {"-d", sink, wav.string()}});
  EXPECT_TRUE(child) << child.error().to_string();
  return std::move(*child);
}

// The loudest sample, in dB, of `length` seconds from `start` in a media file.
double max_volume(const fs::path& file, double start, double length) {
  auto out = platform::run_collect({"ffmpeg",
                                    {"-hide_banner", "-ss", std::to_string(start), "-t", std::to_string(length), "-i",
                                     file.string(), "-af", "volumedetect", "-f", "null", "-"}},
                                   30s);
  if (!out) return 0;
  auto at = out->stderr_data.find("max_volume: ");
  if (at == std::string::npos) return -200;  // nothing decoded: digital silence
  return std::stod(out->stderr_data.substr(at + 12));
}

TEST(RecorderOnTheDesktop, RecordsPausesStopsAndEncodesBothTracks) {
  testing::TempDir root;
  auto speaker = play_tone(env("KIVO_TEST_SPEAKER"), 440, 12, root.path());
  auto mic = play_tone(env("KIVO_TEST_MIC_FEED"), 1000, 12, root.path());
  std::this_thread::sleep_for(500ms);

  RecorderEnvironment desktop;
  desktop.devices = platform::system_devices();
  auto recorder = new_recorder(std::move(desktop));
  auto events = std::make_shared<Events>();
  RecordingRequest req;
  req.storage_root = root.path();
  req.detected_app = "Test Meeting";
  std::optional<testing::CpuLoad> load(std::in_place);  // where the tracks used to part
  ASSERT_TRUE(recorder->begin_recording(req));
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(recorder->toggle_recording_pause(), true);
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(recorder->toggle_recording_pause(), false);
  std::this_thread::sleep_for(2s);
  auto stopped = recorder->end_recording(events);
  load.reset();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  ASSERT_TRUE(events->wait_end(120s));
  EXPECT_EQ(events->statuses[0]["status"], "encoding");
  EXPECT_EQ(events->statuses[1]["status"], "complete") << events->statuses[1].dump();

  const fs::path folder = stopped->folder;
  const double length = *stopped->metadata.duration_seconds;
  EXPECT_NEAR(length, 5.0, 0.5);
  for (auto f : {kSystemAudioFile, kMicAudioFile, kMixedAudioFile}) {
    EXPECT_NEAR(testing::probe_duration(folder / f), length, 0.6) << f;
  }
  EXPECT_FALSE(fs::exists(folder / kSystemWavFile));
  EXPECT_FALSE(fs::exists(folder / kMicWavFile));
  // Sound before and after the pause, silence inside it, on both tracks.
  for (auto f : {kSystemAudioFile, kMicAudioFile}) {
    EXPECT_GT(max_volume(folder / f, 0.5, 1.0), -20.0) << f;
    EXPECT_LT(max_volume(folder / f, 2.3, 0.4), -60.0) << f;
    EXPECT_GT(max_volume(folder / f, 3.5, 1.0), -20.0) << f;
  }
  auto m = load_recording_metadata(folder / kMetadataFile);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->detected_app, "Test Meeting");
  EXPECT_EQ(m->duration_seconds, length);
  EXPECT_FALSE(m->has_video);
  speaker.kill();
  mic.kill();
}

TEST(RecorderOnTheDesktop, KilledMidRecordingLeavesReadableWorkFiles) {
  testing::TempDir root;
  auto speaker = play_tone(env("KIVO_TEST_SPEAKER"), 440, 15, root.path());
  platform::SpawnOptions opts;
  opts.pipe_stdout = true;
  auto harness = platform::spawn({KIVO_RECORDER_HARNESS, {root.path().string()}}, opts);
  ASSERT_TRUE(harness) << harness.error().to_string();
  auto line = harness->stdout_pipe().read_line();
  ASSERT_TRUE(line && *line) << "the harness did not start recording";
  const std::string dir = line->value().substr(std::string("recording ").size());
  // Past the first writer pass (every 5 s), then an abrupt end.
  std::this_thread::sleep_for(6500ms);
  harness->kill();
  harness->wait();
  speaker.kill();

  const fs::path folder = root / kRecordingsDir / dir;
  for (auto f : {kSystemWavFile, kMicWavFile}) {
    auto wav = audio::testing::read_wav(folder / f);
    ASSERT_TRUE(wav.ok) << f << " is not a readable WAV file";
    EXPECT_EQ(wav.rate, 48000) << f;
    EXPECT_GE(static_cast<double>(wav.frames) / wav.rate, 4.0) << f;
  }
  EXPECT_TRUE(load_recording_metadata(folder / kMetadataFile));
}

}  // namespace
}  // namespace kivo
