/*
 * Checks how a recording name becomes a path below the recordings folder, and which text a refusal
 * shows. The resolving tests build a real folder tree in a temporary root, ask
 * resolve_recording_dir for a name and compare the path or the MergeError. Two refusals are kept
 * apart: InvalidName for a name or link that leads out of the folder, NotFound for a well-formed
 * name with nothing behind it. The last test needs no disk and pins the message texts.
 */
#include <gtest/gtest.h>

#include "storage/merging.h"
#include "storage/recording.h"
#include "support/test_support.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using K = MergeError::Kind;

// None of these names exists on the disk, yet the answer is InvalidName and not NotFound, so the
// form of a name is judged before its existence. Two dots in a row are refused anywhere, even in
// "a..b", which would not climb out.
TEST(ResolveRecordingDir, RefusesNamesThatCouldLeaveTheFolder) {
  TempDir root;
  fs::create_directories(root / kRecordingsDir / "2025-12-01_10-00-00_zoom");
  // The name with a NUL inside needs its length of 3 given: built from the plain literal it would
  // end at the NUL and become the valid name "a".
  const std::string refused[] = {"",     ".",       "..",       "a/b",       "a\\b",         "c:x",  "..a",
                                 "a..",  "a..b",    "../x",     std::string("a\0b", 3), "a\nb", "tab\there",
                                 "\x7f"};
  for (const auto& name : refused) {
    auto r = resolve_recording_dir(root.path(), name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), MergeError::make(K::InvalidName, name));
  }
  EXPECT_EQ(resolve_recording_dir(root.path(), "").error().to_string(), "Invalid recording name: ");
}

TEST(ResolveRecordingDir, ResolvesExistingNamesAndReportsMissingOnes) {
  TempDir root;
  fs::create_directories(root / kRecordingsDir / "a.b.c");
  fs::create_directories(root / kRecordingsDir / "Zoë");
  testing::write_text(root / kRecordingsDir / "plain-file", "x");
  // Single dots between letters are allowed, unlike the doubled ones above.
  EXPECT_EQ(*resolve_recording_dir(root.path(), "a.b.c"), root / kRecordingsDir / "a.b.c");
  EXPECT_EQ(*resolve_recording_dir(root.path(), "Zoë"), root / kRecordingsDir / "Zoë");
  // A plain file resolves as well, so success says that something exists under the name, not that
  // it is a folder.
  EXPECT_EQ(*resolve_recording_dir(root.path(), "plain-file"), root / kRecordingsDir / "plain-file");
  auto missing = resolve_recording_dir(root.path(), "2025-01-01_00-00-00");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Recording not found: 2025-01-01_00-00-00");
}

TEST(ResolveRecordingDir, RefusesLinksThatLeadElsewhere) {
  TempDir root;
  TempDir outside;
  fs::create_directories(root / kRecordingsDir / "real");
  fs::create_directory_symlink(outside.path(), root / kRecordingsDir / "escape");
  fs::create_directory_symlink(root / kRecordingsDir / "real" , root / kRecordingsDir / "alias-inside");
  // The name itself is well formed; it is refused for where the link ends, outside the recordings
  // folder.
  EXPECT_EQ(resolve_recording_dir(root.path(), "escape").error(), MergeError::make(K::InvalidName, "escape"));
  // A link to a sibling resolves to a folder whose parent is still the recordings folder.
  EXPECT_TRUE(resolve_recording_dir(root.path(), "alias-inside"));
  fs::create_directory_symlink(outside.path(), root / kRecordingsDir / "dangling-target");
  // With the target gone the link cannot be followed to a place, so the answer changes from
  // InvalidName to NotFound.
  fs::remove_all(outside.path());
  EXPECT_EQ(resolve_recording_dir(root.path(), "dangling-target").error().kind, K::NotFound);
}

TEST(MergeErrorText, EachKindShowsItsTextWithTheDetailUnchanged) {
  // The detail goes in as it is: " x " keeps both its spaces, which gives two spaces after the
  // colon.
  const std::pair<MergeError, std::string> cases[] = {
      {MergeError::make(K::TooFewRecordings), "Select at least two recordings to merge"},
      {MergeError::make(K::InvalidName, " x "), "Invalid recording name:  x "},
      {MergeError::make(K::NotFound, "n"), "Recording not found: n"},
      {MergeError::make(K::AlreadyMerged, "n"), "n is already part of a merged recording"},
      {MergeError::make(K::HasVideo, "n"), "n has screen video; merging video isn't supported yet"},
      {MergeError::make(K::StillRecording, "n"), "n is still recording"},
      {MergeError::make(K::NoDuration, "n"), "n has no duration (it may not have finished saving)"},
      {MergeError::make(K::MergedExists, "n_merged"), "A merged recording already exists: n_merged"},
      {MergeError::make(K::NotMerged, "n"), "n is not a merged recording"},
      {MergeError::make(K::InconsistentMerge, "n"),
       "Merged recording n has inconsistent merge data, so the merge can't be undone safely"},
      {MergeError::make(K::PartMissing, "n"), "Original recording n is missing, so the merge can't be undone safely"},
      {MergeError::make(K::StillProcessing, "n"), "n is still being processed \xE2\x80\x94 try again in a moment"},
      {MergeError::make(K::AudioFailed, "boom"), "Audio processing failed: boom"},
      {MergeError::make(K::FileError, "Permission denied (os error 13)"),
       "File error: Permission denied (os error 13)"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

}  // namespace
}  // namespace kivo
