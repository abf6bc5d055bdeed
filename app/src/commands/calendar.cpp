/*
 * Connects the pages' calendar commands to the providers, the credential store and the sync. One
 * set of services and one source of the application state are kept process-wide behind a mutex;
 * callers copy them out under the lock and work on the copies, so no lock is held during a sign-in
 * or a sync. Connecting signs in, tells the pages and starts a one-off pass, while disconnecting
 * removes accounts and, with the last one, the cached events. The services have to be installed
 * before connect, disconnect or sync can succeed, and the state source set before a one-off pass
 * finds a cache.
 */
#include "commands/calendar.h"

#include <atomic>
#include <mutex>

#include "app.h"
#include "app_handle.h"
#include "calendar/cache.h"
#include "calendar/store.h"
#include "commands/claim.h"
#include "commands/table.h"
#include "util/log.h"

namespace kivo::commands {

namespace {

// Guards both installed() and state_source(). Those hand out references to the shared objects
// themselves, so they may be used only while this is locked.
std::mutex& services_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<CalendarServices>& installed() {
  static std::shared_ptr<CalendarServices> s;
  return s;
}

std::function<std::shared_ptr<AppState>()>& state_source() {
  static std::function<std::shared_ptr<AppState>()> s;
  return s;
}

// Copies the source under the lock and calls it later, on the sync's thread, without it. When no
// source has been set, the lookup gives no state and the pass ends with a warning.
calendar::SyncStateLookup one_off_lookup() {
  std::function<std::shared_ptr<AppState>()> source;
  {
    std::lock_guard g(services_mutex());
    source = state_source();
  }
  return calendar_state_lookup(std::move(source));
}

std::string not_set_up() { return calendar::CalendarError::oauth(std::string(calendar::kNotSetUpText)).to_string(); }

// Callers use env.store and sync without a further test, so both have to be checked here. The
// returned pointer keeps the set alive even if another is installed meanwhile.
std::expected<std::shared_ptr<CalendarServices>, std::string> services_or_error() {
  auto s = calendar_services();
  if (!s || !s->env.store || !s->sync) return std::unexpected(not_set_up());
  return s;
}

// Exact, lower-case names only: "Google" is refused as unknown.
std::optional<calendar::CalendarProvider> provider_named(std::string_view text) {
  if (text == "google") return calendar::CalendarProvider::Google;
  if (text == "microsoft") return calendar::CalendarProvider::Microsoft;
  return std::nullopt;
}

// True while a sign-in is under way.
std::atomic<bool>& signing_in() {
  // One flag for the whole process, shared by calendar_connect and the registered command, so a
  // sign-in begun through either keeps the other out.
  static std::atomic<bool> flag{false};
  return flag;
}

// The connect itself, with the sign-in's claim held by the caller.
std::expected<void, std::string> connect_claimed(const std::shared_ptr<AppHandle>& app, const std::string& provider) {
  // Runs on a thread of its own: the sign-in waits for the browser for minutes.
  auto done = connect_calendar_provider(provider, [app](std::string_view url) { return app->open_url(url); });
  // A failed sign-in ends here: no event is sent and no pass is started.
  if (!done) return done;
  app->emit(kCalendarConnectedEvent, json::Ordered(nullptr));
  // The account is connected by now, so a sync that cannot start is only logged and the connect
  // still succeeds. The handle is passed along as the sink for the pass's events.
  if (auto s = calendar_services(); s && s->sync) {
    if (auto started = s->sync->spawn_calendar_sync_once(one_off_lookup(), app); !started) {
      log::get("kivo_lib::commands")->error("Could not start a calendar sync: {}", started.error());
    }
  }
  return {};
}

}  // namespace

std::shared_ptr<CalendarServices> make_calendar_services(calendar::ProviderEnvironment env,
                                                         calendar::CalendarSync::Options sync_options) {
  // The set, both provider objects and the sync get copies of one environment, so they share the
  // same credential store. The sync has to be made with make_shared, because its one-shot start
  // calls shared_from_this.
  auto s = std::make_shared<CalendarServices>();
  s->env = env;
  s->sync = std::make_shared<calendar::CalendarSync>(std::make_shared<calendar::GoogleCalendar>(env),
                                                     std::make_shared<calendar::MicrosoftCalendar>(env), env.store,
                                                     std::move(sync_options));
  return s;
}

void install_calendar_services(std::shared_ptr<CalendarServices> services) {
  // A null pointer takes the services away again. A pass already running is not cut short: its
  // thread holds its own reference to the sync.
  std::lock_guard g(services_mutex());
  installed() = std::move(services);
}

std::shared_ptr<CalendarServices> calendar_services() {
  std::lock_guard g(services_mutex());
  return installed();
}

void set_calendar_state_source(std::function<std::shared_ptr<AppState>()> state) {
  std::lock_guard g(services_mutex());
  state_source() = std::move(state);
}

calendar::SyncStateLookup calendar_state_lookup(std::function<std::shared_ptr<AppState>()> state) {
  // Calls the source anew at each lookup, so a cache or an interval that has changed is seen by
  // the next one. The settings are copied and only the interval is kept.
  return [state = std::move(state)]() -> std::optional<calendar::SyncState> {
    auto s = state ? state() : nullptr;
    if (!s) return std::nullopt;
    return calendar::SyncState{s->calendar_cache, s->settings.copy().calendar_sync_interval_secs};
  };
}

void run_calendar_sync_loop(std::function<std::shared_ptr<AppState>()> state, EventSink& events) {
  // Set before the services are checked, so the source is in place for one-off passes even when
  // the loop does not run.
  set_calendar_state_source(state);
  auto services = calendar_services();
  if (!services || !services->sync) return;
  // Blocks for as long as the loop runs, so it belongs on a thread of its own. The local services
  // pointer and the temporary lookup both live until the call returns, as the loop needs.
  services->sync->calendar_sync_loop(calendar_state_lookup(std::move(state)), events);
}

std::expected<void, std::string> connect_calendar_provider(const std::string& provider,
                                                           const calendar::UrlOpener& open_url) {
  // Takes no claim of its own: callers that must keep sign-ins apart hold the flag around this.
  auto p = provider_named(provider);
  if (!p) return std::unexpected("Unknown provider: " + provider);
  auto services = services_or_error();
  if (!services) return std::unexpected(services.error());
  // A copy, so the opener filled in below serves this sign-in alone. An opener already in the
  // installed environment takes precedence over the caller's.
  calendar::ProviderEnvironment env = (*services)->env;
  if (!env.open_url) env.open_url = open_url;
  auto done = *p == calendar::CalendarProvider::Google ? calendar::GoogleCalendar(env).connect_google()
                                                       : calendar::MicrosoftCalendar(env).microsoft_connect();
  if (!done) return std::unexpected(done.error().to_string());
  return {};
}

std::expected<void, std::string> calendar_connect(const std::shared_ptr<AppHandle>& app, const std::string& provider) {
  // Checked before claiming, so an unknown provider is named as such even while another sign-in is
  // running.
  if (!provider_named(provider)) return std::unexpected("Unknown provider: " + provider);
  // The claim object lives to the end of the call and so covers the sign-in, the event and the
  // start of the sync.
  FlagClaim claim(signing_in());
  if (!claim.held()) return std::unexpected(std::string(kCalendarSignInBusy));
  return connect_claimed(app, provider);
}

std::expected<void, std::string> calendar_disconnect(const std::shared_ptr<AppState>& state,
                                                     const std::string& provider) {
  // "provider" or "provider:account"; anything after a second colon is no part of the account.
  const auto colon = provider.find(':');
  const std::string name = provider.substr(0, colon);
  std::optional<std::string> account;
  if (colon != std::string::npos) {
    const auto second = provider.find(':', colon + 1);
    // For "google:work:x" the colons are at 6 and 11, so 11 - 6 - 1 = 4 characters give "work".
    // "google:" gives an empty account, which is not the same as none: only a missing colon leaves
    // the optional unset.
    account = provider.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
  }
  auto p = provider_named(name);
  if (!p) return std::unexpected("Unknown provider: " + name);
  auto services = services_or_error();
  if (!services) return std::unexpected(services.error());
  auto& store = *(*services)->env.store;
  // On failure the function leaves before touching the cache, so the events stay while the
  // accounts may still be there.
  if (auto r = calendar::disconnect_accounts(store, calendar::provider_word(*p), account); !r) {
    return std::unexpected(r.error().to_string());
  }
  // The events go with the provider's last account, however it left: the cache does not know
  // which account an event came from, so only the last one can take them. A list that cannot be
  // read says nothing of that.
  const std::string_view word = calendar::provider_word(*p);
  // Read only after the removal, so it sees the list as it now stands. The probe comes before the
  // list, since a failed read could otherwise pass for an empty one.
  const bool last_gone = !account || (calendar::cred_read(store, calendar::accounts_target(word)) &&
                                      calendar::list_accounts(store, word).empty());
  // The result is ignored because the next pass clears a provider whose account list is empty
  // anyway. With no state or no cache there is nothing to clear here.
  if (last_gone && state && state->calendar_cache) (void)calendar::clear_provider_events(*state->calendar_cache, *p);
  return {};
}

CalendarStatus calendar_status() {
  CalendarStatus status;
  auto services = calendar_services();
  // Being not set up is no error here; the page gets the record as it was constructed.
  if (!services || !services->env.store) return status;
  auto& store = *services->env.store;
  status.google_accounts = calendar::list_accounts(store, "Google");
  status.microsoft_accounts = calendar::list_accounts(store, "Microsoft");
  // Derived from the lists just read, so flag and list cannot disagree within one answer.
  status.google_connected = !status.google_accounts.empty();
  status.microsoft_connected = !status.microsoft_accounts.empty();
  return status;
}

std::expected<void, std::string> calendar_sync_now(const std::shared_ptr<AppHandle>& app) {
  auto services = services_or_error();
  if (!services) return std::unexpected(services.error());
  // Success means only that the thread was started. How the pass went shows in the diagnostics and
  // in the events it emits.
  return (*services)->sync->spawn_calendar_sync_once(one_off_lookup(), app);
}

std::expected<std::vector<CalendarEventItem>, std::string> get_upcoming_events(const std::shared_ptr<AppState>& state) {
  if (!state->calendar_cache) return std::unexpected(std::string(kCalendarNotAvailable));
  // Answers from the cache alone, without asking a provider, so the result is as fresh as the last
  // pass.
  auto events = calendar::get_upcoming_events_cached(*state->calendar_cache);
  if (!events) return std::unexpected(events.error().to_string());
  return calendar_event_items(*events);
}

std::vector<CalendarEventItem> calendar_event_items(const std::vector<calendar::CalendarEvent>& events) {
  std::vector<CalendarEventItem> items;
  items.reserve(events.size());
  for (const auto& e : events) {
    // One item for each event, in the order given. Provider and times are turned into text here,
    // the times as RFC 3339 with their offset.
    items.push_back(CalendarEventItem{e.id, std::string(calendar::provider_text(e.provider)), e.title,
                                      time::format_rfc3339_offset(e.start), time::format_rfc3339_offset(e.end),
                                      e.meeting_url, e.organiser});
  }
  return items;
}

void register_calendar_commands(Table& table) {
  // The body is connect_claimed, not calendar_connect: admit below has already taken the flag, and
  // claiming it a second time would refuse every call as busy.
  Command connect = blocking_command(
      "calendar_connect",
      [](const std::shared_ptr<AppHandle>& a, const std::string& provider) { return connect_claimed(a, provider); },
      app_handle(), text("provider"));
  // Claimed when the call is received, in the order the page sent its calls, and held until it
  // has been answered; a provider no sign-in exists for is refused without claiming anything.
  connect.admit = [](const Call& call) -> std::expected<std::shared_ptr<void>, std::string> {
    auto provider = take_text(call.args, call.command, "provider");
    if (!provider) return std::unexpected(std::move(provider.error()));
    if (!provider_named(*provider)) return std::unexpected("Unknown provider: " + *provider);
    // The returned pointer stands for the claim, which is why it has to outlive the body's run.
    return admit_one_at_a_time(signing_in(), kCalendarSignInBusy);
  };
  // Moved into the table only now, after admit has been set on it.
  table.add(std::move(connect));
  // The descriptors after the function stand in the order of its parameters, here the state and
  // then the provider text.
  table.add(async_command("calendar_disconnect", &calendar_disconnect, state(), text("provider")));
  table.add(async_command("calendar_status", &calendar_status));
  table.add(async_command("calendar_sync_now", &calendar_sync_now, app_handle()));
  table.add(sync_command("get_upcoming_events", &get_upcoming_events, state()));
}

}  // namespace kivo::commands
