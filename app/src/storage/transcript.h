#pragma once
// The transcript of a recording and its two files: transcript.json (the record every reader
// parses back) and transcript.txt (one line per segment for people to read).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/io_error.h"
#include "util/json.h"

namespace kivo::transcription {

inline constexpr const char* kTranscriptJsonFile = "transcript.json";
inline constexpr const char* kTranscriptTextFile = "transcript.txt";

struct TranscriptSegment {
  double start = 0.0;  // seconds from the beginning of the recording
  double end = 0.0;
  std::string text;
  // "you" (microphone), "remote" (system track), a label from speaker identification or the
  // user; absent for a single-track transcript and for gap markers.
  std::optional<std::string> speaker;

  bool operator==(const TranscriptSegment&) const = default;
};

// The tracks of a two-track recording that were not transcribed because they held no sound.
inline constexpr const char* kSystemTrackName = "system";
inline constexpr const char* kMicTrackName = "mic";

struct TranscriptOutput {
  std::vector<TranscriptSegment> segments;
  std::string language;
  std::string model;
  // "system" and/or "mic", in that order: tracks skipped as silent or missing, so a transcript
  // without segments can say why. Written only when not empty.
  std::vector<std::string> silent_tracks{};

  bool operator==(const TranscriptOutput&) const = default;
};

// The record as written: keys in field order, "speaker" left out when absent, "silent_tracks"
// when empty, a time that is no finite number written as 0.0 (every reader needs a number there).
json::Ordered transcript_to_json(const TranscriptOutput& transcript);
// Reads transcript.json whatever wrote it: segments, language and model and each segment's start,
// end and text are required; speaker and silent_tracks may be missing or null; other keys are
// ignored.
json::Decoded<TranscriptOutput> parse_transcript(std::string_view text);

// A start as the whole seconds the "[MM:SS]" stamps show: the fraction dropped, 0 for a negative
// value or one that is no number, held at 4294967295.
std::uint32_t stamp_seconds(double start);

// "[MM:SS] " stamp, speaker label and text of one transcript.txt line, without its line feed.
std::string transcript_text_line(const TranscriptSegment& segment);
// The whole transcript.txt: every line ended by a line feed; empty for no segments.
std::string transcript_text(const TranscriptOutput& transcript);

// Where a transcript.json that cannot be read is kept when a new one is written: the first free
// of transcript.json.invalid, transcript.json.invalid-2, -3, ...
inline constexpr const char* kUnreadableTranscriptSuffix = ".invalid";

// Replaces transcript.json and then transcript.txt in `folder`, each as one step. A failure on
// the first leaves both files as they were; a failure on the second keeps the new JSON. A
// transcript.json that cannot be read as a transcript is never written over: it is moved aside
// first (kUnreadableTranscriptSuffix), and when that fails nothing is written.
std::expected<void, IoError> write_transcript_files(const std::filesystem::path& folder,
                                                    const TranscriptOutput& transcript);

}  // namespace kivo::transcription
