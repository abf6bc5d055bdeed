/*
 * Runs the file helpers on real files, links, pipes and folders in temporary folders, and checks
 * both what a call returns and what it leaves on disk. Tables of readers, writers and cases put
 * the same demands on several helpers, so another one is covered by adding a row. Links lead to a
 * victim file, whose content must stay as it was, or to a name that does not exist, which shows
 * whether a call went through the link. Calls that could block on a pipe run under a three-second
 * limit. The expected system error texts and numbers are those of Linux.
 */
#include "platform/filesystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "platform/process.h"
#include "support/test_support.h"

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporaries) {
  testing::TempDir dir;
  ASSERT_TRUE(write_atomic(dir / "f.json", "one"));
  ASSERT_TRUE(write_atomic(dir / "f.json", "two"));
  EXPECT_EQ(*read_regular_file(dir / "f.json", files::kMetadataKind), "two");
  int count = 0;
  // The iterator lists names that begin with a dot too, so a leftover temporary would raise the
  // count above 1.
  for (auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++count;
  }
  EXPECT_EQ(count, 1);
  // A missing parent folder is reported as an error, not created on the way.
  auto missing_folder = write_atomic(dir / "no" / "f.json", "x");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(read_regular_file(dir / "none", files::kMetadataKind).error().to_string(),
            "No such file or directory (os error 2)");
}

TEST(Files, AtomicWriteClearsTemporariesOfInterruptedSavesOfTheSameTarget) {
  testing::TempDir dir;
  // A child that has ended and been waited for supplies the id of a process that no longer runs.
  // The id is read before the wait.
  auto ended = spawn({"true", {}});
  ASSERT_TRUE(ended);
  const std::string gone = std::to_string(ended->pid());
  ended->wait();
  const std::string me = std::to_string(current_process_id());
  struct Case {
    std::string name;
    bool removed;
  };
  // A temporary's name holds its target, its writer's process id and further parts. To be cleared
  // it must belong to the target being saved, have a known form and come from a writer that is
  // gone. Process 1 runs as long as the system does, so its row stands for a save in progress. Of
  // the two names with just two parts after tmp, the one ending in 123456 goes and the one ending
  // in 5eed stays.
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
  EXPECT_EQ(*read_regular_file(dir / "f.json", files::kMetadataKind), "new");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / (".f.json.tmp-" + gone + "-5eed-9")));
}

using namespace std::chrono_literals;

using testing::mode_of;
using testing::Victim;

// Opening a pipe for reading normally blocks until a writer appears, which would hang the caller,
// so each reader has to refuse it promptly. Links are followed here and judged by what they lead
// to: the one to the pipe is refused, the one to the file is read.
TEST(Files, EveryReaderRefusesWhatIsNotARegularFileWithoutWaitingOnIt) {
  testing::TempDir dir;
  testing::make_fifo(dir / "pipe");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "pipe", dir / "link-to-pipe");
  testing::write_text(dir / "real", "bytes");
  fs::create_symlink(dir / "real", dir / "link-to-real");
  struct Reader {
    const char* name;
    std::function<std::expected<std::string, IoError>(const fs::path&)> read;
  };
  // The helpers give back a string, a stream and a descriptor. Each is wrapped to return text, so
  // that one loop can check them all against the same cases.
  const Reader readers[] = {
      {"whole file", [](const fs::path& p) { return read_regular_file(p, files::kSettingsKind); }},
      {"stream",
       [](const fs::path& p) -> std::expected<std::string, IoError> {
         auto f = open_regular_for_reading(p);
         if (!f) return std::unexpected(f.error());
         char buf[16] = {};
         const std::size_t n = std::fread(buf, 1, sizeof buf, *f);
         std::fclose(*f);
         return std::string(buf, n);
       }},
      {"descriptor",
       [](const fs::path& p) -> std::expected<std::string, IoError> {
         auto fd = open_regular_descriptor_for_reading(p);
         if (!fd) return std::unexpected(fd.error());
         char buf[16] = {};
         const ssize_t n = ::read(*fd, buf, sizeof buf);
         ::close(*fd);
         // A failed read returns -1, which must not reach the cast, where it would become an
         // enormous length.
         return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
       }},
  };
  struct Case {
    const char* name;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {"pipe", "Not a regular file"},
      {"link-to-pipe", "Not a regular file"},
      {"folder", "Is a directory (os error 21)"},
      {"missing", "No such file or directory (os error 2)"},
      {"real", ""},
      {"link-to-real", ""},
  };
  for (const auto& r : readers) {
    for (const auto& c : cases) {
      std::expected<std::string, IoError> got;
      // Whether the call came back is checked before its result: a default std::expected holds an
      // empty string and would pass for a successful read.
      const bool answered = testing::returns_within(
          3s, [&] { got = r.read(dir / c.name); }, [&] { testing::release_fifo(dir / "pipe"); });
      ASSERT_TRUE(answered) << r.name << " waited on " << c.name;
      if (c.error.empty()) {
        ASSERT_TRUE(got) << r.name << " " << c.name << ": " << got.error().to_string();
        EXPECT_EQ(*got, "bytes");
      } else {
        ASSERT_FALSE(got) << r.name << " " << c.name;
        EXPECT_EQ(got.error().to_string(), c.error) << r.name << " " << c.name;
      }
    }
  }
}

