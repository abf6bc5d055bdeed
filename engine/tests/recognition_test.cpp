/*
 * Drives feed_samples, process_stream, flush_stream and run_live with scripted recogniser answers,
 * then checks the JSON lines written and the state left behind. Positions are samples at 16000 a
 * second, and token times count from the state's offset: 0.5 with offset 32000 means 2.5 s. The
 * fixture tests build a state, script the answer for each pass and call the functions directly,
 * with one script and one log shared by the streams of a test. The LiveMode tests push whole byte
 * strings through run_live, where the two streams are worked on separately.
 */
#include "recognition.h"

#include <gtest/gtest.h>

#include "frames.h"
#include "scripted.h"

namespace kivo::live_engine {
namespace {

using testing::CapturedOutput;
using testing::CountingExtractor;
using testing::ScriptedRecognizer;
using testing::ScriptStep;

class Recognition : public ::testing::Test {
 protected:
  // A state as after `received` samples of which the first `offset` were cut already.
  StreamState make_state(std::uint64_t offset, std::uint64_t received, SpeakerExtractor* extractor = nullptr,
                         std::uint8_t index = 0) {
    StreamState state(index, recognizer_, extractor, out_.output);
    state.offset = offset;
    state.received = received;
    // The buffer holds exactly the samples from offset up to received. Both are unsigned, so
    // offset must not exceed received or the size wraps.
    state.buffer.assign(received - offset, 0.25f);
    return state;
  }
  // Replaces any steps left over. The stream reads this queue through a pointer, so scripting
  // after make_state still takes effect.
  void script(std::vector<ScriptStep> steps) { recognizer_.script.assign(steps.begin(), steps.end()); }

