/*
 * Tests that pin down how a recording's metadata turns into JSON text and back: key order, number
 * and date forms, which input is refused and which is mended. Records are built in memory or as
 * hand-written JSON, then pass either through the file functions (load, save, update) or through
 * the text functions alone, and are compared as whole structs or as exact text. Two kinds of
 * strictness meet here: a bad core field fails the whole record, while a bad gap or unfinished
 * note is dropped by itself. Instants come from one fixed second, so expected dates can be spelled
 * out. The last tests cover system errors, concurrent updates and lookups across several records.
 */
#include "storage/metadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "support/test_support.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::TempDir;

// Second 1765000000 is 2025-12-06T05:46:40Z, the date that the literals below spell out. The
// argument only adds a fraction to it: at(250'000'000) is 05:46:40.250Z.
time::Instant at(std::int64_t ns_after_epoch_second) {
  return time::Instant{} + seconds{1765000000} + nanoseconds{ns_after_epoch_second};
}

TEST(Metadata, FreshRecordHasNineKeysInOrder) {
  TempDir dir;
  auto m = new_recording_metadata();
  // The date is pinned because the whole file is compared as exact text below. That text also
  // fixes that unset values such as the duration are written as null instead of being left out,
  // and that no newline follows the closing brace.
  m.created = at(0);
  ASSERT_TRUE(save_recording_metadata(m, dir / kMetadataFile));
  EXPECT_EQ(testing::read_text(dir / kMetadataFile),
            "{\n"
            "  \"version\": 1,\n"
            "  \"created\": \"2025-12-06T05:46:40Z\",\n"
            "  \"duration_seconds\": null,\n"
            "  \"detected_app\": null,\n"
            "  \"calendar_match\": null,\n"
            "  \"transcription\": null,\n"
            "  \"has_gaps\": false,\n"
            "  \"has_video\": false,\n"
            "  \"video\": null\n"
            "}");
  auto back = load_recording_metadata(dir / kMetadataFile);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, m);
}

// Sets the optional fields that the fresh record leaves empty, then checks fragments of the text
// for layout and the reloaded struct for content. The fragments carry their indentation and line
// breaks, so a change of nesting or key order fails here even if the round trip still works.
TEST(Metadata, FullRecordRoundTripsWithNestedLayout) {
  TempDir dir;
  RecordingMetadata m;
  m.version = 7;
  m.created = at(250'000'000);
  m.duration_seconds = 3.0;
  m.detected_app = "Microsoft Teams";
  // The missing event id must come out as null inside the object, not as an absent key.
  m.calendar_match = CalendarMatch{"Stand-up", std::nullopt, "google"};
  m.transcription = TranscriptionInfo{"whisper", "base", TranscriptionPhase::InProgress, "en"};
  m.has_video = true;
  m.video = VideoInfo{"1280x800", 12, "h264"};
  // The first part is created 1000 ns after the second, so the final comparison also shows that
  // parts keep the order given and aren't sorted by date. 0.1 has no exact binary form; it
  // compares equal only if the digits written read back to the same double.
  m.merged_from = std::vector<MergedPart>{{"a", at(1000), 61.5, 0.0, 0.0}, {"b", at(0), 0.1, 61.5, 12.25}};
  m.merged_into = "x_merged";
  m.merge_suggestion_dismissed = true;
  ASSERT_TRUE(save_recording_metadata(m, dir / kMetadataFile));
  std::string text = testing::read_text(dir / kMetadataFile);
  EXPECT_NE(text.find("  \"created\": \"2025-12-06T05:46:40.250Z\",\n  \"duration_seconds\": 3.0,"), std::string::npos);
  EXPECT_NE(text.find("  \"calendar_match\": {\n    \"event_title\": \"Stand-up\",\n    \"event_id\": null,\n"
                      "    \"provider\": \"google\"\n  },"),
            std::string::npos);
  // The status is written as one word. The spelling with an underscore is refused on reading, as a
  // case in ReadingRules shows.
  EXPECT_NE(text.find("\"status\": \"inprogress\""), std::string::npos);
  EXPECT_NE(text.find("  \"merged_from\": [\n    {\n      \"dir\": \"a\",\n      \"created\": "
                      "\"2025-12-06T05:46:40.000001Z\",\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("  \"merged_into\": \"x_merged\",\n  \"merge_suggestion_dismissed\": true\n}"));
  auto back = load_recording_metadata(dir / kMetadataFile);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, m);
}

