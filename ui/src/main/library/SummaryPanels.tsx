import { useCallback, useEffect, useRef, useState } from "react";
import {
  desktop,
  errorText,
  invoke,
  type ActionItemView,
  type ActionItemsView,
  type SummaryFailure,
  type SummaryView,
} from "../../bridge";
import { FailureText, failureWords } from "../../shared/failureWords";
import { notSavedText } from "../../shared/notSaved";
import { useEvent } from "../../shared/useEvent";

export const OLLAMA_SITE = "https://ollama.com";

// What the two panels say while nothing is there yet, by what is under way.
export const SUMMARY_COMES_AUTOMATICALLY =
  "The recording is being transcribed. Its summary is written automatically once the transcript is done.";
export const SUMMARY_AFTER_TRANSCRIPT = "The recording is being transcribed. It can be summarised once the transcript is done.";
export const NOTHING_TO_SUMMARISE = "There is nothing to summarise: no speech was found in this recording.";
export const ACTIONS_COME_AUTOMATICALLY =
  "They come with the summary, written automatically once the transcript is done.";
export const ACTIONS_AFTER_TRANSCRIPT =
  "Once the transcript is done, generate a summary with Ollama to extract action items";
export const NO_SPEECH_NO_ACTIONS = "No speech was found in this recording, so there are none to extract.";

// The newest summary, made without asking after the last transcription, failed: said above the
// older summary when there is one.
export const AUTOMATIC_SUMMARY_FAILED = "The automatic summary failed";
export const OLDER_SUMMARY_BELOW = "The summary below is an older one.";
export const FAILURE_UNREADABLE = "Why it failed could not be read:";
export const OTHER_TRANSCRIPT =
  "This summary was made from another transcript than the one shown. Summarise again to match this transcript.";

// What the failure's record says, in Kivo's words first: its first line is the reason, the lines
// after it go with the detail.
function FailureNotice(props: { failure: SummaryFailure; olderBelow: boolean }) {
  const { failure } = props;
  const words = failure.lines.length > 0 ? failureWords(failure.lines[0]) : null;
  const detail = [words?.detail, failure.lines.slice(1).join(" ")].filter(Boolean).join(" ");
  return (
    <div className="summary-failure" role="alert">
      <span className="error-text">
        {words ? (
          <>
            <strong>{`${AUTOMATIC_SUMMARY_FAILED}:`}</strong> {words.what}
          </>
        ) : (
          <strong>{`${AUTOMATIC_SUMMARY_FAILED}.`}</strong>
        )}
      </span>
      {detail && <span className="failure-detail dim small">{detail}</span>}
      {failure.unreadable !== null && failure.unreadable !== undefined && (
        <span className="failure-detail dim small">{`${FAILURE_UNREADABLE} ${failure.unreadable}`}</span>
      )}
      {props.olderBelow && <span className="dim small">{OLDER_SUMMARY_BELOW}</span>}
    </div>
  );
}

// What the detail knows of the recording's transcript and of what follows it.
export interface SummaryContext {
  // A transcription is queued or running.
  transcribing?: boolean;
  // The settings make a summary after every transcription (and Ollama can write it).
  autoSummarise?: boolean;
  // The transcript is there and holds no speech.
  noSpeech?: boolean;
}

