// The transcript commands through the dispatcher, on a real storage folder and a queue whose
// program probe and worker are the test's.
#include "commands/transcript.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app.h"
#include "commands/call.h"
#include "storage/recording.h"
#include "storage/transcript.h"
#include "support/fake_app_handle.h"
#include "support/test_support.h"
#include "transcription/queue.h"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using kivo::testing::FakeAppHandle;
using kivo::testing::read_text;
using kivo::testing::TempDir;
using kivo::testing::write_text;
using testing::call;
using testing::rejection;
using testing::resolved;

// Drives the transcript commands by name and JSON arguments, as the pages do, and checks the
// answer, the files in the folder and the events sent. Each test gets its own storage folder,
// models folder, state and queue, so nothing one test writes or queues is seen by the next.
class TranscriptCommands : public ::testing::Test {
 protected:
  // The members' own initialisers have run by now, so the folders, the probe's answer and the app
  // handle exist. The queue goes into the state before the dispatcher is built over it, so the
  // commands and the tests work on the same queue.
  TranscriptCommands() {
    AppConfig config;
    config.storage_dir = storage.path();
    state = std::make_shared<AppState>(config);
    transcription::QueueEnvironment env;
    // The probe runs on a detached thread of the queue's that may outlive the test: it shares the
    // answer rather than reading the fixture.
    env.probe_program = [program = program] { return program->load(); };
    // The worker function is dropped without being run, so the number of jobs and the "queued"
    // state stay fixed for the tests to check.
    env.start_thread = [](std::function<void()>) {};  // jobs stay queued
    queue = transcription::new_transcription_queue(models.path(), "en", "base", "whisper", std::nullopt, env);
    state->transcription_queue = queue;
    dispatcher = std::make_unique<Dispatcher>(state, app);
    fs::create_directories(folder);
  }
  // A failed ASSERT leaves only this helper: the calling test is marked failed but still runs on.
  void write_transcript(const transcription::TranscriptOutput& t) {
    ASSERT_TRUE(transcription::write_transcript_files(folder, t));
  }
  // A few bytes under the name of the "base" model are enough for the queue to count it as
  // downloaded. Until a test calls this, transcribe_recording is refused even though the probe
  // says yes.
  void install_model() {
    fs::create_directories(models / "models");
    write_text(models / "models" / "ggml-base.bin", "model");
  }

  // Members are destroyed in reverse order, so both folders outlive the dispatcher, the queue and
  // the state that use them. The folder path below is built from this one and has to stay after
  // it.
  TempDir storage;
  TempDir models;
  // Atomic because a test may change the answer while the probe's thread reads it.
  std::shared_ptr<std::atomic<bool>> program = std::make_shared<std::atomic<bool>>(true);
  fs::path folder = storage / kRecordingsDir / "rec";
  std::shared_ptr<AppState> state;
  std::shared_ptr<transcription::TranscriptionQueue> queue;
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
  std::unique_ptr<Dispatcher> dispatcher;
};

// No folder and a folder without a transcript both give a successful null, not an error. The JSON
// used next has no segments at all and still comes back, keys sorted at each level: this command
// asks only for readable JSON, not for a transcript's shape.
TEST_F(TranscriptCommands, GetTranscriptAnswersNullWithoutOneTheFileSortedOrTheParserText) {
  EXPECT_EQ(resolved(call(*dispatcher, "get_transcript", R"({"dirName":"missing"})")), "null");
  EXPECT_EQ(resolved(call(*dispatcher, "get_transcript", R"({"dirName":"rec"})")), "null");
  write_text(folder / transcription::kTranscriptJsonFile, R"({"zeta":1,"alpha":{"b":2,"a":1}})");
  EXPECT_EQ(resolved(call(*dispatcher, "get_transcript", R"({"dirName":"rec"})")),
            R"({"alpha":{"a":1,"b":2},"zeta":1})");
  write_text(folder / transcription::kTranscriptJsonFile, "{not json");
  auto broken = call(*dispatcher, "get_transcript", R"({"dirName":"rec"})");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().empty());
}

