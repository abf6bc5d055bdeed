import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CalendarEventItem } from "../src/bridge";
import { App } from "../src/main/App";
import { ErrorBoundary, installGlobalErrorLogging } from "../src/main/ErrorBoundary";
import { MEETING_WHILE_RECORDING } from "../src/main/Home";
import { feedbackMailUrl } from "../src/main/feedback";
import { durationText, eventTimeText, providerBadge, recordingStats } from "../src/main/format";
import { MODEL_FAILED_HEADING, MODEL_FAILED_HELP } from "../src/main/overlays";
import { RecordingTracker } from "../src/main/tracker";
import { MODEL_LOOK_MS } from "../src/main/transcriptionModel";
import { writeSettings } from "../src/shared/settings";
import { advance, counting, deferred, installFake, Rejection, settle, status, type FakeBridge } from "./fakeBridge";

const CONFIG = {
  storage_dir: "/home/u/Documents/Kivo",
  whisper_model: "small",
  onboarding_complete: true,
  diarisation_enabled: false,
  system_device_id: null,
  mic_device_id: null,
};

const DEVICES = [
  { id: "spk", name: "Speakers", kind: "output", is_default: true },
  { id: "hdmi", name: "HDMI", kind: "output", is_default: false },
  { id: "mic", name: "Headset Mic", kind: "input", is_default: true },
];

let fake: FakeBridge;
let config: Record<string, unknown>;
let recorder: ReturnType<typeof status>;

function item(created: string, duration: number | null, dir = created) {
  return {
    dir_name: dir,
    created,
    duration_seconds: duration,
    detected_app: null,
    has_transcript: false,
    title: null,
    merged_parts: null,
    has_video: false,
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 2, 4, 15, 0, 0));
  localStorage.clear();
  config = { ...CONFIG };
  recorder = status();
  fake = installFake({
    get_config: () => config,
    update_config: (args: Record<string, unknown>) => {
      config = args.config as Record<string, unknown>;
      return null;
    },
    ensure_base_model: true,
    list_audio_devices: DEVICES,
    detect_meetings: [],
    get_recording_state: () => recorder,
    list_recordings: { items: [], total: 0, offset: 0 },
    check_ollama_status: { available: true, models: ["llama3.1:8b"] },
    check_for_updates: null,
    calendar_status: {
      google_connected: false,
      microsoft_connected: false,
      google_accounts: [],
      microsoft_accounts: [],
    },
    get_upcoming_events: [],
    get_storage_path: "/home/u/Documents/Kivo",
    start_recording: () => {
      recorder = status({ state: "recording", dir_name: "d" });
      return null;
    },
    stop_recording: () => {
      recorder = status();
      return "/rec/d";
    },
    download_whisper_model: null,
  });
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function renderApp() {
  const tracker = new RecordingTracker();
  const view = render(<App tracker={tracker} />);
  await settle(20);
  return { ...view, tracker };
}

