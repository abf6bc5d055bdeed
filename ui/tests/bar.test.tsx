import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LiveSegment } from "../src/bridge";
import { BarApp, LIVE_NO_MODEL, LIVE_NOT_BUILT, LIVE_NOT_STARTED, LIVE_OFF, LIVE_STOPPED } from "../src/bar/BarApp";
import { mergeSegment, mergeSegments, whoColour, type LiveLine } from "../src/bar/lines";
import { longClock, shortClock } from "../src/shared/time";
import { advance, deferred, installFake, settle, status, type FakeBridge } from "./fakeBridge";

const DIR = "2026-03-02_10-00-00";

function seg(overrides: Partial<LiveSegment>): LiveSegment {
  return { dir_name: DIR, stream: "remote", kind: "partial", seg: 1, start: 1, text: "hello", ...overrides };
}

function mergeAll(segments: LiveSegment[], folder: string | null = DIR): readonly LiveLine[] {
  return segments.reduce<readonly LiveLine[]>((lines, s) => mergeSegment(lines, s, folder), []);
}

describe("merge rule", () => {
  it.each<[string, LiveSegment[], Array<[string, string, boolean]>]>([
    [
      "a final replaces the partial of its key",
      [seg({ text: "hel" }), seg({ kind: "final", text: "hello there" })],
      [["remote:1", "hello there", true]],
    ],
    [
      "later partials and finals of a final key are ignored",
      [seg({ kind: "final", text: "done" }), seg({ text: "again" }), seg({ kind: "final", text: "twice" })],
      [["remote:1", "done", true]],
    ],
    [
      "an empty trimmed text removes the partial and adds nothing",
      [seg({ text: "hel" }), seg({ text: "   " }), seg({ seg: 2, text: "" })],
      [],
    ],
    [
      "the same number on the other stream is another line, sorted by start",
      [seg({ start: 5, text: "later" }), seg({ stream: "you", start: 2, text: "  first  " })],
      [
        ["you:1", "first", false],
        ["remote:1", "later", false],
      ],
    ],
    [
      "another recording's phrases are ignored",
      [seg({ dir_name: "other", text: "not ours" })],
      [],
    ],
  ])("%s", (_, segments, expected) => {
    expect(mergeAll(segments).map((l) => [l.key, l.text, l.final])).toEqual(expected);
    // Merged all at once, as the saved lines of a call are, they give the same lines.
    expect(mergeSegments([], segments, DIR).map((l) => [l.key, l.text, l.final])).toEqual(expected);
  });

  it("merges a day of saved lines at once into the same last lines as one by one", () => {
    const day = Array.from({ length: 43_200 }, (_, i) =>
      seg({ stream: i % 2 ? "remote" : "you", seg: i >> 1, start: (i >> 1) * 4 + (i % 2), kind: "final", text: `t${i}` }),
    );
    const once = mergeSegments(mergeAll([seg({ seg: 99_999, start: 1e9, text: "live now" })]), day, DIR);
    expect(once).toHaveLength(200);
    expect(once.at(-1)!.text).toBe("live now");
    expect(once.slice(0, -1)).toEqual(mergeAll(day.slice(-199)));
  });

  it("keeps equal starts in arrival order and labels who spoke", () => {
    const lines = mergeAll([
      seg({ seg: 1, start: 3, speaker: "Speaker 2" }),
      seg({ stream: "you", seg: 1, start: 3 }),
      seg({ seg: 2, start: 3, speaker: null }),
    ]);
    expect(lines.map((l) => `${l.key} ${l.who}`)).toEqual(["remote:1 Speaker 2", "you:1 You", "remote:2 Remote"]);
  });

  it("drops the oldest line by start when the 201st arrives", () => {
    const segments = Array.from({ length: 201 }, (_, i) => seg({ seg: i, start: 1000 - i, text: `t${i}` }));
    const lines = mergeAll(segments);
    expect(lines).toHaveLength(200);
    // The earliest start (the last segment, start 800) is the one that went.
    expect(lines[0].start).toBe(801);
    expect(lines.some((l) => l.key === "remote:200")).toBe(false);
  });

  it("takes any folder while none is known", () => {
    expect(mergeAll([seg({ dir_name: "other" })], null)).toHaveLength(1);
  });
});

