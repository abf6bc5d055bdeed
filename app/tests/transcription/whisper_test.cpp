// One whisper-cli run: finding the program and model, the command line, every error, and the
// real whisper-cli on scripted models.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "transcription/engine.h"
#include "util/log.h"
#include "whisper_fixtures.h"

namespace kivo::transcription {
namespace {

namespace fs = std::filesystem;
using kivo::testing::EnvGuard;
using kivo::testing::fake_whisper_cli;
using kivo::testing::fakes_dir;
using kivo::testing::ProgramDir;
using kivo::testing::read_text;
using kivo::testing::real_whisper_cli;
using kivo::testing::TempDir;
using kivo::testing::write_text;

// The log target that the checks below expect on each line from a whisper run.
constexpr const char* kTarget = "kivo_lib::transcription::engine";

// Splits text in which every line ends with a newline, as the recorded arguments do. What follows
// the last newline is dropped: "a\nb" gives just "a".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1) {
    out.push_back(text.substr(start, at - start));
  }
  return out;
}

// An environment with no program folder at all, so whisper-cli can come only from the search path
// and no voice-activity file is found beside it.
EngineEnv nowhere_env() {
  EngineEnv env;
  env.program_dir = [] { return std::optional<fs::path>(); };
  return env;
}

// ---- finding the program ----

TEST(WhisperAvailable, BesideTheProgramWithoutStartingIt) {
  TempDir tmp;
  write_text(tmp / "whisper-cli", "#!/bin/sh\ntouch \"$0.started\"\n");
  fs::permissions(tmp / "whisper-cli", fs::perms::owner_all);
  ProgramDir dir(tmp / "whisper-cli");
  // The answer is the link inside the program folder, not the file it points to.
  EXPECT_EQ(resolve_whisper_cli(dir.env()), dir.path() / "whisper-cli");
  EXPECT_TRUE(whisper_available(dir.env()));
  EXPECT_FALSE(fs::exists(tmp / "whisper-cli.started"));
}

TEST(WhisperAvailable, OnTheSearchPathWhenItStarts) {
  // An empty path makes no link, so this program folder exists but holds no whisper-cli.
  ProgramDir empty{fs::path()};
  // With nothing beside the program the result is the bare name, which is left to the search path
  // when it is started.
  EXPECT_EQ(resolve_whisper_cli(empty.env()), fs::path("whisper-cli"));
  {
    EnvGuard path("PATH", fakes_dir().string());
    // A program folder without whisper-cli and no program folder at all must both fall back to the
    // search path.
    EXPECT_TRUE(whisper_available(empty.env()));
    EXPECT_TRUE(whisper_available(nowhere_env()));
  }
  TempDir bare;
  // The only folder on this search path is empty, so the probe cannot start anything and the
  // answer is no.
  EnvGuard path("PATH", bare.path().string());
  EXPECT_FALSE(whisper_available(empty.env()));
  EXPECT_FALSE(whisper_available(nowhere_env()));
}

