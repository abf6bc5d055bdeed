/*
 * Checks the files a summary leaves in its folder, both as exact bytes on disk and as read back. A
 * write puts out summary.txt first and then actions.json, and the caller chooses whether a failure
 * of the first stops the second. Beside them lie a record of the last failure and a source value
 * that tells which transcript the summary came from. The readers differ in strictness: the failure
 * record is shown in some form whatever it holds, while one wrong value in the actions file
 * rejects the whole list.
 */
#include "ai/summary_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "support/test_support.h"
#include "util/text.h"

namespace kivo::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// 2025-03-14T09:05:31 UTC.
const time::Instant kWhole = time::Instant{} + seconds{1741943131};

// The summary body is the same for each test that uses this, so expected texts can repeat it. The
// source is left unset unless a test fills it in.
SummaryFiles files(ActionItemShape shape, std::vector<std::string> actions, time::Instant at = kWhole) {
  return SummaryFiles{"llama3.1:8b", at, "- Remote proposed a date.\n- You agreed.", std::move(actions), shape};
}

TEST(SummaryFiles, WriteTheAutomaticShapeByteForByte) {
  TempDir dir;
  // Keys come in alphabetical order, indented by two spaces, with no line feed at the end. The
  // automatic shape has just "done" and "text" for an item. The header of summary.txt shows the
  // time to the minute, while the JSON keeps the seconds.
  ASSERT_TRUE(write_summary_files(dir.path(), files(ActionItemShape::Automatic, {"[You] Send the plan", "Book a room"}),
                                  OnWriteFailure::Stop));
  EXPECT_EQ(read_text(dir / "summary.txt"),
            "Model: llama3.1:8b\nGenerated: 2025-03-14 09:05\n\n- Remote proposed a date.\n- You agreed.");
  EXPECT_EQ(read_text(dir / "actions.json"),
            "{\n"
            "  \"generated_at\": \"2025-03-14T09:05:31+00:00\",\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"done\": false,\n"
            "      \"text\": \"[You] Send the plan\"\n"
            "    },\n"
            "    {\n"
            "      \"done\": false,\n"
            "      \"text\": \"Book a room\"\n"
            "    }\n"
            "  ],\n"
            "  \"model\": \"llama3.1:8b\",\n"
            "  \"version\": 1\n"
            "}");
}

TEST(SummaryFiles, WriteTheCommandShapeByteForByte) {
  TempDir dir;
  // The command shape writes "completed" in place of "done" and includes its three unset keys as
  // null. The added nanoseconds appear as nine digits, trailing zeros included, and do not reach
  // the header of summary.txt.
  ASSERT_TRUE(write_summary_files(
      dir.path(), files(ActionItemShape::Command, {"[Remote] Call back"}, kWhole + nanoseconds{123456700}),
      OnWriteFailure::Stop));
  EXPECT_EQ(read_text(dir / "actions.json"),
            "{\n"
            "  \"generated_at\": \"2025-03-14T09:05:31.123456700+00:00\",\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"assignee\": null,\n"
            "      \"completed\": false,\n"
            "      \"due\": null,\n"
            "      \"exported_to\": null,\n"
            "      \"text\": \"[Remote] Call back\"\n"
            "    }\n"
            "  ],\n"
            "  \"model\": \"llama3.1:8b\",\n"
            "  \"version\": 1\n"
            "}");
  EXPECT_TRUE(read_text(dir / "summary.txt").starts_with("Model: llama3.1:8b\nGenerated: 2025-03-14 09:05\n\n"));
}

TEST(SummaryFiles, AnEmptySummaryAndNoItems) {
  TempDir dir;
  // The fraction is written in as few groups of three digits as it needs: 250 milliseconds give
  // ".250", where the whole second above gave none. An empty summary still gets the blank line
  // after its header, which the reader needs to find the body.
  SummaryFiles f{"m", kWhole + milliseconds{250}, "", {}, ActionItemShape::Automatic};
  ASSERT_TRUE(write_summary_files(dir.path(), f, OnWriteFailure::Stop));
  EXPECT_EQ(read_text(dir / "summary.txt"), "Model: m\nGenerated: 2025-03-14 09:05\n\n");
  EXPECT_EQ(read_text(dir / "actions.json"),
            "{\n  \"generated_at\": \"2025-03-14T09:05:31.250+00:00\",\n  \"items\": [],\n  \"model\": \"m\",\n"
            "  \"version\": 1\n}");
}

