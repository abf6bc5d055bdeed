/*
 * Follows a phrase from the engine to the saved transcript. handle_engine_segment turns an engine
 * segment into a labelled live segment and passes it to the session's sinks, of which one appends
 * finals to live.jsonl and another emits events. save_live_transcript later reads that file back
 * and writes the transcript files and the metadata. Each test works in its own temporary folder,
 * and a log capture has to exist before the call whose warning it counts.
 */
#include "live/session.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/metadata.h"
#include "storage/transcript.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"

namespace kivo::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::read_text;
using kivo::testing::TempDir;
using kivo::testing::write_text;
constexpr const char* kTarget = "kivo_lib::live::session";

// Stores each event as its name, a space and the compact payload, so that a single string
// comparison covers both. With `fail` set it throws before storing anything.
class RecordingEvents final : public EventSink {
 public:
  void emit(std::string_view event, const json::Ordered& payload) override {
    if (fail) throw std::runtime_error("window gone");
    std::string text;
    json::append_compact(text, payload);
    events.push_back(std::string(event) + " " + text);
  }
  bool fail = false;
  std::vector<std::string> events;
};

// Uses the writer under test, so tests that build expected lines with it depend on the literal
// strings in the LiveSegment test for the exact bytes.
std::string line_of(const LiveSegment& s) {
  std::string out;
  write_live_segment_json(s, out);
  return out;
}

// Sets no speaker, even for the "you" stream, so lines made from it have no "speaker" key.
LiveSegment final_segment(std::string stream, double start, double end, std::string text) {
  LiveSegment s;
  s.dir_name = "call";
  s.stream = std::move(stream);
  s.kind = "final";
  s.start = start;
  s.end = end;
  s.text = std::move(text);
  return s;
}

TEST(LiveSegment, WritesItsKeysInOrderLeavingOutWhatIsAbsentOrFalse) {
  // Without an end and with question false, both keys are missing from the line.
  LiveSegment partial{"2026-01-05_10-00-00", "you", "partial", 3, 1.5, std::nullopt, "hel", "You", false};
  EXPECT_EQ(line_of(partial),
            R"({"dir_name":"2026-01-05_10-00-00","stream":"you","kind":"partial","seg":3,"start":1.5,"text":"hel",)"
            R"("speaker":"You"})");
  LiveSegment question{"d", "remote", "final", 0, 2.0, 4.25, "Can you hear me?", "Speaker 2", true};
  EXPECT_EQ(line_of(question), R"({"dir_name":"d","stream":"remote","kind":"final","seg":0,"start":2.0,"end":4.25,)"
                               R"("text":"Can you hear me?","speaker":"Speaker 2","question":true})");
  // An empty folder name is still written, the end keeps all its digits so that it reads back as
  // the same number, and "é" stays as it is while the quotes are escaped.
  LiveSegment bare{"", "remote", "final", 7, 0.1, 0.30000000000000004, "caf\u00e9 \"x\"", std::nullopt, false};
  EXPECT_EQ(line_of(bare), R"({"dir_name":"","stream":"remote","kind":"final","seg":7,"start":0.1,)"
                           R"("end":0.30000000000000004,"text":"café \"x\""})");
  // As a value the keys are ordered by name.
  EXPECT_EQ(live_segment_to_value(question).dump(),
            R"({"dir_name":"d","end":4.25,"kind":"final","question":true,"seg":0,"speaker":"Speaker 2",)"
            R"("start":2.0,"stream":"remote","text":"Can you hear me?"})");
}

// Stream 0 comes out as "you" and stream 1 as "remote". Only a final gets an end, as partials are
// still going on.
EngineSegment engine_segment(std::uint8_t stream, bool is_final, std::string text,
                             std::optional<std::vector<float>> embedding = std::nullopt) {
  EngineSegment e;
  e.stream = stream;
  e.is_final = is_final;
  e.seg = 4;
  e.start = 12.0;
  if (is_final) e.end = 13.5;
  e.text = std::move(text);
  e.embedding = std::move(embedding);
  return e;
}

