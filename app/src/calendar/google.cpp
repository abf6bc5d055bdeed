/*
 * Signs Google accounts in and out, keeps their access tokens usable, and turns Google's event
 * JSON into CalendarEvent values. connect_google obtains the first tokens through the browser and
 * stores them, and fetching depends on those stored tokens. A fetch builds one URL, then for each
 * account goes through fetch_account, which gets a token from usable_token, sends the request with
 * a refresh at hand, and parses the answer. Settings, store, clock and browser opener all come
 * from the shared env_.
 */
#include "calendar/google.h"

#include <fmt/format.h>

#include "calendar/store.h"
#include "network_log.h"
#include "util/log.h"
#include "util/text.h"

namespace kivo::calendar {

namespace {

// Passed to the token store calls here and used in error texts, so a change would look up stored
// accounts under a different word.
constexpr std::string_view kWord = "Google";
constexpr std::string_view kLogTarget = "kivo_lib::calendar::google";
constexpr std::string_view kExchangePurpose = "Calendar sync (Google) \u2014 OAuth token exchange";
constexpr std::string_view kRefreshPurpose = "Calendar sync (Google) \u2014 token refresh";
constexpr std::string_view kFetchPurpose = "Calendar sync (Google) \u2014 fetch events";
constexpr std::string_view kRetryPurpose = "Calendar sync (Google) \u2014 fetch events (retry)";

void line(std::string_view text) { write_diagnostic(fmt::format("[GOOGLE] {}", text)); }

std::string quoted_text(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// "dateTime" of "start" or "end", honouring its offset; also with a space for the 'T'.
std::optional<time::Instant> google_time(const json::Node& item, std::string_view key) {
  // All-day events carry "date" in place of "dateTime", so they give no time here and
  // parse_google_events leaves them out.
  const json::Node* at = member_path(item, {key, "dateTime"});
  if (!at || !at->is_string()) return std::nullopt;
  return time::parse_rfc3339(at->string);
}

// Folds only A to Z, for example 'Q' (81) to 'q' (113). Other code points stay as they are, so
// lengths and positions do not shift.
char32_t ascii_lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; }

std::size_t find_ascii_nocase(const std::u32string& hay, const std::u32string& needle) {
  // An empty needle would match at position 0, so a blank domain setting used as a whole pattern
  // counts as not found. The size test also spares the loop a needle longer than the text.
  if (needle.empty() || needle.size() > hay.size()) return std::u32string::npos;
  // Tries each start where the needle still fits. For "xZoom" and "zoom", start 0 fails on its
  // first character and start 1 matches all four, giving 1.
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && ascii_lower(hay[i + k]) == ascii_lower(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::u32string::npos;
}

// Quotes, ')' and '>' are included because links in descriptions often sit inside HTML attributes,
// brackets or parentheses.
bool ends_link(char32_t c) { return text::is_white_space(c) || c == U'"' || c == U'\'' || c == U')' || c == U'>'; }

// Goes from the most explicit source to the least: the conference's video entry, then a link in
// the location, then one in the description.
std::optional<std::string> meeting_link_of(const json::Node& item, const CalendarSettings& settings) {
  if (const json::Node* points = member_path(item, {"conferenceData", "entryPoints"}); points && points->is_array()) {
    for (const auto& p : points->items) {
      if (string_member(p, "entryPointType") != "video") continue;
      if (auto uri = string_member(p, "uri")) return uri;
      // Only the first video entry is considered; if it has no uri, the search moves on to the
      // location.
      break;
    }
  }
  if (auto link = extract_meeting_url(string_member(item, "location").value_or(""), settings)) return link;
  return extract_meeting_url(string_member(item, "description").value_or(""), settings);
}

}  // namespace

GoogleCalendar::GoogleCalendar(ProviderEnvironment env) : env_(std::move(env)) {}

std::string GoogleCalendar::token_endpoint() const { return env_.settings.google_token_base + "/token"; }
std::string GoogleCalendar::calendar_api_base() const { return env_.settings.google_api_base + "/calendar/v3"; }

std::string GoogleCalendar::redacted(std::string text) const {
  const std::string& secret = env_.settings.google_client_secret.reveal();
  // An empty search text is found at every position, so the loop would keep inserting without end.
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "[redacted]");
    // Steps over the 10 characters of "[redacted]" so the search never re-enters its own
    // replacement. With secret "abc", "x=abc&y" matches at 2, becomes "x=[redacted]&y", and the
    // search resumes at 12.
    at += 10;
  }
  return text;
}

