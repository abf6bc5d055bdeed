// The library in the real program: a recording made from home reaches the library column and its
// detail, a recording folder already in the storage folder plays through the loopback address of
// local files (seeking and switching tracks), a recording without sound says so, and another
// storage folder chosen in the settings is what the library shows at once.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { By, type WebDriver, type WebElement } from "selenium-webdriver";
import { afterEach, describe, expect, it } from "vitest";
import {
  WAIT_MS,
  button,
  chooseFolder,
  click,
  clickClosing,
  countOf,
  elementOf,
  elementsOf,
  ffmpeg,
  finishOnboarding,
  invoke,
  located,
  minimised,
  needs,
  playTone,
  text,
  textsAt,
  type Tone,
  useKivo,
  waitFor,
  xWindow,
} from "./kivo";
import { headerOnlyWav, storedRecording, workWavs } from "./recordings";

const launch = useKivo();

let tones: Tone[] = [];
afterEach(async () => {
  await Promise.all(tones.map((t) => t.stop()));
  tones = [];
});

// Encoding two tracks on a loaded machine takes a while after Stop.
const ENCODE_MS = 120_000;

interface AudioState {
  currentSrc: string;
  readyState: number;
  paused: boolean;
  currentTime: number;
  duration: number;
  error: number | null;
}

function audioState(driver: WebDriver): Promise<AudioState | null> {
  return driver.executeScript<AudioState | null>(`
    const a = document.querySelector("[data-testid=recording-audio]");
    if (!a) return null;
    return { currentSrc: a.currentSrc, readyState: a.readyState, paused: a.paused,
             currentTime: a.currentTime, duration: a.duration, error: a.error ? a.error.code : null };`);
}

async function playbackErrors(driver: WebDriver): Promise<string[]> {
  return driver.executeScript<string[]>(`
    const found = document.evaluate("//*[starts-with(normalize-space(text()), 'Playback error')]", document, null,
                                    XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
    return Array.from({ length: found.snapshotLength }, (_, i) => found.snapshotItem(i).innerText.trim());`);
}

// The track buttons of the open recording's player, in their order.
function trackButtons(driver: WebDriver): Promise<string[]> {
  return textsAt(driver, ".track-buttons button");
}

// The track buttons once the detail has drawn them.
function shownTracks(driver: WebDriver): Promise<string[]> {
  return waitFor("the track buttons", async () => {
    const labels = await trackButtons(driver);
    return labels.length ? labels : undefined;
  });
}

// The library column's items: each one's title and the line under it, as drawn (the title
// is cut with an ellipsis, which hides it from the driver's own text reading). The list is read
// in one step: item by item, a list redrawn in between would lose an item of the old one.
interface ListedItem {
  element: WebElement;
  title: string;
  line: string;
}

async function libraryItems(driver: WebDriver): Promise<ListedItem[]> {
  const rows = await driver.executeScript<[WebElement, string, string][]>(`
    return [...document.querySelectorAll("[data-testid=library-list] .library-item-body")].map((e) => {
      const t = e.querySelector(".library-item-title");
      const l = e.querySelector(".library-item-text > .small");
      return [e, t ? t.textContent.trim() : "", l ? l.textContent.trim() : ""];
    });`);
  return rows.map(([element, title, line]) => ({ element, title, line }));
}

function seconds(listDuration: string): number | undefined {
  const m = /(\d+)m (\d+)s/.exec(listDuration);
  return m ? Number(m[1]) * 60 + Number(m[2]) : undefined;
}

