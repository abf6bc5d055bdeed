// The meeting card in the real window, for meetings found on the real X display: a process
// under a meeting program's name (a copy of the fake browser of the detection tests) shows a
// window whose title runs long.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { chmodSync, copyFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { By, type WebDriver } from "selenium-webdriver";
import { afterEach, describe, expect, it } from "vitest";
import {
  click,
  clickClosing,
  elementOf,
  finishOnboarding,
  invoke,
  minimised,
  needs,
  switchState,
  text,
  useKivo,
  waitFor,
  WAIT_MS,
  xprop,
  xWindow,
} from "./kivo";

const launch = useKivo();

// A program that opens windows on command, run as `name`.
class WindowOwner {
  private lines: string[] = [];
  private waiting: ((line: string) => void) | null = null;
  private readonly dir = mkdtempSync(join(tmpdir(), "kivo-e2e-windows-"));
  private readonly child: ChildProcess;

  constructor(name: string) {
    const program = process.env.KIVO_FAKE_BROWSER;
    if (!program) throw new Error("KIVO_FAKE_BROWSER is not set (ctest sets it for the e2e test)");
    const copy = join(this.dir, name);
    copyFileSync(program, copy);
    chmodSync(copy, 0o755);
    this.child = spawn(copy, [], { stdio: ["pipe", "pipe", "inherit"] });
    let buffered = "";
    this.child.stdout!.on("data", (chunk: Buffer) => {
      buffered += chunk.toString("utf8");
      for (let eol; (eol = buffered.indexOf("\n")) >= 0; ) {
        this.lines.push(buffered.slice(0, eol));
        buffered = buffered.slice(eol + 1);
      }
      this.deliver();
    });
  }

  private deliver(): void {
    if (!this.waiting || this.lines.length === 0) return;
    const take = this.waiting;
    this.waiting = null;
    take(this.lines.shift()!);
  }

  private nextLine(): Promise<string> {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("the window program did not answer")), WAIT_MS);
      this.waiting = (line) => {
        clearTimeout(timer);
        resolve(line);
      };
      this.deliver();
    });
  }

  async ready(): Promise<void> {
    expect(await this.nextLine()).toBe("ready");
  }

  async openWindow(title: string): Promise<void> {
    this.child.stdin!.write(`window ${title}\n`);
    expect(await this.nextLine()).toBe("ok");
  }

  // Takes the microphone: a running recording stream of this process.
  async record(): Promise<void> {
    this.child.stdin!.write("record\n");
    expect(await this.nextLine()).toBe("ok");
  }

  async stop(): Promise<void> {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const ended = new Promise((resolve) => this.child.once("exit", resolve));
      this.child.stdin!.end();
      await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 5000))]);
      this.child.kill("SIGKILL");
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

interface CardLayout {
  card: { left: number; right: number };
  button: { left: number; right: number };
  page: number;
  titleTip: string | null;
  titleShown: number;
  titleWhole: number;
  overflow: string;
}

// Where the card of `app`'s meeting and its Record button lie, and how its title is shown.
function cardLayout(driver: WebDriver, app: string): Promise<CardLayout | null> {
  return driver.executeScript<CardLayout | null>(
    `const card = [...document.querySelectorAll(".meeting-card")]
       .find((c) => c.querySelector("strong")?.textContent === arguments[0] + " detected");
     if (!card) return null;
     const button = [...card.querySelectorAll("button")].find((b) => b.textContent.trim() === "Record");
     const title = card.querySelector(".meeting-title");
     if (!button || !title) return null;
     const box = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right }; };
     return {
       card: box(card), button: box(button), page: document.documentElement.clientWidth,
       titleTip: title.getAttribute("title"), titleShown: title.clientWidth, titleWhole: title.scrollWidth,
       overflow: getComputedStyle(title).textOverflow,
     };`,
    app,
  );
}

