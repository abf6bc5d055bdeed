#pragma once
// Joining recordings that were made in pieces into one, undoing it, and proposing the recording
// that ended shortly before another one.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/merge_suggestion.h"
#include "storage/merging.h"

namespace kivo {
struct AppState;
class AppHandle;
}  // namespace kivo

namespace kivo::commands {

inline constexpr const char* kMergeBusyText = "A merge is already in progress";

// True while a merge runs anywhere in the process: one merge at a time, so a second one never
// works over the first one's staging folder.
std::atomic<bool>& merge_in_progress();

struct MergeServices {
  // The audio work of one merge; default: ffmpeg.
  std::function<std::unique_ptr<AudioOps>()> audio_ops;
  // The folder being recorded, asked once before the merge; default: the state's recorder.
  std::function<std::optional<std::string>()> recording_now;
};

std::expected<std::string, std::string> merge_recordings(const std::shared_ptr<AppState>& state,
                                                         const std::shared_ptr<AppHandle>& app,
                                                         const std::vector<std::string>& dir_names,
                                                         const MergeServices& services = {});
std::expected<void, std::string> unmerge_recording(const std::shared_ptr<AppState>& state, const std::string& dir_name);
std::optional<MergeSuggestion> get_merge_suggestion(const std::shared_ptr<AppState>& state,
                                                    const std::string& dir_name);
std::expected<void, std::string> dismiss_merge_suggestion(const std::shared_ptr<AppState>& state,
                                                          const std::string& dir_name);

}  // namespace kivo::commands
