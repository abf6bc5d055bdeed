import { useCallback, useEffect, useRef, useState } from "react";
import {
  errorText,
  invoke,
  type ActionItemsView,
  type AppConfig,
  type MergeSuggestion,
  type RecordingDetail,
  type TranscriptOutput,
  type TranscriptionState,
} from "../../bridge";
import { copyText } from "../../shared/clipboard";
import { notSavedText } from "../../shared/notSaved";
import { useEvent, useInterval } from "../../shared/useEvent";
import type { Frame } from "../App";
import { checkOllama } from "../ollama";
import { useLibrary } from "./LibraryColumn";
import { MergeConfirm } from "./MergeConfirm";
import { Player, tracksOf, type PlayerHandle } from "./Player";
import { activeSegment, speakersText } from "./speakers";
import type { LibraryStore } from "./store";
import { ActionsPanel, SummaryPanel, undoneCount } from "./SummaryPanels";
import { detailDuration, gapText, localDateTime, localTime } from "./text";
import { statusText, TranscriptPanel, type TranscriptionView } from "./TranscriptPanel";
import { GapsNotice } from "./Gaps";
import { UnfinishedNotice } from "./Unfinished";

const STATE_POLL_MS = 3000;

type Tab = "transcript" | "summary" | "actions";

export function LibraryView(props: { store: LibraryStore; frame: Frame }) {
  const { store } = props;
  const state = useLibrary(store);
  if (state.merge) return <MergeConfirm store={store} merge={state.merge} />;
  if (state.detail) {
    return <RecordingView key={`${state.folder}/${state.detail.dir_name}`} store={store} detail={state.detail} />;
  }
  return (
    <section className="view placeholder">
      <p className="dim">Select a recording from the library</p>
    </section>
  );
}

function isTranscribing(status: string | null | undefined): boolean {
  return status === "queued" || status === "in_progress";
}

// Written by the transcription for a two-track recording: the tracks it skipped as silent.
type StoredTranscript = TranscriptOutput & { silent_tracks?: unknown };

export const BOTH_TRACKS_SILENT = "Both tracks were silent: there was no speech to transcribe.";
export const NO_SPEECH_FOUND = "No speech was found in this recording.";

// A transcript without segments: says why there is nothing to read (and what runs, when the
// recording is being transcribed again).
function NoSpeechPanel(props: { transcript: StoredTranscript; view: TranscriptionView }) {
  const silent = Array.isArray(props.transcript.silent_tracks) ? props.transcript.silent_tracks : [];
  const both = silent.includes("system") && silent.includes("mic");
  return (
    <div className="panel" role="status">
      {props.view.transcribing && (
        <p className="row">
          <span className="spinner" aria-hidden="true" /> {statusText(props.view)}
        </p>
      )}
      <p className="dim">{both ? BOTH_TRACKS_SILENT : NO_SPEECH_FOUND}</p>
    </div>
  );
}

function SuggestionBanner(props: {
  suggestion: MergeSuggestion;
  error: string | null;
  onMerge: () => void;
  onDismiss: () => void;
}) {
  const { suggestion } = props;
  return (
    <div className="card suggestion-banner" role="status">
      <span>
        {`Same meeting as the ${localTime(suggestion.previous_created)} ${suggestion.previous_app ?? ""} recording (ended ${gapText(
          suggestion.gap_seconds,
        )} before this one started)?`}
      </span>
      <div className="row">
        <button className="btn btn-small gold" onClick={props.onMerge}>
          Merge
        </button>
        <button className="btn btn-small" onClick={props.onDismiss}>
          Dismiss
        </button>
      </div>
      {props.error && (
        <span className="error-text small" role="alert">
          {props.error}
        </span>
      )}
    </div>
  );
}

