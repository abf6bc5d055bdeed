/*
 * Builds and sends the HTTP requests of the calendar providers, reads their token answers and
 * gathers events from several accounts. On connecting, read_exchange_answer turns the answer into
 * ExchangedTokens, and store_new_account picks the account's name and writes them to the
 * credential store. On fetching, fetch_accounts calls the given reader once per account, while
 * fetch_with_retry sends one account's request and may refresh the token in between. The functions
 * keep no state between calls: the clock reading, the store and the callbacks come in as
 * parameters. Failures are returned as CalendarError values, not thrown.
 */
#include "calendar/requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "calendar/store.h"
#include "network_log.h"

namespace kivo::calendar {

// With no accounts this is true, as std::all_of is for an empty range, so a caller that needs at
// least one fetched account must check the list as well.
bool ProviderFetch::every_account_succeeded() const {
  return std::all_of(accounts.begin(), accounts.end(), [](const AccountFetch& a) { return !a.error; });
}

// A failed account never counts here, because fetch_accounts sets full_page only after a page was
// read.
bool ProviderFetch::any_full_page() const {
  return std::any_of(accounts.begin(), accounts.end(), [](const AccountFetch& a) { return a.full_page; });
}

bool ProviderFetch::any_auth_expired() const {
  return std::any_of(accounts.begin(), accounts.end(), [](const AccountFetch& a) {
    // The error is tested first because reading the kind of an empty optional would be undefined.
    return a.error && a.error->kind == CalendarError::Kind::AuthExpired;
  });
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The worst case is three output characters per byte, so the string never has to grow in the
  // loop.
  out.reserve(text.size() * 3);
  // The byte must be unsigned: with a signed char, anything above 0x7F would be negative and c >>
  // 4 would index outside kHex.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first, then the low four: '/' is 0x2F, so kHex[2] and kHex[15] give "%2F".
      // A space becomes "%20", not '+', and a two-byte UTF-8 character becomes two such groups.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Once the first field is written the string holds at least its '=', so an empty string
    // reliably means that no separator is due yet.
    if (!out.empty()) out.push_back('&');
    out += percent_encode(name);
    out.push_back('=');
    out += percent_encode(value);
  }
  return out;
}

// The colons are what the encoding changes: a time of 09:30:00Z goes out as 09%3A30%3A00Z. The
// result is already encoded and must not be encoded again.
std::string window_query_text(time::Instant t) { return percent_encode(time::format_utc(t, "%Y-%m-%dT%H:%M:%SZ")); }

time::Instant expiry_from(time::Instant now, const json::Node* expires_in) {
  std::optional<std::uint64_t> secs;
  // The parser may deliver a whole number as either Unsigned or Signed, so both are accepted. A
  // string such as "3600", a fraction or a negative number leaves secs empty and leads to the
  // default.
  if (expires_in && expires_in->kind == json::Node::Kind::Unsigned) secs = expires_in->unsigned_value;
  if (expires_in && expires_in->kind == json::Node::Kind::Signed && expires_in->signed_value >= 0) {
    secs = static_cast<std::uint64_t>(expires_in->signed_value);
  }
  // What the clock can still add to now without overflowing.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(time::Instant::max() - now).count();
  // The cast truncates room to whole seconds, and a lifetime equal to it is already refused, so
  // the addition below stays inside the clock's range. The test of room < 0 comes before its cast
  // to unsigned, which would turn a negative into a huge number.
  if (!secs || room < 0 || *secs >= static_cast<std::uint64_t>(room)) return now + kDefaultLifetime;
  // An expires_in of 3600 makes the token count as valid for the first 3300 seconds, given the
  // 300-second margin. Zero is accepted too and gives now itself, which token_still_valid rejects
  // at once.
  return now + std::chrono::seconds(static_cast<std::int64_t>(*secs));
}

// Added to now, not taken from the stored instant, which may lie at the very edge of the clock.
bool token_still_valid(time::Instant now, time::Instant expires_at) { return now + kRefreshMargin < expires_at; }

// Returns a copy, so the text outlives the parsed document it came from.
std::optional<std::string> string_member(const json::Node& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const json::Node* n = object.find(key);
  if (!n || !n->is_string()) return std::nullopt;
  return n->string;
}

