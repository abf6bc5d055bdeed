// What the pages say after a failure: the newest failure above the state before it, and words a
// user can act on before any technical text.
import { fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  FAILURE_UNREADABLE,
  AUTOMATIC_SUMMARY_FAILED,
  OLDER_SUMMARY_BELOW,
  OTHER_TRANSCRIPT,
} from "../src/main/library/SummaryPanels";
import { triedAgainText } from "../src/main/library/Unfinished";
import { DEFAULT_MODELS_DIR } from "../src/main/settings/TranscriptionSections";
import { SettingsView } from "../src/main/settings/SettingsView";
import { MODEL_LOOK_MS } from "../src/main/transcriptionModel";
import { failureWords, recordingPaths } from "../src/shared/failureWords";
import { advance, installFake, Rejection, settle, status, type FakeBridge } from "./fakeBridge";
import { installFakeMedia } from "./fakeMedia";
import { detail, installLibraryFake, item, renderLibrary, type Library } from "./libraryHarness";

let fake: FakeBridge;
let library: Library;

const SUMMARY = {
  summary_text: "- We agreed to ship on Friday.",
  actions: [],
  model: "llama3.1:8b",
  generated_at: "2026-03-04 10:05",
  written: true,
  failure: null,
  other_transcript: false,
};
const RAW_500 = 'Ollama error (500 Internal Server Error): {"error":"model runner has unexpectedly stopped"}';
const CUT = "Failed to parse Ollama response: EOF while parsing a string at line 1 column 50";

beforeAll(() => installFakeMedia());

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 2, 4, 15, 0, 0));
  localStorage.clear();
  library = { items: [item("rec-1")], recorder: status() };
  fake = installLibraryFake(library);
  fake.answer("get_recording", detail("rec-1", { has_transcript: true }));
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function openSummary() {
  await renderLibrary();
  fireEvent.click(within(screen.getByTestId("library-list")).getAllByRole("button")[0]);
  await settle(20);
  fireEvent.click(screen.getByRole("tab", { name: "Summary" }));
  await settle();
}

