#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "shell/gtk/gtk_util.h"
#include "shell/gtk/page_api.h"
#include "shell/media_server.h"
#include "shell/ollama_pull.h"
#include "util/log.h"

namespace kivo::shell {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("kivo_lib"); }

std::atomic<std::thread::id> g_main_thread{};

bool on_our_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u == kPageOrigin || u.starts_with(std::string(kPageOrigin) + "/");
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

std::string json_text(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string answer_ok(const std::string& value_json) { return "{\"ok\":" + value_json + "}"; }
std::string answer_error(std::string_view text) { return "{\"error\":" + json_text(text) + "}"; }

}  // namespace

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }

void run_on_main(std::function<void()> fn) {
  if (std::this_thread::get_id() == g_main_thread.load()) {
    fn();
    return;
  }
  post_to_main(std::move(fn));
}

void post_to_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(p))();
        } catch (const std::exception& e) {
          logger()->error("Main-thread task failed: {}", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool external_scheme_allowed(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme(uri.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "http" || scheme == "https") return uri.substr(colon + 1).starts_with("//");
  return scheme == "mailto" || scheme == "tel";
}

namespace {

class GioLauncher final : public UriLauncher {
 public:
  std::expected<void, std::string> launch(const std::string& uri) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "no handler";
      if (error) g_error_free(error);
      return std::unexpected(text);
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<UriLauncher> default_uri_launcher() { return std::make_shared<GioLauncher>(); }

// ---------------------------------------------------------------------------------------------

struct WindowEntry {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

// Paths that this run's own dialogs returned; only those may come back from a page.
struct DialogMemory {
  mutable std::mutex mutex;
  std::set<fs::path> paths;
  void remember(const fs::path& p) {
    std::lock_guard g(mutex);
    paths.insert(p.lexically_normal());
  }
  bool contains(const fs::path& p) const {
    std::lock_guard g(mutex);
    return paths.contains(p.lexically_normal());
  }
};

class GtkAppHandle;

struct GtkShell::Core : std::enable_shared_from_this<GtkShell::Core> {
  ShellOptions options;
  GtkShell* owner = nullptr;
  WebKitWebContext* context = nullptr;
  std::unique_ptr<MediaServer> media;
  std::map<std::string, WindowEntry, std::less<>> windows;
  CommandHandler handler;
  std::shared_ptr<DialogMemory> dialogs = std::make_shared<DialogMemory>();
  std::shared_ptr<GtkAppHandle> handle;
  mutable std::mutex state_mutex;
  std::shared_ptr<AppState> state;
  AppIndicator* indicator = nullptr;
  GtkWidget* tray_menu = nullptr;
  bool close_handler_installed = false;
  bool quitting = false;

  ~Core();

  WindowEntry* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
  const WindowEntry* find_by_content(WebKitUserContentManager* ucm) const {
    for (const auto& [l, w] : windows) {
      if (w.content == ucm) return &w;
    }
    return nullptr;
  }
  // Makes the view of a window entry, with its own content manager (the page interface knows
  // its window's label).
  void new_view(WindowEntry& w);
  void deliver(const std::optional<std::string>& label, std::string_view event, const std::string& payload);
  void handle_message(WebKitUserContentManager* ucm, JSCValue* value, WebKitScriptMessageReply* reply);
  std::optional<std::string> facility(const WindowEntry& from, const nlohmann::json& msg,
                                      std::function<void(std::string)> answer_later);
  std::optional<std::string> window_request(const WindowEntry& from, const nlohmann::json& msg);
  void run_dialog(bool save, const nlohmann::json& options, std::function<void(std::optional<fs::path>)> done);
};

// The application handle: thread-safe; window work is marshalled to the main thread.
class GtkAppHandle final : public AppHandle {
 public:
  GtkAppHandle(std::weak_ptr<GtkShell::Core> core, ShellOptions* options, std::shared_ptr<DialogMemory> dialogs)
      : core_(std::move(core)),
        launcher_(options->launcher),
        notifier_(options->notifier),
        app_data_(options->app_data_dir),
        dialogs_(std::move(dialogs)) {}

  void emit(std::string_view event, const json::Ordered& payload) override { send(std::nullopt, event, payload); }
  void emit_to(std::string_view label, std::string_view event, const json::Ordered& payload) override {
    send(std::string(label), event, payload);
  }
  std::optional<fs::path> app_data_dir() const override { return app_data_ ? app_data_() : std::nullopt; }
  std::expected<void, std::string> open_path(const fs::path& path) override {
    GError* error = nullptr;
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
    if (std::this_thread::get_id() == g_main_thread.load()) {
      logger()->error("A folder dialog was asked for on the main thread; it would never answer");
      return std::nullopt;
    }
    auto done = std::make_shared<std::promise<std::optional<fs::path>>>();
    auto result = done->get_future();
    nlohmann::json options = {{"directory", true}, {"defaultPath", start.string()}};
    run_on_main([weak = core_, options, done] {
      auto core = weak.lock();
      if (!core) return done->set_value(std::nullopt);
      core->run_dialog(false, options, [done](std::optional<fs::path> p) { done->set_value(std::move(p)); });
    });
    return result.get();
  }
  bool dialog_returned(const fs::path& path) const override { return dialogs_->contains(path); }
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
    if (!notifier_) return std::unexpected(std::string("no notification service"));
    return notifier_->notify(title, body);
  }

 private:
  void send(std::optional<std::string> label, std::string_view event, const json::Ordered& payload) {
    if (!valid_event_name(event)) {
      logger()->warn("Event name refused: {}", event);
      return;
    }
    auto text = json::write_compact(payload);
    if (!text) {
      logger()->warn("Event {} not sent: {}", event, text.error());
      return;
    }
    // Queued also from the main thread, so events arrive in the order they were sent.
    post_to_main([weak = core_, label = std::move(label), event = std::string(event), text = std::move(*text)] {
      if (auto core = weak.lock()) core->deliver(label, event, text);
    });
  }

  std::weak_ptr<GtkShell::Core> core_;
  std::shared_ptr<UriLauncher> launcher_;
  std::shared_ptr<Notifier> notifier_;
  std::function<std::optional<fs::path>()> app_data_;
  std::shared_ptr<DialogMemory> dialogs_;
};

// ---------------------------------------------------------------------------------------------
// Page scheme, navigation policy, messages.

namespace {

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<GtkShell::Core*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const PageFile* file = nullptr;
  if (on_our_page(uri) && core->options.assets) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    file = core->options.assets->lookup(path ? path : "/");
  }
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes live as long as the table, which outlives every view.
  GBytes* bytes = g_bytes_new_static(file->bytes.data(), file->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* core = static_cast<GtkShell::Core*>(data);
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  const bool modified = modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && on_our_page(uri) && !modified) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Anything that would leave our pages: web, mail and telephone links go to their default
  // handler; the view stays where it is.
  if (uri && external_scheme_allowed(uri)) {
    if (auto r = core->options.launcher->launch(uri); !r) logger()->warn("Could not open a link: {}", r.error());
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_message(WebKitUserContentManager* ucm, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<GtkShell::Core*>(data)->handle_message(ucm, value, reply);
  return TRUE;
}

void on_view_close(WebKitWebView* view, gpointer data) {
  auto* core = static_cast<GtkShell::Core*>(data);
  for (auto& [label, w] : core->windows) {
    if (w.view == view) {
      std::string l = label;
      run_on_main([weak = core->weak_from_this(), l] {
        if (auto c = weak.lock()) c->owner->destroy_window(l);
      });
      return;
    }
  }
}

gboolean on_main_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* core = static_cast<GtkShell::Core*>(data);
  if (!core->close_handler_installed) return FALSE;
  return on_main_window_event(*core->owner, MainWindowEvent::CloseRequested) ? TRUE : FALSE;
}

}  // namespace

void GtkShell::Core::new_view(WindowEntry& w) {
  const std::string& label = w.label;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "kivo", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::kivo", G_CALLBACK(on_message), this);
  const char* allow[] = {"kivo://app/*", nullptr};
  std::string script = page_api_script(label, media ? media->base_url() : "", options.version);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, user_script);
  webkit_user_script_unref(user_script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.console_to_stdout);
  webkit_settings_set_enable_developer_extras(settings, options.automation);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                            "settings", settings, "is-controlled-by-automation",
                                            options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);  // the view holds it
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  if (options.automation) g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
  w.view = view;
  w.content = ucm;
}

void GtkShell::Core::deliver(const std::optional<std::string>& label, std::string_view event,
                             const std::string& payload) {
  const std::string script =
      "window.__KIVO__&&window.__KIVO__.__dispatch(" + json_text(event) + "," + payload + ");";
  for (auto& [l, w] : windows) {
    if (label && l != *label) continue;
    if (!w.view || !on_our_page(webkit_web_view_get_uri(w.view))) continue;
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

namespace {

// A reply kept until its answer comes; answered only while the view still shows our page.
struct PendingReply {
  PendingReply(std::weak_ptr<GtkShell::Core> c, std::string l, WebKitWebView* v, WebKitScriptMessageReply* r,
               JSCContext* ctx)
      : core(std::move(c)),
        label(std::move(l)),
        view(v),
        reply(webkit_script_message_reply_ref(r)),
        context(JSC_CONTEXT(g_object_ref(ctx))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  std::weak_ptr<GtkShell::Core> core;
  std::string label;
  WebKitWebView* view;
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  void answer(const std::string& json) {
    auto c = core.lock();
    const WindowEntry* w = c ? c->find(label) : nullptr;
    if (w && w->view == view && on_our_page(webkit_web_view_get_uri(view))) {
      JSCValue* value = jsc_value_new_from_json(context, json.c_str());
      if (value) {
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, "unreadable answer");
      }
    }
  }
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

}  // namespace

void GtkShell::Core::handle_message(WebKitUserContentManager* ucm, JSCValue* value, WebKitScriptMessageReply* reply) {
  const WindowEntry* from = find_by_content(ucm);
  // Only our own pages are answered; a view that shows anything else gets nothing.
  if (!from || !on_our_page(webkit_web_view_get_uri(from->view))) {
    logger()->warn("A message from a page that is not ours was dropped");
    return;
  }
  auto pending =
      std::make_shared<PendingReply>(weak_from_this(), from->label, from->view, reply, jsc_value_get_context(value));
  auto later = [pending](std::string json) {
    run_on_main([pending, json = std::move(json)] { pending->answer(json); });
  };

  nlohmann::json msg;
  {
    char* text = jsc_value_to_json(value, 0);
    msg = nlohmann::json::parse(text ? text : "null", nullptr, false);
    g_free(text);
  }
  if (!msg.is_object() || !msg.contains("kind") || !msg["kind"].is_string()) {
    pending->answer(answer_error("malformed message"));
    return;
  }
  const std::string kind = msg["kind"];
  if (kind == "invoke") {
    if (!msg.contains("cmd") || !msg["cmd"].is_string()) return pending->answer(answer_error("malformed message"));
    const std::string name = msg["cmd"];
    const std::string args = msg.contains("args") ? msg["args"].dump() : "{}";
    bool handled = handler && handler(name, args, [later](std::expected<std::string, std::string> r) {
                     later(r ? answer_ok(*r) : answer_error(r.error()));
                   });
    if (!handled) pending->answer(answer_error(commands::command_not_found_text(name)));
    return;
  }
  if (auto now = facility(*from, msg, later)) pending->answer(*now);
}

std::optional<std::string> GtkShell::Core::facility(const WindowEntry& from, const nlohmann::json& msg,
                                                    std::function<void(std::string)> later) {
  const std::string kind = msg["kind"];
  auto str = [&](const char* key) -> std::string {
    return msg.contains(key) && msg[key].is_string() ? msg[key].get<std::string>() : std::string();
  };
  auto payload = [&]() { return msg.contains("payload") ? msg["payload"].dump() : std::string("null"); };
  if (kind == "emit" || kind == "emit_to") {
    std::string event = str("event");
    if (!valid_event_name(event)) return answer_error("Event name refused: " + event);
    std::optional<std::string> label;
    if (kind == "emit_to") label = str("label");
    std::string text = payload();
    // Later, so that a page hears its own event after its call returned, as from the back end.
    post_to_main([weak = weak_from_this(), label, event, text] {
      if (auto c = weak.lock()) c->deliver(label, event, text);
    });
    return answer_ok("null");
  }
  if (kind == "window") return window_request(from, msg);
  if (kind == "open_url") {
    auto r = handle->open_url(str("url"));
    return r ? answer_ok("null") : answer_error(r.error());
  }
  if (kind == "dialog") {
    const bool save = str("op") == "save";
    nlohmann::json options = msg.contains("options") && msg["options"].is_object() ? msg["options"] : nlohmann::json::object();
    run_dialog(save, options, [later](std::optional<fs::path> p) {
      later(answer_ok(p ? json_text(p->string()) : std::string("null")));
    });
    return std::nullopt;
  }
  if (kind == "notify") {
    // libnotify waits on the notification service: off the main thread.
    std::thread([handle = handle, title = str("title"), body = str("body"), later] {
      auto r = handle->notify(title, body);
      later(r ? answer_ok("null") : answer_error(r.error()));
    }).detach();
    return std::nullopt;
  }
  if (kind == "ollama_pull") {
    // The server answers only once the whole model is on disk: off the main thread.
    std::thread([model = str("model"), later] {
      auto r = pull_ollama_model({}, model);
      later(r ? answer_ok(std::to_string(*r)) : answer_error(r.error()));
    }).detach();
    return std::nullopt;
  }
  return answer_error("Unknown request: " + kind);
}

std::optional<std::string> GtkShell::Core::window_request(const WindowEntry& from, const nlohmann::json& msg) {
  const std::string label = msg.contains("label") && msg["label"].is_string() ? msg["label"].get<std::string>() : from.label;
  const std::string op = msg.contains("op") && msg["op"].is_string() ? msg["op"].get<std::string>() : "";
  if (op == "exists") return answer_ok(find(label) ? "true" : "false");
  if (op == "create") {
    // Pages may open the recording bar, on its own page, and nothing else.
    std::string url = msg.contains("url") && msg["url"].is_string() ? msg["url"].get<std::string>() : "";
    if (label != kBarLabel) return answer_error("Only the window recording-bar can be created");
    if (url != "recording-bar.html" && url != "/recording-bar.html" && url != "kivo://app/recording-bar.html") {
      return answer_error("The recording bar shows recording-bar.html only");
    }
    auto made = owner->create_bar_window();
    return made ? answer_ok("null") : answer_error(made.error());
  }
  WindowEntry* w = find(label);
  if (!w) return answer_error("window not found: " + label);
  GtkWindow* win = GTK_WINDOW(w->window);
  if (op == "minimize") {
    gtk_window_iconify(win);
  } else if (op == "unminimize") {
    gtk_window_deiconify(win);
  } else if (op == "show") {
    gtk_widget_show(w->window);
  } else if (op == "hide") {
    gtk_widget_hide(w->window);
  } else if (op == "focus") {
    gtk_window_present(win);
  } else if (op == "set_size") {
    auto dim = [&](const char* k) {
      return msg.contains(k) && msg[k].is_number() ? static_cast<int>(std::lround(msg[k].get<double>())) : -1;
    };
    int width = dim("width"), height = dim("height");
    if (width <= 0 || height <= 0 || width > 10000 || height > 10000) return answer_error("invalid window size");
    if (!gtk_window_get_resizable(win)) gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
    gtk_window_resize(win, width, height);
  } else if (op == "destroy") {
    if (label == kMainLabel) return answer_error("The main window stays for the whole run");
    owner->destroy_window(label);
  } else if (op == "start_drag") {
    GdkDisplay* display = gtk_widget_get_display(w->window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
  } else {
    return answer_error("Unknown window request: " + op);
  }
  return answer_ok("null");
}

void GtkShell::Core::run_dialog(bool save, const nlohmann::json& options,
                                std::function<void(std::optional<fs::path>)> done) {
  const bool directory = !save && options.value("directory", false);
  GtkWindow* parent = nullptr;
  if (auto* main = find(kMainLabel); main && gtk_widget_get_visible(main->window)) parent = GTK_WINDOW(main->window);
  std::string title = options.contains("title") && options["title"].is_string() ? options["title"].get<std::string>()
                      : save                                                   ? "Save"
                      : directory                                              ? "Choose a folder"
                                                                               : "Open";
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), parent,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE
           : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN),
      nullptr, nullptr);
  auto* fc = GTK_FILE_CHOOSER(chooser);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
    fs::path p = options["defaultPath"].get<std::string>();
    if (save) {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    } else {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    }
  }
  if (options.contains("filters") && options["filters"].is_array()) {
    for (const auto& f : options["filters"]) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
      if (f.contains("extensions") && f["extensions"].is_array()) {
        for (const auto& e : f["extensions"]) {
          if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        }
      }
      gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
    }
  }
  struct Waiting {
    std::function<void(std::optional<fs::path>)> done;
    std::shared_ptr<DialogMemory> memory;
  };
  auto* waiting = new Waiting{std::move(done), dialogs};
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* w = static_cast<Waiting*>(data);
        std::optional<fs::path> picked;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            picked = fs::path(name);
            g_free(name);
            w->memory->remember(*picked);
          }
        }
        auto done = std::move(w->done);
        w->done = nullptr;
        g_object_unref(dialog);
        if (done) done(std::move(picked));
      }),
      waiting, [](gpointer data, GClosure*) { delete static_cast<Waiting*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

GtkShell::Core::~Core() {
  for (auto& [label, w] : windows) {
    if (w.window) gtk_widget_destroy(w.window);
  }
  windows.clear();
  if (indicator) g_object_unref(indicator);
  if (tray_menu) gtk_widget_destroy(tray_menu);
  if (context) g_object_unref(context);
}

// ---------------------------------------------------------------------------------------------

GtkShell::GtkShell(ShellOptions options) : core_(std::make_shared<Core>()) {
  mark_main_thread();
  core_->owner = this;
  if (!options.launcher) options.launcher = default_uri_launcher();
  if (!options.notifier) options.notifier = libnotify_notifier();
  if (!options.app_data_dir) options.app_data_dir = [] { return kivo::app_data_dir(); };
  if (!options.exit) {
    options.exit = [](int code) {
      log::flush();
      std::fflush(nullptr);
      std::_Exit(code);
    };
  }
  core_->options = std::move(options);
  core_->handle = std::make_shared<GtkAppHandle>(core_, &core_->options, core_->dialogs);

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitWebsiteDataManager* data = nullptr;
  if (!core_->options.web_data_dir.empty()) {
    data = webkit_website_data_manager_new("base-data-directory", core_->options.web_data_dir.c_str(),
                                           "base-cache-directory",
                                           (core_->options.web_cache_dir.empty() ? core_->options.web_data_dir
                                                                                 : core_->options.web_cache_dir)
                                               .c_str(),
                                           nullptr);
  }
  core_->context = data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  if (data) g_object_unref(data);
  G_GNUC_END_IGNORE_DEPRECATIONS
  webkit_web_context_register_uri_scheme(core_->context, "kivo", on_page_request, core_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kivo");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kivo");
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
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          auto* c = static_cast<Core*>(d);
                                          auto* main = c->find(kMainLabel);
                                          return main ? main->view : nullptr;
                                        }),
                                        data);
                     }),
                     core_.get());
  }

  auto state = [weak = std::weak_ptr<Core>(core_)]() -> std::optional<fs::path> {
    auto c = weak.lock();
    if (!c) return std::nullopt;
    std::shared_ptr<AppState> s;
    {
      std::lock_guard g(c->state_mutex);
      s = c->state;
    }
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

void GtkShell::create_main_window() {
  if (core_->find(kMainLabel)) return;
  WindowEntry w;
  w.label = kMainLabel;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), "Kivo");
  gtk_window_set_default_size(GTK_WINDOW(w.window), 1000, 700);
  GdkGeometry hints{};
  hints.min_width = 800;
  hints.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_role(GTK_WINDOW(w.window), "main");
  core_->new_view(w);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_main_delete), core_.get());
  if (core_->options.adopt_window) core_->options.adopt_window(GTK_WINDOW(w.window));
  core_->windows.emplace(w.label, w);
}

