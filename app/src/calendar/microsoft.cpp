/*
 * Connects Microsoft 365 accounts, keeps their tokens usable and turns Graph calendar answers into
 * CalendarEvent values. Connecting runs the browser sign-in, exchanges the code for tokens and
 * hands them to the store. A fetch builds one calendar view address and uses it for each listed
 * account: it finds a usable token, refreshing it if needed, sends the request and parses the
 * answer. Tokens are read from env_.store rather than held in the object, so an account has to be
 * connected before a refresh or fetch can work. Times are requested in UTC, and the parser depends
 * on that.
 */
#include "calendar/microsoft.h"

#include <fmt/format.h>

#include "calendar/store.h"
#include "network_log.h"
#include "util/log.h"

namespace kivo::calendar {

namespace {

// The provider word given to the store helpers and to the not-connected and expired errors, so
// they all speak of the same provider.
constexpr std::string_view kWord = "Microsoft";
constexpr std::string_view kLogTarget = "kivo_lib::calendar::microsoft";
constexpr std::string_view kExchangePurpose = "Calendar sync (Microsoft) \u2014 OAuth token exchange";
constexpr std::string_view kRefreshPurpose = "Calendar sync (Microsoft) \u2014 token refresh";
constexpr std::string_view kFetchPurpose = "Calendar sync (Microsoft) \u2014 fetch events";
constexpr std::string_view kRetryPurpose = "Calendar sync (Microsoft) \u2014 fetch events (retry)";

void line(std::string_view text) { write_diagnostic(fmt::format("[MICROSOFT] {}", text)); }

// Graph returns event times in the zone named by the Prefer header. parse_graph_datetime reads
// them as UTC without looking at the zone, so dropping or changing this header would shift events.
http::Request view_request(const std::string& url, std::string_view token) {
  auto r = bearer_get(url, token);
  r.headers.push_back({"Prefer", "outlook.timezone=\"UTC\""});
  return r;
}

}  // namespace

MicrosoftCalendar::MicrosoftCalendar(ProviderEnvironment env) : env_(std::move(env)) {}

std::string microsoft_default_account() { return std::string(kDefaultAccount); }

// The "common" tenant lets both work or school accounts and personal accounts sign in.
std::string MicrosoftCalendar::token_endpoint() const {
  return env_.settings.microsoft_login_base + "/common/oauth2/v2.0/token";
}
std::string MicrosoftCalendar::graph_base() const { return env_.settings.microsoft_graph_base + "/v1.0"; }

// The redirect address and the scope hold ':', '/' and a space, so they are percent-encoded. The
// state and challenge are base64url text, which needs no escaping in a query. response_mode=query
// makes the code arrive in the request line; in a fragment it would stay in the browser and never
// reach the listener.
std::string MicrosoftCalendar::authorization_url(const PkcePair& pkce, std::string_view state,
                                                 std::string_view redirect_uri) const {
  return env_.settings.microsoft_login_base +
         "/common/oauth2/v2.0/authorize?client_id=" + env_.settings.microsoft_client_id +
         "&redirect_uri=" + percent_encode(redirect_uri) +
         "&response_type=code&scope=" + percent_encode(kMicrosoftScope) + "&state=" + std::string(state) +
         "&code_challenge=" + pkce.challenge + "&code_challenge_method=S256&response_mode=query";
}

std::expected<void, CalendarError> MicrosoftCalendar::microsoft_connect() {
  const auto& s = env_.settings;
  // Without a client id the attempt ends here, before a port is bound or a browser opened.
  if (s.microsoft_client_id.empty()) return std::unexpected(CalendarError::oauth(std::string(kNotSetUpText)));
  auto grant = sign_in_in_browser(
      true, [this](const PkcePair& p, std::string_view st, std::string_view r) { return authorization_url(p, st, r); },
      env_.open_url, env_.consent_limit, env_.callback);
  if (!grant) return std::unexpected(grant.error());

  // The exchange repeats the redirect address of the consent request exactly and sends the
  // verifier whose hash was sent there as the challenge; the identity platform refuses the code if
  // either differs.
  const std::string endpoint = token_endpoint();
  auto answer = send_request(env_, form_post(endpoint, form_body({{"client_id", s.microsoft_client_id},
                                                                  {"code", grant->code},
                                                                  {"code_verifier", grant->pkce.verifier},
                                                                  {"grant_type", "authorization_code"},
                                                                  {"redirect_uri", grant->redirect_uri},
                                                                  {"scope", kMicrosoftScope}})));
  if (!answer) return std::unexpected(answer.error());
  // Logged as soon as there is a status and before the answer is judged, so a refused exchange is
  // entered too.
  log_network_request(endpoint, std::string(kExchangePurpose), "POST", answer->status);
  auto tokens = read_exchange_answer(*answer, env_.now(), {"No access_token", "No refresh_token"}, body_text(*answer));
  if (!tokens) return std::unexpected(tokens.error());
  // The account's name comes from the profile, which can only be read with the new access token,
  // hence the look-up is passed in as a function.
  auto account = store_new_account(*env_.store, kWord, *tokens,
                                   [this](std::string_view token) { return microsoft_fetch_email(token); });
  if (!account) return std::unexpected(account.error());
  log::get(kLogTarget)->info("Microsoft 365 Calendar connected: {}", *account);
  return {};
}

// Asks Graph's "/me" for the address: "mail" is preferred and "userPrincipalName" is the fallback,
// as accounts without a mailbox may have no mail value. With neither, the result is an error, not
// an empty name.
std::expected<std::string, CalendarError> MicrosoftCalendar::microsoft_fetch_email(std::string_view access_token) {
  // Never entered in the network log: it only names the account.
  auto request = bearer_get(graph_base() + "/me", access_token);
  request.headers.push_back({"Accept", "application/json"});
  auto answer = send_request(env_, std::move(request));
  if (!answer) return std::unexpected(answer.error());
  if (!answer->success()) {
    return std::unexpected(CalendarError::api("Profile request failed: " + http::status_text(answer->status)));
  }
  auto body = json::parse(answer->text());
  if (!body) return std::unexpected(CalendarError::api(body.error().to_string()));
  if (auto mail = string_member(*body, "mail")) return *mail;
  if (auto upn = string_member(*body, "userPrincipalName")) return *upn;
  return std::unexpected(CalendarError::api("No email in profile"));
}

std::expected<void, CalendarError> MicrosoftCalendar::microsoft_disconnect(const std::optional<std::string>& account) {
  return disconnect_accounts(*env_.store, kWord, account);
}

// Trades the stored refresh token for new tokens, stores them and returns the access token.
// read_token's result has two levels: an outer error means the read failed, an empty inner value
// that no token is stored, which is reported as expired so that the user connects again.
std::expected<std::string, CalendarError> MicrosoftCalendar::microsoft_refresh_token(std::string_view account) {
  auto& store = *env_.store;
  auto refresh = read_token(store, kWord, account, kRefreshTokenKey);
  if (!refresh) return std::unexpected(refresh.error());
  if (!*refresh) return std::unexpected(CalendarError::auth_expired(std::string(kWord)));
  const std::string endpoint = token_endpoint();
  auto answer = send_request(env_, form_post(endpoint, form_body({{"client_id", env_.settings.microsoft_client_id},
                                                                  {"refresh_token", **refresh},
                                                                  {"grant_type", "refresh_token"},
                                                                  {"scope", kMicrosoftScope}})));
  if (!answer) return std::unexpected(answer.error());
  log_network_request(endpoint, std::string(kRefreshPurpose), "POST", answer->status);
  if (!answer->success()) {
    return std::unexpected(CalendarError::auth_expired("Microsoft token refresh failed: " + body_text(*answer)));
  }
  return store_refreshed_tokens(store, kWord, account, *answer, env_.now());
}

// Returns the stored access token while its expiry time still holds, otherwise the result of a
// refresh. A missing access token means not connected. A missing or unreadable expiry is no error:
// the token's age is then unknown, so it is refreshed.
std::expected<std::string, CalendarError> MicrosoftCalendar::usable_token(const std::string& account) {
  auto& store = *env_.store;
  auto access = read_token(store, kWord, account, kAccessTokenKey);
  if (!access) return std::unexpected(access.error());
  if (!*access) return std::unexpected(CalendarError::not_connected(std::string(kWord)));
  auto expires = read_token(store, kWord, account, kExpiresAtKey);
  if (!expires) return std::unexpected(expires.error());
  if (*expires) {
    if (auto at = time::parse_rfc3339(**expires); at && token_still_valid(env_.now(), *at)) return std::move(**access);
  }
  return microsoft_refresh_token(account);
}

std::expected<EventsPage, CalendarError> MicrosoftCalendar::fetch_account(const std::string& account,
                                                                          const std::string& url) {
  auto token = usable_token(account);
  if (!token) return std::unexpected(token.error());
  const EventsRoute route{graph_base(), kFetchPurpose, kRetryPurpose, "Graph API error: "};
  // The request is passed as a function of the token because the token is part of its headers: a
  // retry after a refresh has to build it anew.
  auto answer = fetch_with_retry(
      env_, route, *token, [&](std::string_view t) { return view_request(url, t); },
      [&] { return microsoft_refresh_token(account); });
  if (!answer) return std::unexpected(answer.error());
  return parse_graph_events(*answer, env_.now());
}

// The address depends only on the window, so it is built once and shared by the accounts. A
// calendar view lists the single occurrences of recurring events, here ordered by start and at
// most 50 to a page. Graph leaves out members not named in $select, so anything new that
// parse_graph_events reads must be added there.
ProviderFetch MicrosoftCalendar::microsoft_fetch_events(time::Instant window_start, time::Instant window_end) {
  const std::string url = graph_base() + "/me/calendarview?startDateTime=" + window_query_text(window_start) +
                          "&endDateTime=" + window_query_text(window_end) +
                          "&$top=50&$orderby=start/dateTime&$select=id,subject,start,end,organizer,attendees,"
                          "onlineMeeting,location,bodyPreview";
  return fetch_accounts(
      list_accounts(*env_.store, kWord), [&](const std::string& account) { return fetch_account(account, url); }, line);
}

// Broken JSON is an error, but an answer without a "value" array gives an empty page.
std::expected<EventsPage, CalendarError> parse_graph_events(const http::Response& response, time::Instant now) {
  auto body = json::parse(response.text());
  if (!body) return std::unexpected(CalendarError::api("Failed to parse response: " + body.error().to_string()));
  EventsPage page;
  const json::Node* items = body->is_object() ? body->find("value") : nullptr;
  if (!items || !items->is_array()) return page;
  // Counts the entries as received, before unusable ones are skipped: with three entries, one of
  // them lacking an end, items is 3 and events holds 2.
  page.items = items->items.size();
  for (const auto& item : items->items) {
    const json::Node* start_node = item.is_object() ? item.find("start") : nullptr;
    const json::Node* end_node = item.is_object() ? item.find("end") : nullptr;
    auto start = start_node ? parse_graph_datetime(*start_node) : std::nullopt;
    auto end = end_node ? parse_graph_datetime(*end_node) : std::nullopt;
    // An event needs both times. Entries that are not objects also stop here, since both nodes are
    // null for them, so the look-ups below work on objects only.
    if (!start || !end) continue;
    CalendarEvent e;
    e.id = string_member(item, "id").value_or("");
    e.provider = CalendarProvider::Microsoft;
    e.title = string_member(item, "subject").value_or(std::string(kNoTitle));
    e.start = *start;
    e.end = *end;
    if (const json::Node* org = member_path(item, {"organizer", "emailAddress", "address"}); org && org->is_string()) {
      e.organiser = org->string;
    }
    if (const json::Node* att = item.find("attendees"); att && att->is_array())
      e.attendees = graph_attendee_emails(*att);
    if (const json::Node* join = member_path(item, {"onlineMeeting", "joinUrl"}); join && join->is_string()) {
      e.meeting_url = join->string;
    }
    // An empty display name leaves the location unset.
    if (const json::Node* loc = member_path(item, {"location", "displayName"});
        loc && loc->is_string() && !loc->string.empty()) {
      e.location = loc->string;
    }
    e.last_synced = now;
    page.events.push_back(std::move(e));
  }
  return page;
}

// Graph's text has no offset, so "09:30:00.0000000" at its end becomes "09:30:00.0000000Z". The
// empty check comes first because back() must not be called on an empty string.
std::optional<time::Instant> parse_graph_datetime(const json::Node& value) {
  auto text = string_member(value, "dateTime");
  if (!text) return std::nullopt;
  if (text->empty() || text->back() != 'Z') text->push_back('Z');
  return time::parse_rfc3339(*text);
}

// Attendees without a text address are left out; order and duplicates stay as received.
std::vector<std::string> graph_attendee_emails(const json::Node& attendees) {
  std::vector<std::string> out;
  if (!attendees.is_array()) return out;
  for (const auto& a : attendees.items) {
    if (const json::Node* addr = member_path(a, {"emailAddress", "address"}); addr && addr->is_string()) {
      out.push_back(addr->string);
    }
  }
  return out;
}

}  // namespace kivo::calendar
