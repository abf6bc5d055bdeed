import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RecordingTracker } from "../src/main/tracker";
import { advance, counting, deferred, installFake, settle, status, type FakeBridge } from "./fakeBridge";

let fake: FakeBridge;
let state: ReturnType<typeof status>;
let startedAt = 0;
let tracker: RecordingTracker;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-03-02T10:00:00Z"));
  state = status();
  fake = installFake({
    get_recording_state: counting(
      () => state,
      () => startedAt,
    ),
    list_recordings: { items: [], total: 0, offset: 0 },
    start_recording: () => {
      state = status({ state: "recording", dir_name: "2026-03-02_10-00-00" });
      startedAt = Date.now();
      return null;
    },
    stop_recording: () => {
      state = status();
      return "/rec/2026-03-02_10-00-00";
    },
    toggle_pause: () => {
      state = { ...state, is_paused: !state.is_paused };
      return null;
    },
  });
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => {
  tracker?.detach();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function attached(): Promise<RecordingTracker> {
  tracker = new RecordingTracker();
  await tracker.attach();
  await settle();
  return tracker;
}

describe("RecordingTracker", () => {
  it("starts with the given choices and defaults, then shows the bar after minimising main", async () => {
    await attached();
    await tracker.start({ micDeviceId: "mic-1" });
    expect(fake.callsOf("start_recording")[0].args).toEqual({
      detectedApp: null,
      systemDeviceId: null,
      micDeviceId: "mic-1",
      screenRecord: false,
      screenMode: "desktop",
      screenWindow: null,
    });
    expect(fake.windowOps).toEqual(["minimize main", "exists recording-bar", "create recording-bar"]);
    expect(fake.created).toEqual([{ label: "recording-bar", page: "recording-bar.html" }]);
    expect(tracker.getSnapshot().status.state).toBe("recording");
  });

  it("reuses a bar that still exists on a second start", async () => {
    await attached();
    await tracker.start();
    state = status();
    await tracker.start();
    expect(fake.created).toHaveLength(1);
    expect(fake.windowOps.slice(-4)).toEqual([
      "minimize main",
      "exists recording-bar",
      "show recording-bar",
      "focus recording-bar",
    ]);
  });

  it("keeps a failed start's text and leaves the bar hidden", async () => {
    fake.answer("start_recording", () => Promise.reject("Already recording"));
    await attached();
    await tracker.start();
    expect(tracker.getSnapshot().lastError).toBe("Already recording");
    expect(fake.created).toHaveLength(0);
  });

  it("sends the bar the recorder's state every second while recording, and stops when idle", async () => {
    await attached();
    await tracker.start();
    state = { ...state, has_video: true, detected_app: "Zoom" };
    await advance(1000);
    expect(fake.sent).toEqual([
      {
        label: "recording-bar",
        event: "recording-state-update",
        payload: {
          is_paused: false,
          has_video: true,
          detected_app: "Zoom",
          elapsed_seconds: 1,
          dir_name: "2026-03-02_10-00-00",
        },
      },
    ]);
    await advance(2000);
    expect(fake.sent).toHaveLength(3);
    state = status();
    await advance(1000);
    const polls = fake.callsOf("get_recording_state").length;
    await advance(5000);
    expect(fake.callsOf("get_recording_state")).toHaveLength(polls);
  });

  it("tells the library to reload when the state goes from recording to idle", async () => {
    await attached();
    const reload = vi.fn();
    tracker.onLibraryReload(reload);
    await tracker.start();
    expect(reload).not.toHaveBeenCalled();
    await tracker.stop();
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it("stops from the main page: closes the bar, brings main back, then polls", async () => {
    await attached();
    await tracker.start();
    fake.windowOps = [];
    await tracker.stop();
    expect(fake.windowOps).toEqual([
      "exists recording-bar",
      "destroy recording-bar",
      "show main",
      "unminimize main",
      "focus main",
    ]);
    expect(tracker.getSnapshot().status.state).toBe("idle");
  });

  it("keeps a failed stop's text and closes the bar when the recorder reports idle all the same", async () => {
    await attached();
    await tracker.start();
    fake.answer("stop_recording", () => {
      state = status();
      return Promise.reject("Failed to finalise the recording");
    });
    await tracker.stop();
    await settle();
    expect(tracker.getSnapshot().lastError).toBe("Failed to finalise the recording");
    expect(fake.openWindows.has("recording-bar")).toBe(false);
    expect(fake.windowOps).toContain("focus main");
  });

  it("keeps the bar after a failed stop while the recorder records, and closes it once it reports idle", async () => {
    await attached();
    await tracker.start();
    fake.answer("stop_recording", () => Promise.reject("Recording is stopping"));
    await tracker.stop();
    await settle();
    expect(fake.openWindows.has("recording-bar")).toBe(true);
    state = status();
    await advance(1000);
    expect(fake.openWindows.has("recording-bar")).toBe(false);
    expect(tracker.getSnapshot().lastError).toBe("Recording is stopping");
  });

  it("closes the bar on the bar's stop even while the stop command is still running", async () => {
    await attached();
    await tracker.start();
    const stop = deferred();
    fake.answer("stop_recording", () => stop.promise);
    // The bar asked the back end to stop and told main at once.
    void fake.invoke("stop_recording", {});
    await fake.fire("recording-stopped");
    await settle();
    expect(fake.openWindows.has("recording-bar")).toBe(false);
    expect(fake.windowOps).toContain("focus main");
    stop.resolve(null);
  });

  it("closes the bar on an automatic stop", async () => {
    await attached();
    await tracker.start();
    state = status();
    await fake.fire("recording-auto-stopped");
    await settle();
    expect(fake.openWindows.has("recording-bar")).toBe(false);
    expect(tracker.getSnapshot().status.state).toBe("idle");
  });

  it.each([
    ["idle", "start_recording", 1],
    ["recording", "stop_recording", 1],
    ["stopping", "start_recording", 0],
    ["stopping", "stop_recording", 0],
  ])("answers the tray toggle while %s: %s called %i times", async (from, command, times) => {
    state = status({ state: from });
    await attached();
    await fake.fire("tray-toggle-record");
    await settle();
    expect(fake.callsOf(command)).toHaveLength(times);
  });

  it("starts from the tray with no application, default devices and no screen", async () => {
    await attached();
    await fake.fire("tray-toggle-record");
    await settle();
    expect(fake.callsOf("start_recording")[0].args).toEqual({
      detectedApp: null,
      systemDeviceId: null,
      micDeviceId: null,
      screenRecord: false,
      screenMode: "desktop",
      screenWindow: null,
    });
  });

  it("ignores a meeting notice without automatic recording: no poll, no bar", async () => {
    await attached();
    const polls = fake.callsOf("get_recording_state").length;
    await fake.fire("meeting-detected", { app: "Zoom", window_title: null, auto_recording: false });
    await settle();
    expect(fake.callsOf("get_recording_state")).toHaveLength(polls);
    expect(fake.windowOps).toEqual([]);
  });

  it("polls and shows the bar when a meeting was recorded automatically", async () => {
    await attached();
    state = status({ state: "recording", detected_app: "Zoom" });
    await fake.fire("meeting-detected", { app: "Zoom", window_title: null, auto_recording: true });
    await settle();
    expect(fake.windowOps).toEqual(["minimize main", "exists recording-bar", "create recording-bar"]);
  });

  it("shows the bar again when the page loads during a recording", async () => {
    state = status({ state: "recording" });
    fake.openWindows.add("recording-bar");
    await attached();
    expect(fake.windowOps).toEqual([
      "minimize main",
      "exists recording-bar",
      "show recording-bar",
      "focus recording-bar",
    ]);
    expect(fake.created).toHaveLength(0);
  });

  it("shows the recorder's own length, counting on through a pause as the recording keeps it", async () => {
    await attached();
    await tracker.start();
    await advance(65_000);
    expect(Math.floor(tracker.getSnapshot().clock)).toBe(65);
    await tracker.pause();
    await advance(30_000);
    expect(tracker.getSnapshot().status.is_paused).toBe(true);
    expect(Math.floor(tracker.getSnapshot().clock)).toBe(95);
    await tracker.pause();
    await advance(5_000);
    expect(Math.floor(tracker.getSnapshot().clock)).toBe(100);
  });

  it("shows the recording's whole length at once after a reload of the page during a recording", async () => {
    state = status({ state: "recording", dir_name: "2026-03-02_10-00-00" });
    startedAt = Date.now() - 600_000;
    await attached();
    expect(Math.floor(tracker.getSnapshot().clock)).toBe(600);
    await advance(3000);
    expect(Math.floor(tracker.getSnapshot().clock)).toBe(603);
  });

  // A busy machine holds an answer up for seconds, not only for a moment.
  it.each([
    { held: 1600, shownThen: 11 },
    { held: 6000, shownThen: 16 },
  ])("never steps back when an answer arrives late ($held ms)", async ({ held, shownThen }) => {
    await attached();
    await tracker.start();
    await advance(10_000);
    const counted = fake.answers.get("get_recording_state");
    // The next poll (at 11 s) is answered late, with what the recorder said well before it arrived.
    const late = deferred<Record<string, unknown>>();
    fake.answer("get_recording_state", () => late.promise);
    await advance(held);
    expect(Math.floor(tracker.getSnapshot().clock)).toBe(shownThen);
    const shown: number[] = [];
    const stop = tracker.subscribe(() => shown.push(Math.floor(tracker.getSnapshot().clock)));
    fake.answer("get_recording_state", counted);
    late.resolve({ ...state, elapsed_seconds: 10.2 });
    await settle();
    await advance(2000);
    stop();
    expect(Math.min(...shown)).toBe(shownThen);
    expect(Math.floor(tracker.getSnapshot().clock)).toBe(shownThen + 2);
  });

  it("keeps the status when a poll fails", async () => {
    await attached();
    await tracker.start();
    fake.answer("get_recording_state", () => Promise.reject("boom"));
    await tracker.poll();
    expect(tracker.getSnapshot().status.state).toBe("recording");
    expect(console.error).toHaveBeenCalledWith("Failed to poll state:", "boom");
  });

  it("keeps the recordings being encoded and reloads its list when one is done", async () => {
    await attached();
    const reload = vi.fn();
    tracker.onLibraryReload(reload);
    const lists = fake.callsOf("list_recordings").length;
    await fake.fire("encoding-status", { dir_name: "a", status: "encoding" });
    expect([...tracker.getSnapshot().encoding]).toEqual(["a"]);
    await fake.fire("encoding-status", { dir_name: "a", status: "complete" });
    await settle();
    expect(tracker.getSnapshot().encoding.size).toBe(0);
    expect(fake.callsOf("list_recordings").length).toBe(lists + 1);
    expect(fake.callsOf("list_recordings").at(-1)!.args).toEqual({});
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it("keeps the recorder's error text of a failed recording until dismissed or encoded again", async () => {
    await attached();
    const reload = vi.fn();
    tracker.onLibraryReload(reload);
    const text = "Capture ended early: Connection terminated; Encoding failed: ffmpeg exited with 1";
    await fake.fire("encoding-status", { dir_name: "a", status: "encoding" });
    await fake.fire("encoding-status", { dir_name: "a", status: "failed", error: text });
    await fake.fire("encoding-status", { dir_name: "b", status: "complete" });
    // The audio is whole, the video is not: complete, with the reason.
    const video = "Screen recording failed: the display went away";
    await fake.fire("encoding-status", { dir_name: "c", status: "complete", error: video });
    await settle();
    expect(tracker.getSnapshot().encoding.size).toBe(0);
    expect([...tracker.getSnapshot().encodingErrors]).toEqual([
      ["a", text],
      ["c", video],
    ]);
    expect(reload).toHaveBeenCalledTimes(3);
    tracker.dismissEncodingError("a");
    tracker.dismissEncodingError("c");
    expect(tracker.getSnapshot().encodingErrors.size).toBe(0);
    await fake.fire("encoding-status", { dir_name: "a", status: "failed", error: text });
    await fake.fire("encoding-status", { dir_name: "a", status: "encoding" });
    expect(tracker.getSnapshot().encodingErrors.size).toBe(0);
  });

  it("goes on after window operations fail", async () => {
    await attached();
    fake.minimizeWindow = () => Promise.reject("no window manager");
    await tracker.start();
    expect(console.error).toHaveBeenCalledWith("Failed to minimize main:", "no window manager");
    expect(fake.created).toHaveLength(1);
  });
});
