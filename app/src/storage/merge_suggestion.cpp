/*
 * Picks the earlier recording to offer for merging, and words the result and the pause marker. The
 * search first finds the named recording and rules it out if it cannot be merged, then scans the
 * same list for the smallest allowed gap between another's end and its start. Gaps are compared in
 * whole milliseconds and become seconds in the result.
 */
#include "storage/merge_suggestion.h"

#include <chrono>
#include <cmath>

#include "storage/merging.h"
#include "util/json.h"

namespace kivo {

namespace {

constexpr std::int64_t kMaxGapMs = 600'000;

}  // namespace

std::optional<MergeSuggestion> find_merge_suggestion(std::span<const NamedRecording> recordings, std::string_view name,
                                                     const HasVideo& has_video) {
  // An empty callback falls back on the stored flag; calling an empty std::function would throw.
  auto video = [&](const NamedRecording& r) { return has_video ? has_video(r) : r.metadata.has_video; };
  const NamedRecording* self = nullptr;
  for (const auto& r : recordings) {
    if (r.dir == name) {
      self = &r;
      break;
    }
  }
  if (!self) return std::nullopt;
  const auto& own = self->metadata;
  // A recording with no sound (cut short before its first write) has nothing to join to another.
  if (own.merged_into || own.merge_suggestion_dismissed || own.encoding_error || video(*self)) return std::nullopt;

  const NamedRecording* best = nullptr;
  std::int64_t best_gap = 0;
  for (const auto& r : recordings) {
    const auto& m = r.metadata;
    if (r.dir == name || m.merged_into || m.encoding_error) continue;
    // Must come before the dereference on the next line.
    if (!usable_duration(m.duration_seconds)) continue;
    auto end = recording_end(m.created, *m.duration_seconds);
    if (!end) continue;
    std::int64_t gap = whole_ms_between(*end, own.created);
    // Both ends are allowed: a gap of 0 or of exactly 600000 ms still qualifies, while a negative
    // one means the recordings overlap.
    if (gap < 0 || gap > kMaxGapMs) continue;
    // The closest without video; the box reader is asked only of a closer candidate.
    if ((best && gap >= best_gap) || video(r)) continue;
    // With equal gaps the recording listed first stays, because a later one must be strictly
    // closer.
    best = &r;
    best_gap = gap;
  }
  if (!best) return std::nullopt;
  return MergeSuggestion{best->dir, time::format_rfc3339_offset(best->metadata.created), best->metadata.detected_app,
                         static_cast<double>(best_gap) / 1000.0};
}

std::string merge_suggestion_json(const std::optional<MergeSuggestion>& suggestion) {
  json::Ordered value = nullptr;
  if (suggestion) {
    value = json::Ordered::object();
    value["previous_dir"] = suggestion->previous_dir;
    value["previous_created"] = suggestion->previous_created;
    value["previous_app"] = json::optional_string(suggestion->previous_app);
    value["gap_seconds"] = json::float_value(suggestion->gap_seconds);
  }
  // A failed write also gives "null", so the caller reads it as no suggestion.
  return json::write_compact(value).value_or("null");
}

std::string gap_marker_text(double gap_before_seconds) {
  // Negative and NaN pauses read as none; the cap only keeps the conversion defined.
  double clamped = gap_before_seconds > 0 ? std::min(gap_before_seconds, 1e15) : 0.0;
  // Fractions are dropped, not rounded: 59.9 gives "59 s" and 60 gives "1 min 0 s". Hours are not
  // split off, so 3600 reads "60 min 0 s".
  auto seconds = static_cast<std::uint64_t>(std::floor(clamped));
  std::string gap = seconds < 60 ? std::to_string(seconds) + " s"
                                 : std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
  return "\u2014 Recording resumed (" + gap + " gap) \u2014";
}

}  // namespace kivo
