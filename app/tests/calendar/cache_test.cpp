/*
 * Runs the SQLite-backed calendar cache against a real database file in a temporary folder. Most
 * tests share a fixture that opens the cache with a movable clock, store events through
 * upsert_events and read them back through get_upcoming_events_cached. A second, raw connection to
 * the same file plants rows that the cache would not write itself, or looks at what was stored
 * without the time filter and the limit of the reading function. Several tests capture stderr
 * around a call and compare the log text, so the wording of those lines is checked along with the
 * results. Tests that do not use the fixture check the time text and the opening of the cache.
 */
#include "calendar/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/test_support.h"

namespace kivo::calendar {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using testing::TempDir;

// The result of the parse is dereferenced unchecked, so callers must pass a valid RFC 3339
// literal.
time::Instant at(std::string_view rfc3339) { return *time::parse_rfc3339(rfc3339); }

// A fixed "now" that tests move.
struct TestClock {
  // The count sits behind a shared pointer so that the cache's clock and the test read the same
  // value: a store here moves the time an already open cache sees. It is atomic because several
  // threads may read the clock at once.
  std::shared_ptr<std::atomic<time::Instant::rep>> ns =
      std::make_shared<std::atomic<time::Instant::rep>>(at("2026-03-10T12:00:00Z").time_since_epoch().count());
  Clock clock() const {
    // The closure holds its own reference to the count rather than to this object, so it stays
    // valid for as long as the cache keeps it.
    auto p = ns;
    return [p] { return time::Instant(nanoseconds(p->load())); };
  }
  time::Instant now() const { return time::Instant(nanoseconds(ns->load())); }
};

// Fills the required fields and leaves organiser, attendees, meeting URL and location at their
// defaults. The sync time is fixed at one minute before the clock's starting value.
CalendarEvent event(std::string id, time::Instant start, time::Instant end,
                    CalendarProvider provider = CalendarProvider::Google) {
  CalendarEvent e;
  e.id = std::move(id);
  e.provider = provider;
  // Reads e.id, since the parameter has been moved from by now.
  e.title = "Meeting " + e.id;
  e.start = start;
  e.end = end;
  e.last_synced = at("2026-03-10T11:59:00Z");
  return e;
}

// A second connection to the same file, for looking at and planting rows.
class RawDb {
 public:
  // SQLite creates the file when it is absent, which lets a test lay down a table before the cache
  // first opens it.
  explicit RawDb(const std::filesystem::path& file) { sqlite3_open(file.c_str(), &db_); }
  ~RawDb() { sqlite3_close(db_); }
  // A failed assertion returns from this method, not from the test that called it.
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }
  // The first column of every row, NULL as "NULL".
  std::vector<std::string> column(const std::string& sql) {
    // A query that does not prepare leaves the statement null and yields an empty list, so a
    // comparison with expected rows fails instead of crashing. Finalizing a null statement does
    // nothing.
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
    while (s && sqlite3_step(s) == SQLITE_ROW) {
      auto* t = sqlite3_column_text(s, 0);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class Cache : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_calendar_cache(dir.path(), clock.clock());
    // A fatal failure in SetUp makes the framework skip the test body, so tests can dereference
    // the cache without checking it.
    ASSERT_TRUE(c) << c.error().to_string();
    cache = *c;
  }
  // Must match the name the cache gives its file inside the folder; with another name the raw
  // connection would open a different, empty database.
  std::filesystem::path file() const { return dir / "calendar_cache.db"; }
  std::vector<CalendarEvent> upcoming() {
    auto r = get_upcoming_events_cached(*cache);
    EXPECT_TRUE(r) << r.error().to_string();
    // On an error the test carries on with an empty list, after the failure has been recorded.
    return r.value_or(std::vector<CalendarEvent>{});
  }
  static std::vector<std::string> ids(const std::vector<CalendarEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.id);
    return out;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the cache before the clock
  // and the folder go away.
  TempDir dir;
  TestClock clock;
  std::shared_ptr<CalendarCache> cache;
};

// Fractions grow in groups of three digits and keep their trailing zeros: 120 ms gives ".120", not
// ".12", and 1 us needs six digits, ".000001". A whole second has no fraction at all.
TEST(CacheTimeText, WritesTheFewestOfZeroThreeSixOrNineDigitsAndAZeroOffset) {
  const time::Instant base = at("2026-03-10T12:00:05Z");
  struct Case {
    nanoseconds fraction;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "2026-03-10T12:00:05+00:00"},           {500ms, "2026-03-10T12:00:05.500+00:00"},
      {120ms, "2026-03-10T12:00:05.120+00:00"},     {1ms, "2026-03-10T12:00:05.001+00:00"},
      {1us, "2026-03-10T12:00:05.000001+00:00"},    {123450us, "2026-03-10T12:00:05.123450+00:00"},
      {1ns, "2026-03-10T12:00:05.000000001+00:00"}, {999999999ns, "2026-03-10T12:00:05.999999999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache_time_text(base + c.fraction), c.text);
    EXPECT_EQ(time::parse_rfc3339(c.text), base + c.fraction) << c.text;
  }
}

// Times are stored as text, so a text comparison must give the same order as the instants. It
// works with varying lengths because '+' sorts before '.' and before the digits: "05+00:00" comes
// before "05.000000001+00:00", and "05.001+00:00" before "05.001000001+00:00".
TEST(CacheTimeText, OrdersAsTheInstantsDo) {
  const time::Instant base = at("2026-03-10T12:00:05Z");
  std::vector<time::Instant> instants;
  for (auto d : std::initializer_list<nanoseconds>{0ns, 1ns, 10ns, 1us, 1001ns, 1ms, 1'000'001ns, 100ms, 100'100us,
                                                   120ms, 999'999'999ns, 1s, 1s + 1ns, 59s, 60s, 3600s, -1ns, -1s}) {
    instants.push_back(base + d);
  }
  std::sort(instants.begin(), instants.end());
  // Comparing neighbours in the sorted list is enough, since the order is transitive. The strict
  // comparison also shows that two different instants never share a text here.
  for (std::size_t i = 1; i < instants.size(); ++i) {
    EXPECT_LT(cache_time_text(instants[i - 1]), cache_time_text(instants[i]))
        << cache_time_text(instants[i - 1]) << " vs " << cache_time_text(instants[i]);
  }
}

TEST_F(Cache, KeepsEveryFieldOfAnEventAcrossAReopen) {
  CalendarEvent e = event("ev-1", clock.now() + 1h, clock.now() + 2h);
  e.title = "Café planning ☕";
  e.organiser = "boss@example.com";
  e.attendees = {"a@example.com", "b@example.com"};
  e.meeting_url = "https://zoom.us/j/123";
  e.location = "Room 4";
  // Gives the start a fraction, so that the test would notice if storing cut times to whole
  // seconds.
  e.start += 123ms;
  CalendarEvent bare = event("ev-2", clock.now() + 3h, clock.now() + 4h, CalendarProvider::Microsoft);
  ASSERT_TRUE(upsert_events(*cache, {e, bare}));

  // Drops the fixture's reference first, so the events below are read through a newly opened
  // cache.
  cache.reset();
  auto reopened = open_calendar_cache(dir.path(), clock.clock());
  ASSERT_TRUE(reopened);
  auto events = get_upcoming_events_cached(**reopened);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0], e);
  EXPECT_EQ((*events)[1], bare);
  RawDb raw(file());
  EXPECT_EQ(raw.column("SELECT start_time FROM calendar_events WHERE id = 'ev-1'"),
            std::vector<std::string>{"2026-03-10T13:00:00.123+00:00"});
  // An organiser that was never set is stored as SQL NULL, not as empty text.
  EXPECT_EQ(raw.column("SELECT organiser FROM calendar_events WHERE id = 'ev-2'"), std::vector<std::string>{"NULL"});
}