// Fractions grow in groups of three digits: none, 3, 6 or 9. Zeros inside a group stay, so 250'000
// ns gives .000250, not .00025, and 100 ns needs the full nine digits.
TEST(Metadata, InstantsUseAsFewFractionDigitsAsNeeded) {
  EXPECT_EQ(time::format_rfc3339(at(0)), "2025-12-06T05:46:40Z");
  EXPECT_EQ(time::format_rfc3339(at(250'000'000)), "2025-12-06T05:46:40.250Z");
  EXPECT_EQ(time::format_rfc3339(at(250'000)), "2025-12-06T05:46:40.000250Z");
  EXPECT_EQ(time::format_rfc3339(at(100)), "2025-12-06T05:46:40.000000100Z");
}

// Builds a record with the three keys that reading can't do without, followed by the caller's
// members. The comma is added only for a non-empty body. Since has_gaps is already in the prefix,
// a body that names it again makes a duplicate key.
std::string with(const std::string& body) {
  return "{\"version\": 1, \"created\": \"2025-12-06T05:46:40Z\", \"has_gaps\": false" +
         (body.empty() ? "" : ", " + body) + "}";
}

TEST(Metadata, ReadingRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Pairs that differ in one detail mark the rules. Null is accepted for duration_seconds but not
  // for has_video. A transcription may lack its engine, but not its model or status. Unknown keys
  // may repeat, known ones may not. The version must be a whole number that fits 32 unsigned bits:
  // 4294967296 is 2^32, one too many. Empty text, text after the closing brace, a leading byte
  // order mark and a byte that isn't UTF-8 are refused as well.
  const Case cases[] = {
      {with(""), true},
      {"{\"version\": 1, \"created\": \"2025-12-06T05:46:40Z\"}", false},  // no has_gaps
      {with("\"has_video\": null"), false},
      {with("\"duration_seconds\": null"), true},
      {with("\"duration_seconds\": 5"), true},
      {with("\"transcription\": {\"model\": \"base\", \"status\": \"pending\"}"), true},
      {with("\"transcription\": {\"engine\": \"w\", \"status\": \"pending\"}"), false},
      {with("\"transcription\": {\"engine\": \"w\", \"model\": \"base\"}"), false},
      {with("\"transcription\": {\"model\": \"base\", \"status\": \"in_progress\"}"), false},
      {with("\"transcription\": {\"model\": \"base\", \"status\": \"inprogress\", \"x\": 1, \"x\": 2}"), true},
      {with("\"has_gaps\": true"), false},  // duplicate
      {with("\"extra\": [1, {\"a\": null}], \"extra\": 2"), true},
      {with("\"video\": {\"resolution\": \"1x1\", \"fps\": 1}"), false},
      {with("\"merged_from\": []"), true},
      {with("\"merged_from\": [{\"dir\": \"a\"}]"), false},
      {with("\"calendar_match\": {\"event_id\": \"1\"}"), false},
      {"{\"version\": -1, \"created\": \"2025-12-06T05:46:40Z\", \"has_gaps\": false}", false},
      {"{\"version\": 4294967296, \"created\": \"2025-12-06T05:46:40Z\", \"has_gaps\": false}", false},
      {"{\"version\": 1.5, \"created\": \"2025-12-06T05:46:40Z\", \"has_gaps\": false}", false},
      {"{\"version\": 1, \"created\": \"yesterday\", \"has_gaps\": false}", false},
      {"", false},
      {with("") + " {}", false},
      {"\xEF\xBB\xBF" + with(""), false},
      {with("\"detected_app\": \"\xff\""), false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    testing::write_text(dir / kMetadataFile, c.text);
    auto m = load_recording_metadata(dir / kMetadataFile);
    EXPECT_EQ(m.has_value(), c.ok) << c.text << (m ? "" : " -> " + m.error().to_string());
    // Bad content has one error kind whatever rule it breaks, which lets callers tell it from a
    // missing file, reported as NotFound.
    if (!m) {
      EXPECT_EQ(m.error().kind, IoErrorKind::InvalidData) << c.text;
    }
  }
}

// Such dates once wrapped to other ones and were saved back wrong.
TEST(Metadata, DatesAnInstantCannotHoldAreInvalidValues) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Both dates are well-formed RFC 3339, but a 64-bit count of nanoseconds from 1970 reaches only
  // from about 1677 to 2262, and they lie on either side of that. The column counts from 1 and
  // points at the closing quote of the date: in the first text, 26 characters come before the 22
  // of the quoted date, giving 48.
  const Case cases[] = {
      {R"({"version": 1, "created": "9999-12-31T23:59:59Z", "has_gaps": false})",
       R"(invalid value: string "9999-12-31T23:59:59Z", expected an RFC 3339 date-time at line 1 column 48)"},
      {with(R"("merged_from": [{"dir": "a", "created": "1600-01-01T00:00:00Z", "duration_seconds": 1, )"
            R"("offset_seconds": 0, "gap_before_seconds": 0}])"),
       R"(invalid value: string "1600-01-01T00:00:00Z", expected an RFC 3339 date-time at line 1 column 131)"},
  };
  for (const auto& c : cases) {
    auto m = metadata_from_text(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(m.error().to_string(), c.error);
  }
}

TEST(Metadata, DefaultsAndRewrittenForms) {
  auto m = metadata_from_text(with("\"duration_seconds\": null, \"merge_suggestion_dismissed\": false, \"x\": 1"));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->has_video);
  EXPECT_FALSE(m->duration_seconds);
  // Reading and writing back normalises a record: a false merge_suggestion_dismissed, an unknown
  // key and an absent merged_from leave no trace in the new text.
  std::string text = *metadata_to_text(*m);
  EXPECT_EQ(text.find("merge_suggestion_dismissed"), std::string::npos);
  EXPECT_EQ(text.find("\"x\""), std::string::npos);
  EXPECT_EQ(text.find("merged_from"), std::string::npos);

  // An empty list is not the same as no list: it reads as a present but empty value and is written
  // again as [].
  auto empty_parts = metadata_from_text(with("\"merged_from\": []"));
  ASSERT_TRUE(empty_parts);
  ASSERT_TRUE(empty_parts->merged_from);
  EXPECT_NE(metadata_to_text(*empty_parts)->find("\"merged_from\": []"), std::string::npos);

  // The offset is applied and then forgotten: 07:46:40.5 at +02:00 is stored as 05:46:40.5 UTC and
  // written with Z and three fraction digits. A missing engine reads as an empty string, and
  // version 7 is written back unchanged instead of being reset to 1.
  auto east = metadata_from_text(
      "{\"version\": 7, \"created\": \"2025-12-06T07:46:40.5+02:00\", \"has_gaps\": false, \"transcription\": "
      "{\"model\": \"base\", \"status\": \"complete\"}}");
  ASSERT_TRUE(east);
  EXPECT_EQ(east->created, at(500'000'000));
  EXPECT_EQ(east->transcription->engine, "");
  EXPECT_NE(metadata_to_text(*east)->find("\"created\": \"2025-12-06T05:46:40.500Z\""), std::string::npos);
  EXPECT_NE(metadata_to_text(*east)->find("\"version\": 7,"), std::string::npos);

  // JSON has no NaN, so it is written as null and reads back as no duration. A record holding NaN
  // therefore doesn't survive a round trip unchanged.
  RecordingMetadata nan;
  nan.duration_seconds = std::nan("");
  auto nan_text = *metadata_to_text(nan);
  EXPECT_NE(nan_text.find("\"duration_seconds\": null"), std::string::npos);
  EXPECT_FALSE(metadata_from_text(nan_text)->duration_seconds);
}

TEST(Metadata, WhatIsNotFinishedIsKeptWithItsReasonAndOlderFilesReadWithout) {
  RecordingMetadata m = new_recording_metadata();
  m.created = at(0);
  m.video_unfinished = UnfinishedPart{"The video could not be made playable: No space left on device.", 2,
                                      "_recording_video.mp4 9 1", false, ""};
  // The fault, the last field, is empty here and so has no key: given_up closes the object. An
  // empty files or a zero failed_starts isn't covered by this check.
  const std::string text = *metadata_to_text(m);
  EXPECT_TRUE(
      text.ends_with("  \"video\": null,\n"
                     "  \"video_unfinished\": {\n"
                     "    \"reason\": \"The video could not be made playable: No space left on device.\",\n"
                     "    \"failed_starts\": 2,\n"
                     "    \"files\": \"_recording_video.mp4 9 1\",\n"
                     "    \"given_up\": false\n"
                     "  }\n}"))
      << text;
  EXPECT_EQ(metadata_from_text(text), m);
  // Without them, and with the reason alone (the other keys are later additions' defaults).
  EXPECT_FALSE(metadata_from_text(with("\"work_files_kept\": true"))->video_unfinished);
  // Only the reason is required. The count reads as 0, given_up as false and the two strings as
  // empty when their keys are absent.
  auto reason_only = metadata_from_text(with("\"audio_unfinished\": {\"reason\": \"x\"}"));
  ASSERT_TRUE(reason_only);
  EXPECT_EQ(reason_only->audio_unfinished, (UnfinishedPart{"x", 0, "", false, ""}));
  // The failure the starts counted goes with them, once there is one.
  m.video_unfinished->fault = "the video could not be made playable: boom";
  // Once set, the fault is written as the last member, hence no comma after it in the expected
  // text.
  const std::string counted = *metadata_to_text(m);
  EXPECT_NE(counted.find("    \"fault\": \"the video could not be made playable: boom\"\n"), std::string::npos)
      << counted;
  EXPECT_EQ(metadata_from_text(counted), m);
}

// A note of the recovery's that is not of its shape is read as none, and the rest of the
// recording as it is: its part is then tried again.
TEST(Metadata, AnUnfinishedRecordOfAnotherShapeReadsAsNone) {
  // The first record lacks the required reason, the next three hold a value of the wrong type or a
  // negative count, and the last three aren't objects at all.
  const char* records[] = {
      "{\"failed_starts\": 1}",
      "{\"reason\": 5}",
      "{\"reason\": \"x\", \"failed_starts\": -1}",
      "{\"reason\": \"x\", \"given_up\": \"yes\"}",
      "\"given up\"",
      "[]",
      "7",
  };
  // Each shape is tried under both keys. detected_app stands beside the bad note to show that its
  // neighbours are still read, unlike a malformed transcription or video, which fails the whole
  // record.
  for (const char* key : {"audio_unfinished", "video_unfinished"}) {
    for (const char* record : records) {
      SCOPED_TRACE(std::string(key) + ": " + record);
      auto m = metadata_from_text(with("\"detected_app\": \"Zoom\", \"" + std::string(key) + "\": " + record));
      ASSERT_TRUE(m) << m.error().to_string();
      EXPECT_FALSE(m->audio_unfinished);
      EXPECT_FALSE(m->video_unfinished);
      EXPECT_EQ(m->detected_app, std::optional<std::string>("Zoom"));
    }
  }
}

TEST(Metadata, WhereTheGapsAreIsKeptBesideHasGapsAndOlderFilesReadWithout) {
  RecordingMetadata m = new_recording_metadata();
  m.created = at(0);
  m.has_gaps = true;
  // One gap with an end and one without. The open one must be written with a null end_seconds, and
  // the list must sit between has_gaps and has_video.
  m.gaps = std::vector<RecordingGap>{
      {"mic", "device_lost", "Virtual Microphone", 10.0, 20.5},
      {"system", "not_saved", "IO error: No space left on device (os error 28)", 30.0, std::nullopt}};
  const std::string text = *metadata_to_text(m);
  EXPECT_NE(text.find("  \"has_gaps\": true,\n"
                      "  \"gaps\": [\n"
                      "    {\n"
                      "      \"track\": \"mic\",\n"
                      "      \"cause\": \"device_lost\",\n"
                      "      \"detail\": \"Virtual Microphone\",\n"
                      "      \"start_seconds\": 10.0,\n"
                      "      \"end_seconds\": 20.5\n"
                      "    },\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("      \"end_seconds\": null\n    }\n  ],\n  \"has_video\": false,"), std::string::npos) << text;
  EXPECT_EQ(metadata_from_text(text), m);
  // A record without them has no key for them, and reads as not knowing where they are.
  EXPECT_EQ(metadata_to_text(new_recording_metadata())->find("\"gaps\""), std::string::npos);
  auto older = metadata_from_text(with("\"has_video\": false"));
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->gaps);
  // An absent end reads the same as a null one, an absent detail as an empty string, and the whole
  // number 1 as 1.0.
  auto without_end =
      metadata_from_text(with("\"gaps\": [{\"track\": \"mic\", \"cause\": \"device_lost\", \"start_seconds\": 1}]"));
  ASSERT_TRUE(without_end) << without_end.error().to_string();
  EXPECT_EQ(without_end->gaps, (std::vector<RecordingGap>{{"mic", "device_lost", "", 1.0, std::nullopt}}));
}

// The gaps are written while the call runs: a record of them that went wrong costs that record
// alone, never the recording's date and length.
TEST(Metadata, AMalformedGapIsDroppedAndTheRestOfTheRecordStands) {
  const std::string good = R"({"track": "mic", "cause": "device_lost", "detail": "Mic", "start_seconds": 1.5, )"
                           R"("end_seconds": 2.5})";
  const RecordingGap kept{"mic", "device_lost", "Mic", 1.5, 2.5};
  // Both arguments are raw JSON, so a case can put a value of the wrong type in either place. An
  // empty gaps argument leaves the key out. The duration of 42.5 is there to be checked in each
  // case as proof that the rest of the record was kept.
  auto record = [](const std::string& has_gaps, const std::string& gaps) {
    return R"({"version": 1, "created": "2025-12-06T05:46:40Z", "duration_seconds": 42.5, "has_gaps": )" + has_gaps +
           (gaps.empty() ? "" : ", \"gaps\": " + gaps) + "}";
  };
  auto entry = [](const std::string& fields) { return "[{" + fields + "}]"; };
  struct Case {
    const char* name;
    std::string text;
    bool has_gaps;
    std::optional<std::vector<RecordingGap>> gaps;
  };
  // A list whose entries were all dropped reads as this empty list, whereas a gaps value that
  // isn't a list reads as no value at all.
  const std::vector<RecordingGap> none;
  // Entries are judged one by one: [5, good] keeps the good gap. A true has_gaps stays true even
  // when no entry is left. A has_gaps that isn't a boolean is replaced by whether a gap survived:
  // "yes" beside one good gap becomes true, 1 beside [5] becomes false. A field repeated inside a
  // gap costs only that gap, while a repeated has_gaps fails the record.
  const Case cases[] = {
      {"a whole gap", record("true", "[" + good + "]"), true, std::vector{kept}},
      {"an open gap", record("true", entry(R"("track": "system", "cause": "server_stalled", "start_seconds": 3)")),
       true, std::vector<RecordingGap>{{"system", "server_stalled", "", 3.0, std::nullopt}}},
      {"gaps as a string", record("true", R"("gaps")"), true, std::nullopt},
      {"gaps as an object", record("true", "{}"), true, std::nullopt},
      {"an entry that is a number", record("true", "[5, " + good + "]"), true, std::vector{kept}},
      {"a start of the wrong type",
       record("true", entry(R"("track": "mic", "cause": "device_lost", "start_seconds": "1")")), true, none},
      {"no start", record("true", entry(R"("track": "mic", "cause": "device_lost")")), true, none},
      {"a negative start", record("true", entry(R"("track": "mic", "cause": "device_lost", "start_seconds": -1)")),
       true, none},
      // A start that was NaN is written as null.
      {"a start written from NaN",
       record("true", entry(R"("track": "mic", "cause": "device_lost", "start_seconds": null)")), true, none},
      {"a start after its end",
       record("true", entry(R"("track": "mic", "cause": "device_lost", "start_seconds": 5, "end_seconds": 4)")), true,
       none},
      {"an end of the wrong type",
       record("true", entry(R"("track": "mic", "cause": "device_lost", "start_seconds": 5, "end_seconds": true)")),
       true, none},
      {"an unknown track", record("true", entry(R"("track": "video", "cause": "device_lost", "start_seconds": 1)")),
       true, none},
      {"an unknown cause", record("true", entry(R"("track": "mic", "cause": "gremlins", "start_seconds": 1)")), true,
       none},
      {"a detail of the wrong type",
       record("true", entry(R"("track": "mic", "cause": "device_lost", "detail": 7, "start_seconds": 1)")), true, none},
      {"a field given twice",
       record("true", entry(R"("track": "mic", "cause": "device_lost", "start_seconds": 1, "start_seconds": 2)")), true,
       none},
      {"has_gaps as a string beside gaps", record(R"("yes")", "[" + good + "]"), true, std::vector{kept}},
      {"has_gaps as a string alone", record(R"("yes")", ""), false, std::nullopt},
      {"has_gaps as null", record("null", ""), false, std::nullopt},
      {"has_gaps as a number beside no gap left", record("1", "[5]"), false, none},
  };
  for (const auto& c : cases) {
    auto m = metadata_from_text(c.text);
    ASSERT_TRUE(m) << c.name << ": " << m.error().to_string();
    EXPECT_EQ(m->has_gaps, c.has_gaps) << c.name;
    EXPECT_EQ(m->gaps, c.gaps) << c.name;
    EXPECT_EQ(m->duration_seconds, 42.5) << c.name;
    EXPECT_EQ(m->created, at(0)) << c.name;
  }
  // Without has_gaps at all the record is none of ours, as it has always been.
  EXPECT_FALSE(metadata_from_text(R"({"version": 1, "created": "2025-12-06T05:46:40Z", "gaps": []})"));
}

TEST(Metadata, LoadAndSaveReportSystemErrors) {
  TempDir dir;
  // The parent directory doesn't exist, so loading gives the system's own message with its error
  // number, and saving fails too instead of creating the directory.
  auto missing = load_recording_metadata(dir / "nope" / kMetadataFile);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
  EXPECT_FALSE(save_recording_metadata(RecordingMetadata{}, dir / "nope" / kMetadataFile));
}

// Eight threads make 20 updates each on one file. A read-change-write that isn't held together as
// one step would let a thread put back a stale copy and undo another's field.
TEST(Metadata, ConcurrentUpdatesOfDifferentFieldsAllSurvive) {
  TempDir dir;
  ASSERT_TRUE(save_recording_metadata(new_recording_metadata(), dir / kMetadataFile));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop variable changes while threads run. The rest
    // is by reference, which holds because the threads are joined before the test's locals go
    // away.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        auto r = update_recording_metadata(dir / kMetadataFile, [&](RecordingMetadata& m) {
          // Only thread 0 touches the duration, counting from null through 1 up to 20, so a single
          // lost update leaves it below 20. Threads 3 to 7 change nothing and only add contention.
          if (i == 0) m.duration_seconds = m.duration_seconds.value_or(0) + 1;
          if (i == 1) m.has_video = true;
          if (i == 2) m.detected_app = "Zoom";
        });
        // A failed assertion here leaves only this thread's function; the other threads go on and
        // are still joined.
        ASSERT_TRUE(r) << r.error().to_string();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto m = load_recording_metadata(dir / kMetadataFile);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->duration_seconds, 20.0);
  EXPECT_TRUE(m->has_video);
  EXPECT_EQ(m->detected_app, "Zoom");
}

// The lookups go by position in the list and independently of each other: the first record has
// neither value, the match comes from the second although the third has one too, and the app comes
// from the third. With no value anywhere, both return nothing.
TEST(Metadata, FirstPresentLookups) {
  std::vector<RecordingMetadata> parts(3);
  EXPECT_FALSE(first_calendar_match(parts));
  EXPECT_FALSE(first_detected_app(parts));
  parts[1].calendar_match = CalendarMatch{"second", {}, {}};
  parts[2].calendar_match = CalendarMatch{"third", {}, {}};
  parts[2].detected_app = "Zoom";
  EXPECT_EQ(first_calendar_match(parts)->event_title, "second");
  EXPECT_EQ(first_detected_app(parts), "Zoom");
}

}  // namespace
}  // namespace kivo
