// The Microsoft client against the loopback fake of the identity platform and Graph, on the
// in-memory store.
#include "calendar/microsoft.h"

#include "calendar/provider_fixture.h"

namespace kivo::calendar {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class Microsoft : public ProviderTest {
 protected:
  MicrosoftCalendar client() { return MicrosoftCalendar(env()); }
};

json::Node node(std::string_view text) { return *json::parse(text); }

TEST_F(Microsoft, BuildsTheExactConsentAddress) {
  PkcePair pkce{"verifier", "challenge"};
  EXPECT_EQ(client().authorization_url(pkce, "st", "http://localhost:40001"),
            fake.base_url() +
                "/common/oauth2/v2.0/authorize?client_id=00000000-1111-2222-3333-444444444444"
                "&redirect_uri=http%3A%2F%2Flocalhost%3A40001&response_type=code"
                "&scope=Calendars.Read%20offline_access&state=st&code_challenge=challenge"
                "&code_challenge_method=S256&response_mode=query");
}

TEST_F(Microsoft, ConnectSendsNoSecretAndNamesTheAccountFromTheProfile) {
  ASSERT_TRUE(client().microsoft_connect());
  auto exchange = fake.received(Route::MicrosoftToken);
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_THAT(exchange[0].form_names(),
              ElementsAre("client_id", "code", "code_verifier", "grant_type", "redirect_uri", "scope"));
  EXPECT_EQ(exchange[0].form_value("scope"), "Calendars.Read offline_access");
  EXPECT_THAT(exchange[0].form_value("redirect_uri"), StartsWith("http://localhost:"));
  EXPECT_EQ(exchange[0].form_value("redirect_uri"), testing::query_value(browser.opened().at(0), "redirect_uri"));
  auto me = fake.received(Route::MicrosoftMe);
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].header("Authorization"), "Bearer eyJ.microsoft-access");
  EXPECT_EQ(me[0].header("Accept"), "application/json");
  EXPECT_THAT(list_accounts(*store, "Microsoft"), ElementsAre("person@contoso.example"));
  EXPECT_EQ(token("Microsoft", "person@contoso.example", kExpiresAtKey), "2026-03-02T09:59:59+00:00");
  auto rows = network_log_snapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].purpose, "Calendar sync (Microsoft) \u2014 OAuth token exchange");
  EXPECT_EQ(rows[0].destination, fake.base_url() + "/common/oauth2/v2.0/token");
}

TEST_F(Microsoft, NamesTheAccountByThePrincipalNameOrDefault) {
  fake.set(Route::MicrosoftMe,
           testing::FakeCalendarProvider::json(200, R"({"mail":null,"userPrincipalName":"upn@x.example"})"));
  ASSERT_TRUE(client().microsoft_connect());
  fake.set(Route::MicrosoftMe, testing::FakeCalendarProvider::json(500, R"({"mail":"no@x.example"})"));
  ASSERT_TRUE(client().microsoft_connect());
  EXPECT_THAT(list_accounts(*store, "Microsoft"), ElementsAre("upn@x.example", "default"));
}

TEST_F(Microsoft, AConnectWithoutARefreshTokenStoresNothing) {
  fake.set(Route::MicrosoftToken, testing::FakeCalendarProvider::token("eyJ.a", std::nullopt));
  auto r = client().microsoft_connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "OAuth error: No refresh_token");
  EXPECT_TRUE(list_accounts(*store, "Microsoft").empty());
  EXPECT_EQ(token("Microsoft", "person@contoso.example", kAccessTokenKey), "<none>");

  auto e = env();
  e.settings.microsoft_client_id.clear();
  EXPECT_EQ(MicrosoftCalendar(e).microsoft_connect().error().to_string(),
            "OAuth error: Calendar sign-in is not set up in this build");
}