export function SummaryPanel(props: {
  dir: string;
  hasTranscript: boolean;
  ollamaAvailable: boolean;
  context?: SummaryContext;
}) {
  const context = props.context ?? {};
  const { dir } = props;
  const [summary, setSummary] = useState<SummaryView | null>(null);
  const [generating, setGenerating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Why the summary could not be read, or why the automatic one failed: the back end says which.
  const [unread, setUnread] = useState<string | null>(null);

  const load = useCallback(async () => {
    try {
      setSummary(await invoke<SummaryView | null>("get_summary", { dirName: dir }));
      setUnread(null);
    } catch (e) {
      console.error("Failed to load summary:", e);
      setSummary(null);
      setUnread(errorText(e));
    }
  }, [dir]);

  useEffect(() => {
    void load();
  }, [load]);

  useEvent<string>("summary-complete", (payload) => {
    if (payload !== dir) return;
    setGenerating(false);
    void load();
  });
  // The automatic summary after transcription writes one without asking this page.
  useEvent<string>("summary-updated", (payload) => {
    if (payload === dir) void load();
  });

  const summarise = async () => {
    setGenerating(true);
    setError(null);
    try {
      await invoke("generate_summary", { dirName: dir });
    } catch (e) {
      setError(errorText(e));
      setGenerating(false);
    }
  };

  const summariseButton = (label: string) => (
    <>
      <button className="btn btn-gold" onClick={() => void summarise()}>
        {label}
      </button>
      {error && (
        <div role="alert">
          <FailureText text={error} dir={dir} />
        </div>
      )}
    </>
  );

  // An answer of an older back end is a summary as it is.
  const written = summary !== null && summary.written !== false;
  const failure = summary?.failure ?? null;
  if (generating) {
    return (
      <div className="panel row" role="status">
        <span className="spinner" aria-hidden="true" /> Generating summary...
      </div>
    );
  }
  if (summary && written) {
    return (
      <div className="panel summary-panel">
        {failure && <FailureNotice failure={failure} olderBelow />}
        <h3>
          Summary <span className="dim small">{summary.model}</span>
        </h3>
        {summary.other_transcript && <p className="summary-note gold small">{OTHER_TRANSCRIPT}</p>}
        <p className="summary-text">{summary.summary_text}</p>
        {summary.actions.length > 0 && (
          <>
            <h4>Action Items</h4>
            <ul className="plain-list">
              {summary.actions.map((a, i) => (
                <li key={i}>
                  <span className="square" aria-hidden="true">
                    ☐
                  </span>{" "}
                  {a.text}
                </li>
              ))}
            </ul>
          </>
        )}
        {(failure || summary.other_transcript || error) &&
          props.ollamaAvailable &&
          props.hasTranscript &&
          !context.transcribing &&
          summariseButton("Summarise again")}
      </div>
    );
  }
  return (
    <div className="panel">
      <h3>AI Summary</h3>
      {failure && !context.transcribing && <FailureNotice failure={failure} olderBelow={false} />}
      {unread && !error && !context.transcribing && (
        <div role="alert">
          <FailureText text={unread} dir={dir} />
        </div>
      )}
      {!props.ollamaAvailable ? (
        <>
          <p className="dim">Ollama is not installed</p>
          <button
            className="btn-link"
            onClick={() => desktop.openUrl(OLLAMA_SITE).catch((e) => console.error("Failed to open link:", e))}
          >
            Get Ollama →
          </button>
        </>
      ) : context.transcribing ? (
        <p className="dim row" role="status">
          <span className="spinner" aria-hidden="true" />
          {context.autoSummarise ? SUMMARY_COMES_AUTOMATICALLY : SUMMARY_AFTER_TRANSCRIPT}
        </p>
      ) : context.noSpeech ? (
        <p className="dim">{NOTHING_TO_SUMMARISE}</p>
      ) : props.hasTranscript ? (
        summariseButton("Summarise")
      ) : (
        <p className="dim">Transcribe the recording first</p>
      )}
    </div>
  );
}

export function undoneCount(items: readonly ActionItemView[]): number {
  return items.filter((i) => !i.done).length;
}

export function ActionsPanel(props: {
  dir: string;
  onUndone: (count: number) => void;
  ollamaAvailable?: boolean;
  context?: SummaryContext;
}) {
  const { dir, onUndone } = props;
  const context = props.context ?? {};
  const [view, setView] = useState<ActionItemsView | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Toggles sent and not yet answered, by item: the last one of each, with its number. The back
  // end runs one recording's calls in the order they were sent, a read of the list included.
  const pending = useRef(new Map<number, { sent: number; done: boolean }>());
  const sent = useRef(0);
  const shown = useRef(view);
  shown.current = view;

  const show = useCallback(
    (next: ActionItemsView) => {
      setView(next);
      onUndone(undoneCount(next.items ?? []));
    },
    [onUndone],
  );

  // True when the list was read. Toggles sent after the read was may not be in it: they are shown
  // as sent until they are answered.
  const load = useCallback(async (): Promise<boolean> => {
    const before = sent.current;
    try {
      const next = await invoke<ActionItemsView>("get_action_items", { dirName: dir });
      const items = (next.items ?? []).map((item, i) => {
        const later = pending.current.get(i);
        return later && later.sent > before ? { ...item, done: later.done } : item;
      });
      show({ ...next, items });
      return true;
    } catch (e) {
      console.error("Failed to load actions:", e);
      return false;
    } finally {
      setLoaded(true);
    }
  }, [dir, show]);

  useEffect(() => {
    void load();
  }, [load]);

  useEvent<string>("summary-updated", (payload) => {
    if (payload === dir) void load();
  });

  const toggle = async (index: number) => {
    if (!view) return;
    const done = !view.items[index].done;
    const mine = ++sent.current;
    pending.current.set(index, { sent: mine, done });
    // Shown at once; a failure shows what the back end holds again, and why.
    show({ ...view, items: view.items.map((item, i) => (i === index ? { ...item, done } : item)) });
    setError(null);
    let refused: unknown = null;
    try {
      await invoke("toggle_action_item", { dirName: dir, index, done });
    } catch (e) {
      console.error("Failed to toggle action item:", e);
      refused = e ?? "Failed to toggle action item";
    } finally {
      if (pending.current.get(index)?.sent === mine) pending.current.delete(index);
    }
    if (refused === null) return;
    setError(notSavedText(refused));
    if (await load()) return;
    // Unread, the item goes back to what it was before, unless the user has ticked it again since.
    if (pending.current.has(index)) return;
    const now = shown.current;
    if (now && index < now.items.length) {
      show({ ...now, items: now.items.map((item, i) => (i === index ? { ...item, done: !done } : item)) });
    }
  };

  if (!loaded) return <p className="panel dim">Loading...</p>;
  const items = view?.items ?? [];
  const failure = error && (
    <p className="error-text small" role="alert">
      {error}
    </p>
  );
  if (items.length === 0) {
    const hint = context.transcribing
      ? context.autoSummarise && props.ollamaAvailable
        ? ACTIONS_COME_AUTOMATICALLY
        : ACTIONS_AFTER_TRANSCRIPT
      : context.noSpeech
        ? NO_SPEECH_NO_ACTIONS
        : "Generate a summary with Ollama to extract action items";
    return (
      <div className="panel">
        {failure}
        <p>No action items extracted yet</p>
        <p className="dim">{hint}</p>
      </div>
    );
  }
  const remaining = undoneCount(items);
  return (
    <div className="panel">
      <h3>
        Action Items {remaining > 0 && <span className="gold small">{remaining} remaining</span>}{" "}
        <span className="dim small">{view?.model}</span>
      </h3>
      {failure}
      <ul className="plain-list">
        {items.map((item, i) => (
          <li key={i} className={item.done ? "done" : undefined}>
            <label className="row action-item">
              <input type="checkbox" checked={item.done} onChange={() => void toggle(i)} />
              <span>{item.text}</span>
            </label>
          </li>
        ))}
      </ul>
    </div>
  );
}
