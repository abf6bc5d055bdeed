// The real back end: `window.__KIVO__`, which the shell injects into every view of its own pages
// before their scripts run (app/src/shell/gtk/page_api.cpp describes it). Commands reject with
// their error text, which reaches the page unchanged.
import type { Backend, FileFilter } from "./index";

interface HostWindow {
  minimize(): Promise<void>;
  unminimize(): Promise<void>;
  show(): Promise<void>;
  setFocus(): Promise<void>;
  setSize(width: number, height: number): Promise<void>;
  destroy(): Promise<void>;
  startDragging(): Promise<void>;
}

interface Host {
  label: string;
  version: string;
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  emitTo(label: string, event: string, payload: unknown): Promise<void>;
  window(label: string): HostWindow;
  getWindow(label: string): Promise<HostWindow | null>;
  createWindow(label: string, options: { url: string }): Promise<HostWindow>;
  openUrl(url: string): Promise<void>;
  dialog: {
    open(options: { directory?: boolean; filters?: FileFilter[] }): Promise<string | null>;
    save(options: { defaultPath?: string; filters?: FileFilter[] }): Promise<string | null>;
  };
  notification: {
    isPermissionGranted(): Promise<boolean>;
    requestPermission(): Promise<string>;
    send(notice: { title: string; body: string }): Promise<void>;
  };
  convertFileSrc(path: string): string;
  ollama: { pull(model: string): Promise<number> };
}

declare global {
  interface Window {
    __KIVO__?: Host;
  }
}

function host(): Host {
  const api = window.__KIVO__;
  // Outside the application's window (a browser, a stray page) there is no back end.
  if (!api) throw "The Kivo back end is not available in this window";
  return api;
}

export const hostBackend: Backend = {
  invoke: async (command, args) => host().invoke(command, args),
  listen: (event, handler) => host().listen(event, handler),
  emitTo: async (label, event, payload) => host().emitTo(label, event, payload),
  currentWindowLabel: () => window.__KIVO__?.label ?? "main",
  windowExists: async (label) => (await host().getWindow(label)) !== null,
  createWindow: async (label, page) => {
    await host().createWindow(label, { url: page });
  },
  destroyWindow: async (label) => host().window(label).destroy(),
  minimizeWindow: async (label) => host().window(label).minimize(),
  unminimizeWindow: async (label) => host().window(label).unminimize(),
  showWindow: async (label) => host().window(label).show(),
  focusWindow: async (label) => host().window(label).setFocus(),
  setWindowSize: async (label, width, height) => host().window(label).setSize(width, height),
  startDragging: async (label) => host().window(label).startDragging(),
  openUrl: async (url) => host().openUrl(url),
  openFileDialog: async ({ directory, filters }) => (await host().dialog.open({ directory, filters })) ?? null,
  saveFileDialog: async ({ defaultPath, filters }) => (await host().dialog.save({ defaultPath, filters })) ?? null,
  notificationPermitted: async () => host().notification.isPermissionGranted(),
  requestNotificationPermission: async () => (await host().notification.requestPermission()) === "granted",
  notify: async (title, body) => host().notification.send({ title, body }),
  appVersion: async () => host().version,
  fileUrl: async (path) => host().convertFileSrc(path),
  ollamaPull: async (model) => Number(await host().ollama.pull(model)),
};
