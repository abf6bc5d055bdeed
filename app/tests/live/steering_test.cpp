/*
 * Checks how finished phrases of a call become suggestions from a local model. steering_tick
 * collects finals in a SteeringSink, decides when to ask, and offers a SteerRequest to the sink's
 * SteerSender, which takes it only while the receiver is waiting. The first tests replace that
 * sender with ScriptedThread and check decisions without a thread; the prompt, reply and record
 * functions are then tested alone. The SteeringThread tests run the real thread against a fake
 * Ollama server, through to the file and the emitter. They wait for receiver_waiting() before a
 * tick whose request must be taken, because an offer made earlier is dropped.
 */
#include "live/steering.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "live/phrases.h"
#include "network_log.h"
#include "support/fake_ollama.h"
#include "support/test_support.h"
#include "util/log.h"

namespace kivo::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::FakeOllama;
using kivo::testing::read_text;
using kivo::testing::TempDir;
using testing::phrase;

constexpr const char* kTarget = "kivo_lib::live::steering";

// The thread's end of the channel, with its waiting flag set by the test.
class ScriptedThread final : public SteerSender {
 public:
  bool offer(SteerRequest&& request) override {
    // Counted before the waiting check, so a test can tell an offer that was refused from one that
    // was never made.
    ++offers;
    // Refusal comes before the move, so the caller's request is left untouched.
    if (!waiting) return false;
    taken.push_back(std::move(request));
    return true;
  }
  void close() override { closed = true; }
  bool waiting = true;
  bool closed = false;
  int offers = 0;
  std::vector<SteerRequest> taken;
};

// The rig shares ownership of the thread with the sink, so tests can inspect what was taken. The
// thread is declared first because the sink is initialised from it.
struct Rig {
  std::shared_ptr<ScriptedThread> thread = std::make_shared<ScriptedThread>();
  SteeringSink sink{thread};
  void tick(const LiveSegment& s) { steering_tick(sink, s); }
};

TEST(SteeringTick, TheThirdFinalWithoutAQuestionAsksForAPeriodicSuggestion) {
  Rig rig;
  rig.tick(phrase("you", 0.0, 1.0, "hello everyone"));
  LiveSegment partial = phrase("remote", 1.0, std::nullopt, "hi");
  // A partial is neither counted nor put in the context: the request below holds three phrases and
  // comes with the third final.
  partial.kind = "partial";
  rig.tick(partial);
  rig.tick(phrase("remote", 1.5, 2.5, "hi there"));
  EXPECT_EQ(rig.thread->offers, 0);
  LiveSegment third = phrase("remote", 3.0, 4.5, "let us start");
  // A speaker label replaces the general "Remote" in the context.
  third.speaker = "Speaker 1";
  rig.tick(third);
  ASSERT_EQ(rig.thread->taken.size(), 1U);
  const SteerRequest want{
      {{"You", "hello everyone"}, {"Remote", "hi there"}, {"Speaker 1", "let us start"}}, "periodic", 4.5};
  EXPECT_EQ(rig.thread->taken[0], want);
  // A taken request restarts both conditions for the next periodic one: the count of finals goes
  // back to 0, and the 40 s run from this phrase's end.
  EXPECT_EQ(rig.sink.finals, 0U);
  EXPECT_EQ(rig.sink.last_at, 4.5);

  // Three more finals within 40 s of the last request ask nothing; one 40 s after it does.
  rig.tick(phrase("you", 5.0, 6.0, "a"));
  rig.tick(phrase("you", 7.0, 8.0, "b"));
  rig.tick(phrase("you", 9.0, 10.0, "c"));
  EXPECT_EQ(rig.thread->taken.size(), 1U);
  // This final has no end, and its start is only 35.5 s after the last request.
  rig.tick(phrase("you", 40.0, std::nullopt, "d"));
  EXPECT_EQ(rig.thread->taken.size(), 1U);
  // The end counts and the limit is inclusive: 44.5 - 4.5 is exactly 40 s, while the start would
  // give 39.5.
  rig.tick(phrase("you", 44.0, 44.5, "e"));
  ASSERT_EQ(rig.thread->taken.size(), 2U);
  EXPECT_EQ(rig.thread->taken[1].trigger, "periodic");
  EXPECT_EQ(rig.thread->taken[1].at, 44.5);
}