// The type is checked before every step down, so a string or number in the middle of the path ends
// in nullptr. With no keys the result is the object itself. The pointer is not owned by the caller
// and must not outlive the document.
const json::Node* member_path(const json::Node& object, std::initializer_list<std::string_view> keys) {
  const json::Node* at = &object;
  for (auto key : keys) {
    if (!at->is_object()) return nullptr;
    at = at->find(key);
    if (!at) return nullptr;
  }
  return at;
}

std::expected<http::Response, CalendarError> send_request(const ProviderEnvironment& env, http::Request request) {
  // Set here, so it overrides any timeout the request already carried.
  request.timeout = env.request_timeout;
  http::Client client;
  auto answer = client.send(request);
  // Only a failed transport is an error at this level. A 401 or 500 comes back as an ordinary
  // response, which fetch_with_retry depends on to see the 401.
  if (!answer) return std::unexpected(CalendarError::network(answer.error().to_string()));
  return std::move(*answer);
}

http::Request bearer_get(std::string url, std::string_view token) {
  http::Request r;
  r.method = "GET";
  r.url = std::move(url);
  r.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  return r;
}

// The body is sent as given, so its values must already be encoded, as form_body does.
http::Request form_post(std::string url, std::string body) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  r.body = std::move(body);
  return r;
}

std::expected<ExchangedTokens, CalendarError> read_exchange_answer(const http::Response& answer, time::Instant now,
                                                                   const ExchangeTexts& texts,
                                                                   const std::string& shown_body) {
  // The status is checked before parsing, so a refusal is reported with shown_body even when its
  // body is not JSON.
  if (!answer.success()) return std::unexpected(CalendarError::oauth("Token exchange failed: " + shown_body));
  auto body = json::parse(answer.text());
  if (!body) {
    return std::unexpected(CalendarError::oauth("Failed to parse token response: " + body.error().to_string()));
  }
  ExchangedTokens t;
  auto access = string_member(*body, "access_token");
  if (!access) return std::unexpected(CalendarError::oauth(std::string(texts.no_access_token)));
  auto refresh = string_member(*body, "refresh_token");
  // A first connect needs a refresh token, unlike store_refreshed_tokens, where it is optional:
  // without one there would be nothing to renew the access token with.
  if (!refresh) return std::unexpected(CalendarError::oauth(std::string(texts.no_refresh_token)));
  t.access_token = std::move(*access);
  t.refresh_token = std::move(*refresh);
  t.expires_at = expiry_from(now, body->is_object() ? body->find("expires_in") : nullptr);
  return t;
}

std::expected<std::string, CalendarError> store_new_account(platform::CredentialStore& store, std::string_view provider,
                                                            const ExchangedTokens& tokens,
                                                            const EmailLookUp& email_of) {
  std::optional<std::string> email;
  // A failed look-up is dropped on purpose: email stays empty and account_for_connect decides
  // whether "default" may be used. That happens before the first write, so a refusal leaves the
  // store untouched.
  if (auto e = email_of(tokens.access_token)) email = std::move(*e);
  auto account = account_for_connect(store, provider, email);
  if (!account) return std::unexpected(account.error());
  if (auto r = store_connected_account(store, provider, *account, tokens.access_token, tokens.refresh_token,
                                       tokens.expires_at);
      !r) {
    return std::unexpected(r.error());
  }
  return std::move(*account);
}

// The list entry is written last, so an account is not newly listed until all four of its fields
// are stored. Connecting a listed account again overwrites its fields and keeps its single entry.
std::expected<void, CalendarError> store_connected_account(platform::CredentialStore& store, std::string_view provider,
                                                           std::string_view account, std::string_view access_token,
                                                           std::string_view refresh_token, time::Instant expires_at) {
  if (auto r = store_token(store, provider, account, kAccessTokenKey, access_token); !r) return r;
  if (auto r = store_token(store, provider, account, kRefreshTokenKey, refresh_token); !r) return r;
  if (auto r = store_token(store, provider, account, kExpiresAtKey, cache_time_text(expires_at)); !r) return r;
  if (auto r = store_token(store, provider, account, kEmailKey, account); !r) return r;
  return add_account(store, provider, account);
}

