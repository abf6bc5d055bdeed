// The main page and the recording bar in the real program: onboarding into the home view, and a
// recording started from home and stopped from the bar.
import { spawnSync } from "node:child_process";
import { existsSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { By } from "selenium-webdriver";
import { describe, expect, it } from "vitest";
import {
  click,
  clickClosing,
  countOf,
  elementOf,
  finishOnboarding,
  invoke,
  located,
  minimised,
  needs,
  sleep,
  text,
  useKivo,
  waitFor,
  xWindow,
  xprop,
} from "./kivo";
import { closeWindow } from "./x11";

const launch = useKivo();

// The size of an X window as the display has it.
function xSize(id: string): { width: number; height: number } {
  const info = spawnSync("xwininfo", ["-id", id], { encoding: "utf8", timeout: 10_000 }).stdout ?? "";
  return {
    width: Number(/Width: (\d+)/.exec(info)?.[1] ?? 0),
    height: Number(/Height: (\d+)/.exec(info)?.[1] ?? 0),
  };
}

describe("the kivo window", () => {
  it("shows the pages built into the program and answers them through its bridge", async () => {
    const kivo = await launch("embedded-page");
    const { driver } = kivo;
    expect(await driver.getCurrentUrl()).toBe("kivo://app/index.html");
    expect(await driver.getTitle()).toBe("Kivo");
    // Scripts, styles and images come from the table too: hashed names on our scheme.
    const script = await elementOf(driver, By.css("script[type=module]")).getAttribute("src");
    expect(script).toMatch(/^kivo:\/\/app\/assets\/main-[A-Za-z0-9_-]{8}\.js$/);
    const styles = await elementOf(driver, By.css("link[rel=stylesheet]")).getAttribute("href");
    expect(styles).toMatch(/^kivo:\/\/app\/assets\/styles-[A-Za-z0-9_-]{8}\.css$/);
    const wordmark = await driver.wait(
      located(By.css("img[src$='kivo-wordmark.svg']")),
      20_000,
    );
    await waitFor("the wordmark drawn", () =>
      driver.executeScript<boolean>(
        "return arguments[0].complete && arguments[0].naturalWidth > 0",
        wordmark,
      ),
    );
    // The real command table behind the real bridge: an answer, and the exact rejection text.
    expect(await invoke(driver, "get_network_log")).toEqual({ ok: expect.any(Array) });
    expect(await invoke(driver, "no_such_command")).toEqual({
      error: "Command no_such_command not found",
    });
  });

  it("runs beside another automated instance and ends when its window is closed", async () => {
    const kivo = await launch("two-instances");
    const other = await launch("two-instances-other");
    try {
      expect(await other.driver.getTitle()).toBe("Kivo");
      const windows = (xprop(["-root", "_NET_CLIENT_LIST"]).match(/0x[0-9a-f]+/g) ?? []).filter((id) =>
        xprop(["-id", id, "_NET_WM_NAME"]).includes('= "Kivo"'),
      );
      expect(windows).toHaveLength(2);
      const pids = windows.map((id) => Number(/= (\d+)/.exec(xprop(["-id", id, "_NET_WM_PID"]))?.[1]));
      expect(new Set(pids).size).toBe(2);

      // Closing a window through the driver destroys it; the main one takes its program along.
      await kivo.driver.close();
      const gone = await waitFor("one program ended", () => pids.find((pid) => !existsSync(`/proc/${pid}`)));
      expect(pids.filter((pid) => existsSync(`/proc/${pid}`))).toEqual(pids.filter((pid) => pid !== gone));
      expect(await other.driver.getTitle()).toBe("Kivo");
    } finally {
      await other.stop();
    }
  });

  it("stores what onboarding chose", async ({ skip }) => {
    const kivo = await launch("onboarding");
    const { driver } = kivo;
    await needs(driver, skip, ["get_config", "list_audio_devices"]);
    const mic = process.env.KIVO_TEST_MIC!;
    await finishOnboarding(driver, mic);
    const config = await waitFor("config.json with onboarding_complete", () => {
      const c = kivo.config();
      return c?.onboarding_complete === true ? c : undefined;
    });
    expect(config.system_device_id).toBeNull();
    expect(config.mic_device_id).toBe(mic);

    // A second start goes straight to the home view.
    await driver.navigate().refresh();
    await text(driver, "Dashboard");
    expect(await countOf(driver, By.xpath("//*[text()='Welcome to Kivo']"))).toBe(0);
  });

  it("records from home into the bar and stops from the bar", async ({ skip }) => {
    const kivo = await launch("record-and-stop");
    const { driver } = kivo;
    await needs(driver, skip, [
      "get_config",
      "list_audio_devices",
      "get_recording_state",
      "list_recordings",
    ]);
    await finishOnboarding(driver);
    const main = await driver.getWindowHandle();
    const mainX = await waitFor("the main X window", () => xWindow("Kivo"));

    await click(driver, "Record");
    const handles = await waitFor("a second window for the bar", async () => {
      const all = await driver.getAllWindowHandles();
      return all.length === 2 ? all : undefined;
    });
    const barX = await waitFor("the bar's X window", () => xWindow("Kivo Recording"));
    await waitFor("main minimised", () => minimised(mainX));
    // Above the others, off the taskbar and the pager.
    const state = xprop(["-id", barX, "_NET_WM_STATE"]);
    expect(state).toContain("_NET_WM_STATE_ABOVE");
    expect(state).toContain("_NET_WM_STATE_SKIP_TASKBAR");

    await driver.switchTo().window(handles.find((h) => h !== main)!);
    expect(await driver.getCurrentUrl()).toBe("kivo://app/recording-bar.html");
    await text(driver, "REC");
    // The window takes the size of the bar: the card, then the pill, then the card again.
    // The card is drawn in full once the live set-up has answered (a line says why no live text
    // comes): the window is measured once it has the card's drawn size.
    const drawn = () =>
      driver.executeScript<{ width: number; height: number }>(`
        const rect = document.querySelector(".bar-page").getBoundingClientRect();
        return { width: Math.ceil(rect.width), height: Math.ceil(rect.height) };`);
    await text(driver, "No live transcript: the live speech model is not downloaded yet (Settings).");
    const card = await waitFor("the window around the card", async () => {
      const [size, shown] = [xSize(barX), await drawn()];
      return size.width === 360 && size.width === shown.width && size.height === shown.height ? size : undefined;
    });
    await click(driver, "Collapse");
    await waitFor("the window around the pill", () => {
      const { width, height } = xSize(barX);
      return width < 250 && height < 70;
    });
    const pill = await elementOf(driver, By.css(".bar-page")).getRect();
    expect(xSize(barX)).toEqual({ width: Math.ceil(pill.width), height: Math.ceil(pill.height) });
    await elementOf(driver, By.css(".pill .clock")).click();
    await waitFor("the window around the card again", () => {
      const { width, height } = xSize(barX);
      return width === card.width && height === card.height;
    });
    await sleep(2000); // some sound in both tracks
    await clickClosing(driver, "Stop recording");

    await driver.switchTo().window(main);
    await driver.wait(
      async () => (await driver.getAllWindowHandles()).length === 1,
      20_000,
      "the bar stays open",
    );
    expect(xWindow("Kivo Recording")).toBeUndefined();
    await waitFor("main back", () => !minimised(mainX));
    // The statistics count the new recording once its encoding has ended.
    await driver.wait(
      located(
        By.xpath("//span[text()='Total']/following-sibling::strong[text()='1']"),
      ),
      60_000,
      "the library never showed the recording",
    );
    // Both tracks were encoded from the virtual devices.
    const [folder] = await waitFor("the recording folder", () => {
      const found = existsSync(kivo.recordingsDir) ? readdirSync(kivo.recordingsDir) : [];
      return found.length === 1 ? found : undefined;
    });
    await waitFor("both tracks encoded", () =>
      ["audio_system.m4a", "audio_mic.m4a"].every((f) => {
        const file = join(kivo.recordingsDir, folder, f);
        return existsSync(file) && statSync(file).size > 0;
      }),
      60_000,
    );
  });

  it("keeps recording when the window manager closes the bar, and stops from home", async ({ skip }) => {
    const kivo = await launch("bar-closed-by-window-manager");
    const { driver } = kivo;
    await needs(driver, skip, ["get_config", "list_audio_devices", "get_recording_state"]);
    await finishOnboarding(driver);
    const main = await driver.getWindowHandle();
    const mainX = await waitFor("the main X window", () => xWindow("Kivo"));
    await click(driver, "Record");
    const barX = await waitFor("the bar's X window", () => xWindow("Kivo Recording"));
    await waitFor("main minimised", () => minimised(mainX));

    // Alt+F4 on the bar: the window manager sends it WM_DELETE_WINDOW.
    await closeWindow(barX);
    await waitFor("the bar gone", () => xWindow("Kivo Recording") === undefined);
    await waitFor("main back", () => !minimised(mainX));
    await driver.switchTo().window(main);
    expect(await driver.getAllWindowHandles()).toEqual([main]);
    const state = await invoke(driver, "get_recording_state");
    expect((state.ok as { state: string }).state).toBe("recording");
    // A second of state updates to the bar that is gone, then the stop from home.
    await sleep(1500);
    await click(driver, "Stop recording");
    await waitFor("the recorder idle", async () => {
      const now = await invoke(driver, "get_recording_state");
      return (now.ok as { state: string } | undefined)?.state === "idle";
    });
    expect(xWindow("Kivo Recording")).toBeUndefined();
    expect(minimised(mainX)).toBe(false);
  });
});
