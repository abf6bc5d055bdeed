#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

#include "util/json_sorted.h"
#include "util/text.h"

namespace kivo::json {

namespace {

constexpr std::size_t kMaxDepth = 128;
constexpr const char* kTooDeep = "recursion limit exceeded";

// nlohmann's lexer takes a NUL byte for the end of the input and would accept "1\0x". It is handed
// this byte in its place, which it refuses wherever it stands (a control character inside a
// string, an unexpected character elsewhere), so the refusal points at the NUL.
constexpr char kNulStandIn = '\x01';

// Walks the text forward to turn byte offsets (which only grow) into line and column.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}

  // Position of the last byte before `offset`: line and column are 1-based, the column counts bytes.
  Position at(std::size_t offset) {
    if (offset > text_.size()) offset = text_.size();
    if (offset < scanned_) {  // rare: an earlier offset; count afresh
      scanned_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    for (; scanned_ < offset; ++scanned_) {
      if (text_[scanned_] == '\n' && scanned_ + 1 < offset) {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    std::size_t col = offset - line_start_;
    return Position{line_, col == 0 ? 1 : col};
  }

 private:
  std::string_view text_;
  std::size_t scanned_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// A character iterator that records how far nlohmann's lexer has read, so that each SAX event
// can be given its place in the text.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  CountingIterator() = default;
  CountingIterator(const char* p, const char* begin, std::size_t* consumed)
      : p_(p), begin_(begin), consumed_(consumed) {}
  reference operator*() const { return *p_ == '\0' ? kNulStandIn : *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (consumed_) *consumed_ = static_cast<std::size_t>(p_ - begin_);
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char* begin_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// nlohmann's syntax errors in the short wording the rest of the system uses.
std::string short_syntax_message(const std::string& what) {
  auto has = [&](const char* t) { return what.find(t) != std::string::npos; };
  if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
  if (has("ill-formed UTF-8") || has("surrogate") || has("code point")) return "invalid unicode code point";
  if (has("forbidden character after backslash") || has("'\\u' must be followed")) return "invalid escape";
  if (has("invalid number")) return "invalid number";
  if (has("number overflow")) return "number out of range";
  if (has("while parsing object key")) return "key must be a string";
  if (has("while parsing object separator")) return "expected `:`";
  if (has("while parsing object")) return "expected `,` or `}`";
  if (has("while parsing array")) return "expected `,` or `]`";
  if (has("invalid literal")) return "expected ident";
  if (has("while parsing value")) return "expected value";
  return "invalid JSON";  // never the library's own wording
}

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// What every reader of text shares: where each event happened and how a refusal is worded.
// `consumed` counts the bytes the lexer has read; without it (a first, fast reading whose
// refusals are not shown) refusals carry no exact place.
class SaxReader {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  SaxReader(std::string_view text, const std::size_t* consumed) : text_(text), consumed_(consumed), lines_(text) {}

  bool binary(binary_t&) { return fail("unexpected binary value"); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    std::string message;
    bool at_end = what.find("unexpected end of input") != std::string::npos;
    if (what.find("missing closing quote") != std::string::npos) {
      message = "EOF while parsing a string";
    } else if (at_end && !open_.empty() && open_.back() == Node::Kind::Object) {
      message = "EOF while parsing an object";
    } else if (at_end && !open_.empty()) {
      message = "EOF while parsing a list";
    } else if (at_end) {
      message = "EOF while parsing a value";
    } else if (what.find("expected end of input") != std::string::npos) {
      message = "trailing characters";
    } else {
      message = short_syntax_message(what);
      // A stray NUL where a value belongs is no broken literal.
      if (message == "expected ident" && position > 0 && position <= text_.size() && text_[position - 1] == '\0') {
        message = "expected value";
      }
    }
    // nlohmann counts the offending character as read; point at it.
    error_ = DecodeError{std::move(message), lines_.at(position)};
    return false;
  }

  std::optional<DecodeError> error() const { return error_; }

 protected:
  Position here(bool number) {
    std::size_t off = consumed_ ? *consumed_ : 0;
    // After a number the lexer has read one character past it (unless the text ended).
    if (number && off > 0 && off <= text_.size() && !is_number_char(text_[off - 1])) --off;
    return lines_.at(off);
  }

  bool fail(std::string message) {
    error_ = DecodeError{std::move(message), lines_.at(consumed_ ? *consumed_ : 0)};
    return false;
  }

  // A container opens: false, refused, beyond the depth every reader allows.
  bool enter(Node::Kind kind) {
    if (open_.size() >= kMaxDepth) return fail(kTooDeep);
    open_.push_back(kind);
    return true;
  }
  void leave() { open_.pop_back(); }

  // Reads another text, whatever the last reading left open.
  void restart(std::string_view text, const std::size_t* consumed) {
    text_ = text;
    consumed_ = consumed;
    lines_ = LineCounter(text);
    open_.clear();
    error_.reset();
  }

 private:
  std::string_view text_;
  const std::size_t* consumed_;
  LineCounter lines_;
  std::vector<Node::Kind> open_;
  std::optional<DecodeError> error_;
};

class TreeBuilder : public SaxReader {
 public:
  using SaxReader::SaxReader;

  bool null() { return add(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = v;
    return add(std::move(n));
  }
  bool number_integer(number_integer_t v) {
    Node n;
    n.kind = Node::Kind::Signed;
    n.signed_value = v;
    return add(std::move(n), true);
  }
  bool number_unsigned(number_unsigned_t v) {
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.unsigned_value = v;
    return add(std::move(n), true);
  }
  bool number_float(number_float_t v, const string_t&) {
    Node n;
    n.kind = Node::Kind::Float;
    n.float_value = v;
    return add(std::move(n), true);
  }
  bool string(string_t& v) {
    Node n;
    n.kind = Node::Kind::String;
    n.string = std::move(v);
    return add(std::move(n));
  }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }

  Node take_root() { return std::move(root_); }

 private:
  bool add(Node n, bool number = false) {
    n.end = here(number);
    place(std::move(n));
    return true;
  }

  Node* place(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node* top = stack_.back();
    if (top->kind == Node::Kind::Array) {
      top->items.push_back(std::move(n));
      return &top->items.back();
    }
    top->members.emplace_back(std::move(key_), std::move(n));
    key_.clear();
    return &top->members.back().second;
  }

  bool open(Node::Kind kind) {
    if (!enter(kind)) return false;
    Node n;
    n.kind = kind;
    // Children are only added to the innermost open container, so this pointer stays valid
    // until the container closes.
    stack_.push_back(place(std::move(n)));
    return true;
  }

  bool close() {
    stack_.back()->end = here(false);
    stack_.pop_back();
    leave();
    return true;
  }

  Node root_;
  std::vector<Node*> stack_;
  std::string key_;
};

std::string debug_string(std::string_view s) {
  // The quoted, escaped form used when a text value is named in a refusal.
  Ordered j = std::string(s);
  try {
    return j.dump(-1, ' ', false, Ordered::error_handler_t::replace);
  } catch (...) {
    return "\"\"";
  }
}

}  // namespace

const Node* Node::find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string DecodeError::to_string() const {
  if (!at) return message;
  return message + " at line " + std::to_string(at->line) + " column " + std::to_string(at->column);
}

Decoded<Node> parse(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    // nlohmann would skip a byte-order mark silently; it is not JSON white space.
    return std::unexpected(DecodeError{"expected value", Position{1, 1}});
  }
  std::size_t consumed = 0;
  const char* b = text.data();
  CountingIterator first(b, b, &consumed);
  CountingIterator last(b + text.size(), b, nullptr);
  TreeBuilder builder(text, &consumed);
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  if (!ok) {
    if (auto e = builder.error()) return std::unexpected(*e);
    return std::unexpected(DecodeError{"invalid JSON", std::nullopt});
  }
  return builder.take_root();
}

namespace {
// The bridge's parser nests without limit; building our tree recurses, so it stops at the same
// depth as the text reader.
Decoded<Node> node_from_value(const nlohmann::json& value, std::size_t depth) {
  Node n;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      n.kind = Node::Kind::Null;
      break;
    case nlohmann::json::value_t::boolean:
      n.kind = Node::Kind::Bool;
      n.boolean = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Node::Kind::Unsigned;
      n.unsigned_value = value.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer:
      if (value.get<std::int64_t>() >= 0) {
        n.kind = Node::Kind::Unsigned;
        n.unsigned_value = static_cast<std::uint64_t>(value.get<std::int64_t>());
      } else {
        n.kind = Node::Kind::Signed;
        n.signed_value = value.get<std::int64_t>();
      }
      break;
    case nlohmann::json::value_t::number_float:
      n.kind = Node::Kind::Float;
      n.float_value = value.get<double>();
      break;
    case nlohmann::json::value_t::string:
      n.kind = Node::Kind::String;
      n.string = value.get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      if (depth >= kMaxDepth) return std::unexpected(DecodeError{kTooDeep, std::nullopt});
      n.kind = Node::Kind::Array;
      for (const auto& item : value) {
        auto child = node_from_value(item, depth + 1);
        if (!child) return child;
        n.items.push_back(std::move(*child));
      }
      break;
    case nlohmann::json::value_t::object:
      if (depth >= kMaxDepth) return std::unexpected(DecodeError{kTooDeep, std::nullopt});
      n.kind = Node::Kind::Object;
      for (const auto& [k, v] : value.items()) {
        auto child = node_from_value(v, depth + 1);
        if (!child) return child;
        n.members.emplace_back(k, std::move(*child));
      }
      break;
    case nlohmann::json::value_t::binary:
      n.kind = Node::Kind::Null;
      break;
  }
  return n;
}
}  // namespace

Decoded<Node> from_value(const nlohmann::json& value) { return node_from_value(value, 0); }

nlohmann::json to_value(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return nullptr;
    case Node::Kind::Bool:
      return node.boolean;
    case Node::Kind::Unsigned:
      return node.unsigned_value;
    case Node::Kind::Signed:
      return node.signed_value;
    case Node::Kind::Float:
      return node.float_value;
    case Node::Kind::String:
      return node.string;
    case Node::Kind::Array: {
      auto a = nlohmann::json::array();
      for (const auto& i : node.items) a.push_back(to_value(i));
      return a;
    }
    case Node::Kind::Object: {
      auto o = nlohmann::json::object();
      for (const auto& [k, v] : node.members) o[k] = to_value(v);
      return o;
    }
  }
  return nullptr;
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
    case Node::Kind::Unsigned:
      return "integer `" + std::to_string(node.unsigned_value) + "`";
    // Text that holds a non-negative integer reads as Unsigned, so a signed zero was written "-0".
    case Node::Kind::Signed:
      return "integer `" + std::string(node.signed_value == 0 ? "-" : "") + std::to_string(node.signed_value) + "`";
    case Node::Kind::Float:
      return "floating point `" + format_float(node.float_value) + "`";
    case Node::Kind::String:
      return "string " + debug_string(node.string);
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "value";
}

DecodeError invalid_type(const Node& found, std::string_view expected) {
  return DecodeError{"invalid type: " + describe(found) + ", expected " + std::string(expected), found.end};
}

DecodeError invalid_value(const Node& found, std::string_view expected) {
  return DecodeError{"invalid value: " + describe(found) + ", expected " + std::string(expected), found.end};
}

DecodeError custom_error(const Node& at, std::string message) { return DecodeError{std::move(message), at.end}; }

Decoded<bool> read_bool(const Node& n) {
  if (n.kind != Node::Kind::Bool) return std::unexpected(invalid_type(n, "a boolean"));
  return n.boolean;
}

Decoded<std::string> read_string(const Node& n) {
  if (n.kind != Node::Kind::String) return std::unexpected(invalid_type(n, "a string"));
  return n.string;
}

namespace {
template <class T>
Decoded<T> read_unsigned(const Node& n, std::string_view name) {
  if (n.kind == Node::Kind::Unsigned) {
    if (n.unsigned_value > std::numeric_limits<T>::max()) return std::unexpected(invalid_value(n, name));
    return static_cast<T>(n.unsigned_value);
  }
  if (n.kind == Node::Kind::Signed) return std::unexpected(invalid_value(n, name));
  return std::unexpected(invalid_type(n, name));
}
}  // namespace

Decoded<std::uint8_t> read_u8(const Node& n) { return read_unsigned<std::uint8_t>(n, "u8"); }
Decoded<std::uint16_t> read_u16(const Node& n) { return read_unsigned<std::uint16_t>(n, "u16"); }
Decoded<std::uint32_t> read_u32(const Node& n) { return read_unsigned<std::uint32_t>(n, "u32"); }
Decoded<std::uint64_t> read_u64(const Node& n) { return read_unsigned<std::uint64_t>(n, "u64"); }

Decoded<std::int64_t> read_i64(const Node& n) {
  if (n.kind == Node::Kind::Signed) return n.signed_value;
  if (n.kind == Node::Kind::Unsigned) {
    if (n.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(invalid_value(n, "i64"));
    }
    return static_cast<std::int64_t>(n.unsigned_value);
  }
  return std::unexpected(invalid_type(n, "i64"));
}

Decoded<double> read_f64(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Float:
      return n.float_value;
    case Node::Kind::Unsigned:
      return static_cast<double>(n.unsigned_value);
    case Node::Kind::Signed:
      return static_cast<double>(n.signed_value);
    default:
      return std::unexpected(invalid_type(n, "f64"));
  }
}

Decoded<std::vector<std::string>> read_string_list(const Node& n) {
  if (n.kind != Node::Kind::Array) return std::unexpected(invalid_type(n, "a sequence"));
  std::vector<std::string> out;
  out.reserve(n.items.size());
  for (const auto& item : n.items) {
    auto s = read_string(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Decoded<std::optional<std::string>> read_optional_string(const Node& n) {
  if (n.is_null()) return std::optional<std::string>{};
  auto s = read_string(n);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

Decoded<std::optional<double>> read_optional_f64(const Node& n) {
  if (n.is_null()) return std::optional<double>{};
  auto v = read_f64(n);
  if (!v) return std::unexpected(v.error());
  return std::optional<double>(*v);
}

namespace {
std::expected<std::string, std::string> dump(const Ordered& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    auto close = what.find("] ");
    return std::unexpected(close == std::string::npos ? what : what.substr(close + 2));
  }
}

constexpr char kHex[] = "0123456789abcdef";

void append_escaped(std::string& out, std::string_view s) {
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s, plain, std::string_view::npos);
  out += '"';
}

// False, writing nothing, for a text that is not UTF-8 when `strict`.
bool append_text(std::string& out, std::string_view s, bool strict) {
  if (text::is_valid_utf8(s)) {
    append_escaped(out, s);
  } else if (strict) {
    return false;
  } else {
    append_escaped(out, text::to_valid_utf8(s));
  }
  return true;
}

// A finite float in its shortest round-trip form, a whole one keeping ".0".
void append_float(std::string& out, double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view s(buf, static_cast<std::size_t>(end - buf));
  out += s;
  if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

template <class Integer>
void append_integer(std::string& out, Integer v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// False (leaving `out` partly written) at the first text that is not UTF-8 when `strict`.
template <class J>
bool append_value(std::string& out, const J& v, bool strict) {
  using T = typename J::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      out += "null";
      return true;
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return true;
    case T::number_integer:
      append_integer(out, v.template get<std::int64_t>());
      return true;
    case T::number_unsigned:
      append_integer(out, v.template get<std::uint64_t>());
      return true;
    case T::number_float: {
      const double d = v.template get<double>();
      if (std::isfinite(d)) {
        append_float(out, d);
      } else {
        out += "null";
      }
      return true;
    }
    case T::string: {
      return append_text(out, v.template get_ref<const typename J::string_t&>(), strict);
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (!append_value(out, item, strict)) return false;
      }
      out += ']';
      return true;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (!append_text(out, it.key(), strict)) return false;
        out += ':';
        if (!append_value(out, it.value(), strict)) return false;
      }
      out += '}';
      return true;
    }
  }
  return true;
}

// Writes the compact text of a value as it is read, holding back only the members of each open
// object, which are written in key order once the object ends. The frames of the open
// containers and their members' buffers are kept for the next container at the same depth, so
// a long list of small objects costs no allocation per object; kept from one text to the next,
// neither do many short texts.
class SortedWriter : public SaxReader {
 public:
  SortedWriter() : SaxReader({}, nullptr) {}

  void restart(std::string& out, std::string_view text, const std::size_t* consumed) {
    SaxReader::restart(text, consumed);
    root_ = &out;
    depth_ = 0;
  }

  bool null() {
    value() += "null";
    return true;
  }
  bool boolean(bool v) {
    value() += v ? "true" : "false";
    return true;
  }
  bool number_integer(number_integer_t v) {
    append_integer(value(), v);
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    append_integer(value(), v);
    return true;
  }
  bool number_float(number_float_t v, const string_t&) {
    std::string& out = value();
    if (std::isfinite(v)) {
      append_float(out, v);
    } else {
      out += "null";
    }
    return true;
  }
  bool string(string_t& v) {
    append_escaped(value(), v);
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool key(string_t& k) {
    Frame& f = frames_[depth_ - 1];
    if (f.count == f.members.size()) f.members.emplace_back();
    Member& m = f.members[f.count++];
    m.key.swap(k);
    m.text.clear();
    return true;
  }
  bool end_object() {
    Frame& f = frames_[depth_ - 1];
    order_.resize(f.count);
    for (std::size_t i = 0; i < f.count; ++i) order_[i] = i;
    const auto before = [&](std::size_t a, std::size_t b) { return f.members[a].key < f.members[b].key; };
    if (f.count <= kFewMembers) {
      // Most objects hold a few members: sorted in place, without the buffer of a stable sort.
      for (std::size_t i = 1; i < f.count; ++i) {
        for (std::size_t j = i; j > 0 && before(order_[j], order_[j - 1]); --j) std::swap(order_[j], order_[j - 1]);
      }
    } else {
      std::stable_sort(order_.begin(), order_.end(), before);
    }
    std::string& out = *f.into;
    out += '{';
    bool first = true;
    for (std::size_t k = 0; k < order_.size(); ++k) {
      const Member& m = f.members[order_[k]];
      // A key given twice keeps the value it was given last.
      if (k + 1 < order_.size() && f.members[order_[k + 1]].key == m.key) continue;
      if (!first) out += ',';
      first = false;
      append_escaped(out, m.key);
      out += ':';
      out += m.text;
    }
    out += '}';
    --depth_;
    leave();
    return true;
  }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() {
    *frames_[depth_ - 1].into += ']';
    --depth_;
    leave();
    return true;
  }

 private:
  struct Member {
    std::string key;
    std::string text;
  };
  struct Frame {
    bool object = false;
    bool first = true;
    // Where the container's text goes: the text of its parent's member, the parent array's
    // text, or the output. A parent gets no new member while a child is open, so it stays put.
    std::string* into = nullptr;
    std::vector<Member> members;
    std::size_t count = 0;  // members of this object so far; the rest are buffers kept for reuse
  };

  // Where the next value's text goes (after the comma that separates it from the one before).
  std::string& value() {
    if (depth_ == 0) return *root_;
    Frame& f = frames_[depth_ - 1];
    if (f.object) return f.members[f.count - 1].text;
    if (!f.first) *f.into += ',';
    f.first = false;
    return *f.into;
  }

  bool open(bool object) {
    std::string& into = value();
    if (!enter(object ? Node::Kind::Object : Node::Kind::Array)) return false;
    if (!object) into += '[';
    if (frames_.size() == depth_) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.object = object;
    f.first = true;
    f.into = &into;
    f.count = 0;
    return true;
  }

  static constexpr std::size_t kFewMembers = 16;

  std::string* root_ = nullptr;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::vector<std::size_t> order_;
};

bool starts_with_bom(std::string_view text) {
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
         static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

}  // namespace

struct SortedCompactWriter::Reader {
  SortedWriter writer;
};

SortedCompactWriter::SortedCompactWriter() : reader_(std::make_unique<Reader>()) {}
SortedCompactWriter::~SortedCompactWriter() = default;

Decoded<void> SortedCompactWriter::append(std::string& out, std::string_view text) {
  SortedWriter& writer = reader_->writer;
  const std::size_t mark = out.size();
  const char* b = text.data();
  // A text without the bytes that need the careful reading is read straight through.
  if (!starts_with_bom(text) && text.find('\0') == std::string_view::npos) {
    writer.restart(out, text, nullptr);
    if (nlohmann::json::sax_parse(b, b + text.size(), &writer, nlohmann::json::input_format_t::json, true, false)) {
      return {};
    }
    out.resize(mark);
  }
  // Read again as parse() reads, for the refusal's words and place.
  if (starts_with_bom(text)) return std::unexpected(DecodeError{"expected value", Position{1, 1}});
  std::size_t consumed = 0;
  CountingIterator first(b, b, &consumed);
  CountingIterator last(b + text.size(), b, nullptr);
  writer.restart(out, text, &consumed);
  if (nlohmann::json::sax_parse(first, last, &writer, nlohmann::json::input_format_t::json, true, false)) return {};
  out.resize(mark);
  if (auto e = writer.error()) return std::unexpected(*e);
  return std::unexpected(DecodeError{"invalid JSON", std::nullopt});
}

Decoded<void> append_sorted_compact(std::string& out, std::string_view text) {
  return SortedCompactWriter().append(out, text);
}

std::expected<std::string, std::string> write_pretty(const Ordered& value) { return dump(value, 2); }

std::expected<std::string, std::string> write_compact(const Ordered& value) {
  std::string out;
  if (append_value(out, value, true)) return out;
  return dump(value, -1);  // for nlohmann's description of the ill-formed text
}

void append_compact(std::string& out, const Ordered& value) { append_value(out, value, false); }
void append_compact(std::string& out, const nlohmann::json& value) { append_value(out, value, false); }
void append_string(std::string& out, std::string_view text) { append_text(out, text, false); }

Ordered float_value(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

Ordered number_value(double v) { return std::isfinite(v) ? v : 0.0; }

Ordered optional_string(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}

std::expected<Ordered, std::string> path_value(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (!text::is_valid_utf8(s)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  return Ordered(s);
}

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, end);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace kivo::json
