/*
 * Runs whisper-cli on an audio file and turns the JSON it writes into transcript segments, for a
 * single file or for a system and microphone pair. run_once is the shared core: it checks the
 * files, builds the arguments, runs the program, and reads and removes the output. run_whisper
 * wraps it for one file; transcribe_dual goes through transcribe_file, system track first because
 * the language found there is passed to the microphone run, then cleans and merges both lists.
 * Expected failures travel back as TranscriptionError values, while a silent track or an absent
 * VAD model does not stop a run.
 */
#include "transcription/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include "child_job.h"
#include "platform/filesystem.h"
#include "platform/process.h"
#include "transcription/cleanup.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace kivo::transcription {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get(kEngineLogTarget); }

// A file name may hold bytes that are not UTF-8, while log lines and error texts need valid text.
std::string path_text(const fs::path& p) { return text::to_valid_utf8(p.native()); }

// A text in double quotes with quotes, backslashes and control characters escaped, the way
// paths and arguments appear in our log lines.
std::string log_quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned on purpose: as signed values, the bytes of non-ASCII characters could be negative and
  // would be escaped as control characters below.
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

// ---- whisper's JSON output ----

json::Decoded<WhisperTimestamps> read_timestamps(const json::Node& n) {
  static const std::array<json::Field<WhisperTimestamps>, 2> fields = {
      json::member<WhisperTimestamps, std::string>("from", &WhisperTimestamps::from, &json::read_string, true),
      json::member<WhisperTimestamps, std::string>("to", &WhisperTimestamps::to, &json::read_string, true),
  };
  return json::read_record<WhisperTimestamps>(n, "struct WhisperTimestamps", std::span(fields));
}

// Whole milliseconds. They may be null; filter_hallucinations then uses the clock strings of the
// segment instead.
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

// A null result leaves the language open, and the callers choose their own fallback.
json::Decoded<std::optional<WhisperResult>> read_result(const json::Node& n) {
  static const std::array<json::Field<WhisperResult>, 1> fields = {
      json::member<WhisperResult, std::string>("language", &WhisperResult::language, &json::read_string, true),
  };
  return json::read_nullable<WhisperResult>(n, [](const json::Node& v) {
    return json::read_record<WhisperResult>(v, "struct WhisperResult", std::span(fields));
  });
}

// A null list is read as no list, which later gives a transcript without segments rather than an
// error.
json::Decoded<std::optional<std::vector<WhisperSegment>>> read_transcription(const json::Node& n) {
  return json::read_nullable<std::vector<WhisperSegment>>(
      n, [](const json::Node& v) { return json::read_list<WhisperSegment>(v, read_whisper_segment); });
}

// ---- one run ----

std::vector<std::string> whisper_args(const fs::path& audio, const fs::path& model, const fs::path& output_base,
                                      const std::optional<std::string>& language, const EngineEnv& env) {
  // The output is named without its extension because whisper-cli adds ".json" itself; run_once
  // looks for the file under that name.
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
  // With "auto" whisper detects the language from the audio.
  args.push_back(language ? *language : "auto");
  return args;
}

std::string exit_code_text(const platform::ExitStatus& status) {
  return status.code ? "Some(" + std::to_string(*status.code) + ")" : "None";
}

// Without check_model a missing model is not reported as ModelNotFound here; it shows up as a
// failure of the whisper run.
std::expected<WhisperJsonOutput, TranscriptionError> run_once(const fs::path& audio, const fs::path& model,
                                                              const std::optional<std::string>& language,
                                                              const EngineEnv& env, bool check_model) {
  if (!files::exists(audio)) return std::unexpected(TranscriptionError::audio_not_found(path_text(audio)));
  if (check_model && !files::exists(model))
    return std::unexpected(TranscriptionError::model_not_found(path_text(model)));

  fs::path program = resolve_whisper_cli(env);
  fs::path output_base = audio;
  output_base.replace_extension();
  fs::path output = output_base;
  // Appended rather than set with replace_extension, which would cut a second dot: "call.1.wav"
  // has the base "call.1" and must give "call.1.json", not "call.json". The output lies beside the
  // audio, so two recordings in one folder that differ only in extension share it.
  output += ".json";
  // whisper-cli ends with 0 and writes nothing when it cannot read the audio; an output file left
  // by an earlier run must not pass for this run's transcript.
  std::error_code stale;
  // The error is ignored because having no old file is the usual case.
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
  // whisper's own error text goes into the returned error, since the exit code alone rarely tells
  // the cause.
  if (!out->status.success()) {
    std::string code = exit_code_text(out->status);
    std::string err = text::to_valid_utf8(out->stderr_data);
    logger()->error("whisper exit code: {}, stderr: {}, stdout: {} bytes", code, err, out->stdout_data.size());
    return std::unexpected(TranscriptionError::process_failed("whisper exited with error (code " + code + "): " + err));
  }

  // Catches the run that ended with 0 but wrote nothing, which the exit status cannot show.
  if (!files::exists(output)) return std::unexpected(TranscriptionError::output_missing(path_text(output)));
  auto content = platform::read_regular_file(output, files::kTranscriberOutputKind);
  if (!content) {
    return std::unexpected(TranscriptionError::parse_failed("Failed to read output: " + content.error().to_string()));
  }
  // Checked ahead of the parser so that broken bytes are reported as a read failure and not as a
  // JSON mistake.
  if (!text::is_valid_utf8(*content)) {
    return std::unexpected(
        TranscriptionError::parse_failed("Failed to read output: stream did not contain valid UTF-8"));
  }
  auto parsed = parse_whisper_output(*content);
  if (!parsed) {
    return std::unexpected(TranscriptionError::parse_failed("Failed to parse JSON: " + parsed.error().to_string()));
  }
  std::error_code ignored;
  // Reached after a successful parse only. An output that could not be read or parsed stays beside
  // the audio until the next run on it.
  fs::remove(output, ignored);
  return std::move(*parsed);
}

}  // namespace