describe("the Summary tab after a failure", () => {
  it("says the newest summary failed above the older one, in words, without the server's JSON", async () => {
    fake.answer("get_summary", { ...SUMMARY, failure: { lines: [RAW_500], unreadable: null } });
    await openSummary();
    const alert = screen.getByRole("alert");
    expect(alert).toHaveTextContent(`${AUTOMATIC_SUMMARY_FAILED}: ${failureWords(RAW_500).what}`);
    expect(alert).toHaveTextContent(OLDER_SUMMARY_BELOW);
    expect(alert).toHaveTextContent("it answered with error 500");
    expect(alert).toHaveTextContent("Ollama said: model runner has unexpectedly stopped");
    expect(alert.textContent).not.toContain("{");
    // Above the old summary, which stays readable, and the summary can be made again.
    const panel = alert.closest(".summary-panel")!;
    expect(alert.compareDocumentPosition(within(panel as HTMLElement).getByText(/We agreed/))).toBe(
      Node.DOCUMENT_POSITION_FOLLOWING,
    );
    fake.answer("generate_summary", null);
    fireEvent.click(screen.getByRole("button", { name: "Summarise again" }));
    await settle();
    expect(fake.callsOf("generate_summary").map((c) => c.args)).toEqual([{ dirName: "rec-1" }]);
  });

  it("says a summary made from another transcript is so, and offers to summarise again", async () => {
    fake.answer("get_summary", { ...SUMMARY, other_transcript: true });
    await openSummary();
    expect(screen.getByText(OTHER_TRANSCRIPT)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Summarise again" })).toBeInTheDocument();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("says nothing more of a summary of the transcript shown that did not fail", async () => {
    fake.answer("get_summary", SUMMARY);
    await openSummary();
    expect(screen.queryByText(OTHER_TRANSCRIPT)).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByRole("button", { name: /Summarise/ })).toBeNull();
  });

  it("tells a failure when there is no summary yet, and Summarise tries again", async () => {
    fake.answer("get_summary", { ...SUMMARY, summary_text: "", model: "", written: false, failure: { lines: [CUT], unreadable: null } });
    await openSummary();
    const alert = screen.getByRole("alert");
    expect(alert).toHaveTextContent(AUTOMATIC_SUMMARY_FAILED);
    expect(alert).not.toHaveTextContent(OLDER_SUMMARY_BELOW);
    // The cut answer is said in words; the reader's message only in the detail line.
    expect(alert.querySelector(".error-text")?.textContent).toBe(`${AUTOMATIC_SUMMARY_FAILED}: ${failureWords(CUT).what}`);
    expect(alert.querySelector(".error-text")?.textContent).not.toContain("EOF");
    expect(alert.querySelector(".failure-detail")).toHaveTextContent(CUT);
    expect(screen.getByRole("button", { name: "Summarise" })).toBeInTheDocument();
  });

  it("tells a failure whose record could not be read, and why it could not", async () => {
    const tooLarge = "summary-failed.txt is too large to read (5242881 bytes; a summary is at most 4 MiB)";
    fake.answer("get_summary", { ...SUMMARY, failure: { lines: [], unreadable: tooLarge } });
    await openSummary();
    const alert = screen.getByRole("alert");
    expect(alert).toHaveTextContent(AUTOMATIC_SUMMARY_FAILED);
    expect(alert).toHaveTextContent(`${FAILURE_UNREADABLE} ${tooLarge}`);
  });

  it("shows the record's lines as the back end gives them, the first in words", async () => {
    const lines = ["Ollama error (502 Bad Gateway): upstream down", "second line", "\u2026"];
    fake.answer("get_summary", { ...SUMMARY, failure: { lines, unreadable: null } });
    await openSummary();
    const detailLine = screen.getByRole("alert").querySelector(".failure-detail")!;
    expect(detailLine).toHaveTextContent("Ollama said: upstream down second line \u2026");
  });

  it("says a failed Summarise in words, the server's text only as a detail", async () => {
    fake.answer("generate_summary", new Rejection(RAW_500));
    await openSummary();
    fireEvent.click(screen.getByRole("button", { name: "Summarise" }));
    await settle();
    const alert = screen.getByRole("alert");
    expect(alert).toHaveTextContent(failureWords(RAW_500).what);
    expect(alert.textContent).not.toContain('{"error"');
  });
});

