// The test notification through the real libnotify to the notification daemon of the headless
// desktop, read back from the daemon's history.
#include <gtest/gtest.h>

#include <thread>

#include "app_handle.h"
#include "commands/updates.h"
#include "platform/process.h"
#include "shell/gtk/gtk_shell.h"

namespace kivo::shell {
namespace {

using namespace std::chrono_literals;

// Only notifications are real here; nothing else is asked of the handle.
class NotifyingHandle final : public AppHandle {
 public:
  void emit(std::string_view, const json::Ordered&) override {}
  void emit_to(std::string_view, std::string_view, const json::Ordered&) override {}
  std::optional<std::filesystem::path> app_data_dir() const override { return std::nullopt; }
  std::expected<void, std::string> open_path(const std::filesystem::path&) override { return {}; }
  std::expected<void, std::string> open_url(std::string_view) override { return {}; }
  std::optional<std::filesystem::path> pick_folder(const std::filesystem::path&) override { return std::nullopt; }
  bool dialog_returned(const std::filesystem::path&) const override { return false; }
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
    return notifier_->notify(title, body);
  }

 private:
  std::shared_ptr<Notifier> notifier_ = libnotify_notifier();
};

std::string dunstctl(std::vector<std::string> args) {
  auto out = platform::run_collect({"dunstctl", std::move(args)}, 10s, false);
  return out ? out->stdout_data : std::string();
}

TEST(TestNotification, ReachesTheDesktopsNotificationDaemonWithItsTexts) {
  ASSERT_TRUE(commands::test_notification(std::make_shared<NotifyingHandle>()));
  // Closing moves what is shown into the history, where it can be read.
  std::string history;
  for (int i = 0; i < 50 && history.find("Kivo Test") == std::string::npos; ++i) {
    dunstctl({"close-all"});
    history = dunstctl({"history"});
    if (history.find("Kivo Test") == std::string::npos) std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(history.find("Kivo Test"), std::string::npos) << history;
  EXPECT_NE(history.find("If you can see this, notifications are working!"), std::string::npos);
}

}  // namespace
}  // namespace kivo::shell
