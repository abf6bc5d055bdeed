#pragma once
// The Microsoft 365 half of the calendar integration: signs an account in through the Microsoft
// identity platform (authorisation code with PKCE, a public client without a secret), keeps its
// tokens fresh and reads the calendar view of a window from Microsoft Graph.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/events.h"
#include "calendar/requests.h"
#include "util/http.h"
#include "util/json.h"

namespace kivo::calendar {

inline constexpr std::string_view kMicrosoftScope = "Calendars.Read offline_access";

class MicrosoftCalendar {
 public:
  explicit MicrosoftCalendar(ProviderEnvironment env);

  std::expected<void, CalendarError> microsoft_connect();
  std::expected<std::string, CalendarError> microsoft_fetch_email(std::string_view access_token);
  // Without an account, every Microsoft account.
  std::expected<void, CalendarError> microsoft_disconnect(const std::optional<std::string>& account);
  std::expected<std::string, CalendarError> microsoft_refresh_token(std::string_view account);
  // Never fails as a whole: each account's failure is in its outcome and its "[MICROSOFT]" line.
  ProviderFetch microsoft_fetch_events(time::Instant window_start, time::Instant window_end);

  std::string authorization_url(const PkcePair& pkce, std::string_view state, std::string_view redirect_uri) const;
  std::string token_endpoint() const;
  std::string graph_base() const;

 private:
  std::expected<std::string, CalendarError> usable_token(const std::string& account);
  std::expected<EventsPage, CalendarError> fetch_account(const std::string& account, const std::string& url);

  ProviderEnvironment env_;
};

// "default": the account name when the profile gives no address.
std::string microsoft_default_account();

std::expected<EventsPage, CalendarError> parse_graph_events(const http::Response& response, time::Instant now);
// "dateTime" of a Graph date-time object, read as UTC (a "Z" is added when missing).
std::optional<time::Instant> parse_graph_datetime(const json::Node& value);
std::vector<std::string> graph_attendee_emails(const json::Node& attendees);

}  // namespace kivo::calendar
