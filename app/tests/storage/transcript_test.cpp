/*
 * Pins down the two forms a transcript is stored in: the readable text lines and the JSON record.
 * Most cases go through write_transcript_files into a TempDir and compare the exact file contents;
 * several then feed the JSON to parse_transcript and expect an equal value back. The remaining
 * tests cover single text lines, failed writes, and what the parser tolerates or rejects, down to
 * the wording and column of its errors.
 */
#include "storage/transcript.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/test_support.h"

namespace kivo::transcription {
namespace {

using kivo::testing::read_text;
using kivo::testing::TempDir;
using kivo::testing::write_text;

// The end is always one second after the start, which is where the 1.0 in the expected JSON comes
// from.
TranscriptSegment seg(double start, std::string text, std::optional<std::string> speaker = std::nullopt) {
  return TranscriptSegment{start, start + 1.0, std::move(text), std::move(speaker)};
}

// The stamp uses the start time only, cut to whole seconds, with minutes that never roll over into
// hours: 4523.9 becomes 4523 s, which is 75 * 60 + 23, so [75:23]. Negative and NaN starts show as
// [00:00]. Lower-case "remote" and "you" get a capital, other names pass unchanged, and no speaker
// means no label. A \r\n pair turns into one space, and a break at the end stays as a trailing
// space.
TEST(TranscriptText, StampsAndLabels) {
  struct Case {
    TranscriptSegment segment;
    std::string line;
  };
  const Case cases[] = {
      {seg(0.4, "Hello", "remote"), "[00:00] Remote: Hello"},
      {seg(4523.9, "Right.", "you"), "[75:23] You: Right."},
      {seg(12.0, "Right.", "You"), "[00:12] You: Right."},
      {seg(1800.0, "--- resumed ---"), "[30:00] --- resumed ---"},
      {seg(5.0, "Hi", "Dana"), "[00:05] Dana: Hi"},
      {seg(5.0, "Hi", "Remote"), "[00:05] Remote: Hi"},
      {seg(5.0, "Hi", "Speaker 1"), "[00:05] Speaker 1: Hi"},
      {seg(59.999, "x"), "[00:59] x"},
      {seg(3600.0, "x"), "[60:00] x"},
      {seg(-3.0, "x"), "[00:00] x"},
      {seg(6000.0, "x"), "[100:00] x"},
      {seg(std::nan(""), "x"), "[00:00] x"},
      {seg(1e12, "x"), "[71582788:15] x"},  // held at 4294967295 s
      // A reader meets one line per segment, whatever line breaks the text holds.
      {seg(1.0, "one\ntwo\r\nthree\rfour\u2028five", "you"), "[00:01] You: one two three four five"},
      {seg(1.0, "ends\n"), "[00:01] ends "},
  };
  for (const auto& c : cases) EXPECT_EQ(transcript_text_line(c.segment), c.line) << c.segment.text;
}

TEST(TranscriptFiles, WritesBothFiles) {
  TempDir dir;
  TranscriptOutput t{
      {seg(0.0, "Hello", "remote"), TranscriptSegment{2.5, 61.12, "Zoë \"hi\"", std::nullopt}}, "en", "base"};
  ASSERT_TRUE(write_transcript_files(dir.path(), t));
  // The whole text is compared, so key order, two-space indent, 0.0 for a whole number, unescaped
  // ë and the absent final newline are all fixed. A segment without a speaker has no "speaker"
  // key, and an empty silent_tracks is left out as well.
  EXPECT_EQ(read_text(dir / "transcript.json"),
            "{\n"
            "  \"segments\": [\n"
            "    {\n"
            "      \"start\": 0.0,\n"
            "      \"end\": 1.0,\n"
            "      \"text\": \"Hello\",\n"
            "      \"speaker\": \"remote\"\n"
            "    },\n"
            "    {\n"
            "      \"start\": 2.5,\n"
            "      \"end\": 61.12,\n"
            "      \"text\": \"Zoë \\\"hi\\\"\"\n"
            "    }\n"
            "  ],\n"
            "  \"language\": \"en\",\n"
            "  \"model\": \"base\"\n"
            "}");
  // The end time does not appear here, and 2.5 is cut to 00:02. Unlike the JSON, the last line
  // ends with a newline.
  EXPECT_EQ(read_text(dir / "transcript.txt"), "[00:00] Remote: Hello\n[00:02] Zoë \"hi\"\n");
  auto back = parse_transcript(read_text(dir / "transcript.json"));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, t);
}

// A null in place of a time made the whole transcript unreadable.
TEST(TranscriptFiles, TimesThatAreNoNumberAreWrittenAsZeroAndReadBack) {
  TempDir dir;
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no literal for infinity or NaN, so these values need a substitute before they are
  // written.
  TranscriptOutput t{
      {TranscriptSegment{inf, std::nan(""), "a", "you"}, TranscriptSegment{2.0, -inf, "b", std::nullopt}},
      "en",
      "base"};
  ASSERT_TRUE(write_transcript_files(dir.path(), t));
  auto back = parse_transcript(read_text(dir / "transcript.json"));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->segments[0], (TranscriptSegment{0.0, 0.0, "a", "you"}));
  // Only the unusable value is replaced. The good start of 2.0 stays, even though the segment then
  // ends before it starts.
  EXPECT_EQ(back->segments[1], (TranscriptSegment{2.0, 0.0, "b", std::nullopt}));
  EXPECT_EQ(read_text(dir / "transcript.json").find("null"), std::string::npos);
}

