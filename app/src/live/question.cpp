/*
 * Accepts a trimmed phrase that ends in "?" at once; otherwise counts its words and looks up the
 * first in a fixed list.
 */
#include "live/question.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <string>

#include "util/text.h"

namespace kivo::live {

namespace {

constexpr std::array<std::string_view, 21> kQuestionWords = {
    "any",    "are", "can",  "could", "did",   "do",    "does", "has", "have", "how",  "is",
    "should", "was", "what", "when",  "where", "which", "who",  "why", "will", "would"};

}  // namespace

bool is_question(std::string_view text) {
  const std::u32string trimmed = text::to_u32(text::trim(text));
  if (!trimmed.empty() && trimmed.back() == U'?') return true;

  std::u32string first;
  std::size_t words = 0;
  bool in_word = false;
  for (char32_t c : trimmed) {
    if (text::is_white_space(c)) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      in_word = true;
      ++words;
    }
    // Only letters of the first word are kept: "Can," is looked up as "can", while "what's"
    // becomes "whats" and matches nothing.
    if (words == 1 && u_isUAlphabetic(static_cast<UChar32>(c))) first.push_back(c);
  }
  if (words < 3) return false;
  const std::string word = text::to_lower(text::from_u32(first));
  return std::ranges::find(kQuestionWords, word) != kQuestionWords.end();
}

}  // namespace kivo::live
