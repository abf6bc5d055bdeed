// Changes in the real program: many changes of one recording sent back to back through the page's
// own bridge end as the last one said, in the files too; and a setting that could not be saved
// goes back to what is saved and the page says why.
import { existsSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { By, type WebDriver } from "selenium-webdriver";
import { describe, expect, it } from "vitest";
import {
  WAIT_MS,
  click,
  countOf,
  elementOf,
  elementsOf,
  finishOnboarding,
  located,
  needs,
  switchState,
  text,
  useKivo,
  waitFor,
} from "./kivo";
import { storedRecording } from "./recordings";

const launch = useKivo();

const DIR = "2026-01-07_10-00-00_Teams";

// A recording with a transcript of two speakers and three action items, as the program leaves one.
function recordingWithActions(home: string): string {
  const folder = storedRecording(join(home, "Documents", "Kivo", "recordings"), DIR, "Teams", {
    transcript: "Shall we ship on Friday?",
    extra: { duration_seconds: 120 },
  });
  writeFileSync(
    join(folder, "transcript.json"),
    JSON.stringify({
      segments: [
        { start: 0, end: 2, text: "Shall we ship on Friday?", speaker: "you" },
        { start: 2, end: 4, text: "Friday works.", speaker: "Speaker 1" },
      ],
      language: "en",
      model: "base",
    }),
  );
  writeFileSync(
    join(folder, "actions.json"),
    JSON.stringify({
      version: 1,
      model: "llama3.1:8b",
      generated_at: "2026-01-07T10:05:00+00:00",
      items: [
        { text: "Send the notes", done: false },
        { text: "Book the room", done: false },
        { text: "Ask about Friday", done: false },
      ],
    }),
  );
  return folder;
}

interface Answer {
  ok?: unknown;
  error?: string;
}

// Sends every call at once through the page's bridge, without waiting for any answer, and gives
// the answers in the order the calls were sent.
function sendAtOnce(driver: WebDriver, calls: Array<[string, Record<string, unknown>]>): Promise<Answer[]> {
  return driver.executeAsyncScript<Answer[]>(
    `const done = arguments[arguments.length - 1];
     const sent = arguments[0].map(([name, args]) => window.__KIVO__.invoke(name, args));
     Promise.allSettled(sent).then((all) =>
       done(all.map((r) => (r.status === "fulfilled" ? { ok: r.value } : { error: String(r.reason) }))));`,
    calls,
  );
}

function marksOnDisk(folder: string): boolean[] {
  const file = JSON.parse(readFileSync(join(folder, "actions.json"), "utf8")) as { items: Array<{ done: boolean }> };
  return file.items.map((i) => i.done);
}

describe("changes of one recording", () => {
  it("end as the last one sent said, however many come back to back", async ({ skip }) => {
    let folder = "";
    const kivo = await launch("changes-in-order", { prepare: (home) => void (folder = recordingWithActions(home)) });
    const { driver } = kivo;
    await needs(driver, skip, ["get_config", "list_recordings", "get_action_items"]);
    await finishOnboarding(driver);

    // "Done" and "not done" on one item, forty times, and a read right behind them.
    const toggles: Array<[string, Record<string, unknown>]> = [];
    for (let i = 0; i < 40; i++) {
      toggles.push(["toggle_action_item", { dirName: DIR, index: 0, done: true }]);
      toggles.push(["toggle_action_item", { dirName: DIR, index: 0, done: false }]);
    }
    toggles.push(["toggle_action_item", { dirName: DIR, index: 2, done: true }]);
    const answers = await sendAtOnce(driver, [...toggles, ["get_action_items", { dirName: DIR }]]);
    expect(answers.slice(0, -1).filter((a) => a.error)).toEqual([]);
    const read = answers.at(-1)!.ok as { items: Array<{ done: boolean }> };
    expect(read.items.map((i) => i.done)).toEqual([false, false, true]);
    expect(marksOnDisk(folder)).toEqual([false, false, true]);

    // Each rename names the label the one before it gave.
    const renames: Array<[string, Record<string, unknown>]> = [];
    let label = "Speaker 1";
    for (let i = 1; i <= 30; i++) {
      renames.push(["rename_speaker", { dirName: DIR, oldName: label, newName: `Guest ${i}` }]);
      label = `Guest ${i}`;
    }
    expect((await sendAtOnce(driver, renames)).filter((a) => a.error)).toEqual([]);
    const transcript = JSON.parse(readFileSync(join(folder, "transcript.json"), "utf8")) as {
      segments: Array<{ speaker: string }>;
    };
    expect(transcript.segments.map((s) => s.speaker)).toEqual(["you", "Guest 30"]);

    // Quick clicks on a check box: the box and the file agree once the clicks are answered.
    await driver.wait(located(By.css("[data-testid=library-list] .library-item-body")), WAIT_MS).click();
    await driver.wait(located(By.css("section[aria-label=Recording]")), WAIT_MS, "no detail");
    await (await driver.wait(located(By.xpath("//button[@role='tab' and starts-with(normalize-space(.), 'Actions')]")), WAIT_MS)).click();
    await text(driver, "Book the room");
    const box = await elementOf(driver, By.xpath("//label[.//span[text()='Book the room']]/input"));
    for (let i = 0; i < 9; i++) await box.click();
    await waitFor("the ninth click stored", () => marksOnDisk(folder)[1] === true);
    expect(await box.isSelected()).toBe(true);
    expect(await countOf(driver, By.css("section[aria-label=Recording] [role=alert]"))).toBe(0);
  });
});

describe("a setting that could not be saved", () => {
  it("goes back to the saved value and the page says why", async ({ skip }) => {
    const kivo = await launch("setting-not-saved");
    const { driver } = kivo;
    await needs(driver, skip, ["get_config", "update_config"]);
    await finishOnboarding(driver);
    await waitFor("config.json after onboarding", () => kivo.config()?.onboarding_complete === true);
    await click(driver, "Settings");
    await waitFor("the switch read from the settings", async () => (await switchState(driver, "Detect meetings")) === "true");

    // The program's data folder stops being one: a file of its name stands in its place, which
    // no write can get past, whoever the program runs as.
    const away = `${kivo.dataDir}.away`;
    renameSync(kivo.dataDir, away);
    writeFileSync(kivo.dataDir, "not a folder");
    try {
      await (await elementOf(driver, By.xpath("//button[@role='switch' and @aria-label='Detect meetings']"))).click();
      const alert = await driver.wait(
        located(By.xpath("//section[@aria-label='Meeting Detection']//*[@role='alert']")),
        WAIT_MS,
        "no reason shown",
      );
      // What could not be saved, where, and what the user can do, in Kivo's words; the system's
      // own text follows on a line of its own.
      const [said, detail] = await driver.executeScript<[string, string | null]>(
        `const failure = arguments[0].querySelector(".failure");
         return [failure.firstElementChild.textContent, failure.querySelector(".failure-detail")?.textContent ?? null];`,
        alert,
      );
      expect(said.startsWith(`Not saved: The settings file config.json in ${kivo.dataDir} could not be written: `), said).toBe(
        true,
      );
      expect(said.endsWith(". Make sure that folder can be written to, then change the setting again."), said).toBe(true);
      expect(said).not.toMatch(/os error/);
      expect(detail).toMatch(/\(os error \d+\)$/);
      await waitFor("the switch back on", async () => (await switchState(driver, "Detect meetings")) === "true");
      expect(
        await elementsOf(driver, By.xpath("//*[normalize-space(text())='Notify when a meeting app starts a call']")),
      ).not.toEqual([]);
    } finally {
      rmSync(kivo.dataDir, { force: true });
      renameSync(away, kivo.dataDir);
    }
    expect(kivo.config()?.detection_enabled ?? true).toBe(true);

    // With the folder back, a change in another section is saved, and the reason goes.
    const screenDefault = kivo.config()?.screen_record_default === true;
    await (await elementOf(driver, By.xpath("//button[@role='switch' and @aria-label='Record screen by default']"))).click();
    await waitFor("the other section's change in config.json", () => kivo.config()?.screen_record_default === !screenDefault);
    await waitFor(
      "the reason gone",
      async () => (await countOf(driver, By.xpath("//section[@aria-label='Meeting Detection']//*[@role='alert']"))) === 0,
    );

    // And the same click is saved. The switch is scrolled back to the middle of the view first:
    // at the top, the page's banner would take the click.
    const detect = await elementOf(driver, By.xpath("//button[@role='switch' and @aria-label='Detect meetings']"));
    await driver.executeScript(`arguments[0].scrollIntoView({ block: "center" });`, detect);
    await detect.click();
    await waitFor("the change in config.json", () => kivo.config()?.detection_enabled === false);
    expect(await switchState(driver, "Detect meetings")).toBe("false");
    expect(await countOf(driver, By.xpath("//section[@aria-label='Meeting Detection']//*[@role='alert']"))).toBe(0);
    expect(existsSync(join(kivo.dataDir, "config.json"))).toBe(true);
  });
});