TEST_F(TranscriptCommands, ATranscriptThatCannotBeReadSaysWhyAndIsKeptWhenANewOneIsWritten) {
  // The brackets balance, so the depth alone is what gets this text refused.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string cases[] = {
      R"({"segments":)" + deep + "}",                                                          // nested too deep
      "{\"segments\":[],\"language\":\"\xff\",\"model\":\"base\"}",                            // not UTF-8
      R"({"segments":[{"start":0,"end":1,"text":"\ud800"}],"language":"en","model":"base"})",  // lone surrogate
      "\xef\xbb\xbf{\"segments\":[],\"language\":\"en\",\"model\":\"base\"}",                  // byte-order mark
      R"({"segments":[{"start":1e999,"end":1,"text":"x"}],"language":"en","model":"base"})",   // out of range
  };
  for (const auto& bad : cases) {
    // Without this, the file kept by the previous case would still hold the name, and the new one
    // would be put aside under a numbered name instead. On the first pass there is nothing to
    // remove, which is no error.
    fs::remove(folder / "transcript.json.invalid");
    write_text(folder / transcription::kTranscriptJsonFile, bad);
    auto answer = call(*dispatcher, "get_transcript", R"({"dirName":"rec"})");
    ASSERT_FALSE(answer) << bad;
    EXPECT_FALSE(answer.error().empty()) << bad;

    // Writing over an unreadable transcript first moves it aside, byte for byte, and the new one
    // then reads normally.
    ASSERT_TRUE(transcription::write_transcript_files(folder, {{{0.0, 1.0, "new", "you"}}, "en", "base"}));
    EXPECT_EQ(read_text(folder / "transcript.json.invalid"), bad);
    EXPECT_TRUE(call(*dispatcher, "get_transcript", R"({"dirName":"rec"})")) << bad;
  }
  // A second unreadable one never replaces the first kept aside.
  write_text(folder / transcription::kTranscriptJsonFile, "{");
  ASSERT_TRUE(transcription::write_transcript_files(folder, {{{0.0, 1.0, "newer", "you"}}, "en", "base"}));
  // The last case of the loop is still here, as nothing removed it after the final pass.
  EXPECT_EQ(read_text(folder / "transcript.json.invalid"), cases[4]);
  EXPECT_EQ(read_text(folder / "transcript.json.invalid-2"), "{");
}

// Values survive while their spelling may not: 2.50 comes back as 2.5 and 1e-2 as 0.01, but 61
// stays a whole number and 0.0 keeps its fraction. The null speaker and the extra "confidence"
// field are kept too.
TEST_F(TranscriptCommands, GetTranscriptKeepsEveryTextAndNumberAsTheFileHoldsThem) {
  write_text(folder / transcription::kTranscriptJsonFile,
             "{\n  \"segments\": [\n    {\n      \"start\": 0.0,\n      \"end\": 2.50,\n"
             "      \"text\": \"\\\"Déjà vu\\\" — ✓ 😀\\n\\u0007\",\n      \"speaker\": \"Speaker 2\",\n"
             "      \"confidence\": 1e-2\n    },\n    {\"start\": 61, \"end\": 62.125, \"text\": \"\", "
             "\"speaker\": null}\n  ],\n  \"language\": \"en\",\n  \"model\": \"base\"\n}");
  EXPECT_EQ(resolved(call(*dispatcher, "get_transcript", R"({"dirName":"rec"})")),
            "{\"language\":\"en\",\"model\":\"base\",\"segments\":["
            "{\"confidence\":0.01,\"end\":2.5,\"speaker\":\"Speaker 2\",\"start\":0.0,"
            "\"text\":\"\\\"Déjà vu\\\" — ✓ 😀\\n\\u0007\"},"
            "{\"end\":62.125,\"speaker\":null,\"start\":61,\"text\":\"\"}]}");
  // Cut short, it is refused in the reader's words, with the place.
  write_text(folder / transcription::kTranscriptJsonFile, "{\"segments\": [\n  {\"start\": 1");
  auto cut = call(*dispatcher, "get_transcript", R"({"dirName":"rec"})");
  ASSERT_FALSE(cut);
  // The second line is two spaces and the eleven characters of {"start": 1, so the text ends at
  // column 13.
  EXPECT_EQ(cut.error(), "EOF while parsing an object at line 2 column 13");
}

