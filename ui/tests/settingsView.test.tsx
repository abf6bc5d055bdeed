import { fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SettingsView } from "../src/main/settings/SettingsView";
import { NETWORK_LOG_COVERS, relativeTime, STORAGE_NOTE } from "../src/main/settings/SettingsView";
import { sizeText } from "../src/main/settings/controls";
import { advance, deferred, installFake, Rejection, settle, type FakeBridge } from "./fakeBridge";
import { failureWords } from "../src/shared/failureWords";

let fake: FakeBridge;
let config: Record<string, unknown>;
// Writes held open by a test; released afterwards, so the page's write queue never stays blocked.
let held: Array<() => void> = [];

const MODELS = [
  { name: "base", size_bytes: 147_951_465, downloaded: true },
  { name: "large-v3-turbo", size_bytes: 1_624_555_275, downloaded: false },
  { name: "tiny", size_bytes: 900, downloaded: false },
];

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 2, 4, 15, 0, 0));
  config = {
    storage_dir: "/home/u/Documents/Kivo",
    whisper_model: "base",
    whisper_language: "en",
    detection_enabled: true,
    auto_record: false,
    auto_record_apps: [],
    live_transcription: true,
    live_feed: false,
    diarisation_enabled: false,
    transcription_engine: "whisper",
    unrelated_key: "kept",
  };
  fake = installFake({
    get_config: () => config,
    update_config: (args: Record<string, unknown>) => {
      config = args.config as Record<string, unknown>;
      return null;
    },
    get_storage_path: "/home/u/Documents/Kivo",
    list_audio_devices: [
      { id: "spk", name: "Speakers", kind: "output", is_default: true },
      { id: "mic", name: "Headset Mic", kind: "input", is_default: true },
    ],
    calendar_status: {
      google_connected: true,
      microsoft_connected: false,
      google_accounts: ["ann@example.com", "bob@example.com"],
      microsoft_accounts: [],
    },
    get_upcoming_events: [],
    calendar_disconnect: null,
    list_whisper_models: MODELS,
    download_whisper_model: null,
    download_live_models: null,
    live_feed_state: { enabled: false, active: false, sharing: false, path: "/home/u/Kivo/live-current.jsonl" },
    live_status: {
      enabled: true,
      ready: false,
      engine: null,
      needs_download: true,
      speakers_ready: false,
      helper_installed: true,
    },
    check_ollama_status: { available: true, models: ["llama3.1:8b"] },
    diarisation_status: { ready: false, supported: true },
    download_diarisation_models: null,
    get_network_log: [],
    clear_network_log: null,
    check_for_updates: null,
  });
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => {
  for (const release of held) release();
  held = [];
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function renderSettings() {
  const view = render(<SettingsView />);
  await settle(20);
  return view;
}

function section(name: string) {
  return screen.getByRole("region", { name });
}

describe("settings view", () => {
  it("shows the sections in order, the storage path and the version", async () => {
    await renderSettings();
    const headings = [...document.querySelectorAll(".section-heading")].map((h) => h.textContent);
    expect(headings).toEqual([
      "HELP & FEEDBACK",
      "STORAGE",
      "MEETING DETECTION",
      "CALENDAR INTEGRATION",
      "AUDIO DEVICES",
      "SCREEN RECORDING",
      "TRANSCRIPTION",
      "LIVE TRANSCRIPT",
      "TRANSCRIPTION & AI",
      "UPDATES",
      "NETWORK TRANSPARENCY LOG",
      "EXPORT & IMPORT",
    ]);
    expect(screen.getByTestId("storage-path")).toHaveTextContent("/home/u/Documents/Kivo");
    expect(within(section("Storage")).getByText(STORAGE_NOTE)).toBeInTheDocument();
    expect(screen.getByText("v0.1.16")).toBeInTheDocument();
    expect(screen.getByText("Downloads for Linux (x86-64).")).toBeInTheDocument();
    fireEvent.click(screen.getByText("Get the latest version"));
    await settle();
    expect(fake.opened).toEqual(["https://kivo.test/download/linux"]);
  });

  it("keeps both of two quick changes in the last write, and every other key", async () => {
    const slow = deferred();
    held.push(() => slow.resolve(null));
    let writes = 0;
    fake.answer("update_config", async (args: Record<string, unknown>) => {
      writes += 1;
      if (writes === 1) await slow.promise;
      config = args.config as Record<string, unknown>;
      return null;
    });
    await renderSettings();
    fireEvent.click(screen.getByRole("switch", { name: "Auto-record meetings" }));
    fireEvent.click(screen.getByRole("switch", { name: "Record screen by default" }));
    await settle();
    expect(screen.getByRole("switch", { name: "Record screen by default" })).toHaveAttribute("aria-checked", "true");
    slow.resolve(null);
    await settle(20);
    const last = fake.callsOf("update_config").at(-1)!.args.config as Record<string, unknown>;
    expect(last).toMatchObject({ auto_record: true, screen_record_default: true, unrelated_key: "kept" });
  });

  it("adds an auto-record app and takes it away again on a second choice", async () => {
    await renderSettings();
    const detection = section("Meeting Detection");
    expect(within(detection).getByText("All apps (none selected)")).toBeInTheDocument();
    expect(within(detection).getAllByRole("button").map((b) => b.textContent)).toEqual([
      "Zoom",
      "Microsoft Teams",
      "Google Meet",
      "Webex",
      "Slack",
      "Discord",
      "GoTo Meeting",
      "BlueJeans",
    ]);
    fireEvent.click(within(detection).getByText("Slack"));
    await settle(10);
    expect(config.auto_record_apps).toEqual(["Slack"]);
    expect(within(detection).getByText("Only selected apps")).toBeInTheDocument();
    fireEvent.click(within(detection).getByText("Slack"));
    await settle(10);
    expect(config.auto_record_apps).toEqual([]);
    expect(within(detection).getByText("All apps (none selected)")).toBeInTheDocument();
  });

  it("leaves the auto-record controls inert while detection is off", async () => {
    config.detection_enabled = false;
    await renderSettings();
    const detection = section("Meeting Detection");
    expect(
      within(detection).getByText("Off — recording is manual only. Recordings won't stop automatically when a call ends."),
    ).toBeInTheDocument();
    fireEvent.click(within(detection).getByRole("switch", { name: "Auto-record meetings" }));
    fireEvent.click(within(detection).getByText("Zoom"));
    await settle(10);
    expect(fake.callsOf("update_config")).toHaveLength(0);
    fireEvent.click(within(detection).getByRole("switch", { name: "Detect meetings" }));
    await settle(10);
    expect(config.detection_enabled).toBe(true);
    expect(within(detection).getByText("Notify when a meeting app starts a call")).toBeInTheDocument();
  });

  it("writes a chosen device, and null for the system default", async () => {
    config.mic_device_id = "mic";
    await renderSettings();
    fireEvent.change(screen.getByLabelText("System Audio"), { target: { value: "spk" } });
    await settle(10);
    fireEvent.change(screen.getByLabelText("Microphone"), { target: { value: "" } });
    await settle(10);
    expect(config).toMatchObject({ system_device_id: "spk", mic_device_id: null, unrelated_key: "kept" });
  });

  it("removes one calendar account by provider and account", async () => {
    await renderSettings();
    const google = screen.getByLabelText("Google Calendar");
    expect(within(google).getByText("2 accounts · 0 events")).toBeInTheDocument();
    fireEvent.click(within(google).getAllByText("Remove")[1]);
    await settle();
    expect(fake.callsOf("calendar_disconnect")[0].args).toEqual({ provider: "google:bob@example.com" });
    expect(within(screen.getByLabelText("Microsoft 365")).getByText("No accounts connected")).toBeInTheDocument();
  });
});

// What config.json's write answers when the folder cannot take it.
const WRITE_FAILED = "Permission denied (os error 13)";

describe("a change that could not be saved", () => {
  // One control of each kind; each shows the new value at once, and the saved one again when the
  // write fails, with the back end's reason in its own section.
  const controls: Array<{
    kind: string;
    section: string;
    change: (within: ReturnType<typeof withinSection>) => void;
    shown: (within: ReturnType<typeof withinSection>) => unknown;
    saved: unknown;
  }> = [
    {
      kind: "a switch",
      section: "Meeting Detection",
      change: (w) => fireEvent.click(w.getByRole("switch", { name: "Detect meetings" })),
      shown: (w) => w.getByRole("switch", { name: "Detect meetings" }).getAttribute("aria-checked"),
      saved: "true",
    },
    {
      kind: "a list of choices",
      section: "Meeting Detection",
      change: (w) => fireEvent.click(w.getByText("Zoom")),
      shown: (w) => w.getByText("Zoom").getAttribute("aria-pressed"),
      saved: "false",
    },
    {
      kind: "a device list",
      section: "Audio Devices",
      change: (w) => fireEvent.change(w.getByLabelText("System Audio"), { target: { value: "spk" } }),
      shown: (w) => (w.getByLabelText("System Audio") as HTMLSelectElement).value,
      saved: "",
    },
    {
      kind: "a pair of buttons",
      section: "Screen Recording",
      change: (w) => fireEvent.click(w.getByText("Window")),
      shown: (w) => w.getByText("Desktop").getAttribute("aria-pressed"),
      saved: "true",
    },
    {
      kind: "a selection",
      section: "Transcription",
      change: (w) => fireEvent.change(w.getByLabelText("Language"), { target: { value: "de" } }),
      shown: (w) => (w.getByLabelText("Language") as HTMLSelectElement).value,
      saved: "en",
    },
    {
      kind: "a live transcript switch",
      section: "Live transcript",
      change: (w) => fireEvent.click(w.getByRole("switch", { name: "Tell the other speakers apart" })),
      shown: (w) => w.getByRole("switch", { name: "Tell the other speakers apart" }).getAttribute("aria-checked"),
      saved: "false",
    },
    {
      kind: "the engine and model together",
      section: "Transcription & AI",
      change: (w) => fireEvent.change(w.getByLabelText("Transcription Engine"), { target: { value: "whisper:large-v3" } }),
      shown: (w) => (w.getByLabelText("Transcription Engine") as HTMLSelectElement).value,
      saved: "whisper:base",
    },
    {
      kind: "the update switch",
      section: "Updates",
      change: (w) => fireEvent.click(w.getByRole("switch", { name: "Disable update checks" })),
      shown: (w) => w.getByRole("switch").getAttribute("aria-checked"),
      saved: "true",
    },
  ];

  function withinSection(name: string) {
    return within(section(name));
  }

  it.each(controls)("goes back to the saved value and says why: $kind", async (control) => {
    const saved = { ...config };
    const failing = deferred();
    held.push(() => failing.resolve(null));
    fake.answer("update_config", () => failing.promise.then(() => new Rejection(WRITE_FAILED)));
    await renderSettings();
    const w = withinSection(control.section);
    expect(control.shown(w)).toBe(control.saved);
    control.change(w);
    await settle();
    expect(control.shown(w)).not.toBe(control.saved);
    failing.resolve(null);
    await settle(20);
    expect(control.shown(w)).toBe(control.saved);
    // Said in Kivo's words, the system's text after them as a detail.
    expect(w.getByRole("alert")).toHaveTextContent(`Not saved: ${failureWords(WRITE_FAILED).what}${WRITE_FAILED}`);
    expect(w.getByRole("alert").querySelector(".failure-detail")).toHaveTextContent(WRITE_FAILED);
    expect(config).toEqual(saved);
    // The other sections say nothing.
    expect(screen.getAllByRole("alert")).toHaveLength(1);
  });

  it("keeps a later change of the same setting that was saved, and the message goes with that save", async () => {
    const first = deferred();
    held.push(() => first.resolve(null));
    let writes = 0;
    fake.answer("update_config", async (args: Record<string, unknown>) => {
      writes += 1;
      if (writes === 1) {
        await first.promise;
        return new Rejection(WRITE_FAILED);
      }
      config = args.config as Record<string, unknown>;
      return null;
    });
    await renderSettings();
    const detection = withinSection("Meeting Detection");
    const toggle = () => detection.getByRole("switch", { name: "Detect meetings" });
    fireEvent.click(toggle());
    await settle();
    fireEvent.click(toggle());
    await settle();
    fireEvent.click(toggle());
    await settle();
    expect(toggle()).toHaveAttribute("aria-checked", "false");
    first.resolve(null);
    await settle(30);
    // The first write failed; the two after it were saved, and the last one is what shows. Saved
    // after the failure, they say the settings can be written again.
    expect(config.detection_enabled).toBe(false);
    expect(toggle()).toHaveAttribute("aria-checked", "false");
    expect(detection.queryByRole("alert")).toBeNull();
    fireEvent.click(toggle());
    await settle(20);
    expect(config.detection_enabled).toBe(true);
    expect(detection.queryByRole("alert")).toBeNull();
  });
});

describe("a settings file that could not be written", () => {
  it("keeps the reason until a later change in any section is saved", async () => {
    const failed =
      "The settings file config.json in /home/u/.local/share/com.kivo.recorder could not be written: Operation not permitted (os error 1). Make sure that folder can be written to, then change the setting again.";
    let refuse = true;
    fake.answer("update_config", (args: Record<string, unknown>) => {
      if (refuse) return new Rejection(failed);
      config = args.config as Record<string, unknown>;
      return null;
    });
    await renderSettings();
    fireEvent.click(within(section("Meeting Detection")).getByRole("switch", { name: "Detect meetings" }));
    await settle(20);
    fireEvent.click(within(section("Live transcript")).getByRole("switch", { name: "Tell the other speakers apart" }));
    await settle(20);
    // What happened and what to do first; the system's text only after, as a detail.
    const told =
      "Not saved: The settings file config.json in /home/u/.local/share/com.kivo.recorder could not be written: the system does not let Kivo change it. Make sure that folder can be written to, then change the setting again.";
    for (const name of ["Meeting Detection", "Live transcript"]) {
      const alert = within(section(name)).getByRole("alert");
      expect(alert.querySelector(".error-text")).toHaveTextContent(told);
      expect(alert.querySelector(".failure-detail")).toHaveTextContent("Operation not permitted (os error 1)");
      expect(alert.querySelector(".error-text")?.textContent).not.toContain("os error");
    }

    refuse = false;
    fireEvent.click(within(section("Screen Recording")).getByText("Window"));
    await settle(20);
    expect(config.screen_record_mode).toBe("window");
    expect(screen.queryAllByRole("alert")).toHaveLength(0);
  });
});

describe("transcription and live sections", () => {
  it("shows model sizes and keeps whisper and live download progress apart", async () => {
    await renderSettings();
    const transcription = section("Transcription");
    expect(within(transcription).getByText("148 MB")).toBeInTheDocument();
    expect(within(transcription).getByText("1.6 GB")).toBeInTheDocument();
    expect(within(transcription).getByText("RECOMMENDED")).toBeInTheDocument();
    expect(within(transcription).getByLabelText("Use large-v3-turbo")).toBeDisabled();
    const turbo = within(transcription).getByLabelText("large-v3-turbo");
    fireEvent.click(within(turbo).getByText("Download"));
    await settle();
    expect(fake.callsOf("download_whisper_model")[0].args).toEqual({ modelName: "large-v3-turbo" });

    const live = section("Live transcript");
    fireEvent.click(within(live).getByText("Download"));
    await settle();
    expect(fake.callsOf("download_live_models")).toHaveLength(1);

    await fake.fire("model-download-progress", { model: "live", downloaded: 345_000_000, total: 690_000_000 });
    expect(within(live).getByText("50%")).toBeInTheDocument();
    expect(within(transcription).queryByText(/%\)$/)).toBeNull();

    await fake.fire("model-download-progress", { model: "large-v3-turbo", downloaded: 406_000_000, total: 1_624_000_000 });
    expect(within(turbo).getByText("406 MB / 1.6 GB (25%)")).toBeInTheDocument();
    expect(within(live).getByText("50%")).toBeInTheDocument();

    fake.answer("list_whisper_models", MODELS.map((m) => (m.name === "large-v3-turbo" ? { ...m, downloaded: true } : m)));
    await fake.fire("model-download-complete", "large-v3-turbo");
    await settle();
    expect(within(turbo).getByText("Installed")).toBeInTheDocument();
    expect(within(live).getByText("Downloading...")).toBeInTheDocument();

    await fake.fire("model-download-error", { model: "live", error: "Disk full" });
    expect(within(live).getByText("Disk full")).toBeInTheDocument();
    expect(within(transcription).queryByText("Disk full")).toBeNull();
  });

  it("offers the languages in order and writes the choice", async () => {
    await renderSettings();
    const select = screen.getByLabelText("Language") as HTMLSelectElement;
    const codes = [...select.options].map((o) => o.value);
    expect(codes).toHaveLength(19);
    expect(codes.slice(0, 3)).toEqual(["en", "auto", "es"]);
    expect(codes.at(-1)).toBe("fi");
    fireEvent.change(select, { target: { value: "de" } });
    await settle(10);
    expect(config.whisper_language).toBe("de");
  });

  it("reads the live section's sources again after each write, and shows the feed path", async () => {
    await renderSettings();
    const live = section("Live transcript");
    expect(within(live).queryByText("Start every call with Share on")).toBeNull();
    const reads = fake.callsOf("live_status").length;
    fireEvent.click(within(live).getByRole("switch", { name: "Let other apps on this computer read the call" }));
    await settle(20);
    expect(config.live_feed).toBe(true);
    expect(fake.callsOf("live_status").length).toBe(reads + 1);
    expect(fake.callsOf("live_feed_state").length).toBeGreaterThanOrEqual(2);
    expect(within(live).getByText(/Then it goes to \/home\/u\/Kivo\/live-current\.jsonl, where/)).toBeInTheDocument();
    expect(within(live).getByText("Start every call with Share on")).toBeInTheDocument();
  });

  it("stays empty when the live status cannot be read", async () => {
    fake.answer("live_status", new Rejection("no engine"));
    await renderSettings();
    expect(within(section("Live transcript")).queryByRole("switch")).toBeNull();
  });

  it("chooses the engine and model together", async () => {
    await renderSettings();
    const engine = screen.getByLabelText("Transcription Engine") as HTMLSelectElement;
    expect(engine.value).toBe("whisper:base");
    fireEvent.change(engine, { target: { value: "whisper:large-v3" } });
    await settle(10);
    expect(config).toMatchObject({ transcription_engine: "whisper", whisper_model: "large-v3" });
  });

  it("walks the Ollama box from install to ready and writes the chosen model", async () => {
    fake.answer("check_ollama_status", { available: false, models: [] });
    await renderSettings();
    const ai = section("Transcription & AI");
    expect(within(ai).getByText("Ollama not installed")).toBeInTheDocument();
    // Ollama's Linux page gives a terminal command, not an installer to run.
    expect(within(ai).queryByText(/no terminal|[Ii]nstaller/)).toBeNull();
    expect(within(ai).getByText(/one command to paste into a terminal/)).toBeInTheDocument();
    fireEvent.click(within(ai).getByRole("button", { name: "Open Download Page" }));
    await settle();
    expect(fake.opened).toEqual(["https://ollama.test/download/linux"]);
    expect(within(ai).getByText(/^Paste the command from the download page into a terminal and run it\./)).toBeInTheDocument();
    expect(within(ai).getByText("Waiting for Ollama to start...")).toBeInTheDocument();
    const checks = fake.callsOf("check_ollama_status").length;
    await advance(2999);
    expect(fake.callsOf("check_ollama_status")).toHaveLength(checks);
    fake.answer("check_ollama_status", { available: true, models: ["llama3.1:8b"] });
    await advance(1);
    expect(within(ai).getByText("Ollama connected")).toBeInTheDocument();
    fireEvent.change(within(ai).getByLabelText("Model"), { target: { value: "llama3.1:8b" } });
    await settle(10);
    expect(config.ai_model).toBe("llama3.1:8b");
    fireEvent.change(within(ai).getByLabelText("Model"), { target: { value: "" } });
    await settle(10);
    expect(config.ai_model).toBeNull();
  });

  it("shows why a model pull failed and offers it again", async () => {
    fake.answer("check_ollama_status", { available: true, models: [] });
    fake.pullAnswer = async () => 500;
    await renderSettings();
    const ai = section("Transcription & AI");
    fireEvent.click(within(ai).getByText("Download phi3:mini (~2GB)"));
    await settle(10);
    expect(within(ai).getByText("Download failed — try again")).toBeInTheDocument();
    expect(within(ai).getByText("Ollama running — no model downloaded")).toBeInTheDocument();
  });

  it("says where speaker identification is not available before it can be turned on", async () => {
    fake.answer("diarisation_status", { ready: false, supported: false });
    await renderSettings();
    const ai = section("Transcription & AI");
    expect(within(ai).queryByText(/250 MB/)).toBeNull();
    expect(
      within(ai).getByText(
        'Not available in this build: it comes without a speaker-identification server for Linux, so the other side of a call is labelled "Remote".',
      ),
    ).toBeInTheDocument();
    const toggle = within(ai).getByRole("switch", { name: "Speaker identification" });
    expect(toggle).toBeDisabled();
    fireEvent.click(toggle);
    await settle(10);
    expect(config.diarisation_enabled).toBe(false);
    expect(fake.callsOf("download_diarisation_models")).toHaveLength(0);
    // Asked once, though the switch is off: the answer is the build's, not the setting's.
    expect(fake.callsOf("diarisation_status")).toHaveLength(1);
  });

  it("lets a switch left on where speaker identification is not available be turned off", async () => {
    config.diarisation_enabled = true;
    fake.answer("diarisation_status", { ready: false, supported: false });
    await renderSettings();
    const ai = section("Transcription & AI");
    expect(within(ai).getByText("Speaker identification is on but isn't available on this platform yet.")).toBeInTheDocument();
    expect(within(ai).queryByRole("button", { name: "Download now" })).toBeNull();
    const toggle = within(ai).getByRole("switch", { name: "Speaker identification" });
    expect(toggle).toBeEnabled();
    fireEvent.click(toggle);
    await settle(10);
    expect(config.diarisation_enabled).toBe(false);
    expect(within(ai).queryByText(/isn't available on this platform yet/)).toBeNull();
    expect(toggle).toBeDisabled();
  });

  it("starts the speaker download when identification is turned on and its models are missing", async () => {
    await renderSettings();
    expect(
      screen.getByText(
        "Identify individual speakers in recordings. Turning this on downloads about 250 MB once (runs locally).",
      ),
    ).toBeInTheDocument();
    fireEvent.click(screen.getByRole("switch", { name: "Speaker identification" }));
    await settle(10);
    expect(config.diarisation_enabled).toBe(true);
    expect(fake.callsOf("download_diarisation_models")).toHaveLength(1);
    expect(screen.getByText(/Downloading speaker identification models/)).toBeInTheDocument();
    await fake.fire("diarisation-model-download-complete", null);
    expect(screen.queryByText(/Downloading speaker identification models/)).toBeNull();
  });
});

describe("updates, network log and backups", () => {
  it("says update checks are off instead of claiming the latest version", async () => {
    config.update_check_enabled = false;
    await renderSettings();
    const updates = section("Updates");
    expect(within(updates).getByRole("switch", { name: "Enable update checks" })).toBeInTheDocument();
    fireEvent.click(within(updates).getByText("Check now"));
    await settle();
    expect(within(updates).getByText("Update checks are off.")).toBeInTheDocument();
    expect(fake.callsOf("check_for_updates")).toHaveLength(0);
  });

  it("reports the check's answer and opens only an https download", async () => {
    await renderSettings();
    const updates = section("Updates");
    expect(within(updates).getByText("Click to check now")).toBeInTheDocument();
    fake.answer("check_for_updates", {
      current: "0.1.16",
      latest: "0.2.0",
      notes: null,
      download_url: "http://kivo.test/0.2.0",
      released_at: null,
    });
    fireEvent.click(within(updates).getByText("Check now"));
    await settle();
    expect(fake.callsOf("check_for_updates")[0].args).toEqual({ force: true });
    expect(within(updates).getByText("New version available: 0.2.0")).toBeInTheDocument();
    fireEvent.click(within(updates).getByText("Download 0.2.0"));
    await settle();
    expect(fake.opened).toEqual([]);
    fake.answer("check_for_updates", new Rejection("offline"));
    fireEvent.click(within(updates).getByText("Check now"));
    await settle();
    expect(within(updates).getByText("Check failed: offline")).toBeInTheDocument();
    fake.answer("check_for_updates", null);
    fireEvent.click(within(updates).getByText("Check now"));
    await settle();
    expect(within(updates).getByText("You're on the latest version.")).toBeInTheDocument();
    expect(within(updates).queryByText(/^Download /)).toBeNull();
  });

  it("words relative times", () => {
    const now = new Date("2026-03-04T15:00:00Z");
    const ago = (s: number) => new Date(now.getTime() - s * 1000).toISOString();
    expect(relativeTime(ago(59), now)).toBe("just now");
    expect(relativeTime(ago(60), now)).toBe("1 min ago");
    expect(relativeTime(ago(5 * 60 + 30), now)).toBe("5 mins ago");
    expect(relativeTime(ago(3600), now)).toBe("1 hr ago");
    expect(relativeTime(ago(2 * 86400), now)).toBe("2 days ago");
    expect(sizeText(999)).toBe("999 B");
  });

  it("lists the network log newest first with its statuses", async () => {
    const at = (s: number) => new Date(Date.now() - s * 1000).toISOString();
    fake.answer("get_network_log", [
      { timestamp: at(3700), destination: "https://update.kivo.test/latest.json", purpose: "Update check", method: "GET", status: 200 },
      { timestamp: at(300), destination: "http://localhost:11434", purpose: "AI status check (localhost)", method: "GET", status: null },
    ]);
    await renderSettings();
    const log = section("Network Transparency Log");
    const rows = within(log).getAllByRole("row").slice(1);
    expect(within(rows[0]).getByText("5 mins ago")).toBeInTheDocument();
    // The log holds requests that have ended: one without a status got no answer; it waits for
    // nothing.
    expect(within(rows[0]).queryByText("pending")).toBeNull();
    expect(within(rows[0]).getByTitle("No response status")).toHaveTextContent("—");
    expect(within(rows[1]).getByText("1 hr ago")).toBeInTheDocument();
    expect(within(rows[1]).getByText("200")).toHaveClass("success");
    expect(within(log).getByText("Showing 2 entries (max 500)")).toBeInTheDocument();
    // It says what it holds: not every request, as the model list is never entered.
    expect(within(log).getByText(NETWORK_LOG_COVERS)).toBeInTheDocument();
    expect(within(log).queryByText(/^Every network request/)).toBeNull();
    expect(NETWORK_LOG_COVERS).toMatch(/list Ollama's models .*not logged/);
    fake.answer("get_network_log", [{ timestamp: at(1), destination: "x", purpose: "p", method: "WRITE", status: 500 }]);
    fireEvent.click(within(log).getByText("Refresh"));
    await settle();
    expect(within(log).getByText("Showing 1 entry (max 500)")).toBeInTheDocument();
    expect(within(log).getByText("500")).toHaveClass("red");
    fireEvent.click(within(log).getByText("Clear"));
    await settle();
    expect(within(log).getByText("No outbound connections logged.")).toBeInTheDocument();
  });

  it("writes and shows nothing when the export dialog is cancelled", async () => {
    fake.answer("export_settings_to_file", null);
    await renderSettings();
    const backup = section("Export & Import");
    fireEvent.click(within(backup).getByText("Export Settings"));
    await settle();
    expect(fake.callsOf("export_settings_to_file")).toHaveLength(0);
    expect(within(backup).queryByRole("status")).toBeNull();

    fake.saveFileDialog = async () => "/home/u/kivo-settings.json";
    fireEvent.click(within(backup).getByText("Export Settings"));
    await settle();
    expect(fake.callsOf("export_settings_to_file")[0].args).toEqual({ path: "/home/u/kivo-settings.json" });
    expect(within(backup).getByText("Settings exported.")).toBeInTheDocument();
  });

  it("imports a chosen file and reloads the page 800 ms later", async () => {
    const reload = vi.fn();
    const location = window.location;
    Object.defineProperty(window, "location", { configurable: true, value: { ...location, reload } });
    try {
      fake.answer("import_settings_from_file", null);
      fake.openFileDialog = async () => "/home/u/backup.json";
      await renderSettings();
      fireEvent.click(screen.getByText("Import Settings"));
      await settle();
      expect(fake.callsOf("import_settings_from_file")[0].args).toEqual({ path: "/home/u/backup.json" });
      expect(screen.getByText("Settings imported. Reloading...")).toBeInTheDocument();
      await advance(799);
      expect(reload).not.toHaveBeenCalled();
      await advance(1);
      expect(reload).toHaveBeenCalledTimes(1);
      fake.answer("import_settings_from_file", new Rejection("Invalid settings file"));
      fireEvent.click(screen.getByText("Import Settings"));
      await settle();
      expect(screen.getByText("Import failed: Invalid settings file")).toBeInTheDocument();
    } finally {
      Object.defineProperty(window, "location", { configurable: true, value: location });
    }
  });
});