TEST(HandleEngineSegment, LabelsMarksAndHandsEveryPhraseToEverySinkInOrder) {
  // Both sinks write into this one list, so its order shows that a phrase reaches the first sink
  // and then the second before the next phrase is handled.
  std::vector<std::string> seen;
  LiveSession with_tracker{"call", SpeakerTracker{}, {}};
  with_tracker.sinks.push_back([&](const LiveSegment& s) { seen.push_back("first " + line_of(s)); });
  with_tracker.sinks.push_back([&](const LiveSegment& s) { seen.push_back("second " + s.kind); });

  // Begins like a question but comes out without the mark, because only finals are marked; "is it
  // on" below is a final and gets it.
  handle_engine_segment(with_tracker, engine_segment(0, false, "can you send the"));
  handle_engine_segment(with_tracker, engine_segment(1, true, "is it on", std::nullopt));
  // The first voice sample the tracker sees makes this phrase "Speaker 1".
  handle_engine_segment(with_tracker, engine_segment(1, true, "can you send the slides", std::vector<float>{1, 0}));
  // A remote partial carries no label, even though a speaker is known by now.
  handle_engine_segment(with_tracker, engine_segment(1, false, "what is"));
  handle_engine_segment(with_tracker, engine_segment(0, true, "sure"));

  const std::vector<std::string> expected = {
      R"(first {"dir_name":"call","stream":"you","kind":"partial","seg":4,"start":12.0,"text":"can you send the",)"
      R"("speaker":"You"})",
      "second partial",
      // No embedding and no speaker yet: no label, even with a tracker.
      R"(first {"dir_name":"call","stream":"remote","kind":"final","seg":4,"start":12.0,"end":13.5,"text":"is it on",)"
      R"("question":true})",
      "second final",
      R"(first {"dir_name":"call","stream":"remote","kind":"final","seg":4,"start":12.0,"end":13.5,)"
      R"("text":"can you send the slides","speaker":"Speaker 1","question":true})",
      "second final",
      R"(first {"dir_name":"call","stream":"remote","kind":"partial","seg":4,"start":12.0,"text":"what is"})",
      "second partial",
      R"(first {"dir_name":"call","stream":"you","kind":"final","seg":4,"start":12.0,"end":13.5,"text":"sure",)"
      R"("speaker":"You"})",
      "second final",
  };
  EXPECT_EQ(seen, expected);

  LiveSession without_tracker{"call", std::nullopt, {}};
  std::optional<LiveSegment> last;
  // The sink is given a reference, so the segment is copied to be looked at after the call.
  without_tracker.sinks.push_back([&](const LiveSegment& s) { last = s; });
  // The same kind of voice sample as above, but with no tracker in the session it gives no label.
  handle_engine_segment(without_tracker, engine_segment(1, true, "hello there", std::vector<float>{1, 0}));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->speaker, std::nullopt);
}

TEST(LiveJsonl, AppendsEachFinalAsItArrivesAndNoPartial) {
  TempDir dir;
  auto appender = LiveJsonlAppender::open(dir.path());
  auto sink = append_live_line(appender);
  LiveSegment partial = final_segment("you", 1, 2, "hel");
  partial.kind = "partial";
  partial.end.reset();
  sink(partial);
  // The partial has added nothing.
  EXPECT_EQ(read_text(dir / kLiveJsonlFile), "");
  sink(final_segment("remote", 1, 2, "hello"));
  // Flushed at once: another reader sees the line while the call goes on.
  EXPECT_EQ(read_text(dir / kLiveJsonlFile), line_of(final_segment("remote", 1, 2, "hello")) + "\n");
  sink(final_segment("you", 3, 4, "hi"));
  EXPECT_EQ(read_text(dir / kLiveJsonlFile),
            line_of(final_segment("remote", 1, 2, "hello")) + "\n" + line_of(final_segment("you", 3, 4, "hi")) + "\n");
}

TEST(LiveJsonl, KeepsWhatAnEarlierCallWroteAndAddsToIt) {
  TempDir dir;
  write_text(dir / kLiveJsonlFile, "earlier\n");
  // Sink and appender are temporaries, so the file has been closed again by the time it is read.
  append_live_line(LiveJsonlAppender::open(dir.path()))(final_segment("you", 1, 2, "x"));
  EXPECT_EQ(read_text(dir / kLiveJsonlFile), "earlier\n" + line_of(final_segment("you", 1, 2, "x")) + "\n");
}