describe("time forms", () => {
  it.each([
    [425, "07:05", "7:05"],
    [7509, "125:09", "125:09"],
    [6000, "100:00", "100:00"],
    [59.99, "00:59", "0:59"],
    [-3, "00:00", "0:00"],
  ])("%f seconds read %s and %s", (seconds, long, short) => {
    expect(longClock(seconds)).toBe(long);
    expect(shortClock(seconds)).toBe(short);
  });
});

describe("who colours", () => {
  it.each([
    ["You", "var(--accent)"],
    ["Remote", "var(--text-secondary)"],
    ["Speaker 1", "var(--gold)"],
    ["Speaker 2", "var(--success)"],
    ["Speaker 3", "var(--recording)"],
    ["Speaker 4", "var(--text-secondary)"],
    ["Speaker 5", "var(--gold)"],
    ["Guest", "var(--text-secondary)"],
  ])("%s is %s", (who, colour) => {
    expect(whoColour(who)).toBe(colour);
  });
});

describe("recording bar page", () => {
  let fake: FakeBridge;

  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2026-03-02T10:00:00Z"));
    localStorage.clear();
    fake = installFake({
      live_status: { enabled: true, ready: true },
      get_recording_state: status({ state: "recording", dir_name: DIR }),
      get_live_steer: [],
      get_live_transcript: [],
      live_feed_state: { enabled: true, active: true, sharing: false, path: "/s/live-current.jsonl" },
      stop_recording: "/rec",
      toggle_pause: null,
      toggle_video: null,
    });
    fake.label = "recording-bar";
    vi.spyOn(console, "error").mockImplementation(() => undefined);
  });

  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  async function renderBar() {
    const view = render(<BarApp />);
    await settle(10);
    return view;
  }

  it("sends one stop and one recording-stopped however often stop is pressed", async () => {
    const stop = deferred();
    fake.answer("stop_recording", () => stop.promise);
    await renderBar();
    const button = screen.getByRole("button", { name: "Stop recording" });
    fireEvent.click(button);
    fireEvent.click(button);
    await settle();
    expect(fake.callsOf("stop_recording")).toHaveLength(1);
    // Told before the stop answered.
    expect(fake.sent).toEqual([{ label: "main", event: "recording-stopped", payload: null }]);
    stop.resolve("/rec");
  });

  it("reports an ask of one phrase without a plural, and of several with one", async () => {
    fake.answer("live_ask", { n: 1, question: "q", phrases: ["a"] });
    await renderBar();
    fireEvent.click(screen.getByRole("button", { name: "Ask" }));
    await settle();
    expect(screen.getByText("Ask #1 sent (1 phrase)")).toBeInTheDocument();
    fake.answer("live_ask", { n: 2, question: "q", phrases: [1, 2, 3, 4, 5] });
    fireEvent.click(screen.getByRole("button", { name: "Ask" }));
    await settle();
    expect(screen.getByText("Ask #2 sent (5 phrases)")).toBeInTheDocument();
  });

  it("shows an ask's or a share's failure text in the ask status", async () => {
    fake.answer("set_live_sharing", () => Promise.reject("No live feed for this call"));
    await renderBar();
    expect(screen.getByText("Other apps on this computer")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Share: off" }));
    await settle();
    expect(fake.callsOf("set_live_sharing")[0].args).toEqual({ on: true });
    expect(screen.getByText("No live feed for this call")).toBeInTheDocument();
  });

  it("lets a saved final replace a partial that arrived during the load", async () => {
    const saved = deferred<LiveSegment[]>();
    fake.answer("get_live_transcript", () => saved.promise);
    await renderBar();
    await fake.fire("live-transcript", seg({ seg: 4, start: 12, text: "partial words" }));
    await fake.fire("live-transcript", seg({ stream: "you", seg: 9, start: 20, kind: "final", text: "live final" }));
    await act(async () =>
      saved.resolve([
        seg({ seg: 4, start: 12, text: "the saved final", kind: "partial" }),
        seg({ stream: "you", seg: 9, start: 20, text: "saved copy" }),
      ]),
    );
    await settle();
    expect(screen.queryByText("partial words")).toBeNull();
    const saved4 = screen.getByText("the saved final");
    expect(saved4.closest(".line")).not.toHaveClass("partial");
    // A final already shown is never replaced.
    expect(screen.getByText("live final")).toBeInTheDocument();
    expect(screen.queryByText("saved copy")).toBeNull();
    expect(screen.getByText("0:12")).toBeInTheDocument();
  });

  it("ignores phrases and suggestions of another recording", async () => {
    await renderBar();
    await fake.fire("live-transcript", seg({ dir_name: "other", text: "not ours" }));
    await fake.fire("live-steer", { dir_name: "other", at: 3, trigger: "question", text: "nope" });
    expect(screen.queryByText("not ours")).toBeNull();
    expect(screen.queryByText("nope")).toBeNull();
    await fake.fire("live-steer", { dir_name: DIR, at: 65, trigger: "question", text: "Say yes" });
    expect(screen.getByText("Suggested answer · 1:05")).toBeInTheDocument();
    expect(screen.getByText("Say yes")).toBeInTheDocument();
  });

  it.each<[string, Record<string, unknown>, boolean | undefined, string]>([
    ["live transcription is off", { enabled: false, ready: false, helper_installed: true }, undefined, LIVE_OFF],
    ["the engine is not built", { enabled: true, ready: false, helper_installed: false, needs_download: true }, undefined, LIVE_NOT_BUILT],
    ["the model is missing", { enabled: true, ready: false, helper_installed: true, needs_download: true }, undefined, LIVE_NO_MODEL],
    ["the call's engine did not start", { enabled: true, ready: true, helper_installed: true }, false, LIVE_NOT_STARTED],
  ])("says why no live text will come when %s, with no panel", async (_, live, sessionLive, why) => {
    fake.answer("live_status", live);
    fake.answer("live_feed_state", { enabled: false, active: false, sharing: false, path: "" });
    await renderBar();
    if (sessionLive !== undefined) {
      await fake.fire("recording-tick", { elapsed_seconds: 1, is_paused: false, has_video: false, live: sessionLive });
    }
    expect(screen.getByText(why)).toBeInTheDocument();
    expect(screen.queryByText("Listening...")).toBeNull();
    expect(screen.queryByText("Live")).toBeNull();
    expect(screen.queryByRole("button", { name: /live transcript/ })).toBeNull();
  });

  it("shows the live panel while this call's live engine runs", async () => {
    fake.answer("live_status", { enabled: true, ready: false, helper_installed: true, needs_download: true });
    await renderBar();
    expect(screen.getByText(LIVE_NO_MODEL)).toBeInTheDocument();
    // The tick knows better: the engine was started for this call.
    await fake.fire("recording-tick", { elapsed_seconds: 2, is_paused: false, has_video: false, live: true });
    expect(screen.getByText("Listening...")).toBeInTheDocument();
    expect(screen.getByText("Live")).toBeInTheDocument();
    expect(screen.queryByText(LIVE_NO_MODEL)).toBeNull();
  });

  it("says live text stopped when this call's live engine dies, and keeps what it gave", async () => {
    fake.answer("live_status", { enabled: true, ready: true, helper_installed: true });
    await renderBar();
    await fake.fire("recording-tick", { elapsed_seconds: 2, is_paused: false, has_video: false, live: true });
    expect(screen.getByText("Listening...")).toBeInTheDocument();
    await fake.fire("recording-tick", { elapsed_seconds: 3, is_paused: false, has_video: false, live: false });
    expect(screen.getByRole("status")).toHaveTextContent(LIVE_STOPPED);
    expect(screen.queryByText("Listening...")).toBeNull();
    expect(screen.queryByText("Live")).toBeNull();

    // With phrases shown, they stay, and so does the reason no more come.
    await fake.fire("live-transcript", seg({ text: "before it went" }));
    await fake.fire("recording-tick", { elapsed_seconds: 4, is_paused: false, has_video: false, live: false });
    expect(screen.getByText("before it went")).toBeInTheDocument();
    expect(screen.getByText(LIVE_STOPPED)).toBeInTheDocument();
  });

  it("learns of live text from the first phrase and refreshes the feed once", async () => {
    fake.answer("live_status", { enabled: false, ready: false });
    fake.answer("live_feed_state", { enabled: true, active: false, sharing: false, path: "" });
    await renderBar();
    const refreshes = fake.callsOf("live_feed_state").length;
    await fake.fire("live-transcript", seg({ text: "hi" }));
    await fake.fire("live-transcript", seg({ seg: 2, text: "again" }));
    await settle();
    expect(screen.getByText("Live")).toBeInTheDocument();
    expect(fake.callsOf("live_feed_state")).toHaveLength(refreshes + 1);
  });

  it("stores the panel's open flag", async () => {
    await renderBar();
    fireEvent.click(screen.getByRole("button", { name: "Hide live transcript" }));
    expect(localStorage.getItem("kivo.livePanelOpen")).toBe("0");
    expect(screen.queryByText("Listening...")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Show live transcript" }));
    expect(localStorage.getItem("kivo.livePanelOpen")).toBe("1");
  });

  it("shows the recording's length as the recorder counts it, counting on through a pause", async () => {
    // The bar opens a few seconds after the start.
    fake.answer("get_recording_state", status({ state: "recording", dir_name: DIR, elapsed_seconds: 3 }));
    await renderBar();
    await advance(250);
    expect(screen.getByText("00:03")).toBeInTheDocument();
    await advance(62_000);
    expect(screen.getByText("01:05")).toBeInTheDocument();
    await fake.fire("recording-state-update", { is_paused: true, has_video: true, detected_app: "Zoom", elapsed_seconds: 65 });
    expect(screen.getByText("Zoom")).toBeInTheDocument();
    expect(screen.getAllByText("PAUSED")).toHaveLength(2);
    expect(screen.getByText("Video")).toBeInTheDocument();
    // The pause is kept in the recording as silence: its length goes on.
    await advance(30_000);
    await fake.fire("recording-tick", { elapsed_seconds: 95.1, is_paused: true, has_video: true, live: true });
    expect(screen.getByText("01:35")).toBeInTheDocument();
    await fake.fire("recording-state-update", { is_paused: false, has_video: false, detected_app: null, elapsed_seconds: 95.2 });
    await advance(5_000);
    expect(screen.getByText("01:40")).toBeInTheDocument();
    expect(screen.getByText("Recording")).toBeInTheDocument();
  });

  it("counts the next recording from its own start when the bar stays open into it", async () => {
    fake.answer("get_recording_state", status({ state: "recording", dir_name: DIR, elapsed_seconds: 40 }));
    await renderBar();
    await advance(250);
    expect(screen.getByText("00:40")).toBeInTheDocument();
    // Stopped, and the next one started two seconds later: its length is not the first one's.
    await fake.fire("recording-state-update", { is_paused: false, elapsed_seconds: 2, dir_name: "2026-03-02_10-00-42" });
    await advance(250);
    expect(screen.getByText("00:02")).toBeInTheDocument();
    // An answer held up on its way does not set it back.
    await fake.fire("recording-tick", { elapsed_seconds: 1.5, is_paused: false });
    await advance(250);
    expect(screen.getByText("00:02")).toBeInTheDocument();
  });

  it("turns the pause button into Resume as soon as the recorder answers, and back", async () => {
    let paused = false;
    fake.answer("toggle_pause", () => (paused = !paused));
    await renderBar();
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    await settle();
    const resume = screen.getByRole("button", { name: "Resume" });
    expect(resume).toHaveAttribute("title", "Resume");
    expect(screen.getAllByText("PAUSED")).toHaveLength(2);
    fireEvent.click(resume);
    await settle();
    expect(screen.getByRole("button", { name: "Pause" })).toHaveAttribute("title", "Pause");
    expect(screen.queryByText("PAUSED")).toBeNull();
  });

  it("shows what stopped saving as soon as a tick tells it, in the card and on the pill", async () => {
    const told = "System audio and microphone are not being saved: the disk is full. Free some space on it; saving goes on by itself once there is room";
    await renderBar();
    await fake.fire("recording-tick", { elapsed_seconds: 3, is_paused: false, has_video: false, saving_error: null });
    expect(screen.queryByRole("alert")).toBeNull();
    await fake.fire("recording-tick", { elapsed_seconds: 12, is_paused: false, has_video: false, saving_error: told });
    expect(screen.getByRole("alert")).toHaveTextContent(told);
    fireEvent.click(screen.getByRole("button", { name: "Collapse" }));
    expect(screen.getByRole("alert")).toHaveAttribute("title", told);
    // A tick from a recorder that knows nothing of it changes nothing for older pages, and clears.
    await fake.fire("recording-tick", { elapsed_seconds: 13, is_paused: false, has_video: false });
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("tells a track recorded again calmly, not as an alert, in the card and on the pill", async () => {
    const lost = "Microphone is not being recorded: there is no microphone; it goes on by itself when one is connected";
    const again = "Microphone is recorded again";
    await renderBar();
    await fake.fire("recording-tick", { elapsed_seconds: 3, saving_error: lost, saving_calm: false });
    expect(screen.getByRole("alert")).toHaveTextContent(lost);
    expect(screen.getByRole("alert")).toHaveClass("error-text");
    await fake.fire("recording-tick", { elapsed_seconds: 9, saving_error: again, saving_calm: true });
    expect(screen.queryByRole("alert")).toBeNull();
    const note = screen.getByText(again);
    expect(note).toHaveAttribute("role", "status");
    expect(note).toHaveClass("saving-good");
    expect(note).not.toHaveClass("error-text");
    fireEvent.click(screen.getByRole("button", { name: "Collapse" }));
    expect(screen.queryByRole("alert")).toBeNull();
    const flag = screen.getByRole("status", { name: again });
    expect(flag).toHaveClass("saving-good");
    // Good news beside bad is an alert all the same.
    await fake.fire("recording-tick", { elapsed_seconds: 10, saving_error: `${again}; ${lost}`, saving_calm: false });
    expect(screen.getByRole("alert")).toHaveAttribute("title", `${again}; ${lost}`);
  });

  it("asks the back end to pause and to toggle the screen with the settings' mode", async () => {
    await renderBar();
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    fireEvent.click(screen.getByRole("button", { name: "Start screen recording" }));
    await settle();
    expect(fake.callsOf("toggle_pause")).toHaveLength(1);
    expect(fake.callsOf("toggle_video")[0].args).toEqual({ screenMode: null, screenWindow: null });
  });

  it("collapses to the pill and expands on a click outside its buttons", async () => {
    await renderBar();
    fireEvent.click(screen.getByRole("button", { name: "Collapse" }));
    expect(screen.queryByText("Audio")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    expect(screen.queryByText("Audio")).toBeNull();
    fireEvent.click(document.querySelector(".pill")!);
    expect(screen.getByText("Audio")).toBeInTheDocument();
  });

  it("sizes the window to the bar in whole pixels, only when the size changes", async () => {
    const observers: Array<() => void> = [];
    vi.stubGlobal(
      "ResizeObserver",
      class {
        constructor(private cb: () => void) {
          observers.push(() => this.cb());
        }
        observe() {}
        disconnect() {}
      },
    );
    let rect = { width: 360.2, height: 95.5 };
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(
      () => ({ ...rect, x: 0, y: 0, top: 0, left: 0, right: 0, bottom: 0, toJSON() {} }) as DOMRect,
    );
    await renderBar();
    observers.forEach((o) => o());
    observers.forEach((o) => o());
    rect = { width: 0, height: 0 };
    observers.forEach((o) => o());
    rect = { width: 120, height: 40 };
    observers.forEach((o) => o());
    expect(fake.sizes).toEqual([
      [361, 96],
      [120, 40],
    ]);
    expect(fake.windowOps.filter((op) => op.startsWith("size"))).toEqual(["size recording-bar", "size recording-bar"]);
    vi.unstubAllGlobals();
  });

  it("moves the window when the handle is dragged, not on a bare press", async () => {
    await renderBar();
    const handle = document.querySelector(".drag-handle")!;
    fireEvent.pointerDown(handle, { button: 0, screenX: 10, screenY: 10 });
    fireEvent.pointerUp(handle);
    expect(fake.windowOps).not.toContain("drag recording-bar");
    fireEvent.pointerDown(handle, { button: 0, screenX: 10, screenY: 10 });
    fireEvent.pointerMove(handle, { buttons: 1, screenX: 30, screenY: 12 });
    await settle();
    expect(fake.windowOps).toContain("drag recording-bar");
  });
});
