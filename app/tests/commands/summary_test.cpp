// The summary commands of a recording, against a real folder and the loopback fake of the
// language-model server.
#include "commands/summary.h"

#include <gtest/gtest.h>

#include <thread>

#include "ai/summary_files.h"
#include "app.h"
#include "commands/call.h"
#include "commands/dispatcher.h"
#include "platform/filesystem.h"
#include "storage/transcript.h"
#include "support/fake_app_handle.h"
#include "support/fake_ollama.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using kivo::testing::FakeOllama;
using kivo::testing::read_text;
using kivo::testing::TempDir;
using kivo::testing::write_text;
using Reply = FakeOllama::Reply;
using Level = log::Level;

constexpr const char* kDir = "2026-01-05_10-00-00_Teams";
const time::Instant kAt = time::Instant{} + seconds{1767607200};  // 2026-01-05T10:00:00Z

// Sets up one recording folder, a state whose storage points at it, and services that talk to the
// loopback server instead of a real one. The folder path is computed from the storage member, so
// storage has to stay declared before it.
class SummaryCommands : public ::testing::Test {
 protected:
  // The state is built here and not at its declaration because it needs a config with the
  // temporary storage folder. The fixed clock makes the times in summary.txt and actions.json
  // predictable, so tests can compare whole files.
  SummaryCommands() {
    AppConfig config;
    config.storage_dir = storage.path();
    state = std::make_shared<AppState>(config);
    fs::create_directories(folder);
    services.ollama_base_url = server.base_url();
    services.now = [] { return kAt; };
  }

  // Copies the settings, changes the model and puts the whole record back, so the storage folder
  // set by the constructor is kept.
  void set_model(std::optional<std::string> model) {
    AppConfig c = state->settings.copy();
    c.ai_model = std::move(model);
    state->settings.replace(std::move(c));
  }
  // Replaces any transcript the folder already has. A failed ASSERT leaves just this helper and
  // not the calling test, though the test is still marked as failed.
  void write_transcript(std::vector<transcription::TranscriptSegment> segments) {
    ASSERT_TRUE(transcription::write_transcript_files(folder, {std::move(segments), "en", "base"}));
  }
  // Takes the folder name as a page would send it, so tests can pass invalid names as well as the
  // usual one.
  std::expected<void, std::string> generate(const std::string& dir = kDir) {
    return generate_summary(state, handle, dir, services);
  }

  TempDir storage;
  fs::path folder = storage / "recordings" / kDir;
  std::shared_ptr<AppState> state;
  std::shared_ptr<kivo::testing::FakeAppHandle> handle = std::make_shared<kivo::testing::FakeAppHandle>();
  FakeOllama server;
  SummaryServices services;
  log::Capture logs;
};

TEST_F(SummaryCommands, GenerateWritesTheCommandShapeAndAnnouncesTheNameAsSent) {
  // The second segment starts at 2.5 and is shown as [00:02] further down, so start times are cut
  // to whole seconds and not rounded. The speaker keys remote and you become Remote and You in the
  // prompt.
  write_transcript({{1.0, 2.0, "Can you send the deck?", "remote"}, {2.5, 3.0, "Yes.", "you"}});
  ASSERT_TRUE(generate());
  // The header gives the time to the minute, while actions.json below carries seconds and an
  // offset. The text ends without a line feed.
  EXPECT_EQ(read_text(folder / "summary.txt"),
            "Model: llama3.1:8b\nGenerated: 2026-01-05 10:00\n\n- Remote proposed a launch date.\n- You agreed to "
            "review the plan.");
  // The whole file is compared, so the sorted keys, the indentation and the null members count
  // too. Items written by the command have a completed key and no done key.
  EXPECT_EQ(read_text(folder / "actions.json"),
            "{\n  \"generated_at\": \"2026-01-05T10:00:00+00:00\",\n  \"items\": [\n    {\n"
            "      \"assignee\": null,\n      \"completed\": false,\n      \"due\": null,\n"
            "      \"exported_to\": null,\n      \"text\": \"[You] Review the plan\"\n    }\n  ],\n"
            "  \"model\": \"llama3.1:8b\",\n  \"version\": 1\n}");
  auto events = handle->events_named("summary-complete");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, json::Ordered(kDir));
  EXPECT_TRUE(
      server.prompts().at(0).ends_with("TRANSCRIPT:\n[00:01] Remote: Can you send the deck?\n[00:02] You: Yes.\n"));
  // The same transcript without its final line feed, because the logged length leaves that out: 38
  // characters, one line feed and 17 characters make 56, although the prompt itself ends with a
  // further line feed.
  const std::string sent = "[00:01] Remote: Can you send the deck?\n[00:02] You: Yes.";
  EXPECT_TRUE(logs.contains(Level::info, "kivo_lib::commands",
                            "Summarising in one pass (" + std::to_string(sent.size()) + " chars)"));
}

