import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useState } from "react";
import {
  invoke,
  type AppConfig,
  type AudioDeviceInfo,
  type OllamaStatus,
  type TranscriptionCapabilities,
} from "../bridge";
import { useInterval } from "../shared/useEvent";
import { DevicePicker } from "./DevicePicker";
import { checkOllama, OLLAMA_LINUX_INSTALL, OLLAMA_LINUX_RUN, pullModel, SUGGESTED_MODEL } from "./ollama";
import { OllamaInstallButton } from "./OllamaInstallButton";
import { transcriptionNeeds, type TranscriptionModel } from "./transcriptionModel";

type Flow = "check" | "download" | "waiting" | "model" | "pulling" | "ready";

const STEPS = 5;

function Spinner() {
  return <span className="spinner" aria-hidden="true" />;
}

function StepButtons(props: { back: () => void; next: () => void; nextLabel?: string }) {
  return (
    <div className="row">
      <button className="btn" onClick={props.back}>
        Back
      </button>
      <button className="btn btn-gold" onClick={props.next}>
        {props.nextLabel ?? "Next"}
      </button>
    </div>
  );
}

function lastTwoParts(path: string): string {
  if (path === "Loading..." || path === "Unknown") return "Documents/Kivo";
  return path.split(/[/\\]/).filter(Boolean).slice(-2).join("/");
}

