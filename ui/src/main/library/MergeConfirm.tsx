import type { LibraryStore, MergeRequest, MergePartView } from "./store";
import { gapText, listDuration, localTime } from "./text";

function startOf(part: MergePartView): number {
  const t = new Date(part.created).getTime();
  return Number.isNaN(t) ? 0 : t / 1000;
}

// Seconds between the end of one part and the start of the next; overlaps count as none.
export function gapBetween(earlier: MergePartView, later: MergePartView): number {
  return Math.max(0, startOf(later) - (startOf(earlier) + (earlier.duration_seconds ?? 0)));
}

export function MergeConfirm(props: { store: LibraryStore; merge: MergeRequest }) {
  const { store, merge } = props;
  const sorted = [...merge.parts].sort((a, b) => startOf(a) - startOf(b));
  return (
    <section className="view merge-confirm" aria-label="Merge recordings">
      <h2 className="heading">{`Merge ${merge.parts.length} recordings into one?`}</h2>
      <ol className="merge-parts">
        {sorted.map((part, i) => (
          <li key={part.dir_name}>
            {i > 0 && <div className="dim small merge-gap">{`${gapText(gapBetween(sorted[i - 1], part))} gap`}</div>}
            <div className="merge-part card">
              <span>{part.title}</span>
              <span className="dim">
                {localTime(part.created)} · {listDuration(part.duration_seconds, "--")}
              </span>
            </div>
          </li>
        ))}
      </ol>
      <p className="dim">
        The merged recording will be transcribed and summarised again. Your original recordings are kept.
      </p>
      {merge.error && (
        <p className="error-text" role="alert">
          {merge.error}
        </p>
      )}
      <div className="row">
        <button className="btn" disabled={merge.busy} onClick={() => store.cancelMerge()}>
          Cancel
        </button>
        <button
          className="btn btn-gold"
          disabled={merge.busy || merge.blocked || merge.parts.length < 2}
          onClick={() => void store.confirmMerge()}
        >
          {merge.busy ? "Merging…" : "Merge"}
        </button>
      </div>
    </section>
  );
}
