/*
 * Runs the automatic summary against a fake Ollama server and a temporary recording folder, then
 * checks the three places where a run leaves its traces: the files in the folder, the events sent
 * to the app handle and the captured log. The fixture's run() works on the test's own thread, so
 * its effects can be checked as soon as it returns; only the last test starts a thread. Replies
 * queued on the server are used up first, after which it gives its default answer, so a test that
 * needs a failure must queue it before the run.
 */
#include "transcription/auto_summary.h"

#include <gtest/gtest.h>

#include <thread>

#include "ai/prompts.h"
#include "ai/summary_files.h"
#include "storage/transcript.h"
#include "support/fake_app_handle.h"
#include "support/fake_ollama.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"

namespace kivo::transcription {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeOllama;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
using Reply = FakeOllama::Reply;
using Level = log::Level;

constexpr const char* kTarget = "kivo_lib::transcription::queue";
constexpr const char* kFolder = "2026-01-05_10-00-00_Zoom";

class AutoSummaryTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder); }
  // Only the address is set, so requests reach the fake server; everything else keeps its default.
  ai::SummaryServices options() const {
    ai::SummaryServices o;
    o.ollama_base_url = server.base_url();
    return o;
  }
  void run(const std::string& transcript, std::optional<std::string> model = std::nullopt) {
    run_auto_summary(*events, folder, model, transcript, options());
  }

  // The order of these members matters: folder is built from dir, so dir has to be declared first.
  // Destruction runs in reverse, which removes the temporary folder last.
  TempDir dir;
  fs::path folder = dir / "recordings" / kFolder;
  FakeOllama server;
  std::shared_ptr<testing::FakeAppHandle> events = std::make_shared<testing::FakeAppHandle>();
  log::Capture logs;
};

TEST_F(AutoSummaryTest, WritesBothFilesAndAnnouncesTheFolder) {
  run("[00:01] You: Let us ship on Friday.\n[00:04] Remote: Agreed.");
  EXPECT_TRUE(read_text(folder / "summary.txt").starts_with("Model: llama3.1:8b\nGenerated: "));
  const std::string actions = read_text(folder / "actions.json");
  // The match includes indentation and line ends, so it pins the layout of the file and the order
  // of the keys as well as the values.
  EXPECT_NE(actions.find("      \"done\": false,\n      \"text\": \"[You] Review the plan\"\n"), std::string::npos)
      << actions;
  EXPECT_EQ(actions.find("completed"), std::string::npos);
  auto sent = events->events();
  ASSERT_EQ(sent.size(), 1u);
  // No window is named, so the event is not meant for one page alone.
  EXPECT_EQ(sent[0].window, std::nullopt);
  EXPECT_EQ(sent[0].name, "summary-updated");
  EXPECT_EQ(sent[0].payload, json::Ordered(kFolder));
  EXPECT_TRUE(logs.contains(Level::info, kTarget, std::string("Auto-summary complete for ") + kFolder));
}

// The three skips share one folder and one event list, so the checks at the end hold for all of
// them together.
TEST_F(AutoSummaryTest, SkipsQuietlyWhenItCannotStart) {
  run("  \n\t");
  EXPECT_TRUE(logs.contains(Level::info, kTarget, "Auto-summary skipped: empty transcript"));
  // An empty list shows that a transcript of nothing but white space is turned away before the
  // server is asked anything.
  EXPECT_TRUE(server.received().empty());

  server.set_models({});
  run("[00:00] You: hi");
  EXPECT_TRUE(logs.contains(Level::warn, kTarget,
                            "Auto-summary skipped: No models found. Run `ollama pull llama3.1:8b` to get started."));

  // A server that answers without models and one that does not answer give different warnings, so
  // both are tried.
  server.stop();
  run("[00:00] You: hi");
  EXPECT_TRUE(logs.contains(Level::warn, kTarget, "Auto-summary skipped: Ollama not available"));

  EXPECT_TRUE(events->events().empty());
  EXPECT_FALSE(fs::exists(folder / "summary.txt"));
  EXPECT_FALSE(fs::exists(folder / "actions.json"));
}

TEST_F(AutoSummaryTest, SkipsWhileAnotherSummaryOfTheRecordingIsUnderWay) {
  // The claim lasts as long as this object. While it is held, a run for the same folder must give
  // up before its first request.
  auto command = ai::SummaryClaim::take(folder);
  ASSERT_TRUE(command);
  run("[00:00] You: hi");
  EXPECT_TRUE(logs.contains(Level::info, kTarget,
                            "Auto-summary skipped: A summary is already being generated for this recording"));
  EXPECT_TRUE(server.received().empty());
  EXPECT_TRUE(events->events().empty());
  // Letting go of the claim makes the same call succeed, which shows that the skipped run left no
  // claim of its own behind.
  command.reset();
  run("[00:00] You: hi");
  EXPECT_EQ(events->events_named("summary-updated").size(), 1u);
}

