// Long answers through the real bridge: the time from `window.__KIVO__.invoke` in the page to the
// answer as a value in the page, for transcripts of one hour (1,000 segments) to a day (21,600),
// a library page of 5,000 recordings, the live transcript of a day-long call and a full network
// log; the time from a click on a recording in the library column to its transcript's first rows
// drawn in the detail; and the time, peak memory and memory kept afterwards of the largest files
// the program reads whole (a transcript.json and a live.jsonl just under their caps).
//
// With KIVO_BENCH_BASELINE naming another build's program (the code before a change), the same
// is measured on it first, in the same run, and its figures are printed beside this build's.
import { readFileSync, readdirSync, writeFileSync, mkdirSync, statSync } from "node:fs";
import { join } from "node:path";
import type { WebDriver } from "selenium-webdriver";
import { expect, it } from "vitest";
import { finishOnboarding, invoke, sleep, useKivo, waitFor } from "../../ui/tests/e2e/kivo";

const launch = useKivo();
let ROUNDS = Number(process.env.KIVO_BENCH_ROUNDS ?? 5);
// The build before a change may take minutes a call: fewer rounds of it are enough.
const BASELINE_ROUNDS = Number(process.env.KIVO_BENCH_BASELINE_ROUNDS ?? 1);
// A call still running after this long is reported as longer than it.
const CALL_LIMIT_MS = Number(process.env.KIVO_BENCH_CALL_LIMIT_S ?? 180) * 1000;
const SIZES = [1000, 4000, 16000, 21600];
const LIBRARY = 5000;
const LIVE_LINES = 43200; // a final every 4 s on each track for 24 hours
// Just under the caps of util/files.h: 16 MiB for a transcript.json, 32 MiB for a live.jsonl.
const MiB = 1024 * 1024;
const TRANSCRIPT_CAP_BYTES = 16 * MiB - 128 * 1024;
const LIVE_CAP_BYTES = 32 * MiB - 128 * 1024;

const WORDS =
  "so the next thing on the list is the budget for the third quarter and whether we can move the launch by two weeks".split(" ");

function sentence(i: number): string {
  const n = 8 + (i % 9);
  const out: string[] = [];
  for (let k = 0; k < n; k++) out.push(WORDS[(i * 7 + k * 3) % WORDS.length]);
  return out.join(" ");
}

function speaker(i: number): string {
  return i % 3 === 0 ? "you" : i % 3 === 1 ? "remote" : `Speaker ${1 + (i % 4)}`;
}

// transcript.json as the program writes it: pretty-printed, two spaces, no final line feed.
function transcriptText(segments: number): string {
  const rows: string[] = [];
  for (let i = 0; i < segments; i++) {
    const start = i * 4 + 0.25;
    rows.push(
      `    {\n      "start": ${start},\n      "end": ${start + 3.5},\n      "text": ${JSON.stringify(sentence(i))},\n      "speaker": "${speaker(i)}"\n    }`,
    );
  }
  return `{\n  "segments": [\n${rows.join(",\n")}\n  ],\n  "language": "en",\n  "model": "base"\n}`;
}

// Tiny segments (some 370,000) in a file just under the cap: the costliest a byte to answer.
function tinyTranscriptText(limit: number): { text: string; segments: number } {
  const parts: string[] = [];
  let size = 60;
  let i = 0;
  for (;;) {
    const row = `{"start":${i}.5,"end":${i + 1},"text":"ok"}`;
    if (size + row.length + 1 > limit) break;
    parts.push(row);
    size += row.length + 1;
    i++;
  }
  return { text: `{"segments":[${parts.join(",")}],"language":"en","model":"base"}`, segments: i };
}

function liveLine(dir: string, i: number): string {
  const you = i % 2 === 0;
  const start = Math.floor(i / 2) * 4 + (you ? 0.5 : 1.25);
  return JSON.stringify({
    dir_name: dir,
    stream: you ? "you" : "remote",
    kind: "final",
    seg: Math.floor(i / 2),
    start,
    end: start + 3.2,
    text: sentence(i),
    speaker: you ? "You" : "Speaker 1",
  });
}

function liveText(dir: string, lines: number): string {
  const out: string[] = [];
  for (let i = 0; i < lines; i++) out.push(liveLine(dir, i));
  return out.join("\n") + "\n";
}

