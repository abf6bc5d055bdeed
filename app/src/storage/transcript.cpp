/*
 * Turns a transcript into JSON and into plain text, reads the JSON back, and writes both forms
 * into a recording's folder. A write builds the JSON text, moves an existing JSON file aside if it
 * cannot be read, then writes the JSON and after it the text. The parser serves callers and also
 * decides whether an existing file may be replaced, so changing what it accepts changes which
 * files are moved aside.
 */
#include "storage/transcript.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "platform/filesystem.h"
#include "util/files.h"

namespace kivo::transcription {

namespace fs = std::filesystem;

// The keys must match the field tables used for reading: a required key renamed only here would
// make the next write treat this file as unreadable. Keys with nothing to say, `speaker` and
// `silent_tracks`, are left out.
json::Ordered transcript_to_json(const TranscriptOutput& transcript) {
  json::Ordered segments = json::Ordered::array();
  for (const auto& s : transcript.segments) {
    json::Ordered o = json::Ordered::object();
    o["start"] = json::number_value(s.start);
    o["end"] = json::number_value(s.end);
    o["text"] = s.text;
    if (s.speaker) o["speaker"] = *s.speaker;
    segments.push_back(std::move(o));
  }
  json::Ordered out = json::Ordered::object();
  out["segments"] = std::move(segments);
  out["language"] = transcript.language;
  out["model"] = transcript.model;
  if (!transcript.silent_tracks.empty()) {
    json::Ordered silent = json::Ordered::array();
    for (const auto& track : transcript.silent_tracks) silent.push_back(track);
    out["silent_tracks"] = std::move(silent);
  }
  return out;
}

namespace {

json::Decoded<TranscriptSegment> read_segment(const json::Node& node) {
  static const std::array<json::Field<TranscriptSegment>, 4> fields = {
      json::member<TranscriptSegment, double>("start", &TranscriptSegment::start, &json::read_f64, true),
      json::member<TranscriptSegment, double>("end", &TranscriptSegment::end, &json::read_f64, true),
      json::member<TranscriptSegment, std::string>("text", &TranscriptSegment::text, &json::read_string, true),
      json::member<TranscriptSegment, std::optional<std::string>>("speaker", &TranscriptSegment::speaker,
                                                                  &json::read_optional_string),
  };
  return json::read_record<TranscriptSegment>(node, "struct TranscriptSegment", std::span(fields));
}

json::Decoded<std::vector<TranscriptSegment>> read_segments(const json::Node& node) {
  return json::read_list<TranscriptSegment>(node, read_segment);
}

// A reader meets one line per segment, so every line break inside a text becomes a blank.
std::string on_one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      // A CR LF pair is one break, so "a\r\nb" becomes "a b" with a single blank.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ' ';
    } else if (c == '\n' || c == '\v' || c == '\f') {
      out += ' ';
    } else if (text.substr(i, 2) == "\xC2\x85") {  // NEL
      // The loop steps over the first byte of the sequence itself, so only the remaining ones are
      // skipped here.
      out += ' ';
      i += 1;
    } else if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") {  // LS, PS
      out += ' ';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A hint for the pages only: a value of another shape reads as none rather than making the whole
// transcript unreadable.
json::Decoded<std::vector<std::string>> read_silent_tracks(const json::Node& node) {
  auto tracks = json::read_string_list(node);
  return tracks ? std::move(*tracks) : std::vector<std::string>{};
}

}  // namespace

json::Decoded<TranscriptOutput> parse_transcript(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(root.error());
  static const std::array<json::Field<TranscriptOutput>, 4> fields = {
      json::field("segments", &TranscriptOutput::segments, read_segments, true),
      json::member<TranscriptOutput, std::string>("language", &TranscriptOutput::language, &json::read_string, true),
      json::member<TranscriptOutput, std::string>("model", &TranscriptOutput::model, &json::read_string, true),
      json::field("silent_tracks", &TranscriptOutput::silent_tracks, read_silent_tracks),
  };
  return json::read_record<TranscriptOutput>(*root, "struct TranscriptOutput", std::span(fields));
}

// Cuts fractions off, so 59.9 gives 59. NaN, negative and too large values are caught first,
// because converting them to an unsigned integer is undefined; infinity ends at the upper limit.
std::uint32_t stamp_seconds(double start) {
  if (std::isnan(start) || start <= 0.0) return 0;
  if (start >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(start);
}

std::string transcript_text_line(const TranscriptSegment& segment) {
  std::uint32_t secs = stamp_seconds(segment.start);
  std::string label;
  if (segment.speaker) {
    if (*segment.speaker == "remote") {
      label = "Remote: ";
    } else if (*segment.speaker == "you" || *segment.speaker == "You") {
      label = "You: ";
    } else {
      label = *segment.speaker + ": ";
    }
  }
  // Minutes are not carried into hours: a start of 3725.8 is printed as [62:05]. Flattening the
  // finished line also covers a break inside a speaker's name.
  return on_one_line(fmt::format("[{:02}:{:02}] {}{}", secs / 60, secs % 60, label, segment.text));
}

std::string transcript_text(const TranscriptOutput& transcript) {
  std::string out;
  for (const auto& s : transcript.segments) {
    out += transcript_text_line(s);
    out += '\n';
  }
  return out;
}

namespace {

// What cannot be read may still be the only copy of a call's words, to be mended by hand.
std::expected<void, IoError> keep_unreadable_aside(const fs::path& file) {
  std::error_code ec;
  // The link itself is looked at, so a dangling link still counts as present. A failed lookup
  // counts as no file.
  if (!fs::exists(fs::symlink_status(file, ec))) return {};
  // A file that cannot be read is treated like one that does not parse: both go on to be moved.
  if (auto bytes = platform::read_regular_file(file, files::kTranscriptKind); bytes && parse_transcript(*bytes)) {
    return {};
  }
  const std::string first = file.filename().string() + kUnreadableTranscriptSuffix;
  // The second name tried ends in "-2", the third in "-3". A taken name leads to the next number,
  // while any other failure ends the search and is returned.
  for (unsigned n = 1;; ++n) {
    const fs::path to = file.parent_path() / (n == 1 ? first : first + "-" + std::to_string(n));
    auto moved = platform::rename_without_replacing(file, to);
    if (moved || moved.error().kind != IoErrorKind::AlreadyExists) return moved;
  }
}

}  // namespace

std::expected<void, IoError> write_transcript_files(const fs::path& folder, const TranscriptOutput& transcript) {
  // The JSON text is made before the folder is touched, so a failure here leaves the existing
  // files as they were.
  auto json_text = json::write_pretty(transcript_to_json(transcript));
  if (!json_text) return std::unexpected(IoError::other(json_text.error()));
  // This must come before the write, which would otherwise replace the unreadable file. If moving
  // it fails, nothing is written.
  if (auto kept = keep_unreadable_aside(folder / kTranscriptJsonFile); !kept) return kept;
  if (auto r = platform::write_atomic(folder / kTranscriptJsonFile, *json_text); !r) return r;
  // The text goes last, so an error from here means the new JSON is already in place.
  return platform::write_atomic(folder / kTranscriptTextFile, transcript_text(transcript));
}

}  // namespace kivo::transcription
