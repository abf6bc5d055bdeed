#pragma once
// Strict JSON reading and ordered JSON writing.
//
// Reading keeps what a general JSON library throws away: duplicate keys, key order and
// where each value ended in the text, so that records can be refused with exact messages
// ("duplicate field `x` at line 3 column 14"). Writing goes through nlohmann's ordered
// object, which keeps insertion order, writes floats in their shortest round-trip form and
// leaves non-ASCII text unescaped.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::json {

using Ordered = nlohmann::ordered_json;

struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
};

// One parsed JSON value. Objects keep every member in source order, duplicates included.
struct Node {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
  std::string string;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
  // Where the value ended in the source text; absent for values that did not come from text.
  std::optional<Position> end;

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
  bool is_number() const { return kind == Kind::Unsigned || kind == Kind::Signed || kind == Kind::Float; }
  // First member with this key, or null.
  const Node* find(std::string_view key) const;
};

// A refusal while reading; `to_string` appends " at line L column C" when the place is known.
struct DecodeError {
  std::string message;
  std::optional<Position> at;

  std::string to_string() const;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// Parses exactly one JSON value surrounded by optional white space (space, tab, line feed,
// carriage return). A leading byte-order mark, text after the value and invalid UTF-8 are refused.
Decoded<Node> parse(std::string_view text);

// The same value without positions, for values that the command bridge parsed already. Nesting
// deeper than the text reader allows is refused with its "recursion limit exceeded".
Decoded<Node> from_value(const nlohmann::json& value);
nlohmann::json to_value(const Node& node);

// "invalid type: {found}, expected {what}" and friends, placed at the node's end.
DecodeError invalid_type(const Node& found, std::string_view expected);
DecodeError invalid_value(const Node& found, std::string_view expected);
DecodeError custom_error(const Node& at, std::string message);
// How a value is named in refusals: "boolean `true`", "integer `5`", "string \"x\"", "map", ...
std::string describe(const Node& node);

// Readers of plain values; `expected` texts are "a boolean", "a string", "u32", ...
Decoded<bool> read_bool(const Node& n);
Decoded<std::string> read_string(const Node& n);
Decoded<std::uint8_t> read_u8(const Node& n);
Decoded<std::uint16_t> read_u16(const Node& n);
Decoded<std::uint32_t> read_u32(const Node& n);
Decoded<std::uint64_t> read_u64(const Node& n);
Decoded<std::int64_t> read_i64(const Node& n);
Decoded<double> read_f64(const Node& n);
Decoded<std::vector<std::string>> read_string_list(const Node& n);
Decoded<std::optional<std::string>> read_optional_string(const Node& n);
Decoded<std::optional<double>> read_optional_f64(const Node& n);

// One key of a record: how to read its value and whether it must be present.
template <class R>
struct Field {
  std::string_view key;
  bool required = false;
  std::function<Decoded<void>(R&, const Node&)> read;
};

// Reads an object into `record` (which starts out holding the defaults). Keys are matched
// exactly; unknown keys are skipped; a known key seen twice is "duplicate field `k`"; at the end
// the first absent required key, in field order, is "missing field `k`".
template <class R>
Decoded<void> read_object(const Node& node, std::string_view what, std::span<const Field<R>> fields, R& record) {
  if (!node.is_object()) return std::unexpected(invalid_type(node, what));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : node.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (seen[i]) return std::unexpected(custom_error(value, "duplicate field `" + std::string(key) + "`"));
      seen[i] = true;
      if (auto r = fields[i].read(record, value); !r) return r;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(custom_error(node, "missing field `" + std::string(fields[i].key) + "`"));
    }
  }
  return {};
}

