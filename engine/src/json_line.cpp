/*
 * Builds a JSON object as text by appending to one string. Each value method first calls key(),
 * which places the comma, and then adds its value; finish() closes the object and must come last.
 * Strings are repaired and escaped on the way in, and floats are laid out from their shortest
 * digits. Duplicate keys are not detected.
 */
#include "json_line.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "words.h"

namespace kivo::live_engine {
namespace {

// Lays out the shortest digits the way ryu prints them: plain decimals while the decimal point sits
// within `max_int_digits` digits of the start or a few places after it, exponent notation beyond.
template <typename F>
std::string shortest(F v, int max_int_digits, int min_point) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same value. The
  // scientific form always has an 'e' to split at: 1234.5 comes as 1.2345e+03, so the digits are
  // 12345, the exponent 3 and the point 4.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc{}) return "null";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  const auto exp_text = sci.substr(e_at + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // Whole numbers: 1200 has the digits 12 and point 4, so two zeros and ".0" follow.
  if (point >= length && point <= max_int_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= max_int_digits) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > min_point && point <= 0) {
    // For 0.0012 the point is -2, which puts two zeros before the digits 12.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // One digit goes before the point and the exponent has no plus sign or padding, as in 1.5e-7.
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

}  // namespace

// For doubles 1e15 is still written out and 1e16 is not; 0.00001 is written out and 1e-6 is not.
std::string format_f64(double v) { return shortest(v, 16, -5); }
// The range differs for floats: 1e12 and 0.000001 are written out, 1e13 and 1e-7 are not.
std::string format_f32(float v) { return shortest(v, 13, -6); }

void append_json_string(std::string& out, std::string_view raw) {
  const std::string s = repair_utf8(raw);
  out += '"';
  for (char ch : s) {
    // Where char is signed, the bytes of multi-byte characters would be negative and fall into the
    // control character branch below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void JsonLine::key(std::string_view name) {
  if (!first_) out_ += ',';
  first_ = false;
  append_json_string(out_, name);
  out_ += ':';
}

JsonLine& JsonLine::text(std::string_view k, std::string_view value) {
  key(k);
  append_json_string(out_, value);
  return *this;
}

JsonLine& JsonLine::integer(std::string_view k, std::int64_t value) {
  key(k);
  out_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::unsigned_integer(std::string_view k, std::uint64_t value) {
  key(k);
  out_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::number(std::string_view k, double value) {
  key(k);
  out_ += format_f64(value);
  return *this;
}

JsonLine& JsonLine::optional_number(std::string_view k, std::optional<double> value) {
  key(k);
  // A missing value keeps its key and is written as null.
  out_ += value ? format_f64(*value) : "null";
  return *this;
}

JsonLine& JsonLine::optional_integer(std::string_view k, std::optional<std::int64_t> value) {
  key(k);
  out_ += value ? std::to_string(*value) : "null";
  return *this;
}

// An empty span gives [], and an element that is not finite becomes null, so positions are kept.
JsonLine& JsonLine::numbers(std::string_view k, std::span<const float> values) {
  key(k);
  out_ += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out_ += ',';
    out_ += format_f32(values[i]);
  }
  out_ += ']';
  return *this;
}

std::string JsonLine::finish() {
  out_ += '}';
  // Moves the text out, so the object must not be used afterwards.
  return std::move(out_);
}

}  // namespace kivo::live_engine
