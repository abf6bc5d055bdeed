// The settings view: one column of sections, each reading what it shows when the view is shown.
import { FailureText } from "../../shared/failureWords";
import { useEffect, useState } from "react";
import {
  desktop,
  errorText,
  invoke,
  type AudioDeviceInfo,
  type NetworkLogEntry,
  type UpdateInfo,
} from "../../bridge";
import { DevicePicker } from "../DevicePicker";
import { feedbackMailUrl } from "../feedback";
import { localDateTime } from "../library/text";
import { CalendarSection } from "./CalendarSection";
import { ErrorBox, Section, SettingRow, Toggle, useSectionConfig } from "./controls";
import { AiSection, LiveSection, TranscriptionSection } from "./TranscriptionSections";

export const AUTO_RECORD_APPS = [
  "Zoom",
  "Microsoft Teams",
  "Google Meet",
  "Webex",
  "Slack",
  "Discord",
  "GoTo Meeting",
  "BlueJeans",
];

const IMPORT_RELOAD_MS = 800;
const JSON_FILTER = [{ name: "JSON", extensions: ["json"] }];

function openLink(url: string): void {
  desktop.openUrl(url).catch((e) => console.error("Failed to open link:", e));
}

function HelpSection(props: { version: string }) {
  return (
    <Section title="Help & feedback">
      <SettingRow title="" description="Opens an email to the Kivo team. Nothing is sent until you press send.">
        <button className="btn btn-small" onClick={() => openLink(feedbackMailUrl(props.version))}>
          Send feedback
        </button>
      </SettingRow>
      <SettingRow title="" description="Downloads for Linux (x86-64).">
        <button className="btn btn-small" onClick={() => openLink(__KIVO_DOWNLOAD_PAGE_URL__)}>
          Get the latest version
        </button>
      </SettingRow>
      <SettingRow title="" description="Setup, recording, transcripts and AI features.">
        <button className="btn btn-small" onClick={() => openLink(__KIVO_USER_GUIDE_URL__)}>
          User guide
        </button>
      </SettingRow>
    </Section>
  );
}

export const STORAGE_NOTE = "Where new recordings go. Recordings already made stay in the old folder.";

function StorageSection() {
  const [path, setPath] = useState("Loading...");
  useEffect(() => {
    invoke<string>("get_storage_path")
      .then(setPath)
      .catch(() => setPath("Unknown"));
  }, []);
  const browse = async () => {
    try {
      const chosen = await invoke<string | null>("pick_storage_folder");
      if (chosen) setPath(chosen);
    } catch {
      // The path shown stays as it was.
    }
  };
  return (
    <Section title="Storage">
      <SettingRow title="Storage" description={STORAGE_NOTE}>
        <button className="btn btn-small" onClick={() => void browse()}>
          Browse
        </button>
      </SettingRow>
      <div className="mono-box" data-testid="storage-path">
        {path}
      </div>
    </Section>
  );
}

function DetectionSection() {
  const { config, change, error } = useSectionConfig();
  const detection = config?.detection_enabled !== false;
  const autoRecord = config?.auto_record === true;
  const apps = Array.isArray(config?.auto_record_apps) ? (config.auto_record_apps as string[]) : [];
  const flip = (name: string) => {
    if (!detection) return;
    const next = apps.includes(name) ? apps.filter((a) => a !== name) : [...apps, name];
    void change({ auto_record_apps: next });
  };
  return (
    <Section title="Meeting Detection">
      <SettingRow
        title="Detect meetings"
        description={
          detection
            ? "Notify when a meeting app starts a call"
            : "Off — recording is manual only. Recordings won't stop automatically when a call ends."
        }
      >
        <Toggle label="Detect meetings" on={detection} onChange={(on) => void change({ detection_enabled: on })} />
      </SettingRow>
      <SettingRow title="Auto-record meetings" description="Start recording when a meeting is detected" dimmed={!detection}>
        <Toggle
          label="Auto-record meetings"
          on={autoRecord}
          disabled={!detection}
          onChange={(on) => detection && void change({ auto_record: on })}
        />
      </SettingRow>
      <SettingRow
        title="Auto-record apps"
        description={apps.length === 0 ? "All apps (none selected)" : "Only selected apps"}
        dimmed={!detection}
      />
      <div className={`chips${detection ? "" : " dimmed"}`}>
        {AUTO_RECORD_APPS.map((name) => (
          <button
            key={name}
            className={`btn btn-small${apps.includes(name) ? " accent" : ""}`}
            aria-pressed={apps.includes(name)}
            disabled={!detection}
            onClick={() => flip(name)}
          >
            {name}
          </button>
        ))}
      </div>
      <ErrorBox text={error} />
    </Section>
  );
}