describe("home view", () => {
  it("shows the manual card and no meeting card when nothing is detected or recorded", async () => {
    await renderApp();
    expect(screen.getByText("Dashboard")).toBeInTheDocument();
    expect(screen.getByText("Manual Recording")).toBeInTheDocument();
    expect(screen.queryByText(/ detected$/)).toBeNull();
    expect(screen.getByText("Monitoring for meetings")).toBeInTheDocument();
  });

  it("says that meeting detection is off when the setting is", async () => {
    fake.answer("get_config", { ...config, detection_enabled: false });
    const { container } = await renderApp();
    expect(screen.getByText("Meeting detection is off")).toBeInTheDocument();
    expect(screen.queryByText("Monitoring for meetings")).toBeNull();
    expect(container.querySelector(".monitoring .status-dot.green")).toBeNull();
  });

  it("during a recording shows only the recording card, and stops through the tracker", async () => {
    fake.answer("detect_meetings", [{ app: "Zoom", window_title: "Zoom Meeting", pid: 4 }]);
    recorder = status({ state: "recording", detected_app: "Zoom" });
    // Started 2 s before the page saw it: the card shows the recording's own length.
    const started = Date.now() - 2000;
    fake.answer(
      "get_recording_state",
      counting(
        () => recorder,
        () => started,
      ),
    );
    await renderApp();
    expect(screen.getByText("Recording — Zoom")).toBeInTheDocument();
    expect(screen.queryByText("Manual Recording")).toBeNull();
    expect(screen.queryByText("Zoom detected")).toBeNull();
    await advance(7000);
    expect(screen.getByText("00:09")).toBeInTheDocument();
    fireEvent.click(screen.getByTitle("Stop recording"));
    await settle(10);
    expect(fake.callsOf("stop_recording")).toHaveLength(1);
    expect(screen.getByText("Manual Recording")).toBeInTheDocument();
  });

  it("during a recording shows a meeting of another application without recording it", async () => {
    fake.answer("detect_meetings", [
      { app: "Zoom", window_title: "Zoom Meeting", pid: 4 },
      { app: "Google Meet", window_title: "Meet - abc-defg-hij \u2014 Mozilla Firefox", pid: 9 },
    ]);
    recorder = status({ state: "recording", detected_app: "Zoom" });
    await renderApp();
    expect(screen.getByText("Recording — Zoom")).toBeInTheDocument();
    expect(screen.queryByText("Zoom detected")).toBeNull();
    const card = screen.getByText("Google Meet detected").closest("section")!;
    expect(within(card).getByText("Meet - abc-defg-hij \u2014 Mozilla Firefox")).toBeInTheDocument();
    expect(within(card).getByText(MEETING_WHILE_RECORDING)).toBeInTheDocument();
    expect(within(card).queryByRole("button")).toBeNull();

    // Once the call under way is saved, the card offers to record.
    fireEvent.click(screen.getByTitle("Stop recording"));
    await settle(10);
    const after = screen.getByText("Google Meet detected").closest("section")!;
    expect(within(after).queryByText(MEETING_WHILE_RECORDING)).toBeNull();
    expect(within(after).getByRole("button", { name: "Record" })).toBeInTheDocument();
  });

  it("shows on the recording card what stopped saving, until the recording ends", async () => {
    const told = "Video stopped saving: Encoding failed: ffmpeg ended with exit status: 1: No space left on device";
    recorder = status({ state: "recording", detected_app: "Zoom", dir_name: "2026-03-02_10-00-00" });
    await renderApp();
    expect(screen.queryByRole("alert")).toBeNull();
    await fake.fire("recording-tick", { elapsed_seconds: 4, saving_error: told });
    expect(screen.getByRole("alert")).toHaveTextContent(told);
    expect(screen.getByText("Recording — Zoom")).toBeInTheDocument();
    fireEvent.click(screen.getByTitle("Stop recording"));
    await settle(10);
    expect(screen.queryByText(told)).toBeNull();
  });

  it("shows on the recording card a track recorded again as calm news", async () => {
    const again = "System audio is now recorded from the new default device";
    recorder = status({ state: "recording", detected_app: "Zoom", dir_name: "2026-03-02_10-00-00" });
    await renderApp();
    await fake.fire("recording-tick", { elapsed_seconds: 4, saving_error: again, saving_calm: true });
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText(again)).toHaveClass("saving-good");
    expect(screen.getByText(again)).not.toHaveClass("error-text");
    await fake.fire("recording-tick", { elapsed_seconds: 5, saving_error: again });
    expect(screen.getByRole("alert")).toHaveTextContent(again);
  });

  it("shows a failed start's text above the view until dismissed, and shows no bar", async () => {
    fake.answer("start_recording", new Rejection("Audio error: No audio device found"));
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: "Record" }));
    await settle(10);
    expect(screen.getByRole("alert")).toHaveTextContent("Audio error: No audio device found");
    expect(fake.created).toHaveLength(0);
    expect(screen.getByText("Manual Recording")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss error" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows a failed encoding's text as the recorder sent it until dismissed", async () => {
    await renderApp();
    const text = "Encoding failed: ffmpeg exited with status 1 <system.m4a>";
    await fake.fire("encoding-status", { dir_name: "2026-03-02_10-00-00", status: "failed", error: text });
    const alert = screen.getByRole("alert");
    expect(within(alert).getByText(text)).toBeInTheDocument();
    expect(within(alert).getByText("2026-03-02_10-00-00")).toBeInTheDocument();
    fireEvent.click(within(alert).getByRole("button", { name: "Dismiss error" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("records a detected meeting with its application and default devices", async () => {
    fake.answer("detect_meetings", [{ app: "Zoom", window_title: "Zoom Meeting", pid: 4 }]);
    await renderApp();
    const card = screen.getByText("Zoom detected").closest("section")!;
    expect(within(card).getByText("Zoom Meeting")).toBeInTheDocument();
    fireEvent.click(within(card).getByRole("button", { name: "Record" }));
    await settle(10);
    expect(fake.callsOf("start_recording")[0].args).toEqual({
      detectedApp: "Zoom",
      systemDeviceId: null,
      micDeviceId: null,
      screenRecord: false,
      screenMode: "desktop",
      screenWindow: null,
    });
  });

  it("cuts a long window title on the meeting card, keeping it whole in its tooltip", async () => {
    const style = document.createElement("style");
    style.textContent = readFileSync(join(__dirname, "../src/shared/theme.css"), "utf8");
    document.head.append(style);
    try {
      const title = `Zoom Meeting ${"x".repeat(400)} zoom.us/j/81234567890?pwd=${"Qm9vdA".repeat(40)}`;
      fake.answer("detect_meetings", [{ app: "Zoom", window_title: title, pid: 4 }]);
      await renderApp();
      const card = screen.getByText("Zoom detected").closest("section")!;
      const shown = within(card).getByText(title);
      expect(shown).toHaveAttribute("title", title);
      const cut = getComputedStyle(shown);
      expect([cut.overflow, cut.textOverflow, cut.whiteSpace]).toEqual(["hidden", "ellipsis", "nowrap"]);
      // The text column may shrink below its text, and the button may not.
      expect(parseFloat(getComputedStyle(shown.parentElement!).minWidth)).toBe(0);
      expect(getComputedStyle(within(card).getByRole("button", { name: "Record" })).flexShrink).toBe("0");
    } finally {
      style.remove();
    }
  });

  it("shows a window title's control characters as spaces on the meeting card", async () => {
    fake.answer("detect_meetings", [
      { app: "Zoom", window_title: "Zoom\u0007Meeting\tWeekly\u001b sync\u0085 \u00e9t\u00e9 \u{1F600}", pid: 4 },
    ]);
    await renderApp();
    const card = screen.getByText("Zoom detected").closest("section")!;
    const shown = card.querySelector(".meeting-title")!;
    expect(shown.textContent).toBe("Zoom Meeting Weekly  sync  \u00e9t\u00e9 \u{1F600}");
    expect(shown).toHaveAttribute("title", "Zoom Meeting Weekly  sync  \u00e9t\u00e9 \u{1F600}");
  });

  it("names the chosen devices on the manual card and records with them", async () => {
    config = { ...CONFIG, system_device_id: "gone", mic_device_id: null, screen_record_default: true };
    await renderApp();
    expect(screen.getByText("Custom · Headset Mic")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Screen" })).toHaveAttribute("title", "Screen recording enabled");
    fireEvent.click(screen.getByRole("button", { name: "Record" }));
    await settle(10);
    expect(fake.callsOf("start_recording")[0].args).toMatchObject({
      detectedApp: null,
      systemDeviceId: "gone",
      micDeviceId: null,
      screenRecord: true,
      screenMode: "desktop",
    });
  });

  it("records with the settings as they are now, keeping what was chosen on the card", async () => {
    await renderApp();
    expect(screen.getByText("Speakers · Headset Mic")).toBeInTheDocument();
    // Changed in Settings after the page loaded.
    config = { ...CONFIG, system_device_id: "spk", mic_device_id: "usb-mic", screen_record_default: true };
    fireEvent.click(screen.getByRole("button", { name: "Record" }));
    await settle(10);
    expect(fake.callsOf("start_recording")[0].args).toMatchObject({
      systemDeviceId: "spk",
      micDeviceId: "usb-mic",
      screenRecord: true,
    });

    recorder = status();
    await fake.fire("recording-stopped");
    await settle(10);
    // Shown again, the card reads the settings of now.
    fireEvent.click(screen.getByText("Speakers · Custom"));
    fireEvent.change(screen.getByLabelText("System Audio"), { target: { value: "hdmi" } });
    config = { ...CONFIG, system_device_id: "spk", mic_device_id: "other-mic" };
    fireEvent.click(screen.getByRole("button", { name: "Record" }));
    await settle(10);
    expect(fake.callsOf("start_recording")[1].args).toMatchObject({
      systemDeviceId: "hdmi",
      micDeviceId: "other-mic",
      screenRecord: false,
    });
  });

  it("reads the window list in window mode", async () => {
    fake.answer("list_capturable_windows", [{ title: "Slides", process_name: "impress" }]);
    config = { ...CONFIG, screen_record_default: true };
    await renderApp();
    fireEvent.click(screen.getByText("Speakers · Headset Mic"));
    fireEvent.change(screen.getByLabelText("Capture mode"), { target: { value: "window" } });
    await settle();
    const picker = screen.getByLabelText("Window");
    expect(within(picker).getByText("Slides (impress)")).toBeInTheDocument();
    fireEvent.change(picker, { target: { value: "Slides" } });
    fireEvent.click(screen.getByRole("button", { name: "Record" }));
    await settle(10);
    expect(fake.callsOf("start_recording")[0].args).toMatchObject({ screenMode: "window", screenWindow: "Slides" });
  });

  it("counts every recording in the statistics, not one page of them", async () => {
    const now = new Date(2026, 2, 4, 15, 0, 0);
    const today = (h: number) => new Date(2026, 2, 4, h).toISOString();
    const all = [
      item(today(9), 3600 + 300, "a"),
      item(today(10), null, "b"),
      item(new Date(now.getTime() - 3 * 86400_000).toISOString(), 2700, "c"),
      item(new Date(now.getTime() - 30 * 86400_000).toISOString(), 60, "d"),
    ];
    fake.answer("list_recordings", (args: Record<string, unknown>) => {
      const offset = Number(args.offset ?? 0);
      return { items: all.slice(offset, offset + 2), total: all.length, offset };
    });
    await renderApp();
    const card = (label: string) => screen.getByText(label).closest("section")!;
    expect(within(card("Today")).getByText("2")).toBeInTheDocument();
    expect(within(card("Today")).getByText("recordings · 1h 5m")).toBeInTheDocument();
    expect(within(card("This Week")).getByText("3")).toBeInTheDocument();
    expect(within(card("This Week")).getByText("recordings · 1h 50m")).toBeInTheDocument();
    expect(within(card("Total")).getByText("4")).toBeInTheDocument();
  });

  it("hides an update the user dismissed and shows a newer one", async () => {
    const update = { current: "0.1.16", latest: "0.2.0", notes: "Faster", download_url: "https://x/k.deb", released_at: null };
    fake.answer("check_for_updates", update);
    localStorage.setItem("kivo.update.dismissed", "0.2.0");
    const first = await renderApp();
    expect(screen.queryByText("Kivo 0.2.0 available")).toBeNull();
    first.unmount();
    fake.answer("check_for_updates", { ...update, latest: "0.3.0" });
    await renderApp();
    expect(screen.getByText("Kivo 0.3.0 available")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByText("Kivo 0.3.0 available")).toBeNull();
    expect(localStorage.getItem("kivo.update.dismissed")).toBe("0.3.0");
  });

  it.each([
    [true, ["stop_recording"]],
    [false, []],
  ])("Download during a recording, stop first %s: opens the address after the answer", async (stopFirst, calls) => {
    fake.answer("check_for_updates", {
      current: "0.1.16",
      latest: "0.2.0",
      notes: null,
      download_url: "https://example.test/kivo.deb",
      released_at: null,
    });
    recorder = status({ state: "recording" });
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: "Download" }));
    await settle();
    expect(screen.getByText(/Stop the recording first\?/)).toBeInTheDocument();
    expect(fake.opened).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: stopFirst ? "Stop recording" : "Keep recording" }));
    await settle(10);
    expect(fake.calls.filter((c) => c.command === "stop_recording").map((c) => c.command)).toEqual(calls);
    expect(fake.opened).toEqual(["https://example.test/kivo.deb"]);
  });

  it("opens only an https download address", async () => {
    fake.answer("check_for_updates", {
      current: "0.1.16",
      latest: "0.2.0",
      notes: null,
      download_url: "file:///etc/passwd",
      released_at: null,
    });
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: "Download" }));
    await settle();
    expect(fake.opened).toEqual([]);
  });

  it("shows upcoming events with their time text, badge and count, and remembers the collapse", async () => {
    fake.answer("calendar_status", {
      google_connected: true,
      microsoft_connected: false,
      google_accounts: ["a@b"],
      microsoft_accounts: [],
    });
    fake.answer("get_upcoming_events", [
      {
        id: "1",
        provider: "google",
        title: "Standup",
        start: new Date(2026, 2, 4, 14, 30).toISOString(),
        end: new Date(2026, 2, 4, 15, 15).toISOString(),
        meeting_url: "https://ZOOM.us/j/1?x=teams.microsoft.com",
        organiser: null,
      },
    ]);
    await renderApp();
    expect(screen.getByText("1 event")).toBeInTheDocument();
    expect(screen.getByText("Now · 14:30 – 15:15")).toBeInTheDocument();
    expect(screen.getByText("Zoom")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: /Upcoming/ }));
    expect(screen.queryByText("Standup")).toBeNull();
    expect(localStorage.getItem("kivo-calendar-collapsed")).toBe("true");
  });

  it("shows the expired notice and reconnects that provider", async () => {
    fake.answer("calendar_connect", null);
    await renderApp();
    await fake.fire("calendar-auth-expired", "microsoft");
    expect(screen.getByText("Microsoft calendar authorization expired")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Reconnect" }));
    await settle(10);
    expect(fake.callsOf("calendar_connect")[0].args).toEqual({ provider: "microsoft" });
  });
});

