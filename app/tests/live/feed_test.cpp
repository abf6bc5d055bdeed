/*
 * Drives a live feed through its public functions in a temporary folder and checks the JSON lines
 * it leaves in its file. A test opens a feed, passes phrases to its sink, switches sharing or
 * asks, then reads the file back. The sink shares ownership of the feed, and the end record is
 * written when the last owner lets go, so a test that looks for that record must drop both. The
 * network log outlives a single test, so the tests that count its entries clear it first.
 */
#include "live/feed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "live/phrases.h"
#include "network_log.h"
#include "support/test_support.h"
#include "util/log.h"

namespace kivo::live {
namespace {

namespace fs = std::filesystem;
using kivo::testing::read_text;
using kivo::testing::TempDir;
using kivo::testing::write_text;
using testing::phrase;

constexpr const char* kTarget = "kivo_lib::live::feed";
// Matches the time as UTC to the second, which changes with each run; the patterns built around it
// fix the rest of the line exactly.
const std::string kAt = R"("at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")";

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  // The text stays in a named local while the loop runs, and each line is copied into its own
  // string, so the result does not depend on it.
  const std::string text = read_text(file);
  for (auto line : split_jsonl_lines(text)) out.emplace_back(line);
  return out;
}

// Parsing doubles as a check: a line that is not JSON, or has no string under "kind", throws and
// fails the calling test.
std::vector<std::string> kinds_of(const fs::path& file) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(file)) out.push_back(nlohmann::json::parse(line)["kind"]);
  return out;
}

// The comparison adds 1 or 0 for each entry, over the whole log and not only over one feed's
// entries.
std::size_t entries_with(std::string_view purpose) {
  std::size_t n = 0;
  for (const auto& e : network_log_snapshot()) n += e.purpose == purpose;
  return n;
}

// A failed opening is recorded as a test failure with its reason, and the caller gets null.
std::shared_ptr<LiveFeed> open_feed(const TempDir& storage, const std::string& name = "call") {
  auto feed = start_live_feed(storage.path(), name);
  EXPECT_TRUE(feed) << feed.error();
  return feed ? *feed : nullptr;
}

TEST(LiveFeed, WithShareOffACallLeavesOnlyItsStartAndEndRecords) {
  TempDir storage;
  auto feed = open_feed(storage, "2026-01-05_10-00-00_zoom");
  const fs::path file = storage / kLiveFeedFile;
  auto sink = live_feed_sink(feed);
  sink(phrase("remote", 1.0, 2.0, "hello there"));
  sink(phrase("you", 2.5, 3.0, "hi"));
  feed.reset();
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 1U);  // the sink still holds the feed
  // Dropping the sink releases the last owner, and only then does the feed write its end record.
  sink = nullptr;
  const auto all = lines_of(file);
  ASSERT_EQ(all.size(), 2U);
  // regex_match has to cover the whole line, so an extra key, another key order or any phrase text
  // would fail here.
  EXPECT_TRUE(std::regex_match(
      all[0], std::regex(R"(\{)" + kAt + R"(,"dir_name":"2026-01-05_10-00-00_zoom","kind":"start","sharing":false\})")))
      << all[0];
  EXPECT_TRUE(
      std::regex_match(all[1], std::regex(R"(\{)" + kAt + R"(,"dir_name":"2026-01-05_10-00-00_zoom","kind":"end"\})")))
      << all[1];
}

TEST(LiveFeed, CarriesTheCallsTextForTheUsersOwnAccountOnly) {
  TempDir storage;
  const fs::path file = storage / kLiveFeedFile;
  write_text(file, "an older call\n");
  // Mode 0744 on a file left from before: the opening has to narrow it to 0600 as well as empty
  // it.
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  auto feed = open_feed(storage);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(kinds_of(file), std::vector<std::string>{"start"});  // emptied at the opening

  fs::remove(file);
  // The file is gone now, so this checks the mode of a newly created file. The new feed is opened
  // before the assignment releases the old one.
  feed = open_feed(storage);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LiveFeed, SwitchingShareRecordsEachChangeOnceAndLogsOnlySwitchingOn) {
  struct Case {
    std::vector<bool> switches;
    std::vector<std::string> records;  // the "on" values written
    std::size_t entries;
  };
  // Only a change of state is recorded: a second switch on, or a switch off while already off,
  // writes nothing. On, off, on gives three records but two log entries, because switching off is
  // not logged.
  const std::vector<Case> cases = {
      {{true, true}, {"true"}, 1},
      {{true, false}, {"true", "false"}, 1},
      {{false}, {}, 0},
      {{true, false, true}, {"true", "false", "true"}, 2},
  };
  for (const auto& c : cases) {
    TempDir storage;
    network_log_clear();
    auto feed = open_feed(storage);
    for (bool on : c.switches) set_live_feed_sharing(*feed, on);
    // The state follows the last switch, even where that switch wrote no record.
    EXPECT_EQ(live_feed_is_sharing(*feed), c.switches.back());
    std::vector<std::string> written;
    for (const auto& line : lines_of(storage / kLiveFeedFile)) {
      auto v = nlohmann::json::parse(line);
      if (v["kind"] != "sharing") continue;
      EXPECT_TRUE(std::regex_match(
          line, std::regex(R"(\{)" + kAt + R"(,"dir_name":"call","kind":"sharing","on":(true|false)\})")))
          << line;
      written.push_back(v["on"].dump());
    }
    EXPECT_EQ(written, c.records);
    EXPECT_EQ(entries_with(kShareOnPurpose), c.entries);
    // Goes over the whole log, so an entry with any other purpose would have to pass as well. The
    // destination is the local file, and there is no status.
    for (const auto& e : network_log_snapshot()) {
      EXPECT_EQ(e.destination, (storage / kLiveFeedFile).string());
      EXPECT_EQ(e.method, "WRITE");
      EXPECT_EQ(e.status, std::nullopt);
    }
  }
}

