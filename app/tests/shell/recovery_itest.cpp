// The start-up recovery on recordings that a real recorder left behind when it was killed, on
// the headless desktop's sound server, encoded with the real ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "audio/buffer.h"
#include "commands/library.h"
#include "platform/process.h"
#include "recorder.h"
#include "shell/recovery.h"
#include "storage/finalising.h"
#include "storage/metadata.h"
#include "storage/recording.h"
#include "support/fake_app_handle.h"
#include "support/ffmpeg_support.h"
#include "support/rerun.h"
#include "support/test_support.h"
#include "util/text.h"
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
Harness start_harness(const fs::path& root, std::vector<std::string> extra = {}, bool screen = false,
                      const std::optional<std::string>& mic = std::nullopt) {
  std::vector<std::string> args;
  if (screen) args.emplace_back("--screen");
  if (mic) {
    args.emplace_back("--mic");
    args.push_back(*mic);
  }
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
    const double kept = kivo::testing::probe_duration(folder / f);
    std::printf("[figures] %s: %.2f s kept\n", f, kept);
    EXPECT_GE(kept, at_least) << f;
  }
  EXPECT_FALSE(fs::exists(folder / kSystemWavFile));
  auto metadata = load_recording_metadata(folder / kMetadataFile);
  ASSERT_TRUE(metadata);
  ASSERT_TRUE(metadata->duration_seconds);
  EXPECT_GE(*metadata->duration_seconds, at_least);
}

// What a kill may cost: the writer brings the work files up to date every half second, so about
// the last second; half a second more for a loaded machine. A writer passing every few seconds
// loses more than this, at a kill between two of its passes.
constexpr double kKillLosesAtMost = 1.5;

TEST(RecoveryOnTheDesktop, EncodesAndQueuesARecordingKilledMidway) {
  TempDir root;
  auto tone = play_tone(root.path(), 15);
  auto harness = start_harness(root.path());
  ASSERT_FALSE(harness.dir.empty());
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(began + 8s);
  harness.child.kill();
  const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  harness.child.wait();
  tone.kill();
  std::printf("[figures] recording killed after %.2f s\n", recorded);
  sweep_and_check(root.path(), harness.dir, recorded - kKillLosesAtMost);
}

// A microphone of its own for a test, made from the desktop's microphone feed: unloading it is
// the microphone unplugged.
class TestMicrophone {
 public:
  explicit TestMicrophone(std::string name) : name_(std::move(name)) {
    const char* feed = std::getenv("KIVO_TEST_MIC_FEED");
    auto loaded = platform::run_collect(
        {"pactl",
         {"load-module", "module-remap-source", "master=" + std::string(feed ? feed : "") + ".monitor",
          "source_name=" + name_, "source_properties=device.description=" + name_}},
        10s);
    if (loaded && loaded->status.success()) index_ = text::trim(loaded->stdout_data);
  }
  ~TestMicrophone() { unplug(); }
  bool plugged() const { return !index_.empty(); }
  // Whether the server lists it, asked again until `listed` holds or the limit passed.
  bool wait_listed(bool listed) const {
    return kivo::testing::eventually(
        [&] {
          auto out = platform::run_collect({"pactl", {"list", "short", "sources"}}, 10s);
          return out && out->status.success() &&
                 (out->stdout_data.find("\t" + name_ + "\t") != std::string::npos) == listed;
        },
        30s);
  }
  void unplug() {
    if (index_.empty()) return;
    (void)platform::run_collect({"pactl", {"unload-module", index_}}, 10s);
    index_.clear();
  }

 private:
  std::string name_;
  std::string index_;
};

