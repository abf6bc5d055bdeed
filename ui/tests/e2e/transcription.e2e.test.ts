// After a call the program transcribes it as a user who ran `make run` has it: the real
// build/bin/kivo, with no folder of the build on its search path, finds the whisper-cli the build
// put beside it and runs it on the model where the settings point (a scripted one, whose words
// do not depend on the audio).
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { By } from "selenium-webdriver";
import { describe, expect, it } from "vitest";
import {
  SOURCE_DIR,
  click,
  clickClosing,
  elementOf,
  elementsOf,
  finishOnboarding,
  invoke,
  playTone,
  text,
  textsAt,
  useKivo,
  userPath,
  waitFor,
  xWindow,
} from "./kivo";
import { startFakeOllama, SUMMARY_REPLY, type FakeOllama } from "./ollama";
import { storedRecording } from "./recordings";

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

  it(
    "says a transcript that cannot be read cannot, keeps it, and Transcribe makes a new one beside it",
    async () => {
      const DIR = "2026-04-02_10-00-00_Zoom";
      // A transcript.json that begins with a byte-order mark: no JSON reader takes it.
      const unreadable = Buffer.concat([
        Buffer.from([0xef, 0xbb, 0xbf]),
        Buffer.from(JSON.stringify({ segments: [{ start: 0, end: 1, text: "kept", speaker: "you" }], language: "en", model: "base" })),
      ]);
      const kivo = await launch("unreadable-transcript", {
        prepare(home) {
          const models = join(home, "data", "com.kivo.recorder", "models");
          mkdirSync(models, { recursive: true });
          scriptedModel(join(models, "ggml-base.bin"), ["0:1.5:A new transcript."]);
          const folder = storedRecording(join(home, "Documents", "Kivo", "recordings"), DIR, "Zoom", {
            seconds: 3,
            transcript: "replaced below",
          });
          writeFileSync(join(folder, "transcript.json"), unreadable);
        },
      });
      const { driver } = kivo;
      await finishOnboarding(driver);
      const folder = join(kivo.recordingsDir, DIR);

      const item = await waitFor("the recording listed", async () => {
        const found = await elementsOf(driver, By.css("[data-testid=library-list] .library-item-body"));
        return found.length === 1 ? found[0] : undefined;
      });
      await item.click();
      const said = await waitFor("the reason shown", async () =>
        (await textsAt(driver, "section[aria-label=Recording] [role=alert]")).find((t) =>
          t.startsWith("The transcript cannot be read: "),
        ),
      );
      expect(said.length).toBeGreaterThan("The transcript cannot be read: ".length);
      expect(readFileSync(join(folder, "transcript.json"))).toEqual(unreadable);

      await click(driver, "Transcribe");
      await text(driver, "A new transcript.", TRANSCRIBED_MS);
      const transcript = JSON.parse(readFileSync(join(folder, "transcript.json"), "utf8")) as Transcript;
      expect(transcript.segments.map((s) => s.text).join(" ")).toContain("A new transcript.");
      // The file that could not be read is kept as it was, beside the new one.
      expect(readFileSync(join(folder, "transcript.json.invalid"))).toEqual(unreadable);
      expect(await textsAt(driver, "section[aria-label=Recording] [role=alert]")).toEqual([]);
    },
    TRANSCRIBED_MS + 120_000,
  );

  it(
    "says on the Summary tab that the automatic summary failed, and why, and Summarise tries again",
    async ({ skip }) => {
      const ollama: FakeOllama | null = await startFakeOllama();
      if (!ollama) return skip("another program keeps Ollama's port");
      try {
        ollama.up(["llama3.1:8b"]);
        // The automatic summary's answer is cut off mid-way; the next one comes whole.
        ollama.queue({ dropAfter: 40 });
        const DIR = "2026-04-02_11-00-00_Zoom";
        const kivo = await launch("auto-summary-failed", {
          prepare(home) {
            const data = join(home, "data", "com.kivo.recorder");
            const models = join(data, "models");
            mkdirSync(models, { recursive: true });
            scriptedModel(join(models, "ggml-base.bin"), ["0:1.5:Let us ship on Friday."]);
            storedRecording(join(home, "Documents", "Kivo", "recordings"), DIR, "Zoom", { seconds: 3 });
            // On from the start: the start transcribes the recording at once, and the setting is
            // read when its transcript is done, which on a busy machine may come before the
            // onboarding is through.
            writeFileSync(
              join(data, "config.json"),
              JSON.stringify({
                storage_dir: join(home, "Documents", "Kivo"),
                launch_on_startup: true,
                auto_record: false,
                calendar_sync_interval_secs: 300,
                auto_summarise: true,
              }),
            );
          },
        });
        const { driver } = kivo;
        await finishOnboarding(driver);
        expect(kivo.config()?.auto_summarise).toBe(true);

        const item = await waitFor("the recording listed", async () => {
          const found = await elementsOf(driver, By.css("[data-testid=library-list] .library-item-body"));
          return found.length === 1 ? found[0] : undefined;
        });
        await item.click();
        // A recording never transcribed is transcribed at the start, the model being there.
        await text(driver, "Let us ship on Friday.", TRANSCRIBED_MS);
        await waitFor("the automatic summary asked for", () => ollama.answered("/api/generate") === 1, TRANSCRIBED_MS);

        await (await elementOf(driver, By.xpath("//button[@role='tab' and starts-with(normalize-space(.), 'Summary')]"))).click();
        const failed =
          "The automatic summary failed: The connection to Ollama was lost before its answer was complete. Try again.";
        await waitFor("the failure said", async () =>
          (await textsAt(driver, "section[aria-label=Recording] [role=alert]")).includes(failed),
        ).catch(async (e: Error) => {
          // What the tab showed instead tells a page that missed the failure from one that hid it.
          const shown = await textsAt(driver, "section[aria-label=Recording] .recording-right");
          const failure = existsSync(join(kivo.recordingsDir, DIR, "summary-failed.txt"));
          throw new Error(`${e.message}; the tab showed ${JSON.stringify(shown)}; summary-failed.txt kept: ${failure}`);
        });
        expect(existsSync(join(kivo.recordingsDir, DIR, "summary.txt"))).toBe(false);

        await click(driver, "Summarise");
        await text(driver, "- The team agreed to ship on Friday.");
        expect(ollama.answered("/api/generate")).toBe(2);
        expect(await elementsOf(driver, By.xpath(`//*[normalize-space(text())='${failed}']`))).toEqual([]);
        expect(readFileSync(join(kivo.recordingsDir, DIR, "summary.txt"), "utf8")).toContain(SUMMARY_REPLY.split("\n")[1]);
      } finally {
        await ollama.close();
      }
    },
    TRANSCRIBED_MS + 120_000,
  );
});
