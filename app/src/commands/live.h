#pragma once
// The live transcription commands: whether the live engine and its models are ready, the live
// feed's state and its Share switch, the Ask action, and a recording's two live files.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/answer.h"
#include "commands/records.h"
#include "config.h"
#include "live/engine.h"
#include "live/shared.h"

namespace kivo {
struct AppState;
class AppHandle;
}  // namespace kivo

namespace kivo::commands {

inline constexpr const char* kLiveFeedEvent = "live-feed";
inline constexpr const char* kNoLiveFeed = "No live feed for this call";

// What the commands ask of the live model set-up. Each check may remove a model file whose
// digest is wrong, so a damaged file turns into a missing one.
struct LiveSetupChecks {
  // The engine command over the models root, or none when the engine or the speech model is not ready.
  std::function<std::optional<live::LiveEngineCommand>(const std::filesystem::path& models_root, bool speakers)>
      engine_command;
  // The four speech-model files of the live folder, in order, up to the first that fails.
  std::function<bool(const std::filesystem::path& live_dir)> speech_model_ok;
  std::function<bool(const std::filesystem::path& live_dir)> speaker_model_ok;
  std::function<bool()> engine_installed;
};

// The checks on the files of this installation.
const LiveSetupChecks& installed_live_setup();

// The models folder: `models_dir` when set, else the application data folder.
std::filesystem::path live_models_root(const AppConfig& settings, const AppHandle* app);

// None when live transcription is off or cannot start now.
std::optional<live::LiveEngineCommand> live_engine_command_for_config(
    const AppConfig& settings, const AppHandle* app, const LiveSetupChecks& setup = installed_live_setup());

LiveStatus live_status(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& app,
                       const LiveSetupChecks& setup = installed_live_setup());
LiveFeedState live_feed_state(const std::shared_ptr<AppState>& state);
std::expected<LiveFeedState, std::string> set_live_sharing(const std::shared_ptr<AppState>& state,
                                                           const std::shared_ptr<AppHandle>& app, bool on);
std::expected<live::AskResult, std::string> live_ask(const std::shared_ptr<AppState>& state);
// One JSON value per line that parses; a file that cannot be read gives an empty list.
std::expected<RawJson, std::string> get_live_transcript(const std::shared_ptr<AppState>& state,
                                                        const std::string& dir_name);
std::expected<RawJson, std::string> get_live_steer(const std::shared_ptr<AppState>& state, const std::string& dir_name);

}  // namespace kivo::commands
