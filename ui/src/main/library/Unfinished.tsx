import type { UnfinishedPart } from "../../bridge";

const PART_NAMES: Record<string, string> = { audio: "sound", video: "video" };

// What the detail says of a part that is not finished: that it is, why, and when it is tried again.
export function unfinishedText(u: UnfinishedPart): string {
  const part = PART_NAMES[u.part] ?? u.part;
  if (u.state === "finishing") return `The ${part} is being finished.`;
  if (u.state === "given_up") {
    return `The ${part} could not be finished. ${u.reason ?? ""} Kivo does not try again; its recorded files stay in the recording's folder.`
      .replace(/\s+/g, " ")
      .trim();
  }
  const why = u.reason ?? "Kivo ended before it was finished.";
  return `The ${part} is not finished yet. ${why} Kivo tries again the next time it starts.`;
}

// Stands where the players would be: one line per part that is not finished.
export function UnfinishedNotice(props: { parts: UnfinishedPart[] }) {
  if (props.parts.length === 0) return null;
  return (
    <section className="card unfinished-card" role="status" aria-label="Not finished">
      {props.parts.map((u) => (
        <p key={u.part} className={u.state === "finishing" ? "dim" : "error-text"}>
          {unfinishedText(u)}
        </p>
      ))}
    </section>
  );
}
