/*
 * Builds the prompts for the language model and takes its replies apart. Segments become stamped
 * lines, then one text, which fits_single_pass sends either whole into summary_prompt or through
 * chunk_transcript, section_prompt, join_section_notes and synthesis_prompt. Both ways end in a
 * reply with the same two headings, which parse_summary_output splits. The functions share no
 * changing state, and their sizes and limits are counted in bytes, not characters.
 */
#include "ai/prompts.h"

#include <fmt/format.h>

#include "util/text.h"

namespace kivo::ai {

using transcription::TranscriptSegment;

// parse_summary_output looks for the headings "SUMMARY:" and "ACTION ITEMS:" and action_item_lines
// for "None identified.", so a change of these words here needs the same change there. The text
// ends in a line feed because with_text puts the transcript straight after it.
const std::string_view kSinglePassText =
    "You are a professional meeting assistant. Analyze the following call transcript and produce two sections.\n"
    "\n"
    "The transcript is formatted as [MM:SS] Speaker: text, where \"You\" is the app user and \"Remote\" is the other "
    "party.\n"
    "\n"
    "RULES:\n"
    "- Be factual. Only include information present in the transcript.\n"
    "- Do not speculate or add information not discussed.\n"
    "- Attribute key points to the correct speaker where relevant (e.g. \"Remote proposed X\", \"You agreed to "
    "Y\").\n"
    "- Keep the summary to 3-5 concise bullet points covering key topics, decisions, and outcomes.\n"
    "- Extract concrete, actionable action items with the responsible person where clear. If none exist, write "
    "\"None identified.\"\n"
    "- Use this exact format:\n"
    "\n"
    "SUMMARY:\n"
    "- [bullet point]\n"
    "- [bullet point]\n"
    "\n"
    "ACTION ITEMS:\n"
    "- [Owner] [action item]\n"
    "- [Owner] [action item]\n"
    "\n"
    "TRANSCRIPT:\n";

// Asks for bare bullets without headings: the reply is not parsed but becomes one of the notes
// that join_section_notes puts together.
const std::string_view kSectionText =
    "Summarise this section of a meeting transcript into 3-6 concise factual bullet points covering key topics, "
    "decisions, and outcomes. Attribute points to \"You\" or \"Remote\" where relevant. Output ONLY bullets, one per "
    "line starting with \"- \". No preamble.\n"
    "\n"
    "TRANSCRIPT SECTION:\n";

// Its reply goes through the same parser as the single-pass one, so the headings and the "None
// identified." wording must stay alike in both texts.
const std::string_view kSynthesisText =
    "You are a professional meeting assistant. The following are bullet-point notes from sequential sections of one "
    "meeting. Produce a unified summary and action items.\n"
    "\n"
    "RULES:\n"
    "- Be factual. Only include information present in the notes.\n"
    "- Do not speculate or repeat the same point.\n"
    "- Attribute key points to \"You\" or \"Remote\" where it adds clarity.\n"
    "- Keep the summary to 4-7 concise bullet points covering the main topics, decisions, and outcomes.\n"
    "- Extract concrete, actionable action items with the owner where clear. If none, write \"None identified.\"\n"
    "- Use this exact format:\n"
    "\n"
    "SUMMARY:\n"
    "- [bullet point]\n"
    "- [bullet point]\n"
    "\n"
    "ACTION ITEMS:\n"
    "- [Owner] [action item]\n"
    "- [Owner] [action item]\n"
    "\n"
    "NOTES:\n";

namespace {

// The comparisons are exact, and a missing speaker equals no string, so it ends as "Speaker".
std::string_view speaker_label(const std::optional<std::string>& speaker) {
  if (speaker == "you" || speaker == "You") return "You";
  if (speaker == "remote") return "Remote";
  return "Speaker";
}

// Lines split at line feeds, each without its line feed and a carriage return before it; the
// empty piece after a final line feed is no line.
std::vector<std::string_view> split_lines(std::string_view s) {
  // The pieces are views into s, which must outlive them. For example "a\r\n\nb" gives "a", "" and
  // "b": empty lines in the middle are kept.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t at = s.find('\n', start);
    if (at == std::string_view::npos) {
      // A last piece without a line feed is taken as it is, including a carriage return at its
      // end.
      lines.push_back(s.substr(start));
      break;
    }
    std::string_view line = s.substr(start, at - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = at + 1;
  }
  return lines;
}

std::string with_text(std::string_view fixed, std::string_view body) {
  std::string out;
  out.reserve(fixed.size() + body.size() + 1);
  out += fixed;
  out += body;
  out += '\n';
  return out;
}

}  // namespace

std::vector<std::string> format_transcript_lines(std::span<const TranscriptSegment> segments) {
  std::vector<std::string> lines;
  lines.reserve(segments.size());
  for (const auto& s : segments) {
    // Minutes are not carried into hours, and two digits are only the least width: 75 seconds
    // gives [01:15], 3725 gives [62:05] and 6000 gives [100:00].
    std::uint32_t secs = transcription::stamp_seconds(s.start);
    lines.push_back(fmt::format("[{:02}:{:02}] {}: {}", secs / 60, secs % 60, speaker_label(s.speaker), s.text));
  }
  return lines;
}

std::string prompt_transcript(std::span<const TranscriptSegment> segments) {
  std::string out;
  for (const auto& line : format_transcript_lines(segments)) {
    out += line;
    out += '\n';
  }
  if (!out.empty()) out.pop_back();
  return out;
}

bool fits_single_pass(std::string_view prompt_transcript) { return prompt_transcript.size() <= kSinglePassLimit; }

std::vector<std::string> chunk_transcript(std::string_view text, std::size_t max_bytes) {
  std::vector<std::string> sections;
  std::string current;
  for (std::string_view line : split_lines(text)) {
    // The 1 is the line feed that would join the line on. With a limit of 10, "aaaa" and "bbbb"
    // make 4 + 1 + 4 = 9 and stay together; "cc" would make 12 and opens a new section. The test
    // for an empty current keeps empty sections out and lets an overlong line stand alone.
    if (!current.empty() && current.size() + 1 + line.size() > max_bytes) {
      sections.push_back(std::move(current));
      // A moved-from string has no specified content, so it is emptied before the next section is
      // gathered.
      current.clear();
    }
    if (!current.empty()) current += '\n';
    current += line;
  }
  if (!current.empty()) sections.push_back(std::move(current));
  return sections;
}

std::string summary_prompt(std::string_view prompt_transcript, std::uint32_t num_ctx) {
  // For 8192 tokens this is (8192 - 700) * 4 = 29968 bytes, above the 28000 of kSinglePassLimit,
  // so a transcript that passed fits_single_pass is not cut at that context size. The comparison
  // comes first because the unsigned subtraction would wrap to a huge budget for a small num_ctx.
  std::size_t budget =
      num_ctx < kContextReserve ? 0 : static_cast<std::size_t>(num_ctx - kContextReserve) * kBytesPerToken;
  if (prompt_transcript.size() <= budget) return with_text(kSinglePassText, prompt_transcript);
  std::size_t cut = prompt_transcript.substr(0, budget).rfind('\n');
  if (cut == std::string_view::npos) {
    // No line end lies within the budget, so the cut falls inside a line. The transcript is longer
    // than the budget here, which keeps the index in range.
    cut = budget;
    // Never inside a character: back up to the start of the one the budget falls in.
    while (cut > 0 && (static_cast<unsigned char>(prompt_transcript[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string body(prompt_transcript.substr(0, cut));
  body += "\n[... transcript truncated to fit " + std::to_string(num_ctx) + " token context]";
  return with_text(kSinglePassText, body);
}

std::string section_prompt(std::string_view section) { return with_text(kSectionText, section); }

std::string synthesis_prompt(std::string_view notes) { return with_text(kSynthesisText, notes); }

std::string join_section_notes(std::span<const std::string> notes) {
  std::string out;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i) out += "\n\n";
    out += notes[i];
  }
  return out;
}

ParsedSummary parse_summary_output(std::string_view reply) {
  constexpr std::string_view kActionsMarker = "ACTION ITEMS:";
  constexpr std::string_view kSummaryMarker = "SUMMARY:";
  // The views below point into this string, so it has to live until the function returns.
  std::string trimmed = text::trim(reply);
  std::string_view all = trimmed;
  std::size_t at = all.find(kActionsMarker);
  ParsedSummary out;
  // Without the marker, at is npos and the whole reply becomes the summary, with no items.
  // "SUMMARY:\n- A\n\nACTION ITEMS:\n- You call" gives the summary "- A" and the item "You call".
  out.summary = text::trim(all.substr(0, at));
  if (out.summary.starts_with(kSummaryMarker)) out.summary = text::trim(out.summary.substr(kSummaryMarker.size()));
  if (at != std::string_view::npos) {
    // A model that repeats its template writes the marker again; what follows it is no item.
    std::string_view actions = all.substr(at + kActionsMarker.size());
    out.action_items = action_item_lines(actions.substr(0, actions.find(kActionsMarker)));
  }
  return out;
}

std::vector<std::string> action_item_lines(std::string_view action_part) {
  std::vector<std::string> items;
  std::string part = text::trim(action_part);
  for (std::string_view line : split_lines(part)) {
    std::string item = text::trim(line);
    // Only the first run of hyphens goes: "-- Send notes" becomes "Send notes", and the hyphen in
    // "- follow-up" stays. A line of hyphens alone finds no other character and is dropped as
    // empty.
    std::size_t hyphens = item.find_first_not_of('-');
    item = text::trim(hyphens == std::string::npos ? std::string_view{} : std::string_view(item).substr(hyphens));
    if (item.empty()) continue;
    // The whole item must match, full stop included, but in any letter case.
    if (text::to_lower(item) == "none identified.") continue;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace kivo::ai