TEST_F(TranscriptCommands, InvalidNamesTouchNothing) {
  // The second name reaches the JSON as two backslashes and is decoded to one, which is why the
  // expected message is adjusted below. The empty name leaves nothing after the colon.
  for (const char* name : {"..", "a\\\\b", "a/b", "x:y", ""}) {
    const std::string args = std::string(R"({"dirName":")") + name + R"(","oldName":"a","newName":"b"})";
    std::string shown = name;
    if (shown == "a\\\\b") shown = "a\\b";
    for (const char* command : {"get_transcript", "rename_speaker", "transcribe_recording"}) {
      EXPECT_EQ(rejection(call(*dispatcher, command, args)), "Invalid recording name: " + shown) << command;
    }
  }
  // transcribe_recording is among the commands tried, so this shows that a bad name is refused
  // before any status is announced.
  EXPECT_TRUE(app->events().empty());
}

TEST_F(TranscriptCommands, ARenameThereAndBackLeavesBothFilesByteIdentical) {
  // The third segment has no speaker: its text line carries no name, and neither rename may give
  // it one.
  write_transcript(
      {{{0.0, 1.5, "Hello.", "You"}, {2.0, 3.0, "Hi.", "Speaker 1"}, {3.0, 4.0, "Gap", std::nullopt}}, "en", "base"});
  const std::string json_before = read_text(folder / transcription::kTranscriptJsonFile);
  const std::string text_before = read_text(folder / transcription::kTranscriptTextFile);
  EXPECT_EQ(resolved(call(*dispatcher, "rename_speaker", R"({"dirName":"rec","oldName":"Speaker 1","newName":"Ann"})")),
            "null");
  EXPECT_EQ(read_text(folder / transcription::kTranscriptTextFile),
            "[00:00] You: Hello.\n[00:02] Ann: Hi.\n[00:03] Gap\n");
  EXPECT_EQ(resolved(call(*dispatcher, "rename_speaker", R"({"dirName":"rec","oldName":"Ann","newName":"Speaker 1"})")),
            "null");
  EXPECT_EQ(read_text(folder / transcription::kTranscriptJsonFile), json_before);
  EXPECT_EQ(read_text(folder / transcription::kTranscriptTextFile), text_before);
  // Exact match only: "you" is not "You".
  EXPECT_EQ(resolved(call(*dispatcher, "rename_speaker", R"({"dirName":"rec","oldName":"you","newName":"Me"})")),
            "null");
  EXPECT_EQ(read_text(folder / transcription::kTranscriptJsonFile), json_before);
}

TEST_F(TranscriptCommands, RenameWithoutATranscriptSaysItCouldNotReadIt) {
  auto r = call(*dispatcher, "rename_speaker", R"({"dirName":"rec","oldName":"a","newName":"b"})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to read transcript: ")) << r.error();
  // Valid JSON, and get_transcript would return it, but a rename needs the full transcript and
  // this one lacks its language and model. The differing prefixes tell an unreadable file from an
  // unusable one.
  write_text(folder / transcription::kTranscriptJsonFile, R"({"segments":[]})");
  r = call(*dispatcher, "rename_speaker", R"({"dirName":"rec","oldName":"a","newName":"b"})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to parse transcript: ")) << r.error();
}

