#include "shell/recovery.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "audio/buffer.h"
#include "platform/fake/fake_audio.h"
#include "recorder.h"
#include "storage/finalising.h"
#include "storage/metadata.h"
#include "storage/recording.h"
#include "storage/transcript.h"
#include "support/fake_app_handle.h"
#include "support/test_support.h"
#include "util/log.h"
#include "video/mp4.h"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::TempDir;

constexpr const char* kTarget = "kivo_lib";

// The transcription queue as the recovery sees it: ready or not, and what it was given.
class FakeQueue final : public RecoveryQueue {
 public:
  explicit FakeQueue(bool ready) : ready_(ready) {}
  bool enqueue_if_engine_ready(const fs::path& folder, const std::shared_ptr<AppHandle>&) override {
    std::lock_guard g(mutex_);
    ++asked_;
    if (ready_) queued_.push_back(folder.filename().string());
    return ready_;
  }
  std::vector<std::string> queued() const {
    std::lock_guard g(mutex_);
    return queued_;
  }
  int asked() const {
    std::lock_guard g(mutex_);
    return asked_;
  }

 private:
  bool ready_;
  mutable std::mutex mutex_;
  std::vector<std::string> queued_;
  int asked_ = 0;
};

// A work file of `seconds` of 16 kHz mono, as the capture writes them.
void write_work_wav(const fs::path& path, double seconds) {
  auto wav = audio::WavWriter::create(path, 16000, 1);
  ASSERT_TRUE(wav) << wav.error().to_string();
  ASSERT_TRUE(wav->append(std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.1f)));
  ASSERT_TRUE(wav->finalize());
}

struct Folder {
  const char* name;
  std::vector<std::string> files = {};  // besides metadata.json; WAVs get real audio
  std::optional<TranscriptionPhase> status = std::nullopt;
  std::optional<double> duration = std::nullopt;
};

class Sweep : public ::testing::Test {
 protected:
  Sweep() {
    AppConfig config;
    config.storage_dir = root.path();
    state = std::make_shared<AppState>(config, new_recorder(RecorderEnvironment{}));
    const fs::path ffmpeg =
        kivo::testing::fake_program(bin.path(), "ffmpeg", kivo::testing::fakes_dir() / "fake_ffmpeg_encoder.sh",
                                    {{"FAKE_FFMPEG_LOG", (bin / "encodes").string()}});
    env.ffmpeg.program = [ffmpeg] { return ffmpeg; };
    env.queue = [this](AppState&) { return queue; };
  }

  // Folders are listed newest first: each one in `folders` is a minute older than the one before.
  void make(const std::vector<Folder>& folders) {
    int age = 0;
    for (const auto& f : folders) {
      const fs::path dir = root / kRecordingsDir / f.name;
      fs::create_directories(dir);
      RecordingMetadata m = new_recording_metadata();
      m.created = time::Instant{} + std::chrono::seconds{1'800'000'000 - 60 * age++};
      m.duration_seconds = f.duration;
      if (f.status) m.transcription = TranscriptionInfo{"whisper", "base", *f.status, std::nullopt};
      ASSERT_TRUE(save_recording_metadata(m, dir / kMetadataFile));
      for (const auto& file : f.files) {
        if (file == kMicWavFile) {
          write_work_wav(dir / file, 2.5);
        } else if (file == kSystemWavFile) {
          write_work_wav(dir / file, 4.0);
        } else {
          kivo::testing::write_text(dir / file, "m4a 100\n");
        }
      }
    }
  }
  fs::path dir(const char* name) const { return root / kRecordingsDir / name; }
  std::optional<double> duration_of(const char* name) const {
    auto m = load_recording_metadata(dir(name) / kMetadataFile);
    return m ? m->duration_seconds : std::nullopt;
  }
  RecoveryCounts sweep() { return recover_recordings(*state, app, env); }

  TempDir root, bin;
  std::shared_ptr<AppState> state;
  std::shared_ptr<kivo::testing::FakeAppHandle> app = std::make_shared<kivo::testing::FakeAppHandle>();
  std::shared_ptr<FakeQueue> queue = std::make_shared<FakeQueue>(true);
  RecoveryEnv env;
  log::Capture logs;
};

TEST_F(Sweep, FinishesEveryInterruptedRecordingAndQueuesThoseWithoutATranscript) {
  make({
      {"transcribed", {kMicWavFile, kSystemWavFile, transcription::kTranscriptJsonFile}, TranscriptionPhase::Pending},
      {"failed", {kMicAudioFile}, TranscriptionPhase::Failed},
      {"failed-wav", {kMicWavFile, kSystemWavFile}, TranscriptionPhase::Failed},
      {"wav-only", {kMicWavFile, kSystemWavFile}},
      {"complete-no-transcript", {kMicAudioFile, kSystemAudioFile}, TranscriptionPhase::Complete, 12.0},
      {"mixed-only", {kMixedAudioFile}},
      {"empty", {}},
      {"timed-wav", {kSystemWavFile}, std::nullopt, 99.0},
  });
  auto counts = sweep();
  EXPECT_EQ(counts.encoded, 4);
  EXPECT_EQ(counts.queued, 3);
  // A system track alone gives no track to transcribe, so "timed-wav" is encoded only; the
  // transcribed one and those whose transcription failed are encoded and not queued.
  EXPECT_EQ(queue->queued(), (std::vector<std::string>{"wav-only", "complete-no-transcript", "mixed-only"}));

  // The interrupted ones are encoded, their work files go, and they get the longer WAV's length,
  // whatever became of their transcript (a live one is saved while the stop still encodes).
  for (const char* name : {"transcribed", "failed-wav", "wav-only"}) {
    SCOPED_TRACE(name);
    for (const char* f : {kMicAudioFile, kSystemAudioFile, kMixedAudioFile})
      EXPECT_TRUE(fs::exists(dir(name) / f)) << f;
    EXPECT_FALSE(fs::exists(dir(name) / kMicWavFile));
    EXPECT_FALSE(fs::exists(dir(name) / kSystemWavFile));
    ASSERT_TRUE(duration_of(name));
    EXPECT_NEAR(*duration_of(name), 4.0, 0.01);
  }
  // A length stored at the stop gives way to what the tracks hold.
  ASSERT_TRUE(duration_of("timed-wav"));
  EXPECT_NEAR(*duration_of("timed-wav"), 4.0, 0.01);
  EXPECT_TRUE(fs::exists(dir("timed-wav") / kSystemAudioFile));

  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "Recovery: encoding interrupted WAVs for wav-only"));
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "Recovery: encoding interrupted WAVs for transcribed"));
  EXPECT_TRUE(
      logs.contains(log::Level::info, kTarget, "Recovery: re-enqueueing transcription for complete-no-transcript"));
  EXPECT_TRUE(
      logs.contains(log::Level::info, kTarget, "Recovery sweep: encoded 4 recording(s), queued 3 for transcription"));
  for (const char* quiet : {"failed", "empty"}) {
    for (const auto& r : logs.records()) EXPECT_FALSE(r.message.ends_with(std::string(" ") + quiet)) << r.message;
  }
}