describe("the words of a failure", () => {
  const cases: Array<{ text: string; what: RegExp; detail: string | undefined; never: string }> = [
    { text: RAW_500, what: /^Ollama could not write the summary/, detail: "Ollama said: model runner has unexpectedly stopped", never: "{" },
    { text: 'Ollama error (500 Internal Server Error): {"done":false}', what: /error 500/, detail: undefined, never: "{" },
    { text: CUT, what: /^Ollama's answer was cut off/, detail: CUT, never: "EOF" },
    { text: "Failed to connect to Ollama: Connection refused", what: /^Kivo could not reach Ollama/, detail: "Failed to connect to Ollama: Connection refused", never: "refused" },
    { text: "Failed to write summary: No space left on device (os error 28)", what: /could not be saved/, detail: "Failed to write summary: No space left on device (os error 28)", never: "os error" },
    { text: "Failed to write file: Operation not permitted (os error 1)", what: /^Failed to write file: the system does not let Kivo change it\. Make sure/, detail: "Operation not permitted (os error 1)", never: "os error" },
    { text: "Ready.", what: /^Ready\.$/, detail: undefined, never: "os error" },
  ];
  it.each(cases)("says $text in words first", ({ text, what, detail, never }) => {
    const words = failureWords(text);
    expect(words.what).toMatch(what);
    expect(words.what).not.toContain(never);
    expect(words.detail).toBe(detail);
  });

  it("shows a path in the recording's own folder from the recording's name on", () => {
    const dir = "2026-03-04_10-00-00_Zoom";
    expect(
      recordingPaths(`Failed to read /home/u/Documents/Kivo/recordings/${dir}/_recording_system.wav: boom`, dir),
    ).toBe(`Failed to read ${dir}/_recording_system.wav: boom`);
    expect(recordingPaths(`Could not finish /home/u/Kivo/recordings/${dir}.`, dir)).toBe(`Could not finish ${dir}.`);
    // Another recording's folder keeps its whole path.
    expect(recordingPaths("/home/u/Kivo/recordings/other/x.wav", dir)).toBe("/home/u/Kivo/recordings/other/x.wav");
  });
});

describe("a part given up on, tried again", () => {
  const longReason =
    "The video could not be made playable: ffmpeg could not read /home/u/Documents/Kivo/recordings/rec-1/_recording_video.mkv: Invalid data found when processing input.";

  it("says the try just failed and why once the try ends with the part still unfinished", async () => {
    let current: unknown = detail("rec-1", { unfinished: [{ part: "video", state: "given_up", reason: longReason }] });
    fake.answer("get_recording", () => current);
    fake.answer("retry_unfinished_part", null);
    await renderLibrary();
    fireEvent.click(within(screen.getByTestId("library-list")).getAllByRole("button")[0]);
    await settle(20);
    const notice = () => screen.getByRole("status", { name: "Not finished" });
    // The path in the recording's own folder is shown from its name on, and wraps in the card.
    expect(notice()).toHaveTextContent("could not read rec-1/_recording_video.mkv");
    expect(notice().textContent).not.toContain("/home/u");
    fireEvent.click(within(notice()).getByRole("button", { name: "Try again" }));
    await settle();
    expect(within(notice()).queryByRole("alert")).toBeNull();

    current = detail("rec-1", { unfinished: [{ part: "video", state: "finishing", reason: null }] });
    await fake.fire("encoding-status", { dir_name: "rec-1", status: "encoding" });
    await settle(20);
    expect(within(notice()).queryByRole("alert")).toBeNull();

    const again = "The video could not be made playable: ffmpeg failed again.";
    current = detail("rec-1", { unfinished: [{ part: "video", state: "next_start", reason: again }] });
    await fake.fire("encoding-status", { dir_name: "rec-1", status: "failed" });
    await settle(20);
    const alert = within(notice()).getByRole("alert");
    expect(alert).toHaveTextContent(`${triedAgainText({ part: "video", state: "next_start", reason: again })} ${again}`);
  });

  it("sees the try's end when the reading after its last event still found the part being finished", async () => {
    let current: unknown = detail("rec-1", { unfinished: [{ part: "audio", state: "given_up", reason: "boom." }] });
    fake.answer("get_recording", () => current);
    fake.answer("retry_unfinished_part", null);
    await renderLibrary();
    fireEvent.click(within(screen.getByTestId("library-list")).getAllByRole("button")[0]);
    await settle(20);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await settle();
    current = detail("rec-1", { unfinished: [{ part: "audio", state: "finishing", reason: null }] });
    await fake.fire("encoding-status", { dir_name: "rec-1", status: "failed" });
    await settle(20);
    expect(screen.getByText("The sound is being finished.")).toBeInTheDocument();
    // No event follows: the detail is read again while the part is being finished.
    current = detail("rec-1", { unfinished: [{ part: "audio", state: "next_start", reason: "boom again." }] });
    await advance(3000);
    await settle(20);
    expect(screen.getByRole("status", { name: "Not finished" })).toHaveTextContent(
      "Trying again did not finish the sound. boom again.",
    );
    const reads = fake.callsOf("get_recording").length;
    await advance(9000);
    expect(fake.callsOf("get_recording")).toHaveLength(reads);
  });

  it("says nothing of a try when the part was read again without one", async () => {
    let current: unknown = detail("rec-1", { unfinished: [{ part: "video", state: "given_up", reason: "boom." }] });
    fake.answer("get_recording", () => current);
    await renderLibrary();
    fireEvent.click(within(screen.getByTestId("library-list")).getAllByRole("button")[0]);
    await settle(20);
    current = detail("rec-1", { unfinished: [{ part: "video", state: "next_start", reason: "boom." }] });
    await fake.fire("encoding-status", { dir_name: "rec-1", status: "failed" });
    await settle(20);
    expect(within(screen.getByRole("status", { name: "Not finished" })).queryByRole("alert")).toBeNull();
  });
});

describe("the Transcript tab after a failure", () => {
  it("says a Transcribe that could not start in words, the system's text as a detail", async () => {
    const refused = "Failed to queue transcription: Permission denied (os error 13)";
    fake.answer("get_recording", detail("rec-1", { has_transcript: false }));
    fake.answer("transcribe_recording", new Rejection(refused));
    await renderLibrary();
    fireEvent.click(within(screen.getByTestId("library-list")).getAllByRole("button")[0]);
    await settle(20);
    fireEvent.click(screen.getByRole("button", { name: "Transcribe" }));
    await settle(20);
    const said = document.querySelector(".transcribe-error")!;
    expect(said.querySelector(".error-text")).toHaveTextContent(failureWords(refused).what);
    expect(said.querySelector(".error-text")?.textContent).not.toContain("os error");
    expect(said.querySelector(".failure-detail")).toHaveTextContent("Permission denied (os error 13)");
  });
});

describe("the error banner", () => {
  it("says a failed encoding in words, its path from the recording's name on, its detail apart", async () => {
    const dir = "2026-03-02_10-00-00";
    await renderLibrary();
    await fake.fire("encoding-status", {
      dir_name: dir,
      status: "failed",
      error: `Encoding failed: could not write /home/u/Documents/Kivo/recordings/${dir}/audio.m4a: No space left on device (os error 28)`,
    });
    await settle(20);
    const alert = screen.getAllByRole("alert").find((a) => a.textContent?.includes("Encoding failed"))!;
    expect(alert.querySelector(".error-text")).toHaveTextContent(
      `Encoding failed: could not write ${dir}/audio.m4a: the disk is full.`,
    );
    expect(alert.querySelector(".failure-detail")).toHaveTextContent("No space left on device (os error 28)");
    expect(alert.textContent).not.toContain("/home/u");
  });
});

describe("the models in Settings", () => {
  const models = (baseHere: boolean) => [
    { name: "base", size_bytes: 147_951_465, downloaded: baseHere },
    { name: "tiny", size_bytes: 77_691_713, downloaded: true },
  ];

  function installSettings(answers: Record<string, unknown>) {
    return installFake({
      get_config: { whisper_model: "base", storage_dir: "/home/u/Documents/Kivo" },
      update_config: null,
      get_storage_path: "/home/u/Documents/Kivo",
      list_audio_devices: [],
      calendar_status: { google_connected: false, microsoft_connected: false, google_accounts: [], microsoft_accounts: [] },
      get_upcoming_events: [],
      download_whisper_model: null,
      live_feed_state: { enabled: false, active: false, sharing: false, path: "" },
      live_status: { enabled: false, ready: false, engine: null, needs_download: false, speakers_ready: false, helper_installed: true },
      check_ollama_status: { available: true, models: [] },
      diarisation_status: { ready: false, supported: true },
      get_network_log: [],
      check_for_updates: null,
      ...answers,
    });
  }

  it("notices a model file that appears while Settings is open", async () => {
    let baseHere = false;
    fake = installSettings({
      list_whisper_models: () => models(baseHere),
      default_models_dir: "/home/u/.local/share/com.kivo.recorder/models",
    });
    render(<SettingsView />);
    await settle(20);
    const base = () => screen.getByRole("listitem", { name: "base" });
    expect(within(base()).getByRole("button", { name: "Download" })).toBeInTheDocument();
    baseHere = true;
    await advance(MODEL_LOOK_MS);
    await settle(20);
    expect(within(base()).queryByRole("button", { name: "Download" })).toBeNull();
    expect(within(base()).getByText("Installed")).toBeInTheDocument();
    // Every model is here: the list is not read again.
    const reads = fake.callsOf("list_whisper_models").length;
    await advance(MODEL_LOOK_MS * 3);
    expect(fake.callsOf("list_whisper_models")).toHaveLength(reads);
  });

  it("says which folder the default models location is", async () => {
    fake = installSettings({
      list_whisper_models: models(true),
      default_models_dir: "/home/u/.local/share/com.kivo.recorder/models",
    });
    render(<SettingsView />);
    await settle(20);
    expect(
      screen.getByText(`${DEFAULT_MODELS_DIR}: /home/u/.local/share/com.kivo.recorder/models`),
    ).toBeInTheDocument();
  });
});