function DevicesSection() {
  const { config, change, error } = useSectionConfig();
  const [devices, setDevices] = useState<AudioDeviceInfo[]>([]);
  useEffect(() => {
    invoke<AudioDeviceInfo[]>("list_audio_devices")
      .then(setDevices)
      .catch((e) => console.error("list_audio_devices failed:", e));
  }, []);
  const text = (v: unknown) => (typeof v === "string" ? v : null);
  return (
    <Section title="Audio Devices">
      <DevicePicker
        label="System Audio"
        devices={devices.filter((d) => d.kind === "output")}
        value={text(config?.system_device_id)}
        onChange={(id) => void change({ system_device_id: id }, "Failed to update system device:")}
      />
      <DevicePicker
        label="Microphone"
        devices={devices.filter((d) => d.kind === "input")}
        value={text(config?.mic_device_id)}
        onChange={(id) => void change({ mic_device_id: id }, "Failed to update mic device:")}
      />
      <ErrorBox text={error} />
    </Section>
  );
}

const FRAME_RATES = [5, 10, 12, 15];

function ScreenSection() {
  const { config, change, error } = useSectionConfig();
  const byDefault = config?.screen_record_default === true;
  const mode = typeof config?.screen_record_mode === "string" ? config.screen_record_mode : "desktop";
  const fps = typeof config?.screen_record_fps === "number" ? config.screen_record_fps : 12;
  return (
    <Section title="Screen Recording">
      <SettingRow title="Record screen by default" description="Automatically enable screen capture for new recordings">
        <Toggle
          label="Record screen by default"
          on={byDefault}
          onChange={(on) => void change({ screen_record_default: on })}
        />
      </SettingRow>
      <SettingRow title="Default capture mode">
        <div className="row">
          {[
            ["desktop", "Desktop"],
            ["window", "Window"],
          ].map(([value, label]) => (
            <button
              key={value}
              className={`btn btn-small${mode === value ? " accent" : ""}`}
              aria-pressed={mode === value}
              onClick={() => void change({ screen_record_mode: value })}
            >
              {label}
            </button>
          ))}
        </div>
      </SettingRow>
      <SettingRow title="Frame rate" description="Lower values reduce file size">
        <select
          aria-label="Frame rate"
          value={fps}
          onChange={(e) => void change({ screen_record_fps: Number(e.target.value) })}
        >
          {FRAME_RATES.map((n) => (
            <option key={n} value={n}>{`${n} fps`}</option>
          ))}
        </select>
      </SettingRow>
      <ErrorBox text={error} />
    </Section>
  );
}

