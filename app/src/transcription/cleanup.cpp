/*
 * Decides which recognised texts are no speech and removes repetition at three scales: at the end
 * of one text, over a run of segments, and between neighbouring segments. Texts are first brought
 * to a comparison form, without case and edge punctuation, while the kept segments retain their
 * own wording. is_hallucination judges a single text, and the other passes work on text or lists
 * that already got through it. merge_near_duplicates looks only at neighbours, so its list has to
 * be in time order.
 */
#include "transcription/cleanup.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "util/text.h"

namespace kivo::transcription {

namespace {

bool is_key_edge(char32_t c) { return c == U'.' || c == U',' || text::is_white_space(c); }

// Works on code points because white space outside ASCII takes several bytes in UTF-8.
std::string trim_key_edges(std::string_view s) {
  std::u32string u = text::to_u32(s);
  std::size_t b = 0, e = u.size();
  while (b < e && is_key_edge(u[b])) ++b;
  while (e > b && is_key_edge(u[e - 1])) --e;
  return text::from_u32(std::u32string_view(u).substr(b, e - b));
}

// Words compare without case and without the full stops and commas around them.
std::string word_form(std::string_view word) {
  // Trimming single bytes cannot cut a character apart, since no byte of a multi-byte UTF-8
  // character equals a full stop or comma. "Go," and "go." both become "go"; a lone "." becomes
  // empty.
  std::string w = text::to_lower(word);
  std::size_t b = 0, e = w.size();
  while (b < e && (w[b] == '.' || w[b] == ',')) ++b;
  while (e > b && (w[e - 1] == '.' || w[e - 1] == ',')) --e;
  return w.substr(b, e - b);
}

std::string strip_ascii(std::string s, std::string_view chars) {
  std::size_t b = 0, e = s.size();
  while (b < e && chars.find(s[b]) != std::string_view::npos) ++b;
  while (e > b && chars.find(s[e - 1]) != std::string_view::npos) --e;
  return s.substr(b, e - b);
}

// Differs from segment_key in the white space it strips: plain spaces go, while tabs and line
// feeds at the edges stay.
std::string duplicate_form(std::string_view s) { return strip_ascii(text::to_lower(s), " ,."); }

bool near_duplicates(const std::string& a, const std::string& b) {
  const std::string& shorter = a.size() <= b.size() ? a : b;
  const std::string& longer = a.size() <= b.size() ? b : a;
  // Two empty forms would otherwise divide zero by zero below.
  if (shorter.empty()) return false;
  if (longer.compare(0, shorter.size(), shorter) != 0) return false;
  // Lengths are in bytes. "see you tomorrow" against "see you tomorrow then" is 16/21, about 0.76,
  // and counts as the same speech; "see you" against "see you tomorrow" is 7/16 and does not.
  return static_cast<double>(shorter.size()) / static_cast<double>(longer.size()) >= 0.7;
}

// What whisper writes for silence and noise.
constexpr std::array<std::string_view, 10> kHallucinationPhrases = {"thank you for watching",
                                                                    "thanks for watching",
                                                                    "please subscribe",
                                                                    "like and subscribe",
                                                                    "see you in the next",
                                                                    "thank you for listening",
                                                                    "bye bye",
                                                                    "music playing",
                                                                    "[music]",
                                                                    "(music)"};

// Compared with the whole key, unlike the phrases above: "Thank you." is dropped, "thank you for
// the report" stays.
constexpr std::array<std::string_view, 10> kStockTexts = {
    "a", "an", "so", "you", "the", "and", "thanks", "thank you", "yeah thank you", "thank you very much"};

// Removed one after the other in this order, so "okay" must come before "ok": the other way round
// "okay" would leave "ay" behind.
constexpr std::array<std::string_view, 11> kFillers = {"um",    "uh",   "hmm", "yeah", "yep", "mhm",
                                                       "right", "okay", "ok",  ",",    "."};

// The share must be above 0.7: 3 equal words of 4 (0.75) are enough, 7 of 10 are not. Up to 3
// words a repetition proves nothing, as in "no no no".
bool one_word_dominates(const std::vector<std::string>& words) {
  if (words.size() <= 3) return false;
  std::size_t top = 0;
  for (const auto& w : words) top = std::max<std::size_t>(top, std::count(words.begin(), words.end(), w));
  return static_cast<double>(top) / static_cast<double>(words.size()) > 0.7;
}

// Takes a copy because it erases from it. "okay, yeah" loses "yeah", then "okay", then the comma,
// and the space left over trims to nothing.
bool fillers_only(std::string key) {
  for (auto filler : kFillers) {
    for (std::size_t at; (at = key.find(filler)) != std::string::npos;) key.erase(at, filler.size());
  }
  return text::trim(key).empty();
}

}  // namespace

bool is_hallucination(std::string_view text) {
  std::string trimmed = text::trim(text);
  if (trimmed.empty()) return true;
  std::string lower = text::to_lower(trimmed);
  std::string key = segment_key(trimmed);
  std::vector<std::string> words = split_words(key);
  // Reached by a text of nothing but full stops and commas, such as "...", whose key is empty.
  if (words.empty()) return true;
  if (one_word_dominates(words)) return true;
  for (auto phrase : kHallucinationPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  if (std::find(kStockTexts.begin(), kStockTexts.end(), key) != kStockTexts.end()) return true;
  return fillers_only(key);
}

std::string segment_key(std::string_view text) { return trim_key_edges(text::to_lower(text)); }

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::u32string u = text::to_u32(s);
  std::size_t i = 0;
  while (i < u.size()) {
    while (i < u.size() && text::is_white_space(u[i])) ++i;
    std::size_t start = i;
    while (i < u.size() && !text::is_white_space(u[i])) ++i;
    // White space at the end of the text leaves no piece to add.
    if (i > start) words.push_back(text::from_u32(std::u32string_view(u).substr(start, i - start)));
  }
  return words;
}

std::vector<std::string> drop_repeated_phrases(std::vector<TranscriptSegment>& segments) {
  constexpr std::size_t kMinRun = 5;
  std::vector<std::string> keys;
  std::vector<bool> countable;
  keys.reserve(segments.size());
  for (const auto& s : segments) {
    keys.push_back(segment_key(s.text));
    std::size_t n = split_words(keys.back()).size();
    // An empty key is not countable, so a run of empty texts is left alone, as is a repeated
    // sentence of 5 words or more.
    countable.push_back(n >= 1 && n <= 4);
  }
  std::vector<bool> drop(segments.size(), false);
  std::vector<std::string> phrases;
  for (std::size_t i = 0; i < segments.size();) {
    // Becomes the first index past the run. With equal keys at 2 to 6 it ends at 7, and 7 - 2 = 5
    // is just enough. A change of speaker ends the run even when the text goes on.
    std::size_t j = i + 1;
    while (j < segments.size() && keys[j] == keys[i] && segments[j].speaker == segments[i].speaker) ++j;
    if (countable[i] && j - i >= kMinRun) {
      std::fill(drop.begin() + static_cast<std::ptrdiff_t>(i), drop.begin() + static_cast<std::ptrdiff_t>(j), true);
      // The search lists a phrase once even when it forms several runs.
      if (std::find(phrases.begin(), phrases.end(), keys[i]) == phrases.end()) phrases.push_back(keys[i]);
    }
    i = j;
  }
  if (phrases.empty()) return phrases;
  std::vector<TranscriptSegment> kept;
  kept.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Leaves moved-from segments behind, so the list must be replaced once the loop is done.
    if (!drop[i]) kept.push_back(std::move(segments[i]));
  }
  segments = std::move(kept);
  return phrases;
}

