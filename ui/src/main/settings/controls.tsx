import { useCallback, useEffect, useState, type ReactNode } from "react";
import { invoke, type AppConfig } from "../../bridge";
import { writeSettings } from "../../shared/settings";

export function Toggle(props: { label: string; on: boolean; onChange: (on: boolean) => void; disabled?: boolean }) {
  return (
    <button
      role="switch"
      aria-checked={props.on}
      aria-label={props.label}
      className={`toggle${props.on ? " on" : ""}`}
      disabled={props.disabled}
      onClick={() => props.onChange(!props.on)}
    >
      <span className="toggle-knob" />
    </button>
  );
}

export function Section(props: { title: string; children: ReactNode }) {
  return (
    <section className="settings-section" aria-label={props.title}>
      <h3 className="section-heading">{props.title.toUpperCase()}</h3>
      {props.children}
    </section>
  );
}

export function SettingRow(props: { title: string; description?: ReactNode; children?: ReactNode; dimmed?: boolean }) {
  return (
    <div className={`setting-row${props.dimmed ? " dimmed" : ""}`}>
      <div className="setting-text">
        <span className="setting-title">{props.title}</span>
        {props.description !== undefined && <span className="dim small">{props.description}</span>}
      </div>
      {props.children}
    </div>
  );
}

export function ErrorBox(props: { text: string | null }) {
  if (!props.text) return null;
  return (
    <div className="error-box error-text" role="alert">
      {props.text}
    </div>
  );
}

// A section's own copy of the settings: read when the view is shown; a change shows at once and
// goes through the page's queue of settings writes.
export function useSectionConfig(failLog = "Failed to update config:") {
  const [config, setConfig] = useState<AppConfig | null>(null);
  const reload = useCallback(async () => {
    try {
      setConfig(await invoke<AppConfig>("get_config"));
    } catch (e) {
      console.error("Failed to load config:", e);
    }
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);
  const change = useCallback(
    (changes: AppConfig, log: string = failLog): Promise<void> => {
      setConfig((c) => ({ ...(c ?? {}), ...changes }));
      return writeSettings(changes).catch((e) => console.error(log, e));
    },
    [failLog],
  );
  return { config, change, reload };
}

export function sizeText(bytes: number): string {
  if (bytes >= 1_000_000_000) return `${(bytes / 1_000_000_000).toFixed(1)} GB`;
  if (bytes >= 1_000_000) return `${Math.round(bytes / 1_000_000)} MB`;
  return `${bytes} B`;
}
