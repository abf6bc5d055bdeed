// What the real window says after a failure: a newer failure is never hidden behind the state
// before it, and a try that fails again says so.
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { By, type WebDriver } from "selenium-webdriver";
import { describe, expect, it } from "vitest";
import {
  WAIT_MS,
  click,
  elementOf,
  elementsOf,
  finishOnboarding,
  located,
  needs,
  text,
  useKivo,
  waitFor,
  writeScriptedModel,
} from "./kivo";
import { startFakeOllama, type FakeOllama } from "./ollama";
import { givenUpSound, storedRecording, workWavs } from "./recordings";

const launch = useKivo();

// A tiny model gives whisper-cli's threads nothing to do but wait for each other: on a busy
// machine a run takes far longer than the call it transcribes.
const TRANSCRIBED_MS = 240_000;
const ENCODE_MS = 120_000;

async function openOnlyRecording(driver: WebDriver): Promise<void> {
  const item = await waitFor("the recording listed", async () => {
    const found = await elementsOf(driver, By.css("[data-testid=library-list] .library-item-body"));
    return found.length === 1 ? found[0] : undefined;
  });
  await item.click();
  await driver.wait(located(By.css("section[aria-label=Recording]")), WAIT_MS, "no detail");
}

async function openTab(driver: WebDriver, name: string): Promise<void> {
  await (
    await elementOf(driver, By.xpath(`//button[@role='tab' and starts-with(normalize-space(.), '${name}')]`))
  ).click();
}

function textContent(driver: WebDriver, css: string): Promise<string[]> {
  return driver.executeScript<string[]>(
    `return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.replace(/\\s+/g, " ").trim());`,
    css,
  );
}

