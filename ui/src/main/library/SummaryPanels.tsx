import { useCallback, useEffect, useState } from "react";
import { desktop, errorText, invoke, type ActionItemView, type ActionItemsView, type SummaryView } from "../../bridge";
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

  const load = useCallback(async () => {
    try {
      setSummary(await invoke<SummaryView | null>("get_summary", { dirName: dir }));
    } catch (e) {
      console.error("Failed to load summary:", e);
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

  if (summary) {
    return (
      <div className="panel summary-panel">
        <h3>
          Summary <span className="dim small">{summary.model}</span>
        </h3>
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
      </div>
    );
  }
  if (generating) {
    return (
      <div className="panel row" role="status">
        <span className="spinner" aria-hidden="true" /> Generating summary...
      </div>
    );
  }
  return (
    <div className="panel">
      <h3>AI Summary</h3>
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
        <>
          <button className="btn btn-gold" onClick={() => void summarise()}>
            Summarise
          </button>
          {error && <p className="error-text">{error}</p>}
        </>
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

  const load = useCallback(async () => {
    try {
      const next = await invoke<ActionItemsView>("get_action_items", { dirName: dir });
      setView(next);
      onUndone(undoneCount(next.items ?? []));
    } catch (e) {
      console.error("Failed to load actions:", e);
    } finally {
      setLoaded(true);
    }
  }, [dir, onUndone]);

  useEffect(() => {
    void load();
  }, [load]);

  useEvent<string>("summary-updated", (payload) => {
    if (payload === dir) void load();
  });

  const toggle = async (index: number) => {
    if (!view) return;
    const done = !view.items[index].done;
    const items = view.items.map((item, i) => (i === index ? { ...item, done } : item));
    // Shown at once; a failure re-reads what the back end holds.
    setView({ ...view, items });
    onUndone(undoneCount(items));
    try {
      await invoke("toggle_action_item", { dirName: dir, index, done });
    } catch (e) {
      console.error("Failed to toggle action item:", e);
      await load();
    }
  };

  if (!loaded) return <p className="panel dim">Loading...</p>;
  const items = view?.items ?? [];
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
