/*
 * Keeps calendar events as text rows in one SQLite table and reads them back as CalendarEvent
 * values. Opening runs the schema and hands the connection to a CalendarCache; each later
 * operation takes that cache's mutex, prepares its own statements, binds, steps, and lets them
 * finalize themselves on return. Instants pass through cache_time_text both when stored and when
 * compared, so SQL can filter and order them as plain text. The prepare and run helpers report
 * failures as strings, which the public functions wrap in CalendarError::database.
 */
#include "calendar/cache.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <set>

#include "util/text.h"

namespace kivo::calendar {

void SqliteCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

namespace {

// Lets a Statement own its prepared statement, so early error returns release it as well.
struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The key joins id and provider because two providers may use the same id. Both statements say IF
// NOT EXISTS, so running them at every open leaves existing rows alone.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS calendar_events (\n"
    "    id TEXT NOT NULL,\n"
    "    provider TEXT NOT NULL,\n"
    "    title TEXT NOT NULL,\n"
    "    start_time TEXT NOT NULL,\n"
    "    end_time TEXT NOT NULL,\n"
    "    organiser TEXT,\n"
    "    attendees TEXT,\n"
    "    meeting_url TEXT,\n"
    "    location TEXT,\n"
    "    last_synced TEXT NOT NULL,\n"
    "    PRIMARY KEY (id, provider)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_events_time ON calendar_events (start_time, end_time);";

// REPLACE drops the old row and writes a whole new one, so an event that lost its location clears
// the stored one. The numbers ?1 to ?10 must match the bind calls in upsert_events.
constexpr const char* kUpsert =
    "INSERT OR REPLACE INTO calendar_events\n"
    "(id, provider, title, start_time, end_time, organiser, attendees, meeting_url, location, last_synced)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// The column order is a contract with event_from_row, which reads by index 0 to 9. LIMIT counts
// rows before they are parsed: with 12 matches and 2 unreadable rows among the first 10, 8 events
// come back.
constexpr const char* kUpcoming =
    "SELECT id, provider, title, start_time, end_time, organiser, attendees, meeting_url, location, last_synced\n"
    "FROM calendar_events\n"
    "WHERE end_time >= ?1\n"
    "ORDER BY start_time ASC\n"
    "LIMIT 10";

constexpr std::chrono::seconds kPruneAge{2'592'000};  // 30 days

// Copies the message at once, because SQLite may overwrite its buffer on the next call on this
// connection.
std::string errmsg(sqlite3* db) { return sqlite3_errmsg(db); }

// Compiles only the first statement in `sql`, since the null tail argument drops whatever follows.
// kSchema holds two statements and therefore goes through sqlite3_exec.
std::expected<Statement, std::string> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(errmsg(db));
  }
  return Statement(raw);
}

// Texts are copied by SQLite (SQLITE_TRANSIENT) and bound with their length, so NUL bytes and
// quotes are data, never SQL.
bool bind_text(sqlite3_stmt* s, int index, std::string_view value) {
  return sqlite3_bind_text64(s, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
}

// An absent value becomes SQL NULL while an empty string stays an empty text; column_optional_text
// keeps the two apart when reading.
bool bind_optional(sqlite3_stmt* s, int index, const std::optional<std::string>& value) {
  return value ? bind_text(s, index, *value) : sqlite3_bind_null(s, index) == SQLITE_OK;
}

// Runs a statement to its end; the error text when a step fails.
std::expected<void, std::string> run(sqlite3* db, sqlite3_stmt* s) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return std::unexpected(errmsg(db));
  return {};
}