TEST(LiveFeed, WritesFinalsOnlyWhileSharingAndNeverPartials) {
  TempDir storage;
  auto feed = open_feed(storage);
  auto sink = live_feed_sink(feed);
  // Sharing is off, so this leaves no line in the file, but the feed still remembers it for a
  // later ask.
  sink(phrase("remote", 0.5, 1.0, "before share"));
  set_live_feed_sharing(*feed, true);
  sink(phrase("remote", 1.0, std::nullopt, "hel", "partial"));
  LiveSegment q = phrase("remote", 1.0, 2.25, "Can you hear me?");
  q.seg = 4;
  q.speaker = "Speaker 1";
  q.question = true;
  sink(q);
  // A final may lack an end; its line then has no "end" key instead of a null.
  sink(phrase("you", 3.0, std::nullopt, "yes"));
  set_live_feed_sharing(*feed, false);
  sink(phrase("you", 4.0, 5.0, "after share"));

  const auto lines = lines_of(storage / kLiveFeedFile);
  // The start record, sharing on, two finals and sharing off.
  ASSERT_EQ(lines.size(), 5U);
  // A phrase line is the phrase itself, its keys in byte order.
  EXPECT_EQ(lines[2], R"({"dir_name":"call","end":2.25,"kind":"final","question":true,"seg":4,)"
                      R"("speaker":"Speaker 1","start":1.0,"stream":"remote","text":"Can you hear me?"})");
  EXPECT_EQ(lines[3],
            R"({"dir_name":"call","kind":"final","seg":0,"speaker":"You","start":3.0,"stream":"you","text":"yes"})");
  EXPECT_EQ(kinds_of(storage / kLiveFeedFile),
            (std::vector<std::string>{"start", "sharing", "final", "final", "sharing"}));

  // The partial never reached the window either: an Ask offers the four finals.
  auto asked = live_feed_ask(*feed);
  ASSERT_TRUE(asked) << asked.error();
  // The four are "before share", the question, "yes" and "after share", so phrases are kept for an
  // ask whether or not sharing is on.
  EXPECT_EQ(asked->phrases, 4U);
}

TEST(LiveFeed, AnAskBeforeAnyFinalHasNothingToOffer) {
  TempDir storage;
  auto feed = open_feed(storage);
  // The temporary sink is gone after this statement; the feed lives on through the local pointer.
  live_feed_sink(feed)(phrase("remote", 0.0, std::nullopt, "hel", "partial"));
  auto asked = live_feed_ask(*feed);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error(), "Nothing has been said yet");
  // A refused ask leaves no record behind.
  EXPECT_EQ(kinds_of(storage / kLiveFeedFile), std::vector<std::string>{"start"});
}

