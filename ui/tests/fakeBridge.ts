// A scripted back end for the page tests: canned answers per command, injected events, and a
// record of every call, event sent and window operation.
import { act } from "@testing-library/react";
import { installBackend, type Backend } from "../src/bridge";

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export class Rejection {
  constructor(readonly text: string) {}
}

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

// A promise the test settles by hand, to hold a command open.
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export class FakeBridge implements Backend {
  answers = new Map<string, Answer>();
  calls: Call[] = [];
  sent: Array<{ label: string; event: string; payload: unknown }> = [];
  windowOps: string[] = [];
  openWindows = new Set<string>(["main"]);
  created: Array<{ label: string; page: string }> = [];
  opened: string[] = [];
  notices: Array<{ title: string; body: string }> = [];
  sizes: Array<[number, number]> = [];
  label = "main";
  version = "0.1.16";
  pullAnswer: () => Promise<number> = async () => 200;
  private handlers = new Map<string, Set<(payload: unknown) => void>>();

  constructor(answers: Record<string, Answer> = {}) {
    for (const [name, answer] of Object.entries(answers)) this.answers.set(name, answer);
  }

  answer(command: string, answer: Answer): this {
    this.answers.set(command, answer);
    return this;
  }

  callsOf(command: string): Call[] {
    return this.calls.filter((c) => c.command === command);
  }

  // Delivers an event to the page's listeners, inside React's act().
  async fire(event: string, payload: unknown = null): Promise<void> {
    await act(async () => {
      for (const handler of [...(this.handlers.get(event) ?? [])]) handler(payload);
    });
  }

  listenerCount(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  async invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    if (!this.answers.has(command)) throw `Command ${command} not found`;
    let answer = this.answers.get(command);
    if (typeof answer === "function") answer = (answer as (a: Record<string, unknown>) => unknown)(args);
    const value = await answer;
    if (value instanceof Rejection) throw value.text;
    // Answers cross the bridge as JSON: the page never shares objects with the test.
    return value === undefined ? null : JSON.parse(JSON.stringify(value));
  }

  listen(event: string, handler: (payload: unknown) => void) {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(handler);
    return () => {
      set.delete(handler);
    };
  }

  async emitTo(label: string, event: string, payload: unknown): Promise<void> {
    this.sent.push({ label, event, payload });
  }

  currentWindowLabel() {
    return this.label;
  }
  async windowExists(label: string) {
    this.windowOps.push(`exists ${label}`);
    return this.openWindows.has(label);
  }
  async createWindow(label: string, page: string) {
    this.windowOps.push(`create ${label}`);
    this.created.push({ label, page });
    this.openWindows.add(label);
  }
  async destroyWindow(label: string) {
    this.windowOps.push(`destroy ${label}`);
    this.openWindows.delete(label);
  }
  async minimizeWindow(label: string) {
    this.windowOps.push(`minimize ${label}`);
  }
  async unminimizeWindow(label: string) {
    this.windowOps.push(`unminimize ${label}`);
  }
  async showWindow(label: string) {
    this.windowOps.push(`show ${label}`);
  }
  async focusWindow(label: string) {
    this.windowOps.push(`focus ${label}`);
  }
  async setWindowSize(label: string, width: number, height: number) {
    this.windowOps.push(`size ${label}`);
    this.sizes.push([width, height]);
  }
  async startDragging(label: string) {
    this.windowOps.push(`drag ${label}`);
  }
  async openUrl(url: string) {
    this.opened.push(url);
  }
  async openFileDialog(): Promise<string | null> {
    return null;
  }
  async saveFileDialog(): Promise<string | null> {
    return null;
  }
  async notificationPermitted() {
    return true;
  }
  async requestNotificationPermission() {
    return true;
  }
  async notify(title: string, body: string) {
    this.notices.push({ title, body });
  }
  async appVersion() {
    return this.version;
  }
  async fileUrl(path: string) {
    return `http://127.0.0.1:1/token${path}`;
  }
  ollamaPull() {
    return this.pullAnswer();
  }
}

export function status(overrides: Record<string, unknown> = {}): Record<string, unknown> & { state: string; is_paused: boolean } {
  return {
    state: "idle",
    elapsed_seconds: 0,
    detected_app: null,
    is_paused: false,
    has_video: false,
    dir_name: null,
    ...overrides,
  };
}

// A recorder's answer whose length grows with the (fake) clock from `startedAt`, pauses included,
// as the recorder counts it.
export function counting(
  state: () => Record<string, unknown>,
  startedAt: () => number,
): () => Record<string, unknown> {
  return () => {
    const now = state();
    return now.state === "recording" ? { ...now, elapsed_seconds: (Date.now() - startedAt()) / 1000 } : now;
  };
}

export function installFake(answers: Record<string, Answer> = {}): FakeBridge {
  const fake = new FakeBridge(answers);
  installBackend(fake);
  return fake;
}

// Lets pending promise callbacks run (with fake timers in place) inside act().
export async function settle(rounds = 5): Promise<void> {
  await act(async () => {
    for (let i = 0; i < rounds; i++) await Promise.resolve();
  });
}

// Moves fake time on and lets what it started finish.
export async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}
