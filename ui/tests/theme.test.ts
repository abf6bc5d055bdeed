// The pulse and the spinners: the pages run in software rendering on machines without a GPU,
// where every frame of an animation is a repaint, so they move in a few steps a second from the
// page's one beat, and not at all while nobody can see the page.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { PULSE_STEPS, startBeat, type BeatClock } from "../src/shared/beat";

const css = readFileSync(join(__dirname, "../src/shared/theme.css"), "utf8");

// A clock the test moves by hand.
class ManualClock implements BeatClock {
  at = 0;
  private timers = new Map<number, { due: number; fn: () => void }>();
  private next = 1;
  now() {
    return this.at;
  }
  setTimeout(fn: () => void, ms: number) {
    const id = this.next++;
    this.timers.set(id, { due: this.at + ms, fn });
    return id;
  }
  clearTimeout(handle: unknown) {
    this.timers.delete(handle as number);
  }
  pending() {
    return this.timers.size;
  }
  advance(ms: number) {
    const end = this.at + ms;
    for (;;) {
      const due = [...this.timers.entries()].sort((a, b) => a[1].due - b[1].due)[0];
      if (!due || due[1].due > end) break;
      this.timers.delete(due[0]);
      this.at = due[1].due;
      due[1].fn();
    }
    this.at = end;
  }
}

let visibility: DocumentVisibilityState = "visible";
function setVisibility(state: DocumentVisibilityState) {
  visibility = state;
  document.dispatchEvent(new Event("visibilitychange"));
}

// Every value an element's style property took while the clock ran for `ms`.
function watch(el: HTMLElement, property: "opacity" | "transform", clock: ManualClock, ms: number, step = 50) {
  const seen: string[] = [];
  for (let t = 0; t < ms; t += step) {
    clock.advance(step);
    const value = el.style[property];
    if (seen[seen.length - 1] !== value) seen.push(value);
  }
  return seen;
}

describe("the beat", () => {
  let stop: () => void = () => {};
  let clock: ManualClock;
  beforeEach(() => {
    visibility = "visible";
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });
    document.body.innerHTML = `<span class="status-dot green pulse"></span><span class="spinner"></span>`;
    clock = new ManualClock();
  });
  afterEach(() => {
    stop();
    document.body.innerHTML = "";
  });

  it("leaves no CSS animation in the style sheet", () => {
    expect(css).not.toMatch(/animation\s*:/);
    expect(css).not.toMatch(/@keyframes/);
  });

  it("pulses a dot through its steps about once a second", () => {
    stop = startBeat(document, clock);
    const dot = document.querySelector<HTMLElement>(".pulse")!;
    const changes = watch(dot, "opacity", clock, 6000).length - 1;
    expect(changes).toBeGreaterThanOrEqual(6);
    expect(changes).toBeLessThanOrEqual(2 * 6);
    expect(new Set(watch(dot, "opacity", clock, 3000))).toEqual(new Set(PULSE_STEPS.map(String)));
    // Each step between full and partial opacity costs the window twice a step between partial ones.
    expect(Math.max(...PULSE_STEPS)).toBeLessThan(1);
    expect(css).toMatch(/\.pulse\s*\{\s*opacity:\s*0\.99;\s*\}/);
  });

  it("turns a spinner a few steps a second, one full turn at a time", () => {
    stop = startBeat(document, clock);
    const spinner = document.querySelector<HTMLElement>(".spinner")!;
    const values = watch(spinner, "transform", clock, 2000);
    expect(values.length - 1).toBeGreaterThanOrEqual(2 * 2);
    expect(values.length - 1).toBeLessThanOrEqual(8 * 2);
    expect(new Set(values)).toEqual(new Set(["rotate(0deg)", "rotate(90deg)", "rotate(180deg)", "rotate(270deg)"]));
  });

  it("moves what a render adds later, without being started again", () => {
    stop = startBeat(document, clock);
    document.body.insertAdjacentHTML("beforeend", `<span id="late" class="spinner"></span>`);
    const late = document.getElementById("late")!;
    expect(watch(late, "transform", clock, 1000).filter((v) => v !== "").length).toBeGreaterThanOrEqual(2);
  });

  it("stops while the page is hidden and goes on when it is seen again", () => {
    stop = startBeat(document, clock);
    const dot = document.querySelector<HTMLElement>(".pulse")!;
    setVisibility("hidden");
    clock.advance(600);
    expect(clock.pending()).toBe(0);
    const frozen = dot.style.opacity;
    expect(watch(dot, "opacity", clock, 5000)).toEqual([frozen]);
    setVisibility("visible");
    expect(clock.pending()).toBe(1);
    expect(watch(dot, "opacity", clock, 2000).length).toBeGreaterThan(1);
  });

  it("keeps one timer however often the page is hidden and shown", () => {
    stop = startBeat(document, clock);
    for (let i = 0; i < 5; ++i) {
      setVisibility("hidden");
      setVisibility("visible");
    }
    expect(clock.pending()).toBe(1);
    stop();
    expect(clock.pending()).toBe(0);
  });
});
