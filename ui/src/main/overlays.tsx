// The banners that appear above every view: the two model downloads and the speaker set-up prompt.
import * as Progress from "@radix-ui/react-progress";
import { useState } from "react";
import { errorText } from "../bridge";
import { useEvent } from "../shared/useEvent";
import { megabytes } from "./format";
import type { TranscriptionModel } from "./transcriptionModel";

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

// Progress, failure and Retry of one model download; `failedLog` names a failed restart.
function useDownload(initialTotal: number, restart: () => Promise<void>, failedLog: string) {
  const [progress, setProgress] = useState<DownloadProgress>({ downloaded: 0, total: initialTotal });
  const [error, setError] = useState<string | null>(null);
  const [retrying, setRetrying] = useState(false);

  const onProgress = (downloaded: number | undefined, total: number | undefined) =>
    setProgress((old) => ({ downloaded: downloaded ?? 0, total: total && total > 0 ? total : old.total }));

  const retry = async () => {
    setRetrying(true);
    setProgress((old) => ({ ...old, downloaded: 0 }));
    try {
      await restart();
      setError(null);
    } catch (e) {
      console.error(failedLog, e);
      setError(errorText(e));
    } finally {
      setRetrying(false);
    }
  };

  return { progress, error, setError, retrying, retry, onProgress };
}

interface BannerState {
  progress: DownloadProgress;
  error: string | null;
  retrying: boolean;
  retry: () => void;
}

function CloseButton(props: { onClose?: () => void }) {
  if (!props.onClose) return null;
  return (
    <button className="close" aria-label="Dismiss" title="Hide this until the next start" onClick={props.onClose}>
      ×
    </button>
  );
}

function DownloadBanner(props: {
  download: BannerState;
  heading: string;
  failedHeading: string;
  tone: "gold" | "accent";
  file?: string;
  // What the user can do after a failure, besides Retry.
  help?: string;
  onDismiss?: () => void;
}) {
  const { progress, error, retrying, retry } = props.download;
  if (error !== null) {
    return (
      <div className="overlay-banner" role="alert">
        <CloseButton onClose={props.onDismiss} />
        <strong>{props.failedHeading}</strong>
        <span className="error-text">{error}</span>
        {props.help && <span className="dim">{props.help}</span>}
        <button className="btn btn-gold" onClick={retry} disabled={retrying}>
          {retrying ? "Retrying..." : "Retry"}
        </button>
      </div>
    );
  }
  return (
    <div className="overlay-banner" role="status">
      <CloseButton onClose={props.onDismiss} />
      <span>
        {props.heading} ({megabytes(progress.total, 0)} MB)...
      </span>
      <Bar percent={(progress.downloaded / progress.total) * 100} tone={props.tone} />
      <span className="dim">
        {props.file ? `${props.file} — ` : ""}
        {megabytes(progress.downloaded, 1)} / {megabytes(progress.total, 0)} MB
      </span>
    </div>
  );
}

export const MODEL_FAILED_HEADING = "The transcription model could not be downloaded";
export const MODEL_FAILED_HELP =
  "Until it is here, recordings are kept but not transcribed. Check the internet connection and press Retry, or download it later in Settings, under Transcription.";

// The transcription model's download is shown while the model is missing and it runs or failed,
// until dismissed; it goes as soon as the model is there, however it got there.
export function modelBannerShown(model: TranscriptionModel): boolean {
  return model.present === false && !model.dismissed && (model.downloading || model.error !== null);
}

export function ModelDownloadOverlay(props: {
  model: TranscriptionModel;
  onRetry: () => void;
  onDismiss: () => void;
}) {
  const { model } = props;
  if (!modelBannerShown(model)) return null;
  return (
    <DownloadBanner
      download={{
        progress: { downloaded: model.downloaded, total: model.total },
        error: model.error,
        retrying: model.retrying,
        retry: props.onRetry,
      }}
      heading="Downloading transcription model"
      failedHeading={MODEL_FAILED_HEADING}
      help={MODEL_FAILED_HELP}
      tone="gold"
      onDismiss={props.onDismiss}
    />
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
  const download = useDownload(32_000_000, props.retry, "Failed to start diarisation model download:");
  const [file, setFile] = useState("");
  useEvent<SpeakerProgressEvent>("diarisation-model-download-progress", (p) => {
    if (!p) return;
    setFile((p.file ?? "").split("/").pop() ?? "");
    download.onProgress(p.downloaded, p.total);
  });
  useEvent("diarisation-model-download-complete", () => props.onDone());
  useEvent<{ error?: string }>("diarisation-model-download-error", (p) => download.setError(p?.error ?? ""));
  return (
    <DownloadBanner
      download={download}
      heading="Downloading speaker identification models"
      failedHeading="Speaker model download failed"
      tone="accent"
      file={file}
    />
  );
}
