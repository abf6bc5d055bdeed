// Text forms of the home view.
import type { CalendarEventItem, RecordingListItem } from "../bridge";

// A window title as a card shows it: its control characters (which fonts draw as boxes) as
// spaces, the rest as the window has it.
export function shownTitle(title: string): string {
  return title.replace(/\p{Cc}/gu, " ");
}

// "2h 5m" with at least one whole hour, else "45m".
export function durationText(totalSeconds: number): string {
  const minutes = Math.floor(Math.max(0, totalSeconds) / 60);
  const hours = Math.floor(minutes / 60);
  return hours >= 1 ? `${hours}h ${minutes % 60}m` : `${minutes}m`;
}

export function summedDuration(items: readonly RecordingListItem[]): number {
  return items.reduce((sum, item) => sum + (item.duration_seconds ?? 0), 0);
}

export interface RecordingStats {
  today: RecordingListItem[];
  week: RecordingListItem[];
  total: number;
}

export function recordingStats(items: readonly RecordingListItem[], now: Date): RecordingStats {
  const weekAgo = now.getTime() - 7 * 24 * 3600 * 1000;
  const today: RecordingListItem[] = [];
  const week: RecordingListItem[] = [];
  for (const item of items) {
    const created = new Date(item.created);
    if (Number.isNaN(created.getTime())) continue;
    if (sameLocalDay(created, now)) today.push(item);
    if (created.getTime() >= weekAgo) week.push(item);
  }
  return { today, week, total: items.length };
}

function sameLocalDay(a: Date, b: Date): boolean {
  return (
    a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate()
  );
}

function hhmm(d: Date): string {
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

const WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

export function eventIsNow(event: CalendarEventItem, now: Date): boolean {
  const start = new Date(event.start).getTime();
  const end = new Date(event.end).getTime();
  return start <= now.getTime() && now.getTime() < end;
}

// "Now · 09:00 – 10:00", "Today · ...", "Tomorrow · ...", else "Mon, Jan 5 · ...".
export function eventTimeText(event: CalendarEventItem, now: Date): string {
  const start = new Date(event.start);
  const end = new Date(event.end);
  const range = `${hhmm(start)} – ${hhmm(end)}`;
  const tomorrow = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
  let prefix: string;
  if (sameLocalDay(start, now)) prefix = eventIsNow(event, now) ? "Now · " : "Today · ";
  else if (sameLocalDay(start, tomorrow)) prefix = "Tomorrow · ";
  else prefix = `${WEEKDAYS[start.getDay()]}, ${MONTHS[start.getMonth()]} ${start.getDate()} · `;
  return prefix + range;
}

// The meeting service of a link, tried in this order.
const BADGES: Array<[string, string[]]> = [
  ["Zoom", ["zoom.us"]],
  ["Teams", ["teams.microsoft.com", "teams.live.com"]],
  ["Meet", ["meet.google.com"]],
  ["Webex", ["webex.com"]],
];

export function providerBadge(meetingUrl: string | null | undefined): string | null {
  if (!meetingUrl) return null;
  const link = meetingUrl.toLowerCase();
  for (const [badge, domains] of BADGES) {
    if (domains.some((domain) => link.includes(domain))) return badge;
  }
  return null;
}

export function megabytes(bytes: number, decimals: number): string {
  return (bytes / 1_000_000).toFixed(decimals);
}