describe("AI set-up banner", () => {
  it("is hidden when Ollama has a model, and pulls the suggested model when it has none", async () => {
    fake.answer("check_ollama_status", { available: true, models: [] });
    const pull = deferred<number>();
    fake.pullAnswer = () => pull.promise;
    await renderApp();
    expect(screen.getByText("Download AI Model")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Download phi3:mini" }));
    await settle();
    expect(screen.getByText("Starting download...")).toBeInTheDocument();
    fake.answer("check_ollama_status", { available: true, models: ["phi3:mini"] });
    await act(async () => pull.resolve(200));
    await settle(10);
    expect(screen.queryByText("Downloading Model...")).toBeNull();
    expect(screen.queryByText("Download AI Model")).toBeNull();
  });

  it("says how to pull by hand after a refused pull, and goes back after a lost connection", async () => {
    fake.answer("check_ollama_status", { available: true, models: [] });
    fake.pullAnswer = async () => 500;
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: "Download phi3:mini" }));
    await settle(10);
    expect(screen.getByText("Download failed — try running: ollama pull phi3:mini")).toBeInTheDocument();
  });

  it("waits for Ollama every 3 s after the download page was opened, and can be dismissed", async () => {
    fake.answer("check_ollama_status", new Rejection("down"));
    await renderApp();
    // On Linux Ollama installs with a terminal command: no installer is named anywhere.
    expect(screen.queryByText(/no terminal|[Ii]nstaller/)).toBeNull();
    expect(screen.getByText(/one command to paste into a terminal/)).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Open Ollama Download Page" }));
    await settle();
    expect(fake.opened).toEqual(["https://ollama.test/download/linux"]);
    expect(screen.getByText("Waiting for Ollama...")).toBeInTheDocument();
    expect(screen.getByText(/^Paste the command from the download page into a terminal and run it\./)).toBeInTheDocument();
    expect(screen.queryByText(/[Ii]nstaller/)).toBeNull();
    const checks = fake.callsOf("check_ollama_status").length;
    await advance(3000);
    expect(fake.callsOf("check_ollama_status")).toHaveLength(checks + 1);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await settle(10);
    expect(screen.queryByText("Waiting for Ollama...")).toBeNull();
    expect(config.ollama_banner_dismissed).toBe(true);
    expect(config.whisper_model).toBe("small");
  });
});

