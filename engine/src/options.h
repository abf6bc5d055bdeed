#pragma once
// The engine's command line and the discovery of its model files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kivo::live_engine {

inline constexpr std::string_view kVersionText = "kivo-live 0.1.0";

struct EngineOptions {
  std::optional<std::string> model_dir;
  std::optional<std::string> speaker_model;
  std::int32_t threads = 2;
  float end_silence = 0.5f;
  std::vector<std::string> bench_files;
  bool realtime = false;
};

struct ShowVersion {};

// The arguments after the program name; an error is the fatal text of the first offending argument.
std::expected<std::variant<EngineOptions, ShowVersion>, std::string> parse_options(std::span<const std::string> args);

// A decimal 32-bit integer with an optional sign, nothing else.
std::optional<std::int32_t> parse_i32(std::string_view text);
// A decimal floating-point number (exponents, "inf" and "nan" included).
std::optional<float> parse_f32(std::string_view text);

// The first "<prefix>*.onnx" in the directory in byte order of the names, if any.
std::optional<std::filesystem::path> find_model_file(const std::filesystem::path& dir, std::string_view prefix);

// The last component of the model directory as written on the command line; "" when it has none.
std::string model_name(std::string_view model_dir);

}  // namespace kivo::live_engine
