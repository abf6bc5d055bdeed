#pragma once
// Offering to merge a recording with the one that ended shortly before it, and marking in a
// merged transcript where each later part begins.
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/metadata.h"

namespace kivo {

struct MergeSuggestion {
  std::string previous_dir;
  std::string previous_created;  // RFC 3339 in UTC with "+00:00"
  std::optional<std::string> previous_app;
  double gap_seconds = 0.0;  // whole milliseconds
  bool operator==(const MergeSuggestion&) const = default;
};

struct NamedRecording {
  std::string dir;
  RecordingMetadata metadata;
};

// The recording that ended at most ten minutes before `name` started (never one that overlaps
// it), the closest first; none for a recording that is merged, dismissed, has video or has no
// usable audio (`encoding_error`), and none of those is ever offered. `has_video` decides the
// video (the stored flag without it); it is asked only of `name` and of the recordings near it.
using HasVideo = std::function<bool(const NamedRecording&)>;
std::optional<MergeSuggestion> find_merge_suggestion(std::span<const NamedRecording> recordings, std::string_view name,
                                                     const HasVideo& has_video = {});

// The command's result: the object written compactly, or null.
std::string merge_suggestion_json(const std::optional<MergeSuggestion>& suggestion);

// "— Recording resumed (2 min 5 s gap) —" for a pause of 125.9 s.
std::string gap_marker_text(double gap_before_seconds);

// Where a part's marker goes: before the first segment starting at or after its offset.
template <class Segment>
std::size_t gap_marker_position(const std::vector<Segment>& segments, double offset_seconds) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].start >= offset_seconds) return i;
  }
  return segments.size();
}

// Inserts one marker (no speaker, start = end = the part's offset) for every part but the first.
// `Segment` is the transcript segment: start, end, text, speaker.
template <class Segment>
void insert_gap_markers(std::vector<Segment>& segments, std::span<const MergedPart> parts) {
  for (std::size_t i = 1; i < parts.size(); ++i) {
    Segment marker{};
    marker.start = parts[i].offset_seconds;
    marker.end = parts[i].offset_seconds;
    marker.text = gap_marker_text(parts[i].gap_before_seconds);
    marker.speaker = std::nullopt;
    auto at = gap_marker_position(segments, parts[i].offset_seconds);
    segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(at), std::move(marker));
  }
}

}  // namespace kivo
