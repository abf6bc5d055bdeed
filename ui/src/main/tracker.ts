// The main page's view of the recorder: it polls the recorder while recording, keeps the home
// clock, sends the bar its state every second, and shows and closes the bar window.
import {
  emitTo,
  errorText,
  invoke,
  listen,
  windows,
  type RecorderStatus,
  type RecordingPage,
  type RecordingListItem,
  type Unlisten,
} from "../bridge";
import { CLOCK_REFRESH_MS, RecordingClock } from "../shared/elapsed";

export const BAR_LABEL = "recording-bar";
const MAIN_LABEL = "main";

// The bar's window (frameless, above others, transparent, 360 x 96 at first) is the shell's to make.
const BAR_PAGE = "recording-bar.html";

export interface StartOptions {
  detectedApp?: string | null;
  systemDeviceId?: string | null;
  micDeviceId?: string | null;
  screenRecord?: boolean;
  screenMode?: string | null;
  screenWindow?: string | null;
}

export interface TrackerSnapshot {
  status: RecorderStatus;
  clock: number;
  lastError: string | null;
  // What of the recording in progress has stopped being saved, and why (the recorder's text).
  savingError: string | null;
  // That text is good news only (a track recorded again): shown calmly, not as an alert.
  savingCalm: boolean;
  encoding: ReadonlySet<string>;
  // Recordings whose capture or encoding failed, with the recorder's own text, until dismissed.
  encodingErrors: ReadonlyMap<string, string>;
  recordings: readonly RecordingListItem[];
}

// What the recorder reports after a stop: "encoding", then "complete", or "failed" with `error`.
interface EncodingStatus {
  dir_name?: string;
  status?: string;
  error?: string;
}

// The recorder's second-by-second word on the recording in progress.
interface RecordingTick {
  elapsed_seconds?: number;
  saving_error?: string | null;
  saving_calm?: boolean;
}

const IDLE: RecorderStatus = {
  state: "idle",
  elapsed_seconds: 0,
  detected_app: null,
  is_paused: false,
  has_video: false,
  dir_name: null,
};

export class RecordingTracker {
  private status: RecorderStatus = IDLE;
  private clock = 0;
  private readonly length = new RecordingClock();
  private lastError: string | null = null;
  private savingError: string | null = null;
  private savingCalm = false;
  private encoding = new Set<string>();
  private encodingErrors = new Map<string, string>();
  private recordings: RecordingListItem[] = [];
  private pollTimer: ReturnType<typeof setInterval> | null = null;
  // Whether this page showed the bar and has not closed it since.
  private barShown = false;
  private clockTimer: ReturnType<typeof setInterval> | null = null;
  private snapshot: TrackerSnapshot;
  private readonly subscribers = new Set<() => void>();
  private readonly libraryListeners = new Set<() => void>();
  private unlisteners: Unlisten[] = [];

  constructor() {
    this.snapshot = this.makeSnapshot();
  }

  // Starts listening and reads the recorder once; during a recording the bar is shown (again).
  async attach(): Promise<void> {
    this.unlisteners = [
      listen("recording-stopped", () => void this.onStopped()),
      listen("recording-auto-stopped", () => void this.onStopped()),
      listen("tray-toggle-record", () => void this.onTrayToggle()),
      listen<{ auto_recording?: boolean }>("meeting-detected", (p) => void this.onMeeting(p)),
      listen<EncodingStatus>("encoding-status", (p) => this.onEncoding(p)),
      listen<RecordingTick>("recording-tick", (p) => this.onTick(p)),
    ];
    void this.reloadRecordings();
    await this.poll();
    if (this.status.state === "recording") await this.showBar();
  }

  detach(): void {
    for (const unlisten of this.unlisteners) unlisten();
    this.unlisteners = [];
    this.stopPollTimer();
    this.stopClockTimer();
  }

  subscribe = (callback: () => void): (() => void) => {
    this.subscribers.add(callback);
    return () => this.subscribers.delete(callback);
  };

  getSnapshot = (): TrackerSnapshot => this.snapshot;

