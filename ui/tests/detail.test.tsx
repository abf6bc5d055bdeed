import { fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  NO_AUDIO_RECORDED,
  playbackErrorText,
  POSITION_POLL_MS,
  RESTART_AFTER_MS,
  STALL_MS,
  STALL_RELOADS,
} from "../src/main/library/Player";
import { BOTH_TRACKS_SILENT, NO_SPEECH_FOUND } from "../src/main/library/LibraryView";
import {
  ACTIONS_AFTER_TRANSCRIPT,
  ACTIONS_COME_AUTOMATICALLY,
  NO_SPEECH_NO_ACTIONS,
  NOTHING_TO_SUMMARISE,
  SUMMARY_AFTER_TRANSCRIPT,
  SUMMARY_COMES_AUTOMATICALLY,
} from "../src/main/library/SummaryPanels";
import { GAPS_NOT_PLACED } from "../src/main/library/Gaps";
import { NOTHING_TO_TRANSCRIBE, UNREADABLE_KEPT } from "../src/main/library/TranscriptPanel";
import { SOUND_NOT_FINISHED } from "../src/main/library/Unfinished";
import { AUTOMATIC_SUMMARY_FAILED } from "../src/main/library/SummaryPanels";
import { activeSegment, speakerColour, speakersText } from "../src/main/library/speakers";
import { advance, deferred, Rejection, settle, status, type FakeBridge } from "./fakeBridge";
import { failMedia, installFakeMedia, loadMedia, loadsOf, playTo, runTo } from "./fakeMedia";
import { detail, installLibraryFake, item, renderLibrary, type Library } from "./libraryHarness";

let fake: FakeBridge;
let library: Library;
let copied: string[];

const SEGMENTS = [
  { start: 0, end: 4, text: "Hello there", speaker: "you" },
  { start: 4, end: 9, text: "Hi, Ann here", speaker: "Speaker 1" },
  { start: 9, end: 12, text: "And Bob", speaker: "Speaker 2" },
  { start: 12, end: 15, text: "No label", speaker: null },
];

// No summary yet, only the record of the automatic one's failure.
function failedSummary(line: string) {
  return {
    summary_text: "",
    actions: [],
    model: "",
    generated_at: "",
    written: false,
    failure: { lines: [line], unreadable: null },
    other_transcript: false,
  };
}

function transcript(model = "base", segments: unknown[] = SEGMENTS) {
  return { segments, language: "en", model };
}

beforeAll(() => installFakeMedia());

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 2, 4, 15, 0, 0));
  localStorage.clear();
  library = { items: [item("rec-1"), item("rec-2")], recorder: status() };
  fake = installLibraryFake(library);
  copied = [];
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: { writeText: async (text: string) => void copied.push(text) },
  });
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function openRecording(index = 0) {
  const rendered = await renderLibrary();
  fireEvent.click(within(screen.getByTestId("library-list")).getAllByRole("button")[index]);
  await settle(20);
  return rendered;
}

function audio(): HTMLAudioElement {
  return screen.getByTestId("recording-audio") as HTMLAudioElement;
}

// The first recording ("rec-1") has a screen video; the others stay as the fake has them.
function giveFirstRecordingAVideo(): void {
  const getRecording = fake.answers.get("get_recording") as (a: Record<string, unknown>) => unknown;
  fake.answer("get_recording", (args: Record<string, unknown>) =>
    args.dirName === "rec-1" ? detail("rec-1", { has_video: true, video_file: "/rec/rec-1/video.mp4" }) : getRecording(args),
  );
}

// Opens the first recording and presses Play as soon as its audio has its metadata.
async function playOpened(): Promise<HTMLAudioElement> {
  await openRecording();
  await settle();
  const el = audio();
  await loadMedia(el);
  fireEvent.click(screen.getByLabelText("Play"));
  return el;
}

