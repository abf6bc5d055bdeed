#pragma once
// Post-call speech recognition with whisper-cli: finding the program and its model, one run
// over one 16 kHz mono file, reading its JSON output into transcript segments without the text
// that is not speech (transcription/cleanup judges it), and the two-track transcription of a
// recording with its clean-up.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/ffmpeg.h"
#include "storage/transcript.h"
#include "util/json.h"

namespace kivo::transcription {

inline constexpr const char* kEngineLogTarget = "kivo_lib::transcription::engine";
inline constexpr const char* kVadModelFile = "ggml-silero-v5.1.2.bin";

struct TranscriptionError {
  enum class Kind { AudioNotFound, ModelNotFound, ProcessFailed, OutputMissing, ParseFailed };
  Kind kind = Kind::ProcessFailed;
  std::string detail;  // a path as text or a message

  static TranscriptionError audio_not_found(std::string path) { return {Kind::AudioNotFound, std::move(path)}; }
  static TranscriptionError model_not_found(std::string path) { return {Kind::ModelNotFound, std::move(path)}; }
  static TranscriptionError process_failed(std::string m) { return {Kind::ProcessFailed, std::move(m)}; }
  static TranscriptionError output_missing(std::string path) { return {Kind::OutputMissing, std::move(path)}; }
  static TranscriptionError parse_failed(std::string m) { return {Kind::ParseFailed, std::move(m)}; }

  // "Audio file not found: ", "Model not found: ", "Transcription process failed: ",
  // "Transcription output missing: " or "Failed to parse transcription output: ", then the detail.
  std::string to_string() const;
};

// The part of whisper-cli's "-ojf" JSON file that is read; every other key is ignored.
struct WhisperTimestamps {
  std::string from;  // clock texts such as "00:00:02,000"
  std::string to;
};
struct WhisperOffsets {
  std::uint64_t from = 0;  // milliseconds from the start of the file
  std::uint64_t to = 0;
};
struct WhisperSegment {
  WhisperTimestamps timestamps;
  std::optional<WhisperOffsets> offsets;
  std::string text;
};
struct WhisperResult {
  std::string language;
};
struct WhisperJsonOutput {
  std::optional<WhisperResult> result;
  std::optional<std::vector<WhisperSegment>> transcription;
};

json::Decoded<WhisperJsonOutput> parse_whisper_output(std::string_view text);

// What one track's run gives: whisper's output and the language it used or detected.
struct WhisperRun {
  WhisperJsonOutput output;
  std::optional<std::string> language;
};

// Where the helper programs, the voice-activity model and the models are looked for, and how long
// each child may run. The defaults are the running program's folder, the search path and
// KIVO_FFMPEG; tests point them elsewhere. Every look-up happens afresh at each call.
struct EngineEnv {
  std::function<std::optional<std::filesystem::path>()> program_dir = running_program_dir;
  std::function<std::filesystem::path()> ffmpeg = audio::ffmpeg_path;
  // The application data folder, whose models/ folder is the second place a model is looked for;
  // none by default.
  std::optional<std::filesystem::path> app_data_dir;
  // A run over a long call with a large model on a slow machine takes hours; the limit only
  // keeps a hung child from stopping the transcription queue for good.
  std::chrono::milliseconds whisper_limit = std::chrono::hours(12);
  std::chrono::milliseconds probe_limit = std::chrono::minutes(30);
  std::chrono::milliseconds help_limit = std::chrono::seconds(10);

  // The folder of the running executable ("." when its path has no parent); nullopt when the
  // system cannot tell.
  static std::optional<std::filesystem::path> running_program_dir();
};

// whisper-cli beside the running program when it is there, else the bare name for a PATH look-up.
std::filesystem::path resolve_whisper_cli(const EngineEnv& env = {});
// True without starting anything when the resolved path is a file; else whether "--help" can be
// started at all (its exit code does not matter). The probe runs untied and briefly.
bool whisper_available(const EngineEnv& env = {});

// Model names are file-name pieces: letters, digits, '.', '_' and '-', not empty, without "..".
bool is_valid_model_name(std::string_view name);
// base/models/ggml-NAME.bin when it exists, else the same file in the application data folder's
// models folder when that exists, else the first. A name that is no file-name piece finds no
// model: ModelNotFound with the path it would have named.
std::expected<std::filesystem::path, TranscriptionError> whisper_model_path(const std::filesystem::path& base,
                                                                            std::string_view model_name,
                                                                            const EngineEnv& env = {});
// Whether the model file is there and not empty.
bool whisper_model_present(const std::filesystem::path& base, std::string_view model_name, const EngineEnv& env = {});
// "ggml-base.en.bin" gives "base.en"; a file not named "ggml-..." gives "unknown".
std::string model_name_from_path(const std::filesystem::path& model);

// Appends "--vad", "--vad-model", PATH when the Silero model file is beside the program or in its
// "resources" folder; otherwise appends nothing and warns.
void whisper_vad_args(std::vector<std::string>& args, const EngineEnv& env = {});

// Transcribes one file whole; the segments carry no speaker and are in whisper's order.
std::expected<TranscriptOutput, TranscriptionError> run_whisper(const std::filesystem::path& audio,
                                                                const std::filesystem::path& model,
                                                                const std::optional<std::string>& language,
                                                                const EngineEnv& env = {});
// The same run for one track of a recording (the model's presence is left to whisper-cli).
std::expected<WhisperRun, TranscriptionError> transcribe_file(const std::filesystem::path& audio,
                                                              const std::filesystem::path& model,
                                                              const std::optional<std::string>& language,
                                                              const EngineEnv& env = {});

std::vector<TranscriptSegment> whisper_segments_to_transcript(
    const std::optional<std::vector<WhisperSegment>>& transcription, const std::optional<std::string>& speaker);
// The segment as a transcript segment, or nullopt when its text is no speech (is_hallucination).
std::optional<TranscriptSegment> filter_hallucinations(const WhisperSegment& segment,
                                                       const std::optional<std::string>& speaker);
// "HH:MM:SS.fff" (or with a decimal comma) in seconds; 0 when there are not three pieces, and a
// piece that is no number counts as 0.
double parse_whisper_timestamp(std::string_view clock);

// Both tracks of a recording, one after the other: the system track labelled "remote" and moved
// by the length the microphone track has beyond it, the microphone track labelled "you" and run
// in the language found on the system track; then the repeat, tail-repeat, sort and
// near-duplicate passes. Silent or missing tracks are skipped.
std::expected<TranscriptOutput, TranscriptionError> transcribe_dual(const std::filesystem::path& system_audio,
                                                                    const std::filesystem::path& mic_audio,
                                                                    const std::filesystem::path& model,
                                                                    const std::optional<std::string>& language,
                                                                    const EngineEnv& env = {});

// How much later the system track started than the microphone track: the length the microphone
// track has beyond it, or 0 when the system length is unknown or not shorter.
double system_track_offset(double mic_seconds, double system_seconds);

// Measures the track with ffmpeg's volumedetect (audio::probe_volume); a probe that cannot run
// answers false.
bool audio_is_silent(const std::filesystem::path& audio, const EngineEnv& env = {});
// Silent unless the peak reaches -45 dB; and only when the mean is known and below -75 dB.
bool is_silent_level(std::optional<double> mean_db, std::optional<double> peak_db);

}  // namespace kivo::transcription
