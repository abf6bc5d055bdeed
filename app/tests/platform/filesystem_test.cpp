#include "platform/filesystem.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/test_support.h"
#include "util/files.h"

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporaries) {
  testing::TempDir dir;
  ASSERT_TRUE(write_atomic(dir / "f.json", "one"));
  ASSERT_TRUE(write_atomic(dir / "f.json", "two"));
  EXPECT_EQ(*files::read_file(dir / "f.json"), "two");
  int count = 0;
  for (auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++count;
  }
  EXPECT_EQ(count, 1);
  auto missing_folder = write_atomic(dir / "no" / "f.json", "x");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(files::read_file(dir / "none").error().to_string(), "No such file or directory (os error 2)");
}

TEST(Files, AtomicWriteClearsTemporariesOfInterruptedSavesOfTheSameTarget) {
  testing::TempDir dir;
  auto ended = spawn({"true", {}});
  ASSERT_TRUE(ended);
  const std::string gone = std::to_string(ended->pid());
  ended->wait();
  const std::string me = std::to_string(current_process_id());
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {".f.json.tmp-" + gone + "-5eed-4", true},   // its process has ended
      {".f.json.tmp-" + me + "-0-1", true},        // an earlier process that had our id
      {".f.json.tmp-17-123456", true},             // from before temporaries named their writer
      {".f.json.tmp-1-5eed-4", false},             // its process still runs: a save in progress
      {".g.json.tmp-" + gone + "-5eed-4", false},  // another file's
      {".f.json.tmp-" + gone + "-5eed", false},    // not a name we make
      {".f.json.bak", false},
  };
  for (const auto& c : cases) testing::write_text(dir / c.name, "left");
  fs::create_directory(dir / (".f.json.tmp-" + gone + "-5eed-9"));  // only files are ours to clear

  ASSERT_TRUE(write_atomic(dir / "f.json", "new"));
  EXPECT_EQ(*files::read_file(dir / "f.json"), "new");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / (".f.json.tmp-" + gone + "-5eed-9")));
}

}  // namespace
}  // namespace kivo::platform