TEST_F(TranscriptCommands, TranscribeRecordingQueuesEachAskOrSaysWhyNot) {
  // No model is installed yet either, so this answer also shows that the recording is looked for
  // before the engine is.
  EXPECT_EQ(rejection(call(*dispatcher, "transcribe_recording", R"({"dirName":"gone"})")), "Recording not found: gone");
  EXPECT_EQ(rejection(call(*dispatcher, "transcribe_recording", R"({"dirName":"rec"})")), kTranscriptionUnavailable);
  install_model();
  EXPECT_EQ(resolved(call(*dispatcher, "transcribe_recording", R"({"dirName":"rec"})")), "null");
  // A second ask for the same recording is not folded into the first: it adds its own job and its
  // own event.
  EXPECT_EQ(resolved(call(*dispatcher, "transcribe_recording", R"({"dirName":"rec"})")), "null");
  auto events = app->events_named("transcription-status");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload.dump(), R"({"dir_name":"rec","status":"queued","error":null})");
  {
    // The lock is held just for the count and released at the end of this block, before the next
    // command asks the queue for its state.
    std::lock_guard g(queue->jobs()->mutex);
    EXPECT_EQ(queue->jobs()->jobs.size(), 2u);
  }
  EXPECT_EQ(resolved(call(*dispatcher, "get_recording_transcription_state", R"({"dirName":"rec"})")),
            R"({"status":"queued","progress":"Queued"})");
  // A name with neither a folder nor a job is answered with nulls, not refused.
  EXPECT_EQ(resolved(call(*dispatcher, "get_recording_transcription_state", R"({"dirName":"other"})")),
            R"({"status":null,"progress":null})");
}

TEST_F(TranscriptCommands, WhatTheLibraryDoesNotListIsNoRecordingHere) {
  // A merge's staging folder and a link to a recording: neither is listed, so neither is read.
  const fs::path staging = storage / kRecordingsDir / "rec_merged.tmp";
  fs::create_directories(staging);
  // The staging folder gets a readable transcript, and the link leads to one, so the null below
  // cannot come from a missing file. The model is installed for the same reason: the refusal to
  // transcribe must be about the recording.
  write_text(staging / transcription::kTranscriptJsonFile, R"({"segments":[],"language":"en","model":"base"})");
  fs::create_directory_symlink(folder, storage / kRecordingsDir / "rec-link");
  write_transcript({{{0.0, 1.0, "Hello.", "you"}}, "en", "base"});
  install_model();
  for (std::string name : {"rec_merged.tmp", "rec-link"}) {
    SCOPED_TRACE(name);
    const std::string args = R"({"dirName":")" + name + R"(","oldName":"you","newName":"Me"})";
    EXPECT_EQ(resolved(call(*dispatcher, "get_transcript", args)), "null");
    EXPECT_TRUE(rejection(call(*dispatcher, "rename_speaker", args)).starts_with("Failed to read transcript: "));
    EXPECT_EQ(rejection(call(*dispatcher, "transcribe_recording", args)), "Recording not found: " + name);
  }
  // The link's target was not renamed through it. The speaker stored as "you" is written as "You"
  // in the text file.
  EXPECT_EQ(read_text(folder / transcription::kTranscriptTextFile), "[00:00] You: Hello.\n");
  EXPECT_TRUE(app->events().empty());
}

TEST_F(TranscriptCommands, TranscriptionStatusReportsTheEngineAndModel) {
  *program = false;
  transcription::QueueSettings s = queue->settings();
  // With this engine the status names SpeechAnalyzer as the model, although the queue was set up
  // with "base".
  s.transcription_engine = "apple-speech";
  queue->update_settings(s);
  EXPECT_EQ(resolved(call(*dispatcher, "get_transcription_status")),
            R"({"available":false,"engine":"apple-speech","model":"SpeechAnalyzer","model_downloaded":false})");
  *program = true;
  install_model();
  // The settings still ask for apple-speech, but now that the probe succeeds and the model file
  // exists, the status reports whisper with its own model.
  queue->update_settings(s);
  EXPECT_EQ(resolved(call(*dispatcher, "get_transcription_status")),
            R"({"available":true,"engine":"whisper","model":"base","model_downloaded":true})");
}

}  // namespace
}  // namespace kivo::commands
