// The start-up recovery on recordings that a real recorder left behind when it was killed, on
// the headless desktop's sound server, encoded with the real ffmpeg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "platform/process.h"
#include "recorder.h"
#include "shell/recovery.h"
#include "storage/metadata.h"
#include "storage/recording.h"
#include "support/fake_app_handle.h"
#include "support/ffmpeg_support.h"
#include "support/test_support.h"
#include "video/mp4.h"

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

// Starts the recorder harness on this storage root (with video of the screen when asked); it
// reports the folder it records into.
Harness start_harness(const fs::path& root, std::vector<std::string> extra = {}, bool screen = false) {
  std::vector<std::string> args;
  if (screen) args.emplace_back("--screen");
  args.push_back(root.string());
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
  ASSERT_TRUE(line && *line && **line == "stopped");
  line = harness.child.stdout_pipe().read_line();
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

// ffprobe's count of the frames it decoded from a video, and the video's length.
std::pair<std::uint64_t, double> decoded_frames_and_length(const fs::path& file) {
  auto out = platform::run_collect({"ffprobe",
                                    {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                     "stream=nb_read_frames", "-of", "default=nw=1:nk=1", file.string()}},
                                   120s);
  std::uint64_t frames = 0;
  if (out && out->status.success()) frames = std::strtoull(out->stdout_data.c_str(), nullptr, 10);
  return {frames, kivo::testing::probe_duration(file)};
}

// A crash in the middle of a screen recording: the video of what was captured up to it
// survives, and the next start makes it a plain video, index first, and records its facts.
TEST(RecoveryOnTheDesktop, AScreenRecordingKilledAfterTwelveSecondsKeepsMostOfItsVideo) {
  TempDir root;
  auto tone = play_tone(root.path(), 20);
  auto harness = start_harness(root.path(), {}, true);
  ASSERT_FALSE(harness.dir.empty());
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(began + 12s);
  harness.child.kill();
  const double captured = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  harness.child.wait();
  tone.kill();

  const fs::path folder = root / kRecordingsDir / harness.dir;
  const fs::path work = video::video_work_path(folder / kVideoFile);
  // What the kill left: the encoder's fragments, and no finished video for the pages yet.
  ASSERT_TRUE(fs::exists(work));
  EXPECT_FALSE(fs::exists(folder / kVideoFile));
  auto left = video::read_mp4_video(work);
  ASSERT_TRUE(left) << left.error();
  EXPECT_TRUE(left->fragmented);

  sweep_and_check(root.path(), harness.dir, 8.0);
  EXPECT_FALSE(fs::exists(work));
  auto made = video::read_mp4_video(folder / kVideoFile);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->plays());
  EXPECT_TRUE(made->index_first) << "the player reads the index first";
  EXPECT_EQ(made->codec, "h264");
  EXPECT_EQ(made->size, (platform::FrameSize{1280, 800}));
  EXPECT_GE(made->indexed_frames, left->frames_held()) << "every whole fragment's frames are kept";
  auto [frames, surviving] = decoded_frames_and_length(folder / kVideoFile);
  EXPECT_EQ(frames, made->indexed_frames) << "every frame decodes";
  std::printf("[figures] screen recording killed after %.2f s: %.2f s of video survive (%llu frames)\n", captured,
              surviving, static_cast<unsigned long long>(frames));
  ::testing::Test::RecordProperty("captured_seconds", std::to_string(captured));
  ::testing::Test::RecordProperty("surviving_seconds", std::to_string(surviving));
  EXPECT_GE(surviving, 0.75 * captured) << "most of what was captured survives";
  EXPECT_LE(surviving, captured + 0.5);

  auto m = load_recording_metadata(folder / kMetadataFile);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->has_video);
  EXPECT_EQ(m->video, (VideoInfo{"1280x800", 12, "h264"}));
  EXPECT_FALSE(m->work_files_kept);
}

// How many seconds of sound a work file holds, from its size and not its header: what the
// recovery must encode.
std::optional<double> wav_data_seconds(const fs::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<unsigned char> b(4096);
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
  b.resize(static_cast<std::size_t>(in.gcount()));
  auto u32 = [&](std::size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24; };
  std::uint32_t rate = 0, block = 0;
  for (std::size_t at = 12; at + 8 <= b.size(); at += 8 + u32(at + 4)) {
    std::string id(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + 4));
    if (id == "fmt ") {
      rate = u32(at + 12);
      block = b[at + 20] | b[at + 21] << 8;
    }
    if (id == "data") {
      const auto frames = (fs::file_size(wav) - (at + 8)) / block;
      return static_cast<double>(frames) / rate;
    }
  }
  return std::nullopt;
}

