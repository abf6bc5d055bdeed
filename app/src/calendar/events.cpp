/*
 * Turns providers, errors and string lists into the texts that are stored or shown, reads such
 * lists back, and writes diagnostic lines to standard error.
 */
#include "calendar/events.h"

#include <cstdio>

#include "util/json.h"

namespace kivo::calendar {

// The cache stores this text, and event_from_row accepts only these two words, so a new spelling
// would make stored rows unreadable.
std::string_view provider_text(CalendarProvider p) { return p == CalendarProvider::Google ? "google" : "microsoft"; }

std::string_view provider_word(CalendarProvider p) { return p == CalendarProvider::Google ? "Google" : "Microsoft"; }

std::string CalendarError::to_string() const {
  switch (kind) {
    case Kind::NotConnected:
      return "Not connected to " + text;
    case Kind::AuthExpired:
      return "Authentication expired for " + text + ". Please reconnect.";
    case Kind::Network:
      return "Network error: " + text;
    case Kind::Api:
      return "API error: " + text;
    case Kind::Database:
      return "Database error: " + text;
    case Kind::OAuth:
      return "OAuth error: " + text;
  }
  return text;
}

std::string string_list_json(const std::vector<std::string>& items) {
  json::Ordered list = json::Ordered::array();
  for (const auto& item : items) list.push_back(item);
  // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<std::string>> parse_string_list(std::string_view text) {
  auto node = json::parse(text);
  if (!node || !node->is_array()) return std::nullopt;
  auto list = json::read_string_list(*node);
  if (!list) return std::nullopt;
  return std::move(*list);
}

void write_diagnostic(std::string_view line) {
  // Line and newline share one buffer so that a single fwrite sends both.
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kivo::calendar
