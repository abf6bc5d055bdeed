import { createContext, useContext, useSyncExternalStore } from "react";
import type { AppConfig, AudioDeviceInfo, DetectedMeeting } from "../bridge";
import type { RecordingTracker, TrackerSnapshot } from "./tracker";

export interface RecordingDefaults {
  systemDeviceId: string | null;
  micDeviceId: string | null;
  screenRecord: boolean;
  screenMode: string;
  screenWindow: string | null;
}

export const NO_DEFAULTS: RecordingDefaults = {
  systemDeviceId: null,
  micDeviceId: null,
  screenRecord: false,
  screenMode: "desktop",
  screenWindow: null,
};

// The recording defaults held in the settings.
export function defaultsFrom(config: AppConfig): RecordingDefaults {
  const text = (v: unknown) => (typeof v === "string" ? v : null);
  return {
    systemDeviceId: text(config.system_device_id),
    micDeviceId: text(config.mic_device_id),
    screenRecord: config.screen_record_default === true,
    screenMode: text(config.screen_record_mode) ?? NO_DEFAULTS.screenMode,
    screenWindow: text(config.screen_record_window),
  };
}

export interface MainPage {
  tracker: RecordingTracker;
  defaults: RecordingDefaults | null; // null until the settings were read
  devices: AudioDeviceInfo[];
  meetings: DetectedMeeting[];
  detecting: boolean | null; // whether meetings are looked for; null until the settings were read
}

export const MainContext = createContext<MainPage | null>(null);

export function useMainPage(): MainPage {
  const page = useContext(MainContext);
  if (!page) throw new Error("useMainPage outside the main page");
  return page;
}

export function useTracker(): [RecordingTracker, TrackerSnapshot] {
  const { tracker } = useMainPage();
  const snapshot = useSyncExternalStore(tracker.subscribe, tracker.getSnapshot);
  return [tracker, snapshot];
}
