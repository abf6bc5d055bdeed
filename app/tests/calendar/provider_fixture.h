/*
 * Base fixture that builds a ProviderEnvironment out of its own members, so a client under test
 * and the test itself share one store, one fake provider and one clock. A test seeds an account
 * with stored_account, runs the client on env(), and reads the stored fields back with token().
 */
#pragma once
// The provider clients against the loopback fake, on an in-memory store (or the real keyring),
// with a clock a test sets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "calendar/requests.h"
#include "calendar/store.h"
#include "fakes/fake_calendar_provider.h"
#include "network_log.h"
#include "platform/fake/fake_credentials.h"

namespace kivo::calendar {

using Route = testing::FakeCalendarProvider::Route;
using Reply = testing::FakeCalendarProvider::Reply;

inline time::Instant at(std::string_view rfc3339) { return *time::parse_rfc3339(rfc3339); }

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { network_log_clear(); }

  ProviderEnvironment env() {
    ProviderEnvironment e;
    e.settings = fake.settings();
    e.store = store;
    e.open_url = browser.opener();
    // Reads the member at each call, so assigning `now` moves the clock of environments already
    // handed out. They must not outlive the fixture.
    e.now = [this] { return now; };
    e.consent_limit = std::chrono::seconds(20);
    return e;
  }

  // An account as a connect leaves it, with its access token expiring at `expires`.
  void stored_account(std::string_view word, const std::string& account, const std::string& access,
                      std::optional<std::string> expires, std::optional<std::string> refresh = "1//stored-refresh") {
    // An empty access token leaves the field absent instead of storing an empty value.
    if (!access.empty()) {
      ASSERT_TRUE(store_token(*store, word, account, kAccessTokenKey, access));
    }
    if (refresh) {
      ASSERT_TRUE(store_token(*store, word, account, kRefreshTokenKey, *refresh));
    }
    if (expires) {
      ASSERT_TRUE(store_token(*store, word, account, kExpiresAtKey, *expires));
    }
    ASSERT_TRUE(add_account(*store, word, account));
  }

  std::string token(std::string_view word, std::string_view account, std::string_view key) {
    auto t = read_token(*store, word, account, key);
    return t && *t ? **t : std::string("<none>");
  }

  testing::FakeCalendarProvider fake;
  testing::TestBrowser browser;
  std::shared_ptr<platform::CredentialStore> store = std::make_shared<platform::fake::FakeCredentialStore>();
  time::Instant now = at("2026-03-02T09:00:00Z");
};

}  // namespace kivo::calendar
