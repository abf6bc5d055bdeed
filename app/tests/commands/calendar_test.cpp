// The calendar commands on the loopback fake of the providers, the in-memory store and a real
// SQLite cache in a temporary folder.
#include "commands/calendar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app.h"
#include "calendar/store.h"
#include "commands/dispatcher.h"
#include "commands/table.h"
#include "fakes/fake_calendar_provider.h"
#include "platform/fake/fake_credentials.h"
#include "support/fake_app_handle.h"
#include "support/test_support.h"

namespace kivo::commands {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Builds an event whose title and end follow from the arguments: id "g1" gives "Meeting g1", and
// the end is the start plus `length`, half an hour unless a test says otherwise.
calendar::CalendarEvent event(std::string id, calendar::CalendarProvider p, time::Instant start,
                              std::chrono::nanoseconds length = 30min) {
  calendar::CalendarEvent e;
  e.id = std::move(id);
  e.provider = p;
  e.title = "Meeting " + e.id;
  e.start = start;
  e.end = start + length;
  e.last_synced = start;
  return e;
}

// Gives each test its own cache folder, credential store, provider fake and browser. The commands
// reach these through services and a state source installed outside the fixture, so what SetUp
// installs has to be taken out again in TearDown.
class CalendarCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = calendar::open_calendar_cache(dir.path());
    ASSERT_TRUE(opened);
    state = std::make_shared<AppState>(AppConfig{});
    state->calendar_cache = *opened;
    calendar::ProviderEnvironment env;
    env.settings = fake.settings();
    env.store = store;
    env.open_url = browser.opener();
    env.consent_limit = 20s;
    install_calendar_services(make_calendar_services(env));
    // The lambda holds its own shared pointer to the same AppState, so a test that resets
    // `state->calendar_cache` changes what the commands see as well.
    set_calendar_state_source([s = state] { return s; });
  }
  void TearDown() override {
    install_calendar_services(nullptr);
    set_calendar_state_source(nullptr);
  }

  // Makes an account connected without a sign-in, by writing its token and its name into the store
  // the services read. `word` is the capitalised provider name used in the store; the commands
  // themselves take "google" or "microsoft". A failed ASSERT here leaves only this helper, not the
  // test that called it.
  void account(std::string_view word, const std::string& name) {
    ASSERT_TRUE(calendar::store_token(*store, word, name, calendar::kAccessTokenKey, "token"));
    ASSERT_TRUE(calendar::add_account(*store, word, name));
  }

  // Reads the cache through the command under test, so the ids come in start order, ended events
  // are missing and at most ten are returned. A failed read is recorded as a test failure and
  // gives an empty list.
  std::vector<std::string> cached_ids() {
    std::vector<std::string> ids;
    auto items = get_upcoming_events(state);
    EXPECT_TRUE(items);
    for (const auto& i : items.value_or(std::vector<CalendarEventItem>{})) ids.push_back(i.id);
    return ids;
  }

  testing::TempDir dir;
  testing::FakeCalendarProvider fake;
  testing::TestBrowser browser;
  std::shared_ptr<platform::CredentialStore> store = std::make_shared<platform::fake::FakeCredentialStore>();
  std::shared_ptr<AppState> state;
  std::shared_ptr<testing::FakeAppHandle> app = std::make_shared<testing::FakeAppHandle>();
  // Whole seconds, so that a start made from it is formatted without a fraction. One hour ahead
  // keeps events placed here in the future while a test runs.
  const time::Instant soon = std::chrono::floor<std::chrono::seconds>(time::now_utc()) + 1h;
};

TEST_F(CalendarCommands, RefuseProvidersTheyDoNotKnow) {
  // The provider word is matched with its case: "google" is accepted elsewhere in these tests,
  // "Google" is not.
  EXPECT_EQ(calendar_connect(app, "Google").error(), "Unknown provider: Google");
  // Only the part before the colon is named in the error, so the account does not appear in it.
  EXPECT_EQ(calendar_disconnect(state, "outlook:someone@example.com").error(), "Unknown provider: outlook");
  EXPECT_EQ(calendar_disconnect(state, "").error(), "Unknown provider: ");
  // The refusal comes before any consent page is opened and before any event is sent.
  EXPECT_TRUE(browser.opened().empty());
  EXPECT_TRUE(app->events().empty());
}