std::expected<std::string, CalendarError> store_refreshed_tokens(platform::CredentialStore& store,
                                                                 std::string_view provider, std::string_view account,
                                                                 const http::Response& answer, time::Instant now) {
  // Only the body is judged here, not the status of the answer.
  auto body = json::parse(answer.text());
  if (!body) return std::unexpected(CalendarError::oauth(body.error().to_string()));
  auto access = string_member(*body, "access_token");
  if (!access) return std::unexpected(CalendarError::oauth("No access_token"));
  const time::Instant expires = expiry_from(now, body->is_object() ? body->find("expires_in") : nullptr);
  if (auto r = store_token(store, provider, account, kAccessTokenKey, *access); !r) return std::unexpected(r.error());
  if (auto r = store_token(store, provider, account, kExpiresAtKey, cache_time_text(expires)); !r) {
    return std::unexpected(r.error());
  }
  // An answer without a new refresh token leaves the stored one in place, so the next refresh can
  // use it again.
  if (auto next = string_member(*body, "refresh_token")) {
    if (auto r = store_token(store, provider, account, kRefreshTokenKey, *next); !r) return std::unexpected(r.error());
  }
  return *access;
}

std::expected<void, CalendarError> disconnect_accounts(platform::CredentialStore& store, std::string_view provider,
                                                       const std::optional<std::string>& account) {
  // The names are copied up front, so rewriting the stored list inside the loop does not disturb
  // the iteration. If the second of three accounts fails, the first is already gone and the third
  // is untouched.
  std::vector<std::string> accounts = account ? std::vector<std::string>{*account} : list_accounts(store, provider);
  for (const auto& a : accounts) {
    delete_account_tokens(store, provider, a);
    if (auto r = remove_account(store, provider, a); !r) return r;
  }
  return {};
}

std::expected<http::Response, CalendarError> fetch_with_retry(const ProviderEnvironment& env, const EventsRoute& route,
                                                              const std::string& token, const RequestFor& request,
                                                              const Refresher& refresh) {
  // The request is built by a callback because the token is part of it: the retry needs a new
  // request, not the old one sent again.
  auto answer = send_request(env, request(token));
  if (!answer) return std::unexpected(answer.error());
  log_network_request(route.destination, std::string(route.purpose), "GET", answer->status);
  if (answer->status == 401) {
    auto fresh = refresh();
    // The refresher's error is passed on unchanged, so its kind still reaches any_auth_expired.
    if (!fresh) return std::unexpected(fresh.error());
    // There is no loop: a second 401 fails the success check below and becomes an Api error.
    answer = send_request(env, request(*fresh));
    if (!answer) return std::unexpected(answer.error());
    log_network_request(route.destination, std::string(route.retry_purpose), "GET", answer->status);
  }
  // The retried answer is checked as the first one: an error status is no empty calendar.
  if (!answer->success())
    return std::unexpected(CalendarError::api(std::string(route.error_prefix) + body_text(*answer)));
  return std::move(*answer);
}

ProviderFetch fetch_accounts(const std::vector<std::string>& accounts, const AccountReader& fetch,
                             const std::function<void(std::string_view)>& say) {
  ProviderFetch result;
  say(fmt::format("fetch_events: {} connected accounts", accounts.size()));
  for (const auto& account : accounts) {
    say("Fetching events for account: " + account);
    AccountFetch outcome{account, std::nullopt, false};
    auto page = fetch(account);
    if (page) {
      say(fmt::format("Account {}: got {} events", account, page->events.size()));
      // Counts items rather than events, since skipped items fill the page too: 50 items with 3
      // skipped give 47 events, yet the page is full and more may follow.
      outcome.full_page = page->items >= kPageSize;
      for (auto& e : page->events) result.events.push_back(std::move(e));
    } else {
      say(fmt::format("Account {} sync FAILED: {}", account, page.error().to_string()));
      outcome.error = page.error();
    }
    // Reached on success and failure alike, so the result holds one outcome per account in the
    // order given.
    result.accounts.push_back(std::move(outcome));
  }
  return result;
}

std::string body_text(const http::Response& response) {
  // A body that broke off is withheld entirely, so an error text never shows a fragment as if it
  // were the whole answer.
  if (response.body_error) return {};
  return response.text();
}

}  // namespace kivo::calendar
