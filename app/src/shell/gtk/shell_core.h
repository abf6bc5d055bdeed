#pragma once
// Inside the GTK shell: the state that its parts share. The bridge (bridge.cpp), the windows
// (windows.cpp), the dialogs (dialogs.cpp), the tray (tray.cpp) and the application handle
// (app_handle.cpp) each work on it; gtk_shell.cpp builds it. Main thread only, except the
// state slot and what the application handle marshals.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/gtk/dialogs.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/windows.h"
#include "shell/navigation.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace kivo::shell {

class MediaServer;

struct GtkShell::Core : std::enable_shared_from_this<GtkShell::Core> {
  ShellOptions options;
  GtkShell* owner = nullptr;
  WebKitWebContext* context = nullptr;
  std::unique_ptr<MediaServer> media;
  WindowTable windows;
  CommandHandler handler;
  std::shared_ptr<DialogMemory> dialogs = std::make_shared<DialogMemory>();
  std::shared_ptr<AppHandle> handle;
  mutable std::mutex state_mutex;
  std::shared_ptr<AppState> state;
  AppIndicator* indicator = nullptr;
  GtkWidget* tray_menu = nullptr;
  GtkWidget* tray_status = nullptr;  // the status line of tray_menu, which owns it
  bool close_handler_installed = false;
  bool quitting = false;

  ~Core();

  std::shared_ptr<AppState> current_state() const {
    std::lock_guard g(state_mutex);
    return state;
  }

  // bridge.cpp: a web view for the window `label`, with its own content manager (the page
  // interface knows its window's label); the manager is returned beside it.
  WebKitWebView* new_view(const std::string& label, WebKitUserContentManager** content);
  void deliver(const std::optional<std::string>& label, std::string_view event, const std::string& payload);
  void handle_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply);
  std::optional<std::string> facility(const ShellWindow& from, const nlohmann::json& msg,
                                      std::function<void(std::string)> answer_later);

  // windows.cpp: a page's window request ({kind: "window", label, op, ...}).
  std::optional<std::string> window_request(const ShellWindow& from, const nlohmann::json& msg);
  // What the shell does when a window went, whoever destroyed it.
  void window_destroyed(const std::string& label);

  // dialogs.cpp: an open or save dialog over the main window; `done` gets the path or nothing.
  void run_dialog(bool save, const nlohmann::json& options,
                  std::function<void(std::optional<std::filesystem::path>)> done);
};

// bridge.cpp: kivo://app/ answered from the page table.
void register_page_scheme(GtkShell::Core& core);

// app_handle.cpp: the handle the commands and threads use; window work goes to the main thread.
std::shared_ptr<AppHandle> make_app_handle(std::weak_ptr<GtkShell::Core> core, const ShellOptions& options,
                                           std::shared_ptr<DialogMemory> dialogs);
bool valid_event_name(std::string_view name);
// Whether `uri` is one of our own pages (kivo://app/...).
bool on_our_page(const char* uri);

// The bridge's answer texts: {"ok": value} and {"error": text}.
std::string json_text(std::string_view s);
inline std::string answer_ok(const std::string& value_json) { return "{\"ok\":" + value_json + "}"; }
// The same around a value's text taken over, which may be long: put in place, not copied.
inline std::string answer_ok(std::string&& value_json) {
  value_json.insert(0, "{\"ok\":");
  value_json += '}';
  return std::move(value_json);
}
inline std::string answer_error(std::string_view text) { return "{\"error\":" + json_text(text) + "}"; }

}  // namespace kivo::shell