TEST_F(Sweep, WithoutAnEngineWarnsOnceAndStillEncodesTheRest) {
  queue = std::make_shared<FakeQueue>(false);
  make({
      {"first", {kMicAudioFile}},
      {"second-wav", {kMicWavFile}},
      {"third", {kMixedAudioFile}},
      {"fourth-wav", {kSystemWavFile, kMicWavFile}},
  });
  auto counts = sweep();
  EXPECT_EQ(counts.encoded, 2);
  EXPECT_EQ(counts.queued, 0);
  EXPECT_EQ(queue->asked(), 1);
  EXPECT_EQ(logs.count(log::Level::warn, kTarget, "Recovery: transcription engine not ready, skipping "), 1u);
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget, "Recovery: transcription engine not ready, skipping first"));
  EXPECT_TRUE(fs::exists(dir("second-wav") / kMicAudioFile));
  EXPECT_TRUE(fs::exists(dir("fourth-wav") / kMixedAudioFile));
  EXPECT_FALSE(logs.contains(log::Level::info, kTarget, "re-enqueueing transcription for third"));
  EXPECT_TRUE(
      logs.contains(log::Level::info, kTarget, "Recovery sweep: encoded 2 recording(s), queued 0 for transcription"));
}

TEST_F(Sweep, NoQueueCountsAsNoEngine) {
  env.queue = nullptr;
  make({{"done", {kMicAudioFile}}});
  EXPECT_EQ(sweep().queued, 0);
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget, "Recovery: transcription engine not ready, skipping done"));
}

TEST_F(Sweep, NothingToDoWritesNoSummary) {
  make({{"transcribed", {kMicAudioFile, transcription::kTranscriptJsonFile}}, {"empty", {}}});
  auto counts = sweep();
  EXPECT_EQ(counts.encoded + counts.queued, 0);
  for (const auto& r : logs.records()) EXPECT_NE(r.target, kTarget) << r.message;
  EXPECT_FALSE(fs::exists(bin / "encodes"));
}

TEST_F(Sweep, AStorageRootThatCannotBeListedEndsTheSweepWithAWarning) {
  kivo::testing::write_text(root / kRecordingsDir, "a file, not a folder");
  sweep();
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget, "Recovery sweep: list_recordings failed: "));
}

TEST_F(Sweep, AFailedEncodingIsCountedAndNotQueued) {
  const fs::path ffmpeg =
      kivo::testing::fake_program(bin.path(), "ffmpeg-failing", kivo::testing::fakes_dir() / "fake_ffmpeg_encoder.sh",
                                  {{"FAKE_FFMPEG_FAIL_ON", "_recording_"}});
  env.ffmpeg.program = [ffmpeg] { return ffmpeg; };
  make({{"broken", {kMicWavFile}}});
  auto counts = sweep();
  EXPECT_EQ(counts.encoded, 1);
  EXPECT_EQ(counts.queued, 0);
  EXPECT_TRUE(fs::exists(dir("broken") / kMicWavFile));
  EXPECT_FALSE(fs::exists(dir("broken") / kMicAudioFile));
  // No partial encoding is left to be taken for a finished one by the next start.
  EXPECT_FALSE(fs::exists(audio::partial_output_path(dir("broken") / kMicAudioFile)));
}

TEST_F(Sweep, AMetadataFileThatIsMissingGetsTheMeasuredLength) {
  make({{"no-metadata", {kSystemWavFile}}});
  fs::remove(dir("no-metadata") / kMetadataFile);
  sweep();
  ASSERT_TRUE(duration_of("no-metadata"));
  EXPECT_NEAR(*duration_of("no-metadata"), 4.0, 0.01);
}

