#pragma once
// Both sides of a summary request to the local language model: a transcript turned into prompt
// text (in one pass, or section by section and then a synthesis of the section notes), and the
// model's reply split into a summary and action items. Pure text functions; nothing fails.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/transcript.h"

namespace kivo::ai {

// A prompt transcript of at most this many bytes is summarised in one request.
inline constexpr std::size_t kSinglePassLimit = 28000;
// Longer ones are split into sections of about this many bytes (the chunk_transcript limit).
inline constexpr std::size_t kSectionLimit = 24000;
// The model's context in tokens (also the request's num_ctx option), the tokens kept free for the
// reply, and the bytes a token is reckoned at when the prompt is fitted into the context.
inline constexpr std::uint32_t kContextSize = 8192;
inline constexpr std::uint32_t kContextReserve = 700;
inline constexpr std::uint32_t kBytesPerToken = 4;
inline constexpr std::chrono::seconds kSummaryRequestTimeout{1200};
inline constexpr const char* kSummaryPurpose = "AI summary generation (localhost)";

// The fixed instruction texts that start each prompt.
extern const std::string_view kSinglePassText;
extern const std::string_view kSectionText;
extern const std::string_view kSynthesisText;

// "[MM:SS] Label: text" per segment; the label is "You", "Remote" or "Speaker".
std::vector<std::string> format_transcript_lines(std::span<const transcription::TranscriptSegment> segments);
// The prompt lines joined by line feeds, none after the last.
std::string prompt_transcript(std::span<const transcription::TranscriptSegment> segments);
// Whether the prompt transcript goes in one request rather than in sections.
bool fits_single_pass(std::string_view prompt_transcript);

// Sections of whole lines, each at most `max_bytes` unless one line alone is longer; empty when
// the text holds no non-empty line. Line ends come out as line feeds.
std::vector<std::string> chunk_transcript(std::string_view text, std::size_t max_bytes);

// The single-pass text, the transcript (cut at a line end, with a note, when it exceeds what
// `num_ctx` tokens leave room for) and a line feed.
std::string summary_prompt(std::string_view prompt_transcript, std::uint32_t num_ctx);
std::string section_prompt(std::string_view section);
std::string synthesis_prompt(std::string_view notes);
// The notes of all sections in order, an empty line between neighbours.
std::string join_section_notes(std::span<const std::string> notes);

struct ParsedSummary {
  std::string summary;
  std::vector<std::string> action_items;

  bool operator==(const ParsedSummary&) const = default;
};

// Splits a reply at its first "ACTION ITEMS:" into the summary (less a leading "SUMMARY:") and
// the items between that marker and the next one (or the end).
ParsedSummary parse_summary_output(std::string_view reply);
// The items of the text after the action-items marker: each non-empty line without its leading
// hyphens, except "None identified.".
std::vector<std::string> action_item_lines(std::string_view action_part);

}  // namespace kivo::ai
