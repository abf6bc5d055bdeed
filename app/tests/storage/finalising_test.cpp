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

TEST(MayPass, OnlyTroubleThatSaysNothingAboutTheFiles) {
  struct Case {
    const char* detail;
    bool passes;
  };
  const Case cases[] = {
      {"Capture failed: ffmpeg encoding failed: Error writing trailer of x: No space left on device", true},
      {"Capture failed: Failed to run ffmpeg: program not found", true},
      {"ffmpeg ended with signal: 9 (SIGKILL)", true},
      {"Capture failed: Failed to run ffmpeg: timed out after 7200 s", false},
      {"Capture failed: ffmpeg encoding failed: boom", false},
      {"the copy is not a plain MP4 with its index first", false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_pass(c.detail), c.passes) << c.detail;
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

  RecordingMetadata m = new_recording_metadata();
  record_attempt(m, FinishPart::Video, of_the_files, "v 10 1", true);
  ASSERT_TRUE(m.video_unfinished);
  EXPECT_FALSE(m.audio_unfinished);
  record_attempt(m, FinishPart::Video, {}, "", true);
  EXPECT_FALSE(m.video_unfinished) << "a finished part has nothing to tell";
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