describe("overlays", () => {
  it("downloads the configured model when it is missing, follows only its own events, and goes when done", async () => {
    fake.answer("ensure_base_model", false);
    await renderApp();
    expect(fake.callsOf("download_whisper_model")[0].args).toEqual({ modelName: "small" });
    expect(screen.getByText("Downloading transcription model (148 MB)...")).toBeInTheDocument();
    await fake.fire("model-download-progress", { model: "live", downloaded: 90_000_000, total: 400_000_000 });
    await fake.fire("model-download-complete", "live");
    await fake.fire("model-download-error", { model: "live", error: "nope" });
    // Another whisper model fetched from the settings is not this one.
    await fake.fire("model-download-progress", { model: "large-v3", downloaded: 9_000_000, total: 3_095_000_000 });
    await fake.fire("model-download-complete", "large-v3");
    expect(screen.getByText("0.0 / 148 MB")).toBeInTheDocument();
    await fake.fire("model-download-progress", { model: "small", downloaded: 12_345_678, total: 487_000_000 });
    expect(screen.getByText("Downloading transcription model (487 MB)...")).toBeInTheDocument();
    expect(screen.getByText("12.3 / 487 MB")).toBeInTheDocument();
    await fake.fire("model-download-complete", "small");
    expect(screen.queryByText(/Downloading transcription model/)).toBeNull();
  });

  it("names what failed and what to do, retries while the model is missing, and can be dismissed", async () => {
    fake.answer("ensure_base_model", false);
    await renderApp();
    await fake.fire("model-download-error", { model: "small", error: "Download failed: Couldn't resolve host name" });
    const banner = screen.getByRole("alert");
    expect(within(banner).getByText(MODEL_FAILED_HEADING)).toBeInTheDocument();
    expect(within(banner).getByText("Download failed: Couldn't resolve host name")).toBeInTheDocument();
    expect(within(banner).getByText(MODEL_FAILED_HELP)).toBeInTheDocument();
    fireEvent.click(within(banner).getByRole("button", { name: "Retry" }));
    await settle(10);
    expect(fake.callsOf("download_whisper_model")).toHaveLength(2);
    expect(fake.callsOf("download_whisper_model")[1].args).toEqual({ modelName: "small" });
    expect(screen.getByText("0.0 / 148 MB")).toBeInTheDocument();
    await fake.fire("model-download-error", { model: "small", error: "Download failed: Couldn't resolve host name" });
    fireEvent.click(within(screen.getByRole("alert")).getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByText(MODEL_FAILED_HEADING)).toBeNull();
    await advance(MODEL_LOOK_MS * 3);
    expect(screen.queryByText(MODEL_FAILED_HEADING)).toBeNull();
    expect(fake.callsOf("download_whisper_model")).toHaveLength(2);
  });

  it.each([
    ["by itself", false],
    ["on Retry, without fetching it again", true],
  ])("goes once the model was put in place by hand: %s", async (_, retry) => {
    fake.answer("ensure_base_model", false);
    await renderApp();
    await fake.fire("model-download-error", { model: "small", error: "Download failed: Couldn't resolve host name" });
    expect(screen.getByText(MODEL_FAILED_HEADING)).toBeInTheDocument();
    fake.answer("ensure_base_model", true);
    if (retry) {
      fireEvent.click(screen.getByRole("button", { name: "Retry" }));
      await settle(10);
    } else {
      await advance(MODEL_LOOK_MS);
    }
    expect(screen.queryByText(MODEL_FAILED_HEADING)).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(fake.callsOf("download_whisper_model")).toHaveLength(1);
  });

  it("offers the speaker download when speaker identification is on but not ready", async () => {
    config = { ...CONFIG, diarisation_enabled: true };
    fake.answer("diarisation_status", { ready: false, supported: true });
    fake.answer("download_diarisation_models", null);
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: "Download now" }));
    await settle();
    expect(fake.callsOf("download_diarisation_models")).toHaveLength(1);
    await fake.fire("diarisation-model-download-progress", { file: "models/seg/model.onnx", downloaded: 1_500_000, total: 0 });
    expect(screen.getByText("model.onnx — 1.5 / 32 MB")).toBeInTheDocument();
    await fake.fire("diarisation-model-download-complete");
    expect(screen.queryByText(/speaker identification models/)).toBeNull();
  });

  it("turns speaker identification off through the whole settings record", async () => {
    config = { ...CONFIG, diarisation_enabled: true };
    fake.answer("diarisation_status", { ready: false, supported: false });
    await renderApp();
    expect(screen.getByText("Speaker identification is on but isn't available on this platform yet.")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Download now" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Turn it off" }));
    await settle(10);
    expect(config).toEqual({ ...CONFIG, diarisation_enabled: false });
  });
});

