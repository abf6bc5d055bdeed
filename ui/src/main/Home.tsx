import * as AlertDialog from "@radix-ui/react-alert-dialog";
import { useEffect, useState } from "react";
import {
  desktop,
  invoke,
  type AppConfig,
  type RecorderStatus,
  type RecordingListItem,
  type RecordingPage,
  type UpdateInfo,
} from "../bridge";
import { writeSettings } from "../shared/settings";
import { SavingNotice } from "../shared/SavingNotice";
import { readStored, storageKeys, writeStored } from "../shared/storage";
import { longClock } from "../shared/time";
import { useInterval } from "../shared/useEvent";
import { providerName, useCalendarState, type Provider } from "./calendar";
import { useMainPage, useTracker } from "./context";
import {
  durationText,
  eventIsNow,
  eventTimeText,
  providerBadge,
  recordingStats,
  shownTitle,
  summedDuration,
} from "./format";
import { ManualCard } from "./ManualCard";
import { OllamaInstallButton } from "./OllamaInstallButton";
import {
  checkOllama,
  OLLAMA_LINUX_INSTALL,
  OLLAMA_LINUX_RUN,
  pullModel,
  SUGGESTED_MODEL,
} from "./ollama";

function Spinner() {
  return <span className="spinner" aria-hidden="true" />;
}

type BannerState = "download" | "waiting" | "model" | "pulling" | "done";

// `covered`: the onboarding lies over the view. Closing it shows the view, which then looks again:
// the user may have set Ollama up meanwhile.
function AiBanner(props: { covered: boolean }) {
  const [state, setState] = useState<BannerState>("download");
  const [hidden, setHidden] = useState(false);
  // Drawn once the first check answered, so that a running Ollama does not flash the banner.
  const [checked, setChecked] = useState(false);
  const [pullStatus, setPullStatus] = useState<string | null>(null);

  const check = async (current: () => boolean = () => true) => {
    const status = await checkOllama();
    if (current() && status.available) setState(status.models.length > 0 ? "done" : "model");
  };

  useEffect(() => {
    if (props.covered) return;
    let current = true;
    (async () => {
      try {
        const config = await invoke<AppConfig>("get_config");
        if (current && config.ollama_banner_dismissed === true) setHidden(true);
      } catch {
        // Shown unless the settings say it was dismissed.
      }
      await check(() => current);
      if (current) setChecked(true);
    })();
    return () => {
      current = false;
    };
  }, [props.covered]);

  useInterval(() => void check(), 3000, state === "waiting" && !hidden);

  const pull = async () => {
    setState("pulling");
    setPullStatus("Starting download...");
    const outcome = await pullModel(SUGGESTED_MODEL);
    if (outcome === "ok") {
      setPullStatus(null);
      await check();
    } else if (outcome === "failed") {
      setPullStatus(`Download failed — try running: ollama pull ${SUGGESTED_MODEL}`);
    } else {
      setPullStatus("Connection error — is Ollama still running?");
      setState("model");
    }
  };

  const dismiss = () => {
    setHidden(true);
    writeSettings({ ollama_banner_dismissed: true }).catch((e) =>
      console.error("Failed to dismiss banner:", e),
    );
  };

  if (hidden || !checked || state === "done") return null;
  return (
    <section className="card ai-banner">
      <button className="close" aria-label="Close" onClick={dismiss}>
        ×
      </button>
      {state === "download" && (
        <>
          <h3>Set Up AI Summaries</h3>
          <p>
            Kivo uses Ollama to generate meeting summaries and action items. Everything runs locally
            on your device — no data leaves your machine.
          </p>
          <OllamaInstallButton label="Open Ollama Download Page" onOpened={() => setState("waiting")} />
          <p className="dim">{OLLAMA_LINUX_INSTALL}</p>
        </>
      )}
      {state === "waiting" && (
        <>
          <h3>Waiting for Ollama...</h3>
          <p>{OLLAMA_LINUX_RUN} Kivo will detect it automatically.</p>
          <p>
            <Spinner /> Checking every few seconds...
          </p>
          <button className="btn-link" onClick={() => setState("download")}>
            Back to download
          </button>
        </>
      )}
      {state === "model" && (
        <>
          <h3>Download AI Model</h3>
          <p className="success">Ollama is running</p>
          <p>Now download a small AI model. This is a one-time ~2GB download.</p>
          {pullStatus && <p className="error-text">{pullStatus}</p>}
          <button className="btn btn-gold" onClick={pull}>
            Download {SUGGESTED_MODEL}
          </button>
        </>
      )}
      {state === "pulling" && (
        <>
          <h3>Downloading Model...</h3>
          <p>
            <Spinner /> {pullStatus || "Downloading model..."}
          </p>
          <p className="dim">This may take a few minutes depending on your connection.</p>
        </>
      )}
    </section>
  );
}