// A kill while a gap lasts leaves it open in the record; the recovery closes it where its track
// ends, and a track shorter than the other lacks the call's end.
TEST_F(Sweep, AGapAKillLeftOpenEndsWhereItsTrackEndsAndAShortTrackLacksTheEnd) {
  make({{"killed", {kMicWavFile, kSystemWavFile}}, {"stop-unstored", {kMicAudioFile, kSystemAudioFile}}});
  for (const char* name : {"killed", "stop-unstored"}) {
    ASSERT_TRUE(update_recording_metadata(dir(name) / kMetadataFile, [](RecordingMetadata& m) {
      m.has_gaps = true;
      m.gaps = std::vector<RecordingGap>{{"mic", "device_lost", "Headset", 0.5, std::nullopt}};
    }));
  }
  sweep();
  auto killed = load_recording_metadata(dir("killed") / kMetadataFile);
  ASSERT_TRUE(killed);
  EXPECT_TRUE(killed->has_gaps);
  ASSERT_TRUE(killed->gaps);
  ASSERT_EQ(killed->gaps->size(), 2u);
  // The microphone's work file holds 2.5 s, the system's 4 s.
  EXPECT_EQ((*killed->gaps)[0].start_seconds, 0.5);
  EXPECT_NEAR((*killed->gaps)[0].end_seconds.value_or(-1), 2.5, 0.01);
  EXPECT_EQ((*killed->gaps)[1].cause, "not_delivered");
  EXPECT_NEAR((*killed->gaps)[1].start_seconds, 2.5, 0.01);
  EXPECT_NEAR((*killed->gaps)[1].end_seconds.value_or(-1), 4.0, 0.01);
  EXPECT_NEAR(killed->duration_seconds.value_or(-1), 4.0, 0.01);

  // A stop that encoded everything but could store neither the length nor the gap's end (a full
  // disk) has both stored at the next start, from what the encodings hold (1 s each here).
  auto unstored = load_recording_metadata(dir("stop-unstored") / kMetadataFile);
  ASSERT_TRUE(unstored);
  EXPECT_NEAR(unstored->duration_seconds.value_or(-1), 1.0, 0.01);
  EXPECT_EQ(unstored->gaps,
            (std::vector<RecordingGap>{{"mic", "device_lost", "Headset", 0.5, unstored->duration_seconds}}));
  EXPECT_TRUE(unstored->has_gaps);

  // Once stored, nothing is left to do for either.
  log::Capture later;
  sweep();
  EXPECT_FALSE(later.contains(log::Level::info, kTarget, "Recovery: storing what the tracks of"));
}

// The recorder's own recording, and one it is still finalising, are its business.
TEST_F(Sweep, LeavesTheRecordersCurrentFolderAlone) {
  auto sound = std::make_shared<platform::fake::FakeAudioSystem>();
  for (auto [id, dir] :
       {std::pair{"speaker", platform::AudioDirection::Output}, std::pair{"mic", platform::AudioDirection::Input}}) {
    platform::fake::FakeEndpointScript s;
    s.info = {id, id, dir};
    s.format = {16000, 1};
    s.end = 200ms;
    for (int i = 0; i < 10; ++i) s.packets.push_back({std::chrono::milliseconds(20 * i), 320, false, 0.25f, {}});
    sound->add_endpoint(s);
  }
  sound->set_defaults("speaker", "mic");
  RecorderEnvironment renv;
  renv.devices.audio = sound;
  renv.ffmpeg = env.ffmpeg;
  state->recorder = new_recorder(std::move(renv));
  RecordingRequest req;
  req.storage_root = root.path();
  ASSERT_TRUE(state->recorder->begin_recording(req));
  auto current = state->recorder->current_recording_dir_name();
  ASSERT_TRUE(current);
  const fs::path live = root / kRecordingsDir / *current;
  EXPECT_TRUE(state->recorder->is_busy_folder(live));
  for (int i = 0; i < 1000 && !fs::exists(live / kMicWavFile); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(live / kMicWavFile));

  auto counts = sweep();
  EXPECT_EQ(counts.encoded, 0);
  EXPECT_FALSE(fs::exists(live / kMicAudioFile));
  EXPECT_FALSE(logs.contains(log::Level::info, kTarget, *current));

  auto stopped = state->recorder->end_recording(nullptr);
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(state->recorder->wait_for_captures_stopped(30s));
  for (int i = 0; i < 3000 && state->recorder->is_busy_folder(live); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(state->recorder->is_busy_folder(live));
}

// What the pages were told about a folder, in order.
std::vector<std::string> statuses_of(const kivo::testing::FakeAppHandle& app, const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : app.events_named("encoding-status")) {
    if (e.payload["dir_name"] == dir) {
      out.push_back(e.payload["status"].get<std::string>() +
                    (e.payload.contains("error") ? ": " + e.payload["error"].get<std::string>() : ""));
    }
  }
  return out;
}

