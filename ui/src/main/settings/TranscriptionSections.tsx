// The settings sections about speech: transcription models, the live transcript, and the AI box.
import * as Progress from "@radix-ui/react-progress";
import { useCallback, useEffect, useState } from "react";
import {
  desktop,
  errorText,
  invoke,
  type AppConfig,
  type DiarisationStatus,
  type LiveFeedState,
  type LiveStatus,
  type WhisperModelStatus,
} from "../../bridge";
import { notSavedText } from "../../shared/notSaved";
import { onSettingsSaved, writeSettings } from "../../shared/settings";
import { useEvent, useInterval } from "../../shared/useEvent";
import { MODEL_LOOK_MS } from "../transcriptionModel";
import { checkOllama, OLLAMA_LINUX_INSTALL, OLLAMA_LINUX_RUN, pullModel, SUGGESTED_MODEL } from "../ollama";
import { OllamaInstallButton } from "../OllamaInstallButton";
import { SpeakerModelBanner, SpeakerSetupPrompt } from "../overlays";
import { ErrorBox, Section, SettingRow, sizeText, Toggle, useSectionConfig } from "./controls";

export const LANGUAGES: Array<[string, string]> = [
  ["en", "English"],
  ["auto", "Auto-detect"],
  ["es", "Spanish"],
  ["fr", "French"],
  ["de", "German"],
  ["it", "Italian"],
  ["pt", "Portuguese"],
  ["nl", "Dutch"],
  ["pl", "Polish"],
  ["ja", "Japanese"],
  ["zh", "Chinese"],
  ["ko", "Korean"],
  ["ar", "Arabic"],
  ["hi", "Hindi"],
  ["ru", "Russian"],
  ["sv", "Swedish"],
  ["da", "Danish"],
  ["no", "Norwegian"],
  ["fi", "Finnish"],
];

const LIVE = "live";

interface ProgressEvent {
  model?: string;
  downloaded?: number;
  total?: number;
  error?: string;
}

// The model downloads' three events, for the live set ("live") or for the whisper models.
function useModelDownloadEvents(
  live: boolean,
  on: {
    progress: (model: string, downloaded: number, total: number) => void;
    complete: () => void;
    error: (text: string) => void;
  },
) {
  const mine = (model: unknown) => typeof model === "string" && (model === LIVE) === live;
  useEvent<ProgressEvent>("model-download-progress", (p) => {
    if (p && mine(p.model)) on.progress(p.model as string, p.downloaded ?? 0, p.total ?? 0);
  });
  useEvent<string>("model-download-complete", (model) => {
    if (mine(model)) on.complete();
  });
  useEvent<ProgressEvent>("model-download-error", (p) => {
    if (p && mine(p.model)) on.error(p.error ?? "Download failed");
  });
}

function Bar(props: { percent: number }) {
  const percent = Math.max(0, Math.min(100, props.percent));
  return (
    <Progress.Root className="progress" value={percent}>
      <Progress.Indicator className="progress-fill gold" style={{ width: `${percent}%` }} />
    </Progress.Root>
  );
}

export const DEFAULT_MODELS_DIR = "Default (app data)";

// The default says which folder it is, once the back end has told it.
export function defaultModelsText(dir: string | null): string {
  return dir ? `${DEFAULT_MODELS_DIR}: ${dir}` : DEFAULT_MODELS_DIR;
}

