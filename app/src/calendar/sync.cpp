/*
 * Fills the calendar cache from the providers. The periodic loop and the one-shot runs both end in
 * sync_calendars, which takes one snapshot of the shared state, decides per provider from its
 * stored account list whether to fetch, clear or leave alone, and hands fetching to sync_provider.
 * Problems inside a pass become diagnostic lines and the pass goes on, so one provider's failure
 * does not hold up the other. Exceptions are caught one level up, in the loop and in
 * calendar_sync_once, because one leaving a thread's body would end the process.
 */
#include "calendar/sync.h"

#include <fmt/format.h>

#include <exception>
#include <thread>

#include "calendar/store.h"
#include "util/log.h"

namespace kivo::calendar {

namespace {

constexpr std::string_view kLogTarget = "kivo_lib::calendar::sync";

void line(std::string_view text) { write_diagnostic(fmt::format("[CALENDAR] {}", text)); }

// Rethrowing is the only portable way to get at the object behind an exception_ptr. The pointer
// must not be null, which holds for the callers here: they pass std::current_exception() from
// inside a handler.
std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

// The provider's account list, or nothing when the store could not be read (an unread list is
// no reason to drop the provider's cached events).
std::optional<std::vector<std::string>> read_accounts(platform::CredentialStore& store, CalendarProvider p) {
  // The probe comes first because list_accounts gives back a plain list, in which a failed read
  // could not be told from having no accounts. sync_calendars clears a provider's events on an
  // empty list, so the two must stay apart.
  if (!cred_read(store, accounts_target(provider_word(p)))) return std::nullopt;
  return list_accounts(store, provider_word(p));
}

}  // namespace

SyncSleeper real_sync_sleeper() {
  return [](std::chrono::seconds d) {
    std::this_thread::sleep_for(d);
    return true;
  };
}

ThreadStarter detached_thread_starter() {
  return [](std::function<void()> body) -> std::expected<void, std::string> {
    try {
      // The std::thread constructor throws when the system can start no more threads; that becomes
      // the error text. An exception thrown later by the body itself is not caught here, so a body
      // has to handle its own.
      std::thread(std::move(body)).detach();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    return {};
  };
}

CalendarSync::CalendarSync(std::shared_ptr<GoogleCalendar> google, std::shared_ptr<MicrosoftCalendar> microsoft,
                           std::shared_ptr<platform::CredentialStore> store, Options options)
    : google_(std::move(google)),
      microsoft_(std::move(microsoft)),
      store_(std::move(store)),
      options_(std::move(options)) {}

void CalendarSync::sync_provider(CalendarProvider provider, CalendarCache& cache, EventSink& events,
                                 time::Instant window_start, time::Instant window_end) {
  const bool google = provider == CalendarProvider::Google;
  const std::string_view name = google ? "Google Calendar" : "Microsoft 365";
  const std::string_view word = provider_word(provider);
  line(google ? "Fetching Google Calendar events..." : "Fetching Microsoft 365 events...");
  ProviderFetch fetched = google ? google_->fetch_google_events(window_start, window_end)
                                 : microsoft_->microsoft_fetch_events(window_start, window_end);
  // One good account is enough to store what was fetched, even when others failed. With two
  // accounts of which one fails, the events of the other are still cached below, but the removal
  // step is skipped.
  bool any_good = false;
  for (const auto& a : fetched.accounts) {
    if (a.error) {
      line(fmt::format("{} sync FAILED: {}", name, a.error->to_string()));
    } else {
      any_good = true;
    }
  }
  if (any_good) {
    line(fmt::format("{}: got {} events", name, fetched.events.size()));
    if (auto up = upsert_events(cache, fetched.events); up) {
      line(fmt::format("{}: cached {} events successfully", word, fetched.events.size()));
    } else {
      line(fmt::format("{}: FAILED to cache events: {}", word, up.error().to_string()));
    }
  }
  // Sent at most once per provider and pass, however many of its accounts have expired, with the
  // provider's text as payload.
  if (fetched.any_auth_expired()) events.emit(kAuthExpiredEvent, json::Ordered(std::string(provider_text(provider))));
  // Only a complete answer of every account tells which events are gone at the provider.
  if (fetched.every_account_succeeded() && !fetched.any_full_page()) {
    // If one account had failed or one page had come back full, events missing from this list
    // might still exist at the provider, and removing them would lose good entries.
    std::vector<std::string> ids;
    ids.reserve(fetched.events.size());
    for (const auto& e : fetched.events) ids.push_back(e.id);
    // The window as the providers were asked for it: whole seconds.
    auto removed = delete_missing_events(cache, provider, std::chrono::floor<std::chrono::seconds>(window_start),
                                         std::chrono::floor<std::chrono::seconds>(window_end), ids);
    // Rounded down, a pass starting at 12:00:00.7 compares from 12:00:00, so an event at exactly
    // 12:00:00 counts as inside the window, as it did in the request.
    if (!removed) line(fmt::format("{}: FAILED to remove vanished events: {}", word, removed.error().to_string()));
  }
}

void CalendarSync::sync_calendars(const SyncStateLookup& state, EventSink& events) {
  // The snapshot is held for the whole pass: its shared_ptr keeps the cache alive under the plain
  // reference taken below, even if the application drops its own. An empty lookup function counts
  // as no state.
  auto st = state ? state() : std::nullopt;
  if (!st) {
    log::get(kLogTarget)->warn("Calendar sync: no AppState available");
    return;
  }
  if (!st->cache) {
    log::get(kLogTarget)->warn("Calendar sync: no cache available");
    return;
  }
  CalendarCache& cache = *st->cache;
  // Read once, so that both providers are asked for the same window.
  const time::Instant window_start = options_.now();
  const time::Instant window_end = window_start + kSyncWindow;
  auto google = read_accounts(*store_, CalendarProvider::Google);
  auto microsoft = read_accounts(*store_, CalendarProvider::Microsoft);
  // An unread list shows as false here, just like an empty one; the loop below is what treats them
  // differently.
  const bool with_google = google && !google->empty();
  const bool with_microsoft = microsoft && !microsoft->empty();
  line(fmt::format("sync starting: Google={}, Microsoft={}", with_google, with_microsoft));
  // Three cases: a list with accounts is synced, an empty one clears the provider, and an unread
  // one falls through both branches and leaves the cache as it is. The pairs hold pointers so that
  // the lists are not copied into the initializer list.
  for (auto [provider, accounts] :
       {std::pair{CalendarProvider::Google, &google}, std::pair{CalendarProvider::Microsoft, &microsoft}}) {
    if (accounts->has_value() && !(*accounts)->empty()) {
      sync_provider(provider, cache, events, window_start, window_end);
    } else if (accounts->has_value()) {
      // No account left: every event of the provider goes, the ones outside the window too.
      if (auto removed = clear_provider_events(cache, provider); !removed) {
        line(fmt::format("{}: FAILED to remove vanished events: {}", provider_word(provider),
                         removed.error().to_string()));
      }
    }
  }
  // Runs whatever became of the fetches, so old events go even while a provider cannot be reached.
  if (auto pruned = prune_old_events(cache); !pruned) {
    line("Failed to prune old events: " + pruned.error().to_string());
  }
  // Comes after the last cache write, so a page that reads again on this event sees the finished
  // pass. It is sent after failed fetches too, but not when the pass stopped early for want of
  // state or cache.
  events.emit(kEventsUpdatedEvent, json::Ordered(nullptr));
  line("Sync complete");
}

void CalendarSync::calendar_sync_loop(const SyncStateLookup& state, EventSink& events) {
  line("Sync thread started, waiting 10s...");
  // Both references are used until the loop ends, so the caller has to keep the lookup and the
  // sink alive that long.
  if (!options_.sleep(kFirstWait)) return;
  line("Starting first sync");
  for (;;) {
    try {
      sync_calendars(state, events);
    } catch (...) {
      line("Sync PANICKED: " + what_of(std::current_exception()));
    }
    // Stands when there is no state or when the lookup throws. The state is looked up again after
    // the pass, so an interval changed meanwhile already applies to the coming wait.
    std::chrono::seconds interval = kIntervalWithoutState;
    try {
      if (auto st = state ? state() : std::nullopt) {
        // Capped at 365 days, 31,536,000 s, before the cast: a huge unsigned setting could
        // otherwise turn negative as a signed number, and the floor below would then make it 60 s.
        interval = std::chrono::seconds(
            static_cast<std::int64_t>(std::min<std::uint64_t>(st->interval_secs, std::uint64_t{365} * 24 * 3600)));
      }
    } catch (...) {
      line("Sync PANICKED: " + what_of(std::current_exception()));
    }
    // A setting of 0 or 30 waits 60 s, one of 900 waits 900 s. The wait starts after the pass has
    // ended, so passes of this loop never overlap.
    if (!options_.sleep(std::max(interval, kShortestInterval))) return;
  }
}

void CalendarSync::calendar_sync_once(const SyncStateLookup& state, EventSink& events) {
  try {
    sync_calendars(state, events);
  } catch (...) {
    log::get(kLogTarget)->error("Calendar sync_now panicked: {}", what_of(std::current_exception()));
  }
}

std::expected<void, std::string> CalendarSync::spawn_calendar_sync_once(SyncStateLookup state,
                                                                        std::shared_ptr<EventSink> events) {
  // The thread may outlast the caller, so it owns all it uses: this object, the lookup and the
  // sink. shared_from_this needs the object to be held by a shared_ptr already and throws
  // otherwise.
  return options_.spawn([self = shared_from_this(), state = std::move(state), events = std::move(events)] {
    self->calendar_sync_once(state, *events);
  });
}

}  // namespace kivo::calendar