// Ages are measured back from the newest moment. Phrases up to 45 s old are offered, filled up
// with older ones to three, but nothing beyond 300 s. The question is the remote phrase latest by
// start among those offered, whether or not it is marked as a question.
TEST(LiveFeed, AnAskOffersTheLastMomentsWithTheOtherSidesLastQuestion) {
  struct Case {
    const char* what;
    std::vector<LiveSegment> arrivals;
    std::vector<std::string> offered;  // texts, in start order
    std::optional<std::string> question;
  };
  // The last of the nine to arrive is "old 4", yet "old 8" is expected as the question, which
  // shows that start order decides and not arrival.
  std::vector<LiveSegment> ten;
  // Nine long-past phrases arriving out of start order, then one 100 s later.
  for (int i : {3, 0, 8, 5, 1, 7, 2, 6, 4}) ten.push_back(phrase("remote", i, i + 0.5, "old " + std::to_string(i)));
  ten.push_back(phrase("you", 100.0, 101.0, "new"));
  // In the first case the newest moment is 101, so only "new" is within 45 s and "old 7" and "old
  // 8" fill up to three. In the fourth, B counts from its start at 50, which is 50 s before 100,
  // and drops out; with an end at 58 it is 42 s old and stays. In the 300-s case "gone" is 302 s
  // old and "kept" 298 s, so two are offered although three would otherwise be allowed.
  const std::vector<Case> cases = {
      {"ten phrases, all but the newest long past", ten, {"old 7", "old 8", "new"}, "old 8"},
      {"two phrases, whatever their age",
       {phrase("remote", 0.0, 1.0, "long ago"), phrase("you", 200.0, 201.0, "now")},
       {"long ago", "now"},
       "long ago"},
      {"the microphone only",
       {phrase("you", 0.0, 1.0, "a"), phrase("you", 2.0, 3.0, "b"), phrase("you", 4.0, 5.0, "c"),
        phrase("you", 6.0, 7.0, "d")},
       {"a", "b", "c", "d"},
       std::nullopt},
      {"a phrase without an end is aged by its start",
       {phrase("remote", 10.0, 20.0, "A"), phrase("remote", 50.0, std::nullopt, "B"), phrase("you", 60.0, 70.0, "C"),
        phrase("you", 80.0, 90.0, "D"), phrase("remote", 95.0, 100.0, "E")},
       {"C", "D", "E"},
       "E"},
      {"the same phrase with an end within 45 s stays",
       {phrase("remote", 10.0, 20.0, "A"), phrase("remote", 50.0, 58.0, "B"), phrase("you", 60.0, 70.0, "C"),
        phrase("you", 80.0, 90.0, "D"), phrase("you", 95.0, 100.0, "E")},
       {"B", "C", "D", "E"},
       "B"},
      {"the 300-s window ages an end-less phrase by its start",
       {phrase("remote", 0.0, std::nullopt, "gone"), phrase("remote", 1.0, 4.0, "kept"),
        phrase("you", 301.0, 302.0, "now")},
       {"kept", "now"},
       "kept"},
      {"equal starts keep their arrival order",
       {phrase("remote", 5.0, 6.0, "first"), phrase("you", 5.0, 7.0, "second"), phrase("remote", 1.0, 2.0, "earlier")},
       {"earlier", "first", "second"},
       "first"},
  };
  for (const auto& c : cases) {
    TempDir storage;
    network_log_clear();
    auto feed = open_feed(storage);
    auto sink = live_feed_sink(feed);
    for (const auto& s : c.arrivals) sink(s);
    auto asked = live_feed_ask(*feed);
    ASSERT_TRUE(asked) << c.what << ": " << asked.error();
    // Each case opens a new feed, so its first ask is number 1.
    EXPECT_EQ(asked->n, 1U) << c.what;
    EXPECT_EQ(asked->phrases, c.offered.size()) << c.what;
    EXPECT_EQ(asked->question, c.question) << c.what;

    const auto lines = lines_of(storage / kLiveFeedFile);
    // Sharing was never switched on, so the finals are not in the file; their text is there only
    // inside the ask record.
    ASSERT_EQ(lines.size(), 2U) << c.what;
    const auto record = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(record["kind"], "ask");
    std::vector<std::string> texts;
    for (const auto& p : record["context"]) texts.push_back(p["text"]);
    EXPECT_EQ(texts, c.offered) << c.what;
    // A missing question is written as an explicit null, not left out.
    EXPECT_EQ(record["question"], c.question ? nlohmann::json(*c.question) : nlohmann::json(nullptr)) << c.what;
    EXPECT_EQ(entries_with(kAskPurpose), 1U) << c.what;
  }
}

TEST(LiveFeed, AskRecordsKeepTheirKeyOrderAndCountAcrossShareChanges) {
  TempDir storage;
  auto feed = open_feed(storage);
  live_feed_sink(feed)(phrase("remote", 1.0, 2.0, "what now?"));
  auto first = live_feed_ask(*feed);
  set_live_feed_sharing(*feed, true);
  set_live_feed_sharing(*feed, false);
  auto second = live_feed_ask(*feed);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->n, 1U);
  EXPECT_EQ(second->n, 2U);
  // The answer keeps the order n, question, phrases, whereas the records in the file have their
  // keys sorted by name.
  EXPECT_EQ(answer_json(*second).dump(), R"({"n":2,"question":"what now?","phrases":1})");

  const auto lines = lines_of(storage / kLiveFeedFile);
  // Start, first ask, sharing on, sharing off, second ask. The ask number goes on from 1 to 2
  // across the switches.
  ASSERT_EQ(lines.size(), 5U);
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(\{)" + kAt +
                           R"(,"context":\[\{"dir_name":"call","end":2\.0,"kind":"final","seg":0,"start":1\.0,)"
                           R"("stream":"remote","text":"what now\?"\}\],"dir_name":"call","kind":"ask","n":1,)"
                           R"("question":"what now\?"\})")))
      << lines[1];
  EXPECT_EQ(nlohmann::json::parse(lines[4])["n"], 2);
}

