// The start-up recovery on recordings that a real recorder left behind when it was killed, on
// the headless desktop's sound server, encoded with the real ffmpeg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/process.h"
#include "shell/recovery.h"
#include "storage/metadata.h"
#include "storage/recording.h"
#include "support/fake_app_handle.h"
#include "support/ffmpeg_support.h"
#include "support/test_support.h"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::TempDir;

class CountingQueue final : public RecoveryQueue {
 public:
  bool enqueue_if_engine_ready(const fs::path& folder, const std::shared_ptr<AppHandle>&) override {
    queued.push_back(folder);
    return true;
  }
  std::vector<fs::path> queued;
};

struct Harness {
  platform::ChildProcess child;
  std::string dir;
};

// Starts the recorder harness on this storage root; it reports the folder it records into.
Harness start_harness(const fs::path& root, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{root.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  platform::SpawnOptions opts;
  opts.pipe_stdout = true;
  auto child = platform::spawn({KIVO_RECORDER_HARNESS, args}, opts);
  EXPECT_TRUE(child) << child.error().to_string();
  if (!child) return {};
  auto line = child->stdout_pipe().read_line();
  EXPECT_TRUE(line && *line) << "the harness did not start recording";
  if (!line || !*line) return {};
  return {std::move(*child), line->value().substr(std::string("recording ").size())};
}

// Plays a tone on the desktop's virtual speaker for `seconds`, in the background.
platform::ChildProcess play_tone(const fs::path& dir, int seconds) {
  const char* sink = std::getenv("KIVO_TEST_SPEAKER");
  fs::path wav = dir / "tone.wav";
  auto made = platform::run_collect(
      {"sox",
       {"-n", "-r", "48000", "-c", "2", wav.string(), "synth", std::to_string(seconds), "sine", "440", "vol", "0.5"}},
      30s);
  EXPECT_TRUE(made && made->status.success());
  auto child = platform::spawn({"paplay", {"-d", sink ? sink : "", wav.string()}});
  EXPECT_TRUE(child) << child.error().to_string();
  return child ? std::move(*child) : platform::ChildProcess{};
}

// Sweeps the root and checks that the recording came out whole: every track's M4A lasts as long
// as what was recorded, its length is stored, and it is queued once.
void sweep_and_check(const fs::path& root, const std::string& dir, double at_least) {
  AppConfig config;
  config.storage_dir = root;
  AppState state(config, new_recorder(RecorderEnvironment{}));
  auto queue = std::make_shared<CountingQueue>();
  RecoveryEnv env;
  env.queue = [queue](AppState&) { return queue; };
  auto counts = recover_recordings(state, std::make_shared<kivo::testing::FakeAppHandle>(), env);
  EXPECT_EQ(counts.encoded, 1);
  EXPECT_EQ(counts.queued, 1);
  const fs::path folder = root / kRecordingsDir / dir;
  ASSERT_EQ(queue->queued, std::vector<fs::path>{folder});
  for (const char* f : {kSystemAudioFile, kMicAudioFile, kMixedAudioFile}) {
    EXPECT_GE(kivo::testing::probe_duration(folder / f), at_least) << f;
  }
  EXPECT_FALSE(fs::exists(folder / kSystemWavFile));
  auto metadata = load_recording_metadata(folder / kMetadataFile);
  ASSERT_TRUE(metadata);
  ASSERT_TRUE(metadata->duration_seconds);
  EXPECT_GE(*metadata->duration_seconds, at_least);
}

TEST(RecoveryOnTheDesktop, EncodesAndQueuesARecordingKilledMidway) {
  TempDir root;
  auto tone = play_tone(root.path(), 15);
  auto harness = start_harness(root.path());
  ASSERT_FALSE(harness.dir.empty());
  // Past the first writer pass (every 5 s), then an abrupt end.
  std::this_thread::sleep_for(6500ms);
  harness.child.kill();
  harness.child.wait();
  tone.kill();
  sweep_and_check(root.path(), harness.dir, 4.0);
}

TEST(RecoveryOnTheDesktop, AnEncodingCutShortIsNotTakenForAFinishedOne) {
  TempDir root, bin;
  // An ffmpeg that reads its first input in real time, so the kill lands mid-encoding.
  const fs::path slow = bin / "ffmpeg";
  kivo::testing::write_text(slow, "#!/bin/sh\nexec ffmpeg -readrate 1 \"$@\"\n");
  fs::permissions(slow, fs::perms::owner_all);
  auto tone = play_tone(root.path(), 15);
  auto harness = start_harness(root.path(), {"6500", slow.string()});
  ASSERT_FALSE(harness.dir.empty());
  auto line = harness.child.stdout_pipe().read_line();
  ASSERT_TRUE(line && *line && **line == "stopping");
  std::this_thread::sleep_for(1500ms);
  harness.child.kill();
  harness.child.wait();
  tone.kill();

  const fs::path folder = root / kRecordingsDir / harness.dir;
  EXPECT_FALSE(fs::exists(folder / kSystemAudioFile));
  EXPECT_TRUE(fs::exists(folder / kSystemWavFile));
  sweep_and_check(root.path(), harness.dir, 4.0);
}

}  // namespace
}  // namespace kivo::shell
