// Play-to-first-progress: the time from a click on Play at 0:00 of a freshly opened recording to
// the first time its position moves, in the real window, for M4A files with their index (moov)
// first and, as the baseline measured in the same run, at the end; once on a fresh start and
// again after a long while of use (many openings, plays and track switches).
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { WebDriver } from "selenium-webdriver";
import { expect, it } from "vitest";
import { ffmpeg, finishOnboarding, useKivo, waitFor } from "../../ui/tests/e2e/kivo";

const launch = useKivo();
const LENGTH_S = 20 * 60;
const ROUNDS = 5;
const USE_CYCLES = 40;

const VARIANTS = [
  { dir: "2026-01-05_10-00-00_Zoom", app: "Zoom", name: "index first", flags: ["-movflags", "+faststart"] },
  { dir: "2026-01-05_11-00-00_Meet", app: "Meet", name: "index at the end", flags: [] as string[] },
];

function makeRecording(home: string, dir: string, app: string, flags: string[]): void {
  const folder = join(home, "Documents", "Kivo", "recordings", dir);
  mkdirSync(folder, { recursive: true });
  // Encoded as the recorder does (stereo AAC at 192 kbit/s).
  for (const [file, hz] of [["audio.m4a", 330], ["audio_system.m4a", 440], ["audio_mic.m4a", 550]] as const) {
    ffmpeg(["-f", "lavfi", "-i", `sine=frequency=${hz}:duration=${LENGTH_S}`, "-ac", "2", "-c:a", "aac",
      "-b:a", "192k", ...flags, join(folder, file)]);
  }
  writeFileSync(
    join(folder, "metadata.json"),
    JSON.stringify({
      version: 1,
      created: dir.replace(/_(\d\d)-(\d\d)-(\d\d)_.*$/, "T$1:$2:$3Z").replace(/^(\d{4}-\d\d-\d\d)T/, "$1T"),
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

// Clicks Play at 0:00 and answers the milliseconds until the position first moves.
async function playToProgress(driver: WebDriver): Promise<number> {
  const ms = await driver.executeAsyncScript<number | string>(`
    const done = arguments[arguments.length - 1];
    const a = document.querySelector("[data-testid=recording-audio]");
    const play = document.querySelector("button.play-button[aria-label=Play]");
    if (!a || !play) return done("no player");
    const t0 = performance.now();
    const limit = setTimeout(() => done("no progress in 30 s"), 30000);
    const moved = () => {
      if (a.currentTime > 0) {
        a.removeEventListener("timeupdate", moved);
        clearTimeout(limit);
        done(performance.now() - t0);
      }
    };
    a.addEventListener("timeupdate", moved);
    play.click();`);
  if (typeof ms !== "number") throw new Error(String(ms));
  // Stopped again for the next round.
  await driver.executeScript(`document.querySelector("button.play-button[aria-label=Pause]")?.click();`);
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
      for (const v of VARIANTS) makeRecording(home, v.dir, v.app, v.flags);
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