function tinyLiveText(dir: string, limit: number): { text: string; lines: number } {
  const out: string[] = [];
  let size = 0;
  for (let i = 0; ; i++) {
    const line = `{"dir_name":"${dir}","stream":"you","kind":"final","seg":${i},"start":${i}.5,"end":${i + 1},"text":"ok"}`;
    if (size + line.length + 1 > limit) return { text: out.join("\n") + "\n", lines: i };
    out.push(line);
    size += line.length + 1;
  }
}

function recording(recordings: string, dir: string, created: string, files: Record<string, string>): void {
  const folder = join(recordings, dir);
  mkdirSync(folder, { recursive: true });
  const metadata = {
    version: 1,
    created,
    duration_seconds: 3600,
    detected_app: "Zoom",
    calendar_match: null,
    transcription: null,
    has_gaps: false,
    has_video: false,
    video: null,
  };
  writeFileSync(join(folder, "metadata.json"), JSON.stringify(metadata, null, 2));
  for (const [name, text] of Object.entries(files)) writeFileSync(join(folder, name), text);
}

const sizeDir = (n: number) => `2027-01-0${1 + SIZES.indexOf(n)}_10-00-00_Zoom`;
const LIVE_DIR = "2027-01-08_09-00-00_Zoom";
const TINY_DIR = "2027-02-01_10-00-00_Zoom";
const TINY_LIVE_DIR = "2027-02-02_10-00-00_Zoom";

function prepareSizes(home: string): void {
  const recordings = join(home, "Documents", "Kivo", "recordings");
  for (const n of SIZES) {
    recording(recordings, sizeDir(n), `2027-01-0${1 + SIZES.indexOf(n)}T10:00:00Z`, { "transcript.json": transcriptText(n) });
  }
  recording(recordings, LIVE_DIR, "2027-01-08T09:00:00Z", { "live.jsonl": liveText(LIVE_DIR, LIVE_LINES) });
  // The rest of a long-used library: older recordings, some transcribed.
  for (let i = 0; i < LIBRARY - SIZES.length - 1; i++) {
    const day = new Date(Date.UTC(2020, 0, 1) + i * 6 * 3600 * 1000);
    const stamp = day.toISOString().slice(0, 19);
    const dir = `${stamp.slice(0, 10)}_${stamp.slice(11).replaceAll(":", "-")}_Teams`;
    recording(recordings, dir, `${stamp}Z`, i % 2 ? { "transcript.json": transcriptText(2) } : {});
  }
}

let tinySegments = 0;
let tinyLiveLines = 0;

function prepareCaps(home: string): void {
  const recordings = join(home, "Documents", "Kivo", "recordings");
  const tiny = tinyTranscriptText(TRANSCRIPT_CAP_BYTES);
  tinySegments = tiny.segments;
  recording(recordings, TINY_DIR, "2027-02-01T10:00:00Z", { "transcript.json": tiny.text });
  const live = tinyLiveText(TINY_LIVE_DIR, LIVE_CAP_BYTES);
  tinyLiveLines = live.lines;
  recording(recordings, TINY_LIVE_DIR, "2027-02-02T10:00:00Z", { "live.jsonl": live.text });
}

// The program's own process (not its web processes) of the run whose HOME is `home`.
function processOf(home: string, name: string): number | undefined {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (!readFileSync(`/proc/${entry}/environ`, "utf8").split("\0").includes(`HOME=${home}`)) continue;
      if (readFileSync(`/proc/${entry}/comm`, "utf8").trim() === name) return Number(entry);
    } catch {
      // Gone, or not ours.
    }
  }
  return undefined;
}

function rssMiB(pid: number | undefined): number {
  if (pid === undefined) return Number.NaN;
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
    return m ? Number(m[1]) / 1024 : Number.NaN;
  } catch {
    return Number.NaN;
  }
}

interface Timed {
  ms: number; // NaN: not answered within the limit
  error?: string;
  count?: number;
}

// One call in the page, timed there: from invoke to the answer as a value.
async function timedCall(driver: WebDriver, command: string, args: Record<string, unknown>): Promise<Timed> {
  const call = driver.executeAsyncScript<Timed>(
    `const done = arguments[arguments.length - 1];
     const t0 = performance.now();
     window.__KIVO__.invoke(arguments[0], arguments[1]).then(
       (v) => { const ms = performance.now() - t0;
                const count = Array.isArray(v) ? v.length : v && Array.isArray(v.segments) ? v.segments.length
                  : v && Array.isArray(v.items) ? v.items.length : -1;
                done({ ms, count }); },
       (e) => done({ ms: performance.now() - t0, error: String(e) }));`,
    command,
    args,
  );
  return Promise.race([call, sleep(CALL_LIMIT_MS).then(() => ({ ms: Number.NaN }))]);
}

