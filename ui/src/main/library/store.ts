// The library's page-wide state: the list (search, pages, selection), the merge request and the
// open recording. The library column and the library view both read it, so it lives outside
// React, as the recording tracker does.
import {
  errorText,
  invoke,
  listen,
  type RecordingDetail,
  type RecordingListItem,
  type RecordingPage,
} from "../../bridge";

export const PAGE_SIZE = 30;
export const SEARCH_DELAY_MS = 250;
// Sent by the back end, with the new path, once another storage folder is in use.
export const STORAGE_CHANGED_EVENT = "storage-folder-changed";
// What changes a listed recording after it was made: a transcription or a summary that finished.
const FINISHED_STATUSES = new Set(["complete", "failed"]);
const SUMMARY_EVENTS = ["summary-updated", "summary-complete"];

export interface MergePartView {
  dir_name: string;
  created: string;
  duration_seconds: number | null;
  title: string;
}

export interface MergeRequest {
  parts: MergePartView[];
  busy: boolean;
  error: string | null;
  blocked: boolean;
}

export interface LibrarySnapshot {
  items: readonly RecordingListItem[];
  total: number;
  query: string;
  loading: boolean;
  more: boolean;
  selecting: boolean;
  selection: readonly string[];
  merge: MergeRequest | null;
  detail: RecordingDetail | null;
  // Counts the storage folders read from: a recording of the same name in another folder is
  // another recording, and its view starts afresh.
  folder: number;
}

export const MERGE_LOAD_FAILED = "Some of the selected recordings could not be loaded, so they can't be merged.";

export function itemTitle(item: Pick<RecordingListItem, "title" | "detected_app">): string {
  return item.title || item.detected_app || "Recording";
}

export class LibraryStore {
  private state: LibrarySnapshot = {
    items: [],
    total: 0,
    query: "",
    loading: false,
    more: true,
    selecting: false,
    selection: [],
    merge: null,
    detail: null,
    folder: 0,
  };
  private readonly subscribers = new Set<() => void>();
  private searchTimer: ReturnType<typeof setTimeout> | null = null;
  // A new query or a refresh starts a new generation; answers of an older one are dropped, so
  // a slow page of the previous search never mixes into the new list.
  private generation = 0;
  // Loads still running, by generation: only those of the current one count as loading.
  private readonly running = new Map<number, number>();
  private stopReload: (() => void) | null = null;
  private stopFollowing: (() => void) | null = null;
  private stopFollowingWork: Array<() => void> = [];

  subscribe = (callback: () => void): (() => void) => {
    this.subscribers.add(callback);
    return () => this.subscribers.delete(callback);
  };

  getSnapshot = (): LibrarySnapshot => this.state;

  // Loads the first page; `reloads` is the tracker's signal that a recording ended.
  attach(reloads?: (callback: () => void) => () => void): void {
    this.stopReload?.();
    this.stopReload = reloads ? reloads(() => this.refresh()) : null;
    this.stopFollowing?.();
    this.stopFollowing = listen(STORAGE_CHANGED_EVENT, () => void this.followStorage());
    this.stopWork();
    this.stopFollowingWork = [
      listen<{ dir_name?: string; status?: string }>("transcription-status", (p) => {
        if (p && typeof p.dir_name === "string" && FINISHED_STATUSES.has(p.status ?? "")) void this.follow(p.dir_name);
      }),
      // Finishing a recording's files changes what its mark says, as it starts and as it ends.
      listen<{ dir_name?: string }>("encoding-status", (p) => {
        // The open recording's view reads it again itself (reloadDetail).
        if (p && typeof p.dir_name === "string" && p.dir_name !== this.state.detail?.dir_name) {
          void this.follow(p.dir_name);
        }
      }),
      ...SUMMARY_EVENTS.map((event) =>
        listen<string>(event, (dir) => {
          if (typeof dir === "string") void this.follow(dir);
        }),
      ),
    ];
    this.schedule();
  }

  detach(): void {
    this.stopReload?.();
    this.stopReload = null;
    this.stopFollowing?.();
    this.stopFollowing = null;
    this.stopWork();
    this.cancelSearch();
  }

  private stopWork(): void {
    for (const stop of this.stopFollowingWork) stop();
    this.stopFollowingWork = [];
  }

  // A listed recording whose transcription, summary or finishing moved on is read again and
  // changed in place (its transcribed badge appears, its unfinished mark goes), so the pages
  // already scrolled through stay loaded.
  async follow(dir: string): Promise<void> {
    if (!this.state.items.some((i) => i.dir_name === dir)) return;
    const folder = this.state.folder;
    let detail: RecordingDetail;
    try {
      detail = await invoke<RecordingDetail>("get_recording", { dirName: dir });
    } catch (e) {
      console.error("Failed to reload recording:", e);
      return;
    }
    if (this.state.folder !== folder) return;
    this.set({ items: this.itemsWith(detail) });
  }

  private itemsWith(detail: RecordingDetail): RecordingListItem[] {
    return this.state.items.map((i) =>
      i.dir_name === detail.dir_name
        ? {
            ...i,
            has_transcript: detail.has_transcript,
            duration_seconds: detail.duration_seconds,
            has_video: detail.has_video,
            unfinished: detail.unfinished,
          }
        : i,
    );
  }

