// kivo-live as the desktop runs it: a child process with the real sherpa-onnx library, the generated
// models, and framed espeak-ng speech on its standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "bench.h"
#include "child_process.h"
#include "frames.h"
#include "temp_dir.h"

namespace kivo::live_engine {
namespace {

using nlohmann::json;
using testing::run_program;

const std::string kModels = KIVO_ENGINE_TEST_MODELS;
const std::string kBareModels = KIVO_ENGINE_TEST_BARE_MODELS;
// The folder alone does not switch speaker embeddings on: a run given only --model reports a null
// speaker_dim although this file lies beside the other models.
const std::string kSpeaker = kModels + "/speaker.onnx";

std::string speech(const std::string& name) { return std::string(KIVO_ENGINE_TEST_SPEECH) + "/" + name; }

// A recording that cannot be loaded is recorded as a failure, but the function still returns,
// since gtest's ASSERT macros only work in functions returning void. The empty vector then stands
// in for the missing samples, so the empty optional is never dereferenced.
std::vector<float> load(const std::string& name) {
  auto samples = load_bench_wav(speech(name));
  EXPECT_TRUE(samples) << name;
  return samples ? *samples : std::vector<float>{};
}

// One finished run, kept in two forms: `out` and `err` hold the raw text for comparisons to the
// byte, `lines` the same standard output parsed line by line.
struct EngineRun {
  int exit_code;
  std::vector<json> lines;
  std::string out;
  std::string err;
  // Keeps the order of the output. A negative stream takes lines of both streams and also suits
  // kinds without a stream, such as "ready" and "error". The kind is compared first because `line`
  // is const, and a const json object may only be indexed by a key it has.
  std::vector<json> of(const std::string& kind, int stream = -1) const {
    std::vector<json> found;
    for (const auto& line : lines)
      if (line["kind"] == kind && (stream < 0 || line["stream"] == stream)) found.push_back(line);
    return found;
  }
};

// The arguments are taken by value because the program's path is put in front of them. Each line
// of standard output has to be JSON: json::parse throws on anything else, and gtest reports that
// as a failed test. Programs that print plain text therefore go through run_program directly.
// Empty input means that standard input holds no frames.
EngineRun run_engine_program(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), KIVO_LIVE_PROGRAM);
  const auto run = run_program(args, input);
  EXPECT_FALSE(run.timed_out);
  EngineRun result{run.exit_code, {}, run.out, run.err};
  std::size_t at = 0;
  // For the output "{}\n{}\n" the first newline is at 2, so `at` becomes 3; the next is at 5, and
  // `at` becomes 6, the size, which ends the loop.
  while (at < run.out.size()) {
    const auto nl = run.out.find('\n', at);
    EXPECT_NE(nl, std::string::npos) << "unterminated line";
    // EXPECT_NE does not leave the loop. Without this break npos + 1 would wrap round to 0 and the
    // same lines would be parsed again without end.
    if (nl == std::string::npos) break;
    result.lines.push_back(json::parse(run.out.substr(at, nl - at)));
    at = nl + 1;
  }
  return result;
}

// Both streams framed the way the desktop sends them, their frames alternating.
std::string two_streams(const std::vector<float>& mic, const std::vector<float>& system) {
  std::string bytes;
  // A frame of 2560 samples is 160 ms at 16 kHz. The longer stream goes on alone once the shorter
  // has ended: with 6000 and 3000 samples the frames are 2560 and 2560, then 2560 and 440, then
  // 880 of the first stream only.
  for (std::size_t at = 0; at < std::max(mic.size(), system.size()); at += 2560) {
    // The check must come before the subtraction and the subspan: past the end the unsigned
    // difference would wrap and the subspan would be undefined.
    if (at < mic.size())
      testing::append_frame(bytes, 0, std::span(mic).subspan(at, std::min<std::size_t>(2560, mic.size() - at)));
    if (at < system.size())
      testing::append_frame(bytes, 1, std::span(system).subspan(at, std::min<std::size_t>(2560, system.size() - at)));
  }
  return bytes;
}

// Walks through one stream's lines in output order and checks numbering and times together. `next`
// rises only after a final, so partials of segment 0 are followed by final 0 and then by partials
// of segment 1. A skipped or repeated number fails. `received_secs` is the length of audio sent on
// that stream, which no phrase may outlast.
void expect_consistent_stream(const EngineRun& run, int stream, double received_secs) {
  std::uint64_t next = 0;
  for (const auto& line : run.lines) {
    if (line["kind"] != "partial" && line["kind"] != "final") continue;
    // Read only after the kind has been checked, because the ready line carries no stream.
    if (line["stream"] != stream) continue;
    EXPECT_EQ(line["seg"], next) << line;  // a partial carries the number of the final to come
    EXPECT_FALSE(line["text"].get<std::string>().empty());
    if (line["kind"] == "final") {
      EXPECT_LE(line["start"].get<double>(), line["end"].get<double>()) << line;
      EXPECT_LE(line["end"].get<double>(), received_secs) << line;
      ++next;
    }
  }
}

