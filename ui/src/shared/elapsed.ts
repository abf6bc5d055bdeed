// The length of the recording in progress as the recorder counts it, carried on between its
// answers. The recorder keeps a pause as silence, so the length goes on growing while paused;
// the home card and the bar show this one length, and the library shows it once it is stored.
export class RecordingClock {
  // The local instant (ms) the recording started, as the answers so far place it.
  private start: number | null = null;
  // The folder of the recording it counts, once an answer named it.
  private folder: string | null = null;

  // A monotonic clock: one the user or the network can set would move the placed start with it.
  constructor(private readonly now: () => number = () => performance.now()) {}

  // One answer of the recorder: `elapsed` seconds at about this moment, of the recording in
  // `folder` when the answer names one. A window kept open into the next recording counts that
  // one from its own start.
  sync(elapsed: unknown, folder?: string | null): void {
    if (typeof elapsed !== "number" || !Number.isFinite(elapsed) || elapsed < 0) return;
    if (typeof folder === "string" && folder !== this.folder) {
      this.start = null;
      this.folder = folder;
    }
    const start = this.now() - elapsed * 1000;
    // An answer is read before it arrives, so the earliest start is the truest one: an answer
    // held up on a busy machine places it later, and taking it would set the shown length back.
    if (this.start === null || start < this.start) this.start = start;
  }

  reset(): void {
    this.start = null;
    this.folder = null;
  }

  known(): boolean {
    return this.start !== null;
  }

  seconds(): number {
    return this.start === null ? 0 : Math.max(0, (this.now() - this.start) / 1000);
  }
}

// How often a shown clock looks again: the shown second turns within this of the true one, so
// two pages showing one recording agree.
export const CLOCK_REFRESH_MS = 250;
