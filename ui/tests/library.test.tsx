import { fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { gapBetween } from "../src/main/library/MergeConfirm";
import { detailDuration, gapText, listDuration, listTime } from "../src/main/library/text";
import { STORAGE_CHANGED_EVENT } from "../src/main/library/store";
import { STORAGE_NOTE } from "../src/main/settings/SettingsView";
import { BEING_FINISHED, COULD_NOT_BE_FINISHED, NOT_FINISHED } from "../src/main/library/Unfinished";
import { advance, deferred, Rejection, settle, status, type FakeBridge } from "./fakeBridge";
import { detail, installLibraryFake, item, libraryCalls, renderLibrary, type Library } from "./libraryHarness";

let fake: FakeBridge;
let library: Library;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 2, 4, 15, 0, 0));
  localStorage.clear();
  library = { items: [], recorder: status() };
  fake = installLibraryFake(library);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function many(n: number, prefix = "rec") {
  return Array.from({ length: n }, (_, i) => item(`${prefix}-${String(i).padStart(3, "0")}`));
}

function list() {
  return screen.getByTestId("library-list");
}

function scrollToEnd() {
  const el = list();
  Object.defineProperty(el, "scrollHeight", { configurable: true, value: 1000 });
  Object.defineProperty(el, "clientHeight", { configurable: true, value: 400 });
  el.scrollTop = 520;
  fireEvent.scroll(el);
}

describe("library text forms", () => {
  it("read as the list, detail and gap forms", () => {
    const now = new Date(2026, 2, 4, 15, 0, 0);
    expect(listTime(new Date(2026, 2, 4, 9, 5).toISOString(), now)).toBe("Today, 09:05");
    expect(listTime(new Date(2026, 2, 3, 23, 59).toISOString(), now)).toBe("Yesterday, 23:59");
    expect(listTime(new Date(2026, 1, 27, 8, 0).toISOString(), now)).toBe("Feb 27, 08:00");
    expect(listDuration(187.9)).toBe("3m 7s");
    expect(listDuration(null)).toBe("--:--");
    expect(detailDuration(187)).toBe("3 min 7 sec");
    expect(gapText(45.6)).toBe("45 s");
    expect(gapText(125)).toBe("2 min 5 s");
  });

  it("count a merge gap from the end of the earlier part, never below zero", () => {
    const part = (created: string, duration: number | null) => ({ dir_name: created, created, duration_seconds: duration, title: "" });
    expect(gapBetween(part("2026-03-04T10:00:00Z", 60), part("2026-03-04T10:02:05Z", 30))).toBe(65);
    expect(gapBetween(part("2026-03-04T10:00:00Z", null), part("2026-03-04T10:00:30Z", 30))).toBe(30);
    expect(gapBetween(part("2026-03-04T10:00:00Z", 600), part("2026-03-04T10:01:00Z", 30))).toBe(0);
  });
});