TEST_F(CalendarCommands, DisconnectOneAccountOrAllAccountsWithTheirEvents) {
  account("Google", "g@example.com");
  account("Google", "lead@example.com");
  account("Microsoft", "m@x.example");
  ASSERT_TRUE(
      calendar::upsert_events(*state->calendar_cache, {event("g1", calendar::CalendarProvider::Google, soon),
                                                       event("m1", calendar::CalendarProvider::Microsoft, soon + 1h)}));

  // The account stands between the first and the second colon; what follows is ignored.
  ASSERT_TRUE(calendar_disconnect(state, "google:lead@example.com:ignored"));
  EXPECT_THAT(calendar_status().google_accounts, ElementsAre("g@example.com"));
  EXPECT_THAT(cached_ids(), ElementsAre("g1", "m1")) << "another Google account is still connected";

  ASSERT_TRUE(calendar_disconnect(state, "google"));
  auto status = calendar_status();
  EXPECT_FALSE(status.google_connected);
  EXPECT_TRUE(status.google_accounts.empty());
  EXPECT_TRUE(status.microsoft_connected);
  EXPECT_THAT(cached_ids(), ElementsAre("m1"));

  // A missing cache does not make a disconnect fail; the account is still removed from the store.
  state->calendar_cache.reset();
  EXPECT_TRUE(calendar_disconnect(state, "microsoft"));
  EXPECT_FALSE(calendar_status().microsoft_connected);
}

TEST_F(CalendarCommands, RemovingAProvidersLastAccountTakesItsEventsWithIt) {
  // The page's "Remove" names the account; when it was the provider's last, nothing of that
  // provider is left to show on Home.
  account("Google", "g@example.com");
  account("Microsoft", "m@x.example");
  ASSERT_TRUE(
      calendar::upsert_events(*state->calendar_cache, {event("g1", calendar::CalendarProvider::Google, soon),
                                                       event("m1", calendar::CalendarProvider::Microsoft, soon + 1h)}));
  // Google has one account here, so naming it has the same effect on the cache as naming the
  // provider: g1 goes and m1 stays.
  ASSERT_TRUE(calendar_disconnect(state, "google:g@example.com"));
  EXPECT_FALSE(calendar_status().google_connected);
  EXPECT_THAT(cached_ids(), ElementsAre("m1"));
  // An account that was not connected leaves the others and their events alone.
  ASSERT_TRUE(calendar_disconnect(state, "microsoft:someone-else@x.example"));
  EXPECT_THAT(cached_ids(), ElementsAre("m1"));
}

TEST_F(CalendarCommands, StatusListsTheAccountsOfBothProviders) {
  // With no accounts the lists are written as empty arrays, not as null or left out.
  EXPECT_EQ(answer_json(calendar_status()).dump(),
            R"({"google_connected":false,"microsoft_connected":false,"google_accounts":[],"microsoft_accounts":[]})");
  account("Microsoft", "b@x.example");
  account("Microsoft", "a@x.example");
  // Accounts are listed in the order they were added, b before a, and are not sorted.
  EXPECT_EQ(answer_json(calendar_status()).dump(),
            R"({"google_connected":false,"microsoft_connected":true,"google_accounts":[],)"
            R"("microsoft_accounts":["b@x.example","a@x.example"]})");
}

