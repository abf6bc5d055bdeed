import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { invoke, type TranscriptOutput, type TranscriptSegment } from "../../bridge";
import { copyText } from "../../shared/clipboard";
import { notSavedText } from "../../shared/notSaved";
import { canRename, copyAllText, speakerColour, speakerLabel } from "./speakers";
import { playerTime } from "./text";
import { FailureText } from "../../shared/failureWords";
import { SOUND_NOT_FINISHED } from "./Unfinished";

const MAX_SPEAKER_NAME = 30;

export const NOTHING_TO_TRANSCRIBE = "There is no audio to transcribe";
export const UNREADABLE_TRANSCRIPT = "The transcript cannot be read: ";
export const UNREADABLE_KEPT =
  "Transcribe makes a new one. The file that cannot be read is kept beside it, as transcript.json.invalid.";

export interface TranscriptionView {
  transcribing: boolean;
  phase: string | null;
  progress: string | null;
  error: string | null;
}

export function statusText(view: TranscriptionView): string {
  if (view.phase === "queued") return "Queued for transcription...";
  if (view.phase === "in_progress" && view.progress && view.progress !== "Queued") return view.progress;
  return "Transcribing...";
}

function Spinner() {
  return <span className="spinner" aria-hidden="true" />;
}

function SpeakerHeading(props: { dir: string; speaker: string | null | undefined; onRenamed: () => void }) {
  const { dir, speaker } = props;
  const label = speakerLabel(speaker);
  const [editing, setEditing] = useState(false);
  const [value, setValue] = useState(label);
  const [error, setError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const done = useRef(false);

  useEffect(() => {
    if (editing) field.current?.select();
  }, [editing]);

  const commit = async () => {
    if (done.current) return;
    done.current = true;
    const name = value.trim();
    if (!name || name === label || !speaker) {
      setEditing(false);
      return;
    }
    try {
      await invoke("rename_speaker", { dirName: dir, oldName: speaker, newName: name });
      setEditing(false);
      props.onRenamed();
    } catch (e) {
      // The heading shows the stored name again, and why the new one is not.
      console.error("Failed to rename speaker:", e);
      setError(notSavedText(e));
      setEditing(false);
    }
  };

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") void commit();
    if (e.key === "Escape") {
      done.current = true;
      setEditing(false);
    }
  };

  const dot = <span className="status-dot" style={{ background: speakerColour(speaker) }} />;
  if (editing) {
    return (
      <div className="speaker-heading">
        {dot}
        <input
          ref={field}
          aria-label="Speaker name"
          maxLength={MAX_SPEAKER_NAME}
          value={value}
          autoFocus
          onChange={(e) => setValue(e.target.value)}
          onKeyDown={onKey}
          onBlur={() => void commit()}
        />
      </div>
    );
  }
  if (!canRename(speaker)) {
    return (
      <div className="speaker-heading">
        {dot}
        <span>{label}</span>
      </div>
    );
  }
  return (
    <div className="speaker-heading">
      {dot}
      <button
        className="speaker-rename"
        title="Click to rename speaker"
        onClick={() => {
          done.current = false;
          setValue(label);
          setError(null);
          setEditing(true);
        }}
      >
        {label} <span className="pencil" aria-hidden="true">✎</span>
      </button>
      {error && (
        <span className="error-text small" role="alert">
          {error}
        </span>
      )}
    </div>
  );
}

function textIsSelected(): boolean {
  const selection = window.getSelection?.();
  return !!selection && selection.toString().length > 0;
}

// A transcript this long is drawn as the user scrolls: only the rows near what the view shows
// are in the page, so a day-long call opens as fast as a short one. Shorter ones are drawn whole.
export const DRAWN_WHOLE_UP_TO = 300;
// Rows beyond the view drawn on each side, so a scroll shows rows already there.
const OVERSCAN_PX = 1200;
// A row's height until it has been drawn: one line of text, and a speaker heading above it.
const ROW_PX = 30;
const HEADING_PX = 28;

// Sums of the rows' heights (a Fenwick tree): the offset of any row and the row at any offset
// in a few steps, and a height changed in a few more, however many rows there are.
export class RowHeights {
  private readonly tree: Float64Array;
  private readonly heights: Float64Array;

  constructor(count: number, estimate: (row: number) => number) {
    this.heights = new Float64Array(count);
    this.tree = new Float64Array(count + 1);
    for (let i = 0; i < count; i++) {
      this.heights[i] = estimate(i);
      this.tree[i + 1] += this.heights[i];
      const parent = i + 1 + ((i + 1) & -(i + 1));
      if (parent <= count) this.tree[parent] += this.tree[i + 1];
    }
  }

  get count(): number {
    return this.heights.length;
  }

  height(row: number): number {
    return this.heights[row];
  }

  // True when the height changed.
  set(row: number, height: number): boolean {
    const delta = height - this.heights[row];
    if (Math.abs(delta) < 0.5) return false;
    this.heights[row] = height;
    for (let i = row + 1; i <= this.count; i += i & -i) this.tree[i] += delta;
    return true;
  }