TEST(LiveFeed, ASupersededFeedWritesNothingMoreIntoTheNewCallsFile) {
  TempDir storage;
  auto older = open_feed(storage, "first");
  auto newer = open_feed(storage, "second");
  // The switch, the shared phrase and the release of the older feed would each have written a
  // record had it still owned the file.
  set_live_feed_sharing(*older, true);
  live_feed_sink(older)(phrase("remote", 1.0, 2.0, "late phrase"));
  older.reset();
  const auto lines = lines_of(storage / kLiveFeedFile);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["dir_name"], "second");
  newer.reset();
  EXPECT_EQ(kinds_of(storage / kLiveFeedFile), (std::vector<std::string>{"start", "end"}));
}

TEST(LiveFeed, AfterAFailedWriteAsksFailButStillCount) {
  TempDir storage;
  const fs::path file = storage / kLiveFeedFile;
  // A pipe whose reader takes nothing: once it is full, every write fails at once.
  kivo::testing::make_fifo(file);
  // Opening the pipe for both reading and writing keeps a reader on it, so the feed's writes meet
  // a full pipe and not a closed one. O_NONBLOCK makes the filling loop end with an error instead
  // of waiting.
  const int reader = ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string block(4096, 'x');
  while (::write(reader, block.data(), block.size()) > 0) {
  }
  // Capturing starts before the opening because the start record is already the first write to
  // fail.
  log::Capture logs;
  auto feed = open_feed(storage);
  EXPECT_EQ(logs.count(log::Level::warn, kTarget, "Could not write the live feed " + file.string()), 1U);
  set_live_feed_sharing(*feed, true);
  live_feed_sink(feed)(phrase("remote", 1.0, 2.0, "hello"));
  // Both asks must give the same error, though the second comes long after the writer was dropped.
  for (int i = 0; i < 2; ++i) {
    auto asked = live_feed_ask(*feed);
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error(), "Could not write " + file.string());
  }
  EXPECT_EQ(feed->ask_count(), 2U);
  // The writer went with the first failure: nothing is tried, nor warned about, again.
  feed.reset();
  EXPECT_EQ(logs.count(log::Level::warn, kTarget, "Could not write the live feed"), 1U);
  ::close(reader);
}

TEST(LiveFeed, AnOpeningThatCannotCreateTheFileSaysWhy) {
  TempDir storage;
  // The parent folder does not exist and is not created; the error names the full path and the
  // system's reason.
  auto feed = start_live_feed(storage / "missing", "call");
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error(),
            "create " + (storage / "missing" / kLiveFeedFile).string() + ": No such file or directory (os error 2)");
}

TEST(LiveFeed, AReaderOfTheFileSeesOnlyWholeLinesAsTheCallGoesOn) {
  TempDir storage;
  auto feed = open_feed(storage);
  std::ifstream reader(storage / kLiveFeedFile, std::ios::binary);
  std::string seen;
  std::size_t records = 0;
  auto read_new = [&] {
    // Reads on from where the last call stopped and adds only the new bytes, while the record
    // count is taken afresh from everything seen.
    seen.append(std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>());
    reader.clear();
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen.back(), '\n');
    records = 0;
    for (auto line : split_jsonl_lines(seen)) {
      EXPECT_TRUE(nlohmann::json::accept(line)) << line;
      ++records;
    }
  };
  read_new();
  EXPECT_EQ(records, 1U);
  set_live_feed_sharing(*feed, true);
  read_new();
  auto sink = live_feed_sink(feed);
  for (int i = 0; i < 20; ++i) {
    sink(phrase(i % 2 ? "you" : "remote", i, i + 0.5, std::string(500, 'a' + i % 26)));
    read_new();
    // Start, sharing and i + 1 finals: 3 when i is 0, 22 after the last, and the ask below makes
    // 23.
    EXPECT_EQ(records, 3U + i);
  }
  ASSERT_TRUE(live_feed_ask(*feed));
  read_new();
  EXPECT_EQ(records, 23U);
}

}  // namespace
}  // namespace kivo::live
