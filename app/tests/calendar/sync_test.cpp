// The sync pass and its loop on a real SQLite cache in a temporary folder, with the providers on
// the loopback fake, an injected clock and a sleeper that records its waits.
#include "calendar/sync.h"

#include "calendar/provider_fixture.h"
#include "support/fake_app_handle.h"
#include "support/test_support.h"
#include "util/log.h"

namespace kivo::calendar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The pieces are joined without JSON escaping, so the id must hold no quotes or backslashes. It
// doubles as the summary.
std::string google_item(const std::string& id, const std::string& start, const std::string& end) {
  return R"({"id":")" + id + R"(","summary":")" + id + R"(","start":{"dateTime":")" + start +
         R"("},"end":{"dateTime":")" + end + R"("}})";
}

// The comma goes before each item except the first, so an empty list still gives valid JSON:
// {"items":[]}.
Reply google_events(const std::vector<std::string>& items) {
  std::string body = R"({"items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) body += (i ? "," : "") + items[i];
  return testing::FakeCalendarProvider::json(200, body + "]}");
}

// Fixture whose fields act as switches for a pass. The lambdas given to the cache, the sync object
// and the state lookup capture `this` and read the fields when called, so a test can change the
// clock, the interval or the state between passes, or even during a wait.
class Sync : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    auto opened = open_calendar_cache(dir.path(), [this] { return now; });
    ASSERT_TRUE(opened) << opened.error().to_string();
    cache = *opened;
  }

  std::shared_ptr<CalendarSync> make_sync() {
    CalendarSync::Options o;
    o.now = [this] { return now; };
    // Records the wait instead of sleeping; returning false ends the loop. With max_waits at 3 the
    // loop waits, passes, waits, passes and stops at the third wait, so two passes run. The wait
    // is recorded before the hook runs, so waits.size() in the hook already counts the current
    // one.
    o.sleep = [this](std::chrono::seconds d) {
      waits.push_back(d);
      if (during_wait) during_wait();
      return waits.size() < max_waits;
    };
    // Runs the body on the calling thread, so nothing spawned is still running when the call
    // returns.
    o.spawn = [](std::function<void()> body) -> std::expected<void, std::string> {
      body();
      return {};
    };
    auto e = env();
    return std::make_shared<CalendarSync>(std::make_shared<GoogleCalendar>(e), std::make_shared<MicrosoftCalendar>(e),
                                          store, o);
  }

  SyncStateLookup lookup() {
    return [this]() -> std::optional<SyncState> {
      // No state at all and a state whose cache is null are different cases, each with its own
      // warning.
      if (!has_state) return std::nullopt;
      return SyncState{with_cache ? cache : nullptr, interval};
    };
  }

  std::vector<std::string> cached_ids() {
    std::vector<std::string> ids;
    auto events = get_upcoming_events_cached(*cache);
    EXPECT_TRUE(events);
    // EXPECT_TRUE does not leave the function on failure, so value_or supplies an empty list
    // rather than reading a value that is not there.
    for (const auto& e : events.value_or(std::vector<CalendarEvent>{})) ids.push_back(e.id);
    return ids;
  }

  // Each pass gets a new CalendarSync, so what one pass leaves for the next lies in the cache, the
  // credential store and the fake provider, not in the sync object.
  void pass() { make_sync()->sync_calendars(lookup(), sink); }

  // Declared before the cache, so that the fixture lets go of the cache before the folder object
  // is destroyed.
  testing::TempDir dir;
  std::shared_ptr<CalendarCache> cache;
  testing::FakeAppHandle sink;
  bool has_state = true;
  bool with_cache = true;
  std::uint64_t interval = 300;
  std::vector<std::chrono::seconds> waits;
  std::size_t max_waits = 3;
  std::function<void()> during_wait;
};

TEST_F(Sync, APassWithoutAccountsStillPrunesAndTellsThePages) {
  ::testing::internal::CaptureStderr();
  pass();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[CALENDAR] sync starting: Google=false, Microsoft=false\n"));
  EXPECT_THAT(err, HasSubstr("[CALENDAR] Sync complete\n"));
  ASSERT_EQ(sink.events_named("calendar-events-updated").size(), 1u);
  EXPECT_TRUE(sink.events_named("calendar-events-updated")[0].payload.is_null());
  // With no account stored, neither provider is asked anything, yet the pages still get their
  // update event.
  EXPECT_TRUE(fake.received().empty());
}