TEST_F(Sweep, AHeaderOnePassBehindItsSamplesStillHasAllOfThemEncoded) {
  // Killed between a pass's write and its header update: 3 s of each track on disk, 1.5 s in
  // the headers and in the stored length.
  const fs::path folder = dir("header-behind");
  fs::create_directories(folder.parent_path());
  fs::copy(kivo::testing::fixtures_dir() / "recovery" / "header-behind", folder);
  auto counts = sweep();
  EXPECT_EQ(counts.encoded, 1);
  EXPECT_EQ(queue->queued(), std::vector<std::string>{"header-behind"});
  // The fake ffmpeg's encodings remember the length ffmpeg would have read.
  for (const char* f : {kSystemAudioFile, kMicAudioFile, kMixedAudioFile}) {
    EXPECT_EQ(kivo::testing::read_text(folder / f), "m4a 300\n") << f;
  }
  EXPECT_FALSE(fs::exists(folder / kSystemWavFile));
  EXPECT_FALSE(fs::exists(folder / kMicWavFile));
  ASSERT_TRUE(duration_of("header-behind"));
  EXPECT_NEAR(*duration_of("header-behind"), 3.0, 1e-9);
  EXPECT_EQ(statuses_of(*app, "header-behind"), (std::vector<std::string>{"encoding", "complete"}));
}

TEST_F(Sweep, ARecordingWithoutASingleFrameIsMarkedFailedOnceAndNothingIsEncoded) {
  // Killed before the writer's first pass: both work files hold their header only.
  make({{"killed-early", {}, std::nullopt, 4.67}});
  for (const char* wav : {kSystemWavFile, kMicWavFile}) {
    auto w = audio::WavWriter::create(dir("killed-early") / wav, 48000, 2);
    ASSERT_TRUE(w);
  }
  auto counts = sweep();
  EXPECT_EQ(counts.encoded, 0);
  EXPECT_EQ(counts.queued, 0);
  EXPECT_FALSE(fs::exists(bin / "encodes")) << "nothing is encoded from nothing";
  for (const char* f : {kSystemAudioFile, kMicAudioFile, kMixedAudioFile})
    EXPECT_FALSE(fs::exists(dir("killed-early") / f));
  EXPECT_TRUE(fs::exists(dir("killed-early") / kSystemWavFile));
  auto m = load_recording_metadata(dir("killed-early") / kMetadataFile);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->encoding_error, std::string(kNoAudioRecorded));
  EXPECT_EQ(m->duration_seconds, 0.0);
  EXPECT_EQ(statuses_of(*app, "killed-early"),
            std::vector<std::string>{std::string("failed: ") + kNoAudioRecorded + "."});
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget, "Recovery: no audio was recorded for killed-early"));

  // The next start has nothing new to say about it.
  auto later = std::make_shared<kivo::testing::FakeAppHandle>();
  app = later;
  log::Capture quiet;
  sweep();
  EXPECT_TRUE(later->events_named("encoding-status").empty());
  EXPECT_FALSE(quiet.contains(log::Level::warn, kTarget, "killed-early"));
}

TEST_F(Sweep, WorkFilesBesideWholeEncodingsGoAndBesideBrokenOnesAreEncodedAgain) {
  // Both finalisations were cut short after their encodings were renamed into place.
  make({{"whole", {kMicWavFile, kSystemWavFile}}, {"broken", {kMicWavFile, kSystemWavFile}}});
  kivo::testing::write_text(dir("whole") / kSystemAudioFile, "m4a 400\n");
  kivo::testing::write_text(dir("whole") / kMicAudioFile, "m4a 250\n");
  kivo::testing::write_text(dir("whole") / kMixedAudioFile, "m4a 400\n");
  kivo::testing::write_text(dir("broken") / kSystemAudioFile, "m4a 400\n");
  kivo::testing::write_text(dir("broken") / kMicAudioFile, "m4a 0\n");  // 0 s: not whole
  kivo::testing::write_text(dir("broken") / kMixedAudioFile, "m4a 400\n");
  auto counts = sweep();
  EXPECT_EQ(counts.encoded, 1);
  EXPECT_EQ(counts.queued, 2);
  for (const char* name : {"whole", "broken"}) {
    EXPECT_FALSE(fs::exists(dir(name) / kMicWavFile)) << name;
    EXPECT_FALSE(fs::exists(dir(name) / kSystemWavFile)) << name;
    ASSERT_TRUE(duration_of(name)) << name;
    EXPECT_NEAR(*duration_of(name), 4.0, 0.01) << name;
  }
  EXPECT_EQ(kivo::testing::read_text(dir("broken") / kMicAudioFile), "m4a 250\n");
  // Only the broken one was encoded; the whole one was only measured.
  auto encodes = kivo::testing::read_text(bin / "encodes");
  EXPECT_EQ(encodes.find("whole"), std::string::npos) << encodes;
  EXPECT_NE(encodes.find("broken"), std::string::npos) << encodes;
  EXPECT_TRUE(
      logs.contains(log::Level::info, kTarget, "Recovery: the encodings of whole hold all of their work files"));
  EXPECT_EQ(statuses_of(*app, "whole"), (std::vector<std::string>{"encoding", "complete"}));
}

// Encodes the fake ffmpeg was asked for so far, one output path a line.
std::string encodes_in(const fs::path& bin) {
  return fs::exists(bin / "encodes") ? kivo::testing::read_text(bin / "encodes") : std::string();
}

