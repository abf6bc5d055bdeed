// A recording whose program is killed in the middle: what its work files hold on the disk, and
// what the next start makes of them.
import { spawnSync } from "node:child_process";
import { existsSync, readdirSync, statSync } from "node:fs";
import { basename, join } from "node:path";
import { describe, expect, it } from "vitest";
import {
  click,
  finishOnboarding,
  invoke,
  needs,
  playTone,
  text,
  useKivo,
  waitFor,
} from "./kivo";

const launch = useKivo();

// Encoding two tracks on a loaded machine takes a while.
const ENCODE_MS = 120_000;

// The writer brings the work files up to date every half second, so a kill loses about the last
// second; half a second more for a loaded machine. The kill comes between the passes of a writer
// that passed every 5 s, which would lose 3 s.
const KILL_AFTER_S = 8;
const KILL_LOSES_AT_MOST_S = 1.5;

// The length of a media file in seconds, as ffprobe reads it.
function duration(file: string): number {
  const probe = spawnSync(
    "ffprobe",
    ["-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1", file],
    { encoding: "utf8", timeout: 30_000 },
  );
  return Number(probe.stdout.trim());
}

// The loudest sample of `length` seconds from `start` of a media file, in dB.
function loudest(file: string, start: number, length: number): number {
  const run = spawnSync(
    process.env.KIVO_FFMPEG ?? "ffmpeg",
    ["-hide_banner", "-ss", String(start), "-t", String(length), "-i", file, "-af", "volumedetect", "-f", "null", "-"],
    { encoding: "utf8", timeout: 30_000 },
  );
  const m = /max_volume: (-?[\d.]+) dB/.exec(run.stderr ?? "");
  return m ? Number(m[1]) : -200;
}

describe("a recording whose program is killed", () => {
  it("keeps all but about the last second of each track, which the next start finishes", async ({ skip }) => {
    let recorded = 0;
    const first = await launch("killed-while-recording", { keepHome: true });
    await needs(first.driver, skip, ["get_config", "get_recording_state", "list_recordings"]);
    await finishOnboarding(first.driver);

    // Both sides of the call speak the whole time.
    const tones = [playTone(process.env.KIVO_TEST_SPEAKER!, 440), playTone(process.env.KIVO_TEST_MIC_FEED!, 660)];
    try {
      const main = await first.driver.getWindowHandle();
      await click(first.driver, "Record");
      const bar = await waitFor("the recording bar", async () =>
        (await first.driver.getAllWindowHandles()).find((h) => h !== main),
      );
      await first.driver.switchTo().window(bar);
      await text(first.driver, "REC");
      // The recorder's own count, read last before the kill: at least what the kill cut short.
      await waitFor(
        `${KILL_AFTER_S} seconds recorded`,
        async () => {
          const { ok } = await invoke(first.driver, "get_recording_state");
          recorded = (ok as { elapsed_seconds?: number } | undefined)?.elapsed_seconds ?? 0;
          return recorded >= KILL_AFTER_S;
        },
        60_000,
      );
      await first.kill();
    } finally {
      await Promise.all(tones.map((t) => t.stop()));
    }
    await first.stop();

    const [folder] = readdirSync(first.recordingsDir);
    const dir = join(first.recordingsDir, folder);
    const systemWav = join(dir, "_recording_system.wav");
    const micWav = join(dir, "_recording_mic.wav");
    // Only the work files hold the call.
    expect(existsSync(systemWav) && existsSync(micWav)).toBe(true);
    expect(existsSync(join(dir, "audio_system.m4a"))).toBe(false);

    // The next start finds them and encodes them; a WAV goes once its track holds all of it.
    const second = await launch("killed-while-recording-restarted", { home: first.home });
    const tracks = ["audio_system.m4a", "audio_mic.m4a"].map((f) => join(dir, f));
    await waitFor(
      "both tracks recovered",
      () =>
        tracks.every((t) => existsSync(t) && statSync(t).size > 0) && !existsSync(systemWav) && !existsSync(micWav),
      ENCODE_MS,
    );
    expect(second.pid()).toBeDefined();
    for (const track of tracks) {
      const seconds = duration(track);
      console.log(
        `[figures] ${basename(track)}: ${seconds.toFixed(2)} s kept of a recording killed ${recorded.toFixed(2)} s in`,
      );
      expect(seconds, track).toBeGreaterThanOrEqual(recorded - KILL_LOSES_AT_MOST_S);
      // The tone is there up to the last second kept, not silence standing in for it.
      expect(loudest(track, seconds - 2, 1), `${track} a second before its last`).toBeGreaterThan(-40);
      expect(loudest(track, seconds - 1, 1), `${track} in its last second`).toBeGreaterThan(-40);
    }
  });
});
