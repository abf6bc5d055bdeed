// Play-to-first-progress: the time from a click on Play at 0:00 of a freshly opened recording to
// the first time its position moves, in the real window, for M4A files with their index (moov)
// first and, as the baseline measured in the same run, at the end; once on a fresh start and
// again after a long while of use (many openings, plays and track switches).
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { WebDriver } from "selenium-webdriver";
import { expect, it } from "vitest";
import { click, ffmpeg, finishOnboarding, useKivo, waitFor } from "../../ui/tests/e2e/kivo";

const launch = useKivo();
const LENGTH_S = 20 * 60;
const ROUNDS = 5;
const USE_CYCLES = 40;

const VARIANTS = [
  { dir: "2026-01-05_10-00-00_Zoom", app: "Zoom", name: "index first", flags: ["-movflags", "+faststart"] },
  { dir: "2026-01-05_11-00-00_Meet", app: "Meet", name: "index at the end", flags: [] as string[] },
];

// One encode as the recorder makes it (stereo AAC at 192 kbit/s), then each variant's tracks
// are that audio remuxed with its index where the variant puts it.
function makeRecordings(home: string): void {
  const base = join(home, "base.m4a");
  ffmpeg(["-f", "lavfi", "-i", `sine=frequency=440:duration=${LENGTH_S}`, "-ac", "2", "-c:a", "aac", "-b:a", "192k", base]);
  for (const { dir, app, flags } of VARIANTS) {
    const folder = join(home, "Documents", "Kivo", "recordings", dir);
    mkdirSync(folder, { recursive: true });
    for (const file of ["audio.m4a", "audio_system.m4a", "audio_mic.m4a"]) {
      ffmpeg(["-i", base, "-c", "copy", ...flags, join(folder, file)]);
    }
    writeFileSync(
      join(folder, "metadata.json"),
      JSON.stringify({
        version: 1,
        created: dir.replace(/^(\d{4}-\d\d-\d\d)_(\d\d)-(\d\d)-(\d\d)_.*$/, "$1T$2:$3:$4Z"),
        duration_seconds: LENGTH_S,
        detected_app: app,
        calendar_match: null,
        transcription: null,
        has_gaps: false,
        has_video: false,
        video: null,
      }),
    );
  }
}

async function open(driver: WebDriver, app: string): Promise<void> {
  await waitFor(`the ${app} recording listed`, () =>
    driver.executeScript<boolean>(`
      const body = [...document.querySelectorAll("[data-testid=library-list] .library-item-body")]
        .find((b) => b.querySelector(".library-item-title")?.textContent.trim() === "${app}");
      if (!body) return false;
      body.click();
      return true;`),
  );
  await waitFor(`the ${app} recording's metadata`, () =>
    driver.executeScript<boolean>(`
      const a = document.querySelector("[data-testid=recording-audio]");
      return !!a && a.readyState >= 1 && a.currentSrc.includes("${app}") && Number.isFinite(a.duration);`),
  );
}

// Clicks Play at 0:00 (a real click, as the user's) and answers the milliseconds from the click,
// as the page saw it, until the position first moves.
async function playToProgress(driver: WebDriver): Promise<number> {
  await driver.executeScript(`
    const a = document.querySelector("[data-testid=recording-audio]");
    const play = document.querySelector("button.play-button[aria-label=Play]");
    window.__kivoBench = { t0: null, ms: null };
    play.addEventListener("click", () => { window.__kivoBench.t0 = performance.now(); }, { capture: true, once: true });
    // Looked at every 5 ms: "timeupdate" comes only every 250 ms.
    const id = setInterval(() => {
      if (a.currentTime > 0 && window.__kivoBench.t0 !== null) {
        clearInterval(id);
        window.__kivoBench.ms = performance.now() - window.__kivoBench.t0;
      }
    }, 5);`);
  await click(driver, "Play");
  const ms = await waitFor("the position moving after Play", () =>
    driver.executeScript<number | null>("return window.__kivoBench.ms;"),
  );
  // Stopped again for the next round.
  await click(driver, "Pause");
  return ms;
}

async function trackSwitches(driver: WebDriver): Promise<void> {
  for (const label of ["System", "Mic", "Mixed"]) {
    await driver.executeScript(
      `[...document.querySelectorAll(".track-buttons button")].find((b) => b.textContent === "${label}")?.click();`,
    );
    await new Promise((r) => setTimeout(r, 150));
  }
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

it("play to first progress, index first against index at the end", async () => {
  const kivo = await launch("bench-playback", {
    prepare(home) {
      makeRecordings(home);
    },
  });
  const { driver } = kivo;
  await finishOnboarding(driver);

  const figures: Record<string, { fresh: number[]; used: number[] }> = {};
  for (const v of VARIANTS) figures[v.name] = { fresh: [], used: [] };
  const measure = async (phase: "fresh" | "used") => {
    for (let round = 0; round < ROUNDS; ++round) {
      for (const v of VARIANTS) {
        await open(driver, v.app);
        figures[v.name][phase].push(await playToProgress(driver));
      }
    }
  };
  await measure("fresh");
  for (let i = 0; i < USE_CYCLES; ++i) {
    const v = VARIANTS[i % VARIANTS.length];
    await open(driver, v.app);
    await playToProgress(driver);
    await trackSwitches(driver);
  }
  await measure("used");

  const lines = ["play to first progress (ms): median / max of " + ROUNDS];
  for (const v of VARIANTS) {
    const f = figures[v.name];
    lines.push(
      `  ${v.name.padEnd(18)} fresh ${median(f.fresh).toFixed(0)} / ${Math.max(...f.fresh).toFixed(0)}` +
        `   after use ${median(f.used).toFixed(0)} / ${Math.max(...f.used).toFixed(0)}`,
    );
  }
  const [first, last] = VARIANTS.map((v) => figures[v.name]);
  lines.push(
    `  ratio index first / index at the end (median): fresh ${(median(first.fresh) / median(last.fresh)).toFixed(2)}` +
      `, after use ${(median(first.used) / median(last.used)).toFixed(2)}`,
  );
  console.log(lines.join("\n"));
  writeFileSync(join(process.env.KIVO_E2E_ARTIFACTS!, "bench-playback.txt"), lines.join("\n") + "\n");
  expect(first.fresh.length).toBe(ROUNDS);
});
