#include "storage/finalising.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

TEST(ShortReason, KeepsTheLineThatSaysWhyAndDropsWhatWrapsIt) {
  struct Case {
    const char* detail;
    const char* reason;
  };
  const Case cases[] = {
      // A full disk, as ffmpeg's encode and copy tell it among their other lines.
      {"Capture failed: ffmpeg encoding failed: [aac @ 0x55d5c2e0] Qavg: 612; Error writing trailer of "
       "/r/.audio_mic.partial.m4a: No space left on device; Conversion failed!",
       "No space left on device"},
      {"Encoding failed: the video could not be made playable: ffmpeg could not write the copy: Error closing file "
       "/r/.video.partial.mp4: Disk quota exceeded",
       "Disk quota exceeded"},
      {"Capture failed: ffmpeg encoding failed: boom", "boom"},
      {"Capture failed: ffmpeg mixing failed: [aac @ 0x5555] Too many bits per frame; Conversion failed!",
       "Too many bits per frame"},
      {"audio_system.m4a lasts 1.0 s, _recording_system.wav 3.0 s",
       "audio_system.m4a lasts 1.0 s, _recording_system.wav 3.0 s"},
      {"Capture failed: Failed to run ffmpeg: program not found", "Failed to run ffmpeg: program not found"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(short_reason(c.detail), c.reason) << c.detail;

  // However long ffmpeg's line, the reason stays one short line.
  const std::string reason = short_reason("Capture failed: " + std::string(500, 'x'));
  EXPECT_LE(reason.size(), 124u);
  EXPECT_TRUE(reason.ends_with("\u2026"));

  // A reason of words is cut after a whole one: a word cut in two reads as another.
  std::string words = "Capture failed: ";
  for (int i = 0; i < 40; ++i) words += "processing ";
  const std::string cut = short_reason(words);
  EXPECT_LE(cut.size(), 124u);
  EXPECT_TRUE(cut.ends_with("processing\u2026")) << cut;
}

TEST(FailureSentences, TellsEachFailureInOneSentenceAndTheSameFailureOnce) {
  const std::string full =
      "Capture failed: ffmpeg encoding failed: Error writing trailer of x: No space left on device";
  const std::vector<FinishFailure> failures = {
      {"the system audio", "could not be encoded", full},
      {"the microphone audio", "could not be encoded", full},
      {"the mixed audio", "could not be encoded", full},
      {"the video", "could not be made playable", "ffmpeg ended with exit status: 1: Conversion failed!"},
      {"the microphone audio", "does not match its work file", "audio_mic.m4a lasts 0.5 s, _recording_mic.wav 2.5 s"},
  };
  EXPECT_EQ(failure_sentences(failures),
            "The system audio, the microphone audio and the mixed audio could not be encoded: No space left on "
            "device. The video could not be made playable: ffmpeg ended with exit status: 1: Conversion failed! The "
            "microphone audio does not match its work file: audio_mic.m4a lasts 0.5 s, _recording_mic.wav 2.5 s.");
  EXPECT_EQ(failure_sentences({}), "");
}

// What a failure says of the files: the machine's passing state and a helper ended from outside
// may pass; a helper's own message on the files, a crash and our time limit count against them.
TEST(MayPass, OnlyTroubleThatSaysNothingAboutTheFilesPasses) {
  struct Case {
    const char* detail;
    bool passes;
  };
  const Case cases[] = {
      // The machine, for a while.
      {"Capture failed: ffmpeg encoding failed: Error writing trailer of x: No space left on device", true},
      {"Encoding failed: ffmpeg could not write the copy: Error closing file /r/.video.partial.mp4: Disk quota "
       "exceeded",
       true},
      {"Capture failed: ffmpeg encoding failed: /r/_recording_mic.wav: Input/output error", true},
      {"Capture failed: ffmpeg encoding failed: /r/_recording_mic.wav: Permission denied", true},
      {"cannot create .video.partial.mp4: Permission denied (os error 13)", true},
      {"cannot create .video.partial.mp4: Read-only file system (os error 30)", true},
      {"Capture failed: ffmpeg encoding failed: [aac @ 0x55d5c2e0] Cannot allocate memory; Conversion failed!", true},
      {"Capture failed: ffmpeg encoding failed: Error opening input files: Too many open files", true},
      {"Capture failed: ffmpeg encoding failed: /r/_recording_mic.wav: Operation not permitted", true},
      // A helper that could not start, or was ended from outside.
      {"Capture failed: Failed to run ffmpeg: program not found", true},
      {"Capture failed: ffmpeg encoding failed: ffmpeg ended with signal: 9 (SIGKILL)", true},
      {"ffmpeg ended with signal: 15 (SIGTERM)", true},
      {"ffmpeg ended with signal: 2 (SIGINT)", true},
      {"ffmpeg ended with signal: 1 (SIGHUP)", true},
      {"ffmpeg ended with signal: 9", true},
      // A helper's crash on the files.
      {"ffmpeg ended with signal: 11 (SIGSEGV)", false},
      {"Capture failed: ffmpeg encoding failed: ffmpeg ended with signal: 6 (SIGABRT)", false},
      {"ffmpeg ended with signal: 7 (SIGBUS)", false},
      {"ffmpeg ended with signal: 11", false},
      {"ffmpeg ended with signal: 91", false},
      // The helper's own word on the files, our checks, our time limit.
      {"Capture failed: Failed to run ffmpeg: timed out after 7200 s", false},
      {"Capture failed: ffmpeg encoding failed: /r/_recording_mic.wav: Invalid data found when processing input",
       false},
      {"ffmpeg ended with exit status: 1: /r/.video.work.mp4: Invalid data found when processing input", false},
      {"Capture failed: ffmpeg encoding failed: boom", false},
      {"the copy is not a plain MP4 with its index first", false},
      {"audio_mic.m4a lasts 0.5 s, _recording_mic.wav 2.5 s", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_pass(c.detail), c.passes) << c.detail;
    const FinishFailure failure[] = {{"the video", "could not be made playable", c.detail}};
    EXPECT_EQ(counted_fault(failure).empty(), c.passes) << c.detail;
  }
}

// The same failure is the same at every run, wherever the helper's parts lived in memory.
TEST(CountedFault, TellsTheFailuresThatCountAndLeavesOutWhatDiffersBetweenRuns) {
  const std::vector<FinishFailure> run1 = {
      {"the system audio", "could not be encoded", "ffmpeg encoding failed: Error writing x: No space left on device"},
      {"the microphone audio", "could not be encoded", "ffmpeg encoding failed: [aac @ 0x55d5c2e0] Too many bits"},
  };
  const std::vector<FinishFailure> run2 = {
      {"the system audio", "could not be encoded", "ffmpeg encoding failed: Error writing x: No space left on device"},
      {"the microphone audio", "could not be encoded", "ffmpeg encoding failed: [aac @ 0x7f01aa00] Too many bits"},
  };
  EXPECT_EQ(counted_fault(run1),
            "the microphone audio could not be encoded: ffmpeg encoding failed: [aac @ 0x] Too many bits");
  EXPECT_EQ(counted_fault(run1), counted_fault(run2));
  EXPECT_EQ(counted_fault({}), "");
}

TEST(AfterFailure, CountsTheStartsThatFailedOnTheSameFilesAndGivesUpAfterSeveral) {
  const std::vector<FinishFailure> of_the_files = {{"the video", "could not be made playable", "boom"}};
  const std::vector<FinishFailure> passing = {{"the video", "could not be made playable", "No space left on device"}};
  std::optional<UnfinishedPart> record;
  // The stop's own attempt is told but not counted.
  record = after_failure(record, of_the_files, "v 10 1", false);
  EXPECT_EQ(record->failed_starts, 0u);
  EXPECT_EQ(record->reason, "The video could not be made playable: boom.");
  for (std::uint32_t start = 1; start <= kStartsBeforeGivingUp; ++start) {
    record = after_failure(record, of_the_files, "v 10 1", true);
    EXPECT_EQ(record->failed_starts, start);
    EXPECT_EQ(record->given_up, start == kStartsBeforeGivingUp);
    // A start whose failure may pass in between counts nothing, nor resets the count.
    if (start == 1) {
      record = after_failure(record, passing, "v 10 1", true);
      EXPECT_EQ(record->failed_starts, 1u);
      EXPECT_EQ(record->reason, "The video could not be made playable: No space left on device.");
    }
  }
  EXPECT_FALSE(worth_trying(record, "v 10 1"));
  // Other files are a fresh start.
  EXPECT_TRUE(worth_trying(record, "v 11 2"));
  record = after_failure(record, of_the_files, "v 11 2", true);
  EXPECT_EQ(record->failed_starts, 1u);
  EXPECT_FALSE(record->given_up);
  EXPECT_TRUE(worth_trying(std::nullopt, ""));
  // A record of a version that did not store the failure counts it anew.
  record = after_failure(UnfinishedPart{"x", 2, "v 11 2", false, ""}, of_the_files, "v 11 2", true);
  EXPECT_EQ(record->failed_starts, 1u);

  RecordingMetadata m = new_recording_metadata();
  record_attempt(m, FinishPart::Video, of_the_files, "v 10 1", true);
  ASSERT_TRUE(m.video_unfinished);
  EXPECT_FALSE(m.audio_unfinished);
  record_attempt(m, FinishPart::Video, {}, "", true);
  EXPECT_FALSE(m.video_unfinished) << "a finished part has nothing to tell";
}

// Only the same failure at start after start gives up: a crash once among other failures starts
// the count again, a crash at every start gives up as any failure of the files does.
TEST(AfterFailure, GivesUpOnlyOnTheSameFailureAtStartAfterStart) {
  auto failing = [](const char* detail) {
    return std::vector<FinishFailure>{{"the video", "could not be made playable", detail}};
  };
  const char* invalid =
      "ffmpeg ended with exit status: 1: /r/.video.work.mp4: Invalid data found when processing input";
  const char* crash = "ffmpeg ended with signal: 11 (SIGSEGV)";
  const char* full = "ffmpeg could not write the copy: No space left on device";
  struct Case {
    const char* name;
    std::vector<const char*> starts;
    std::uint32_t failed_starts;
    bool given_up;
  };
  const Case cases[] = {
      {"a crash at every start", {crash, crash, crash}, 3, true},
      {"the same failure with a full disk between", {crash, full, crash, full, crash}, 3, true},
      {"a crash once among other failures", {invalid, crash, invalid}, 1, false},
      {"failures that change at every start", {invalid, crash, invalid, crash, invalid, crash}, 1, false},
      {"a full disk at every start", {full, full, full, full}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<UnfinishedPart> record;
    for (const char* detail : c.starts) record = after_failure(record, failing(detail), "v 10 1", true);
    EXPECT_EQ(record->failed_starts, c.failed_starts);
    EXPECT_EQ(record->given_up, c.given_up);
    EXPECT_EQ(worth_trying(record, "v 10 1"), !c.given_up);
  }
}

TEST(WorkFilesSignature, ChangesWithTheFilesAndLeavesOutThoseNotThere) {
  testing::TempDir dir;
  const fs::path files[] = {dir / "_recording_system.wav", dir / "_recording_mic.wav"};
  EXPECT_EQ(work_files_signature(files), "");
  testing::write_text(files[1], "abc");
  const std::string one = work_files_signature(files);
  EXPECT_TRUE(one.starts_with("_recording_mic.wav 3 ")) << one;
  EXPECT_EQ(work_files_signature(files), one);
  testing::write_text(files[1], "abcd");
  EXPECT_NE(work_files_signature(files), one);
}

}  // namespace
}  // namespace kivo