TEST_F(SummaryCommands, GenerateRefusesWhatItCannotSummariseAndLeavesTheFilesAlone) {
  // Both files are planted with known text, so a refusal that had already begun to write would
  // show at the end.
  write_text(folder / "summary.txt", "old summary");
  write_text(folder / "actions.json", "old actions");
  // One refused call: the name to send, an optional step that prepares the folder first, and the
  // expected error.
  struct Case {
    std::string dir;
    std::function<void()> arrange;
    std::string error;
  };
  // The dash is spelled as its three UTF-8 bytes, so the length checked below counts bytes: 20
  // before it, 3 for it and 71 after it make 94.
  const std::string empty =
      "Transcript is empty \xE2\x80\x94 nothing to summarise. The audio may be too quiet or contain no speech.";
  // The order matters, because each step builds on the folder the one before left behind: no
  // transcript, a directory in its place, a file without a language, an empty transcript, a good
  // one. A well-formed name without a folder gets the same answer as a folder without a
  // transcript.
  const Case cases[] = {
      {"..", {}, "Invalid recording name: .."},
      {"a\\b", {}, "Invalid recording name: a\\b"},
      {"", {}, "Invalid recording name: "},
      {"nowhere", {}, "No transcript found. Transcribe the recording first."},
      {kDir, {}, "No transcript found. Transcribe the recording first."},
      {kDir, [&] { fs::create_directory(folder / "transcript.json"); },
       "Failed to read transcript: Is a directory (os error 21)"},
      {kDir,
       [&] {
         // Removes the directory that the previous case made, since a file cannot be written under
         // the same name while it is there.
         fs::remove(folder / "transcript.json");
         write_text(folder / "transcript.json", R"({"segments":[]})");
       },
       "Failed to parse transcript: missing field `language` at line 1 column 15"},
      {kDir, [&] { write_transcript({}); }, empty},
      {kDir,
       [&] {
         // A valid transcript rules out the earlier refusals, so the stopped server is the one
         // thing left to fail on. The case comes last because the server is not started again.
         write_transcript({{0, 1, "hi", "you"}});
         server.stop();
       },
       "Ollama is not running. Start it and try again."},
  };
  for (const auto& c : cases) {
    // Cases without a step hold an empty std::function, and calling one of those would throw.
    if (c.arrange) c.arrange();
    auto r = generate(c.dir);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(empty.size(), 94u);
  // None of the cases got as far as asking the model for text, and since nothing was written there
  // is no event to announce either.
  EXPECT_EQ(server.count("/api/generate"), 0u);
  EXPECT_EQ(read_text(folder / "summary.txt"), "old summary");
  EXPECT_EQ(read_text(folder / "actions.json"), "old actions");
  EXPECT_TRUE(handle->events().empty());
}

TEST_F(SummaryCommands, GenerateAnswersAtOnceWhileTheRecordingsSummaryIsUnderWay) {
  // With a usable transcript in place, the refusal below can come only from the claim that is
  // already held.
  write_transcript({{0, 1, "hi", "you"}});
  write_text(folder / "summary.txt", "old summary");
  auto other = ai::SummaryClaim::take(folder);  // as the summary after a transcription holds it
  ASSERT_TRUE(other);
  EXPECT_EQ(generate().error(), "A summary is already being generated for this recording");

  // A table of its own lets the command run with the services of this test, and so with the
  // loopback server. The dispatcher is given a pointer to it, so the table is declared first and
  // is destroyed after the dispatcher.
  Table table;
  table.add(generate_summary_command(services));
  Dispatcher dispatcher(state, handle, DispatcherOptions{.pool_threads = 1, .table = &table});
  std::optional<Outcome> answer;
  // The answer is read straight after the call, without waiting. That holds only if the command
  // notices the claim before it hands work to the pool; otherwise the optional would most likely
  // still be empty.
  ASSERT_TRUE(dispatcher.invoke_handler("generate_summary", std::string(R"({"dirName":")") + kDir + R"("})",
                                        [&](Outcome o) { answer = std::move(o); }));
  ASSERT_TRUE(answer.has_value()) << "answered before the call returned";
  EXPECT_EQ(testing::rejection(*answer), "A summary is already being generated for this recording");
  // Not even the list of models was asked for, so the claim is checked before any request goes
  // out.
  EXPECT_TRUE(server.received().empty());
  EXPECT_EQ(read_text(folder / "summary.txt"), "old summary");
  EXPECT_TRUE(handle->events().empty());

  // Gives the claim up. The same call through the same dispatcher now runs to its end, so the
  // earlier refusal left nothing behind that blocks a later summary.
  other.reset();
  EXPECT_EQ(
      testing::resolved(testing::call(dispatcher, "generate_summary", std::string(R"({"dirName":")") + kDir + R"("})")),
      "null");
  EXPECT_TRUE(read_text(folder / "summary.txt").starts_with("Model: llama3.1:8b\n"));
}

TEST_F(SummaryCommands, GenerateReturnsTheServersRefusalOfAMissingModel) {
  set_model("not-pulled:1b");
  write_transcript({{0, 1, "hi", "you"}});
  // The reply is used for the next generate request. Its body has to reach the user unchanged
  // after the status, because it names the missing model.
  server.queue_generate(Reply{404, R"({"error":"model 'not-pulled:1b' not found"})", "application/json", {}, {}});
  auto r = generate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), R"(Ollama error (404 Not Found): {"error":"model 'not-pulled:1b' not found"})");
  // A model set in the settings is sent as it is, without looking it up in the server's list
  // first, so the missing model is discovered from the 404.
  EXPECT_EQ(server.count("/api/tags"), 0u);
  EXPECT_FALSE(fs::exists(folder / "summary.txt"));
  EXPECT_TRUE(handle->events().empty());
}

TEST_F(SummaryCommands, GenerateLogsTheSectionsOfALongTranscript) {
  // Each line is 99 bytes: 8 for the time and its space, 5 for the speaker, 86 letters. With line
  // feeds between 300 lines that gives 300 * 100 - 1 = 29999.
  std::vector<transcription::TranscriptSegment> segments;
  // 300 lines of 100 bytes with their line feeds: 29999 bytes.
  for (int i = 0; i < 300; ++i) segments.push_back({1.0, 2.0, std::string(86, 'w'), "you"});
  write_transcript(segments);
  // Tells the two kinds of request apart by how the prompt begins: a section gets a short note,
  // and anything else is taken for the final pass and gets a full summary with no actions.
  server.set_generate([](const std::string& prompt) {
    if (prompt.starts_with(ai::kSectionText)) return FakeOllama::generated("- note");
    return FakeOllama::generated("SUMMARY:\n- All.\n\nACTION ITEMS:\nNone identified.");
  });
  ASSERT_TRUE(generate());
  // Two sections and one final pass.
  EXPECT_EQ(server.count("/api/generate"), 3u);
  EXPECT_TRUE(logs.contains(Level::info, "kivo_lib::commands", "Summarising in 2 chunks (29999 chars total)"));
  // The first section takes 240 lines, 240 * 100 - 1 = 23999, and the second the other 60, 60 *
  // 100 - 1 = 5999. The line feed at the cut belongs to neither, so the two add up to one less
  // than the total.
  EXPECT_TRUE(logs.contains(Level::info, "kivo_lib::commands", "Chunk 1/2 (23999 chars)"));
  EXPECT_TRUE(logs.contains(Level::info, "kivo_lib::commands", "Chunk 2/2 (5999 chars)"));
  // The two notes of 6 characters each are joined by 2 more, which makes 14.
  EXPECT_TRUE(logs.contains(Level::info, "kivo_lib::commands", "Final synthesis pass (14 chars of partials)"));
  // The phrase None identified must give an empty list and must not become an action item itself.
  EXPECT_NE(read_text(folder / "actions.json").find("\"items\": [],"), std::string::npos);
}

TEST_F(SummaryCommands, GetSummaryReadsTheHeaderAndTheItemsOfEitherShape) {
  // No summary is a normal state and not an error: the call succeeds with nothing in it. An
  // actions file alone does not change that, and neither does a folder that does not exist.
  EXPECT_EQ(get_summary(state, kDir).value(), std::nullopt);
  write_text(folder / "actions.json", R"({"items":[]})");
  EXPECT_EQ(get_summary(state, kDir).value(), std::nullopt);
  EXPECT_EQ(get_summary(state, "nowhere").value(), std::nullopt);

  // Windows line ends are accepted in the header and in the body, and the text handed out has
  // plain line feeds. The model and the time are taken from the header, which is left out of the
  // text.
  write_text(folder / "summary.txt", "Model: llama3.1:8b\r\nGenerated: 2026-01-05 10:00\r\n\r\n- a\r\n- b");
  // Covers items of mixed quality. This view reads completed and ignores done, so the first item
  // stays open. Values of the wrong type fall back to empty, null or false, and even a loose
  // string becomes a blank item, so the positions in the view still match those in the file.
  write_text(folder / "actions.json", R"({"items":[
      {"text":"auto","done":true},
      {"text":"cmd","completed":true,"done":false,"assignee":"Dana","due":null},
      {"text":7,"completed":"yes","assignee":1},
      "loose"]})");
  auto view = get_summary(state, kDir);
  ASSERT_TRUE(view) << view.error();
  ASSERT_TRUE(*view);
  EXPECT_EQ(answer_text(**view), R"({"summary_text":"- a\n- b","actions":[)"
                                 R"({"text":"auto","assignee":null,"due":null,"completed":false},)"
                                 R"({"text":"cmd","assignee":"Dana","due":null,"completed":true},)"
                                 R"({"text":"","assignee":null,"due":null,"completed":false},)"
                                 R"({"text":"","assignee":null,"due":null,"completed":false}],)"
                                 R"("model":"llama3.1:8b","generated_at":"2026-01-05 10:00",)"
                                 R"("written":true,"failure":null,"other_transcript":false})");

  // All of these are valid JSON without a list of items where one is expected. They count as no
  // actions, so the summary text stays readable.
  for (std::string shape : {R"([{"text":"a"}])", R"("text")", R"({"items":{}})"}) {
    write_text(folder / "actions.json", shape);
    EXPECT_TRUE(get_summary(state, kDir).value()->actions.empty()) << shape;
  }
  // Text that is not JSON at all is an error, unlike the odd shapes above.
  write_text(folder / "actions.json", "{");
  EXPECT_EQ(get_summary(state, kDir).error(),
            "Failed to parse actions: EOF while parsing an object at line 1 column 1");
  // The actions file is still the broken one from the step before, yet the error is about the
  // summary: the summary is read first, and its failure ends the call.
  write_text(folder / "summary.txt", "Model: m\n\n\xFF");
  EXPECT_EQ(get_summary(state, kDir).error(), "Failed to read summary: stream did not contain valid UTF-8");
  EXPECT_EQ(get_summary(state, "a/b").error(), "Invalid recording name: a/b");
}

