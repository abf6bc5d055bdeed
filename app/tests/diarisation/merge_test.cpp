/*
 * Checks the two steps that turn raw transcript speakers into names for the reader.
 * assign_remote_speakers replaces "remote" with the label of the speaker turn that overlaps the
 * segment most, and relabel_speakers then turns those labels into "Speaker 1", "Speaker 2" and so
 * on, with "you" as "You". Both change the segments in place, and the order matters: after
 * relabelling, no "remote" is left for turns to be matched to.
 */
#include "diarisation/merge.h"

#include <gtest/gtest.h>

namespace kivo::diarisation {
namespace {

using transcription::TranscriptSegment;

// The text is made from the start time, "text 9.000000" for 9, so that segments of one list differ
// in their text too.
TranscriptSegment seg(double start, double end, std::optional<std::string> speaker) {
  return TranscriptSegment{start, end, "text " + std::to_string(start), std::move(speaker)};
}

std::vector<std::optional<std::string>> speakers(const std::vector<TranscriptSegment>& segments) {
  std::vector<std::optional<std::string>> out;
  for (const auto& s : segments) out.push_back(s.speaker);
  return out;
}

// Overlap is the shared time. For 9 to 15, turn A shares 1 second and B shares 5, so B wins. For 7
// to 13 both share 3, and the turn listed first wins, whichever starts earlier. An overlap of zero
// never counts, and labels other than exactly "remote" stay.
TEST(AssignRemoteSpeakers, GivesEachRemoteSegmentTheTurnThatOverlapsItMost) {
  struct Case {
    const char* name;
    TranscriptSegment segment;
    std::vector<DiarisationSegment> turns;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"overlap 1 against 5", seg(9, 15, "remote"), {{0, 10, "A"}, {10, 20, "B"}}, "B"},
      {"a tie goes to the first turn", seg(7, 13, "remote"), {{0, 10, "A"}, {10, 20, "B"}}, "A"},
      {"a tie goes to the first turn in the server's order", seg(7, 13, "remote"), {{10, 20, "B"}, {0, 10, "A"}}, "B"},
      {"a touching edge never wins", seg(5, 10, "remote"), {{10, 20, "B"}}, "remote"},
      {"no overlap keeps remote", seg(30, 40, "remote"), {{0, 10, "A"}}, "remote"},
      {"a turn inside the segment", seg(0, 100, "remote"), {{0, 10, "A"}, {40, 60, "B"}}, "B"},
      {"the microphone side is left alone", seg(0, 10, "you"), {{0, 10, "A"}}, "you"},
      {"a label other than remote is left alone", seg(0, 10, "Remote"), {{0, 10, "A"}}, "Remote"},
      {"a segment without speaker is left alone", seg(0, 10, std::nullopt), {{0, 10, "A"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A copy, so that the row keeps the original values for the checks below.
    std::vector<TranscriptSegment> segments{c.segment};
    assign_remote_speakers(segments, c.turns);
    EXPECT_EQ(segments[0].speaker, c.expected) << c.name;
    EXPECT_EQ(segments[0].start, c.segment.start) << c.name;
    EXPECT_EQ(segments[0].end, c.segment.end) << c.name;
    EXPECT_EQ(segments[0].text, c.segment.text) << c.name;
  }
}

TEST(AssignRemoteSpeakers, ChangesNothingWithoutTurns) {
  std::vector<TranscriptSegment> segments{seg(0, 5, "you"), seg(5, 9, "remote")};
  const auto before = segments;
  assign_remote_speakers(segments, {});
  EXPECT_EQ(segments, before);
}

// The segment from 5 to 9 lies in SPEAKER_01's turn and becomes "Speaker 1", although the server's
// own number is higher.
TEST(RelabelSpeakers, NumbersVoicesByFirstAppearanceAndNeverNumbersYou) {
  std::vector<TranscriptSegment> segments{seg(0, 5, "you"), seg(5, 9, "remote"), seg(9, 15, "remote"),
                                          seg(15, 20, "you")};
  assign_remote_speakers(segments, std::vector<DiarisationSegment>{{0, 10, "SPEAKER_01"}, {10, 20, "SPEAKER_00"}});
  relabel_speakers(segments);
  EXPECT_EQ(speakers(segments), (std::vector<std::optional<std::string>>{"You", "Speaker 1", "Speaker 2", "You"}));
}

// Without turns, "remote" is numbered as one voice like any other label. A segment without a
// speaker stays so and uses up no number.
TEST(RelabelSpeakers, TurnsYouAndRemoteIntoNamesWhenNoTurnsCame) {
  std::vector<TranscriptSegment> segments{seg(0, 5, "remote"), seg(5, 9, "you"), seg(9, 12, std::nullopt),
                                          seg(12, 15, "You")};
  assign_remote_speakers(segments, {});
  relabel_speakers(segments);
  EXPECT_EQ(speakers(segments), (std::vector<std::optional<std::string>>{"Speaker 1", "You", std::nullopt, "You"}));
}

TEST(RelabelSpeakers, RenamesAServerLabelThatReadsLikeANewNameOnlyOnce) {
  // "Speaker 2" appears first, so it becomes "Speaker 1"; "Speaker 1" then becomes "Speaker 2".
  std::vector<TranscriptSegment> segments{seg(0, 1, "Speaker 2"), seg(1, 2, "Speaker 1"), seg(2, 3, "Speaker 2"),
                                          seg(3, 4, "remote")};
  relabel_speakers(segments);
  EXPECT_EQ(speakers(segments),
            (std::vector<std::optional<std::string>>{"Speaker 1", "Speaker 2", "Speaker 1", "Speaker 3"}));
}

// "a" and "A" are two voices, and the second "a" gets its first number back.
TEST(RelabelSpeakers, ComparesLabelsExactly) {
  std::vector<TranscriptSegment> segments{seg(0, 1, "a"), seg(1, 2, "A"), seg(2, 3, "a")};
  relabel_speakers(segments);
  EXPECT_EQ(speakers(segments), (std::vector<std::optional<std::string>>{"Speaker 1", "Speaker 2", "Speaker 1"}));
}

}  // namespace
}  // namespace kivo::diarisation
