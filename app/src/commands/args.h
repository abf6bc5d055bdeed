#pragma once
// Taking a command's arguments out of the object a page sent, by camelCase key and kind, with the
// rejection texts the pages show.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "util/json.h"

namespace kivo::commands {

enum class ArgKind {
  Text,
  OptionalText,
  U64,
  OptionalU64,
  Bool,
  OptionalBool,
  TextList,
  Settings,
  State,      // the shared AppState, never read from the arguments
  AppHandle,  // the running application's handle, never read from the arguments
};

struct ArgInfo {
  std::string key;  // camelCase; "state", "app" or "appHandle" for the injected ones
  ArgKind kind = ArgKind::Text;
  bool operator==(const ArgInfo&) const = default;
};

// The arguments of one call as the page sent them.
class CallArgs {
 public:
  // Empty text (or only white space) means no arguments. Text that is not one JSON value is a
  // payload of raw bytes: every argument read from it is refused.
  static CallArgs parse(std::string_view text);
  // The value under `key`: the last one when the key came twice, as a general JSON reader keeps
  // it. Null when absent, and for every key when the arguments are not an object. Taking an
  // argument may move its text out, so each key is taken once.
  json::Node* find(std::string_view key);
  bool is_bytes() const { return bytes_; }

 private:
  json::Node root_;
  bool bytes_ = false;
};

// "invalid args `{key}` for command `{command}`: " followed by `reason`.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
// "... command {command} missing required key {key}".
std::string missing_key_text(std::string_view command, std::string_view key);
// "... command {command} expected a value for key {key} but the IPC call used a bytes payload".
std::string bytes_payload_text(std::string_view command, std::string_view key);

// The most text a call's arguments may be, and one text argument, in bytes. A page sends a
// folder name (at most 255 bytes), a search, a speaker's name, a path (at most 4096 bytes); the
// largest is a settings file to import, which takes its own limit (files::kSettingsKind). Text
// beyond them is refused before it is read, rather than held and parsed for seconds.
inline constexpr std::size_t kMaxArgumentsBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxTextBytes = 64 * 1024;

// "invalid args for command `{command}`: the arguments are longer than the {max} bytes a call
// may send".
std::string arguments_too_long_text(std::string_view command);

template <class T>
using Taken = std::expected<T, std::string>;

// One function per kind. A required argument refuses an absent key, null and a value of another
// kind; an optional one takes absent and null as none and refuses any other kind. An unsigned
// integer is accepted only as written without sign, fraction or exponent (the reader keeps
// that distinction: "2.0" and "1e3" are floats, "-0" is a signed integer).
// A text longer than `max_bytes` (each text of a list) is refused with "invalid length: a string
// of {n} bytes, expected at most {max_bytes}".
Taken<std::string> take_text(CallArgs& args, std::string_view command, std::string_view key,
                             std::size_t max_bytes = kMaxTextBytes);
Taken<std::optional<std::string>> take_optional_text(CallArgs& args, std::string_view command, std::string_view key,
                                                     std::size_t max_bytes = kMaxTextBytes);
Taken<std::uint64_t> take_u64(CallArgs& args, std::string_view command, std::string_view key);
Taken<std::optional<std::uint64_t>> take_optional_u64(CallArgs& args, std::string_view command, std::string_view key);
Taken<bool> take_bool(CallArgs& args, std::string_view command, std::string_view key);
Taken<std::optional<bool>> take_optional_bool(CallArgs& args, std::string_view command, std::string_view key);
Taken<std::vector<std::string>> take_text_list(CallArgs& args, std::string_view command, std::string_view key,
                                               std::size_t max_bytes = kMaxTextBytes);
// An object read by the per-key rules of config.json.
Taken<AppConfig> take_settings(CallArgs& args, std::string_view command, std::string_view key);

}  // namespace kivo::commands