TEST(SummaryFiles, TextsRoundTripEscapedOnlyWhereJsonMust) {
  TempDir dir;
  const std::string cyrillic = "[Вы] Отправить план \"до пятницы\"";
  const std::string odd = "path C:\\temp\ttab";
  SummaryFiles f{"модель", kWhole, "Итог встречи", {cyrillic, odd}, ActionItemShape::Automatic};
  ASSERT_TRUE(write_summary_files(dir.path(), f, OnWriteFailure::Stop));
  const std::string json = read_text(dir / "actions.json");
  EXPECT_NE(json.find("\"[Вы] Отправить план \\\"до пятницы\\\"\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"path C:\\\\temp\\ttab\""), std::string::npos) << json;

  auto back = parse_actions_file(json);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->model, "модель");
  ASSERT_EQ(back->items.size(), 2u);
  EXPECT_EQ(back->items[0].text, cyrillic);
  EXPECT_EQ(back->items[1].text, odd);
  EXPECT_EQ(parse_summary_text(read_text(dir / "summary.txt")).body, "Итог встречи");
}

TEST(SummaryFiles, AFailedSummaryStopsOrGoesOnAsAsked) {
  TempDir dir;
  // A folder at the name makes the write fail without relying on file permissions.
  fs::create_directory(dir / "summary.txt");  // cannot be replaced by a file
  write_text(dir / "actions.json", "old");
  auto stopped = write_summary_files(dir.path(), files(ActionItemShape::Command, {"a"}), OnWriteFailure::Stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().file, SummaryWriteError::File::Summary);
  EXPECT_TRUE(stopped.error().to_string().starts_with("Failed to write summary: ")) << stopped.error().to_string();
  // With Stop, a failed summary keeps the old actions, so the two files on disk still belong
  // together.
  EXPECT_EQ(read_text(dir / "actions.json"), "old");

  // The other file is written in spite of the failure, yet the call still reports the summary's
  // error. A caller must not read the error as "nothing was written".
  auto went_on =
      write_summary_files(dir.path(), files(ActionItemShape::Automatic, {"a"}), OnWriteFailure::WriteTheOther);
  ASSERT_FALSE(went_on);
  EXPECT_EQ(went_on.error().file, SummaryWriteError::File::Summary);
  EXPECT_TRUE(parse_actions_file(read_text(dir / "actions.json")));

  fs::remove(dir / "summary.txt");
  fs::remove(dir / "actions.json");
  fs::create_directory(dir / "actions.json");
  auto actions = write_summary_files(dir.path(), files(ActionItemShape::Command, {"a"}), OnWriteFailure::Stop);
  ASSERT_FALSE(actions);
  EXPECT_TRUE(actions.error().to_string().starts_with("Failed to write actions: "));
  // The summary is written first and is not taken back when the actions fail, so this failure
  // leaves a new summary.txt behind.
  EXPECT_TRUE(fs::is_regular_file(dir / "summary.txt"));
}

TEST(SummaryFailureRecord, SaysNoFailureOnlyWhenNothingIsAtItsName) {
  TempDir dir;
  // No value means that nothing failed. The tests below depend on this: anything found at the
  // name, readable or not, must give a value.
  EXPECT_EQ(read_summary_failure(dir.path()), std::nullopt);
  ASSERT_TRUE(record_summary_failure(dir.path(), "Ollama error (500 Internal Server Error): boom"));
  EXPECT_EQ(read_summary_failure(dir.path()),
            (SummaryFailureRecord{{"Ollama error (500 Internal Server Error): boom"}, std::nullopt}));
}

TEST(SummaryFailureRecord, ShowsAFewLinesOfTextWhateverTheFileHolds) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
  };
  std::string long_words;
  for (int i = 0; i < 100; ++i) long_words += "processing ";
  // The first row needs its length of 14 because a zero byte inside would end a plain C string.
  // Its literal is split so that the "b" is not read as part of the hex escape. Runs of control
  // characters and white space become one space, so 01 02 gives one, and the invalid byte FF
  // becomes U+FFFD. From five lines three are shown, followed by an ellipsis line.
  const std::vector<Case> cases = {
      {"binary",
       std::string("a\x01\x02"
                   "b\x1b[31mc\x7f\0d\xff",
                   14),
       {"a b [31mc d\xEF\xBF\xBD"}},
      {"blank lines and runs of white space", "  one \t two \r\n\n\n  three  ", {"one two", "three"}},
      {"more lines than shown", "1\n2\n3\n4\n5", {"1", "2", "3", "\u2026"}},
      {"a long line cut at a word", long_words, {text::cut_at_word(text::trim(long_words), kFailureLineBytes)}},
      {"nothing but control characters", "\x01\x02\n\x03", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_lines(c.bytes), c.lines) << c.what;
    for (const auto& line : failure_lines(c.bytes)) {
      // The limit is in bytes and includes the ellipsis, which takes three bytes in UTF-8.
      EXPECT_LE(line.size(), kFailureLineBytes) << c.what;
      EXPECT_TRUE(text::is_valid_utf8(line)) << c.what;
      // Read as unsigned because the bytes of a multi-byte character would be negative in a signed
      // char and fail the comparison.
      for (unsigned char ch : line) EXPECT_GE(ch, 0x20) << c.what;
    }
  }
  // The long line ends after a whole word, not inside one.
  const auto cut = failure_lines(long_words).front();
  EXPECT_TRUE(cut.ends_with("processing\u2026")) << cut;
}

