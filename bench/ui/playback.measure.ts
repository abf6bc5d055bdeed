// Play-to-first-progress on recordings the program itself made through its window (two minutes
// each, one with screen video and one without): the time from a click on Play to the first move
// of the position, of the position bar, of the video and of the sound out of the speakers. Play is
// pressed once the metadata is in, as soon as the recording shows, and after a while on the
// recording; beside them, as the baseline measured in the same run, a resume (Play after Pause)
// and a seek. Once on a fresh start and again after a while of use (openings, plays, switches).
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { existsSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { WebDriver } from "selenium-webdriver";
import { expect, it } from "vitest";
import { click, clickClosing, finishOnboarding, invoke, playTone, sleep, useKivo, waitFor } from "../../ui/tests/e2e/kivo";

const launch = useKivo();
// Two minutes, as the figures to beat were taken; shorter only for a quick look at a change.
const RECORD_MS = Number(process.env.KIVO_BENCH_RECORD_S ?? 120) * 1000;
const ROUNDS = Number(process.env.KIVO_BENCH_ROUNDS ?? 7);
const USE_CYCLES = Number(process.env.KIVO_BENCH_USE_CYCLES ?? 20);
const LATER_ROUNDS = Number(process.env.KIVO_BENCH_LATER_ROUNDS ?? 3);
const LATER_MS = 15_000;
const ENCODE_WAIT_MS = 5 * 60 * 1000;

interface Made {
  name: string;
  dir: string;
  video: boolean;
  index: number; // in the library list
  leadIn: number; // ms of silence its Mixed track begins with (the capture starting up)
}

// Where a file's sound begins: a play from 0 is heard no sooner than that.
function leadIn(file: string): number {
  const pcm = spawnSync(process.env.KIVO_FFMPEG ?? "ffmpeg", ["-v", "error", "-i", file, "-ac", "1", "-ar", "48000", "-f", "s16le", "-"], {
    maxBuffer: 1 << 30,
  }).stdout;
  for (let i = 0; i + 1 < pcm.length; i += 2) {
    if (Math.abs(pcm.readInt16LE(i)) >= 300) return (i / 2 / 48000) * 1000;
  }
  return 0;
}

// Records from Home's manual card and stops from the bar, as a user does, with a tone on each
// track so that both hold sound.
async function record(driver: WebDriver, screen: boolean): Promise<void> {
  const main = await driver.getWindowHandle();
  const wanted = screen ? "Screen" : "No screen";
  const toggle = await driver.wait(
    async () =>
      (await driver.executeScript<boolean>(`
        const b = [...document.querySelectorAll("button")].find((x) => /^(Screen|No screen)$/.test(x.textContent.trim()));
        if (!b) return false;
        if (b.textContent.trim() !== "${wanted}") b.click();
        return true;`)) || undefined,
    20_000,
  );
  expect(toggle).toBe(true);
  const speaker = playTone(process.env.KIVO_TEST_SPEAKER!, 440);
  const mic = playTone(process.env.KIVO_TEST_MIC_FEED!, 660);
  try {
    await click(driver, "Record");
    const bar = await waitFor("the bar", async () => (await driver.getAllWindowHandles()).find((h) => h !== main));
    await sleep(RECORD_MS);
    await driver.switchTo().window(bar);
    await clickClosing(driver, "Stop recording");
    await driver.switchTo().window(main);
    await waitFor("the bar closed", async () => (await driver.getAllWindowHandles()).length === 1);
  } finally {
    await speaker.stop();
    await mic.stop();
  }
  await waitFor("the recorder idle", async () => {
    const s = await invoke(driver, "get_recording_state");
    return (s.ok as { state?: string } | undefined)?.state === "idle";
  });
}

// The folders once their encoding has ended (the work WAV files are removed then).
async function encoded(recordings: string, count: number): Promise<string[]> {
  return waitFor(
    "the recordings encoded",
    () => {
      const dirs = existsSync(recordings) ? readdirSync(recordings).sort() : [];
      if (dirs.length !== count) return undefined;
      const done = dirs.every((d) => {
        const files = readdirSync(join(recordings, d));
        return (
          !files.some((f) => f.endsWith(".wav")) &&
          ["audio_system.m4a", "audio_mic.m4a"].every((f) => files.includes(f) && statSync(join(recordings, d, f)).size > 0)
        );
      });
      return done ? dirs : undefined;
    },
    ENCODE_WAIT_MS,
  );
}

// What the virtual speakers play, as the user would hear it: the wall-clock time (Date.now(), the
// clock the page's Date.now() reads too) of the first loud sample after a given moment.
class Speakers {
  private readonly rate = 48000;
  private readonly proc: ChildProcess;
  private waiters: Array<{ after: number; resolve: (at: number) => void }> = [];
  private odd: Buffer = Buffer.alloc(0);

  constructor(sink: string) {
    this.proc = spawn(
      "parec",
      ["-d", `${sink}.monitor`, "--format=s16le", `--rate=${this.rate}`, "--channels=1", "--latency-msec=5", "--raw"],
      { stdio: ["ignore", "pipe", "ignore"] },
    );
    this.proc.stdout!.on("data", (chunk: Buffer) => this.hear(chunk));
  }

  private hear(chunk: Buffer): void {
    const now = Date.now();
    const data = Buffer.concat([this.odd, chunk]);
    const samples = Math.floor(data.length / 2);
    this.odd = data.subarray(samples * 2);
    if (this.waiters.length === 0) return;
    for (let i = 0; i < samples; ++i) {
      if (Math.abs(data.readInt16LE(i * 2)) < 300) continue;
      const at = now - ((samples - i) / this.rate) * 1000;
      this.waiters = this.waiters.filter((w) => {
        if (now < w.after) return true;
        w.resolve(Math.max(at, w.after));
        return false;
      });
      return;
    }
  }

  // The first sound heard from now on.
  listen(): Promise<number> {
    return new Promise((resolve) => this.waiters.push({ after: Date.now(), resolve }));
  }

  stop(): void {
    this.proc.kill();
  }
}

const AUDIO = `document.querySelector("[data-testid=recording-audio]")`;

// Clicks a recording in the page's library list, as a user does; with `loaded`, waits until its
// audio (and video) know their metadata, else only until its detail shows.
async function open(driver: WebDriver, made: Made, loaded: boolean): Promise<void> {
  await driver.executeScript(`const a = ${AUDIO}; if (a) a.dataset.benchOld = "1";`);
  await waitFor(`${made.name} opened`, () =>
    driver.executeScript<boolean>(
      `const items = [...document.querySelectorAll("[data-testid=library-list] .library-item-body")];
       if (items.length <= arguments[0]) return false;
       items[arguments[0]].click();
       return true;`,
      made.index,
    ),
  );
  await waitFor(`${made.name}: its detail`, () =>
    driver.executeScript<boolean>(
      `const a = ${AUDIO};
       return !!a && !a.dataset.benchOld && !!document.querySelector("button.play-button");`,
    ),
  );
  if (!loaded) return;
  await waitFor(`${made.name}: its metadata`, () =>
    driver.executeScript<boolean>(
      `const a = ${AUDIO};
       const v = document.querySelector("[data-testid=recording-video]");
       return a.readyState >= 1 && a.currentSrc.includes(arguments[0]) && Number.isFinite(a.duration) &&
         a.currentTime === 0 && (!arguments[1] || (!!v && v.readyState >= 1));`,
      encodeURIComponent(made.dir),
      made.video,
    ),
  );
}

// Installs the watch on the next click of the play button: every 5 ms ("timeupdate" comes only
// every 250 ms) it notes, from the click as the page saw it, when the audio position first passes
// `from`, when the video's does (when there is one), and when the position bar first moves.
async function watch(driver: WebDriver, from: number): Promise<void> {
  await driver.executeScript(
    `const play = document.querySelector("button.play-button");
     const fill = document.querySelector(".player-fill");
     const from = arguments[0];
     const b = (window.__kivoBench = { t0: null, wall0: null, audio: null, video: null, shown: null });
     const width0 = fill.style.width;
     play.addEventListener("click", () => { b.t0 = performance.now(); b.wall0 = Date.now(); }, { capture: true, once: true });
     const id = setInterval(() => {
       if (b.t0 === null) return;
       const a = ${AUDIO};
       const v = document.querySelector("[data-testid=recording-video]");
       const now = performance.now() - b.t0;
       if (b.audio === null && a.currentTime > from) b.audio = now;
       if (b.video === null && (!v || v.currentTime > from)) b.video = v ? now : -1;
       if (b.shown === null && document.querySelector(".player-fill").style.width !== width0) b.shown = now;
       if ((b.audio !== null && b.video !== null && b.shown !== null) || now > 60000) clearInterval(id);
     }, 5);`,
    from,
  );
}

interface Moved {
  audio: number; // the position
  video: number | null;
  shown: number; // the bar
  heard: number; // the sound
}

// Clicks Play and answers what moved when; the sound of a play from 0 counts from the recording's
// own first sound, `lead` ms in.
async function play(driver: WebDriver, speakers: Speakers, from: number, what: string, lead = 0): Promise<Moved> {
  await watch(driver, from);
  const sound = speakers.listen();
  await click(driver, "Play");
  const r = await waitFor(what, () =>
    driver.executeScript<{ audio: number; video: number; shown: number; wall0: number } | null>(`
      const b = window.__kivoBench;
      return b.audio !== null && b.video !== null && b.shown !== null ? b : null;`),
    60_000,
  );
  const heard = await Promise.race([sound, sleep(60_000).then(() => Number.NaN)]);
  return { audio: r.audio, video: r.video < 0 ? null : r.video, shown: r.shown, heard: heard - r.wall0 - lead };
}

async function position(driver: WebDriver): Promise<number> {
  return driver.executeScript<number>(`return ${AUDIO}.currentTime;`);
}

async function pause(driver: WebDriver): Promise<void> {
  await click(driver, "Pause");
  // What the sound server still holds is played out before the next listening.
  await sleep(500);
}

async function seek(driver: WebDriver): Promise<number> {
  const r = (await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const a = ${AUDIO};
     const target = a.duration / 2;
     const t0 = performance.now();
     a.currentTime = target;
     const id = setInterval(() => {
       const ms = performance.now() - t0;
       if (a.currentTime > target + 0.01 || ms > 20000) {
         clearInterval(id);
         done({ ms, moved: a.currentTime > target + 0.01, state: [a.readyState, a.networkState, a.paused, a.seeking, a.currentTime, target] });
       }
     }, 5);`,
  )) as { ms: number; moved: boolean; state: unknown[] };
  if (!r.moved) throw new Error(`the position did not move after a seek: ${JSON.stringify(r.state)}`);
  return r.ms;
}

async function trackSwitches(driver: WebDriver): Promise<void> {
  for (const label of ["System", "Mic", "Mixed"]) {
    await driver.executeScript(
      `[...document.querySelectorAll(".track-buttons button")].find((b) => b.textContent === "${label}")?.click();`,
    );
    await sleep(150);
  }
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function figure(xs: number[]): string {
  return `${median(xs).toFixed(0)} / ${Math.max(...xs).toFixed(0)}`;
}

it("play to first progress on recordings made through the window, with and without video", async () => {
  const kivo = await launch("bench-playback");
  const { driver, recordingsDir } = kivo;
  await finishOnboarding(driver);

  await record(driver, false);
  await record(driver, true);
  const dirs = await encoded(recordingsDir, 2);
  // Folders are named by their start time: the first is the one without video; the library
  // lists the newest first.
  const made: Made[] = [
    { name: "audio only", dir: dirs[0], video: false, index: 1, leadIn: 0 },
    { name: "with video", dir: dirs[1], video: true, index: 0, leadIn: 0 },
  ];
  for (const m of made) m.leadIn = leadIn(join(recordingsDir, m.dir, "audio.m4a"));
  expect(existsSync(join(recordingsDir, dirs[1], "video.mp4"))).toBe(true);
  expect(existsSync(join(recordingsDir, dirs[0], "video.mp4"))).toBe(false);

  const speakers = new Speakers(process.env.KIVO_TEST_SPEAKER!);
  type Series = Record<keyof Moved, number[]>;
  const series = (): Series => ({ audio: [], video: [], shown: [], heard: [] });
  type Phase = { loaded: Series; atOnce: Series; later: Series; resume: Series; seek: number[] };
  const figures: Record<string, { fresh: Phase; used: Phase }> = {};
  const phase = (): Phase => ({ loaded: series(), atOnce: series(), later: series(), resume: series(), seek: [] });
  for (const m of made) figures[m.name] = { fresh: phase(), used: phase() };
  const note = (to: Series, m: Moved) => {
    to.audio.push(m.audio);
    to.shown.push(m.shown);
    if (Number.isFinite(m.heard)) to.heard.push(m.heard);
    if (m.video !== null) to.video.push(m.video);
  };
  const measure = async (name: "fresh" | "used") => {
    for (let r = 0; r < ROUNDS; ++r) {
      for (const m of made) {
        const f = figures[m.name][name];
        // A click on Play of a recording whose metadata is in.
        await open(driver, m, true);
        note(f.loaded, await play(driver, speakers, 0, "the position moving after Play", m.leadIn));
        await pause(driver);
        const at = await position(driver);
        note(f.resume, await play(driver, speakers, at, "the position moving after the resume"));
        f.seek.push(await seek(driver));
        await pause(driver);
      }
      for (const m of made) {
        // Play pressed as soon as the recording shows, as a user does who came to listen.
        await open(driver, m, false);
        note(figures[m.name][name].atOnce, await play(driver, speakers, 0, "the position moving after Play at once", m.leadIn));
        await pause(driver);
      }
      if (r < LATER_ROUNDS) {
        for (const m of made) {
          // Play pressed after a while on the recording (reading its transcript, say): longer than
          // any time-out between the player and the program.
          await open(driver, m, true);
          await sleep(LATER_MS);
          note(figures[m.name][name].later, await play(driver, speakers, 0, "the position moving after Play later", m.leadIn));
          await pause(driver);
        }
      }
    }
  };
  let firstOfRun: Moved | null = null;
  try {
    // The very first playback of the run, Play pressed as soon as the recording shows: the
    // media framework of the page starts then.
    await open(driver, made[0], false);
    firstOfRun = await play(driver, speakers, 0, "the position moving after the first Play of the run", made[0].leadIn);
    await pause(driver);
    // The rounds open each recording afresh, starting with this one.
    await open(driver, made[1], true);
    await measure("fresh");
    for (let i = 0; i < USE_CYCLES; ++i) {
      const m = made[i % made.length];
      await open(driver, m, false);
      await play(driver, speakers, 0, "the position moving");
      await trackSwitches(driver);
      await pause(driver);
    }
    await measure("used");
  } finally {
    speakers.stop();
  }

  const lines = [
    `playback of recordings made by the app (${RECORD_MS / 1000} s each), ms from the click: median / max of ${ROUNDS}`,
    "  position = the audio element's position passes where it stood; bar = the position bar moves;",
    "  heard = the first sound out of the speakers (from 0: less the recording's own silent start," +
      ` ${made.map((m) => `${m.name} ${m.leadIn.toFixed(0)} ms`).join(", ")}); video = the video's position.`,
  ];
  const row = (label: string, s: Series) =>
    `    ${label.padEnd(24)} position ${figure(s.audio)}   bar ${figure(s.shown)}   heard ${figure(s.heard)}` +
    (s.video.length ? `   video ${figure(s.video)}` : "");
  if (firstOfRun) {
    lines.push(
      `  first Play of the run (audio only, as soon as shown): position ${firstOfRun.audio.toFixed(0)}` +
        `   bar ${firstOfRun.shown.toFixed(0)}   heard ${firstOfRun.heard.toFixed(0)}`,
    );
  }
  for (const m of made) {
    for (const name of ["fresh", "used"] as const) {
      const f = figures[m.name][name];
      lines.push(`  ${m.name}, ${name === "fresh" ? "fresh start" : "after use"}:`);
      lines.push(row("Play, metadata in", f.loaded));
      lines.push(row("Play as soon as shown", f.atOnce));
      if (f.later.audio.length) lines.push(row(`Play after ${LATER_MS / 1000} s shown`, f.later));
      lines.push(row("resume after Pause", f.resume));
      lines.push(`    ${"seek to the middle".padEnd(24)} position ${figure(f.seek)}`);
      lines.push(
        `    ratio Play (metadata in) / resume, heard: ${(median(f.loaded.heard) / median(f.resume.heard)).toFixed(2)}`,
      );
    }
  }
  console.log(lines.join("\n"));
  writeFileSync(join(process.env.KIVO_E2E_ARTIFACTS!, "bench-playback.txt"), lines.join("\n") + "\n");
  expect(figures[made[0].name].fresh.loaded.audio.length).toBe(ROUNDS);
});
