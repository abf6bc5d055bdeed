// What the main page looks like and hears in the real window: the settings rows read at the
// window's default size, and the page knows when nobody can see it (its pulse and spinners then
// stand still).
import { By, type WebDriver } from "selenium-webdriver";
import { describe, expect, it } from "vitest";
import { click, elementOf, finishOnboarding, needs, text, useKivo, waitFor } from "./kivo";

const launch = useKivo();

interface RowLayout {
  labelWidth: number;
  labelLines: number;
  descriptionLines: number;
}

// The layout of the settings row titled `title`: its label column's width and how many lines
// its title and description take.
function rowLayout(driver: WebDriver, title: string): Promise<RowLayout | null> {
  return driver.executeScript<RowLayout | null>(
    `const t = [...document.querySelectorAll(".setting-title")].find((e) => e.textContent === arguments[0]);
     if (!t) return null;
     const box = t.closest(".setting-text");
     const d = box.querySelector(".small");
     const lineHeight = (e) => {
       const style = getComputedStyle(e);
       const lh = parseFloat(style.lineHeight);
       return Number.isFinite(lh) ? lh : parseFloat(style.fontSize) * 1.2;
     };
     const lines = (e) => Math.round(e.getBoundingClientRect().height / lineHeight(e));
     return { labelWidth: box.getBoundingClientRect().width, labelLines: lines(t), descriptionLines: d ? lines(d) : 0 };`,
    title,
  );
}

describe("the main page in its window", () => {
  it("lays out the Frame rate and Language rows so that label and description read", async ({ skip }) => {
    const kivo = await launch("pages-settings-rows");
    const { driver } = kivo;
    await needs(driver, skip, ["get_config", "list_audio_devices", "list_whisper_models"]);
    await finishOnboarding(driver);
    await click(driver, "Settings");
    await text(driver, "Frame rate");
    await text(driver, "Language");
    const size = await driver.manage().window().getRect();
    expect(size.width).toBeGreaterThanOrEqual(1000);
    for (const title of ["Frame rate", "Language"]) {
      const row = await waitFor(`the ${title} row`, () => rowLayout(driver, title));
      expect(row.labelLines, title).toBe(1);
      expect(row.descriptionLines, title).toBeLessThanOrEqual(2);
      expect(row.labelWidth, title).toBeGreaterThan(200);
    }
    // The lists still show their choice whole.
    const fps = await elementOf(driver, By.css("select[aria-label='Frame rate']"));
    expect((await fps.getRect()).width).toBeGreaterThan(60);
  });

  it("hears that its window is minimised", async ({ skip }) => {
    const kivo = await launch("pages-visibility");
    const { driver } = kivo;
    await needs(driver, skip, ["get_config", "list_audio_devices"]);
    await finishOnboarding(driver);
    expect(await driver.executeScript("return document.visibilityState;")).toBe("visible");
    // Home's "Monitoring for meetings" dot pulses while the page is seen.
    const steps = await driver.executeAsyncScript<string[]>(`
      const done = arguments[arguments.length - 1];
      const seen = new Set();
      const look = () => seen.add(document.querySelector(".status-dot.pulse")?.style.opacity ?? "no dot");
      const id = setInterval(look, 100);
      setTimeout(() => { clearInterval(id); done([...seen]); }, 2100);`);
    expect(steps).not.toContain("no dot");
    expect(steps.length).toBeGreaterThan(1);
    await driver.manage().window().minimize();
    await waitFor("the page hidden", async () =>
      (await driver.executeScript("return document.visibilityState;")) === "hidden",
    );
  });
});