TEST(RecoveryOnTheDesktop, AKillWhileTheMicrophoneIsAwayKeepsTheGapThroughTheRecovery) {
  TempDir root;
  TestMicrophone mic("kivo_gap_test_mic");
  ASSERT_TRUE(mic.plugged());
  ASSERT_TRUE(mic.wait_listed(true));
  auto tone = play_tone(root.path(), 30);
  auto harness = start_harness(root.path(), {}, false, "kivo_gap_test_mic");
  ASSERT_FALSE(harness.dir.empty());
  const fs::path folder = root / kRecordingsDir / harness.dir;
  // What the microphone's work file holds by its header, which the writer brings up to date.
  auto mic_holds = [&](double seconds) {
    return kivo::testing::eventually(
        [&] {
          auto held = audio::wav_duration(folder / kMicWavFile);
          return held && *held >= seconds;
        },
        30s);
  };
  ASSERT_TRUE(mic_holds(1.0)) << "a second of the call first";

  mic.unplug();
  ASSERT_TRUE(mic.wait_listed(false));
  // Stored while it lasts, before anything else happens to the recording.
  auto mic_gap = [](const RecordingMetadata& m) -> std::optional<RecordingGap> {
    if (!m.gaps) return std::nullopt;
    for (const auto& g : *m.gaps) {
      if (g.track == "mic" && g.cause == "device_lost") return g;
    }
    return std::nullopt;
  };
  std::optional<RecordingMetadata> seen;
  ASSERT_TRUE(kivo::testing::eventually(
      [&] {
        auto m = load_recording_metadata(folder / kMetadataFile);
        if (m) seen = *m;
        return m && m->has_gaps && mic_gap(*m);
      },
      30s))
      << "the gap never reached metadata.json";
  EXPECT_FALSE(mic_gap(*seen)->end_seconds) << "the microphone is still away";
  // Killed once its silence is in the work file too, as a kill a while into the absence is.
  ASSERT_TRUE(mic_holds(mic_gap(*seen)->start_seconds + 1.0));
  harness.child.kill();
  harness.child.wait();
  tone.kill();

  sweep_and_check(root.path(), harness.dir, 0.5);
  auto after = load_recording_metadata(folder / kMetadataFile);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_gaps);
  auto gap = mic_gap(*after);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->start_seconds, mic_gap(*seen)->start_seconds);
  EXPECT_EQ(gap->detail, mic_gap(*seen)->detail);
  // The recovery closes it where the microphone's track ends.
  ASSERT_TRUE(gap->end_seconds);
  std::printf("[figures] microphone gap stored from %.2f s, closed by the recovery at %.2f s\n", gap->start_seconds,
              *gap->end_seconds);
  EXPECT_GE(*gap->end_seconds, gap->start_seconds);
  EXPECT_GE(*gap->end_seconds, gap->start_seconds + 1.0);
  EXPECT_NEAR(*gap->end_seconds, kivo::testing::probe_duration(folder / kMicAudioFile), 0.6);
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
  // The stop wrote all 6.5 s to the work files; the encoding the kill cut short loses nothing.
  sweep_and_check(root.path(), harness.dir, 6.0);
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

  sweep_and_check(root.path(), harness.dir, captured - kKillLosesAtMost);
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

// ---- what the stop or a start could not finish -------------------------------------------

// A recording as a stop that could not finish it leaves it: both tracks' work files with a tone,
// and the video in the fragments the capture's encoder writes.
void leave_unfinished(const fs::path& folder, double seconds, const std::string& video_size = "320x240") {
  fs::create_directories(folder);
  RecordingMetadata m = new_recording_metadata();
  m.duration_seconds = seconds;
  ASSERT_TRUE(save_recording_metadata(m, folder / kMetadataFile));
  for (auto [wav, hz] : {std::pair{kSystemWavFile, 440.0}, std::pair{kMicWavFile, 660.0}}) {
    auto w = audio::WavWriter::create(folder / wav, 16000, 1);
    ASSERT_TRUE(w) << w.error().to_string();
    std::vector<float> tone(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * hz * i / 16000));
    ASSERT_TRUE(w->append(tone));
    ASSERT_TRUE(w->finalize());
  }
  ASSERT_TRUE(kivo::testing::generate_audio(
      "testsrc2=size=" + video_size + ":rate=12", seconds, video::video_work_path(folder / kVideoFile),
      {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-movflags", "+empty_moov+default_base_moof",
       "-frag_duration", "1000000", "-f", "mp4"}));
}

