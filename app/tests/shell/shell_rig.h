#pragma once
// A real GtkShell in the test process: WebKitGTK windows on the X display of
// scripts/desktop-env.sh, test pages, a command double and a recording opener. Waits pump the
// GTK main loop and are bounded.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/gtk/gtk_shell.h"
#include "support/test_support.h"

namespace kivo::shell::testing {

using namespace std::chrono_literals;

struct RecordingLauncher final : UriLauncher {
  std::mutex mutex;
  std::vector<std::string> uris;
  std::expected<void, std::string> launch(const std::string& uri) override {
    std::lock_guard g(mutex);
    uris.push_back(uri);
    return {};
  }
  std::vector<std::string> seen() {
    std::lock_guard g(mutex);
    return uris;
  }
};

// Pumps the main loop until `done` or the limit; true when done.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  pump_until([&] { return std::chrono::steady_clock::now() > end; }, d + 1s);
}

// The body of an async function run in the page; its result as JSON ("" when it threw or the
// limit passed).
inline std::string run_js(WebKitWebView* view, const std::string& body, std::chrono::milliseconds limit = 20s) {
  struct Out {
    bool done = false;
    std::string json;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v) {
          char* j = jsc_value_to_json(v, 0);
          o->json = j ? j : "undefined";
          g_free(j);
          g_object_unref(v);
        } else {
          o->json = std::string("!error: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        }
        o->done = true;
      },
      &out);
  if (!pump_until([&] { return out.done; }, limit)) {
    ADD_FAILURE() << "the page did not answer: " << body;
    // The callback still refers to `out`: wait for it rather than leave it dangling.
    pump_until([&] { return out.done; }, 60s);
    return "";
  }
  return out.json;
}

inline const std::string& test_page() {
  static const std::string page = R"(<!doctype html><html><head><meta charset="utf-8"><title>Test page</title></head>
<body><a id="web" href="https://example.com/x">web</a> <a id="blank" target="_blank" href="https://example.com/new">new</a>
<a id="mail" href="mailto:someone@example.com">mail</a> <a id="file" href="file:///etc/passwd">file</a>
<a id="inside" href="kivo://app/recording-bar.html">inside</a>
<script>
  window.heard = [];
  for (const name of ["ping", "tray-toggle-record", "recording-state-update"])
    window.__KIVO__.listen(name, (p) => window.heard.push([name, p]));
</script></body></html>)";
  return page;
}

struct CommandCall {
  std::string name, args;
  std::thread::id thread;
};

class ShellRig {
 public:
  // `assets`: the pages to serve; the test page by default.
  explicit ShellRig(std::filesystem::path web_data = {}, std::shared_ptr<const PageAssets> assets = nullptr) {
    static bool initialised = [] {
      gtk_init(nullptr, nullptr);
      return true;
    }();
    (void)initialised;
    ShellOptions o;
    o.assets = assets ? std::move(assets)
                      : std::make_shared<const PageAssets>(PageAssets::from_files(
                            {{"/index.html", test_page()}, {"/recording-bar.html", test_page()}}));
    o.launcher = launcher;
    o.version = "0.1.16";
    o.web_data_dir = web_data.empty() ? tmp / "webview" : web_data;
    o.console_to_stdout = true;
    o.exit = [this](int code) { exit_code = code; };
    o.quit_wait = 5s;
    shell = std::make_unique<GtkShell>(std::move(o));
    shell->set_command_handler([this](std::string_view name, std::string_view args, commands::Responder respond) {
      return handle(name, args, std::move(respond));
    });
    shell->create_main_window();
    shell->show_main_page();
  }
  ~ShellRig() {
    shell.reset();
    pump_for(50ms);
  }

  // Waits until the page of `label` ran its script.
  bool loaded(std::string_view label = "main") {
    return pump_until([&] {
      auto* v = shell->view(label);
      return v && !webkit_web_view_is_loading(v) && run_js(v, "return !!window.heard") == "true";
    });
  }
  WebKitWebView* view(std::string_view label = "main") { return shell->view(label); }
  std::string js(const std::string& body, std::string_view label = "main") { return run_js(view(label), body); }

  // The command double: "echo" answers its arguments at once, "later" from another thread,
  // "fail" rejects with `failure`; other names are not commands.
  bool handle(std::string_view name, std::string_view args, commands::Responder respond) {
    {
      std::lock_guard g(mutex);
      calls.push_back({std::string(name), std::string(args), std::this_thread::get_id()});
    }
    if (name == "echo") {
      respond(std::string(args));
    } else if (name == "later") {
      std::thread([respond, a = std::string(args)] {
        std::this_thread::sleep_for(20ms);
        respond(a);
      }).detach();
    } else if (name == "fail") {
      respond(std::unexpected(failure));
    } else if (extra && extra(name, args, respond)) {
    } else {
      return false;
    }
    return true;
  }
  std::vector<CommandCall> seen_calls() {
    std::lock_guard g(mutex);
    return calls;
  }

  kivo::testing::TempDir tmp;
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  std::unique_ptr<GtkShell> shell;
  std::string failure = "Recording not found: 2025-03-07 \"x\" \xC3\xBC\nline two";
  CommandHandler extra;
  std::optional<int> exit_code;
  std::mutex mutex;
  std::vector<CommandCall> calls;
};

}  // namespace kivo::shell::testing