// Answers -1 when the count fails, so a failure does not look like an empty table; the number only
// feeds diagnostic lines. It takes no lock itself: its callers already hold the mutex, and
// std::mutex cannot be locked twice by one thread.
std::int64_t count_rows(sqlite3* db) {
  auto s = prepare(db, "SELECT COUNT(*) FROM calendar_events");
  if (!s || sqlite3_step(s->get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(s->get(), 0);
}

std::optional<std::string> column_text(sqlite3_stmt* row, int col) {
  // The type is checked before sqlite3_column_text, which would convert a number to text and hide
  // the mismatch.
  if (sqlite3_column_type(row, col) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, col));
  // Asked after the text pointer, so it counts the UTF-8 bytes of that text; building the string
  // by length keeps NUL bytes inside it.
  int n = sqlite3_column_bytes(row, col);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

// NULL is absent; any other non-text value makes the row unreadable.
std::optional<std::optional<std::string>> column_optional_text(sqlite3_stmt* row, int col) {
  // The outer optional separates readable from unreadable, the inner one a value from NULL. NULL
  // gives a filled outer with an empty inner, the text 'x' fills both, and a blob leaves the outer
  // empty.
  if (sqlite3_column_type(row, col) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = column_text(row, col);
  if (!t) return std::nullopt;
  return std::optional<std::string>{std::move(*t)};
}

}  // namespace

// Texts of different fraction lengths still sort correctly: "05+00:00" comes before "05.250+00:00"
// because '+' precedes '.', and ".250+00:00" before ".250001+00:00" because '+' precedes the
// digits.
std::string cache_time_text(time::Instant t) { return time::format_rfc3339_offset(t); }

std::expected<std::shared_ptr<CalendarCache>, CalendarError> open_calendar_cache(
    const std::filesystem::path& app_data_dir, Clock now) {
  const std::string path = (app_data_dir / kCacheFileName).string();
  // c_str() is read up to the first NUL, so without this check a shortened path would be opened
  // instead.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(CalendarError::database("Failed to open cache: the path holds a NUL byte"));
  }
  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so CalendarCache::mutex_ is what
  // keeps threads apart.
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a connection even when opening fails. Taking ownership before the
  // check closes it on that path too.
  SqliteHandle db(raw);
  if (rc != SQLITE_OK) {
    // The handle is null when SQLite could not allocate it; then the text comes from the result
    // code alone.
    std::string e = raw ? errmsg(raw) : sqlite3_errstr(rc);
    return std::unexpected(CalendarError::database("Failed to open cache: " + e));
  }
  if (sqlite3_exec(db.get(), kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string e = errmsg(db.get());
    return std::unexpected(CalendarError::database("Failed to create schema: " + e));
  }
  return std::make_shared<CalendarCache>(std::move(db), std::move(now));
}

std::expected<void, CalendarError> upsert_events(CalendarCache& cache, const std::vector<CalendarEvent>& events) {
  write_diagnostic(fmt::format("[CACHE] upsert_events called with {} events", events.size()));
  // Declared before the statement, so destruction in reverse order finalizes the statement while
  // the mutex is still held.
  std::lock_guard lock(cache.mutex_);
  sqlite3* db = cache.db_.get();
  auto stmt = prepare(db, kUpsert);
  if (!stmt) {
    write_diagnostic("[CACHE] Failed to prepare upsert statement: " + stmt.error());
    return std::unexpected(CalendarError::database(stmt.error()));
  }
  sqlite3_stmt* s = stmt->get();
  for (const auto& e : events) {
    // SQLite refuses new bindings on a stepped statement until it is reset, so each round starts
    // here.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    // The time and JSON texts are temporaries that die with this expression, before run steps the
    // statement, so the binds must copy them. The && chain stops at the first failed bind, and
    // errmsg then describes that one.
    bool bound = bind_text(s, 1, e.id) && bind_text(s, 2, provider_text(e.provider)) && bind_text(s, 3, e.title) &&
                 bind_text(s, 4, cache_time_text(e.start)) && bind_text(s, 5, cache_time_text(e.end)) &&
                 bind_optional(s, 6, e.organiser) && bind_text(s, 7, string_list_json(e.attendees)) &&
                 bind_optional(s, 8, e.meeting_url) && bind_optional(s, 9, e.location) &&
                 bind_text(s, 10, cache_time_text(e.last_synced));
    std::expected<void, std::string> done = bound ? run(db, s) : std::unexpected(errmsg(db));
    if (!done) {
      write_diagnostic(fmt::format("[CACHE] Failed to insert event '{}': {}", e.title, done.error()));
      return std::unexpected(CalendarError::database(done.error()));
    }
  }
  // The first number is the length of the list: two entries with the same id and provider count as
  // two but leave one row.
  write_diagnostic(fmt::format("[CACHE] upsert complete: {} inserted/updated, {} total rows in cache", events.size(),
                               count_rows(db)));
  return {};
}

std::expected<std::vector<CalendarEvent>, CalendarError> get_upcoming_events_cached(CalendarCache& cache) {
  std::lock_guard lock(cache.mutex_);
  sqlite3* db = cache.db_.get();
  // An event ending exactly at this instant still matches: at 10:00, one that ran from 09:00 to
  // 10:00 is returned.
  const std::string now = cache_time_text(cache.now_());
  write_diagnostic(
      fmt::format("[CACHE] get_upcoming_events: total rows={}, querying end_time >= {}", count_rows(db), now));
  auto stmt = prepare(db, kUpcoming);
  if (!stmt) return std::unexpected(CalendarError::database(stmt.error()));
  if (!bind_text(stmt->get(), 1, now)) return std::unexpected(CalendarError::database(errmsg(db)));

  std::vector<CalendarEvent> events;
  std::size_t skipped = 0;
  for (;;) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      // A failed step ends the reading, not the call: the events gathered so far are returned as a
      // success and the error appears only in this line.
      write_diagnostic("[CACHE] Row read error: " + errmsg(db));
      break;
    }
    if (auto e = event_from_row(stmt->get())) {
      events.push_back(std::move(*e));
    } else {
      ++skipped;
    }
  }
  if (skipped > 0) write_diagnostic(fmt::format("[CACHE] get_upcoming_events: skipped {} unparseable rows", skipped));
  write_diagnostic(fmt::format("[CACHE] get_upcoming_events: returning {} events", events.size()));
  return events;
}

