// The style sheet's animations: the pages run in software rendering on machines without a GPU,
// where every frame of a smooth animation is a repaint.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

const css = readFileSync(join(__dirname, "../src/shared/theme.css"), "utf8");

// Changes a second of `animation: name duration steps(n) ...`, with the keyframe segments of its
// @keyframes (each segment takes the steps of the timing function).
function changesPerSecond(declaration: string): number | null {
  const name = /^\s*([\w-]+)/.exec(declaration)?.[1];
  const seconds = /(\d*\.?\d+)(m?s)/.exec(declaration);
  const steps = /steps\((\d+)/.exec(declaration);
  if (!name || !seconds || !steps) return null;
  const duration = Number(seconds[1]) / (seconds[2] === "ms" ? 1000 : 1);
  const frames = new RegExp(`@keyframes\\s+${name}\\s*{(.*?)}\\s*}`, "s").exec(css)?.[1] ?? "";
  const stops = new Set(["0%", "100%", ...(frames.match(/\d+%/g) ?? [])]);
  return ((stops.size - 1) * Number(steps[1])) / duration;
}

describe("the style sheet", () => {
  const animations = [...css.matchAll(/animation:\s*([^;]+);/g)].map((m) => m[1]);

  it("has the pulse and the spinner", () => {
    expect(animations.some((a) => a.startsWith("pulse"))).toBe(true);
    expect(animations.some((a) => a.startsWith("spin"))).toBe(true);
  });

  it.each(animations)("moves %s in a few steps a second", (declaration) => {
    const rate = changesPerSecond(declaration);
    expect(rate, "a stepped timing function").not.toBeNull();
    expect(rate!).toBeGreaterThanOrEqual(2);
    expect(rate!).toBeLessThanOrEqual(8);
  });
});