  // The library list reloads its first page when a recording ends and when its encoding ends.
  onLibraryReload(callback: () => void): () => void {
    this.libraryListeners.add(callback);
    return () => this.libraryListeners.delete(callback);
  }

  clearError(): void {
    this.setError(null);
  }

  dismissEncodingError(dir: string): void {
    if (this.encodingErrors.delete(dir)) this.publish();
  }

  async poll(): Promise<void> {
    try {
      this.setStatus(await invoke<RecorderStatus>("get_recording_state"));
    } catch (e) {
      console.error("Failed to poll state:", e);
    }
  }

  async start(options: StartOptions = {}): Promise<void> {
    this.setError(null);
    try {
      await invoke("start_recording", {
        detectedApp: options.detectedApp ?? null,
        systemDeviceId: options.systemDeviceId ?? null,
        micDeviceId: options.micDeviceId ?? null,
        screenRecord: options.screenRecord ?? false,
        screenMode: options.screenMode ?? "desktop",
        screenWindow: options.screenWindow ?? null,
      });
    } catch (e) {
      this.setError(errorText(e));
      return;
    }
    await this.poll();
    await this.showBar();
  }

  async pause(): Promise<void> {
    try {
      await invoke("toggle_pause");
      await this.poll();
    } catch (e) {
      this.setError(errorText(e));
    }
  }

  async toggleScreen(mode?: string | null, window?: string | null): Promise<void> {
    try {
      await invoke("toggle_video", { screenMode: mode ?? null, screenWindow: window ?? null });
      await this.poll();
    } catch (e) {
      this.setError(errorText(e));
    }
  }

  async stop(): Promise<void> {
    this.setError(null);
    try {
      await invoke("stop_recording");
    } catch (e) {
      this.setError(errorText(e));
      // A stop can fail after the recorder stopped: the poll closes the bar once it reads idle.
      await this.poll();
      return;
    }
    await this.closeBar();
    await this.poll();
    void this.reloadRecordings();
  }

  async showBar(): Promise<void> {
    this.barShown = true;
    try {
      await windows.minimize(MAIN_LABEL);
    } catch (e) {
      console.error("Failed to minimize main:", e);
    }
    try {
      if (await windows.exists(BAR_LABEL)) {
        await windows.show(BAR_LABEL);
        await windows.focus(BAR_LABEL);
        return;
      }
      try {
        await windows.create(BAR_LABEL, BAR_PAGE);
      } catch (e) {
        console.error("Recording bar creation failed:", e);
      }
    } catch (e) {
      console.error("Failed to create recording bar:", e);
    }
  }

  async closeBar(): Promise<void> {
    this.barShown = false;
    try {
      if (await windows.exists(BAR_LABEL)) await windows.destroy(BAR_LABEL);
    } catch (e) {
      console.error("Failed to close recording bar:", e);
    }
    try {
      await windows.show(MAIN_LABEL);
      await windows.unminimize(MAIN_LABEL);
      await windows.focus(MAIN_LABEL);
    } catch (e) {
      console.error("Failed to restore main:", e);
    }
  }

  private async onStopped(): Promise<void> {
    await this.closeBar();
    await this.poll();
    void this.reloadRecordings();
  }

  private async onTrayToggle(): Promise<void> {
    if (this.status.state === "idle") {
      await this.start({ screenRecord: false, screenMode: "desktop" });
    } else if (this.status.state === "recording") {
      await this.stop();
    }
  }

  private async onMeeting(payload: { auto_recording?: boolean } | null): Promise<void> {
    if (payload?.auto_recording !== true) return;
    await this.poll();
    await this.showBar();
  }

  private onTick(payload: RecordingTick | null): void {
    if (this.status.state === "recording") this.length.sync(payload?.elapsed_seconds);
    const told = payload?.saving_error;
    const error = typeof told === "string" && told !== "" ? told : null;
    const calm = error !== null && payload?.saving_calm === true;
    if (error === this.savingError && calm === this.savingCalm) return;
    this.savingError = error;
    this.savingCalm = calm;
    this.publish();
  }