// Reads the other form a record is accepted in: an array holding every field's value in field
// order. Too few items is "invalid length N, expected {what} with K elements", too many is
// "trailing characters" at the first extra item.
template <class R>
Decoded<void> read_array(const Node& node, std::string_view what, std::span<const Field<R>> fields, R& record) {
  if (!node.is_array()) return std::unexpected(invalid_type(node, what));
  if (node.items.size() < fields.size()) {
    return std::unexpected(custom_error(node, "invalid length " + std::to_string(node.items.size()) + ", expected " +
                                                  std::string(what) + " with " + std::to_string(fields.size()) +
                                                  " elements"));
  }
  if (node.items.size() > fields.size()) {
    return std::unexpected(custom_error(node.items[fields.size()], "trailing characters"));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (auto r = fields[i].read(record, node.items[i]); !r) return r;
  }
  return {};
}

// One record from text: an object read with `read_object` or an array with `read_array`.
template <class R>
Decoded<R> parse_record(std::string_view text, std::string_view what, std::span<const Field<R>> fields) {
  auto node = parse(text);
  if (!node) return std::unexpected(node.error());
  R record{};
  auto r = node->is_array() ? read_array<R>(*node, what, fields, record) : read_object<R>(*node, what, fields, record);
  if (!r) return std::unexpected(r.error());
  return record;
}

// A reader of one value of type T.
template <class T>
using ValueReader = Decoded<T> (*)(const Node&);

// Binds a member to a field read with any callable from a node to Decoded of the member's type.
template <class R, class T, class Reader>
Field<R> field(std::string_view key, T R::*m, Reader reader, bool required = false) {
  return Field<R>{key, required, [m, reader](R& r, const Node& n) -> Decoded<void> {
                    auto v = reader(n);
                    if (!v) return std::unexpected(v.error());
                    r.*m = std::move(*v);
                    return {};
                  }};
}

// The same with a plain value reader, so the member's type names the reader's.
template <class R, class T>
Field<R> member(std::string_view key, T R::*m, ValueReader<T> reader, bool required = false) {
  return field(key, m, reader, required);
}

// A fresh record (value-initialised, then the defaults of its type) read with its field table.
template <class R>
Decoded<R> read_record(const Node& node, std::string_view what, std::span<const Field<R>> fields) {
  R record{};
  if (auto r = read_object<R>(node, what, fields, record); !r) return std::unexpected(r.error());
  return record;
}

// A list, each item read with `item` (a callable from a node to Decoded<T>).
template <class T, class Reader>
Decoded<std::vector<T>> read_list(const Node& node, Reader item) {
  if (!node.is_array()) return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<T> out;
  out.reserve(node.items.size());
  for (const auto& i : node.items) {
    auto v = item(i);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// A value that may be null, which means absent.
template <class T, class Reader>
Decoded<std::optional<T>> read_nullable(const Node& node, Reader reader) {
  if (node.is_null()) return std::optional<T>{};
  auto v = reader(node);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

// Writers. Both fail with nlohmann's message when a text is not valid UTF-8. The compact form
// writes floats as `append_compact` does.
std::expected<std::string, std::string> write_pretty(const Ordered& value);
std::expected<std::string, std::string> write_compact(const Ordered& value);
// Compact text that cannot fail, for answers that must always be written: floats in their
// shortest round-trip form (std::to_chars; nlohmann's own printer is not always shortest), whole
// ones keeping ".0", non-finite ones as null; ill-formed UTF-8 in a text becomes U+FFFD. Members
// are written in the value's own order: insertion order for Ordered, ascending keys otherwise.
void append_compact(std::string& out, const Ordered& value);
void append_compact(std::string& out, const nlohmann::json& value);
// A text as a JSON string, escaped like the writers above.
void append_string(std::string& out, std::string_view text);
// A float as JSON: shortest round-trip form, whole numbers keep ".0"; non-finite values are null.
Ordered float_value(double v);
// The same for a key that is read back as a number, where null would make the whole file
// unreadable: a non-finite value is written as 0.0.
Ordered number_value(double v);
Ordered optional_string(const std::optional<std::string>& v);
// A path as JSON text; fails when the path's bytes are not UTF-8.
std::expected<Ordered, std::string> path_value(const std::filesystem::path& p);
// The shortest decimal text that reads back as the same double ("3.0", "0.1", "1e+21").
std::string format_float(double v);

}  // namespace kivo::json