std::string GoogleCalendar::authorization_url(const PkcePair& pkce, std::string_view state,
                                              std::string_view redirect_uri) const {
  // access_type=offline asks Google for a refresh token, and prompt=consent makes it issue one
  // again for an account that agreed before; without one the exchange in connect_google is
  // incomplete. S256 means the challenge is a hash of the verifier, which is sent only later with
  // the code.
  return env_.settings.google_accounts_base + "/o/oauth2/v2/auth?client_id=" + env_.settings.google_client_id +
         "&redirect_uri=" + percent_encode(redirect_uri) +
         "&response_type=code&scope=" + percent_encode(kGoogleScopes) + "&state=" + std::string(state) +
         "&code_challenge=" + pkce.challenge + "&code_challenge_method=S256&access_type=offline&prompt=consent";
}

std::expected<void, CalendarError> GoogleCalendar::connect_google() {
  const auto& s = env_.settings;
  // Checked before the browser opens, so nobody goes through consent for an exchange that cannot
  // succeed.
  if (s.google_client_id.empty() || s.google_client_secret.empty()) {
    return std::unexpected(CalendarError::oauth(std::string(kNotSetUpText)));
  }
  auto grant = sign_in_in_browser(
      false, [this](const PkcePair& p, std::string_view st, std::string_view r) { return authorization_url(p, st, r); },
      env_.open_url, env_.consent_limit, env_.callback);
  if (!grant) return std::unexpected(grant.error());

  const std::string endpoint = token_endpoint();
  // The redirect_uri must equal the one in the authorization URL, and the verifier must belong to
  // its challenge, or Google refuses the code. Both therefore come from the grant.
  auto answer = send_request(env_, form_post(endpoint, form_body({{"client_id", s.google_client_id},
                                                                  {"client_secret", s.google_client_secret.reveal()},
                                                                  {"code", grant->code},
                                                                  {"code_verifier", grant->pkce.verifier},
                                                                  {"grant_type", "authorization_code"},
                                                                  {"redirect_uri", grant->redirect_uri}})));
  if (!answer) return std::unexpected(answer.error());
  // Reached only when an answer arrived, since the entry needs its status; a refused exchange is
  // logged too.
  log_network_request(endpoint, std::string(kExchangePurpose), "POST", answer->status);
  auto tokens =
      read_exchange_answer(*answer, env_.now(), {"No access_token in response", "No refresh_token in response"},
                           redacted(body_text(*answer)));
  if (!tokens) return std::unexpected(tokens.error());
  // The new tokens do not say whose they are, so the store step gets a way to ask Google for the
  // account's email address.
  auto account = store_new_account(*env_.store, kWord, *tokens,
                                   [this](std::string_view token) { return fetch_google_user_email(token); });
  if (!account) return std::unexpected(account.error());
  log::get(kLogTarget)->info("Google Calendar connected: {}", *account);
  return {};
}

std::expected<std::string, CalendarError> GoogleCalendar::fetch_google_user_email(std::string_view access_token) {
  // Never entered in the network log: it only names the account.
  auto answer = send_request(env_, bearer_get(env_.settings.google_api_base + "/oauth2/v2/userinfo", access_token));
  if (!answer) return std::unexpected(answer.error());
  // The status is checked before parsing, so a refused request is reported by its status and not
  // as a missing email.
  if (!answer->success()) {
    return std::unexpected(CalendarError::api("User info request failed: " + http::status_text(answer->status)));
  }
  auto body = json::parse(answer->text());
  if (!body) return std::unexpected(CalendarError::api(body.error().to_string()));
  if (auto email = string_member(*body, "email")) return *email;
  return std::unexpected(CalendarError::api("No email in userinfo"));
}

std::expected<void, CalendarError> GoogleCalendar::disconnect_google(const std::optional<std::string>& account) {
  return disconnect_accounts(*env_.store, kWord, account);
}

