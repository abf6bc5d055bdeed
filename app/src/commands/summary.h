#pragma once
// The summary commands of a recording's Summary and Actions tabs: generate a summary on request,
// read it with its action items, tick an item off, and tell whether the language-model server runs.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "ai/summariser.h"
#include "commands/records.h"

namespace kivo {
struct AppState;
class AppHandle;
}  // namespace kivo

namespace kivo::commands {

inline constexpr const char* kSummaryCompleteEvent = "summary-complete";
inline constexpr const char* kEmptyTranscriptMessage =
    "Transcript is empty \u2014 nothing to summarise. The audio may be too quiet or contain no speech.";

using ai::SummaryServices;

std::expected<void, std::string> generate_summary(const std::shared_ptr<AppState>& state,
                                                  const std::shared_ptr<AppHandle>& app, const std::string& dir_name,
                                                  const SummaryServices& services = {});
std::expected<std::optional<SummaryView>, std::string> get_summary(const std::shared_ptr<AppState>& state,
                                                                   const std::string& dir_name);
std::expected<ActionItemsView, std::string> get_action_items(const std::shared_ptr<AppState>& state,
                                                             const std::string& dir_name);
std::expected<void, std::string> toggle_action_item(const std::shared_ptr<AppState>& state, const std::string& dir_name,
                                                    std::uint64_t index, bool done);
OllamaStatus check_ollama_status(const SummaryServices& services = {});

struct Command;
// The table's "generate_summary": one summary per recording at a time, in the generation line.
Command generate_summary_command(SummaryServices services = {});

}  // namespace kivo::commands
