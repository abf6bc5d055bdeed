import { useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent } from "react";
import {
  emitTo,
  errorText,
  invoke,
  windows,
  type AskResult,
  type LiveFeedState,
  type LiveSegment,
  type LiveStatus,
  type RecorderStatus,
  type SteerRecord,
} from "../bridge";
import { CLOCK_REFRESH_MS, RecordingClock } from "../shared/elapsed";
import { SavingNotice } from "../shared/SavingNotice";
import { readStored, storageKeys, writeStored } from "../shared/storage";
import { longClock, shortClock } from "../shared/time";
import { useEvent } from "../shared/useEvent";
import { mergeSegment, mergeSegments, whoColour, type LiveLine } from "./lines";

// The recorder's second-by-second word on the recording.
interface RecordingTick {
  elapsed_seconds?: number;
  is_paused?: boolean;
  live?: boolean;
  saving_error?: string | null;
  saving_calm?: boolean;
}

interface StateUpdate {
  is_paused?: boolean;
  has_video?: boolean;
  detected_app?: string | null;
  elapsed_seconds?: number;
  dir_name?: string | null;
}

// The bar's clock shows the recording's length as the recorder counts it (the window opens a few
// seconds after the start, and a pause is kept in the recording as silence), so it reads what
// the home card reads and what the library stores at the stop.
function useBarClock(): [RecordingClock, number] {
  const clock = useRef<RecordingClock>(null);
  if (!clock.current) clock.current = new RecordingClock();
  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    const id = setInterval(() => {
      const whole = Math.floor(clock.current!.seconds());
      setElapsed((shown) => (shown === whole ? shown : whole));
    }, CLOCK_REFRESH_MS);
    return () => clearInterval(id);
  }, []);
  return [clock.current, elapsed];
}

// Why no live text will come, from the live set-up's state; null while it is not known.
export function noLiveText(status: LiveStatus | null): string {
  if (status && status.enabled !== true) return LIVE_OFF;
  if (status && status.helper_installed === false) return LIVE_NOT_BUILT;
  if (status && status.needs_download === true) return LIVE_NO_MODEL;
  return LIVE_NOT_STARTED;
}

export const LIVE_OFF = "Live transcript is off. It can be turned on in Settings.";
export const LIVE_NOT_BUILT = "Live transcript is not included in this build.";
export const LIVE_NO_MODEL = "No live transcript: the live speech model is not downloaded yet (Settings).";
export const LIVE_NOT_STARTED = "No live transcript for this call.";
export const LIVE_STOPPED = "Live text stopped: the live transcription ended during the call. The recording goes on.";

// Moves the window when the pointer is dragged; a press without movement stays a click.
function useDrag(label: string) {
  const origin = useRef<{ x: number; y: number } | null>(null);
  return {
    onPointerDown: (e: PointerEvent) => {
      if (e.button !== 0 || (e.target as HTMLElement).closest("button")) return;
      origin.current = { x: e.screenX, y: e.screenY };
    },
    onPointerMove: (e: PointerEvent) => {
      const from = origin.current;
      if (!from || (e.buttons & 1) === 0) {
        origin.current = null;
        return;
      }
      if (Math.abs(e.screenX - from.x) + Math.abs(e.screenY - from.y) < 4) return;
      origin.current = null;
      windows.startDragging(label).catch((err) => console.error("Failed to move recording bar:", err));
    },
    onPointerUp: () => {
      origin.current = null;
    },
  };
}

function useSizeToContent(element: React.RefObject<HTMLDivElement | null>, label: string) {
  const last = useRef("");
  useLayoutEffect(() => {
    const node = element.current;
    if (!node || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      const rect = node.getBoundingClientRect();
      const width = Math.ceil(rect.width);
      const height = Math.ceil(rect.height);
      const size = `${width}x${height}`;
      if (width === 0 || height === 0 || size === last.current) return;
      last.current = size;
      windows
        .setSize(label, width, height)
        .catch((e) => console.error("Failed to resize recording bar:", e));
    });
    observer.observe(node);
    return () => observer.disconnect();
  }, [element, label]);
}