// A question asks at once if the phrase is remote and either its flag is set or its text reads as
// a question, even without a question mark. A question from "you" doesn't, flagged or not.
TEST(SteeringTick, OnlyTheOtherSidesQuestionsAskAtOnce) {
  struct Case {
    const char* stream;
    const char* text;
    bool flagged;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"remote", "can you send the slides", false, true},
      {"remote", "Really?", false, true},
      {"remote", "that is it", true, true},  // flagged by the segment handler
      {"remote", "sounds good", false, false},
      {"you", "Shall we?", false, false},
      {"you", "can you send the slides", true, false},
  };
  for (const auto& c : cases) {
    // A new rig per case means one final each, so a periodic request, which needs three, can't be
    // mistaken for a question.
    Rig rig;
    LiveSegment s = phrase(c.stream, 2.0, 3.0, c.text);
    s.question = c.flagged;
    rig.tick(s);
    ASSERT_EQ(rig.thread->taken.size(), c.asks ? 1U : 0U) << c.text;
    if (c.asks) {
      EXPECT_EQ(rig.thread->taken[0].trigger, "question") << c.text;
      EXPECT_EQ(rig.thread->taken[0].at, 3.0);
    }
  }
}

TEST(SteeringTick, TheContextHoldsAtMost4000BytesOfTheLast120Seconds) {
  {
    Rig rig;
    // At 4002 bytes this phrase alone is over the limit. It is left out whole, not cut, and the
    // question is still asked with an empty context.
    rig.tick(phrase("remote", 0.0, 1.0, std::string(4001, 'x') + "?"));
    ASSERT_EQ(rig.thread->taken.size(), 1U);
    EXPECT_TRUE(rig.thread->taken[0].context.empty());
  }
  {
    Rig rig;
    // The phrase of b's is the third final and would set off a periodic request. Refusing offers
    // until the last phrase leaves just one request to inspect.
    rig.thread->waiting = false;
    rig.tick(phrase("you", 0.0, 9.0, "too old"));
    rig.tick(phrase("you", 10.0, 11.0, std::string(1500, 'a')));
    rig.tick(phrase("you", 20.0, 21.0, std::string(2000, 'b')));
    rig.thread->waiting = true;
    // This ends at 130.0, so the window starts at 10.0 and the phrase that ended at 9.0 is out.
    // The text is 1999 + 1 = 2000 bytes, which with the 2000 b's fills the 4000 exactly; the 1500
    // a's no longer fit. Labels don't count, or the b's would be left out too.
    rig.tick(phrase("remote", 129.5, 130.0, std::string(1999, 'c') + "?"));
    ASSERT_EQ(rig.thread->taken.size(), 1U);
    const auto& context = rig.thread->taken[0].context;
    // "too old" left the window; of the rest, the newest that fit within 4000 bytes.
    ASSERT_EQ(context.size(), 2U);
    EXPECT_EQ(context[0].second, std::string(2000, 'b'));
    EXPECT_EQ(context[1].first, "Remote");
  }
}

