// A real recording on the headless desktop's virtual speakers and microphone.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "audio/wav_read.h"
#include "platform/devices.h"
#include "platform/process.h"
#include "recorder.h"
#include "storage/recording.h"
#include "storage/recording_index.h"
#include "support/cpu_load.h"
#include "support/ffmpeg_support.h"
#include "support/rerun.h"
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

// A recorder on the headless desktop's sound server and display.
std::shared_ptr<Recorder> desktop_recorder() {
  RecorderEnvironment desktop;
  desktop.devices = platform::system_devices();
  return new_recorder(std::move(desktop));
}

// A call for `seconds`: a tone into the speakers and another into the microphone, already
// sounding when it is made.
struct Call {
  platform::ChildProcess speaker, mic;
  Call(int seconds, const fs::path& dir)
      : speaker(play_tone(env("KIVO_TEST_SPEAKER"), 440, seconds, dir)),
        mic(play_tone(env("KIVO_TEST_MIC_FEED"), 1000, seconds, dir)) {
    std::this_thread::sleep_for(500ms);
  }
  ~Call() {
    speaker.kill();
    mic.kill();
  }
};

RecordingRequest meeting_at(const fs::path& root) {
  RecordingRequest req;
  req.storage_root = root;
  req.detected_app = "Test Meeting";
  return req;
}

TEST(RecorderOnTheDesktop, RecordsPausesStopsAndEncodesBothTracks) {
  testing::TempDir root;
  Call call(12, root.path());
  auto recorder = desktop_recorder();
  auto events = std::make_shared<Events>();
  RecordingRequest req = meeting_at(root.path());
  std::optional<testing::CpuLoad> load(std::in_place);  // where the tracks used to part
  // The moments of the call, read when each is asked: a loaded machine wakes a sleep late.
  ASSERT_TRUE(recorder->begin_recording(req));
  const auto began = std::chrono::steady_clock::now();
  auto since_start = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
  std::this_thread::sleep_for(2s);
  const double paused = since_start();
  ASSERT_EQ(recorder->toggle_recording_pause(), true);
  std::this_thread::sleep_for(1s);
  const double resumed = since_start();
  ASSERT_EQ(recorder->toggle_recording_pause(), false);
  std::this_thread::sleep_for(2s);
  const double ended = since_start();
  auto stopped = recorder->end_recording(events);
  load.reset();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  ASSERT_TRUE(events->wait_end(120s));
  EXPECT_EQ(events->statuses[0]["status"], "encoding");
  EXPECT_EQ(events->statuses[1]["status"], "complete") << events->statuses[1].dump();

  const fs::path folder = stopped->folder;
  const double length = *stopped->metadata.duration_seconds;
  EXPECT_NEAR(length, ended, 0.5);
  for (auto f : {kSystemAudioFile, kMicAudioFile, kMixedAudioFile}) {
    EXPECT_NEAR(testing::probe_duration(folder / f), length, 0.6) << f;
  }
  EXPECT_FALSE(fs::exists(folder / kSystemWavFile));
  EXPECT_FALSE(fs::exists(folder / kMicWavFile));
  // Sound before and after the pause, silence inside it, on both tracks.
  for (auto f : {kSystemAudioFile, kMicAudioFile}) {
    EXPECT_GT(max_volume(folder / f, 0.5, 1.0), -20.0) << f;
    EXPECT_LT(max_volume(folder / f, paused + 0.3, resumed - paused - 0.6), -60.0)
        << f << ": paused at " << paused << " s, resumed at " << resumed << " s";
    EXPECT_GT(max_volume(folder / f, resumed + 0.5, 1.0), -20.0) << f << ": resumed at " << resumed << " s";
  }
  auto m = load_recording_metadata(folder / kMetadataFile);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->detected_app, "Test Meeting");
  // Stored at the end as what the tracks hold, which is the call's length.
  ASSERT_TRUE(m->duration_seconds);
  EXPECT_NEAR(*m->duration_seconds, length, 0.6);
  EXPECT_FALSE(m->has_gaps);
  EXPECT_FALSE(m->has_video);
}