// From a click on the library item of the transcript of `n` segments to the first rows of its
// detail drawn. The list shows the newest first: the live recording, then the transcripts from
// the largest down.
async function clickToShown(driver: WebDriver, n: number): Promise<number> {
  const index = 1 + (SIZES.length - 1 - SIZES.indexOf(n));
  const r = await driver.executeAsyncScript<number>(
    `const done = arguments[arguments.length - 1];
     const old = document.querySelector(".recording-view");
     if (old) old.dataset.benchOld = "1";
     const item = document.querySelectorAll("[data-testid=library-list] .library-item-body")[arguments[0]];
     const t0 = performance.now();
     item.click();
     const check = () => {
       const view = document.querySelector(".recording-view");
       if (view && !view.dataset.benchOld && view.querySelector(".segments .segment")) {
         done(performance.now() - t0);
         return;
       }
       if (performance.now() - t0 > 170000) { done(-1); return; }
       requestAnimationFrame(check);
     };
     requestAnimationFrame(check);`,
    index,
  ).catch(() => -1); // a page still busy with the last opening: no figure
  return r < 0 ? Number.NaN : r;
}

function median(xs: number[]): number {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : Number.NaN;
}

function ms(x: number): string {
  return Number.isFinite(x) ? `${x.toFixed(0)} ms` : `> ${CALL_LIMIT_MS / 1000} s`;
}

interface Figures {
  calls: Array<{ what: string; median: number; max: number; count: number; error?: string }>;
  clicks: Array<{ what: string; median: number; max: number }>;
  caps: Array<{ what: string; ms: number; before: number; peak: number; after: number; web: number; error?: string }>;
}

async function measureSizes(driver: WebDriver, figures: Figures, label: string): Promise<void> {
  await driver.manage().setTimeouts({ script: CALL_LIMIT_MS + 20_000 });
  const series = async (what: string, command: string, args: Record<string, unknown>) => {
    const times: number[] = [];
    let count = -1;
    let error: string | undefined;
    for (let r = 0; r < ROUNDS; r++) {
      const t = await timedCall(driver, command, args);
      times.push(t.ms);
      if (t.count !== undefined) count = t.count;
      error = t.error;
      if (!Number.isFinite(t.ms)) break;
    }
    figures.calls.push({ what, median: median(times), max: Math.max(...times), count, error });
    console.log(`${label}: ${what}: ${times.map(ms).join(", ")}${error ? ` (${error})` : ""}`);
  };
  for (const n of SIZES) await series(`get_transcript, ${n} segments`, "get_transcript", { dirName: sizeDir(n) });
  // The first listing reads every folder; the page's own (30) and the whole library at once after.
  await series(`list_recordings, first page of ${LIBRARY}`, "list_recordings", {});
  await series(`list_recordings, all ${LIBRARY} at once`, "list_recordings", { limit: LIBRARY });
  await series(`get_live_transcript, ${LIVE_LINES} lines (24 h)`, "get_live_transcript", { dirName: LIVE_DIR });
  // The log keeps its last 500 entries; each status check of the absent language model adds one.
  for (let i = 0; i < 520; i++) await invoke(driver, "check_ollama_status");
  await series("get_network_log, 500 entries", "get_network_log", {});

  // Clicks on the library items, newest first: the largest transcript is the top one of these.
  await waitFor("the fixtures listed", async () =>
    (await driver.executeScript<number>(`return document.querySelectorAll("[data-testid=library-list] .library-item-body").length;`)) >= 30,
  60_000);
  for (const n of [...SIZES].reverse()) {
    const times: number[] = [];
    for (let r = 0; r < ROUNDS; r++) {
      // Another recording in between, so that each click opens its detail afresh.
      const other = n === SIZES[0] ? SIZES[1] : SIZES[0];
      await clickToShown(driver, other);
      times.push(await clickToShown(driver, n));
    }
    figures.clicks.push({ what: `click to transcript shown, ${n} segments`, median: median(times), max: Math.max(...times) });
    console.log(`${label}: click to transcript shown, ${n} segments: ${times.map(ms).join(", ")}`);
  }
}