  private onEncoding(payload: EncodingStatus | null): void {
    const dir = payload?.dir_name;
    if (typeof dir !== "string") return;
    if (payload?.status === "encoding") {
      this.encoding.add(dir);
      this.encodingErrors.delete(dir);
      this.publish();
      return;
    }
    let changed = this.encoding.delete(dir);
    // "failed" carries the reason; whatever the status, an error text is the user's to see.
    if (typeof payload?.error === "string" && payload.error !== "") {
      this.encodingErrors.set(dir, payload.error);
      changed = true;
    }
    if (changed) this.publish();
    void this.reloadRecordings();
    this.notifyLibrary();
  }

  private async reloadRecordings(): Promise<void> {
    try {
      const page = await invoke<RecordingPage>("list_recordings");
      this.recordings = page.items;
      this.publish();
    } catch (e) {
      console.error("Failed to list recordings:", e);
    }
  }

  private setStatus(next: RecorderStatus): void {
    const previous = this.status;
    this.status = next;
    if (next.state === "recording") this.startPollTimer();
    else this.stopPollTimer();
    if (next.dir_name !== previous.dir_name) this.length.reset();
    if (next.state === "recording") this.length.sync(next.elapsed_seconds);
    this.updateClock();
    if (previous.state === "recording" && next.state === "idle") this.notifyLibrary();
    // A saving failure belongs to the recording it happened in.
    if (next.state !== "recording" || next.dir_name !== previous.dir_name) {
      this.savingError = null;
      this.savingCalm = false;
    }
    // No bar stays open over a recorder that reports idle, however the recording ended.
    if (next.state === "idle" && this.barShown) void this.closeBar();
    this.publish();
  }

  // The home clock shows the recorder's own count (its answers carried on between polls), which
  // is what the bar shows and what the stop stores: a pause goes on counting, as the recording
  // keeps it as silence.
  private updateClock(): void {
    if (this.status.state !== "recording") {
      this.stopClockTimer();
      this.length.reset();
      this.clock = 0;
      return;
    }
    this.clock = this.length.seconds();
    if (this.clockTimer) return;
    this.clockTimer = setInterval(() => {
      const next = this.length.seconds();
      const turned = Math.floor(next) !== Math.floor(this.clock);
      this.clock = next;
      if (turned) this.publish();
    }, CLOCK_REFRESH_MS);
  }

  private startPollTimer(): void {
    if (this.pollTimer) return;
    this.pollTimer = setInterval(() => void this.tick(), 1000);
  }

  private stopPollTimer(): void {
    if (this.pollTimer) clearInterval(this.pollTimer);
    this.pollTimer = null;
  }

  private stopClockTimer(): void {
    if (this.clockTimer) clearInterval(this.clockTimer);
    this.clockTimer = null;
  }

  private async tick(): Promise<void> {
    let status: RecorderStatus;
    try {
      status = await invoke<RecorderStatus>("get_recording_state");
    } catch (e) {
      console.error("Failed to poll state:", e);
      return;
    }
    this.setStatus(status);
    emitTo(BAR_LABEL, "recording-state-update", {
      is_paused: status.is_paused,
      has_video: status.has_video,
      detected_app: status.detected_app,
      elapsed_seconds: status.elapsed_seconds,
      dir_name: status.dir_name,
    }).catch(() => {
      // The bar may be gone already; the next tick or the close takes care of it.
    });
  }

  private setError(text: string | null): void {
    this.lastError = text;
    this.publish();
  }

  private notifyLibrary(): void {
    for (const callback of [...this.libraryListeners]) callback();
  }

  private makeSnapshot(): TrackerSnapshot {
    return {
      status: this.status,
      clock: this.clock,
      lastError: this.lastError,
      savingError: this.savingError,
      savingCalm: this.savingCalm,
      encoding: new Set(this.encoding),
      encodingErrors: new Map(this.encodingErrors),
      recordings: this.recordings,
    };
  }

  private publish(): void {
    this.snapshot = this.makeSnapshot();
    for (const callback of [...this.subscribers]) callback();
  }
}
