/*
 * Walks UTF-8 text one code point at a time and uses ICU's character properties to trim, split and
 * normalise it. Positions stay byte offsets into the input, so pieces are cut from the original
 * bytes, and only repair and normalisation go through a UTF-16 string. The functions share no
 * state.
 */
#include "words.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kivo::live_engine {
namespace {

icu::UnicodeString to_icu(std::string_view s) {
  // ICU puts U+FFFD in place of ill-formed sequences here, which is what repair_utf8 relies on.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Decodes the code point at i (input already valid) and advances i past it.
UChar32 next_code_point(std::string_view s, std::size_t& i) {
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(s.data(), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(pos);
  return c;
}

// U8_NEXT gives a negative value for ill-formed bytes; these count as non-white and so stay in the
// trimmed or split text.
bool is_white(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool is_numeric(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string repair_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  return to_utf8(to_icu(s));
}

std::string trim_white_space(std::string_view s) {
  // begin == s.size() marks that no visible character was found yet. For " a b " begin becomes 1
  // and end 4, giving "a b"; all-white input leaves end at 0 and gives "".
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (!is_white(next_code_point(s, i))) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  return begin < end ? std::string(s.substr(begin, end - begin)) : std::string();
}

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (is_white(next_code_point(s, i))) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      current.clear();
    } else {
      current.append(s.substr(at, i - at));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string normalise_word(std::string_view word) {
  icu::UnicodeString kept;
  for (std::size_t i = 0; i < word.size();) {
    const UChar32 c = next_code_point(word, i);
    if (c < 0) continue;
    if (c == U'\'' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || is_numeric(c)) kept.append(c);
  }
  // Lower-cases the whole word at once, since some mappings depend on neighbouring letters, and
  // with the root locale so that the machine's language does not matter. "Don't," becomes "don't"
  // and "--" becomes "".
  kept.toLower(icu::Locale::getRoot());
  return to_utf8(kept);
}

std::string join_words(const std::vector<std::string>& words, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (i > first) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace kivo::live_engine