describe("library list", () => {
  it("shows titles, badges, merged parts and the total", async () => {
    library.items = [
      item("a", { title: "Standup", has_transcript: true }),
      item("b", { detected_app: null, merged_parts: 3 }),
      item("c", { detected_app: "Teams", duration_seconds: null }),
    ];
    await renderLibrary();
    const rows = within(list()).getAllByRole("button");
    expect(rows.map((r) => r.querySelector(".library-item-title")?.textContent)).toEqual(["StandupT", "Recording", "Teams"]);
    expect(screen.getByText("Merged · 3 parts")).toBeInTheDocument();
    expect(within(rows[2]).getByText(/--:--/)).toBeInTheDocument();
    expect(screen.getByLabelText("Total recordings")).toHaveTextContent("3");
  });

  it("marks a recording that is not finished, as its detail tells it", async () => {
    const part = (p: string, state: string) => ({ part: p, state, reason: null });
    library.items = [
      item("done", { unfinished: [] }),
      item("older-back-end"),
      item("waits", { unfinished: [part("audio", "next_start")] }),
      item("given-up", { unfinished: [part("audio", "next_start"), part("video", "given_up")] }),
      item("finishing", { unfinished: [part("audio", "finishing"), part("video", "finishing")] }),
    ];
    await renderLibrary();
    const rows = within(list()).getAllByRole("button");
    const marks = rows.map((r) => r.querySelector(".library-item-text")?.lastElementChild?.textContent ?? "");
    expect(marks.slice(2)).toEqual([NOT_FINISHED, COULD_NOT_BE_FINISHED, BEING_FINISHED]);
    for (const row of rows.slice(0, 2)) {
      for (const mark of [NOT_FINISHED, COULD_NOT_BE_FINISHED, BEING_FINISHED]) {
        expect(within(row).queryByText(mark)).toBeNull();
      }
    }
  });

  it("changes a recording's mark in place as the recovery starts and ends on it", async () => {
    library.items = [item("a"), item("waits", { unfinished: [{ part: "audio", state: "given_up", reason: null }] })];
    let unfinished: unknown[] = [{ part: "audio", state: "finishing", reason: null }];
    fake.answer("get_recording", (args: Record<string, unknown>) => detail(String(args.dirName), { unfinished }));
    await renderLibrary();
    expect(within(list()).getByText(COULD_NOT_BE_FINISHED)).toBeInTheDocument();
    await fake.fire("encoding-status", { dir_name: "waits", status: "encoding" });
    await settle(20);
    expect(within(list()).getByText(BEING_FINISHED)).toBeInTheDocument();
    unfinished = [];
    library.items[1] = item("waits", { unfinished });
    await fake.fire("encoding-status", { dir_name: "waits", status: "complete" });
    await settle(20);
    for (const mark of [NOT_FINISHED, COULD_NOT_BE_FINISHED, BEING_FINISHED]) {
      expect(within(list()).queryByText(mark)).toBeNull();
    }
  });

  it("says there are no recordings, or no matches for a search", async () => {
    await renderLibrary();
    expect(screen.getByText("No recordings yet")).toBeInTheDocument();
    fireEvent.change(screen.getByPlaceholderText("Search..."), { target: { value: "zzz" } });
    await advance(300);
    expect(screen.getByText("No matches")).toBeInTheDocument();
  });

  it("searches once, 250 ms after the last letter, and at once when cleared", async () => {
    library.items = [item("weekly-sync"), item("retro")];
    await renderLibrary();
    expect(libraryCalls(fake)).toHaveLength(1);
    const search = screen.getByPlaceholderText("Search...");
    for (const text of ["r", "re", "ret"]) {
      fireEvent.change(search, { target: { value: text } });
      await advance(100);
    }
    expect(libraryCalls(fake)).toHaveLength(1);
    await advance(249 - 100);
    expect(libraryCalls(fake)).toHaveLength(1);
    await advance(1);
    expect(libraryCalls(fake)).toHaveLength(2);
    expect(libraryCalls(fake)[1].args).toEqual({ query: "ret", offset: 0, limit: 30 });
    expect(within(list()).getAllByRole("button")).toHaveLength(1);

    fireEvent.click(screen.getByLabelText("Clear search"));
    await settle();
    expect(libraryCalls(fake)).toHaveLength(3);
    expect(libraryCalls(fake)[2].args).toEqual({ query: null, offset: 0, limit: 30 });
    expect(within(list()).getAllByRole("button")).toHaveLength(2);
  });

  it("loads the next page near the end, never twice at once and never past the last page", async () => {
    library.items = many(45);
    await renderLibrary();
    expect(within(list()).getAllByRole("button")).toHaveLength(30);
    const slow = deferred();
    const answer = fake.answers.get("list_recordings") as (a: Record<string, unknown>) => unknown;
    fake.answer("list_recordings", async (args: Record<string, unknown>) => {
      await slow.promise;
      return answer(args);
    });
    scrollToEnd();
    scrollToEnd();
    await settle();
    expect(libraryCalls(fake)).toHaveLength(2);
    expect(libraryCalls(fake)[1].args).toEqual({ query: null, offset: 30, limit: 30 });
    slow.resolve(null);
    await settle();
    expect(within(list()).getAllByRole("button")).toHaveLength(45);
    scrollToEnd();
    await settle();
    expect(libraryCalls(fake)).toHaveLength(2);
  });

  it("drops a slow page of the previous search, so the new list holds only its own rows", async () => {
    library.items = [...many(40, "old"), item("new-1")];
    await renderLibrary();
    const slowAppend = deferred();
    const answer = fake.answers.get("list_recordings") as (a: Record<string, unknown>) => unknown;
    fake.answer("list_recordings", async (args: Record<string, unknown>) => {
      if (args.offset === 30) await slowAppend.promise;
      return answer(args);
    });
    scrollToEnd();
    await settle();
    fireEvent.change(screen.getByPlaceholderText("Search..."), { target: { value: "new" } });
    await advance(250);
    expect(within(list()).getAllByRole("button")).toHaveLength(1);
    slowAppend.resolve(null);
    await settle();
    const titles = within(list()).getAllByRole("button");
    expect(titles).toHaveLength(1);
    expect(screen.getByLabelText("Total recordings")).toHaveTextContent("1");
  });

  it.each([
    ["a transcription", "transcription-status", { dir_name: "rec-40", status: "complete", error: null }],
    ["an automatic summary", "summary-updated", "rec-40"],
  ])("follows %s as it finishes, keeping the pages already loaded", async (_, event, payload) => {
    library.items = Array.from({ length: 45 }, (_, i) => item(`rec-${i}`));
    await renderLibrary();
    scrollToEnd();
    await settle(10);
    expect(within(list()).getAllByRole("button")).toHaveLength(45);
    const badge = () => within(within(list()).getAllByRole("button")[40]).queryByTitle("Transcribed");
    expect(badge()).toBeNull();
    library.items[40] = item("rec-40", { has_transcript: true });
    fake.answer("get_recording", detail("rec-40", { has_transcript: true }));
    await fake.fire(event, payload);
    await settle(10);
    expect(badge()).not.toBeNull();
    expect(within(list()).getAllByRole("button")).toHaveLength(45);
    // Another recording's news, or one not listed, changes nothing.
    const reads = fake.callsOf("get_recording").length;
    await fake.fire("transcription-status", { dir_name: "elsewhere", status: "complete", error: null });
    await fake.fire("transcription-status", { dir_name: "rec-3", status: "in_progress", error: null });
    expect(fake.callsOf("get_recording")).toHaveLength(reads);
  });

  it("reloads the first page when a recording ends", async () => {
    library.recorder = status({ state: "recording", dir_name: "live-one" });
    await renderLibrary();
    const before = libraryCalls(fake).length;
    library.recorder = status();
    library.items = [item("live-one")];
    await advance(1000);
    expect(libraryCalls(fake).length).toBe(before + 1);
    expect(within(list()).getAllByRole("button")).toHaveLength(1);
  });
});

