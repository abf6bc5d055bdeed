// The job pipeline on real recording folders: real ffmpeg resamples, the real whisper-cli runs the
// scripted models; the fake whisper-cli only where it must fail.
#include "transcription/pipeline.h"

#include <gtest/gtest.h>

#include "config.h"
#include "storage/metadata.h"
#include "storage/recording.h"
#include "support/fake_app_handle.h"
#include "support/test_support.h"
#include "whisper_fixtures.h"

namespace kivo::transcription {
namespace {

namespace fs = std::filesystem;
using kivo::testing::fake_whisper_cli;
using kivo::testing::FakeAppHandle;
using kivo::testing::make_silence;
using kivo::testing::make_tone;
using kivo::testing::make_whisper_model;
using kivo::testing::ProgramDir;
using kivo::testing::read_text;
using kivo::testing::real_whisper_cli;
using kivo::testing::TempDir;
using kivo::testing::write_text;

// A dash marks a segment without a speaker, so such segments can be compared in the same list as
// labelled ones.
std::vector<std::string> labelled(const TranscriptOutput& t) {
  std::vector<std::string> out;
  for (const auto& s : t.segments) out.push_back(s.speaker.value_or("-") + ": " + s.text);
  return out;
}

// Takes the place of the real speaker step. It notes how it was called and renames the two track
// labels, so a test can tell relabelled segments from untouched ones.
class FakeLabeller final : public SpeakerLabeller {
 public:
  std::expected<SpeakerReport, std::string> label(std::vector<TranscriptSegment>& segments, const fs::path& system_wav,
                                                  const std::optional<fs::path>& models_dir) override {
    calls++;
    // This has to be looked up during the call, because the work files are deleted by the time the
    // job is over.
    saw_work_file = fs::exists(system_wav) && system_wav.filename() == kWhisperSystemFile;
    models = models_dir;
    // Returns before any segment is changed, so a failing call leaves the labels as they came in.
    if (fail) return std::unexpected(std::string("Server unreachable"));
    for (auto& s : segments) {
      if (s.speaker == "you") s.speaker = "You";
      if (s.speaker == "remote") s.speaker = "Speaker 1";
    }
    return SpeakerReport{1, 3};
  }
  int calls = 0;
  bool saw_work_file = false;
  bool fail = false;
  std::optional<fs::path> models;
};

// Builds a recording folder with valid metadata and an environment in which only the outer parts
// are replaced: waiting, settings, the start of a summary and, if a test asks for it, the speaker
// step. Tests change env or settings first and then call run().
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_REQUIRE_WHISPER_CLI();
    fs::create_directories(folder);
    ASSERT_TRUE(save_recording_metadata(new_recording_metadata(), folder / kMetadataFile));
    env.engine = programs.env();
    env.finalising = std::make_shared<FinaliseTracker>();
    // Waits return at once, so they cost the tests no time.
    env.sleep = [](std::chrono::milliseconds) {};
    // Reads the member when it is called, so a test can change settings between two runs.
    env.load_settings = [this](const fs::path&) { return settings; };
    // No summary is made; the arguments are kept so that a test can see what would have been
    // summarised.
    env.start_summary = [this](std::shared_ptr<EventSink>, fs::path f, std::optional<std::string> model,
                               std::string text) {
      summaries.push_back({f, model, text});
    };
  }

  // Runs one job as the worker would, with the job already taken.
  void run(const fs::path& model) {
    // The list entry and the task below carry the same id, 7, so the outcome of a test's first run
    // can be read from jobs[0].
    jobs->jobs.push_back({7, "rec", folder, std::nullopt, "Queued", TranscriptionJobStatus::InProgress});
    QueueSettings settings_copy;
    settings_copy.base_dir = tmp.path();
    // The environment is copied into the worker here, so a change to env takes effect only if it
    // is made before run().
    TranscriptionWorker worker{app,
                               settings_copy,
                               "whisper",
                               jobs,
                               std::make_shared<std::atomic<bool>>(true),
                               std::make_shared<const QueueEnvironment>(env)};
    TranscriptionJobSpec task{7, "rec", folder, model, "scripted", std::nullopt, "whisper"};
    process_transcription_job(task, worker);
  }

