// The bridge between our pages and the program: the page scheme kivo://app/, the navigation
// policy of every view, the views themselves with the page interface injected, the messages of
// the pages (commands and page facilities) and the events sent to them.
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "commands/args.h"
#include "shell/gtk/page_api.h"
#include "shell/gtk/shell_core.h"
#include "shell/media_server.h"
#include "shell/navigation.h"
#include "shell/ollama_pull.h"
#include "util/log.h"

namespace kivo::shell {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("kivo_lib"); }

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

// Our pages load in the view; a user's click on a web, mail or telephone link goes to the default
// handler; everything else that would leave our pages is refused, subframes included.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* core = static_cast<GtkShell::Core*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NavigationRequest request;
  request.uri = uri ? uri : "";
  request.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  request.link_clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  request.user_gesture = webkit_navigation_action_is_user_gesture(action);
  request.modified = webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  switch (decide_navigation(request)) {
    case NavigationVerdict::Load:
      webkit_policy_decision_use(decision);
      return TRUE;
    case NavigationVerdict::OpenOutside:
      if (auto r = core->options.launcher->launch(uri); !r) logger()->warn("Could not open a link: {}", r.error());
      break;
    case NavigationVerdict::Refuse:
      if (!is_our_page(request.uri)) {
        logger()->warn("A navigation to {} was refused: only a click on a link leaves the window",
                       navigation_log_origin(request.uri));
      }
      break;
  }
  // The view stays where it is.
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
  if (auto* w = core->windows.find_by_view(view)) {
    run_on_main([weak = core->weak_from_this(), label = w->label()] {
      if (auto c = weak.lock()) c->owner->destroy_window(label);
    });
  }
}

}  // namespace

void register_page_scheme(GtkShell::Core& core) {
  webkit_web_context_register_uri_scheme(core.context, "kivo", on_page_request, &core, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kivo");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kivo");
}

WebKitWebView* GtkShell::Core::new_view(const std::string& label, WebKitUserContentManager** content) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "kivo", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::kivo", G_CALLBACK(on_message), this);
  const char* allow[] = {"kivo://app/*", nullptr};
  std::string script = page_api_script(label, media ? media->base_url() : "", options.version);
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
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
  *content = ucm;
  return view;
}

