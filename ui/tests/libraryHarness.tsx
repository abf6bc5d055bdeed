// The main page with the library column and view plugged in, over a fake back end that holds a
// list of recordings and answers `list_recordings` from it.
import { render } from "@testing-library/react";
import { App, type MainSlots } from "../src/main/App";
import { LibraryColumn } from "../src/main/library/LibraryColumn";
import { LibraryView } from "../src/main/library/LibraryView";
import { LibraryStore } from "../src/main/library/store";
import { SettingsView } from "../src/main/settings/SettingsView";
import { RecordingTracker } from "../src/main/tracker";
import { installFake, settle, status, type FakeBridge } from "./fakeBridge";

export function item(dir: string, overrides: Record<string, unknown> = {}) {
  return {
    dir_name: dir,
    created: "2026-03-04T10:00:00+00:00",
    duration_seconds: 187,
    detected_app: "Zoom",
    has_transcript: false,
    title: null,
    merged_parts: null,
    has_video: false,
    ...overrides,
  };
}

export function detail(dir: string, overrides: Record<string, unknown> = {}) {
  return {
    dir_name: dir,
    created: "2026-03-04T10:00:00+00:00",
    duration_seconds: 187,
    detected_app: "Zoom",
    has_transcript: false,
    transcription_status: null,
    audio_file: `/rec/${dir}/audio.m4a`,
    audio_system_file: `/rec/${dir}/audio_system.m4a`,
    audio_mic_file: `/rec/${dir}/audio_mic.m4a`,
    has_video: false,
    video_file: null,
    merged_from: null,
    ...overrides,
  };
}

export interface Library {
  items: Array<ReturnType<typeof item>>;
  recorder: ReturnType<typeof status>;
}

export function libraryCalls(fake: FakeBridge) {
  // The home view and the tracker read the list too; the column asks for pages of 30.
  return fake.callsOf("list_recordings").filter((c) => c.args.limit === 30);
}

export function installLibraryFake(library: Library, answers: Record<string, unknown> = {}): FakeBridge {
  return installFake({
    get_config: { onboarding_complete: true },
    update_config: null,
    ensure_base_model: true,
    list_audio_devices: [],
    detect_meetings: [],
    get_recording_state: () => library.recorder,
    list_recordings: (args: Record<string, unknown>) => {
      const query = typeof args.query === "string" ? args.query.toLowerCase() : "";
      const kept = library.items.filter((i) => !query || i.dir_name.toLowerCase().includes(query));
      const offset = Number(args.offset ?? 0);
      const limit = Number(args.limit ?? 30);
      return { items: kept.slice(offset, offset + limit), total: kept.length, offset };
    },
    check_ollama_status: { available: true, models: ["llama3.1:8b"] },
    check_for_updates: null,
    calendar_status: {
      google_connected: false,
      microsoft_connected: false,
      google_accounts: [],
      microsoft_accounts: [],
    },
    get_upcoming_events: [],
    get_recording: (args: Record<string, unknown>) => {
      const dir = String(args.dirName);
      const listed = library.items.find((i) => i.dir_name === dir);
      return detail(dir, listed ? { created: listed.created, duration_seconds: listed.duration_seconds } : {});
    },
    get_merge_suggestion: null,
    get_action_items: { items: [], model: "", generated_at: "" },
    get_transcript: null,
    get_recording_transcription_state: { status: null, progress: null },
    get_summary: null,
    ...answers,
  });
}

// The page as main.tsx puts it together; `settings` plugs in the settings view too.
export async function renderLibrary(options: { settings?: boolean } = {}) {
  const tracker = new RecordingTracker();
  const store = new LibraryStore();
  store.attach((callback) => tracker.onLibraryReload(callback));
  const slots: MainSlots = {
    library: (frame) => <LibraryColumn store={store} frame={frame} />,
    libraryView: (frame) => <LibraryView store={store} frame={frame} />,
    ...(options.settings ? { settingsView: () => <SettingsView /> } : {}),
  };
  const view = render(<App tracker={tracker} slots={slots} />);
  await settle(20);
  return { ...view, tracker, store };
}