TEST(SummaryFailureRecord, AHugeRecordShowsItsFirstLinesAndOneOverTheCapIsStillAFailure) {
  TempDir dir;
  std::string big;
  // Lines have 72 to 75 bytes, about 111000 in all, which is far more than is shown but well under
  // the cap on reading.
  for (int i = 0; i < 1500; ++i) big += "line " + std::to_string(i) + " " + std::string(64, 'x') + "\n";
  ASSERT_GT(big.size(), 105'000u);
  write_text(dir / kSummaryFailedFile, big);
  auto read = read_summary_failure(dir.path());
  ASSERT_TRUE(read);
  // The extra line is the ellipsis that says there was more.
  EXPECT_EQ(read->lines.size(), kFailureLines + 1);
  EXPECT_EQ(read->lines.front(), "line 0 " + std::string(64, 'x'));
  EXPECT_EQ(read->unreadable, std::nullopt);

  // One byte over 4 MiB. The content is not shown even in part; the reason takes its place, so
  // either the lines or the reason is filled.
  write_text(dir / kSummaryFailedFile, std::string(4 * 1024 * 1024 + 1, 'x'));
  read = read_summary_failure(dir.path());
  ASSERT_TRUE(read) << "a record over the cap is still a failure";
  EXPECT_TRUE(read->lines.empty());
  ASSERT_TRUE(read->unreadable);
  EXPECT_NE(read->unreadable->find("too large"), std::string::npos) << *read->unreadable;
}

TEST(SummaryFailureRecord, AFifoALinkOrAFolderInItsPlaceIsAFailureWhoseRecordIsNotRead) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  // Opening a FIFO to read normally waits for a writer, so a reader that simply opened the name
  // would hang here. Links are not followed, which keeps the text of the other file out of the
  // record. The dangling link matters because a plain existence check follows it and would report
  // that nothing is there, hiding the failure.
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to a file",
       [](const fs::path& p) {
         write_text(p.parent_path() / "elsewhere.txt", "secret");
         fs::create_symlink(p.parent_path() / "elsewhere.txt", p);
       }},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nowhere", p); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.make(dir / kSummaryFailedFile);
    auto read = read_summary_failure(dir.path());
    ASSERT_TRUE(read) << c.what;
    EXPECT_TRUE(read->lines.empty()) << c.what;
    // The reason must hold some text, since it is all there is to show when no lines were read.
    EXPECT_TRUE(read->unreadable && !read->unreadable->empty()) << c.what;
  }
}

TEST(SummarySource, IsKeptWithTheSummaryAndIgnoresSpeakerNames) {
  using transcription::TranscriptSegment;
  const std::vector<TranscriptSegment> first = {{0.0, 1.5, "Ship it.", "you"}, {1.5, 3.0, "Friday.", "remote"}};
  std::vector<TranscriptSegment> renamed = first;
  // Giving a speaker a name after the summary was made must not make the summary look out of date,
  // while a change in the spoken text must.
  renamed[1].speaker = "Dana";
  std::vector<TranscriptSegment> other = first;
  other[1].text = "Monday.";
  EXPECT_EQ(transcript_source(first), transcript_source(renamed));
  EXPECT_NE(transcript_source(first), transcript_source(other));
  // The boundary between two texts counts: "ab" and "c" are not "a" and "bc".
  EXPECT_NE(transcript_source(std::vector<TranscriptSegment>{{0, 1, "ab", {}}, {1, 2, "c", {}}}),
            transcript_source(std::vector<TranscriptSegment>{{0, 1, "a", {}}, {1, 2, "bc", {}}}));

  TempDir dir;
  auto made = files(ActionItemShape::Command, {});
  made.source = transcript_source(first);
  ASSERT_TRUE(write_summary_files(dir.path(), made, OnWriteFailure::Stop));
  EXPECT_EQ(read_summary_source(dir.path()), transcript_source(first));
  // A summary whose source is unknown leaves none behind, not the one before.
  made.source.reset();
  // The old source has to go with the old summary. Were it left, the new summary would appear to
  // come from a transcript it may not match.
  ASSERT_TRUE(write_summary_files(dir.path(), made, OnWriteFailure::Stop));
  EXPECT_EQ(read_summary_source(dir.path()), std::nullopt);
  // A summary.txt that cannot be written keeps the old summary's source with the old summary.
  made.source = transcript_source(other);
  ASSERT_TRUE(write_summary_files(dir.path(), made, OnWriteFailure::Stop));
  fs::remove(dir / "summary.txt");
  // Replacing the file by a folder makes the next write fail at its first step, after a source for
  // the other transcript has been stored.
  fs::create_directory(dir / "summary.txt");
  made.source = transcript_source(first);
  ASSERT_FALSE(write_summary_files(dir.path(), made, OnWriteFailure::Stop));
  EXPECT_EQ(read_summary_source(dir.path()), transcript_source(other));
}

