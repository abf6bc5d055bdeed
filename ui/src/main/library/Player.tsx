import { forwardRef, useCallback, useEffect, useImperativeHandle, useRef, useState, type MutableRefObject } from "react";
import { desktop, type RecordingDetail } from "../../bridge";
import { playerTime } from "./text";

export interface Track {
  label: "Mixed" | "System" | "Mic";
  path: string;
}

export function tracksOf(detail: RecordingDetail): Track[] {
  const tracks: Track[] = [];
  if (detail.audio_file) tracks.push({ label: "Mixed", path: detail.audio_file });
  if (detail.audio_system_file && detail.audio_system_file !== detail.audio_file) {
    tracks.push({ label: "System", path: detail.audio_system_file });
  }
  if (detail.audio_mic_file) tracks.push({ label: "Mic", path: detail.audio_mic_file });
  return tracks;
}

const MEDIA_ERRORS: Record<number, string> = {
  1: "MEDIA_ERR_ABORTED",
  2: "MEDIA_ERR_NETWORK",
  3: "MEDIA_ERR_DECODE",
  4: "MEDIA_ERR_SRC_NOT_SUPPORTED",
};

export const NO_AUDIO_RECORDED = "No audio was recorded";

export function playbackErrorText(error: MediaError | null): string {
  if (!error) return "Playback error: unknown";
  const name = MEDIA_ERRORS[error.code] ?? `code=${error.code}`;
  return `Playback error: ${name}${error.message ? `: ${error.message}` : ""}`;
}

// The video follows the audio; it jumps only when it has drifted this far.
const VIDEO_DRIFT_S = 0.5;
const TRACK_SWITCH_DELAY_MS = 50;
// A source that has sat ready this long without ever playing is loaded again when Play is
// pressed: the sound server's stream, opened when the source got ready, keeps its clock running
// while it waits, and the first samples then come out as late as it waited (up to about eleven
// seconds). A fresh load starts in a fraction of that.
export const RESTART_AFTER_MS = 100;
// While playing, the shown position is read this often; "timeupdate" comes only every 250 ms.
export const POSITION_POLL_MS = 100;
// WebKit's media pipeline now and then stops for good after a seek or a start (it says it plays,
// the sound server gets nothing, the position stands). A position that stands this long while
// the element plays is taken for that, and the source is loaded afresh from where it stood,
// which starts it again in a fraction of a second; at most this many times for one position.
export const STALL_MS = 1000;
export const STALL_RELOADS = 3;
const HAVE_METADATA = 1;
const HAVE_CURRENT_DATA = 2;

export interface PlayerHandle {
  seek(seconds: number): void;
}

function useFileUrl(path: string | null): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    let current = true;
    setUrl(null);
    if (path) {
      desktop
        .fileUrl(path)
        .then((u) => current && setUrl(u))
        .catch((e) => console.error("Failed to resolve media file:", e));
    }
    return () => {
      current = false;
    };
  }, [path]);
  return url;
}

// An element taken off the page keeps its player (a media pipeline with its threads and a stream
// on the sound server) until the script engine collects it, which may be never while anything
// still refers to it; one more is left behind for every recording opened. Emptying its source
// ends the player at once.
function releaseMedia(media: HTMLMediaElement): void {
  try {
    media.pause();
    media.removeAttribute("src");
    media.load();
  } catch {
    // Already without a player.
  }
}

// A ref that releases the element's player when React takes the element off the page.
function useReleasingRef<T extends HTMLMediaElement>(): [MutableRefObject<T | null>, (el: T | null) => void] {
  const ref = useRef<T | null>(null);
  const attach = useCallback((el: T | null) => {
    if (ref.current && ref.current !== el) releaseMedia(ref.current);
    ref.current = el;
  }, []);
  return [ref, attach];
}

function playQuietly(media: HTMLMediaElement): void {
  try {
    const started = media.play();
    if (started && typeof started.catch === "function") started.catch(() => undefined);
  } catch {
    // A refused start shows as the element's own error or simply as paused.
  }
}

export const Player = forwardRef<
  PlayerHandle,
  { tracks: Track[]; videoFile: string | null; noAudio?: boolean; onPosition: (seconds: number) => void }
