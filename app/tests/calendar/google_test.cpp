// The Google client against the loopback fake of Google's services, on the in-memory store.
#include "calendar/google.h"

#include "calendar/provider_fixture.h"
#include "util/log.h"

namespace kivo::calendar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class Google : public ProviderTest {
 protected:
  GoogleCalendar client() { return GoogleCalendar(env()); }
  std::string events_body(const std::string& items) { return R"({"kind":"calendar#events","items":[)" + items + "]}"; }
};

TEST_F(Google, BuildsTheExactConsentAddress) {
  PkcePair pkce{"verifier", "challenge-abc_123"};
  EXPECT_EQ(client().authorization_url(pkce, "state-xyz", "http://127.0.0.1:51234"),
            fake.base_url() + "/o/oauth2/v2/auth?client_id=" + fake.settings().google_client_id +
                "&redirect_uri=http%3A%2F%2F127.0.0.1%3A51234&response_type=code&scope="
                "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar.events.readonly%20"
                "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email"
                "&state=state-xyz&code_challenge=challenge-abc_123"
                "&code_challenge_method=S256&access_type=offline&prompt=consent");
  EXPECT_EQ(kGoogleScopes.size(), 103u);
}

TEST_F(Google, ConnectExchangesTheCodeAndStoresTheAccountUnderItsAddress) {
  ASSERT_TRUE(client().connect_google());

  ASSERT_EQ(browser.opened().size(), 1u);
  const std::string page = browser.opened()[0];
  auto exchange = fake.received(Route::GoogleToken);
  ASSERT_EQ(exchange.size(), 1u);
  const auto& form = exchange[0];
  EXPECT_THAT(form.form_names(),
              ElementsAre("client_id", "client_secret", "code", "code_verifier", "grant_type", "redirect_uri"));
  EXPECT_EQ(form.form_value("client_secret"), testing::FakeCalendarProvider::kClientSecret);
  EXPECT_EQ(form.form_value("code"), "4/auth-code");
  EXPECT_EQ(form.form_value("grant_type"), "authorization_code");
  EXPECT_EQ(form.form_value("redirect_uri"), testing::query_value(page, "redirect_uri"));
  EXPECT_THAT(form.form_value("redirect_uri"), StartsWith("http://127.0.0.1:"));
  EXPECT_EQ(pkce_challenge(form.form_value("code_verifier")), testing::query_value(page, "code_challenge"));
  EXPECT_THAT(form.header("Content-Type"), StartsWith("application/x-www-form-urlencoded"));

  auto info = fake.received(Route::GoogleUserInfo);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].header("Authorization"), "Bearer ya29.google-access");

  EXPECT_THAT(list_accounts(*store, "Google"), ElementsAre("user@example.com"));
  EXPECT_EQ(token("Google", "user@example.com", kAccessTokenKey), "ya29.google-access");
  EXPECT_EQ(token("Google", "user@example.com", kRefreshTokenKey), "1//refresh");
  EXPECT_EQ(token("Google", "user@example.com", kExpiresAtKey), "2026-03-02T09:59:59+00:00");
  EXPECT_EQ(token("Google", "user@example.com", kEmailKey), "user@example.com");

  // The profile look-up is not an outgoing transfer of the user's data.
  auto rows = network_log_snapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].destination, fake.base_url() + "/token");
  EXPECT_EQ(rows[0].purpose, "Calendar sync (Google) \u2014 OAuth token exchange");
  EXPECT_EQ(rows[0].method, "POST");
  EXPECT_EQ(rows[0].status, 200);
}

TEST_F(Google, AConnectWhoseTokenAnswerIsUnusableFailsAndStoresNothing) {
  struct Case {
    Reply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {testing::FakeCalendarProvider::json(400, R"({"error":"invalid_grant"})"),
       R"(OAuth error: Token exchange failed: {"error":"invalid_grant"})"},
      {testing::FakeCalendarProvider::token("ya29.a", std::nullopt), "OAuth error: No refresh_token in response"},
      {testing::FakeCalendarProvider::json(200, R"({"refresh_token":"r"})"),
       "OAuth error: No access_token in response"},
      {testing::FakeCalendarProvider::json(200, "<html>"), "OAuth error: Failed to parse token response: "},
  };
  for (const auto& c : cases) {
    fake.queue(Route::GoogleToken, c.reply);
    auto r = client().connect_google();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_string(), StartsWith(c.error));
    EXPECT_TRUE(list_accounts(*store, "Google").empty());
    EXPECT_EQ(token("Google", "user@example.com", kAccessTokenKey), "<none>");
  }
}