TEST_F(SummaryCommands, AFailedAutomaticSummaryIsSaidUntilSummariseWritesOne) {
  write_transcript({{1.0, 2.0, "Ship it.", "you"}});
  // Leaves the record that an automatic summary writes when it fails. There is no summary.txt yet.
  ASSERT_TRUE(ai::record_summary_failure(folder, "Ollama error (500 Internal Server Error): boom"));
  auto failed = get_summary(state, kDir);
  ASSERT_TRUE(failed) << failed.error();
  ASSERT_TRUE(*failed);
  // A failure record alone is enough for a view. The written flag is false, which tells a page
  // that the empty text is no summary.
  EXPECT_EQ(answer_text(**failed),
            R"({"summary_text":"","actions":[],"model":"","generated_at":"","written":false,)"
            R"("failure":{"lines":["Ollama error (500 Internal Server Error): boom"],"unreadable":null},)"
            R"("other_transcript":false})");

  // A failed Summarise is told by its own answer; the record of the automatic one stays.
  server.queue_generate(Reply{500, "again", "text/plain", {}, {}});
  // The caller gets the new error with its own text, while the record in the folder is neither
  // replaced nor removed.
  EXPECT_EQ(generate().error(), "Ollama error (500 Internal Server Error): again");
  EXPECT_TRUE(get_summary(state, kDir).value()->failure);

  // The queued error has been used up, so the server gives its usual reply again. Writing a
  // summary also removes the failure record, as the last check of this test shows.
  ASSERT_TRUE(generate());
  auto view = get_summary(state, kDir);
  ASSERT_TRUE(view) << view.error();
  ASSERT_TRUE(*view);
  EXPECT_TRUE((*view)->written);
  EXPECT_FALSE((*view)->failure);
  EXPECT_FALSE((*view)->other_transcript);
  EXPECT_FALSE(fs::exists(folder / ai::kSummaryFailedFile));
}

