#include "transcription/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "app.h"
#include "child_job.h"
#include "platform/process.h"
#include "transcription/cleanup.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace kivo::transcription {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get(kEngineLogTarget); }

std::string path_text(const fs::path& p) { return text::to_valid_utf8(p.native()); }

// A text in double quotes with quotes, backslashes and control characters escaped, the way
// paths and arguments appear in our log lines.
std::string log_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// A decimal floating-point number filling the whole text: optional sign, digits with an optional
// fraction and exponent, or "inf"/"infinity"/"nan" in any case. No white space is skipped.
std::optional<double> parse_number(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) {
    // from_chars reports an out-of-range magnitude as an error; such a text is still a number.
    if (ec == std::errc::result_out_of_range && end == s.data() + s.size()) {
      return std::strtod(std::string(s).c_str(), nullptr);
    }
    return std::nullopt;
  }
  if (std::isnan(v) && s.find('(') != std::string_view::npos) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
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

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// ---- whisper's JSON output ----

json::Decoded<WhisperTimestamps> read_timestamps(const json::Node& n) {
  static const std::array<json::Field<WhisperTimestamps>, 2> fields = {
      json::member<WhisperTimestamps, std::string>("from", &WhisperTimestamps::from, &json::read_string, true),
      json::member<WhisperTimestamps, std::string>("to", &WhisperTimestamps::to, &json::read_string, true),
  };
  return json::read_record<WhisperTimestamps>(n, "struct WhisperTimestamps", std::span(fields));
}

json::Decoded<std::optional<WhisperOffsets>> read_offsets(const json::Node& n) {
  static const std::array<json::Field<WhisperOffsets>, 2> fields = {
      json::member<WhisperOffsets, std::uint64_t>("from", &WhisperOffsets::from, &json::read_u64, true),
      json::member<WhisperOffsets, std::uint64_t>("to", &WhisperOffsets::to, &json::read_u64, true),
  };
  return json::read_nullable<WhisperOffsets>(n, [](const json::Node& v) {
    return json::read_record<WhisperOffsets>(v, "struct WhisperOffsets", std::span(fields));
  });
}

json::Decoded<WhisperSegment> read_whisper_segment(const json::Node& n) {
  static const std::array<json::Field<WhisperSegment>, 3> fields = {
      json::field("timestamps", &WhisperSegment::timestamps, read_timestamps, true),
      json::field("offsets", &WhisperSegment::offsets, read_offsets, false),
      json::member<WhisperSegment, std::string>("text", &WhisperSegment::text, &json::read_string, true),
  };
  return json::read_record<WhisperSegment>(n, "struct WhisperSegment", std::span(fields));
}

json::Decoded<std::optional<WhisperResult>> read_result(const json::Node& n) {
  static const std::array<json::Field<WhisperResult>, 1> fields = {
      json::member<WhisperResult, std::string>("language", &WhisperResult::language, &json::read_string, true),
  };
  return json::read_nullable<WhisperResult>(n, [](const json::Node& v) {
    return json::read_record<WhisperResult>(v, "struct WhisperResult", std::span(fields));
  });
}

json::Decoded<std::optional<std::vector<WhisperSegment>>> read_transcription(const json::Node& n) {
  return json::read_nullable<std::vector<WhisperSegment>>(
      n, [](const json::Node& v) { return json::read_list<WhisperSegment>(v, read_whisper_segment); });
}

// ---- one run ----

std::vector<std::string> whisper_args(const fs::path& audio, const fs::path& model, const fs::path& output_base,
                                      const std::optional<std::string>& language, const EngineEnv& env) {
  std::vector<std::string> args = {"-m",
                                   path_text(model),
                                   "-f",
                                   path_text(audio),
                                   "-ojf",
                                   "--output-file",
                                   path_text(output_base),
                                   "--split-on-word",
                                   "--suppress-nst"};
  whisper_vad_args(args, env);
  args.push_back("-l");
  args.push_back(language ? *language : "auto");
  return args;
}

std::string exit_code_text(const platform::ExitStatus& status) {
  return status.code ? "Some(" + std::to_string(*status.code) + ")" : "None";
}