TEST_F(Google, AFailedProfileLookUpNamesTheAccountDefaultOnlyOnce) {
  fake.set(Route::GoogleUserInfo, testing::FakeCalendarProvider::json(401, R"({"email":"not-this@example.com"})"));
  ASSERT_TRUE(client().connect_google());
  EXPECT_THAT(list_accounts(*store, "Google"), ElementsAre("default"));
  EXPECT_EQ(token("Google", "default", kAccessTokenKey), "ya29.google-access");

  // A second account without an address must not take over the first one's tokens.
  fake.set(Route::GoogleToken, testing::FakeCalendarProvider::token("ya29.second"));
  auto second = client().connect_google();
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().to_string(), StartsWith("OAuth error: "));
  EXPECT_EQ(token("Google", "default", kAccessTokenKey), "ya29.google-access");
  EXPECT_THAT(list_accounts(*store, "Google"), ElementsAre("default"));
}

TEST_F(Google, ABuildWithoutCalendarSettingsOpensNothing) {
  for (int which = 0; which < 2; ++which) {
    auto e = env();
    if (which == 0) e.settings.google_client_id.clear();
    if (which == 1) e.settings.google_client_secret = Secret();
    auto r = GoogleCalendar(e).connect_google();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "OAuth error: Calendar sign-in is not set up in this build");
  }
  EXPECT_TRUE(browser.opened().empty());
  EXPECT_TRUE(fake.received().empty());
}

TEST_F(Google, ADeniedConsentEndsTheConnectWithItsReason) {
  browser.answer(testing::TestBrowser::Answer::Denied);
  auto r = client().connect_google();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "OAuth error: Authorization denied: access_denied");
  EXPECT_TRUE(fake.received().empty());
}

TEST_F(Google, TakesTheTokenLifetimeOnlyFromAWholeNonNegativeNumber) {
  struct Case {
    std::string expires_in;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"3599", "2026-03-02T09:59:59+00:00"},
      {"", "2026-03-02T10:00:00+00:00"},
      {"-5", "2026-03-02T10:00:00+00:00"},
      {"3000.5", "2026-03-02T10:00:00+00:00"},
      {"\"120\"", "2026-03-02T10:00:00+00:00"},
      {"0", "2026-03-02T09:00:00+00:00"},
      {"18446744073709551615", "2026-03-02T10:00:00+00:00"},  // beyond what the clock holds
      {"9999999999", "2026-03-02T10:00:00+00:00"},
  };
  for (const auto& c : cases) {
    fake.queue(Route::GoogleToken, testing::FakeCalendarProvider::token("ya29.x", "1//r", c.expires_in));
    ASSERT_TRUE(client().connect_google()) << c.expires_in;
    EXPECT_EQ(token("Google", "user@example.com", kExpiresAtKey), c.stored) << c.expires_in;
  }
}

TEST_F(Google, RefreshesAStoredTokenOnlyWithinFiveMinutesOfItsExpiry) {
  struct Case {
    int seconds_left;
    bool refreshes;
  };
  for (auto c : {Case{299, true}, Case{300, true}, Case{301, false}, Case{-10, true}}) {
    store = std::make_shared<platform::fake::FakeCredentialStore>();
    stored_account("Google", "a@example.com", "ya29.stored",
                   cache_time_text(now + std::chrono::seconds(c.seconds_left)));
    const auto before = fake.received(Route::GoogleToken).size();
    auto fetched = client().fetch_google_events(now, now + std::chrono::hours(24));
    ASSERT_EQ(fetched.accounts.size(), 1u);
    EXPECT_FALSE(fetched.accounts[0].error) << fetched.accounts[0].error->to_string();
    EXPECT_EQ(fake.received(Route::GoogleToken).size() - before, c.refreshes ? 1u : 0u) << c.seconds_left;
    EXPECT_EQ(fake.received(Route::GoogleEvents).back().header("Authorization"),
              c.refreshes ? "Bearer ya29.google-access" : "Bearer ya29.stored");
  }
}