  // The height of the rows before `row`.
  offset(row: number): number {
    let sum = 0;
    for (let i = Math.min(row, this.count); i > 0; i -= i & -i) sum += this.tree[i];
    return sum;
  }

  total(): number {
    return this.offset(this.count);
  }

  // The row drawn at `offset` from the top (the last one for an offset beyond the end).
  rowAt(offset: number): number {
    let row = 0;
    let left = offset;
    let step = 1;
    while (step * 2 <= this.count) step *= 2;
    for (; step > 0; step = Math.floor(step / 2)) {
      const next = row + step;
      if (next <= this.count && this.tree[next] <= left) {
        row = next;
        left -= this.tree[next];
      }
    }
    return Math.min(row, Math.max(0, this.count - 1));
  }
}

// The element that scrolls the list: the nearest ancestor that scrolls, else the page.
function scrollerOf(node: HTMLElement): HTMLElement | null {
  for (let el = node.parentElement; el; el = el.parentElement) {
    const overflow = getComputedStyle(el).overflowY;
    if (overflow === "auto" || overflow === "scroll") return el;
  }
  return null;
}

interface RowsProps {
  dir: string;
  segments: TranscriptSegment[];
  active: number;
  onSeek: (seconds: number) => void;
  onRenamed: () => void;
}

interface Span {
  first: number;
  end: number; // one past the last row drawn
}

function SegmentRow(props: {
  dir: string;
  segments: TranscriptSegment[];
  index: number;
  isActive: boolean;
  onSeek: (seconds: number) => void;
  onRenamed: () => void;
  rowRef?: (node: HTMLLIElement | null) => void;
}) {
  const { segments, index: i, isActive, onSeek } = props;
  const s = segments[i];
  const previous = i > 0 ? segments[i - 1].speaker : undefined;
  const heading = !!s.speaker && (i === 0 || s.speaker !== previous);
  return (
    <li ref={props.rowRef} data-row={i}>
      {heading && <SpeakerHeading dir={props.dir} speaker={s.speaker} onRenamed={props.onRenamed} />}
      <div
        className={`segment${isActive ? " active" : ""}`}
        style={isActive ? { borderLeftColor: speakerColour(s.speaker) } : undefined}
        title="Play from here"
        aria-current={isActive ? "true" : undefined}
        onClick={() => {
          if (!textIsSelected()) onSeek(s.start);
        }}
      >
        <button
          className="segment-time mono"
          onClick={(e) => {
            e.stopPropagation();
            onSeek(s.start);
          }}
        >
          {playerTime(s.start)}
        </button>
        <span className="segment-text">{s.text}</span>
      </div>
    </li>
  );
}

function WholeRows(props: RowsProps) {
  const { segments, active } = props;
  const activeRow = useRef<HTMLLIElement | null>(null);
  useEffect(() => {
    activeRow.current?.scrollIntoView?.({ behavior: "smooth", block: "nearest" });
  }, [active]);
  return (
    <ul className="segments">
      {segments.map((_, i) => (
        <SegmentRow
          key={i}
          dir={props.dir}
          segments={segments}
          index={i}
          isActive={i === active}
          onSeek={props.onSeek}
          onRenamed={props.onRenamed}
          rowRef={i === active ? (node) => (activeRow.current = node) : undefined}
        />
      ))}
    </ul>
  );
}

