// The live lines of the bar: one line per phrase key ("stream:seg"), sorted by start time.
import type { LiveSegment } from "../bridge";

export const MAX_LINES = 200;

export interface LiveLine {
  key: string;
  stream: string;
  start: number;
  text: string;
  who: string;
  final: boolean;
  question: boolean;
}

function lineOf(segment: LiveSegment, key: string, text: string): LiveLine {
  return {
    key,
    stream: segment.stream,
    start: Number(segment.start) || 0,
    text,
    who: segment.stream === "you" ? "You" : segment.speaker || "Remote",
    final: segment.kind === "final",
    question: segment.question === true,
  };
}

// Merges one phrase into the lines and returns the new list (the old one is not changed).
// `folder` is the recording the bar belongs to, once known: phrases of another recording are ignored.
export function mergeSegment(lines: readonly LiveLine[], segment: LiveSegment, folder: string | null): readonly LiveLine[] {
  if (folder !== null && segment.dir_name !== folder) return lines;
  const key = `${segment.stream}:${segment.seg}`;
  const at = lines.findIndex((line) => line.key === key);
  if (at >= 0 && lines[at].final) return lines;
  const text = (segment.text ?? "").trim();
  if (!text) return at >= 0 ? lines.filter((_, i) => i !== at) : lines;
  const line = lineOf(segment, key, text);
  const next = at >= 0 ? lines.map((old, i) => (i === at ? line : old)) : [...lines, line];
  // Array.prototype.sort is stable: equal starts keep their order.
  next.sort((a, b) => a.start - b.start);
  return next.length > MAX_LINES ? next.slice(next.length - MAX_LINES) : next;
}

const SPEAKER_COLOURS = ["var(--gold)", "var(--success)", "var(--recording)", "var(--text-secondary)"];

export function whoColour(who: string): string {
  if (who === "You") return "var(--accent)";
  if (who === "Remote") return "var(--text-secondary)";
  const digits = who.replace(/\D/g, "");
  const n = digits ? Number(digits) : 0;
  return SPEAKER_COLOURS[(((n - 1 + 4) % 4) + 4) % 4];
}

// Merges many phrases at once (the saved lines of a call the bar opens into): the same rules
// as one by one, but sorted and cut once, so a day of lines costs no more than drawing them.
export function mergeSegments(
  lines: readonly LiveLine[],
  segments: readonly LiveSegment[],
  folder: string | null,
): readonly LiveLine[] {
  const byKey = new Map<string, LiveLine>(lines.map((line) => [line.key, line]));
  for (const segment of segments) {
    if (folder !== null && segment.dir_name !== folder) continue;
    const key = `${segment.stream}:${segment.seg}`;
    const old = byKey.get(key);
    if (old?.final) continue;
    const text = (segment.text ?? "").trim();
    if (!text) {
      byKey.delete(key);
      continue;
    }
    byKey.set(key, lineOf(segment, key, text));
  }
  const next = [...byKey.values()];
  next.sort((a, b) => a.start - b.start);
  return next.length > MAX_LINES ? next.slice(next.length - MAX_LINES) : next;
}