TEST_F(Google, RefreshesAMissingOrUnreadableExpiry) {
  for (std::optional<std::string> expires : {std::optional<std::string>{}, std::optional<std::string>{"tomorrow"}}) {
    store = std::make_shared<platform::fake::FakeCredentialStore>();
    stored_account("Google", "a@example.com", "ya29.stored", expires);
    const auto before = fake.received(Route::GoogleToken).size();
    client().fetch_google_events(now, now + std::chrono::hours(1));
    EXPECT_EQ(fake.received(Route::GoogleToken).size() - before, 1u);
  }
  auto refresh = fake.received(Route::GoogleToken).back();
  EXPECT_THAT(refresh.form_names(), ElementsAre("client_id", "client_secret", "refresh_token", "grant_type"));
  EXPECT_EQ(refresh.form_value("refresh_token"), "1//stored-refresh");
  EXPECT_EQ(token("Google", "a@example.com", kAccessTokenKey), "ya29.google-access");
  EXPECT_EQ(token("Google", "a@example.com", kRefreshTokenKey), "1//refresh");  // the answer brought a new one
}

TEST_F(Google, AnAccountWithoutAnAccessTokenFailsAloneBesideAGoodOne) {
  stored_account("Google", "first@example.com", "", cache_time_text(now + std::chrono::hours(1)));
  stored_account("Google", "second@example.com", "ya29.second", cache_time_text(now + std::chrono::hours(1)));
  fake.set(Route::GoogleEvents,
           testing::FakeCalendarProvider::json(
               200, events_body(R"({"id":"e1","summary":"Standup","start":{"dateTime":"2026-03-02T10:00:00Z"},)"
                                R"("end":{"dateTime":"2026-03-02T10:15:00Z"}})")));
  auto fetched = client().fetch_google_events(now, now + std::chrono::hours(24));
  ASSERT_EQ(fetched.events.size(), 1u);
  EXPECT_EQ(fetched.events[0].id, "e1");
  ASSERT_EQ(fetched.accounts.size(), 2u);
  ASSERT_TRUE(fetched.accounts[0].error);
  EXPECT_EQ(fetched.accounts[0].error->to_string(), "Not connected to Google");
  EXPECT_FALSE(fetched.accounts[1].error);
}

TEST_F(Google, AnErrorAnswerAfterARefreshFailsTheAccount) {
  stored_account("Google", "a@example.com", "ya29.stale", cache_time_text(now + std::chrono::hours(1)));
  fake.queue(Route::GoogleEvents, testing::FakeCalendarProvider::json(401, R"({"error":{"code":401}})"));
  fake.queue(Route::GoogleEvents, testing::FakeCalendarProvider::json(403, R"({"error":{"code":403}})"));
  auto fetched = client().fetch_google_events(now, now + std::chrono::hours(24));
  EXPECT_TRUE(fetched.events.empty());
  ASSERT_TRUE(fetched.accounts[0].error);
  EXPECT_EQ(fetched.accounts[0].error->to_string(), R"(API error: Google Calendar API error: {"error":{"code":403}})");
  auto events = fake.received(Route::GoogleEvents);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].header("Authorization"), "Bearer ya29.google-access");

  auto rows = network_log_snapshot();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].purpose, "Calendar sync (Google) \u2014 fetch events");
  EXPECT_EQ(rows[0].destination, fake.base_url() + "/calendar/v3");
  EXPECT_EQ(rows[0].status, 401);
  EXPECT_EQ(rows[1].purpose, "Calendar sync (Google) \u2014 token refresh");
  EXPECT_EQ(rows[2].purpose, "Calendar sync (Google) \u2014 fetch events (retry)");
  EXPECT_EQ(rows[2].status, 403);
}

TEST_F(Google, ARefusedRefreshIsAnExpiredAuthorisation) {
  stored_account("Google", "a@example.com", "ya29.old", cache_time_text(now));
  fake.set(Route::GoogleToken, testing::FakeCalendarProvider::json(400, R"({"error":"invalid_grant"})"));
  stored_account("Google", "norefresh@example.com", "ya29.old", cache_time_text(now), std::nullopt);
  auto fetched = client().fetch_google_events(now, now + std::chrono::hours(24));
  ASSERT_EQ(fetched.accounts.size(), 2u);
  EXPECT_EQ(fetched.accounts[0].error->kind, CalendarError::Kind::AuthExpired);
  EXPECT_EQ(fetched.accounts[0].error->to_string(),
            R"(Authentication expired for Google token refresh failed: {"error":"invalid_grant"}. Please reconnect.)");
  EXPECT_EQ(fetched.accounts[1].error->to_string(), "Authentication expired for Google. Please reconnect.");
  EXPECT_TRUE(fetched.any_auth_expired());
  EXPECT_EQ(token("Google", "a@example.com", kAccessTokenKey), "ya29.old");
}