function UpdatesSection() {
  const { config, change, error } = useSectionConfig();
  const enabled = config?.update_check_enabled !== false;
  const [status, setStatus] = useState<string | null>(null);
  const [latest, setLatest] = useState<UpdateInfo | null>(null);
  const [checking, setChecking] = useState(false);

  const check = async () => {
    // With checks off the back end answers null without asking, which is no news of the latest version.
    if (!enabled) {
      setStatus("Update checks are off.");
      setLatest(null);
      return;
    }
    setChecking(true);
    try {
      const info = await invoke<UpdateInfo | null>("check_for_updates", { force: true });
      if (info) {
        setStatus(`New version available: ${info.latest}`);
        setLatest(info);
      } else {
        setStatus("You're on the latest version.");
        setLatest(null);
      }
    } catch (e) {
      setStatus(`Check failed: ${errorText(e)}`);
    } finally {
      setChecking(false);
    }
  };

  const download = () => {
    if (!latest) return;
    // Only a secure address of the release server is handed to the browser.
    if (!/^https:\/\//i.test(latest.download_url)) {
      console.error("Refused to open a download address that is not https:", latest.download_url);
      return;
    }
    openLink(latest.download_url);
  };

  return (
    <Section title="Updates">
      <SettingRow
        title="Check for updates automatically"
        description="Periodically asks Kivo's release server if a newer version is available. No telemetry — just a version number."
      >
        <Toggle
          label={enabled ? "Disable update checks" : "Enable update checks"}
          on={enabled}
          onChange={(on) => void change({ update_check_enabled: on }, "Failed to update update_check_enabled:")}
        />
      </SettingRow>
      <div className="row">
        <span className="dim small update-status">{status ?? "Click to check now"}</span>
        {latest && (
          <button className="btn btn-small gold" onClick={download}>
            {`Download ${latest.latest}`}
          </button>
        )}
        <button className="btn btn-small" disabled={checking} onClick={() => void check()}>
          {checking ? "Checking..." : "Check now"}
        </button>
      </div>
      <ErrorBox text={error} />
    </Section>
  );
}

// "just now", "5 mins ago", "1 hr ago", "2 days ago".
export function relativeTime(iso: string, now: Date): string {
  const seconds = Math.max(0, (now.getTime() - new Date(iso).getTime()) / 1000);
  const ago = (n: number, unit: string) => `${n} ${unit}${n === 1 ? "" : "s"} ago`;
  if (seconds < 60) return "just now";
  if (seconds < 3600) return ago(Math.floor(seconds / 60), "min");
  if (seconds < 86400) return ago(Math.floor(seconds / 3600), "hr");
  return ago(Math.floor(seconds / 86400), "day");
}

function shortened(text: string, max = 48): string {
  return text.length > max ? `${text.slice(0, max - 1)}…` : text;
}

function statusClass(status: number): string {
  return status >= 200 && status <= 299 ? "success" : "red";
}

// What the log below holds, and what it leaves out (two kinds of request to helpers on this
// computer are never entered), so that the sentence is true of it.
export const NETWORK_LOG_COVERS =
  "Logged here: calendar requests, update checks, downloads, Ollama status checks and answers, and live text offered to other apps. Requests on this computer that list Ollama's models or identify speakers are not logged.";

