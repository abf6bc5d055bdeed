// The real back end: the shell's reply-based script message handler "kivo" in WebKitGTK.
//
// Every request is one message {type, ...}; the shell answers it through the message's reply:
// a resolved promise carries the answer, a rejected one an Error whose message is the text.
//   {type: "invoke", command, args}            -> the command's answer as compact JSON text
//   {type: "emit_to", label, event, payload}   -> null
//   {type: "window", op, label, ...}           -> op "exists": true/false; others null
//        ops: exists, create (options), destroy, minimize, unminimize, show, focus,
//             set_size (width, height), start_dragging
//   {type: "open_url", url}                    -> null
//   {type: "open_dialog", directory, filters}  -> path or null
//   {type: "save_dialog", default_path, filters} -> path or null
//   {type: "notification_permission"}          -> true/false
//   {type: "request_notification_permission"}  -> true/false
//   {type: "notify", title, body}              -> null
//   {type: "app_version"}                      -> text
//   {type: "file_url", path}                   -> the URL text
//   {type: "ollama_pull", model}               -> the HTTP status (number); rejects without answer
// The window's own label is in `window.__KIVO_WINDOW_LABEL__`, set by the shell before load.
// Events arrive as calls of `window.__kivoDispatch(name, payload)`.
import type { Backend, WindowOptions } from "./index";

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __KIVO_WINDOW_LABEL__?: string;
    __kivoDispatch?: (event: string, payload: unknown) => void;
  }
}

const listeners = new Map<string, Set<(payload: unknown) => void>>();

function installDispatch(): void {
  if (typeof window === "undefined" || window.__kivoDispatch) return;
  window.__kivoDispatch = (event, payload) => {
    for (const handler of [...(listeners.get(event) ?? [])]) {
      try {
        handler(payload);
      } catch (e) {
        console.error(`Handler of ${event} failed:`, e);
      }
    }
  };
}

async function post(message: Record<string, unknown>): Promise<unknown> {
  const handler = window.webkit?.messageHandlers?.kivo;
  if (!handler) throw "The Kivo back end is not available in this window";
  try {
    return await handler.postMessage(message);
  } catch (e) {
    // Rejection texts reach the page unchanged.
    throw e instanceof Error ? e.message : String(e);
  }
}

function windowOp(op: string, label: string, extra: Record<string, unknown> = {}) {
  return post({ type: "window", op, label, ...extra });
}

export const hostBackend: Backend = {
  async invoke(command, args) {
    const answer = await post({ type: "invoke", command, args });
    return typeof answer === "string" ? JSON.parse(answer) : answer;
  },
  listen(event, handler) {
    installDispatch();
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => {
      set.delete(handler);
    };
  },
  async emitTo(label, event, payload) {
    await post({ type: "emit_to", label, event, payload });
  },
  currentWindowLabel: () => window.__KIVO_WINDOW_LABEL__ ?? "main",
  windowExists: async (label) => (await windowOp("exists", label)) === true,
  createWindow: async (label, options: WindowOptions) => {
    await windowOp("create", label, { options });
  },
  destroyWindow: async (label) => {
    await windowOp("destroy", label);
  },
  minimizeWindow: async (label) => {
    await windowOp("minimize", label);
  },
  unminimizeWindow: async (label) => {
    await windowOp("unminimize", label);
  },
  showWindow: async (label) => {
    await windowOp("show", label);
  },
  focusWindow: async (label) => {
    await windowOp("focus", label);
  },
  setWindowSize: async (label, width, height) => {
    await windowOp("set_size", label, { width, height });
  },
  startDragging: async (label) => {
    await windowOp("start_dragging", label);
  },
  openUrl: async (url) => {
    await post({ type: "open_url", url });
  },
  openFileDialog: async ({ directory, filters }) =>
    ((await post({ type: "open_dialog", directory, filters: filters ?? [] })) as string | null) ??
    null,
  saveFileDialog: async ({ defaultPath, filters }) =>
    ((await post({
      type: "save_dialog",
      default_path: defaultPath ?? null,
      filters: filters ?? [],
    })) as string | null) ?? null,
  notificationPermitted: async () => (await post({ type: "notification_permission" })) === true,
  requestNotificationPermission: async () =>
    (await post({ type: "request_notification_permission" })) === true,
  notify: async (title, body) => {
    await post({ type: "notify", title, body });
  },
  appVersion: async () => String(await post({ type: "app_version" })),
  fileUrl: async (path) => String(await post({ type: "file_url", path })),
  ollamaPull: async (model) => Number(await post({ type: "ollama_pull", model })),
};
