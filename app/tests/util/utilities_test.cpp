/*
 * Exercises the time, text, file and log helpers, mostly through tables of inputs and expected
 * results. Timestamps go to nanosecond instants and back, and refused input is expected as an
 * empty optional. File tests work in temporary folders, and the locking test uses threads whose
 * order is fixed by a latch and a flag. Log tests write through loggers named by target, then look
 * at a capture or at the file itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <limits>
#include <thread>

#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

TEST(Rfc3339, ParsesAnyOffsetToUtc) {
  const time::Instant base = time::Instant{} + seconds{1765000000};
  struct Case {
    const char* text;
    std::optional<time::Instant> want;
  };
  // The offset is subtracted from the written time: 23:16:40 at -06:30 becomes 05:46:40 on the
  // next day. Fraction digits past the ninth are dropped. A missing offset, a point without
  // digits, 30 February, hour 24 and a trailing space are all refused.
  const Case cases[] = {
      {"2025-12-06T05:46:40Z", base},
      {"2025-12-06t05:46:40z", base},
      {"2025-12-06 05:46:40+00:00", base},
      {"2025-12-06T07:46:40+02:00", base},
      {"2025-12-05T23:16:40-06:30", base},
      {"2025-12-06T05:46:40.123456789123Z", base + nanoseconds{123456789}},
      {"2025-12-06T05:46:40.5Z", base + milliseconds{500}},
      {"2025-12-06T05:46:40", std::nullopt},
      {"2025-12-06T05:46:40.Z", std::nullopt},
      {"2025-02-30T05:46:40Z", std::nullopt},
      {"2025-12-06T24:00:00Z", std::nullopt},
      {"2025-12-06T05:46:40Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(time::parse_rfc3339(c.text), c.want) << c.text;
  EXPECT_EQ(time::format_rfc3339_offset(base), "2025-12-06T05:46:40+00:00");
  // The 999 milliseconds are cut off, not rounded up to second 41.
  EXPECT_EQ(time::format_utc(base + milliseconds{999}, "%Y-%m-%d_%H-%M-%S"), "2025-12-06_05-46-40");
}

// An Instant holds 64-bit nanoseconds; a date outside that range would wrap to another one.
TEST(Rfc3339, RefusesInstantsOutsideTheNanosecondRange) {
  const time::Instant earliest{nanoseconds{std::numeric_limits<std::int64_t>::min()}};
  const time::Instant latest{nanoseconds{std::numeric_limits<std::int64_t>::max()}};
  struct Case {
    const char* text;
    std::optional<time::Instant> want;
  };
  // The range applies after the offset: 01:47:16 on 12 April at +02:00 is still the latest
  // instant, while -00:01 pushes a time one minute past it. At the early end, the whole second
  // 00:12:43 lies below the range by itself and only its fraction brings it back in.
  const Case cases[] = {
      {"1677-09-21T00:12:43.145224192Z", earliest},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"2262-04-11T23:47:16.854775807Z", latest},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-12T01:47:16.854775807+02:00", latest},
      {"2262-04-11T23:47:16.854775807-00:01", std::nullopt},
      {"1677-09-20T23:12:43.145224192-01:00", earliest},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(time::parse_rfc3339(c.text), c.want) << c.text;
  EXPECT_EQ(time::format_rfc3339(latest), "2262-04-11T23:47:16.854775807Z");
}

TEST(Text, Utf8RepairCaseAndWhiteSpace) {
  EXPECT_TRUE(text::is_valid_utf8("Zoë 🎉"));
  EXPECT_FALSE(text::is_valid_utf8("\xc3"));
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  // The literal is split because a hex escape would otherwise take the following b as another
  // digit. The cut-off sequence e2 82 becomes one replacement character, not two.
  EXPECT_EQ(text::to_valid_utf8("a\xff"
                                "b\xe2\x82"),
            "a\uFFFDb\uFFFD");
  EXPECT_EQ(text::to_lower("ÄRGER Straße İ"), "ärger straße i\u0307");
  EXPECT_EQ(text::to_lower("Microsoft TEAMS 2026-01-01_Zoom"), "microsoft teams 2026-01-01_zoom");
  EXPECT_EQ(text::trim("\u3000\t hi there \u00a0\n"), "hi there");
  EXPECT_TRUE(text::is_white_space(U'\u2003'));
  EXPECT_FALSE(text::is_white_space(U'x'));
}

TEST(Text, FieldsAndDecimalNumbers) {
  EXPECT_EQ(text::split("a::b", ':'), (std::vector<std::string_view>{"a", "", "b"}));
  // Empty text still yields one field, which is empty.
  EXPECT_EQ(text::split("", ':'), (std::vector<std::string_view>{""}));
  const std::pair<const char*, double> numbers[] = {{"1", 1.0}, {"-2.5", -2.5}, {"+3e2", 300.0}, {".5", 0.5}};
  for (const auto& [t, v] : numbers) EXPECT_EQ(text::parse_decimal(t), v) << t;
  // The whole text must be one finite number. Values too large for a double are refused, and so is
  // 1e-999, which is too small, instead of turning into zero.
  for (const char* t :
       {"", "+", "+-1", "++1", " 1", "1 ", "0x10", "inf", "-infinity", "nan", "nan(1)", "1e999", "-1e999", "1e-999"}) {
    EXPECT_EQ(text::parse_decimal(t), std::nullopt) << t;
  }
}

TEST(Files, RemoveTreeNeverFollowsLinks) {
  testing::TempDir dir;
  testing::TempDir keep;
  testing::write_text(keep / "precious", "x");
  fs::create_directories(dir / "tree" / "sub");
  fs::create_directory_symlink(keep.path(), dir / "tree" / "sub" / "link");
  ASSERT_TRUE(files::remove_tree(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(fs::exists(keep / "precious"));
  // Removing a tree that does not exist counts as success.
  EXPECT_TRUE(files::remove_tree(dir / "gone"));
}

TEST(Files, FolderLockSerialisesOneFolderOnly) {
  testing::TempDir dir;
  auto a = files::lock_folder(dir / "a");
  std::atomic<bool> other_done{false};
  std::thread t([&] {
    auto b = files::lock_folder(dir / "b");  // a different folder is not held up
    other_done = true;
  });
  // The first lock is still held here, so one lock shared by all folders would keep this join from
  // ever returning.
  t.join();
  EXPECT_TRUE(other_done);

  // The same folder spelled differently waits for the holder. The latch makes sure the other
  // thread is running before the holder lets go, so a lock that failed to hold it would let it
  // in before `released` is set.
  std::latch trying{1};
  std::atomic<bool> released{false};
  // These two need no atomic, since the test reads them only after joining the thread that writes
  // them.
  bool taken_after_release = false;
  const std::mutex* same = nullptr;
  std::thread u([&] {
    trying.count_down();
    auto again = files::lock_folder(dir.path() / "x" / ".." / "a");
    taken_after_release = released;
    same = again.mutex();
  });
  trying.wait();
  std::this_thread::sleep_for(milliseconds(50));  // time to reach the lock and take it, were it free
  // Set before the unlock, so a thread that waited properly is bound to see it as true.
  released = true;
  const std::mutex* held = a.mutex();
  a.unlock();
  u.join();
  EXPECT_TRUE(taken_after_release);
  EXPECT_EQ(same, held);
}

TEST(Log, CaptureSeesEveryTarget) {
  log::Capture capture;
  log::get("kivo_lib::recorder")->warn("Capture failed: {}", "x");
  log::get("kivo_lib")->debug("quiet");
  EXPECT_TRUE(capture.contains(log::Level::warn, "kivo_lib::recorder", "Capture failed: x"));
  EXPECT_TRUE(capture.contains(log::Level::debug, "kivo_lib", "quiet"));
  // The target must match in full: the warning was logged under kivo_lib::recorder, so asking for
  // its parent finds nothing.
  EXPECT_FALSE(capture.contains(log::Level::warn, "kivo_lib", "Capture failed"));
}

TEST(Log, FileSinkIsCappedInSize) {
  testing::TempDir dir;
  log::open_file(dir / "Kivo.log", 4096);
  // Two hundred lines with forty x's each come to over 8000 bytes, well past the 4096 allowed, so
  // older text has to go while the last line stays.
  for (int i = 0; i < 200; ++i) log::get("kivo_lib")->info("line {} {}", i, std::string(40, 'x'));
  // Buffered lines must reach the disk before the size and content are read.
  log::get("kivo_lib")->flush();
  EXPECT_LE(fs::file_size(dir / "Kivo.log"), 4096u);
  EXPECT_NE(testing::read_text(dir / "Kivo.log").find("[kivo_lib][info] line 199"), std::string::npos);
}

}  // namespace
}  // namespace kivo
