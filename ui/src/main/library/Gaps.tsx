import type { RecordingGap } from "../../bridge";
import { shortClock } from "../../shared/time";

const TRACK_NAMES: Record<string, string> = { system: "System audio", mic: "Microphone" };

// Why a file could not be written, without the system's wrappers and codes ("IO error: ",
// "(os error 28)"); a full disk is said as such.
function unsaved(detail: string): string {
  const reason = detail
    .replace(/^(IO error: )+/, "")
    .replace(/ \(os error \d+\)$/, "")
    .trim();
  if (reason === "No space left on device" || reason === "Disk quota exceeded") return "the disk was full";
  return reason ? `it could not be saved (${reason})` : "it could not be saved";
}

function why(gap: RecordingGap): string {
  switch (gap.cause) {
    case "device_lost":
      if (!gap.detail || gap.detail === "no microphone") return gap.track === "mic" ? "there was no microphone" : "there was no sound output";
      return `its device "${gap.detail}" went away`;
    case "default_changed":
      return "while it moved to the new default device";
    case "server_lost":
      return "the sound server went away";
    case "server_stalled":
      return "the sound server stopped delivering sound";
    case "not_saved":
      return unsaved(gap.detail);
    case "not_kept":
      return "the computer was too busy to keep its sound";
    case "not_delivered":
      return "the sound server never delivered its sound";
    default:
      return gap.detail || "its sound could not be recorded";
  }
}

// "Microphone: silence from 0:05 to 0:08, its device "Headset" went away."
export function recordingGapText(gap: RecordingGap): string {
  const track = TRACK_NAMES[gap.track] ?? gap.track;
  const until = gap.end_seconds === null ? "the end" : shortClock(gap.end_seconds);
  return `${track}: silence from ${shortClock(gap.start_seconds)} to ${until}, ${why(gap)}.`;
}

export const GAPS_NOT_PLACED = "Parts of this recording are silence where its sound could not be recorded or saved.";

// Where the recording holds silence in place of the call, one line per gap.
export function GapsNotice(props: { hasGaps: boolean; gaps: RecordingGap[] }) {
  if (!props.hasGaps && props.gaps.length === 0) return null;
  return (
    <section className="card gaps-card" aria-label="Gaps">
      <h3>Gaps</h3>
      {props.gaps.length === 0 ? (
        <p className="dim">{GAPS_NOT_PLACED}</p>
      ) : (
        props.gaps.map((g, i) => (
          <p key={i} className="dim">
            {recordingGapText(g)}
          </p>
        ))
      )}
    </section>
  );
}