// Trades the stored refresh token for a new access token and returns what store_refreshed_tokens
// gives back. usable_token calls it ahead of a request, and fetch_account also passes it to
// fetch_with_retry.
std::expected<std::string, CalendarError> GoogleCalendar::refresh_google_token(std::string_view account) {
  line(fmt::format("Refreshing access token for {}", account));
  auto& store = *env_.store;
  auto refresh = read_token(store, kWord, account, kRefreshTokenKey);
  if (!refresh) return std::unexpected(refresh.error());
  // The outer result reports a failed store read, the inner one a token that is not there. Without
  // a refresh token only a new sign-in helps, hence AuthExpired.
  if (!*refresh) {
    line(fmt::format("No refresh token found for {} \u2014 auth expired", account));
    return std::unexpected(CalendarError::auth_expired(std::string(kWord)));
  }
  const std::string endpoint = token_endpoint();
  const auto& s = env_.settings;
  auto answer = send_request(env_, form_post(endpoint, form_body({{"client_id", s.google_client_id},
                                                                  {"client_secret", s.google_client_secret.reveal()},
                                                                  {"refresh_token", **refresh},
                                                                  {"grant_type", "refresh_token"}})));
  // A request that got no answer keeps its own error, so an outage is not reported as an expired
  // sign-in.
  if (!answer) {
    line("Token refresh network error: " + answer.error().text);
    return std::unexpected(answer.error());
  }
  log_network_request(endpoint, std::string(kRefreshPurpose), "POST", answer->status);
  if (!answer->success()) {
    std::string body = redacted(body_text(*answer));
    line(fmt::format("Token refresh failed ({}): {}", http::status_text(answer->status), body));
    return std::unexpected(CalendarError::auth_expired("Google token refresh failed: " + body));
  }
  line("Token refresh succeeded");
  return store_refreshed_tokens(store, kWord, account, *answer, env_.now());
}

// Returns the stored access token while it is valid and otherwise a refreshed one. A missing
// access token means NotConnected, with no refresh attempted.
std::expected<std::string, CalendarError> GoogleCalendar::usable_token(const std::string& account) {
  auto& store = *env_.store;
  auto access = read_token(store, kWord, account, kAccessTokenKey);
  if (!access) return std::unexpected(access.error());
  if (!*access) {
    line("No access token found for " + account);
    return std::unexpected(CalendarError::not_connected(std::string(kWord)));
  }
  auto expires = read_token(store, kWord, account, kExpiresAtKey);
  if (!expires) return std::unexpected(expires.error());
  // Without a known expiry the token's age cannot be judged, so it is treated as expired; the
  // unparseable expiry below is handled alike.
  if (!*expires) {
    line("No ExpiresAt found, refreshing token...");
    return refresh_google_token(account);
  }
  auto at = time::parse_rfc3339(**expires);
  if (!at) {
    line("Failed to parse ExpiresAt: " + quoted_text(**expires));
    return refresh_google_token(account);
  }
  // Read once, so the validity check and the diagnostic line speak of the same instant.
  const time::Instant now = env_.now();
  if (!token_still_valid(now, *at)) {
    line(fmt::format("Token expired (expires={}, now={}), refreshing...", **expires, cache_time_text(now)));
    return refresh_google_token(account);
  }
  line(fmt::format("Token still valid (expires {})", **expires));
  return std::move(**access);
}

std::expected<EventsPage, CalendarError> GoogleCalendar::fetch_account(const std::string& account,
                                                                       const std::string& url) {
  auto token = usable_token(account);
  if (!token) return std::unexpected(token.error());
  // Writes the token's length, not the token itself.
  line(fmt::format("got access token ({} bytes)", token->size()));
  const EventsRoute route{calendar_api_base(), kFetchPurpose, kRetryPurpose, "Google Calendar API error: "};
  // The request is built from whichever token is passed in, so the same URL can be sent again with
  // a fresh one.
  auto answer = fetch_with_retry(
      env_, route, *token, [&](std::string_view t) { return bearer_get(url, t); },
      [&] { return refresh_google_token(account); });
  if (!answer) return std::unexpected(answer.error());
  return parse_google_events(*answer, env_.now(), env_.settings);
}