// A pipe or a link where a work file belongs is never given to ffmpeg: a pipe would hold it for
// its two-hour limit, and every recording after it with it.
TEST_F(Sweep, WorkFilesThatAreNoRegularFilesOfTheRecordingAreNeverHandedToAHelper) {
  kivo::testing::Victim victim;
  const fs::path outside = victim.elsewhere / "outside.wav";
  write_work_wav(outside, 3.0);
  make({{"pipe", {kSystemWavFile}}, {"link", {}}, {"video-pipe", {}}, {"after", {kMicWavFile}}});
  kivo::testing::make_fifo(dir("pipe") / kMicWavFile);
  fs::create_symlink(outside, dir("link") / kMicWavFile);
  fs::create_symlink(victim.file, dir("link") / kSystemWavFile);
  kivo::testing::make_fifo(dir("video-pipe") / video::kVideoWorkFile);
  const auto outside_before = kivo::testing::read_text(outside);

  RecoveryCounts counts;
  const bool returned = kivo::testing::returns_within(
      30s, [&] { counts = sweep(); },
      [&] {
        kivo::testing::release_fifo(dir("pipe") / kMicWavFile);
        kivo::testing::release_fifo(dir("video-pipe") / video::kVideoWorkFile);
      });
  EXPECT_TRUE(returned) << "a helper waited on a pipe";
  // The recording after them is finished as ever.
  EXPECT_EQ(counts.encoded, 1);
  EXPECT_TRUE(fs::exists(dir("after") / kMicAudioFile));
  const std::string encodes = encodes_in(bin.path());
  for (const char* name : {"pipe", "link", "video-pipe"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(encodes.find("/" + std::string(name) + "/"), std::string::npos) << encodes;
    for (const char* f : {kSystemAudioFile, kMicAudioFile, kMixedAudioFile}) EXPECT_FALSE(fs::exists(dir(name) / f));
    EXPECT_TRUE(statuses_of(*app, name).empty());
  }
  EXPECT_TRUE(fs::exists(dir("pipe") / kSystemWavFile)) << "the real work file beside the pipe stays too";
  EXPECT_TRUE(fs::is_symlink(dir("link") / kMicWavFile)) << "the link is left, not deleted";
  EXPECT_EQ(kivo::testing::read_text(outside), outside_before);
  victim.expect_untouched();
  EXPECT_TRUE(
      logs.contains(log::Level::warn, kTarget,
                    "Recovery: _recording_mic.wav of pipe is not a regular file; the recording is left as it is"));
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget, "Recovery: _recording_mic.wav of link is not a regular file"));
  EXPECT_TRUE(
      logs.contains(log::Level::warn, kTarget, "Recovery: _recording_video.mp4 of video-pipe is not a regular file"));
}

// A finished stop of a recording without a system track keeps the microphone's work file on
// purpose; the starts after it have nothing to do there.
TEST_F(Sweep, WorkFilesAFinishedStopKeptOnPurposeAreLeftAlone) {
  make({{"mic-only", {kMicWavFile}, std::nullopt, 2.5}});
  Finalization job;
  const fs::path d = dir("mic-only");
  job.dir_name = "mic-only";
  job.system_wav = d / kSystemWavFile;
  job.mic_wav = d / kMicWavFile;
  job.system_m4a = d / kSystemAudioFile;
  job.mic_m4a = d / kMicAudioFile;
  job.mixed_m4a = d / kMixedAudioFile;
  job.metadata = d / kMetadataFile;
  job.ffmpeg = env.ffmpeg;
  auto finished = finalize_recording(std::move(job));
  ASSERT_FALSE(finished.audio_failed);
  ASSERT_TRUE(fs::exists(d / kMicAudioFile));
  ASSERT_TRUE(fs::exists(d / kMicWavFile)) << "kept by design: there is no system track";
  const std::string encodes = encodes_in(bin.path());
  const std::string metadata = kivo::testing::read_text(d / kMetadataFile);
  EXPECT_TRUE(load_recording_metadata(d / kMetadataFile)->work_files_kept);

  for (int start = 0; start < 2; ++start) {
    auto counts = sweep();
    EXPECT_EQ(counts.encoded, 0);
  }
  EXPECT_EQ(encodes_in(bin.path()), encodes);
  EXPECT_TRUE(statuses_of(*app, "mic-only").empty());
  EXPECT_EQ(kivo::testing::read_text(d / kMetadataFile), metadata) << "metadata.json is not rewritten";
  EXPECT_FALSE(logs.contains(log::Level::info, kTarget, "Recovery: the encodings of mic-only"));
  EXPECT_TRUE(fs::exists(d / kMicWavFile));
  // Its track is still queued while it has no transcript.
  EXPECT_EQ(queue->queued(), (std::vector<std::string>{"mic-only", "mic-only"}));
}

// The stored record of what is not finished.
std::optional<UnfinishedPart> unfinished(const fs::path& folder, FinishPart part) {
  auto m = load_recording_metadata(folder / kMetadataFile);
  if (!m) return std::nullopt;
  return part == FinishPart::Audio ? m->audio_unfinished : m->video_unfinished;
}