TEST_F(Microsoft, ARefreshKeepsTheStoredRefreshTokenUnlessANewOneCame) {
  stored_account("Microsoft", "m@x.example", "eyJ.old", cache_time_text(now));
  fake.queue(Route::MicrosoftToken, testing::FakeCalendarProvider::token("eyJ.new1", std::nullopt, "3600.5"));
  ASSERT_EQ(client().microsoft_refresh_token("m@x.example"), "eyJ.new1");
  EXPECT_EQ(token("Microsoft", "m@x.example", kRefreshTokenKey), "1//stored-refresh");
  EXPECT_EQ(token("Microsoft", "m@x.example", kExpiresAtKey), "2026-03-02T10:00:00+00:00");
  auto form = fake.received(Route::MicrosoftToken).back();
  EXPECT_THAT(form.form_names(), ElementsAre("client_id", "refresh_token", "grant_type", "scope"));
  EXPECT_EQ(form.form_value("refresh_token"), "1//stored-refresh");

  fake.queue(Route::MicrosoftToken, testing::FakeCalendarProvider::token("eyJ.new2", "1//next"));
  ASSERT_EQ(client().microsoft_refresh_token("m@x.example"), "eyJ.new2");
  EXPECT_EQ(token("Microsoft", "m@x.example", kRefreshTokenKey), "1//next");

  fake.queue(Route::MicrosoftToken, testing::FakeCalendarProvider::json(400, "refused"));
  auto refused = client().microsoft_refresh_token("m@x.example");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Authentication expired for Microsoft token refresh failed: refused. Please reconnect.");
}

TEST_F(Microsoft, RefreshesFirstWithinFiveMinutesOfExpiryOrWithAnUnreadableOne) {
  struct Case {
    std::string expires;
    bool refreshes;
  };
  const std::vector<Case> cases = {{cache_time_text(now + std::chrono::seconds(299)), true},
                                   {cache_time_text(now + std::chrono::seconds(301)), false},
                                   {"not a time", true}};
  for (const auto& c : cases) {
    store = std::make_shared<platform::fake::FakeCredentialStore>();
    stored_account("Microsoft", "m@x.example", "eyJ.stored", c.expires);
    const auto before = fake.received(Route::MicrosoftToken).size();
    auto fetched = client().microsoft_fetch_events(now, now + std::chrono::hours(1));
    EXPECT_FALSE(fetched.accounts.at(0).error);
    EXPECT_EQ(fake.received(Route::MicrosoftToken).size() - before, c.refreshes ? 1u : 0u) << c.expires;
  }
}

TEST_F(Microsoft, AsksForTheCalendarViewInUtcWithTheWindowInWholeSeconds) {
  stored_account("Microsoft", "m@x.example", "eyJ.valid", cache_time_text(now + std::chrono::hours(1)));
  client().microsoft_fetch_events(at("2025-03-04T09:30:15.250Z"), at("2025-03-18T09:30:15.250Z"));
  auto view = fake.received(Route::MicrosoftView);
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0].query,
            "startDateTime=2025-03-04T09%3A30%3A15Z&endDateTime=2025-03-18T09%3A30%3A15Z&$top=50"
            "&$orderby=start/dateTime&$select=id,subject,start,end,organizer,attendees,onlineMeeting,location,"
            "bodyPreview");
  EXPECT_EQ(view[0].header("Prefer"), "outlook.timezone=\"UTC\"");
  EXPECT_EQ(view[0].header("Authorization"), "Bearer eyJ.valid");
  auto rows = network_log_snapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].destination, fake.base_url() + "/v1.0");
  EXPECT_EQ(rows[0].purpose, "Calendar sync (Microsoft) \u2014 fetch events");
}

TEST_F(Microsoft, TheAnswerAfterARefreshMustBeASuccess) {
  struct Case {
    Reply second;
    std::string error;
  };
  const std::vector<Case> cases = {
      {testing::FakeCalendarProvider::json(401, R"({"error":{"code":"InvalidAuthenticationToken"}})"),
       R"(API error: Graph API error: {"error":{"code":"InvalidAuthenticationToken"}})"},
      {testing::FakeCalendarProvider::json(200, "<html>"), "API error: Failed to parse response: "},
  };
  for (const auto& c : cases) {
    store = std::make_shared<platform::fake::FakeCredentialStore>();
    stored_account("Microsoft", "m@x.example", "eyJ.valid", cache_time_text(now + std::chrono::hours(1)));
    fake.queue(Route::MicrosoftView, testing::FakeCalendarProvider::json(401, "{}"));
    fake.queue(Route::MicrosoftView, c.second);
    auto fetched = client().microsoft_fetch_events(now, now + std::chrono::hours(1));
    ASSERT_TRUE(fetched.accounts.at(0).error);
    EXPECT_THAT(fetched.accounts[0].error->to_string(), StartsWith(c.error));
  }
  auto rows = network_log_snapshot();
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[2].purpose, "Calendar sync (Microsoft) \u2014 fetch events (retry)");
}