describe("the library", () => {
  it("lists a recording made from home with its duration and opens it with its tracks", async ({ skip }) => {
    const kivo = await launch("library-recording");
    const { driver } = kivo;
    await needs(driver, skip, ["get_config", "list_audio_devices", "get_recording_state", "list_recordings"]);
    await finishOnboarding(driver);
    await text(driver, "No recordings yet");

    // Something to hear on both sides of the call: the speakers' monitor and the microphone.
    tones = [playTone(process.env.KIVO_TEST_SPEAKER!, 440), playTone(process.env.KIVO_TEST_MIC_FEED!, 660)];
    const main = await driver.getWindowHandle();
    const mainX = await waitFor("the main X window", () => xWindow("Kivo"));
    await click(driver, "Record");
    const bar = await waitFor("the recording bar", async () =>
      (await driver.getAllWindowHandles()).find((h) => h !== main),
    );
    await driver.switchTo().window(bar);
    await text(driver, "REC");
    // A few seconds of sound, counted by the recorder itself.
    await waitFor("three seconds recorded", async () => {
      const { ok } = await invoke(driver, "get_recording_state");
      return ((ok as { elapsed_seconds?: number } | undefined)?.elapsed_seconds ?? 0) >= 3;
    });
    await clickClosing(driver, "Stop recording");
    await driver.switchTo().window(main);
    await waitFor("the bar closed", async () => (await driver.getAllWindowHandles()).length === 1);
    await waitFor("the main window back", () => !minimised(mainX));
    await Promise.all(tones.map((t) => t.stop()));
    tones = [];

    // The column reloads when the recording ends (and again when its encoding ends); the item
    // carries the duration stored at Stop.
    const item = await waitFor(
      "the recording listed with its duration",
      async () => {
        const items = await libraryItems(driver);
        return items.length === 1 && seconds(items[0].line) !== undefined ? items[0] : undefined;
      },
      ENCODE_MS,
    );
    expect(item.title).toBe("Recording");
    expect(item.line).toMatch(/^(Today|Yesterday), \d\d:\d\d · \d+m \d+s$/);
    const listed = seconds(item.line)!;
    expect(listed).toBeGreaterThanOrEqual(3);
    expect(listed).toBeLessThan(120);
    expect(await (await elementOf(driver, By.css("[aria-label='Total recordings']"))).getText()).toBe("1");

    const [folder] = readdirSync(kivo.recordingsDir);
    const folderPath = join(kivo.recordingsDir, folder);
    const present = (f: string) => existsSync(join(folderPath, f)) && statSync(join(folderPath, f)).size > 0;
    // The duration is stored at Stop; the encoding runs on, and its work files go once the two
    // tracks and their mix are written.
    await waitFor(
      "the encoding ended",
      () =>
        ["audio_system.m4a", "audio_mic.m4a", "audio.m4a"].every(present) &&
        !existsSync(join(folderPath, "_recording_system.wav")) &&
        !existsSync(join(folderPath, "_recording_mic.wav")),
      ENCODE_MS,
    );

    // The list as the encoding's end left it.
    await (await libraryItems(driver))[0].element.click();
    await driver.wait(located(By.css("section[aria-label=Recording]")), WAIT_MS, "no detail");
    const header = await elementOf(driver, By.css(".recording-header")).getText();
    expect(header).toContain("Recording");
    expect(header).toMatch(/ · \d+ min \d+ sec/);
    // The mix of both sides, then each side alone.
    expect(await shownTracks(driver)).toEqual(["Mixed", "System", "Mic"]);
    // The first track's metadata came through the loopback address: its length is the recording's.
    const loaded = await waitFor("the first track's metadata", async () => {
      const a = await audioState(driver);
      return a && a.readyState >= 1 && Number.isFinite(a.duration) ? a : undefined;
    });
    expect(loaded.currentSrc).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/.*\/audio\.m4a$/);
    expect(Math.abs(loaded.duration - listed)).toBeLessThan(2);
    // So does each side on its own.
    for (const [label, file] of [["System", "audio_system.m4a"], ["Mic", "audio_mic.m4a"]]) {
      await click(driver, label);
      const side = await waitFor(`the ${label} track's metadata`, async () => {
        const a = await audioState(driver);
        return a && a.currentSrc.endsWith(`/${file}`) && a.readyState >= 1 && Number.isFinite(a.duration)
          ? a
          : undefined;
      });
      expect(Math.abs(side.duration - listed)).toBeLessThan(2);
    }
    expect(await playbackErrors(driver)).toEqual([]);
  });

  it("plays a stored recording, seeks with the slider and keeps the position across tracks", async ({ skip }) => {
    const dirName = "2026-01-05_10-00-00_Zoom";
    const length = 60;
    const kivo = await launch("library-playback", {
      prepare(home) {
        const folder = join(home, "Documents", "Kivo", "recordings", dirName);
        mkdirSync(folder, { recursive: true });
        // Three tracks told apart by their pitch, made now so that the fixture is never stale.
        for (const [file, hz] of [["audio.m4a", 330], ["audio_system.m4a", 440], ["audio_mic.m4a", 550]] as const) {
          ffmpeg(["-f", "lavfi", "-i", `sine=frequency=${hz}:duration=${length}`, "-ac", "1", "-c:a", "aac",
            "-b:a", "48k", join(folder, file)]);
        }
        writeFileSync(
          join(folder, "metadata.json"),
          JSON.stringify({
            version: 1,
            created: "2026-01-05T10:00:00Z",
            duration_seconds: length,
            detected_app: "Zoom",
            calendar_match: null,
            transcription: null,
            has_gaps: false,
            has_video: false,
            video: null,
          }),
        );
      },
    });
    const { driver } = kivo;
    await needs(driver, skip, ["get_config", "list_audio_devices", "list_recordings", "get_recording"]);
    await finishOnboarding(driver);

    const item = await waitFor("the fixture listed", async () => {
      const items = await libraryItems(driver);
      return items.length === 1 ? items[0] : undefined;
    });
    expect(item.title).toBe("Zoom");
    expect(item.line).toMatch(/^Jan 5, \d\d:\d\d · 1m 0s$/);
    await item.element.click();
    expect(await shownTracks(driver)).toEqual(["Mixed", "System", "Mic"]);
    const first = await waitFor("the Mixed track's metadata", async () => {
      const a = await audioState(driver);
      return a && a.readyState >= 1 && Number.isFinite(a.duration) ? a : undefined;
    });
    expect(first.currentSrc).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/[^/]+\/.*\/audio\.m4a$/);
    expect(first.currentSrc).toContain(encodeURIComponent(dirName));
    expect(Math.abs(first.duration - length)).toBeLessThan(1);

    await click(driver, "Play");
    await waitFor("playing", async () => {
      const a = await audioState(driver);
      return a && !a.paused && a.currentTime > 0.2;
    });
    await button(driver, "Pause");

    // A click at three quarters of the slider moves the position there, and it plays on from it.
    const slider = await elementOf(driver, By.css("input[type=range][aria-label=Position]"));
    const { width } = await slider.getRect();
    await driver.actions().move({ origin: slider, x: Math.round(width / 4), y: 0 }).click().perform();
    const seeked = await waitFor("the position moved by the slider", async () => {
      const a = await audioState(driver);
      return a && a.currentTime > length * 0.6 ? a : undefined;
    });
    expect(seeked.currentTime).toBeLessThan(length * 0.9);
    await waitFor("playing on after the seek", async () => {
      const a = await audioState(driver);
      return a && !a.paused && a.currentTime > seeked.currentTime + 0.5;
    });
    expect(await playbackErrors(driver)).toEqual([]);
    expect((await audioState(driver))!.error).toBeNull();

    // Mixed → Mic goes on from where Mixed was, still playing.
    const before = (await audioState(driver))!.currentTime;
    await click(driver, "Mic");
    const mic = await waitFor("the Mic track playing from the same position", async () => {
      const a = await audioState(driver);
      return a && a.currentSrc.endsWith("/audio_mic.m4a") && a.readyState >= 1 && !a.paused &&
        a.currentTime >= before - 0.5
        ? a
        : undefined;
    });
    expect(mic.currentTime).toBeLessThan(length);
    expect(await (await button(driver, "Mic")).getAttribute("aria-pressed")).toBe("true");
    await waitFor("Mic playing on", async () => {
      const a = await audioState(driver);
      return a && !a.paused && a.currentTime > mic.currentTime + 0.3;
    });
    expect(await playbackErrors(driver)).toEqual([]);
  });

  // Each recording opened and played left its player behind, with a stream on the sound server
  // and its threads, until the page's script engine happened to collect it.
  it("keeps one stream on the sound server however many recordings are opened and played", async ({ skip }) => {
    const names = ["2026-01-05_10-00-00_Zoom", "2026-01-05_11-00-00_Teams"];
    const kivo = await launch("library-players", {
      prepare(home) {
        const root = join(home, "Documents", "Kivo", "recordings");
        for (const [i, name] of names.entries()) storedRecording(root, name, i ? "Teams" : "Zoom", { seconds: 20 });
      },
    });
    const { driver } = kivo;
    await needs(driver, skip, ["get_config", "list_recordings", "get_recording"]);
    await finishOnboarding(driver);
    await waitFor("both listed", async () => (await libraryItems(driver)).length === 2);
    const streams = () =>
      spawnSync("pactl", ["list", "short", "sink-inputs"], { encoding: "utf8" }).stdout.split("\n").filter(Boolean)
        .length;
    for (let i = 0; i < 8; ++i) {
      const title = i % 2 ? "Teams" : "Zoom";
      await driver.executeScript(`const a = document.querySelector("[data-testid=recording-audio]"); if (a) a.dataset.old = "1";`);
      const item = (await libraryItems(driver)).find((x) => x.title === title)!;
      await item.element.click();
      await waitFor(`${title} shown`, () =>
        driver.executeScript<boolean>(
          `const a = document.querySelector("[data-testid=recording-audio]"); return !!a && !a.dataset.old && a.readyState >= 1;`,
        ),
      );
      await click(driver, "Play");
      await waitFor(`${title} playing`, async () => {
        const a = await audioState(driver);
        return a && !a.paused && a.currentTime > 0.2;
      });
      // The left recording's stream goes as its player ends; a player left behind keeps its own.
      await waitFor(`one stream with ${title} playing (${streams()})`, () => streams() === 1, 5000);
    }
    expect(await playbackErrors(driver)).toEqual([]);
  });

  it("says that a recording cut off before its first write has no audio, and offers nothing to play", async ({ skip }) => {
    const dirName = "2026-01-06_11-00-00_Zoom";
    let folder = "";
    const kivo = await launch("library-no-audio", {
      prepare(home) {
        // What a recording killed right after it started leaves: the work files' headers, and a
        // metadata.json without a duration. The recovery at start finds nothing to encode in them.
        folder = storedRecording(join(home, "Documents", "Kivo", "recordings"), dirName, "Zoom");
        headerOnlyWav(join(folder, "_recording_system.wav"));
        headerOnlyWav(join(folder, "_recording_mic.wav"));
      },
    });
    const { driver } = kivo;
    await needs(driver, skip, ["get_config", "list_recordings", "get_recording"]);
    await finishOnboarding(driver);
    await waitFor("the recovery marking the recording", () => {
      const m = JSON.parse(readFileSync(join(folder, "metadata.json"), "utf8")) as Record<string, unknown>;
      return typeof m.encoding_error === "string" && m.duration_seconds === 0;
    });
    const { ok: page } = await invoke(driver, "list_recordings");
    expect((page as { items: Array<Record<string, unknown>> }).items[0].encoding_error).toEqual(expect.any(String));

    const item = await waitFor("the recording listed", async () => (await libraryItems(driver))[0]);
    await item.element.click();
    await driver.wait(located(By.css("section[aria-label=Recording]")), WAIT_MS, "no detail");
    await text(driver, "No audio was recorded");
    await text(driver, "There is no audio to transcribe");
    expect(await countOf(driver, By.css("[data-testid=recording-audio]"))).toBe(0);
    expect(await countOf(driver, By.css("[data-testid=recording-video]"))).toBe(0);
    expect(await countOf(driver, By.xpath("//button[normalize-space(.)='Transcribe']"))).toBe(0);
    expect(await playbackErrors(driver)).toEqual([]);
  });

  it("says what of a recording is not finished, why, and that the next start tries again", async ({ skip }) => {
    const dirName = "2026-01-07_09-30-00_Zoom";
    let folder = "";
    const kivo = await launch("library-unfinished", {
      prepare(home) {
        // What a stop that could not finish leaves: both tracks' work files and the video's
        // fragments; the helper fails again at this start.
        folder = storedRecording(join(home, "Documents", "Kivo", "recordings"), dirName, "Zoom");
        workWavs(folder);
        ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=12:duration=3", "-c:v", "libx264", "-preset",
          "ultrafast", "-pix_fmt", "yuv420p", "-movflags", "+empty_moov+default_base_moof", "-frag_duration",
          "1000000", "-f", "mp4", join(folder, "_recording_video.mp4")]);
        writeFileSync(join(home, "failing-ffmpeg"), "#!/bin/sh\necho 'Simulated helper failure' >&2\nexit 1\n", {
          mode: 0o755,
        });
      },
      env: (home) => ({ KIVO_FFMPEG: join(home, "failing-ffmpeg") }),
    });
    const { driver } = kivo;
    await needs(driver, skip, ["get_config", "list_recordings", "get_recording"]);
    await finishOnboarding(driver);
    await waitFor("the recovery's attempt stored", () => {
      const m = JSON.parse(readFileSync(join(folder, "metadata.json"), "utf8")) as Record<string, unknown>;
      return m.audio_unfinished !== undefined && m.video_unfinished !== undefined;
    }, ENCODE_MS);

    const item = await waitFor("the recording listed", async () => (await libraryItems(driver))[0]);
    await item.element.click();
    await driver.wait(located(By.css("section[aria-label=Recording]")), WAIT_MS, "no detail");
    // Until the recovery has let go of the folder the detail says it is being finished.
    const lines = await waitFor("the detail to say what waits for the next start", async () => {
      const said = await driver.executeScript<string[]>(
        `return [...document.querySelectorAll("section[aria-label='Not finished'] p")].map((p) => p.textContent);`,
      );
      return said.length === 2 && said.every((line) => line.endsWith("the next time it starts.")) ? said : undefined;
    });
    expect(lines).toEqual([
      "The sound is not finished yet. The system audio, the microphone audio and the mixed audio could not be " +
        "encoded: Simulated helper failure. Kivo tries again the next time it starts.",
      "The video is not finished yet. The video could not be made playable: ffmpeg ended with exit status: 1: " +
        "Simulated helper failure. Kivo tries again the next time it starts.",
    ]);
    // Nothing to play is offered in its place.
    expect(await countOf(driver, By.css("[data-testid=recording-audio]"))).toBe(0);
    expect(await countOf(driver, By.css("[data-testid=recording-video]"))).toBe(0);
    expect(await elementsOf(driver, By.xpath("//*[normalize-space(text())='No audio file found']"))).toEqual([]);
    expect(await playbackErrors(driver)).toEqual([]);
    // The work files are all still there for the next start.
    for (const f of ["_recording_system.wav", "_recording_mic.wav", "_recording_video.mp4"]) {
      expect(existsSync(join(folder, f))).toBe(true);
    }
  });

  it("tries a part given up on again at Try again, and marks the recording in the list until it is finished", async ({
    skip,
  }) => {
    const dirName = "2026-01-08_11-00-00_Meet";
    let folder = "";
    const kivo = await launch("library-try-again", {
      prepare(home) {
        // Sound the starts before gave up on: its work files, and the record of three starts that
        // failed on them the same way. The helper works again once the fault is mended.
        folder = storedRecording(join(home, "Documents", "Kivo", "recordings"), dirName, "Meet");
        workWavs(folder);
        const files = ["_recording_system.wav", "_recording_mic.wav"]
          .map((f) => {
            const st = statSync(join(folder, f), { bigint: true });
            return `${f} ${st.size} ${st.mtimeNs}`;
          })
          .join("; ");
        const metadata = JSON.parse(readFileSync(join(folder, "metadata.json"), "utf8")) as Record<string, unknown>;
        metadata.audio_unfinished = {
          reason: "The microphone audio could not be encoded: Simulated helper failure.",
          failed_starts: 3,
          files,
          given_up: true,
          fault: "the microphone audio could not be encoded: Simulated helper failure",
        };
        writeFileSync(join(folder, "metadata.json"), JSON.stringify(metadata));
        const real = spawnSync("sh", ["-c", `command -v ${process.env.KIVO_FFMPEG ?? "ffmpeg"}`], { encoding: "utf8" });
        writeFileSync(
          join(home, "mendable-ffmpeg"),
          `#!/bin/sh\nif [ -e "${join(home, "mended")}" ]; then exec "${real.stdout.trim()}" "$@"; fi\n` +
            "echo 'Simulated helper failure' >&2\nexit 1\n",
          { mode: 0o755 },
        );
      },
      env: (home) => ({ KIVO_FFMPEG: join(home, "mendable-ffmpeg") }),
    });
    const { driver, home } = kivo;
    await needs(driver, skip, ["get_config", "list_recordings", "get_recording", "retry_unfinished_part"]);
    await finishOnboarding(driver);

    const marked = await waitFor("the recording marked in the list", async () => {
      const items = await libraryItems(driver);
      const mark = await driver.executeScript<string | null>(
        `const m = document.querySelector("[data-testid=library-list] .unfinished-mark");
         return m ? m.textContent.trim() : null;`,
      );
      return items.length === 1 && mark ? { item: items[0], mark } : undefined;
    });
    expect(marked.mark).toBe("Could not be finished");
    await marked.item.element.click();
    await driver.wait(located(By.css("section[aria-label=Recording]")), WAIT_MS, "no detail");
    await text(
      driver,
      "The sound could not be finished. The microphone audio could not be encoded: Simulated helper failure. Kivo " +
        "no longer tries at its starts; its recorded files stay in the recording's folder.",
    );
    // Nothing is offered to transcribe from work files that may be cut short.
    await text(driver, "The sound is not finished yet: the recording can be transcribed once it is.");
    expect(await countOf(driver, By.xpath("//button[normalize-space(.)='Transcribe']"))).toBe(0);

    writeFileSync(join(home, "mended"), "");
    await click(driver, "Try again");
    // The card goes once the sound is finished, and the tracks play.
    await waitFor(
      "the sound finished",
      async () => (await countOf(driver, By.css("section[aria-label='Not finished']"))) === 0,
      ENCODE_MS,
    );
    expect(await shownTracks(driver)).toContain("Mic");
    for (const f of ["audio_system.m4a", "audio_mic.m4a", "audio.m4a"]) expect(existsSync(join(folder, f))).toBe(true);
    expect(existsSync(join(folder, "_recording_mic.wav"))).toBe(false);
    const m = JSON.parse(readFileSync(join(folder, "metadata.json"), "utf8")) as Record<string, unknown>;
    expect(m.audio_unfinished).toBeUndefined();
    await waitFor("the list's mark gone", async () =>
      (await countOf(driver, By.css("[data-testid=library-list] .unfinished-mark"))) === 0,
    );
  });

  it("lists and opens from the storage folder chosen in the settings at once", async ({ skip }) => {
    const shared = "2026-01-05_10-00-00_Zoom";
    const fresh = "2026-02-01_08-00-00_Webex";
    let archive = "";
    const kivo = await launch("library-storage-folder", {
      prepare(home) {
        const old = join(home, "Documents", "Kivo", "recordings");
        storedRecording(old, "2026-01-04_09-00-00_Teams", "Teams", { seconds: 3 });
        storedRecording(old, shared, "Zoom", { seconds: 3 });
        // The new folder holds a copy of one recording, transcribed since, and one of its own.
        archive = join(home, "Archive");
        storedRecording(join(archive, "recordings"), shared, "Zoom", { seconds: 4, transcript: "Said in the copy" });
        storedRecording(join(archive, "recordings"), fresh, "Webex", { seconds: 3 });
        mkdirSync(join(home, "Archive-old"));
      },
    });
    const { driver } = kivo;
    await needs(driver, skip, ["get_config", "list_recordings", "get_recording", "get_storage_path"]);
    await finishOnboarding(driver);
    const titles = async () => (await libraryItems(driver)).map((i) => i.title);
    await waitFor("the old folder listed", async () => (await titles()).join() === "Zoom,Teams");
    await (await libraryItems(driver))[0].element.click();
    await driver.wait(located(By.css("section[aria-label=Recording]")), WAIT_MS, "no detail");
    await button(driver, "Transcribe");

    await click(driver, "Settings");
    await text(driver, "Where new recordings go. Recordings already made stay in the old folder.");
    await click(driver, "Browse");
    await chooseFolder(archive);
    await waitFor("the chosen folder shown", async () =>
      (await textsAt(driver, "[data-testid=storage-path]"))[0] === archive,
    );
    expect(kivo.config()?.storage_dir).toBe(archive);

    await click(driver, "Library");
    // The copy carries the transcript badge "T" of the new folder.
    await waitFor("the new folder listed", async () => (await titles()).join() === "Webex,ZoomT");
    // The open recording is the new folder's copy: its transcript, and its own file to play.
    await text(driver, "Said in the copy");
    expect(await countOf(driver, By.xpath("//button[normalize-space(.)='Transcribe']"))).toBe(0);
    const copy = await waitFor("the copy's track loaded", async () => {
      const a = await audioState(driver);
      return a && a.readyState >= 1 && Number.isFinite(a.duration) ? a : undefined;
    });
    expect(decodeURIComponent(copy.currentSrc)).toContain(`${archive}/recordings/${shared}/audio.m4a`);
    expect(Math.abs(copy.duration - 4)).toBeLessThan(1);
    expect(await playbackErrors(driver)).toEqual([]);

    // Every item of the new list opens.
    await (await libraryItems(driver))[0].element.click();
    await waitFor("the new folder's own recording open", async () =>
      (await textsAt(driver, ".recording-header h2"))[0] === "Webex",
    );
    await waitFor("its track loaded", async () => {
      const a = await audioState(driver);
      return a && a.currentSrc.includes(encodeURIComponent(fresh)) && a.readyState >= 1 ? a : undefined;
    });
    expect(await playbackErrors(driver)).toEqual([]);
  });
});