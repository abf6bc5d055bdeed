// What the pages say is so in the real program: the transcription model's banner on an offline
// first start, one length of a recording on the bar, at home and in the library (through a
// pause), the bar without live text, a silent call's transcript, a recording without sound that
// is offered no merge, and a detail that does not move under the pointer when its video loads.
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { By, type WebDriver } from "selenium-webdriver";
import { describe, expect, it } from "vitest";
import {
  WAIT_MS,
  button,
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
  text,
  textsAt,
  useKivo,
  waitFor,
  xWindow,
} from "./kivo";
import { headerOnlyWav, storedRecording } from "./recordings";

const launch = useKivo();

const MODEL_FAILED = "The transcription model could not be downloaded";
// Encoding and a transcription on a loaded machine take a while after Stop.
const AFTER_STOP_MS = 240_000;

function shown(driver: WebDriver, words: string): Promise<boolean> {
  return driver.executeScript<boolean>("return document.body.innerText.includes(arguments[0]);", words);
}

// The whole seconds of a clock's "MM:SS".
function clockSeconds(clock: string): number {
  const [minutes, seconds] = clock.split(":").map(Number);
  return minutes * 60 + seconds;
}

async function elapsed(driver: WebDriver): Promise<number> {
  const { ok } = await invoke(driver, "get_recording_state");
  return (ok as { elapsed_seconds?: number } | undefined)?.elapsed_seconds ?? 0;
}

// A shown length read between two answers of the recorder: each read is a round trip that a
// busy machine can hold up for seconds, so the shown length is held against the recorder's
// length before and after it rather than against one read beside it.
async function expectRecorderLength(driver: WebDriver, read: () => Promise<number>): Promise<void> {
  const before = await elapsed(driver);
  const shown = await read();
  const after = await elapsed(driver);
  expect(shown).toBeGreaterThanOrEqual(Math.floor(before) - 1);
  expect(shown).toBeLessThanOrEqual(Math.floor(after) + 1);
}

async function barClock(driver: WebDriver): Promise<number> {
  const [clock] = await textsAt(driver, ".bar-title .clock");
  if (clock === undefined) throw new Error("the bar shows no clock");
  return clockSeconds(clock);
}

// The first library item's duration line ("Today, 10:00 · 3m 7s") in seconds, once it has one.
async function listedSeconds(driver: WebDriver): Promise<number | undefined> {
  const [line] = await textsAt(driver, "[data-testid=library-list] .library-item-text > .small");
  if (line === undefined) return undefined;
  const m = /(\d+)m (\d+)s/.exec(line);
  return m ? Number(m[1]) * 60 + Number(m[2]) : undefined;
}

// Starts a recording from home and switches the driver to the bar; answers main's handle.
async function recordIntoBar(driver: WebDriver): Promise<string> {
  const main = await driver.getWindowHandle();
  const mainX = await waitFor("the main X window", () => xWindow("Kivo"));
  await click(driver, "Record");
  const bar = await waitFor("the bar's handle", async () =>
    (await driver.getAllWindowHandles()).find((h) => h !== main),
  );
  await waitFor("main minimised", () => minimised(mainX));
  await driver.switchTo().window(bar);
  await text(driver, "REC");
  return main;
}