// The key is the id together with the provider. The second upsert overwrites the Google row, while
// the third adds a Microsoft row under the same id.
TEST_F(Cache, ReplacesTheRowOfTheSameIdAndProviderButNotOfTheOtherProvider) {
  ASSERT_TRUE(upsert_events(*cache, {event("same", clock.now() + 1h, clock.now() + 2h)}));
  CalendarEvent changed = event("same", clock.now() + 5h, clock.now() + 6h);
  changed.title = "Moved";
  changed.location = "Elsewhere";
  ASSERT_TRUE(upsert_events(*cache, {changed}));
  ASSERT_TRUE(upsert_events(*cache, {event("same", clock.now() + 1h, clock.now() + 2h, CalendarProvider::Microsoft)}));

  auto events = upcoming();
  ASSERT_EQ(events.size(), 2u);
  // Results are ordered by start: the Microsoft event begins at +1h, the moved Google one at +5h.
  EXPECT_EQ(events[0].provider, CalendarProvider::Microsoft);
  EXPECT_EQ(events[1], changed);
}

TEST_F(Cache, StoresHostileTextVerbatim) {
  CalendarEvent e = event("x'); DROP TABLE calendar_events;--", clock.now() + 1h, clock.now() + 2h);
  e.title = "x'); DROP TABLE calendar_events;--";
  e.organiser = "\"; DELETE FROM calendar_events; --";
  e.attendees = {"?1", "'", "\\"};
  // The explicit length of 8 keeps the NUL and what follows it. The event compares equal
  // afterwards only if text is both written and read by length.
  e.location = std::string("nul\0byte", 8);
  ASSERT_TRUE(upsert_events(*cache, {e}));
  auto events = upcoming();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], e);
}

