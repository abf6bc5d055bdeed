#pragma once
// What every part of the calendar integration speaks in: the event record, the two providers
// with their fixed texts, and the one error of every calendar operation.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/time.h"

namespace kivo::calendar {

enum class CalendarProvider { Google, Microsoft };

// "google", "microsoft": the cache's column, the pages' provider text.
std::string_view provider_text(CalendarProvider p);
// "Google", "Microsoft": the token store's provider word and the text of NotConnected errors.
std::string_view provider_word(CalendarProvider p);

struct CalendarEvent {
  std::string id;  // empty when the provider's item carried none
  CalendarProvider provider = CalendarProvider::Google;
  std::string title;  // "(No title)" when the provider gave none; an empty subject stays empty
  time::Instant start{};
  time::Instant end{};  // not checked against start
  std::optional<std::string> organiser;
  std::vector<std::string> attendees;
  std::optional<std::string> meeting_url;
  std::optional<std::string> location;
  time::Instant last_synced{};  // one value for every event of one provider answer

  friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;
};

inline constexpr std::string_view kNoTitle = "(No title)";

struct CalendarError {
  enum class Kind {
    NotConnected,  // "Not connected to {0}"
    AuthExpired,   // "Authentication expired for {0}. Please reconnect."
    Network,       // "Network error: {0}"
    Api,           // "API error: {0}"
    Database,      // "Database error: {0}"
    OAuth,         // "OAuth error: {0}"
  };

  Kind kind = Kind::OAuth;
  std::string text;

  static CalendarError not_connected(std::string t) { return {Kind::NotConnected, std::move(t)}; }
  static CalendarError auth_expired(std::string t) { return {Kind::AuthExpired, std::move(t)}; }
  static CalendarError network(std::string t) { return {Kind::Network, std::move(t)}; }
  static CalendarError api(std::string t) { return {Kind::Api, std::move(t)}; }
  static CalendarError database(std::string t) { return {Kind::Database, std::move(t)}; }
  static CalendarError oauth(std::string t) { return {Kind::OAuth, std::move(t)}; }

  // The display text the pages show and the standard-error lines carry.
  std::string to_string() const;

  friend bool operator==(const CalendarError&, const CalendarError&) = default;
};

// A list of texts as a compact JSON array (the cache's attendees column, the stored account
// lists), and back: nothing unless the whole text is one JSON array of strings.
std::string string_list_json(const std::vector<std::string>& items);
std::optional<std::vector<std::string>> parse_string_list(std::string_view text);

// One tagged diagnostic line ("[CACHE] ...") on standard error, written in one piece so lines of
// different threads never interleave.
void write_diagnostic(std::string_view line);

}  // namespace kivo::calendar