ProviderFetch GoogleCalendar::fetch_google_events(time::Instant window_start, time::Instant window_end) {
  // One URL serves every account, because "primary" means the main calendar of the token's owner.
  // singleEvents=true turns a recurring series into separate events, which Google requires for
  // ordering by startTime. At most 50 events per account are asked for.
  const std::string url = calendar_api_base() + "/calendars/primary/events?timeMin=" + window_query_text(window_start) +
                          "&timeMax=" + window_query_text(window_end) +
                          "&singleEvents=true&orderBy=startTime&maxResults=50";
  return fetch_accounts(
      list_accounts(*env_.store, kWord),
      [&](const std::string& account) {
        line("fetching events for account " + account);
        return fetch_account(account, url);
      },
      line);
}

std::expected<EventsPage, CalendarError> parse_google_events(const http::Response& response, time::Instant now,
                                                             const CalendarSettings& settings) {
  auto body = json::parse(response.text());
  if (!body) return std::unexpected(CalendarError::api("Failed to parse response: " + body.error().to_string()));
  EventsPage page;
  const json::Node* items = body->is_object() ? body->find("items") : nullptr;
  // Valid JSON without an "items" array is an empty page and not an error; only text that fails to
  // parse is one.
  if (!items || !items->is_array()) return page;
  // Counts what Google sent, including items skipped below: three items with one all-day event
  // give items = 3 and two events.
  page.items = items->items.size();
  for (const auto& item : items->items) {
    auto start = google_time(item, "start");
    auto end = google_time(item, "end");
    if (!start || !end) continue;
    CalendarEvent e;
    e.id = string_member(item, "id").value_or("");
    e.provider = CalendarProvider::Google;
    e.title = string_member(item, "summary").value_or(std::string(kNoTitle));
    e.start = *start;
    e.end = *end;
    if (const json::Node* org = member_path(item, {"organizer", "email"}); org && org->is_string()) {
      e.organiser = org->string;
    }
    if (const json::Node* att = item.find("attendees"); att && att->is_array())
      e.attendees = google_attendee_emails(*att);
    e.meeting_url = meeting_link_of(item, settings);
    e.location = string_member(item, "location");
    // The caller's single clock reading, so all events of one answer carry the same value.
    e.last_synced = now;
    page.events.push_back(std::move(e));
  }
  return page;
}

std::optional<std::string> extract_meeting_url(std::string_view text, const CalendarSettings& settings) {
  // Works on code points, so no cut can fall inside a multi-byte UTF-8 character.
  const std::u32string hay = text::to_u32(text);
  const std::u32string https = U"https://";
  const std::u32string http = U"http://";
  // The order of patterns decides, not the order in the text: a Zoom link near the end is
  // preferred to a Teams link at the start.
  for (const std::string& pattern : {settings.zoom_domain + "/j", settings.teams_domain, settings.teams_personal_domain,
                                     settings.google_meet_domain, settings.webex_domain + "/meet"}) {
    std::size_t at = find_ascii_nocase(hay, text::to_u32(pattern));
    if (at == std::u32string::npos) continue;
    // Everything before the match, so the backward search finds the scheme that precedes the
    // domain.
    const std::u32string_view before(hay.data(), at);
    std::size_t scheme = before.rfind(https);
    if (scheme == std::u32string::npos) scheme = before.rfind(http);
    // A domain with no scheme before it is no link; the next pattern gets its turn.
    if (scheme == std::u32string::npos) continue;
    std::size_t stop = scheme;
    while (stop < hay.size() && !ends_link(hay[stop])) ++stop;
    return text::from_u32(std::u32string_view(hay).substr(scheme, stop - scheme));
  }
  return std::nullopt;
}

std::vector<std::string> google_attendee_emails(const json::Node& attendees) {
  std::vector<std::string> out;
  if (!attendees.is_array()) return out;
  for (const auto& a : attendees.items) {
    // Entries without an email are left out, so the result can be shorter than the attendee array;
    // order and duplicates are kept.
    if (auto email = string_member(a, "email")) out.push_back(std::move(*email));
  }
  return out;
}

}  // namespace kivo::calendar