// A refused offer resets nothing: the count of finals and the pending question stay in the sink,
// and each later final offers again until one is taken.
TEST(SteeringTick, OffersWhileTheThreadIsBusyAreDroppedAndAQuestionWaitsForTheNextFinal) {
  Rig rig;
  rig.thread->waiting = false;
  rig.tick(phrase("remote", 0.0, 1.0, "could you share the numbers"));
  EXPECT_EQ(rig.thread->offers, 1);
  EXPECT_TRUE(rig.thread->taken.empty());
  EXPECT_TRUE(rig.sink.question_pending);
  EXPECT_EQ(rig.sink.finals, 1U);
  rig.tick(phrase("you", 2.0, 3.0, "sure"));
  EXPECT_EQ(rig.thread->offers, 2);
  rig.thread->waiting = true;
  rig.tick(phrase("you", 4.0, 5.0, "one moment"));
  ASSERT_EQ(rig.thread->taken.size(), 1U);
  EXPECT_EQ(rig.thread->taken[0].trigger, "question");
  // The request still has the trigger "question" although "you" spoke last, but its time is that
  // of the newest final, not of the question.
  EXPECT_EQ(rig.thread->taken[0].at, 5.0);
  EXPECT_EQ(rig.thread->taken[0].context.size(), 3U);
  EXPECT_FALSE(rig.sink.question_pending);
}

TEST(SteeringSinkLifetime, DroppingTheSinkClosesTheChannel) {
  // Held by the test as well, so the flag can be read after the sink is gone.
  auto thread = std::make_shared<ScriptedThread>();
  { SteeringSink sink(thread); }
  EXPECT_TRUE(thread->closed);
}

// The expected wording is spelled out in full, so a change to the prompt text has to be made here
// too.
constexpr const char* kInstructions =
    "You are a discreet assistant helping \"You\" during a live call. Below are the last few minutes, transcribed "
    "live (expect some misheard words).\n\nGive \"You\" at most 2 suggestions they can use in the next minute:\n- If "
    "someone else just asked a question, first give a short outline of an answer.\n- Otherwise: a useful question "
    "to ask, a point to clarify, or something that was missed.\n\nRULES:\n- Each suggestion is one line starting "
    "with \"- \", at most 25 words.\n- Only use what is in the transcript; do not invent facts, names or "
    "numbers.\n- If there is nothing useful to suggest, reply with exactly: NONE\n\nTRANSCRIPT:\n";

TEST(SteeringPrompt, IsTheInstructionsThenOneLinePerPhrase) {
  EXPECT_EQ(std::string_view(kInstructions).size(), 612U);
  EXPECT_EQ(steering_prompt({{"You", "hello"}, {"Speaker 2", "when is the launch?"}}),
            std::string(kInstructions) + "You: hello\nSpeaker 2: when is the launch?\n");
  const std::string empty = steering_prompt({});
  // Without phrases the transcript is a single empty line, so the prompt ends with two line ends.
  EXPECT_EQ(empty, std::string(kInstructions) + "\n");
  EXPECT_TRUE(empty.ends_with("TRANSCRIPT:\n\n"));
}

// Lines lose surrounding space, bullet marks and quotes, and get a uniform "- ". Lines left empty
// or saying just "none" are dropped, and if nothing remains there is no suggestion. "Nonesuch
// idea" shows that the whole line has to match, and "1." is not treated as a bullet mark.
TEST(SteeringReply, BecomesAtMostFourCleanBulletLines) {
  struct Case {
    std::string reply;
    std::optional<std::string> suggestion;
  };
  const std::vector<Case> cases = {
      {"None.", std::nullopt},
      {"  **NONE**  ", std::nullopt},
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"- none\n*\n\"\"", std::nullopt},
      {"* Ask about the budget", "- Ask about the budget"},
      {"- one\n- two\n- three\n- four\n- five\n- six", "- one\n- two\n- three\n- four"},
      {"\u2022 \u201CConfirm the date\u201D\r\n  -  \"- Ask who owns it\"", "- Confirm the date\n- Ask who owns it"},
      {"1. Numbered stays", "- 1. Numbered stays"},
      {"Nonesuch idea", "- Nonesuch idea"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_steering_reply(c.reply), c.suggestion) << c.reply;

  // Cut at 600 characters (not bytes), inside a line if need be.
  const std::string long_line = "- " + std::string(300, 'a') + "\n- " + std::string(400, 'b');
  auto cut = parse_steering_reply(long_line);
  ASSERT_TRUE(cut);
  // The first line takes 2 + 300 characters, the line end 1 and the next bullet 2, which is 305
  // and leaves 295 of the b's.
  EXPECT_EQ(*cut, "- " + std::string(300, 'a') + "\n- " + std::string(295, 'b'));
  std::string umlauts;
  for (int i = 0; i < 700; ++i) umlauts += "\u00E4";
  auto wide = parse_steering_reply(umlauts);
  ASSERT_TRUE(wide);
  // The added "- " counts towards the 600, leaving 598 characters of two bytes each: 2 + 1196 =
  // 1198 bytes.
  EXPECT_EQ(wide->size(), 2U + 598U * 2U);
}