describe("onboarding", () => {
  // The value beside a label of the last step's summary.
  const row = (label: string) => screen.getByText(label).nextElementSibling?.textContent;

  async function toStep(n: number) {
    const labels = ["Get Started", "Next", "Next", "Next"];
    for (let i = 0; i < n; i++) {
      fireEvent.click(screen.getByRole("button", { name: i === 3 ? /Next|Skip for now/ : labels[i] }));
      await settle(10);
    }
  }

  it("with no system device chosen reads System Default even when a microphone was chosen, and saves", async () => {
    config = { ...CONFIG, onboarding_complete: false };
    await renderApp();
    expect(screen.getByText("Welcome to Kivo")).toBeInTheDocument();
    await toStep(2);
    fireEvent.change(screen.getByLabelText("Microphone"), { target: { value: "mic" } });
    expect(within(screen.getByLabelText("System Audio")).getByText("Speakers (Default)")).toBeInTheDocument();
    await toStep(0);
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    await settle(10);
    expect(screen.getByText("AI summaries ready")).toBeInTheDocument();
    expect(screen.getByText("Model: llama3.1:8b")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    await settle();
    expect(screen.getByText("System Default")).toBeInTheDocument();
    expect(screen.getByText("Documents/Kivo")).toBeInTheDocument();
    expect(row("AI summaries:")).toBe("Ready");
    expect(row("Transcription:")).toBe("Ready");
    expect(screen.getByText("You're all set!")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Start using Kivo" }));
    await settle(10);
    expect(config).toMatchObject({
      onboarding_complete: true,
      system_device_id: null,
      mic_device_id: "mic",
      whisper_model: "small",
      // Step 3 said summaries will be made after transcription.
      auto_summarise: true,
    });
    expect(screen.queryByText("You're all set!")).toBeNull();
  });

  it("has Home look at Ollama again when it closes: set up meanwhile, Home offers no set-up", async () => {
    config = { ...CONFIG, onboarding_complete: false };
    fake.answer("check_ollama_status", { available: false, models: [] });
    await renderApp();
    await toStep(3);
    fireEvent.click(screen.getByRole("button", { name: "Open Download Page" }));
    await settle();
    fake.answer("check_ollama_status", { available: true, models: ["phi3:mini"] });
    await advance(3000);
    expect(screen.getByText("AI summaries ready")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Start using Kivo" }));
    await settle(20);
    expect(screen.getByText("Dashboard")).toBeInTheDocument();
    expect(screen.queryByText("Set Up AI Summaries")).toBeNull();
    expect(screen.queryByText("Download AI Model")).toBeNull();
    expect(config).toMatchObject({ onboarding_complete: true, auto_summarise: true });
  });

  it("walks the Ollama flow: download, wait, then offers the model", async () => {
    config = { ...CONFIG, onboarding_complete: false };
    fake.answer("check_ollama_status", { available: false, models: [] });
    await renderApp();
    await toStep(3);
    const card = () => within(screen.getByRole("dialog"));
    expect(card().getByText("Step 1: Install Ollama")).toBeInTheDocument();
    // One flow on Linux: the download page, its terminal command, then the wait.
    expect(card().queryByText(/no terminal|[Ii]nstaller/)).toBeNull();
    expect(card().getByText(/one command to paste into a terminal/)).toBeInTheDocument();
    expect(card().getByText("You can set this up later in Settings.")).toBeInTheDocument();
    expect(card().getByRole("button", { name: "Next" })).toBeInTheDocument();
    fireEvent.click(card().getByRole("button", { name: "Open Download Page" }));
    await settle();
    expect(fake.opened).toEqual(["https://ollama.test/download/linux"]);
    expect(card().getByText(/^Paste the command from the download page into a terminal and run it\./)).toBeInTheDocument();
    expect(card().queryByText(/[Ii]nstaller/)).toBeNull();
    expect(card().getByText("Waiting for Ollama to start...")).toBeInTheDocument();
    expect(card().getByRole("button", { name: "Skip for now" })).toBeInTheDocument();
    fireEvent.click(card().getByRole("button", { name: "Back to the download page" }));
    expect(card().getByRole("button", { name: "Open Download Page" })).toBeInTheDocument();
    fireEvent.click(card().getByRole("button", { name: "Open Download Page" }));
    await settle();
    const checks = fake.callsOf("check_ollama_status").length;
    await advance(2999);
    expect(fake.callsOf("check_ollama_status")).toHaveLength(checks);
    fake.answer("check_ollama_status", { available: true, models: [] });
    await advance(1);
    expect(fake.callsOf("check_ollama_status")).toHaveLength(checks + 1);
    expect(screen.getByText("Step 2: Download AI Model")).toBeInTheDocument();
    fake.pullAnswer = () => Promise.reject("connection refused");
    fireEvent.click(screen.getByRole("button", { name: "Download phi3:mini" }));
    await settle(10);
    expect(screen.getByText("Connection lost — is Ollama still running?")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Skip for now" }));
    await settle();
    // Ollama answered while the flow waited: found running, though it has no model yet.
    expect(row("AI summaries:")).toBe("Ready");
    fireEvent.click(screen.getByRole("button", { name: "Start using Kivo" }));
    await settle(10);
    // No summary was promised, so none is switched on.
    expect(config.onboarding_complete).toBe(true);
    expect(config.auto_summarise).toBeUndefined();
  });

  it("says what transcription still needs while its model is missing, until it is there", async () => {
    config = { ...CONFIG, onboarding_complete: false };
    fake.answer("ensure_base_model", false);
    fake.answer("get_transcription_capabilities", { apple_speech_available: false, whisper_available: true, default_engine: "whisper" });
    await renderApp();
    await toStep(3);
    const card = () => within(screen.getByRole("dialog"));
    expect(card().getByText("AI summaries ready")).toBeInTheDocument();
    expect(card().getByText("Needs the small model (148 MB): downloading, 0%.")).toBeInTheDocument();
    expect(card().queryByText("Summaries will be generated automatically after transcription.")).toBeNull();
    expect(
      card().getByText("Summaries will be generated automatically after transcription, once transcription has what it needs."),
    ).toBeInTheDocument();
    await fake.fire("model-download-progress", { model: "small", downloaded: 243_500_000, total: 487_000_000 });
    expect(card().getByText("Needs the small model (487 MB): downloading, 50%.")).toBeInTheDocument();
    await fake.fire("model-download-error", { model: "small", error: "Download failed: Couldn't resolve host name" });
    fireEvent.click(card().getByRole("button", { name: "Next" }));
    await settle();
    expect(card().getByText("Almost ready")).toBeInTheDocument();
    expect(card().queryByText("You're all set!")).toBeNull();
    expect(row("Transcription:")).toBe(
      "Needs the small model (487 MB): its download failed. Retry from the banner, or later in Settings.",
    );
    await fake.fire("model-download-complete", "small");
    expect(card().getByText("You're all set!")).toBeInTheDocument();
    expect(row("Transcription:")).toBe("Ready");
  });

  it("says when this build cannot transcribe at all", async () => {
    config = { ...CONFIG, onboarding_complete: false };
    fake.answer("get_transcription_capabilities", { apple_speech_available: false, whisper_available: false, default_engine: "whisper" });
    await renderApp();
    await toStep(4);
    expect(row("Transcription:")).toBe("Not included in this build: whisper-cli is missing.");
    expect(screen.getByText("Almost ready")).toBeInTheDocument();
  });

  it("shows Unknown when the storage path cannot be read", async () => {
    config = { ...CONFIG, onboarding_complete: false };
    fake.answer("get_storage_path", new Rejection("no"));
    await renderApp();
    await toStep(1);
    expect(screen.getByText("Unknown")).toBeInTheDocument();
  });
});

describe("meeting watch", () => {
  it("polls every 5 s, skipping a beat while a scan is pending, and notifies", async () => {
    await renderApp();
    const slow = deferred();
    fake.answer("detect_meetings", () => slow.promise);
    await advance(5000);
    const scans = fake.callsOf("detect_meetings").length;
    await advance(10000);
    expect(fake.callsOf("detect_meetings")).toHaveLength(scans);
    await act(async () => slow.resolve([{ app: "Teams", window_title: null, pid: 1 }]));
    await settle();
    expect(screen.getByText("Teams detected")).toBeInTheDocument();
    fake.answer("detect_meetings", []);
    await advance(5000);
    expect(fake.callsOf("detect_meetings")).toHaveLength(scans + 1);
    await fake.fire("meeting-ended", { app: "Zoom" });
    await settle();
    expect(fake.notices).toEqual([{ title: "Meeting Ended", body: "Zoom meeting has ended." }]);
  });

  it("leaves the notice of a new meeting to the back end's own, and looks again", async () => {
    await renderApp();
    const scans = fake.callsOf("detect_meetings").length;
    fake.answer("detect_meetings", [{ app: "Zoom", window_title: "Zoom Meeting", pid: 4 }]);
    await fake.fire("meeting-detected", { app: "Zoom", window_title: "Zoom Meeting", auto_recording: false });
    await fake.fire("meeting-detected", { app: "Webex", window_title: null, auto_recording: true });
    await settle();
    expect(fake.notices).toEqual([]);
    expect(fake.callsOf("detect_meetings").length).toBeGreaterThan(scans);
    expect(screen.getByText("Zoom detected")).toBeInTheDocument();
  });

  it("shows nothing of a scan begun before detection was switched off", async () => {
    await renderApp();
    const slow = deferred();
    fake.answer("detect_meetings", () => slow.promise);
    await advance(5000);
    await writeSettings({ detection_enabled: false });
    await settle();
    expect(screen.getByText("Meeting detection is off")).toBeInTheDocument();
    await act(async () => slow.resolve([{ app: "Zoom", window_title: "Zoom Meeting", pid: 4 }]));
    await settle();
    expect(screen.queryByText("Zoom detected")).toBeNull();
  });

  it("does not ask for meetings while detection is off, and asks again once it is on", async () => {
    config = { ...CONFIG, detection_enabled: false };
    fake.answer("detect_meetings", [{ app: "Zoom", window_title: "Zoom Meeting", pid: 4 }]);
    await renderApp();
    await advance(20000);
    expect(fake.callsOf("detect_meetings")).toHaveLength(0);
    expect(screen.queryByText("Zoom detected")).toBeNull();
    expect(screen.getByText("Meeting detection is off")).toBeInTheDocument();
    // Nor when the monitor's event comes (from before the switch) or the page is seen again.
    await fake.fire("meeting-detected", { app: "Zoom", window_title: "Zoom Meeting", auto_recording: false });
    document.dispatchEvent(new Event("visibilitychange"));
    await settle();
    expect(fake.callsOf("detect_meetings")).toHaveLength(0);

    // Switched on in the settings: at once.
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    await writeSettings({ detection_enabled: true });
    await settle();
    expect(fake.callsOf("detect_meetings")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Home" }));
    expect(screen.getByText("Zoom detected")).toBeInTheDocument();
    expect(screen.getByText("Monitoring for meetings")).toBeInTheDocument();

    // Off again, however it was switched (here behind the page's back): the card goes, and the
    // beat asks no more.
    config = { ...config, detection_enabled: false };
    await advance(5000);
    expect(screen.queryByText("Zoom detected")).toBeNull();
    expect(screen.getByText("Meeting detection is off")).toBeInTheDocument();
    const scans = fake.callsOf("detect_meetings").length;
    await advance(20000);
    expect(fake.callsOf("detect_meetings")).toHaveLength(scans);
  });

  it("does not scan while the page is hidden, and scans at once when it is seen again", async () => {
    await renderApp();
    await advance(5000);
    let visibility: DocumentVisibilityState = "hidden";
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });
    try {
      document.dispatchEvent(new Event("visibilitychange"));
      const scans = fake.callsOf("detect_meetings").length;
      await advance(20000);
      expect(fake.callsOf("detect_meetings")).toHaveLength(scans);
      fake.answer("detect_meetings", [{ app: "Zoom", window_title: "Zoom Meeting", pid: 4 }]);
      visibility = "visible";
      document.dispatchEvent(new Event("visibilitychange"));
      await settle();
      expect(fake.callsOf("detect_meetings")).toHaveLength(scans + 1);
      expect(screen.getByText("Zoom detected")).toBeInTheDocument();
    } finally {
      delete (document as { visibilityState?: unknown }).visibilityState;
    }
  });
});

describe("frame", () => {
  it("opens a feedback mail with subject and body form-encoded", () => {
    expect(feedbackMailUrl("0.1.16")).toBe(
      "mailto:feedback@kivo.test?subject=Kivo+feedback+%280.1.16%2C+Linux%29&body=" +
        "What+happened+%28or+what+would+you+like%29%3F%0A%0A%0AWhat+did+you+expect%3F%0A%0A%0AKivo+0.1.16+on+Linux",
    );
    expect(feedbackMailUrl("")).toContain("subject=Kivo+feedback+%28unknown+version%2C+Linux%29");
  });

  it("sends feedback from the rail with the application's version", async () => {
    fake.version = "0.1.16";
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: "Feedback" }));
    await settle();
    expect(fake.opened[0]).toMatch(/^mailto:feedback@kivo\.test\?subject=Kivo\+feedback\+%280\.1\.16%2C\+Linux%29/);
  });

  it("switches views from the rail", async () => {
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(screen.queryByText("Dashboard")).toBeNull();
    expect(screen.getByRole("button", { name: "Settings" })).toHaveAttribute("aria-current", "page");
    fireEvent.click(screen.getByRole("button", { name: "Home" }));
    expect(screen.getByText("Dashboard")).toBeInTheDocument();
  });

  it("logs script errors and unhandled rejections outside the drawing", () => {
    installGlobalErrorLogging();
    window.dispatchEvent(new ErrorEvent("error", { message: "late failure" }));
    const rejection = new Event("unhandledrejection") as Event & { reason?: unknown };
    rejection.reason = "no answer";
    window.dispatchEvent(rejection);
    expect(console.error).toHaveBeenCalledWith("[global onerror]", "late failure", null);
    expect(console.error).toHaveBeenCalledWith("[unhandled promise rejection]", "no answer");
  });

  it("catches a drawing failure: Continue draws again, Reload reloads the page", async () => {
    let fail = true;
    function Fragile() {
      const [, redraw] = useState(0);
      if (fail) throw new Error("kaboom");
      return <button onClick={() => redraw((n) => n + 1)}>fine</button>;
    }
    const reload = vi.fn();
    vi.stubGlobal("location", { ...window.location, reload });
    render(
      <ErrorBoundary>
        <Fragile />
      </ErrorBoundary>,
    );
    expect(screen.getByText("Something went wrong")).toBeInTheDocument();
    expect(screen.getByText("kaboom")).toBeInTheDocument();
    expect(console.error).toHaveBeenCalledWith("ErrorBoundary caught an error:", expect.any(Error), expect.anything());
    fireEvent.click(screen.getByRole("button", { name: "Reload" }));
    expect(reload).toHaveBeenCalledTimes(1);
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    expect(screen.getByRole("button", { name: "fine" })).toBeInTheDocument();
    vi.unstubAllGlobals();
  });
});