void GtkShell::show_main_page() {
  auto* w = core_->find(kMainLabel);
  if (!w) return;
  webkit_web_view_load_uri(w->view, "kivo://app/index.html");
  gtk_widget_show_all(w->window);
  gtk_window_present(GTK_WINDOW(w->window));
}

std::expected<void, std::string> GtkShell::create_bar_window(std::string_view page) {
  if (core_->find(kBarLabel)) return std::unexpected(std::string("a window labelled recording-bar already exists"));
  WindowEntry w;
  w.label = kBarLabel;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w.window);
  gtk_window_set_title(win, "Kivo Recording");
  gtk_window_set_role(win, "recording-bar");
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_window_set_resizable(win, FALSE);
  gtk_window_set_default_size(win, 360, 96);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w.window))) {
    gtk_widget_set_visual(w.window, rgba);
  }
  gtk_widget_set_app_paintable(w.window, TRUE);
  core_->new_view(w);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(w.view, &clear);
  gtk_widget_set_size_request(GTK_WIDGET(w.view), 360, 96);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  if (core_->options.adopt_window) core_->options.adopt_window(win);
  core_->windows.emplace(w.label, w);
  std::string uri = std::string(kPageOrigin) + "/" + std::string(page.starts_with('/') ? page.substr(1) : page);
  webkit_web_view_load_uri(w.view, uri.c_str());
  gtk_widget_show_all(w.window);
  gtk_window_present(win);
  return {};
}

