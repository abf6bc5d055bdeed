import { useSyncExternalStore, type UIEvent } from "react";
import type { RecordingListItem } from "../../bridge";
import type { Frame } from "../App";
import { useTracker } from "../context";
import { itemTitle, type LibraryStore } from "./store";
import { listDuration, listTime } from "./text";
import { BEING_FINISHED, unfinishedMark } from "./Unfinished";

const LOAD_MORE_WITHIN_PX = 100;

export function useLibrary(store: LibraryStore) {
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}

function refusal(item: RecordingListItem, recordingDir: string | null): string | null {
  if (item.has_video) return "Has screen video — can't merge yet";
  if (recordingDir !== null && item.dir_name === recordingDir) return "Still recording";
  return null;
}

export function LibraryColumn(props: { store: LibraryStore; frame: Frame }) {
  const { store, frame } = props;
  const state = useLibrary(store);
  const [, tracker] = useTracker();
  const recordingDir = tracker.status.state !== "idle" ? tracker.status.dir_name : null;
  const now = new Date();

  const onScroll = (e: UIEvent<HTMLElement>) => {
    const el = e.currentTarget;
    if (el.scrollHeight - el.scrollTop - el.clientHeight <= LOAD_MORE_WITHIN_PX) store.loadMore();
  };

  const openItem = async (dir: string) => {
    if (await store.open(dir)) frame.showView("library");
  };

  const mergeSelection = async () => {
    if (await store.requestMerge(state.selection)) frame.showView("library");
  };

  const count = state.selection.length;
  return (
    <div className="library">
      <div className="library-head">
        <h2>Library</h2>
        <span className="badge gold" aria-label="Total recordings">
          {state.total}
        </span>
        <button className="btn btn-small" onClick={() => store.toggleSelecting()}>
          {state.selecting ? "Done" : "Select"}
        </button>
      </div>
      <div className="search">
        <input
          type="search"
          placeholder="Search..."
          aria-label="Search recordings"
          value={state.query}
          onChange={(e) => store.setQuery(e.target.value)}
        />
        {state.query !== "" && (
          <button className="close" aria-label="Clear search" onClick={() => store.setQuery("")}>
            ×
          </button>
        )}
      </div>
      <ul className="library-list" onScroll={onScroll} data-testid="library-list">
        {state.items.length === 0 && !state.loading && (
          <li className="dim empty">{state.query ? "No matches" : "No recordings yet"}</li>
        )}
        {state.items.map((item) => {
          const open = state.detail?.dir_name === item.dir_name;
          const why = state.selecting ? refusal(item, recordingDir) : null;
          const chosen = state.selection.includes(item.dir_name);
          const mark = unfinishedMark(item.unfinished);
          const onClick = () => {
            if (!state.selecting) void openItem(item.dir_name);
            else if (!why) store.toggleSelected(item.dir_name);
          };
          return (
            <li key={item.dir_name} className={`library-item${open ? " open" : ""}`}>
              <div
                className="library-item-body"
                role="button"
                tabIndex={0}
                title={why ?? undefined}
                aria-disabled={why ? true : undefined}
                onClick={onClick}
                onKeyDown={(e) => {
                  if (e.key === "Enter") onClick();
                }}
              >
                {state.selecting && (
                  <input
                    type="checkbox"
                    aria-label={`Select ${itemTitle(item)}`}
                    checked={chosen}
                    disabled={why !== null}
                    title={why ?? undefined}
                    onClick={(e) => e.stopPropagation()}
                    onChange={() => store.toggleSelected(item.dir_name)}
                  />
                )}
                <div className="library-item-text">
                  <span className="library-item-title">
                    {itemTitle(item)}
                    {item.has_transcript && (
                      <span className="badge gold t-badge" title="Transcribed">
                        T
                      </span>
                    )}
                  </span>
                  <span className="dim small">
                    {listTime(item.created, now)} · {listDuration(item.duration_seconds)}
                  </span>
                  {item.merged_parts !== null && item.merged_parts !== undefined && (
                    <span className="dim small">Merged · {item.merged_parts} parts</span>
                  )}
                  {mark && (
                    <span className={`small ${mark === BEING_FINISHED ? "dim" : "unfinished-mark"}`}>{mark}</span>
                  )}
                </div>
              </div>
            </li>
          );
        })}
        {state.loading && (
          <li className="library-loading">
            <span className="spinner" aria-label="Loading" />
          </li>
        )}
      </ul>
      {state.selecting && (
        <div className="library-actions">
          <button className="btn btn-gold" disabled={count < 2} onClick={() => void mergeSelection()}>
            {`Merge ${count} recording${count === 1 ? "" : "s"}`}
          </button>
          <button className="btn" onClick={() => store.leaveSelecting()}>
            Cancel
          </button>
        </div>
      )}
    </div>
  );
}