describe("recording detail", () => {
  it("shows the header, the details with the speaker count, and the tab badge", async () => {
    fake.answer("get_transcript", transcript());
    fake.answer("get_action_items", {
      items: [
        { text: "a", done: false },
        { text: "b", done: true },
        { text: "c", done: false },
      ],
      model: "m",
      generated_at: "",
    });
    await openRecording();
    const view = screen.getByRole("region", { name: "Recording" });
    expect(within(view).getByRole("heading", { name: "Zoom" })).toBeInTheDocument();
    expect(within(view).getByText(/· 3 min 7 sec$/)).toBeInTheDocument();
    expect(within(view).getByText("You + 2 others")).toBeInTheDocument();
    expect(within(view).getByText("base")).toBeInTheDocument();
    expect(screen.getByLabelText("Undone actions")).toHaveTextContent("2");
    expect(within(screen.getByTestId("library-list")).getAllByRole("listitem")[0]).toHaveClass("open");
  });

  it("counts speakers as the details card words them", () => {
    const seg = (speaker: string | null) => ({ start: 0, end: 1, text: "", speaker });
    expect(speakersText([seg("you"), seg("Speaker 1")])).toBeNull();
    expect(speakersText([seg("You"), seg("Speaker 1"), seg("Speaker 2"), seg(null)])).toBe("You + 2 others");
    expect(speakersText([seg("Ann"), seg("Bob"), seg("Cy"), seg("Dee")])).toBe("4 speakers");
    expect(speakerColour("Speaker 6")).toBe(speakerColour("Speaker 1"));
    expect(speakerColour("Speaker 2")).toBe("oklch(71.8% .202 349.761)");
    expect(speakerColour(null)).toBe("var(--gold)");
    expect(speakerColour("remote")).toBe("var(--text-muted)");
  });

  it("picks the active segment that holds the position, else the last one begun", () => {
    const segs = [
      { start: 0, end: 2, text: "" },
      { start: 5, end: 8, text: "" },
    ];
    expect(activeSegment(segs, 1)).toBe(0);
    expect(activeSegment(segs, 3)).toBe(0);
    expect(activeSegment(segs, 9)).toBe(1);
    expect(activeSegment([{ start: 2, end: 3, text: "" }], 1)).toBe(-1);
  });

  it("copies every segment with its time, and a segment without speaker without a label", async () => {
    fake.answer("get_transcript", transcript());
    await openRecording();
    fireEvent.click(screen.getByText("Copy All"));
    await settle();
    expect(copied[0]).toBe(
      ["[0:00] You: Hello there", "[0:04] Speaker 1: Hi, Ann here", "[0:09] Speaker 2: And Bob", "[0:12] No label"].join("\n"),
    );
    fireEvent.click(screen.getByText("Export"));
    await settle();
    expect(copied[1]).toBe("Hello there\nHi, Ann here\nAnd Bob\nNo label");
  });

  it("falls back to the copy command where the clipboard is refused", async () => {
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async () => Promise.reject(new Error("denied")) },
    });
    const execCommand = vi.fn(() => true);
    Object.defineProperty(document, "execCommand", { configurable: true, value: execCommand });
    fake.answer("get_transcript", transcript());
    await openRecording();
    fireEvent.click(screen.getByText("Export"));
    await settle();
    expect(execCommand).toHaveBeenCalledWith("copy");
    expect(document.querySelector("textarea")).toBeNull();
  });

  it("renames a speaker, but sends nothing for the same label or blanks", async () => {
    fake.answer("get_transcript", transcript());
    fake.answer("rename_speaker", null);
    await openRecording();
    const readsBefore = fake.callsOf("get_transcript").length;
    // "you" is a side of the call, not a person: it has no rename button.
    expect(screen.getAllByTitle("Click to rename speaker")).toHaveLength(2);

    const rename = async (value: string, key: string) => {
      fireEvent.click(screen.getAllByTitle("Click to rename speaker")[0]);
      const field = screen.getByLabelText("Speaker name") as HTMLInputElement;
      expect(field.maxLength).toBe(30);
      fireEvent.change(field, { target: { value } });
      if (key === "blur") fireEvent.blur(field);
      else fireEvent.keyDown(field, { key });
      await settle();
    };
    await rename("Speaker 1", "Enter");
    await rename("   ", "blur");
    await rename("Someone", "Escape");
    expect(fake.callsOf("rename_speaker")).toHaveLength(0);
    expect(screen.queryByLabelText("Speaker name")).toBeNull();

    await rename("  Ann  ", "Enter");
    expect(fake.callsOf("rename_speaker")[0].args).toEqual({ dirName: "rec-1", oldName: "Speaker 1", newName: "Ann" });
    expect(fake.callsOf("get_transcript").length).toBe(readsBefore + 1);
  });

  it("follows the transcription state and ignores another recording's events", async () => {
    fake.answer("get_recording_transcription_state", { status: "queued", progress: "Queued" });
    await openRecording();
    expect(screen.getByText("Queued for transcription...")).toBeInTheDocument();
    fake.answer("get_recording_transcription_state", { status: "in_progress", progress: "Transcribing system audio" });
    await advance(3000);
    expect(screen.getByText("Transcribing system audio")).toBeInTheDocument();

    await fake.fire("transcription-status", { dir_name: "rec-2", status: "failed", error: "Boom" });
    expect(screen.getByText("Transcribing system audio")).toBeInTheDocument();
    expect(screen.queryByText("Boom")).toBeNull();

    fake.answer("get_recording_transcription_state", { status: "failed", progress: null });
    await fake.fire("transcription-status", { dir_name: "rec-1", status: "failed", error: null });
    expect(screen.getByText("Transcription failed")).toBeInTheDocument();
    expect(screen.getByText("Transcribe")).toBeInTheDocument();
  });

  it("shows a live transcript's strip and replaces it with the full one after complete", async () => {
    fake.answer("get_transcript", transcript("live", [{ start: 0, end: 2, text: "live words", speaker: "you" }]));
    fake.answer("transcribe_recording", null);
    await openRecording();
    expect(screen.getByText("Live transcript, made during the call.")).toBeInTheDocument();
    fireEvent.click(screen.getByText("Make the full transcript"));
    await settle();
    expect(fake.callsOf("transcribe_recording")[0].args).toEqual({ dirName: "rec-1" });
    expect(screen.getByText("Transcribing...")).toBeInTheDocument();
    expect(screen.queryByText("Make the full transcript")).toBeNull();

    fake.answer("get_transcript", transcript("base", [{ start: 0, end: 2, text: "full words", speaker: "you" }]));
    await fake.fire("transcription-status", { dir_name: "rec-1", status: "complete", error: null });
    await settle();
    expect(screen.getByText("full words")).toBeInTheDocument();
    expect(screen.queryByText("live words")).toBeNull();
    expect(screen.queryByText("Live transcript, made during the call.")).toBeNull();
  });

  it.each([
    ["nested too deep", "recursion limit exceeded at line 1 column 129"],
    ["not UTF-8", "stream did not contain valid UTF-8"],
    ["a lone surrogate", "lone leading surrogate in hex escape at line 1 column 40"],
    ["a byte-order mark", "expected value at line 1 column 1"],
    ["a number out of range", "number out of range at line 1 column 31"],
  ])("says a transcript that cannot be read (%s) cannot, and why, and offers a new one beside it", async (_, why) => {
    fake.answer("get_recording", detail("rec-1", { has_transcript: true }));
    fake.answer("get_transcript", new Rejection(why));
    fake.answer("transcribe_recording", null);
    await openRecording();
    expect(screen.getByRole("alert")).toHaveTextContent(`The transcript cannot be read: ${why}`);
    expect(screen.getByText(UNREADABLE_KEPT)).toBeInTheDocument();
    fireEvent.click(screen.getByText("Transcribe"));
    await settle();
    expect(fake.callsOf("transcribe_recording")).toHaveLength(1);

    fake.answer("get_transcript", transcript("base", [{ start: 0, end: 2, text: "new words", speaker: "you" }]));
    await fake.fire("transcription-status", { dir_name: "rec-1", status: "complete", error: null });
    await settle();
    expect(screen.getByText("new words")).toBeInTheDocument();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows a failed transcription request's text under the button", async () => {
    fake.answer("transcribe_recording", new Rejection("Already queued"));
    await openRecording();
    fireEvent.click(screen.getByText("Transcribe"));
    await settle();
    expect(screen.getByText("Already queued")).toBeInTheDocument();
    expect(screen.getByText("Transcribe")).toBeInTheDocument();
  });
});