function RecordingCard(props: {
  status: RecorderStatus;
  clock: number;
  savingError: string | null;
  savingCalm: boolean;
}) {
  const [tracker] = useTracker();
  const { status } = props;
  const paused = status.is_paused;
  return (
    <section className={`card recording-card${paused ? " paused" : ""}`}>
      <div className="recording-head">
        <span className={`status-dot ${paused ? "gold" : "red pulse"}`} />
        <span className="recording-label">
          {paused ? "Paused" : "Recording"}
          {status.detected_app ? ` — ${status.detected_app}` : ""}
        </span>
        <span className={`clock ${paused ? "gold" : "red"}`}>{longClock(props.clock)}</span>
        <button
          className="stop-button"
          title="Stop recording"
          aria-label="Stop recording"
          onClick={() => void tracker.stop()}
        >
          <span className="stop-square" />
        </button>
      </div>
      <div className="row">
        <button className="btn btn-small" onClick={() => void tracker.pause()}>
          {paused ? "Resume" : "Pause"}
        </button>
        <button
          className={`btn btn-small${status.has_video ? " accent" : ""}`}
          title={status.has_video ? "Stop screen recording" : "Start screen recording"}
          onClick={() => void tracker.toggleScreen()}
        >
          {status.has_video ? "Screen On" : "Screen Off"}
        </button>
        <span className="marker">Audio</span>
        {status.has_video && <span className="marker">Video</span>}
      </div>
      {props.savingError && <SavingNotice text={props.savingError} calm={props.savingCalm} />}
    </section>
  );
}

// The meetings found. During a recording, those of other applications than the one recorded:
// the user is told of them here, and can record one once the call under way is saved.
function MeetingCards(props: { recording: boolean; recordedApp: string | null }) {
  const { meetings, tracker } = useMainPage();
  const shown = props.recording ? meetings.filter((m) => m.app !== props.recordedApp) : meetings;
  return (
    <>
      {shown.map((m) => (
        <section className="card meeting-card" key={`${m.app}-${m.pid}`}>
          <span className="status-dot green" />
          <div className="meeting-text">
            <strong>{m.app} detected</strong>
            {m.window_title && (
              <span className="dim meeting-title" title={shownTitle(m.window_title)}>
                {shownTitle(m.window_title)}
              </span>
            )}
            {props.recording && <span className="dim">{MEETING_WHILE_RECORDING}</span>}
          </div>
          {!props.recording && (
            <button
              className="btn btn-gold"
              onClick={() =>
                void tracker.start({
                  detectedApp: m.app,
                  systemDeviceId: null,
                  micDeviceId: null,
                  screenRecord: false,
                  screenMode: "desktop",
                  screenWindow: null,
                })
              }
            >
              Record
            </button>
          )}
        </section>
      ))}
    </>
  );
}

export const MEETING_WHILE_RECORDING = "Stop the recording under way to record this meeting.";

// Every recording, not only the pages the library list has loaded.
async function listAllRecordings(): Promise<RecordingListItem[]> {
  const items: RecordingListItem[] = [];
  for (;;) {
    const page = await invoke<RecordingPage>("list_recordings", {
      query: null,
      offset: items.length,
      limit: 500,
    });
    items.push(...page.items);
    if (page.items.length === 0 || items.length >= page.total) return items;
  }
}

function Statistics() {
  const { tracker } = useMainPage();
  const [items, setItems] = useState<RecordingListItem[]>([]);

  useEffect(() => {
    let current = true;
    const load = () =>
      listAllRecordings()
        .then((all) => current && setItems(all))
        .catch((e) => console.error("Failed to count recordings:", e));
    void load();
    const stop = tracker.onLibraryReload(() => void load());
    return () => {
      current = false;
      stop();
    };
  }, [tracker]);

  const stats = recordingStats(items, new Date());
  return (
    <div className="stats">
      <section className="card stat">
        <span className="stat-label">Today</span>
        <strong className="stat-count">{stats.today.length}</strong>
        <span className="dim">recordings · {durationText(summedDuration(stats.today))}</span>
      </section>
      <section className="card stat">
        <span className="stat-label">This Week</span>
        <strong className="stat-count">{stats.week.length}</strong>
        <span className="dim">recordings · {durationText(summedDuration(stats.week))}</span>
      </section>
      <section className="card stat">
        <span className="stat-label">Total</span>
        <strong className="stat-count">{stats.total}</strong>
        <span className="dim">recordings</span>
      </section>
    </div>
  );
}

function openDownload(url: string): void {
  // The address comes from a downloaded manifest: only a secure web address goes to the browser.
  let secure = false;
  try {
    secure = new URL(url).protocol === "https:";
  } catch {
    secure = false;
  }
  if (!secure) {
    console.error("Failed to open URL:", `refusing a download address that is not https: ${url}`);
    return;
  }
  desktop.openUrl(url).catch((e) => console.error("Failed to open URL:", e));
}

