/*
 * Converts between nanosecond UTC instants and their RFC 3339 texts. Both formatters share one
 * routine for date, time and fraction and differ only in the zone they append. The parser walks
 * the text by fixed positions, then checks the calendar, and gives no value at the first thing
 * that does not fit.
 */
#include "util/time.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace kivo::time {

using namespace std::chrono;

Instant now_utc() { return time_point_cast<nanoseconds>(system_clock::now()); }

namespace {

// Takes the nanoseconds within a second and picks the shortest of three widths that loses nothing:
// 120'000'000 gives ".120", 1'500'000 gives ".001500" and 1'500 gives ".000001500".
std::string fraction(std::int64_t ns) {
  if (ns == 0) return "";
  if (ns % 1'000'000 == 0) return fmt::format(".{:03}", ns / 1'000'000);
  if (ns % 1'000 == 0) return fmt::format(".{:06}", ns / 1'000);
  return fmt::format(".{:09}", ns);
}

std::string base(Instant t) {
  // Rounds down, not towards zero, so instants before 1970 keep a time of day that is not
  // negative: -1 ns falls on 1969-12-31 at 23:59:59.999999999.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), fraction(tod.subseconds().count()));
}

// Checks the bounds itself, so callers may pass a position past the end. On failure out may hold a
// partial number.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string format_rfc3339(Instant t) { return base(t) + "Z"; }
std::string format_rfc3339_offset(Instant t) { return base(t) + "+00:00"; }

std::optional<Instant> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length test comes before the first direct index; 19 is the size of "2026-12-15T23:08:07".
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100'000'000 ns, so ".5" adds half a second. After nine digits
      // scale is 0 and further ones add nothing.
      ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // A time without a zone is refused, as it names no single instant.
  if (pos >= s.size()) return std::nullopt;
  int offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    // Minutes east of UTC, taken off the local time below: 10:00+02:00 becomes 08:00 UTC.
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as 30 February. A leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  // An Instant counts nanoseconds in 64 bits (about 1677 to 2262); a date outside that range
  // would wrap to another one, so it is refused. The sum is formed in 128 bits.
  const std::int64_t secs = std::int64_t{sys_days{ymd}.time_since_epoch().count()} * 86'400 + h * 3'600 + mi * 60 + se -
                            std::int64_t{offset_min} * 60;
  const __int128 total = static_cast<__int128>(secs) * 1'000'000'000 + ns;
  if (total < std::numeric_limits<std::int64_t>::min() || total > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return Instant{nanoseconds{static_cast<std::int64_t>(total)}};
}

std::string format_utc(Instant t, std::string_view pattern) {
  // Whole seconds keep %S at two digits; a finer time point would print its fraction as well.
  auto secs = floor<seconds>(t);
  std::string fmt_pattern = "{:" + std::string(pattern) + "}";
  return fmt::format(fmt::runtime(fmt_pattern), secs);
}

double seconds_between(Instant a, Instant b) { return duration<double>(b - a).count(); }

}  // namespace kivo::time