// Matches on the same provider_text that upsert_events stores. Finding no rows is a success as
// well.
std::expected<void, CalendarError> clear_provider_events(CalendarCache& cache, CalendarProvider provider) {
  std::lock_guard lock(cache.mutex_);
  sqlite3* db = cache.db_.get();
  auto stmt = prepare(db, "DELETE FROM calendar_events WHERE provider = ?1");
  if (!stmt) return std::unexpected(CalendarError::database(stmt.error()));
  if (!bind_text(stmt->get(), 1, provider_text(provider))) return std::unexpected(CalendarError::database(errmsg(db)));
  if (auto r = run(db, stmt->get()); !r) return std::unexpected(CalendarError::database(r.error()));
  return {};
}

std::expected<void, CalendarError> prune_old_events(CalendarCache& cache) {
  std::lock_guard lock(cache.mutex_);
  sqlite3* db = cache.db_.get();
  // With the clock at 31 March 00:00 the cutoff is 1 March 00:00. The comparison is strict, so an
  // event that ended exactly then stays.
  const std::string cutoff = cache_time_text(cache.now_() - kPruneAge);
  auto stmt = prepare(db, "DELETE FROM calendar_events WHERE end_time < ?1");
  if (!stmt) return std::unexpected(CalendarError::database(stmt.error()));
  if (!bind_text(stmt->get(), 1, cutoff)) return std::unexpected(CalendarError::database(errmsg(db)));
  if (auto r = run(db, stmt->get()); !r) return std::unexpected(CalendarError::database(r.error()));
  return {};
}