>(function Player({ tracks, videoFile, noAudio = false, onPosition }, ref) {
  const [audio, attachAudio] = useReleasingRef<HTMLAudioElement>();
  const [video, attachVideo] = useReleasingRef<HTMLVideoElement>();
  const [trackIndex, setTrackIndex] = useState(0);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const switchTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const track = tracks[Math.min(trackIndex, tracks.length - 1)];
  const audioUrl = useFileUrl(track?.path ?? null);
  const videoUrl = useFileUrl(videoFile);

  // Where a track switch goes on: applied once the delay has passed and the new source has read
  // its metadata. Positioned and started before that, WebKit's player can report playing while
  // its position stands still.
  const resume = useRef<{ at: number; play: boolean; due: boolean } | null>(null);
  const urlNow = useRef<string | null>(null);
  urlNow.current = audioUrl;
  // When the current source read its metadata (none yet: null), and whether it was started since.
  const readyAt = useRef<number | null>(null);
  const played = useRef(false);
  // A Play that waits for the metadata of a source: one pressed before the source was set, or
  // one that loads the source again; it starts from `at` once the metadata is in.
  const waiting = useRef<{ at: number } | null>(null);
  const poll = useRef<ReturnType<typeof setInterval> | null>(null);
  const stopPoll = () => {
    if (poll.current) clearInterval(poll.current);
    poll.current = null;
  };
  // Where the position last moved to, when, and how often it was loaded again since.
  const stall = useRef<{ at: number; since: number; reloads: number } | null>(null);

  useEffect(() => {
    setError(null);
    readyAt.current = null;
    played.current = false;
    stall.current = null;
    stopPoll();
  }, [audioUrl]);
  useEffect(
    () => () => {
      if (switchTimer.current) clearTimeout(switchTimer.current);
      stopPoll();
    },
    [],
  );

  const follow = () => {
    const a = audio.current;
    const v = video.current;
    if (!a || !v) return;
    if (Math.abs(v.currentTime - a.currentTime) > VIDEO_DRIFT_S) v.currentTime = a.currentTime;
  };

  const positionChanged = () => {
    const a = audio.current;
    // A start on its way to a position passes 0 first.
    if (!a || waiting.current) return;
    setPosition(a.currentTime);
    onPosition(a.currentTime);
    follow();
  };

  // Loads the source again and plays on from `at` once its metadata is in.
  const reload = (a: HTMLAudioElement, at: number) => {
    waiting.current = { at };
    readyAt.current = null;
    setPlaying(true);
    a.load();
    if (at === 0) playQuietly(a);
  };

  // One look of the poll while the element plays: the shown position, and whether it stands.
  const watchPlayback = () => {
    const a = audio.current;
    if (!a || a.paused || waiting.current) return;
    setPosition(a.currentTime);
    const now = Date.now();
    const s = stall.current;
    if (!s || Math.abs(a.currentTime - s.at) > 0.01) {
      stall.current = { at: a.currentTime, since: now, reloads: 0 };
      return;
    }
    const atEnd = a.ended || (Number.isFinite(a.duration) && a.currentTime >= a.duration - 0.25);
    if (atEnd || now - s.since < STALL_MS || s.reloads >= STALL_RELOADS) return;
    stall.current = { at: s.at, since: now, reloads: s.reloads + 1 };
    reload(a, s.at);
  };

  const startPoll = () => {
    stopPoll();
    poll.current = setInterval(watchPlayback, POSITION_POLL_MS);
  };

  // Plays from `at`, through a fresh load when the source has waited too long for its first play.
  const start = (a: HTMLAudioElement, at: number) => {
    if (waiting.current) {
      waiting.current.at = at;
      return;
    }
    if (!urlNow.current || a.getAttribute("src") !== urlNow.current) {
      // Pressed before the source is set: the element would forget a play() now.
      waiting.current = { at };
      setPlaying(true);
      return;
    }
    const ready = readyAt.current;
    if (played.current || ready === null || Date.now() - ready < RESTART_AFTER_MS) {
      if (a.currentTime !== at) a.currentTime = at;
      positionChanged();
      playQuietly(a);
      return;
    }
    reload(a, at);
  };

  useImperativeHandle(ref, () => ({
    seek(seconds: number) {
      const a = audio.current;
      if (!a) return;
      resume.current = null;
      start(a, seconds);
    },
  }));

  const toggle = () => {
    const a = audio.current;
    if (!a) return;
    if (waiting.current) {
      // A second press while the start waits stops it.
      waiting.current = null;
      a.pause();
      setPlaying(false);
      positionChanged();
    } else if (a.paused) {
      start(a, a.currentTime);
    } else {
      a.pause();
    }
  };

  const resumeWhenReady = () => {
    const a = audio.current;
    const r = resume.current;
    if (!a || !r || !r.due || !urlNow.current) return;
    if (a.getAttribute("src") !== urlNow.current || a.readyState < HAVE_METADATA) return;
    resume.current = null;
    a.currentTime = r.at;
    positionChanged();
    if (r.play) playQuietly(a);
  };

  const chooseTrack = (index: number) => {
    const a = audio.current;
    if (index === trackIndex || !a) return;
    // A switch during a switch goes on from where the first one was headed.
    const pending = resume.current ?? (waiting.current ? { at: waiting.current.at, play: true } : null);
    waiting.current = null;
    resume.current = { at: pending ? pending.at : a.currentTime, play: pending ? pending.play : !a.paused, due: false };
    setTrackIndex(index);
    if (switchTimer.current) clearTimeout(switchTimer.current);
    switchTimer.current = setTimeout(() => {
      switchTimer.current = null;
      if (resume.current) resume.current.due = true;
      resumeWhenReady();
    }, TRACK_SWITCH_DELAY_MS);
  };

  const seekTo = (seconds: number) => {
    const a = audio.current;
    if (!a) return;
    resume.current = null;
    if (waiting.current) {
      waiting.current.at = seconds;
      setPosition(seconds);
      return;
    }
    a.currentTime = seconds;
    positionChanged();
  };

  const onVideoData = () => {
    const a = audio.current;
    const v = video.current;
    if (a && v && !a.paused) {
      follow();
      playQuietly(v);
    }
  };

  const percent = duration > 0 ? Math.min(100, (position / duration) * 100) : 0;
  return (
    <div className="player-column">
      {videoFile && (
        <video
          ref={attachVideo}
          className="recording-video"
          src={videoUrl ?? undefined}
          muted
          playsInline
          preload="auto"
          onLoadedData={onVideoData}
          data-testid="recording-video"
        />
      )}
      {error && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
      {!track ? (
        <p className="dim">{noAudio ? NO_AUDIO_RECORDED : "No audio file found"}</p>
      ) : (
        <div className="card player">
          <audio
            ref={attachAudio}
            preload="metadata"
            src={audioUrl ?? undefined}
            data-testid="recording-audio"
            onLoadedMetadata={(e) => {
              const a = e.currentTarget;
              readyAt.current = Date.now();
              setDuration(Number.isFinite(a.duration) ? a.duration : 0);
              const r = waiting.current;
              if (r) {
                waiting.current = null;
                if (r.at > 0) a.currentTime = r.at;
                positionChanged();
                if (a.paused) playQuietly(a);
              }
              resumeWhenReady();
            }}
            onDurationChange={(e) => {
              // A reload forgets the duration until it has read the metadata again.
              if (waiting.current) return;
              setDuration(Number.isFinite(e.currentTarget.duration) ? e.currentTarget.duration : 0);
            }}
            onTimeUpdate={positionChanged}
            onSeeked={positionChanged}
            onPlay={() => {
              played.current = true;
              setPlaying(true);
              // Watched from the start: a start that never gets going sends no "playing".
              if (!poll.current) startPoll();
              const v = video.current;
              if (v && v.readyState >= HAVE_CURRENT_DATA) {
                follow();
                playQuietly(v);
              }
            }}
            onPlaying={startPoll}
            onPause={() => {
              stopPoll();
              setPlaying(false);
              video.current?.pause();
            }}
            onEnded={() => {
              stopPoll();
              setPlaying(false);
              video.current?.pause();
            }}
            onError={(e) => setError(playbackErrorText(e.currentTarget.error))}
          />
          <div className="player-row">
            <button className="play-button" aria-label={playing ? "Pause" : "Play"} onClick={toggle}>
              {playing ? "❚❚" : "▶"}
            </button>
            <span className="player-track">{track.label}</span>
            <span className="player-time mono">
              {playerTime(position)} / {duration > 0 ? playerTime(duration) : "0:00"}
            </span>
          </div>
          <div className="player-bar">
            <div className="player-fill" style={{ width: `${percent}%` }} />
            <input
              type="range"
              aria-label="Position"
              min={0}
              max={duration || 0}
              step={0.1}
              value={Math.min(position, duration || 0)}
              onChange={(e) => seekTo(Number(e.target.value))}
            />
          </div>
          {tracks.length > 1 && (
            <div className="row track-buttons">
              {tracks.map((t, i) => (
                <button
                  key={t.label}
                  className={`btn btn-small${i === trackIndex ? " gold" : ""}`}
                  aria-pressed={i === trackIndex}
                  onClick={() => chooseTrack(i)}
                >
                  {t.label}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
});