TEST(RecorderOnTheDesktop, KilledMidRecordingLeavesReadableWorkFilesShortOfAboutASecondAtMost) {
  testing::TempDir root;
  Call call(15, root.path());
  platform::SpawnOptions opts;
  opts.pipe_stdout = true;
  auto harness = platform::spawn({KIVO_RECORDER_HARNESS, {root.path().string()}}, opts);
  ASSERT_TRUE(harness) << harness.error().to_string();
  auto line = harness->stdout_pipe().read_line();
  ASSERT_TRUE(line && *line) << "the harness did not start recording";
  const std::string dir = line->value().substr(std::string("recording ").size());
  // An abrupt end in the middle of the call, between two passes of a writer that passed every
  // 5 s (which would keep 5 s).
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(began + 8s);
  harness->kill();
  const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  harness->wait();

  const fs::path folder = root / kRecordingsDir / dir;
  for (auto f : {kSystemWavFile, kMicWavFile}) {
    auto wav = audio::testing::read_wav(folder / f);
    ASSERT_TRUE(wav.ok) << f << " is not a readable WAV file";
    EXPECT_EQ(wav.rate, 48000) << f;
    const double kept = static_cast<double>(wav.frames) / wav.rate;
    std::printf("[figures] %s: %.2f s kept of a recording killed after %.2f s\n", f, kept, recorded);
    // The writer brings the work file up to date every half second: about the last second is
    // lost, and half a second more on a loaded machine.
    EXPECT_GE(kept, recorded - 1.5) << f;
    // Sound up to the last second kept, not silence standing in for it.
    EXPECT_GT(max_volume(folder / f, kept - 1.0, 1.0), -20.0) << f;
  }
  EXPECT_TRUE(load_recording_metadata(folder / kMetadataFile));
}

TEST(RecorderOnTheDesktop, AStartWithADeviceTheSoundServerDoesNotHaveLeavesNothingBehind) {
  testing::TempDir root;
  auto recorder = desktop_recorder();
  struct Case {
    std::optional<std::string> system, mic;
    std::string error;
  };
  const Case cases[] = {
      {"kivo_no_such_sink", std::nullopt, "Audio error: No audio device found: Device 'kivo_no_such_sink': "},
      {std::nullopt, "kivo_no_such_source", "Audio error: No audio device found: Device 'kivo_no_such_source': "},
  };
  for (const auto& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      RecordingRequest req = meeting_at(root.path());
      req.system_device_id = c.system;
      req.mic_device_id = c.mic;
      auto started = recorder->begin_recording(req);
      ASSERT_FALSE(started);
      EXPECT_TRUE(started.error().to_string().starts_with(c.error)) << started.error().to_string();
      EXPECT_EQ(recorder->recorder_state(), RecorderState::Idle);
      auto listed = recording_index().list(root.path(), IndexCheck::Every);
      ASSERT_TRUE(listed) << listed.error().to_string();
      EXPECT_TRUE(listed->empty()) << (*listed)[0].name;
      std::error_code ec;
      EXPECT_TRUE(fs::is_empty(root / kRecordingsDir, ec)) << ec.message();
    }
  }
}

// A tmpfs this small fills within the first two writer passes of a two-track call.
constexpr const char* kSmallDiskSize = "4m";
// Set in the copy of this test that runs where the small disk is mounted: its folder.
constexpr const char* kSmallDiskVariable = "KIVO_TEST_SMALL_DISK";