describe("selection and merging", () => {
  it("refuses recordings with video and the one in progress, and needs two to merge", async () => {
    library.recorder = status({ state: "recording", dir_name: "now" });
    library.items = [item("now"), item("video", { has_video: true }), item("a"), item("b")];
    await renderLibrary();
    fireEvent.click(screen.getByText("Select"));
    expect(screen.getByText("Done")).toBeInTheDocument();
    const boxes = within(list()).getAllByRole("checkbox");
    expect(boxes[0]).toBeDisabled();
    expect(boxes[0]).toHaveAttribute("title", "Still recording");
    expect(boxes[1]).toBeDisabled();
    expect(boxes[1]).toHaveAttribute("title", "Has screen video — can't merge yet");
    fireEvent.click(within(list()).getAllByRole("button")[0]);
    fireEvent.click(within(list()).getAllByRole("button")[1]);
    expect(screen.getByText("Merge 0 recordings")).toBeDisabled();
    fireEvent.click(boxes[2]);
    expect(screen.getByText("Merge 1 recording")).toBeDisabled();
    fireEvent.click(within(list()).getAllByRole("button")[3]);
    expect(screen.getByText("Merge 2 recordings")).toBeEnabled();
    fireEvent.click(screen.getByText("Cancel"));
    expect(screen.getByText("Select")).toBeInTheDocument();
    expect(screen.queryByRole("checkbox")).toBeNull();
  });

  it("confirms a merge with the parts in time order and their gaps, then opens the merged recording", async () => {
    library.items = [
      item("late", { created: "2026-03-04T10:05:00+00:00", duration_seconds: 60, title: "Part two" }),
      item("early", { created: "2026-03-04T10:00:00+00:00", duration_seconds: 175, title: "Part one" }),
    ];
    fake.answer("merge_recordings", "merged");
    await renderLibrary();
    fireEvent.click(screen.getByText("Select"));
    const rows = within(list()).getAllByRole("button");
    fireEvent.click(rows[0]);
    fireEvent.click(rows[1]);
    fireEvent.click(screen.getByText("Merge 2 recordings"));
    await settle();
    const confirm = screen.getByRole("region", { name: "Merge recordings" });
    expect(within(confirm).getByText("Merge 2 recordings into one?")).toBeInTheDocument();
    expect([...confirm.querySelectorAll(".merge-part span:first-child")].map((e) => e.textContent)).toEqual([
      "Part one",
      "Part two",
    ]);
    expect(within(confirm).getByText("2 min 5 s gap")).toBeInTheDocument();
    expect(within(confirm).getByText(/· 2m 55s/)).toBeInTheDocument();
    library.items = [item("merged"), ...library.items];
    fireEvent.click(within(confirm).getByRole("button", { name: "Merge" }));
    await settle(20);
    expect(fake.callsOf("merge_recordings")[0].args).toEqual({ dirNames: ["late", "early"] });
    expect(screen.queryByRole("region", { name: "Merge recordings" })).toBeNull();
    expect(fake.callsOf("get_recording").at(-1)?.args).toEqual({ dirName: "merged" });
    expect(screen.getByRole("region", { name: "Recording" })).toBeInTheDocument();
    expect(screen.getByText("Select")).toBeInTheDocument();
    expect(within(list()).getAllByRole("button")).toHaveLength(3);
  });

  it("shows a merge failure's text and keeps the confirmation open", async () => {
    library.items = [item("a"), item("b")];
    fake.answer("merge_recordings", new Rejection("Recordings overlap"));
    await renderLibrary();
    fireEvent.click(screen.getByText("Select"));
    for (const row of within(list()).getAllByRole("button")) fireEvent.click(row);
    fireEvent.click(screen.getByText("Merge 2 recordings"));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Merge" }));
    await settle();
    expect(screen.getByText("Recordings overlap")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Merge" })).toBeEnabled();
  });

  it("blocks a merge suggested with a recording that cannot be loaded", async () => {
    library.items = [item("this", { created: "2026-03-04T10:10:00+00:00" })];
    const getRecording = fake.answers.get("get_recording") as (a: Record<string, unknown>) => unknown;
    fake.answer("get_recording", (args: Record<string, unknown>) =>
      args.dirName === "gone" ? new Rejection("Recording not found: gone") : getRecording(args),
    );
    fake.answer("get_merge_suggestion", {
      previous_dir: "gone",
      previous_created: "2026-03-04T10:00:00+00:00",
      previous_app: "Zoom",
      gap_seconds: 125,
    });
    await renderLibrary();
    fireEvent.click(within(list()).getAllByRole("button")[0]);
    await settle(20);
    const banner = screen.getByText(/^Same meeting as the \d\d:\d\d Zoom recording \(ended 2 min 5 s before this one started\)\?$/);
    expect(banner).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Merge" }));
    await settle(20);
    const confirm = screen.getByRole("region", { name: "Merge recordings" });
    expect(within(confirm).getByText("Merge 1 recordings into one?")).toBeInTheDocument();
    expect(within(confirm).getByText("Zoom")).toBeInTheDocument();
    expect(
      within(confirm).getByText("Some of the selected recordings could not be loaded, so they can't be merged."),
    ).toBeInTheDocument();
    expect(within(confirm).getByRole("button", { name: "Merge" })).toBeDisabled();
    expect(console.error).toHaveBeenCalledWith("Failed to load recording for merge:", "Recording not found: gone");
  });

  it("dismisses a merge suggestion for good", async () => {
    library.items = [item("this")];
    fake.answer("get_merge_suggestion", {
      previous_dir: "prev",
      previous_created: "2026-03-04T09:00:00+00:00",
      previous_app: null,
      gap_seconds: 30,
    });
    fake.answer("dismiss_merge_suggestion", null);
    await renderLibrary();
    fireEvent.click(within(list()).getAllByRole("button")[0]);
    await settle(20);
    expect(screen.getByText(/\(ended 30 s before this one started\)\?$/)).toBeInTheDocument();
    fireEvent.click(screen.getByText("Dismiss"));
    await settle();
    expect(screen.queryByText(/Same meeting/)).toBeNull();
    expect(fake.callsOf("dismiss_merge_suggestion")[0].args).toEqual({ dirName: "this" });
  });
});

describe("a new storage folder", () => {
  // Two storage folders as the back end would answer from them: by name, only what the current
  // folder holds, and the same name in both is two recordings.
  const OLD = "/home/u/Documents/Kivo";
  const NEW = "/media/u/Archive";
  let root = OLD;
  const folders: Record<string, Array<ReturnType<typeof item>>> = {};

  beforeEach(() => {
    root = OLD;
    folders[OLD] = [item("old-only", { detected_app: "Zoom" }), item("in-both", { detected_app: "Teams" })];
    folders[NEW] = [item("new-only", { detected_app: "Webex" }), item("in-both", { detected_app: "Slack" })];
    library.items = folders[OLD];
    const transcripts: Record<string, unknown> = {
      [`${NEW}/in-both`]: { segments: [{ start: 0, end: 2, text: "Copied here", speaker: "you" }], language: "en", model: "base" },
    };
    const inRoot = (dir: unknown) => folders[root].find((i) => i.dir_name === dir);
    fake.answer("get_storage_path", () => root);
    fake.answer("pick_storage_folder", () => {
      root = NEW;
      library.items = folders[NEW];
      return NEW;
    });
    fake.answer("get_recording", (args: Record<string, unknown>) => {
      const found = inRoot(args.dirName);
      if (!found) return new Rejection(`Recording not found: ${String(args.dirName)}`);
      const files = `${root}/recordings/${found.dir_name}`;
      return detail(found.dir_name, {
        detected_app: found.detected_app,
        has_transcript: transcripts[`${root}/${found.dir_name}`] !== undefined,
        audio_file: `${files}/audio.m4a`,
        audio_system_file: `${files}/audio_system.m4a`,
        audio_mic_file: `${files}/audio_mic.m4a`,
      });
    });
    fake.answer("get_transcript", (args: Record<string, unknown>) => transcripts[`${root}/${String(args.dirName)}`] ?? null);
  });

  function titles() {
    return within(list())
      .getAllByRole("button")
      .map((b) => b.querySelector(".library-item-title")?.textContent);
  }

  // Browse in the settings view, and what the back end then tells every page.
  async function browseTo(path: string) {
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    await settle(20);
    expect(within(screen.getByRole("region", { name: "Storage" })).getByText(STORAGE_NOTE)).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Browse" }));
    await settle(20);
    expect(screen.getByTestId("storage-path")).toHaveTextContent(path);
    await fake.fire(STORAGE_CHANGED_EVENT, path);
    await settle(20);
    fireEvent.click(screen.getByRole("button", { name: "Library" }));
    await settle(20);
  }

  it("lists the new folder's recordings and closes one the new folder does not hold", async () => {
    await renderLibrary({ settings: true });
    expect(titles()).toEqual(["Zoom", "Teams"]);
    fireEvent.click(within(list()).getAllByRole("button")[0]);
    await settle(20);
    expect(screen.getByRole("heading", { name: "Zoom" })).toBeInTheDocument();

    await browseTo(NEW);
    expect(titles()).toEqual(["Webex", "Slack"]);
    expect(screen.queryByRole("region", { name: "Recording" })).toBeNull();
    expect(screen.getByText("Select a recording from the library")).toBeInTheDocument();

    // Every item of the new list opens.
    fireEvent.click(within(list()).getAllByRole("button")[0]);
    await settle(20);
    expect(screen.getByRole("heading", { name: "Webex" })).toBeInTheDocument();
    expect((screen.getByTestId("recording-audio") as HTMLAudioElement).getAttribute("src")).toContain(
      `${NEW}/recordings/new-only/audio.m4a`,
    );
  });

  it("shows an open recording as the new folder holds it, with its own transcript and files", async () => {
    await renderLibrary({ settings: true });
    fireEvent.click(within(list()).getAllByRole("button")[1]);
    await settle(20);
    expect(screen.getByRole("heading", { name: "Teams" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Transcribe" })).toBeInTheDocument();

    await browseTo(NEW);
    const view = screen.getByRole("region", { name: "Recording" });
    expect(within(view).getByRole("heading", { name: "Slack" })).toBeInTheDocument();
    expect(within(view).getByText("Copied here")).toBeInTheDocument();
    expect(within(view).queryByRole("button", { name: "Transcribe" })).toBeNull();
    expect((screen.getByTestId("recording-audio") as HTMLAudioElement).getAttribute("src")).toContain(
      `${NEW}/recordings/in-both/audio.m4a`,
    );
    expect(within(list()).getAllByRole("listitem")[1]).toHaveClass("open");
  });

  it("drops a merge being prepared of the old folder's recordings", async () => {
    await renderLibrary({ settings: true });
    fireEvent.click(screen.getByRole("button", { name: "Select" }));
    for (const b of within(list()).getAllByRole("button")) fireEvent.click(b);
    fireEvent.click(screen.getByRole("button", { name: "Merge 2 recordings" }));
    await settle(20);
    expect(screen.getByRole("region", { name: "Merge recordings" })).toBeInTheDocument();

    await browseTo(NEW);
    expect(screen.queryByRole("region", { name: "Merge recordings" })).toBeNull();
    expect(screen.getByRole("button", { name: "Merge 0 recordings" })).toBeDisabled();
  });

  it("drops an answer from the old folder that comes after the change", async () => {
    await renderLibrary({ settings: true });
    const slow = deferred<unknown>();
    const answer = fake.answers.get("get_recording") as (a: Record<string, unknown>) => unknown;
    fake.answer("get_recording", (args: Record<string, unknown>) => (args.dirName === "old-only" ? slow.promise : answer(args)));
    fireEvent.click(within(list()).getAllByRole("button")[0]);
    await settle();

    root = NEW;
    library.items = folders[NEW];
    await fake.fire(STORAGE_CHANGED_EVENT, NEW);
    await settle(20);
    slow.resolve(detail("old-only"));
    await settle(20);
    expect(screen.queryByRole("region", { name: "Recording" })).toBeNull();
    expect(titles()).toEqual(["Webex", "Slack"]);
  });
});