TEST_F(Microsoft, AnAccountWithoutAnAccessTokenFailsAloneBesideAGoodOne) {
  stored_account("Microsoft", "first@x.example", "", cache_time_text(now + std::chrono::hours(1)));
  stored_account("Microsoft", "second@x.example", "eyJ.b", cache_time_text(now + std::chrono::hours(1)));
  fake.set(Route::MicrosoftView,
           testing::FakeCalendarProvider::json(
               200, R"({"value":[{"id":"m1","subject":"Review","start":{"dateTime":"2026-03-02T10:00:00.0000000"},)"
                    R"("end":{"dateTime":"2026-03-02T11:00:00.0000000"}}]})"));
  auto fetched = client().microsoft_fetch_events(now, now + std::chrono::hours(24));
  EXPECT_EQ(fetched.accounts.at(0).error->to_string(), "Not connected to Microsoft");
  ASSERT_EQ(fetched.events.size(), 1u);
  EXPECT_EQ(fetched.events[0].id, "m1");
}

TEST_F(Microsoft, ReadsGraphItemsAsTheirFieldsSay) {
  http::Response r;
  r.status = 200;
  r.body =
      R"({"value":[)"
      R"({"id":"a","start":{"dateTime":"2025-03-04T09:30:00.0000000","timeZone":"UTC"},)"
      R"("end":{"dateTime":"2025-03-04T10:00:00.1234567"},"location":{"displayName":""},)"
      R"("organizer":{"emailAddress":{"address":"o@x.example"}},)"
      R"("attendees":[{"emailAddress":{"address":"p@x.example"}},{"emailAddress":{}},{"type":"required"}],)"
      R"("onlineMeeting":{"joinUrl":"https://teams.microsoft.com/l/meetup-join/1"}},)"
      R"({"id":"b","subject":"No start","start":{"timeZone":"UTC"},"end":{"dateTime":"2025-03-04T10:00:00"}},)"
      R"({"id":"c","subject":"","start":{"dateTime":"2025-03-04T11:00:00Z"},"end":{"dateTime":"2025-03-04T12:00:00"},)"
      R"("location":{"displayName":"Room 2"},"onlineMeeting":null}]})";
  auto page = parse_graph_events(r, now);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items, 3u);
  ASSERT_EQ(page->events.size(), 2u);
  const auto& a = page->events[0];
  EXPECT_EQ(a.title, "(No title)");
  EXPECT_EQ(a.start, at("2025-03-04T09:30:00Z"));
  EXPECT_EQ(a.end, at("2025-03-04T10:00:00.1234567Z"));
  EXPECT_EQ(a.location, std::nullopt);
  EXPECT_EQ(a.organiser, "o@x.example");
  EXPECT_THAT(a.attendees, ElementsAre("p@x.example"));
  EXPECT_EQ(a.meeting_url, "https://teams.microsoft.com/l/meetup-join/1");
  EXPECT_EQ(a.provider, CalendarProvider::Microsoft);
  EXPECT_EQ(page->events[1].title, "");
  EXPECT_EQ(page->events[1].location, "Room 2");
  EXPECT_EQ(page->events[1].meeting_url, std::nullopt);

  EXPECT_EQ(parse_graph_datetime(node(R"({"dateTime":"2025-03-04T09:30:00.0000000"})")), at("2025-03-04T09:30:00Z"));
  EXPECT_EQ(parse_graph_datetime(node(R"({"dateTime":"2025-03-04T09:30:00.123456789123"})")),
            at("2025-03-04T09:30:00.123456789Z"));
  EXPECT_EQ(parse_graph_datetime(node(R"({"dateTime":"tomorrow"})")), std::nullopt);
  EXPECT_EQ(parse_graph_datetime(node(R"({"dateTime":5})")), std::nullopt);
  r.body = R"({"error":{}})";
  EXPECT_TRUE(parse_graph_events(r, now)->events.empty());
}

}  // namespace
}  // namespace kivo::calendar
