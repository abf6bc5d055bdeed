#pragma once
// The local store of every connected calendar's events (calendar_cache.db), so the pages can list
// upcoming meetings without a network request. One SQLite connection behind one mutex: every
// operation runs from its first statement to its last under it. Values reach SQL only as bound
// parameters.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/events.h"
#include "util/time.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kivo::calendar {

using Clock = std::function<time::Instant()>;

struct SqliteCloser {
  void operator()(sqlite3* db) const;
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

class CalendarCache {
 public:
  CalendarCache(SqliteHandle db, Clock now) : db_(std::move(db)), now_(std::move(now)) {}
  CalendarCache(const CalendarCache&) = delete;
  CalendarCache& operator=(const CalendarCache&) = delete;

 private:
  friend std::expected<void, CalendarError> upsert_events(CalendarCache&, const std::vector<CalendarEvent>&);
  friend std::expected<std::vector<CalendarEvent>, CalendarError> get_upcoming_events_cached(CalendarCache&);
  friend std::expected<void, CalendarError> clear_provider_events(CalendarCache&, CalendarProvider);
  friend std::expected<void, CalendarError> prune_old_events(CalendarCache&);
  friend std::expected<std::size_t, CalendarError> delete_missing_events(CalendarCache&, CalendarProvider,
                                                                         time::Instant, time::Instant,
                                                                         const std::vector<std::string>&);

  std::mutex mutex_;
  SqliteHandle db_;
  Clock now_;
};

inline constexpr std::string_view kCacheFileName = "calendar_cache.db";

// Opens (creating when missing) calendar_cache.db in the application data folder and makes sure
// its table and index exist. `now` is the clock of the upcoming and prune queries.
std::expected<std::shared_ptr<CalendarCache>, CalendarError> open_calendar_cache(
    const std::filesystem::path& app_data_dir, Clock now = time::now_utc);

// Writes the events one by one (no transaction: rows before a failing one stay), replacing rows
// with the same (id, provider).
std::expected<void, CalendarError> upsert_events(CalendarCache& cache, const std::vector<CalendarEvent>& events);
// At most 10 events that have not ended yet, earliest start first; rows that cannot be read
// back are skipped.
std::expected<std::vector<CalendarEvent>, CalendarError> get_upcoming_events_cached(CalendarCache& cache);
std::expected<void, CalendarError> clear_provider_events(CalendarCache& cache, CalendarProvider provider);
// Deletes the events that ended more than 30 days ago.
std::expected<void, CalendarError> prune_old_events(CalendarCache& cache);

// Deletes, in one transaction, the provider's rows that overlap the window (ending after its
// start, starting before its end) and whose id is not among `kept_ids`: events the provider no
// longer has there (cancelled or moved away). Answers how many rows went.
std::expected<std::size_t, CalendarError> delete_missing_events(CalendarCache& cache, CalendarProvider provider,
                                                                time::Instant window_start, time::Instant window_end,
                                                                const std::vector<std::string>& kept_ids);

// The time text of every stored and compared instant: RFC 3339 with "+00:00" and 0, 3, 6 or 9
// fraction digits, so comparing texts orders them as the instants they denote.
std::string cache_time_text(time::Instant t);

// Reads one row of the upcoming-events query (columns in table order); nothing when a column
// has the wrong type, the provider is unknown or a time does not parse.
std::optional<CalendarEvent> event_from_row(sqlite3_stmt* row);
// The attendees column: a JSON array of strings, else nothing.
std::optional<std::vector<std::string>> parse_string_list_column(std::string_view text);

}  // namespace kivo::calendar