function ScrolledRows(props: RowsProps) {
  const { segments, active } = props;
  const list = useRef<HTMLUListElement>(null);
  const heights = useMemo(
    () =>
      new RowHeights(segments.length, (i) => {
        const s = segments[i];
        const heading = !!s.speaker && (i === 0 || s.speaker !== segments[i - 1].speaker);
        return ROW_PX + (heading ? HEADING_PX : 0);
      }),
    [segments],
  );
  const [span, setSpan] = useState<Span>({ first: 0, end: 0 });
  // Bumped when drawn rows turned out taller or shorter than thought: the spacers follow.
  const [, setMeasured] = useState(0);

  const place = useCallback(() => {
    const node = list.current;
    if (!node) return;
    const scroller = scrollerOf(node);
    const viewTop = scroller ? scroller.getBoundingClientRect().top : 0;
    const viewHeight = scroller ? scroller.clientHeight : window.innerHeight;
    // Where the view's top edge falls within the list.
    const top = viewTop - node.getBoundingClientRect().top;
    const first = heights.rowAt(Math.max(0, top - OVERSCAN_PX));
    const end = Math.min(heights.count, heights.rowAt(Math.max(0, top + viewHeight + OVERSCAN_PX)) + 1);
    setSpan((old) => (old.first === first && old.end === end ? old : { first, end }));
  }, [heights]);

  useLayoutEffect(() => {
    place();
    const node = list.current;
    const scroller = node ? scrollerOf(node) : null;
    const target: HTMLElement | Window = scroller ?? window;
    target.addEventListener("scroll", place, { passive: true });
    window.addEventListener("resize", place);
    return () => {
      target.removeEventListener("scroll", place);
      window.removeEventListener("resize", place);
    };
  }, [place]);

  // The drawn rows' real heights replace the guesses.
  useLayoutEffect(() => {
    const node = list.current;
    if (!node) return;
    let changed = false;
    for (const row of Array.from(node.children) as HTMLElement[]) {
      const index = Number(row.dataset.row);
      if (!Number.isInteger(index)) continue;
      const height = row.getBoundingClientRect().height;
      if (height > 0 && heights.set(index, height)) changed = true;
    }
    if (changed) {
      setMeasured((n) => n + 1);
      place();
    }
  });

  // The active row is brought into view, drawn or not: its place is known from the heights.
  useEffect(() => {
    if (active < 0 || active >= heights.count) return;
    const node = list.current;
    const drawn = node?.querySelector<HTMLElement>(`li[data-row="${active}"]`);
    if (drawn) {
      drawn.scrollIntoView?.({ behavior: "smooth", block: "nearest" });
      return;
    }
    if (!node) return;
    const scroller = scrollerOf(node);
    const viewTop = scroller ? scroller.getBoundingClientRect().top : 0;
    const scrolled = scroller ? scroller.scrollTop : window.scrollY;
    const viewHeight = scroller ? scroller.clientHeight : window.innerHeight;
    const rowTop = node.getBoundingClientRect().top - viewTop + scrolled + heights.offset(active);
    const rowBottom = rowTop + heights.height(active);
    const top = rowTop < scrolled ? rowTop : rowBottom - viewHeight;
    (scroller ?? window).scrollTo?.({ top, behavior: "smooth" });
  }, [active, heights]);

  const first = Math.min(span.first, heights.count);
  const end = Math.min(Math.max(span.end, first), heights.count);
  const rows = [];
  for (let i = first; i < end; i++) {
    rows.push(
      <SegmentRow
        key={i}
        dir={props.dir}
        segments={segments}
        index={i}
        isActive={i === active}
        onSeek={props.onSeek}
        onRenamed={props.onRenamed}
      />,
    );
  }
  return (
    <ul
      ref={list}
      className="segments scrolled"
      style={{ paddingTop: heights.offset(first), paddingBottom: heights.total() - heights.offset(end) }}
    >
      {rows}
    </ul>
  );
}

export function TranscriptList(props: RowsProps) {
  const { segments } = props;
  if (segments.length === 0) return <p className="dim">No transcript available</p>;
  return (
    <div className="transcript">
      <div className="transcript-head">
        <h3>Transcript</h3>
        <button className="btn btn-small" onClick={() => void copyText(copyAllText(segments))}>
          Copy All
        </button>
      </div>
      {segments.length > DRAWN_WHOLE_UP_TO ? <ScrolledRows {...props} /> : <WholeRows {...props} />}
    </div>
  );
}

export function TranscriptPanel(props: {
  dir: string;
  transcript: TranscriptOutput | null;
  view: TranscriptionView;
  recordingStatus: string | null;
  // Nothing was recorded to make a transcript from.
  noAudio?: boolean;
  // The sound is still in its work files: it is transcribed once it is finished.
  soundWaits?: boolean;
  // Why the transcript file that is there cannot be read.
  unreadable?: string | null;
  active: number;
  onTranscribe: () => void;
  onSeek: (seconds: number) => void;
  onReload: () => void;
}) {
  const { transcript, view } = props;
  if (transcript) {
    return (
      <div className="panel">
        {transcript.model === "live" && (
          <div className="live-strip card">
            {view.transcribing ? (
              <span className="row">
                <Spinner /> {statusText(view)}
              </span>
            ) : (
              <>
                <span>Live transcript, made during the call.</span>
                {!props.noAudio && !props.soundWaits && (
                  <button className="btn btn-small gold" onClick={props.onTranscribe}>
                    Make the full transcript
                  </button>
                )}
                {!props.noAudio && props.soundWaits && <span className="dim">{SOUND_NOT_FINISHED}</span>}
              </>
            )}
            {view.error && <FailureText text={view.error} />}
          </div>
        )}
        <TranscriptList
          dir={props.dir}
          segments={transcript.segments ?? []}
          active={props.active}
          onSeek={props.onSeek}
          onRenamed={props.onReload}
        />
      </div>
    );
  }
  if (props.noAudio) {
    return (
      <div className="panel">
        <p className="dim">{NOTHING_TO_TRANSCRIBE}</p>
      </div>
    );
  }
  if (view.transcribing || props.recordingStatus === "in_progress") {
    return (
      <div className="panel row" role="status">
        <Spinner /> {statusText(view)}
      </div>
    );
  }
  if (props.soundWaits) {
    return (
      <div className="panel">
        <p className="dim">{SOUND_NOT_FINISHED}</p>
      </div>
    );
  }
  return (
    <div className="panel">
      {props.unreadable && (
        <>
          <p className="error-text" role="alert">
            {UNREADABLE_TRANSCRIPT + props.unreadable}
          </p>
          <p className="dim">{UNREADABLE_KEPT}</p>
        </>
      )}
      <button className="btn btn-gold" onClick={props.onTranscribe}>
        Transcribe
      </button>
      {view.error && (
        <div className="transcribe-error">
          <FailureText text={view.error} />
        </div>
      )}
    </div>
  );
}