TEST(LiveJsonl, WarnsOnceWhenAnAppendFailsAndTheOtherSinksGoOn) {
  log::Capture logs;
  TempDir dir;
  auto events = std::make_shared<RecordingEvents>();
  LiveSession session{"call", std::nullopt, {}};
  auto appender = LiveJsonlAppender::open(dir.path());
  // The file must be open before the limit below is set, so that the append is what fails and not
  // the opening.
  ASSERT_TRUE(appender->writing());
  // A disk that takes nothing more: every write to a file fails (EFBIG), with the signal for
  // it ignored.
  struct NoRoom {
    rlimit old{};
    // This initializer runs before the constructor's body, so the signal is already ignored when
    // the limit drops. By default it would end the process.
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    NoRoom() {
      ::getrlimit(RLIMIT_FSIZE, &old);
      rlimit none = old;
      // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
      // one again without special rights.
      none.rlim_cur = 0;
      ::setrlimit(RLIMIT_FSIZE, &none);
    }
    // The limit goes back up before the old handler returns, so no write can meet the low limit
    // with the signal active.
    ~NoRoom() {
      ::setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, old_handler);
    }
  } no_room;
  // The failing sink comes first on purpose: the event sink behind it must still get each phrase.
  session.sinks.push_back(append_live_line(appender));
  session.sinks.push_back(emit_live_transcript(events));
  for (int i = 0; i < 3; ++i) handle_engine_segment(session, engine_segment(0, true, "one more"));
  // The first of the three finals fails and warns. The appender then stops writing, so the other
  // two neither try nor warn.
  EXPECT_EQ(logs.count(log::Level::warn, kTarget, "Could not append to live.jsonl; live text still shown"), 1U);
  EXPECT_FALSE(appender->writing());
  EXPECT_EQ(events->events.size(), 3U);
}

