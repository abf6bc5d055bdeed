/*
 * Covers the way from a media request to a file: reading the range header, decoding the path,
 * checking the token and the file's place, and naming its content type. The fixture builds a
 * storage root with recordings, files beside that root, a link in each direction and a named pipe.
 * Its resolve helper joins a token and an encoded path into a request target. Refusals come in two
 * kinds, WrongToken and NotServed, and the tests check which one is given.
 */
#include "shell/media_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using Kind = RangeAnswer::Kind;

TEST(MediaRange, AnswersEachRangeForm) {
  // Positions count from 0 and last is included, so 0-99 means 100 bytes. An end past the file is
  // cut to size - 1: with 1000 bytes, 500-5000 gives 500 to 999. A suffix counts from the end, so
  // -5 starts at 1000 - 5 = 995. A start at or beyond the size is unsatisfiable, while a reversed,
  // multiple, malformed or differently named range is answered with the whole file.
  struct Case {
    std::optional<std::string> header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first, last;
  } cases[] = {
      {std::nullopt, 1000, Kind::Whole, 0, 0},
      {"bytes=0-99", 1000, Kind::Partial, 0, 99},
      {"bytes=990-", 1000, Kind::Partial, 990, 999},
      {"bytes=500-5000", 1000, Kind::Partial, 500, 999},
      {"bytes=-5", 1000, Kind::Partial, 995, 999},
      {"bytes=-5000", 1000, Kind::Partial, 0, 999},
      {"bytes=999-999", 1000, Kind::Partial, 999, 999},
      {"bytes=1000-", 1000, Kind::Unsatisfiable, 0, 0},
      {"bytes=2000-3000", 1000, Kind::Unsatisfiable, 0, 0},
      {"bytes=-0", 1000, Kind::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},
      {"bytes=5-2", 1000, Kind::Whole, 0, 0},
      {"bytes=0-1,5-6", 1000, Kind::Whole, 0, 0},
      {"items=0-1", 1000, Kind::Whole, 0, 0},
      {"bytes=a-b", 1000, Kind::Whole, 0, 0},
      {"bytes=+1-2", 1000, Kind::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    auto a = parse_range(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, c.size);
    EXPECT_EQ(a.kind, c.kind) << c.header.value_or("(none)");
    // The other kinds have no bounds to compare; their zeros in the table are fillers.
    if (c.kind == Kind::Partial) {
      EXPECT_EQ(a.first, c.first) << *c.header;
      EXPECT_EQ(a.last, c.last) << *c.header;
    }
  }
}

TEST(MediaPaths, DecodesPercentEscapesAndRefusesBrokenOnes) {
  EXPECT_EQ(percent_decode("/a%20b/%C3%A9"), "/a b/\xC3\xA9");
  // Hex digits count in either case, and decoding can itself produce a step upwards, so a path has
  // to be judged after decoding.
  EXPECT_EQ(percent_decode("%2e%2E%2f"), "../");
  EXPECT_FALSE(percent_decode("%2"));
  EXPECT_FALSE(percent_decode("%zz"));
  // A zero byte would end the path early in C file calls, so the name checked and the name opened
  // could differ.
  EXPECT_FALSE(percent_decode("a%00b"));
  EXPECT_EQ(percent_encode_path("/Kivo/recordings/2025 call/ü.m4a"), "/Kivo/recordings/2025%20call/%C3%BC.m4a");
}

class MediaTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "recordings" / "call" / "deeper");
    testing::write_text(root / "recordings" / "call" / "audio.m4a", "m4a");
    testing::write_text(root / "recordings" / "call" / "video.mp4", "mp4");
    testing::write_text(root / "recordings" / "call" / "_recording_mic.wav", "wav");
    testing::write_text(root / "recordings" / "call" / "transcript.json", "{}");
    testing::write_text(root / "recordings" / "call" / "deeper" / "audio.m4a", "m4a");
    testing::write_text(root / "recordings" / "loose.m4a", "m4a");
    testing::write_text(root / "stray.m4a", "m4a");
    testing::write_text(tmp / "secret.txt", "secret");
    fs::create_directories(tmp / "Kivo2");
    // The file really exists, so its refusal below cannot be put down to a missing file.
    testing::write_text(tmp / "Kivo2" / "neighbour.m4a", "x");
    // This link lies inside the root and leads out; the next lies outside and leads in. Together
    // they show that the file a link points to decides, not where the link lies.
    fs::create_symlink(tmp / "secret.txt", root / "recordings" / "call" / "link.m4a");
    fs::create_symlink(root / "recordings" / "call" / "audio.m4a", tmp / "inward.m4a");
    // Opening a pipe for reading can block until a writer comes, so a media extension alone must
    // not be enough.
    ASSERT_EQ(::mkfifo((root / "recordings" / "call" / "pipe.m4a").c_str(), 0600), 0);
  }
  std::expected<fs::path, MediaRefusal> resolve(const std::string& encoded) {
    // The slash before the path is added here, so callers pass encoded paths without their leading
    // slash, which they cut off with substr(1).
    return resolve_media_target("/tok/" + encoded, "tok", root);
  }
  testing::TempDir tmp;
  // Must stay below tmp: members are initialised in the order they are declared, and root is built
  // from tmp.
  fs::path root = tmp / "Kivo";
};

