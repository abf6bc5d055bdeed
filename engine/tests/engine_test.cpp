/*
 * Runs the whole engine in-process, from argument list to exit code, with a fake model loader and
 * captured outputs. Arguments are handled first, then the model files are looked up, the library
 * is checked and the models load; after that comes the ready line, followed by live or bench mode.
 * The tests pin this order by counting loads and comparing complete output. The last test checks
 * the library configuration on its own.
 */
#include "engine.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <fstream>

#include "frames.h"
#include "scripted.h"
#include "temp_dir.h"

namespace kivo::live_engine {
namespace {

using testing::CapturedOutput;
using testing::CountingExtractor;

// A recogniser that cannot give a stream, so every worker dies as it starts.
class NoStreams final : public Recognizer {
 public:
  // The exception's text ends up in the engine's message, as in "stream 0 stopped: no stream".
  std::unique_ptr<RecognitionStream> create_stream() override { throw std::runtime_error("no stream"); }
};

// Stands in for the library: the flags choose which step fails, and the recorded settings, path
// and load count show what the engine asked for.
class FakeLoader final : public ModelLoader {
 public:
  std::optional<std::string> library_problem() override { return problem; }
  std::unique_ptr<Recognizer> load_recognizer(const RecognizerSettings& s) override {
    settings = s;
    // Counted before the failure checks, so a refused load counts too; zero loads means the engine
    // did not even try.
    ++loads;
    if (!recognizer_loads) return nullptr;
    if (streams_fail) return std::make_unique<NoStreams>();
    return std::make_unique<testing::PerStreamRecognizer>();
  }
  std::unique_ptr<SpeakerExtractor> load_extractor(const std::string& path) override {
    speaker_path = path;
    ++loads;
    // The size 192 comes back as speaker_dim in the ready line.
    return extractor_loads ? std::make_unique<CountingExtractor>(192) : nullptr;
  }
  std::optional<std::string> problem;
  bool recognizer_loads = true;
  bool extractor_loads = true;
  bool streams_fail = false;
  RecognizerSettings settings;
  std::string speaker_path;
  int loads = 0;
};

// Holds a model directory, the fake loader and one buffer for each of the three outputs: JSON
// lines, error text and plain text.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "models");
    // One byte is enough content, because the engine finds the files by name and the fake loader
    // does not open them.
    for (const char* name : {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"})
      std::ofstream(dir_ / "models" / name) << "x";
  }
  int run(std::vector<std::string> args, std::string input = "") {
    testing::StringSource source(std::move(input));
    EngineIo io{source, out_.output, [&](std::string_view t) { err_ += t; }, [&](std::string_view t) { plain_ += t; },
                steady_bench_clock()};
    return run_engine(args, io, loader_);
  }
  std::string models() const { return (dir_ / "models").string(); }
  // A fatal error must appear as the only JSON line and as the only error text, with exit code 1.
  // The buffers are cleared first so one test can check several cases, but loader_.loads keeps
  // adding up across them.
  void expect_fatal(std::vector<std::string> args, const std::string& text) {
    out_.clear();
    err_.clear();
    EXPECT_EQ(run(std::move(args)), 1) << text;
    EXPECT_EQ(out_.text(), "{\"kind\":\"error\",\"message\":" + nlohmann::json(text).dump() + "}\n");
    EXPECT_EQ(err_, "kivo-live: " + text + "\n");
  }

  testing::TempDir temp_;
  std::filesystem::path dir_ = temp_.path();
  FakeLoader loader_;
  CapturedOutput out_;
  std::string err_;
  std::string plain_;
};

TEST_F(Engine, VersionPrintsOnlyTheVersion) {
  // The unknown argument after --version raises no error, and the model directory is not loaded
  // from. The version goes to the plain output, leaving the JSON output empty.
  EXPECT_EQ(run({"--model", models(), "--version", "--nonsense"}), 0);
  EXPECT_EQ(plain_, "kivo-live 0.1.0\n");
  EXPECT_EQ(out_.text(), "");
  EXPECT_EQ(loader_.loads, 0);
}

TEST_F(Engine, OptionErrorsAreFatalBeforeAnythingLoads) {
  expect_fatal({"--threads", "abc", "--model", models()}, "--threads needs a number");
  expect_fatal({"--end-silence"}, "--end-silence needs seconds");
  expect_fatal({"--model", models(), "--frobnicate"}, "unknown argument: --frobnicate");
  // A trailing --model without a value fails even though an earlier one named a directory.
  expect_fatal({"--model", models(), "--model"}, "--model <dir> is required");
  expect_fatal({}, "--model <dir> is required");
  EXPECT_EQ(loader_.loads, 0);
}

// With decoder and joiner both gone, only the decoder is named; once the encoder is gone too, it
// comes first. A directory that does not exist reads the same as one without an encoder.
TEST_F(Engine, MissingModelFilesAreNamedInOrder) {
  std::filesystem::remove(dir_ / "models" / "decoder.onnx");
  std::filesystem::remove(dir_ / "models" / "joiner.onnx");
  expect_fatal({"--model", models()}, "no decoder*.onnx");
  std::filesystem::remove(dir_ / "models" / "encoder.onnx");
  expect_fatal({"--model", models()}, "no encoder*.onnx");
  expect_fatal({"--model", (dir_ / "absent").string()}, "no encoder*.onnx");
  EXPECT_EQ(loader_.loads, 0);
}

// The messages repeat the argument as typed: the directory for the recogniser, the file for the
// speaker model.
TEST_F(Engine, LoadFailuresNameWhatTheUserGave) {
  loader_.recognizer_loads = false;
  expect_fatal({"--model", models()}, "could not load model from " + models());
  loader_.recognizer_loads = true;
  loader_.extractor_loads = false;
  expect_fatal({"--model", models(), "--speaker-model", "spk.onnx"}, "could not load speaker model spk.onnx");
}

TEST_F(Engine, AnotherLibraryVersionIsRefusedBeforeLoading) {
  loader_.problem = "sherpa-onnx 1.13.8 is required, found 1.12.0";
  expect_fatal({"--model", models()}, "sherpa-onnx 1.13.8 is required, found 1.12.0");
  // The version check itself does not count as a load, so zero shows that it stopped the engine
  // before either model was tried.
  EXPECT_EQ(loader_.loads, 0);
}

TEST_F(Engine, ReadyLineThenLiveModeUntilEndOfInput) {
  std::string input;
  // A single frame of silence for stream 0, after which the input ends; it must add no line after
  // the ready line.
  testing::append_frame(input, 0, std::vector<float>(2560, 0.0f));
  EXPECT_EQ(
      run({"--model", models() + "/", "--threads", "-1", "--end-silence", "0.8", "--speaker-model", "s.onnx"}, input),
      0);
  // The model name is the last part of the path, and the trailing slash added above must not turn
  // it into an empty name.
  EXPECT_EQ(out_.text(), "{\"kind\":\"ready\",\"engine\":\"sherpa-onnx\",\"model\":\"models\",\"speaker_dim\":192}\n");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(loader_.settings.encoder, (dir_ / "models" / "encoder.onnx").string());
  EXPECT_EQ(loader_.settings.joiner, (dir_ / "models" / "joiner.onnx").string());
  EXPECT_EQ(loader_.settings.tokens, (dir_ / "models" / "tokens.txt").string());
  // A value starting with a dash is taken as the number, not as the next option, and is handed on
  // unchanged.
  EXPECT_EQ(loader_.settings.threads, -1);
  EXPECT_EQ(loader_.settings.end_silence, 0.8f);
  EXPECT_EQ(loader_.speaker_path, "s.onnx");
}

// The ready line is written before the bench files are read, so a caller sees it even when a file
// then fails. Without a speaker model its speaker_dim is null.
TEST_F(Engine, ABenchFileThatFailsIsFatalAfterTheReadyLine) {
  EXPECT_EQ(run({"--model", models(), "--bench", (dir_ / "none.wav").string()}), 1);
  const auto lines = out_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"], "ready");
  EXPECT_EQ(lines[0]["speaker_dim"], nullptr);
  EXPECT_EQ(lines[1]["kind"], "error");
  // The reason depends on the file reader, so the text is taken from the JSON line and only has to
  // match on both outputs.
  EXPECT_EQ(err_, "kivo-live: " + lines[1]["message"].get<std::string>() + "\n");
}

// Live mode starts a worker for each of streams 0 and 1 even when the input is empty, so both
// report; bench mode has one worker per file. Errors must come in stream order, however the
// workers finish.
TEST_F(Engine, AStreamWorkerThatDiesIsFatalInBothModes) {
  const auto wav = (dir_ / "short.wav").string();
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(wav.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr);
  const std::vector<short> samples(4000, 100);
  sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);

