#pragma once
// Where ffmpeg is, and how each audio conversion is spelled on its command line. Every
// operation runs ffmpeg on the caller's thread, tied to the helper job, and waits for its end.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/error.h"
#include "child_job.h"
#include "platform/process.h"
#include "util/io_error.h"

namespace kivo::audio {

// KIVO_FFMPEG when set (used as it is), else "ffmpeg" beside our executable when it exists,
// else the bare name "ffmpeg" for a PATH look-up. Looked up afresh at every call.
std::filesystem::path ffmpeg_path();

// How many ffmpeg runs the work after a call starts at once: each keeps about one core busy, so
// half the cores leave the desktop responsive; past three there is nothing more to share out.
std::size_t post_call_workers();

// Long enough for converting hours of audio on a slow machine; a hung ffmpeg ends after it.
inline constexpr std::chrono::milliseconds kFfmpegTimeLimit = kHelperTimeLimit;

// Which ffmpeg an operation runs and how long it may take. The program is looked up afresh at
// every run: ffmpeg_path() unless the caller names another (tests point it at a fake).
struct FfmpegEnv {
  std::function<std::filesystem::path()> program = ffmpeg_path;
  std::chrono::milliseconds limit = kFfmpegTimeLimit;
  // How many runs of one recording's post-call work (its encodes, its resamples) may go at once.
  std::size_t side_by_side = post_call_workers();
};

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

// Where encode_m4a and mix_to_m4a write until ffmpeg has finished: beside the output, hidden, with
// its extension so ffmpeg picks the same container ("dir/.audio_mic.partial.m4a").
std::filesystem::path partial_output_path(const std::filesystem::path& out);

// Both write the partial name first and rename it to `out` only when ffmpeg succeeded, so `out`
// exists only as a whole encoding. An ffmpeg that exits 0 without writing anything, or after it
// reported that it could not finish writing the file (a full disk), has failed.
std::expected<void, AudioError> encode_m4a(const std::filesystem::path& in, const std::filesystem::path& out,
                                           const FfmpegEnv& ffmpeg = {});
std::expected<void, AudioError> mix_to_m4a(const std::filesystem::path& first, const std::filesystem::path& second,
                                           const std::filesystem::path& out, const FfmpegEnv& ffmpeg = {});
std::expected<void, AudioError> resample_16k_mono(const std::filesystem::path& in, const std::filesystem::path& out,
                                                  const FfmpegEnv& ffmpeg = {});
// An empty list fails with "concat: no inputs" without starting ffmpeg.
std::expected<void, AudioError> concat_audio(const std::vector<std::filesystem::path>& inputs,
                                             const std::filesystem::path& out, const FfmpegEnv& ffmpeg = {});
std::expected<void, AudioError> make_silence(double seconds, const std::filesystem::path& out,
                                             const FfmpegEnv& ffmpeg = {});
std::expected<double, AudioError> audio_duration(const std::filesystem::path& file, const FfmpegEnv& ffmpeg = {});

// The probes of post-call transcription. They run ffmpeg tied to the helper job, decode the whole
// file, and judge only its report, never the exit code.
//
// volumedetect's mean and peak level, each when the report has it.
struct VolumeLevels {
  std::optional<double> mean_db;
  std::optional<double> peak_db;
};
std::vector<std::string> volume_detect_args(const std::filesystem::path& media);
// The error is ffmpeg's start failure, or TimedOut once the limit has passed.
std::expected<VolumeLevels, IoError> probe_volume(const std::filesystem::path& media, const FfmpegEnv& ffmpeg = {});
// The decibels after `key` on the first report line holding it ("mean_volume: -26.9 dB"); "-inf"
// is minus infinity, any other text that is no finite number gives nothing.
std::optional<double> parse_volume_value(std::string_view report, std::string_view key);
// The media file's duration from the "Duration: HH:MM:SS.ss," report line; nothing when ffmpeg
// cannot start or tell.
std::optional<double> probe_duration_seconds(const std::filesystem::path& media, const FfmpegEnv& ffmpeg = {});
std::optional<double> parse_duration_report(std::string_view report);

// What ffmpeg said went wrong, for a person to read: the last few of its own messages in a
// report (its standard error), without the banner, the stream listings, the progress lines and
// the encoders' statistics; each line and their number bounded. A report without such a message
// gives its last line; an empty one gives nothing.
inline constexpr std::size_t kMaxReportedLines = 3;
inline constexpr std::size_t kMaxReportedLineBytes = 300;
std::string ffmpeg_error_lines(std::string_view report);

// Runs a prepared command; a non-zero exit fails with "ffmpeg {label} failed: " and ffmpeg's
// error lines (ffmpeg_error_lines), the whole report going to the log.
std::expected<void, AudioError> run_ffmpeg(const platform::Command& command, std::string_view label,
                                           std::chrono::milliseconds limit = kFfmpegTimeLimit);

}  // namespace kivo::audio
