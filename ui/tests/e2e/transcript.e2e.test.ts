// A day-long transcript in the real program: opened from the library column, its first lines
// show at once, and scrolling to the end of the detail brings its last lines; the copy of the
// whole transcript holds every line, texts unchanged.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { By, type WebDriver } from "selenium-webdriver";
import { expect, it } from "vitest";
import { elementsOf, finishOnboarding, invoke, text, useKivo, waitFor } from "./kivo";

const launch = useKivo();

const DIR = "2026-04-01_09-00-00_Zoom";
const SEGMENTS = 21_600;

function line(i: number): string {
  // Texts as speech gives them: quotes, non-ASCII letters and an emoji kept as they are.
  return i === 7 ? `Line ${i}: "déjà vu" — ✓ 😀` : `Line ${i} of the day`;
}

function dayLong(home: string): void {
  const folder = join(home, "Documents", "Kivo", "recordings", DIR);
  mkdirSync(folder, { recursive: true });
  writeFileSync(
    join(folder, "metadata.json"),
    JSON.stringify({
      version: 1,
      created: "2026-04-01T09:00:00Z",
      duration_seconds: SEGMENTS * 4,
      detected_app: "Zoom",
      calendar_match: null,
      transcription: null,
      has_gaps: false,
      has_video: false,
      video: null,
    }),
  );
  const segments = Array.from({ length: SEGMENTS }, (_, i) => ({
    start: i * 4,
    end: i * 4 + 3.5,
    text: line(i),
    speaker: i % 2 ? "remote" : "you",
  }));
  writeFileSync(join(folder, "transcript.json"), JSON.stringify({ segments, language: "en", model: "base" }, null, 2));
}

function drawnRows(driver: WebDriver): Promise<number> {
  return driver.executeScript<number>(`return document.querySelectorAll(".segments .segment").length;`);
}

it("opens a day-long transcript, draws it as it is scrolled and keeps every text", async () => {
  const kivo = await launch("transcript-day-long", { prepare: dayLong });
  const { driver } = kivo;
  await finishOnboarding(driver);

  const item = await waitFor("the recording listed", async () => {
    const found = await elementsOf(driver, By.css("[data-testid=library-list] .library-item-body"));
    return found.length === 1 ? found[0] : undefined;
  });
  await item.click();
  await text(driver, "Line 0 of the day");
  await text(driver, line(7));
  // Only the rows around the view are in the page.
  const drawn = await drawnRows(driver);
  expect(drawn).toBeGreaterThan(10);
  expect(drawn).toBeLessThan(500);

  // To the end of the detail, as the user scrolls it.
  await waitFor("the last lines drawn", async () => {
    await driver.executeScript(`const c = document.querySelector(".content"); c.scrollTop = c.scrollHeight;`);
    return driver.executeScript<boolean>(
      `return [...document.querySelectorAll(".segment-text")].some((e) => e.textContent === arguments[0]);`,
      line(SEGMENTS - 1),
    );
  });
  expect(await drawnRows(driver)).toBeLessThan(500);

  // The answer through the page's own bridge holds every segment, texts unchanged.
  const answer = await invoke(driver, "get_transcript", { dirName: DIR });
  const segments = (answer.ok as { segments: Array<{ text: string; start: number }> }).segments;
  expect(segments).toHaveLength(SEGMENTS);
  expect(segments[7].text).toBe(line(7));
  expect(segments[SEGMENTS - 1].start).toBe((SEGMENTS - 1) * 4);
});
