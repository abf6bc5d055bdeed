/*
 * Pins down the text sent to the model and the reading of its reply. Segments become stamped
 * lines, the lines are split into sections or cut to the context size, a fixed text goes in front,
 * and the reply is parsed back into a summary and action items. Sizes are in bytes throughout, so
 * the tests sit on the exact limits, one byte either side. Changing a prompt text means changing
 * its size and hash here as well.
 */
#include "ai/prompts.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kivo::ai {
namespace {

using transcription::TranscriptSegment;

// 64-bit FNV-1a: xor a byte in, then multiply, with unsigned wrap-around. Hashing lets the test
// notice a change of a single byte without repeating the prompts.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The end is set one second after the start; the formatted line shows just the start.
TranscriptSegment seg(double start, std::string text, std::optional<std::string> speaker) {
  return TranscriptSegment{start, start + 1.0, std::move(text), std::move(speaker)};
}

TEST(PromptTexts, ExactBytes) {
  EXPECT_EQ(kSinglePassText.size(), 821u);
  EXPECT_EQ(kSectionText.size(), 274u);
  EXPECT_EQ(kSynthesisText.size(), 690u);
  EXPECT_EQ(fnv1a(kSinglePassText), 0x1b154a7b9d18ca03ull);
  EXPECT_EQ(fnv1a(kSectionText), 0xccd67bd72160c12bull);
  EXPECT_EQ(fnv1a(kSynthesisText), 0xbb681bfcd474187dull);
  EXPECT_TRUE(kSinglePassText.ends_with("\n\nTRANSCRIPT:\n"));
  EXPECT_TRUE(kSectionText.ends_with("\n\nTRANSCRIPT SECTION:\n"));
  EXPECT_TRUE(kSynthesisText.ends_with("\n\nNOTES:\n"));
}

TEST(PromptLines, StampsAndLabels) {
  // Minutes are not folded into hours: 3725.4 seconds is 62 minutes and 5 seconds. Fractions are
  // dropped, and a negative or NaN start gives 00:00. "You" is accepted in either case, but
  // "Remote" with a capital falls to "Speaker", as do names and an absent speaker.
  const std::vector<TranscriptSegment> segments = {
      seg(0.9, "Hello.", "you"),  seg(3725.4, "  Kept as is ", "You"), seg(-2.0, "x", "remote"),
      seg(7503.0, "x", "Remote"), seg(10.0, "x", std::nullopt),        seg(10.0, "x", "Speaker 2"),
      seg(10.0, "x", "Dana"),     seg(std::nan(""), "x", "you"),
  };
  EXPECT_EQ(format_transcript_lines(segments),
            (std::vector<std::string>{"[00:00] You: Hello.", "[62:05] You:   Kept as is ", "[00:00] Remote: x",
                                      "[125:03] Speaker: x", "[00:10] Speaker: x", "[00:10] Speaker: x",
                                      "[00:10] Speaker: x", "[00:00] You: x"}));
  EXPECT_EQ(prompt_transcript(std::vector<TranscriptSegment>{seg(1, "a", "you"), seg(2, "b", "remote")}),
            "[00:01] You: a\n[00:02] Remote: b");
  EXPECT_EQ(prompt_transcript({}), "");
}

TEST(PromptChunks, SinglePassUpTo28000Bytes) {
  EXPECT_TRUE(fits_single_pass(std::string(28000, 'x')));
  EXPECT_FALSE(fits_single_pass(std::string(28001, 'x')));

  // A 28001-byte prompt transcript goes in sections of at most 24000 bytes.
  std::string line(99, 'a');  // 100 bytes with its line feed
  std::string text;
  for (int i = 0; i < 280; ++i) text += line + "\n";
  text += "b";  // 28001 bytes
  ASSERT_EQ(text.size(), 28001u);
  auto sections = chunk_transcript(text, kSectionLimit);
  ASSERT_EQ(sections.size(), 2u);
  // 240 lines take 24000 bytes with their line feeds, but the last one is not part of the section,
  // hence 23999. One more line would make 24099, over the limit. The other 40 lines and the "b"
  // make 4001.
  EXPECT_EQ(sections[0].size(), 240u * 100 - 1);
  EXPECT_EQ(sections[1].size(), 40u * 100 + 1);
}

TEST(PromptChunks, WholeLines) {
  const std::string a(10000, 'a'), b(10000, 'b'), c(5000, 'c'), big(30000, 'x');
  // Joining a and b gives 20001 bytes, and c would bring that to 25002, so c starts a new section.
  EXPECT_EQ(chunk_transcript(a + "\n" + b + "\n" + c, 24000), (std::vector<std::string>{a + "\n" + b, c}));
  // A line longer than the limit becomes a section of its own and is not split, so a section can
  // exceed the limit.
  EXPECT_EQ(chunk_transcript(a + "\n" + big + "\n" + c, 24000), (std::vector<std::string>{a, big, c}));
  // A carriage return goes only together with a line feed, which is why the last one stays.
  EXPECT_EQ(chunk_transcript("one\r\ntwo\r\nthree\r", 100), (std::vector<std::string>{"one\ntwo\nthree\r"}));
  // Empty lines before the first text vanish, since nothing is there to join them to.
  EXPECT_EQ(chunk_transcript("\n\none\n\n", 100), (std::vector<std::string>{"one\n"}));
  // An empty line last added to a section keeps its line feed.
  EXPECT_EQ(chunk_transcript("12345\n\n67890", 6), (std::vector<std::string>{"12345\n", "67890"}));
  EXPECT_TRUE(chunk_transcript("", 100).empty());
  EXPECT_TRUE(chunk_transcript("\n\n\n", 100).empty());
}

TEST(Prompts, SummarySectionSynthesis) {
  EXPECT_EQ(summary_prompt("[00:01] You: a", kContextSize), std::string(kSinglePassText) + "[00:01] You: a\n");
  EXPECT_EQ(section_prompt("sec"), std::string(kSectionText) + "sec\n");
  std::vector<std::string> notes = {"- one", "- two"};
  EXPECT_EQ(join_section_notes(notes), "- one\n\n- two");
  EXPECT_EQ(synthesis_prompt(join_section_notes(notes)), std::string(kSynthesisText) + "- one\n\n- two\n");

  // The callers' budget: (8192 - 700) * 4 bytes.
  std::string fits(29968, 'x');
  EXPECT_EQ(summary_prompt(fits, kContextSize), std::string(kSinglePassText) + fits + "\n");
}

TEST(Prompts, SummaryCutToTheContext) {
  const std::string note = "\n[... transcript truncated to fit 8192 token context]";
  // One byte over the budget of 29968, with no line feed to fall back to, so the cut is made at
  // the budget itself.
  std::string no_breaks(29969, 'x');
  EXPECT_EQ(summary_prompt(no_breaks, kContextSize),
            std::string(kSinglePassText) + std::string(29968, 'x') + note + "\n");

  // The budget would end inside the second line, so the cut moves back to the line feed and that
  // line is dropped whole.
  std::string lines = std::string(20000, 'a') + "\n" + std::string(20000, 'b');
  EXPECT_EQ(summary_prompt(lines, kContextSize), std::string(kSinglePassText) + std::string(20000, 'a') + note + "\n");

  // A cut never splits a character.
  std::string wide = std::string(29967, 'x') + "\xC3\xA4" + "y";
  EXPECT_EQ(summary_prompt(wide, kContextSize), std::string(kSinglePassText) + std::string(29967, 'x') + note + "\n");

  // A context below the 700 reserved tokens leaves a budget of zero rather than a negative one. An
  // empty transcript fits even that, so it gets no note.
  EXPECT_EQ(summary_prompt("some text", 699),
            std::string(kSinglePassText) + "\n[... transcript truncated to fit 699 token context]\n");
  EXPECT_EQ(summary_prompt("", 0), std::string(kSinglePassText) + "\n");
}

TEST(SummaryReply, Parsing) {
  struct Case {
    std::string reply;
    ParsedSummary parsed;
  };
  // Markers are matched with their exact case, and "SUMMARY:" is removed only at the start of the
  // trimmed reply. A leading run of hyphens is stripped from an item once, so "- - Hyphen kept"
  // keeps its second hyphen. The "None identified." line is dropped in any case of letters, but
  // without its full stop it counts as an item.
  const Case cases[] = {
      {"", {"", {}}},
      {" \n\t ", {"", {}}},
      {"SUMMARY:\n- We met.\n- We agreed.\n\nACTION ITEMS:\n- [You] Send notes\n- [Remote] Book room\n",
       {"- We met.\n- We agreed.", {"[You] Send notes", "[Remote] Book room"}}},
      {"Just a summary.", {"Just a summary.", {}}},
      {"  SUMMARY:   Short.  ", {"Short.", {}}},
      {"Intro SUMMARY: kept", {"Intro SUMMARY: kept", {}}},
      {"Summary:\n- x\nAction Items:\n- y", {"Summary:\n- x\nAction Items:\n- y", {}}},
      {"SUMMARY:\n- x\nACTION ITEMS:\n- None identified.", {"- x", {}}},
      {"ACTION ITEMS:\n--- NONE IDENTIFIED.\nnone identified.\n- None identified", {"", {"None identified"}}},
      {"ACTION ITEMS:\n-- Two hyphens\n- - Hyphen kept\n* Star kept\n1. Numbered\n\n  \nThanks for the call!",
       {"", {"Two hyphens", "- Hyphen kept", "* Star kept", "1. Numbered", "Thanks for the call!"}}},
      // Only the section between the first and the second marker holds items.
      {"S\nACTION ITEMS:\n- a\nACTION ITEMS:\n- b", {"S", {"a"}}},
      {"S\nACTION ITEMS:\n- a\n- b ACTION ITEMS: c\n- d", {"S", {"a", "b"}}},
      {"S\nACTION ITEMS:\nACTION ITEMS:\n- b", {"S", {}}},
      {"ACTION ITEMS:\r\n- a\r\n- b\r\n", {"", {"a", "b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_summary_output(c.reply), c.parsed) << c.reply;
  EXPECT_TRUE(action_item_lines("").empty());
}

}  // namespace
}  // namespace kivo::ai