TEST_F(CalendarCommands, UpcomingEventsAreTheTenThatStartFirstInUtcWithOffset) {
  std::vector<calendar::CalendarEvent> events;
  // Added from the latest to the earliest, so the order of the answer cannot come from the order
  // of insertion.
  for (int i = 11; i >= 0; --i) {
    events.push_back(event("e" + std::to_string(i), calendar::CalendarProvider::Google, soon + i * 1h));
  }
  // With `soon` one hour from now, this one began 30 minutes ago and ends in 90 minutes, so it
  // still counts as upcoming.
  events.push_back(event("ongoing", calendar::CalendarProvider::Microsoft, soon - 90min, 2h));
  // Began two hours ago and ended 90 minutes ago, so it must be missing although its start is the
  // earliest of all.
  events.push_back(event("ended", calendar::CalendarProvider::Google, soon - 3h));
  auto fraction = event("fraction", calendar::CalendarProvider::Google, soon - 61min, 2h);
  // The end was already computed, so only the start carries the half second. The event began about
  // a minute ago, which puts it after "ongoing" and before "e0".
  fraction.start += 500ms;
  fraction.meeting_url = "https://zoom.us/j/1";
  fraction.organiser = "o@example.com";
  events.push_back(fraction);
  ASSERT_TRUE(calendar::upsert_events(*state->calendar_cache, events));

  auto items = get_upcoming_events(state);
  ASSERT_TRUE(items);
  // Fifteen events went in. Without "ended" fourteen remain, and the limit keeps "ongoing",
  // "fraction" and e0 to e7, which leaves out e8 to e11.
  ASSERT_EQ(items->size(), 10u);
  EXPECT_EQ((*items)[0].id, "ongoing");
  EXPECT_EQ((*items)[0].provider, "microsoft");
  EXPECT_EQ((*items)[1].id, "fraction");
  EXPECT_EQ((*items)[2].id, "e0");
  EXPECT_EQ((*items)[9].id, "e7");
  EXPECT_EQ((*items)[2].start, time::format_rfc3339_offset(soon));
  EXPECT_TRUE((*items)[2].start.ends_with("+00:00"));
  // A whole second is written without a fraction, while the half second below is written as three
  // digits.
  EXPECT_EQ((*items)[2].start.find('.'), std::string::npos);
  EXPECT_TRUE((*items)[1].start.ends_with(".500+00:00"));
  EXPECT_EQ(answer_json((*items)[1]).dump(),
            R"({"id":"fraction","provider":"google","title":"Meeting fraction","start":")" + (*items)[1].start +
                R"(","end":")" + (*items)[1].end +
                R"(","meeting_url":"https://zoom.us/j/1","organiser":"o@example.com"})");

  state->calendar_cache.reset();
  EXPECT_EQ(get_upcoming_events(state).error(), "Calendar not available");
}

TEST_F(CalendarCommands, AConnectAnnouncesItselfBeforeTheSyncThatFollows) {
  fake.set(testing::FakeCalendarProvider::Route::GoogleEvents,
           testing::FakeCalendarProvider::json(
               200, R"({"items":[{"id":"new","summary":"Kick-off","start":{"dateTime":")" + time::format_rfc3339(soon) +
                        R"("},"end":{"dateTime":")" + time::format_rfc3339(soon + 1h) + R"("}}]})"));
  ASSERT_TRUE(calendar_connect(app, "google"));
  // The sync may end after the connect has answered, so the test waits for its event before it
  // looks at the order of events and the cache.
  ASSERT_TRUE(app->wait_for_event("calendar-events-updated"));
  auto events = app->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].name, "calendar-connected");
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_EQ(events[1].name, "calendar-events-updated");
  EXPECT_THAT(calendar_status().google_accounts, ElementsAre("user@example.com"));
  EXPECT_THAT(cached_ids(), ElementsAre("new"));

  ASSERT_TRUE(calendar_sync_now(app));
  // The count covers every event of that name since the handle was made: one from the connect's
  // sync and one from this call.
  EXPECT_TRUE(app->wait_for_event("calendar-events-updated", 2));
}

TEST_F(CalendarCommands, AFailedConnectIsNeitherAnnouncedNorSynced) {
  // The browser comes back with a state that does not match the one sent, so the sign-in fails
  // after the page was opened.
  browser.answer(testing::TestBrowser::Answer::WrongState);
  auto r = calendar_connect(app, "microsoft");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "OAuth error: State mismatch \u2014 possible CSRF attack. Please try again.");
  EXPECT_TRUE(app->events().empty());

  // With no services installed a connect gives an error, and the status reads as not connected
  // instead of failing.
  install_calendar_services(nullptr);
  EXPECT_EQ(calendar_connect(app, "google").error(), "OAuth error: Calendar sign-in is not set up in this build");
  EXPECT_FALSE(calendar_status().google_connected);
}

