#pragma once
// Turning what a command body gives back into the call's answer: compact JSON on success, the
// error's display text on failure.
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commands/records.h"
#include "util/json.h"

namespace kivo::commands {

// Compact JSON (resolved) or the rejection text.
using Outcome = std::expected<std::string, std::string>;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// JSON text written already (such as the settings record's compact form), answered as it is.
struct RawJson {
  std::string text;
};

// Writes a body's value: null, a boolean, a text, an unsigned integer, a JSON value (an ordered
// one as built, a plain one, read from a file, with its keys sorted), an optional (null when
// absent), a list, or a record with an `answer_json` overload.
template <class T>
void write_answer(std::string& out, const T& value) {
  if constexpr (std::same_as<T, std::nullptr_t>) {
    out += "null";
  } else if constexpr (std::same_as<T, RawJson>) {
    out += value.text;
  } else if constexpr (std::same_as<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    json::append_string(out, value);
  } else if constexpr (std::same_as<T, std::uint64_t> || std::same_as<T, std::uint32_t>) {
    out += std::to_string(value);
  } else if constexpr (std::same_as<T, json::Ordered> || std::same_as<T, nlohmann::json>) {
    json::append_compact(out, value);
  } else if constexpr (is_optional<T>::value) {
    if (value) {
      write_answer(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (is_vector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ',';
      write_answer(out, value[i]);
    }
    out += ']';
  } else {
    json::append_compact(out, answer_json(value));
  }
}

template <class T>
std::string answer_text(const T& value) {
  std::string out;
  write_answer(out, value);
  return out;
}

// The text a page shows for a body's error: a text as it is, an error record by its `to_string`.
template <class E>
std::string error_text(const E& error) {
  if constexpr (std::convertible_to<const E&, std::string_view>) {
    return std::string(std::string_view(error));
  } else {
    return error.to_string();
  }
}

// The answer to a body's result: a plain value, nothing (void: null), or std::expected of either.
template <class R>
Outcome to_outcome(R&& result) {
  using T = std::remove_cvref_t<R>;
  if constexpr (is_expected<T>::value) {
    if (!result) return std::unexpected(error_text(result.error()));
    if constexpr (std::is_void_v<typename T::value_type>) {
      return std::string("null");
    } else if constexpr (std::same_as<typename T::value_type, RawJson>) {
      return std::move(result->text);  // written already, and perhaps long: not copied
    } else {
      return answer_text(*result);
    }
  } else if constexpr (std::same_as<T, RawJson>) {
    return std::move(result.text);
  } else {
    return answer_text(result);
  }
}

}  // namespace kivo::commands