describe("player", () => {
  it("keeps the position and playing when switching from Mixed to Mic", async () => {
    await openRecording();
    await settle();
    const el = audio();
    expect(el.getAttribute("src")).toBe("http://127.0.0.1:1/token/rec/rec-1/audio.m4a");
    expect(screen.getAllByRole("button", { name: /^(Mixed|System|Mic)$/ }).map((b) => b.textContent)).toEqual([
      "Mixed",
      "System",
      "Mic",
    ]);
    await loadMedia(el);
    fireEvent.click(screen.getByLabelText("Play"));
    await playTo(el, 90);
    expect(screen.getByText("1:30 / 5:00")).toBeInTheDocument();

    fireEvent.click(screen.getByRole("button", { name: "Mic" }));
    await settle();
    expect(audio().getAttribute("src")).toBe("http://127.0.0.1:1/token/rec/rec-1/audio_mic.m4a");
    await advance(50);
    // Positioned and started only once the new source has read its metadata: before that the
    // real player can claim to play while its position stands still.
    expect(audio().paused).toBe(true);
    await loadMedia(audio());
    expect(audio().currentTime).toBe(90);
    expect(audio().paused).toBe(false);
    expect(screen.getByText("1:30 / 5:00")).toBeInTheDocument();

    // Metadata that is there before the delay has passed waits for the delay.
    await playTo(audio(), 95);
    fireEvent.click(screen.getByRole("button", { name: "System" }));
    await settle();
    expect(audio().getAttribute("src")).toBe("http://127.0.0.1:1/token/rec/rec-1/audio_system.m4a");
    await loadMedia(audio());
    expect(audio().currentTime).toBe(0);
    await advance(50);
    expect(audio().currentTime).toBe(95);
    expect(audio().paused).toBe(false);
  });

  // A source left ready for a while before its first play would start as late as it waited.
  it("loads a source that waited for its first play again, and goes on from where it stood", async () => {
    await openRecording();
    await settle();
    const el = audio();
    await loadMedia(el);
    await advance(RESTART_AFTER_MS + 5000);
    fireEvent.click(screen.getByLabelText("Play"));
    expect(loadsOf(el)).toBe(1);
    expect(el.paused).toBe(false);
    await loadMedia(el);
    expect(el.currentTime).toBe(0);
    expect(screen.getByLabelText("Pause")).toBeInTheDocument();

    // From a position chosen before the first play: the reload is placed there once it has its
    // metadata, and the player shows that position all along.
    fireEvent.click(within(screen.getByTestId("library-list")).getAllByRole("button")[1]);
    await settle(20);
    const other = audio();
    await loadMedia(other);
    fireEvent.change(screen.getByLabelText("Position"), { target: { value: "60" } });
    await advance(RESTART_AFTER_MS + 5000);
    fireEvent.click(screen.getByLabelText("Play"));
    expect(loadsOf(other)).toBe(1);
    await settle();
    expect(screen.getByText("1:00 / 5:00")).toBeInTheDocument();
    await loadMedia(other);
    expect(other.currentTime).toBe(60);
    expect(other.paused).toBe(false);
    expect(screen.getByText("1:00 / 5:00")).toBeInTheDocument();
  });

  it("keeps a Play pressed before the audio's address is known", async () => {
    const held: Array<() => void> = [];
    const address = fake.fileUrl.bind(fake);
    vi.spyOn(fake, "fileUrl").mockImplementation(
      (path: string) => new Promise((resolve) => held.push(() => resolve(address(path)))),
    );
    await openRecording();
    expect(audio().getAttribute("src")).toBeNull();
    fireEvent.click(screen.getByLabelText("Play"));
    expect(screen.getByLabelText("Pause")).toBeInTheDocument();
    for (const release of held.splice(0)) release();
    await settle();
    expect(audio().getAttribute("src")).toBe("http://127.0.0.1:1/token/rec/rec-1/audio.m4a");
    await loadMedia(audio());
    expect(audio().paused).toBe(false);
    expect(loadsOf(audio())).toBe(0);
  });

  it("plays at once right after the metadata, and resumes a long pause without a reload", async () => {
    const el = await playOpened();
    await playTo(el, 3);
    fireEvent.click(screen.getByLabelText("Pause"));
    await advance(60_000);
    fireEvent.click(screen.getByLabelText("Play"));
    expect(loadsOf(el)).toBe(0);
    expect(el.paused).toBe(false);
    expect(el.currentTime).toBe(3);
  });

  it("shows the position while playing more often than the element reports it", async () => {
    const el = await playOpened();
    await runTo(el, 2);
    await advance(POSITION_POLL_MS);
    expect(screen.getByText("0:02 / 5:00")).toBeInTheDocument();
    fireEvent.click(screen.getByLabelText("Pause"));
    await runTo(el, 9);
    await advance(POSITION_POLL_MS * 3);
    expect(screen.getByText("0:02 / 5:00")).toBeInTheDocument();
  });

  it("loads the source again from where playback stood still while playing, a few times at most", async () => {
    const el = await playOpened();
    await runTo(el, 12);
    await advance(STALL_MS / 2);
    expect(loadsOf(el)).toBe(0);
    await advance(STALL_MS);
    expect(loadsOf(el)).toBe(1);
    expect(screen.getByLabelText("Pause")).toBeInTheDocument();
    expect(screen.getByText("0:12 / 5:00")).toBeInTheDocument();
    await loadMedia(el);
    expect(el.currentTime).toBe(12);
    expect(el.paused).toBe(false);

    // It stands again at once, and on: three loads for one position, then no more.
    for (let i = 0; i < STALL_RELOADS + 2; ++i) {
      await advance(STALL_MS + POSITION_POLL_MS);
      if (el.readyState === 0) await loadMedia(el);
    }
    expect(loadsOf(el)).toBe(STALL_RELOADS);

    // Once it moves, a later stand is another position with loads of its own.
    await runTo(el, 20);
    await advance(POSITION_POLL_MS);
    await advance(STALL_MS + POSITION_POLL_MS);
    expect(loadsOf(el)).toBe(STALL_RELOADS + 1);
  });

  it("loads nothing again for a moving, paused or ended playback", async () => {
    const el = await playOpened();
    for (let t = 1; t <= 8; ++t) {
      await runTo(el, t * 0.5);
      await advance(POSITION_POLL_MS * 5);
    }
    expect(loadsOf(el)).toBe(0);
    fireEvent.click(screen.getByLabelText("Pause"));
    await advance(STALL_MS * 5);
    expect(loadsOf(el)).toBe(0);
    fireEvent.click(screen.getByLabelText("Play"));
    await runTo(el, 299.9);
    await advance(STALL_MS * 5);
    expect(loadsOf(el)).toBe(0);
  });

  it("goes on from where a switch was headed when another switch follows before it lands", async () => {
    await openRecording();
    await settle();
    await loadMedia(audio());
    await playTo(audio(), 90);
    fireEvent.click(screen.getByRole("button", { name: "Mic" }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "System" }));
    await settle();
    await advance(50);
    await loadMedia(audio());
    expect(audio().getAttribute("src")).toBe("http://127.0.0.1:1/token/rec/rec-1/audio_system.m4a");
    expect(audio().currentTime).toBe(90);
    expect(audio().paused).toBe(true);
  });

  it("offers one track for a recording with only the mixed file, and says so without audio", async () => {
    fake.answer("get_recording", (args: Record<string, unknown>) =>
      args.dirName === "rec-1"
        ? detail("rec-1", { audio_system_file: "/rec/rec-1/audio.m4a", audio_mic_file: null })
        : detail("rec-2", { audio_file: null, audio_system_file: null, audio_mic_file: null }),
    );
    await openRecording(0);
    expect(screen.queryByRole("button", { name: "Mixed" })).toBeNull();
    fireEvent.click(within(screen.getByTestId("library-list")).getAllByRole("button")[1]);
    await settle(20);
    expect(screen.getByText("No audio file found")).toBeInTheDocument();
  });

  it("says that no audio was recorded instead of offering playback or transcription", async () => {
    // What the back end answers for a recording cut off before its first write: no track (its
    // work files hold a header only), its stored encoding error and a duration of 0.
    const silent = {
      duration_seconds: 0,
      audio_file: null,
      audio_system_file: null,
      audio_mic_file: null,
      encoding_error: "No audio was recorded: the work files hold no sound",
    };
    fake.answer("get_recording", (args: Record<string, unknown>) =>
      args.dirName === "rec-1"
        ? detail("rec-1", silent)
        : detail("rec-2", { audio_file: null, audio_system_file: null, audio_mic_file: null }),
    );
    await openRecording(0);
    const view = screen.getByRole("region", { name: "Recording" });
    expect(within(view).getByText(NO_AUDIO_RECORDED)).toBeInTheDocument();
    expect(within(view).getByText(NOTHING_TO_TRANSCRIBE)).toBeInTheDocument();
    expect(screen.queryByTestId("recording-audio")).toBeNull();
    expect(screen.queryByTestId("recording-video")).toBeNull();
    expect(screen.queryByRole("button", { name: "Transcribe" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Play" })).toBeNull();
    expect(within(view).queryByText("No audio file found")).toBeNull();

    // Missing files without a stored reason are told as before, and transcription is offered.
    fireEvent.click(within(screen.getByTestId("library-list")).getAllByRole("button")[1]);
    await settle(20);
    expect(screen.getByText("No audio file found")).toBeInTheDocument();
    expect(screen.queryByText(NO_AUDIO_RECORDED)).toBeNull();
    expect(screen.getByRole("button", { name: "Transcribe" })).toBeInTheDocument();
  });

  it("offers no full transcript for a live one when no audio was recorded", async () => {
    fake.answer(
      "get_recording",
      detail("rec-1", { audio_file: null, audio_system_file: null, audio_mic_file: null, encoding_error: "none" }),
    );
    fake.answer("get_transcript", transcript("live"));
    await openRecording();
    expect(screen.getByText("Live transcript, made during the call.")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Make the full transcript" })).toBeNull();
  });

  it("shows no video element when the recording has no video that plays, whatever file is named", async () => {
    fake.answer("get_recording", detail("rec-1", { has_video: false, video_file: "/rec/rec-1/video.mp4" }));
    await openRecording();
    expect(screen.queryByTestId("recording-video")).toBeNull();
    expect(audio()).toBeInTheDocument();
  });

  it("names playback errors by their code", async () => {
    expect(playbackErrorText(null)).toBe("Playback error: unknown");
    expect(playbackErrorText({ code: 4, message: "" } as MediaError)).toBe("Playback error: MEDIA_ERR_SRC_NOT_SUPPORTED");
    expect(playbackErrorText({ code: 2, message: "reset" } as MediaError)).toBe("Playback error: MEDIA_ERR_NETWORK: reset");
    expect(playbackErrorText({ code: 9, message: "" } as MediaError)).toBe("Playback error: code=9");
    await openRecording();
    await settle();
    await failMedia(audio(), { code: 3, message: "bad frame" });
    expect(screen.getByText("Playback error: MEDIA_ERR_DECODE: bad frame")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Mic" }));
    await settle();
    expect(screen.queryByText(/Playback error/)).toBeNull();
  });

  it("seeks from a transcript row and highlights the segment being played", async () => {
    fake.answer("get_transcript", transcript());
    await openRecording();
    await settle();
    await loadMedia(audio());
    fireEvent.click(screen.getByText("And Bob"));
    expect(audio().currentTime).toBe(9);
    expect(audio().paused).toBe(false);
    await settle();
    expect(screen.getByText("And Bob").closest(".segment")).toHaveClass("active");
    await playTo(audio(), 13);
    expect(screen.getByText("No label").closest(".segment")).toHaveClass("active");
  });

  it("keeps the video with the audio, jumping only past half a second of drift", async () => {
    giveFirstRecordingAVideo();
    await openRecording();
    await settle();
    const video = screen.getByTestId("recording-video") as HTMLVideoElement;
    expect(video.getAttribute("src")).toBe("http://127.0.0.1:1/token/rec/rec-1/video.mp4");
    expect(video.muted).toBe(true);
    await loadMedia(audio());
    await loadMedia(video);
    fireEvent.click(screen.getByLabelText("Play"));
    await settle();
    expect(video.paused).toBe(false);
    await playTo(video, 10.3);
    await playTo(audio(), 10);
    expect(video.currentTime).toBe(10.3);
    await playTo(audio(), 11);
    expect(video.currentTime).toBe(11);
    fireEvent.click(screen.getByLabelText("Pause"));
    expect(video.paused).toBe(true);
  });

  // A media element taken off the page keeps its player and its sound-server stream until it is
  // collected; one more was left behind for every recording opened.
  it("ends the players of a recording's audio and video when another recording opens", async () => {
    giveFirstRecordingAVideo();
    await openRecording(0);
    await settle();
    const first = audio();
    const video = screen.getByTestId("recording-video") as HTMLVideoElement;
    await loadMedia(first);
    await loadMedia(video);
    fireEvent.click(screen.getByLabelText("Play"));
    await settle();
    expect(first.paused).toBe(false);
    const loads = [loadsOf(first), loadsOf(video)];

    fireEvent.click(within(screen.getByTestId("library-list")).getAllByRole("button")[1]);
    await settle(20);
    expect(audio()).not.toBe(first);
    expect(audio().getAttribute("src")).toBe("http://127.0.0.1:1/token/rec/rec-2/audio.m4a");
    for (const [i, el] of [first, video].entries()) {
      expect(el.isConnected).toBe(false);
      expect(el.paused).toBe(true);
      expect(el.hasAttribute("src")).toBe(false);
      expect(loadsOf(el)).toBe(loads[i] + 1);
    }
  });
});

// What the Summary tab and then the Actions tab say while neither has anything to show.
async function panelsSay(summary: string, actions: string): Promise<void> {
  fireEvent.click(screen.getByRole("tab", { name: "Summary" }));
  await settle();
  expect(screen.getByText(summary)).toBeInTheDocument();
  expect(screen.queryByText("Transcribe the recording first")).toBeNull();
  expect(screen.queryByRole("button", { name: "Summarise" })).toBeNull();
  fireEvent.click(screen.getByRole("tab", { name: "Actions" }));
  await settle();
  expect(screen.getByText(actions)).toBeInTheDocument();
}

describe("summary and actions", () => {
  it("summarises on request and reads the summary when its generation completes", async () => {
    fake.answer("get_recording", detail("rec-1", { has_transcript: true }));
    fake.answer("generate_summary", null);
    await openRecording();
    fireEvent.click(screen.getByRole("tab", { name: "Summary" }));
    await settle();
    fireEvent.click(screen.getByText("Summarise"));
    await settle();
    expect(screen.getByText("Generating summary...")).toBeInTheDocument();
    fake.answer("get_summary", {
      summary_text: "We agreed.\nShip it.",
      actions: [{ text: "Write notes", assignee: null, due: null, completed: false }],
      model: "llama3.1:8b",
      generated_at: "",
    });
    await fake.fire("summary-complete", "rec-2");
    expect(screen.getByText("Generating summary...")).toBeInTheDocument();
    await fake.fire("summary-complete", "rec-1");
    await settle();
    expect(screen.getByText(/We agreed\./)).toBeInTheDocument();
    expect(screen.getByText("Write notes")).toBeInTheDocument();
  });

  it("says a summary is already under way and shows it once that one completes", async () => {
    fake.answer("get_recording", detail("rec-1", { has_transcript: true }));
    fake.answer("generate_summary", new Rejection("A summary is already being generated for this recording"));
    await openRecording();
    fireEvent.click(screen.getByRole("tab", { name: "Summary" }));
    await settle();
    fireEvent.click(screen.getByText("Summarise"));
    await settle();
    expect(screen.getByText("A summary is already being generated for this recording")).toBeInTheDocument();
    fake.answer("get_summary", { summary_text: "We agreed.", actions: [], model: "llama3.1:8b", generated_at: "" });
    await fake.fire("summary-updated", "rec-1");
    await settle();
    expect(screen.getByText(/We agreed\./)).toBeInTheDocument();
  });

  it("says that the automatic summary failed and why, and Summarise tries again", async () => {
    const failed = `${AUTOMATIC_SUMMARY_FAILED}: Ollama could not write the summary`;
    fake.answer("get_recording", detail("rec-1", { has_transcript: true }));
    fake.answer("get_summary", failedSummary("Ollama error (500 Internal Server Error): boom"));
    fake.answer("generate_summary", null);
    await openRecording();
    fireEvent.click(screen.getByRole("tab", { name: "Summary" }));
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent(failed);
    fireEvent.click(screen.getByRole("button", { name: "Summarise" }));
    await settle();
    expect(fake.callsOf("generate_summary")).toHaveLength(1);
    expect(screen.getByText("Generating summary...")).toBeInTheDocument();
    expect(screen.queryByText(/automatic summary failed/)).toBeNull();
    fake.answer("get_summary", { summary_text: "We agreed.", actions: [], model: "llama3.1:8b", generated_at: "" });
    await fake.fire("summary-complete", "rec-1");
    await settle();
    expect(screen.getByText(/We agreed\./)).toBeInTheDocument();
    expect(screen.queryByText(/automatic summary failed/)).toBeNull();
  });

  it("says so when an automatic summary fails while the tab is open", async () => {
    fake.answer("get_recording", detail("rec-1", { has_transcript: true }));
    await openRecording();
    fireEvent.click(screen.getByRole("tab", { name: "Summary" }));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    const failed = "The connection to Ollama was lost before its answer was complete. Try again.";
    fake.answer("get_summary", failedSummary(failed));
    await fake.fire("summary-updated", "rec-1");
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent(failed);
    expect(screen.getByRole("button", { name: "Summarise" })).toBeInTheDocument();
  });

  it("asks for a transcript first, or for Ollama when it is missing", async () => {
    await openRecording();
    fireEvent.click(screen.getByRole("tab", { name: "Summary" }));
    await settle();
    expect(screen.getByText("Transcribe the recording first")).toBeInTheDocument();
    fake.answer("check_ollama_status", new Rejection("down"));
    fireEvent.click(within(screen.getByTestId("library-list")).getAllByRole("button")[1]);
    await settle(20);
    fireEvent.click(screen.getByRole("tab", { name: "Summary" }));
    await settle();
    expect(screen.getByText("Ollama is not installed")).toBeInTheDocument();
    fireEvent.click(screen.getByText("Get Ollama →"));
    await settle();
    expect(fake.opened).toEqual(["https://ollama.com"]);
  });

  it("ticks an action at once and re-reads the list when the toggle fails", async () => {
    const stored = { items: [{ text: "Send notes", done: false }], model: "m", generated_at: "" };
    fake.answer("get_action_items", () => stored);
    fake.answer("toggle_action_item", new Rejection("Read-only"));
    await openRecording();
    fireEvent.click(screen.getByRole("tab", { name: /Actions/ }));
    await settle();
    expect(screen.getByText("1 remaining")).toBeInTheDocument();
    const box = screen.getByRole("checkbox");
    const reads = fake.callsOf("get_action_items").length;
    fireEvent.click(box);
    expect(box).toBeChecked();
    await settle();
    expect(fake.callsOf("toggle_action_item")[0].args).toEqual({ dirName: "rec-1", index: 0, done: true });
    expect(fake.callsOf("get_action_items").length).toBe(reads + 1);
    expect(screen.getByRole("checkbox")).not.toBeChecked();
    expect(screen.getByText("1 remaining")).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent("Not saved: Read-only");
    expect(console.error).toHaveBeenCalledWith("Failed to toggle action item:", "Read-only");
  });

  it.each([
    ["on", SUMMARY_COMES_AUTOMATICALLY, ACTIONS_COME_AUTOMATICALLY],
    ["off", SUMMARY_AFTER_TRANSCRIPT, ACTIONS_AFTER_TRANSCRIPT],
  ])("says what is under way while the recording is transcribed, automatic summaries %s", async (auto, summary, actions) => {
    fake.answer("get_config", { onboarding_complete: true, auto_summarise: auto === "on" });
    fake.answer("get_recording_transcription_state", { status: "in_progress", progress: "Transcribing both channels" });
    await openRecording();
    await panelsSay(summary, actions);
    expect(screen.queryByText("Generate a summary with Ollama to extract action items")).toBeNull();
    // Done: the summary can be asked for (or is on its way by itself).
    fake.answer("get_recording_transcription_state", { status: null, progress: null });
    fake.answer("get_transcript", transcript());
    await fake.fire("transcription-status", { dir_name: "rec-1", status: "complete", error: null });
    await settle();
    fireEvent.click(screen.getByRole("tab", { name: "Summary" }));
    await settle();
    expect(screen.getByText("Summarise")).toBeInTheDocument();
  });

  it("says when there are no action items", async () => {
    await openRecording();
    fireEvent.click(screen.getByRole("tab", { name: "Actions" }));
    await settle();
    expect(screen.getByText("No action items extracted yet")).toBeInTheDocument();
  });
});

// A recording left unfinished before any of its tracks was encoded.
function withoutTracks(unfinished: unknown[]) {
  return detail("rec-1", { audio_file: null, audio_system_file: null, audio_mic_file: null, unfinished });
}

describe("what is not finished", () => {
  const reason = "The microphone audio could not be encoded: No space left on device.";

  it("says what is not finished, why and when it is tried again, instead of a player of nothing", async () => {
    fake.answer(
      "get_recording",
      withoutTracks([
        { part: "audio", state: "next_start", reason },
        { part: "video", state: "given_up", reason: "The video could not be made playable: boom." },
      ]),
    );
    await openRecording();
    const notice = screen.getByRole("status", { name: "Not finished" });
    expect([...notice.querySelectorAll("p")].map((p) => p.textContent)).toEqual([
      `The sound is not finished yet. ${reason} Kivo tries again the next time it starts.`,
      "The video could not be finished. The video could not be made playable: boom. Kivo no longer tries at its " +
        "starts; its recorded files stay in the recording's folder.",
    ]);
    expect(screen.queryByTestId("recording-audio")).toBeNull();
    expect(screen.queryByTestId("recording-video")).toBeNull();
    expect(screen.queryByText("No audio file found")).toBeNull();
  });

  it("names a stop cut short without a reason, and offers the tracks that are finished", async () => {
    fake.answer(
      "get_recording",
      detail("rec-1", {
        audio_file: "/rec/rec-1/audio_system.m4a",
        audio_mic_file: null,
        unfinished: [{ part: "audio", state: "next_start", reason: null }],
      }),
    );
    await openRecording();
    expect(
      screen.getByText("The sound is not finished yet. Kivo ended before it was finished. Kivo tries again the next time it starts."),
    ).toBeInTheDocument();
    expect(audio().getAttribute("src")).toContain("audio_system.m4a");
  });

  it("says a recording is being finished and reads it again when the recovery starts and ends on it", async () => {
    let current: unknown = detail("rec-1", {
      audio_file: null,
      audio_system_file: null,
      audio_mic_file: null,
      unfinished: [{ part: "video", state: "next_start", reason }],
    });
    fake.answer("get_recording", () => current);
    await openRecording();
    const reads = fake.callsOf("get_recording").length;
    current = detail("rec-1", {
      audio_file: "/rec/rec-1/_recording_system.wav",
      audio_system_file: "/rec/rec-1/_recording_system.wav",
      audio_mic_file: null,
      unfinished: [
        { part: "audio", state: "finishing", reason: null },
        { part: "video", state: "finishing", reason: null },
      ],
    });
    await fake.fire("encoding-status", { dir_name: "rec-1", status: "encoding" });
    await settle(20);
    expect(fake.callsOf("get_recording")).toHaveLength(reads + 1);
    expect(screen.getByText("The sound is being finished.")).toBeInTheDocument();
    expect(screen.getByText("The video is being finished.")).toBeInTheDocument();
    // While it is finished its work files play, as while the stop encodes.
    expect(audio().getAttribute("src")).toContain("_recording_system.wav");

    current = detail("rec-1", { has_video: true, video_file: "/rec/rec-1/video.mp4", unfinished: [] });
    // Being finished already, the start of another encoding reads nothing again.
    await fake.fire("encoding-status", { dir_name: "rec-1", status: "encoding" });
    await settle();
    expect(fake.callsOf("get_recording")).toHaveLength(reads + 1);
    await fake.fire("encoding-status", { dir_name: "rec-1", status: "complete" });
    await settle(20);
    expect(screen.queryByRole("status", { name: "Not finished" })).toBeNull();
    expect(screen.getByTestId("recording-video")).toBeInTheDocument();
  });
});

describe("where a recording holds silence", () => {
  it("says each gap's track, where it begins and ends, and why, beside a player of the whole call", async () => {
    fake.answer(
      "get_recording",
      detail("rec-1", {
        has_gaps: true,
        gaps: [
          { track: "mic", cause: "device_lost", detail: "Headset Microphone", start_seconds: 10.03, end_seconds: 20.5 },
          { track: "system", cause: "server_lost", detail: "", start_seconds: 65, end_seconds: 66.2 },
          {
            track: "mic",
            cause: "not_saved",
            detail: "IO error: No space left on device (os error 28)",
            start_seconds: 125.9,
            end_seconds: null,
          },
        ],
      }),
    );
    await openRecording();
    const gaps = screen.getByRole("region", { name: "Gaps" });
    expect([...gaps.querySelectorAll("p")].map((p) => p.textContent)).toEqual([
      'Microphone: silence from 0:10 to 0:20, its device "Headset Microphone" went away.',
      "System audio: silence from 1:05 to 1:06, the sound server went away.",
      "Microphone: silence from 2:05 to the end, the disk was full.",
    ]);
    // The gaps are silence inside the tracks: the recording plays, and is as long as the call.
    expect(audio().getAttribute("src")).toContain("audio.m4a");
    expect(screen.getAllByText("3 min 7 sec").length).toBeGreaterThan(0);
  });

  it("says each cause in plain words, with no system codes", async () => {
    const gap = (cause: string, detail = "", track = "mic") => ({
      track,
      cause,
      detail,
      start_seconds: 5,
      end_seconds: 8,
    });
    const cases: [ReturnType<typeof gap>, string][] = [
      [gap("device_lost"), "Microphone: silence from 0:05 to 0:08, there was no microphone."],
      [gap("device_lost", "", "system"), "System audio: silence from 0:05 to 0:08, there was no sound output."],
      [
        gap("default_changed", "Speakers", "system"),
        "System audio: silence from 0:05 to 0:08, while it moved to the new default device.",
      ],
      [gap("server_stalled"), "Microphone: silence from 0:05 to 0:08, the sound server stopped delivering sound."],
      [gap("not_kept"), "Microphone: silence from 0:05 to 0:08, the computer was too busy to keep its sound."],
      [gap("not_delivered"), "Microphone: silence from 0:05 to 0:08, the sound server never delivered its sound."],
      [
        gap("not_saved", "IO error: Input/output error (os error 5)"),
        "Microphone: silence from 0:05 to 0:08, it could not be saved (Input/output error).",
      ],
    ];
    fake.answer("get_recording", detail("rec-1", { has_gaps: true, gaps: cases.map(([g]) => g) }));
    await openRecording();
    const gaps = screen.getByRole("region", { name: "Gaps" });
    expect([...gaps.querySelectorAll("p")].map((p) => p.textContent)).toEqual(cases.map(([, told]) => told));
  });

  it("says that there are gaps when their places were not kept, and nothing of gaps without any", async () => {
    const cases = [
      { overrides: { has_gaps: true }, told: [GAPS_NOT_PLACED] },
      { overrides: { has_gaps: false, gaps: [] }, told: null },
      { overrides: {}, told: null },
    ];
    for (const c of cases) {
      fake.answer("get_recording", detail("rec-1", c.overrides));
      const { unmount } = await openRecording();
      const gaps = screen.queryByRole("region", { name: "Gaps" });
      if (c.told === null) {
        expect(gaps, JSON.stringify(c.overrides)).toBeNull();
      } else {
        expect([...gaps!.querySelectorAll("p")].map((p) => p.textContent)).toEqual(c.told);
      }
      unmount();
    }
  });
});

describe("a part that could not be finished", () => {
  const givenUp = { part: "video", state: "given_up", reason: "The video could not be made playable: boom." };

  it("has Try again, which asks the recovery for that part and reads the recording when it starts on it", async () => {
    let current: unknown = detail("rec-1", { unfinished: [givenUp] });
    fake.answer("get_recording", () => current);
    fake.answer("retry_unfinished_part", null);
    await openRecording();
    const notice = screen.getByRole("status", { name: "Not finished" });
    fireEvent.click(within(notice).getByRole("button", { name: "Try again" }));
    await settle();
    expect(fake.callsOf("retry_unfinished_part").map((c) => c.args)).toEqual([{ dirName: "rec-1", part: "video" }]);

    current = detail("rec-1", { unfinished: [{ part: "video", state: "finishing", reason: null }] });
    await fake.fire("encoding-status", { dir_name: "rec-1", status: "encoding" });
    await settle(20);
    expect(screen.getByText("The video is being finished.")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
  });

  it("says why Try again could not start", async () => {
    fake.answer("get_recording", detail("rec-1", { unfinished: [givenUp] }));
    fake.answer("retry_unfinished_part", new Rejection("The recording is being finished already"));
    await openRecording();
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent("The recording is being finished already");
    expect(screen.getByRole("button", { name: "Try again" })).toBeEnabled();
  });

  it("is offered only for a part given up on", async () => {
    fake.answer(
      "get_recording",
      detail("rec-1", {
        unfinished: [
          { part: "audio", state: "next_start", reason: null },
          { part: "video", state: "finishing", reason: null },
        ],
      }),
    );
    await openRecording();
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
  });
});

describe("a recording whose sound is not finished", () => {
  const states = ["next_start", "given_up", "finishing"] as const;

  it.each(states)("offers no Transcribe and says why while its sound is %s", async (state) => {
    fake.answer("get_recording", withoutTracks([{ part: "audio", state, reason: null }]));
    await openRecording();
    expect(screen.queryByRole("button", { name: "Transcribe" })).toBeNull();
    expect(screen.getByText(SOUND_NOT_FINISHED)).toBeInTheDocument();
  });

  it("offers no full transcript beside its live one", async () => {
    fake.answer("get_recording", detail("rec-1", { unfinished: [{ part: "audio", state: "next_start", reason: null }] }));
    fake.answer("get_transcript", transcript("live"));
    await openRecording();
    expect(screen.getByText("Live transcript, made during the call.")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Make the full transcript" })).toBeNull();
    expect(screen.getByText(SOUND_NOT_FINISHED)).toBeInTheDocument();
  });

  it("offers Transcribe once only its video waits", async () => {
    fake.answer("get_recording", detail("rec-1", { unfinished: [{ part: "video", state: "next_start", reason: null }] }));
    await openRecording();
    expect(screen.getByRole("button", { name: "Transcribe" })).toBeInTheDocument();
    expect(screen.queryByText(SOUND_NOT_FINISHED)).toBeNull();
  });
});

// The parts of a recording merged from two.
const MERGED_FROM = [
  { dir: "p1", created: "2026-03-04T09:00:00Z", duration_seconds: 65, offset_seconds: 0, gap_before_seconds: 0 },
  { dir: "p2", created: "2026-03-04T09:02:00Z", duration_seconds: 30, offset_seconds: 65, gap_before_seconds: 55 },
];

// The back end's own words when a recording's folder cannot be written.
const DENIED = "Permission denied (os error 13)";

describe("a change that could not be saved", () => {
  function actions(done: boolean[]) {
    return { items: done.map((d, i) => ({ text: `Item ${i}`, done: d })), model: "m", generated_at: "" };
  }
  function boxes() {
    return screen.getAllByRole("checkbox") as HTMLInputElement[];
  }

  it("keeps the other items as the user left them when one toggle among quick ones fails", async () => {
    let stored = [false, false, false];
    // The back end runs a recording's calls in the order they came: a read waits for the toggles
    // sent before it.
    const reads: Array<ReturnType<typeof deferred>> = [];
    let opened = false;
    fake.answer("get_action_items", async () => {
      if (opened) {
        const turn = deferred();
        reads.push(turn);
        await turn.promise;
      }
      return actions(stored);
    });
    const toggles: Array<{ index: number; done: boolean; answer: ReturnType<typeof deferred> }> = [];
    fake.answer("toggle_action_item", (args: Record<string, unknown>) => {
      const answer = deferred();
      toggles.push({ index: args.index as number, done: args.done as boolean, answer });
      return answer.promise;
    });
    const saved = (n: number) => {
      stored = stored.map((d, i) => (i === toggles[n].index ? toggles[n].done : d));
      toggles[n].answer.resolve(null);
    };
    await openRecording();
    fireEvent.click(screen.getByRole("tab", { name: /Actions/ }));
    await settle();
    opened = true;

    fireEvent.click(boxes()[0]);
    fireEvent.click(boxes()[1]);
    await settle();
    expect(boxes().map((b) => b.checked)).toEqual([true, true, false]);
    toggles[0].answer.resolve(new Rejection(`Failed to write actions: ${DENIED}`));
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent(`Not saved: Failed to write actions: ${DENIED}`);
    // Ticked while the list is read again: the read comes before it.
    fireEvent.click(boxes()[2]);
    await settle();
    saved(1);
    await settle();
    reads[0].resolve(null);
    await settle();
    expect(boxes().map((b) => b.checked)).toEqual([false, true, true]);
    expect(screen.getByText("1 remaining")).toBeInTheDocument();
    saved(2);
    await settle();
    expect(boxes().map((b) => b.checked)).toEqual([false, true, true]);
    expect(stored).toEqual([false, true, true]);
  });

  it("shows a speaker's stored name again and why the new one is not", async () => {
    fake.answer("get_transcript", transcript());
    fake.answer("rename_speaker", new Rejection(`Failed to save transcript: ${DENIED}`));
    await openRecording();
    const reads = fake.callsOf("get_transcript").length;
    fireEvent.click(screen.getAllByTitle("Click to rename speaker")[0]);
    fireEvent.change(screen.getByLabelText("Speaker name"), { target: { value: "Ann" } });
    fireEvent.keyDown(screen.getByLabelText("Speaker name"), { key: "Enter" });
    await settle();
    expect(screen.queryByLabelText("Speaker name")).toBeNull();
    expect(screen.getAllByTitle("Click to rename speaker")[0]).toHaveTextContent("Speaker 1");
    expect(screen.queryByText(/^Ann/)).toBeNull();
    expect(screen.getByRole("alert")).toHaveTextContent(`Not saved: Failed to save transcript: ${DENIED}`);
    expect(fake.callsOf("get_transcript")).toHaveLength(reads);
    // Opening the field again puts the message away.
    fireEvent.click(screen.getAllByTitle("Click to rename speaker")[0]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("brings a dismissed merge suggestion back when the dismissal cannot be stored", async () => {
    fake.answer("get_merge_suggestion", {
      previous_dir: "rec-2",
      previous_created: "2026-03-04T09:00:00+00:00",
      previous_app: "Zoom",
      gap_seconds: 30,
    });
    const answer = deferred();
    fake.answer("dismiss_merge_suggestion", () => answer.promise);
    await openRecording();
    fireEvent.click(screen.getByText("Dismiss"));
    await settle();
    expect(screen.queryByText(/Same meeting/)).toBeNull();
    answer.resolve(new Rejection(`rec-1: ${DENIED}`));
    await settle();
    expect(screen.getByText(/Same meeting/)).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent(`Not saved: rec-1: ${DENIED}`);
  });

  it("keeps a merged recording open and says why its merge could not be undone", async () => {
    fake.answer("get_recording", detail("rec-1", { merged_from: MERGED_FROM }));
    const undoFailed = "Original recording p2 is missing, so the merge can't be undone safely";
    fake.answer("unmerge_recording", new Rejection(undoFailed));
    const { store } = await openRecording();
    fireEvent.click(screen.getByText("Undo merge"));
    fireEvent.click(screen.getByText("Yes, undo"));
    await settle(10);
    expect(store.getSnapshot().detail?.dir_name).toBe("rec-1");
    expect(screen.getByRole("alert")).toHaveTextContent(`Undo merge failed: ${undoFailed}`);
    expect(screen.getByText("Yes, undo")).toBeEnabled();
  });
});

describe("a recording without speech", () => {
  it.each([
    ["both tracks were skipped as silent", { silent_tracks: ["system", "mic"] }, BOTH_TRACKS_SILENT],
    ["nothing was recognised", {}, NO_SPEECH_FOUND],
  ])("says so when %s, with nothing to export, summarise or extract", async (_, extra, words) => {
    fake.answer("get_recording", detail("rec-1", { has_transcript: true, transcription_status: "complete" }));
    fake.answer("get_transcript", { ...transcript("base", []), ...extra });
    await openRecording();
    expect(screen.getByText(words)).toBeInTheDocument();
    expect(screen.queryByText("No transcript available")).toBeNull();
    expect(screen.queryByRole("button", { name: "Export" })).toBeNull();
    await panelsSay(NOTHING_TO_SUMMARISE, NO_SPEECH_NO_ACTIONS);
  });
});

describe("what is on disk", () => {
  it("reads the recording again when its encoding ends, so the player gets the finished files", async () => {
    const encoding = detail("rec-1", {
      audio_file: "/rec/rec-1/_recording_system.wav",
      audio_system_file: "/rec/rec-1/_recording_system.wav",
      audio_mic_file: "/rec/rec-1/_recording_mic.wav",
    });
    let current: unknown = encoding;
    fake.answer("get_recording", () => current);
    await openRecording();
    expect(audio().getAttribute("src")).toContain("_recording_system.wav");
    current = detail("rec-1");
    // The list reads another recording whose encoding ends for its own row.
    const readsOfThis = () => fake.callsOf("get_recording").filter((c) => c.args.dirName === "rec-1").length;
    const reads = readsOfThis();
    // Another recording's end, and the start of this one's, change nothing.
    await fake.fire("encoding-status", { dir_name: "rec-2", status: "complete" });
    await fake.fire("encoding-status", { dir_name: "rec-1", status: "encoding" });
    await settle();
    expect(readsOfThis()).toBe(reads);
    await fake.fire("encoding-status", { dir_name: "rec-1", status: "complete" });
    await settle(20);
    expect(readsOfThis()).toBe(reads + 1);
    expect(screen.getAllByRole("button", { name: /^(Mixed|System|Mic)$/ }).map((b) => b.textContent)).toEqual([
      "Mixed",
      "System",
      "Mic",
    ]);
    expect(audio().getAttribute("src")).toContain("audio.m4a");
  });

  it.each(["Summary", "Actions"])("an open %s tab reads the automatic summary once it is written", async (tab) => {
    fake.answer("get_recording", detail("rec-1", { has_transcript: true }));
    await openRecording();
    fireEvent.click(screen.getByRole("tab", { name: new RegExp(`^${tab}`) }));
    await settle();
    expect(screen.getByText(tab === "Summary" ? "Summarise" : "No action items extracted yet")).toBeInTheDocument();
    fake.answer("get_summary", {
      summary_text: "Written by itself.",
      actions: [{ text: "Book the room", assignee: null, due: null, completed: false }],
      model: "llama3.1:8b",
      generated_at: "",
    });
    fake.answer("get_action_items", { items: [{ text: "Book the room", done: false }], model: "m", generated_at: "" });
    await fake.fire("summary-updated", "rec-2");
    await settle();
    expect(screen.queryByText("Book the room")).toBeNull();
    await fake.fire("summary-updated", "rec-1");
    await settle();
    expect(screen.getByText("Book the room")).toBeInTheDocument();
    if (tab === "Summary") expect(screen.getByText("Written by itself.")).toBeInTheDocument();
    expect(screen.getByLabelText("Undone actions")).toHaveTextContent("1");
  });
});

describe("merged parts", () => {
  it("lists the parts and undoes the merge after asking", async () => {
    fake.answer("get_recording", detail("rec-1", { merged_from: MERGED_FROM }));
    fake.answer("unmerge_recording", null);
    fake.answer("open_recording_folder", null);
    const { store } = await openRecording();
    fireEvent.click(screen.getByText(/^Merged from 2 recordings/));
    expect(screen.getByText(/· 1m 5s/)).toBeInTheDocument();
    fireEvent.click(screen.getAllByText("Open folder")[1]);
    await settle();
    expect(fake.callsOf("open_recording_folder")[0].args).toEqual({ dirName: "p2" });
    fireEvent.click(screen.getByText("Undo merge"));
    expect(screen.getByText("Delete the merged recording and restore the 2 originals?")).toBeInTheDocument();
    fireEvent.click(screen.getByText("Keep merged"));
    expect(fake.callsOf("unmerge_recording")).toHaveLength(0);
    fireEvent.click(screen.getByText("Undo merge"));
    fireEvent.click(screen.getByText("Yes, undo"));
    await settle(10);
    expect(fake.callsOf("unmerge_recording")[0].args).toEqual({ dirName: "rec-1" });
    expect(store.getSnapshot().detail).toBeNull();
    expect(screen.getByText("Select a recording from the library")).toBeInTheDocument();
  });
});