TEST(SteerRecords, AppendOneLineEachWithTheirKeysInOrder) {
  TempDir folder;
  append_steer_record(folder / kLiveSteerFile, {"call", 12.5, "question", "- Outline the plan"});
  // The line end inside the text is escaped when written, which keeps each record on one line of
  // the file.
  append_steer_record(folder / kLiveSteerFile, {"call", 40.0, "periodic", "- a\n- b"});
  EXPECT_EQ(read_text(folder / kLiveSteerFile),
            "{\"dir_name\":\"call\",\"at\":12.5,\"trigger\":\"question\",\"text\":\"- Outline the plan\"}\n"
            "{\"dir_name\":\"call\",\"at\":40.0,\"trigger\":\"periodic\",\"text\":\"- a\\n- b\"}\n");

  log::Capture logs;
  // A directory in the file's place makes opening it for writing fail, whatever permissions the
  // test runs with. The failure ends in a warning and doesn't reach the caller.
  fs::create_directories(folder / "blocked" / kLiveSteerFile);
  append_steer_record(folder / "blocked" / kLiveSteerFile, {"call", 1.0, "question", "- x"});
  EXPECT_TRUE(
      logs.contains(log::Level::warn, kTarget, "Could not append to live-steer.jsonl: Is a directory (os error 21)"));
}