// Stops a recording of a few seconds and kills the program right after; whatever the kill cut
// short, the restart's recovery leaves every track holding all of its work file's sound, the
// stored length saying what the tracks hold, and a recording without sound marked failed.
TEST(RecoveryOnTheDesktop, AKillRightAfterStopNeverLeavesABrokenRecording) {
  struct Round {
    int record_ms;
    int kill_after_ms;
  };
  const Round rounds[] = {{4600, 0}, {4600, 50}, {4600, 1000}, {6500, 0}, {6500, 50}, {6500, 1000}};
  for (const auto& r : rounds) {
    SCOPED_TRACE(::testing::Message() << r.record_ms << " ms recorded, killed " << r.kill_after_ms << " ms after stop");
    TempDir root;
    auto tone = play_tone(root.path(), 10);
    auto harness = start_harness(root.path(), {std::to_string(r.record_ms)});
    ASSERT_FALSE(harness.dir.empty());
    auto line = harness.child.stdout_pipe().read_line();
    ASSERT_TRUE(line && *line && **line == "stopped");
    if (r.kill_after_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.kill_after_ms));
    harness.child.kill();
    harness.child.wait();
    tone.kill();

    const fs::path folder = root / kRecordingsDir / harness.dir;
    // What the kill left: the sound in each work file, by its size.
    std::map<std::string, double> left;
    for (const char* wav : {kSystemWavFile, kMicWavFile}) {
      if (auto s = wav_data_seconds(folder / wav)) left[wav] = *s;
    }

    AppConfig config;
    config.storage_dir = root.path();
    AppState state(config, new_recorder(RecorderEnvironment{}));
    auto queue = std::make_shared<CountingQueue>();
    RecoveryEnv env;
    env.queue = [queue](AppState&) { return queue; };
    auto app = std::make_shared<kivo::testing::FakeAppHandle>();
    recover_recordings(state, app, env);

    auto m = load_recording_metadata(folder / kMetadataFile);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->duration_seconds);
    const bool any_sound = std::ranges::any_of(left, [](const auto& kv) { return kv.second > 0; });
    const bool finished_before_kill = left.empty();
    if (!finished_before_kill && !any_sound) {
      // Nothing reached the disk: a failed recording, said so, and no empty encodings.
      EXPECT_EQ(m->encoding_error, std::string(kNoAudioRecorded));
      EXPECT_EQ(*m->duration_seconds, 0.0);
      for (const char* f : {kSystemAudioFile, kMicAudioFile, kMixedAudioFile})
        EXPECT_FALSE(fs::exists(folder / f)) << f;
      auto events = app->events_named("encoding-status");
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().payload["status"], "failed");
      EXPECT_TRUE(queue->queued.empty());
      continue;
    }
    EXPECT_FALSE(m->encoding_error);
    EXPECT_FALSE(fs::exists(folder / kSystemWavFile));
    EXPECT_FALSE(fs::exists(folder / kMicWavFile));
    EXPECT_EQ(queue->queued, std::vector<fs::path>{folder});
    const std::pair<const char*, const char*> tracks[] = {{kSystemWavFile, kSystemAudioFile},
                                                          {kMicWavFile, kMicAudioFile}};
    double longest = 0;
    for (auto [wav, m4a] : tracks) {
      const double probed = kivo::testing::probe_duration(folder / m4a);
      EXPECT_GT(probed, 1.0) << m4a << " must be a track one can play";
      // Every sound the work file held is in its track.
      const double held = left.contains(wav) ? left[wav] : *m->duration_seconds;
      EXPECT_NEAR(probed, held, 0.1) << m4a;
      longest = std::max(longest, probed);
    }
    EXPECT_NEAR(kivo::testing::probe_duration(folder / kMixedAudioFile), longest, 0.1);
    EXPECT_NEAR(*m->duration_seconds, longest, finished_before_kill ? 0.6 : 0.1) << "the length the tracks hold";
  }
}

}  // namespace
}  // namespace kivo::shell