TEST(RecorderOnAFullDisk, TellsAtOnceKeepsWhatWasWrittenAndNamesWhy) {
  const std::string disk = env(kSmallDiskVariable);
  if (disk.empty()) {
    return testing::run_on_a_small_disk("RecorderOnAFullDisk.TellsAtOnceKeepsWhatWasWrittenAndNamesWhy", kSmallDiskSize,
                                        kSmallDiskVariable);
  }
  testing::TempDir scratch;
  Call call(40, scratch.path());
  auto recorder = desktop_recorder();
  auto events = std::make_shared<Events>();
  RecordingRequest req = meeting_at(disk);
  req.screen_recording = true;
  ASSERT_TRUE(recorder->begin_recording(req));
  EXPECT_EQ(recorder->saving_error(), std::nullopt);

  // Told while the call goes on, not at the stop: both tracks' files are on the full disk.
  std::optional<std::string> told;
  testing::eventually(
      [&] {
        told = recorder->saving_error();
        return told && told->starts_with("System audio and microphone") && told->find("Video") != std::string::npos;
      },
      60s);
  ASSERT_TRUE(told);
  // In words the user can act on, the system's codes left out; the video's ffmpeg also found no room.
  EXPECT_EQ(*told,
            "System audio and microphone are not being saved: the disk is full. Free some space on it; saving goes on "
            "by itself once there is room; Video stopped saving: the disk is full; free some space on it");
  EXPECT_EQ(recorder->recorder_state(), RecorderState::Recording);
  const double told_after = recorder->recording_elapsed_seconds();

  // The duration may find no room either; the stop says so, and the recording stops all the same.
  auto stopped = recorder->end_recording_in_full(events);
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  if (stopped->storage_error) {
    EXPECT_EQ(stopped->storage_error->to_string(), "Storage error: No space left on device (os error 28)");
  }
  ASSERT_TRUE(events->wait_end(120s));
  const auto& end = events->statuses[1];
  EXPECT_EQ(end["status"], "failed") << end.dump();
  ASSERT_TRUE(end.contains("error")) << end.dump();
  const std::string error = end["error"].get<std::string>();
  // ffmpeg's own words about the disk, not its banner and listings.
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  EXPECT_EQ(error.find("ffmpeg version"), std::string::npos) << error;
  EXPECT_EQ(error.find("configuration:"), std::string::npos) << error;
  // One short sentence for each failure: the banner over the page, not ffmpeg's report.
  EXPECT_LT(error.size(), 400u) << error;
  EXPECT_EQ(error.find("; "), std::string::npos) << error;

  // What reached the disk is kept, readable: a writer pass's worth of each track at least.
  const fs::path folder = stopped->recording.folder;
  for (auto f : {kSystemWavFile, kMicWavFile}) {
    auto wav = audio::testing::read_wav(folder / f);
    ASSERT_TRUE(wav.ok) << f << " is gone or unreadable";
    const double seconds = static_cast<double>(wav.frames) / wav.rate;
    EXPECT_GE(seconds, 4.5) << f;
    EXPECT_LT(seconds, told_after) << f;
  }
  EXPECT_TRUE(load_recording_metadata(folder / kMetadataFile));
}

// Room for the whole call and its encodings, once the filler is gone.
constexpr const char* kMomentDiskSize = "64m";
constexpr const char* kMomentDiskVariable = "KIVO_TEST_MOMENT_DISK";

// Takes every byte the disk has left; gone with the object.
struct Filler {
  fs::path path;
  explicit Filler(fs::path p) : path(std::move(p)) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 16, '\0');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    out.close();
    // What a block too large for the rest did not take.
    std::ofstream tail(path, std::ios::binary | std::ios::app);
    while (tail.put('\0')) {
    }
  }
  ~Filler() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