  // Everything shown was read from the previous storage folder. The list starts again from the
  // new one, a merge of the old folder's recordings is dropped, and the open recording is shown
  // as the new folder holds it, or closed when it holds none of that name.
  async followStorage(): Promise<void> {
    const open = this.state.detail;
    const folder = this.state.folder + 1;
    this.set({ folder, detail: null, merge: null, selection: [] });
    this.refresh();
    if (!open) return;
    try {
      const detail = await invoke<RecordingDetail>("get_recording", { dirName: open.dir_name });
      if (this.state.folder === folder && this.state.detail === null) this.set({ detail });
    } catch {
      // Not in the new folder: nothing stays open.
    }
  }

  setQuery(query: string): void {
    if (query === this.state.query) return;
    this.set({ query });
    this.schedule();
  }

  loadMore(): void {
    if (this.state.loading || !this.state.more) return;
    void this.load(this.state.items.length, true, this.generation);
  }

  refresh(): void {
    this.cancelSearch();
    void this.load(0, false, ++this.generation);
  }

  toggleSelecting(): void {
    this.set({ selecting: !this.state.selecting, selection: [] });
  }

  leaveSelecting(): void {
    this.set({ selecting: false, selection: [] });
  }

  toggleSelected(dir: string): void {
    const { selection } = this.state;
    this.set({ selection: selection.includes(dir) ? selection.filter((d) => d !== dir) : [...selection, dir] });
  }

  async open(dir: string): Promise<boolean> {
    const folder = this.state.folder;
    try {
      const detail = await invoke<RecordingDetail>("get_recording", { dirName: dir });
      if (this.state.folder !== folder) return false;
      this.set({ detail, merge: null });
      return true;
    } catch (e) {
      console.error("Failed to load recording:", e);
      return false;
    }
  }

  // Reads the open recording again (its files change when its encoding ends); nothing happens
  // when another recording, or none, is open by the time the answer comes.
  async reloadDetail(dir: string): Promise<void> {
    try {
      const folder = this.state.folder;
      const detail = await invoke<RecordingDetail>("get_recording", { dirName: dir });
      if (this.state.detail?.dir_name === dir && this.state.folder === folder) {
        this.set({ detail, items: this.itemsWith(detail) });
      }
    } catch (e) {
      console.error("Failed to reload recording:", e);
    }
  }

  closeDetail(): void {
    this.set({ detail: null });
  }

  async requestMerge(dirs: readonly string[]): Promise<boolean> {
    if (dirs.length < 2) return false;
    const parts: MergePartView[] = [];
    let failed = false;
    for (const dir of dirs) {
      const item = this.state.items.find((i) => i.dir_name === dir);
      if (item) {
        parts.push({ dir_name: dir, created: item.created, duration_seconds: item.duration_seconds, title: itemTitle(item) });
        continue;
      }
      try {
        const detail = await invoke<RecordingDetail>("get_recording", { dirName: dir });
        parts.push({
          dir_name: detail.dir_name,
          created: detail.created,
          duration_seconds: detail.duration_seconds,
          title: detail.detected_app || "Recording",
        });
      } catch (e) {
        console.error("Failed to load recording for merge:", e);
        failed = true;
      }
    }
    this.set({
      merge: { parts, busy: false, error: failed ? MERGE_LOAD_FAILED : null, blocked: failed },
    });
    return true;
  }

  cancelMerge(): void {
    this.set({ merge: null });
  }

  async confirmMerge(): Promise<void> {
    const merge = this.state.merge;
    if (!merge || merge.busy || merge.blocked || merge.parts.length < 2) return;
    this.set({ merge: { ...merge, busy: true, error: null } });
    try {
      const merged = await invoke<string>("merge_recordings", { dirNames: merge.parts.map((p) => p.dir_name) });
      this.set({ merge: null, selecting: false, selection: [] });
      this.refresh();
      await this.open(merged);
    } catch (e) {
      const now = this.state.merge;
      if (now) this.set({ merge: { ...now, busy: false, error: errorText(e) } });
    }
  }

  private schedule(): void {
    this.cancelSearch();
    const generation = ++this.generation;
    // Until the new search has answered, a scroll must not append to the old list.
    this.set({ loading: true });
    if (this.state.query === "") {
      void this.load(0, false, generation);
      return;
    }
    this.searchTimer = setTimeout(() => {
      this.searchTimer = null;
      void this.load(0, false, generation);
    }, SEARCH_DELAY_MS);
  }

  private cancelSearch(): void {
    if (this.searchTimer) clearTimeout(this.searchTimer);
    this.searchTimer = null;
  }

  private async load(offset: number, append: boolean, generation: number): Promise<void> {
    if (generation !== this.generation) return;
    const query = this.state.query;
    this.running.set(generation, (this.running.get(generation) ?? 0) + 1);
    this.set({ loading: true });
    try {
      const page = await invoke<RecordingPage>("list_recordings", {
        query: query === "" ? null : query,
        offset,
        limit: PAGE_SIZE,
      });
      if (generation !== this.generation) return;
      const items = append ? [...this.state.items, ...page.items] : page.items;
      this.set({ items, total: page.total, more: offset + page.items.length < page.total });
    } catch (e) {
      console.error("Failed to load recordings:", e);
    } finally {
      const left = (this.running.get(generation) ?? 1) - 1;
      if (left > 0) this.running.set(generation, left);
      else this.running.delete(generation);
      this.set({ loading: this.running.has(this.generation) || this.searchTimer !== null });
    }
  }

  private set(changes: Partial<LibrarySnapshot>): void {
    this.state = { ...this.state, ...changes };
    for (const callback of [...this.subscribers]) callback();
  }
}
