// Desktop notifications through libnotify. Showing one is a D-Bus call to the notification
// service; it runs on a thread of its own and the caller waits a bounded time for it.
#include <libnotify/notify.h>

#include <future>
#include <mutex>
#include <thread>

#include "shell/gtk/gtk_shell.h"

namespace kivo::shell {

namespace {

// Turns a blocking call into a bounded one: each notify() starts a detached thread and waits up to
// limit_ for its result.
class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::chrono::milliseconds limit) : limit_(limit) {}

  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
    // Shared by the caller and the thread, since after a timeout the caller has left while the
    // thread still sets the value. The texts are copied for the same reason.
    auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto result = done->get_future();
    std::thread([done, title = std::string(title), body = std::string(body)] {
      done->set_value(show(title, body));
    }).detach();
    // Giving up does not cancel the call: a slow service may still show the message after this
    // error is returned.
    if (result.wait_for(limit_) != std::future_status::ready) {
      return std::unexpected(std::string("the notification service did not answer"));
    }
    return result.get();
  }

 private:
  static std::expected<void, std::string> show(const std::string& title, const std::string& body) {
    static std::once_flag once;
    static bool ready = false;
    // Several notify() threads may arrive together, so call_once lets one initialise while the
    // others wait. A failed result is kept: later calls report the same error without another try.
    std::call_once(once, [] { ready = notify_init("Kivo"); });
    if (!ready) return std::unexpected(std::string("the notification service is not available"));
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) {
      std::string text = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return std::unexpected(text);
    }
    return {};
  }

  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<Notifier> libnotify_notifier(std::chrono::milliseconds limit) {
  return std::make_shared<LibnotifyNotifier>(limit);
}

}  // namespace kivo::shell