TEST(WhisperAvailable, AProbeThatHangsIsCutShortAndCounts) {
  TempDir bin;
  // exec puts sleep in the place of the shell, so stopping the one child process stops the sleep
  // as well.
  write_text(bin / "whisper-cli", "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(bin / "whisper-cli", fs::perms::owner_all);
  // The system folders stay on the path because the script itself needs to find sleep.
  EnvGuard path("PATH", bin.path().string() + ":/usr/bin:/bin");
  EngineEnv env = nowhere_env();
  // Shortens the time the probe may take, so the test does not sit through the normal limit.
  env.help_limit = std::chrono::milliseconds(200);
  // The program did start, and that is enough for a yes even though it had to be stopped.
  EXPECT_TRUE(whisper_available(env));
}

// ---- the model file ----

TEST(WhisperModel, PresentWhenNotEmpty) {
  TempDir base;
  fs::create_directories(base / "models");
  // The check looks at the size and not the content: an empty file does not count, while the
  // single byte in the next one does.
  write_text(base / "models/ggml-empty.bin", "");
  write_text(base / "models/ggml-tiny.bin", "x");
  EXPECT_FALSE(whisper_model_present(base.path(), "empty"));
  EXPECT_TRUE(whisper_model_present(base.path(), "tiny"));
  EXPECT_FALSE(whisper_model_present(base.path(), "base"));
  EXPECT_EQ(*whisper_model_path(base.path(), "tiny"), base / "models/ggml-tiny.bin");
}

TEST(WhisperModel, FallsBackToTheApplicationDataFolder) {
  TempDir base, data;
  EngineEnv env = nowhere_env();
  env.app_data_dir = data / "com.kivo.recorder";
  fs::create_directories(data / "com.kivo.recorder/models");
  // The file exists only in the application data folder, so the first candidate under base fails
  // and the second is taken.
  write_text(data / "com.kivo.recorder/models/ggml-base.bin", "model");
  EXPECT_EQ(*whisper_model_path(base.path(), "base", env), data / "com.kivo.recorder/models/ggml-base.bin");
  EXPECT_TRUE(whisper_model_present(base.path(), "base", env));
  EXPECT_FALSE(whisper_model_present(base.path(), "base"));  // without the folder, only base/models counts

  // In neither place: the first candidate, which a run reports as missing.
  fs::path first = *whisper_model_path(base.path(), "small", env);
  EXPECT_EQ(first, base / "models/ggml-small.bin");
  // The audio has to exist, because a run checks it before the model and would otherwise report
  // the audio as missing.
  write_text(base / "audio.wav", "RIFF");
  auto r = run_whisper(base / "audio.wav", first, std::nullopt, nowhere_env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Model not found: " + (base / "models/ggml-small.bin").string());
}

TEST(WhisperModel, ANameIsNoPath) {
  TempDir base;
  // Without the name check, "x/../../secret" would name base/secret.bin through this folder.
  fs::create_directories(base / "models/ggml-x");
  write_text(base / "secret.bin", "not a model");
  // The names cover a climb through an existing folder, a plain climb, an empty name, a space and
  // an absolute path.
  for (std::string name : {"x/../../secret", "../secret", "", "a b", "/etc/passwd"}) {
    auto p = whisper_model_path(base.path(), name);
    ASSERT_FALSE(p) << name;
    // The refusal reads like any missing model and shows the name as it was given: "../secret"
    // ends in "/ggml-../secret.bin".
    EXPECT_EQ(p.error().to_string(), "Model not found: " + (base / "models").string() + "/ggml-" + name + ".bin");
    // The presence check turns the refused name into a plain no instead of passing the error on.
    EXPECT_FALSE(whisper_model_present(base.path(), name)) << name;
  }
}

// ---- the command line, through the fake ----

struct FakeRun {
  // Declared first because the paths below are built from it, and members are initialised in the
  // order of their declaration.
  TempDir tmp;
  ProgramDir dir{fake_whisper_cli()};
  fs::path audio = tmp / "_whisper_input.wav";
  // The model file doubles as the script for the fake, which receives its path as the -m argument.
  fs::path model = tmp / "ggml-fake.bin";
  // The audio's name with the extension changed to .json, next to the audio, is where a run looks
  // for the result.
  fs::path output = tmp / "_whisper_input.json";
  // Only the audio is written here. A test calls script before a run that should get past the
  // model check, since the model file does not exist until then.
  FakeRun() { write_text(audio, "RIFF"); }
  // The fake's instructions: see app/tests/fakes/whisper-cli.
  void script(const std::string& lines) { write_text(model, lines); }
};

TEST(WhisperRun, CommandLineAndLogLine) {
  FakeRun f;
  write_text(f.tmp / "out.json", R"({"transcription":[]})");
  // The first instruction makes the fake write down its arguments, the second names the file whose
  // content it gives out as its result.
  f.script("args " + (f.tmp / "args.txt").string() + "\njson " + (f.tmp / "out.json").string() + "\n");
  log::Capture logs;
  auto r = run_whisper(f.audio, f.model, std::string("de"), f.dir.env());
  ASSERT_TRUE(r) << r.error().to_string();
  // The program is given the output name without an extension and adds .json itself.
  const std::string base = (f.tmp / "_whisper_input").string();
  // Compares the complete list in order, so an added, lost or moved option shows up here. There is
  // no --vad, as the program folder holds nothing but the link.
  EXPECT_EQ(lines_of(read_text(f.tmp / "args.txt")),
            (std::vector<std::string>{"-m", f.model.string(), "-f", f.audio.string(), "-ojf", "--output-file", base,
                                      "--split-on-word", "--suppress-nst", "-l", "de"}));
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget,
                            "Running whisper: \"" + (f.dir.path() / "whisper-cli").string() + "\" [\"-m\", \"" +
                                f.model.string() + "\", \"-f\", \"" + f.audio.string() +
                                "\", \"-ojf\", \"--output-file\", \"" + base +
                                "\", \"--split-on-word\", \"--suppress-nst\", \"-l\", \"de\"]"));
  EXPECT_TRUE(
      logs.contains(log::Level::warn, kTarget, "Silero VAD model not found \u2014 running whisper without VAD"));
  // No language given and no result in the output.
  EXPECT_EQ(r->language, "de");
  // The model's name is taken from the file: "ggml-fake.bin" without its prefix and extension.
  EXPECT_EQ(r->model, "fake");
  EXPECT_TRUE(r->segments.empty());
  // A successful run removes its output file after reading it.
  EXPECT_FALSE(fs::exists(f.output));

  // Without a language the run passes "auto", and since the output names none either, "auto" is
  // also what the result says.
  auto again = run_whisper(f.audio, f.model, std::nullopt, f.dir.env());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->language, "auto");
  auto args = lines_of(read_text(f.tmp / "args.txt"));
  EXPECT_EQ((std::vector<std::string>(args.end() - 2, args.end())), (std::vector<std::string>{"-l", "auto"}));
}

