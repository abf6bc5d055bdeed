#pragma once
// Clean-up of recognised text: what is no speech, the key that compares segments, and the
// passes that two-track transcription makes over the merged list.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/transcript.h"

namespace kivo::transcription {

// Whether a recognised text is no speech (what whisper makes up from silence and noise): empty,
// one word making up more than 70% of more than 3 words, a video-outro phrase anywhere, a stock
// text, or fillers only.
bool is_hallucination(std::string_view text);

// Lower-cased text without white space, full stops and commas at either end.
std::string segment_key(std::string_view text);
// The pieces of a text between runs of white space.
std::vector<std::string> split_words(std::string_view text);

// Segments whose key of 1 to 4 words recurs in 5 or more consecutive segments of one speaker
// are a recognition loop; those runs are removed and the phrases returned (in the order first
// met). A phrase said now and then over a call is never a run and stays.
std::vector<std::string> drop_repeated_phrases(std::vector<TranscriptSegment>& segments);

// Cuts words repeated at the end of a text ("go go go go" -> "go"); nullopt when nothing is
// repeated or the text has 3 words or fewer.
std::optional<std::string> trim_tail_repeat(std::string_view text);

// Folds each segment into its predecessor when one text starts the other and covers at least
// 70% of it (the same speech heard on both tracks); the longer text wins, the earlier on a tie.
std::vector<TranscriptSegment> merge_near_duplicates(std::vector<TranscriptSegment> segments);

}  // namespace kivo::transcription
