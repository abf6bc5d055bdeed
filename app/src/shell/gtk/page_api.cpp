#include "shell/gtk/page_api.h"

#include <nlohmann/json.hpp>

namespace kivo::shell {

namespace {

// window.__KIVO__, frozen:
//   invoke(command, args?)          -> the command's JSON value; rejects with its error text
//                                   (args are sent as their JSON text)
//   listen(event, handler)          -> a function that ends the listening; handler(payload)
//   emit(event, payload?)           to every window;  emitTo(label, event, payload?) to one
//   label, version                  this window's label, the application's version text
//   window(label?)                  window requests: minimize, unminimize, show, hide, setFocus,
//                                   setSize(w, h) in logical pixels, destroy, startDragging
//   getWindow(label)                -> the window(label) object, or null when there is none
//   createWindow(label, {url})      only "recording-bar" on "recording-bar.html"
//   openUrl(url)                    http(s), mailto and tel, in the default handler
//   dialog.open({directory, filters: [{name, extensions}], defaultPath, title}) -> path or null
//   dialog.save({defaultPath, filters, title})                                 -> path or null
//   notification.isPermissionGranted(), requestPermission(), send({title, body})
//   convertFileSrc(path)            the loopback address of a local file under the storage root
//   ollama.pull(model)              -> the HTTP status of the local Ollama server's answer to the
//                                   model download; rejects with a text when none came
// Every call answers the JSON text of {ok: value} or {error: text} over the "kivo" message
// handler.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (location.protocol !== "kivo:" || location.host !== "app" || window.__KIVO__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.kivo;
  if (!channel) return;
  const LABEL = __LABEL__, MEDIA_BASE = __MEDIA_BASE__, VERSION = __VERSION__;
  // Every answer comes as the JSON text of {ok: value} or {error: text}: read here, in one go.
  const post = (message) => channel.postMessage(message).then((reply) => {
    const answer = typeof reply === "string" ? JSON.parse(reply) : reply;
    if (answer && Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
    return answer ? answer.ok : null;
  });
  const orNull = (v) => (v === undefined ? null : v);
  const listeners = new Map();
  const windowOf = (label) => Object.freeze({
    label,
    minimize: () => post({ kind: "window", label, op: "minimize" }),
    unminimize: () => post({ kind: "window", label, op: "unminimize" }),
    show: () => post({ kind: "window", label, op: "show" }),
    hide: () => post({ kind: "window", label, op: "hide" }),
    setFocus: () => post({ kind: "window", label, op: "focus" }),
    setSize: (width, height) => post({ kind: "window", label, op: "set_size", width, height }),
    destroy: () => post({ kind: "window", label, op: "destroy" }),
    startDragging: () => post({ kind: "window", label, op: "start_drag" }),
  });
  const api = {
    label: LABEL,
    version: VERSION,
    // The arguments travel as JSON text, written here: a value nested too deeply for the
    // message channel is refused at once with a text instead of never being answered.
    invoke: (command, args) => {
      const cmd = String(command);
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        return Promise.reject("invalid args for command `" + cmd + "`: " + String((e && e.message) || e));
      }
      return post({ kind: "invoke", cmd, args: text === undefined ? "null" : text });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = { handler };
      listeners.get(name).add(entry);
      return () => { const set = listeners.get(name); if (set) set.delete(entry); };
    },
    emit: (event, payload) => post({ kind: "emit", event: String(event), payload: orNull(payload) }),
    emitTo: (label, event, payload) =>
      post({ kind: "emit_to", label: String(label), event: String(event), payload: orNull(payload) }),
    window: (label) => windowOf(label === undefined ? LABEL : String(label)),
    getWindow: (label) => post({ kind: "window", label: String(label), op: "exists" })
      .then((found) => (found ? windowOf(String(label)) : null)),
    createWindow: (label, options) =>
      post({ kind: "window", label: String(label), op: "create", url: String((options && options.url) || "") })
        .then(() => windowOf(String(label))),
    openUrl: (url) => post({ kind: "open_url", url: String(url) }),
    dialog: Object.freeze({
      open: (options) => post({ kind: "dialog", op: "open", options: options || {} }),
      save: (options) => post({ kind: "dialog", op: "save", options: options || {} }),
    }),
    notification: Object.freeze({
      isPermissionGranted: () => Promise.resolve(true),
      requestPermission: () => Promise.resolve("granted"),
      send: (n) => post({ kind: "notify", title: String((n && n.title) || ""), body: String((n && n.body) || "") }),
    }),
    convertFileSrc: (path) => MEDIA_BASE + String(path).split("/").map(encodeURIComponent).join("/"),
    ollama: Object.freeze({
      pull: (model) => post({ kind: "ollama_pull", model: String(model) }),
    }),
    __dispatch(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const entry of Array.from(set)) {
        try { entry.handler(payload); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, "__KIVO__", { value: Object.freeze(api), writable: false, configurable: false });
})();
)JS";

void replace(std::string& s, std::string_view what, const std::string& with) {
  auto at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
}

std::string js_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string page_api_script(std::string_view label, std::string_view media_base, std::string_view version) {
  std::string s(kScript);
  replace(s, "__LABEL__", js_string(label));
  replace(s, "__MEDIA_BASE__", js_string(media_base));
  replace(s, "__VERSION__", js_string(version));
  return s;
}

}  // namespace kivo::shell