  // The list covers every run of the test so far, which is why a test with several runs looks at
  // the last entry.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : app->events_named(kTranscriptionStatusEvent)) out.push_back(e.payload["status"]);
    return out;
  }
  TranscriptOutput transcript() const {
    auto t = parse_transcript(read_text(folder / kTranscriptJsonFile));
    // An ASSERT cannot be used in a function that returns a value. This notes the failure and then
    // hands back an empty transcript instead of reading a missing one.
    EXPECT_TRUE(t);
    return t ? *t : TranscriptOutput{};
  }
  // Empty both when the metadata cannot be read and when it holds no transcription.
  std::optional<TranscriptionInfo> info() const {
    auto m = load_recording_metadata(folder / kMetadataFile);
    return m ? m->transcription : std::nullopt;
  }
  // Applies to failed jobs as much as to finished ones: the resampled tracks must not stay in the
  // recording folder.
  void expect_no_work_files() const {
    for (const char* f : {kWhisperSystemFile, kWhisperMicFile, kWhisperInputFile}) {
      EXPECT_FALSE(fs::exists(folder / f)) << f;
    }
  }

  struct Summary {
    fs::path folder;
    std::optional<std::string> model;
    std::string text;
  };
  // tmp comes first because folder and the app handle are built from its path.
  TempDir tmp;
  fs::path folder = tmp / "recordings" / "rec";
  ProgramDir programs{real_whisper_cli()};
  QueueEnvironment env;
  AppConfig settings;
  std::vector<Summary> summaries;
  std::shared_ptr<JobList> jobs = std::make_shared<JobList>();
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>(tmp / "appdata");
};

// The system track is 5.0 - 3.5 = 1.5 s shorter, so its segments start at 1.5 and 2.5 while the
// microphone's start at 0 and 1. Sorting by start puts both "you" segments first. The same
// sentence is kept on both tracks because the copies lie 1.5 s apart.
TEST_F(Pipeline, BothTracksGiveLabelledSegmentsFilesAndACompleteRecord) {
  fs::path model = make_whisper_model(tmp.path(), "en", {"0:1:Alpha one.", "1:2:Bravo two."});
  make_tone(folder / kSystemWavFile, 3.5);  // 1.5 s shorter: its speech is moved by that much
  make_tone(folder / kMicWavFile, 5.0, -25.0);
  run(model);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"in_progress", "complete"}));
  auto t = transcript();
  EXPECT_EQ(labelled(t), (std::vector<std::string>{"you: Alpha one.", "you: Bravo two.", "remote: Alpha one.",
                                                   "remote: Bravo two."}));
  for (std::size_t i = 1; i < t.segments.size(); ++i) EXPECT_LE(t.segments[i - 1].start, t.segments[i].start);
  // The text file cuts times to whole seconds, so 1.0 and 1.5 both read 00:01, and 2.5 reads
  // 00:02.
  EXPECT_EQ(
      read_text(folder / kTranscriptTextFile),
      "[00:00] You: Alpha one.\n[00:01] You: Bravo two.\n[00:01] Remote: Alpha one.\n[00:02] Remote: Bravo two.\n");
  ASSERT_TRUE(info());
  // The outcome is kept in three places that must agree: the status events, the recording's
  // metadata and the job list.
  EXPECT_EQ(*info(), (TranscriptionInfo{"whisper", "scripted", TranscriptionPhase::Complete, "en"}));
  EXPECT_EQ(jobs->jobs[0].status, TranscriptionJobStatus::Complete);
  EXPECT_EQ(jobs->jobs[0].progress, "Complete");
  expect_no_work_files();
  EXPECT_TRUE(summaries.empty());  // auto_summarise is off
}

// Nothing on either track: the transcript has no segments and names both tracks as silent.
TEST_F(Pipeline, TwoSilentTracksGiveAnEmptyTranscriptThatSaysSo) {
  make_silence(folder / kSystemWavFile, 2.0);
  make_silence(folder / kMicWavFile, 2.0);
  run(tmp / "ggml-none.bin");  // no whisper run takes place
  EXPECT_EQ(statuses(), (std::vector<std::string>{"in_progress", "complete"}));
  auto t = transcript();
  EXPECT_TRUE(t.segments.empty());
  EXPECT_EQ(t.silent_tracks, (std::vector<std::string>{"system", "mic"}));
  EXPECT_EQ(read_text(folder / kTranscriptTextFile), "");
  expect_no_work_files();
}

// With a single track there is nothing to tell speakers apart by, so the segments get no label,
// not even "you".
TEST_F(Pipeline, OneTrackTakesTheSingleFilePathWithoutSpeakers) {
  fs::path model = make_whisper_model(tmp.path(), "de", {"0:1:Guten Morgen."});
  make_tone(folder / kMicWavFile, 2.0);
  run(model);
  EXPECT_EQ(labelled(transcript()), (std::vector<std::string>{"-: Guten Morgen."}));
  EXPECT_EQ(info()->language, "de");
  expect_no_work_files();
}