async function measureCaps(driver: WebDriver, home: string, figures: Figures, label: string): Promise<void> {
  await driver.manage().setTimeouts({ script: CALL_LIMIT_MS + 20_000 });
  const pid = processOf(home, "kivo");
  const cases: Array<[string, string, string]> = [
    [`get_transcript, ${tinySegments} tiny segments in ${(TRANSCRIPT_CAP_BYTES / MiB).toFixed(2)} MiB`, "get_transcript", TINY_DIR],
    [`get_live_transcript, ${tinyLiveLines} tiny lines in ${(LIVE_CAP_BYTES / MiB).toFixed(2)} MiB`, "get_live_transcript", TINY_LIVE_DIR],
  ];
  for (const [what, command, dir] of cases) {
    await sleep(3000);
    const before = rssMiB(pid);
    let peak = before;
    const sampler = setInterval(() => (peak = Math.max(peak, rssMiB(pid))), 20);
    const t = await timedCall(driver, command, { dirName: dir });
    clearInterval(sampler);
    // What the program keeps once the answer is in the page and a moment has passed.
    await sleep(5000);
    const after = rssMiB(pid);
    const web = rssMiB(processOf(home, "WebKitWebProces"));
    figures.caps.push({ what, ms: t.ms, before, peak, after, web, error: t.error });
    console.log(`${label}: ${what}: ${ms(t.ms)}, MiB ${before.toFixed(0)} / ${peak.toFixed(0)} / ${after.toFixed(0)}, web ${web.toFixed(0)}${t.error ? ` (${t.error})` : ""}`);
    if (!Number.isFinite(t.ms)) break; // the program is still at it: the next figure would be its
  }
}

async function measure(binary: string, label: string): Promise<Figures> {
  process.env.KIVO_BINARY = binary;
  const figures: Figures = { calls: [], clicks: [], caps: [] };
  {
    const kivo = await launch(`bench-long-answers-${label}`, { prepare: prepareSizes });
    await finishOnboarding(kivo.driver);
    await measureSizes(kivo.driver, figures, label);
    await kivo.stop();
  }
  {
    const kivo = await launch(`bench-long-answers-caps-${label}`, { prepare: prepareCaps });
    await finishOnboarding(kivo.driver);
    await measureCaps(kivo.driver, kivo.home, figures, label);
    await kivo.stop();
  }
  return figures;
}

function report(builds: Array<[string, Figures]>): string[] {
  const lines: string[] = [
    `long answers through the real bridge, in the page: median / max of ${ROUNDS} (the build before: of ${BASELINE_ROUNDS})`,
  ];
  const header = (first: string) => `  ${first.padEnd(52)}${builds.map(([l]) => l.padStart(24)).join("")}`;
  lines.push(header("invoke to value in the page"));
  builds[0][1].calls.forEach((c, i) => {
    const cells = builds.map(([, f]) => {
      const x = f.calls[i];
      return (x ? `${ms(x.median)} / ${ms(x.max)}` : "-").padStart(24);
    });
    lines.push(`  ${c.what.padEnd(52)}${cells.join("")}`);
  });
  lines.push(header("click in the library to first rows drawn"));
  builds[0][1].clicks.forEach((c, i) => {
    const cells = builds.map(([, f]) => {
      const x = f.clicks[i];
      return (x ? `${ms(x.median)} / ${ms(x.max)}` : "-").padStart(24);
    });
    lines.push(`  ${c.what.padEnd(52)}${cells.join("")}`);
  });
  lines.push("  files just under the caps: time; the program's memory before / peak / 5 s after; its web process after (MiB)");
  for (const [label, f] of builds) {
    for (const c of f.caps) {
      lines.push(
        `    ${label.padEnd(10)} ${c.what.padEnd(58)} ${ms(c.ms).padStart(10)}   ${c.before.toFixed(0)} / ${c.peak.toFixed(0)} / ${c.after.toFixed(0)}   web ${c.web.toFixed(0)}${c.error ? `   answered: ${c.error}` : ""}`,
      );
    }
  }
  return lines;
}

it("long answers reach the page", async () => {
  const builds: Array<[string, Figures]> = [];
  const baseline = process.env.KIVO_BENCH_BASELINE;
  const current = process.env.KIVO_BINARY!;
  if (baseline) {
    expect(statSync(baseline).isFile()).toBe(true);
    const rounds = ROUNDS;
    ROUNDS = BASELINE_ROUNDS;
    builds.push(["before", await measure(baseline, "before")]);
    ROUNDS = rounds;
  }
  builds.push([baseline ? "after" : "this build", await measure(current, "after")]);
  process.env.KIVO_BINARY = current;
  const lines = report(builds);
  console.log(lines.join("\n"));
  writeFileSync(join(process.env.KIVO_E2E_ARTIFACTS!, "bench-long-answers.txt"), lines.join("\n") + "\n");
  expect(builds[builds.length - 1][1].calls.length).toBeGreaterThan(0);
}, 4 * 3600_000);
