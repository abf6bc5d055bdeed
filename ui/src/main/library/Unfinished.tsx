import { useEffect, useRef, useState } from "react";
import { errorText, invoke, type UnfinishedPart } from "../../bridge";
import { FailureText, recordingPaths } from "../../shared/failureWords";

const PART_NAMES: Record<string, string> = { audio: "sound", video: "video" };

// Said where Transcribe would be while the sound is still in its work files.
export const SOUND_NOT_FINISHED =
  "The sound is not finished yet: the recording can be transcribed once it is.";

// What the detail says of a part that is not finished: that it is, why, and when it is tried again.
export function unfinishedText(u: UnfinishedPart): string {
  const part = PART_NAMES[u.part] ?? u.part;
  if (u.state === "finishing") return `The ${part} is being finished.`;
  if (u.state === "given_up") {
    return `The ${part} could not be finished. ${u.reason ?? ""} Kivo no longer tries at its starts; its recorded files stay in the recording's folder.`
      .replace(/\s+/g, " ")
      .trim();
  }
  const why = u.reason ?? "Kivo ended before it was finished.";
  return `The ${part} is not finished yet. ${why} Kivo tries again the next time it starts.`;
}

// Said above the part's card text once a Try again ended and the part is still not finished.
export function triedAgainText(u: UnfinishedPart): string {
  const part = PART_NAMES[u.part] ?? u.part;
  return `Trying again did not finish the ${part}.`;
}

export const BEING_FINISHED = "Being finished";
export const NOT_FINISHED = "Not finished";
export const COULD_NOT_BE_FINISHED = "Could not be finished";

// The list's mark of a recording that is not finished, as the detail tells it.
export function unfinishedMark(parts: UnfinishedPart[] | undefined): string | null {
  const list = parts ?? [];
  if (list.length === 0) return null;
  if (list.every((u) => u.state === "finishing")) return BEING_FINISHED;
  return list.some((u) => u.state === "given_up") ? COULD_NOT_BE_FINISHED : NOT_FINISHED;
}

function PartLine(props: { dir: string; part: UnfinishedPart }) {
  const { dir, part } = props;
  const [trying, setTrying] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The part as it was read when the try began: a later reading that is not "finishing" is the
  // try's end, and the part still being here says it failed.
  const [triedFrom, setTriedFrom] = useState<UnfinishedPart | null>(null);
  const [failed, setFailed] = useState(false);
  const latest = useRef(part);
  latest.current = part;
  useEffect(() => {
    if (triedFrom === null || part === triedFrom || part.state === "finishing") return;
    setFailed(true);
    setTriedFrom(null);
  }, [part, triedFrom]);
  // The recovery tells how it goes by "encoding-status", and the detail is read again then.
  const tryAgain = async () => {
    setTrying(true);
    setError(null);
    setFailed(false);
    try {
      await invoke("retry_unfinished_part", { dirName: dir, part: part.part });
      // Every reading from now on sees the try: the back end marks the part before it answers.
      setTriedFrom(latest.current);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setTrying(false);
    }
  };
  const text = recordingPaths(unfinishedText(part), dir);
  return (
    <div className="unfinished-part">
      {failed && part.state !== "finishing" && (
        <p className="error-text" role="alert">
          <strong>{triedAgainText(part)}</strong> {part.reason ? recordingPaths(part.reason, dir) : ""}
        </p>
      )}
      <p className={part.state === "finishing" ? "dim" : "error-text"}>{text}</p>
      {part.state === "given_up" && (
        <button className="btn btn-small" disabled={trying} onClick={() => void tryAgain()}>
          Try again
        </button>
      )}
      {error && (
        <span className="small" role="alert">
          <FailureText text={error} dir={dir} />
        </span>
      )}
    </div>
  );
}

// Stands where the players would be: one line per part that is not finished.
export function UnfinishedNotice(props: { dir: string; parts: UnfinishedPart[] }) {
  if (props.parts.length === 0) return null;
  return (
    <section className="card unfinished-card" role="status" aria-label="Not finished">
      {props.parts.map((u) => (
        <PartLine key={u.part} dir={props.dir} part={u} />
      ))}
    </section>
  );
}
