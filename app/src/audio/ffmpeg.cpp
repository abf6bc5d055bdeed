#include "audio/ffmpeg.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "platform/filesystem.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace kivo::audio {

namespace fs = std::filesystem;

namespace {

// Paths handed to the encoders go through text first; one without a text form gets U+FFFD.
std::string as_text(const fs::path& p) { return text::to_valid_utf8(p.string()); }

platform::Command ffmpeg_command(const FfmpegEnv& ffmpeg, std::vector<std::string> args) {
  return platform::Command{ffmpeg.program(), std::move(args), std::nullopt};
}

// Runs ffmpeg to its end; the error is the start failure's text.
std::expected<platform::Output, AudioError> run(const platform::Command& command, std::chrono::milliseconds limit) {
  auto out = output_tied(command, limit);
  if (!out) return std::unexpected(AudioError::capture_failed("Failed to run ffmpeg: " + out.error().to_string()));
  return std::move(*out);
}

auto logger() { return log::get("kivo_lib::audio::ffmpeg"); }

// Reports are kept in the log up to this much of their end, which is where the failure is told.
constexpr std::size_t kLoggedReportBytes = 16 * 1024;

// The failure as the pages show it: ffmpeg's own error lines; the whole report is logged.
AudioError failure_of(std::string_view failure, const platform::Output& out) {
  const std::string report = text::to_valid_utf8(out.stderr_data);
  std::string_view tail = report;
  if (tail.size() > kLoggedReportBytes) tail.remove_prefix(tail.size() - kLoggedReportBytes);
  logger()->info("{}ffmpeg ended with {}; its report:\n{}", failure, out.status.to_string(), tail);
  std::string lines = ffmpeg_error_lines(report);
  if (lines.empty()) lines = "ffmpeg ended with " + out.status.to_string();
  return AudioError::capture_failed(std::string(failure) + lines);
}

std::expected<platform::Output, AudioError> run_judged(const platform::Command& command, std::string_view failure,
                                                       std::chrono::milliseconds limit) {
  auto out = run(command, limit);
  if (!out) return std::unexpected(out.error());
  if (out->status.success()) return std::move(*out);
  return std::unexpected(failure_of(failure, *out));
}

// ffmpeg opens its output by name and would write through a link put in its place; the name is
// made ours, empty, just before it starts.
std::expected<void, AudioError> claim_output(const fs::path& out, std::string_view failure) {
  auto claimed = platform::claim_output_file(out);
  if (!claimed) {
    return std::unexpected(
        AudioError::capture_failed(std::string(failure) + as_text(out) + ": " + claimed.error().to_string()));
  }
  return {};
}

// Lines split at line feeds, a carriage return before a line feed dropped.
std::vector<std::string_view> report_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t at = s.find('\n', start);
    std::string_view line = s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (at != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return lines;
}

// A message of ffmpeg's own rather than a part of its report around it. Lines that begin with a
// blank belong to a listing (the build, a stream, its metadata); those ending in ':' head one.
bool is_message(std::string_view line) {
  if (line.empty() || line.front() == ' ' || line.front() == '\t' || line.back() == ':') return false;
  for (std::string_view noise :
       {"ffmpeg version ", "Press [q]", "size=", "frame=", "video:", "Guessed Channel Layout"}) {
    if (line.starts_with(noise)) return false;
  }
  // "[aac @ 0x55d5...] Qavg: ..." and the like: a component's notes, unless it tells of a failure.
  if (line.front() == '[' && line.find(" @ ") != std::string_view::npos) {
    for (std::string_view word : {"rror", "fail", "nvalid", "annot", "denied", "No space"}) {
      if (line.find(word) != std::string_view::npos) return true;
    }
    return false;
  }
  return true;
}

// The lines in which ffmpeg says it could not finish writing its output, after which ffmpeg 5
// still exits 0 with a broken file.
std::vector<std::string> unfinished_output(std::string_view report) {
  std::vector<std::string> found;
  for (std::string_view line : report_lines(report)) {
    if (line.starts_with("Error writing trailer of ") || line.starts_with("Error closing file ")) {
      found.emplace_back(text::utf8_prefix(line, kMaxReportedLineBytes));
    }
  }
  return found;
}

}  // namespace