// The broken file must stay exactly as it was: it is neither replaced by fresh metadata nor a
// reason to fail the job, and the transcript is written all the same.
TEST_F(Pipeline, AnUnreadableMetadataFileStillCompletes) {
  fs::path model = make_whisper_model(tmp.path(), "en", {"0:1:Hello."});
  make_tone(folder / kMicWavFile, 2.0);
  write_text(folder / kMetadataFile, "{broken");
  run(model);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"in_progress", "complete"}));
  EXPECT_EQ(read_text(folder / kMetadataFile), "{broken");
  EXPECT_TRUE(fs::exists(folder / kTranscriptTextFile));
}

TEST_F(Pipeline, AFailingWhisperFailsTheJobAndDeletesItsWorkFiles) {
  // This directory has to outlive the run, since the environment points to the program in it.
  ProgramDir fake{fake_whisper_cli()};
  env.engine = fake.env();
  // The fake program takes its orders from the model file: write this line to stderr, then exit
  // with code 3.
  write_text(tmp / "ggml-bad.bin", "stderr whisper broke\nexit 3\n");
  make_tone(folder / kSystemWavFile, 2.0);
  make_tone(folder / kMicWavFile, 2.0);
  run(tmp / "ggml-bad.bin");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"in_progress", "failed"}));
  const auto error = app->events_named(kTranscriptionStatusEvent).back().payload["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("Transcription failed: Transcription process failed: ")) << error;
  // The job list holds the same text as the event, and the progress text is cleared, so a failed
  // job does not still look busy.
  EXPECT_EQ(jobs->jobs[0].error, error);
  EXPECT_EQ(jobs->jobs[0].progress, std::nullopt);
  EXPECT_EQ(info()->status, TranscriptionPhase::Failed);
  EXPECT_FALSE(fs::exists(folder / kTranscriptJsonFile));
  expect_no_work_files();
}

TEST_F(Pipeline, AResampleFailureNamesTheTrack) {
  // A file of this size is not passed over as too small, so the failure has to come from ffmpeg.
  write_text(folder / kSystemAudioFile, std::string(2000, 'x'));  // no audio ffmpeg can read
  make_tone(folder / kMicWavFile, 2.0);
  run(tmp / "ggml-unused.bin");
  const auto error = app->events_named(kTranscriptionStatusEvent).back().payload["error"].get<std::string>();
  // The microphone track is fine, but one failed resample ends the job. The message starts with
  // the track's name so the user knows which one it was.
  EXPECT_TRUE(error.starts_with("System resample failed: Capture failed: ffmpeg resample failed: ")) << error;
  expect_no_work_files();
}

// The fake ffmpeg waits until two copies of it have started and then writes a line to the result
// file. Resampling one track after the other would leave the first waiting for a partner that had
// not begun.
TEST_F(Pipeline, ResamplesBothTracksAtOnce) {
  TempDir bin, marks;
  const fs::path ffmpeg =
      kivo::testing::fake_program(bin.path(), "ffmpeg", kivo::testing::fakes_dir() / "fake_ffmpeg_encoder.sh",
                                  {{"FAKE_FFMPEG_TOGETHER", marks.path().string() + " 2"}});
  // The path is captured by value, because the function is copied along with the environment.
  env.ffmpeg.program = [ffmpeg] { return ffmpeg; };
  // Room for two at a time is needed here; with a limit of 1 the two could not meet.
  env.ffmpeg.side_by_side = 2;
  write_text(folder / kSystemAudioFile, std::string(2000, 'x'));
  write_text(folder / kMicAudioFile, std::string(2000, 'x'));
  // How the job ends is not checked, as the model does not exist; only the marks and the clean-up
  // matter.
  run(tmp / "ggml-unused.bin");
  // Each resample saw the other one started before it went on.
  EXPECT_EQ(read_text(marks / "result"), "together\ntogether\n");
  expect_no_work_files();
}

