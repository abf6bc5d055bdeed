// After a call the program transcribes it as a user who ran `make run` has it: the real
// build/bin/kivo, with no folder of the build on its search path, finds the whisper-cli the build
// put beside it and runs it on the model where the settings point (a scripted one, whose words
// do not depend on the audio).
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import {
  click,
  clickClosing,
  finishOnboarding,
  invoke,
  playTone,
  SOURCE_DIR,
  textsAt,
  useKivo,
  userPath,
  waitFor,
  xWindow,
} from "./kivo";

const launch = useKivo();

// Writes a whisper model whose transcript is `segments` ("start:end:words"), with the test
// tool on Debian's python3 (numpy).
function scriptedModel(file: string, segments: string[]): void {
  const tool = join(SOURCE_DIR, "app", "tests", "transcription", "tools", "make_whisper_model.py");
  const run = spawnSync("sh", ["-c", 'exec "$(command -p -v python3)" "$@"', "python3", tool, file, "en", ...segments], {
    encoding: "utf8",
    timeout: 120_000,
  });
  if (run.status !== 0) throw new Error(`the scripted model was not written: ${run.stderr || run.error}`);
}

interface Transcript {
  segments: { start: number; end: number; text: string; speaker: string | null }[];
  language: string | null;
}

// A tiny model gives whisper-cli's threads nothing to do but wait for each other: on a busy
// machine a run takes far longer than the call it transcribes.
const TRANSCRIBED_MS = 240_000;

describe("the post-call transcript", () => {
  it(
    "is written after Stop by the whisper-cli beside the program",
    async () => {
      const binary = process.env.KIVO_BINARY!;
      const onPath = userPath(binary)
        .split(":")
        .filter((dir) => existsSync(join(dir, "whisper-cli")));
      expect(onPath, "a whisper-cli on the search path would hide the one beside the program").toEqual([]);

      const kivo = await launch("post-call-transcript", {
        prepare(home) {
          // No models folder is set, so the settings point into the application data folder.
          const models = join(home, "data", "com.kivo.recorder", "models");
          mkdirSync(models, { recursive: true });
          scriptedModel(join(models, "ggml-base.bin"), ["0:1.5:Thanks for joining.", "1.5:3:Let us begin."]);
        },
      });
      const { driver } = kivo;
      await finishOnboarding(driver);
      expect(await invoke(driver, "get_transcription_capabilities")).toEqual({
        ok: expect.objectContaining({ whisper_available: true }),
      });

      // Sound on both tracks, so that neither is skipped as silent.
      const remote = playTone(process.env.KIVO_TEST_SPEAKER!, 440);
      const you = playTone(process.env.KIVO_TEST_MIC_FEED!, 660);
      try {
        const main = await driver.getWindowHandle();
        await click(driver, "Record");
        await waitFor("the bar's X window", () => xWindow("Kivo Recording"));
        const bar = await waitFor("the bar's handle", async () =>
          (await driver.getAllWindowHandles()).find((h) => h !== main),
        );
        await driver.switchTo().window(bar);
        // A few seconds of the call, as the bar's clock counts them.
        await waitFor("three seconds on the bar's clock", async () => {
          const [clock] = await textsAt(driver, ".clock");
          const [minutes, seconds] = clock ? clock.split(":").map(Number) : [0, 0];
          return minutes * 60 + seconds >= 3;
        });
        await clickClosing(driver, "Stop recording");
        await driver.switchTo().window(main);
      } finally {
        await remote.stop();
        await you.stop();
      }

      const [folder] = await waitFor("the recording folder", () => {
        const found = existsSync(kivo.recordingsDir) ? readdirSync(kivo.recordingsDir) : [];
        return found.length === 1 ? found : undefined;
      });
      const dir = join(kivo.recordingsDir, folder);
      // The last step of a transcription marks it complete in metadata.json.
      const metadata = await waitFor(
        "the transcription marked complete",
        () => {
          const file = join(dir, "metadata.json");
          const m = existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : undefined;
          if (m?.transcription?.status === "failed") throw new Error("the transcription failed (see its kivo.log)");
          return m?.transcription?.status === "complete" && m;
        },
        TRANSCRIBED_MS,
      );
      const transcript = JSON.parse(readFileSync(join(dir, "transcript.json"), "utf8")) as Transcript;
      expect(transcript.language).toBe("en");
      expect(transcript.segments.length).toBeGreaterThan(0);
      for (const segment of transcript.segments) expect(["you", "remote"]).toContain(segment.speaker);
      expect(transcript.segments.map((s) => s.text).join(" ")).toContain("Thanks for joining.");
      expect(readFileSync(join(dir, "transcript.txt"), "utf8")).toContain("Let us begin.");
      expect(metadata.transcription.language).toBe("en");
    },
    TRANSCRIBED_MS + 120_000,
  );
});