TEST(TranscriptFiles, EmptyTranscript) {
  TempDir dir;
  ASSERT_TRUE(write_transcript_files(dir.path(), TranscriptOutput{{}, "en", "live"}));
  // An empty list stays on one line as [], and the language and model are still recorded.
  EXPECT_EQ(read_text(dir / "transcript.json"),
            "{\n  \"segments\": [],\n  \"language\": \"en\",\n  \"model\": \"live\"\n}");
  EXPECT_EQ(read_text(dir / "transcript.txt"), "");
}

// Both tracks held no sound: the record says so, so a transcript without segments is explained.
TEST(TranscriptFiles, SilentTracksAreWrittenAfterTheModelAndReadBack) {
  TempDir dir;
  // The expected JSON keeps the tracks in the order given here, system before mic.
  TranscriptOutput t{{}, "en", "base", {kSystemTrackName, kMicTrackName}};
  ASSERT_TRUE(write_transcript_files(dir.path(), t));
  EXPECT_EQ(read_text(dir / "transcript.json"),
            "{\n  \"segments\": [],\n  \"language\": \"en\",\n  \"model\": \"base\",\n"
            "  \"silent_tracks\": [\n    \"system\",\n    \"mic\"\n  ]\n}");
  auto back = parse_transcript(read_text(dir / "transcript.json"));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, t);
}

TEST(TranscriptFiles, MissingFolderWritesNothing) {
  TempDir dir;
  // The writer does not create the folder; the system's ENOENT, 2 on Linux, comes back as the
  // error.
  auto r = write_transcript_files(dir / "gone", TranscriptOutput{{seg(1, "x")}, "en", "base"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
}

TEST(TranscriptFiles, TextThatIsNoUtf8TouchesNoFile) {
  TempDir dir;
  write_text(dir / "transcript.json", "old");
  // The byte 0xff can't occur in UTF-8. The old JSON survives and no text file appears, so the
  // failure must come before either file is replaced.
  auto r = write_transcript_files(dir.path(), TranscriptOutput{{seg(1, "bad \xff")}, "en", "base"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::Other);
  EXPECT_EQ(read_text(dir / "transcript.json"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "transcript.txt"));
}

TEST(TranscriptRead, RulesOfTheRecord) {
  // Whole numbers are accepted as times, a null speaker reads as none, and the unknown keys
  // "confidence" and "x" are ignored.
  auto ok = parse_transcript(
      R"({"segments":[{"start":1,"end":2.5,"text":"a","speaker":null,"confidence":0.9},
                      {"start":3,"end":4,"text":"b","speaker":"you"}],"language":"de","model":"small","x":1})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  ASSERT_EQ(ok->segments.size(), 2u);
  EXPECT_EQ(ok->segments[0], (TranscriptSegment{1.0, 2.5, "a", std::nullopt}));
  EXPECT_EQ(ok->segments[1].speaker, "you");
  EXPECT_EQ(ok->language, "de");
  EXPECT_TRUE(ok->silent_tracks.empty());
  // The silent tracks are a hint: null or another shape reads as none, never as a broken file.
  for (const char* hint : {R"("silent_tracks":null)", R"("silent_tracks":"mic")", R"("silent_tracks":[1])"}) {
    // Each hint is spliced in as the last field of an otherwise valid record, so a failure can
    // only come from the hint.
    auto read = parse_transcript(std::string(R"({"segments":[],"language":"en","model":"m",)") + hint + "}");
    ASSERT_TRUE(read) << hint;
    EXPECT_TRUE(read->silent_tracks.empty()) << hint;
  }

  struct Bad {
    std::string text;
    std::string error;
  };
  // Columns count from one. A missing field is reported at the closing brace of its object: the
  // first text is 31 characters long, hence column 31. A wrong type or a repeated field is
  // reported at the end of the value, as in column 25, the closing quote of "1".
  const Bad bad[] = {
      {R"({"segments":[],"language":"en"})", "missing field `model` at line 1 column 31"},
      {R"({"segments":[{"start":1,"text":"a"}],"language":"en","model":"m"})",
       "missing field `end` at line 1 column 35"},
      {R"({"segments":[],"language":"en","model":"m","model":"n"})", "duplicate field `model` at line 1 column 54"},
      {R"({"segments":[{"start":"1","end":2,"text":"a"}],"language":"en","model":"m"})",
       "invalid type: string \"1\", expected f64 at line 1 column 25"},
  };
  for (const auto& b : bad) {
    auto r = parse_transcript(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().to_string(), b.error) << b.text;
  }
}

}  // namespace
}  // namespace kivo::transcription