TEST_F(Sync, WithoutStateOrCacheAPassOnlyLogs) {
  log::Capture logs;
  // The state is present but has no cache; further down the state itself is missing. Neither pass
  // sends an update event, unlike a pass that merely has no accounts.
  with_cache = false;
  pass();
  has_state = false;
  pass();
  EXPECT_TRUE(logs.contains(log::Level::warn, "kivo_lib::calendar::sync", "Calendar sync: no cache available"));
  EXPECT_TRUE(logs.contains(log::Level::warn, "kivo_lib::calendar::sync", "Calendar sync: no AppState available"));
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(Sync, FillsTheCacheFromBothProviders) {
  // The tokens run for another hour, so they can be used without a refresh.
  stored_account("Google", "g@example.com", "ya29.g", cache_time_text(now + 1h));
  stored_account("Microsoft", "m@x.example", "eyJ.m", cache_time_text(now + 1h));
  fake.set(Route::GoogleEvents, google_events({google_item("g1", "2026-03-02T10:00:00Z", "2026-03-02T10:30:00Z")}));
  fake.set(Route::MicrosoftView,
           testing::FakeCalendarProvider::json(
               200, R"({"value":[{"id":"m1","subject":"M","start":{"dateTime":"2026-03-02T11:00:00.0000000"},)"
                    R"("end":{"dateTime":"2026-03-02T12:00:00.0000000"}}]})"));
  ::testing::internal::CaptureStderr();
  pass();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The order is by start time across providers: g1 at 10:00 comes before m1 at 11:00.
  EXPECT_THAT(cached_ids(), ElementsAre("g1", "m1"));
  EXPECT_THAT(err, HasSubstr("[CALENDAR] sync starting: Google=true, Microsoft=true\n"));
  EXPECT_THAT(err, HasSubstr("[CALENDAR] Google Calendar: got 1 events\n"));
  EXPECT_THAT(err, HasSubstr("[CALENDAR] Microsoft: cached 1 events successfully\n"));
  // The window is the next fourteen days.
  EXPECT_THAT(fake.received(Route::GoogleEvents)[0].query,
              HasSubstr("timeMin=2026-03-02T09%3A00%3A00Z&timeMax=2026-03-16T09%3A00%3A00Z"));
}

// Deliberately beyond the letter of a pass that only inserts and replaces: when every account
// answered in full, an event the provider no longer lists was cancelled or moved away, and a
// cancelled meeting must not stay on Home until it is pruned a month after its end.
TEST_F(Sync, AMovedEventReplacesItsRowAndACancelledOneLeavesOnceEveryAccountAnsweredInFull) {
  stored_account("Google", "g@example.com", "ya29.g", cache_time_text(now + 1h));
  fake.set(Route::GoogleEvents, google_events({google_item("keep", "2026-03-02T10:00:00Z", "2026-03-02T10:30:00Z"),
                                               google_item("gone", "2026-03-03T10:00:00Z", "2026-03-03T10:30:00Z")}));
  pass();
  EXPECT_THAT(cached_ids(), ElementsAre("keep", "gone"));
  // The same id with a new start must overwrite its row, while "gone" is missing from a complete
  // answer and must be deleted.
  fake.set(Route::GoogleEvents, google_events({google_item("keep", "2026-03-04T15:00:00Z", "2026-03-04T15:30:00Z")}));
  pass();
  auto events = get_upcoming_events_cached(*cache);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].id, "keep");
  EXPECT_EQ((*events)[0].start, at("2026-03-04T15:00:00Z"));
}

TEST_F(Sync, KeepsEventsItCannotBeSureAreGone) {
  // A second account that fails, or a full page that may hide the rest, says nothing of what is gone.
  stored_account("Google", "g@example.com", "ya29.g", cache_time_text(now + 1h));
  fake.set(Route::GoogleEvents, google_events({google_item("a", "2026-03-02T10:00:00Z", "2026-03-02T10:30:00Z"),
                                               google_item("b", "2026-03-03T10:00:00Z", "2026-03-03T10:30:00Z")}));
  pass();
  // This account has an empty token and no expiry, so its part of the pass fails. The working
  // account now lists only "a"; judged by that answer alone, "b" would be deleted.
  stored_account("Google", "broken@example.com", "", std::nullopt);
  fake.set(Route::GoogleEvents, google_events({google_item("a", "2026-03-02T10:00:00Z", "2026-03-02T10:30:00Z")}));
  ::testing::internal::CaptureStderr();
  pass();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[CALENDAR] Google Calendar sync FAILED: Not connected to Google\n"));
  EXPECT_THAT(cached_ids(), ElementsAre("a", "b"));

  // With the failing account gone, the full page is the only reason left to keep "a" and "b".
  ASSERT_TRUE(remove_account(*store, "Google", "broken@example.com"));
  std::vector<std::string> full;
  // Fifty items fill a page, so the provider may hold more than it sent, and absence from the
  // answer proves nothing.
  for (int i = 0; i < 50; ++i)
    full.push_back(google_item("p" + std::to_string(i), "2026-03-05T10:00:00Z", "2026-03-05T11:00:00Z"));
  fake.set(Route::GoogleEvents, google_events(full));
  pass();
  auto ids = cached_ids();
  // Both start before 5 March, the day of the fifty new events, so they come first if they were
  // kept.
  EXPECT_EQ(ids[0], "a");
  EXPECT_EQ(ids[1], "b");
}