TEST(LiveEngine, ReadyLineWithTheSpeakerDimensionThenCleanExit) {
  // No input is given, so standard input ends at once, and that counts as a normal end with exit
  // code 0.
  const auto run = run_engine_program({"--model", kModels, "--speaker-model", kSpeaker});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Compared as text, not as JSON, so the order of the keys and the lack of spaces are part of
  // what is tested. The model's name is the last component of the folder given.
  EXPECT_EQ(run.out, "{\"kind\":\"ready\",\"engine\":\"sherpa-onnx\",\"model\":\"models\",\"speaker_dim\":64}\n");
  const auto plain = run_engine_program({"--model", kModels});
  EXPECT_EQ(plain.out, "{\"kind\":\"ready\",\"engine\":\"sherpa-onnx\",\"model\":\"models\",\"speaker_dim\":null}\n");
}

// The same recording goes to both streams, so a difference between their finals comes from how the
// engine treats the streams and not from the audio. An end silence of 0.8 seconds is shorter than
// the pause between the two phrases, hence two finals for each stream.
TEST(LiveEngine, SpeechOnBothStreamsGivesNumberedPartialsAndFinals) {
  const auto audio = load("two_phrases.wav");
  const auto run = run_engine_program({"--model", kModels, "--speaker-model", kSpeaker, "--end-silence", "0.8"},
                                      two_streams(audio, audio));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");  // standard error is for fatal texts only
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines[0]["kind"], "ready");
  // The samples are at 16 kHz, so their number divided by 16000 is the upper limit for the end
  // times.
  const double secs = static_cast<double>(audio.size()) / 16000;
  for (int stream : {0, 1}) {
    EXPECT_FALSE(run.of("partial", stream).empty()) << stream;
    EXPECT_EQ(run.of("final", stream).size(), 2u) << stream;
    expect_consistent_stream(run, stream, secs);
  }
  for (const auto& final : run.of("final", 0)) EXPECT_FALSE(final.contains("embedding")) << final;
  int embedded = 0;
  for (const auto& final : run.of("final", 1)) {
    // An embedding is expected exactly from 1.5 seconds on: a final from 1.0 to 2.4 must come
    // without one, a final from 1.0 to 2.5 must have one.
    const bool long_enough = final["end"].get<double>() - final["start"].get<double>() >= 1.5;
    // ASSERT and not EXPECT, because the size below may only be asked of a final that has the key.
    ASSERT_EQ(final.contains("embedding"), long_enough) << final;
    if (long_enough) {
      // The same 64 that the ready line announces as speaker_dim.
      EXPECT_EQ(final["embedding"].size(), 64u);
      ++embedded;
    }
  }
  // If all phrases were shorter than 1.5 seconds, the loop would pass without having looked at a
  // single vector.
  EXPECT_GE(embedded, 1);
  // The recogniser hears loudness: every token is "A".
  for (const auto& final : run.of("final"))
    EXPECT_EQ(final["text"].get<std::string>().find_first_not_of('A'), std::string::npos);
}

TEST(LiveEngine, TwoFinalsAcrossASilenceWithEndpointing) {
  const auto audio = load("two_phrases.wav");
  std::string input;
  // Only stream 0 gets audio, so stream 1 must stay without finals although the engine serves
  // both.
  testing::append_signal(input, 0, audio);
  const auto run = run_engine_program({"--model", kModels, "--end-silence", "0.8"}, input);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto finals = run.of("final", 0);
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[0]["seg"], 0);
  EXPECT_EQ(finals[1]["seg"], 1);
  // The second sentence starts after the two seconds of silence.
  EXPECT_GT(finals[1]["start"].get<double>(), finals[0]["end"].get<double>() + 1.0);
  EXPECT_TRUE(run.of("final", 1).empty());
}

TEST(LiveEngine, OneFinalAtTheEndWithEndpointingOff) {
  const auto audio = load("two_phrases.wav");
  std::string input;
  testing::append_signal(input, 1, audio);
  for (const char* off : {"0", "-1"}) {
    const auto run = run_engine_program({"--model", kModels, "--end-silence", off}, input);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto finals = run.of("final", 1);
    ASSERT_EQ(finals.size(), 1u) << off;
    EXPECT_EQ(finals[0]["seg"], 0);
    EXPECT_LE(finals[0]["end"].get<double>(), static_cast<double>(audio.size()) / 16000);
    EXPECT_FALSE(run.of("partial", 1).empty());
  }
}

