import * as Collapsible from "@radix-ui/react-collapsible";
import { useEffect, useId, useState } from "react";
import { invoke, type AudioDeviceInfo, type CapturableWindow } from "../bridge";
import { useMainPage } from "./context";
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

  useEffect(() => {
    if (!defaults) return;
    setSystemDevice(defaults.systemDeviceId);
    setMicDevice(defaults.micDeviceId);
    setScreen(defaults.screenRecord);
    setMode(defaults.screenMode);
    setWindowTitle(defaults.screenWindow);
  }, [defaults]);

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

  const record = () =>
    void tracker.start({
      detectedApp: null,
      systemDeviceId: systemDevice,
      micDeviceId: micDevice,
      screenRecord: screen,
      screenMode: mode,
      screenWindow: windowTitle,
    });

  return (
    <Collapsible.Root open={open} onOpenChange={setOpen} className="card manual-card">
      <div className="manual-head">
        <button className="record-button" onClick={record} title="Start recording" aria-label="Record">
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
          onClick={() => setScreen((s) => !s)}
        >
          {screen ? "Screen" : "No screen"}
        </button>
      </div>
      <Collapsible.Content className="manual-details">
        <DevicePicker label="System Audio" devices={outputs} value={systemDevice} onChange={setSystemDevice} />
        <DevicePicker label="Microphone" devices={inputs} value={micDevice} onChange={setMicDevice} />
        {screen && (
          <div className="field">
            <label htmlFor={modeId}>Capture mode</label>
            <select
              id={modeId}
              value={mode}
              onChange={(e) => {
                setMode(e.target.value);
                if (e.target.value === "desktop") setWindowTitle(null);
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
                onChange={(e) => setWindowTitle(e.target.value || null)}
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
