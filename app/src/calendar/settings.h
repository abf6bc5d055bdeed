#pragma once
// The calendar integration's build-time settings: the OAuth client registrations and the base
// addresses of the providers' services, fixed when the application is built (CMake cache
// variables) and handed to the clients through their constructors, so tests point them at
// loopback servers.
#include <string>
#include <utility>

namespace kivo::calendar {

// A value that must never reach a log, an error text or a page. It has no formatter and no
// stream operator: the one way to its text is `reveal`, for the form body that carries it.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  const std::string& reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

 private:
  std::string value_;
};

struct CalendarSettings {
  std::string google_client_id;
  Secret google_client_secret;
  std::string microsoft_client_id;

  // Scheme, host and optional port, without a trailing slash; the clients add the paths.
  std::string google_accounts_base;  // consent page
  std::string google_token_base;     // code exchange and refresh
  std::string google_api_base;       // user info and Calendar API
  std::string microsoft_login_base;  // consent page and tokens
  std::string microsoft_graph_base;  // profile and calendar view

  // Web domains of the meeting services whose links are picked out of event texts.
  std::string zoom_domain;
  std::string teams_domain;
  std::string teams_personal_domain;
  std::string google_meet_domain;
  std::string webex_domain;
};

// The values this build was configured with.
CalendarSettings built_calendar_settings();

}  // namespace kivo::calendar