function NetworkSection() {
  const [entries, setEntries] = useState<NetworkLogEntry[]>([]);
  const [loading, setLoading] = useState(false);
  const load = async () => {
    setLoading(true);
    try {
      setEntries([...(await invoke<NetworkLogEntry[]>("get_network_log"))].reverse());
    } catch (e) {
      console.error("Failed to load network log:", e);
    } finally {
      setLoading(false);
    }
  };
  useEffect(() => {
    void load();
  }, []);
  const clear = async () => {
    try {
      await invoke("clear_network_log");
      setEntries([]);
    } catch (e) {
      console.error("Failed to clear network log:", e);
    }
  };
  const now = new Date();
  return (
    <Section title="Network Transparency Log">
      <SettingRow title="Outbound connections" description={NETWORK_LOG_COVERS}>
        <div className="row">
          <button className="btn btn-small" onClick={() => void load()}>
            Refresh
          </button>
          <button className="btn btn-small" onClick={() => void clear()}>
            Clear
          </button>
        </div>
      </SettingRow>
      {loading ? (
        <p className="dim">Loading...</p>
      ) : entries.length === 0 ? (
        <div>
          <p>No outbound connections logged.</p>
          <p className="dim small">Kivo works offline. Connections are only made for features you enable.</p>
        </div>
      ) : (
        <>
          <div className="network-table">
            <table>
              <thead>
                <tr>
                  <th>Time</th>
                  <th>Destination</th>
                  <th>Purpose</th>
                  <th>Status</th>
                </tr>
              </thead>
              <tbody>
                {entries.map((entry, i) => (
                  <tr key={i}>
                    <td title={localDateTime(entry.timestamp)}>{relativeTime(entry.timestamp, now)}</td>
                    <td title={entry.destination}>
                      <span className="mono">{entry.method}</span> {shortened(entry.destination)}
                    </td>
                    <td>{entry.purpose}</td>
                    <td>
                      {entry.status === null || entry.status === undefined ? (
                        // Entries are written once a request has ended, so one without a status
                        // is not waiting for anything: a local write, or an attempt that got no
                        // answer.
                        <span className="dim" title="No response status">
                          —
                        </span>
                      ) : (
                        <span className={statusClass(entry.status)}>{entry.status}</span>
                      )}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          <p className="dim small">{`Showing ${entries.length} entr${entries.length === 1 ? "y" : "ies"} (max 500)`}</p>
        </>
      )}
    </Section>
  );
}

function BackupSection() {
  const [message, setMessage] = useState<string | null>(null);
  const exportSettings = async () => {
    let path: string | null;
    try {
      path = await desktop.saveFileDialog({ defaultPath: "kivo-settings.json", filters: JSON_FILTER });
    } catch (e) {
      setMessage(`Export failed: ${errorText(e)}`);
      return;
    }
    if (!path) return;
    try {
      await invoke("export_settings_to_file", { path });
      setMessage("Settings exported.");
    } catch (e) {
      setMessage(`Export failed: ${errorText(e)}`);
    }
  };
  const importSettings = async () => {
    let path: string | null;
    try {
      path = await desktop.openFileDialog({ directory: false, filters: JSON_FILTER });
    } catch (e) {
      setMessage(`Import failed: ${errorText(e)}`);
      return;
    }
    if (!path) return;
    try {
      await invoke("import_settings_from_file", { path });
      setMessage("Settings imported. Reloading...");
      // Every view reads the imported settings afresh.
      setTimeout(() => window.location.reload(), IMPORT_RELOAD_MS);
    } catch (e) {
      setMessage(`Import failed: ${errorText(e)}`);
    }
  };
  return (
    <Section title="Export & Import">
      <p className="dim small">Back up your settings to a file or restore from a previous export.</p>
      <div className="row">
        <button className="btn btn-small" onClick={() => void exportSettings()}>
          Export Settings
        </button>
        <button className="btn btn-small" onClick={() => void importSettings()}>
          Import Settings
        </button>
      </div>
      {message && (
        <div className="small" role="status">
          <FailureText text={message} className="" />
        </div>
      )}
    </Section>
  );
}

export function SettingsView() {
  const [version, setVersion] = useState("");
  useEffect(() => {
    desktop
      .appVersion()
      .then(setVersion)
      .catch(() => setVersion(""));
  }, []);
  return (
    <section className="view settings-view" aria-label="Settings">
      <h2 className="heading">Settings</h2>
      <div className="gold-line" />
      <HelpSection version={version} />
      <StorageSection />
      <DetectionSection />
      <CalendarSection />
      <DevicesSection />
      <ScreenSection />
      <TranscriptionSection />
      <LiveSection />
      <AiSection />
      <UpdatesSection />
      <NetworkSection />
      <BackupSection />
      <footer className="settings-footer dim">
        <img src="/kivo-wordmark.svg" alt="Kivo" width={40} className="dimmed" />
        <span>{version ? `v${version}` : ""}</span>
        <span>All data stays on your device. Always.</span>
      </footer>
    </section>
  );
}
