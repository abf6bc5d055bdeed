// The settings view in the real program: changes made there reach config.json and nothing else
// in it moves.
import { By, type WebDriver } from "selenium-webdriver";
import { describe, expect, it } from "vitest";
import {
  WAIT_MS,
  click,
  countOf,
  elementOf,
  elementsOf,
  finishOnboarding,
  located,
  needs,
  switchState,
  text,
  useKivo,
  waitFor,
} from "./kivo";

const launch = useKivo();

function section(name: string): string {
  return `//section[@aria-label='${name}']`;
}

async function openSettings(driver: WebDriver): Promise<void> {
  await click(driver, "Settings");
  await text(driver, "Settings");
  await driver.wait(located(By.xpath(section("Audio Devices"))), WAIT_MS, "no Audio Devices section");
}

describe("the settings view", () => {
  it("writes a switch and a device choice into config.json and keeps every other key", async ({ skip }) => {
    const kivo = await launch("settings-write");
    const { driver } = kivo;
    await needs(driver, skip, ["get_config", "update_config", "list_audio_devices"]);
    await finishOnboarding(driver);
    const before = await waitFor("config.json after onboarding", () => {
      const c = kivo.config();
      return c?.onboarding_complete === true ? c : undefined;
    });
    expect(before.screen_record_default ?? false).toBe(false);
    expect(before.mic_device_id ?? null).toBeNull();

    await openSettings(driver);
    // The section shows what it read before it takes a click.
    await waitFor("the switch read from the settings", async () =>
      (await switchState(driver, "Record screen by default")) === "false",
    );
    const mic = process.env.KIVO_TEST_MIC!;
    const option = await driver.wait(
      located(
        By.xpath(`${section("Audio Devices")}//label[text()='Microphone']/following-sibling::select/option[@value='${mic}']`),
      ),
      WAIT_MS,
      `no microphone ${mic}`,
    );
    // One right after the other: the second write must not undo the first.
    await (await elementOf(driver, By.xpath("//button[@role='switch' and @aria-label='Record screen by default']"))).click();
    await option.click();

    const after = await waitFor("both changes in config.json", () => {
      const c = kivo.config();
      return c?.screen_record_default === true && c?.mic_device_id === mic ? c : undefined;
    });
    expect(after).toEqual({ ...before, screen_record_default: true, mic_device_id: mic });

    // A later visit reads them back.
    await click(driver, "Home");
    await text(driver, "Dashboard");
    await openSettings(driver);
    await waitFor("the switch shown on", async () => (await switchState(driver, "Record screen by default")) === "true");
    // The select as drawn at each look: the one found first may be redrawn once the devices load.
    await waitFor("the microphone shown", () =>
      driver.executeScript<boolean>(
        `const s = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)
           .singleNodeValue;
         return !!s && s.value === arguments[1];`,
        `${section("Audio Devices")}//label[text()='Microphone']/following-sibling::select`,
        mic,
      ),
    );
    expect(kivo.config()).toEqual(after);
  });

  it("turning Detect meetings off makes Home say detection is off, and on again says it monitors", async ({ skip }) => {
    const kivo = await launch("settings-detection-off");
    const { driver } = kivo;
    await needs(driver, skip, ["get_config", "update_config"]);
    await finishOnboarding(driver);
    await text(driver, "Monitoring for meetings");

    // Turns the switch from `from` to its other state in the settings, then goes Home.
    const flip = async (from: boolean) => {
      await openSettings(driver);
      await waitFor("the switch read from the settings", async () => (await switchState(driver, "Detect meetings")) === String(from));
      await (await elementOf(driver, By.xpath("//button[@role='switch' and @aria-label='Detect meetings']"))).click();
      await waitFor("the change in config.json", () => kivo.config()?.detection_enabled === !from);
      await click(driver, "Home");
    };
    await flip(true);
    await text(driver, "Meeting detection is off");
    expect(await elementsOf(driver, By.xpath("//*[normalize-space(text())='Monitoring for meetings']"))).toEqual([]);
    expect(await countOf(driver, By.css(".monitoring .status-dot.green"))).toBe(0);

    await flip(false);
    await text(driver, "Monitoring for meetings");
  });
});
