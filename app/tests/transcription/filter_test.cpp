/*
 * Checks the small rules that turn whisper-cli's JSON into transcript segments, along with those
 * for model names and silence levels, without running a program or reading audio. Output is parsed
 * first, then each segment is either dropped as no real speech or converted, with its times taken
 * from offsets or from clock texts. The tables place inputs on both sides of each limit, so moving
 * a limit or turning a strict comparison into a loose one makes a case fail.
 */
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "transcription/cleanup.h"
#include "transcription/engine.h"

namespace kivo::transcription {
namespace {

// The clock texts and the default offsets, which are milliseconds, describe the same 1.5 s to 4 s.
// Passing no offsets therefore switches the source of the times without changing the expected
// result.
WhisperSegment ws(std::string text, std::optional<WhisperOffsets> offsets = WhisperOffsets{1500, 4000}) {
  return WhisperSegment{{"00:00:01.500", "00:00:04"}, offsets, std::move(text)};
}

TEST(FilterHallucinations, DropsWhatIsNoSpeech) {
  struct Case {
    std::string text;
    bool kept;
  };
  // Some phrases are dropped wherever they occur, others only as the whole text: "You." goes but
  // "you know" stays, and "So" goes but "Sorry" stays. Case and punctuation at the ends make no
  // difference.
  const Case cases[] = {
      {" Thank you. ", false},                           // stock text
      {"Thank you for watching, see you soon.", false},  // phrase anywhere
      {"PLEASE SUBSCRIBE!", false},
      {"[Music]", false},
      {"(music)", false},
      {"Okay, um.", false},  // fillers only
      {"Hmm. Yeah, right.", false},
      {"umbrella", true},  // "um" is removed inside the word, "brella" remains
      {"Okay, so let's start.", true},
      {"no no no yes", false},        // 3 of 4 words: 0.75
      {"no no yes", true},            // only 3 words
      {"a a a a a a a b c d", true},  // 7 of 10: exactly 0.7
      {"a a a a a a a a b c", false},
      {"", false},
      {"  \n ", false},
      {"..., ", false},  // a key without words
      {"You", false},
      {"You.", false},
      {"you know", true},
      {"Yeah thank you", false},
      {"Thank you very much.", false},
      {"Bye bye, everyone", false},
      {"So", false},
      {"Sorry", true},
  };
  for (const auto& c : cases) {
    auto r = filter_hallucinations(ws(c.text), std::string("you"));
    EXPECT_EQ(r.has_value(), c.kept) << '"' << c.text << '"';
  }
}

TEST(FilterHallucinations, KeepsTextAndTimes) {
  auto kept = filter_hallucinations(ws("  Okay, so  let's start. "), std::string("remote"));
  ASSERT_TRUE(kept);
  // Only the ends are trimmed; the double space inside the text stays.
  EXPECT_EQ(*kept, (TranscriptSegment{1.5, 4.0, "Okay, so  let's start.", "remote"}));

  // Without offsets the times are read from the clock texts, and a missing speaker stays missing.
  auto clock = filter_hallucinations(ws("We ship on Monday.", std::nullopt), std::nullopt);
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock->start, 1.5);
  EXPECT_EQ(clock->end, 4.0);
  EXPECT_FALSE(clock->speaker);
}

TEST(FilterHallucinations, ConvertsInOrder) {
  std::vector<WhisperSegment> list = {ws("First point."), ws("Thanks."), ws("Second point.")};
  auto out = whisper_segments_to_transcript(list, std::string("you"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "First point.");
  EXPECT_EQ(out[1].text, "Second point.");
  // Output without a list of segments is treated like an empty list, not as an error.
  EXPECT_TRUE(whisper_segments_to_transcript(std::nullopt, std::nullopt).empty());
}

TEST(WhisperTimestamp, ClockTexts) {
  struct Case {
    std::string clock;
    double seconds;
  };
  // A clock needs exactly three pieces between colons, or the result is 0. Within three pieces
  // only the unreadable one counts as 0, so "xx:01:00" is still 60 s. In the last case 1e308 hours
  // times 3600 overflows, which also gives 0.
  const Case cases[] = {
      {"01:02:03.5", 3723.5},
      {"00:00:05,120", 5.12},  // whisper-cli writes a decimal comma
      {"00:00:04", 4.0},
      {"00:01", 0.0},
      {"00:00:00:01", 0.0},
      {"xx:01:00", 60.0},
      {"00: 01:00", 0.0},
      {"00:00:1,2,3", 0.0},
      {"", 0.0},
      {"+1:00:00", 3600.0},
      // A piece that is no finite number counts as 0, and so does a sum past the largest double.
      {"00:00:1e999", 0.0},
      {"00:01:inf", 60.0},
      {"nan:00:05", 5.0},
      {"-INFINITY:00:05", 5.0},
      {"1e308:00:00", 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_whisper_timestamp(c.clock), c.seconds) << c.clock;
}

TEST(WhisperOutput, ReadsOnlyWhatMatters) {
  // Keys that are not needed are passed over, and null offsets read the same as absent ones.
  auto out = parse_whisper_output(R"({"systeminfo":"x","result":{"language":"de","extra":1},
      "transcription":[{"timestamps":{"from":"00:00:00,000","to":"00:00:02,000"},"offsets":{"from":0,"to":2000},
                        "text":" Hallo","tokens":[]},
                       {"timestamps":{"from":"a","to":"b"},"offsets":null,"text":"x"}]})");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->result->language, "de");
  ASSERT_EQ(out->transcription->size(), 2u);
  EXPECT_EQ((*out->transcription)[0].offsets->to, 2000u);
  EXPECT_FALSE((*out->transcription)[1].offsets);

  auto bare = parse_whisper_output(R"({"result":null})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->result);
  EXPECT_FALSE(bare->transcription);

  // What is present must be whole: a segment needs its timestamps, a result object needs its
  // language, and offsets must be integers of 0 or more. The empty text is no JSON at all.
  const std::string bad[] = {
      R"({"transcription":[{"text":"x"}]})",
      R"({"result":{}})",
      R"({"transcription":[{"timestamps":{"from":"a","to":"b"},"offsets":{"from":-1,"to":2},"text":"x"}]})",
      R"({"transcription":[{"timestamps":{"from":"a","to":"b"},"offsets":{"from":1.5,"to":2},"text":"x"}]})",
      "",
  };
  for (const auto& b : bad) EXPECT_FALSE(parse_whisper_output(b)) << b;
}

TEST(ModelName, FromTheFileName) {
  EXPECT_EQ(model_name_from_path("/m/ggml-base.en.bin"), "base.en");
  EXPECT_EQ(model_name_from_path("/m/ggml-large-v3-turbo.bin"), "large-v3-turbo");
  EXPECT_EQ(model_name_from_path("ggml-small.bin"), "small");
  EXPECT_EQ(model_name_from_path("/m/custom.bin"), "unknown");
  // The byte 0xFF never occurs in UTF-8, so this name cannot be given as text.
  EXPECT_EQ(model_name_from_path("/m/ggml-\xff.bin"), "unknown");
  EXPECT_EQ(model_name_from_path("/"), "unknown");
}

TEST(ModelName, OnlyFileNamePieces) {
  for (std::string ok : {"base", "base.en", "large-v3_turbo", "Q5"}) EXPECT_TRUE(is_valid_model_name(ok)) << ok;
  // Separators and ".." would let a name reach outside its folder. Spaces, line feeds and letters
  // beyond ASCII are refused as well.
  for (std::string bad : {"", "..", "a..b", "../base", "a/b", "a\\b", "base en", "b\xc3\xa4se", "x\n"}) {
    EXPECT_FALSE(is_valid_model_name(bad)) << bad;
  }
}

TEST(SilenceLevel, PeakAndMeanBounds) {
  struct Case {
    std::optional<double> mean, peak;
    bool silent;
  };
  // Silent means a mean below -75 and a peak below -45, both strictly, so -75.0 or -45.0 is still
  // sound. If only the peak is unknown the mean decides; without a mean nothing counts as silent.
  const Case cases[] = {
      {-80, -30, false},
      {-80, -50, true},
      {-70, -50, false},
      {-91, std::nullopt, true},
      {std::nullopt, std::nullopt, false},
      {std::nullopt, -60, false},
      {-80, -45.0, false},
      {-80, -45.1, true},
      {-75.0, -50, false},
      {-75.1, -50, true},
      {-INFINITY, -INFINITY, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_silent_level(c.mean, c.peak), c.silent)
        << (c.mean ? *c.mean : 999) << " / " << (c.peak ? *c.peak : 999);
  }
}

}  // namespace
}  // namespace kivo::transcription
