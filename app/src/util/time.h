#pragma once
// Instants in UTC with nanosecond resolution, and their RFC 3339 texts.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::time {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

Instant now_utc();
// "2026-12-15T23:08:07Z" with 0, 3, 6 or 9 fraction digits, as few as the value needs.
std::string format_rfc3339(Instant t);
// The same instant with "+00:00" in place of "Z".
std::string format_rfc3339_offset(Instant t);
// Any RFC 3339 date-time ('T' or 't' or ' ' between date and time, "Z"/"z" or an offset),
// converted to UTC. Fractions beyond nanoseconds are truncated. Instants an `Instant` cannot hold
// (before 1677-09-21T00:12:43.145224192Z or after 2262-04-11T23:47:16.854775807Z) are refused.
std::optional<Instant> parse_rfc3339(std::string_view s);
// strftime-style formatting of the instant in UTC, e.g. "%Y-%m-%d_%H-%M-%S".
std::string format_utc(Instant t, std::string_view pattern);
// Seconds between two instants as a 64-bit float (negative when b is before a).
double seconds_between(Instant a, Instant b);

}  // namespace kivo::time
