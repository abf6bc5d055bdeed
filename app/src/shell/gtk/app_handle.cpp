// The application handle that commands and threads hold, the main-thread hand-over, and the
// desktop's default URI handler.
#include <gtk/gtk.h>

#include <atomic>
#include <future>
#include <thread>

#include "shell/gtk/shell_core.h"
#include "util/log.h"

namespace kivo::shell {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("kivo_lib"); }

// Holds the id of no thread until mark_main_thread runs; until then run_on_main queues every call.
// Atomic because other threads read it.
std::atomic<std::thread::id> g_main_thread{};

class GioLauncher final : public UriLauncher {
 public:
  std::expected<void, std::string> launch(const std::string& uri) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      // The message is copied before g_error_free releases it.
      std::string text = error ? error->message : "no handler";
      if (error) g_error_free(error);
      return std::unexpected(text);
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<UriLauncher> default_uri_launcher() { return std::make_shared<GioLauncher>(); }

// Null counts as not ours, so callers can pass on a URI that may be missing.
bool on_our_page(const char* uri) { return uri && is_our_page(uri); }

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // Read as unsigned char because std::isalnum is undefined for negative values, which bytes above
  // 127 can be where char is signed.
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

// Returns a quoted and escaped JSON string. Invalid UTF-8 is replaced by U+FFFD; the default
// handler would throw instead.
std::string json_text(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }

// On the main thread fn finishes before this returns, ahead of tasks already queued, and its
// exceptions reach the caller. From another thread it is queued and nobody waits for it.
void run_on_main(std::function<void()> fn) {
  if (std::this_thread::get_id() == g_main_thread.load()) {
    fn();
    return;
  }
  post_to_main(std::move(fn));
}

void post_to_main(std::function<void()> fn) {
  // GLib carries only a plain function pointer and a void pointer, so the callable moves to the
  // heap; the destroy callback below deletes it once the source is removed.
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        // An exception must not unwind through GLib's C frames, so it is logged here.
        try {
          (*static_cast<std::function<void()>*>(p))();
        } catch (const std::exception& e) {
          logger()->error("Main-thread task failed: {}", e.what());
        }
        // Makes the task run once; keeping the source would run it again on every turn of the
        // loop.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

namespace {

// The application handle: thread-safe; window work is marshalled to the main thread.
class GtkAppHandle final : public AppHandle {
 public:
  // The core is held weakly, so a handle kept by a command or thread does not prolong its life.
  // Tasks lock it on the main thread and do nothing if it is gone.
  GtkAppHandle(std::weak_ptr<GtkShell::Core> core, const ShellOptions& options, std::shared_ptr<DialogMemory> dialogs)
      : core_(std::move(core)),
        launcher_(options.launcher),
        notifier_(options.notifier),
        app_data_(options.app_data_dir),
        dialogs_(std::move(dialogs)) {}

  void emit(std::string_view event, const json::Ordered& payload) override { send(std::nullopt, event, payload); }
  void emit_to(std::string_view label, std::string_view event, const json::Ordered& payload) override {
    send(std::string(label), event, payload);
  }
  std::optional<fs::path> app_data_dir() const override { return app_data_ ? app_data_() : std::nullopt; }
  std::expected<void, std::string> open_path(const fs::path& path) override {
    GError* error = nullptr;
    // Fails for a relative path and escapes what a URI cannot hold, so a space becomes %20. The
    // returned string is ours to free with g_free.
    char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
      std::string text = error ? error->message : "not an absolute path";
      if (error) g_error_free(error);
      return std::unexpected(text);
    }
    std::string u(uri);
    g_free(uri);
    return launcher_->launch(u);
  }
  std::expected<void, std::string> open_url(std::string_view url) override {
    if (!external_scheme_allowed(url)) return std::unexpected("Not opened: only http, https, mailto and tel addresses");
    return launcher_->launch(std::string(url));
  }
  std::optional<fs::path> pick_folder(const fs::path& start) override {
    // Waiting below would block the very loop that has to show the dialog and deliver its answer.
    if (std::this_thread::get_id() == g_main_thread.load()) {
      logger()->error("A folder dialog was asked for on the main thread; it would never answer");
      return std::nullopt;
    }
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto done = std::make_shared<std::promise<std::optional<fs::path>>>();
    auto result = done->get_future();
    nlohmann::json options = {{"directory", true}, {"defaultPath", start.string()}};
    run_on_main([weak = core_, options, done] {
      auto core = weak.lock();
      // The promise must be fulfilled here too: this function still holds a reference to it, so
      // the waiting thread would otherwise never wake.
      if (!core) return done->set_value(std::nullopt);
      core->run_dialog(false, options, [done](std::optional<fs::path> p) { done->set_value(std::move(p)); });
    });
    // Blocks the calling thread until the dialog's callback supplies a folder or nothing.
    return result.get();
  }
  bool dialog_returned(const fs::path& path) const override { return dialogs_->contains(path); }
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
    if (!notifier_) return std::unexpected(std::string("no notification service"));
    return notifier_->notify(title, body);
  }
  void detection_changed(bool enabled) override {
    // The text is made on the calling thread, but the widget is touched only on the main one,
    // where the tray item may also be absent.
    post_to_main([weak = core_, text = tray_status_text(enabled)] {
      auto core = weak.lock();
      if (core && core->tray_status) gtk_menu_item_set_label(GTK_MENU_ITEM(core->tray_status), text.c_str());
    });
  }

 private:
  void send(std::optional<std::string> label, std::string_view event, const json::Ordered& payload) {
    // Refusals here and below are only logged; emit and emit_to return nothing, so the sender is
    // not told.
    if (!valid_event_name(event)) {
      logger()->warn("Event name refused: {}", event);
      return;
    }
    // Serialised before queuing, so the task owns its text and the caller may change or destroy
    // the payload as soon as this returns.
    auto text = json::write_compact(payload);
    if (!text) {
      logger()->warn("Event {} not sent: {}", event, text.error());
      return;
    }
    // Queued also from the main thread, so events arrive in the order they were sent.
    post_to_main([weak = core_, label = std::move(label), event = std::string(event), text = std::move(*text)] {
      // Without a label the event goes to every window showing our page; with one, only to windows
      // of that label.
      if (auto core = weak.lock()) core->deliver(label, event, text);
    });
  }

  std::weak_ptr<GtkShell::Core> core_;
  std::shared_ptr<UriLauncher> launcher_;
  std::shared_ptr<Notifier> notifier_;
  std::function<std::optional<fs::path>()> app_data_;
  std::shared_ptr<DialogMemory> dialogs_;
};

}  // namespace

std::shared_ptr<AppHandle> make_app_handle(std::weak_ptr<GtkShell::Core> core, const ShellOptions& options,
                                           std::shared_ptr<DialogMemory> dialogs) {
  return std::make_shared<GtkAppHandle>(std::move(core), options, std::move(dialogs));
}

}  // namespace kivo::shell