std::expected<WhisperJsonOutput, TranscriptionError> run_once(const fs::path& audio, const fs::path& model,
                                                              const std::optional<std::string>& language,
                                                              const EngineEnv& env, bool check_model) {
  if (!path_exists(audio)) return std::unexpected(TranscriptionError::audio_not_found(path_text(audio)));
  if (check_model && !path_exists(model)) return std::unexpected(TranscriptionError::model_not_found(path_text(model)));

  fs::path program = resolve_whisper_cli(env);
  fs::path output_base = audio;
  output_base.replace_extension();
  fs::path output = output_base;
  output += ".json";
  // whisper-cli ends with 0 and writes nothing when it cannot read the audio; an output file left
  // by an earlier run must not pass for this run's transcript.
  std::error_code stale;
  fs::remove(output, stale);
  std::vector<std::string> args = whisper_args(audio, model, output_base, language, env);

  std::string listed;
  for (const auto& a : args) {
    if (!listed.empty()) listed += ", ";
    listed += log_quoted(a);
  }
  logger()->info("Running whisper: {} [{}]", log_quoted(path_text(program)), listed);

  auto out = output_tied(platform::Command{program, args, std::nullopt}, env.whisper_limit);
  if (!out)
    return std::unexpected(TranscriptionError::process_failed("Failed to run whisper: " + out.error().to_string()));
  if (!out->status.success()) {
    std::string code = exit_code_text(out->status);
    std::string err = text::to_valid_utf8(out->stderr_data);
    logger()->error("whisper exit code: {}, stderr: {}, stdout: {} bytes", code, err, out->stdout_data.size());
    return std::unexpected(TranscriptionError::process_failed("whisper exited with error (code " + code + "): " + err));
  }

  if (!path_exists(output)) return std::unexpected(TranscriptionError::output_missing(path_text(output)));
  auto content = files::read_file(output);
  if (!content) {
    return std::unexpected(TranscriptionError::parse_failed("Failed to read output: " + content.error().to_string()));
  }
  if (!text::is_valid_utf8(*content)) {
    return std::unexpected(
        TranscriptionError::parse_failed("Failed to read output: stream did not contain valid UTF-8"));
  }
  auto parsed = parse_whisper_output(*content);
  if (!parsed) {
    return std::unexpected(TranscriptionError::parse_failed("Failed to parse JSON: " + parsed.error().to_string()));
  }
  std::error_code ignored;
  fs::remove(output, ignored);
  return std::move(*parsed);
}

// ---- clean-up of one segment ----

constexpr std::array<std::string_view, 10> kHallucinationPhrases = {"thank you for watching",
                                                                    "thanks for watching",
                                                                    "please subscribe",
                                                                    "like and subscribe",
                                                                    "see you in the next",
                                                                    "thank you for listening",
                                                                    "bye bye",
                                                                    "music playing",
                                                                    "[music]",
                                                                    "(music)"};

constexpr std::array<std::string_view, 10> kStockTexts = {
    "a", "an", "so", "you", "the", "and", "thanks", "thank you", "yeah thank you", "thank you very much"};

constexpr std::array<std::string_view, 11> kFillers = {"um",    "uh",   "hmm", "yeah", "yep", "mhm",
                                                       "right", "okay", "ok",  ",",    "."};

bool one_word_dominates(const std::vector<std::string>& words) {
  if (words.size() <= 3) return false;
  std::size_t top = 0;
  for (const auto& w : words) top = std::max<std::size_t>(top, std::count(words.begin(), words.end(), w));
  return static_cast<double>(top) / static_cast<double>(words.size()) > 0.7;
}

bool fillers_only(std::string key) {
  for (auto filler : kFillers) {
    for (std::size_t at; (at = key.find(filler)) != std::string::npos;) key.erase(at, filler.size());
  }
  return text::trim(key).empty();
}

}  // namespace

std::string TranscriptionError::to_string() const {
  switch (kind) {
    case Kind::AudioNotFound:
      return "Audio file not found: " + detail;
    case Kind::ModelNotFound:
      return "Model not found: " + detail;
    case Kind::ProcessFailed:
      return "Transcription process failed: " + detail;
    case Kind::OutputMissing:
      return "Transcription output missing: " + detail;
    case Kind::ParseFailed:
      return "Failed to parse transcription output: " + detail;
  }
  return detail;
}