void GtkShell::Core::deliver(const std::optional<std::string>& label, std::string_view event,
                             const std::string& payload) {
  const std::string script = "window.__KIVO__&&window.__KIVO__.__dispatch(" + json_text(event) + "," + payload + ");";
  windows.for_each([&](const ShellWindow& w) {
    if (label && w.label() != *label) return;
    if (!on_our_page(webkit_web_view_get_uri(w.view()))) return;
    webkit_web_view_evaluate_javascript(w.view(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

namespace {

// A reply kept until its answer comes; answered only while its window is still there and shows
// our page.
struct PendingReply {
  PendingReply(std::weak_ptr<GtkShell::Core> c, const ShellWindow& from, WebKitScriptMessageReply* r, JSCContext* ctx)
      : core(std::move(c)),
        label(from.label()),
        serial(from.serial()),
        reply(webkit_script_message_reply_ref(r)),
        context(JSC_CONTEXT(g_object_ref(ctx))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  std::weak_ptr<GtkShell::Core> core;
  std::string label;
  std::uint64_t serial;
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  // The answer goes as its JSON text, which the page reads with JSON.parse: a value built here
  // would cost the main thread a value per member, and WebKit would then copy it member by
  // member again into the page's process, where a text crosses as one block.
  void answer(const std::string& json) {
    auto c = core.lock();
    const ShellWindow* w = c ? c->windows.find(label) : nullptr;
    if (w && w->serial() == serial && on_our_page(webkit_web_view_get_uri(w->view()))) {
      JSCValue* value = jsc_value_new_string(context, json.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    }
  }
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

// An answer this long (a day's transcript, a long list) leaves the heap with many MiB freed at
// once, in the pool thread's arena and in the main thread's: they are given back to the system
// instead of being held for the rest of the run.
constexpr std::size_t kLargeAnswerBytes = 1024 * 1024;

// On a thread of its own, one at a time: trimming walks every arena and takes their locks.
void give_back_free_memory() {
  static std::atomic<bool> running{false};
  if (running.exchange(true)) return;
  try {
    std::thread([] {
      malloc_trim(0);
      running = false;
    }).detach();
  } catch (const std::system_error&) {
    running = false;  // the memory stays with the process until the next long answer
  }
}

// The refusal of a command call whose argument text is longer than any command takes, found
// from the text's length alone: turning it into JSON and parsing it would hold the window for
// seconds (a hundred MiB take more than two).
std::optional<std::string> refuse_long_arguments(JSCValue* message) {
  if (!jsc_value_is_object(message)) return std::nullopt;
  auto owned = [](JSCValue* v) { return std::unique_ptr<JSCValue, decltype(&g_object_unref)>(v, &g_object_unref); };
  auto args = owned(jsc_value_object_get_property(message, "args"));
  if (!args || !jsc_value_is_string(args.get())) return std::nullopt;
  auto length_of = owned(jsc_context_evaluate(jsc_value_get_context(message), "(s) => s.length", -1));
  auto units = owned(jsc_value_function_call(length_of.get(), JSC_TYPE_VALUE, args.get(), G_TYPE_NONE));
  // A UTF-16 unit is at least one byte of UTF-8: fewer units are left to the dispatcher's count.
  if (!units || !jsc_value_is_number(units.get()) ||
      jsc_value_to_double(units.get()) <= static_cast<double>(commands::kMaxArgumentsBytes)) {
    return std::nullopt;
  }
  auto cmd = owned(jsc_value_object_get_property(message, "cmd"));
  char* name = cmd && jsc_value_is_string(cmd.get()) ? jsc_value_to_string(cmd.get()) : nullptr;
  std::string refusal = commands::arguments_too_long_text(name ? name : "");
  g_free(name);
  return refusal;
}

}  // namespace

void GtkShell::Core::handle_message(WebKitUserContentManager* ucm, JSCValue* value, WebKitScriptMessageReply* reply) {
  const ShellWindow* from = windows.find_by_content(ucm);
  // Only our own pages are answered; a view that shows anything else gets nothing.
  if (!from || !on_our_page(webkit_web_view_get_uri(from->view()))) {
    logger()->warn("A message from a page that is not ours was dropped");
    return;
  }
  auto pending = std::make_shared<PendingReply>(weak_from_this(), *from, reply, jsc_value_get_context(value));
  auto later = [pending](std::string json) {
    run_on_main([pending, json = std::move(json)]() mutable {
      pending->answer(json);
      const bool large = json.size() >= kLargeAnswerBytes;
      std::string().swap(json);
      if (large) give_back_free_memory();
    });
  };

  if (auto refusal = refuse_long_arguments(value)) return pending->answer(answer_error(*refusal));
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
    // The page writes the arguments' JSON text itself; the dispatcher reads it with its limits.
    const std::string args = msg.contains("args") && msg["args"].is_string() ? msg["args"].get<std::string>() : "{}";
    bool handled = handler && handler(name, args, [later](std::expected<std::string, std::string> r) {
                     later(r ? answer_ok(std::move(*r)) : answer_error(r.error()));
                   });
    if (!handled) pending->answer(answer_error(commands::command_not_found_text(name)));
    return;
  }
  if (auto now = facility(*from, msg, later)) pending->answer(*now);
}

std::optional<std::string> GtkShell::Core::facility(const ShellWindow& from, const nlohmann::json& msg,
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
    nlohmann::json options =
        msg.contains("options") && msg["options"].is_object() ? msg["options"] : nlohmann::json::object();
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
    // The server answers only once the whole model is on disk: off the main thread, and one
    // pull per model however often a page asks.
    ollama_pulls().pull(str("model"), [later](const std::expected<int, std::string>& r) {
      later(r ? answer_ok(std::to_string(*r)) : answer_error(r.error()));
    });
    return std::nullopt;
  }
  return answer_error("Unknown request: " + kind);
}

}  // namespace kivo::shell