TEST(SummaryText, ReadsTheHeaderAndTheBodyAfterTheFirstBlankLine) {
  struct Case {
    std::string text;
    SummaryText read;
  };
  // Carriage returns before line feeds are removed and the line feed at the end is dropped. Of two
  // model lines the later one wins. Header names are matched with their exact case, so "model: m"
  // gives no model and therefore no body.
  const Case cases[] = {
      {"Model: m\nGenerated: 2025-03-14 09:05\n\n- a\n- b", {"m", "2025-03-14 09:05", "- a\n- b"}},
      {"Model: m\r\nGenerated: t\r\n\r\n- a\r\n- b\r\n", {"m", "t", "- a\n- b"}},
      {"Model: m\nGenerated: t\n\n", {"m", "t", ""}},
      // No model, or an empty one: no body.
      {"Generated: t\n\n- a", {"", "t", ""}},
      {"Model: \nGenerated: t\n\n- a", {"", "t", ""}},
      // Lines before the first blank line that are not header lines are dropped; a blank line of
      // spaces counts; header lines inside the body stay body.
      {"junk\nModel: m\n \t\n- a\nModel: x\n\n- b", {"m", "", "- a\nModel: x\n\n- b"}},
      {"Model: first\nModel: second\n\nbody", {"second", "", "body"}},
      {"model: m\n\nbody", {"", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_summary_text(c.text), c.read) << c.text;
}

TEST(ActionsFileReader, DefaultsAbsentKeysAndReadsBothItemShapes) {
  auto bare = parse_actions_file(R"({})");
  ASSERT_TRUE(bare);
  // An empty object is a valid file: the version defaults to 1, the texts to empty and the list to
  // no items.
  EXPECT_EQ(*bare, (ActionsFile{1, "", "", {}}));

  // "done" and "completed" are kept as two separate flags and are not merged, and each is false
  // when absent. The unknown key "priority" is ignored. The time is kept as plain text, so one
  // that cannot be read as a time does not reject the file.
  auto both = parse_actions_file(R"({"version":2,"model":"m","generated_at":"not a time","items":[
      {"text":"a","done":true},
      {"text":"b","completed":true,"assignee":null,"due":null,"exported_to":null},
      {"text":"c","priority":3}]})");
  ASSERT_TRUE(both) << both.error().to_string();
  EXPECT_EQ(*both, (ActionsFile{2, "m", "not a time", {{"a", true, false}, {"b", false, true}, {"c", false, false}}}));
}

TEST(ActionsFileReader, OneBadItemOrKeyMakesTheWholeListUnreadable) {
  struct Case {
    std::string text;
    std::string error;
  };
  // One bad item rejects the good one before it as well, so a caller gets the whole list or an
  // error and not a shortened list. A wrong type is reported at the last byte of its value: "yes"
  // ends at column 48, and the -1 at column 13. A missing text is reported at the closing brace of
  // its item, column 37.
  const Case cases[] = {
      {R"({"items":[{"text":"ok"},{"text":"x","done":"yes"}]})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 48"},
      {R"({"items":[{"text":"ok"},{"done":true}]})", "missing field `text` at line 1 column 37"},
      {R"({"items":[{"text":5}]})", "invalid type: integer `5`, expected a string at line 1 column 19"},
      {R"({"model":"a","model":"b"})", "duplicate field `model` at line 1 column 24"},
      {R"({"items":[{"text":"a","text":"b"}]})", "duplicate field `text` at line 1 column 32"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"([])", "invalid type: sequence, expected struct ActionsFile at line 1 column 2"},
      {R"({"items":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto read = parse_actions_file(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().to_string(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace kivo::ai