TEST(RecorderOnADiskFullForAMoment, GoesOnOnceThereIsRoomWithSilenceOnlyWhereTheHoldRanOut) {
  const std::string disk = env(kMomentDiskVariable);
  if (disk.empty()) {
    return testing::run_on_a_small_disk(
        "RecorderOnADiskFullForAMoment.GoesOnOnceThereIsRoomWithSilenceOnlyWhereTheHoldRanOut", kMomentDiskSize,
        kMomentDiskVariable);
  }
  testing::TempDir scratch;
  // The output plays all along; the microphone hears a burst only after the disk has room again.
  platform::ChildProcess speaker = play_tone(env("KIVO_TEST_SPEAKER"), 440, 40, scratch.path());
  std::this_thread::sleep_for(500ms);
  // The desktop's devices are 48 kHz stereo: each track's writer holds back 10 s of it while the
  // disk is full, and the ring 10 s more while the writer waits for the disk.
  RecorderEnvironment desktop;
  desktop.devices = platform::system_devices();
  desktop.make_audio = [sound = desktop.devices.audio](const fs::path& s, const fs::path& m,
                                                       const std::optional<std::string>& sd,
                                                       const std::optional<std::string>& md) {
    audio::CaptureTiming timing;
    timing.hold_bytes = 10 * 48000 * 2 * sizeof(float);
    return std::make_unique<audio::AudioCapture>(s, m, sd, md, sound, timing);
  };
  auto recorder = new_recorder(std::move(desktop));
  auto events = std::make_shared<Events>();
  ASSERT_TRUE(recorder->begin_recording(meeting_at(disk)));
  auto wait_until = [&](double seconds) -> ::testing::AssertionResult {
    if (testing::eventually([&] { return recorder->recording_elapsed_seconds() >= seconds; }, 120s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the recording did not reach " << seconds
                                         << " s in two minutes: it stands at " << recorder->recording_elapsed_seconds()
                                         << " s";
  };

  // Full for longer than the hold (10 s): the sound from 4 s on is held back, the part past the
  // hold is lost.
  ASSERT_TRUE(wait_until(4.0));
  std::optional<Filler> filler(std::in_place, fs::path(disk) / "filler");
  // Both tracks' files are on the full disk; each is told as its writer meets the full disk.
  const std::string both_held =
      "System audio and microphone are not being saved: the disk is full. Free some space on it; saving goes on "
      "by itself once there is room";
  std::optional<std::string> told;
  EXPECT_TRUE(testing::eventually([&] { return (told = recorder->saving_error()) == both_held; }, 10s))
      << told.value_or("(nothing told)");
  ASSERT_TRUE(wait_until(18.0));
  filler.reset();
  EXPECT_TRUE(testing::eventually(
      [&] {
        return recorder->saving_error() == std::optional<std::string>("System audio and microphone are saved again");
      },
      10s))
      << recorder->saving_error().value_or("(nothing told)");

  ASSERT_TRUE(wait_until(21.0));
  const double burst_at = recorder->recording_elapsed_seconds();
  platform::ChildProcess burst = play_tone(env("KIVO_TEST_MIC_FEED"), 1000, 2, scratch.path());
  ASSERT_TRUE(wait_until(25.0));
  auto stopped = recorder->end_recording(events);
  speaker.kill();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  ASSERT_TRUE(events->wait_end(120s));
  EXPECT_EQ(events->statuses[1]["status"], "complete") << events->statuses[1].dump();

  const fs::path folder = stopped->folder;
  auto m = load_recording_metadata(folder / kMetadataFile);
  ASSERT_TRUE(m) << m.error().to_string();
  // Both tracks keep the call's length: the gaps are silence inside them.
  ASSERT_TRUE(m->duration_seconds);
  EXPECT_NEAR(*m->duration_seconds, 25.0, 0.6);
  for (auto f : {kSystemAudioFile, kMicAudioFile, kMixedAudioFile}) {
    EXPECT_NEAR(testing::probe_duration(folder / f), *m->duration_seconds, 0.6) << f;
  }
  EXPECT_TRUE(m->has_gaps);
  ASSERT_TRUE(m->gaps);
  ASSERT_EQ(m->gaps->size(), 2u);
  for (const auto& gap : *m->gaps) {
    EXPECT_EQ(gap.cause, "not_saved") << gap.track;
    EXPECT_EQ(gap.detail, "IO error: No space left on device (os error 28)") << gap.track;
    EXPECT_NEAR(gap.start_seconds, 14.0, 1.2) << gap.track;
    ASSERT_TRUE(gap.end_seconds) << gap.track;
    EXPECT_NEAR(*gap.end_seconds, 18.0, 1.2) << gap.track;
  }
  // The output's sound up to the hold's end and after the freeing; silence where it ran out.
  const fs::path system = folder / kSystemAudioFile;
  EXPECT_GT(max_volume(system, 2.0, 1.0), -20.0);
  EXPECT_GT(max_volume(system, 11.0, 1.0), -20.0) << "held back while the disk was full";
  EXPECT_LT(max_volume(system, 15.5, 1.0), -60.0);
  EXPECT_GT(max_volume(system, 20.0, 1.0), -20.0);
  // The burst lands where it was played, not as early as the silence is long.
  const fs::path mic = folder / kMicAudioFile;
  EXPECT_LT(max_volume(mic, burst_at - 0.4, 0.35), -50.0) << "burst played at " << burst_at;
  EXPECT_GT(max_volume(mic, burst_at + 0.8, 0.5), -20.0) << "burst played at " << burst_at;
}

}  // namespace
}  // namespace kivo
