/*
 * Runs whole summaries against a fake server and a temporary folder, checking the requests, the
 * progress reports and the two files written. A job passes through fixed gates: the transcript
 * must hold text, the folder must be free, the server must answer and a model must be found. After
 * that the transcript goes out in one prompt, or in sections whose notes are merged by a last
 * prompt. Files are written after the final reply, so a failed run leaves the old ones. The claim
 * tests cover the lock that keeps two summaries out of one folder.
 */
#include "ai/summariser.h"

#include <gtest/gtest.h>

#include "network_log.h"
#include "support/fake_ollama.h"
#include "support/test_support.h"

namespace kivo::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::FakeOllama;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
using Reply = FakeOllama::Reply;
using Step = SummaryFailure::Step;

// A prompt transcript of exactly `bytes` bytes in lines of 100 bytes with their line feeds.
std::string transcript_of(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    if (!out.empty()) out += '\n';
    // The prefix has 13 bytes, so a full line has 99 and its line feed makes 100.
    std::string line = "[00:01] You: " + std::string(86, 'w');
    // The last line is shortened to the bytes that remain, possibly to nothing: for 28000, 280
    // lines give 27999, the line feed fills the last byte and an empty piece follows. For 28001
    // the last line is a lone "[".
    out += line.substr(0, std::min(line.size(), bytes - out.size()));
  }
  return out;
}

// Turns each progress call into one line of text, so a test can compare the order and the numbers
// of a whole run in one go.
struct Progress final : SummaryProgress {
  std::vector<std::string> heard;
  void single_pass(std::size_t b) override { heard.push_back("one pass " + std::to_string(b)); }
  void chunked(std::size_t n, std::size_t b) override {
    heard.push_back("chunks " + std::to_string(n) + " " + std::to_string(b));
  }
  void chunk(std::size_t i, std::size_t n, std::size_t b) override {
    heard.push_back("chunk " + std::to_string(i) + "/" + std::to_string(n) + " " + std::to_string(b));
  }
  void synthesis(std::size_t b) override { heard.push_back("synthesis " + std::to_string(b)); }
};

const time::Instant kAt = time::Instant{} + seconds{1767607200};  // 2026-01-05T10:00:00Z

class SummariserTest : public ::testing::Test {
 protected:
  void SetUp() override { network_log_clear(); }
  SummaryJob job(std::string transcript) {
    SummaryJob j;
    j.folder = dir.path();
    j.transcript = std::move(transcript);
    j.shape = ActionItemShape::Command;
    return j;
  }
  SummaryServices at(std::string base_url) {
    SummaryServices s;
    s.ollama_base_url = std::move(base_url);
    // A fixed clock makes the time in summary.txt and actions.json predictable.
    s.now = [] { return kAt; };
    return s;
  }

  // Sections answer with padded notes; the synthesis answers with a summary.
  void answer_sections() {
    // The lambda is mutable because its counter lives in the closure and numbers the notes in the
    // order of the section requests. Telling the prompts apart by their opening text is what lets
    // one handler serve both stages. The blanks around each note are there to be trimmed.
    server.set_generate([n = 0](const std::string& prompt) mutable {
      if (prompt.starts_with(kSectionText)) return FakeOllama::generated("\n  - note " + std::to_string(++n) + "  \n");
      return FakeOllama::generated("SUMMARY:\n- Merged.\n\nACTION ITEMS:\n- [You] Ship it\n- None identified.");
    });
  }

  TempDir dir;
  FakeOllama server;
  // Built from the server's address, so it must be declared after the server.
  SummaryServices services = at(server.base_url());
  Progress progress;
};