TEST_F(SummaryCommands, ANewerFailureIsSaidAboveTheOlderSummaryOfAnotherTranscript) {
  write_transcript({{1.0, 2.0, "Ship it.", "you"}});
  ASSERT_TRUE(generate());
  // Renaming a speaker keeps the transcript the one the summary was made from.
  write_transcript({{1.0, 2.0, "Ship it.", "Dana"}});
  // The words and times are unchanged and only the speaker differs, so speaker names take no part
  // in the comparison of transcripts.
  EXPECT_FALSE(get_summary(state, kDir).value()->other_transcript);

  // Transcribed again: new words, and the summary after it failed.
  write_transcript({{1.0, 2.0, "Ship it on Monday.", "you"}});
  // The old summary.txt is still there, so the view has to carry three facts side by side: a
  // summary exists, it belongs to another transcript, and the latest attempt failed.
  ASSERT_TRUE(ai::record_summary_failure(folder, "Ollama error (500 Internal Server Error): boom"));
  auto view = get_summary(state, kDir);
  ASSERT_TRUE(view) << view.error();
  ASSERT_TRUE(*view);
  EXPECT_TRUE((*view)->written);
  EXPECT_FALSE((*view)->summary_text.empty());
  EXPECT_TRUE((*view)->other_transcript);
  ASSERT_TRUE((*view)->failure);
  EXPECT_EQ((*view)->failure->lines, std::vector<std::string>{"Ollama error (500 Internal Server Error): boom"});

  // A summary of the transcript shown ends both.
  ASSERT_TRUE(generate());
  view = get_summary(state, kDir);
  EXPECT_FALSE((*view)->other_transcript);
  EXPECT_FALSE((*view)->failure);

  // A summary from before sources were kept is not said to be of another transcript.
  fs::remove(folder / ai::kSummarySourceFile);
  write_transcript({{1.0, 2.0, "Something else.", "you"}});
  EXPECT_FALSE(get_summary(state, kDir).value()->other_transcript);
}