// One start's recovery of `root` with this ffmpeg.
struct Start {
  std::shared_ptr<kivo::testing::FakeAppHandle> app = std::make_shared<kivo::testing::FakeAppHandle>();
  std::shared_ptr<CountingQueue> queue = std::make_shared<CountingQueue>();
  RecoveryCounts counts;
  std::shared_ptr<AppState> state;
  Start(const fs::path& root, const audio::FfmpegEnv& ffmpeg) {
    AppConfig config;
    config.storage_dir = root;
    state = std::make_shared<AppState>(config, new_recorder(RecorderEnvironment{}));
    RecoveryEnv env;
    env.ffmpeg = ffmpeg;
    env.queue = [q = queue](AppState&) { return q; };
    counts = recover_recordings(*state, app, env);
  }
  // The last "encoding-status" of a folder, as "status: error".
  std::string told(const std::string& dir) const {
    std::string out;
    for (const auto& e : app->events_named("encoding-status")) {
      if (e.payload["dir_name"] != dir) continue;
      out = e.payload["status"].get<std::string>();
      if (e.payload.contains("error")) out += ": " + e.payload["error"].get<std::string>();
    }
    return out;
  }
};

// Every part of a recording is finished: its tracks encoded whole, its video playing with its
// index first and its facts stored, no work file left and nothing told as unfinished.
void expect_finished(const fs::path& folder, double seconds) {
  for (const char* f : {kSystemAudioFile, kMicAudioFile, kMixedAudioFile}) {
    EXPECT_NEAR(kivo::testing::probe_duration(folder / f), seconds, 0.2) << f;
  }
  for (const char* f : {kSystemWavFile, kMicWavFile, video::kVideoWorkFile}) EXPECT_FALSE(fs::exists(folder / f)) << f;
  auto made = video::read_mp4_video(folder / kVideoFile);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->plays());
  EXPECT_TRUE(made->index_first);
  EXPECT_NEAR(made->duration_seconds, seconds, 1.0);
  auto m = load_recording_metadata(folder / kMetadataFile);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->has_video);
  EXPECT_FALSE(m->audio_unfinished);
  EXPECT_FALSE(m->video_unfinished);
  for (auto p : {audio::partial_output_path(folder / kVideoFile), audio::partial_output_path(folder / kMicAudioFile)}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
}

// The stop saves a live transcript while it still copies the video; a kill then, or a failed
// transcription, used to leave the video in its work file for good.
TEST(RecoveryOnTheDesktop, AVideoWorkFileBesideATranscriptOrAFailedTranscriptionIsMadePlayable) {
  TempDir root;
  const fs::path live = root / kRecordingsDir / "2026-01-01_10-00-00_live";
  const fs::path failed = root / kRecordingsDir / "2026-01-01_11-00-00_failed";
  leave_unfinished(live, 6.0);
  leave_unfinished(failed, 6.0);
  kivo::testing::write_text(live / "transcript.json", R"({"segments":[],"language":"en","model":"live"})");
  auto m = load_recording_metadata(failed / kMetadataFile).value();
  m.transcription = TranscriptionInfo{"whisper", "base", TranscriptionPhase::Failed, std::nullopt};
  ASSERT_TRUE(save_recording_metadata(m, failed / kMetadataFile));

  Start start(root.path(), kivo::testing::system_ffmpeg());
  EXPECT_EQ(start.counts.encoded, 2);
  EXPECT_TRUE(start.queue->queued.empty()) << "neither is transcribed again";
  for (const auto& folder : {live, failed}) {
    SCOPED_TRACE(folder.filename().string());
    expect_finished(folder, 6.0);
    EXPECT_EQ(start.told(folder.filename().string()), "complete");
  }
}