TEST_F(Sync, ARemovedLastAccountsEventsLeaveAtTheNextPassInsideTheWindowAndBeyondIt) {
  stored_account("Google", "g@example.com", "ya29.g", cache_time_text(now + 1h));
  fake.set(Route::GoogleEvents, google_events({google_item("a", "2026-03-02T10:00:00Z", "2026-03-02T10:30:00Z")}));
  pass();
  // Kept from a pass whose window reached further (a clock set back since, say).
  CalendarEvent later;
  later.id = "later";
  later.provider = CalendarProvider::Google;
  later.title = "later";
  // Twenty days ahead lies outside the fourteen days a pass asks for: 22 March against a window
  // ending on 16 March. A clean-up limited to the window would leave this row behind.
  later.start = now + std::chrono::days(20);
  later.end = later.start + 30min;
  later.last_synced = now;
  ASSERT_TRUE(upsert_events(*cache, {later}));
  ASSERT_THAT(cached_ids(), ElementsAre("a", "later"));
  ASSERT_TRUE(remove_account(*store, "Google", "g@example.com"));
  pass();
  EXPECT_TRUE(cached_ids().empty());
}

TEST_F(Sync, TellsThePagesOfAnExpiredAuthorisationOncePerProvider) {
  fake.set(Route::GoogleToken, testing::FakeCalendarProvider::json(400, R"({"error":"invalid_grant"})"));
  fake.set(Route::MicrosoftToken, testing::FakeCalendarProvider::json(400, R"({"error":"invalid_grant"})"));
  // An expiry equal to the current time already counts as expired, so g1, g2 and the Microsoft
  // account need a refresh, which the fake refuses. g3 is still valid, and its success must not
  // hide the failure of the others.
  stored_account("Google", "g1@example.com", "ya29.1", cache_time_text(now));
  stored_account("Google", "g2@example.com", "ya29.2", cache_time_text(now));
  stored_account("Google", "g3@example.com", "ya29.3", cache_time_text(now + 1h));
  stored_account("Microsoft", "m@x.example", "eyJ", cache_time_text(now));
  pass();
  auto expired = sink.events_named("calendar-auth-expired");
  // Three accounts failed, but the two Google ones share a single event.
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[0].payload, "google");
  EXPECT_EQ(expired[1].payload, "microsoft");
  EXPECT_EQ(sink.events_named("calendar-events-updated").size(), 1u);
}

TEST_F(Sync, WaitsTenSecondsThenTheSetIntervalAfterEachPass) {
  struct Case {
    std::uint64_t setting;
    std::chrono::seconds wait;
  };
  // Intervals below a minute are raised to 60 seconds: 0 and 59 both give 60, while 61 stays as it
  // is. The first wait is 10 seconds whatever the setting.
  for (auto c : {Case{600, 600s}, Case{0, 60s}, Case{59, 60s}, Case{61, 61s}}) {
    waits.clear();
    interval = c.setting;
    make_sync()->calendar_sync_loop(lookup(), sink);
    EXPECT_THAT(waits, ElementsAre(10s, c.wait, c.wait)) << c.setting;
  }
  waits.clear();
  // The interval field still holds 61 from the last case, so the 300 seconds expected below are
  // the loop's own fallback without a state.
  has_state = false;
  make_sync()->calendar_sync_loop(lookup(), sink);
  EXPECT_THAT(waits, ElementsAre(10s, 300s, 300s));
}

TEST_F(Sync, AChangedIntervalTakesEffectAfterTheCurrentWait) {
  interval = 600;
  max_waits = 4;
  during_wait = [this] {
    // The second wait is the first one that uses the interval. It has already begun with 600
    // seconds when the setting changes, so 120 shows from the third wait on.
    if (waits.size() == 2) interval = 120;
  };
  make_sync()->calendar_sync_loop(lookup(), sink);
  EXPECT_THAT(waits, ElementsAre(10s, 600s, 120s, 120s));
  // Four waits leave room for three passes, as the last wait ends the loop.
  EXPECT_EQ(sink.events_named("calendar-events-updated").size(), 3u);
}

TEST_F(Sync, AFailureEscapingAPassIsCaughtAndTheLoopGoesOn) {
  int calls = 0;
  auto throwing = [&, inner = lookup()]() -> std::optional<SyncState> {
    // Only the first call throws. That costs the loop its first of two passes, so a single update
    // event is expected.
    if (++calls == 1) throw std::runtime_error("keyring went away");
    return inner();
  };
  ::testing::internal::CaptureStderr();
  make_sync()->calendar_sync_loop(throwing, sink);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[CALENDAR] Sync thread started, waiting 10s...\n[CALENDAR] Starting first sync\n"));
  EXPECT_THAT(err, HasSubstr("[CALENDAR] Sync PANICKED: keyring went away\n"));
  EXPECT_EQ(sink.events_named("calendar-events-updated").size(), 1u);

  log::Capture logs;
  // Starting the count again makes the next call throw too, this time in a single pass outside the
  // loop, which reports it through the log in other words.
  calls = 0;
  make_sync()->calendar_sync_once(throwing, sink);
  EXPECT_TRUE(
      logs.contains(log::Level::err, "kivo_lib::calendar::sync", "Calendar sync_now panicked: keyring went away"));
}

}  // namespace
}  // namespace kivo::calendar
