/*
 * Checks the text helpers that split, trim, normalise and repair words, and the parser that turns
 * the recogniser's JSON into text and token times. Both parts have to cope with Unicode and with
 * malformed bytes.
 */
#include "words.h"

#include <gtest/gtest.h>

#include "recognizer.h"

namespace kivo::live_engine {
namespace {

TEST(Words, NormalisingKeepsLettersDigitsAndApostrophes) {
  const std::pair<const char*, const char*> cases[] = {
      {"Monday,", "monday"}, {"don't!", "don't"}, {"ÄRGER", "ärger"}, {"4th.", "4th"}, {"--", ""},
      {"ΣΟΦΟΣ", "σοφος"},    {"½", "½"},          {"İ", "i̇"},
  };
  for (const auto& [word, normal] : cases) EXPECT_EQ(normalise_word(word), normal) << word;
}

TEST(Words, SplitsAndTrimsAtUnicodeWhiteSpace) {
  EXPECT_EQ(split_words("  a \t b\u00a0c\u3000 d  "), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(split_words(""), std::vector<std::string>{});
  EXPECT_EQ(trim_white_space("\u2003 hello  world \n"), "hello  world");
  EXPECT_EQ(trim_white_space(" \t "), "");
}

TEST(Words, RepairReplacesBadSequences) {
  EXPECT_EQ(repair_utf8("ok"), "ok");
  // The lone lead byte lacks its continuation and becomes U+FFFD.
  EXPECT_EQ(repair_utf8("a\xc3"), "a\xef\xbf\xbd");
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
}

TEST(RecognitionResults, ReadsTextAndTimesAndIgnoresOtherKeys) {
  const auto r = parse_recognition_result(
      R"({"text":" AA","tokens":["A","A"],"timestamps":[0.04,0.08],"ys_probs":[],"segment":0,"start_time":1.5,)"
      R"("is_final":false,"is_eof":false})");
  EXPECT_EQ(r.text, " AA");
  EXPECT_EQ(r.timestamps, (std::vector<float>{0.04f, 0.08f}));
}

TEST(RecognitionResults, UnreadableResultsAreEmpty) {
  // The last case has readable text, yet the bad timestamps empty the whole result.
  for (const char* json : {"", "not json", "[]", R"({"text":5})", R"({"text":"a","timestamps":"x"})"}) {
    const auto r = parse_recognition_result(json);
    EXPECT_EQ(r.text, "") << json;
    EXPECT_TRUE(r.timestamps.empty()) << json;
  }
}

TEST(RecognitionResults, TextThatIsNotUtf8IsRepairedNotDropped) {
  // The byte e9 opens a longer sequence that the space breaks off, so only that byte is replaced
  // and the space survives.
  const auto r = parse_recognition_result("{\"text\":\"caf\xe9 ok\",\"timestamps\":[0.5]}");
  EXPECT_EQ(r.text, "caf\xef\xbf\xbd ok");
  EXPECT_EQ(r.timestamps.size(), 1u);
}

}  // namespace
}  // namespace kivo::live_engine
