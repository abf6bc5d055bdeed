import * as Collapsible from "@radix-ui/react-collapsible";
import { useEffect, useId, useRef, useState } from "react";
import { invoke, type AppConfig, type AudioDeviceInfo, type CapturableWindow } from "../bridge";
import { defaultsFrom, useMainPage, type RecordingDefaults } from "./context";
import { DevicePicker } from "./DevicePicker";

function deviceLabel(
  devices: AudioDeviceInfo[],
  chosen: string | null,
  whenNoDefault: string,
): string {
  if (chosen) return devices.find((d) => d.id === chosen)?.name ?? "Custom";
  return devices.find((d) => d.is_default)?.name ?? whenNoDefault;
}

export function ManualCard() {
  const { tracker, defaults, devices } = useMainPage();
  const [systemDevice, setSystemDevice] = useState<string | null>(null);
  const [micDevice, setMicDevice] = useState<string | null>(null);
  const [screen, setScreen] = useState(false);
  const [mode, setMode] = useState("desktop");
  const [windowTitle, setWindowTitle] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const [windowList, setWindowList] = useState<CapturableWindow[] | null>(null);
  const modeId = useId();
  const windowId = useId();

  // The choices the user made on this card; the others follow the settings as they are now.
  const chosen = useRef(new Set<keyof RecordingDefaults>());
  const apply = (d: RecordingDefaults) => {
    const mine = chosen.current;
    if (!mine.has("systemDeviceId")) setSystemDevice(d.systemDeviceId);
    if (!mine.has("micDeviceId")) setMicDevice(d.micDeviceId);
    if (!mine.has("screenRecord")) setScreen(d.screenRecord);
    if (!mine.has("screenMode")) setMode(d.screenMode);
    if (!mine.has("screenWindow")) setWindowTitle(d.screenWindow);
  };

  useEffect(() => {
    if (defaults) apply(defaults);
  }, [defaults]);

  // The frame read the settings when the page loaded; they may have changed in Settings since.
  useEffect(() => {
    let current = true;
    invoke<AppConfig>("get_config")
      .then((config) => current && apply(defaultsFrom(config)))
      .catch((e) => console.error("Failed to load config:", e));
    return () => {
      current = false;
    };
  }, []);

  useEffect(() => {
    if (!screen || mode !== "window") return;
    let current = true;
    setWindowList(null);
    invoke<CapturableWindow[]>("list_capturable_windows")
      .then((list) => current && setWindowList(list))
      .catch((e) => {
        console.error("Failed to list windows:", e);
        if (current) setWindowList([]);
      });
    return () => {
      current = false;
    };
  }, [screen, mode]);

  const outputs = devices.filter((d) => d.kind === "output");
  const inputs = devices.filter((d) => d.kind === "input");

  const choose = <K extends keyof RecordingDefaults>(key: K, set: (v: RecordingDefaults[K]) => void) =>
    (value: RecordingDefaults[K]) => {
      chosen.current.add(key);
      set(value);
    };

  const record = async () => {
    const choice: RecordingDefaults = {
      systemDeviceId: systemDevice,
      micDeviceId: micDevice,
      screenRecord: screen,
      screenMode: mode,
      screenWindow: windowTitle,
    };
    // What the user did not choose here comes from the settings as they are at this moment.
    if (chosen.current.size < Object.keys(choice).length) {
      try {
        const now = defaultsFrom(await invoke<AppConfig>("get_config"));
        for (const key of Object.keys(choice) as Array<keyof RecordingDefaults>) {
          if (!chosen.current.has(key)) (choice as unknown as Record<string, unknown>)[key] = now[key];
        }
      } catch (e) {
        console.error("Failed to load config:", e);
      }
    }
    await tracker.start({ detectedApp: null, ...choice });
  };

  return (
    <Collapsible.Root open={open} onOpenChange={setOpen} className="card manual-card">
      <div className="manual-head">
        <button className="record-button" onClick={() => void record()} title="Start recording" aria-label="Record">
          <span className="record-dot" />
        </button>
        <div className="manual-title">
          <strong>Manual Recording</strong>
          <Collapsible.Trigger className="btn-link device-toggle">
            {deviceLabel(outputs, systemDevice, "Default")} · {deviceLabel(inputs, micDevice, "Default Mic")}
          </Collapsible.Trigger>
        </div>
        <button
          className={`btn btn-small${screen ? " accent" : ""}`}
          title={screen ? "Screen recording enabled" : "Screen recording disabled"}
          onClick={() => choose("screenRecord", setScreen)(!screen)}
        >
          {screen ? "Screen" : "No screen"}
        </button>
      </div>
      <Collapsible.Content className="manual-details">
        <DevicePicker
          label="System Audio"
          devices={outputs}
          value={systemDevice}
          onChange={choose("systemDeviceId", setSystemDevice)}
        />
        <DevicePicker
          label="Microphone"
          devices={inputs}
          value={micDevice}
          onChange={choose("micDeviceId", setMicDevice)}
        />
        {screen && (
          <div className="field">
            <label htmlFor={modeId}>Capture mode</label>
            <select
              id={modeId}
              value={mode}
              onChange={(e) => {
                choose("screenMode", setMode)(e.target.value);
                if (e.target.value === "desktop") choose("screenWindow", setWindowTitle)(null);
              }}
            >
              <option value="desktop">Full Desktop</option>
              <option value="window">Specific Window</option>
            </select>
          </div>
        )}
        {screen && mode === "window" && (
          <div className="field">
            <label htmlFor={windowId}>Window</label>
            {windowList === null ? (
              <span className="dim">Loading...</span>
            ) : (
              <select
                id={windowId}
                value={windowTitle ?? ""}
                onChange={(e) => choose("screenWindow", setWindowTitle)(e.target.value || null)}
              >
                <option value="">Select a window...</option>
                {windowList.map((w) => (
                  <option key={`${w.title}\u0000${w.process_name}`} value={w.title}>
                    {w.title} ({w.process_name})
                  </option>
                ))}
              </select>
            )}
          </div>
        )}
      </Collapsible.Content>
    </Collapsible.Root>
  );
}