// `transcription`: the frame's state of the transcription model, so the last steps say what
// transcription still needs instead of calling everything ready.
export function Onboarding(props: { onClose: () => void; transcription: TranscriptionModel }) {
  const [step, setStep] = useState(0);
  const [storagePath, setStoragePath] = useState("Loading...");
  const [devices, setDevices] = useState<AudioDeviceInfo[]>([]);
  const [systemDevice, setSystemDevice] = useState<string | null>(null);
  const [micDevice, setMicDevice] = useState<string | null>(null);
  const [flow, setFlow] = useState<Flow>("check");
  const [models, setModels] = useState<string[]>([]);
  const [ollamaFound, setOllamaFound] = useState(false);
  const [pullStatus, setPullStatus] = useState<string | null>(null);
  const [whisperAvailable, setWhisperAvailable] = useState<boolean | null>(null);

  useEffect(() => {
    invoke<string>("get_storage_path")
      .then((path) => setStoragePath(path))
      .catch(() => setStoragePath("Unknown"));
  }, []);

  useEffect(() => {
    if (step !== 3) return;
    invoke<TranscriptionCapabilities>("get_transcription_capabilities")
      .then((c) => setWhisperAvailable(c.whisper_available !== false))
      .catch(() => setWhisperAvailable(null));
  }, [step]);

  useEffect(() => {
    if (step !== 2) return;
    invoke<AudioDeviceInfo[]>("list_audio_devices")
      .then(setDevices)
      .catch((e) => console.error("Failed to list audio devices:", e));
  }, [step]);

  // Ollama counts as found running whenever a check answers available.
  const found = (status: OllamaStatus): boolean => {
    if (!status.available) return false;
    setOllamaFound(true);
    setModels(status.models);
    setFlow(status.models.length > 0 ? "ready" : "model");
    return true;
  };

  const check = async (): Promise<void> => {
    if (!found(await checkOllama())) setFlow("download");
  };

  useEffect(() => {
    if (step === 3 && flow === "check") void check();
    // Only entering step 3 starts the check; the flow then moves on by itself.
  }, [step]);

  useInterval(async () => void found(await checkOllama()), 3000, step === 3 && flow === "waiting");

  const pull = async () => {
    setFlow("pulling");
    setPullStatus("Starting download...");
    const outcome = await pullModel(SUGGESTED_MODEL);
    if (outcome === "ok") {
      setPullStatus(null);
      await check();
    } else {
      // Shown beside the model button, where the user lands after a failure.
      setPullStatus(
        outcome === "failed"
          ? "Download failed — try again or skip for now"
          : "Connection lost — is Ollama still running?",
      );
      setFlow("model");
    }
  };

  const changeLocation = async () => {
    try {
      const path = await invoke<string | null>("pick_storage_folder");
      if (path) setStoragePath(path);
    } catch {
      // The shown path stays as it was.
    }
  };

  const finish = async () => {
    try {
      const config = await invoke<AppConfig>("get_config");
      await invoke("update_config", {
        config: {
          ...config,
          system_device_id: systemDevice,
          mic_device_id: micDevice,
          onboarding_complete: true,
          // Step 3 promised summaries after transcription when it found the flow ready.
          ...(flow === "ready" ? { auto_summarise: true } : {}),
        },
      });
    } catch (e) {
      console.error("Failed to save onboarding config:", e);
    }
    props.onClose();
  };

  const next = () => setStep((s) => Math.min(s + 1, STEPS - 1));
  const back = () => setStep((s) => Math.max(s - 1, 0));
  const flowReady = flow === "ready";
  const needs = transcriptionNeeds(props.transcription, whisperAvailable);
  const transcriptionLine = needs ?? (props.transcription.present === true ? "Ready" : "Checking...");
  const forwardLabel =
    flow === "waiting" || flow === "model" || flow === "pulling" ? "Skip for now" : "Next";

  const outputs = devices.filter((d) => d.kind === "output");
  const inputs = devices.filter((d) => d.kind === "input");

  return (
    <Dialog.Root open modal>
      <Dialog.Portal>
        <Dialog.Overlay className="veil" />
        <Dialog.Content
          className="onboarding"
          aria-describedby={undefined}
          onEscapeKeyDown={(e) => e.preventDefault()}
          onPointerDownOutside={(e) => e.preventDefault()}
          onInteractOutside={(e) => e.preventDefault()}
        >
          {step === 0 && (
            <div className="step">
              <img src="/kivo-wordmark.svg" alt="Kivo" width={97} height={33} />
              <Dialog.Title>Welcome to Kivo</Dialog.Title>
              <p>Your private meeting recorder. Everything stays on your device.</p>
              <button className="btn btn-gold" onClick={next}>
                Get Started
              </button>
            </div>
          )}
          {step === 1 && (
            <div className="step">
              <Dialog.Title>Where should Kivo store recordings?</Dialog.Title>
              <p>All recordings, transcripts, and summaries are saved here.</p>
              <code className="path">{storagePath}</code>
              <button className="btn" onClick={changeLocation}>
                Change Location
              </button>
              <p className="dim">You can change this later in Settings.</p>
              <StepButtons back={back} next={next} />
            </div>
          )}
          {step === 2 && (
            <div className="step">
              <Dialog.Title>Check your audio</Dialog.Title>
              <p>Kivo records both system audio and your microphone.</p>
              <DevicePicker
                label="System Audio"
                devices={outputs}
                value={systemDevice}
                onChange={setSystemDevice}
              />
              <DevicePicker
                label="Microphone"
                devices={inputs}
                value={micDevice}
                onChange={setMicDevice}
              />
              <p className="dim">System Default works for most setups.</p>
              <StepButtons back={back} next={next} />
            </div>
          )}
          {step === 3 && (
            <div className="step">
              <Dialog.Title>Transcription &amp; AI</Dialog.Title>
              <p>Everything runs locally — nothing leaves your device.</p>
              <h3>AI Summaries &amp; Transcription</h3>
              <p className={needs ? "transcription-needs" : "success"}>
                <span>Transcription: </span>
                <span>{transcriptionLine}</span>
              </p>
              <div className="ollama-box">
                {flow === "check" && (
                  <p>
                    <Spinner /> Checking for Ollama...
                  </p>
                )}
                {flow === "download" && (
                  <>
                    <h4>Step 1: Install Ollama</h4>
                    <p>Ollama runs AI models locally on your computer. {OLLAMA_LINUX_INSTALL}</p>
                    <OllamaInstallButton onOpened={() => setFlow("waiting")} />
                  </>
                )}
                {flow === "waiting" && (
                  <>
                    <h4>Step 1: Install Ollama</h4>
                    <p>{OLLAMA_LINUX_RUN} Kivo will detect it automatically.</p>
                    <p>
                      <Spinner /> Waiting for Ollama to start...
                    </p>
                    <button className="btn-link" onClick={() => setFlow("download")}>
                      Back to the download page
                    </button>
                  </>
                )}
                {flow === "model" && (
                  <>
                    <p className="success">Ollama is running</p>
                    <h4>Step 2: Download AI Model</h4>
                    <p>
                      Download a small, fast AI model for generating summaries. This is a one-time
                      ~2GB download.
                    </p>
                    {pullStatus && <p className="error-text">{pullStatus}</p>}
                    <button className="btn btn-gold" onClick={pull}>
                      Download {SUGGESTED_MODEL}
                    </button>
                  </>
                )}
                {flow === "pulling" && (
                  <>
                    <p className="success">Ollama is running</p>
                    <h4>Step 2: Downloading model...</h4>
                    <p>
                      <Spinner /> {pullStatus || "Downloading..."}
                    </p>
                    <p className="dim">This may take a few minutes depending on your connection.</p>
                  </>
                )}
                {flow === "ready" && (
                  <>
                    <p className="success">
                      <span aria-hidden="true">✓ </span>
                      <span>AI summaries ready</span>
                    </p>
                    <p className="dim">
                      {models.length === 1
                        ? `Model: ${models[0]}`
                        : `${models.length} models available`}
                    </p>
                  </>
                )}
              </div>
              <p className="dim">
                {!flowReady
                  ? "You can set this up later in Settings."
                  : needs
                    ? "Summaries will be generated automatically after transcription, once transcription has what it needs."
                    : "Summaries will be generated automatically after transcription."}
              </p>
              <StepButtons back={back} next={next} nextLabel={forwardLabel} />
            </div>
          )}
          {step === 4 && (
            <div className="step">
              {!needs && (
                <div className="check-mark" aria-hidden="true">
                  ✓
                </div>
              )}
              <Dialog.Title>{needs ? "Almost ready" : "You're all set!"}</Dialog.Title>
              <dl className="summary">
                <dt>Recordings will be saved to</dt>
                <dd>{lastTwoParts(storagePath)}</dd>
                <dt>Audio devices:</dt>
                <dd>{systemDevice ? "Custom" : "System Default"}</dd>
                <dt>Transcription:</dt>
                <dd className={needs ? "transcription-needs" : undefined}>{transcriptionLine}</dd>
                <dt>AI summaries:</dt>
                <dd>{ollamaFound ? "Ready" : "Not configured"}</dd>
              </dl>
              <button className="btn btn-gold" onClick={finish}>
                Start using Kivo
              </button>
            </div>
          )}
          <div className="dots" aria-hidden="true">
            {Array.from({ length: STEPS }, (_, i) => (
              <span key={i} className={`dot${i === step ? " current" : ""}`} />
            ))}
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