std::string ffmpeg_error_lines(std::string_view report) {
  std::vector<std::string> lines;
  std::string last;
  // Progress is rewritten in place with carriage returns: each rewrite is a line of its own.
  for (std::string_view piece : report_lines(report)) {
    for (std::string_view part : text::split(piece, '\r')) {
      std::string line = text::trim(part);
      if (line.empty()) continue;
      last = line;
      // Judged with its leading blanks, which mark the listings.
      while (part.back() == ' ' || part.back() == '\t') part.remove_suffix(1);
      if (is_message(part) && (lines.empty() || lines.back() != line)) lines.push_back(std::move(line));
    }
  }
  if (lines.empty() && !last.empty()) lines.push_back(std::move(last));
  if (lines.size() > kMaxReportedLines) lines.erase(lines.begin(), lines.end() - kMaxReportedLines);
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += "; ";
    std::string_view cut = text::utf8_prefix(line, kMaxReportedLineBytes);
    out += cut;
    if (cut.size() < line.size()) out += "\u2026";
  }
  return out;
}

std::size_t post_call_workers() { return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 3); }

fs::path ffmpeg_path() {
  if (const char* env = std::getenv("KIVO_FFMPEG")) return fs::path(env);
  if (auto exe = platform::current_executable()) {
    fs::path dir = exe->has_parent_path() ? exe->parent_path() : fs::path(".");
    fs::path beside = dir / "ffmpeg";
    if (files::exists(beside)) return beside;
  }
  return fs::path("ffmpeg");
}

// Every M4A is written with its index (moov) before the samples: a player reading it over HTTP
// then starts at once instead of first fetching the end of the file.
std::vector<std::string> encode_m4a_args(const fs::path& in, const fs::path& out) {
  return {"-i", as_text(in), "-ac", "2", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "-y", as_text(out)};
}

std::vector<std::string> mix_to_m4a_args(const fs::path& first, const fs::path& second, const fs::path& out) {
  return {"-i",   as_text(first), "-i",   as_text(second), "-filter_complex", "amix=inputs=2:duration=longest",
          "-c:a", "aac",          "-b:a", "192k",          "-movflags",       "+faststart",
          "-y",   as_text(out)};
}

std::vector<std::string> resample_16k_mono_args(const fs::path& in, const fs::path& out) {
  return {"-i", as_text(in), "-ar", "16000", "-ac", "1", "-y", as_text(out)};
}

std::string concat_filter_graph(std::size_t inputs) {
  std::string graph;
  for (std::size_t i = 0; i < inputs; ++i) {
    graph += fmt::format("[{}:a]aresample=48000,aformat=sample_rates=48000:channel_layouts=stereo[a{}];", i, i);
  }
  for (std::size_t i = 0; i < inputs; ++i) graph += fmt::format("[a{}]", i);
  graph += fmt::format("concat=n={}:v=0:a=1[out]", inputs);
  return graph;
}

std::vector<std::string> concat_audio_args(const std::vector<fs::path>& inputs, const fs::path& out) {
  std::vector<std::string> args;
  for (const auto& in : inputs) {
    args.push_back("-i");
    args.push_back(in.string());
  }
  args.push_back("-filter_complex");
  args.push_back(concat_filter_graph(inputs.size()));
  for (const char* a : {"-map", "[out]", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "-y"}) {
    args.push_back(a);
  }
  args.push_back(out.string());
  return args;
}

std::string silence_length_text(double seconds) {
  // NaN compares false, so it takes the zero too.
  double length = seconds > 0 ? seconds : 0.0;
  return fmt::format("{:.3f}", length);
}

std::vector<std::string> make_silence_args(double seconds, const fs::path& out) {
  return {"-f",        "lavfi",
          "-i",        "anullsrc=r=48000:cl=stereo",
          "-t",        silence_length_text(seconds),
          "-c:a",      "aac",
          "-b:a",      "192k",
          "-movflags", "+faststart",
          "-y",        out.string()};
}

std::vector<std::string> audio_duration_args(const fs::path& file) { return {"-hide_banner", "-i", file.string()}; }

