#include "transcription/cleanup.h"

#include <gtest/gtest.h>

namespace kivo::transcription {
namespace {

TranscriptSegment seg(double start, std::string text, std::string speaker = "you") {
  return TranscriptSegment{start, start + 0.5, std::move(text), std::move(speaker)};
}

std::vector<std::string> texts(const std::vector<TranscriptSegment>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.text);
  return out;
}

TEST(SegmentKey, LowerCaseWithoutEdgePunctuation) {
  EXPECT_EQ(segment_key("  Let's GO., "), "let's go");
  EXPECT_EQ(segment_key("ÄRGER."), "ärger");
  EXPECT_EQ(segment_key("a.b"), "a.b");
  EXPECT_EQ((split_words(" one\u00a0two  three\t")), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(RepeatedPhrases, RemovesRecognitionLoops) {
  std::vector<TranscriptSegment> list = {seg(0, "Before."),   seg(1, "Let's go."), seg(2, "let's go"),
                                         seg(3, "Let's go!"), seg(4, "LET'S GO."), seg(5, "Let's go."),
                                         seg(6, "After.")};
  // "Let's go!" has the key "let's go!", so it breaks the run: the loop must be unbroken.
  auto copy = list;
  EXPECT_TRUE(drop_repeated_phrases(copy).empty());
  list[3].text = "Let's go,";
  auto phrases = drop_repeated_phrases(list);
  EXPECT_EQ(phrases, (std::vector<std::string>{"let's go"}));
  EXPECT_EQ(texts(list), (std::vector<std::string>{"Before.", "After."}));
}

TEST(RepeatedPhrases, KeepsWhatIsNoLoop) {
  // Four in a row are kept.
  std::vector<TranscriptSegment> four = {seg(0, "Let's go."), seg(1, "Let's go."), seg(2, "Let's go."),
                                         seg(3, "Let's go.")};
  EXPECT_TRUE(drop_repeated_phrases(four).empty());
  EXPECT_EQ(four.size(), 4u);

  // "Yes." five times over a call, with other speech between, is real speech.
  std::vector<TranscriptSegment> call;
  for (int i = 0; i < 5; ++i) {
    call.push_back(seg(i * 600.0, "Yes."));
    call.push_back(seg(i * 600.0 + 10, "Point number " + std::to_string(i) + " is settled."));
  }
  EXPECT_TRUE(drop_repeated_phrases(call).empty());
  EXPECT_EQ(call.size(), 10u);

  // A run that crosses from one track to the other is two runs.
  std::vector<TranscriptSegment> tracks = {seg(0, "Okay go.", "remote"), seg(1, "Okay go.", "remote"),
                                           seg(2, "Okay go.", "remote"), seg(0, "Okay go."), seg(1, "Okay go.")};
  EXPECT_TRUE(drop_repeated_phrases(tracks).empty());

  // Five words or more are never counted.
  std::vector<TranscriptSegment> long_phrase(5, seg(0, "we will ship it soon"));
  EXPECT_TRUE(drop_repeated_phrases(long_phrase).empty());
}

TEST(RepeatedPhrases, OneLoopOnOneTrackLeavesTheSamePhraseElsewhere) {
  std::vector<TranscriptSegment> list;
  for (int i = 0; i < 6; ++i) list.push_back(seg(i, "Thanks a lot.", "remote"));
  list.push_back(seg(100, "Thanks a lot.", "you"));
  auto phrases = drop_repeated_phrases(list);
  EXPECT_EQ(phrases.size(), 1u);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].speaker, "you");
}

TEST(TailRepeat, CutsRepeatedEnds) {
  struct Case {
    std::string text;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"Thank you. Thank you. Thank you. Thank you.", "Thank you."},
      {"we will we will go go go go", "we will we will go"},
      {"go on go on", "go on"},
      {"see you see you later", std::nullopt},
      {"go go go", std::nullopt},  // three words are left alone
      {"I said no, no, no, no.", "I said no."},
      {"This is it, it, it", "This is it,"},  // no sentence end to restore
      // A kept question mark already ends the sentence.
      {"Are you there? there? there? there?", "Are you there?"},
      {"Really! really! really! really!", "Really!"},
      {"one two three four", std::nullopt},
      {"x a b c d e f A b c d e f", "x a b c d e f"},
      {"a b c d e f g a b c d e f g", std::nullopt},  // repeats longer than 6 words are not looked for
      {"Ready?  ok ok  ok ok.  ", "Ready? ok."},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_tail_repeat(c.text), c.result) << c.text;
}

TEST(NearDuplicates, OneSentenceHeardOnBothTracks) {
  auto out = merge_near_duplicates({seg(10.0, "I think we should ship it on Monday", "you"),
                                    seg(10.4, "I think we should ship it on Monday.", "remote"), seg(12.0, "Hello."),
                                    seg(13.0, "Hello there, everyone."), seg(14.0, "Same length"),
                                    seg(14.1, "same length"), seg(15, ""), seg(16, "")});
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0].text, "I think we should ship it on Monday.");
  EXPECT_EQ(out[0].speaker, "remote");
  EXPECT_EQ(out[0].start, 10.4);
  EXPECT_EQ(out[1].text, "Hello.");  // 5 / 21 is below 0.7
  EXPECT_EQ(out[2].text, "Hello there, everyone.");
  EXPECT_EQ(out[3].text, "Same length");  // a tie keeps the earlier
  EXPECT_EQ(out[3].start, 14.0);
  EXPECT_EQ(out[4].text, "");  // empty texts are never duplicates
  EXPECT_EQ(out[5].text, "");
}

}  // namespace
}  // namespace kivo::transcription
