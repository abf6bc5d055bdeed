#pragma once
// Asking whether a newer release exists, and a test notification that shows whether
// notifications reach the desktop.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "util/json.h"

namespace kivo {
struct AppState;
class AppHandle;
}  // namespace kivo

namespace kivo::commands {

inline constexpr const char* kTestNotificationTitle = "Kivo Test";
inline constexpr const char* kTestNotificationBody = "If you can see this, notifications are working!";
inline constexpr const char* kNoUpdateCheckText = "The update check is not available";

// Null without any check when update checks are switched off, whatever `force` says.
std::expected<std::optional<json::Ordered>, std::string> check_for_updates(const std::shared_ptr<AppState>& state,
                                                                           std::optional<bool> force);
std::expected<void, std::string> test_notification(const std::shared_ptr<AppHandle>& app);

}  // namespace kivo::commands