std::optional<double> parse_reported_duration(std::string_view report) {
  constexpr std::string_view kMark = "Duration: ";
  auto at = report.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = report.substr(at + kMark.size());
  std::size_t cut = std::min(rest.find(','), rest.find(kMark));
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string value = text::trim(rest);

  std::vector<std::string_view> pieces;
  std::string_view all = value;
  for (;;) {
    auto colon = all.find(':');
    pieces.push_back(all.substr(0, colon));
    if (colon == std::string_view::npos) break;
    all.remove_prefix(colon + 1);
  }
  if (pieces.size() != 3) return std::nullopt;
  double parts[3];
  for (int i = 0; i < 3; ++i) {
    auto n = text::parse_decimal(pieces[i]);
    if (!n) return std::nullopt;
    parts[i] = *n;
  }
  return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

fs::path partial_output_path(const fs::path& out) {
  fs::path name = "." + out.stem().native() + ".partial" + out.extension().native();
  return out.has_parent_path() ? out.parent_path() / name : name;
}

namespace {

// Runs an encode into the partial name and renames it over `out` once ffmpeg has succeeded: an
// encode cut short (a quit, a crash, a time-out) never leaves a file under the finished name.
std::expected<void, AudioError> encode_into_place(const FfmpegEnv& ffmpeg, std::vector<std::string> args,
                                                  const fs::path& partial, const fs::path& out,
                                                  std::string_view failure) {
  std::error_code ec;
  if (auto claimed = claim_output(partial, failure); !claimed) return claimed;
  auto ran = run_judged(ffmpeg_command(ffmpeg, std::move(args)), failure, ffmpeg.limit);
  if (!ran) {
    fs::remove(partial, ec);
    return std::unexpected(ran.error());
  }
  if (auto unfinished = unfinished_output(text::to_valid_utf8(ran->stderr_data)); !unfinished.empty()) {
    fs::remove(partial, ec);
    std::string lines;
    for (const auto& line : unfinished) lines += (lines.empty() ? "" : "; ") + line;
    return std::unexpected(AudioError::capture_failed(std::string(failure) + lines));
  }
  // The partial name was made empty before ffmpeg started: still empty, it holds no output.
  if (fs::file_size(partial, ec) == 0 || ec) {
    fs::remove(partial, ec);
    return std::unexpected(AudioError::capture_failed(std::string(failure) + "ffmpeg wrote no output"));
  }
  fs::rename(partial, out, ec);
  if (ec) {
    fs::remove(partial, ec);
    return std::unexpected(
        AudioError::capture_failed(std::string(failure) + "the output could not be renamed to " + as_text(out)));
  }
  return {};
}

}  // namespace

std::expected<void, AudioError> encode_m4a(const fs::path& in, const fs::path& out, const FfmpegEnv& ffmpeg) {
  const fs::path partial = partial_output_path(out);
  return encode_into_place(ffmpeg, encode_m4a_args(in, partial), partial, out, "ffmpeg encoding failed: ");
}

std::expected<void, AudioError> mix_to_m4a(const fs::path& first, const fs::path& second, const fs::path& out,
                                           const FfmpegEnv& ffmpeg) {
  const fs::path partial = partial_output_path(out);
  return encode_into_place(ffmpeg, mix_to_m4a_args(first, second, partial), partial, out, "ffmpeg mixing failed: ");
}

std::expected<void, AudioError> resample_16k_mono(const fs::path& in, const fs::path& out, const FfmpegEnv& ffmpeg) {
  if (auto claimed = claim_output(out, "ffmpeg resample failed: "); !claimed) return claimed;
  auto ran =
      run_judged(ffmpeg_command(ffmpeg, resample_16k_mono_args(in, out)), "ffmpeg resample failed: ", ffmpeg.limit);
  if (!ran) return std::unexpected(ran.error());
  return {};
}

std::expected<void, AudioError> concat_audio(const std::vector<fs::path>& inputs, const fs::path& out,
                                             const FfmpegEnv& ffmpeg) {
  if (inputs.empty()) return std::unexpected(AudioError::capture_failed("concat: no inputs"));
  if (auto claimed = claim_output(out, "ffmpeg concat failed: "); !claimed) return claimed;
  return run_ffmpeg(ffmpeg_command(ffmpeg, concat_audio_args(inputs, out)), "concat", ffmpeg.limit);
}

std::expected<void, AudioError> make_silence(double seconds, const fs::path& out, const FfmpegEnv& ffmpeg) {
  if (auto claimed = claim_output(out, "ffmpeg silence failed: "); !claimed) return claimed;
  return run_ffmpeg(ffmpeg_command(ffmpeg, make_silence_args(seconds, out)), "silence", ffmpeg.limit);
}

std::expected<double, AudioError> audio_duration(const fs::path& file, const FfmpegEnv& ffmpeg) {
  // ffmpeg exits non-zero when given no output; only its report matters here.
  auto out = run(ffmpeg_command(ffmpeg, audio_duration_args(file)), ffmpeg.limit);
  if (!out) return std::unexpected(out.error());
  if (auto d = parse_reported_duration(text::to_valid_utf8(out->stderr_data))) return *d;
  return std::unexpected(AudioError::capture_failed("No duration reported for " + as_text(file)));
}

std::expected<void, AudioError> run_ffmpeg(const platform::Command& command, std::string_view label,
                                           std::chrono::milliseconds limit) {
  auto ran = run_judged(command, "ffmpeg " + std::string(label) + " failed: ", limit);
  if (!ran) return std::unexpected(ran.error());
  return {};
}

std::vector<std::string> volume_detect_args(const fs::path& media) {
  return {"-i", as_text(media), "-af", "volumedetect", "-f", "null", "-"};
}

std::expected<VolumeLevels, IoError> probe_volume(const fs::path& media, const FfmpegEnv& ffmpeg) {
  auto out = platform::run_collect(ffmpeg_command(ffmpeg, volume_detect_args(media)), ffmpeg.limit);
  if (!out) return std::unexpected(out.error());
  std::string report = text::to_valid_utf8(out->stderr_data);
  return VolumeLevels{parse_volume_value(report, "mean_volume:"), parse_volume_value(report, "max_volume:")};
}

std::optional<double> parse_volume_value(std::string_view report, std::string_view key) {
  if (key.empty()) return std::nullopt;
  for (std::string_view line : report_lines(report)) {
    std::size_t at = line.find(key);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + key.size());
    rest = rest.substr(0, rest.find(key));
    std::string value = text::trim(rest);
    constexpr std::string_view unit = " dB";
    if (!value.ends_with(unit)) return std::nullopt;
    std::string number = text::trim(std::string_view(value).substr(0, value.size() - unit.size()));
    // volumedetect's word for a level below any it can measure, as the number parser refuses
    // infinities.
    if (number == "-inf") return -INFINITY;
    return text::parse_decimal(number);
  }
  return std::nullopt;
}

std::optional<double> probe_duration_seconds(const fs::path& media, const FfmpegEnv& ffmpeg) {
  auto out = platform::run_collect(ffmpeg_command(ffmpeg, {"-i", as_text(media), "-f", "null", "-"}), ffmpeg.limit);
  if (!out) return std::nullopt;
  return parse_duration_report(text::to_valid_utf8(out->stderr_data));
}

std::optional<double> parse_duration_report(std::string_view report) {
  constexpr std::string_view marker = "Duration:";
  for (std::string_view line : report_lines(report)) {
    std::size_t at = line.find(marker);
    if (at == std::string_view::npos) continue;
    std::string rest = text::trim(line.substr(at + marker.size()));
    std::size_t comma = rest.find(',');
    if (comma == std::string::npos) continue;
    std::string clock = text::trim(std::string_view(rest).substr(0, comma));
    auto pieces = text::split(clock, ':');
    if (pieces.size() != 3) continue;
    auto h = text::parse_decimal(pieces[0]), m = text::parse_decimal(pieces[1]), s = text::parse_decimal(pieces[2]);
    if (!h || !m || !s) return std::nullopt;
    return *h * 3600.0 + *m * 60.0 + *s;
  }
  return std::nullopt;
}

}  // namespace kivo::audio