async function expectUsableCard(driver: WebDriver, app: string, title: string): Promise<void> {
  const layout = await waitFor(`the ${app} card`, () => cardLayout(driver, app), WAIT_MS);
  const where = JSON.stringify(layout);
  expect(layout.button.left, where).toBeGreaterThanOrEqual(layout.card.left);
  expect(layout.button.right, where).toBeLessThanOrEqual(layout.card.right);
  expect(layout.card.right, where).toBeLessThanOrEqual(layout.page);
  expect(layout.titleTip).toBe(title);
  expect(layout.overflow).toBe("ellipsis");
  expect(layout.titleWhole).toBeGreaterThan(layout.titleShown);
}

const owners: WindowOwner[] = [];
afterEach(async () => {
  for (const owner of owners.splice(0)) await owner.stop();
});

async function windowOf(name: string, title: string): Promise<WindowOwner> {
  const owner = new WindowOwner(name);
  owners.push(owner);
  await owner.ready();
  await owner.openWindow(title);
  return owner;
}

describe("the meeting card", () => {
  it("keeps its Record button inside it for a meeting window with a long title", async ({ skip }) => {
    const kivo = await launch("meetings-long-title");
    const { driver } = kivo;
    await needs(driver, skip, ["get_config", "detect_meetings"]);
    await finishOnboarding(driver);

    // Long, but within the 511 characters of a title that detection reads.
    const zoomTitle = `Zoom Meeting ${"x".repeat(480)}`;
    const zoom = await windowOf("zoom", zoomTitle);
    await expectUsableCard(driver, "Zoom", zoomTitle);
    await zoom.stop();
    await waitFor("the Zoom card gone", async () => (await cardLayout(driver, "Zoom")) === null);

    // A browser window titled with the meeting's address and its password.
    const link =
      "https://us02web.zoom.us/j/81234567890?pwd=" + "Qm9vdHN0cmFwU2VjcmV0UGFzc3dvcmRGb3JUaGVNZWV0aW5n".repeat(4);
    const browserTitle = `${link} - Mozilla Firefox`;
    await windowOf("firefox", browserTitle);
    await expectUsableCard(driver, "Zoom", browserTitle);
  });

  it("shows the control characters of a meeting window's title as spaces", async ({ skip }) => {
    const kivo = await launch("meetings-control-characters");
    const { driver } = kivo;
    await needs(driver, skip, ["get_config", "detect_meetings"]);
    await finishOnboarding(driver);

    await windowOf("zoom", "Zoom Meeting\tWeekly\u0001sync\u001b \u00e9t\u00e9");
    const shown = await waitFor(
      "the Zoom card's title",
      () =>
        driver.executeScript<{ text: string; tip: string | null } | null>(
          `const card = [...document.querySelectorAll(".meeting-card")]
             .find((c) => c.querySelector("strong")?.textContent === "Zoom detected");
           const title = card?.querySelector(".meeting-title");
           return title ? { text: title.textContent, tip: title.getAttribute("title") } : null;`,
        ),
      WAIT_MS,
    );
    const want = "Zoom Meeting Weekly sync  \u00e9t\u00e9";
    expect(shown).toEqual({ text: want, tip: want });
  });

  it("is not shown for a meeting on the screen while detection is switched off", async ({ skip }) => {
    const kivo = await launch("meetings-detection-off");
    const { driver } = kivo;
    await needs(driver, skip, ["get_config", "update_config", "detect_meetings"]);
    await finishOnboarding(driver);

    await windowOf("zoom", "Zoom Meeting");
    await waitFor("the Zoom card", async () => (await cardTitle(driver, "Zoom")) === "Zoom Meeting", WAIT_MS);

    const detect = async () => {
      await click(driver, "Settings");
      const toggle = await elementOf(driver, By.xpath("//button[@role='switch' and @aria-label='Detect meetings']"));
      await driver.executeScript(`arguments[0].scrollIntoView({ block: "center" });`, toggle);
      await toggle.click();
    };
    await detect();
    await waitFor("detection off in config.json", () => kivo.config()?.detection_enabled === false);
    await waitFor("the switch off", async () => (await switchState(driver, "Detect meetings")) === "false");
    await click(driver, "Home");
    await text(driver, "Meeting detection is off");
    await waitFor("the Zoom card gone", async () => (await cardTitle(driver, "Zoom")) === null, WAIT_MS);
    // The command the page would ask answers no meeting too.
    expect(await invoke(driver, "detect_meetings")).toEqual({ ok: [] });

    await detect();
    await waitFor("detection on in config.json", () => kivo.config()?.detection_enabled === true);
    await click(driver, "Home");
    await text(driver, "Monitoring for meetings");
    await waitFor("the Zoom card back", async () => (await cardTitle(driver, "Zoom")) === "Zoom Meeting", WAIT_MS);
  });
});