void GtkShell::destroy_window(std::string_view label) {
  auto it = core_->windows.find(label);
  if (it == core_->windows.end()) return;
  GtkWidget* window = it->second.window;
  const bool main = label == kMainLabel;
  core_->windows.erase(it);
  gtk_widget_destroy(window);
  if (main && core_->options.automation) core_->options.exit(0);
}

WebKitWebView* GtkShell::view(std::string_view label) const {
  auto* w = core_->find(label);
  return w ? w->view : nullptr;
}
GtkWindow* GtkShell::window(std::string_view label) const {
  auto* w = core_->find(label);
  return w ? GTK_WINDOW(w->window) : nullptr;
}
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
std::shared_ptr<AppState> GtkShell::state() const {
  std::lock_guard g(core_->state_mutex);
  return core_->state;
}

ThreadContext GtkShell::thread_context() {
  std::weak_ptr<Core> weak = core_;
  return ThreadContext{core_->handle,
                       [weak]() -> std::shared_ptr<AppState> {
                         auto c = weak.lock();
                         if (!c) return nullptr;
                         std::lock_guard g(c->state_mutex);
                         return c->state;
                       },
                       [weak] {
                         run_on_main([weak] {
                           if (auto c = weak.lock()) bring_main_forward(*c->owner);
                         });
                       }};
}

