#pragma once
// Unicode text helpers on UTF-8 strings: validation, lossy repair, case and white space; and the
// pieces of machine-written reports: fields between separators, decimal numbers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::text {

bool is_valid_utf8(std::string_view s);
// Replaces every ill-formed sequence with U+FFFD (one per maximal invalid subpart).
std::string to_valid_utf8(std::string_view s);
// Full Unicode lower-casing (language-neutral), e.g. "ÄRGER" -> "ärger", "İ" -> "i̇".
std::string to_lower(std::string_view s);
// The Unicode White_Space property.
bool is_white_space(char32_t c);
// A letter or a digit of any script.
bool is_alphanumeric(char32_t c);
// Removes leading and trailing Unicode white space.
std::string trim(std::string_view s);
// The longest start of `s` of at most `max_bytes` bytes that does not end inside a character.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);
// `s` when it has at most `max_bytes` bytes; else its start, cut after the last whole word that
// fits (inside a word only when the word fills over half the room), and "…": at most
// `max_bytes` bytes in all.
std::string cut_at_word(std::string_view s, std::size_t max_bytes);
std::u32string to_u32(std::string_view s);
// Bytes in a named character set as UTF-8: a leading byte-order mark (UTF-8, UTF-16LE/BE) wins over
// the name, an empty or unknown name means UTF-8, and undecodable bytes become U+FFFD.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset);
std::string from_u32(std::u32string_view s);

// The pieces between every `sep` ("a::b" gives "a", "", "b"); the text itself when it holds none.
std::vector<std::string_view> split(std::string_view s, char sep);
// A decimal number filling the whole text: an optional sign, digits with an optional fraction
// and exponent. No white space is skipped; "inf", "nan" and values beyond a double's range are
// no number.
std::optional<double> parse_decimal(std::string_view s);

}  // namespace kivo::text
