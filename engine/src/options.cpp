/*
 * Turns the argument list into engine settings, and a model directory into a model file path and a
 * name. parse_options walks the arguments once from left to right and passes number values to
 * parse_i32 and parse_f32, whose empty result becomes the error text. find_model_file and
 * model_name work on a directory alone and need no parsed options. No state is shared between
 * calls.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "words.h"

namespace kivo::live_engine {

std::optional<std::int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    value = value * 10 + (c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
    // 2147483648 still passes here because "-2147483648" is valid; without the minus sign the
    // range check below refuses it.
    if (value > std::int64_t{1} << 31) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<float> parse_f32(std::string_view text) {
  // from_chars takes no leading plus, so one is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars would also take a NaN with a payload such as "nan(1)"; the parenthesis test refuses
  // it.
  if (text.empty() || text.front() == '+' || text.find('(') != std::string_view::npos) return std::nullopt;
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Must come before the range test: from_chars reports where the number ended even when it is out
  // of range, so "1e99x" is refused here instead of becoming infinity.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a float: the nearest value, as a decimal parser rounds.
    const bool negative = text.front() == '-';
    const auto e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && text.substr(e + 1).starts_with('-');
    if (tiny) return negative ? -0.0f : 0.0f;
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

std::expected<std::variant<EngineOptions, ShowVersion>, std::string> parse_options(std::span<const std::string> args) {
  EngineOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const std::string* value = i + 1 < args.size() ? &args[i + 1] : nullptr;
    if (arg == "--model") {
      // As the last argument, without a value, the option is cleared and no error is given. When
      // it is repeated, the last one counts.
      options.model_dir = value ? std::optional(*value) : std::nullopt;
      ++i;
    } else if (arg == "--speaker-model") {
      options.speaker_model = value ? std::optional(*value) : std::nullopt;
      ++i;
    } else if (arg == "--threads") {
      const auto threads = value ? parse_i32(*value) : std::nullopt;
      if (!threads) return std::unexpected("--threads needs a number");
      options.threads = *threads;
      ++i;
    } else if (arg == "--end-silence") {
      const auto secs = value ? parse_f32(*value) : std::nullopt;
      if (!secs) return std::unexpected("--end-silence needs seconds");
      options.end_silence = *secs;
      ++i;
    } else if (arg == "--bench") {
      if (value) options.bench_files.push_back(*value);
      ++i;
    } else if (arg == "--realtime") {
      options.realtime = true;
    } else if (arg == "--version") {
      // Drops the options read so far and ignores the arguments after it, but a bad argument
      // before it has already returned its error.
      return ShowVersion{};
    } else {
      return std::unexpected("unknown argument: " + repair_utf8(arg));
    }
  }
  return options;
}

std::optional<std::filesystem::path> find_model_file(const std::filesystem::path& dir, std::string_view prefix) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  // A directory that cannot be opened gives none, while an error during the scan ends it and keeps
  // the names found so far.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    if (name.starts_with(prefix) && name.ends_with(".onnx")) names.push_back(std::move(name));
  }
  if (names.empty()) return std::nullopt;
  return dir / *std::min_element(names.begin(), names.end());
}

std::string model_name(std::string_view model_dir) {
  std::string last;
  for (const auto& part : std::filesystem::path(model_dir)) {
    const std::string s = part.string();
    // A trailing slash yields an empty last part, so "models/en", "models/en/" and "models/en/."
    // all give "en".
    if (s.empty() || s == ".") continue;
    last = s;
  }
  const auto path = std::filesystem::path(model_dir);
  if (last == ".." || last == path.root_path().string() || last == path.root_directory().string()) return "";
  return repair_utf8(last);
}

}  // namespace kivo::live_engine
