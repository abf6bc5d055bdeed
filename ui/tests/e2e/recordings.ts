// Recording folders as the program leaves them, made before it starts (fixtures of the
// end-to-end tests).
import { mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { ffmpeg } from "./kivo";

// A recording folder as the program leaves it: its metadata.json and the files named.
export function storedRecording(
  recordings: string,
  dirName: string,
  app: string,
  options: { seconds?: number; transcript?: string; extra?: Record<string, unknown> } = {},
): string {
  const folder = join(recordings, dirName);
  mkdirSync(folder, { recursive: true });
  const [, date, hh, mm, ss] = /^(\d{4}-\d\d-\d\d)_(\d\d)-(\d\d)-(\d\d)/.exec(dirName)!;
  if (options.seconds) {
    ffmpeg(["-f", "lavfi", "-i", `sine=frequency=440:duration=${options.seconds}`, "-ac", "1", "-c:a", "aac",
      "-b:a", "48k", join(folder, "audio.m4a")]);
  }
  if (options.transcript) {
    writeFileSync(
      join(folder, "transcript.json"),
      JSON.stringify({
        segments: [{ start: 0, end: 2, text: options.transcript, speaker: "you" }],
        language: "en",
        model: "base",
      }),
    );
  }
  writeFileSync(
    join(folder, "metadata.json"),
    JSON.stringify({
      version: 1,
      created: `${date}T${hh}:${mm}:${ss}Z`,
      duration_seconds: options.seconds ?? null,
      detected_app: app,
      calendar_match: null,
      transcription: options.transcript ? { engine: "whisper", model: "base", status: "complete", language: "en" } : null,
      has_gaps: false,
      has_video: false,
      video: null,
      ...options.extra,
    }),
  );
  return folder;
}

// A 32-bit float stereo WAV header with no sample after it: a work file whose writer never got to
// its first batch.
export function headerOnlyWav(path: string): void {
  const h = Buffer.alloc(44);
  h.write("RIFF", 0, "latin1");
  h.writeUInt32LE(36, 4);
  h.write("WAVEfmt ", 8, "latin1");
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(3, 20); // IEEE float
  h.writeUInt16LE(2, 22);
  h.writeUInt32LE(48000, 24);
  h.writeUInt32LE(48000 * 8, 28);
  h.writeUInt16LE(8, 32);
  h.writeUInt16LE(32, 34);
  h.write("data", 36, "latin1");
  h.writeUInt32LE(0, 40);
  writeFileSync(path, h);
}

// Both tracks' work files as the capture leaves them when it gets to write: three seconds of a
// tone each, 48 kHz stereo float.
export function workWavs(folder: string): void {
  for (const [wav, hz] of [["_recording_system.wav", 440], ["_recording_mic.wav", 660]] as const) {
    ffmpeg(["-f", "lavfi", "-i", `sine=frequency=${hz}:duration=3:sample_rate=48000`, "-ac", "2", "-c:a",
      "pcm_f32le", "-map_metadata", "-1", "-bitexact", join(folder, wav)]);
  }
}

// The record of sound the starts before gave up on: three starts that failed the same way on the
// work files now in the folder (`workWavs`), as the recovery stores it in metadata.json.
export function givenUpSound(folder: string): void {
  const files = ["_recording_system.wav", "_recording_mic.wav"]
    .map((f) => {
      const st = statSync(join(folder, f), { bigint: true });
      return `${f} ${st.size} ${st.mtimeNs}`;
    })
    .join("; ");
  const metadata = JSON.parse(readFileSync(join(folder, "metadata.json"), "utf8")) as Record<string, unknown>;
  metadata.audio_unfinished = {
    reason: "The microphone audio could not be encoded: Simulated helper failure.",
    failed_starts: 3,
    files,
    given_up: true,
    fault: "the microphone audio could not be encoded: Simulated helper failure",
  };
  writeFileSync(join(folder, "metadata.json"), JSON.stringify(metadata));
}