TEST(WhisperRun, VoiceActivityModelBesideTheProgramOrInResources) {
  for (fs::path where : {fs::path("."), fs::path("resources")}) {
    FakeRun f;
    fs::create_directories(f.dir.path() / where);
    // Joining "." leaves "/./" in the path. Normalising removes it, so that the text equals the
    // argument the run passes.
    fs::path vad = (f.dir.path() / where / kVadModelFile).lexically_normal();
    write_text(vad, "vad");
    // An object without a transcription field is accepted too; the run still has to succeed.
    write_text(f.tmp / "out.json", "{}");
    f.script("args " + (f.tmp / "args.txt").string() + "\njson " + (f.tmp / "out.json").string() + "\n");
    log::Capture logs;
    ASSERT_TRUE(run_whisper(f.audio, f.model, std::nullopt, f.dir.env()));
    auto args = lines_of(read_text(f.tmp / "args.txt"));
    // Nine fixed arguments, three for voice activity and two for the language make 14. The check
    // must stop the test on a mismatch, because the next line starts reading at the tenth.
    ASSERT_EQ(args.size(), 14u);
    EXPECT_EQ((std::vector<std::string>(args.begin() + 9, args.end())),
              (std::vector<std::string>{"--vad", "--vad-model", vad.string(), "-l", "auto"}));
    EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "Whisper VAD enabled: \"" + vad.string() + "\""));
  }
}

// ---- errors ----