TEST(LiveJsonl, AFileThatCannotBeCreatedIsReportedOnceAndNothingIsAppended) {
  log::Capture logs;
  TempDir dir;
  // A failed opening still gives an appender that can be used; it just writes nothing.
  auto appender = LiveJsonlAppender::open(dir / "missing");
  EXPECT_TRUE(
      logs.contains(log::Level::warn, kTarget, "Could not create live.jsonl: No such file or directory (os error 2)"));
  // The sink can be called as usual. It adds no second warning and does not create the missing
  // folder.
  append_live_line(appender)(final_segment("you", 1, 2, "x"));
  EXPECT_FALSE(logs.contains(log::Level::warn, kTarget, "Could not append"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(LiveTranscriptEvent, CarriesPartialsAndFinalsAndIgnoresAFailedEmission) {
  auto events = std::make_shared<RecordingEvents>();
  auto sink = emit_live_transcript(events);
  LiveSegment partial{"d", "you", "partial", 0, 1.0, std::nullopt, "he", "You", false};
  sink(partial);
  sink(final_segment("remote", 1, 2, "hello"));
  ASSERT_EQ(events->events.size(), 2U);
  EXPECT_EQ(events->events[0], "live-transcript " + line_of(partial));
  EXPECT_EQ(events->events[1], "live-transcript " + line_of(final_segment("remote", 1, 2, "hello")));
  events->fail = true;
  // The failure has to stay inside the sink, since an exception here would reach whoever handles
  // the phrase.
  EXPECT_NO_THROW(sink(partial));
}

TEST(SavedLine, ReadsTheFiveKeysOfAnObjectOrAnArray) {
  // The line also holds dir_name, kind and seg, which the reader passes over.
  auto full = deserialize_saved_line(line_of(final_segment("remote", 1.5, 2.5, "hi")));
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->stream, "remote");
  EXPECT_EQ(full->start, 1.5);
  EXPECT_EQ(full->end, 2.5);
  EXPECT_EQ(full->text, "hi");

  // In an array the values go by position: stream, start, end, text, speaker. The whole number 3
  // is accepted as a start, and null means no end.
  auto array = deserialize_saved_line(R"( ["you", 3, null, "x", "You"] )");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_EQ(array->start, 3.0);
  EXPECT_EQ(array->end, std::nullopt);
  EXPECT_EQ(array->speaker, "You");

  struct Refused {
    const char* line;
    const char* error;
  };
  // Columns count from one. In the first line the missing start is noticed at the closing brace,
  // character 27; its missing end is not an error. An array must have exactly five elements, so
  // four and six are both refused.
  const Refused refused[] = {
      {R"({"stream":"you","text":"x"})", "missing field `start` at line 1 column 27"},
      {R"({"stream":"you","start":1,"start":2,"text":"x"})", "duplicate field `start` at line 1 column 35"},
      {R"({"stream":"you","start":"1","text":"x"})", "invalid type: string \"1\", expected f64 at line 1 column 27"},
      {R"({"stream":"you","start":1,"text":"x"} x)", "trailing characters at line 1 column 39"},
      {R"(["you", 1, null, "x"])", "invalid length 4, expected struct Saved with 5 elements at line 1 column 21"},
      {R"(["you", 1, null, "x", null, 1])", "trailing characters at line 1 column 29"},
  };
  for (const auto& r : refused) {
    auto s = deserialize_saved_line(r.line);
    ASSERT_FALSE(s) << r.line;
    EXPECT_EQ(s.error().to_string(), r.error) << r.line;
  }
}

class SaveLiveTranscript : public ::testing::Test {
 protected:
  // Starts each test with valid metadata that names an app, so a test can see whether saving keeps
  // the other fields. The bytes are kept for the tests that expect no change at all.
  void SetUp() override {
    RecordingMetadata m = new_recording_metadata();
    m.detected_app = "Zoom";
    ASSERT_TRUE(save_recording_metadata(m, dir / kMetadataFile));
    metadata_before = read_text(dir / kMetadataFile);
  }
  // Checks language and model on each read, so the tests need to compare only the segments. An
  // unreadable transcript counts as a failure and gives an empty list.
  std::vector<transcription::TranscriptSegment> saved_segments() {
    auto t = transcription::parse_transcript(read_text(dir / transcription::kTranscriptJsonFile));
    EXPECT_TRUE(t);
    if (!t) return {};
    EXPECT_EQ(t->language, "en");
    EXPECT_EQ(t->model, "live");
    return t->segments;
  }
  TempDir dir;
  std::string metadata_before;
};

using Segment = transcription::TranscriptSegment;

TEST_F(SaveLiveTranscript, SkipsUnreadableAndBlankLinesAndMarksTheTranscriptComplete) {
  write_text(
      dir / kLiveJsonlFile,
      "not json\n"
      R"({"stream":"you","end":2,"text":"no start"})"
      "\n"
      R"({"stream":"you","start":1,"end":2,"text":"   "})"
      "\r\n"
      R"({"dir_name":"d","stream":"remote","kind":"final","seg":0,"start":4.5,"end":6.0,"text":"  Hello there "})"
      "\n");
  auto n = save_live_transcript(dir.path());
  ASSERT_TRUE(n) << n.error();
  // Of the four lines the first is not JSON, the second has no start and the third has only spaces
  // as text, which leaves one.
  EXPECT_EQ(*n, 1U);
  // The text is trimmed, and with no speaker on the line the stream name is used.
  EXPECT_EQ(saved_segments(), (std::vector<Segment>{{4.5, 6.0, "Hello there", "remote"}}));
  // The time is cut to whole seconds: 4.5 becomes 00:04.
  EXPECT_EQ(read_text(dir / transcription::kTranscriptTextFile), "[00:04] Remote: Hello there\n");
  auto m = load_recording_metadata(dir / kMetadataFile);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->transcription, (TranscriptionInfo{"live", "live", TranscriptionPhase::Complete, std::string("en")}));
  // Saving changes the transcription entry and leaves the other metadata in place.
  EXPECT_EQ(m->detected_app, "Zoom");
}

TEST_F(SaveLiveTranscript, LabelsSpeakersFillsMissingEndsAndSortsStably) {
  write_text(dir / kLiveJsonlFile,
             R"({"stream":"remote","start":15.5,"end":17,"text":"later remote","speaker":"Speaker 2"})"
             "\n"
             R"({"stream":"you","start":12.0,"end":13,"text":"mine","speaker":"You"})"
             "\n"
             R"({"stream":"remote","start":12.0,"text":"same start, no end"})"
             "\n"
             R"({"stream":"remote","start":3,"end":null,"text":"first","speaker":null})");  // no final line feed
  auto n = save_live_transcript(dir.path());
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 4U);
  // A missing or null end becomes the start, as in 12.0 to 12.0. The two phrases starting at 12.0
  // stay in file order. "Speaker 2" is kept as the label, while "You" becomes the stream name
  // "you". The last line counts although it has no line feed.
  EXPECT_EQ(saved_segments(), (std::vector<Segment>{{3.0, 3.0, "first", "remote"},
                                                    {12.0, 13.0, "mine", "you"},
                                                    {12.0, 12.0, "same start, no end", "remote"},
                                                    {15.5, 17.0, "later remote", "Speaker 2"}}));
}

