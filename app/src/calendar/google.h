#pragma once
// The Google half of the calendar integration: connects an account (consent in the browser with
// PKCE, code exchange, e-mail look-up, token storage), disconnects accounts, keeps each access
// token fresh and fetches the timed events of each account's primary calendar in a window.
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

inline constexpr std::string_view kGoogleScopes =
    "https://www.googleapis.com/auth/calendar.events.readonly https://www.googleapis.com/auth/userinfo.email";

class GoogleCalendar {
 public:
  explicit GoogleCalendar(ProviderEnvironment env);

  std::expected<void, CalendarError> connect_google();
  // Without an account, every Google account.
  std::expected<void, CalendarError> disconnect_google(const std::optional<std::string>& account);
  // Never fails as a whole: each account's failure is in its outcome and its "[GOOGLE]" line.
  ProviderFetch fetch_google_events(time::Instant window_start, time::Instant window_end);
  std::expected<std::string, CalendarError> refresh_google_token(std::string_view account);
  std::expected<std::string, CalendarError> fetch_google_user_email(std::string_view access_token);

  // The consent page address of one attempt.
  std::string authorization_url(const PkcePair& pkce, std::string_view state, std::string_view redirect_uri) const;

  // The endpoints, from the settings' bases.
  std::string token_endpoint() const;
  std::string calendar_api_base() const;

 private:
  std::expected<std::string, CalendarError> usable_token(const std::string& account);
  std::expected<EventsPage, CalendarError> fetch_account(const std::string& account, const std::string& url);
  // A text with the client secret blotted out, for texts that came from outside (an answer's
  // body) and go into an error or a line.
  std::string redacted(std::string text) const;

  ProviderEnvironment env_;
};

// The events of one events-list answer; `now` becomes every event's last_synced.
std::expected<EventsPage, CalendarError> parse_google_events(const http::Response& response, time::Instant now,
                                                             const CalendarSettings& settings);
// The first meeting link in a free text, by the services' patterns in their fixed order.
std::optional<std::string> extract_meeting_url(std::string_view text, const CalendarSettings& settings);
std::vector<std::string> google_attendee_emails(const json::Node& attendees);

}  // namespace kivo::calendar
