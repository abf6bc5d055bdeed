/*
 * Pins down the exact text that answer_text writes for the command records and for plain values,
 * and what to_outcome makes of the result of a command body. The expectations are string literals
 * compared character by character, so key order, spacing, the null of an absent value and the form
 * of a float are all part of what is held fixed. Many records are built by position, which ties
 * these tests to the order in which the record types declare their members. The tests share
 * nothing but the constants at the top and can run alone or in any order.
 */
#include "commands/records.h"

#include <gtest/gtest.h>

#include <limits>

#include "commands/answer.h"

namespace kivo::commands {
namespace {

// JSON has no spelling for NaN or an infinity, so these values show that the writer puts null in
// their place instead of producing text a parser would refuse.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 2025-03-07 14:05:09 UTC
const time::Instant kCreated = time::Instant{} + std::chrono::seconds{1741356309};

TEST(CommandRecords, LibraryRecordsWriteEveryFieldInOrderWithNullForWhatIsAbsent) {
  // Only two members are named, so the others take their defaults. The expected text shows that an
  // absent value keeps its key and is written as null, and that an empty list is written as [], so
  // a reader finds the same keys in every answer.
  RecordingListItem bare{.dir_name = "2025-03-07_14-05-09", .created = "2025-03-07T14:05:09Z"};
  EXPECT_EQ(answer_text(bare),
            R"({"dir_name":"2025-03-07_14-05-09","created":"2025-03-07T14:05:09Z","duration_seconds":null,)"
            R"("detected_app":null,"has_transcript":false,"title":null,"merged_parts":null,"has_video":false,)"
            R"("encoding_error":null,"unfinished":[],"has_gaps":false})");

  // The zeros are deliberate: a duration of 0.0 and a merged count of 0 are present values and
  // must come out as 0.0 and 0, not as the null that the bare item gave for the same keys.
  RecordingListItem full{"2025-03-07_14-05-09_zoom",
                         "2025-03-07T14:05:09Z",
                         0.0,
                         "Zoom",
                         true,
                         "Stand-up",
                         0u,
                         true,
                         "No sound",
                         {},
                         true};
  // The total is written as given and is not derived from the items: this page holds one item, yet
  // says 41 in total from offset 30.
  EXPECT_EQ(
      answer_text(RecordingPage{{full}, 41, 30}),
      R"({"items":[{"dir_name":"2025-03-07_14-05-09_zoom","created":"2025-03-07T14:05:09Z",)"
      R"("duration_seconds":0.0,"detected_app":"Zoom","has_transcript":true,"title":"Stand-up",)"
      R"("merged_parts":0,"has_video":true,"encoding_error":"No sound","unfinished":[],"has_gaps":true}],"total":41,"offset":30})");
  EXPECT_EQ(answer_text(RecordingPage{}), R"({"items":[],"total":0,"offset":0})");

  // A NaN duration comes out as null, the same text that an absent duration gave in the list item
  // above, so a reader cannot tell the two apart.
  RecordingDetail detail{.dir_name = "d", .created = "c", .duration_seconds = kNaN};
  EXPECT_EQ(answer_text(detail),
            R"({"dir_name":"d","created":"c","duration_seconds":null,"detected_app":null,"has_transcript":false,)"
            R"("transcription_status":null,"audio_file":null,"audio_system_file":null,"audio_mic_file":null,)"
            R"("has_video":false,"video_file":null,"merged_from":null,"encoding_error":null,"unfinished":[],)"
            R"("has_gaps":false,"gaps":[]})");
  detail.duration_seconds = 125.5;
  detail.transcription_status = "in_progress";
  detail.audio_file = "/home/ann/Kivo/recordings/d/audio.m4a";
  // The offsets follow from the parts before them: the first part lasts 60.0 seconds and a gap of
  // 2.0 follows, so the second part starts at 62.0. The time points are written as UTC text in
  // whole seconds with a Z.
  detail.merged_from = std::vector<MergedPart>{{"a", kCreated, 60.0, 0.0, 0.0}, {"b", kCreated, 65.5, 62.0, 2.0}};
  EXPECT_EQ(
      answer_text(detail),
      R"({"dir_name":"d","created":"c","duration_seconds":125.5,"detected_app":null,"has_transcript":false,)"
      R"("transcription_status":"in_progress","audio_file":"/home/ann/Kivo/recordings/d/audio.m4a",)"
      R"("audio_system_file":null,"audio_mic_file":null,"has_video":false,"video_file":null,"merged_from":[)"
      R"({"dir":"a","created":"2025-03-07T14:05:09Z","duration_seconds":60.0,"offset_seconds":0.0,)"
      R"("gap_before_seconds":0.0},{"dir":"b","created":"2025-03-07T14:05:09Z","duration_seconds":65.5,)"
      R"("offset_seconds":62.0,"gap_before_seconds":2.0}],"encoding_error":null,"unfinished":[],"has_gaps":false,)"
      R"("gaps":[]})");
  // An empty list is present, so it is written as [], while the unset member further up was
  // written as null.
  detail.merged_from = std::vector<MergedPart>{};
  detail.encoding_error = "No sound";
  // The second entry has no reason, and its key must still be there with null.
  detail.unfinished = {{"video", "next_start", "The video could not be made playable: boom."},
                       {"audio", "finishing", std::nullopt}};
  detail.has_gaps = true;
  // The second gap has no end, which is written as null next to a known start of 30.0.
  detail.gaps = {{"mic", "device_lost", "Headset", 10.0, 20.5},
                 {"system", "not_saved", "IO error: x", 30.0, std::nullopt}};
  // Comparing the tail is enough, because the keys before merged_from keep the values checked
  // above. On failure the whole text is printed, since ends_with by itself would say no more than
  // false.
  EXPECT_TRUE(answer_text(detail).ends_with(
      R"("merged_from":[],"encoding_error":"No sound","unfinished":[{"part":"video","state":"next_start",)"
      R"("reason":"The video could not be made playable: boom."},{"part":"audio","state":"finishing","reason":null}],)"
      R"("has_gaps":true,"gaps":[{"track":"mic","cause":"device_lost","detail":"Headset","start_seconds":10.0,)"
      R"("end_seconds":20.5},{"track":"system","cause":"not_saved","detail":"IO error: x","start_seconds":30.0,)"
      R"("end_seconds":null}]})"))
      << answer_text(detail);
}

TEST(CommandRecords, RecordingAndDetectionRecords) {
  // Without a value the elapsed time is 0.0 rather than null, while the application and folder
  // names are null.
  EXPECT_EQ(answer_text(RecorderStatus{.state = "idle"}),
            R"({"state":"idle","elapsed_seconds":0.0,"detected_app":null,"is_paused":false,"has_video":false,)"
            R"("dir_name":null})");
  // This elapsed time needs 16 digits to read back as the same double, so a printer that rounds,
  // or that writes more digits than needed, fails here.
  EXPECT_EQ(answer_text(RecorderStatus{"recording", 200.5284384591058, "Microsoft Teams", true, true, "x"}),
            R"({"state":"recording","elapsed_seconds":200.5284384591058,"detected_app":"Microsoft Teams",)"
            R"("is_paused":true,"has_video":true,"dir_name":"x"})");
  // The default was 0.0, so the null here comes from the infinite value and not from a missing
  // one. Negative infinity is treated like NaN.
  EXPECT_EQ(answer_text(RecorderStatus{.state = "stopping", .elapsed_seconds = -kInf}),
            R"({"state":"stopping","elapsed_seconds":null,"detected_app":null,"is_paused":false,"has_video":false,)"
            R"("dir_name":null})");
  EXPECT_EQ(answer_text(std::vector<CapturableWindow>{{"Réunion – Zoom", "zoom"}}),
            R"([{"title":"Réunion – Zoom","process_name":"zoom"}])");
  EXPECT_EQ(answer_text(std::vector<CapturableWindow>{}), "[]");
  // 4294967295 is the largest unsigned 32-bit number. A detour through a signed 32-bit type would
  // turn it into -1.
  EXPECT_EQ(answer_text(std::vector<detection::DetectedMeeting>{{"Zoom", std::nullopt, 4242},
                                                                {"Microsoft Teams", "Daily | Teams", 4294967295u}}),
            R"([{"app":"Zoom","window_title":null,"pid":4242},)"
            R"({"app":"Microsoft Teams","window_title":"Daily | Teams","pid":4294967295}])");
}

TEST(CommandRecords, CalendarAndTranscriptionRecords) {
  // Account lists without entries are written as [] and not as null, so a page can loop over them
  // without a check.
  EXPECT_EQ(answer_text(CalendarStatus{}),
            R"({"google_connected":false,"microsoft_connected":false,"google_accounts":[],"microsoft_accounts":[]})");
  EXPECT_EQ(answer_text(CalendarStatus{true, false, {"ann@example.com", "bo@example.com"}, {}}),
            R"({"google_connected":true,"microsoft_connected":false,)"
            R"("google_accounts":["ann@example.com","bo@example.com"],"microsoft_accounts":[]})");
  // The start and end of the second event are the plain letters s and e, and they come out
  // unchanged: the writer treats these members as text and does not parse them as times.
  EXPECT_EQ(
      answer_text(std::vector<CalendarEventItem>{
          {"e1", "google", "Planning", "2025-03-07T14:00:00Z", "2025-03-07T15:00:00Z", std::nullopt, std::nullopt},
          {"e2", "microsoft", "1:1", "s", "e", "https://meet.example/x", "Ann"}}),
      R"([{"id":"e1","provider":"google","title":"Planning","start":"2025-03-07T14:00:00Z",)"
      R"("end":"2025-03-07T15:00:00Z","meeting_url":null,"organiser":null},)"
      R"({"id":"e2","provider":"microsoft","title":"1:1","start":"s","end":"e",)"
      R"("meeting_url":"https://meet.example/x","organiser":"Ann"}])");
  // Both members are null by default, which differs from a status that is an empty string.
  EXPECT_EQ(answer_text(TranscriptionState{}), R"({"status":null,"progress":null})");
  EXPECT_EQ(answer_text(TranscriptionState{"in_progress", "Transcribing system audio"}),
            R"({"status":"in_progress","progress":"Transcribing system audio"})");
  EXPECT_EQ(answer_text(TranscriptionStatus{true, "whisper", "base", false}),
            R"({"available":true,"engine":"whisper","model":"base","model_downloaded":false})");
  EXPECT_EQ(answer_text(TranscriptionCapabilities{false, true, "whisper"}),
            R"({"apple_speech_available":false,"whisper_available":true,"default_engine":"whisper"})");
}

TEST(CommandRecords, SummaryAndModelRecords) {
  // The list stops after the written flag, so the failure and the other_transcript flag take their
  // defaults, seen below as null and false.
  SummaryView view{"- Agreed on the plan",
                   {{"Send the notes", "Ann", std::nullopt, false}, {"Book a room", std::nullopt, std::nullopt, true}},
                   "llama3.2",
                   "2025-03-07T15:00:00Z",
                   true};
  // A filled optional is written as the bare record with no wrapper around it. The empty optional
  // further down becomes null, so a page can tell the two apart by that alone.
  EXPECT_EQ(answer_text(std::optional<SummaryView>(view)),
            R"({"summary_text":"- Agreed on the plan","actions":[)"
            R"({"text":"Send the notes","assignee":"Ann","due":null,"completed":false},)"
            R"({"text":"Book a room","assignee":null,"due":null,"completed":true}],)"
            R"("model":"llama3.2","generated_at":"2025-03-07T15:00:00Z",)"
            R"("written":true,"failure":null,"other_transcript":false})");
  view.failure = SummaryFailureView{{"Ollama error (500 Internal Server Error): boom"}, "not read"};
  view.other_transcript = true;
  // Only the part from the written key onwards is compared, as the rest was checked above. If that
  // key were gone, find would return npos and substr would throw, so the test would still fail.
  EXPECT_EQ(answer_text(view).substr(answer_text(view).find("\"written\"")),
            R"("written":true,"failure":{"lines":["Ollama error (500 Internal Server Error): boom"],)"
            R"("unreadable":"not read"},"other_transcript":true})");
  EXPECT_EQ(answer_text(std::optional<SummaryView>()), "null");
  // Here the missing model and time are empty strings, not null.
  EXPECT_EQ(answer_text(ActionItemsView{}), R"({"items":[],"model":"","generated_at":""})");
  // These items carry a done key, while the actions of the summary view above use completed. The
  // two records are different shapes for the same list and must not be swapped.
  EXPECT_EQ(answer_text(ActionItemsView{{{"Call back", true}}, "m", "g"}),
            R"({"items":[{"text":"Call back","done":true}],"model":"m","generated_at":"g"})");
  EXPECT_EQ(answer_text(OllamaStatus{}), R"({"available":false,"models":[]})");
  EXPECT_EQ(answer_text(OllamaStatus{true, {"llama3.2:latest"}}), R"({"available":true,"models":["llama3.2:latest"]})");
  EXPECT_EQ(answer_text(DiarisationStatus{true, false}), R"({"ready":true,"supported":false})");
  // 18446744073709551615 is the largest unsigned 64-bit number. Written through a double it would
  // lose its last digits, and through a signed type it would turn negative.
  EXPECT_EQ(answer_text(
                std::vector<WhisperModelStatus>{{"base", 147951465, true}, {"large-v3", 18446744073709551615u, false}}),
            R"([{"name":"base","size_bytes":147951465,"downloaded":true},)"
            R"({"name":"large-v3","size_bytes":18446744073709551615,"downloaded":false}])");
}

TEST(CommandRecords, LiveRecords) {
  EXPECT_EQ(answer_text(LiveStatus{}),
            R"({"enabled":false,"ready":false,"engine":null,"needs_download":false,"speakers_ready":false,)"
            R"("helper_installed":false})");
  // Five of the six members are flags given by position, so two swapped members of the type would
  // go unnoticed by the compiler. The single false sits at needs_download to give such a swap a
  // chance to show.
  EXPECT_EQ(answer_text(LiveStatus{true, true, "sherpa-onnx", false, true, true}),
            R"({"enabled":true,"ready":true,"engine":"sherpa-onnx","needs_download":false,"speakers_ready":true,)"
            R"("helper_installed":true})");
  EXPECT_EQ(answer_text(LiveFeedState{true, false, false, "/home/ann/Kivo/live-current.jsonl"}),
            R"({"enabled":true,"active":false,"sharing":false,"path":"/home/ann/Kivo/live-current.jsonl"})");
}

TEST(CommandAnswers, PlainValuesTextsAndFloats) {
  EXPECT_EQ(answer_text(nullptr), "null");
  EXPECT_EQ(answer_text(true), "true");
  EXPECT_EQ(answer_text(std::string("/home/ann/Kivo")), R"("/home/ann/Kivo")");
  EXPECT_EQ(answer_text(std::optional<std::string>()), "null");
  EXPECT_EQ(answer_text(std::vector<std::string>{}), "[]");
  // Escapes only what JSON requires; other text, non-ASCII included, stays as it is.
  EXPECT_EQ(answer_text(std::string("Zoë \"q\" \\ \n\t\x01\x1f / \x7f 会议")),
            "\"Zoë \\\"q\\\" \\\\ \\n\\t\\u0001\\u001f / \x7f 会议\"");
  // Bytes that are not UTF-8 cannot make writing fail: they become U+FFFD.
  EXPECT_EQ(answer_text(std::string("bad\xff name")), "\"bad\xEF\xBF\xBD name\"");
  // Shortest forms that read back to the same value; nlohmann's own printer writes the first
  // as 200.52843845910579.
  struct Case {
    double v;
    const char* text;
  };
  // Negative zero keeps its sign, 3.0 keeps its fraction so that it still reads as a float, and
  // 1e21 takes the exponent form with a plus sign. 5e-324 is the smallest positive double. The
  // three values that are not finite end as null.
  for (auto [v, want] : {Case{200.5284384591058, "200.5284384591058"}, Case{0.1, "0.1"}, Case{0.0, "0.0"},
                         Case{-0.0, "-0.0"}, Case{3.0, "3.0"}, Case{1e21, "1e+21"}, Case{5e-324, "5e-324"},
                         Case{kNaN, "null"}, Case{kInf, "null"}, Case{-kInf, "null"}}) {
    // The number goes through a whole record, so the expected text is put together around it, and
    // the fields after it show that the writer carries on correctly after a null or an exponent.
    EXPECT_EQ(answer_text(RecorderStatus{.state = "s", .elapsed_seconds = v}),
              std::string(R"({"state":"s","elapsed_seconds":)") + want +
                  R"(,"detected_app":null,"is_paused":false,"has_video":false,"dir_name":null})");
  }
}

TEST(CommandAnswers, ValuesReadFromFilesComeBackWithSortedKeys) {
  // The numbers are chosen by kind: 1.50 becomes a double and loses its trailing zero, 3 and -2
  // stay integers, and the big one fits only an unsigned 64-bit integer.
  auto line = nlohmann::json::parse(R"({"text":"Hallo ä","kind":"final","n":1.50,"i":3,"big":18446744073709551615,)"
                                    R"("neg":-2,"nested":{"z":null,"a":[true,{"y":1,"b":2}]}})");
  // nlohmann::json keeps the members of an object in a sorted map, so the order in the source text
  // is lost at every depth. The order inside the array stays, because it carries meaning.
  EXPECT_EQ(answer_text(line), R"({"big":18446744073709551615,"i":3,"kind":"final","n":1.5,"neg":-2,)"
                               R"("nested":{"a":[true,{"b":2,"y":1}],"z":null},"text":"Hallo ä"})");
  EXPECT_EQ(answer_text(std::vector<nlohmann::json>{nlohmann::json::parse(R"({"text":"a","kind":"b"})"), 7}),
            R"([{"kind":"b","text":"a"},7])");
  // RawJson passes through as it is. A plain string with the same content would be quoted and
  // escaped instead.
  EXPECT_EQ(answer_text(RawJson{R"({"already":"written"})"}), R"({"already":"written"})");
}

TEST(CommandAnswers, BodyResultsBecomeAnswersOrRejectionTexts) {
  EXPECT_EQ(*to_outcome(std::expected<void, std::string>()), "null");
  // The error text is handed over bare, without JSON quotes, whereas the successful string below
  // is quoted as a JSON value.
  EXPECT_EQ(to_outcome(std::expected<bool, std::string>(std::unexpected("Not recording"))).error(), "Not recording");
  EXPECT_EQ(*to_outcome(std::expected<std::string, std::string>("/x/y")), R"("/x/y")");
  // The only thing this type offers is to_string, which shows that to_outcome asks no more of an
  // error that is not itself a string.
  struct Failure {
    std::string to_string() const { return "Storage error: disk full"; }
  };
  EXPECT_EQ(to_outcome(std::expected<bool, Failure>(std::unexpected(Failure{}))).error(), "Storage error: disk full");
  // A body that cannot fail may return a plain value, and that counts as success.
  EXPECT_EQ(*to_outcome(std::uint64_t{12}), "12");
}

}  // namespace
}  // namespace kivo::commands
