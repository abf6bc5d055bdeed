#pragma once
// The calendar sync: one pass fetches the coming two weeks of every connected calendar, writes
// them into the cache, drops the events the providers no longer have there, prunes old ones and
// tells the pages "calendar-events-updated". Passes run on the periodic thread started at
// start-up and on one-shot threads after a connect or on request.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../events.h"  // the pages' event sink (calendar/events.h is the event record)
#include "calendar/cache.h"
#include "calendar/google.h"
#include "calendar/microsoft.h"
#include "platform/credentials.h"

namespace kivo::calendar {

inline constexpr std::string_view kEventsUpdatedEvent = "calendar-events-updated";
inline constexpr std::string_view kAuthExpiredEvent = "calendar-auth-expired";
inline constexpr std::chrono::seconds kSyncWindow{1'209'600};  // 14 days
inline constexpr std::chrono::seconds kFirstWait{10};
inline constexpr std::chrono::seconds kIntervalWithoutState{300};
// A setting below this would have the thread hammer the providers.
inline constexpr std::chrono::seconds kShortestInterval{60};

// What a pass needs of the running application's shared state.
struct SyncState {
  std::shared_ptr<CalendarCache> cache;  // none when the cache did not open
  std::uint64_t interval_secs = 300;     // `calendar_sync_interval_secs`, read under the settings lock
};
// Looks the shared state up anew each time; nullopt while there is none.
using SyncStateLookup = std::function<std::optional<SyncState>()>;
// Waits that long; false ends the periodic loop (the real one never does).
using SyncSleeper = std::function<bool(std::chrono::seconds)>;
// Starts a detached thread running the body.
using ThreadStarter = std::function<std::expected<void, std::string>(std::function<void()>)>;

SyncSleeper real_sync_sleeper();
ThreadStarter detached_thread_starter();

class CalendarSync : public std::enable_shared_from_this<CalendarSync> {
 public:
  struct Options {
    Clock now = time::now_utc;
    SyncSleeper sleep = real_sync_sleeper();
    ThreadStarter spawn = detached_thread_starter();
  };

  CalendarSync(std::shared_ptr<GoogleCalendar> google, std::shared_ptr<MicrosoftCalendar> microsoft,
               std::shared_ptr<platform::CredentialStore> store, Options options);

  // One pass; it reports its own problems and never fails its caller.
  void sync_calendars(const SyncStateLookup& state, EventSink& events);
  // The periodic thread's body: a first wait of 10 s, then a pass and the set interval (at least
  // 60 s) for ever. A failure escaping a pass is written out and the schedule kept.
  void calendar_sync_loop(const SyncStateLookup& state, EventSink& events);
  // One pass, a failure escaping it logged.
  void calendar_sync_once(const SyncStateLookup& state, EventSink& events);
  // Runs calendar_sync_once on a detached thread of its own and returns once it is started.
  std::expected<void, std::string> spawn_calendar_sync_once(SyncStateLookup state, std::shared_ptr<EventSink> events);

 private:
  void sync_provider(CalendarProvider provider, CalendarCache& cache, EventSink& events, time::Instant window_start,
                     time::Instant window_end);

  std::shared_ptr<GoogleCalendar> google_;
  std::shared_ptr<MicrosoftCalendar> microsoft_;
  std::shared_ptr<platform::CredentialStore> store_;
  Options options_;
};

}  // namespace kivo::calendar
