/*
 * Turns untrusted request text into a checked file path and a byte range. resolve_media_target
 * checks the token first, then decodes the path, resolves it on disk and tests its place, its kind
 * and its file type, stopping at the first failure. It is the one function here that touches the
 * disk, and its answer holds for the moment of the check, so whoever opens the file has to check
 * again. percent_encode_path is the inverse of percent_decode, for building addresses.
 */
#include "shell/media_paths.h"

#include <algorithm>
#include <charconv>

namespace kivo::shell {

namespace fs = std::filesystem;

namespace {

// Signs, blanks and an empty text are refused, and so is a number past 64 bits:
// 18446744073709551616 gives nullopt, not a wrapped value.
std::optional<std::uint64_t> digits(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

RangeAnswer parse_range(std::optional<std::string_view> header, std::uint64_t size) {
  RangeAnswer whole;
  if (!header) return whole;
  std::string_view h = trim(*header);
  constexpr std::string_view unit = "bytes=";
  if (!h.starts_with(unit)) return whole;
  h = trim(h.substr(unit.size()));
  if (h.find(',') != std::string_view::npos) return whole;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return whole;
  auto first_text = trim(h.substr(0, dash));
  auto last_text = trim(h.substr(dash + 1));
  if (first_text.empty()) {  // a suffix: the last n bytes
    auto n = digits(last_text);
    if (!n) return whole;
    // Tested before the subtraction below, as size - 1 would wrap for an empty file.
    if (*n == 0 || size == 0) return {RangeAnswer::Kind::Unsatisfiable};
    // With 2000 bytes, "-500" gives 1500 to 1999, and "-5000" is cut to 2000 and gives 0 to 1999.
    return {RangeAnswer::Kind::Partial, size - std::min(*n, size), size - 1};
  }
  auto first = digits(first_text);
  if (!first) return whole;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto l = digits(last_text);
    // Compared before clamping: "5-2" is malformed and gets the whole file, while "1500-1600" of
    // 1000 bytes passes here and is found unsatisfiable below.
    if (!l || *l < *first) return whole;
    last = std::min(*l, last);
  }
  // Past this test first <= last < size holds, so a caller can compute last - first + 1 without
  // wrapping. An empty file always ends here.
  if (*first >= size) return {RangeAnswer::Kind::Unsatisfiable};
  return {RangeAnswer::Kind::Partial, *first, last};
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The result is not decoded again, so "%2541" becomes
      // "%41".
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

std::string percent_encode_path(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up index the hex table with 0 to 15; a space (32) becomes
  // "%20".
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Comparing components rather than characters keeps "/a/recordings2" from counting as below
// "/a/recordings".
bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::expected<fs::path, MediaRefusal> resolve_media_target(std::string_view target, std::string_view token,
                                                           const fs::path& storage_root) {
  // Cut before decoding, so an encoded "%3F" stays part of the file name.
  if (auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
  if (!target.starts_with('/')) return std::unexpected(MediaRefusal::WrongToken);
  target.remove_prefix(1);
  auto slash = target.find('/');
  // An empty token matches nothing; otherwise a target starting with "//" would pass.
  if (token.empty() || slash == std::string_view::npos || target.substr(0, slash) != token) {
    return std::unexpected(MediaRefusal::WrongToken);
  }
  // The slash is kept, so "/<token>/home/x.wav" decodes to the absolute "/home/x.wav".
  auto decoded = percent_decode(target.substr(slash));
  if (!decoded) return std::unexpected(MediaRefusal::NotServed);
  fs::path requested(*decoded);
  if (!requested.is_absolute()) return std::unexpected(MediaRefusal::NotServed);
  std::error_code ec;
  // Resolves links and ".." and fails for a missing file; the tests below rely on this real path.
  fs::path real = fs::canonical(requested, ec);
  if (ec) return std::unexpected(MediaRefusal::NotServed);
  // Only what a recording holds: a file of a played kind directly inside one recording's folder.
  // Anything else under the storage root (settings, caches, another user's choice of "/") is not
  // the pages' to read.
  fs::path recordings = fs::canonical(storage_root / "recordings", ec);
  if (ec) return std::unexpected(MediaRefusal::NotServed);
  // "recordings/call/x.wav" passes; "recordings/x.wav" and "recordings/call/sub/x.wav" do not.
  if (!lies_under(real, recordings) || real.parent_path().parent_path() != recordings) {
    return std::unexpected(MediaRefusal::NotServed);
  }
  // Judged by the real name, so a link called x.mp4 to another kind of file is refused.
  if (!is_served_media(real)) return std::unexpected(MediaRefusal::NotServed);
  if (!fs::is_regular_file(fs::status(real, ec)) || ec) return std::unexpected(MediaRefusal::NotServed);
  return real;
}

std::string media_content_type(const fs::path& file) {
  std::string ext = file.extension().string();
  // The unsigned parameter matters: tolower is undefined for negative values. ".M4A" is treated as
  // ".m4a".
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".m4a") return "audio/mp4";
  if (ext == ".mp4") return "video/mp4";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".ogg" || ext == ".oga") return "audio/ogg";
  if (ext == ".webm") return "video/webm";
  return "application/octet-stream";
}

// The fallback type doubles as the mark of an unserved file, so adding an extension to the table
// above also makes it servable.
bool is_served_media(const fs::path& file) { return media_content_type(file) != "application/octet-stream"; }

}  // namespace kivo::shell