// A failure of the files themselves (here: a helper that fails on them, or an encoding always
// 2 s short of its WAV) is tried again at the next starts, and given up on those files only
// after several; its reason is stored, and work files that change are tried again.
TEST_F(Sweep, AFailureOfTheFilesIsTriedAtTheNextStartsAndGivenUpOnlyAfterSeveral) {
  const fs::path ffmpeg =
      kivo::testing::fake_program(bin.path(), "ffmpeg-failing", kivo::testing::fakes_dir() / "fake_ffmpeg_encoder.sh",
                                  {{"FAKE_FFMPEG_FAIL_ON", "failing"},
                                   {"FAKE_FFMPEG_SHORT_ON", "_recording_mic"},
                                   {"FAKE_FFMPEG_LOG", (bin / "encodes").string()}});
  env.ffmpeg.program = [ffmpeg] { return ffmpeg; };
  make({{"short", {kMicWavFile, kSystemWavFile}}, {"failing", {kMicWavFile}}});
  for (std::uint32_t start = 1; start <= kStartsBeforeGivingUp; ++start) {
    SCOPED_TRACE(start);
    const std::string before = encodes_in(bin.path());
    app = std::make_shared<kivo::testing::FakeAppHandle>();
    auto counts = sweep();
    EXPECT_EQ(counts.encoded, 2);
    const std::string encodes = encodes_in(bin.path()).substr(before.size());
    for (const char* name : {"short", "failing"}) {
      SCOPED_TRACE(name);
      EXPECT_NE(encodes.find(std::string("/") + name + "/"), std::string::npos) << "tried again";
      auto u = unfinished(dir(name), FinishPart::Audio);
      ASSERT_TRUE(u);
      EXPECT_EQ(u->failed_starts, start);
      EXPECT_EQ(u->given_up, start == kStartsBeforeGivingUp);
      EXPECT_TRUE(fs::exists(dir(name) / kMicWavFile)) << "the work file is kept";
      EXPECT_FALSE(load_recording_metadata(dir(name) / kMetadataFile)->work_files_kept);
      ASSERT_FALSE(statuses_of(*app, name).empty());
      EXPECT_EQ(statuses_of(*app, name).back(), "failed: " + u->reason);
    }
  }
  EXPECT_EQ(unfinished(dir("failing"), FinishPart::Audio)->reason, "The microphone audio could not be encoded: boom.");
  EXPECT_TRUE(unfinished(dir("short"), FinishPart::Audio)
                  ->reason.starts_with("The microphone audio does not match its work file: audio_mic.m4a lasts 0.5 s, "
                                       "_recording_mic.wav 2.5 s."));
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget,
                            "Recovery: the audio of failing failed at 3 starts on the same files; it is not tried "
                            "again: The microphone audio could not be encoded: boom."));

  // Given up: the next start leaves both alone and says nothing.
  const std::string encodes = encodes_in(bin.path());
  app = std::make_shared<kivo::testing::FakeAppHandle>();
  {
    log::Capture quiet;
    EXPECT_EQ(sweep().encoded, 0);
    EXPECT_EQ(encodes_in(bin.path()), encodes) << "nothing is encoded again";
    EXPECT_TRUE(app->events_named("encoding-status").empty());
    EXPECT_FALSE(quiet.contains(log::Level::warn, kTarget, "could not be encoded"));
  }
  // Other files are another try.
  write_work_wav(dir("failing") / kMicWavFile, 3.0);
  EXPECT_EQ(sweep().encoded, 1);
  EXPECT_EQ(unfinished(dir("failing"), FinishPart::Audio)->failed_starts, 1u);
}

// A full disk, or a helper that could not be started, says nothing about the files: they are
// tried at every start, never given up, and finished once the trouble has passed.
TEST_F(Sweep, AFailureThatMayPassIsTriedAtEveryStartUntilItSucceeds) {
  struct Case {
    const char* name;
    std::function<fs::path()> program;
    const char* reason;
  };
  const fs::path full = kivo::testing::fake_program(
      bin.path(), "ffmpeg-full", kivo::testing::fakes_dir() / "fake_ffmpeg_encoder.sh",
      {{"FAKE_FFMPEG_FAIL_ON", "_recording_"},
       {"FAKE_FFMPEG_FAIL_WITH", "Error writing trailer of /r/.audio_mic.partial.m4a: No space left on device"}});
  auto failing_with = [&](const char* name, const char* says) {
    const fs::path program =
        kivo::testing::fake_program(bin.path(), name, kivo::testing::fakes_dir() / "fake_ffmpeg_encoder.sh",
                                    {{"FAKE_FFMPEG_FAIL_ON", "_recording_"}, {"FAKE_FFMPEG_FAIL_WITH", says}});
    return [program] { return program; };
  };
  const Case cases[] = {
      {"full", [full] { return full; },
       "The system audio, the microphone audio and the mixed audio could not be encoded: No space left on device."},
      {"missing", [] { return fs::path("/nonexistent/ffmpeg"); }, nullptr},
      // A flaky disk, a folder made read-only for a while, memory short.
      {"flaky-disk", failing_with("ffmpeg-eio", "Error while decoding stream #0:0: Input/output error"),
       "The system audio, the microphone audio and the mixed audio could not be encoded: Input/output error."},
      {"read-only", failing_with("ffmpeg-denied", "/r/.audio_mic.partial.m4a: Permission denied"),
       "The system audio, the microphone audio and the mixed audio could not be encoded: Permission denied."},
      {"memory-short", failing_with("ffmpeg-memory", "[aac @ 0x5581d0] Cannot allocate memory"),
       "The system audio, the microphone audio and the mixed audio could not be encoded: Cannot allocate memory."},
  };
  const auto working = env.ffmpeg.program;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make({{c.name, {kMicWavFile, kSystemWavFile}}});
    env.ffmpeg.program = c.program;
    for (std::uint32_t start = 0; start < kStartsBeforeGivingUp + 1; ++start) {
      app = std::make_shared<kivo::testing::FakeAppHandle>();
      sweep();
      auto u = unfinished(dir(c.name), FinishPart::Audio);
      ASSERT_TRUE(u);
      EXPECT_EQ(u->failed_starts, 0u);
      EXPECT_FALSE(u->given_up);
      if (c.reason) {
        EXPECT_EQ(u->reason, c.reason);
      }
      EXPECT_EQ(statuses_of(*app, c.name).front(), "encoding");
      EXPECT_EQ(statuses_of(*app, c.name).back(), "failed: " + u->reason);
    }
    env.ffmpeg.program = working;
    sweep();
    EXPECT_FALSE(unfinished(dir(c.name), FinishPart::Audio));
    for (const char* f : {kMicAudioFile, kSystemAudioFile, kMixedAudioFile}) EXPECT_TRUE(fs::exists(dir(c.name) / f));
    EXPECT_FALSE(fs::exists(dir(c.name) / kMicWavFile));
  }
}