TEST_F(SummaryCommands, AFailureWhoseRecordCannotBeReadIsStillSaid) {
  // A directory under the name of the record exists but cannot be read as a file, which makes the
  // read fail without relying on access rights.
  fs::create_directory(folder / ai::kSummaryFailedFile);
  auto view = get_summary(state, kDir);
  ASSERT_TRUE(view) << view.error();
  ASSERT_TRUE(*view);
  EXPECT_FALSE((*view)->written);
  // The failure is reported with no lines, and the reason it could not be read goes into its own
  // member, so a page can still say that something went wrong.
  ASSERT_TRUE((*view)->failure);
  EXPECT_TRUE((*view)->failure->lines.empty());
  EXPECT_TRUE((*view)->failure->unreadable);
}

TEST_F(SummaryCommands, GetActionItemsMarksAnItemDoneByEitherKey) {
  // A missing file is an empty list here, not an error and not null as in get_summary.
  auto none = get_action_items(state, kDir);
  ASSERT_TRUE(none);
  EXPECT_EQ(answer_text(*none), R"({"items":[],"model":"","generated_at":""})");

  // Either key is enough: the second item has completed set and done unset and still counts as
  // done. Keys the view does not know, such as priority, are ignored.
  write_text(folder / "actions.json", R"({"version":1,"model":"m","generated_at":"2026-01-05T10:00:00+00:00","items":[
      {"text":"auto","done":true},{"text":"cmd","completed":true,"done":false},{"text":"open","priority":2}]})");
  auto view = get_action_items(state, kDir);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(answer_text(*view),
            R"({"items":[{"text":"auto","done":true},{"text":"cmd","done":true},)"
            R"({"text":"open","done":false}],"model":"m","generated_at":"2026-01-05T10:00:00+00:00"})");

  // This reader is stricter than get_summary and refuses an item without text. The column points
  // at the brace that closes the second item: 10 characters up to the bracket, 12 for the first
  // item, a comma and 13 more make 36.
  write_text(folder / "actions.json", R"({"items":[{"text":"a"},{"done":true}]})");
  EXPECT_EQ(get_action_items(state, kDir).error(), "Failed to parse actions: missing field `text` at line 1 column 36");
  EXPECT_EQ(get_action_items(state, "..").error(), "Invalid recording name: ..");
}