std::expected<std::size_t, CalendarError> delete_missing_events(CalendarCache& cache, CalendarProvider provider,
                                                                time::Instant window_start, time::Instant window_end,
                                                                const std::vector<std::string>& kept_ids) {
  std::lock_guard lock(cache.mutex_);
  sqlite3* db = cache.db_.get();
  // The message is copied into the argument before ROLLBACK runs, which could replace the
  // connection's error text. The rollback also undoes deletes already made in the loop below.
  auto fail = [db](std::string e) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(CalendarError::database(std::move(e)));
  };
  // IMMEDIATE takes the write lock before the SELECT, so no other connection can change rows
  // between the reading and the deletes. When it fails there is no transaction to roll back, hence
  // the plain return.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(CalendarError::database(errmsg(db)));
  }
  // For a window of 10:00 to 12:00, an event from 09:30 to 10:00 is left alone because its end is
  // not after 10:00, while one from 11:30 to 13:00 is considered.
  auto select = prepare(db, "SELECT id FROM calendar_events WHERE provider = ?1 AND end_time > ?2 AND start_time < ?3");
  if (!select) return fail(select.error());
  if (!bind_text(select->get(), 1, provider_text(provider)) ||
      !bind_text(select->get(), 2, cache_time_text(window_start)) ||
      !bind_text(select->get(), 3, cache_time_text(window_end))) {
    return fail(errmsg(db));
  }
  // With an empty `kept_ids`, every overlapping row whose id reads as text is deleted.
  const std::set<std::string, std::less<>> kept(kept_ids.begin(), kept_ids.end());
  // The ids are collected first and deleted after the scan, so the table does not change under the
  // running SELECT.
  std::vector<std::string> gone;
  int rc;
  while ((rc = sqlite3_step(select->get())) == SQLITE_ROW) {
    auto id = column_text(select->get(), 0);
    if (id && !kept.contains(*id)) gone.push_back(std::move(*id));
  }
  if (rc != SQLITE_DONE) return fail(errmsg(db));
  auto remove = prepare(db, "DELETE FROM calendar_events WHERE id = ?1 AND provider = ?2");
  if (!remove) return fail(remove.error());
  for (const auto& id : gone) {
    sqlite3_reset(remove->get());
    if (!bind_text(remove->get(), 1, id) || !bind_text(remove->get(), 2, provider_text(provider)))
      return fail(errmsg(db));
    if (auto r = run(db, remove->get()); !r) return fail(r.error());
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(errmsg(db));
  // The primary key allows one row per id within a provider, so the number of ids is the number of
  // rows deleted.
  return gone.size();
}

std::optional<CalendarEvent> event_from_row(sqlite3_stmt* row) {
  auto id = column_text(row, 0);
  auto provider = column_text(row, 1);
  auto title = column_text(row, 2);
  auto start = column_text(row, 3);
  auto end = column_text(row, 4);
  auto last_synced = column_text(row, 9);
  if (!id || !provider || !title || !start || !end || !last_synced) return std::nullopt;
  auto organiser = column_optional_text(row, 5);
  auto attendees = column_optional_text(row, 6);
  auto meeting_url = column_optional_text(row, 7);
  auto location = column_optional_text(row, 8);
  if (!organiser || !attendees || !meeting_url || !location) return std::nullopt;

  CalendarEvent e;
  // Lowercased first, so a stored "Google" reads the same as the "google" that provider_text
  // writes.
  const std::string p = text::to_lower(*provider);
  if (p == "google") {
    e.provider = CalendarProvider::Google;
  } else if (p == "microsoft") {
    e.provider = CalendarProvider::Microsoft;
  } else {
    return std::nullopt;
  }
  auto s = time::parse_rfc3339(*start);
  auto en = time::parse_rfc3339(*end);
  auto ls = time::parse_rfc3339(*last_synced);
  if (!s || !en || !ls) return std::nullopt;
  e.id = std::move(*id);
  e.title = std::move(*title);
  e.start = *s;
  e.end = *en;
  e.last_synced = *ls;
  e.organiser = std::move(*organiser);
  // Attendees text that is not a JSON array of strings gives an empty list and the event is kept,
  // unlike an unreadable time, which drops the row.
  if (*attendees) e.attendees = parse_string_list_column(**attendees).value_or(std::vector<std::string>{});
  e.meeting_url = std::move(*meeting_url);
  e.location = std::move(*location);
  return e;
}

std::optional<std::vector<std::string>> parse_string_list_column(std::string_view text) {
  return parse_string_list(text);
}

}  // namespace kivo::calendar