describe("after a failure", () => {
  it(
    "says the second transcript's summary failed, above the first one's summary, which it says is of another transcript",
    async ({ skip }) => {
      const ollama: FakeOllama | null = await startFakeOllama();
      if (!ollama) return skip("another program keeps Ollama's port");
      try {
        ollama.up(["llama3.1:8b"]);
        const DIR = "2026-04-03_09-00-00_Zoom";
        let model = "";
        const kivo = await launch("second-transcript-summary-failed", {
          prepare(home) {
            const data = join(home, "data", "com.kivo.recorder");
            mkdirSync(join(data, "models"), { recursive: true });
            model = join(data, "models", "ggml-base.bin");
            writeScriptedModel(model, ["0:1.5:Let us ship on Friday."]);
            storedRecording(join(home, "Documents", "Kivo", "recordings"), DIR, "Zoom", { seconds: 3 });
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
        const folder = join(kivo.recordingsDir, DIR);
        // The start transcribes the recording, and the summary after it is written whole.
        await openOnlyRecording(driver);
        await text(driver, "Let us ship on Friday.", TRANSCRIBED_MS);
        await waitFor("the first summary written", () => existsSync(join(folder, "summary.txt")), TRANSCRIBED_MS);

        // The transcript can no longer be read; the next transcription hears other words, and the
        // summary after it is refused by the server.
        writeFileSync(join(folder, "transcript.json"), "{");
        writeScriptedModel(model, ["0:1.5:Let us ship on Monday."]);
        ollama.queue({ status: 500, body: JSON.stringify({ error: "model runner has unexpectedly stopped" }) });
        await driver.navigate().refresh();
        await openOnlyRecording(driver);
        await click(driver, "Transcribe");
        await text(driver, "Let us ship on Monday.", TRANSCRIBED_MS);
        await waitFor("the second summary failed", () => existsSync(join(folder, "summary-failed.txt")), TRANSCRIBED_MS);
        expect(ollama.answered("/api/generate")).toBe(2);

        await openTab(driver, "Summary");
        const told =
          "The automatic summary failed: Ollama could not write the summary: it answered with error 500. " +
          "Check that the model works in Ollama, then summarise again.";
        const alert = await waitFor("the newer failure said", async () => {
          const alerts = await textContent(driver, "section[aria-label=Recording] .summary-failure");
          return alerts.find((a) => a.startsWith(told));
        }).catch(async (e: Error) => {
          const shown = await textContent(driver, "section[aria-label=Recording] .recording-right");
          throw new Error(`${e.message}; the tab showed ${JSON.stringify(shown)}`);
        });
        expect(alert).toContain("Ollama said: model runner has unexpectedly stopped");
        expect(alert).toContain("The summary below is an older one.");
        expect(alert).not.toContain("{");
        // The older summary stays, said to be of another transcript than the one shown.
        await text(driver, "- The team agreed to ship on Friday.");
        await text(
          driver,
          "This summary was made from another transcript than the one shown. Summarise again to match this transcript.",
        );

        // Summarise again makes the summary of the transcript shown, and the notes go.
        await click(driver, "Summarise again");
        // While the summary is made the tab says so and shows no failure; the new summary is there
        // once the tab shows a summary again, without the failure.
        await waitFor("the new summary shown", async () => {
          const failures = await textContent(driver, "section[aria-label=Recording] .summary-failure");
          const shown = await textContent(driver, "section[aria-label=Recording] .summary-panel");
          const status = await textContent(driver, "section[aria-label=Recording] [role=status]");
          return failures.length === 0 && shown.length > 0 && !status.some((s) => s.includes("Generating summary"));
        });
        expect(ollama.answered("/api/generate")).toBe(3);
        expect(await elementsOf(driver, By.xpath("//*[contains(text(), 'made from another transcript')]"))).toEqual([]);
        expect(existsSync(join(folder, "summary-failed.txt"))).toBe(false);
      } finally {
        await ollama.close();
      }
    },
    TRANSCRIBED_MS * 3 + 120_000,
  );

  it("says a Try again that failed again just failed, and why", async ({ skip }) => {
    const dirName = "2026-01-09_14-00-00_Meet";
    let folder = "";
    const kivo = await launch("try-again-fails-again", {
      prepare(home) {
        // Sound the starts before gave up on, and a helper that still fails on it.
        folder = storedRecording(join(home, "Documents", "Kivo", "recordings"), dirName, "Meet");
        workWavs(folder);
        givenUpSound(folder);
        writeFileSync(join(home, "failing-ffmpeg"), "#!/bin/sh\necho 'Simulated helper failure' >&2\nexit 1\n", {
          mode: 0o755,
        });
      },
      env: (home) => ({ KIVO_FFMPEG: join(home, "failing-ffmpeg") }),
    });
    const { driver } = kivo;
    await needs(driver, skip, ["get_recording", "retry_unfinished_part"]);
    await finishOnboarding(driver);
    await openOnlyRecording(driver);
    await click(driver, "Try again");

    const said = await waitFor(
      "the failed try said",
      async () => {
        const alerts = await textContent(driver, "section[aria-label='Not finished'] [role=alert]");
        return alerts.find((a) => a.startsWith("Trying again did not finish the sound."));
      },
      ENCODE_MS,
    );
    expect(said).toContain("Simulated helper failure");
    // The card says what comes next, and the work files stay.
    const lines = await textContent(driver, "section[aria-label='Not finished'] p");
    expect(lines.some((l) => l.startsWith("The sound is not finished yet.") || l.startsWith("The sound could not be finished."))).toBe(true);
    for (const f of ["_recording_system.wav", "_recording_mic.wav"]) expect(existsSync(join(folder, f))).toBe(true);
  });

  it("shows a model that appears while Settings is open, and says which folder the default location is", async ({
    skip,
  }) => {
    const kivo = await launch("model-appears-in-settings");
    const { driver } = kivo;
    await needs(driver, skip, ["list_whisper_models", "default_models_dir"]);
    await finishOnboarding(driver);
    await click(driver, "Settings");
    const models = join(kivo.dataDir, "models");
    await text(driver, `Default (app data): ${models}`);
    const baseRow = "//li[@aria-label='base']";
    await driver.wait(located(By.xpath(`${baseRow}//button[normalize-space(.)='Download']`)), WAIT_MS, "no Download of base");

    // Put there by hand (or by a download of another start) while the view is open.
    mkdirSync(models, { recursive: true });
    writeFileSync(join(models, "ggml-base.bin"), Buffer.alloc(4096, 1));
    await driver.wait(located(By.xpath(`${baseRow}//*[normalize-space(.)='Installed']`)), WAIT_MS, "base not shown installed");
    expect(await elementsOf(driver, By.xpath(`${baseRow}//button[normalize-space(.)='Download']`))).toEqual([]);
  });
});
