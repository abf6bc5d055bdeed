// Text forms of the library column, the merge confirmation and the recording detail.
import { shortClock } from "../../shared/time";

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

function parsed(iso: string): Date | null {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? null : d;
}

function sameLocalDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// Local two-digit hour and minute: 09:05.
export function localTime(iso: string): string {
  const d = parsed(iso);
  if (!d) return "--:--";
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

// "Today, 09:05", "Yesterday, 17:40", else "Mar 2, 11:00".
export function listTime(iso: string, now: Date): string {
  const d = parsed(iso);
  if (!d) return "";
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameLocalDay(d, now)) return `Today, ${localTime(iso)}`;
  if (sameLocalDay(d, yesterday)) return `Yesterday, ${localTime(iso)}`;
  return `${MONTHS[d.getMonth()]} ${d.getDate()}, ${localTime(iso)}`;
}

// "Mar 4, 2026, 15:00": the full local date and time.
export function localDateTime(iso: string): string {
  const d = parsed(iso);
  if (!d) return "";
  return `${MONTHS[d.getMonth()]} ${d.getDate()}, ${d.getFullYear()}, ${localTime(iso)}`;
}

function minutesSeconds(seconds: number): [number, number] {
  const whole = Math.max(0, Math.floor(seconds));
  return [Math.floor(whole / 60), whole % 60];
}

// 3m 7s; "--:--" (or the given stand-in) without a duration.
export function listDuration(seconds: number | null | undefined, missing = "--:--"): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return missing;
  const [m, s] = minutesSeconds(seconds);
  return `${m}m ${s}s`;
}

// 3 min 7 sec.
export function detailDuration(seconds: number): string {
  const [m, s] = minutesSeconds(seconds);
  return `${m} min ${s} sec`;
}

// 45 s below a minute, else 2 min 5 s.
export function gapText(seconds: number): string {
  const [m, s] = minutesSeconds(seconds);
  return m === 0 ? `${s} s` : `${m} min ${s} s`;
}

export const playerTime = shortClock;

export function plural(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}
