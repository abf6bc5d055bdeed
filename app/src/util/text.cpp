/*
 * Repairs, checks, cuts and parses text held as UTF-8 bytes. Validation, repair and the conversion
 * to code points all step through the same strict decoder, so they agree on what is well-formed
 * and on how many replacement characters a damaged stretch gives. ICU supplies what needs Unicode
 * tables: case mapping, character properties and foreign character sets. The functions keep no
 * state between calls. Those that return views point into the caller's text, which must outlive
 * them.
 */
#include "util/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

namespace kivo::text {

namespace {

// Decodes one code point at s[i]; returns the number of bytes of a well-formed sequence, or
// the length of the maximal invalid subpart (at least 1) with ok = false.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp, bool& ok) {
  // The unsigned cast matters: where char is signed, bytes from 0x80 up would be negative and fail
  // every range test below.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  ok = false;
  if (c < 0x80) {
    cp = c;
    ok = true;
    return 1;
  }
  std::size_t len;
  // Only the second byte ever has a narrower range than 80..BF. After E0 and F0 the raised lower
  // bound refuses overlong forms; after ED the lowered upper bound refuses surrogates, and after
  // F4 it refuses values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or anything from F5 up can start no sequence, so one byte
    // is skipped.
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return k;
    unsigned char cc = byte(i + k);
    // The offending byte is not counted, so the caller decodes it afresh. E2 82 41 returns 2 here,
    // and the 41 is then read as "A" instead of being swallowed.
    if (k == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) return k;
    cp = (cp << 6) | (cc & 0x3F);
  }
  ok = true;
  return len;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // resets, closes and clones need nothing
  static const UChar kReplacement[] = {0xFFFD};
  *err = U_ZERO_ERROR;
  // ICU calls with err already holding the failure that led here; unless it is cleared, the
  // conversion stops at this point.
  ucnv_cbToUWriteUChars(args, kReplacement, 1, 0, err);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    bool ok;
    i += decode(s, i, cp, ok);
    if (!ok) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    bool ok;
    std::size_t n = decode(s, i, cp, ok);
    if (ok) {
      out.append(s.substr(i, n));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += n;
  }
  return out;
}

std::string to_lower(std::string_view s) {
  // Plain ASCII lower-cases the same in every case mapping of the root locale; searches over a
  // large library lower-case thousands of such names each time.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Lower-casing can change the length of the text, so it cannot be done in place as the ASCII
  // branch does.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_alphanumeric(char32_t c) { return u_isalnum(static_cast<UChar32>(c)) != 0; }

// Works on code points so that a multi-byte space such as U+3000 goes as a whole. Ill-formed bytes
// come back as U+FFFD, and text of white space alone gives an empty string.
std::string trim(std::string_view s) {
  std::u32string u = to_u32(s);
  std::size_t b = 0, e = u.size();
  while (b < e && is_white_space(u[b])) ++b;
  while (e > b && is_white_space(u[e - 1])) --e;
  return from_u32(std::u32string_view(u).substr(b, e - b));
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound, as each code point takes at least one byte.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    bool ok;
    i += decode(s, i, cp, ok);
    out += ok ? cp : U'\uFFFD';
  }
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// The mark is removed before decoding, so it never shows up as U+FEFF in the result. Every failure
// on the way falls back to repairing the bytes as UTF-8; the caller is not told.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset) {
  std::string name(charset);
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    name = "UTF-8";
  } else if (bytes.starts_with("\xFF\xFE")) {
    bytes.remove_prefix(2);
    name = "UTF-16LE";
  } else if (bytes.starts_with("\xFE\xFF")) {
    bytes.remove_prefix(2);
    name = "UTF-16BE";
  }
  if (name.empty()) return to_valid_utf8(bytes);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(name.c_str(), &status), &ucnv_close);
  if (U_FAILURE(status) || !conv) return to_valid_utf8(bytes);
  // The converter's own name is compared, so aliases of UTF-8 are caught too and get the same
  // replacement count as to_valid_utf8.
  if (ucnv_compareNames(ucnv_getName(conv.get(), &status), "UTF-8") == 0) return to_valid_utf8(bytes);
  // Undecodable input becomes U+FFFD, not the converter's own substitute (often SUB, 0x1A).
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(conv.get(), &replace_with_fffd, nullptr, nullptr, nullptr, &status);
  icu::UnicodeString u(bytes.data(), static_cast<int32_t>(bytes.size()), conv.get(), status);
  if (U_FAILURE(status)) return to_valid_utf8(bytes);
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[cut] is the first byte left out; while it is a continuation byte, the cut lies inside a
  // character. With 61 C3 A9 and a limit of 2, the cut moves from 2 to 1 and only "a" stays.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string cut_at_word(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  constexpr std::string_view kEllipsis = "\u2026";
  // Room for the three bytes of the ellipsis is set aside first. "processing files" with a limit
  // of 14 is cut to "processing " (11 bytes), loses its space and becomes 13 bytes with the
  // ellipsis.
  std::string_view cut = utf8_prefix(s, max_bytes > kEllipsis.size() ? max_bytes - kEllipsis.size() : 0);
  // A word cut in two reads as another word ("process" of "processing").
  if (auto space = cut.find_last_of(" \t"); space != std::string_view::npos && space > cut.size() / 2) {
    cut = cut.substr(0, space);
  }
  while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\t' || cut.back() == ',' || cut.back() == ':')) {
    cut.remove_suffix(1);
  }
  return std::string(cut) + std::string(kEllipsis);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      // The rest is added even when empty, so "a:" gives "a" and "", and an empty text gives one
      // empty piece.
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::optional<double> parse_decimal(std::string_view piece) {
  // A leading plus is a valid decimal number; from_chars alone would refuse it.
  std::string_view digits = piece;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    // Without this test "+-5" would pass, since from_chars accepts the minus itself.
    if (digits.starts_with('-')) return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A magnitude beyond a double is reported as out of range; infinities and NaNs are read
  // without complaint, and none of them is a number a report can mean.
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace kivo::text
