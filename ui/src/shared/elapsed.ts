// The length of the recording in progress as the recorder counts it, carried on between its
// answers. The recorder keeps a pause as silence, so the length goes on growing while paused;
// the home card and the bar show this one length, and the library shows it once it is stored.
export class RecordingClock {
  // The local instant (ms) the recording started, as the answers so far place it.
  private start: number | null = null;

  constructor(private readonly now: () => number = () => Date.now()) {}

  // One answer of the recorder: `elapsed` seconds at about this moment.
  sync(elapsed: unknown): void {
    if (typeof elapsed !== "number" || !Number.isFinite(elapsed) || elapsed < 0) return;
    const start = this.now() - elapsed * 1000;
    // An answer is read before it arrives, so the earliest start is the truest one; an answer
    // that places the start much later means the local clock was set forward, and is taken.
    if (this.start === null || start < this.start || start - this.start > RESYNC_MS) this.start = start;
  }

  reset(): void {
    this.start = null;
  }

  known(): boolean {
    return this.start !== null;
  }

  seconds(): number {
    return this.start === null ? 0 : Math.max(0, (this.now() - this.start) / 1000);
  }
}

const RESYNC_MS = 2000;

// How often a shown clock looks again: the shown second turns within this of the true one, so
// two pages showing one recording agree.
export const CLOCK_REFRESH_MS = 250;