std::optional<std::string> trim_tail_repeat(std::string_view text) {
  std::vector<std::string> words = split_words(text);
  const std::size_t n = words.size();
  if (n <= 3) return std::nullopt;
  std::vector<std::string> forms;
  forms.reserve(n);
  for (const auto& w : words) forms.push_back(word_form(w));
  // Counts the words still kept; cutting only lowers it, and the words themselves stay untouched.
  std::size_t m = n;
  for (bool cut = true; cut;) {
    cut = false;
    // Tries the longest repeated block first, up to 6 words and half of what is left, so that both
    // blocks fit. "go go go go" matches 2 against 2 and keeps 2, then 1 against 1 and keeps 1,
    // where no block fits any more. Restarting after a cut removes further copies.
    for (std::size_t k = std::min<std::size_t>(m / 2, 6); k >= 1; --k) {
      if (std::equal(forms.begin() + static_cast<std::ptrdiff_t>(m - 2 * k),
                     forms.begin() + static_cast<std::ptrdiff_t>(m - k),
                     forms.begin() + static_cast<std::ptrdiff_t>(m - k))) {
        m -= k;
        cut = true;
        break;
      }
    }
  }
  if (m == n) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < m; ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  std::string old = text::trim(text);
  // The cut may have taken the closing mark with it: "No, no, no, no." leaves "No,", which becomes
  // "No.".
  if (!old.empty() && (old.back() == '.' || old.back() == '?' || old.back() == '!')) {
    while (!out.empty() && (out.back() == '.' || out.back() == ',')) out.pop_back();
    // A kept question or exclamation mark already ends the sentence.
    if (out.empty() || (out.back() != '?' && out.back() != '!')) out += '.';
  }
  return out;
}

std::vector<TranscriptSegment> merge_near_duplicates(std::vector<TranscriptSegment> segments) {
  std::vector<TranscriptSegment> out;
  out.reserve(segments.size());
  for (auto& s : segments) {
    // The comparison is with the last kept segment, so a chain of near-duplicates folds into one
    // entry.
    if (out.empty() || !near_duplicates(duplicate_form(out.back().text), duplicate_form(s.text))) {
      out.push_back(std::move(s));
    } else if (s.text.size() > out.back().text.size()) {
      // The longer text brings its own times and speaker along.
      out.back() = std::move(s);
    }
  }
  return out;
}

}  // namespace kivo::transcription
