#pragma once
// The tray menu, the tray icon and the main window's events, and the way out of the program.
// All run on the main thread; each request they make ignores its own failure.
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "app.h"
#include "shell/command_handler.h"
#include "util/json.h"

namespace kivo::shell {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kBarLabel = "recording-bar";

// Window requests by label; each ignores a window that is gone.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual bool exists(std::string_view label) const = 0;
  virtual void show(std::string_view label) = 0;
  virtual void unminimize(std::string_view label) = 0;
  virtual void focus(std::string_view label) = 0;
  virtual void hide(std::string_view label) = 0;
};

// What the handlers do to the application.
class DesktopActions : public WindowOps {
 public:
  virtual void emit_all(std::string_view event, const json::Ordered& payload) = 0;
  virtual void quit() = 0;
};

// Show, unminimise and focus the main window, in this order; nothing when there is none.
void bring_main_forward(WindowOps& windows);

// "toggle_record" sends "tray-toggle-record" (null), "open" brings the main window forward,
// "quit" quits, "status" and any other id do nothing. Ids are compared exactly.
void on_tray_menu_event(DesktopActions& actions, std::string_view id);

// The indicator opens its menu on any click itself; only the middle click comes here.
enum class TrayIconEvent { MiddleClick, Scroll };
void on_tray_icon_event(DesktopActions& actions, TrayIconEvent event);

enum class MainWindowEvent { CloseRequested, Other };
// True when the framework's own handling is to be prevented (a close becomes a hide).
bool on_main_window_event(DesktopActions& actions, MainWindowEvent event);

// Leaving the program. A running recording is stopped as "stop_recording" stops it, and the
// exit waits (bounded) until its captures ended and the WAV files are closed; encoding is left
// to the next start.
struct QuitPlan {
  std::function<std::shared_ptr<AppState>()> state;
  CommandHandler commands;
  std::function<void(std::function<void()>)> run_detached;
  std::function<void(int code)> exit;  // any thread
  std::chrono::milliseconds wait_limit{10000};
};
void quit_application(const QuitPlan& plan);

}  // namespace kivo::shell
