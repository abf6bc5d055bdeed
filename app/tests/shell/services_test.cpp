/*
 * Exercises the adapters between the shell and two helpers: the transcription queue and the source
 * of speaker turns. The queue tests build a real queue over a temporary folder and script only its
 * probe and its thread start. What a port did then shows in its return value, in the events the
 * fake app handle recorded, or in the queue's settings. The labeller tests feed scripted turns and
 * look at the segments, which are edited in place.
 */
#include "shell/services.h"

#include <gtest/gtest.h>

#include "support/fake_app_handle.h"
#include "support/test_support.h"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;

// A queue on a temporary models folder whose whisper-cli probe answers `program`, and whose
// worker never starts: the tests look only at what the services hand to the queue.
std::shared_ptr<transcription::TranscriptionQueue> queue_on(const fs::path& base, bool program) {
  transcription::QueueEnvironment env;
  env.engine.app_data_dir = base;
  env.probe_program = [program] { return program; };
  env.start_thread = [](std::function<void()>) {};
  return transcription::new_transcription_queue(base, "en", "base", "whisper", std::nullopt, std::move(env));
}

TEST(QueuePort, QueuesOnlyWhenAnEngineIsReady) {
  struct Case {
    const char* name;
    bool program, model;
    bool queued;
  };
  const Case cases[] = {
      {"program and model", true, true, true},
      {"no whisper-cli", false, true, false},
      {"no model file", true, false, false},
  };
  for (const auto& c : cases) {
    testing::TempDir base, folder;
    if (c.model) {
      fs::create_directories(base / "models");
      // The file name carries the model name given to `queue_on`, so "base" needs ggml-base.bin.
      // Any content will do for these cases.
      testing::write_text(base / "models" / "ggml-base.bin", "model");
    }
    auto app = std::make_shared<testing::FakeAppHandle>();
    auto port = queue_port(queue_on(base.path(), c.program));
    EXPECT_EQ(port->enqueue_if_engine_ready(folder.path(), app), c.queued) << c.name;
    // Counted before the recovery port runs, because that call shares `app` and could add events
    // of its own.
    EXPECT_EQ(app->events_named("transcription-status").size(), c.queued ? 1u : 0u) << c.name;
    // A second queue over the same folder, so the folder queued through the first port cannot
    // affect this answer.
    auto recovery = recovery_queue(queue_on(base.path(), c.program));
    EXPECT_EQ(recovery->enqueue_if_engine_ready(folder.path(), app), c.queued) << c.name;
  }
}

TEST(QueuePort, NewSettingsReachTheQueueAndKeepItsModelsFolder) {
  testing::TempDir base;
  auto queue = queue_on(base.path(), true);
  // Language, model and locale all differ from what `queue_on` set, so a value that was not passed
  // on would show. No folder is among the four values, hence the check that `base_dir` stays.
  queue_port(queue)->refresh_settings({"small", "de", "whisper", "de-DE"});
  // Held to the end of the test, so the reads below see one state of the settings.
  auto lock = queue->lock();
  EXPECT_EQ(queue->settings().base_dir, base.path());
  EXPECT_EQ(queue->settings().whisper_model, "small");
  EXPECT_EQ(queue->settings().whisper_language, "de");
  EXPECT_EQ(queue->settings().speech_locale, "de-DE");
}

// Speaker turns as a test scripts them, remembering which file it was asked about.
class ScriptedTurns final : public diarisation::SpeakerTurnSource {
 public:
  explicit ScriptedTurns(std::expected<diarisation::DiarisationResult, diarisation::DiarisationError> answer)
      : answer_(std::move(answer)) {}
  std::expected<diarisation::DiarisationResult, diarisation::DiarisationError> diarise(
      const fs::path& audio, std::optional<std::uint64_t>) override {
    asked = audio;
    return answer_;
  }
  fs::path asked;

 private:
  std::expected<diarisation::DiarisationResult, diarisation::DiarisationError> answer_;
};

// Builds a new list on each call, which lets the failure test compare its segments with an
// untouched copy.
std::vector<transcription::TranscriptSegment> two_voices_and_you() {
  return {{0.0, 2.0, "hello", "remote"}, {2.0, 3.0, "hi", "you"}, {3.0, 6.0, "next", "remote"}};
}

TEST(SpeakerLabeller, GivesRemoteSegmentsTheirSpeakersAndReportsWhatWasFound) {
  // The turns change at 2.5, inside the "you" segment (2.0 to 3.0). The first segment (0.0 to 2.0)
  // lies wholly in SPEAKER_00 and the last (3.0 to 6.0) wholly in SPEAKER_01. The middle one
  // overlaps both turns and must still come out as "You".
  auto turns = std::make_shared<ScriptedTurns>(
      diarisation::DiarisationResult{{{0.0, 2.5, "SPEAKER_00"}, {2.5, 6.0, "SPEAKER_01"}}, 2});
  auto segments = two_voices_and_you();
  auto report = speaker_labeller(turns)->label(segments, "/r/_whisper_system.wav", std::nullopt);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->speakers, 2u);
  EXPECT_EQ(report->turns, 2u);
  EXPECT_EQ(turns->asked, "/r/_whisper_system.wav");
  EXPECT_EQ(segments[0].speaker, "Speaker 1");
  EXPECT_EQ(segments[1].speaker, "You");
  EXPECT_EQ(segments[2].speaker, "Speaker 2");
}

TEST(SpeakerLabeller, AFailureLeavesTheSegmentsAsTheyWereAndSaysWhy) {
  auto turns = std::make_shared<ScriptedTurns>(
      std::unexpected(diarisation::DiarisationError{diarisation::DiarisationError::Kind::NotInstalled, "no engine"}));
  auto segments = two_voices_and_you();
  auto report = speaker_labeller(turns)->label(segments, "/r/_whisper_system.wav", std::nullopt);
  ASSERT_FALSE(report);
  // The error kind supplies the text before the colon and the source's own message the text after
  // it.
  EXPECT_EQ(report.error(), "Diarisation not installed: no engine");
  EXPECT_EQ(segments, two_voices_and_you());
  // Without a source there is no labeller at all, so callers can test the pointer.
  EXPECT_EQ(speaker_labeller(nullptr), nullptr);
}

}  // namespace
}  // namespace kivo::shell