// Holds the first sign-in inside `open_url` until `consent` is set, and makes further calls while
// it waits there. Both the dispatcher and the direct command must refuse a second sign-in,
// whichever provider it names.
TEST_F(CalendarCommands, OneSignInRunsAtATimeAndASecondIsToldThatOneIsUnderWay) {
  // The user's browser shows the first consent page and takes its time.
  std::promise<void> consent;
  // A shared future can be waited on by more than one call of `open_url`. Once it is set, the
  // later Microsoft sign-in passes the wait at once.
  std::shared_future<void> given = consent.get_future().share();
  std::promise<void> shown;
  std::atomic<bool> once{false};
  calendar::ProviderEnvironment env;
  env.settings = fake.settings();
  env.store = store;
  env.consent_limit = 20s;
  env.open_url = [given, &shown, &once, opener = browser.opener()](std::string_view url) {
    // A promise can be set only once, and `open_url` runs again for the last connect, so the flag
    // lets just the first call set it.
    if (!once.exchange(true)) shown.set_value();
    given.wait();
    return opener(url);
  };
  install_calendar_services(make_calendar_services(env));
  Table table;
  table.add(*command_table().find("calendar_connect"));
  Dispatcher d(state, app, DispatcherOptions{.table = &table});
  // The answer of one call, or "no answer" after far longer than a connect takes.
  auto connect = [&d](std::string_view provider) -> Outcome {
    // The callback shares ownership of the promise, so an answer that arrives after the wait has
    // given up still finds it alive.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto answer = promise->get_future();
    const std::string args = std::string(R"({"provider":")") + std::string(provider) + R"("})";
    if (!d.invoke_handler("calendar_connect", args, [promise](Outcome o) { promise->set_value(std::move(o)); })) {
      return std::unexpected(std::string("not handled"));
    }
    if (answer.wait_for(30s) != std::future_status::ready) return std::unexpected(std::string("no answer"));
    return answer.get();
  };

  auto first = std::make_shared<std::promise<Outcome>>();
  ASSERT_TRUE(d.invoke_handler("calendar_connect", R"({"provider":"google"})",
                               [first](Outcome o) { first->set_value(std::move(o)); }));
  // The page being asked for shows that the first sign-in is under way. Without this wait a later
  // call could get in first.
  ASSERT_EQ(shown.get_future().wait_for(20s), std::future_status::ready);
  for (const char* provider : {"microsoft", "google"}) {
    // Read straight after the call with no wait, so the refusal has to be delivered before
    // `invoke_handler` returns.
    std::optional<Outcome> second;
    ASSERT_TRUE(d.invoke_handler("calendar_connect", std::string(R"({"provider":")") + provider + R"("})",
                                 [&](Outcome o) { second = std::move(o); }));
    ASSERT_TRUE(second.has_value()) << "answered before the call returned";
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error(), kCalendarSignInBusy) << provider;
  }
  EXPECT_EQ(calendar_connect(app, "microsoft").error(), kCalendarSignInBusy);
  // The provider word is checked before the running sign-in is, so an unknown word gets its own
  // error and not the busy one.
  EXPECT_EQ(connect("outlook").error(), "Unknown provider: outlook");

  consent.set_value();
  auto answer = first->get_future();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  // A connect has no result to give, so success is answered with the JSON text null.
  EXPECT_EQ(answer.get(), Outcome("null"));
  ASSERT_TRUE(app->wait_for_event("calendar-events-updated"));
  EXPECT_THAT(calendar_status().google_accounts, ElementsAre("user@example.com"));
  EXPECT_EQ(browser.opened().size(), 1u) << "the refused sign-ins opened no page";

  // Once it has ended, the next one runs.
  EXPECT_EQ(connect("microsoft"), Outcome("null"));
  EXPECT_THAT(calendar_status().microsoft_accounts, ElementsAre("person@contoso.example"));
  // The sync each connect starts ends before the test does.
  EXPECT_TRUE(app->wait_for_event("calendar-events-updated", 2));
}

}  // namespace
}  // namespace kivo::commands
