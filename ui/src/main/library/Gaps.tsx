import type { RecordingGap } from "../../bridge";
import { shortClock } from "../../shared/time";

const TRACK_NAMES: Record<string, string> = { system: "System audio", mic: "Microphone" };

function why(gap: RecordingGap): string {
  switch (gap.cause) {
    case "device_lost":
      return gap.detail ? `its device "${gap.detail}" went away` : "its device went away";
    case "server_lost":
      return "the sound server went away";
    case "not_saved":
      return gap.detail ? `it could not be saved (${gap.detail})` : "it could not be saved";
    default:
      return gap.detail;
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
