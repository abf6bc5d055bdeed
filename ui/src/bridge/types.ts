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
}