json::Decoded<WhisperJsonOutput> parse_whisper_output(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(root.error());
  static const std::array<json::Field<WhisperJsonOutput>, 2> fields = {
      json::field("result", &WhisperJsonOutput::result, read_result, false),
      json::field("transcription", &WhisperJsonOutput::transcription, read_transcription, false),
  };
  return json::read_record<WhisperJsonOutput>(*root, "struct WhisperJsonOutput", std::span(fields));
}

std::optional<fs::path> EngineEnv::running_program_dir() {
  auto exe = platform::current_executable();
  if (!exe) return std::nullopt;
  return exe->has_parent_path() ? exe->parent_path() : fs::path(".");
}

fs::path resolve_whisper_cli(const EngineEnv& env) {
  if (auto dir = env.program_dir()) {
    fs::path beside = *dir / "whisper-cli";
    if (path_exists(beside)) return beside;
  }
  return fs::path("whisper-cli");
}

bool whisper_available(const EngineEnv& env) {
  fs::path program = resolve_whisper_cli(env);
  std::error_code ec;
  if (fs::is_regular_file(program, ec)) return true;
  auto out = platform::run_collect(platform::Command{program, {"--help"}, std::nullopt}, env.help_limit,
                                   /*tie_to_helper_job=*/false);
  // A probe that outlived its limit did start.
  return out.has_value() || out.error().kind == IoErrorKind::TimedOut;
}

