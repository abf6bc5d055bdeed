// The onboarding in the real program, with Ollama set up while it runs: the Linux flow (the
// download page, its terminal command, the wait), the promise of automatic summaries kept in
// config.json, and a home view that shows what it finds when the onboarding closes.
import { afterEach, describe, expect, it } from "vitest";
import { click, invoke, needs, text, useKivo, waitFor, type KivoSession } from "./kivo";
import { startFakeOllama, type FakeOllama } from "./ollama";

const launch = useKivo();
let ollama: FakeOllama | null = null;

afterEach(async () => {
  await ollama?.close();
  ollama = null;
});

// Whether the window shows `words` anywhere (rendered text only).
function shown(kivo: KivoSession, words: string): Promise<boolean> {
  return kivo.driver.executeScript<boolean>("return document.body.innerText.includes(arguments[0]);", words);
}

describe("the onboarding", () => {
  it("finds Ollama started meanwhile, turns automatic summaries on, and Home does not offer the set-up", async ({
    skip,
  }) => {
    ollama = await startFakeOllama();
    if (!ollama) skip("another program holds Ollama's port 127.0.0.1:11434");
    const kivo = await launch("onboarding-ollama");
    const { driver } = kivo;
    await needs(driver, skip, ["get_config", "update_config", "check_ollama_status", "list_audio_devices"]);

    await text(driver, "Welcome to Kivo");
    await click(driver, "Get Started");
    await text(driver, "Where should Kivo store recordings?");
    await click(driver, "Next");
    await text(driver, "Check your audio");
    await click(driver, "Next");
    await text(driver, "Step 1: Install Ollama");
    // Linux's flow: no installer, a page with a command to paste.
    expect(await shown(kivo, "nstaller")).toBe(false);
    expect(await shown(kivo, "one command to paste into a terminal")).toBe(true);
    await click(driver, "Open Download Page");
    await text(driver, "Waiting for Ollama to start...");
    expect(await shown(kivo, "Paste the command from the download page into a terminal and run it.")).toBe(true);

    // The user ran the command: the server comes up with a model, and the 3 s check finds it.
    ollama!.up(["phi3:mini"]);
    await text(driver, "AI summaries ready");
    // Offline, the transcription model is not there: the step does not call everything ready.
    await text(
      driver,
      "Summaries will be generated automatically after transcription, once transcription has what it needs.",
    );
    await click(driver, "Next");
    await text(driver, "Almost ready");
    await text(driver, "Ready");
    const checked = ollama!.answered("/api/tags");
    await click(driver, "Start using Kivo");
    await text(driver, "Dashboard");

    const config = await waitFor("config.json after onboarding", () => {
      const c = kivo.config();
      return c?.onboarding_complete === true ? c : undefined;
    });
    expect(config.auto_summarise).toBe(true);

    // Home asks again now that it is seen; its answer has reached the page once a later one has.
    await waitFor("Home's own Ollama check", () => ollama!.answered("/api/tags") > checked);
    expect(await invoke(driver, "check_ollama_status")).toEqual({ ok: { available: true, models: ["phi3:mini"] } });
    expect(await shown(kivo, "Set Up AI Summaries")).toBe(false);
    expect(await shown(kivo, "Download AI Model")).toBe(false);
  });
});