TEST(LiveEngine, SilenceWritesNoPhrases) {
  const auto audio = load("silence.wav");
  const auto run = run_engine_program({"--model", kModels}, two_streams(audio, audio));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The one line is the ready line. Counting all lines also rules out partials and finals with
  // empty text.
  EXPECT_EQ(run.lines.size(), 1u) << run.out;
}

// A broken header ends the reading but not the run: the engine reports it once, still finishes the
// phrase it has heard on stream 0, and exits with 0, unlike the fatal errors further down.
TEST(LiveEngine, ABadFrameHeaderStillDeliversTheFinals) {
  const auto audio = load("phrase.wav");
  std::string input;
  testing::append_signal(input, 0, audio);
  // Streams are numbered 0 and 1, so 2 makes the header invalid whatever the sample count says.
  testing::append_frame_header(input, 2, 10);
  testing::append_signal(input, 1, audio);  // never read
  const auto run = run_engine_program({"--model", kModels}, input);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.of("error").size(), 1u);
  EXPECT_EQ(run.of("error")[0]["message"], "bad frame header");
  EXPECT_FALSE(run.of("final", 0).empty());
  EXPECT_TRUE(run.of("final", 1).empty());
}

TEST(LiveEngine, InputEndingInsideAFrameEndsTheLastPhraseAtTheReceivedAudio) {
  const auto audio = load("phrase.wav");
  // 32000 samples are 2.0 seconds, the limit checked at the end. The recording must hold at least
  // 2560 samples more, since the cut frame is taken from behind them.
  const std::size_t keep = 16000 * 2;
  std::string input;
  testing::append_signal(input, 0, std::span(audio).first(keep));
  testing::append_frame(input, 0, std::span(audio).subspan(keep, 2560));
  // Takes 100 bytes, the last 25 samples, off the final frame. An incomplete frame is dropped
  // whole: if its samples counted, the phrase could end after 2.0 seconds.
  input.resize(input.size() - 100);
  // Endpointing is off so that the single final can only come from the end of the input.
  const auto run = run_engine_program({"--model", kModels, "--end-silence", "0"}, input);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.of("error").empty());
  const auto finals = run.of("final", 0);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_LE(finals[0]["end"].get<double>(), 2.0);
}

TEST(LiveEngine, VersionAnywhereAfterValidOptions) {
  // Uses run_program because the version line is not JSON. The folder does not exist and the last
  // option is unknown, yet neither matters: options are read from left to right and --version ends
  // the reading.
  const auto run = run_program({KIVO_LIVE_PROGRAM, "--model", "/nowhere", "--version", "--bogus"}, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "kivo-live 0.1.0\n");
}

// Runs that must fail before the engine is ready. The fixture gives each test a temporary folder
// of its own in which a damaged set of models can be built.
class FatalErrors : public ::testing::Test {
 protected:
  // A copy of the generated models, with one file replaced by garbage or left out.
  std::string models_with(const std::string& name, const char* content) {
    const auto copy = dir_ / "models";
    // Each call reuses the same folder, so a path returned earlier now points to the newest copy.
    // Use a returned path before calling again.
    std::filesystem::remove_all(copy);
    std::filesystem::create_directories(copy);
    for (const auto& entry : std::filesystem::directory_iterator(kModels))
      std::filesystem::copy_file(entry.path(), copy / entry.path().filename());
    // Done in both cases: with a null `content` the file stays missing, otherwise it is written
    // anew with only the given text.
    std::filesystem::remove(copy / name);
    if (content) std::ofstream(copy / name) << content;
    return copy.string();
  }

  // The same text must arrive twice: as a JSON line on standard output, with dump() supplying
  // quotes and escapes, and as the last line on standard error after the program's name.
  void expect_fatal(const std::vector<std::string>& args, const std::string& text) {
    const auto run = run_engine_program(args);
    EXPECT_EQ(run.exit_code, 1) << text;
    // A single line also shows that no ready line went out before the failure. The ASSERT leaves
    // only this helper; the calling test goes on with its next case.
    ASSERT_EQ(run.lines.size(), 1u) << run.out;
    EXPECT_EQ(run.out, "{\"kind\":\"error\",\"message\":" + json(text).dump() + "}\n");
    // The library may have printed its own complaint before.
    EXPECT_TRUE(run.err.ends_with("kivo-live: " + text + "\n")) << run.err;
  }

  // Must be declared before `dir_`: members are initialised in the order of declaration, and
  // `dir_` takes its path from this one.
  testing::TempDir temp_;
  std::filesystem::path dir_ = temp_.path();
};