  ScriptedRecognizer recognizer_;
  CapturedOutput out_;
};

TEST_F(Recognition, PartialsOnlyWhenTheTextChanges) {
  auto state = make_state(0, 16000);
  state.segment = 3;
  // The padded "hello" is trimmed before it is compared, so the second pass repeats it and writes
  // nothing. The empty third result writes nothing either, which leaves two partials from four
  // passes.
  script({{" hello ", {0.5f}}, {"hello", {0.5f}}, {"", {}}, {"hello there", {0.5f, 0.9f}}});
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(process_stream(state, false).empty());
  const auto lines = out_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(out_.text(),
            "{\"kind\":\"partial\",\"stream\":0,\"seg\":3,\"start\":0.5,\"text\":\"hello\"}\n"
            "{\"kind\":\"partial\",\"stream\":0,\"seg\":3,\"start\":0.5,\"text\":\"hello there\"}\n");
  EXPECT_EQ(state.last_partial, "hello there");
  EXPECT_EQ(recognizer_.log.resets, 0);
}

TEST_F(Recognition, AnEndpointEndsThePhraseCutsAfterTheLastWordAndFeedsTheRest) {
  auto state = make_state(32000, 82000);
  state.last_partial = "hello";
  // Offset 32000 puts the tokens at 2.5 and 4.5 s. The end is 4.5 + 0.4 = 4.9 s, but the cut falls
  // 0.25 s after the last token: 2.75 s into the buffer, or 44000 samples. The remaining 50000 -
  // 44000 = 6000 samples are fed again after the reset.
  script({{"hello there", {0.5f, 2.5f}, true}});
  EXPECT_EQ(process_stream(state, false), std::vector<double>{4.9});
  EXPECT_EQ(out_.text(),
            "{\"kind\":\"final\",\"stream\":0,\"seg\":0,\"start\":2.5,\"end\":4.9,\"text\":\"hello there\"}\n");
  EXPECT_EQ(state.segment, 1u);
  EXPECT_EQ(state.offset, 32000u + 44000u);
  EXPECT_EQ(state.buffer.size(), 6000u);
  EXPECT_EQ(state.received, 82000u);
  EXPECT_EQ(state.last_partial, "");
  EXPECT_EQ(state.tail_words, (std::vector<std::string>{"hello", "there"}));
  EXPECT_EQ(recognizer_.log.resets, 1);
  EXPECT_EQ(recognizer_.log.refed_at_reset, std::vector<std::size_t>{6000});
}

TEST_F(Recognition, TheEndNeverPassesTheReceivedAudioAndTheCutTheBuffer) {
  auto state = make_state(0, 20000);
  script({{"late", {0.2f, 1.2f}, true}});
  EXPECT_EQ(process_stream(state, false), std::vector<double>{1.25});  // not 1.2 + 0.4
  EXPECT_EQ(state.offset, 20000u);                                     // 1.45 s would pass the buffer
  EXPECT_TRUE(state.buffer.empty());
  EXPECT_EQ(recognizer_.log.refed_at_reset, std::vector<std::size_t>{0});
}

TEST_F(Recognition, TextWithoutTokenTimesEndsAtTheReceivedAudioAndCutsAQuarterSecond) {
  auto state = make_state(16000, 48000);
  // With no last token to measure from, the end is 48000 / 16000 = 3.0 s, and the cut is 0.25 s
  // from the buffer's start: 4000 samples, giving offset 20000.
  script({{"words", {}, true}});
  EXPECT_EQ(process_stream(state, false), std::vector<double>{3.0});
  EXPECT_EQ(out_.text(), "{\"kind\":\"final\",\"stream\":0,\"seg\":0,\"start\":1.0,\"end\":3.0,\"text\":\"words\"}\n");
  EXPECT_EQ(state.offset, 20000u);
  EXPECT_EQ(state.buffer.size(), 28000u);
}

TEST_F(Recognition, ASilentEndpointKeepsTheLastHalfSecond) {
  // Half a second is 8000 samples, so 20000 loses 12000. At 8000 or fewer nothing is cut, and the
  // unsigned difference must not go below zero.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{20000, 12000}, {8000, 0}, {5000, 0}};
  for (const auto& [length, cut] : cases) {
    // The log belongs to the fixture and outlives each state, so resets from the previous case
    // would otherwise show up here.
    recognizer_.log = {};
    auto state = make_state(1000, 1000 + length);
    state.segment = 2;
    state.tail_words = {"keep"};
    script({{"  ", {}, true}});
    EXPECT_TRUE(process_stream(state, false).empty());
    EXPECT_EQ(state.offset, 1000 + cut) << length;
    EXPECT_EQ(state.buffer.size(), length - cut);
    EXPECT_EQ(recognizer_.log.refed_at_reset, std::vector<std::size_t>{length - cut});
    EXPECT_EQ(state.segment, 2u);
    EXPECT_EQ(state.tail_words, std::vector<std::string>{"keep"});
  }
  EXPECT_EQ(out_.text(), "");
}

TEST_F(Recognition, WordsHeardAgainAfterACutAreDropped) {
  auto state = make_state(0, 64000);
  script({{"see you on Monday", {0.1f, 0.5f, 0.9f, 1.3f}, true},
          {"on Monday, then we start", {0.0f, 0.3f, 0.6f}},
          {"on Monday, then we start", {0.0f, 0.3f, 0.6f}, true}});
  process_stream(state, false);
  EXPECT_EQ(state.tail_words, (std::vector<std::string>{"you", "on", "monday"}));
  // Taken before the later passes, because the final one cuts again and moves the offset. The next
  // tokens start at 0.0, so their phrase starts exactly here.
  const double t0 = static_cast<double>(state.offset) / 16000;
  process_stream(state, false);
  process_stream(state, false);
  const auto lines = out_.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["kind"], "partial");
  EXPECT_EQ(lines[1]["text"], "then we start");
  EXPECT_EQ(lines[1]["seg"], 1);
  // The start stays at the first token of the result, even though its words were dropped.
  EXPECT_EQ(lines[2]["text"], "then we start");
  EXPECT_EQ(lines[2]["start"], t0);
  EXPECT_EQ(state.tail_words, (std::vector<std::string>{"then", "we", "start"}));
}

TEST_F(Recognition, OverlapCasesPreferTheLongestRepeat) {
  struct Case {
    std::vector<std::string> tail;
    std::string text;
    std::string kept;
  };
  // A repeat is a run of words that ends the tail and also begins the new text, compared in
  // normalised form. For the tail "a a" and the text "a a a", runs of one and two both match;
  // taking the longer leaves a single "a".
  const Case cases[] = {
      {{"you", "on", "monday"}, "on Monday, then we start", "then we start"},
      {{"you", "on", "monday"}, "you on Monday again", "again"},
      {{"a", "a"}, "a a a", "a"},
      {{"monday"}, "Tuesday  and   more", "Tuesday  and   more"},  // no match keeps the text as it was
      {{}, "fresh start", "fresh start"},
      {{"", "x"}, "-- x y", "y"},  // a word of punctuation normalises to "" and still counts
  };
  for (const auto& c : cases) {
    CapturedOutput out;
    StreamState state(0, recognizer_, nullptr, out.output);
    state.buffer.assign(16000, 0.0f);
    state.received = 16000;
    state.tail_words = c.tail;
    script({{c.text, {0.1f}}});
    process_stream(state, false);
    EXPECT_EQ(out.lines().at(0)["text"], c.kept) << c.text;
  }
}

TEST_F(Recognition, APhraseOfRepeatedWordsOnlyIsSilent) {
  auto state = make_state(0, 32000);
  state.tail_words = {"see", "you", "monday"};
  state.segment = 1;
  // Both texts normalise to the tail's last word, so nothing is left to write. The endpoint then
  // takes the silent path: 32000 - 8000 = 24000, not the 7200 samples that a cut after the token
  // at 0.2 s would give.
  script({{"Monday", {0.2f}}, {"Monday.", {0.2f}, true}});
  process_stream(state, false);
  process_stream(state, false);
  EXPECT_EQ(out_.text(), "");
  EXPECT_EQ(state.segment, 1u);
  EXPECT_EQ(state.offset, 24000u);  // the silent cut
}

TEST_F(Recognition, EmbeddingsFromOneAndAHalfSecondsOnTheStreamWithAnExtractor) {
  CountingExtractor extractor(3);
  {
    auto state = make_state(0, 48000, &extractor, 1);
    script({{"short", {0.5f, 1.5f}, true}});  // 0.5 to 1.9 s
    process_stream(state, false);
  }
  {
    auto state = make_state(0, 40000, &extractor, 1);
    script({{"long enough", {0.5f, 2.25f}, true}});  // 0.5 to 2.5 s, the received audio
    process_stream(state, false);
  }
  {
    auto state = make_state(0, 48000, nullptr, 0);
    // At 0.0 to 2.4 s this phrase is long enough, so the missing extractor alone accounts for the
    // missing embedding.
    script({{"no extractor", {0.0f, 2.0f}, true}});
    process_stream(state, false);
  }
  const auto lines = out_.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(lines[0].contains("embedding"));
  ASSERT_TRUE(lines[1].contains("embedding"));
  EXPECT_EQ(lines[1]["embedding"], (std::vector<float>{32000, 32000, 32000}));  // samples 8000 to 40000
  EXPECT_FALSE(lines[2].contains("embedding"));
  // One entry shows that the 1.4 s phrase was turned away before compute was called, not merely
  // left out of the output.
  EXPECT_EQ(extractor.sizes, std::vector<std::size_t>{32000});
}

TEST_F(Recognition, AnEmbeddingFromExactlyOneAndAHalfSeconds) {
  CountingExtractor extractor(1);
  auto exact = make_state(16000, 48000, &extractor, 1);
  script({{"exact", {0.5f, 2.0f}, true}});  // t0 1.0: from 1.5 to the received 3.0 s
  process_stream(exact, false);
  // One sample less than 2 s: from 0.5 s to the end of the audio is 23999 samples, just under the
  // 24000 that the first phrase reaches. The limit itself is included.
  auto under = make_state(0, 31999, &extractor, 1);
  script({{"under", {0.5f, 2.0f}, true}});
  process_stream(under, false);
  EXPECT_EQ(extractor.sizes, std::vector<std::size_t>{24000});
}

TEST_F(Recognition, TheFlushEndsTheLastPhraseWithoutRefeeding) {
  auto state = make_state(0, 24000);
  // The step has no endpoint, so it is the flush itself that turns this text into a final.
  script({{"last words", {0.5f, 1.0f}}});
  const auto ends = flush_stream(state);
  EXPECT_EQ(ends, std::vector<double>{1.4});
  EXPECT_EQ(state.received, 24000u);
  EXPECT_TRUE(recognizer_.log.finished);
  EXPECT_EQ(recognizer_.log.accepted, 8000u);  // only the silence of the flush
  // One entry means the stream was reset once, and its zero means no leftover audio was fed
  // afterwards, unlike at an endpoint in mid-stream.
  EXPECT_EQ(recognizer_.log.refed_at_reset, std::vector<std::size_t>{0});
  EXPECT_EQ(out_.lines().at(0)["kind"], "final");
}

TEST_F(Recognition, TheFlushSilenceNeverCountsAsReceived) {
  auto state = make_state(0, 8000);
  // 8000 samples are 0.5 s. If the 8000 samples of flush silence counted too, the limit would be
  // 1.0 s and the end would come out as 0.65.
  script({{"cut off", {0.25f}}});
  EXPECT_EQ(flush_stream(state), std::vector<double>{0.5});  // not 0.25 + 0.4
}

TEST_F(Recognition, FeedingCountsTheSamplesAndKeepsThem) {
  auto state = make_state(0, 0);
  const std::vector<float> chunk(2560, 0.5f);
  feed_samples(state, chunk);
  feed_samples(state, chunk);
  EXPECT_EQ(state.received, 5120u);
  EXPECT_EQ(state.buffer.size(), 5120u);
  EXPECT_EQ(recognizer_.log.accepted, 5120u);
}

TEST(LiveMode, ABadHeaderStillFlushesBothStreams) {
  std::string bytes;
  const std::vector<float> chunk(2560, 0.0f);
  for (int i = 0; i < 30; ++i) {  // more than a queue holds
    testing::append_frame(bytes, 0, chunk);
    testing::append_frame(bytes, 1, chunk);
  }
  // Index 2 is neither of the streams used above. The reader reports this as an error line, while
  // the returned list of failures stays empty.
  testing::append_frame_header(bytes, 2, 1);
  testing::StringSource source(bytes);
  testing::PerStreamRecognizer recognizer;
  CountingExtractor extractor(2);
  CapturedOutput out;
  EXPECT_TRUE(run_live(source, out.output, recognizer, &extractor).empty());
  EXPECT_EQ(out.text(), "{\"kind\":\"error\",\"message\":\"bad frame header\"}\n");
  ASSERT_EQ(recognizer.logs_.size(), 2u);
  for (const auto& log : recognizer.logs_) {
    // The frames queued before the bad header must all arrive, followed by half a second of flush
    // silence. The empty scripts never report an endpoint, so no re-fed samples inflate the count.
    EXPECT_EQ(log.accepted, 30u * 2560u + 8000u);
    EXPECT_TRUE(log.finished);
  }
}

TEST(LiveMode, ClosedInputRightAwayWritesNothing) {
  testing::StringSource source("");
  testing::PerStreamRecognizer recognizer;
  CapturedOutput out;
  EXPECT_TRUE(run_live(source, out.output, recognizer, nullptr).empty());
  EXPECT_EQ(out.text(), "");
  // Both streams are created even though no frame ever names them.
  EXPECT_EQ(recognizer.logs_.size(), 2u);
}

}  // namespace
}  // namespace kivo::live_engine