describe("a meeting during a recording", () => {
  it("is told once and on Home, and the main window stays where the user left it", async ({ skip }) => {
    const kivo = await launch("meeting-during-recording");
    const { driver } = kivo;
    await needs(driver, skip, ["get_config", "detect_meetings", "get_recording_state"]);
    await finishOnboarding(driver);
    const main = await driver.getWindowHandle();
    const mainX = await waitFor("the main X window", () => xWindow("Kivo"));

    // The user records by hand and turns to the call: the main window goes down, the bar up.
    await click(driver, "Record");
    await waitFor("main minimised", () => minimised(mainX));
    const before = notificationsShown();
    const meet = await windowOf("firefox", "Meet - abc-defg-hij \u2014 Mozilla Firefox");
    await meet.record();

    // The monitor's pass (every 15 s) announces it, and Home shows its card, saying what to do
    // to record it.
    const card = await waitFor(
      "the Google Meet card",
      () =>
        driver.executeScript<string | null>(
          `const card = [...document.querySelectorAll(".meeting-card")]
             .find((c) => c.querySelector("strong")?.textContent === "Google Meet detected");
           return card ? card.textContent : null;`,
        ),
      45_000,
    );
    expect(card).toContain("Stop the recording under way to record this meeting.");
    // One notification: the back end's. The page asks for the meetings only after the event it
    // used to notify on, so its notice would have reached the daemon before the card showed.
    expect(notificationsShown() - before).toBe(1);
    // The main window was not brought up over the call, nor made the active one.
    expect(minimised(mainX)).toBe(true);
    expect(xprop(["-root", "_NET_ACTIVE_WINDOW"]).match(/0x[0-9a-f]+/)?.[0]).not.toBe(mainX);

    // Stopped from the bar, the window comes back as it does after any recording.
    const bar = (await driver.getAllWindowHandles()).find((h) => h !== main)!;
    await driver.switchTo().window(bar);
    await clickClosing(driver, "Stop recording");
    await driver.switchTo().window(main);
    await waitFor("main back", () => !minimised(mainX));
    await waitFor("idle", async () => {
      const answer = await invoke(driver, "get_recording_state");
      return (answer.ok as { state?: string } | undefined)?.state === "idle";
    });
  });
});

// How many notifications the desktop's notification daemon has been given: on screen, waiting
// and closed.
function notificationsShown(): number {
  const count = (what: string) =>
    Number(spawnSync("dunstctl", ["count", what], { encoding: "utf8", timeout: 10_000 }).stdout?.trim() || "0");
  return count("displayed") + count("waiting") + count("history");
}

// The title shown on the card of `app`'s meeting; null while there is no such card.
function cardTitle(driver: WebDriver, app: string): Promise<string | null> {
  return driver.executeScript<string | null>(
    `const card = [...document.querySelectorAll(".meeting-card")]
       .find((c) => c.querySelector("strong")?.textContent === arguments[0] + " detected");
     return card ? (card.querySelector(".meeting-title")?.textContent ?? "") : null;`,
    app,
  );
}