TEST_F(SummaryCommands, ToggleSetsDoneAndKeepsCompletedInStepAndSortsTheKeys) {
  // Three kinds of item: one that knows only done, one that knows only completed, and a null. The
  // extra object stands for data this program does not use but has to keep when it rewrites the
  // file.
  write_text(folder / "actions.json",
             R"({"version":1,"model":"m","items":[{"text":"auto","done":false},)"
             R"({"text":"cmd","exported_to":null,"due":null,"completed":false,"assignee":null},null],)"
             R"("generated_at":"t","extra":{"b":1,"a":[1.5,"x"]}})");
  // The first item gains no completed key, because that key is kept in step only where it already
  // exists. The second gets done added and both set. The null turns into an object that holds just
  // done.
  ASSERT_TRUE(toggle_action_item(state, kDir, 0, true));
  ASSERT_TRUE(toggle_action_item(state, kDir, 1, true));
  ASSERT_TRUE(toggle_action_item(state, kDir, 2, false));
  // The file is written anew with sorted keys at every level and an indent of two. Unknown keys
  // and null members survive, and the items keep their order, which matters because a toggle finds
  // an item by its position.
  EXPECT_EQ(
      read_text(folder / "actions.json"),
      "{\n"
      "  \"extra\": {\n    \"a\": [\n      1.5,\n      \"x\"\n    ],\n    \"b\": 1\n  },\n"
      "  \"generated_at\": \"t\",\n"
      "  \"items\": [\n"
      "    {\n      \"done\": true,\n      \"text\": \"auto\"\n    },\n"
      "    {\n      \"assignee\": null,\n      \"completed\": true,\n      \"done\": true,\n      \"due\": null,\n"
      "      \"exported_to\": null,\n      \"text\": \"cmd\"\n    },\n"
      "    {\n      \"done\": false\n    }\n"
      "  ],\n"
      "  \"model\": \"m\",\n"
      "  \"version\": 1\n"
      "}");
  // Clearing the mark has to reset both keys. If completed stayed true, get_action_items would go
  // on showing the item as done.
  ASSERT_TRUE(toggle_action_item(state, kDir, 1, false));
  EXPECT_NE(read_text(folder / "actions.json").find("\"completed\": false,\n      \"done\": false,"),
            std::string::npos);
}

TEST_F(SummaryCommands, ToggleRefusalsLeaveTheFileAsItWas) {
  // The recording exists but has no actions file. A toggle has nothing to change then and does not
  // create one.
  EXPECT_EQ(toggle_action_item(state, kDir, 0, true).error(), "No actions file found");
  EXPECT_EQ(toggle_action_item(state, "x:y", 0, true).error(), "Invalid recording name: x:y");
  struct Case {
    std::string file;
    std::uint64_t index;
    std::string error;
  };
  // Indexes count from zero, so 2 is already outside a list of two. The largest 64-bit index
  // checks that the range test does not overflow. A string or an array as an item is refused,
  // although a null item was accepted in the test above.
  const Case cases[] = {
      {R"({"items":[{"text":"a"},{"text":"b"}]})", 2, "Index 2 out of range (2)"},
      {R"({"items":[]})", 18446744073709551615ull, "Index 18446744073709551615 out of range (0)"},
      {R"([{"text":"a"}])", 0, "Invalid actions format"},
      {R"("items")", 0, "Invalid actions format"},
      {R"({"model":"m"})", 0, "Invalid actions format"},
      {R"({"items":{"0":{}}})", 0, "Invalid actions format"},
      {R"({"items":["a"]})", 0, "Invalid actions format"},
      {R"({"items":[[true]]})", 0, "Invalid actions format"},
      {R"({"items":[)", 0, "Failed to parse actions: EOF while parsing a list at line 1 column 10"},
  };
  for (const auto& c : cases) {
    write_text(folder / "actions.json", c.file);
    auto r = toggle_action_item(state, kDir, c.index, true);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error(), c.error);
    // The bytes are unchanged, so a refused toggle does not even reformat the file.
    EXPECT_EQ(read_text(folder / "actions.json"), c.file);
  }
}

