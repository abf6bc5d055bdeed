/*
 * Labels a transcript in two passes that share nothing but the segment list. Turn labels must be
 * assigned before relabelling, because relabelling renames "remote" too and the overlap pass would
 * then find nothing to match.
 */
#include "diarisation/merge.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace kivo::diarisation {

void assign_remote_speakers(std::vector<transcription::TranscriptSegment>& segments,
                            std::span<const DiarisationSegment> turns) {
  if (turns.empty()) return;
  for (auto& segment : segments) {
    if (segment.speaker != "remote") continue;
    double best_overlap = 0.0;
    const std::string* best = nullptr;
    for (const auto& turn : turns) {
      // A segment 2.0 to 5.0 and a turn 4.0 to 9.0 give min(5, 9) - max(2, 4) = 1.0; disjoint
      // spans go negative and are raised to 0.
      const double overlap = std::max(0.0, std::min(segment.end, turn.end) - std::max(segment.start, turn.start));
      if (overlap > best_overlap) {
        best_overlap = overlap;
        best = &turn.speaker;
      }
    }
    if (best) segment.speaker = *best;
  }
}

void relabel_speakers(std::vector<transcription::TranscriptSegment>& segments) {
  std::unordered_map<std::string, std::string> names;
  std::size_t next = 1;
  for (const auto& segment : segments) {
    if (!segment.speaker || *segment.speaker == "you" || *segment.speaker == "You") continue;
    // The number advances only for a new label: B, A, B become Speaker 1, Speaker 2, Speaker 1.
    if (names.try_emplace(*segment.speaker, "Speaker " + std::to_string(next)).second) ++next;
  }
  // One lookup per segment with its old label, so a server label that reads like a new name
  // ("Speaker 2") is not renamed twice.
  for (auto& segment : segments) {
    if (!segment.speaker) continue;
    if (*segment.speaker == "you") {
      segment.speaker = "You";
    } else if (auto it = names.find(*segment.speaker); it != names.end()) {
      segment.speaker = it->second;
    }
  }
}

}  // namespace kivo::diarisation