TEST_F(Cache, WritesTheCountLinesAlsoForAnEmptyList) {
  ASSERT_TRUE(upsert_events(*cache, {event("a", clock.now(), clock.now() + 1h)}));
  ::testing::internal::CaptureStderr();
  // The total of 1 is the row stored just before; the empty list adds nothing to it.
  ASSERT_TRUE(upsert_events(*cache, {}));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[CACHE] upsert_events called with 0 events\n"
            "[CACHE] upsert complete: 0 inserted/updated, 1 total rows in cache\n");
}

TEST_F(Cache, StoresAnEmptyAttendeeListAsAnEmptyArrayAndReadsDamagedListsAsEmpty) {
  ASSERT_TRUE(upsert_events(*cache, {event("empty", clock.now() + 1h, clock.now() + 2h)}));
  RawDb raw(file());
  EXPECT_EQ(raw.column("SELECT attendees FROM calendar_events"), std::vector<std::string>{"[]"});
  // Both rows end at 14:00, after the clock's 12:00, so they are returned. One has NULL for its
  // attendees, the other an array with a number in it. That single bad element empties the whole
  // list: "a" is not kept.
  raw.exec(
      "INSERT INTO calendar_events VALUES ('null', 'google', 't', '2026-03-10T13:00:00+00:00', "
      "'2026-03-10T14:00:00+00:00', NULL, NULL, NULL, NULL, '2026-03-10T11:00:00+00:00');"
      "INSERT INTO calendar_events VALUES ('junk', 'google', 't', '2026-03-10T13:00:01+00:00', "
      "'2026-03-10T14:00:00+00:00', NULL, '[\"a\", 3]', NULL, NULL, '2026-03-10T11:00:00+00:00');");
  auto events = upcoming();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_TRUE(e.attendees.empty()) << e.id;
}

// Unreadable rows are left out and counted, and do not fail the call. Provider names match in
// either case, but "outlook" is unknown, one start is not RFC 3339, and an organiser stored as a
// BLOB is refused instead of being converted to text.
TEST_F(Cache, SkipsAndCountsRowsItCannotReadBack) {
  RawDb raw(file());
  auto row = [](std::string id, std::string provider, std::string start, std::string organiser = "NULL") {
    return "INSERT INTO calendar_events VALUES ('" + id + "', '" + provider + "', 't', '" + start +
           "', '2026-03-10T14:00:00+00:00', " + organiser + ", '[]', NULL, NULL, '2026-03-10T11:00:00+00:00');";
  };
  raw.exec(row("capital", "Google", "2026-03-10T13:00:00+00:00") +
           row("unknown", "outlook", "2026-03-10T13:00:01+00:00") +
           row("not-rfc3339", "google", "10 March 2026 13:00") +
           row("blob-organiser", "microsoft", "2026-03-10T13:00:03+00:00", "X'3432'") +
           row("offset", "MICROSOFT", "2026-03-10T15:00:04+02:00"));
  ::testing::internal::CaptureStderr();
  auto events = upcoming();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ids(events), (std::vector<std::string>{"capital", "offset"}));
  EXPECT_EQ(events[0].provider, CalendarProvider::Google);
  EXPECT_EQ(events[1].provider, CalendarProvider::Microsoft);
  // 15:00:04 at +02:00 is 13:00:04 UTC, so a stored offset is applied on reading.
  EXPECT_EQ(events[1].start, at("2026-03-10T13:00:04Z"));
  // The total counts the whole table before any filtering: 5 rows, of which 3 are skipped and 2
  // returned.
  EXPECT_EQ(err,
            "[CACHE] get_upcoming_events: total rows=5, querying end_time >= 2026-03-10T12:00:00+00:00\n"
            "[CACHE] get_upcoming_events: skipped 3 unparseable rows\n"
            "[CACHE] get_upcoming_events: returning 2 events\n");
}

