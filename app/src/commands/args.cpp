/*
 * Reads single arguments out of a call's parsed JSON and words the refusals. CallArgs::parse
 * settles once whether there are arguments, none, or a payload that is not JSON; each take
 * function then goes through take_required or take_optional with a reader for its kind. These two
 * keep one order of checks, payload, then presence, then kind, so a caller gets the first reason
 * that applies. Readers for texts move them out of the parsed tree, which makes taking an argument
 * a change to the CallArgs.
 */
#include "commands/args.h"

#include <algorithm>
#include <string>

namespace kivo::commands {

namespace {

using json::Decoded;
using json::Node;

// The four characters JSON itself allows between tokens. std::isspace would also accept vertical
// tab and form feed, and depends on the locale.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

template <class T, class Reader>
Taken<T> take_required(CallArgs& args, std::string_view command, std::string_view key, Reader read) {
  // Tested before the lookup: with a bytes payload no tree was stored, so the key would otherwise
  // be reported as missing.
  if (args.is_bytes()) return std::unexpected(bytes_payload_text(command, key));
  Node* node = args.find(key);
  if (!node) return std::unexpected(missing_key_text(command, key));
  // A null is passed on to the reader like any other value, and its refusal comes from there as a
  // wrong kind, not as a missing key.
  Decoded<T> value = read(*node);
  if (!value) return std::unexpected(invalid_args_text(command, key, value.error().message));
  return std::move(*value);
}

template <class T, class Reader>
Taken<std::optional<T>> take_optional(CallArgs& args, std::string_view command, std::string_view key, Reader read) {
  if (args.is_bytes()) return std::unexpected(bytes_payload_text(command, key));
  Node* node = args.find(key);
  // Null is caught before the reader, which would refuse it. Only a value that is present and of
  // the wrong kind becomes an error.
  if (!node || node->is_null()) return std::optional<T>{};
  Decoded<T> value = read(*node);
  if (!value) return std::unexpected(invalid_args_text(command, key, value.error().message));
  return std::optional<T>(std::move(*value));
}

// Texts are moved out of the parsed arguments rather than copied.
auto move_string(std::size_t max_bytes) {
  // The limit is captured by value because the reader outlives this call.
  return [max_bytes](Node& n) -> Decoded<std::string> {
    // A value of another kind goes to the general reader, which words the refusal.
    if (n.kind != Node::Kind::String) return json::read_string(n);
    // Counts bytes, not characters, and the limit itself is still allowed: with 65536, a text of
    // 65536 bytes passes and one of 65537 is refused.
    if (n.string.size() > max_bytes) {
      return std::unexpected(json::DecodeError{"invalid length: a string of " + std::to_string(n.string.size()) +
                                                   " bytes, expected at most " + std::to_string(max_bytes),
                                               std::nullopt});
    }
    // The node stays a string node after the move, so taking the same key again would raise no
    // error but give whatever the move left behind.
    return std::move(n.string);
  };
}

auto move_string_list(std::size_t max_bytes) {
  return [max_bytes](Node& n) -> Decoded<std::vector<std::string>> {
    if (!n.is_array()) return json::read_string_list(n);
    std::vector<std::string> out;
    out.reserve(n.items.size());
    for (auto& item : n.items) {
      // The limit holds for each item, not for their sum. The first bad item refuses the whole
      // list, by which time the items before it have already been moved out.
      auto s = move_string(max_bytes)(item);
      if (!s) return std::unexpected(s.error());
      out.push_back(std::move(*s));
    }
    return out;
  };
}

Decoded<AppConfig> read_settings(const Node& node) {
  auto config = config_from_node(node);
  // The config error is a bare text; wrapping it lets take_required treat this reader like the
  // others.
  if (!config) return std::unexpected(json::DecodeError{std::move(config.error()), std::nullopt});
  return std::move(*config);
}

}  // namespace

CallArgs CallArgs::parse(std::string_view text) {
  CallArgs args;
  // Also true for empty text, since all_of holds for an empty range.
  if (std::all_of(text.begin(), text.end(), is_json_space)) return args;
  auto root = json::parse(text);
  if (root) {
    args.root_ = std::move(*root);
  } else {
    // The parser's own message is dropped, as the refusal later names the key asked for. Text such
    // as [1] is valid JSON and does not come here: it is stored, and every key in it is then
    // absent.
    args.bytes_ = true;
  }
  return args;
}

json::Node* CallArgs::find(std::string_view key) {
  if (!root_.is_object()) return nullptr;
  // Searched from the back so that the last duplicate wins: {"a":1,"a":2} gives 2 for "a". The
  // pointer leads into this object's own tree and must not be used after it is gone.
  for (auto it = root_.members.rbegin(); it != root_.members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  std::string out;
  // The fixed pieces come to 32 characters, so 40 leaves room for one allocation to hold the whole
  // text.
  out.reserve(40 + command.size() + key.size() + reason.size());
  out.append("invalid args `").append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

// Names no key, because the size concerns the arguments as a whole. The limit is written out in
// bytes, as 2097152.
std::string arguments_too_long_text(std::string_view command) {
  std::string out = "invalid args for command `";
  out.append(command)
      .append("`: the arguments are longer than the ")
      .append(std::to_string(kMaxArgumentsBytes))
      .append(" bytes a call may send");
  return out;
}

// The command appears twice in the result: invalid args `provider` for command `calendar_connect`:
// command calendar_connect missing required key provider.
std::string missing_key_text(std::string_view command, std::string_view key) {
  std::string reason = "command ";
  reason.append(command).append(" missing required key ").append(key);
  return invalid_args_text(command, key, reason);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  std::string reason = "command ";
  reason.append(command)
      .append(" expected a value for key ")
      .append(key)
      .append(" but the IPC call used a bytes payload");
  return invalid_args_text(command, key, reason);
}

Taken<std::string> take_text(CallArgs& args, std::string_view command, std::string_view key, std::size_t max_bytes) {
  return take_required<std::string>(args, command, key, move_string(max_bytes));
}

// Two levels to check: the outer result is the refusal, the inner optional tells a given text from
// none. An empty string counts as given.
Taken<std::optional<std::string>> take_optional_text(CallArgs& args, std::string_view command, std::string_view key,
                                                     std::size_t max_bytes) {
  return take_optional<std::string>(args, command, key, move_string(max_bytes));
}

Taken<std::uint64_t> take_u64(CallArgs& args, std::string_view command, std::string_view key) {
  return take_required<std::uint64_t>(args, command, key, &json::read_u64);
}

Taken<std::optional<std::uint64_t>> take_optional_u64(CallArgs& args, std::string_view command, std::string_view key) {
  return take_optional<std::uint64_t>(args, command, key, &json::read_u64);
}

Taken<bool> take_bool(CallArgs& args, std::string_view command, std::string_view key) {
  return take_required<bool>(args, command, key, &json::read_bool);
}

Taken<std::optional<bool>> take_optional_bool(CallArgs& args, std::string_view command, std::string_view key) {
  return take_optional<bool>(args, command, key, &json::read_bool);
}

Taken<std::vector<std::string>> take_text_list(CallArgs& args, std::string_view command, std::string_view key,
                                               std::size_t max_bytes) {
  return take_required<std::vector<std::string>>(args, command, key, move_string_list(max_bytes));
}

Taken<AppConfig> take_settings(CallArgs& args, std::string_view command, std::string_view key) {
  // Takes the node as const, so unlike the text readers it moves nothing out of the arguments.
  return take_required<AppConfig>(args, command, key, &read_settings);
}

}  // namespace kivo::commands