// A helper that crashes on the same files at every start fails for a reason of theirs: it is
// given up after three starts, not tried for ever. A crash once among other failures is not.
TEST_F(Sweep, AHelperThatCrashesOnTheSameFilesAtEveryStartIsGivenUp) {
  auto program = [&](const char* name, std::vector<std::pair<std::string, std::string>> extra) {
    extra.push_back({"FAKE_FFMPEG_LOG", (bin / "encodes").string()});
    const fs::path p =
        kivo::testing::fake_program(bin.path(), name, kivo::testing::fakes_dir() / "fake_ffmpeg_encoder.sh", extra);
    return std::function<fs::path()>([p] { return p; });
  };
  const auto crashing = program("ffmpeg-crashing", {{"FAKE_FFMPEG_CRASH_ON", "_recording_mic"}});
  const auto failing = program("ffmpeg-failing", {{"FAKE_FFMPEG_FAIL_ON", "_recording_mic"}});
  make({{"crash", {kMicWavFile}}});

  // Crash, other failure, crash: nothing proved yet.
  for (const auto& ffmpeg : {crashing, failing, crashing}) {
    env.ffmpeg.program = ffmpeg;
    sweep();
  }
  auto u = unfinished(dir("crash"), FinishPart::Audio);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->failed_starts, 1u);
  EXPECT_FALSE(u->given_up);
  EXPECT_EQ(u->reason, "The microphone audio could not be encoded: ffmpeg ended with signal: 11 (SIGSEGV).");

  // Two more crashes in a row make three.
  env.ffmpeg.program = crashing;
  for (int start = 0; start < 2; ++start) sweep();
  u = unfinished(dir("crash"), FinishPart::Audio);
  EXPECT_EQ(u->failed_starts, 3u);
  EXPECT_TRUE(u->given_up);
  const std::string encodes = encodes_in(bin.path());
  EXPECT_EQ(sweep().encoded, 0);
  EXPECT_EQ(encodes_in(bin.path()), encodes) << "not tried for ever";
}

// "Try again" on a part given up: tried at once, whatever the starts before counted, told to
// the pages as the sweep tells them; once finished, the recording is queued for its transcript.
TEST_F(Sweep, TryAgainFinishesAPartGivenUpOnNow) {
  auto tracker = std::make_shared<FinaliseTracker>();
  env.finalising = tracker;
  const fs::path failing =
      kivo::testing::fake_program(bin.path(), "ffmpeg-failing", kivo::testing::fakes_dir() / "fake_ffmpeg_encoder.sh",
                                  {{"FAKE_FFMPEG_FAIL_ON", "_recording_mic"}});
  const auto working = env.ffmpeg.program;
  env.ffmpeg.program = [failing] { return failing; };
  make(
      {{"given-up", {kMicWavFile, kSystemWavFile}}, {"finished", {kMicAudioFile, transcription::kTranscriptJsonFile}}});
  for (std::uint32_t start = 0; start < kStartsBeforeGivingUp; ++start) sweep();
  ASSERT_TRUE(unfinished(dir("given-up"), FinishPart::Audio)->given_up);
  auto again = [&] { return finish_part_again(state, app, env, dir("given-up"), FinishPart::Audio); };
  auto finished = [&] { return tracker->wait_until_finalised(dir("given-up"), 30s); };

  // Failing again, it counts one start and waits for the next one.
  app = std::make_shared<kivo::testing::FakeAppHandle>();
  ASSERT_TRUE(again());
  ASSERT_TRUE(finished());
  auto u = unfinished(dir("given-up"), FinishPart::Audio);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->failed_starts, 1u);
  EXPECT_FALSE(u->given_up);
  EXPECT_EQ(statuses_of(*app, "given-up"),
            (std::vector<std::string>{"encoding",
                                      "failed: The microphone audio and the mixed audio could not be encoded: boom."}));
  EXPECT_TRUE(queue->queued().empty());

  // With the trouble gone, it is finished and queued.
  env.ffmpeg.program = working;
  app = std::make_shared<kivo::testing::FakeAppHandle>();
  ASSERT_TRUE(again());
  ASSERT_TRUE(finished());
  for (int look = 0; look < 3000 && queue->queued().empty(); ++look) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(unfinished(dir("given-up"), FinishPart::Audio));
  EXPECT_TRUE(fs::exists(dir("given-up") / kMicAudioFile));
  EXPECT_FALSE(fs::exists(dir("given-up") / kMicWavFile));
  EXPECT_EQ(statuses_of(*app, "given-up"), (std::vector<std::string>{"encoding", "complete"}));
  EXPECT_EQ(queue->queued(), std::vector<std::string>{"given-up"});

  // What cannot be tried says why, and starts nothing.
  EXPECT_EQ(again().error(), kNoSoundToFinish);
  EXPECT_EQ(finish_part_again(state, app, env, dir("finished"), FinishPart::Video).error(), kNoVideoToFinish);
  write_work_wav(dir("given-up") / kMicWavFile, 1.0);
  FinaliseTracker::Mark busy(tracker, dir("given-up"));
  EXPECT_EQ(again().error(), kBeingFinished);
  EXPECT_EQ(sweep().encoded, 0) << "the sweep leaves a recording being finished to that";
}