// An ffmpeg that fails until `ready` exists, and then is the system's.
fs::path flaky_ffmpeg(const fs::path& bin, const fs::path& ready) {
  const fs::path program = bin / "ffmpeg";
  kivo::testing::write_text(program, "#!/bin/sh\nif [ -e '" + ready.string() +
                                         "' ]; then exec /usr/bin/ffmpeg \"$@\"; fi\n"
                                         "echo 'Simulated helper failure' >&2\nexit 1\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// A helper that fails at one start: the encodings and the copy are tried again at the next, and
// meanwhile the pages are told, and the detail says, what is not finished, why and when.
TEST(RecoveryOnTheDesktop, AnEncodingAndARestoreThatFailAtOneStartSucceedAtTheNext) {
  TempDir root, bin;
  const std::string name = "2026-01-01_10-00-00_call";
  const fs::path folder = root / kRecordingsDir / name;
  leave_unfinished(folder, 6.0);
  const fs::path ready = bin / "ready";
  const fs::path program = flaky_ffmpeg(bin.path(), ready);
  audio::FfmpegEnv flaky{[program] { return program; }};

  Start first(root.path(), flaky);
  for (const char* f : {kSystemWavFile, kMicWavFile, video::kVideoWorkFile}) EXPECT_TRUE(fs::exists(folder / f)) << f;
  auto m = load_recording_metadata(folder / kMetadataFile).value();
  ASSERT_TRUE(m.audio_unfinished);
  ASSERT_TRUE(m.video_unfinished);
  EXPECT_EQ(m.video_unfinished->reason,
            "The video could not be made playable: ffmpeg ended with exit status: 1: Simulated helper failure.");
  EXPECT_TRUE(m.audio_unfinished->reason.starts_with(
      "The system audio, the microphone audio and the mixed audio could not be encoded: Simulated helper failure."))
      << m.audio_unfinished->reason;
  for (const auto& u : {*m.audio_unfinished, *m.video_unfinished}) {
    EXPECT_EQ(u.failed_starts, 1u);
    EXPECT_FALSE(u.given_up);
  }
  // The pages are told in short sentences, and the detail names what waits for the next start.
  const std::string told = first.told(name);
  EXPECT_TRUE(told.starts_with("failed: The video could not be made playable: ")) << told;
  EXPECT_LT(told.size(), 600u) << told;
  auto detail = commands::get_recording(first.state, name);
  ASSERT_TRUE(detail) << detail.error();
  ASSERT_EQ(detail->unfinished.size(), 2u);
  for (const auto& u : detail->unfinished) {
    EXPECT_EQ(u.state, "next_start") << u.part;
    EXPECT_TRUE(u.reason) << u.part;
  }
  EXPECT_FALSE(detail->audio_file) << "no work file is offered as a track before it is finished";
  EXPECT_FALSE(detail->video_file);

  kivo::testing::write_text(ready, "");
  Start second(root.path(), flaky);
  EXPECT_EQ(second.counts.encoded, 1);
  expect_finished(folder, 6.0);
  EXPECT_EQ(second.told(name), "complete");
  detail = commands::get_recording(second.state, name);
  ASSERT_TRUE(detail);
  EXPECT_TRUE(detail->unfinished.empty());
  EXPECT_TRUE(detail->video_file);
  EXPECT_TRUE(detail->audio_file);
}

// A microphone work file ffmpeg cannot read (its header names no format it knows): the same
// failure of the same helper on the same files at three starts gives it up, while the system
// track and the video are finished; a fourth start leaves it be, and "Try again" tries it at once.
TEST(RecoveryOnTheDesktop, AWorkFileFfmpegCannotReadIsGivenUpAfterThreeStartsAndTriedAgainOnAsking) {
  TempDir root;
  const std::string name = "2026-01-01_10-00-00_call";
  const fs::path folder = root / kRecordingsDir / name;
  leave_unfinished(folder, 4.0);
  {
    std::fstream wav(folder / kMicWavFile, std::ios::in | std::ios::out | std::ios::binary);
    std::string head(64, '\0');
    wav.read(head.data(), 64);
    const auto fmt = head.find("fmt ");
    ASSERT_NE(fmt, std::string::npos);
    wav.seekp(static_cast<std::streamoff>(fmt + 8));
    wav.write("\x34\x12", 2);
  }
  for (std::uint32_t n = 1; n <= kStartsBeforeGivingUp; ++n) {
    SCOPED_TRACE(n);
    Start start(root.path(), kivo::testing::system_ffmpeg());
    EXPECT_EQ(start.counts.encoded, 1);
    auto m = load_recording_metadata(folder / kMetadataFile).value();
    ASSERT_TRUE(m.audio_unfinished);
    std::printf("[figures] start %u: %s\n", n, m.audio_unfinished->reason.c_str());
    EXPECT_EQ(m.audio_unfinished->failed_starts, n);
    EXPECT_EQ(m.audio_unfinished->given_up, n == kStartsBeforeGivingUp);
    EXPECT_FALSE(m.video_unfinished) << "the video is finished";
    EXPECT_TRUE(fs::exists(folder / kMicWavFile)) << "the work file is kept";
  }
  Start left(root.path(), kivo::testing::system_ffmpeg());
  EXPECT_EQ(left.counts.encoded, 0);
  EXPECT_EQ(left.told(name), "");
  auto detail = commands::get_recording(left.state, name);
  ASSERT_TRUE(detail) << detail.error();
  ASSERT_EQ(detail->unfinished.size(), 1u);
  EXPECT_EQ(detail->unfinished[0].state, "given_up");

  auto tracker = std::make_shared<FinaliseTracker>();
  RecoveryEnv env;
  env.ffmpeg = kivo::testing::system_ffmpeg();
  env.finalising = tracker;
  auto app = std::make_shared<kivo::testing::FakeAppHandle>();
  ASSERT_TRUE(finish_part_again(left.state, app, env, folder, FinishPart::Audio));
  ASSERT_TRUE(tracker->wait_until_finalised(folder, 120s));
  auto m = load_recording_metadata(folder / kMetadataFile).value();
  ASSERT_TRUE(m.audio_unfinished);
  EXPECT_EQ(m.audio_unfinished->failed_starts, 1u) << "tried anew";
  EXPECT_FALSE(m.audio_unfinished->given_up);
  EXPECT_EQ(app->events_named("encoding-status").size(), 2u);
}

// A tmpfs this size holds the recording and its finished files with room to spare.
constexpr const char* kRecoveryDiskSize = "24m";
constexpr const char* kRecoveryDiskVariable = "KIVO_TEST_RECOVERY_DISK";

// A full disk at every start: each start tries again and tells ffmpeg's own word on the disk,
// nothing is given up and no work file is lost; once there is room, everything is finished.
TEST(RecoveryOnAFullDisk, TriesAtEveryStartSaysTheDiskIsFullAndFinishesOnceThereIsRoom) {
  const char* disk = std::getenv(kRecoveryDiskVariable);
  if (!disk) {
    return kivo::testing::run_on_a_small_disk(
        "RecoveryOnAFullDisk.TriesAtEveryStartSaysTheDiskIsFullAndFinishesOnceThereIsRoom", kRecoveryDiskSize,
        kRecoveryDiskVariable);
  }
  const fs::path root = disk;
  const std::string name = "2026-01-01_10-00-00_call";
  const fs::path folder = root / kRecordingsDir / name;
  leave_unfinished(folder, 20.0, "640x480");
  const std::string before = work_files_signature(std::vector<fs::path>{folder / kSystemWavFile, folder / kMicWavFile,
                                                                        video::video_work_path(folder / kVideoFile)});
  // Everything but a little room for metadata.json is taken.
  const fs::path ballast = root / "ballast";
  {
    std::ofstream fill(ballast, std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  std::error_code ec;
  fs::resize_file(ballast, fs::file_size(ballast) - 256 * 1024, ec);
  ASSERT_FALSE(ec) << ec.message();

  for (std::uint32_t n = 0; n <= kStartsBeforeGivingUp; ++n) {
    SCOPED_TRACE(n);
    Start start(root, kivo::testing::system_ffmpeg());
    auto m = load_recording_metadata(folder / kMetadataFile).value();
    ASSERT_TRUE(m.video_unfinished);
    ASSERT_TRUE(m.audio_unfinished);
    EXPECT_EQ(m.video_unfinished->reason, "The video could not be made playable: No space left on device.");
    EXPECT_NE(m.audio_unfinished->reason.find("could not be encoded: No space left on device."), std::string::npos)
        << m.audio_unfinished->reason;
    for (const auto& u : {*m.audio_unfinished, *m.video_unfinished}) {
      EXPECT_EQ(u.failed_starts, 0u) << u.reason;
      EXPECT_FALSE(u.given_up);
    }
    EXPECT_TRUE(start.told(name).starts_with("failed: The video could not be made playable: No space left on device."))
        << start.told(name);
    EXPECT_EQ(work_files_signature(std::vector<fs::path>{folder / kSystemWavFile, folder / kMicWavFile,
                                                         video::video_work_path(folder / kVideoFile)}),
              before)
        << "the work files are left as they were";
    // No part-made file is left; an encoding small enough for the room left may be whole.
    EXPECT_FALSE(fs::exists(folder / kVideoFile));
    for (const char* f : {kVideoFile, kSystemAudioFile, kMicAudioFile, kMixedAudioFile}) {
      EXPECT_FALSE(fs::exists(audio::partial_output_path(folder / f))) << f;
    }
  }

  fs::remove(ballast);
  Start roomy(root, kivo::testing::system_ffmpeg());
  expect_finished(folder, 20.0);
  EXPECT_EQ(roomy.told(name), "complete");
}

// A storage folder made read-only for a while (a disk remounted so after an error): nothing can
// be written, the record of the attempt neither; each start tries again, the detail tells the
// failure all the same, nothing is given up, and once the folder can be written again everything
// is finished.
TEST(RecoveryOnAFullDisk, AFolderReadOnlyForAWhileIsNeverGivenUpAndIsFinishedOnceWritable) {
  const char* disk = std::getenv(kRecoveryDiskVariable);
  if (!disk) {
    return kivo::testing::run_on_a_small_disk(
        "RecoveryOnAFullDisk.AFolderReadOnlyForAWhileIsNeverGivenUpAndIsFinishedOnceWritable", kRecoveryDiskSize,
        kRecoveryDiskVariable);
  }
  const fs::path root = disk;
  const std::string name = "2026-01-01_10-00-00_call";
  const fs::path folder = root / kRecordingsDir / name;
  leave_unfinished(folder, 6.0);
  const std::string stored = kivo::testing::read_text(folder / kMetadataFile);
  auto remount = [&](const char* how) {
    auto done = platform::run_collect({"mount", {"-o", std::string("remount,") + how, root.string()}}, 30s);
    ASSERT_TRUE(done && done->status.success()) << (done ? done->stderr_data : done.error().to_string());
  };
  remount("ro");
  for (std::uint32_t n = 0; n <= kStartsBeforeGivingUp; ++n) {
    SCOPED_TRACE(n);
    Start start(root, kivo::testing::system_ffmpeg());
    EXPECT_TRUE(start.told(name).starts_with("failed: The video could not be made playable: Read-only file system."))
        << start.told(name);
    EXPECT_EQ(kivo::testing::read_text(folder / kMetadataFile), stored);
    auto detail = commands::get_recording(start.state, name);
    ASSERT_TRUE(detail) << detail.error();
    std::vector<std::string> told;
    for (const auto& u : detail->unfinished) told.push_back(u.part + " " + u.state + " " + u.reason.value_or("-"));
    EXPECT_EQ(told, (std::vector<std::string>{
                        "audio next_start The system audio, the microphone audio and the mixed audio could not be "
                        "encoded: Read-only file system.",
                        "video next_start The video could not be made playable: Read-only file system."}));
  }
  remount("rw");
  Start writable(root, kivo::testing::system_ffmpeg());
  expect_finished(folder, 6.0);
  EXPECT_EQ(writable.told(name), "complete");
}

// The copy is told in ffmpeg's own line when the disk fills while ffmpeg moves the index to the
// front, also when ffmpeg ends well after it.
TEST(RecoveryOnAFullDisk, AVideoCopyThatRunsOutOfRoomSaysSoInFfmpegsOwnWords) {
  const char* disk = std::getenv(kRecoveryDiskVariable);
  if (!disk) {
    return kivo::testing::run_on_a_small_disk("RecoveryOnAFullDisk.AVideoCopyThatRunsOutOfRoomSaysSoInFfmpegsOwnWords",
                                              kRecoveryDiskSize, kRecoveryDiskVariable);
  }
  const fs::path root = disk;
  TempDir scratch;
  const fs::path made = scratch / "work.mp4";
  ASSERT_TRUE(
      kivo::testing::generate_audio("testsrc2=size=640x480:rate=12", 20, made,
                                    {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-movflags",
                                     "+empty_moov+default_base_moof", "-frag_duration", "1000000", "-f", "mp4"}));
  const auto size = fs::file_size(made);
  // How large the finished copy comes out, made where there is room.
  fs::copy_file(made, scratch / video::kVideoWorkFile);
  ASSERT_TRUE(
      video::restore_video(scratch / video::kVideoWorkFile, scratch / kVideoFile, kivo::testing::system_ffmpeg()));
  const auto copy = fs::file_size(scratch / kVideoFile);
  // Room for a copy short by each of these amounts: ffmpeg runs out of room while it writes the
  // frames, or only while it moves the index to the front, and then it may end well.
  for (std::uintmax_t short_by : {copy / 2, std::uintmax_t{256 * 1024}, std::uintmax_t{64 * 1024},
                                  std::uintmax_t{16 * 1024}, std::uintmax_t{4 * 1024}}) {
    SCOPED_TRACE(short_by);
    const fs::path dir = root / "copy";
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(made, dir / video::kVideoWorkFile);
    const fs::path ballast = root / "ballast";
    fs::remove(ballast);
    const auto free_now = fs::space(root).available;
    ASSERT_GT(free_now, copy);
    {
      std::ofstream fill(ballast, std::ios::binary);
      const std::string block(64 * 1024, 'x');
      for (std::uintmax_t left = free_now - (copy - short_by); left > 0;) {
        const auto n = std::min<std::uintmax_t>(left, block.size());
        if (!fill.write(block.data(), static_cast<std::streamsize>(n))) break;
        left -= n;
      }
    }
    auto restored = video::restore_video(dir / video::kVideoWorkFile, dir / kVideoFile, kivo::testing::system_ffmpeg());
    fs::remove(ballast);
    ASSERT_FALSE(restored);
    std::printf("[figures] a copy %ju bytes short of room: %s\n", short_by, restored.error().c_str());
    EXPECT_NE(restored.error().find("No space left on device"), std::string::npos) << restored.error();
    EXPECT_EQ(restored.error().find("not a plain MP4"), std::string::npos) << restored.error();
    EXPECT_EQ(fs::file_size(dir / video::kVideoWorkFile), size) << "the work file stays as it was";
    EXPECT_FALSE(fs::exists(dir / kVideoFile));
    EXPECT_FALSE(fs::exists(audio::partial_output_path(dir / kVideoFile)));
  }
}

// The trace of a start's recovery: every removal of a work file comes after its replacement's
// data and the folder's entry were flushed to the disk.
constexpr const char* kTracedRootVariable = "KIVO_TEST_TRACED_ROOT";

TEST(RecoveryOnTheDesktop, AWorkFileIsRemovedOnlyOnceItsReplacementIsOnTheDisk) {
  if (const char* traced = std::getenv(kTracedRootVariable)) {
    // The copy under the tracer: one start on the prepared root.
    Start start(traced, kivo::testing::system_ffmpeg());
    EXPECT_EQ(start.counts.encoded, 1);
    return;
  }
  auto probe = platform::run_collect({"strace", {"-o", "/dev/null", "true"}}, 30s);
  if (!probe || !probe->status.success()) GTEST_SKIP() << "strace cannot trace here";
  TempDir root, scratch;
  const fs::path folder = root / kRecordingsDir / "2026-01-01_10-00-00_call";
  leave_unfinished(folder, 4.0);
  const fs::path trace = scratch / "trace";
  kivo::testing::run_again_under(
      {"strace", "-f", "-y", "-qq", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat", "-o",
       trace.string()},
      "RecoveryOnTheDesktop.AWorkFileIsRemovedOnlyOnceItsReplacementIsOnTheDisk", kTracedRootVariable,
      root.path().string());
  expect_finished(folder, 4.0);

  // The calls in the order they were made, with the paths they were made on; a call's name
  // matches its variants ("unlink" and "unlinkat").
  std::ifstream in(trace);
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  auto first = [&](const std::string& call, const std::string& path, std::size_t from = 0) {
    for (std::size_t i = from; i < calls.size(); ++i) {
      if (calls[i].find(call) != std::string::npos && calls[i].find(path) != std::string::npos) return i;
    }
    return calls.size();
  };
  // The tracer names each descriptor by the path it resolves to.
  const std::string dir = fs::canonical(folder).string();
  auto removal = [&](const std::string& file) { return first("unlink", "\"" + dir + "/" + file + "\""); };
  auto flushed = [&](const std::string& file, std::size_t from = 0) {
    return first("fsync", "<" + dir + "/" + file + ">", from);
  };
  std::size_t encodings_flushed = 0;
  for (const char* m4a : {kSystemAudioFile, kMicAudioFile, kMixedAudioFile}) {
    const std::size_t at = flushed(m4a, first("rename", "\"" + dir + "/" + m4a + "\""));
    ASSERT_LT(at, calls.size()) << m4a << " is flushed once in place";
    encodings_flushed = std::max(encodings_flushed, at);
  }
  for (const char* wav : {kSystemWavFile, kMicWavFile}) {
    SCOPED_TRACE(wav);
    const std::size_t removed = removal(wav);
    ASSERT_LT(removed, calls.size()) << "the work file was removed";
    EXPECT_LT(encodings_flushed, removed) << "every encoding's data first";
    EXPECT_LT(first("fsync", "<" + dir + ">", encodings_flushed), removed) << "then the folder's entries";
  }
  const std::size_t video_removed = removal(video::kVideoWorkFile);
  ASSERT_LT(video_removed, calls.size());
  const std::size_t renamed = first("rename", "\"" + dir + "/" + kVideoFile + "\"");
  EXPECT_LT(flushed(".video.partial.mp4"), renamed) << "the copy's data before its rename";
  EXPECT_LT(renamed, video_removed);
  EXPECT_LT(first("fsync", "<" + dir + ">", renamed), video_removed) << "the rename on the disk before the removal";
}

}  // namespace
}  // namespace kivo::shell