TEST(WhisperRun, ErrorTexts) {
  FakeRun f;
  {  // the audio first
    // The model file has not been written yet either, so this text shows that the audio is checked
    // first.
    auto r = run_whisper(f.tmp / "none.wav", f.model, std::nullopt, f.dir.env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Audio file not found: " + (f.tmp / "none.wav").string());
    EXPECT_EQ(transcribe_file(f.tmp / "none.wav", f.model, std::nullopt, f.dir.env()).error().kind,
              TranscriptionError::Kind::AudioNotFound);
  }
  {  // a program that cannot start
    TempDir bare;
    EnvGuard path("PATH", bare.path().string());
    // The model has to exist here, or the run would end at the model check before it tried to
    // start the program.
    f.script("exit 0\n");
    auto r = run_whisper(f.audio, f.model, std::nullopt, nowhere_env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Transcription process failed: Failed to run whisper: program not found");
  }
  {  // a failed run reads no output file
    // The fake gives out a perfectly valid result before it exits with 2, so the exit code alone
    // has to make the run fail.
    write_text(f.tmp / "out.json", R"({"transcription":[]})");
    f.script("json " + (f.tmp / "out.json").string() + "\nstdout hello\nstderr error: failed to open\nexit 2\n");
    log::Capture logs;
    auto r = run_whisper(f.audio, f.model, std::nullopt, f.dir.env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Transcription process failed: whisper exited with error (code Some(2)): error: failed to open");
    EXPECT_TRUE(logs.contains(log::Level::err, kTarget,
                              "whisper exit code: Some(2), stderr: error: failed to open, stdout: 5 bytes"));
    // A failed run leaves the output file where it is. It is removed by hand so that the next
    // blocks start without one.
    EXPECT_TRUE(fs::exists(f.output));
    fs::remove(f.output);
  }
  {  // standard error that is no UTF-8 is shown with replacement characters
    f.script("stderr bad \xff byte\nexit 1\n");
    auto r = run_whisper(f.audio, f.model, std::nullopt, f.dir.env());
    // The byte 0xFF cannot occur in UTF-8. It becomes one U+FFFD, which is written as the three
    // bytes EF BF BD.
    EXPECT_EQ(r.error().to_string(),
              "Transcription process failed: whisper exited with error (code Some(1)): bad \xEF\xBF\xBD byte");
  }
  {  // success without an output file, even with one left from an earlier run
    // If the run did not clear this file first, its words would pass for the result of a program
    // that wrote nothing.
    write_text(f.output, R"({"transcription":[{"timestamps":{"from":"","to":""},"text":"Old words."}]})");
    f.script("exit 0\n");
    auto r = run_whisper(f.audio, f.model, std::nullopt, f.dir.env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Transcription output missing: " + f.output.string());
  }
  struct Bad {
    std::string content;
    std::string error;
  };
  // The columns follow from the content. In the second case 18 characters come before the inner
  // object, which is 12 long, so its closing brace, where the missing field is noticed, stands in
  // column 30.
  const Bad bad[] = {
      {"", "Failed to parse transcription output: Failed to parse JSON: EOF while parsing a value at line 1 column 1"},
      {R"({"transcription":[{"text":"x"}]})",
       "Failed to parse transcription output: Failed to parse JSON: missing field `timestamps` at line 1 column 30"},
      {"{\"transcription\":[{\"text\":\"\xff\"}]}",
       "Failed to parse transcription output: Failed to read output: stream did not contain valid UTF-8"},
  };
  for (const auto& b : bad) {
    write_text(f.tmp / "out.json", b.content);
    // The script has no exit line, and the fake then succeeds, so what fails is the reading of the
    // output.
    f.script("json " + (f.tmp / "out.json").string() + "\n");
    auto r = run_whisper(f.audio, f.model, std::nullopt, f.dir.env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), b.error);
    EXPECT_EQ(read_text(f.output), b.content) << "a file that failed to parse stays";
  }
}

// ---- the real whisper-cli ----

TEST(RealWhisper, TranscribesTheScriptedSegments) {
  KIVO_REQUIRE_WHISPER_CLI();
  TempDir tmp;
  ProgramDir dir(real_whisper_cli());
  // The segments end at 4.2 seconds, which the five seconds of audio below cover.
  fs::path model = kivo::testing::make_whisper_model(
      tmp.path(), "en", {"0:1.5:Okay, so let's start.", "1.5:2.5:Thank you.", "2.5:4.2:We ship on Monday."});
  fs::path audio = tmp / "_whisper_input.wav";
  kivo::testing::make_tone(audio, 5.0);
  auto r = run_whisper(audio, model, std::nullopt, dir.env());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->language, "en");
  EXPECT_EQ(r->model, "scripted");
  // Three segments go in and two come out: run_whisper drops the lone "Thank you." between them.
  ASSERT_EQ(r->segments.size(), 2u);
  EXPECT_EQ(r->segments[0], (TranscriptSegment{0.0, 1.5, "Okay, so let's start.", std::nullopt}));
  // Dropping a segment leaves the times of the others alone, so a gap remains from 1.5 to 2.5.
  EXPECT_EQ(r->segments[1], (TranscriptSegment{2.5, 4.2, "We ship on Monday.", std::nullopt}));
  EXPECT_FALSE(fs::exists(tmp / "_whisper_input.json")) << "the output file is removed after reading";
}

TEST(RealWhisper, UsesTheGivenLanguageOrDetectsOne) {
  KIVO_REQUIRE_WHISPER_CLI();
  TempDir tmp;
  ProgramDir dir(real_whisper_cli());
  fs::path model = kivo::testing::make_whisper_model(tmp.path(), "de", {"0:1:Guten Morgen."});
  fs::path audio = tmp / "track.wav";
  kivo::testing::make_tone(audio, 2.0);
  auto detected = transcribe_file(audio, model, std::nullopt, dir.env());
  ASSERT_TRUE(detected) << detected.error().to_string();
  EXPECT_EQ(detected->language, "de");
  ASSERT_TRUE(detected->output.transcription);
  // transcribe_file hands back the output as whisper-cli wrote it, with the leading space and the
  // times as text. The segments of run_whisper have trimmed text and times in seconds.
  EXPECT_EQ(detected->output.transcription->at(0).text, " Guten Morgen.");
  EXPECT_EQ(detected->output.transcription->at(0).timestamps.to, "00:00:01,000");
  // The model is scripted for German, so "fr" in the result shows that a given language wins over
  // detection.
  auto given = transcribe_file(audio, model, std::string("fr"), dir.env());
  ASSERT_TRUE(given);
  EXPECT_EQ(given->language, "fr");
}

TEST(RealWhisper, ModelsItCannotLoad) {
  KIVO_REQUIRE_WHISPER_CLI();
  TempDir tmp;
  ProgramDir dir(real_whisper_cli());
  fs::path audio = tmp / "track.wav";
  kivo::testing::make_tone(audio, 1.0);
  write_text(tmp / "ggml-bad.bin", "not a model");
  // One file exists but is no model, the other does not exist. Both must end in the same kind of
  // error.
  for (fs::path model : {tmp / "ggml-bad.bin", tmp / "ggml-missing.bin"}) {
    // A track's run leaves the model check to whisper-cli.
    auto r = transcribe_file(audio, model, std::nullopt, dir.env());
    ASSERT_FALSE(r) << model;
    EXPECT_EQ(r.error().kind, TranscriptionError::Kind::ProcessFailed);
    // Only the start is compared, because the rest is whisper-cli's own standard error, in which a
    // single phrase is looked for afterwards.
    EXPECT_TRUE(
        r.error().to_string().starts_with("Transcription process failed: whisper exited with error (code Some(3)): "))
        << r.error().to_string();
    EXPECT_NE(r.error().detail.find("failed to initialize whisper context"), std::string::npos);
  }
}

TEST(RealWhisper, VoiceActivityDetection) {
  KIVO_REQUIRE_WHISPER_CLI();
  TempDir tmp;
  // Both blocks below use this same model and audio, so the voice-activity file is the only thing
  // that differs between them.
  fs::path model = kivo::testing::make_whisper_model(tmp.path(), "en", {"0:1.5:Can everyone hear me?"});
  fs::path audio = tmp / "track.wav";
  kivo::testing::make_tone(audio, 3.0);
  {
    ProgramDir dir(real_whisper_cli());
    kivo::testing::make_vad_model(dir.path(), 5);
    log::Capture logs;
    auto r = run_whisper(audio, model, std::nullopt, dir.env());
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->segments.size(), 1u);
    EXPECT_EQ(r->segments[0].text, "Can everyone hear me?");
    // The segment alone would not show that the file was used, since a run without voice detection
    // returns it too. The log line does.
    EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "Whisper VAD enabled: "));
  }
  {
    // A fresh program folder, so that this run cannot pick up the first block's voice-activity
    // file.
    ProgramDir dir(real_whisper_cli());
    kivo::testing::make_vad_model(dir.path(), -5);
    auto r = run_whisper(audio, model, std::nullopt, dir.env());
    ASSERT_TRUE(r) << r.error().to_string();
    // When no speech is found the run still succeeds and gives an empty list, not an error.
    EXPECT_TRUE(r->segments.empty());
  }
}

}  // namespace
}  // namespace kivo::transcription
