// The pages' only door to the back end: named commands, named events and the few window and
// desktop facilities of the shell. Everything else in the pages goes through this module, so the
// page tests replace the whole back end by installing a fake `Backend`.
import { hostBackend } from "./host";

export type * from "./types";

export type Unlisten = () => void;

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface Backend {
  // Resolves with the command's JSON value; rejects with the command's error text (a string).
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  // Events from the back end or the other page; the handler gets the payload.
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
  emitTo(label: string, event: string, payload: unknown): Promise<void>;

  currentWindowLabel(): string;
  windowExists(label: string): Promise<boolean>;
  // Opens a window of this application on one of its pages; the shell owns its window options.
  createWindow(label: string, page: string): Promise<void>;
  destroyWindow(label: string): Promise<void>;
  minimizeWindow(label: string): Promise<void>;
  unminimizeWindow(label: string): Promise<void>;
  showWindow(label: string): Promise<void>;
  focusWindow(label: string): Promise<void>;
  setWindowSize(label: string, width: number, height: number): Promise<void>;
  // Moves the window with the pointer while the button stays down (frameless windows).
  startDragging(label: string): Promise<void>;

  openUrl(url: string): Promise<void>;
  openFileDialog(options: { directory: boolean; filters?: FileFilter[] }): Promise<string | null>;
  saveFileDialog(options: { defaultPath?: string; filters?: FileFilter[] }): Promise<string | null>;

  notificationPermitted(): Promise<boolean>;
  requestNotificationPermission(): Promise<boolean>;
  notify(title: string, body: string): Promise<void>;

  appVersion(): Promise<string>;
  fileUrl(path: string): Promise<string>;

  // Asks the local Ollama server, through the back end, to download a model. Resolves with the
  // HTTP status of the answer; rejects with an error text when no answer came.
  ollamaPull(model: string): Promise<number>;
}

let backend: Backend = hostBackend;

// Tests install their fake here before rendering a page.
export function installBackend(next: Backend): void {
  backend = next;
}

export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return backend.invoke(command, args) as Promise<T>;
}

export function listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten {
  return backend.listen(event, handler as (payload: unknown) => void);
}

export function emitTo(label: string, event: string, payload: unknown = null): Promise<void> {
  return backend.emitTo(label, event, payload);
}

export const windows = {
  current: () => backend.currentWindowLabel(),
  exists: (label: string) => backend.windowExists(label),
  create: (label: string, page: string) => backend.createWindow(label, page),
  destroy: (label: string) => backend.destroyWindow(label),
  minimize: (label: string) => backend.minimizeWindow(label),
  unminimize: (label: string) => backend.unminimizeWindow(label),
  show: (label: string) => backend.showWindow(label),
  focus: (label: string) => backend.focusWindow(label),
  setSize: (label: string, width: number, height: number) =>
    backend.setWindowSize(label, width, height),
  startDragging: (label: string) => backend.startDragging(label),
};

export const desktop = {
  openUrl: (url: string) => backend.openUrl(url),
  openFileDialog: (options: { directory: boolean; filters?: FileFilter[] }) =>
    backend.openFileDialog(options),
  saveFileDialog: (options: { defaultPath?: string; filters?: FileFilter[] }) =>
    backend.saveFileDialog(options),
  notificationPermitted: () => backend.notificationPermitted(),
  requestNotificationPermission: () => backend.requestNotificationPermission(),
  notify: (title: string, body: string) => backend.notify(title, body),
  appVersion: () => backend.appVersion(),
  fileUrl: (path: string) => backend.fileUrl(path),
  ollamaPull: (model: string) => backend.ollamaPull(model),
};

// A rejection's text as the pages show it: commands reject with their text unchanged.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
