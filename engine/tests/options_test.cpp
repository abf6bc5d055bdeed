/*
 * Checks how command-line arguments become engine options and how model files and names are found.
 * Three helpers wrap the parser: one passes on its raw result, one unpacks the options and one the
 * error text, so a test states only the arguments and the outcome. Arguments are read from left to
 * right, which decides what a repeated option, a missing value or --version does. The ModelDir
 * fixture fills a temporary folder with small files and looks them up by prefix.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "temp_dir.h"

namespace kivo::live_engine {
namespace {

// Three outcomes share this type: options, a request for the version, or an error text as the
// unexpected value.
std::expected<std::variant<EngineOptions, ShowVersion>, std::string> parse(std::vector<std::string> args) {
  return parse_options(args);
}

// On an error or a version request the test is marked as failed and default options are returned,
// so the caller's checks still have an object to read.
EngineOptions options_of(std::vector<std::string> args) {
  auto parsed = parse(std::move(args));
  EXPECT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed && std::holds_alternative<EngineOptions>(*parsed));
  return parsed && std::holds_alternative<EngineOptions>(*parsed) ? std::get<EngineOptions>(*parsed) : EngineOptions{};
}

// Success gives an empty string, so comparing with an expected text also fails when bad arguments
// were accepted.
std::string error_of(std::vector<std::string> args) {
  auto parsed = parse(std::move(args));
  return parsed ? "" : parsed.error();
}

TEST(Options, DefaultsWithoutArguments) {
  const auto o = options_of({});
  EXPECT_FALSE(o.model_dir);
  EXPECT_FALSE(o.speaker_model);
  EXPECT_EQ(o.threads, 2);
  EXPECT_EQ(o.end_silence, 0.5f);
  EXPECT_TRUE(o.bench_files.empty());
  EXPECT_FALSE(o.realtime);
}

TEST(Options, EveryOptionInAnyOrder) {
  // Repeating works in two ways: the last --model wins, while each --bench adds a file in order. A
  // leading plus and an exponent are accepted in numbers.
  const auto o = options_of({"--realtime", "--bench", "a.wav", "--threads", "+4", "--model", "m1", "--speaker-model",
                             "s.onnx", "--end-silence", "1e-1", "--bench", "b.wav", "--model", "m2"});
  EXPECT_EQ(o.model_dir, "m2");
  EXPECT_EQ(o.speaker_model, "s.onnx");
  EXPECT_EQ(o.threads, 4);
  EXPECT_FLOAT_EQ(o.end_silence, 0.1f);
  EXPECT_EQ(o.bench_files, (std::vector<std::string>{"a.wav", "b.wav"}));
  EXPECT_TRUE(o.realtime);
}

// As the last argument without a value, --model and --speaker-model clear what was set before, and
// --bench leaves its list alone. --threads and --end-silence report an error instead.
TEST(Options, ATrailingValueOptionUnsetsOrAddsNothing) {
  EXPECT_FALSE(options_of({"--model", "dir", "--model"}).model_dir);
  EXPECT_FALSE(options_of({"--speaker-model", "s", "--speaker-model"}).speaker_model);
  EXPECT_EQ(options_of({"--bench", "a.wav", "--bench"}).bench_files, std::vector<std::string>{"a.wav"});
}

TEST(Options, ThreadsMustBeAWholeNumber) {
  // 2147483648 is one more than a 32-bit int holds, so it is refused and not wrapped. The two
  // limits themselves pass below, as do zero and negative numbers: the parser checks the form, not
  // the sense.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--threads", "abc"},
                                                               {"--threads"},
                                                               {"--threads", "2.5"},
                                                               {"--threads", ""},
                                                               {"--threads", "+"},
                                                               {"--threads", "2147483648"},
                                                               {"--threads", " 4"},
                                                               {"--threads", "++4"}})
    EXPECT_EQ(error_of(bad), "--threads needs a number") << bad.back();
  EXPECT_EQ(options_of({"--threads", "-3"}).threads, -3);
  EXPECT_EQ(options_of({"--threads", "0"}).threads, 0);
  EXPECT_EQ(options_of({"--threads", "-2147483648"}).threads, INT32_MIN);
  EXPECT_EQ(options_of({"--threads", "2147483647"}).threads, INT32_MAX);
}

TEST(Options, EndSilenceMustBeSeconds) {
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--end-silence"}, {"--end-silence", "soon"}, {"--end-silence", "1s"}, {"--end-silence", ""}})
    EXPECT_EQ(error_of(bad), "--end-silence needs seconds");
  EXPECT_EQ(options_of({"--end-silence", "0"}).end_silence, 0.0f);
  EXPECT_EQ(options_of({"--end-silence", "-1"}).end_silence, -1.0f);
  EXPECT_EQ(options_of({"--end-silence", "+0.8"}).end_silence, 0.8f);
  // Not a number and overflow are no errors here: 1e99 is beyond the range of float and becomes
  // infinity.
  EXPECT_TRUE(std::isnan(options_of({"--end-silence", "NaN"}).end_silence));
  EXPECT_TRUE(std::isinf(options_of({"--end-silence", "1e99"}).end_silence));
}

TEST(Options, VersionStopsReadingButOnlyWhenReached) {
  // The unknown option stands behind --version and is never reached. In the opposite order, below,
  // it is reported first.
  auto parsed = parse({"--model", "dir", "--version", "--bogus"});
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(std::holds_alternative<ShowVersion>(*parsed));
  EXPECT_EQ(error_of({"--bogus", "--version"}), "unknown argument: --bogus");
  EXPECT_EQ(error_of({"--Model", "x"}), "unknown argument: --Model");
  // A value is taken as a value even when it looks like an option.
  EXPECT_EQ(options_of({"--model", "--version"}).model_dir, "--version");
}

class ModelDir : public ::testing::Test {
 protected:
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  // Returns only the file's name, or an empty string if nothing matched, so both results can be
  // compared as text.
  std::string found(std::string_view prefix) {
    const auto f = find_model_file(dir_, prefix);
    return f ? f->filename().string() : "";
  }
  testing::TempDir temp_;
  std::filesystem::path dir_ = temp_.path();
};

TEST_F(ModelDir, TakesTheFirstMatchInByteOrder) {
  for (const char* name : {"encoder.onnx", "encoder.int8.onnx", "Encoder-a.onnx", "encoder.onnx.bak", "joiner.onnx",
                           "joiner-epoch-99.onnx", "decoderX.onnx", "xdecoder.onnx"})
    touch(name);
  // Both names share "encoder." and 'i' comes before 'o'. Encoder-a.onnx would sort earlier still
  // but fails the case-sensitive prefix, and the .bak file has the wrong ending.
  EXPECT_EQ(found("encoder"), "encoder.int8.onnx");
  // '-' is 0x2D and '.' is 0x2E, so the longer name comes first.
  EXPECT_EQ(found("joiner"), "joiner-epoch-99.onnx");
  // No separator is needed after the prefix, but the name must begin with it, which rules out
  // xdecoder.onnx.
  EXPECT_EQ(found("decoder"), "decoderX.onnx");
}

TEST_F(ModelDir, NothingMatchingOrNoFolderIsNotFound) {
  // The ending is case-sensitive as well.
  touch("decoder.ONNX");
  touch("tokens.txt");
  EXPECT_EQ(found("decoder"), "");
  EXPECT_FALSE(find_model_file(dir_ / "absent", "encoder"));
}

TEST_F(ModelDir, NamesThatAreNotTextNeverMatch) {
  // The byte 0xff cannot occur in UTF-8. Prefix and ending would both fit, so the name is refused
  // for this byte alone.
  touch("encoder\xff.onnx");
  EXPECT_EQ(found("encoder"), "");
}

// One trailing slash is ignored. The root, ".." and an empty path have no usable last name and
// give an empty string.
TEST(ModelName, IsTheLastComponent) {
  EXPECT_EQ(model_name("/opt/models/streaming-en"), "streaming-en");
  EXPECT_EQ(model_name("models/small/"), "small");
  EXPECT_EQ(model_name("small"), "small");
  EXPECT_EQ(model_name("/"), "");
  EXPECT_EQ(model_name("models/.."), "");
  EXPECT_EQ(model_name(""), "");
}

}  // namespace
}  // namespace kivo::live_engine