// What the emitter was handed, for a test to wait on from another thread.
class Suggestions {
 public:
  SteerEmitter emitter() {
    // The callback holds its own reference to the state, so a steering thread may still call it
    // after this object is gone.
    return std::make_shared<const std::function<void(const SteerRecord&)>>([state = state_](const SteerRecord& r) {
      std::lock_guard g(state->mutex);
      state->records.push_back(r);
      state->changed.notify_all();
    });
  }
  bool wait_for(std::size_t n) {
    std::unique_lock g(state_->mutex);
    // Returns false if fewer than n records arrive within 10 s, so a lost suggestion fails the
    // test instead of hanging it.
    return state_->changed.wait_for(g, 10s, [&] { return state_->records.size() >= n; });
  }
  std::vector<SteerRecord> records() {
    std::lock_guard g(state_->mutex);
    return state_->records;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SteerRecord> records;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Polls for conditions that have nothing to wait on: up to 1000 tries 10 ms apart, about 10 s,
// then one last check.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Holds a generation on the fake server until released; released at the latest when it goes.
class Hold {
 public:
  ~Hold() { release(); }
  // Blocks the fake server's handler. Once opened it stays open, so a release that comes before
  // the wait isn't lost.
  void wait() {
    std::unique_lock g(mutex_);
    changed_.wait(g, [&] { return open_; });
  }
  void release() {
    std::lock_guard g(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Runs the real steering thread against the fake server. The thread uses the call folder, the
// emitter and the log, so it has to finish before those members are destroyed.
class SteeringThread : public ::testing::Test {
 protected:
  void SetUp() override {
    // The network log is shared by the whole process, so entries of earlier tests would spoil the
    // counts.
    network_log_clear();
    folder = base / "2026-01-05_10-00-00_zoom";
    fs::create_directories(folder);
  }
  void TearDown() override {
    // Dropping the sink closes the channel, which lets the thread end; waiting first would run
    // into the timeout.
    sink.reset();
    if (channel) {
      EXPECT_TRUE(channel->wait_receiver_done(10s));
    }
  }
  // Without a model the thread picks one that the server offers; an empty base_url means the
  // fixture's own server.
  void start(std::optional<std::string> model = std::nullopt, std::string base_url = {}) {
    sink = start_live_steering(folder, std::move(model), got.emitter(),
                               {base_url.empty() ? server.base_url() : base_url, 5000ms});
    // The sink knows only the SteerSender interface. The tests need the concrete channel to see
    // whether the receiver is waiting or done.
    channel = std::dynamic_pointer_cast<SteerChannel>(sink->sender);
    ASSERT_TRUE(channel);
  }
  void tick(const LiveSegment& s) { steering_tick(*sink, s); }

  FakeOllama server;
  Hold hold;  // released before the server goes
  TempDir base;
  fs::path folder;
  Suggestions got;
  log::Capture logs;
  std::shared_ptr<SteeringSink> sink;
  std::shared_ptr<SteerChannel> channel;
};

TEST_F(SteeringThread, WritesSendsAndLogsEachSuggestion) {
  server.set_generate([](const std::string&) { return FakeOllama::generated("Sure:\n* Ask about the budget\n"); });
  start();
  // The model is chosen and logged before the thread starts waiting, so the log can be checked
  // right after this.
  ASSERT_TRUE(eventually([&] { return channel->receiver_waiting(); }));
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "Live steering with local model llama3.1:8b"));
  tick(phrase("you", 0.0, 1.0, "hello"));
  tick(phrase("remote", 1.0, 2.0, "hi"));
  tick(phrase("remote", 3.0, 7.25, "let us begin"));
  ASSERT_TRUE(got.wait_for(1));

  // The introductory "Sure:" isn't recognised as one and becomes a bullet like the other line.
  const SteerRecord want{"2026-01-05_10-00-00_zoom", 7.25, "periodic", "- Sure:\n- Ask about the budget"};
  EXPECT_EQ(got.records(), std::vector<SteerRecord>{want});
  // Read without further waiting: the record is appended to the file before the emitter is called.
  EXPECT_EQ(read_text(folder / kLiveSteerFile),
            "{\"dir_name\":\"2026-01-05_10-00-00_zoom\",\"at\":7.25,\"trigger\":\"periodic\","
            "\"text\":\"- Sure:\\n- Ask about the budget\"}\n");
  ASSERT_EQ(server.prompts().size(), 1U);
  EXPECT_EQ(server.prompts()[0], steering_prompt({{"You", "hello"}, {"Remote", "hi"}, {"Remote", "let us begin"}}));
  std::size_t entries = 0;
  for (const auto& e : network_log_snapshot()) {
    if (e.purpose != kSteeringPurpose) continue;
    ++entries;
    EXPECT_EQ(e.method, "POST");
    EXPECT_EQ(e.status, 200);
  }
  EXPECT_EQ(entries, 1U);
}

TEST_F(SteeringThread, WithoutALocalModelSuggestionsAreOffForTheCall) {
  server.set_models({});
  start();
  ASSERT_TRUE(channel->wait_receiver_done(10s));
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "Live steering: no local model available, off for this call"));
  // Each of these questions is offered to a receiver that has ended and is refused, so the count
  // keeps rising.
  for (int i = 0; i < 3; ++i) tick(phrase("remote", i, i + 0.5, "can you hear me"));
  EXPECT_EQ(sink->finals, 3U);  // nothing was taken
  EXPECT_EQ(server.count("/api/generate"), 0U);

  // Nor without a server at all.
  log::Capture quiet;
  start(std::nullopt, kivo::testing::unused_base_url());
  ASSERT_TRUE(channel->wait_receiver_done(10s));
  EXPECT_TRUE(quiet.contains(log::Level::info, kTarget, "Live steering: no local model available, off for this call"));
}

TEST_F(SteeringThread, AFailedGenerationIsLoggedAndTheNextRequestServed) {
  // The queued reply answers the first generation; the handler set next answers those after it.
  server.queue_generate(FakeOllama::Reply{500, "model crashed", "text/plain", {}, {}});
  server.set_generate([](const std::string&) { return FakeOllama::generated("- Give the date"); });
  start("llama3.2");
  ASSERT_TRUE(eventually([&] { return channel->receiver_waiting(); }));
  tick(phrase("remote", 0.0, 1.0, "when can we ship?"));
  const std::string error = ai::OllamaError{ai::OllamaError::Kind::Status, "model crashed", 500}.to_string();
  ASSERT_TRUE(eventually([&] { return logs.contains(log::Level::warn, kTarget, "Live steering: " + error); }));
  // The warning is logged before the thread is waiting again, so a question sent on the warning
  // alone could be dropped.
  ASSERT_TRUE(eventually([&] { return channel->receiver_waiting(); }));
  tick(phrase("remote", 2.0, 3.0, "and who pays?"));
  ASSERT_TRUE(got.wait_for(1));
  // The first record belongs to the second question: a request whose generation failed isn't tried
  // again. It was taken 2 s after the first, so the 40 s gap doesn't hold questions back.
  EXPECT_EQ(got.records()[0], (SteerRecord{"2026-01-05_10-00-00_zoom", 3.0, "question", "- Give the date"}));
  EXPECT_EQ(server.count("/api/tags"), 0U);  // the configured model is used as it is
}

TEST_F(SteeringThread, WhileGeneratingOffersAreDroppedAndASuggestionOutlivesTheSink) {
  server.set_generate([this](const std::string&) {
    hold.wait();
    return FakeOllama::generated("- Outline the answer");
  });
  start();
  ASSERT_TRUE(eventually([&] { return channel->receiver_waiting(); }));
  tick(phrase("remote", 0.0, 1.5, "what is the budget?"));
  // From here on the thread is known to be inside the generation, so the next offer is certain to
  // be refused.
  ASSERT_TRUE(eventually([&] { return server.count("/api/generate") == 1; }));
  tick(phrase("remote", 2.0, 3.0, "and the deadline?"));
  EXPECT_TRUE(sink->question_pending);
  EXPECT_EQ(sink->finals, 1U);

  // The call ends while the model is still busy: nothing waits for it.
  sink.reset();
  hold.release();
  ASSERT_TRUE(got.wait_for(1));
  ASSERT_TRUE(channel->wait_receiver_done(10s));
  EXPECT_EQ(got.records(),
            (std::vector<SteerRecord>{{"2026-01-05_10-00-00_zoom", 1.5, "question", "- Outline the answer"}}));
  EXPECT_EQ(split_jsonl_lines(read_text(folder / kLiveSteerFile)).size(), 1U);
  // The second question was pending in the sink and went with it, so no other generation follows.
  EXPECT_EQ(server.count("/api/generate"), 1U);
}

TEST_F(SteeringThread, AnUnwritableSuggestionFileStillSendsTheSuggestion) {
  fs::create_directory(folder / kLiveSteerFile);
  server.set_generate([](const std::string&) { return FakeOllama::generated("- Ask for the slides"); });
  start();
  ASSERT_TRUE(eventually([&] { return channel->receiver_waiting(); }));
  tick(phrase("remote", 0.0, 1.0, "any questions so far"));
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.records()[0].text, "- Ask for the slides");
  // The append failed before the suggestion was sent, so the warning is already in the log.
  EXPECT_TRUE(
      logs.contains(log::Level::warn, kTarget, "Could not append to live-steer.jsonl: Is a directory (os error 21)"));
}

}  // namespace
}  // namespace kivo::live