export function TranscriptionSection() {
  const { config, change, error: saveError } = useSectionConfig();
  const [models, setModels] = useState<WhisperModelStatus[]>([]);
  const [downloading, setDownloading] = useState<string | null>(null);
  const [progress, setProgress] = useState<{ model: string; downloaded: number; total: number } | null>(null);
  const [error, setError] = useState<string | null>(null);

  const [defaultDir, setDefaultDir] = useState<string | null>(null);

  const loadModels = useCallback(async () => {
    try {
      setModels(await invoke<WhisperModelStatus[]>("list_whisper_models"));
    } catch (e) {
      console.error("Failed to list models:", e);
    }
  }, []);
  useEffect(() => {
    void loadModels();
    invoke<string>("default_models_dir")
      .then(setDefaultDir)
      .catch((e) => console.error("Failed to find the default models folder:", e));
  }, [loadModels]);
  // A model may arrive without this page asking (the first start's download, a file put there by
  // hand): while one is missing, the list is read again now and then.
  useInterval(() => void loadModels(), MODEL_LOOK_MS, models.some((m) => !m.downloaded));

  useModelDownloadEvents(false, {
    progress: (model, downloaded, total) => setProgress({ model, downloaded, total }),
    complete: () => {
      setDownloading(null);
      setProgress(null);
      void loadModels();
    },
    error: (text) => {
      setDownloading(null);
      setProgress(null);
      setError(text);
    },
  });

  const download = async (name: string) => {
    setError(null);
    setDownloading(name);
    setProgress(null);
    try {
      await invoke("download_whisper_model", { modelName: name });
    } catch (e) {
      setError(errorText(e));
      setDownloading(null);
    }
  };

  const pickFolder = async () => {
    try {
      const dir = await desktop.openFileDialog({ directory: true });
      if (dir) await change({ models_dir: dir });
    } catch (e) {
      console.error("Failed to pick directory:", e);
    }
  };

  const language = typeof config?.whisper_language === "string" ? config.whisper_language : "en";
  const current = typeof config?.whisper_model === "string" ? config.whisper_model : "base";
  const modelsDir = typeof config?.models_dir === "string" && config.models_dir ? config.models_dir : null;
  return (
    <Section title="Transcription">
      <SettingRow title="Language" description="Default language for transcription">
        <select
          aria-label="Language"
          value={language}
          onChange={(e) => void change({ whisper_language: e.target.value })}
        >
          {LANGUAGES.map(([code, label]) => (
            <option key={code} value={code}>
              {label}
            </option>
          ))}
        </select>
      </SettingRow>
      <SettingRow title="Model" description="Larger models are more accurate but slower" />
      <ul className="model-rows">
        {models.map((m) => {
          const busy = downloading === m.name;
          const shown = busy && progress?.model === m.name ? progress : null;
          return (
            <li key={m.name} className={`model-row${m.name === current ? " current" : ""}`} aria-label={m.name}>
              <input
                type="radio"
                name="whisper-model"
                aria-label={`Use ${m.name}`}
                checked={m.name === current}
                disabled={!m.downloaded}
                onChange={() => void change({ whisper_model: m.name })}
              />
              <span className="model-name">{m.name}</span>
              <span className="dim small">{sizeText(m.size_bytes)}</span>
              {m.name === "large-v3-turbo" && <span className="badge gold tiny">RECOMMENDED</span>}
              <span className="model-state">
                {m.downloaded ? (
                  <span className="success small">Installed</span>
                ) : busy ? (
                  <span className="dim small">Downloading...</span>
                ) : (
                  <button className="btn btn-small" onClick={() => void download(m.name)}>
                    Download
                  </button>
                )}
              </span>
              {shown && shown.total > 0 && (
                <div className="model-progress">
                  <Bar percent={(shown.downloaded / shown.total) * 100} />
                  <span className="dim small">
                    {`${sizeText(shown.downloaded)} / ${sizeText(shown.total)} (${Math.round(
                      (shown.downloaded / shown.total) * 100,
                    )}%)`}
                  </span>
                </div>
              )}
            </li>
          );
        })}
      </ul>
      <SettingRow title="Models Location" description={modelsDir ?? defaultModelsText(defaultDir)}>
        <div className="row">
          <button className="btn btn-small" onClick={() => void pickFolder()}>
            Change
          </button>
          {modelsDir && (
            <button className="btn btn-small" onClick={() => void change({ models_dir: null })}>
              Reset
            </button>
          )}
        </div>
      </SettingRow>
      <ErrorBox text={saveError} />
      <ErrorBox text={error} />
    </Section>
  );
}

const LIVE_MODEL_SIZE = "690 MB";

