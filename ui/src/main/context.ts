import { createContext, useContext, useSyncExternalStore } from "react";
import type { AudioDeviceInfo, DetectedMeeting } from "../bridge";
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

export interface MainPage {
  tracker: RecordingTracker;
  defaults: RecordingDefaults | null; // null until the settings were read
  devices: AudioDeviceInfo[];
  meetings: DetectedMeeting[];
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