export function BarApp() {
  const label = windows.current();
  const [appName, setAppName] = useState("Recording");
  const [paused, setPaused] = useState(false);
  const [screenOn, setScreenOn] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [collapsed, setCollapsed] = useState(false);
  // Live text can come when this recording's live engine runs (the tick says so), or once a
  // phrase came; until the first tick, the live set-up's readiness stands in.
  const [liveStatus, setLiveStatus] = useState<LiveStatus | null>(null);
  const [sessionLive, setSessionLive] = useState<boolean | null>(null);
  const [heard, setHeard] = useState(false);
  // The tick said live text could come, and then that it no longer can: the engine went.
  const [liveEnded, setLiveEnded] = useState(false);
  const wasLive = useRef(false);
  const [panelOpen, setPanelOpen] = useState(() => readStored(storageKeys.livePanelOpen) !== "0");
  const [lines, setLines] = useState<readonly LiveLine[]>([]);
  const [suggestion, setSuggestion] = useState<SteerRecord | null>(null);
  const [feed, setFeed] = useState<LiveFeedState | null>(null);
  const [askStatus, setAskStatus] = useState<string | null>(null);
  // What has stopped being saved, and why, as the recorder tells it with every tick.
  const [savingError, setSavingError] = useState<string | null>(null);
  // That text is good news only (a track recorded again): told calmly, not as an alert.
  const [savingCalm, setSavingCalm] = useState(false);
  // Read by event handlers between renders, so kept in refs beside the state.
  const folder = useRef<string | null>(null);
  const feedActive = useRef(false);
  const stoppingRef = useRef(false);
  const [clock, elapsed] = useBarClock();
  const page = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const follow = useRef(true);
  const drag = useDrag(label);

  useSizeToContent(page, label);

  const merge = useCallback((segment: LiveSegment) => {
    setLines((old) => mergeSegment(old, segment, folder.current));
  }, []);

  const refreshFeed = useCallback(async () => {
    try {
      const state = await invoke<LiveFeedState>("live_feed_state");
      setFeed(state);
      if (state.active) feedActive.current = true;
    } catch {
      // No feed row.
    }
  }, []);

  useEffect(() => {
    invoke<LiveStatus>("live_status")
      .then(setLiveStatus)
      .catch(() => undefined);
    (async () => {
      let status: RecorderStatus;
      try {
        status = await invoke<RecorderStatus>("get_recording_state");
      } catch {
        return;
      }
      if (status.state === "recording") {
        clock.sync(status.elapsed_seconds, status.dir_name);
        setPaused(status.is_paused === true);
      }
      const dir = status.dir_name;
      if (!dir) return;
      folder.current = dir;
      let steer: SteerRecord[] = [];
      try {
        steer = await invoke<SteerRecord[]>("get_live_steer", { dirName: dir });
      } catch {
        steer = [];
      }
      if (steer.length > 0) setSuggestion(steer[steer.length - 1]);
      try {
        const saved = await invoke<LiveSegment[]>("get_live_transcript", { dirName: dir });
        const finals = saved.map((segment) => ({ ...segment, kind: "final" as const }));
        setLines((old) => mergeSegments(old, finals, folder.current));
      } catch {
        // The live events alone fill the list.
      }
    })();
    void refreshFeed();
  }, [merge, refreshFeed, clock]);

  useEvent<StateUpdate>("recording-state-update", (p) => {
    clock.sync(p?.elapsed_seconds, p?.dir_name);
    setPaused(p?.is_paused === true);
    setScreenOn(p?.has_video === true);
    setAppName(p?.detected_app ?? "Recording");
  });
  // Straight from the back end, so the bar follows even while the main window's page is held
  // back (it is minimised while the bar shows).
  useEvent<RecordingTick>("recording-tick", (p) => {
    clock.sync(p?.elapsed_seconds);
    if (typeof p?.is_paused === "boolean") setPaused(p.is_paused);
    if (typeof p?.live === "boolean") {
      setSessionLive(p.live);
      if (p.live) wasLive.current = true;
      setLiveEnded(!p.live && wasLive.current);
    }
    const told = typeof p?.saving_error === "string" && p.saving_error !== "" ? p.saving_error : null;
    setSavingError(told);
    setSavingCalm(told !== null && p?.saving_calm === true);
  });
  useEvent<LiveSegment>("live-transcript", (segment) => {
    if (!segment) return;
    if (folder.current === null && segment.dir_name) folder.current = segment.dir_name;
    setHeard(true);
    wasLive.current = true;
    if (!feedActive.current) {
      feedActive.current = true;
      void refreshFeed();
    }
    merge(segment);
  });
  useEvent<SteerRecord>("live-steer", (record) => {
    if (!record) return;
    if (folder.current === null || record.dir_name === folder.current) setSuggestion(record);
  });
  useEvent<LiveFeedState>("live-feed", (state) => setFeed(state));

  useLayoutEffect(() => {
    const node = list.current;
    if (node && follow.current) node.scrollTop = node.scrollHeight;
  }, [lines]);

  const stop = () => {
    if (stoppingRef.current) return;
    stoppingRef.current = true;
    setStopping(true);
    invoke("stop_recording").catch((e) => console.error("Failed to stop recording:", e));
    emitTo("main", "recording-stopped", null).catch((e) =>
      console.error("Failed to tell the main window:", e),
    );
  };
  // The answer is the recorder's new state: the button, its title and the markers follow at once.
  const togglePause = () =>
    invoke<boolean>("toggle_pause")
      .then((now) => {
        if (typeof now === "boolean") setPaused(now);
      })
      .catch((e) => console.error("Failed to toggle pause:", e));
  const toggleScreen = () =>
    invoke("toggle_video", { screenMode: null, screenWindow: null }).catch((e) =>
      console.error("Failed to toggle video:", e),
    );
  const ask = async () => {
    try {
      const result = await invoke<AskResult>("live_ask");
      const count = result.phrases?.length ?? 0;
      setAskStatus(`Ask #${result.n} sent (${count} phrase${count === 1 ? "" : "s"})`);
    } catch (e) {
      setAskStatus(errorText(e));
    }
  };
  const share = async () => {
    try {
      setFeed(await invoke<LiveFeedState>("set_live_sharing", { on: !(feed?.sharing === true) }));
    } catch (e) {
      setAskStatus(errorText(e));
    }
  };
  const togglePanel = () => {
    const open = !panelOpen;
    setPanelOpen(open);
    writeStored(storageKeys.livePanelOpen, open ? "1" : "0");
  };

  const pauseButton = (
    <button
      className="bar-button"
      title={paused ? "Resume" : "Pause"}
      aria-label={paused ? "Resume" : "Pause"}
      onClick={() => void togglePause()}
    >
      {paused ? "▶" : "❚❚"}
    </button>
  );
  const stopButton = (
    <button
      className="bar-button stop"
      title="Stop recording"
      aria-label="Stop recording"
      disabled={stopping}
      onClick={stop}
    >
      ■
    </button>
  );

  if (collapsed) {
    return (
      <div className="bar-page" ref={page}>
        <div className="pill" {...drag} onClick={(e) => !(e.target as HTMLElement).closest("button") && setCollapsed(false)}>
          <span className={`status-dot ${paused ? "gold" : "red glow"}`} />
          <span className="clock gold">{longClock(elapsed)}</span>
          {savingError &&
            (savingCalm ? (
              <span className="saving-flag saving-good" role="status" title={savingError} aria-label={savingError}>
                ✓
              </span>
            ) : (
              <span className="saving-flag" role="alert" title={savingError} aria-label={savingError}>
                !
              </span>
            ))}
          {pauseButton}
          {stopButton}
        </div>
      </div>
    );
  }

  const sharing = feed?.sharing === true;
  const liveAvailable = heard || liveEnded || (sessionLive ?? liveStatus?.ready === true);
  const whyNoLive = !liveAvailable && (liveStatus !== null || sessionLive === false) ? noLiveText(liveStatus) : null;
  return (
    <div className="bar-page" ref={page}>
      <div className="bar-card">
        <div className="drag-handle" {...drag} aria-hidden="true" />
        <div className="bar-main">
          <div className="bar-status">
            <span className={`status-dot ${paused ? "gold" : "red glow"}`} />
            <span className={paused ? "gold tiny" : "tiny"}>{paused ? "PAUSED" : "REC"}</span>
          </div>
          <div className="bar-title">
            <span className="app-name">{appName}</span>
            <span className={`clock gold${paused ? " dimmed" : ""}`}>{longClock(elapsed)}</span>
          </div>
          {pauseButton}
          <button
            className={`bar-button${screenOn ? " accent" : ""}`}
            title={screenOn ? "Stop screen recording" : "Start screen recording"}
            aria-label={screenOn ? "Stop screen recording" : "Start screen recording"}
            onClick={() => void toggleScreen()}
          >
            ▭
          </button>
          {liveAvailable && (
            <button
              className="bar-button"
              title={panelOpen ? "Hide live transcript" : "Show live transcript"}
              aria-label={panelOpen ? "Hide live transcript" : "Show live transcript"}
              onClick={togglePanel}
            >
              ☰
            </button>
          )}
          {stopButton}
          <button className="bar-button" title="Collapse" aria-label="Collapse" onClick={() => setCollapsed(true)}>
            –
          </button>
        </div>
        <div className="markers">
          <span className="marker">Audio</span>
          {screenOn && <span className="marker">Video</span>}
          {liveAvailable && !liveEnded && <span className="marker">Live</span>}
          {sharing && (
            <span className="marker gold" title="This call is being shared with other apps on this computer">
              Sharing
            </span>
          )}
          {paused && <span className="marker gold end">PAUSED</span>}
        </div>
        {savingError && <SavingNotice text={savingError} calm={savingCalm} />}
        {whyNoLive && <p className="tiny dim no-live">{whyNoLive}</p>}
        {liveEnded && (
          <p className="tiny error-text live-stopped" role="status">
            {LIVE_STOPPED}
          </p>
        )}
        {liveAvailable && panelOpen && (
          <div className="live-panel">
            {feed?.active && (
              <div className="feed-row">
                <button
                  className="btn btn-small"
                  title="Give the last 45 seconds to the app reading the live feed"
                  onClick={() => void ask()}
                >
                  Ask
                </button>
                <button
                  className={`btn btn-small${sharing ? " gold" : ""}`}
                  title={sharing ? "Stop sharing this call with other apps" : "Share everything said from now on with other apps"}
                  onClick={() => void share()}
                >
                  {sharing ? "Sharing: on" : "Share: off"}
                </button>
                <span className="dim tiny">{askStatus ?? "Other apps on this computer"}</span>
              </div>
            )}
            {suggestion && (
              <div className="suggestion">
                <div className="tiny gold">
                  {suggestion.trigger === "question" ? "Suggested answer" : "Suggestion"} · {shortClock(suggestion.at)}
                </div>
                <div className="suggestion-text">{suggestion.text}</div>
              </div>
            )}
            <div
              className="lines"
              ref={list}
              onScroll={(e) => {
                const node = e.currentTarget;
                follow.current = node.scrollHeight - (node.scrollTop + node.clientHeight) < 24;
              }}
            >
              {lines.length === 0 ? (
                !liveEnded && <div className="dim">Listening...</div>
              ) : (
                lines.map((line) => (
                  <div key={line.key} className={`line${line.final ? "" : " partial"}`}>
                    <span className="line-time">{shortClock(line.start)}</span>
                    <span className="line-who" style={{ color: whoColour(line.who) }}>
                      {line.who}
                    </span>
                    <span className="line-text">{line.text}</span>
                    {line.question && (
                      <span className="question" title="Looks like a question">
                        ?
                      </span>
                    )}
                  </div>
                ))
              )}
            </div>
            <div className="tiny dim">
              Live preview, made on this device. The full transcript is made after the call.
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
