/*
 * Checks which earlier recording is offered for joining with a given one, and how the breaks
 * between joined parts are marked in a transcript. The first half builds lists of records in
 * memory, passes them with the name of the current recording to find_merge_suggestion, and
 * compares the result or its JSON. The second half puts marker segments into a list of transcript
 * segments at the offsets where later parts begin. Nothing touches the disk, and times are fixed
 * instants, so the gaps are exact.
 */
#include "storage/merge_suggestion.h"

#include <gtest/gtest.h>

#include <limits>

namespace kivo {
namespace {

using namespace std::chrono_literals;

// 2025-12-06T09:00:00Z
const time::Instant kNine = time::Instant{} + std::chrono::seconds{1765011600};

// A record holds a start and a length but no end, so the tests set the end by choosing both: start
// plus duration.
NamedRecording rec(std::string dir, time::Instant created, std::optional<double> duration,
                   std::optional<std::string> app = std::nullopt) {
  NamedRecording r{std::move(dir), new_recording_metadata()};
  r.metadata.created = created;
  r.metadata.duration_seconds = duration;
  r.metadata.detected_app = std::move(app);
  return r;
}

// A recording "now" that starts at 10:00 and one that ended `gap` before it.
std::vector<NamedRecording> pair_with_gap(std::chrono::milliseconds gap) {
  // For a gap of 600 s the earlier recording starts at 09:49:00, lasts 60 s and ends at 09:50:00.
  // A negative gap makes the two overlap: -1.5 s puts its end at 10:00:01.5.
  const time::Instant ten = kNine + 1h;
  // The order matters to the tests below, which change list[0] as the current recording and
  // list[1] as the candidate.
  return {rec("now", ten, 5.0), rec("before", ten - gap - 60s, 60.0, "Zoom")};
}

TEST(MergeSuggestion, GapBoundsAreInclusiveToTheMillisecond) {
  struct Case {
    std::chrono::milliseconds gap;
    std::optional<double> seconds;
  };
  // A gap of exactly 0 or 600 s still counts, one millisecond more does not, and an overlap gives
  // no suggestion at all.
  for (auto c : {Case{0ms, 0.0}, Case{600'000ms, 600.0}, Case{600'001ms, std::nullopt}, Case{-1'500ms, std::nullopt},
                 Case{1'234ms, 1.234}}) {
    auto s = find_merge_suggestion(pair_with_gap(c.gap), "now");
    ASSERT_EQ(s.has_value(), c.seconds.has_value()) << c.gap.count();
    if (s) {
      // The comparison is exact, so 1234 ms has to arrive as the double 1.234 without any rounding
      // residue.
      EXPECT_EQ(s->gap_seconds, *c.seconds);
    }
  }
}

TEST(MergeSuggestion, FillsTheEarlierRecordingsFacts) {
  // The earlier recording runs from 09:00:00 to 09:01:00 and this one starts at 09:01:10, hence
  // the gap of 10 s.
  const time::Instant start = kNine + 70s;
  std::vector<NamedRecording> list = {rec("now", start, 5.0), rec("prev", kNine, 60.0, "Microsoft Teams")};
  auto s = find_merge_suggestion(list, "now");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (MergeSuggestion{"prev", "2025-12-06T09:00:00+00:00", "Microsoft Teams", 10.0}));
  EXPECT_EQ(
      merge_suggestion_json(s),
      R"({"previous_dir":"prev","previous_created":"2025-12-06T09:00:00+00:00","previous_app":"Microsoft Teams","gap_seconds":10.0})");
  list[1].metadata.detected_app.reset();
  // Starting 250 ms later also ends 250 ms later, so the gap shrinks to 9.75 s. The start now
  // shows three decimals, which a whole second leaves out.
  list[1].metadata.created = kNine + 250ms;
  EXPECT_EQ(
      merge_suggestion_json(find_merge_suggestion(list, "now")),
      R"({"previous_dir":"prev","previous_created":"2025-12-06T09:00:00.250+00:00","previous_app":null,"gap_seconds":9.75})");
  EXPECT_EQ(merge_suggestion_json(std::nullopt), "null");
}

TEST(MergeSuggestion, ClosestWinsAndTiesGoToTheFirstListed) {
  const time::Instant start = kNine + 1h;
  // The ends lie 120 s, 30 s and 30 s before the start. The last two tie although their starts and
  // lengths differ, so the place in the list decides.
  std::vector<NamedRecording> list = {rec("far", start - 120s - 10s, 10.0), rec("now", start, 1.0),
                                      rec("near", start - 30s - 10s, 10.0), rec("near-too", start - 30s - 20s, 20.0)};
  EXPECT_EQ(find_merge_suggestion(list, "now")->previous_dir, "near");
}

TEST(MergeSuggestion, WhatIsMergedDismissedHasVideoOrHasNoSoundIsLeftOut) {
  using Change = void (*)(RecordingMetadata&);
  // Each change spoils one trait of a candidate that would be accepted at its gap of 5 s. NaN has
  // its own case because it compares false with any bound, so a plain test for negative lengths
  // would let it through.
  const Change changes[] = {
      [](RecordingMetadata& m) { m.merged_into = "x_merged"; },
      [](RecordingMetadata& m) { m.has_video = true; },
      [](RecordingMetadata& m) { m.duration_seconds.reset(); },
      [](RecordingMetadata& m) { m.duration_seconds = -1.0; },
      [](RecordingMetadata& m) { m.duration_seconds = std::numeric_limits<double>::quiet_NaN(); },
      // Cut short before its first write: the stop stores a length of 0 and why there is no audio.
      [](RecordingMetadata& m) {
        m.duration_seconds = 0.0;
        m.encoding_error = "No audio was recorded: the work files hold no sound";
      },
  };
  for (auto change : changes) {
    auto list = pair_with_gap(5s);
    change(list[1].metadata);
    EXPECT_FALSE(find_merge_suggestion(list, "now"));
  }
  // The same list with the current recording changed instead. Here a dismissal does count, since
  // it is this recording's suggestion that was turned down.
  const Change own_changes[] = {
      [](RecordingMetadata& m) { m.merged_into = "x_merged"; },
      [](RecordingMetadata& m) { m.has_video = true; },
      [](RecordingMetadata& m) { m.merge_suggestion_dismissed = true; },
      [](RecordingMetadata& m) {
        m.duration_seconds = 0.0;
        m.encoding_error = "No audio was recorded: the work files hold no sound";
      },
  };
  for (auto change : own_changes) {
    auto list = pair_with_gap(5s);
    change(list[0].metadata);
    EXPECT_FALSE(find_merge_suggestion(list, "now"));
  }
  // The candidate's own dismissal does not matter.
  auto list = pair_with_gap(5s);
  list[1].metadata.merge_suggestion_dismissed = true;
  EXPECT_TRUE(find_merge_suggestion(list, "now"));
  // A name that is not in the list gives no suggestion rather than an error.
  EXPECT_FALSE(find_merge_suggestion(list, "missing"));
}

struct Segment {
  double start = 0;
  double end = 0;
  std::string text;
  std::optional<std::string> speaker;
  bool operator==(const Segment&) const = default;
};

TEST(GapMarkers, TextsRoundDownToWholeSeconds) {
  struct Case {
    double gap;
    const char* text;
  };
  // 125.9 s is cut to 125 s, so 2 min 5 s, and 59.99 s does not round up to a minute. There is no
  // hour form: 3600 s stays 60 min. Negative and NaN gaps read as 0 s.
  for (auto c : {Case{125.9, "2 min 5 s"}, Case{30.2, "30 s"}, Case{59.99, "59 s"}, Case{60.0, "1 min 0 s"},
                 Case{3600.0, "60 min 0 s"}, Case{0.0, "0 s"}, Case{-4.0, "0 s"},
                 Case{std::numeric_limits<double>::quiet_NaN(), "0 s"}}) {
    EXPECT_EQ(gap_marker_text(c.gap), std::string("\u2014 Recording resumed (") + c.text + " gap) \u2014") << c.gap;
  }
}

TEST(GapMarkers, GoBeforeTheFirstSegmentOfEachLaterPart) {
  const time::Instant t{};
  // The last three numbers of a part are its length, its offset in the merged recording and the
  // gap before it, so markers are due at 10 s and 30 s.
  std::vector<MergedPart> parts = {{"a", t, 10.0, 0.0, 0.0}, {"b", t, 20.0, 10.0, 125.9}, {"c", t, 5.0, 30.0, 30.2}};
  // The start of a segment decides its side: "two" begins at 9.5 s and stays before the marker at
  // 10 s although it ends after it, while "three" begins exactly at 10 s and comes after.
  std::vector<Segment> segments = {
      {1, 2, "one", "you"}, {9.5, 10.5, "two", "remote"}, {10, 11, "three", "you"}, {31, 32, "four", "you"}};
  insert_gap_markers(segments, std::span<const MergedPart>(parts));
  std::vector<Segment> expected = {
      {1, 2, "one", "you"},
      {9.5, 10.5, "two", "remote"},
      {10, 10, "\u2014 Recording resumed (2 min 5 s gap) \u2014", std::nullopt},
      {10, 11, "three", "you"},
      {30, 30, "\u2014 Recording resumed (30 s gap) \u2014", std::nullopt},
      {31, 32, "four", "you"},
  };
  EXPECT_EQ(segments, expected);

  std::vector<Segment> empty;
  // A transcript without speech still gets both markers, so the breaks are not lost.
  insert_gap_markers(empty, std::span<const MergedPart>(parts));
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[0].start, 10.0);
  EXPECT_EQ(empty[1].start, 30.0);
}

}  // namespace
}  // namespace kivo