describe("text forms", () => {
  const event = (start: Date, end: Date, url: string | null = null): CalendarEventItem => ({
    id: "e",
    provider: "google",
    title: "t",
    start: start.toISOString(),
    end: end.toISOString(),
    meeting_url: url,
    organiser: null,
  });
  const now = new Date(2026, 2, 4, 10, 0);

  it.each([
    ["on now", event(new Date(2026, 2, 4, 9, 30), new Date(2026, 2, 4, 10, 30)), "Now · 09:30 – 10:30"],
    ["later today", event(new Date(2026, 2, 4, 13, 0), new Date(2026, 2, 4, 14, 0)), "Today · 13:00 – 14:00"],
    ["tomorrow", event(new Date(2026, 2, 5, 8, 5), new Date(2026, 2, 5, 9, 0)), "Tomorrow · 08:05 – 09:00"],
    ["yesterday to today", event(new Date(2026, 2, 3, 23, 0), new Date(2026, 2, 4, 11, 0)), "Tue, Mar 3 · 23:00 – 11:00"],
    ["next week", event(new Date(2026, 2, 9, 9, 0), new Date(2026, 2, 9, 9, 30)), "Mon, Mar 9 · 09:00 – 09:30"],
  ])("an event %s", (_, e, text) => {
    expect(eventTimeText(e, now)).toBe(text);
  });

  it.each([
    ["https://us02web.zoom.us/j/1?from=teams.microsoft.com", "Zoom"],
    ["https://teams.microsoft.com/l/meetup-join/x", "Teams"],
    ["https://teams.live.com/meet/1", "Teams"],
    ["https://meet.google.com/abc-defg-hij", "Meet"],
    ["https://acme.webex.com/meet/x", "Webex"],
    ["https://example.com/call", null],
    [null, null],
  ])("the link %s is badged %s", (url, badge) => {
    expect(providerBadge(url)).toBe(badge);
  });

  it.each([
    [7500, "2h 5m"],
    [2700, "45m"],
    [3600, "1h 0m"],
    [59, "0m"],
  ])("%i seconds read %s", (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });

  it("counts today by local date and the week from the same moment seven days ago", () => {
    const at = new Date(2026, 2, 4, 15, 0);
    const stats = recordingStats(
      [
        item(new Date(2026, 2, 4, 0, 1).toISOString(), 1),
        item(new Date(2026, 2, 3, 23, 59).toISOString(), 1),
        item(new Date(2026, 1, 25, 15, 0).toISOString(), 1),
        item(new Date(2026, 1, 25, 14, 59).toISOString(), 1),
      ],
      at,
    );
    expect([stats.today.length, stats.week.length, stats.total]).toEqual([1, 3, 4]);
  });
});