TEST_F(Google, AsksForTheWindowInWholeSecondsWithTheBearerToken) {
  stored_account("Google", "a@example.com", "ya29.valid", cache_time_text(now + std::chrono::hours(1)));
  const auto start = at("2026-03-02T09:30:15.250Z");
  client().fetch_google_events(start, start + std::chrono::seconds(1'209'600));
  auto events = fake.received(Route::GoogleEvents);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].query,
            "timeMin=2026-03-02T09%3A30%3A15Z&timeMax=2026-03-16T09%3A30%3A15Z"
            "&singleEvents=true&orderBy=startTime&maxResults=50");
  EXPECT_EQ(events[0].header("Authorization"), "Bearer ya29.valid");
}

TEST_F(Google, ReadsEventsAsTheirFieldsSay) {
  http::Response r;
  r.status = 200;
  r.body = events_body(
      R"({"id":"allday","summary":"Holiday","start":{"date":"2026-03-03"},"end":{"date":"2026-03-04"}},)"
      R"({"id":"offset","summary":"Sync","start":{"dateTime":"2026-03-02T11:00:00+02:00"},)"
      R"("end":{"dateTime":"2026-03-02T11:30:00+02:00"},"organizer":{"email":"boss@example.com"},)"
      R"("attendees":[{"email":"a@example.com"},{"displayName":"No address"},{"email":"b@example.com"}],)"
      R"("location":"Room 4"},)"
      R"({"start":{"dateTime":"2026-03-02 12:00:00Z"},"end":{"dateTime":"2026-03-02T12:30:00Z"}},)"
      R"({"id":"empty","summary":"","start":{"dateTime":"2026-03-02T13:00:00Z"},"end":{"dateTime":"2026-03-02T13:30:00Z"},)"
      R"("conferenceData":{"entryPoints":[{"entryPointType":"phone","uri":"tel:+1-555"},)"
      R"({"entryPointType":"video","uri":"https://meet.google.com/abc-defg-hij"}]},"description":"https://zoom.us/j/1"})");
  auto page = parse_google_events(r, now, fake.settings());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items, 4u);
  ASSERT_EQ(page->events.size(), 3u);
  const auto& offset = page->events[0];
  EXPECT_EQ(offset.id, "offset");
  EXPECT_EQ(offset.start, at("2026-03-02T09:00:00Z"));
  EXPECT_EQ(offset.organiser, "boss@example.com");
  EXPECT_THAT(offset.attendees, ElementsAre("a@example.com", "b@example.com"));
  EXPECT_EQ(offset.location, "Room 4");
  EXPECT_EQ(offset.meeting_url, std::nullopt);
  EXPECT_EQ(offset.last_synced, now);
  EXPECT_EQ(page->events[1].id, "");
  EXPECT_EQ(page->events[1].title, "(No title)");
  EXPECT_EQ(page->events[2].title, "");
  EXPECT_EQ(page->events[2].meeting_url, "https://meet.google.com/abc-defg-hij");

  r.body = R"({"kind":"calendar#events"})";
  EXPECT_TRUE(parse_google_events(r, now, fake.settings())->events.empty());
  r.body = "not json";
  auto bad = parse_google_events(r, now, fake.settings());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().to_string(), StartsWith("API error: Failed to parse response: "));
}