TEST_F(SummariserTest, SendsUpTo28000BytesInOnePass) {
  const std::string text = transcript_of(28000);
  ASSERT_EQ(text.size(), 28000u);
  auto done = summarise(services, job(text), progress);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->model, "llama3.1:8b");
  // Comparing the full prompt shows that nothing was cut: 28000 bytes lie below the 29968 that a
  // context of 8192 tokens allows.
  EXPECT_EQ(server.prompts(), std::vector<std::string>{summary_prompt(text, 8192)});
  EXPECT_EQ(progress.heard, std::vector<std::string>{"one pass 28000"});
  EXPECT_EQ(read_text(dir / "summary.txt"),
            "Model: llama3.1:8b\nGenerated: 2026-01-05 10:00\n\n- Remote proposed a launch date.\n- You agreed to "
            "review the plan.");
  auto actions = parse_actions_file(read_text(dir / "actions.json"));
  ASSERT_TRUE(actions);
  EXPECT_EQ(actions->generated_at, "2026-01-05T10:00:00+00:00");
  ASSERT_EQ(actions->items.size(), 1u);
  EXPECT_EQ(actions->items[0].text, "[You] Review the plan");
}

TEST_F(SummariserTest, Sends28001BytesInSectionsAndASynthesis) {
  answer_sections();
  auto done = summarise(services, job(transcript_of(28001)), progress);
  ASSERT_TRUE(done);
  // Two sections and the synthesis. A single byte over the limit changes the run from one request
  // to three.
  EXPECT_EQ(server.count("/api/generate"), 3u);
}

TEST_F(SummariserTest, Sends30000BytesAsTwoSectionsAndMergesTheirTrimmedNotes) {
  answer_sections();
  const std::string text = transcript_of(30000);
  const auto sections = chunk_transcript(text, 24000);
  ASSERT_EQ(sections.size(), 2u);
  ASSERT_LE(sections[0].size(), 24000u);
  // Together with the check above, this shows the first section is filled with whole lines: 240 of
  // them make 23999 bytes, and another would not fit.
  ASSERT_GT(sections[0].size(), 23800u);

  auto done = summarise(services, job(text), progress);
  ASSERT_TRUE(done);
  // Section prompts carry the transcript pieces in order. Each note has lost its outer blanks
  // before the two are joined by an empty line, which gives 8 + 2 + 8 = 18 bytes, the number
  // reported for the synthesis.
  EXPECT_EQ(server.prompts(), (std::vector<std::string>{section_prompt(sections[0]), section_prompt(sections[1]),
                                                        synthesis_prompt("- note 1\n\n- note 2")}));
  EXPECT_EQ(progress.heard,
            (std::vector<std::string>{"chunks 2 30000", "chunk 1/2 " + std::to_string(sections[0].size()),
                                      "chunk 2/2 " + std::to_string(sections[1].size()), "synthesis 18"}));
  EXPECT_EQ(read_text(dir / "summary.txt"), "Model: llama3.1:8b\nGenerated: 2026-01-05 10:00\n\n- Merged.");
  auto actions = parse_actions_file(read_text(dir / "actions.json"));
  ASSERT_TRUE(actions);
  // The reply also held "None identified.", which the parser drops, so one item is left.
  EXPECT_EQ(actions->items, (std::vector<ActionItemData>{{"[You] Ship it", false, false}}));
  // Every generation is logged with the summary purpose.
  std::size_t generations = 0;
  for (const auto& e : network_log_snapshot()) {
    // The log also holds the GET of the availability check, so generations are picked out by their
    // method.
    if (e.method == "POST") {
      ++generations;
      EXPECT_EQ(e.purpose, "AI summary generation (localhost)");
    }
  }
  EXPECT_EQ(generations, 3u);
}

TEST_F(SummariserTest, AFailedSectionStopsTheRunAndWritesNothing) {
  write_text(dir / "summary.txt", "old summary");
  write_text(dir / "actions.json", "old actions");
  const std::string text = transcript_of(90000);
  // 900 lines at 240 to a section make four, so two sections are still unsent when the second one
  // fails.
  ASSERT_EQ(chunk_transcript(text, 24000).size(), 4u);
  server.queue_generate(FakeOllama::generated("- first"));
  server.queue_generate(Reply{500, "boom", "text/plain", {}, {}});

  auto done = summarise(services, job(text), progress);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().step, Step::Generation);
  EXPECT_EQ(done.error().ollama.to_string(), "Ollama error (500 Internal Server Error): boom");
  // The first note is discarded and no synthesis is made from a partial set. A failed generation
  // is not repeated.
  EXPECT_EQ(server.count("/api/generate"), 2u);
  EXPECT_EQ(read_text(dir / "summary.txt"), "old summary");
  EXPECT_EQ(read_text(dir / "actions.json"), "old actions");
}