TEST(Files, AWholeReadRefusesAFileLargerThanItsKindBeforeReadingIt) {
  testing::TempDir dir;
  // The limit itself is still allowed: 16 × 1024 = 16384 bytes are read, and 16385 are refused.
  constexpr files::WholeFile kSmall{"a test file", 16 * files::kKiB};
  testing::make_sparse_file(dir / "at-limit", 16 * files::kKiB);
  testing::make_sparse_file(dir / "over", 16 * files::kKiB + 1);
  // 4 × 2^30 = 4294967296 bytes is above the limit of every kind listed below. The cast comes
  // before the shift because the result does not fit in a 32-bit int.
  testing::make_sparse_file(dir / "huge.json", std::uint64_t{4} << 30);

  auto at_limit = read_regular_file(dir / "at-limit", kSmall);
  ASSERT_TRUE(at_limit) << at_limit.error().to_string();
  EXPECT_EQ(at_limit->size(), 16 * files::kKiB);

  auto over = read_regular_file(dir / "over", kSmall);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, IoErrorKind::Refused);
  EXPECT_EQ(over.error().to_string(),
            (dir / "over").string() + " is too large to read (16385 bytes; a test file is at most 16 KiB)");

  // Refused by its size alone: four gibibytes would take a minute and more to read.
  const std::pair<files::WholeFile, std::string> kinds[] = {
      {files::kSettingsKind, "a settings file is at most 1 MiB"},
      {files::kMetadataKind, "a recording's metadata is at most 4 MiB"},
      {files::kTranscriptKind, "a transcript is at most 16 MiB"},
      {files::kTranscriberOutputKind, "the transcriber's output is at most 256 MiB"},
      {files::kSummaryKind, "a summary is at most 4 MiB"},
      {files::kActionsKind, "an action list is at most 4 MiB"},
      {files::kLiveLinesKind, "a live transcript is at most 32 MiB"},
      {files::kLiveSuggestionsKind, "a live suggestions file is at most 32 MiB"},
      {files::kModelStampKind, "a model check record is at most 64 KiB"},
  };
  // The message quotes the limit, so each row also pins its value: changing a kind's limit means
  // changing its text here.
  for (const auto& [kind, limit] : kinds) {
    auto huge = read_regular_file(dir / "huge.json", kind);
    ASSERT_FALSE(huge) << kind.what;
    EXPECT_EQ(huge.error().to_string(),
              (dir / "huge.json").string() + " is too large to read (4294967296 bytes; " + limit + ")");
  }
}

TEST(Files, AWholeReadOfARecordingsFileRefusesALinkInItsPlace) {
  Victim victim;
  testing::TempDir dir;
  fs::create_symlink(victim.file, dir / "transcript.json");
  fs::create_directory(dir / "real");
  testing::write_text(dir / "real" / "transcript.json", "{}");
  fs::create_symlink(dir / "real", dir / "linked-folder");

  // Whether a link is refused depends on the kind asked for, not on the path: further down the
  // same path is read through the link as a settings file.
  auto linked = read_regular_file(dir / "transcript.json", files::kTranscriptKind);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, IoErrorKind::Refused);
  EXPECT_EQ(linked.error().to_string(),
            (dir / "transcript.json").string() + " is a link; a recording's files are read only as files of their own");
  // A dangling link is refused the same way, not taken for a missing file.
  fs::create_symlink(dir / "nowhere", dir / "actions.json");
  EXPECT_EQ(read_regular_file(dir / "actions.json", files::kActionsKind).error().kind, IoErrorKind::Refused);
  // Only the file's own place is judged: a folder on the way may be a link.
  EXPECT_EQ(*read_regular_file(dir / "linked-folder" / "transcript.json", files::kTranscriptKind), "{}");
  // Settings are the user's own to place: a link to them is followed.
  EXPECT_EQ(*read_regular_file(dir / "transcript.json", files::kSettingsKind), testing::read_text(victim.file));
  victim.expect_untouched();
}