TEST_F(SaveLiveTranscript, WritesNothingWhenNoLineHoldsAPhrase) {
  // An empty file, blank lines only, and lines that are either no JSON or lack the needed keys.
  // All three succeed with a count of 0.
  for (const char* text : {"", "\n\n", "junk\n{\"stream\":\"you\"}\n"}) {
    write_text(dir / kLiveJsonlFile, text);
    auto n = save_live_transcript(dir.path());
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 0U) << text;
    EXPECT_FALSE(fs::exists(dir / transcription::kTranscriptJsonFile));
    EXPECT_FALSE(fs::exists(dir / transcription::kTranscriptTextFile));
    // Compared byte for byte, so even rewriting the same metadata in another layout would fail.
    EXPECT_EQ(read_text(dir / kMetadataFile), metadata_before);
  }
}

TEST_F(SaveLiveTranscript, AnswersTheReasonWhenTheFileCannotBeRead) {
  // The fixture wrote only the metadata, so there is no live.jsonl. That is an error, unlike a
  // file with no phrases.
  auto missing = save_live_transcript(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / transcription::kTranscriptJsonFile));
}

TEST_F(SaveLiveTranscript, AnInvalidByteCostsItsLineAndACutLastLineIsNoLine) {
  // What a kill inside "é" leaves: a bad byte in one line, the last one cut inside a character.
  write_text(dir / kLiveJsonlFile, R"({"stream":"you","start":1,"end":2,"text":"caf)"
                                   "\xe9"
                                   R"("})"
                                   "\n"
                                   R"({"stream":"remote","start":3,"end":4,"text":"café"})"
                                   "\n"
                                   R"({"stream":"you","start":5,"end":6,"text":"caf)"
                                   "\xc3");
  auto n = save_live_transcript(dir.path());
  ASSERT_TRUE(n) << n.error();
  // Only the middle line is left: the bad byte costs the first, and the last has neither its
  // closing quote nor its brace.
  EXPECT_EQ(*n, 1U);
  EXPECT_EQ(saved_segments(), (std::vector<Segment>{{3.0, 4.0, "café", "remote"}}));
}

TEST_F(SaveLiveTranscript, StillSavesWhenTheMetadataCannotBeRead) {
  write_text(dir / kMetadataFile, "{ broken");
  write_text(dir / kLiveJsonlFile, R"({"stream":"you","start":1,"end":2,"text":"hi"})");
  auto n = save_live_transcript(dir.path());
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1U);
  EXPECT_EQ(saved_segments(), (std::vector<Segment>{{1.0, 2.0, "hi", "you"}}));
  // Broken metadata is left as it was, not replaced by a new record, while the transcript is still
  // written.
  EXPECT_EQ(read_text(dir / kMetadataFile), "{ broken");
}

TEST_F(SaveLiveTranscript, WritesTheTranscriptFilesOnlyWhileHoldingTheFolderLock) {
  write_text(dir / kLiveJsonlFile, R"({"stream":"you","start":1,"end":2,"text":"hi"})");
  // The test takes the lock before the saving thread starts, so the save cannot get in first.
  auto held = files::lock_folder(dir.path());  // as a speaker rename holds it
  std::atomic<bool> done{false};
  std::thread save([&] {
    EXPECT_TRUE(save_live_transcript(dir.path()));
    done = true;
  });
  // Gives the save time to reach the lock. One that ignored it would very likely be done by now
  // and fail the two checks below.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(fs::exists(dir / transcription::kTranscriptJsonFile));
  held.unlock();
  // Joining comes before the transcript is read, so the files are complete by then.
  save.join();
  EXPECT_EQ(saved_segments(), (std::vector<Segment>{{1.0, 2.0, "hi", "you"}}));
}

}  // namespace
}  // namespace kivo::live