TEST_F(SummariserTest, StopsBeforeAnyGenerationWhenItCannotStart) {
  auto blank = summarise(services, job(" \n\t\n"), progress);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().step, Step::EmptyTranscript);
  // Blank text is refused before even the availability check, so the server hears nothing.
  EXPECT_TRUE(server.received().empty());

  server.set_models({});
  auto no_model = summarise(services, job("[00:00] You: hi"), progress);
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().step, Step::NoModel);
  EXPECT_EQ(no_model.error().ollama.to_string(), "No models found. Run `ollama pull llama3.1:8b` to get started.");

  auto down = summarise(at(testing::unused_base_url()), job("[00:00] You: hi"), progress);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().step, Step::Unavailable);
  EXPECT_EQ(server.count("/api/generate"), 0u);
  EXPECT_FALSE(fs::exists(dir / "summary.txt"));
}

TEST_F(SummariserTest, UsesTheConfiguredModelForEveryRequest) {
  auto j = job("[00:00] You: hi");
  j.configured_model = "mistral:7b";
  auto done = summarise(services, j, progress);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->model, "mistral:7b");
  EXPECT_EQ(server.count("/api/tags"), 0u);
  auto received = server.received();
  // With a configured model the list is not fetched, which leaves one request ahead of the
  // generation; the generation is therefore at index 1.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NE(received[1].body.find(R"("model":"mistral:7b")"), std::string::npos);
  EXPECT_TRUE(read_text(dir / "summary.txt").starts_with("Model: mistral:7b\n"));
}

TEST_F(SummariserTest, ASecondSummaryOfAFolderIsRefusedWhileTheFirstHoldsIt) {
  // The claim is held for as long as this object lives, and the refusals below depend on it
  // staying in scope.
  auto first = SummaryClaim::take(dir.path());
  ASSERT_TRUE(first);
  EXPECT_FALSE(SummaryClaim::take(dir / "")) << "the same folder written with a trailing slash";
  EXPECT_FALSE(SummaryClaim::take(dir / "x" / "..")) << "nor with a step out and back";
  EXPECT_FALSE(SummaryClaim::take_over(dir.path())) << "a running summary is not taken over";
  // Unlike the refusals, this call succeeds, but its claim is a temporary and ends with the
  // statement.
  EXPECT_TRUE(SummaryClaim::take(dir / "elsewhere")) << "another folder has its own";
  auto refused = summarise(services, job("[00:00] You: hi"), progress);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, Step::AlreadyRunning);
  // The refusal comes before any request, so a second summary costs the server nothing.
  EXPECT_TRUE(server.received().empty());

  auto j = job("[00:00] You: hi");
  // A job that brings its own claim is not refused by it. The job keeps the claim after the run,
  // so it must be reset before another job can have the folder.
  j.claim = std::move(first);
  EXPECT_TRUE(summarise(services, j, progress)) << "the job that holds the claim runs";
  j.claim.reset();
  EXPECT_TRUE(summarise(services, job("[00:00] You: hi"), progress)) << "released with the job's claim";
}

TEST_F(SummariserTest, AReservedFolderIsRefusedToOthersAndTakenOverByTheSummaryThatWaited) {
  auto waiting = SummaryClaim::reserve(dir.path());
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(SummaryClaim::reserve(dir.path()));
  EXPECT_FALSE(SummaryClaim::take(dir.path())) << "the summary after a transcription does not run beside it";
  // Works on a reservation that is still held, whereas a running summary refused the same call in
  // the test before. Taking over without a gap means no other summary can slip in between.
  auto running = SummaryClaim::take_over(dir.path());
  ASSERT_TRUE(running);
  // The order matters here: the old holder lets go after the handover, and its release must not
  // free a folder that now belongs to the running summary.
  waiting.reset();
  EXPECT_FALSE(SummaryClaim::take(dir.path())) << "the reservation's end does not end the summary that took it over";
  running.reset();
  EXPECT_TRUE(SummaryClaim::take(dir.path()));
}

}  // namespace
}  // namespace kivo::ai
