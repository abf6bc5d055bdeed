#pragma once
// The GTK + WebKitGTK host: the two windows by label, the page scheme kivo://app/, the command
// bridge, events to the pages, the page-side facilities, the tray, the loopback media server,
// dialogs, notifications and the opener. Everything here runs on the GTK main thread, except
// what the application handle marshals there. Its parts: bridge.cpp, windows.cpp, dialogs.cpp,
// tray.cpp, app_handle.cpp, around the shared core of shell_core.h.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle.h"
#include "shell/assets.h"
#include "shell/command_handler.h"
#include "shell/handlers.h"
#include "shell/navigation.h"
#include "shell/setup.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace kivo::shell {

class MediaServer;

// Hands a URI to the desktop's default handler (browser, mail program, file manager).
class UriLauncher {
 public:
  virtual ~UriLauncher() = default;
  virtual std::expected<void, std::string> launch(const std::string& uri) = 0;
};
std::shared_ptr<UriLauncher> default_uri_launcher();

// Desktop notifications (libnotify in the application).
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual std::expected<void, std::string> notify(std::string_view title, std::string_view body) = 0;
};
std::shared_ptr<Notifier> libnotify_notifier(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

struct ShellOptions {
  std::shared_ptr<const PageAssets> assets;
  std::shared_ptr<UriLauncher> launcher;  // default: the desktop's
  std::shared_ptr<Notifier> notifier;     // default: libnotify
  // Where the webviews keep local storage and caches; empty: WebKit's own choice.
  std::filesystem::path web_data_dir;
  std::filesystem::path web_cache_dir;
  std::function<std::optional<std::filesystem::path>()> app_data_dir;  // default: kivo::app_data_dir
  bool automation = false;
  bool console_to_stdout = false;  // page console messages on standard output (tests)
  std::string version;
  // The end of "Quit Kivo": default flushes the log and ends the process with the code.
  std::function<void(int)> exit;
  std::chrono::milliseconds quit_wait{10000};
  // Hands each new window to the GtkApplication (which then lives while a window does).
  std::function<void(GtkWindow*)> adopt_window;
};

class GtkShell final : public ShellHost, public DesktopActions {
 public:
  // After gtk_init, on the main thread. Builds the web context and the media server.
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void set_command_handler(CommandHandler handler);
  // "main": 1000 x 700, at least 800 x 600, titled "Kivo", hidden until its page is shown.
  void create_main_window();
  // Loads kivo://app/index.html into the main window and shows it.
  void show_main_page();
  // "recording-bar": undecorated, above others, not in the taskbar, transparent, 360 x 96 at
  // first and afterwards the size its page asks for.
  std::expected<void, std::string> create_bar_window(std::string_view page = "recording-bar.html");
  // Destroys the window; every window, however destroyed, leaves the table at once. When the
  // bar goes (also by the window manager) the main window comes back.
  void destroy_window(std::string_view label);

  WebKitWebView* view(std::string_view label) const;
  GtkWindow* window(std::string_view label) const;
  MediaServer* media_server() const;
  // Emits to every window / one window from the main thread (the handle does it from any).
  void deliver(std::optional<std::string> label, std::string_view event, const std::string& payload_json);

  // ShellHost
  std::optional<std::filesystem::path> resolve_app_data_dir() override;
  std::shared_ptr<AppHandle> app_handle() override;
  void manage_state(std::shared_ptr<AppState> state) override;
  std::shared_ptr<AppState> state() const override;
  ThreadContext thread_context() override;
  std::expected<void, std::string> spawn_detached(std::function<void()> body) override;
  std::expected<void, std::string> build_tray(std::string_view id, const std::vector<TrayRow>& rows,
                                              std::string_view tooltip) override;
  bool install_main_window_handler() override;

  // DesktopActions
  bool exists(std::string_view label) const override;
  void show(std::string_view label) override;
  void unminimize(std::string_view label) override;
  void focus(std::string_view label) override;
  void hide(std::string_view label) override;
  void emit_all(std::string_view event, const json::Ordered& payload) override;
  void quit() override;

  // The tray's own menu handler, for tests that have no status-notifier host.
  void activate_tray_item(std::string_view id);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// Runs `fn` on the GTK main thread: at once when called there, else from the main loop.
void run_on_main(std::function<void()> fn);
// Queues `fn` for the GTK main loop, also when called on the main thread.
void post_to_main(std::function<void()> fn);
// Marks the calling thread as the GTK main thread (GtkShell does it).
void mark_main_thread();

}  // namespace kivo::shell
