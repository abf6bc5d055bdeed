import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { invoke, type AppConfig } from "../../bridge";
import { FailureText } from "../../shared/failureWords";
import { notSavedText } from "../../shared/notSaved";
import { onSettingsSaved, writeSettings } from "../../shared/settings";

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
    <div className="error-box" role="alert">
      <FailureText text={props.text} />
    </div>
  );
}

// A section's own copy of the settings: read when the view is shown; a change shows at once and
// goes through the page's queue of settings writes. A change that could not be saved goes back to
// the stored value, unless a later change of the same key is on its way, and `error` says why;
// `change` tells whether it was saved.
export function useSectionConfig(failLog = "Failed to update config:") {
  const [config, setConfig] = useState<AppConfig | null>(null);
  const [error, setError] = useState<string | null>(null);
  // The last change of each key, by number.
  const latest = useRef(new Map<string, number>());
  const changes = useRef(0);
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
  useEffect(() => onSettingsSaved(() => setError(null)), []);
  const change = useCallback(
    async (next: AppConfig, log: string = failLog): Promise<boolean> => {
      const mine = ++changes.current;
      const keys = Object.keys(next);
      for (const key of keys) latest.current.set(key, mine);
      let shown: AppConfig = {};
      setConfig((c) => {
        shown = c ?? {};
        return { ...shown, ...next };
      });
      setError(null);
      try {
        await writeSettings(next);
        return true;
      } catch (e) {
        console.error(log, e);
        setError(notSavedText(e));
      }
      // What the back end holds; what was shown before the change when even that cannot be read.
      let stored: AppConfig = shown;
      try {
        stored = await invoke<AppConfig>("get_config");
      } catch {
        // As shown before.
      }
      setConfig((c) => {
        const back: AppConfig = { ...(c ?? {}) };
        for (const key of keys) {
          if (latest.current.get(key) !== mine) continue;
          if (key in stored) back[key] = stored[key];
          else delete back[key];
        }
        return back;
      });
      return false;
    },
    [failLog],
  );
  return { config, change, reload, error };
}

export function sizeText(bytes: number): string {
  if (bytes >= 1_000_000_000) return `${(bytes / 1_000_000_000).toFixed(1)} GB`;
  if (bytes >= 1_000_000) return `${Math.round(bytes / 1_000_000)} MB`;
  return `${bytes} B`;
}
