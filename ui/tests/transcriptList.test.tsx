import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { TranscriptSegment } from "../src/bridge";
import { DRAWN_WHOLE_UP_TO, RowHeights, TranscriptList } from "../src/main/library/TranscriptPanel";

// A day-long call: a segment every four seconds, the speaker changing every third one.
function day(count: number): TranscriptSegment[] {
  return Array.from({ length: count }, (_, i) => ({
    start: i * 4,
    end: i * 4 + 3,
    text: `line ${i}`,
    speaker: i % 3 === 0 ? "you" : "Speaker 1",
  }));
}

function drawnRows(): number[] {
  return Array.from(document.querySelectorAll<HTMLElement>(".segments > li")).map((li) => Number(li.dataset.row));
}

// jsdom lays nothing out: the list is placed as if the page had scrolled `scrolled` pixels down
// a view of 600 pixels, every drawn row 30 pixels high.
function layOut(scrolled: number) {
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    const top = this.matches("ul.segments") ? 100 - scrolled : 0;
    const height = this.matches(".segments > li") ? 30 : 600;
    return { top, bottom: top + height, height, left: 0, right: 800, width: 800, x: 0, y: top, toJSON: () => ({}) };
  });
  Object.defineProperty(window, "innerHeight", { configurable: true, value: 600 });
}

afterEach(() => vi.restoreAllMocks());

describe("a long transcript", () => {
  it("draws only the rows around the view, and those a scroll brings into it", () => {
    layOut(0);
    const segments = day(21_600);
    render(<TranscriptList dir="rec" segments={segments} active={-1} onSeek={() => {}} onRenamed={() => {}} />);
    const first = drawnRows();
    expect(first[0]).toBe(0);
    expect(first.length).toBeGreaterThan(20);
    expect(first.length).toBeLessThan(200);
    expect(screen.getByText("line 0")).toBeInTheDocument();
    expect(screen.queryByText("line 21599")).toBeNull();
    // The rows not drawn keep their room, so the page scrolls as far as the whole list.
    const list = document.querySelector<HTMLElement>("ul.segments")!;
    expect(parseFloat(list.style.paddingBottom)).toBeGreaterThan(21_000 * 30);

    layOut(300_000);
    act(() => {
      fireEvent.scroll(window);
    });
    const later = drawnRows();
    expect(later[0]).toBeGreaterThan(5_000);
    expect(later.length).toBeLessThan(200);
    expect(later.every((row, i) => i === 0 || row === later[i - 1] + 1)).toBe(true);
    expect(parseFloat(list.style.paddingTop)).toBeGreaterThan(250_000);
    expect(screen.queryByText("line 0")).toBeNull();
  });

  it("seeks from a drawn row and keeps the speaker headings of the whole list", () => {
    layOut(0);
    const seek = vi.fn();
    render(<TranscriptList dir="rec" segments={day(5_000)} active={1} onSeek={seek} onRenamed={() => {}} />);
    fireEvent.click(screen.getByText("line 4"));
    expect(seek).toHaveBeenCalledWith(16);
    // Row 1 opens Speaker 1's turn, row 2 carries on in it.
    const rows = document.querySelectorAll(".segments > li");
    expect(rows[1].querySelector(".speaker-heading")).not.toBeNull();
    expect(rows[2].querySelector(".speaker-heading")).toBeNull();
    expect(rows[1].querySelector(".segment")).toHaveAttribute("aria-current", "true");
  });

  it("brings the segment being played into view when it is not drawn", () => {
    layOut(0);
    const scrollTo = vi.fn();
    Object.defineProperty(window, "scrollTo", { configurable: true, value: scrollTo });
    const segments = day(10_000);
    const { rerender } = render(
      <TranscriptList dir="rec" segments={segments} active={0} onSeek={() => {}} onRenamed={() => {}} />,
    );
    rerender(<TranscriptList dir="rec" segments={segments} active={8_000} onSeek={() => {}} onRenamed={() => {}} />);
    expect(scrollTo).toHaveBeenCalled();
    const { top } = scrollTo.mock.calls.at(-1)![0] as { top: number };
    // Far down the list, about where 8,000 rows of about 30 pixels put it.
    expect(top).toBeGreaterThan(8_000 * 30 - 2_000);
    expect(top).toBeLessThan(8_000 * 60);
  });

  it("is drawn whole while it is short", () => {
    render(
      <TranscriptList dir="rec" segments={day(DRAWN_WHOLE_UP_TO)} active={-1} onSeek={() => {}} onRenamed={() => {}} />,
    );
    expect(drawnRows()).toHaveLength(DRAWN_WHOLE_UP_TO);
  });
});

describe("row heights", () => {
  it("give each row's offset and the row at any offset as the heights change", () => {
    const heights = new RowHeights(1000, (i) => (i % 2 ? 20 : 40));
    expect(heights.total()).toBe(30_000);
    expect(heights.offset(3)).toBe(100);
    expect(heights.rowAt(0)).toBe(0);
    expect(heights.rowAt(39)).toBe(0);
    expect(heights.rowAt(40)).toBe(1);
    expect(heights.rowAt(100)).toBe(3);
    expect(heights.rowAt(1e9)).toBe(999);
    expect(heights.set(1, 120)).toBe(true);
    expect(heights.set(1, 120)).toBe(false);
    expect(heights.offset(3)).toBe(200);
    expect(heights.rowAt(159)).toBe(1);
    expect(heights.total()).toBe(30_100);
  });
});