TEST(Files, EveryWriterRefusesALinkInPlaceOfTheFileAndLeavesItsTargetAlone) {
  struct Writer {
    const char* name;
    std::function<std::expected<void, IoError>(const fs::path&)> open;
  };
  // Writes before closing, so that an opener which had followed the link would change the victim
  // and be noticed. It also reduces a stream to plain success or error, the form the descriptor
  // row returns.
  auto closing = [](std::expected<std::FILE*, IoError> f) -> std::expected<void, IoError> {
    if (!f) return std::unexpected(f.error());
    std::fputs("written", *f);
    std::fclose(*f);
    return {};
  };
  const Writer writers[] = {
      {"owner only", [&](const fs::path& p) { return closing(open_owner_only_for_writing(p)); }},
      {"writing", [&](const fs::path& p) { return closing(open_for_writing(p)); }},
      {"appending", [&](const fs::path& p) { return closing(open_for_appending(p)); }},
      {"descriptor",
       [](const fs::path& p) -> std::expected<void, IoError> {
         auto fd = open_descriptor_for_writing(p);
         if (!fd) return std::unexpected(fd.error());
         ::close(*fd);
         return {};
       }},
  };
  // Each writer gets its own victim and folder. In a shared one, the file "new" made by the first
  // writer would already exist for the second, and creating it would go untested.
  for (const auto& w : writers) {
    Victim victim;
    testing::TempDir dir;
    fs::create_symlink(victim.file, dir / "out");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    auto opened = w.open(dir / "out");
    ASSERT_FALSE(opened) << w.name;
    // Error 40 is ELOOP, which Linux reports when a file is opened with O_NOFOLLOW and the last
    // part of its path is a link.
    EXPECT_EQ(opened.error().to_string(), "Too many levels of symbolic links (os error 40)") << w.name;
    victim.expect_untouched();
    // An open that creates files would make the target of a dangling link if it followed it, so
    // both the refusal and the absence of "nowhere" are checked.
    EXPECT_FALSE(w.open(dir / "dangling")) << w.name;
    EXPECT_FALSE(fs::exists(dir / "nowhere")) << w.name;
    // A plain file is still written, and made when missing.
    testing::write_text(dir / "plain", "old content");
    EXPECT_TRUE(w.open(dir / "plain")) << w.name;
    EXPECT_TRUE(w.open(dir / "new")) << w.name;
    EXPECT_TRUE(fs::is_regular_file(dir / "new")) << w.name;
  }
}

// Opening a pipe for writing normally blocks until a reader appears, and here none does. The
// owner-only opener is not in this list.
TEST(Files, WritersOtherThanTheLiveFeedRefuseAPipeWithoutWaitingOnIt) {
  testing::TempDir dir;
  testing::make_fifo(dir / "pipe");
  const std::function<bool()> opens[] = {
      [&] { return open_for_writing(dir / "pipe").has_value(); },
      [&] { return open_for_appending(dir / "pipe").has_value(); },
      [&] { return open_descriptor_for_writing(dir / "pipe").has_value(); },
  };
  for (const auto& open : opens) {
    // Starts as true, so the check after the call passes only if the open ran and reported
    // failure.
    bool opened = true;
    ASSERT_TRUE(testing::returns_within(
        3s, [&] { opened = open(); }, [] {}));
    EXPECT_FALSE(opened);
  }
}

TEST(Files, AtomicWritePassesOverALinkPlantedAtItsTemporaryName) {
  Victim victim;
  testing::TempDir dir;
  testing::write_text(dir / "f.json", "old");
  // The name is asked for, not built by hand, so the test does not depend on its format. It must
  // lie in the target's own folder, since a rename can replace a file in one step only within one
  // filesystem.
  const fs::path planted = next_atomic_temp_path(dir / "f.json");
  ASSERT_EQ(planted.parent_path(), dir.path());
  fs::create_symlink(victim.file, planted);
  ASSERT_TRUE(write_atomic(dir / "f.json", "new"));
  victim.expect_untouched();
  // symlink_status looks at the name itself. With status, a link left in place of f.json would be
  // followed and could pass for a regular file.
  EXPECT_EQ(fs::symlink_status(dir / "f.json").type(), fs::file_type::regular);
  EXPECT_EQ(testing::read_text(dir / "f.json"), "new");
}

TEST(Files, AClaimedOutputIsAFreshEmptyFileOfOursWhateverStoodThere) {
  Victim victim;
  testing::TempDir dir;
  fs::create_symlink(victim.file, dir / "out.m4a");
  testing::make_fifo(dir / "pipe.m4a");
  testing::write_text(dir / "old.m4a", "stale");
  // The four names stand for a link, a pipe, a file with old content and nothing at all. Each must
  // end as an empty regular file, and the victim behind the link must keep its content.
  for (const char* name : {"out.m4a", "pipe.m4a", "old.m4a", "new.m4a"}) {
    ASSERT_TRUE(claim_output_file(dir / name)) << name;
    EXPECT_EQ(fs::symlink_status(dir / name).type(), fs::file_type::regular) << name;
    EXPECT_EQ(fs::file_size(dir / name), 0u) << name;
  }
  victim.expect_untouched();
}

TEST(Files, RenameWithoutReplacingLeavesAnExistingNameAlone) {
  testing::TempDir dir;
  testing::write_text(dir / "a", "a");
  testing::write_text(dir / "taken", "kept");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // A dangling link counts as a taken name, although fs::exists would call it absent. Both
  // refusals must also leave "a" where it is, because the rename to "free" still needs it.
  for (const char* name : {"taken", "dangling"}) {
    auto r = rename_without_replacing(dir / "a", dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, IoErrorKind::AlreadyExists) << name;
  }
  EXPECT_EQ(testing::read_text(dir / "taken"), "kept");
  ASSERT_TRUE(rename_without_replacing(dir / "a", dir / "free"));
  EXPECT_EQ(testing::read_text(dir / "free"), "a");
  EXPECT_FALSE(fs::exists(dir / "a"));
}

}  // namespace
}  // namespace kivo::platform
