// How transcript speakers are named and coloured.
import type { TranscriptSegment } from "../../bridge";
import { playerTime } from "./text";

export function isYou(speaker: string | null | undefined): boolean {
  return !speaker || speaker === "you" || speaker === "You";
}

export function speakerLabel(speaker: string | null | undefined): string {
  if (isYou(speaker)) return "You";
  if (speaker === "remote") return "Remote";
  return speaker as string;
}

// "you" and "remote" are the two sides of the call, not people, so they keep their names.
export function canRename(speaker: string | null | undefined): boolean {
  if (!speaker) return false;
  const lower = speaker.toLowerCase();
  return lower !== "you" && lower !== "remote";
}

const NUMBERED = [
  "oklch(78.9% .154 211.53)",
  "oklch(71.8% .202 349.761)",
  "oklch(76.5% .177 163.223)",
  "oklch(82.8% .189 84.429)",
  "oklch(70.2% .183 293.541)",
];

export function speakerColour(speaker: string | null | undefined): string {
  if (isYou(speaker)) return "var(--gold)";
  if (speaker === "remote") return "var(--text-muted)";
  const number = /\d+/.exec(speaker as string);
  if (number) {
    const n = Number(number[0]);
    return NUMBERED[(((n - 1) % NUMBERED.length) + NUMBERED.length) % NUMBERED.length];
  }
  return "var(--text-muted)";
}

// The first segment that holds t; else the last one that began before it; else none (-1).
export function activeSegment(segments: readonly TranscriptSegment[], t: number): number {
  let last = -1;
  for (let i = 0; i < segments.length; i++) {
    const s = segments[i];
    if (s.start <= t && t < s.end) return i;
    if (s.start <= t) last = i;
  }
  return last;
}

export function copyAllText(segments: readonly TranscriptSegment[]): string {
  return segments
    .map((s) => `[${playerTime(s.start)}] ${s.speaker ? `${speakerLabel(s.speaker)}: ` : ""}${s.text}`)
    .join("\n");
}

// "You + 2 others" or "4 speakers", only when more than two speakers are named.
export function speakersText(segments: readonly TranscriptSegment[]): string | null {
  const distinct = new Set(segments.map((s) => s.speaker).filter((s): s is string => !!s));
  if (distinct.size <= 2) return null;
  if (distinct.has("you") || distinct.has("You")) {
    const others = distinct.size - 1;
    return `You + ${others} other${others === 1 ? "" : "s"}`;
  }
  return `${distinct.size} speakers`;
}