describe("what the pages say", () => {
  it("names the transcription model an offline start could not fetch, can be dismissed, and goes once it is put in place", async ({
    skip,
  }) => {
    const kivo = await launch("model-banner-offline");
    const { driver } = kivo;
    await needs(driver, skip, ["ensure_base_model", "get_config"]);
    // There is no network here: the first start's download of the model fails.
    const heading = await text(driver, MODEL_FAILED, 60_000);
    const banner = await heading.findElement(By.xpath("./ancestor::*[@role='alert']"));
    const words = await driver.executeScript<string>("return arguments[0].textContent;", banner);
    expect(words).toContain("Download failed");
    expect(words).toContain("Check the internet connection and press Retry");

    // The onboarding's last step says what transcription still needs.
    await click(driver, "Get Started");
    await click(driver, "Next");
    await click(driver, "Next");
    await driver
      .wait(located(By.xpath("//button[normalize-space(.)='Next' or normalize-space(.)='Skip for now']")), WAIT_MS)
      .then((b) => b.click());
    await text(driver, "Almost ready");
    expect(await shown(driver, "You're all set!")).toBe(false);
    expect(await shown(driver, "Needs the base model (148 MB): its download failed.")).toBe(true);
    await click(driver, "Start using Kivo");
    await text(driver, "Dashboard");

    await elementOf(
      driver,
      By.xpath(`//*[@role='alert'][.//*[text()='${MODEL_FAILED}']]//button[@aria-label='Dismiss']`),
    ).click();
    await waitFor("the banner dismissed", async () => !(await shown(driver, MODEL_FAILED)));

    // The next start tries again, and says so again; the model put in place by hand ends it.
    await driver.navigate().refresh();
    await text(driver, MODEL_FAILED, 60_000);
    const models = join(kivo.dataDir, "models");
    mkdirSync(models, { recursive: true });
    writeFileSync(join(models, "ggml-base.bin"), Buffer.alloc(4096, 1));
    await waitFor("the banner gone once the model is there", async () => !(await shown(driver, MODEL_FAILED)));
    expect(await invoke(driver, "ensure_base_model")).toEqual({ ok: true });
  });

  it("shows one length on the bar, at home and in the library, counting through a pause, and says why no live text comes", async ({
    skip,
  }) => {
    const kivo = await launch("one-length");
    const { driver } = kivo;
    await needs(driver, skip, ["get_recording_state", "toggle_pause", "live_status", "list_recordings"]);
    await finishOnboarding(driver);
    const main = await recordIntoBar(driver);

    // Live transcription is on, but no live model is here: no panel, and the bar says why.
    await text(driver, "No live transcript: the live speech model is not downloaded yet (Settings).");
    expect(await countOf(driver, By.xpath("//*[text()='Listening...']"))).toBe(0);
    expect(await countOf(driver, By.css(".live-panel"))).toBe(0);

    await waitFor("two seconds recorded", async () => (await elapsed(driver)) >= 2);
    // The bar counts from the recorder's first answer to it, which a busy machine may hold up.
    await waitFor("the bar's clock counting", async () => (await barClock(driver)) >= 1);
    await expectRecorderLength(driver, () => barClock(driver));

    await click(driver, "Pause");
    const resume = await button(driver, "Resume");
    expect(await resume.getAttribute("title")).toBe("Resume");
    await text(driver, "PAUSED");
    // The recording keeps the pause as silence, and the clock goes on with it.
    const atPause = await barClock(driver);
    await waitFor("the bar's clock counting on while paused", async () => (await barClock(driver)) >= atPause + 2);
    expect(await shown(driver, "PAUSED")).toBe(true);
    await expectRecorderLength(driver, () => barClock(driver));

    // Home's card reads the same length.
    const bar = await driver.getWindowHandle();
    await driver.switchTo().window(main);
    await expectRecorderLength(driver, async () => {
      const [home] = await textsAt(driver, ".recording-card .clock");
      if (home === undefined) throw new Error("home shows no clock");
      return clockSeconds(home);
    });
    await driver.switchTo().window(bar);

    await click(driver, "Resume");
    expect(await (await button(driver, "Pause")).getAttribute("title")).toBe("Pause");
    // The stored length is what the bar showed last, with at most the second it was within and
    // the time until the recorder said it had stopped added to it.
    const last = await barClock(driver);
    const stopAsked = Date.now();
    await clickClosing(driver, "Stop recording");
    await driver.switchTo().window(main);
    await waitFor("the recording stopped", async () => {
      const { ok } = await invoke(driver, "get_recording_state");
      return (ok as { state?: string } | undefined)?.state !== "recording";
    });
    const stopTook = (Date.now() - stopAsked) / 1000;
    await waitFor("the bar closed", async () => (await driver.getAllWindowHandles()).length === 1);
    const listed = await waitFor("the recording listed with its length", () => listedSeconds(driver), AFTER_STOP_MS);
    expect(listed).toBeGreaterThanOrEqual(last);
    expect(listed - last).toBeLessThanOrEqual(Math.floor(1 + stopTook));
  });

  it("follows a silent call's transcription in the list and says its tracks held no speech", async ({ skip }) => {
    const kivo = await launch("silent-call", {
      prepare(home) {
        // Silent tracks are never given to whisper-cli, so any model file lets the queue run.
        const models = join(home, "data", "com.kivo.recorder", "models");
        mkdirSync(models, { recursive: true });
        writeFileSync(join(models, "ggml-base.bin"), Buffer.alloc(4096, 1));
      },
    });
    const { driver } = kivo;
    await needs(driver, skip, ["get_recording_state", "list_recordings", "get_transcript"]);
    await finishOnboarding(driver);
    // Nothing plays into the speakers or the microphone.
    const main = await recordIntoBar(driver);
    await waitFor("three seconds recorded", async () => (await elapsed(driver)) >= 3);
    await clickClosing(driver, "Stop recording");
    await driver.switchTo().window(main);
    await waitFor("the bar closed", async () => (await driver.getAllWindowHandles()).length === 1);

    // The badge comes when the transcription ends, which is after the encoding's reload.
    const badge = await driver.wait(
      located(By.css("[data-testid=library-list] .t-badge")),
      AFTER_STOP_MS,
      "the transcribed badge never came",
    );
    const [folder] = readdirSync(kivo.recordingsDir);
    const transcript = JSON.parse(readFileSync(join(kivo.recordingsDir, folder, "transcript.json"), "utf8"));
    expect(transcript.segments).toEqual([]);
    expect(transcript.silent_tracks).toEqual(["system", "mic"]);

    await badge.findElement(By.xpath("./ancestor::*[@role='button']")).click();
    await driver.wait(located(By.css("section[aria-label=Recording]")), WAIT_MS, "no detail");
    await text(driver, "Both tracks were silent: there was no speech to transcribe.");
    expect(await shown(driver, "No transcript available")).toBe(false);
    expect(await countOf(driver, By.xpath("//button[normalize-space(.)='Export']"))).toBe(0);
  });

  it("offers no merge for a recording without sound, keeps the player still as its video loads, and a long done action beside its box", async ({
    skip,
  }) => {
    const recordings = (home: string) => join(home, "Documents", "Kivo", "recordings");
    let silentFolder = "";
    const kivo = await launch("detail-states", {
      prepare(home) {
        // Ended at 10:59:00, a minute before the recording that was killed before its first write.
        storedRecording(recordings(home), "2026-01-07_10-55-00_Zoom", "Zoom", { seconds: 240 });
        silentFolder = storedRecording(recordings(home), "2026-01-07_11-00-00_Zoom", "Zoom");
        headerOnlyWav(join(silentFolder, "_recording_system.wav"));
        headerOnlyWav(join(silentFolder, "_recording_mic.wav"));
        // One with a screen video and a long action that is done.
        const video = storedRecording(recordings(home), "2026-01-06_09-00-00_Zoom", "Zoom", {
          seconds: 4,
          extra: { has_video: true, video: { resolution: "640x360", fps: 10, codec: "h264" } },
        });
        ffmpeg(["-f", "lavfi", "-i", "testsrc=size=640x360:rate=10:duration=4", "-c:v", "libx264", "-pix_fmt",
          "yuv420p", join(video, "video.mp4")]);
        writeFileSync(
          join(video, "actions.json"),
          JSON.stringify({
            version: 1,
            model: "llama3.1:8b",
            generated_at: "2026-01-06T09:05:00+00:00",
            items: [
              { text: "Send the notes", done: false },
              {
                text: "Write up every decision the team took about the release plan, the testing schedule, the budget and the people who will own each part of it",
                done: true,
              },
            ],
          }),
        );
      },
    });
    const { driver } = kivo;
    await needs(driver, skip, ["get_merge_suggestion", "get_recording", "get_action_items"]);
    await finishOnboarding(driver);

    // The start-up recovery finds no sound in the killed recording's work files.
    await waitFor("the recovery marking the recording without sound", () => {
      const m = JSON.parse(readFileSync(join(silentFolder, "metadata.json"), "utf8")) as Record<string, unknown>;
      return typeof m.encoding_error === "string";
    });
    expect(await invoke(driver, "get_merge_suggestion", { dirName: "2026-01-07_11-00-00_Zoom" })).toEqual({ ok: null });
    const items = await waitFor("three recordings listed", async () => {
      const found = await elementsOf(driver, By.css("[data-testid=library-list] .library-item-body"));
      return found.length === 3 ? found : undefined;
    });
    // Newest first: the one without sound.
    await items[0].click();
    await text(driver, "No audio was recorded");
    expect(await shown(driver, "Same meeting as")).toBe(false);

    // Where the player's card stands from the first drawing of the detail on, while the video loads.
    await driver.executeScript(`
      window.__playerTops = [];
      window.__playerWatch = setInterval(() => {
        const card = document.querySelector(".player");
        const video = document.querySelector("[data-testid=recording-video]");
        if (card && video) window.__playerTops.push([Math.round(card.getBoundingClientRect().top), video.readyState]);
      }, 10);`);
    await items[2].click();
    await waitFor("the video's first frame", async () =>
      driver.executeScript<boolean>(
        "const v = document.querySelector('[data-testid=recording-video]'); return !!v && v.readyState >= 2;",
      ),
    );
    await waitFor("the detail drawn after the video loaded", async () =>
      driver.executeScript<boolean>("return window.__playerTops.filter(([, ready]) => ready >= 2).length >= 10;"),
    );
    const tops = await driver.executeScript<Array<[number, number]>>(
      "clearInterval(window.__playerWatch); return window.__playerTops;",
    );
    expect(tops.some(([, ready]) => ready < 2), "the card was first seen with its video already loaded").toBe(true);
    expect(new Set(tops.map(([top]) => top)).size).toBe(1);

    await elementOf(driver, By.xpath("//button[@role='tab'][starts-with(normalize-space(.), 'Actions')]")).click();
    const done = await driver.wait(located(By.css("li.done label")), WAIT_MS, "no done action");
    const [box, words] = await driver.executeScript<Array<{ top: number; bottom: number; right: number; left: number }>>(
      `const label = arguments[0];
       return [label.querySelector("input"), label.querySelector("span")].map((e) => e.getBoundingClientRect().toJSON());`,
      done,
    );
    // Beside the box, not under it.
    expect(words.left).toBeGreaterThanOrEqual(box.right);
    expect(words.top).toBeLessThan(box.bottom);
  });
});