TEST_F(Cache, ReturnsEventsUnderWayAndEndingNowButNotThoseThatEnded) {
  // Moves the clock to 12:00:00.250. A bound cut to whole seconds would be 12:00:00 and would
  // wrongly admit the event that ended at 12:00:00.249.
  clock.ns->store((clock.now() + 250ms).time_since_epoch().count());
  const auto now = clock.now();
  ASSERT_TRUE(upsert_events(*cache, {
                                        event("ended-a-second-ago", now - 1h, now - 1s),
                                        event("ended-a-millisecond-ago", now - 1h, now - 1ms),
                                        event("ends-now", now - 1h, now),
                                        event("under-way", now - 1h, now + 1h),
                                        event("later", now + 1h, now + 2h),
                                    }));
  // The bound is inclusive, so an end equal to now still counts. The first two events share a
  // start, so their relative place depends on how the query settles a tie.
  EXPECT_EQ(ids(upcoming()), (std::vector<std::string>{"ends-now", "under-way", "later"}));
}

TEST_F(Cache, ReturnsTheTenEarliestOfElevenUpcomingEvents) {
  std::vector<CalendarEvent> events;
  // Inserts the latest event first, so insertion order cannot produce the expected result. The
  // limit has to drop e10, which starts last, and not e0.
  for (int i = 10; i >= 0; --i)
    events.push_back(event("e" + std::to_string(i), clock.now() + hours(i), clock.now() + hours(i + 1)));
  ASSERT_TRUE(upsert_events(*cache, events));
  auto got = upcoming();
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got.front().id, "e0");
  EXPECT_EQ(got.back().id, "e9");
}

// The limit is strict. With now at 12:00 on 10 March it falls at 12:00 on 8 February: an event
// that ended exactly then stays, one that ended a day earlier goes.
TEST_F(Cache, PrunesWhatEndedMoreThanThirtyDaysAgo) {
  const auto now = clock.now();
  ASSERT_TRUE(upsert_events(*cache, {event("29-days", now - days(29) - 1h, now - days(29)),
                                     event("31-days", now - days(31) - 1h, now - days(31)),
                                     event("exactly-30", now - days(30) - 1h, now - days(30))}));
  ASSERT_TRUE(prune_old_events(*cache));
  // These events have all ended, so the cache's own query would return none of them; the table is
  // read directly.
  RawDb raw(file());
  EXPECT_EQ(raw.column("SELECT id FROM calendar_events ORDER BY id"),
            (std::vector<std::string>{"29-days", "exactly-30"}));
}

TEST_F(Cache, ClearsOneProviderOnly) {
  ASSERT_TRUE(upsert_events(*cache, {event("g", clock.now(), clock.now() + 1h),
                                     event("m", clock.now(), clock.now() + 1h, CalendarProvider::Microsoft)}));
  ASSERT_TRUE(clear_provider_events(*cache, CalendarProvider::Google));
  EXPECT_EQ(ids(upcoming()), std::vector<std::string>{"m"});
}

// An upsert of several events is not all or nothing. Row 1 stays, the trigger refuses the second,
// and the third is never tried, so a caller that gets an error may still have written part of its
// list.
TEST_F(Cache, StopsAtTheFirstRowThatFailsAndKeepsTheRowsBeforeIt) {
  RawDb raw(file());
  // ABORT undoes just the statement that raised it, leaving earlier inserts in place.
  raw.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON calendar_events WHEN NEW.title = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
  CalendarEvent bad = event("2", clock.now() + 2h, clock.now() + 3h);
  bad.title = "bad";
  ::testing::internal::CaptureStderr();
  auto r = upsert_events(
      *cache, {event("1", clock.now() + 1h, clock.now() + 2h), bad, event("3", clock.now() + 3h, clock.now() + 4h)});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Database error: refused by trigger");
  EXPECT_THAT(err, HasSubstr("[CACHE] Failed to insert event 'bad': refused by trigger\n"));
  EXPECT_EQ(raw.column("SELECT id FROM calendar_events"), std::vector<std::string>{"1"});
}