TEST_F(SummaryCommands, AToggleReadsTheListAFreshSummaryLeft) {
  write_text(folder / "actions.json", R"({"items":[{"text":"old","done":false}]})");
  // Written by the other thread and read here after the join, which makes the result visible to
  // this thread without a lock.
  std::optional<std::expected<void, std::string>> result;
  // Declared outside the block so that it can be joined after the folder lock is gone. Joining
  // inside the block would hang, since the toggle waits for that same lock.
  std::thread toggler;
  {
    // A summary being written holds the folder's lock; the toggle waits for it and then works on
    // the new list, not on the one it would have read before.
    auto writing = files::lock_folder(folder);
    toggler = std::thread([&] { result = toggle_action_item(state, kDir, 0, true); });
    // Gives the toggle time to reach the lock. The test does not depend on it: a thread that
    // starts late finds the new list anyway, so a slow machine causes no false failure.
    std::this_thread::sleep_for(milliseconds(50));
    // The new list uses the automatic shape and a different text, so the checks at the end can
    // tell which list the toggle worked on.
    ai::SummaryFiles fresh{"m", kAt, "s", {"new"}, ai::ActionItemShape::Automatic};
    ASSERT_TRUE(platform::write_atomic(folder / "actions.json", ai::actions_json_text(ai::actions_file_value(fresh))));
  }
  toggler.join();
  // The first test asks whether the thread stored a result, the second whether that result is a
  // success.
  ASSERT_TRUE(result && *result);
  auto items = get_action_items(state, kDir).value().items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text, "new");
  EXPECT_TRUE(items[0].done);
}

TEST_F(SummaryCommands, StatusNeverFails) {
  EXPECT_EQ(answer_text(check_ollama_status(services)), R"({"available":true,"models":["llama3.1:8b"]})");
  // A server that answers with an error is still running, so it counts as available with no
  // models. Only the stopped server below is reported as not available.
  server.set_tags(Reply{500, "no list", "text/plain", {}, {}});
  EXPECT_EQ(answer_text(check_ollama_status(services)), R"({"available":true,"models":[]})");
  server.stop();
  // A server that is not there has to be noticed quickly, since a page waits for this answer.
  // Three seconds is the upper limit.
  const auto start = steady_clock::now();
  EXPECT_EQ(answer_text(check_ollama_status(services)), R"({"available":false,"models":[]})");
  EXPECT_LT(steady_clock::now() - start, seconds(3));
}

TEST_F(SummaryCommands, ThePagesReachThemThroughTheTable) {
  write_text(folder / "actions.json", R"({"items":[{"text":"a"}]})");
  // No table is passed here, unlike in the test of the claim, so the names and argument keys
  // checked are those of the dispatcher's own table.
  Dispatcher dispatcher(state, handle, DispatcherOptions{.pool_threads = 1});
  using testing::call;
  using testing::rejection;
  using testing::resolved;
  EXPECT_EQ(
      rejection(call(dispatcher, "toggle_action_item", std::string(R"({"dirName":")") + kDir + R"(","index":0})")),
      "invalid args `done` for command `toggle_action_item`: command toggle_action_item missing required key done");
  EXPECT_EQ(rejection(call(dispatcher, "toggle_action_item", R"({"index":0,"done":true})")),
            "invalid args `dirName` for command `toggle_action_item`: command toggle_action_item missing required key "
            "dirName");
  // The two calls with a missing argument left the file as it was, so the arguments are checked
  // before the command body runs.
  EXPECT_EQ(read_text(folder / "actions.json"), R"({"items":[{"text":"a"}]})");
  EXPECT_EQ(resolved(call(dispatcher, "toggle_action_item",
                          std::string(R"({"dirName":")") + kDir + R"(","index":0,"done":true})")),
            "null");
  EXPECT_EQ(resolved(call(dispatcher, "get_action_items", std::string(R"({"dirName":")") + kDir + R"("})")),
            R"({"items":[{"text":"a","done":true}],"model":"","generated_at":""})");
  // The folder has an actions file but no summary.txt, and the empty result reaches the page as
  // null.
  EXPECT_EQ(resolved(call(dispatcher, "get_summary", std::string(R"({"dirName":")") + kDir + R"("})")), "null");
  // The invalid name is refused before any request is made, so this call needs no services from
  // the test.
  EXPECT_EQ(rejection(call(dispatcher, "generate_summary", R"({"dirName":".."})")), "Invalid recording name: ..");
}

}  // namespace
}  // namespace kivo::commands