TEST_F(Google, FindsMeetingLinksByPatternOrderThenScheme) {
  struct Case {
    std::string text;
    std::optional<std::string> link;
  };
  const std::vector<Case> cases = {
      {"Join: https://US02WEB.ZOOM.US/J/8812?pwd=Ab", "https://US02WEB.ZOOM.US/J/8812?pwd=Ab"},
      {"Notes https://docs.example.com/d/1 then zoom.us/j/5", "https://docs.example.com/d/1"},
      {R"(<a href="https://teams.microsoft.com/l/meetup-join/19%3a">Join</a>)",
       "https://teams.microsoft.com/l/meetup-join/19%3a"},
      {"(https://meet.google.com/abc-defg-hij) tomorrow", "https://meet.google.com/abc-defg-hij"},
      {"teams https://teams.microsoft.com/l/x and https://zoom.us/j/9", "https://zoom.us/j/9"},
      {"zoom.us/j/1 without a scheme, but http://meet.google.com/x", "http://meet.google.com/x"},
      {"http://a.example https://b.example/webex.com/meet/me", "https://b.example/webex.com/meet/me"},
      {"https://teams.live.com/meet/93\u00a0next", "https://teams.live.com/meet/93"},
      {"https://zoom.us/webinar/1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_meeting_url(c.text, fake.settings()), c.link) << c.text;

  // The location is searched before the description.
  http::Response r;
  r.status = 200;
  r.body =
      events_body(R"({"id":"x","start":{"dateTime":"2026-03-02T13:00:00Z"},"end":{"dateTime":"2026-03-02T13:30:00Z"},)"
                  R"("location":"https://teams.microsoft.com/l/room","description":"https://zoom.us/j/1"})");
  EXPECT_EQ(parse_google_events(r, now, fake.settings())->events[0].meeting_url, "https://teams.microsoft.com/l/room");
}

TEST_F(Google, NoticesAFullPage) {
  std::string items;
  for (int i = 0; i < 50; ++i) {
    if (i) items += ",";
    items += R"({"id":"e)" + std::to_string(i) +
             R"(","start":{"dateTime":"2026-03-02T10:00:00Z"},"end":{"dateTime":"2026-03-02T11:00:00Z"}})";
  }
  stored_account("Google", "a@example.com", "ya29.valid", cache_time_text(now + std::chrono::hours(1)));
  fake.set(Route::GoogleEvents, testing::FakeCalendarProvider::json(200, events_body(items)));
  auto fetched = client().fetch_google_events(now, now + std::chrono::hours(24));
  EXPECT_EQ(fetched.events.size(), 50u);
  EXPECT_TRUE(fetched.any_full_page());
}

TEST_F(Google, TheClientSecretReachesNoLogLineOrError) {
  const std::string secret(testing::FakeCalendarProvider::kClientSecret);
  log::Capture logs;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(client().connect_google());
  // Token answers that echo the form back.
  fake.queue(Route::GoogleToken, testing::FakeCalendarProvider::json(400, "bad client_secret=" + secret));
  auto refused = client().connect_google();
  stored_account("Google", "b@example.com", "ya29.old", cache_time_text(now));
  fake.set(Route::GoogleToken, testing::FakeCalendarProvider::json(401, "client_secret=" + secret));
  auto fetched = client().fetch_google_events(now, now + std::chrono::hours(1));
  const std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), Not(HasSubstr(secret)));
  for (const auto& a : fetched.accounts) {
    if (a.error) {
      EXPECT_THAT(a.error->to_string(), Not(HasSubstr(secret)));
    }
  }
  EXPECT_THAT(err, HasSubstr("[GOOGLE] Token refresh failed (401 Unauthorized): client_secret=[redacted]"));
  EXPECT_THAT(err, Not(HasSubstr(secret)));
  for (const auto& rec : logs.records()) EXPECT_THAT(rec.message, Not(HasSubstr(secret)));
  for (const auto& row : network_log_snapshot()) {
    EXPECT_THAT(row.destination + row.purpose, Not(HasSubstr(secret)));
  }
  // It did travel, in the token forms alone.
  for (const auto& req : fake.received()) {
    const bool token_form = req.route == Route::GoogleToken;
    EXPECT_EQ(req.form_value("client_secret") == secret, token_form);
    EXPECT_THAT(req.query, Not(HasSubstr(secret)));
  }
}

TEST_F(Google, DisconnectsOneAccountOrAll) {
  stored_account("Google", "a@example.com", "ya29.a", cache_time_text(now));
  stored_account("Google", "b@example.com", "ya29.b", cache_time_text(now));
  ASSERT_TRUE(client().disconnect_google("a@example.com"));
  EXPECT_THAT(list_accounts(*store, "Google"), ElementsAre("b@example.com"));
  EXPECT_EQ(token("Google", "a@example.com", kAccessTokenKey), "<none>");
  ASSERT_TRUE(client().disconnect_google(std::nullopt));
  EXPECT_TRUE(list_accounts(*store, "Google").empty());
  EXPECT_EQ(token("Google", "b@example.com", kRefreshTokenKey), "<none>");
}

}  // namespace
}  // namespace kivo::calendar
