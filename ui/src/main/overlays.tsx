// The banners that appear above every view: the two model downloads and the speaker set-up prompt.
import * as Progress from "@radix-ui/react-progress";
import { useState } from "react";
import { errorText } from "../bridge";
import { useEvent } from "../shared/useEvent";
import { megabytes } from "./format";

function Bar(props: { percent: number; tone: "gold" | "accent" }) {
  const percent = Math.max(0, Math.min(props.percent, 100));
  return (
    <Progress.Root className="progress" value={percent}>
      <Progress.Indicator
        className={`progress-fill ${props.tone}`}
        style={{ width: `${percent}%` }}
      />
    </Progress.Root>
  );
}

interface DownloadProgress {
  downloaded: number;
  total: number;
}

interface ModelProgressEvent {
  model?: string;
  downloaded?: number;
  total?: number;
}

export function ModelDownloadOverlay(props: { onDone: () => void; retry: () => Promise<void> }) {
  const [progress, setProgress] = useState<DownloadProgress>({ downloaded: 0, total: 148_000_000 });
  const [error, setError] = useState<string | null>(null);
  const [retrying, setRetrying] = useState(false);

  useEvent<ModelProgressEvent>("model-download-progress", (p) => {
    if (!p || p.model === "live") return;
    setProgress((old) => ({
      downloaded: p.downloaded ?? 0,
      total: p.total && p.total > 0 ? p.total : old.total,
    }));
  });
  useEvent<string>("model-download-complete", (model) => {
    if (model !== "live") props.onDone();
  });
  useEvent<ModelProgressEvent & { error?: string }>("model-download-error", (p) => {
    if (!p || p.model === "live") return;
    setError(p.error ?? "");
  });

  const retry = async () => {
    setRetrying(true);
    setProgress((old) => ({ ...old, downloaded: 0 }));
    try {
      await props.retry();
      setError(null);
    } catch (e) {
      console.error("Failed to start model download:", e);
      setError(errorText(e));
    } finally {
      setRetrying(false);
    }
  };

  if (error !== null) {
    return (
      <div className="overlay-banner" role="alert">
        <strong>Download failed</strong>
        <span className="error-text">{error}</span>
        <button className="btn btn-gold" onClick={retry} disabled={retrying}>
          {retrying ? "Retrying..." : "Retry"}
        </button>
      </div>
    );
  }
  return (
    <div className="overlay-banner" role="status">
      <span>Downloading transcription model ({megabytes(progress.total, 0)} MB)...</span>
      <Bar percent={(progress.downloaded / progress.total) * 100} tone="gold" />
      <span className="dim">
        {megabytes(progress.downloaded, 1)} / {megabytes(progress.total, 0)} MB
      </span>
    </div>
  );
}

export function SpeakerSetupPrompt(props: {
  supported: boolean;
  onDownload: () => void;
  onTurnOff: () => void;
}) {
  return (
    <div className="overlay-banner" role="status">
      <span>
        {props.supported
          ? "Speaker identification is on but needs a one-time download (about 250 MB, runs locally)."
          : "Speaker identification is on but isn't available on this platform yet."}
      </span>
      <div className="row">
        {props.supported && (
          <button className="btn btn-gold" onClick={props.onDownload}>
            Download now
          </button>
        )}
        <button className="btn" onClick={props.onTurnOff}>
          Turn it off
        </button>
      </div>
    </div>
  );
}

interface SpeakerProgressEvent {
  file?: string;
  downloaded?: number;
  total?: number;
}

export function SpeakerModelBanner(props: { onDone: () => void; retry: () => Promise<void> }) {
  const [progress, setProgress] = useState<DownloadProgress>({ downloaded: 0, total: 32_000_000 });
  const [file, setFile] = useState<string>("");
  const [error, setError] = useState<string | null>(null);
  const [retrying, setRetrying] = useState(false);

  useEvent<SpeakerProgressEvent>("diarisation-model-download-progress", (p) => {
    if (!p) return;
    setFile((p.file ?? "").split("/").pop() ?? "");
    setProgress((old) => ({
      downloaded: p.downloaded ?? 0,
      total: p.total && p.total > 0 ? p.total : old.total,
    }));
  });
  useEvent("diarisation-model-download-complete", () => props.onDone());
  useEvent<{ error?: string }>("diarisation-model-download-error", (p) => setError(p?.error ?? ""));

  const retry = async () => {
    setRetrying(true);
    setProgress((old) => ({ ...old, downloaded: 0 }));
    try {
      await props.retry();
      setError(null);
    } catch (e) {
      console.error("Failed to start diarisation model download:", e);
      setError(errorText(e));
    } finally {
      setRetrying(false);
    }
  };

  if (error !== null) {
    return (
      <div className="overlay-banner" role="alert">
        <strong>Speaker model download failed</strong>
        <span className="error-text">{error}</span>
        <button className="btn btn-gold" onClick={retry} disabled={retrying}>
          {retrying ? "Retrying..." : "Retry"}
        </button>
      </div>
    );
  }
  return (
    <div className="overlay-banner" role="status">
      <span>Downloading speaker identification models ({megabytes(progress.total, 0)} MB)...</span>
      <Bar percent={(progress.downloaded / progress.total) * 100} tone="accent" />
      <span className="dim">
        {file ? `${file} — ` : ""}
        {megabytes(progress.downloaded, 1)} / {megabytes(progress.total, 0)} MB
      </span>
    </div>
  );
}