TEST_F(AutoSummaryTest, AFailedChunkStopsTheRunKeepsTheFilesAndKeepsWhyForThePages) {
  write_text(folder / "summary.txt", "old");
  std::string text;
  // Each line is 13 + 86 characters and a line feed, so 100. With 240 lines to a chunk of 24000,
  // 900 lines need 3.75 chunks, hence 4.
  for (int i = 0; i < 900; ++i) text += "[00:01] You: " + std::string(86, 'w') + "\n";
  text.pop_back();
  ASSERT_EQ(ai::chunk_transcript(text, 24000).size(), 4u);
  // The first chunk gets an answer and the second an error. Two requests in all, and no log line
  // for chunk 3, show that the run ends there.
  server.queue_generate(FakeOllama::generated("- one"));
  server.queue_generate(Reply{500, "boom", "text/plain", {}, {}});

  run(text, "llama3.1:8b");
  EXPECT_EQ(server.count("/api/generate"), 2u);
  EXPECT_TRUE(logs.contains(Level::info, kTarget, "Auto-summary chunking into 4 pieces"));
  EXPECT_TRUE(logs.contains(Level::info, kTarget, "Auto-summary chunk 1/4"));
  EXPECT_TRUE(logs.contains(Level::info, kTarget, "Auto-summary chunk 2/4"));
  EXPECT_FALSE(logs.contains(Level::info, kTarget, "Auto-summary chunk 3/4"));
  EXPECT_TRUE(
      logs.contains(Level::warn, kTarget, "Auto-summary failed: Ollama error (500 Internal Server Error): boom"));
  // A failed run sends the event too, so that the pages learn there is a reason to read.
  EXPECT_EQ(events->events_named("summary-updated").size(), 1u);
  EXPECT_EQ(read_text(folder / "summary.txt"), "old");
  EXPECT_FALSE(fs::exists(folder / "actions.json"));
  // The stored reason is the bare error, without the prefix that the log line carries.
  EXPECT_EQ(ai::read_summary_failure(folder),
            (ai::SummaryFailureRecord{{"Ollama error (500 Internal Server Error): boom"}, std::nullopt}));
}

TEST_F(AutoSummaryTest, AConnectionLostMidAnswerIsKeptAsTheReasonUntilASummaryIsWritten) {
  // The reply breaks off partway, so the part that did arrive must not end up in a summary file.
  Reply cut = FakeOllama::generated("SUMMARY:\n- never whole");
  cut.cut_at = 30;
  server.queue_generate(cut);
  run("[00:00] You: hi");
  const std::string lost = "The connection to Ollama was lost before its answer was complete. Try again.";
  EXPECT_TRUE(logs.contains(Level::warn, kTarget, "Auto-summary failed: " + lost));
  EXPECT_EQ(ai::read_summary_failure(folder), (ai::SummaryFailureRecord{{lost}, std::nullopt}));
  EXPECT_EQ(events->events_named("summary-updated").size(), 1u);
  EXPECT_FALSE(fs::exists(folder / "summary.txt"));

  // Nothing is queued any more, so this run gets the default answer. Its success has to remove the
  // reason kept by the first run.
  run("[00:00] You: hi");
  EXPECT_TRUE(fs::exists(folder / "summary.txt"));
  EXPECT_EQ(ai::read_summary_failure(folder), std::nullopt);
  EXPECT_FALSE(fs::exists(folder / ai::kSummaryFailedFile));
  EXPECT_EQ(events->events_named("summary-updated").size(), 2u);
}

TEST_F(AutoSummaryTest, AFailedWriteStillWritesTheOtherFileAndAnnounces) {
  // A directory under the file's name makes the write fail whatever permissions the test runs
  // with.
  fs::create_directory(folder / "summary.txt");
  run("[00:00] You: hi");
  EXPECT_TRUE(ai::parse_actions_file(read_text(folder / "actions.json")));
  EXPECT_TRUE(logs.contains(Level::warn, kTarget, "Failed to write summary: "));
  EXPECT_TRUE(logs.contains(Level::info, kTarget, std::string("Auto-summary complete for ") + kFolder));
  EXPECT_EQ(events->events().size(), 1u);
}

TEST_F(AutoSummaryTest, ATranscriptWrittenToItsFolderIsSummarisedOnItsOwnThread) {
  TranscriptOutput transcript{{{0.5, 2.0, "Can you send the contract?", "remote"},
                               {2.5, 4.0, "Yes, by Friday.", "you"},
                               {3725.9, 3727.0, "Anything else?", std::nullopt}},
                              "en",
                              "base"};
  // The transcript goes through its file and back, so the prompt below is made from what was
  // really stored.
  ASSERT_TRUE(write_transcript_files(folder, transcript));
  auto read_back = parse_transcript(read_text(folder / "transcript.json"));
  ASSERT_TRUE(read_back);

  // std::thread copies its arguments, and options() is evaluated here, before the new thread
  // starts. The join must come before the checks, since the files and events are made on that
  // thread.
  std::thread worker(auto_summary_thread, events, folder, std::optional<std::string>("llama3.1:8b"),
                     ai::prompt_transcript(read_back->segments), options());
  worker.join();

  auto prompts = server.prompts();
  ASSERT_EQ(prompts.size(), 1u);
  // Times are cut to whole seconds and minutes run on past the hour: 3725.9 s is 62 minutes and 5
  // seconds. A segment without a speaker is called "Speaker".
  EXPECT_TRUE(prompts[0].ends_with(
      "TRANSCRIPT:\n[00:00] Remote: Can you send the contract?\n[00:02] You: Yes, by Friday.\n[62:05] Speaker: "
      "Anything else?\n"));
  EXPECT_TRUE(fs::exists(folder / "summary.txt"));
  EXPECT_TRUE(fs::exists(folder / "actions.json"));
  ASSERT_EQ(events->events_named("summary-updated").size(), 1u);
  EXPECT_EQ(events->events()[0].payload, json::Ordered(kFolder));
}

}  // namespace
}  // namespace kivo::transcription