function DetailsCard(props: { detail: RecordingDetail; transcript: TranscriptOutput | null }) {
  const { detail, transcript } = props;
  const speakers = transcript ? speakersText(transcript.segments ?? []) : null;
  return (
    <section className="card details-card">
      <h3>Details</h3>
      <dl className="summary">
        <dt>App</dt>
        <dd>{detail.detected_app || "Manual"}</dd>
        <dt>Duration</dt>
        <dd>{detail.duration_seconds !== null ? detailDuration(detail.duration_seconds) : "Unknown"}</dd>
        {transcript && (
          <>
            <dt>Model</dt>
            <dd>{transcript.model}</dd>
            <dt>Language</dt>
            <dd>{transcript.language}</dd>
          </>
        )}
        {speakers && (
          <>
            <dt>Speakers</dt>
            <dd>{speakers}</dd>
          </>
        )}
      </dl>
    </section>
  );
}

function MergedPartsCard(props: { store: LibraryStore; detail: RecordingDetail }) {
  const { store, detail } = props;
  const parts = detail.merged_from ?? [];
  const [open, setOpen] = useState(false);
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const undo = async () => {
    setBusy(true);
    setError(null);
    try {
      await invoke("unmerge_recording", { dirName: detail.dir_name });
      store.closeDetail();
      store.refresh();
    } catch (e) {
      console.error("Undo merge failed:", e);
      setError(`Undo merge failed: ${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="card merged-card">
      <button className="btn-link" aria-expanded={open} onClick={() => setOpen(!open)}>
        {`Merged from ${parts.length} recordings `}
        {open ? "▼" : "▶"}
      </button>
      {open && (
        <ul className="plain-list">
          {parts.map((part) => (
            <li key={part.dir} className="row">
              <span>
                {localTime(part.created)} · {Math.floor((part.duration_seconds ?? 0) / 60)}m{" "}
                {Math.floor(part.duration_seconds ?? 0) % 60}s
              </span>
              <button
                className="btn-link"
                onClick={() => invoke("open_recording_folder", { dirName: part.dir }).catch(() => undefined)}
              >
                Open folder
              </button>
            </li>
          ))}
        </ul>
      )}
      {!asking ? (
        <button className="btn btn-small" onClick={() => setAsking(true)}>
          Undo merge
        </button>
      ) : (
        <div className="undo-question">
          <p>{`Delete the merged recording and restore the ${parts.length} originals?`}</p>
          <div className="row">
            <button className="btn btn-small" disabled={busy} onClick={() => void undo()}>
              Yes, undo
            </button>
            <button className="btn btn-small" onClick={() => setAsking(false)}>
              Keep merged
            </button>
          </div>
          {error && (
            <p className="error-text small" role="alert">
              {error}
            </p>
          )}
        </div>
      )}
    </section>
  );
}

function RecordingView(props: { store: LibraryStore; detail: RecordingDetail }) {
  const { store, detail } = props;
  const dir = detail.dir_name;
  const [suggestion, setSuggestion] = useState<MergeSuggestion | null>(null);
  const [suggestionError, setSuggestionError] = useState<string | null>(null);
  const [ollamaAvailable, setOllamaAvailable] = useState(false);
  const [autoSummarise, setAutoSummarise] = useState(false);
  const [undone, setUndone] = useState(0);
  const [tab, setTab] = useState<Tab>("transcript");
  const [transcript, setTranscript] = useState<TranscriptOutput | null>(null);
  // Why the recording's transcript file cannot be read, when it is there and cannot.
  const [unreadable, setUnreadable] = useState<string | null>(null);
  const [view, setView] = useState<TranscriptionView>({ transcribing: false, phase: null, progress: null, error: null });
  const [position, setPosition] = useState(0);
  const player = useRef<PlayerHandle>(null);

  const loadTranscript = useCallback(async () => {
    try {
      setTranscript(await invoke<TranscriptOutput | null>("get_transcript", { dirName: dir }));
      setUnreadable(null);
    } catch (e) {
      console.error("Failed to load transcript:", e);
      setTranscript(null);
      setUnreadable(errorText(e));
    }
  }, [dir]);

  const pollState = useCallback(async () => {
    try {
      const state = await invoke<TranscriptionState>("get_recording_transcription_state", { dirName: dir });
      setView((v) => ({
        ...v,
        phase: state.status ?? null,
        progress: state.progress ?? null,
        transcribing: isTranscribing(state.status),
      }));
    } catch {
      // The next poll tries again.
    }
  }, [dir]);

  useEffect(() => {
    invoke<MergeSuggestion | null>("get_merge_suggestion", { dirName: dir })
      .then(setSuggestion)
      .catch(() => setSuggestion(null));
    void checkOllama().then((s) => setOllamaAvailable(s.available));
    invoke<AppConfig>("get_config")
      .then((c) => setAutoSummarise(c.auto_summarise === true))
      .catch(() => setAutoSummarise(false));
    invoke<ActionItemsView>("get_action_items", { dirName: dir })
      .then((v) => setUndone(undoneCount(v.items ?? [])))
      .catch(() => setUndone(0));
    void loadTranscript();
    void pollState();
  }, [dir, loadTranscript, pollState]);

  useInterval(() => void pollState(), STATE_POLL_MS);

  useEvent<{ dir_name?: string; status?: string; error?: string | null }>("transcription-status", (payload) => {
    if (!payload || payload.dir_name !== dir) return;
    const status = payload.status;
    if (isTranscribing(status)) {
      setView((v) => ({ ...v, transcribing: true, phase: status ?? null }));
    } else if (status === "complete") {
      setView((v) => ({ ...v, transcribing: false, phase: null }));
      void loadTranscript();
    } else if (status === "failed") {
      setView((v) => ({ ...v, transcribing: false, phase: null, error: payload.error || "Transcription failed" }));
    }
  });

  // While a recording is encoded its tracks are the WAV work files, which go away when the
  // encoding ends: the finished files are read then. A recording left unfinished is read again
  // when the recovery starts on it too, so the detail says it is being finished.
  const waiting = (detail.unfinished ?? []).some((u) => u.state !== "finishing");
  useEvent<{ dir_name?: string; status?: string }>("encoding-status", (payload) => {
    if (!payload || payload.dir_name !== dir || (payload.status === "encoding" && !waiting)) return;
    void store.reloadDetail(dir);
  });
  // The recovery lets go of the folder only after it has told how the try went: a reading made
  // then may still find the part being finished, and no later event comes to read it again.
  const finishing = (detail.unfinished ?? []).some((u) => u.state === "finishing");
  useInterval(() => void store.reloadDetail(dir), STATE_POLL_MS, finishing);

  // The automatic summary also writes the action items: the tab's count follows.
  useEvent<string>("summary-updated", (payload) => {
    if (payload !== dir) return;
    invoke<ActionItemsView>("get_action_items", { dirName: dir })
      .then((v) => setUndone(undoneCount(v.items ?? [])))
      .catch(() => undefined);
  });

  const transcribe = async () => {
    setView((v) => ({ ...v, transcribing: true, error: null }));
    try {
      await invoke("transcribe_recording", { dirName: dir });
    } catch (e) {
      setView((v) => ({ ...v, transcribing: false, error: errorText(e) }));
    }
  };

  // Hidden at once; when that cannot be stored, the suggestion comes back with the reason.
  const dismiss = async () => {
    const shown = suggestion;
    setSuggestion(null);
    setSuggestionError(null);
    try {
      await invoke("dismiss_merge_suggestion", { dirName: dir });
    } catch (e) {
      console.error("Failed to dismiss merge suggestion:", e);
      setSuggestion(shown);
      setSuggestionError(notSavedText(e));
    }
  };

  const openFolder = () =>
    invoke("open_recording_folder", { dirName: dir }).catch((e) => console.error("Failed to open folder:", e));

  const segments = transcript?.segments ?? [];
  const active = transcript ? activeSegment(segments, position) : -1;
  const tracks = tracksOf(detail);
  // Stored when nothing could be made of what was recorded: there is nothing to play or transcribe.
  const noAudio = tracks.length === 0 && Boolean(detail.encoding_error);
  const videoFile = detail.has_video && detail.video_file ? detail.video_file : null;
  const unfinished = detail.unfinished ?? [];
  // Sound left in its work files is not offered until it is finished: there is nothing to play.
  const audioWaits = unfinished.some((u) => u.part === "audio" && u.state !== "finishing");
  const showPlayer = !(audioWaits && tracks.length === 0 && !videoFile);
  // Until the sound is finished there is nothing whole to transcribe: the work files may be cut short.
  const soundWaits = unfinished.some((u) => u.part === "audio");
  const onUndone = useCallback((count: number) => setUndone(count), []);
  const noSpeech = transcript !== null && segments.length === 0;
  const context = {
    transcribing: view.transcribing,
    autoSummarise,
    noSpeech,
  };

  return (
    <section className="view recording-view" aria-label="Recording">
      {suggestion && (
        <SuggestionBanner
          suggestion={suggestion}
          error={suggestionError}
          onMerge={() => void store.requestMerge([suggestion.previous_dir, dir])}
          onDismiss={() => void dismiss()}
        />
      )}
      <header className="recording-header">
        <div>
          <h2 className="heading">{detail.detected_app || "Recording"}</h2>
          <span className="dim">
            {localDateTime(detail.created)}
            {detail.duration_seconds !== null && ` · ${detailDuration(detail.duration_seconds)}`}
          </span>
        </div>
        <div className="row">
          {segments.length > 0 && (
            <button className="btn btn-small" onClick={() => void copyText(segments.map((s) => s.text).join("\n"))}>
              Export
            </button>
          )}
          <button className="btn btn-small" onClick={() => void openFolder()}>
            Open Folder
          </button>
        </div>
      </header>
      <div className="recording-columns">
        <div className="recording-left" style={{ flexBasis: videoFile ? "60%" : "38%" }}>
          <UnfinishedNotice dir={dir} parts={unfinished} />
          {showPlayer && (
            <Player ref={player} tracks={tracks} videoFile={videoFile} noAudio={noAudio} onPosition={setPosition} />
          )}
          <DetailsCard detail={detail} transcript={transcript} />
          <GapsNotice hasGaps={detail.has_gaps ?? false} gaps={detail.gaps ?? []} />
          {detail.merged_from && <MergedPartsCard store={store} detail={detail} />}
        </div>
        <div className="recording-right">
          <div className="tabs" role="tablist">
            {(["transcript", "summary", "actions"] as const).map((t) => (
              <button
                key={t}
                role="tab"
                aria-selected={tab === t}
                className={`tab${tab === t ? " active" : ""}`}
                onClick={() => setTab(t)}
              >
                {t === "transcript" ? "Transcript" : t === "summary" ? "Summary" : "Actions"}
                {t === "actions" && undone > 0 && (
                  <span className="badge gold" aria-label="Undone actions">
                    {undone}
                  </span>
                )}
              </button>
            ))}
          </div>
          {tab === "transcript" && noSpeech && <NoSpeechPanel transcript={transcript} view={view} />}
          {tab === "transcript" && !noSpeech && (
            <TranscriptPanel
              dir={dir}
              transcript={transcript}
              view={view}
              recordingStatus={detail.transcription_status}
              noAudio={noAudio}
              soundWaits={soundWaits}
              unreadable={unreadable}
              active={active}
              onTranscribe={() => void transcribe()}
              onSeek={(t) => player.current?.seek(t)}
              onReload={() => void loadTranscript()}
            />
          )}
          {tab === "summary" && (
            <SummaryPanel
              dir={dir}
              hasTranscript={detail.has_transcript || transcript !== null}
              ollamaAvailable={ollamaAvailable}
              context={context}
            />
          )}
          {tab === "actions" && (
            <ActionsPanel dir={dir} onUndone={onUndone} ollamaAvailable={ollamaAvailable} context={context} />
          )}
        </div>
      </div>
    </section>
  );
}
