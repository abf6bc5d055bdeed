// A call from Record to a finished transcript on the headless desktop: the recording commands
// through the dispatcher on the virtual devices, speech into the virtual microphone and a tone
// into the speaker, then the queue with the real ffmpeg and whisper-cli.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app.h"
#include "commands/call.h"
#include "commands/dispatcher.h"
#include "platform/devices.h"
#include "platform/process.h"
#include "storage/metadata.h"
#include "storage/recording.h"
#include "storage/transcript.h"
#include "support/fake_app_handle.h"
#include "transcription/queue.h"
#include "whisper_fixtures.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::FakeAppHandle;
using kivo::testing::read_text;
using kivo::testing::TempDir;

// An unset variable gives an empty string, because a std::string must not be built from a null
// pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Starts the playback and returns while it is still running; the caller owns the child and kills
// it at the end. A failed start is reported with EXPECT because gtest's ASSERT macros can be used
// only in functions that return void.
platform::ChildProcess play(const std::string& sink, const fs::path& wav) {
  auto child = platform::spawn({"paplay", {"-d", sink, wav.string()}});
  EXPECT_TRUE(child) << child.error().to_string();
  return std::move(*child);
}

TEST(RecordToTranscript, AStoppedCallIsTranscribedWithBothTracksLabelled) {
  KIVO_REQUIRE_WHISPER_CLI();
  TempDir root, models, data;
  // Holds the folder with the link to whisper-cli, so it has to live until the queued job has
  // finished.
  testing::ProgramDir programs{testing::real_whisper_cli()};
  // The queue below gets the parent folder and looks in its "models" subfolder, where the model
  // name "scripted" stands for ggml-scripted.bin.
  fs::create_directories(models / "models");
  testing::make_whisper_model(models / "models", "en", {"0:1:Thanks for joining.", "1:2:Let us begin."},
                              "ggml-scripted.bin");

  // The microphone hears a voice, the speaker plays a tone.
  const fs::path speech = root / "speech.wav", tone = root / "tone.wav";
  testing::run_ok("espeak-ng", {"-v", "en-us", "-s", "150", "-w", speech.string(),
                                "Hello, this is a test of the recording. Thanks for joining, let us begin."});
  // Eight seconds of tone outlast the five seconds of recording and leave about three for starting
  // and stopping it.
  testing::run_ok("sox", {"-n", "-r", "48000", "-c", "2", tone.string(), "synth", "8", "sine", "440", "vol", "0.5"});

  AppConfig config;
  config.storage_dir = root / "store";
  RecorderEnvironment desktop;
  desktop.devices = platform::system_devices();
  auto state = std::make_shared<AppState>(config, new_recorder(std::move(desktop)));
  transcription::QueueEnvironment qenv;
  // Only the engine is pointed at the test's program folder; the other members keep their
  // defaults, so pauses and threads are real here.
  qenv.engine = programs.env();
  state->transcription_queue =
      transcription::new_transcription_queue(models.path(), "auto", "scripted", "whisper", std::nullopt, qenv);
  auto app = std::make_shared<FakeAppHandle>(data.path());
  commands::Dispatcher dispatcher(state, app);

  // The tone starts before the recording, so the speaker is already sounding when capture begins.
  // The speech starts after it, so that its first words are not missed.
  auto speaker = play(env("KIVO_TEST_SPEAKER"), tone);
  ASSERT_EQ(commands::testing::resolved(commands::testing::call(dispatcher, "start_recording")), "null");
  auto mic = play(env("KIVO_TEST_MIC_FEED"), speech);
  std::this_thread::sleep_for(5s);
  auto stopped = commands::testing::call(dispatcher, "stop_recording");
  ASSERT_TRUE(stopped) << stopped.error();
  // The command answers with JSON text that holds the folder's path as a string, so it is parsed
  // before use.
  const fs::path folder = nlohmann::json::parse(*stopped).get<std::string>();
  EXPECT_TRUE(folder.is_absolute());
  const std::string dir_name = folder.filename().string();

  // The test itself enqueues nothing: stopping the recording has to do it. The long limit leaves
  // room for the real ffmpeg and whisper-cli.
  ASSERT_TRUE(app->wait_for_event(transcription::kTranscriptionStatusEvent, 3, 240s));
  std::vector<std::string> statuses;
  for (const auto& e : app->events_named(transcription::kTranscriptionStatusEvent)) {
    EXPECT_EQ(e.payload["dir_name"], dir_name);
    statuses.push_back(e.payload["status"]);
  }
  ASSERT_EQ(statuses, (std::vector<std::string>{"queued", "in_progress", "complete"}))
      << app->events_named(transcription::kTranscriptionStatusEvent).back().payload.dump();

  auto transcript = transcription::parse_transcript(read_text(folder / transcription::kTranscriptJsonFile));
  ASSERT_TRUE(transcript) << transcript.error().to_string();
  ASSERT_FALSE(transcript->segments.empty());
  // Both tracks were transcribed: every segment carries one of the two track labels. (The
  // scripted model "hears" the same words on both, so the clean-up may fold them into one side.)
  for (std::size_t i = 0; i < transcript->segments.size(); ++i) {
    const auto& s = transcript->segments[i];
    ASSERT_TRUE(s.speaker);
    EXPECT_TRUE(*s.speaker == "remote" || *s.speaker == "you") << *s.speaker;
    // Segments of both tracks must come out merged by start time. Equal starts are allowed, since
    // both sides can speak at once. The first segment has no predecessor, and i - 1 would wrap
    // around.
    if (i) {
      EXPECT_LE(transcript->segments[i - 1].start, s.start);
    }
  }
  // The queue was set to "auto", so this is the language the model reported, not one that was
  // passed in.
  EXPECT_EQ(transcript->language, "en");
  EXPECT_NE(read_text(folder / transcription::kTranscriptTextFile).find("Thanks for joining."), std::string::npos);
  auto m = load_recording_metadata(folder / kMetadataFile);
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_TRUE(m->transcription);
  EXPECT_EQ(m->transcription->status, TranscriptionPhase::Complete);
  EXPECT_EQ(m->transcription->language, "en");
  // The working files made for the run must be gone once the job is complete.
  for (const char* f : {kWhisperSystemFile, kWhisperMicFile, kWhisperInputFile}) EXPECT_FALSE(fs::exists(folder / f));
  speaker.kill();
  mic.kill();
}

}  // namespace
}  // namespace kivo
