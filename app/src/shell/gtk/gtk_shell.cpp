// The shell itself: the web context (page scheme, automation switch, local storage), the media
// server, the shared state slot, the threads it starts and the way out. The bridge, the windows,
// the dialogs, the tray and the application handle live in their own files beside this one.
#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <thread>

#include "shell/gtk/gtk_util.h"
#include "shell/gtk/shell_core.h"
#include "shell/media_server.h"
#include "util/log.h"

namespace kivo::shell {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("kivo_lib"); }

}  // namespace

GtkShell::Core::~Core() {
  windows.clear();
  if (indicator) g_object_unref(indicator);
  if (tray_menu) gtk_widget_destroy(tray_menu);
  if (context) g_object_unref(context);
}

GtkShell::GtkShell(ShellOptions options) : core_(std::make_shared<Core>()) {
  mark_main_thread();
  core_->owner = this;
  // Empty slots get their defaults before the options move into the core, because make_app_handle
  // below already works from core_->options.
  if (!options.launcher) options.launcher = default_uri_launcher();
  if (!options.notifier) options.notifier = libnotify_notifier();
  if (!options.app_data_dir) options.app_data_dir = [] { return kivo::app_data_dir(); };
  if (!options.exit) {
    options.exit = [](int code) {
      // _Exit runs no destructors and no atexit handlers, so buffered log lines and C streams
      // would be lost without these two flushes.
      log::flush();
      std::fflush(nullptr);
      std::_Exit(code);
    };
  }
  core_->options = std::move(options);
  core_->handle = make_app_handle(core_, core_->options, core_->dialogs);
  // A raw pointer is enough, since the core owns the window table; a shared_ptr stored there would
  // keep the core alive forever.
  core_->windows.on_destroyed([core = core_.get()](const std::string& label) { core->window_destroyed(label); });

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitWebsiteDataManager* data = nullptr;
  // With a data folder but no cache folder, both kinds go under the data folder. A cache folder
  // given alone has no effect.
  if (!core_->options.web_data_dir.empty()) {
    data = webkit_website_data_manager_new(
        "base-data-directory", core_->options.web_data_dir.c_str(), "base-cache-directory",
        (core_->options.web_cache_dir.empty() ? core_->options.web_data_dir : core_->options.web_cache_dir).c_str(),
        nullptr);
  }
  core_->context = data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  // The context holds its own reference to the manager, so the one from creation is dropped here.
  if (data) g_object_unref(data);
  G_GNUC_END_IGNORE_DEPRECATIONS
  register_page_scheme(*core_);
  if (core_->options.automation) {
    webkit_web_context_set_automation_allowed(core_->context, TRUE);
    g_signal_connect(core_->context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "kivo");
                       auto v = parse_version_triplet(static_cast<Core*>(data)->options.version);
                       webkit_application_info_set_version(info, v[0], v[1], v[2]);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       // A driver that asks for a new view gets the existing main window's one, or
                       // null when that window is gone.
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          auto* c = static_cast<Core*>(d);
                                          auto* main = c->windows.find(kMainLabel);
                                          return main ? main->view() : nullptr;
                                        }),
                                        data);
                     }),
                     core_.get());
  }

  // The core owns the media server and the server keeps this callback, so a strong capture would
  // be a cycle. The state is looked up at each call because manage_state() fills it only after
  // this constructor; until then the answer is nullopt.
  auto state = [weak = std::weak_ptr<Core>(core_)]() -> std::optional<fs::path> {
    auto c = weak.lock();
    if (!c) return std::nullopt;
    auto s = c->current_state();
    if (!s) return std::nullopt;
    return s->settings.copy().storage_dir;
  };
  if (auto server = MediaServer::start(state)) {
    core_->media = std::move(*server);
  } else {
    logger()->error("The media server did not start: {}", server.error());
  }
}

GtkShell::~GtkShell() {
  core_->owner = this;
  auto core = std::move(core_);
  core->media.reset();
}

void GtkShell::set_command_handler(CommandHandler handler) { core_->handler = std::move(handler); }

MediaServer* GtkShell::media_server() const { return core_->media.get(); }

void GtkShell::deliver(std::optional<std::string> label, std::string_view event, const std::string& payload_json) {
  core_->deliver(label, event, payload_json);
}

std::optional<fs::path> GtkShell::resolve_app_data_dir() { return core_->options.app_data_dir(); }
std::shared_ptr<AppHandle> GtkShell::app_handle() { return core_->handle; }
void GtkShell::manage_state(std::shared_ptr<AppState> state) {
  std::lock_guard g(core_->state_mutex);
  core_->state = std::move(state);
}
std::shared_ptr<AppState> GtkShell::state() const { return core_->current_state(); }

ThreadContext GtkShell::thread_context() {
  // These callbacks go to threads that may outlast the shell, so they hold the core weakly and
  // yield no state once it is gone.
  std::weak_ptr<Core> weak = core_;
  return ThreadContext{core_->handle,
                       [weak]() -> std::shared_ptr<AppState> {
                         auto c = weak.lock();
                         return c ? c->current_state() : nullptr;
                       },
                       [weak] {
                         // The work may wait in the main loop's queue, so it carries the weak
                         // pointer and locks it only when it runs.
                         run_on_main([weak] {
                           if (auto c = weak.lock()) bring_main_forward(*c->owner);
                         });
                       }};
}

std::expected<void, std::string> GtkShell::spawn_detached(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      // An exception that leaves a thread's function ends the process, so everything is caught and
      // logged here. The outer catch is for std::thread's constructor, which throws system_error
      // when no thread can be made.
      try {
        body();
      } catch (const std::exception& e) {
        logger()->error("A long-lived thread ended: {}", e.what());
      } catch (...) {
        logger()->error("A long-lived thread ended");
      }
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("Failed to start a thread: ") + e.what());
  }
}

void GtkShell::emit_all(std::string_view event, const json::Ordered& payload) { core_->handle->emit(event, payload); }

void GtkShell::quit() {
  // A repeated request returns here, so at most one quit sequence runs. The windows are hidden
  // right away, because the plan below allows for a wait, 10000 ms by default.
  if (core_->quitting) return;
  core_->quitting = true;
  core_->windows.for_each([](const ShellWindow& w) { gtk_widget_hide(w.widget()); });
  std::weak_ptr<Core> weak = core_;
  QuitPlan plan;
  plan.state = [this] { return state(); };
  plan.commands = core_->handler;
  plan.run_detached = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  // Whichever thread ends the plan, the exit function runs on the main thread. It is copied into
  // the closure, so it needs nothing from the shell by then.
  plan.exit = [exit = core_->options.exit](int code) { run_on_main([exit, code] { exit(code); }); };
  plan.wait_limit = core_->options.quit_wait;
  quit_application(plan);
}

}  // namespace kivo::shell