TEST_F(Cache, ReportsAStatementThatCannotBePrepared) {
  RawDb raw(file());
  // Done on the other connection; the cache's connection notices the changed schema when it next
  // prepares a statement.
  raw.exec("DROP TABLE calendar_events");
  ::testing::internal::CaptureStderr();
  auto upcoming = get_upcoming_events_cached(*cache);
  // Fails even with no events, because the statement is prepared whether or not there is anything
  // to insert.
  auto r = upsert_events(*cache, {});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(upcoming);
  EXPECT_EQ(upcoming.error().to_string(), "Database error: no such table: calendar_events");
  // A count that cannot be read is logged as -1 and does not end the call by itself; the error
  // returned comes from the main query.
  EXPECT_THAT(err, HasSubstr("total rows=-1,"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Database error: no such table: calendar_events");
  EXPECT_THAT(err, HasSubstr("[CACHE] Failed to prepare upsert statement: no such table: calendar_events\n"));
  EXPECT_FALSE(clear_provider_events(*cache, CalendarProvider::Google));
  EXPECT_FALSE(prune_old_events(*cache));
}

TEST(CacheOpen, ReportsAFileThatIsNoDatabaseAndAFolderThatIsMissing) {
  TempDir dir;
  // SQLite does not read the header when it opens a file, so this content is first noticed when
  // the schema is created, as the error prefix shows.
  testing::write_text(dir / "calendar_cache.db", std::string(4096, 'x'));
  auto r = open_calendar_cache(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Database error: Failed to create schema: file is not a database");

  // SQLite creates a missing file but not missing folders, so here the open itself fails.
  auto missing = open_calendar_cache(dir / "no" / "such" / "folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Database error: Failed to open cache: unable to open database file");
}

TEST(CacheOpen, LeavesAnExistingTableAsItIs) {
  TempDir dir;
  {
    // The inner scope closes this connection before the cache opens the file.
    RawDb raw(dir / "calendar_cache.db");
    raw.exec(
        "CREATE TABLE calendar_events (id TEXT NOT NULL, provider TEXT NOT NULL, title TEXT NOT NULL, "
        "start_time TEXT NOT NULL, end_time TEXT NOT NULL, organiser TEXT, attendees TEXT, meeting_url TEXT, "
        "location TEXT, last_synced TEXT NOT NULL, extra TEXT, PRIMARY KEY (id, provider));"
        "INSERT INTO calendar_events VALUES ('kept', 'google', 't', '2200-01-01T00:00:00+00:00', "
        "'2200-01-01T01:00:00+00:00', NULL, '[]', NULL, NULL, '2026-01-01T00:00:00+00:00', 'x');");
  }
  // No test clock is passed, so the planted event lies in the year 2200 to count as upcoming. The
  // additional column must neither make opening fail nor disturb reading.
  auto c = open_calendar_cache(dir.path());
  ASSERT_TRUE(c) << c.error().to_string();
  auto events = get_upcoming_events_cached(**c);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].id, "kept");
}

TEST_F(Cache, SerialisesWritersAndReadersOfManyThreads) {
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Copies t, which the loop goes on changing, and takes the rest by reference; that is valid
    // because the threads are joined before those variables go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(upsert_events(*cache, {event(id, clock.now() + 1h, clock.now() + 2h)}));
        EXPECT_TRUE(get_upcoming_events_cached(*cache));
      }
    });
  }
  for (auto& th : threads) th.join();
  ::testing::internal::GetCapturedStderr();
  RawDb raw(file());
  // Four threads with 25 distinct ids each, "0-0" to "3-24", make 100 rows, so a lost write shows
  // as a lower count. The cache's own query would stop at ten.
  EXPECT_EQ(raw.column("SELECT COUNT(*) FROM calendar_events"), std::vector<std::string>{"100"});
}

}  // namespace
}  // namespace kivo::calendar