// Three runs on one folder, with the step switched off, working and failing. Each run writes the
// transcript anew, so the labels read after it are its own and not left over from the run before.
TEST_F(Pipeline, TheSpeakerStepRelabelsWhenSwitchedOnAndLeavesTheLabelsWhenItFails) {
  fs::path model = make_whisper_model(tmp.path(), "en", {"0:1:Alpha one.", "1:2:Bravo two."});
  make_tone(folder / kSystemWavFile, 3.5);
  make_tone(folder / kMicWavFile, 5.0, -25.0);
  auto labeller = std::make_shared<FakeLabeller>();
  env.speakers = labeller;
  run(model);  // diarisation_enabled is off
  EXPECT_EQ(labeller->calls, 0);

  settings.diarisation_enabled = true;
  fs::create_directories(tmp / "appdata" / "diarisation-models");
  run(model);
  EXPECT_EQ(labeller->calls, 1);
  EXPECT_TRUE(labeller->saw_work_file);
  // The models' folder is found under the app's data directory, not beside the recording.
  EXPECT_EQ(labeller->models, tmp / "appdata" / "diarisation-models");
  // The segments are in the order you, you, remote, remote, so index 0 comes from the microphone
  // and index 2 from the system track.
  EXPECT_EQ(labelled(transcript())[0], "You: Alpha one.");
  EXPECT_EQ(labelled(transcript())[2], "Speaker 1: Alpha one.");
  expect_no_work_files();

  // A failing speaker step costs only the better names: the track labels stay and the job still
  // completes.
  labeller->fail = true;
  run(model);
  EXPECT_EQ(labelled(transcript())[0], "you: Alpha one.");
  EXPECT_EQ(statuses().back(), "complete");
  expect_no_work_files();
}

TEST_F(Pipeline, HandsTheTranscriptToTheAutomaticSummaryWhenAsked) {
  fs::path model = make_whisper_model(tmp.path(), "en", {"0:1:Hello there."});
  make_tone(folder / kMicWavFile, 2.0);
  settings.auto_summarise = true;
  settings.ai_model = "llama3";
  run(model);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].folder, folder);
  EXPECT_EQ(summaries[0].model, "llama3");
  // The text is in the form used for prompts: a segment without a label becomes "Speaker", and the
  // last line has no line feed, unlike in the transcript file.
  EXPECT_EQ(summaries[0].text, "[00:00] Speaker: Hello there.");
}

// The first part is 3 s long, so the marker belongs at 3.0, between speech at 0 to 1 and at 4 to
// 5. It becomes a segment of its own without a speaker, which makes three segments out of two.
TEST_F(Pipeline, AMergedRecordingGetsItsGapMarkers) {
  fs::path model = make_whisper_model(tmp.path(), "en", {"0:1:First part.", "4:5:Second part."});
  make_tone(folder / kMicWavFile, 6.0);
  RecordingMetadata m = new_recording_metadata();
  m.merged_from = std::vector<MergedPart>{{"a", {}, 3.0, 0.0, 0.0}, {"b", {}, 3.0, 3.0, 125.0}};
  ASSERT_TRUE(save_recording_metadata(m, folder / kMetadataFile));
  run(model);
  auto t = transcript();
  ASSERT_EQ(t.segments.size(), 3u);
  EXPECT_EQ(t.segments[1].speaker, std::nullopt);
  EXPECT_DOUBLE_EQ(t.segments[1].start, 3.0);
  EXPECT_TRUE(t.segments[1].text.starts_with("\u2014 Recording resumed (")) << t.segments[1].text;
}

TEST(TranscriptionAudio, PrefersTheMixThenTheSystemTrackAndCountsOnlyFilesAbove1000Bytes) {
  struct Case {
    std::vector<std::pair<const char*, std::size_t>> files;
    std::optional<std::string> found;
  };
  // A mix wins over the tracks, but only if it is large enough: 1000 bytes are too few and 1001
  // will do, and a mix of 10 bytes gives way to the system track. Between the two microphone files
  // the WAV is preferred.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"audio.m4a", 1000}}, std::nullopt},
      {{{"audio.m4a", 1001}, {"audio_system.m4a", 5000}}, "audio.m4a"},
      {{{"audio.m4a", 10}, {"audio_system.m4a", 5000}}, "audio_system.m4a"},
      {{{"_recording_mic.wav", 5000}, {"_recording_system.wav", 5000}}, "_recording_system.wav"},
      {{{"audio_mic.m4a", 5000}, {"_recording_mic.wav", 5000}}, "_recording_mic.wav"},
      {{{"audio_mic.m4a", 5000}}, "audio_mic.m4a"},
      {{{".audio.partial.m4a", 5000}}, std::nullopt},  // an encoding not yet finished
  };
  for (const auto& c : cases) {
    // Each case gets a fresh folder, or files from an earlier one would be found again.
    TempDir tmp;
    for (const auto& [name, size] : c.files) write_text(tmp / name, std::string(size, 'a'));
    auto found = find_transcription_audio(tmp.path());
    EXPECT_EQ(found ? std::optional<std::string>(found->filename().string()) : std::nullopt, c.found)
        << c.files.size() << " files";
  }
}

}  // namespace
}  // namespace kivo::transcription