function UpdateBanner() {
  const [tracker] = useTracker();
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [dismissed, setDismissed] = useState<string | null>(() =>
    readStored(storageKeys.updateDismissed),
  );
  const [asking, setAsking] = useState(false);

  useEffect(() => {
    invoke<UpdateInfo | null>("check_for_updates", { force: false })
      .then((info) => setUpdate(info ?? null))
      .catch(() => setUpdate(null));
  }, []);

  if (!update || update.latest === dismissed) return null;

  const download = async () => {
    let recording = false;
    try {
      recording = (await invoke<RecorderStatus>("get_recording_state")).state === "recording";
    } catch {
      recording = false;
    }
    if (recording) setAsking(true);
    else openDownload(update.download_url);
  };

  const answer = async (stopFirst: boolean) => {
    setAsking(false);
    if (stopFirst) await tracker.stop();
    openDownload(update.download_url);
  };

  return (
    <section className="card update-banner">
      <div className="update-text">
        <strong>Kivo {update.latest} available</strong>
        {update.notes && <span className="dim one-line">{update.notes}</span>}
      </div>
      <button className="btn btn-gold" onClick={() => void download()}>
        Download
      </button>
      <button
        className="close"
        aria-label="Dismiss"
        title="Dismiss this release"
        onClick={() => {
          writeStored(storageKeys.updateDismissed, update.latest);
          setDismissed(update.latest);
        }}
      >
        ×
      </button>
      <AlertDialog.Root open={asking} onOpenChange={setAsking}>
        <AlertDialog.Portal>
          <AlertDialog.Overlay className="veil" />
          <AlertDialog.Content className="confirm">
            <AlertDialog.Title className="sr-only">Recording in progress</AlertDialog.Title>
            <AlertDialog.Description>
              A recording is in progress. Installing the new version will interrupt it. Stop the
              recording first?
            </AlertDialog.Description>
            <div className="row">
              <AlertDialog.Cancel className="btn" onClick={() => void answer(false)}>
                Keep recording
              </AlertDialog.Cancel>
              <AlertDialog.Action className="btn btn-gold" onClick={() => void answer(true)}>
                Stop recording
              </AlertDialog.Action>
            </div>
          </AlertDialog.Content>
        </AlertDialog.Portal>
      </AlertDialog.Root>
    </section>
  );
}

function Upcoming(props: { events: ReturnType<typeof useCalendarState>["events"] }) {
  const [collapsed, setCollapsed] = useState(() => readStored(storageKeys.calendarCollapsed) === "true");
  const count = props.events.length;
  const now = new Date();
  return (
    <section className="upcoming">
      <button
        className="upcoming-head"
        aria-expanded={!collapsed}
        onClick={() => {
          const next = !collapsed;
          setCollapsed(next);
          writeStored(storageKeys.calendarCollapsed, next ? "true" : "false");
        }}
      >
        Upcoming <span className="dim">{count} event{count === 1 ? "" : "s"}</span>
      </button>
      {!collapsed && (
        <ul className="upcoming-list">
          {props.events.map((event) => {
            const badge = providerBadge(event.meeting_url);
            return (
              <li key={event.id} className="upcoming-row">
                <span className={`status-dot ${eventIsNow(event, now) ? "green pulse" : "faint"}`} />
                <span className="upcoming-title">{event.title}</span>
                <span className="dim">{eventTimeText(event, now)}</span>
                {badge && <span className="badge">{badge}</span>}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

export const DETECTION_OFF = "Meeting detection is off";

// Whether meetings are looked for, as the settings say; nothing until they are read.
function Monitoring() {
  const { detecting } = useMainPage();
  if (detecting === null) return null;
  return detecting ? (
    <p className="monitoring">
      <span className="status-dot green pulse" /> Monitoring for meetings
    </p>
  ) : (
    <p className="monitoring dim">
      <span className="status-dot faint" />
      {` ${DETECTION_OFF}`}
    </p>
  );
}

export function Home(props: { covered?: boolean }) {
  const [, snapshot] = useTracker();
  const calendar = useCalendarState();
  const recording = snapshot.status.state === "recording";
  const expired: Provider | null = calendar.expired;
  const connected = calendar.status.google_connected || calendar.status.microsoft_connected;

  return (
    <div className="view home">
      <h1 className="heading">Dashboard</h1>
      <div className="gold-line" />
      <AiBanner covered={props.covered === true} />
      {recording && (
        <RecordingCard
          status={snapshot.status}
          clock={snapshot.clock}
          savingError={snapshot.savingError}
          savingCalm={snapshot.savingCalm}
        />
      )}
      <MeetingCards recording={recording} recordedApp={snapshot.status.detected_app ?? null} />
      {!recording && <ManualCard />}
      <Statistics />
      <Monitoring />
      <UpdateBanner />
      {expired && (
        <section className="card expired">
          <span>{providerName(expired)} calendar authorization expired</span>
          <button className="btn" onClick={() => void calendar.connect(expired)}>
            Reconnect
          </button>
        </section>
      )}
      {connected && calendar.events.length > 0 && <Upcoming events={calendar.events} />}
    </div>
  );
}