bool is_valid_model_name(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::expected<fs::path, TranscriptionError> whisper_model_path(const fs::path& base, std::string_view model_name) {
  std::string file = "ggml-" + std::string(model_name) + ".bin";
  // A refused name is only shown, joined as text, so that it cannot name another place.
  if (!is_valid_model_name(model_name)) {
    return std::unexpected(TranscriptionError::model_not_found(path_text(base / "models") + "/" + file));
  }
  fs::path first = base / "models" / file;
  if (path_exists(first)) return first;
  if (auto data = app_data_dir()) {
    fs::path second = *data / "models" / file;
    if (path_exists(second)) return second;
  }
  return first;
}

bool whisper_model_present(const fs::path& base, std::string_view model_name) {
  auto path = whisper_model_path(base, model_name);
  if (!path) return false;
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return false;
  auto size = fs::file_size(*path, ec);
  return !ec && size > 0;
}

std::string model_name_from_path(const fs::path& model) {
  std::string stem = model.stem().native();
  constexpr std::string_view prefix = "ggml-";
  if (stem.empty() || !text::is_valid_utf8(stem) || !stem.starts_with(prefix)) return "unknown";
  return stem.substr(prefix.size());
}

void whisper_vad_args(std::vector<std::string>& args, const EngineEnv& env) {
  std::optional<fs::path> found;
  if (auto dir = env.program_dir()) {
    for (const fs::path& candidate : {*dir / kVadModelFile, *dir / "resources" / kVadModelFile}) {
      if (path_exists(candidate)) {
        found = candidate;
        break;
      }
    }
  }
  if (!found) {
    logger()->warn("Silero VAD model not found \u2014 running whisper without VAD");
    return;
  }
  std::string text = path_text(*found);
  args.push_back("--vad");
  args.push_back("--vad-model");
  args.push_back(text);
  logger()->info("Whisper VAD enabled: {}", log_quoted(text));
}

std::expected<TranscriptOutput, TranscriptionError> run_whisper(const fs::path& audio, const fs::path& model,
                                                                const std::optional<std::string>& language,
                                                                const EngineEnv& env) {
  auto output = run_once(audio, model, language, env, /*check_model=*/true);
  if (!output) return std::unexpected(output.error());
  TranscriptOutput t;
  t.segments = whisper_segments_to_transcript(output->transcription, std::nullopt);
  t.language = output->result ? output->result->language : language ? *language : "auto";
  t.model = model_name_from_path(model);
  return t;
}

std::expected<WhisperRun, TranscriptionError> transcribe_file(const fs::path& audio, const fs::path& model,
                                                              const std::optional<std::string>& language,
                                                              const EngineEnv& env) {
  auto output = run_once(audio, model, language, env, /*check_model=*/false);
  if (!output) return std::unexpected(output.error());
  WhisperRun run;
  if (output->result) run.language = output->result->language;
  run.output = std::move(*output);
  return run;
}

std::vector<TranscriptSegment> whisper_segments_to_transcript(
    const std::optional<std::vector<WhisperSegment>>& transcription, const std::optional<std::string>& speaker) {
  std::vector<TranscriptSegment> out;
  if (!transcription) return out;
  for (const auto& s : *transcription) {
    if (auto kept = filter_hallucinations(s, speaker)) out.push_back(std::move(*kept));
  }
  return out;
}

std::optional<TranscriptSegment> filter_hallucinations(const WhisperSegment& segment,
                                                       const std::optional<std::string>& speaker) {
  std::string trimmed = text::trim(segment.text);
  if (trimmed.empty()) return std::nullopt;
  std::string lower = text::to_lower(trimmed);
  std::string key = segment_key(trimmed);
  std::vector<std::string> words = split_words(key);
  if (words.empty()) return std::nullopt;
  if (one_word_dominates(words)) return std::nullopt;
  for (auto phrase : kHallucinationPhrases) {
    if (lower.find(phrase) != std::string::npos) return std::nullopt;
  }
  if (std::find(kStockTexts.begin(), kStockTexts.end(), key) != kStockTexts.end()) return std::nullopt;
  if (fillers_only(key)) return std::nullopt;

  TranscriptSegment out;
  out.text = std::move(trimmed);
  out.speaker = speaker;
  if (segment.offsets) {
    out.start = static_cast<double>(segment.offsets->from) / 1000.0;
    out.end = static_cast<double>(segment.offsets->to) / 1000.0;
  } else {
    out.start = parse_whisper_timestamp(segment.timestamps.from);
    out.end = parse_whisper_timestamp(segment.timestamps.to);
  }
  return out;
}

double parse_whisper_timestamp(std::string_view clock) {
  auto pieces = split(clock, ':');
  if (pieces.size() != 3) return 0.0;
  // A piece that is no finite number ("1e999", "inf", "nan") counts as 0, like one that is no number.
  auto value = [](std::string_view p) {
    double v = parse_number(p).value_or(0.0);
    return std::isfinite(v) ? v : 0.0;
  };
  // whisper-cli writes its clock with a decimal comma ("00:00:05,120").
  std::string seconds(pieces[2]);
  if (std::count(seconds.begin(), seconds.end(), ',') == 1 && seconds.find('.') == std::string::npos) {
    std::replace(seconds.begin(), seconds.end(), ',', '.');
  }
  double total = value(pieces[0]) * 3600.0 + value(pieces[1]) * 60.0 + value(seconds);
  return std::isfinite(total) ? total : 0.0;  // finite pieces can still add up past the largest double
}

// ---- two tracks ----

namespace {

std::string level_text(std::optional<double> v) { return v ? "Some(" + json::format_float(*v) + ")" : "None"; }

struct TrackState {
  bool exists = false;
  bool silent = true;
};

TrackState probe_track(const fs::path& audio, const EngineEnv& env) {
  TrackState t;
  t.exists = path_exists(audio);
  t.silent = !t.exists || audio_is_silent(audio, env);
  return t;
}

}  // namespace

std::expected<TranscriptOutput, TranscriptionError> transcribe_dual(const fs::path& system_audio,
                                                                    const fs::path& mic_audio, const fs::path& model,
                                                                    const std::optional<std::string>& language,
                                                                    const EngineEnv& env) {
  auto log = logger();
  log->info("Dual-channel transcription: system={}, mic={}", log_quoted(path_text(system_audio)),
            log_quoted(path_text(mic_audio)));
  double mic_duration = probe_duration_seconds(mic_audio, env).value_or(0.0);
  double system_duration = probe_duration_seconds(system_audio, env).value_or(0.0);
  double offset = system_track_offset(mic_duration, system_duration);
  if (offset > 0.0) {
    log->info("System audio offset: {:.2f}s (mic={:.2f}s, system={:.2f}s)", offset, mic_duration, system_duration);
  }

  std::optional<std::string> current = language;
  std::vector<TranscriptSegment> segments;

  TrackState system = probe_track(system_audio, env);
  log->info("System track: exists={}, silent={}", system.exists, system.silent);
  if (system.silent) {
    log->info("System audio is silent or missing \u2014 skipping transcription");
  } else {
    auto run = transcribe_file(system_audio, model, current, env);
    if (!run) return std::unexpected(run.error());
    segments = whisper_segments_to_transcript(run->output.transcription, std::string("remote"));
    if (offset > 0.0) {
      for (auto& s : segments) {
        s.start += offset;
        s.end += offset;
      }
    }
    current = run->language;
  }

  TrackState mic = probe_track(mic_audio, env);
  log->info("Mic track: exists={}, silent={}", mic.exists, mic.silent);
  if (mic.silent) {
    log->info("Mic audio is silent or missing \u2014 skipping transcription");
  } else {
    auto run = transcribe_file(mic_audio, model, current, env);  // no language runs as "auto"
    if (!run) return std::unexpected(run.error());
    auto mine = whisper_segments_to_transcript(run->output.transcription, std::string("you"));
    segments.insert(segments.end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
    if (!current) current = run->language;
  }

  auto phrases = drop_repeated_phrases(segments);
  if (!phrases.empty()) {
    std::string set;
    for (const auto& p : phrases) {
      if (!set.empty()) set += ", ";
      set += log_quoted(p);
    }
    log->info("Dropping {} repeated hallucination phrase(s): {{{}}}", phrases.size(), set);
  }
  for (auto& s : segments) {
    if (auto cut = trim_tail_repeat(s.text)) s.text = std::move(*cut);
  }
  std::stable_sort(segments.begin(), segments.end(),
                   [](const TranscriptSegment& a, const TranscriptSegment& b) { return a.start < b.start; });

  TranscriptOutput out;
  out.segments = merge_near_duplicates(std::move(segments));
  out.language = current ? *current : "en";
  out.model = model_name_from_path(model);
  return out;
}

double system_track_offset(double mic_seconds, double system_seconds) {
  return system_seconds > 0.0 && mic_seconds > system_seconds ? mic_seconds - system_seconds : 0.0;
}

bool is_silent_level(std::optional<double> mean_db, std::optional<double> peak_db) {
  bool loud_peak = peak_db && *peak_db >= -45.0;
  bool quiet_mean = mean_db && *mean_db < -75.0;
  return !loud_peak && quiet_mean;
}

bool audio_is_silent(const fs::path& audio, const EngineEnv& env) {
  std::string text = path_text(audio);
  auto out = platform::run_collect(
      platform::Command{env.ffmpeg(), {"-i", text, "-af", "volumedetect", "-f", "null", "-"}, std::nullopt},
      env.probe_limit);
  if (!out) {
    logger()->warn("ffmpeg volumedetect failed for {}: {}", log_quoted(text), out.error().to_string());
    return false;
  }
  std::string report = text::to_valid_utf8(out->stderr_data);
  auto mean = parse_volume_value(report, "mean_volume:");
  auto peak = parse_volume_value(report, "max_volume:");
  logger()->info("Audio level for {}: mean={} dB, peak={} dB", log_quoted(text), level_text(mean), level_text(peak));
  return is_silent_level(mean, peak);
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
    return parse_number(text::trim(std::string_view(value).substr(0, value.size() - unit.size())));
  }
  return std::nullopt;
}

std::optional<double> probe_duration_seconds(const fs::path& media, const EngineEnv& env) {
  auto out = platform::run_collect(
      platform::Command{env.ffmpeg(), {"-i", path_text(media), "-f", "null", "-"}, std::nullopt}, env.probe_limit);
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
    auto pieces = split(clock, ':');
    if (pieces.size() != 3) continue;
    auto h = parse_number(pieces[0]), m = parse_number(pieces[1]), s = parse_number(pieces[2]);
    if (!h || !m || !s) return std::nullopt;
    return *h * 3600.0 + *m * 60.0 + *s;
  }
  return std::nullopt;
}

}  // namespace kivo::transcription
