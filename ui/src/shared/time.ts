// The two clock forms of the pages. Both take whole seconds, rounded down.

function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

// Minutes and seconds, each at least two digits: 07:05, 125:09.
export function longClock(seconds: number): string {
  const whole = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  return `${pad2(Math.floor(whole / 60))}:${pad2(whole % 60)}`;
}

// Minutes without leading zeros and two-digit seconds: 7:05; a negative time reads 0:00.
export function shortClock(seconds: number): string {
  const whole = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  return `${Math.floor(whole / 60)}:${pad2(whole % 60)}`;
}