// The switch has no default, so a compiler can warn when a new kind is not handled; the last
// return serves a value outside the listed kinds.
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

// Text that is no JSON fails first with the parser's error; the shape of the record is checked
// after that.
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
  // A program path without a directory part stands for the current directory.
  return exe->has_parent_path() ? exe->parent_path() : fs::path(".");
}

// A copy beside the running program wins over an installed one. The fallback is a bare name and is
// not checked here; whisper_available finds out whether it starts.
fs::path resolve_whisper_cli(const EngineEnv& env) {
  if (auto dir = env.program_dir()) {
    fs::path beside = *dir / "whisper-cli";
    if (files::exists(beside)) return beside;
  }
  return fs::path("whisper-cli");
}

bool whisper_available(const EngineEnv& env) {
  fs::path program = resolve_whisper_cli(env);
  std::error_code ec;
  // Spares the start of a process when the program was found as a file. A bare name normally has
  // to be tried.
  if (fs::is_regular_file(program, ec)) return true;
  auto out = platform::run_collect(platform::Command{program, {"--help"}, std::nullopt}, env.help_limit,
                                   /*tie_to_helper_job=*/false);
  // A probe that outlived its limit did start.
  return out.has_value() || out.error().kind == IoErrorKind::TimedOut;
}

// With no slash among the allowed characters and ".." refused, the name cannot leave the models
// folder it is joined to. "base.en" and "large-v3" pass; "../base", "a/b" and an empty name do
// not.
bool is_valid_model_name(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::expected<fs::path, TranscriptionError> whisper_model_path(const fs::path& base, std::string_view model_name,
                                                               const EngineEnv& env) {
  // "base.en" becomes "ggml-base.en.bin"; model_name_from_path undoes this.
  std::string file = "ggml-" + std::string(model_name) + ".bin";
  // A refused name is only shown, joined as text, so that it cannot name another place.
  if (!is_valid_model_name(model_name)) {
    return std::unexpected(TranscriptionError::model_not_found(path_text(base / "models") + "/" + file));
  }
  fs::path first = base / "models" / file;
  if (files::exists(first)) return first;
  if (const auto& data = env.app_data_dir) {
    fs::path second = *data / "models" / file;
    if (files::exists(second)) return second;
  }
  // Found in neither place: the path under `base` is returned as a value, not an error, so a
  // caller must still check that the file exists.
  return first;
}

// Stricter than whisper_model_path: the file must be a regular one and hold something, so an empty
// file left by a broken download does not count.
bool whisper_model_present(const fs::path& base, std::string_view model_name, const EngineEnv& env) {
  auto path = whisper_model_path(base, model_name, env);
  if (!path) return false;
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return false;
  auto size = fs::file_size(*path, ec);
  // The error has to be tested too, because a failed file_size returns the largest value, which is
  // above 0.
  return !ec && size > 0;
}

// stem() removes the last extension alone, so the dot in "ggml-base.en.bin" survives and the
// result is "base.en". A file named otherwise gives "unknown".
std::string model_name_from_path(const fs::path& model) {
  std::string stem = model.stem().native();
  constexpr std::string_view prefix = "ggml-";
  if (stem.empty() || !text::is_valid_utf8(stem) || !stem.starts_with(prefix)) return "unknown";
  return stem.substr(prefix.size());
}

// Adds to `args` when the model file is found beside the program or in its resources folder, in
// that order. Without it the list stays as it was and the transcription still runs.
void whisper_vad_args(std::vector<std::string>& args, const EngineEnv& env) {
  std::optional<fs::path> found;
  if (auto dir = env.program_dir()) {
    for (const fs::path& candidate : {*dir / kVadModelFile, *dir / "resources" / kVadModelFile}) {
      if (files::exists(candidate)) {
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
  // One flag turns voice detection on, the other names its model; they are added together or not
  // at all.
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
  // What whisper reported comes first, then the language asked for, then "auto" when neither is
  // known.
  t.language = output->result ? output->result->language : language ? *language : "auto";
  t.model = model_name_from_path(model);
  return t;
}

// Hands back whisper's segments unfiltered and without a speaker, so that transcribe_dual can
// label them per track. It skips the model check.
std::expected<WhisperRun, TranscriptionError> transcribe_file(const fs::path& audio, const fs::path& model,
                                                              const std::optional<std::string>& language,
                                                              const EngineEnv& env) {
  auto output = run_once(audio, model, language, env, /*check_model=*/false);
  if (!output) return std::unexpected(output.error());
  WhisperRun run;
  // Copied before the next line moves the output away.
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
  // Judged on the trimmed text before any times are read, so a dropped segment costs no parsing.
  if (is_hallucination(trimmed)) return std::nullopt;

  TranscriptSegment out;
  out.text = std::move(trimmed);
  out.speaker = speaker;
  // Offsets are preferred because they need no parsing: 5120 becomes 5.12 seconds.
  if (segment.offsets) {
    out.start = static_cast<double>(segment.offsets->from) / 1000.0;
    out.end = static_cast<double>(segment.offsets->to) / 1000.0;
  } else {
    out.start = parse_whisper_timestamp(segment.timestamps.from);
    out.end = parse_whisper_timestamp(segment.timestamps.to);
  }
  return out;
}

// "00:01:05,120" gives 0 * 3600 + 1 * 60 + 5.12 = 65.12. A clock without exactly three pieces
// gives 0.0, so a malformed time moves a segment to the start rather than losing its text.
double parse_whisper_timestamp(std::string_view clock) {
  auto pieces = text::split(clock, ':');
  if (pieces.size() != 3) return 0.0;
  // A piece that is no finite number ("1e999", "inf", "nan") counts as 0, like one that is no number.
  auto value = [](std::string_view p) { return text::parse_decimal(p).value_or(0.0); };
  // whisper-cli writes its clock with a decimal comma ("00:00:05,120").
  std::string seconds(pieces[2]);
  // Replaced only when it is the single comma and no point is present; otherwise it might separate
  // thousands.
  if (std::count(seconds.begin(), seconds.end(), ',') == 1 && seconds.find('.') == std::string::npos) {
    std::replace(seconds.begin(), seconds.end(), ',', '.');
  }
  double total = value(pieces[0]) * 3600.0 + value(pieces[1]) * 60.0 + value(seconds);
  return std::isfinite(total) ? total : 0.0;  // finite pieces can still add up past the largest double
}

// ---- two tracks ----

namespace {

std::string level_text(std::optional<double> v) { return v ? "Some(" + json::format_float(*v) + ")" : "None"; }

// The defaults describe a missing track, which is treated like a silent one. The caller uses
// `exists` for its log line alone.
struct TrackState {
  bool exists = false;
  bool silent = true;
};

TrackState probe_track(const fs::path& audio, const EngineEnv& env) {
  TrackState t;
  t.exists = files::exists(audio);
  // The order spares an ffmpeg run on a file that is not there.
  t.silent = !t.exists || audio_is_silent(audio, env);
  return t;
}

}  // namespace

// A failed run on either track ends the whole call, even when the other track was already
// transcribed. Two silent tracks are no failure: the result then has no segments and names both in
// silent_tracks.
std::expected<TranscriptOutput, TranscriptionError> transcribe_dual(const fs::path& system_audio,
                                                                    const fs::path& mic_audio, const fs::path& model,
                                                                    const std::optional<std::string>& language,
                                                                    const EngineEnv& env) {
  auto log = logger();
  log->info("Dual-channel transcription: system={}, mic={}", log_quoted(path_text(system_audio)),
            log_quoted(path_text(mic_audio)));
  const audio::FfmpegEnv probe{env.ffmpeg, env.probe_limit};
  // A duration that cannot be read becomes 0, which makes the offset 0 and leaves the system times
  // unshifted.
  double mic_duration = audio::probe_duration_seconds(mic_audio, probe).value_or(0.0);
  double system_duration = audio::probe_duration_seconds(system_audio, probe).value_or(0.0);
  double offset = system_track_offset(mic_duration, system_duration);
  if (offset > 0.0) {
    log->info("System audio offset: {:.2f}s (mic={:.2f}s, system={:.2f}s)", offset, mic_duration, system_duration);
  }

  std::optional<std::string> current = language;
  std::vector<TranscriptSegment> segments;

  TrackState system = probe_track(system_audio, env);
  log->info("System track: exists={}, silent={}", system.exists, system.silent);
  std::vector<std::string> silent_tracks;
  // The system track is handled before the microphone, which also gives silent_tracks its
  // documented order.
  if (system.silent) {
    log->info("System audio is silent or missing \u2014 skipping transcription");
    silent_tracks.emplace_back(kSystemTrackName);
  } else {
    auto run = transcribe_file(system_audio, model, current, env);
    if (!run) return std::unexpected(run.error());
    segments = whisper_segments_to_transcript(run->output.transcription, std::string("remote"));
    if (offset > 0.0) {
      // Both ends move by the same amount, so the length of a segment stays the same. The
      // microphone's times are the reference and are not shifted.
      for (auto& s : segments) {
        s.start += offset;
        s.end += offset;
      }
    }
    // The microphone run uses the language reported here, even when another was requested, or
    // detects its own when none was reported.
    current = run->language;
  }

  TrackState mic = probe_track(mic_audio, env);
  log->info("Mic track: exists={}, silent={}", mic.exists, mic.silent);
  if (mic.silent) {
    log->info("Mic audio is silent or missing \u2014 skipping transcription");
    silent_tracks.emplace_back(kMicTrackName);
  } else {
    auto run = transcribe_file(mic_audio, model, current, env);  // no language runs as "auto"
    if (!run) return std::unexpected(run.error());
    auto mine = whisper_segments_to_transcript(run->output.transcription, std::string("you"));
    segments.insert(segments.end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
    // Fills a gap only: a language found on the system track or passed in stays the transcript's
    // language.
    if (!current) current = run->language;
  }

  // Must run before the sort, while the segments of one track still lie side by side. Once sorted
  // by time, a reply from the other track could split a loop into runs shorter than 5.
  auto phrases = drop_repeated_phrases(segments);
  if (!phrases.empty()) {
    std::string set;
    for (const auto& p : phrases) {
      if (!set.empty()) set += ", ";
      set += log_quoted(p);
    }
    log->info("Dropping {} repeated hallucination phrase(s): {{{}}}", phrases.size(), set);
  }
  // Done ahead of the merge, so that a looping tail on one track does not hide that both tracks
  // hold the same sentence.
  for (auto& s : segments) {
    if (auto cut = trim_tail_repeat(s.text)) s.text = std::move(*cut);
  }
  // Stable, so segments with equal starts keep their order: the system track's first, as it was
  // put in first.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const TranscriptSegment& a, const TranscriptSegment& b) { return a.start < b.start; });

  TranscriptOutput out;
  // Needs the sorted list, where speech heard on both tracks tends to end up next to each other.
  out.segments = merge_near_duplicates(std::move(segments));
  // "en" is reached when no language was requested or reported, for instance with two silent
  // tracks.
  out.language = current ? *current : "en";
  out.model = model_name_from_path(model);
  out.silent_tracks = std::move(silent_tracks);
  return out;
}

// Takes both tracks to end together, so a shorter system track must have begun later: 60 s of
// microphone and 57.5 s of system audio give 2.5. An unknown system length, or one at least as
// long as the microphone's, gives 0.
double system_track_offset(double mic_seconds, double system_seconds) {
  return system_seconds > 0.0 && mic_seconds > system_seconds ? mic_seconds - system_seconds : 0.0;
}

// Silence needs a known mean below -75 dB and no peak at or above -45 dB. Mean -80 with peak -50
// is silent; mean -80 with peak -30 is not, as a few words in a long pause would look. An unknown
// mean never counts as silent.
bool is_silent_level(std::optional<double> mean_db, std::optional<double> peak_db) {
  bool loud_peak = peak_db && *peak_db >= -45.0;
  bool quiet_mean = mean_db && *mean_db < -75.0;
  return !loud_peak && quiet_mean;
}

bool audio_is_silent(const fs::path& audio, const EngineEnv& env) {
  std::string text = path_text(audio);
  auto levels = audio::probe_volume(audio, {env.ffmpeg, env.probe_limit});
  if (!levels) {
    logger()->warn("ffmpeg volumedetect failed for {}: {}", log_quoted(text), levels.error().to_string());
    // A track that cannot be measured is treated as holding sound: a needless whisper run costs
    // less than lost speech.
    return false;
  }
  logger()->info("Audio level for {}: mean={} dB, peak={} dB", log_quoted(text), level_text(levels->mean_db),
                 level_text(levels->peak_db));
  return is_silent_level(levels->mean_db, levels->peak_db);
}

}  // namespace kivo::transcription
