/*
 * Builds real folders in a fresh TempDir, runs scan_recordings on its path and checks which
 * folders come back, in which order and with what metadata. make_recording lays out the input and
 * names() reduces the result to folder names, so order can be compared as a plain list. The cases
 * go from a missing folder, through skipped entries and unusable metadata, to a path that cannot
 * be listed.
 */
#include "storage/recording.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Passing no time leaves the folder without a metadata file. detected_app is set to the folder
// name so a test can tell whose metadata an entry carries.
void make_recording(const fs::path& root, const std::string& name, std::optional<time::Instant> created) {
  fs::create_directories(root / kRecordingsDir / name);
  if (created) {
    RecordingMetadata m;
    m.created = *created;
    m.detected_app = name;
    ASSERT_TRUE(save_recording_metadata(m, root / kRecordingsDir / name / kMetadataFile));
  }
}

std::vector<std::string> names(const std::vector<RecordingEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.path.filename().string());
  return out;
}

TEST(ScanRecordings, NoRecordingsFolderListsNothing) {
  TempDir root;
  auto list = scan_recordings(root.path());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST(ScanRecordings, NewestFirstAndSkipsWhatIsNotARecording) {
  TempDir root;
  TempDir elsewhere;
  auto t0 = time::Instant{} + std::chrono::seconds{1765000000};
  make_recording(root.path(), "2025-12-01_10-00-00", t0);
  // One microsecond is enough to sort first; comparing whole seconds would make this a tie with
  // t0.
  make_recording(root.path(), "later-by-1us", t0 + std::chrono::microseconds{1});
  make_recording(root.path(), "any name at all", t0 - std::chrono::hours{1});
  // The newest of all, so it would head the list if the .tmp ending were not skipped. UPPER.TMP
  // and a.tmp.b are listed, so the match is case-sensitive and looks at the end only.
  make_recording(root.path(), "x_merged.tmp", t0 + std::chrono::hours{1});
  make_recording(root.path(), "UPPER.TMP", t0 - std::chrono::hours{2});
  make_recording(root.path(), "a.tmp.b", t0 - std::chrono::hours{3});
  testing::write_text(root / kRecordingsDir / "file.txt", "x");
  // The link leads to a real folder, so a check that follows links would list it.
  fs::create_directory_symlink(elsewhere.path(), root / kRecordingsDir / "link");
  auto list = scan_recordings(root.path());
  ASSERT_TRUE(list);
  EXPECT_EQ(names(*list), (std::vector<std::string>{"later-by-1us", "2025-12-01_10-00-00", "any name at all",
                                                    "UPPER.TMP", "a.tmp.b"}));
  EXPECT_EQ((*list)[0].path, root / kRecordingsDir / "later-by-1us");
  EXPECT_EQ((*list)[0].metadata.detected_app, "later-by-1us");
}

TEST(ScanRecordings, FolderWithoutUsableMetadataIsListedFirstWithAFreshRecord) {
  TempDir root;
  auto t0 = time::Instant{} + std::chrono::seconds{1765000000};
  make_recording(root.path(), "good", t0);
  make_recording(root.path(), "no-file", std::nullopt);
  make_recording(root.path(), "no-gaps", std::nullopt);
  // Well-formed JSON that lacks other fields. Its time equals t0, so taking it over would fail the
  // check against `before`.
  const std::string broken = "{\"version\": 1, \"created\": \"2025-12-06T05:46:40Z\"}";
  testing::write_text(root / kRecordingsDir / "no-gaps" / kMetadataFile, broken);
  auto before = time::now_utc();
  auto list = scan_recordings(root.path());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(names(*list).back(), "good");
  for (int i = 0; i < 2; ++i) {
    EXPECT_GE((*list)[i].metadata.created, before);
    EXPECT_FALSE((*list)[i].metadata.detected_app);
    EXPECT_FALSE((*list)[i].metadata.duration_seconds);
  }
  // The fresh record lives only in the result: the scan neither creates a missing file nor
  // overwrites an unusable one.
  EXPECT_FALSE(fs::exists(root / kRecordingsDir / "no-file" / kMetadataFile));
  EXPECT_EQ(testing::read_text(root / kRecordingsDir / "no-gaps" / kMetadataFile), broken);
}

TEST(ScanRecordings, EqualTimesKeepListingOrderAndDeletedFoldersDisappear) {
  TempDir root;
  auto t0 = time::Instant{} + std::chrono::seconds{1765000000};
  for (auto n : {"a", "b", "c"}) make_recording(root.path(), n, t0);
  auto first = scan_recordings(root.path());
  std::vector<std::string> listed;
  // Directory order is unspecified, so the expected order is read from disk instead of assumed to
  // be a, b, c.
  for (fs::directory_iterator it(root / kRecordingsDir), end; it != end; ++it) {
    listed.push_back(it->path().filename().string());
  }
  EXPECT_EQ(names(*first), listed);
  fs::remove_all(root / kRecordingsDir / "b");
  EXPECT_EQ(scan_recordings(root.path())->size(), 2u);
}

TEST(ScanRecordings, UnlistableFolderIsAnError) {
  TempDir root;
  // A plain file in the folder's place gives ENOTDIR, which is 20 on Linux. A missing folder, by
  // contrast, is an empty list.
  testing::write_text(root / kRecordingsDir, "not a folder");
  auto list = scan_recordings(root.path());
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().to_string().find("(os error 20)"), std::string::npos);
}

}  // namespace
}  // namespace kivo
