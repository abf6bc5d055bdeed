// A Google and a Microsoft 365 sign-in end to end on the session's real keyring (gnome-keyring of
// scripts/desktop-env.sh): the loopback fake plays the providers, the test browser the user's
// consent, and a sync pass then fills a real SQLite cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "calendar/google.h"
#include "calendar/microsoft.h"
#include "calendar/store.h"
#include "calendar/sync.h"
#include "fakes/fake_calendar_provider.h"
#include "platform/process.h"
#include "support/fake_app_handle.h"
#include "support/test_support.h"

namespace kivo::calendar {
namespace {

using ::testing::Contains;
using Route = testing::FakeCalendarProvider::Route;
using namespace std::chrono_literals;

std::shared_ptr<platform::CredentialStore> keyring() {
  return platform::make_system_credential_store(std::string(kCredentialSchema));
}

std::string unique_account() {
  std::random_device rd;
  return "connect-" + std::to_string(rd()) + "@example.com";
}

// What another process reads from the keyring.
std::optional<std::string> read_elsewhere(const std::string& provider, const std::string& account,
                                          const std::string& key) {
  platform::Command c{KIVO_CREDENTIAL_TOOL, {"10000", "read", provider, account, key}};
  auto out = platform::run_collect(c, 60s);
  if (!out || !out->status.success()) return std::nullopt;
  return out->stdout_data;
}

ProviderEnvironment environment(testing::FakeCalendarProvider& fake, testing::TestBrowser& browser) {
  ProviderEnvironment env;
  env.settings = fake.settings();
  env.store = keyring();
  env.open_url = browser.opener();
  env.consent_limit = 30s;
  return env;
}

TEST(ConnectOnTheKeyring, AGoogleSignInLeavesItsTokensAndASyncFillsTheCache) {
  testing::FakeCalendarProvider fake;
  testing::TestBrowser browser;
  const std::string account = unique_account();
  fake.set(Route::GoogleUserInfo, testing::FakeCalendarProvider::json(200, R"({"email":")" + account + R"("})"));
  const auto start = std::chrono::floor<std::chrono::seconds>(time::now_utc()) + 2h;
  fake.set(Route::GoogleEvents,
           testing::FakeCalendarProvider::json(
               200, R"({"items":[{"id":"itest-event","summary":"Planning","start":{"dateTime":")" +
                        time::format_rfc3339(start) + R"("},"end":{"dateTime":")" + time::format_rfc3339(start + 1h) +
                        R"("},"location":"https://meet.google.com/abc-defg-hij"}]})"));
  auto env = environment(fake, browser);
  GoogleCalendar google(env);
  auto connected = google.connect_google();
  ASSERT_TRUE(connected) << connected.error().to_string();

  EXPECT_EQ(read_elsewhere("Google", account, "AccessToken"), "ya29.google-access");
  EXPECT_EQ(read_elsewhere("Google", account, "RefreshToken"), "1//refresh");
  EXPECT_TRUE(read_elsewhere("Google", account, "ExpiresAt"));
  EXPECT_EQ(read_elsewhere("Google", account, "Email"), account);
  EXPECT_THAT(list_accounts(*keyring(), "Google"), Contains(account));

  testing::TempDir dir;
  auto cache = open_calendar_cache(dir.path());
  ASSERT_TRUE(cache);
  CalendarSync::Options options;
  auto sync = std::make_shared<CalendarSync>(std::make_shared<GoogleCalendar>(env),
                                             std::make_shared<MicrosoftCalendar>(env), env.store, options);
  testing::FakeAppHandle pages;
  sync->calendar_sync_once([&]() -> std::optional<SyncState> { return SyncState{*cache, 300}; }, pages);
  EXPECT_EQ(pages.events_named("calendar-events-updated").size(), 1u);
  auto upcoming = get_upcoming_events_cached(**cache);
  ASSERT_TRUE(upcoming);
  ASSERT_EQ(upcoming->size(), 1u);
  EXPECT_EQ((*upcoming)[0].id, "itest-event");
  EXPECT_EQ((*upcoming)[0].meeting_url, "https://meet.google.com/abc-defg-hij");

  ASSERT_TRUE(google.disconnect_google(account));
  EXPECT_EQ(read_elsewhere("Google", account, "AccessToken"), std::nullopt);
  EXPECT_THAT(list_accounts(*keyring(), "Google"), ::testing::Not(Contains(account)));
}

TEST(ConnectOnTheKeyring, AMicrosoftSignInStoresTheAccountFromItsProfile) {
  testing::FakeCalendarProvider fake;
  testing::TestBrowser browser;
  const std::string account = unique_account();
  fake.set(Route::MicrosoftMe, testing::FakeCalendarProvider::json(200, R"({"mail":")" + account + R"("})"));
  MicrosoftCalendar microsoft(environment(fake, browser));
  auto connected = microsoft.microsoft_connect();
  ASSERT_TRUE(connected) << connected.error().to_string();
  EXPECT_EQ(read_elsewhere("Microsoft", account, "AccessToken"), "eyJ.microsoft-access");
  EXPECT_THAT(list_accounts(*keyring(), "Microsoft"), Contains(account));
  ASSERT_TRUE(microsoft.microsoft_disconnect(account));
  EXPECT_THAT(list_accounts(*keyring(), "Microsoft"), ::testing::Not(Contains(account)));
}

}  // namespace
}  // namespace kivo::calendar