  loader_.streams_fail = true;
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"--model", models()}, {"stream 0 stopped: no stream", "stream 1 stopped: no stream"}},
      {{"--model", models(), "--bench", wav}, {"bench file 0 stopped: no stream"}},
  };
  for (const auto& [args, texts] : cases) {
    out_.clear();
    err_.clear();
    EXPECT_EQ(run(args), 1) << args.size();
    const auto lines = out_.lines();
    ASSERT_EQ(lines.size(), 1 + texts.size()) << out_.text();
    EXPECT_EQ(lines[0]["kind"], "ready");
    std::string expected_err;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(lines[1 + i], (nlohmann::json{{"kind", "error"}, {"message", texts[i]}}));
      expected_err += "kivo-live: " + texts[i] + "\n";
    }
    EXPECT_EQ(err_, expected_err);
  }
}

TEST(RecognizerConfig, CarriesTheEngineSettings) {
  RecognizerSettings s;
  s.encoder = "e";
  s.threads = 0;
  // Endpointing is on only for a silence above zero. Zero, negative values and NaN turn it off,
  // while 0.001 is enough to keep it on.
  for (const auto& [silence, endpoint] :
       std::vector<std::pair<float, int>>{{0.5f, 1}, {0.0f, 0}, {-1.0f, 0}, {std::nanf(""), 0}, {1e-3f, 1}}) {
    s.end_silence = silence;
    const auto c = recognizer_config(s);
    EXPECT_EQ(c.enable_endpoint, endpoint) << silence;
    EXPECT_EQ(c.model_config.num_threads, 0);
    // The pointer leads into s.encoder, so the settings must outlive the configuration and must
    // not change while it is in use.
    EXPECT_STREQ(c.model_config.transducer.encoder, "e");
    EXPECT_STREQ(c.decoding_method, "greedy_search");
    EXPECT_EQ(c.max_active_paths, 4);
    // Rules 1 and 3 keep these values whatever end_silence is, even when endpointing is off.
    EXPECT_EQ(c.rule1_min_trailing_silence, 2.4f);
    EXPECT_EQ(c.rule3_min_utterance_length, 20.0f);
  }
}

}  // namespace
}  // namespace kivo::live_engine
