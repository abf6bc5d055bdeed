#pragma once
// What the Google and Microsoft clients share: the environment they are built from, the one way
// they send a request (a fresh client each time, 30 seconds overall), percent-encoding, form
// bodies, token lifetimes and the outcome of fetching one provider's accounts.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/cache.h"
#include "calendar/events.h"
#include "calendar/oauth.h"
#include "calendar/settings.h"
#include "platform/credentials.h"
#include "util/http.h"
#include "util/json.h"
#include "util/time.h"

namespace kivo::calendar {

struct ProviderEnvironment {
  CalendarSettings settings;
  std::shared_ptr<platform::CredentialStore> store;
  // Opens the consent page in the user's browser.
  UrlOpener open_url;
  Clock now = time::now_utc;
  std::chrono::milliseconds consent_limit = std::chrono::seconds(kConsentTimeLimitSecs);
  CallbackOptions callback;
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
};

inline constexpr std::string_view kNotSetUpText = "Calendar sign-in is not set up in this build";
// The events of one account's first page; a full page may hide more.
inline constexpr std::size_t kPageSize = 50;
inline constexpr std::chrono::seconds kRefreshMargin{300};
inline constexpr std::chrono::seconds kDefaultLifetime{3600};

// What one account's fetch came to.
struct AccountFetch {
  std::string account;
  std::optional<CalendarError> error;
  bool full_page = false;  // the answer held a whole page of items
};

// The events of every account that succeeded, and each account's outcome in list order.
struct ProviderFetch {
  std::vector<CalendarEvent> events;
  std::vector<AccountFetch> accounts;

  bool every_account_succeeded() const;
  bool any_full_page() const;
  bool any_auth_expired() const;
};

// The events of one answer and how many items it held (skipped ones included).
struct EventsPage {
  std::vector<CalendarEvent> events;
  std::size_t items = 0;
};

// Every byte but A-Z, a-z, 0-9, '-', '.', '_' and '~' as "%XX" with upper-case digits.
std::string percent_encode(std::string_view text);
// "name=value&..." with each value percent-encoded, in the order given.
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
// An instant of the fetch window as the query wants it: whole seconds, "Z", percent-encoded.
std::string window_query_text(time::Instant t);

// now + "expires_in" when it is a non-negative whole number the clock can hold, else now + 3600 s.
time::Instant expiry_from(time::Instant now, const json::Node* expires_in);
// The stored token is still usable when now is before the expiry less 300 seconds.
bool token_still_valid(time::Instant now, time::Instant expires_at);

// A string member of an object; nothing when absent or of another type.
std::optional<std::string> string_member(const json::Node& object, std::string_view key);
// A member reached through nested objects ("organizer" -> "emailAddress" -> "address").
const json::Node* member_path(const json::Node& object, std::initializer_list<std::string_view> keys);

// Sends one request through a fresh client with the environment's overall time limit; the
// transport's failure is a Network error.
std::expected<http::Response, CalendarError> send_request(const ProviderEnvironment& env, http::Request request);
http::Request bearer_get(std::string url, std::string_view token);
http::Request form_post(std::string url, std::string body);

// What a code exchange gave, once its answer was read.
struct ExchangedTokens {
  std::string access_token;
  std::string refresh_token;
  time::Instant expires_at{};
};
// The error texts of an exchange answer without one of the tokens.
struct ExchangeTexts {
  std::string_view no_access_token;
  std::string_view no_refresh_token;
};
// Reads the code exchange's answer (already entered in the network log): a success holding both
// tokens, else OAuth "Token exchange failed: {body}" (`body` as the caller lets it be shown),
// "Failed to parse token response: ..." or the missing token's text.
std::expected<ExchangedTokens, CalendarError> read_exchange_answer(const http::Response& answer, time::Instant now,
                                                                   const ExchangeTexts& texts,
                                                                   const std::string& shown_body);
// Names the account from the profile look-up (failed: "default", once) and stores it whole.
using EmailLookUp = std::function<std::expected<std::string, CalendarError>(std::string_view access_token)>;
std::expected<std::string, CalendarError> store_new_account(platform::CredentialStore& store, std::string_view provider,
                                                            const ExchangedTokens& tokens, const EmailLookUp& email_of);

// Stores a newly connected account: its four token fields in order, then the account list entry;
// the first failure is returned and what was stored before it stays.
std::expected<void, CalendarError> store_connected_account(platform::CredentialStore& store, std::string_view provider,
                                                           std::string_view account, std::string_view access_token,
                                                           std::string_view refresh_token, time::Instant expires_at);
// Stores what a refresh answer gave (access token, expiry, and a new refresh token when there is
// one) and hands back the access token; OAuth errors for an answer without one.
std::expected<std::string, CalendarError> store_refreshed_tokens(platform::CredentialStore& store,
                                                                 std::string_view provider, std::string_view account,
                                                                 const http::Response& answer, time::Instant now);

// Deletes the account's token fields and list entry, or every account's without one; the first
// failure to rewrite the list ends it.
std::expected<void, CalendarError> disconnect_accounts(platform::CredentialStore& store, std::string_view provider,
                                                       const std::optional<std::string>& account);

// One account's events request: sent with the token, entered in the network log under
// `destination`; a 401 refreshes once and sends it again (entered with the retry purpose). The
// last answer must be a success, else the account fails with Api "{error_prefix}{body}".
struct EventsRoute {
  std::string destination;
  std::string_view purpose;
  std::string_view retry_purpose;
  std::string_view error_prefix;
};
using RequestFor = std::function<http::Request(std::string_view token)>;
using Refresher = std::function<std::expected<std::string, CalendarError>()>;
std::expected<http::Response, CalendarError> fetch_with_retry(const ProviderEnvironment& env, const EventsRoute& route,
                                                              const std::string& token, const RequestFor& request,
                                                              const Refresher& refresh);

// Fetches the accounts one after another; `fetch` reads one account's page, `say` writes a
// provider's tagged line. A failing account is reported and the next one read all the same.
using AccountReader = std::function<std::expected<EventsPage, CalendarError>(const std::string& account)>;
ProviderFetch fetch_accounts(const std::vector<std::string>& accounts, const AccountReader& fetch,
                             const std::function<void(std::string_view)>& say);

// The body of an answer as text for an error or a line (empty when it did not come whole).
std::string body_text(const http::Response& response);

}  // namespace kivo::calendar