namespace kivo::live_engine {
namespace {

// The second stream the recogniser is asked for fails, as a recogniser short of memory would.
class SecondStreamFails final : public Recognizer {
 public:
  std::unique_ptr<RecognitionStream> create_stream() override {
    std::lock_guard lock(mutex_);
    // Counted under the lock, since the workers may ask at the same time. Which of them gets the
    // failing call is not fixed.
    if (++created_ == 2) throw std::runtime_error("no stream");
    return std::make_unique<testing::ScriptedStream>(&script_, &log);
  }
  // Only the first stream created writes here, because the second call throws before it makes one.
  // The test reads it after run_live has returned.
  testing::StreamLog log;

 private:
  std::mutex mutex_;
  int created_ = 0;
  std::deque<ScriptStep> script_;
};

TEST(LiveMode, AWorkerThatDiesStopsTheReaderInsteadOfBlockingIt) {
  std::string bytes;
  const std::vector<float> chunk(2560, 0.0f);
  for (int i = 0; i < 40; ++i) {  // more than the dead stream's queue holds
    testing::append_frame(bytes, 0, chunk);
    testing::append_frame(bytes, 1, chunk);
  }
  testing::StringSource source(bytes);
  SecondStreamFails recognizer;
  CapturedOutput out;
  const auto failures = run_live(source, out.output, recognizer, nullptr);
  EXPECT_TRUE(recognizer.log.finished);  // the living stream was still flushed
  ASSERT_EQ(failures.size(), 1u);
  // Only the ending is compared, because the text before it may depend on which worker failed.
  EXPECT_TRUE(failures[0].ends_with(" stopped: no stream")) << failures[0];
}

}  // namespace
}  // namespace kivo::live_engine
