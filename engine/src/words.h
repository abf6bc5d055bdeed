#pragma once
// Word handling of recognised text: UTF-8 repair, Unicode white space, word normalisation.
#include <string>
#include <string_view>
#include <vector>

namespace kivo::live_engine {

// Replaces ill-formed UTF-8 with U+FFFD so that every text the engine writes is valid.
std::string repair_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Removes leading and trailing Unicode white space.
std::string trim_white_space(std::string_view s);
// Splits at runs of Unicode white space; no empty words.
std::vector<std::string> split_words(std::string_view s);
// Keeps letters, digits and the apostrophe, then lower-cases fully; may give "".
std::string normalise_word(std::string_view word);
std::string join_words(const std::vector<std::string>& words, std::size_t first);

}  // namespace kivo::live_engine
