// The records the pages read from commands and events (snake_case keys, as the back end writes them).

export type RecorderState = "idle" | "recording" | "stopping";

export interface RecorderStatus {
  state: RecorderState;
  elapsed_seconds: number;
  detected_app: string | null;
  is_paused: boolean;
  has_video: boolean;
  dir_name: string | null;
}

// The whole settings record; the pages change a few keys and send every other key back unchanged.
export type AppConfig = Record<string, unknown>;

export interface AudioDeviceInfo {
  id: string;
  name: string;
  kind: "output" | "input";
  is_default: boolean;
}

export interface CapturableWindow {
  title: string;
  process_name: string;
}

export interface DetectedMeeting {
  app: string;
  window_title: string | null;
  pid: number;
}

export interface CalendarStatus {
  google_connected: boolean;
  microsoft_connected: boolean;
  google_accounts: string[];
  microsoft_accounts: string[];
}

export interface CalendarEventItem {
  id: string;
  provider: "google" | "microsoft";
  title: string;
  start: string;
  end: string;
  meeting_url: string | null;
  organiser: string | null;
}

export interface UpdateInfo {
  current: string;
  latest: string;
  notes: string | null;
  download_url: string;
  released_at: string | null;
}

export interface OllamaStatus {
  available: boolean;
  models: string[];
}

export interface DiarisationStatus {
  ready: boolean;
  supported: boolean;
}

export interface RecordingListItem {
  dir_name: string;
  created: string;
  duration_seconds: number | null;
  detected_app: string | null;
  has_transcript: boolean;
  title: string | null;
  merged_parts: number | null;
  has_video: boolean;
  // Why the recording has no usable audio; older back ends leave it out.
  encoding_error?: string | null;
  // What of it is not finished, as in the detail; older back ends leave it out.
  unfinished?: UnfinishedPart[];
  // A track holds silence where the call's sound could not be kept; older back ends leave it out.
  has_gaps?: boolean;
}

export interface RecordingPage {
  items: RecordingListItem[];
  total: number;
  offset: number;
}

export interface LiveSegment {
  dir_name: string;
  stream: "you" | "remote";
  kind: "partial" | "final";
  seg: number;
  start: number;
  end?: number;
  text: string;
  speaker?: string | null;
  question?: boolean;
}

export interface SteerRecord {
  dir_name: string;
  at: number;
  trigger: string;
  text: string;
}

export interface LiveFeedState {
  enabled: boolean;
  active: boolean;
  sharing: boolean;
  path: string;
}

export interface AskResult {
  n: number;
  question: string;
  phrases: unknown[];
}

export interface LiveStatus {
  enabled: boolean;
  ready: boolean;
  engine?: string | null;
  needs_download?: boolean;
  speakers_ready?: boolean;
  helper_installed?: boolean;
}

export interface MergedPart {
  dir: string;
  created: string;
  duration_seconds: number | null;
  offset_seconds: number;
  gap_before_seconds: number;
}

// A part of a recording still in its work files: being finished now, tried again at the next
// start, or given up after failing on the same files at several starts.
export interface UnfinishedPart {
  part: "audio" | "video";
  state: "finishing" | "next_start" | "given_up";
  reason: string | null;
}

// A stretch of one track that holds silence where the call's sound could not be recorded or
// saved, in seconds from the recording's start; no end: to the end of the track.
export interface RecordingGap {
  track: "system" | "mic";
  cause:
    | "device_lost"
    | "default_changed"
    | "server_lost"
    | "server_stalled"
    | "not_saved"
    | "not_kept"
    | "not_delivered";
  detail: string;
  start_seconds: number;
  end_seconds: number | null;
}

export interface RecordingDetail {
  dir_name: string;
  created: string;
  duration_seconds: number | null;
  detected_app: string | null;
  has_transcript: boolean;
  transcription_status: string | null;
  audio_file: string | null;
  audio_system_file: string | null;
  audio_mic_file: string | null;
  has_video: boolean;
  video_file: string | null;
  merged_from: MergedPart[] | null;
  encoding_error?: string | null;
  // Older back ends leave it out.
  unfinished?: UnfinishedPart[];
  // Older back ends leave them out; a recording with gaps whose places were not kept has none.
  has_gaps?: boolean;
  gaps?: RecordingGap[];
}

export interface MergeSuggestion {
  previous_dir: string;
  previous_created: string;
  previous_app: string | null;
  gap_seconds: number;
}

export interface TranscriptSegment {
  start: number;
  end: number;
  text: string;
  speaker?: string | null;
}

export interface TranscriptOutput {
  segments: TranscriptSegment[];
  language: string;
  model: string;
}

export interface TranscriptionState {
  status: string | null;
  progress: string | null;
}

export interface SummaryActionItem {
  text: string;
  assignee: string | null;
  due: string | null;
  completed: boolean;
}

// Why the newest summary failed: the first lines of its record, or why the record could not be read.
export interface SummaryFailure {
  lines: string[];
  unreadable: string | null;
}

export interface SummaryView {
  summary_text: string;
  actions: SummaryActionItem[];
  model: string;
  generated_at: string;
  // Older back ends leave these out: a summary was there, and nothing else was said.
  // False when there is no summary, only the failure of the newest one.
  written?: boolean;
  failure?: SummaryFailure | null;
  // The summary was made from another transcript than the one the recording has now.
  other_transcript?: boolean;
}

export interface ActionItemView {
  text: string;
  done: boolean;
}

export interface ActionItemsView {
  items: ActionItemView[];
  model: string;
  generated_at: string;
}

export interface WhisperModelStatus {
  name: string;
  size_bytes: number;
  downloaded: boolean;
}

export interface NetworkLogEntry {
  timestamp: string;
  destination: string;
  purpose: string;
  method: string;
  status?: number | null;
}

export interface TranscriptionCapabilities {
  apple_speech_available: boolean;
  whisper_available: boolean;
  default_engine: string;
}