TEST_F(FatalErrors, EachFatalTextGoesToBothStreamsWithExitCodeOne) {
  expect_fatal({"--model", kModels, "--threads", "2.5"}, "--threads needs a number");
  expect_fatal({"--model", kModels, "--end-silence", "x"}, "--end-silence needs seconds");
  expect_fatal({"--model", kModels, "--verbose"}, "unknown argument: --verbose");
  expect_fatal({"--threads", "2"}, "--model <dir> is required");
  // The folder is still empty here, as models_with is first called for the next case. With
  // everything missing, the encoder is the file complained of.
  expect_fatal({"--model", dir_.string()}, "no encoder*.onnx");
  expect_fatal({"--model", models_with("decoder.onnx", nullptr)}, "no decoder*.onnx");
}

TEST_F(FatalErrors, ModelsThatDoNotLoad) {
  const auto no_tokens = models_with("tokens.txt", nullptr);
  expect_fatal({"--model", no_tokens}, "could not load model from " + no_tokens);
  const auto corrupt = models_with("encoder.onnx", "this is not an onnx model");
  expect_fatal({"--model", corrupt}, "could not load model from " + corrupt);
  const auto missing_speaker = (dir_ / "none.onnx").string();
  expect_fatal({"--model", kModels, "--speaker-model", missing_speaker},
               "could not load speaker model " + missing_speaker);
  // Left over from the last models_with call, which damaged only the encoder. It exists and is
  // readable but is not a model, unlike the missing file in the case before.
  const auto corrupt_speaker = (dir_ / "models" / "tokens.txt").string();
  expect_fatal({"--model", kModels, "--speaker-model", corrupt_speaker},
               "could not load speaker model " + corrupt_speaker);
}

// Valid ONNX without the metadata the library reads: it crashed or exited with its own code on these.
TEST_F(FatalErrors, ModelsWithoutTheirMetadata) {
  for (const char* name : {"encoder.onnx", "decoder.onnx"}) {
    // Only one file is exchanged at a time, so the failure belongs to it. Passing null also clears
    // the place, because copy_file refuses to overwrite an existing file.
    const auto models = models_with(name, nullptr);
    std::filesystem::copy_file(kBareModels + "/" + name, models + "/" + name);
    expect_fatal({"--model", models}, "could not load model from " + models);
  }
  const auto speaker = kBareModels + "/speaker.onnx";
  expect_fatal({"--model", kModels, "--speaker-model", speaker}, "could not load speaker model " + speaker);
}

TEST_F(FatalErrors, ABenchFileThatIsNotSixteenKilohertz) {
  const auto cd = (dir_ / "cd.wav").string();
  // Makes a mono file of 0.1 seconds at 44100 Hz. It needs sox on the machine; without it the test
  // stops here with a failure.
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 1 -b 16 '" + cd + "' trim 0 0.1").c_str()), 0);
  const auto run = run_engine_program({"--model", kModels, "--bench", cd});
  EXPECT_EQ(run.exit_code, 1);
  // The ready line comes first here, as the models are loaded before the recording is judged. For
  // that reason expect_fatal, which wants a single line, does not fit.
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0]["kind"], "ready");
  EXPECT_EQ(run.lines[1]["message"], "bench wants a 16 kHz WAV, got 44100 Hz");
  EXPECT_TRUE(run.err.ends_with("kivo-live: bench wants a 16 kHz WAV, got 44100 Hz\n"));
}

// The first file is treated as stream 0 and the second as stream 1, so giving the same file twice
// shows that embeddings depend on the position and not on the audio.
TEST(BenchMode, OneBenchLinePerFileAndEmbeddingsOnlyOnTheSecond) {
  const auto file = speech("two_phrases.wav");
  const auto run = run_engine_program(
      {"--model", kModels, "--speaker-model", kSpeaker, "--end-silence", "0.8", "--bench", file, "--bench", file});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const double secs = static_cast<double>(load("two_phrases.wav").size()) / 16000;
  for (int stream : {0, 1}) {
    const auto bench = run.of("bench", stream);
    ASSERT_EQ(bench.size(), 1u);
    EXPECT_DOUBLE_EQ(bench[0]["audio_secs"].get<double>(), secs);
    EXPECT_GT(bench[0]["proc_secs"].get<double>(), 0.0);
    // This run is made without --realtime, and the latency is then null.
    EXPECT_TRUE(bench[0]["final_latency_p95"].is_null());
    EXPECT_EQ(run.of("final", stream).size(), 2u);
    expect_consistent_stream(run, stream, secs);
  }
  for (const auto& final : run.of("final", 0)) EXPECT_FALSE(final.contains("embedding"));
  bool embedded = false;
  for (const auto& final : run.of("final", 1)) embedded = embedded || final.contains("embedding");
  EXPECT_TRUE(embedded);
}

}  // namespace
}  // namespace kivo::live_engine
