/*
 * Asks whether a newer release exists and shows a test notification. Both hand the work to an
 * object of the application and turn its failure into an error text for the page.
 */
#include "commands/updates.h"

#include <exception>

#include "app.h"
#include "app_handle.h"
#include "commands/services.h"
#include "commands/table.h"

namespace kivo::commands {

std::expected<std::optional<json::Ordered>, std::string> check_for_updates(const std::shared_ptr<AppState>& state,
                                                                           std::optional<bool> force) {
  // Tested before the service is looked for, so switched-off checks answer null even where there
  // is no update service.
  if (!state->settings.copy().update_check_enabled) return std::optional<json::Ordered>{};
  // The command runs on the pool, so the blocking check runs right here, with no lock held.
  if (!state->update_check) return std::unexpected(std::string(kNoUpdateCheckText));
  try {
    // An absent `force` counts as false. A std::exception thrown by the check becomes an error
    // text instead of leaving the command.
    return state->update_check->check_for_update(force.value_or(false));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("update check join: ") + e.what());
  }
}

std::expected<void, std::string> test_notification(const std::shared_ptr<AppHandle>& app) {
  auto shown = app->notify(kTestNotificationTitle, kTestNotificationBody);
  if (!shown) return std::unexpected("Notification failed: " + shown.error());
  return {};
}

void register_update_commands(Table& table) {
  table.add(blocking_command("check_for_updates", &check_for_updates, state(), optional_boolean("force")));
  table.add(async_command("test_notification", &test_notification, app_handle()));
}

}  // namespace kivo::commands