export function LiveSection() {
  const [config, setConfig] = useState<AppConfig | null>(null);
  const [live, setLive] = useState<LiveStatus | null>(null);
  const [feedPath, setFeedPath] = useState<string | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [progress, setProgress] = useState<{ downloaded: number; total: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  useEffect(() => onSettingsSaved(() => setSaveError(null)), []);

  const read = useCallback(async () => {
    invoke<LiveFeedState>("live_feed_state")
      .then((s) => setFeedPath(s.path || null))
      .catch(() => undefined);
    try {
      const [status, cfg] = await Promise.all([
        invoke<LiveStatus>("live_status"),
        invoke<AppConfig>("get_config"),
      ]);
      setLive(status);
      setConfig(cfg);
    } catch (e) {
      console.error("Failed to load live transcript settings:", e);
    }
  }, []);
  useEffect(() => {
    void read();
  }, [read]);

  useModelDownloadEvents(true, {
    progress: (_model, downloaded, total) => setProgress({ downloaded, total }),
    complete: () => {
      setDownloading(false);
      setProgress(null);
      void read();
    },
    error: (text) => {
      setDownloading(false);
      setProgress(null);
      setError(text);
    },
  });

  if (!config || !live) return <Section title="Live transcript">{null}</Section>;

  const on = (key: string) => config[key] === true;
  const write = async (key: string, value: boolean) => {
    setConfig((c) => ({ ...(c ?? {}), [key]: value }));
    setSaveError(null);
    try {
      await writeSettings({ [key]: value });
    } catch (e) {
      console.error("Failed to update config:", e);
      setSaveError(notSavedText(e));
    }
    // What the live engine can do depends on the settings just written; a failed write shows the
    // stored value again.
    await read();
  };

  const download = async () => {
    setError(null);
    setDownloading(true);
    try {
      await invoke("download_live_models");
    } catch (e) {
      setError(errorText(e));
      setDownloading(false);
    }
  };

  const percent =
    progress && progress.total > 0 ? Math.min(100, Math.round((progress.downloaded / progress.total) * 100)) : 0;
  const switchRow = (key: string, title: string, description: string) => (
    <SettingRow title={title} description={description}>
      <Toggle label={title} on={on(key)} onChange={(value) => void write(key, value)} />
    </SettingRow>
  );

  return (
    <Section title="Live transcript">
      {switchRow(
        "live_transcription",
        "Show the transcript during calls",
        "A quick preview in the recording bar, made on this device. The full transcript is still made after the call and replaces it. English only.",
      )}
      {on("live_transcription") && (
        <>
          {live.helper_installed ? (
            live.needs_download ? (
              <SettingRow
                title="Live speech model"
                description={`One-time download (${LIVE_MODEL_SIZE}). Only the model comes in; nothing is sent out.`}
              >
                {downloading ? (
                  <div className="live-download">
                    <span className="dim small">Downloading...</span>
                    <Bar percent={percent} />
                    <span className="dim small">{`${percent}%`}</span>
                  </div>
                ) : (
                  <button className="btn btn-small" onClick={() => void download()}>
                    Download
                  </button>
                )}
              </SettingRow>
            ) : (
              <SettingRow title="Live speech model" description="Installed" />
            )
          ) : (
            <p className="dim small">Live transcript is not included in this build.</p>
          )}
          {switchRow(
            "live_speakers",
            "Tell the other speakers apart",
            "Labels the other side Speaker 1, Speaker 2 and so on as the call goes. Can be unsure with overlapping speech, very short turns, or similar voices early in a call.",
          )}
          {switchRow(
            "live_replaces_post_call",
            "Use the live transcript instead of the post-call one",
            "Saves the live text as the call's transcript as soon as it ends, and skips the slower transcription after the call. You can still make the full transcript from the recording.",
          )}
          {switchRow(
            "live_steering",
            "Suggestions from your local AI",
            "While the call runs, your local model (Ollama) suggests an answer when you are asked something, and points worth raising. Stays on this device. Needs Ollama running.",
          )}
          {switchRow(
            "live_feed",
            "Let other apps on this computer read the call",
            `Adds Ask and Share to the live panel. Nothing is written until you press Ask, or turn Share on for that call. Then it goes to ${
              feedPath ?? "live-current.jsonl in your Kivo folder"
            }, where other apps, such as a coding assistant, can read it. An app you connect may send what it reads elsewhere, so tell the others on the call.`,
          )}
          {on("live_feed") &&
            switchRow(
              "live_share_default",
              "Start every call with Share on",
              "Everything said goes to the feed from the start of each call, without pressing Share. The recording bar shows Sharing, and you can turn it off for that call. Applies from the next call.",
            )}
        </>
      )}
      <ErrorBox text={saveError} />
      <ErrorBox text={error} />
    </Section>
  );
}

const SPEAKERS_DOWNLOAD =
  "Identify individual speakers in recordings. Turning this on downloads about 250 MB once (runs locally).";
const SPEAKERS_UNAVAILABLE =
  'Not available in this build: it comes without a speaker-identification server for Linux, so the other side of a call is labelled "Remote".';

type OllamaBox = "checking" | "install" | "waiting" | "model" | "pulling" | "ready";

const OLLAMA_POLL_MS = 3000;

const ENGINES: Array<[string, string]> = [
  ["whisper:base", "Whisper (base)"],
  ["whisper:large-v3", "Whisper (large-v3)"],
];

export function AiSection() {
  const { config, change, error: saveError } = useSectionConfig();
  const [box, setBox] = useState<OllamaBox>("checking");
  const [models, setModels] = useState<string[]>([]);
  const [pullStatus, setPullStatus] = useState<string | null>(null);
  const [pullError, setPullError] = useState<string | null>(null);
  const [prompt, setPrompt] = useState<{ supported: boolean } | null>(null);
  const [banner, setBanner] = useState(false);

  const check = useCallback(async () => {
    const status = await checkOllama();
    setModels(status.models);
    return status;
  }, []);

  useEffect(() => {
    void check().then((s) => setBox(s.available ? (s.models.length > 0 ? "ready" : "model") : "install"));
  }, [check]);

  const diarisationOn = config?.diarisation_enabled === true;
  const configRead = config !== null;
  // Whether this build can identify speakers at all, from the back end's manifest. Until it
  // answers, or when the check fails, the row reads as where it is available.
  const [supported, setSupported] = useState<boolean | null>(null);
  useEffect(() => {
    if (!configRead) return;
    invoke<DiarisationStatus>("diarisation_status")
      .then((s) => {
        setSupported(s.supported === true);
        if (diarisationOn && !s.ready) setPrompt({ supported: s.supported === true });
      })
      .catch((e) => console.error("Failed to check speaker identification:", e));
    // Only the first reading of the settings decides whether to ask.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [configRead]);

  useInterval(
    () => {
      void check().then((s) => {
        if (s.available) setBox(s.models.length > 0 ? "ready" : "model");
      });
    },
    OLLAMA_POLL_MS,
    box === "waiting",
  );

  const pull = async () => {
    setBox("pulling");
    setPullError(null);
    setPullStatus("Starting download...");
    const outcome = await pullModel(SUGGESTED_MODEL);
    if (outcome === "ok") {
      setPullStatus(null);
      await check();
      setBox("ready");
      return;
    }
    // The box goes back to offering the download, so the reason is shown there.
    setPullError(outcome === "failed" ? "Download failed — try again" : "Connection lost — is Ollama running?");
    setPullStatus(null);
    setBox("model");
  };

  const startDiarisationDownload = async (log: string) => {
    setBanner(true);
    try {
      await invoke("download_diarisation_models");
    } catch (e) {
      console.error(log, e);
    }
  };

  const speakerSwitch = async (on: boolean) => {
    setPrompt(null);
    void change({ diarisation_enabled: on });
    if (!on) return;
    let status: DiarisationStatus;
    try {
      status = await invoke<DiarisationStatus>("diarisation_status");
    } catch (e) {
      console.error("Failed to check diarisation models:", e);
      return;
    }
    setSupported(status.supported === true);
    if (!status.supported) setPrompt({ supported: false });
    else if (!status.ready) await startDiarisationDownload("Failed to start diarisation model download:");
  };

  const engine = config?.transcription_engine ?? "whisper";
  const whisperModel = typeof config?.whisper_model === "string" ? config.whisper_model : "base";
  const engineValue = engine === "whisper" ? `whisper:${whisperModel}` : String(engine);
  const aiModel = typeof config?.ai_model === "string" ? config.ai_model : "";

  return (
    <Section title="Transcription & AI">
      <SettingRow title="Transcription Engine" description="Local Whisper model">
        <select
          aria-label="Transcription Engine"
          value={engineValue}
          onChange={(e) => {
            const [name, model] = e.target.value.split(":");
            void change({ transcription_engine: name, whisper_model: model });
          }}
        >
          {!ENGINES.some(([v]) => v === engineValue) && <option value={engineValue} disabled hidden />}
          {ENGINES.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </SettingRow>
      <div className="ollama-box">
        {box === "install" && (
          <>
            <strong>Ollama not installed</strong>
            <span className="dim small">{OLLAMA_LINUX_INSTALL}</span>
            <OllamaInstallButton onOpened={() => setBox("waiting")} />
          </>
        )}
        {box === "waiting" && (
          <>
            <strong>Install & launch Ollama</strong>
            <span className="dim small">{OLLAMA_LINUX_RUN}</span>
            <span className="row dim small">
              <span className="spinner" aria-hidden="true" /> Waiting for Ollama to start...
            </span>
          </>
        )}
        {box === "model" && (
          <>
            <strong>Ollama running — no model downloaded</strong>
            <button className="btn btn-gold" onClick={() => void pull()}>
              {`Download ${SUGGESTED_MODEL} (~2GB)`}
            </button>
            {pullError && <span className="error-text small">{pullError}</span>}
          </>
        )}
        {box === "pulling" && (
          <span className="row dim small">
            <span className="spinner" aria-hidden="true" /> {pullStatus ?? "Downloading model..."}
          </span>
        )}
        {box === "ready" && (
          <>
            <strong className="success">Ollama connected</strong>
            <SettingRow title="Model">
              <select
                aria-label="Model"
                value={aiModel}
                onChange={(e) => void change({ ai_model: e.target.value || null })}
              >
                <option value="">Auto-select</option>
                {models.map((m) => (
                  <option key={m} value={m}>
                    {m}
                  </option>
                ))}
              </select>
            </SettingRow>
            <SettingRow title="Auto-summarise" description="Generate summary after transcription">
              <Toggle
                label="Auto-summarise"
                on={config?.auto_summarise === true}
                onChange={(on) => void change({ auto_summarise: on })}
              />
            </SettingRow>
            <SettingRow
              title="Speaker identification"
              description={supported === false ? SPEAKERS_UNAVAILABLE : SPEAKERS_DOWNLOAD}
            >
              <Toggle
                label="Speaker identification"
                on={diarisationOn}
                // Where it is not available it can only be turned off.
                disabled={supported === false && !diarisationOn}
                onChange={(on) => void speakerSwitch(on)}
              />
            </SettingRow>
          </>
        )}
      </div>
      {diarisationOn && prompt && !banner && (
        <SpeakerSetupPrompt
          supported={prompt.supported}
          onDownload={() => {
            setPrompt(null);
            void startDiarisationDownload("Failed to start speaker identification download:");
          }}
          onTurnOff={() => void speakerSwitch(false)}
        />
      )}
      {banner && (
        <SpeakerModelBanner
          onDone={() => setBanner(false)}
          retry={() => invoke("download_diarisation_models").then(() => undefined)}
        />
      )}
      <ErrorBox text={saveError} />
      <p className="dim tiny credit">
        Speaker identification uses the models of the pyannote.audio project, licensed under CC BY 4.0.
      </p>
    </Section>
  );
}
