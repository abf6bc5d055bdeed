import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { invoke, type TranscriptOutput, type TranscriptSegment } from "../../bridge";
import { copyText } from "../../shared/clipboard";
import { notSavedText } from "../../shared/notSaved";
import { canRename, copyAllText, speakerColour, speakerLabel } from "./speakers";
import { playerTime } from "./text";

const MAX_SPEAKER_NAME = 30;

export const NOTHING_TO_TRANSCRIBE = "There is no audio to transcribe";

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

export function TranscriptList(props: {
  dir: string;
  segments: TranscriptSegment[];
  active: number;
  onSeek: (seconds: number) => void;
  onRenamed: () => void;
}) {
  const { dir, segments, active, onSeek } = props;
  const activeRow = useRef<HTMLLIElement | null>(null);

  useEffect(() => {
    activeRow.current?.scrollIntoView?.({ behavior: "smooth", block: "nearest" });
  }, [active]);

  if (segments.length === 0) return <p className="dim">No transcript available</p>;
  return (
    <div className="transcript">
      <div className="transcript-head">
        <h3>Transcript</h3>
        <button className="btn btn-small" onClick={() => void copyText(copyAllText(segments))}>
          Copy All
        </button>
      </div>
      <ul className="segments">
        {segments.map((s, i) => {
          const previous = i > 0 ? segments[i - 1].speaker : undefined;
          const heading = !!s.speaker && (i === 0 || s.speaker !== previous);
          const isActive = i === active;
          return (
            <li key={i} ref={isActive ? activeRow : undefined}>
              {heading && <SpeakerHeading dir={dir} speaker={s.speaker} onRenamed={props.onRenamed} />}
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
        })}
      </ul>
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
                {!props.noAudio && (
                  <button className="btn btn-small gold" onClick={props.onTranscribe}>
                    Make the full transcript
                  </button>
                )}
              </>
            )}
            {view.error && <span className="error-text">{view.error}</span>}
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
  return (
    <div className="panel">
      <button className="btn btn-gold" onClick={props.onTranscribe}>
        Transcribe
      </button>
      {view.error && <p className="error-text">{view.error}</p>}
    </div>
  );
}
