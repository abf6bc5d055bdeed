// The pulse and the spinners move in a few steps a second from one timer here, not by CSS
// animations: WebKit runs a CSS animation at the display's frame rate whatever its steps, and
// without a GPU every one of those frames is a software repaint, for a dot. The timer writes a
// new value only when a step changes, and stops while the page is hidden or its window
// minimised; it starts again, on the current step, when the page can be seen.

// A pulse's opacity over its cycle, one value per step. Never fully opaque: an element that goes
// between opacity 1 and less is given its own layer and loses it again, and each of those steps
// costs the window about twice what a step between two partial opacities does.
export const PULSE_STEPS = [0.99, 0.68, 0.35, 0.68] as const;
// Each step costs the window some milliseconds of repainting in the program and its web process
// (most of what Home costs while nobody uses it): a calm three-second cycle.
export const PULSE_STEP_MS = 750;
// A spinner turns a quarter per step.
export const SPIN_STEP_MS = 250;
const SPIN_STEP_DEG = 90;

export interface BeatClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realClock: BeatClock = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (handle) => window.clearTimeout(handle as number),
};

function write(el: HTMLElement, property: "opacity" | "transform", value: string): void {
  if (el.style[property] !== value) el.style[property] = value;
}

// Puts every pulse and spinner of the document on the step of `at`; answers how long until the
// next step of anything shown.
export function paintBeat(doc: Document, at: number): number {
  const pulses = doc.querySelectorAll<HTMLElement>(".pulse");
  const spinners = doc.querySelectorAll<HTMLElement>(".spinner");
  const pulseStep = Math.floor(at / PULSE_STEP_MS);
  const spinStep = Math.floor(at / SPIN_STEP_MS);
  for (const el of pulses) write(el, "opacity", String(PULSE_STEPS[pulseStep % PULSE_STEPS.length]));
  for (const el of spinners) write(el, "transform", `rotate(${(spinStep % (360 / SPIN_STEP_DEG)) * SPIN_STEP_DEG}deg)`);
  const step = spinners.length > 0 ? SPIN_STEP_MS : PULSE_STEP_MS;
  // With nothing on the page to move, the timer still looks now and then for what a render
  // has added since: at the pulse's rate, which is the slower one.
  return step - (at % step);
}

// Runs the beat for `doc` until the answered function is called.
export function startBeat(doc: Document = document, clock: BeatClock = realClock): () => void {
  let timer: unknown = null;
  let stopped = false;
  const tick = () => {
    timer = null;
    if (stopped || doc.visibilityState === "hidden") return;
    timer = clock.setTimeout(tick, paintBeat(doc, clock.now()));
  };
  const onVisibility = () => {
    if (timer !== null) clock.clearTimeout(timer);
    timer = null;
    tick();
  };
  doc.addEventListener("visibilitychange", onVisibility);
  tick();
  return () => {
    stopped = true;
    doc.removeEventListener("visibilitychange", onVisibility);
    if (timer !== null) clock.clearTimeout(timer);
    timer = null;
  };
}
