#pragma once
// The calendar commands: connect and disconnect Google and Microsoft 365 accounts, show which
// are connected, sync at once, and list the upcoming meetings from the local cache.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calendar/requests.h"
#include "calendar/sync.h"
#include "commands/records.h"
#include "events.h"

namespace kivo {
struct AppState;
class AppHandle;
}  // namespace kivo

namespace kivo::commands {

inline constexpr std::string_view kCalendarConnectedEvent = "calendar-connected";
inline constexpr std::string_view kCalendarNotAvailable = "Calendar not available";
// One sign-in at a time: each ends by rewriting its provider's account list, and the consent
// pages of two at once could not be told apart by the user.
inline constexpr std::string_view kCalendarSignInBusy =
    "A calendar sign-in is already under way. Finish it in the browser, or wait until it times out, then try again.";

// What the calendar commands work with, put together once at start-up.
struct CalendarServices {
  // The clients' environment; a connect without its own opener opens the consent page through
  // the application handle it was called with.
  calendar::ProviderEnvironment env;
  std::shared_ptr<calendar::CalendarSync> sync;
};

// The services on these settings and store, with a sync of these options.
std::shared_ptr<CalendarServices> make_calendar_services(calendar::ProviderEnvironment env,
                                                         calendar::CalendarSync::Options sync_options = {});
// The process-wide services; none until installed (the commands then say calendars are not set up).
void install_calendar_services(std::shared_ptr<CalendarServices> services);
std::shared_ptr<CalendarServices> calendar_services();
// Where the one-off syncs after a connect or on request find the shared state; until set, such
// a pass finds no state and only logs so.
void set_calendar_state_source(std::function<std::shared_ptr<AppState>()> state);

// The shared state as the sync sees it: the cache and the sync interval, read anew each time.
calendar::SyncStateLookup calendar_state_lookup(std::function<std::shared_ptr<AppState>()> state);
// The periodic sync thread's body on the installed services.
void run_calendar_sync_loop(std::function<std::shared_ptr<AppState>()> state, EventSink& events);

// "google" or "microsoft" (exactly); any other text is "Unknown provider: " + the text. The
// opener shows the consent page.
std::expected<void, std::string> connect_calendar_provider(const std::string& provider,
                                                           const calendar::UrlOpener& open_url);
// Refused with kCalendarSignInBusy while another connect is under way.
std::expected<void, std::string> calendar_connect(const std::shared_ptr<AppHandle>& app, const std::string& provider);
// A provider, or a provider and one account after the first ':' (the account keeps any colons).
std::expected<void, std::string> calendar_disconnect(const std::shared_ptr<AppState>& state,
                                                     const std::string& provider);
CalendarStatus calendar_status();
std::expected<void, std::string> calendar_sync_now(const std::shared_ptr<AppHandle>& app);
std::expected<std::vector<CalendarEventItem>, std::string> get_upcoming_events(const std::shared_ptr<AppState>& state);
std::vector<CalendarEventItem> calendar_event_items(const std::vector<calendar::CalendarEvent>& events);

}  // namespace kivo::commands
