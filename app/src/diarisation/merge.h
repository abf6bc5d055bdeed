#pragma once
// Turns the two sides of a two-track transcript into the voices the pages show: each "remote"
// segment takes the label of the speaker turn that overlaps it most, then every label becomes
// "You" or "Speaker N", numbered in the order the voices first speak. Both work in place on
// the segment list and never reorder, add or remove segments or change times or text.
#include <span>
#include <vector>

#include "diarisation/sidecar.h"
#include "storage/transcript.h"

namespace kivo::diarisation {

// Gives each segment labelled exactly "remote" the speaker of the turn that overlaps it most;
// among equal overlaps the turn the server returned first wins, and a turn that only touches
// the segment never does. A segment no turn overlaps keeps "remote".
void assign_remote_speakers(std::vector<transcription::TranscriptSegment>& segments,
                            std::span<const DiarisationSegment> turns);

// Every label other than "you"/"You" becomes "Speaker N" by first appearance; "you" becomes "You".
void relabel_speakers(std::vector<transcription::TranscriptSegment>& segments);

}  // namespace kivo::diarisation
