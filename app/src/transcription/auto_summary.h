#pragma once
// The summary that follows a finished transcription without the user asking. Optional in every
// sense: it never touches the job, the transcript or metadata.json, and each outcome ends in a
// log line (target kivo_lib::transcription::queue).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ai/ollama.h"
#include "ai/summariser.h"
#include "events.h"

namespace kivo::transcription {

inline constexpr const char* kSummaryUpdatedEvent = "summary-updated";

// One run: skipped (logged) while another summary of the folder is under way (the summary
// command's, or one after an earlier transcription), for a blank transcript, an absent server or
// no usable model; else the summary is generated and both files are written (a failed write is
// logged and the run goes on), then "summary-updated" is sent with the folder's name. A failed generation is logged as
// a warning, leaves the summary files as they were, keeps why in the folder (`read_summary_failure`) and sends
// "summary-updated" too, so an open page says so.
void run_auto_summary(EventSink& events, const std::filesystem::path& folder,
                      const std::optional<std::string>& configured_model, const std::string& transcript_text,
                      const ai::SummaryServices& services = {});

// The body of the thread the transcription pipeline starts after a job completed and does not
// wait for: runs one `run_auto_summary` with its own copies of the inputs; nothing escapes it.
void auto_summary_thread(std::shared_ptr<EventSink> events, std::filesystem::path folder,
                         std::optional<std::string> configured_model, std::string transcript_text,
                         ai::SummaryServices services = {});

}  // namespace kivo::transcription