std::expected<void, std::string> GtkShell::spawn_detached(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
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

std::expected<void, std::string> GtkShell::build_tray(std::string_view id, const std::vector<TrayRow>& rows,
                                                      std::string_view tooltip) {
  auto icon = write_tray_icon();
  if (!icon) return std::unexpected(icon.error());
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open_item = nullptr;
  for (const auto& row : rows) {
    GtkWidget* item = row.separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(row.text.c_str());
    if (!row.separator()) {
      g_object_set_data_full(G_OBJECT(item), "kivo-id", g_strdup(row.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                         auto* core = static_cast<Core*>(data);
                         const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "kivo-id"));
                         if (item_id && core->owner) on_tray_menu_event(*core->owner, item_id);
                       }),
                       core_.get());
      if (row.id == "open") open_item = item;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  std::string id_text(id), tip(tooltip);
  AppIndicator* indicator =
      app_indicator_new_with_path(id_text.c_str(), icon->name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                  icon->folder.c_str());
  if (!indicator) {
    gtk_widget_destroy(menu);
    return std::unexpected(std::string("Failed to create the tray icon"));
  }
  app_indicator_set_title(indicator, tip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // The indicator opens its menu on every click; the middle click is the one left to us.
  if (open_item) app_indicator_set_secondary_activate_target(indicator, open_item);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  g_object_ref_sink(menu);
  core_->tray_menu = menu;
  core_->indicator = indicator;
  return {};
}

void GtkShell::activate_tray_item(std::string_view id) { on_tray_menu_event(*this, id); }

bool GtkShell::install_main_window_handler() {
  if (!core_->find(kMainLabel)) return false;
  core_->close_handler_installed = true;
  return true;
}

bool GtkShell::exists(std::string_view label) const { return core_->find(label) != nullptr; }
void GtkShell::show(std::string_view label) {
  if (auto* w = core_->find(label)) gtk_widget_show(w->window);
}
void GtkShell::unminimize(std::string_view label) {
  if (auto* w = core_->find(label)) gtk_window_deiconify(GTK_WINDOW(w->window));
}
void GtkShell::focus(std::string_view label) {
  if (auto* w = core_->find(label)) gtk_window_present(GTK_WINDOW(w->window));
}
void GtkShell::hide(std::string_view label) {
  if (auto* w = core_->find(label)) gtk_widget_hide(w->window);
}
void GtkShell::emit_all(std::string_view event, const json::Ordered& payload) { core_->handle->emit(event, payload); }

void GtkShell::quit() {
  if (core_->quitting) return;
  core_->quitting = true;
  for (auto& [label, w] : core_->windows) gtk_widget_hide(w.window);
  std::weak_ptr<Core> weak = core_;
  QuitPlan plan;
  plan.state = [this] { return state(); };
  plan.commands = core_->handler;
  plan.run_detached = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  plan.exit = [exit = core_->options.exit](int code) { run_on_main([exit, code] { exit(code); }); };
  plan.wait_limit = core_->options.quit_wait;
  quit_application(plan);
}

}  // namespace kivo::shell
