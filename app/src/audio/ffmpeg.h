#pragma once
// Where ffmpeg is, and how each audio conversion is spelled on its command line. Every
// operation runs ffmpeg on the caller's thread, tied to the helper job, and waits for its end.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/error.h"
#include "child_job.h"
#include "platform/process.h"

namespace kivo::audio {

// KIVO_FFMPEG when set (used as it is), else "ffmpeg" beside our executable when it exists,
// else the bare name "ffmpeg" for a PATH look-up. Looked up afresh at every call.
std::filesystem::path ffmpeg_path();

// Long enough for converting hours of audio on a slow machine; a hung ffmpeg ends after it.
inline constexpr std::chrono::milliseconds kFfmpegTimeLimit = kHelperTimeLimit;

// The argument lists (after the executable) of each operation.
std::vector<std::string> encode_m4a_args(const std::filesystem::path& in, const std::filesystem::path& out);
std::vector<std::string> mix_to_m4a_args(const std::filesystem::path& first, const std::filesystem::path& second,
                                         const std::filesystem::path& out);
std::vector<std::string> resample_16k_mono_args(const std::filesystem::path& in, const std::filesystem::path& out);
std::vector<std::string> concat_audio_args(const std::vector<std::filesystem::path>& inputs,
                                           const std::filesystem::path& out);
std::vector<std::string> make_silence_args(double seconds, const std::filesystem::path& out);
std::vector<std::string> audio_duration_args(const std::filesystem::path& file);

// The filter graph that brings every input to 48 kHz stereo and joins them end to end.
std::string concat_filter_graph(std::size_t inputs);
// A silence length as ffmpeg's "-t" takes it: three decimals, never negative ("2.500").
std::string silence_length_text(double seconds);
// The duration from ffmpeg's report ("  Duration: 00:01:02.50, start: ..."), when it has one.
std::optional<double> parse_reported_duration(std::string_view report);

std::expected<void, AudioError> encode_m4a(const std::filesystem::path& in, const std::filesystem::path& out,
                                           std::chrono::milliseconds limit = kFfmpegTimeLimit);
std::expected<void, AudioError> mix_to_m4a(const std::filesystem::path& first, const std::filesystem::path& second,
                                           const std::filesystem::path& out,
                                           std::chrono::milliseconds limit = kFfmpegTimeLimit);
std::expected<void, AudioError> resample_16k_mono(const std::filesystem::path& in, const std::filesystem::path& out,
                                                  std::chrono::milliseconds limit = kFfmpegTimeLimit);
// An empty list fails with "concat: no inputs" without starting ffmpeg.
std::expected<void, AudioError> concat_audio(const std::vector<std::filesystem::path>& inputs,
                                             const std::filesystem::path& out,
                                             std::chrono::milliseconds limit = kFfmpegTimeLimit);
std::expected<void, AudioError> make_silence(double seconds, const std::filesystem::path& out,
                                             std::chrono::milliseconds limit = kFfmpegTimeLimit);
std::expected<double, AudioError> audio_duration(const std::filesystem::path& file,
                                                 std::chrono::milliseconds limit = kFfmpegTimeLimit);

// Runs a prepared command; a non-zero exit fails with "ffmpeg {label} failed: " and ffmpeg's
// whole standard error.
std::expected<void, AudioError> run_ffmpeg(const platform::Command& command, std::string_view label,
                                           std::chrono::milliseconds limit = kFfmpegTimeLimit);

}  // namespace kivo::audio