// The video a kill left in its work file: one holding no frame goes, one that cannot be made
// whole is tried at the next starts and told of, and a finished video whose facts the kill cut
// off gets them.
TEST_F(Sweep, AVideoWorkFileIsRestoredOrTriedAgainAndToldOf) {
  const fs::path videos = kivo::testing::fixtures_dir() / "video";
  make({{"no-frame", {}}, {"unrestorable", {}}, {"untold", {}}});
  fs::copy_file(videos / "header_only.mp4", dir("no-frame") / video::kVideoWorkFile);
  // The fake ffmpeg writes no MP4, so the copy of these fragments never plays.
  fs::copy_file(videos / "cut.mp4", dir("unrestorable") / video::kVideoWorkFile);
  fs::copy_file(videos / "plain.mp4", dir("untold") / kVideoFile);

  sweep();
  EXPECT_FALSE(fs::exists(dir("no-frame") / video::kVideoWorkFile));
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget, "Recovery: no video was recorded for no-frame"));
  EXPECT_TRUE(fs::exists(dir("unrestorable") / video::kVideoWorkFile));
  EXPECT_FALSE(fs::exists(dir("unrestorable") / kVideoFile));
  EXPECT_FALSE(fs::exists(audio::partial_output_path(dir("unrestorable") / kVideoFile)));
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget, "Recovery: the video of unrestorable could not be restored"));
  auto u = unfinished(dir("unrestorable"), FinishPart::Video);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->reason, "The video could not be made playable: the copy is not a plain MP4 with its index first.");
  EXPECT_EQ(u->failed_starts, 1u);
  EXPECT_FALSE(load_recording_metadata(dir("unrestorable") / kMetadataFile)->work_files_kept);
  // The pages hear of it; the video alone does not fail the recording.
  EXPECT_EQ(statuses_of(*app, "unrestorable"), (std::vector<std::string>{"encoding", "complete: " + u->reason}));
  auto untold = load_recording_metadata(dir("untold") / kMetadataFile);
  ASSERT_TRUE(untold);
  EXPECT_TRUE(untold->has_video);
  EXPECT_EQ(untold->video, (VideoInfo{"64x48", 12, "h264"}));
  EXPECT_TRUE(statuses_of(*app, "untold").empty());
  const std::string encodes = encodes_in(bin.path());
  EXPECT_EQ(encodes.find("no-frame"), std::string::npos);
  EXPECT_EQ(encodes.find("untold"), std::string::npos);
  EXPECT_NE(encodes.find("unrestorable"), std::string::npos);

  sweep();
  EXPECT_GT(encodes_in(bin.path()).size(), encodes.size()) << "tried again at the next start";
  EXPECT_EQ(unfinished(dir("unrestorable"), FinishPart::Video)->failed_starts, 2u);
}

// The stop saves a live transcript while it still copies the video, and a transcription may
// fail: a video left in its work file is finished whatever became of the transcript.
TEST_F(Sweep, AVideoBesideATranscriptOrAFailedTranscriptionIsFinished) {
  const fs::path videos = kivo::testing::fixtures_dir() / "video";
  make({{"live", {transcription::kTranscriptJsonFile}}, {"failed", {}, TranscriptionPhase::Failed}});
  for (const char* name : {"live", "failed"}) {
    // Killed between the rename of the finished video and the removal of its work file.
    fs::copy_file(videos / "fragmented.mp4", dir(name) / video::kVideoWorkFile);
    fs::copy_file(videos / "plain.mp4", dir(name) / kVideoFile);
  }
  auto counts = sweep();
  EXPECT_EQ(counts.queued, 0);
  for (const char* name : {"live", "failed"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::exists(dir(name) / video::kVideoWorkFile));
    auto m = load_recording_metadata(dir(name) / kMetadataFile);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->has_video);
    EXPECT_EQ(m->video, (VideoInfo{"64x48", 12, "h264"}));
    EXPECT_FALSE(m->video_unfinished);
    EXPECT_EQ(statuses_of(*app, name), (std::vector<std::string>{"encoding", "complete"}));
  }
}

TEST(RecoverySweep, WaitsTwoSecondsAndEndsQuietlyWithoutState) {
  std::vector<std::chrono::milliseconds> slept;
  RecoveryEnv env;
  env.sleep = [&](std::chrono::milliseconds d) { slept.push_back(d); };
  log::Capture logs;
  ThreadContext ctx;
  ctx.state = [] { return std::shared_ptr<AppState>(); };
  recovery_sweep_body(env)(ctx);
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{2000ms});
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace kivo::shell