TEST_F(MediaTargets, ServesOnlyMediaFilesDirectlyInsideARecordingsFolder) {
  const std::string r = percent_encode_path(root.string()).substr(1);
  auto good = resolve(r + "/recordings/call/audio.m4a");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, root / "recordings" / "call" / "audio.m4a");
  // The query and fragment are not part of the file's name and must not get in the way of finding
  // it.
  EXPECT_TRUE(resolve(r + "/recordings/call/audio.m4a?t=1#x"));
  EXPECT_TRUE(resolve(r + "/recordings/call/../call/audio.m4a"));
  EXPECT_TRUE(resolve(r + "/recordings/call/video.mp4"));
  EXPECT_TRUE(resolve(r + "/recordings/call/_recording_mic.wav"));

  // The entries cover leaving the root, plainly or through escapes, a link leading out, things
  // that are not regular files, missing files, broken escapes, a type that is not media and the
  // wrong folder depth. With 2 added to the root's name the path points into Kivo2, which shares
  // the root's leading characters but is another folder.
  const std::string refused[] = {
      r + "/../secret.txt",
      r + "/recordings/%2e%2e/%2e%2e/../secret.txt",
      r + "%2f..%2f" + "secret.txt",
      r + "/recordings/call/link.m4a",
      r + "/recordings/call",
      r + "",
      r + "/recordings/call/pipe.m4a",
      r + "/recordings/call/missing.m4a",
      r + "2/neighbour.m4a",
      "etc/passwd",
      "relative/path",
      r + "/recordings/call/audio.m4a%00",
      r + "/recordings/call/audio.m4a%",
      r + "/recordings/call/transcript.json",
      r + "/recordings/call/deeper/audio.m4a",
      r + "/recordings/loose.m4a",
      r + "/stray.m4a",
  };
  for (const auto& t : refused) {
    auto got = resolve(t);
    EXPECT_FALSE(got) << t << " -> " << (got ? got->string() : "");
    if (!got) {
      EXPECT_EQ(got.error(), MediaRefusal::NotServed) << t;
    }
  }
  // A link from outside into the root names a file under the root.
  EXPECT_TRUE(resolve(percent_encode_path((tmp / "inward.m4a").string()).substr(1)));
}

TEST_F(MediaTargets, AStorageRootOfSlashServesNoSystemFile) {
  // Every absolute path lies under a root of /, so containment alone would let these through; the
  // remaining rules have to refuse them.
  for (const char* f : {"etc/passwd", "etc/hostname", "proc/self/environ"}) {
    auto got = resolve_media_target(std::string("/tok/") + f, "tok", "/");
    EXPECT_FALSE(got) << f;
  }
}

TEST_F(MediaTargets, RefusesAnotherToken) {
  const std::string path = percent_encode_path((root / "recordings/call/audio.m4a").string());
  EXPECT_EQ(resolve_media_target("/other" + path, "tok", root).error(), MediaRefusal::WrongToken);
  EXPECT_EQ(resolve_media_target(path, "tok", root).error(), MediaRefusal::WrongToken);
  // The token is right, but no path follows it, and that is refused in the same way.
  EXPECT_EQ(resolve_media_target("/tok", "tok", root).error(), MediaRefusal::WrongToken);
  // path begins with a slash, so this target starts with two and its token part is empty. An empty
  // expected token must not match it.
  EXPECT_EQ(resolve_media_target("/" + path, "", root).error(), MediaRefusal::WrongToken);
}

TEST(MediaPaths, ComparesByWholeComponents) {
  EXPECT_TRUE(lies_under("/home/u/Kivo/a.m4a", "/home/u/Kivo"));
  EXPECT_TRUE(lies_under("/home/u/Kivo/a.m4a", "/home/u/Kivo/"));
  // As plain text Kivo2 begins with Kivo, which is why components are compared and not characters.
  EXPECT_FALSE(lies_under("/home/u/Kivo2/a.m4a", "/home/u/Kivo"));
  EXPECT_FALSE(lies_under("/home/u", "/home/u/Kivo"));
  // The extension is matched without regard to case.
  EXPECT_EQ(media_content_type("/a/audio.M4A"), "audio/mp4");
  EXPECT_EQ(media_content_type("/a/video.mp4"), "video/mp4");
  EXPECT_EQ(media_content_type("/a/_recording_mic.wav"), "audio/wav");
}

}  // namespace
}  // namespace kivo::shell
