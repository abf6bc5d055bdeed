#pragma once
// The engine's own JSON writer: one compact object per line, keys in the order they are added,
// floats in their shortest round-trip form with ".0" on whole numbers, NaN and infinities as null.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivo::live_engine {

std::string format_f64(double v);  // "null" when not finite
std::string format_f32(float v);
void append_json_string(std::string& out, std::string_view s);

class JsonLine {
 public:
  JsonLine() : out_("{") {}
  JsonLine& text(std::string_view key, std::string_view value);
  JsonLine& integer(std::string_view key, std::int64_t value);
  JsonLine& unsigned_integer(std::string_view key, std::uint64_t value);
  JsonLine& number(std::string_view key, double value);
  JsonLine& optional_number(std::string_view key, std::optional<double> value);
  JsonLine& optional_integer(std::string_view key, std::optional<std::int64_t> value);
  JsonLine& numbers(std::string_view key, std::span<const float> values);
  // The finished object, without the line feed.
  std::string finish();

 private:
  void key(std::string_view name);
  std::string out_;
  bool first_ = true;
};

}  // namespace kivo::live_engine
